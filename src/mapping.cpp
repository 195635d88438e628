#include "mapping.h"

#include <cstring>

#include "assign.h"
#include "fields.h"
#include "progress.h"

namespace quillon {

namespace {

constexpr size_t kLinearHits = 16;  // lines rarely hold more hits; past this a hash index takes over

}  // namespace

void clearHits(HitMap& map) {
    map.hits.clear();
    if (!map.index.empty()) map.index.clear();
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
    FieldSplitter split(line);
    std::string_view list;
    for (int i = 0; i < 4; ++i)
        if (!split.next(list)) return false;
    const char* h = list.data();
    const size_t n = list.size();
    // A hit is PREFIX/NAME[F...:POSxy; hits are separated by ",".
    size_t s = 0;
    for (;;) {
        const char* slash = static_cast<const char*>(memchr(h + s, '/', n - s));
        if (!slash) return true;
        size_t a = size_t(slash - h);
        const char* bracket = static_cast<const char*>(memchr(h + a + 1, '[', n - a - 1));
        if (!bracket) return false;
        size_t c = size_t(bracket - h);
        char form = c + 1 < n ? h[c + 1] : '\0';
        const char* colon = static_cast<const char*>(memchr(h + c + 1, ':', n - c - 1));
        if (!colon) return false;
        size_t e = size_t(colon - h) + 1;
        const char* comma = static_cast<const char*>(memchr(h + e, ',', n - e));
        size_t f = comma ? size_t(comma - h) : n;
        // The two characters before the "," are not part of the position; the last hit's
        // position runs to the end of the list, where the number ends at its first non-digit.
        size_t stop = (comma && f - e >= 2) ? f - 2 : n;
        int32_t event = findEvent(table, std::string_view(h + a + 1, c - a - 1));
        if (event >= 0) {
            Hit& hit = hitFor(hits, uint32_t(event));
            int32_t v;
            // An unreadable position leaves the slot as it was; the event stays in the map.
            if (scanInt(h + e, h + stop, v) != IntScan::no_number) hit.pos[form == 'L' ? 0 : 1] = v;
        }
        if (!comma) return true;
        s = f;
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

MappingSummary readMappingFiles(InputFile& end1, InputFile& end2, int read_size, EventTable& table,
                                size_t frag_table_size, ReadTotals& totals, Progress& progress) {
    printLine("Reading reads from both ends....");
    MappingSummary sum;
    HitMap hits1, hits2;
    ReadPair pair;
    std::string_view line1, line2;
    while (nextLine(end1, line1)) {
        ++sum.iterations;
        clearHits(hits1);
        ReadInfo r1 = classifyLine(line1);
        if (r1.valid && !r1.scan(hits1, table)) ++sum.unreadable;
        if (!nextLine(end2, line2))
            fail("%s '%s' ends after line %llu, but the %s '%s' goes on: line %llu has no mate", end2.what.c_str(),
                 end2.path.c_str(), (unsigned long long)end2.line_no, end1.what.c_str(), end1.path.c_str(),
                 (unsigned long long)end1.line_no);
        clearHits(hits2);
        ReadInfo r2 = classifyLine(line2);
        if (r2.valid && !r2.scan(hits2, table)) ++sum.unreadable;
        makeReadPair(pair, hits1, hits2, read_size);
        assignReadPair(pair, table, read_size, frag_table_size, totals);
        if ((sum.iterations & 0x3fff) == 0) progressReads(progress, sum.iterations, end1, end2);
    }
    while (nextLine(end2, line2)) ++sum.end2_extra;
    progressDone(progress);
    return sum;
}

}  // namespace quillon
