#include "reference_loop.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "fields.h"

namespace quillon {

namespace {

// The length of a read sequence field [from, to), or -1 when it holds anything but letters.
int32_t sequenceSpan(const char* from, const char* to) {
    for (const char* c = from; c < to; ++c)
        if (!((*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z'))) return -1;
    return to - from > INT32_MAX ? -1 : int32_t(to - from);
}

// The first byte of [from, to) that is not a decimal digit, or to.
const char* findNonDigit(const char* from, const char* to) {
    while (from < to && *from >= '0' && *from <= '9') ++from;
    return from;
}

}  // namespace

// The scan of a hit list as it was written before the separators were marked in bit masks:
// one search after another through the bytes, a test per digit.
void plainParseHits(const ReadInfo& r, HitMap& hits, const EventTable& table) {
    hits.raw.clear();
    hits.unreadable = true;
    // The hit list is the fourth non-empty field.
    const char* p = r.line.data();
    const char* const line_end = p + r.line.size();
    const char* const readable = std::max(r.readable, line_end);
    const char *seq = nullptr, *seq_end = nullptr;
    if (const char* quick = fourthFieldQuick(p, line_end, readable, seq, seq_end)) {
        if (hits.keep_form_hits) hits.read_len = sequenceSpan(seq, seq_end);
        p = quick;
    } else {
        for (int field = 0; field < 3; ++field) {
            while (p < line_end && *p == '\t') ++p;
            const char* const from = p;
            p = findByte(p, line_end, readable, '\t');
            if (p == line_end) return;
            if (field == 1 && hits.keep_form_hits) hits.read_len = sequenceSpan(from, p);
        }
        while (p < line_end && *p == '\t') ++p;
        if (p == line_end) return;
    }
    const char* const h = p;
    const char* const end = findByte(p, line_end, readable, '\t');
    // A hit is PREFIX/NAME[F...:POSxy; hits are separated by ",".
    auto find = [end, readable](const char* from, char c) { return findByte(from, end, readable, c); };
    const char* s = h;
    // The hits of one end mostly name one event twice, on both forms: one lookup serves both.
    std::string_view last_name;
    for (;;) {
        const char *slash, *bracket;
        findPair(s, end, readable, '/', '[', slash, bracket);
        if (slash == end) break;
        if (bracket == end) return;
        const char form = bracket + 1 < end ? bracket[1] : '\0';
        // Mostly "[L]:" or "[S]:" and then digits and two characters: read straight through.
        // Anything else takes the general rule below, which gives the same for these.
        const char* colon = end - bracket >= 4 && bracket[1] != ':' && bracket[2] == ']' && bracket[3] == ':'
                                ? bracket + 3
                                : find(bracket + 1, ':');
        if (colon == end) return;
        const char* e = colon + 1;
        // The hit is written in place: a copy of it built beside would cost more than its fields.
        RawHit& hit = hits.raw.emplace_back();
        const char* d = e;
        uint32_t v = 0;
        for (; d < end; ++d) {
            const uint32_t digit = uint32_t(uint8_t(*d)) - '0';
            if (digit > 9) break;
            v = v * 10 + digit;
        }
        const char* comma;
        if (d > e && d - e <= 9 && v != 0 && end - d >= 2 && d[0] != ',' && d[1] != ',' && (end - d == 2 || d[2] == ',')) {
            comma = end - d == 2 ? end : d + 2;
            hit.pos = int32_t(v);
            hit.has_pos = true;
            hit.edit = (d[0] == 'F' || d[0] == 'R') && d[1] >= '0' && d[1] <= '9' ? uint8_t(d[1] - '0') : 0;
        } else {
            comma = find(e, ',');
            // A position is a whole number from 1, written in digits only and followed by the two
            // characters before the "," (the last hit's may stand alone at the end of the list).
            // Anything else (a sign, a blank, a fraction, 0, a number past the range of a
            // position) is no position: the hit list is unreadable from this hit on.
            const char* stop = comma != end ? comma - 2 : d;
            if (comma == end && end - d != 0 && end - d != 2) stop = e;  // digits and then one or three or more characters
            if (stop <= e || stop - e > 10) {
                hits.raw.pop_back();
                return;
            }
            int32_t pos = 0;
            if (scanInt(e, stop, pos) != IntScan::ok || pos < 1 || findNonDigit(e, stop) != stop) {
                hits.raw.pop_back();
                return;
            }
            hit.pos = pos;
            hit.has_pos = true;
            // The converter writes each position followed by the strand letter (F or R) and the
            // edit distance as one digit; a hit without them counts as a perfect one, so that
            // older mapping files still give evidence.
            hit.edit = 0;
            if (comma - e >= 3 && (comma[-2] == 'F' || comma[-2] == 'R') && comma[-1] >= '0' && comma[-1] <= '9')
                hit.edit = uint8_t(comma[-1] - '0');
        }
        hit.name = std::string_view(slash + 1, size_t(bracket - slash - 1));
        // Names mostly differ in their last characters.
        hit.same_name = hit.name.size() == last_name.size() && !last_name.empty() &&
                        hit.name.back() == last_name.back() && hit.name == last_name;
        if (hit.same_name) {
            hit.key = (&hit)[-1].key;
        } else {
            last_name = hit.name;
            // Field by field: a copy of the whole key reads its 32-bit hash back as 64 bits,
            // which waits for the store to reach the cache.
            const NameKey key = nameKey(hit.name);
            hit.key.head[0] = key.head[0];
            hit.key.head[1] = key.head[1];
            hit.key.hash = key.hash;
            prefetchSlot(table, key);
        }
        hit.form = form == 'L' ? 0 : 1;
        if (comma == end) break;
        s = comma;
    }
    hits.unreadable = false;
}

bool scanLine(const ReadInfo& line, HitMap& hits, const EventTable& table) {
    plainParseHits(line, hits, table);
    resolveHits(hits, table);
    return !hits.unreadable;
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

void sampleReadLength(ReadLengths& sample, std::string_view line) {
    ++sample.lines;
    const int64_t n = sequenceLength(line);
    if (n >= 0) ++sample.count[n];
}

void addEvidence(JunctionEvidence& ev, const HitMap& end1, const HitMap& end2, const EventTable& table) {
    EvidenceScratch scratch;
    std::vector<uint64_t> keys;
    pairCrossings(ev, end1, end2, table, scratch, ev.read_lengths, keys);
    for (uint64_t key : keys) ev.crossings.add(key);
}

void assignReadPair(const ReadPair& pair, EventTable& table, int read_size, size_t frag_table_size,
                    ReadTotals& totals) {
    for (const PairEntry& entry : pair.table) {
        TXdb_entry& ev = table.events[entry.event];
        const EventShape shape = shapeOf(ev);
        EventCounts c;
        countPlacement(shape, entry.info, read_size, c);
        addCounts(ev, c);
        if (entry.info.paired) {
            totals.pair += 2;
            ev.pairs.push_back(keepPair(entry.info, ev.long_len, ev.short_len, frag_table_size, totals));
        } else {
            totals.single += 2;
        }
    }
}

}  // namespace quillon
