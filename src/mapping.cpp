#include "mapping.h"

#include <cstdint>
#include <cstring>

#include "assign.h"
#include "evidence.h"
#include "fields.h"
#include "progress.h"

namespace quillon {

namespace {

constexpr size_t kLinearHits = 16;  // lines rarely hold more hits; past this a hash index takes over

// The first field of a line, up to its first blank.
std::string_view nameField(std::string_view line) {
    size_t from = 0;
    while (from < line.size() && line[from] == '\t') ++from;
    size_t to = from;
    while (to < line.size() && line[to] != '\t' && line[to] != ' ') ++to;
    return line.substr(from, to - from);
}

// The length of a read sequence field [from, to), or -1 when it holds anything but letters.
int32_t sequenceSpan(const char* from, const char* to) {
    for (const char* c = from; c < to; ++c)
        if (!((*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z'))) return -1;
    return to - from > INT32_MAX ? -1 : int32_t(to - from);
}

// Keeps a hit for the junction evidence. The converter writes each position followed by the
// strand letter (F or R) and the edit distance as one digit; a hit without them counts as a
// perfect one, so that older mapping files still give evidence.
void keepFormHit(HitMap& hits, uint32_t event, uint8_t form, int32_t pos, const char* text, const char* hit_end) {
    uint8_t edit = 0;
    if (hit_end - text >= 3 && (hit_end[-2] == 'F' || hit_end[-2] == 'R') && hit_end[-1] >= '0' && hit_end[-1] <= '9')
        edit = uint8_t(hit_end[-1] - '0');
    hits.form_hits.push_back(FormHit{event, pos, form, edit});
    if (edit < hits.min_edit) hits.min_edit = edit;
}

// Scans a usable line and notes what the run's checks need of it.
void scanEnd(const ReadInfo& r, HitMap& hits, const EventTable& table, MappingSummary& sum) {
    ++sum.usable;
    if (!r.scan(hits, table)) ++sum.unreadable;
    if (!hits.hits.empty()) ++sum.naming_events;
    if (!hits.unknown.empty()) tallyUnknown(sum.unknown, hits);
    if (sum.lengths.lines < ReadLengths::kLines) sampleReadLength(sum.lengths, r.line);
}

// Line n of both files should hold the two ends of one read; files of two runs do not.
void compareMates(std::string_view line1, std::string_view line2, uint64_t line_no, MappingSummary& sum) {
    const std::string_view name1 = mateName(line1), name2 = mateName(line2);
    if (name1 == name2 || name1.empty() || name2.empty()) return;
    if (sum.mates_differ++ == 0) {
        sum.first_differing_line = line_no;
        sum.first_name1 = std::string(nameField(line1));
        sum.first_name2 = std::string(nameField(line2));
    }
}

}  // namespace

void clearHits(HitMap& map) {
    map.hits.clear();
    if (!map.index.empty()) map.index.clear();
    map.unknown.clear();
    if (map.keep_form_hits) {
        map.form_hits.clear();
        map.read_len = -1;
        map.min_edit = 255;
    }
}

Hit& hitFor(HitMap& map, uint32_t event) {
    if (map.hits.size() <= kLinearHits) {
        for (Hit& h : map.hits)
            if (h.event == event) return h;
        map.hits.push_back(Hit{event, {-1, -1}});
        if (map.hits.size() > kLinearHits)
            for (uint32_t i = 0; i < map.hits.size(); ++i) map.index.emplace(map.hits[i].event, i);
        return map.hits.back();
    }
    auto [it, added] = map.index.emplace(event, uint32_t(map.hits.size()));
    if (added) map.hits.push_back(Hit{event, {-1, -1}});
    return map.hits[it->second];
}

const Hit* findHit(const HitMap& map, uint32_t event) {
    if (map.hits.size() <= kLinearHits) {
        for (const Hit& h : map.hits)
            if (h.event == event) return &h;
        return nullptr;
    }
    auto it = map.index.find(event);
    return it == map.index.end() ? nullptr : &map.hits[it->second];
}

ReadInfo classifyLine(std::string_view line) {
    ReadInfo r;
    if (line.size() < 2) return r;
    std::string_view last = line.substr(line.size() - 2);
    if (last == "NM" || last == "MT") return r;
    r.valid = true;
    r.line = line;
    return r;
}

bool ReadInfo::scan(HitMap& hits, const EventTable& table) const {
    // The hit list is the fourth non-empty field.
    const char* p = line.data();
    const char* const line_end = p + line.size();
    for (int field = 0; field < 3; ++field) {
        while (p < line_end && *p == '\t') ++p;
        const char* const from = p;
        p = static_cast<const char*>(memchr(p, '\t', size_t(line_end - p)));
        if (!p) return false;
        if (field == 1 && hits.keep_form_hits) hits.read_len = sequenceSpan(from, p);
    }
    while (p < line_end && *p == '\t') ++p;
    if (p == line_end) return false;
    const char* tab = static_cast<const char*>(memchr(p, '\t', size_t(line_end - p)));
    const char* const h = p;
    const char* const end = tab ? tab : line_end;
    // A hit is PREFIX/NAME[F...:POSxy; hits are separated by ",". The parts are short, so a
    // plain loop finds them faster than a library call would.
    auto find = [end](const char* from, char c) {
        while (from < end && *from != c) ++from;
        return from;
    };
    const char* s = h;
    // The hits of one end mostly name one event twice, on both forms: the last lookup is kept.
    std::string_view last_name;
    int32_t last_event = -1;
    for (;;) {
        const char* slash = find(s, '/');
        if (slash == end) return true;
        const char* bracket = find(slash + 1, '[');
        if (bracket == end) return false;
        const char form = bracket + 1 < end ? bracket[1] : '\0';
        const char* colon = find(bracket + 1, ':');
        if (colon == end) return false;
        const char* e = colon + 1;
        const char* comma = find(e, ',');
        // The two characters before the "," are not part of the position; the last hit's
        // position runs to the end of the list, where the number ends at its first non-digit.
        const char* stop = (comma != end && comma - e >= 2) ? comma - 2 : end;
        const std::string_view name(slash + 1, size_t(bracket - slash - 1));
        if (name != last_name || last_name.data() == nullptr) {
            last_name = name;
            last_event = findEvent(table, name);
        }
        const int32_t event = last_event;
        if (event >= 0) {
            // The read assignment counts on this event soon: fetch the fields it reads and writes.
            const TXdb_entry& ev = table.events[size_t(event)];
            __builtin_prefetch(&ev.strand);
            __builtin_prefetch(&ev.pairs);
            __builtin_prefetch(&ev.exon1_num);
            __builtin_prefetch(&ev.read_num);
            Hit& hit = hitFor(hits, uint32_t(event));
            int32_t v;
            // An unreadable position leaves the slot as it was; the event stays in the map.
            if (scanInt(e, stop, v) != IntScan::no_number) {
                hit.pos[form == 'L' ? 0 : 1] = v;
                if (hits.keep_form_hits) keepFormHit(hits, uint32_t(event), form == 'L' ? 0 : 1, v, e, comma);
            }
        } else {
            hits.unknown.push_back(name);
        }
        if (comma == end) return true;
        s = comma;
    }
}

void makeReadPair(ReadPair& pair, const HitMap& end1, const HitMap& end2, int read_size) {
    pair.table.clear();
    for (const Hit& h1 : end1.hits) {
        PairEntry entry{h1.event, ReadPairInfo{}};
        ReadPairInfo& info = entry.info;
        if (const Hit* h2 = findHit(end2, h1.event)) {
            for (int f = 0; f < 2; ++f) {
                int64_t p1 = h1.pos[f], p2 = h2->pos[f];
                if (p1 != -1 && p2 != -1) {
                    info.paired = true;
                    info.form_hit[f] = 1;
                    info.frag_len[f] = read_size + (p2 > p1 ? p2 - p1 : p1 - p2);
                    info.pos[2 * f] = p1;
                    info.pos[2 * f + 1] = p2;
                }
                // A position that only one end has on this form is not recorded.
            }
        } else {
            for (int f = 0; f < 2; ++f) {
                info.pos[2 * f] = h1.pos[f];
                info.form_hit[f] = h1.pos[f] != -1;
            }
        }
        pair.table.push_back(entry);
    }
    for (const Hit& h2 : end2.hits) {
        if (findHit(end1, h2.event)) continue;
        PairEntry entry{h2.event, ReadPairInfo{}};
        for (int f = 0; f < 2; ++f) {
            entry.info.pos[2 * f + 1] = h2.pos[f];
            entry.info.form_hit[f] = h2.pos[f] != -1;
        }
        pair.table.push_back(entry);
    }
}

void tallyUnknown(UnknownNames& tally, const HitMap& map) {
    std::string_view last;  // an end mostly names one event twice, on both forms
    for (std::string_view name : map.unknown) {
        ++tally.hits;
        if (name == last && last.data() != nullptr) continue;
        last = name;
        if (tally.names.emplace(name).second && tally.first.size() < 3) tally.first.emplace_back(name);
    }
}

std::string_view mateName(std::string_view line) {
    std::string_view name = nameField(line);
    if (name.size() >= 2 && name[name.size() - 2] == '/' && (name.back() == '1' || name.back() == '2')) name.remove_suffix(2);
    return name;
}

int64_t sequenceLength(std::string_view line) {
    FieldSplitter split(line);
    std::string_view field;
    if (!split.next(field) || !split.next(field)) return -1;
    for (char c : field)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return -1;
    return int64_t(field.size());
}

void sampleReadLength(ReadLengths& sample, std::string_view line) {
    ++sample.lines;
    const int64_t n = sequenceLength(line);
    if (n >= 0) ++sample.count[n];
}

int64_t usualLength(const ReadLengths& sample, uint64_t* lines) {
    int64_t best = -1;
    uint64_t best_count = 0;
    for (const auto& [len, count] : sample.count)
        if (count > best_count) best = len, best_count = count;
    if (lines) *lines = best_count;
    return best;
}

MappingSummary readMappingFiles(InputFile& end1, InputFile& end2, int read_size, EventTable& table,
                                size_t frag_table_size, ReadTotals& totals, Progress& progress,
                                JunctionEvidence* evidence) {
    printLine("Reading reads from both ends....");
    MappingSummary sum;
    HitMap hits1, hits2;
    hits1.keep_form_hits = hits2.keep_form_hits = evidence != nullptr;
    // Each read pair is assigned two iterations after it was read: the scan fetches its events'
    // records, the next iteration reads from them where their pair lists end and fetches that,
    // and the one after appends. Every step thus finds its memory at hand, and the events still
    // receive their pairs in file order.
    ReadPair pairs[3];
    uint64_t made = 0, assigned = 0;
    std::string_view line1, line2;
    while (nextLine(end1, line1)) {
        ++sum.iterations;
        clearHits(hits1);
        ReadInfo r1 = classifyLine(line1);
        if (r1.valid) scanEnd(r1, hits1, table, sum);
        if (!nextLine(end2, line2))
            fail("%s '%s' ends after line %llu, but the %s '%s' goes on: line %llu has no mate", end2.what.c_str(),
                 end2.path.c_str(), (unsigned long long)end2.line_no, end1.what.c_str(), end1.path.c_str(),
                 (unsigned long long)end1.line_no);
        clearHits(hits2);
        ReadInfo r2 = classifyLine(line2);
        if (r2.valid) scanEnd(r2, hits2, table, sum);
        compareMates(line1, line2, end1.line_no, sum);
        if (evidence) addEvidence(*evidence, hits1, hits2, table);
        makeReadPair(pairs[made % 3], hits1, hits2, read_size);
        ++made;
        if (made >= 2)
            for (const PairEntry& e : pairs[(made - 2) % 3].table) {
                if (!e.info.paired) continue;
                const std::vector<KeptPair>& kept = table.events[e.event].pairs;
                __builtin_prefetch(kept.data() + kept.size(), 1);
            }
        if (made >= 3) assignReadPair(pairs[assigned++ % 3], table, read_size, frag_table_size, totals);
        if ((sum.iterations & 0x3fff) == 0) progressReads(progress, sum.iterations, end1, end2);
    }
    while (assigned < made) assignReadPair(pairs[assigned++ % 3], table, read_size, frag_table_size, totals);
    while (nextLine(end2, line2)) ++sum.end2_extra;
    progressDone(progress);
    return sum;
}

}  // namespace quillon
