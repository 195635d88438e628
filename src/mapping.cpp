#include "mapping.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "fields.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace quillon {

namespace {

// The length of a read sequence field [from, to), or -1 when it holds anything but letters.
// A byte is a letter when, with the bit of the lower case set, it lies in 'a'..'z' (both cases
// of a letter and nothing else land there). Every line of a --psi run asks this of its sequence,
// so sixteen bytes are tested at once, with no branch per byte.
int32_t sequenceSpan(const char* from, const char* to) {
    const char* c = from;
#ifdef __SSE2__
    const __m128i lower = _mm_set1_epi8(0x20), a = _mm_set1_epi8('a'), past = _mm_set1_epi8(26);
    const auto letters = [&](const char* at) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const __m128i t = _mm_sub_epi8(_mm_or_si128(x, lower), a);  // 0..25 for a letter, as unsigned bytes
        return _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(t, past), t)) == 0;  // none with t >= 26
    };
    if (to - c >= 16) {
        for (; to - c > 16; c += 16)
            if (!letters(c)) return -1;
        // The last sixteen bytes of the field, which overlap those tested before: no byte by byte.
        if (!letters(to - 16)) return -1;
        c = to;
    }
#endif
    for (; c < to; ++c)
        if (uint8_t((uint8_t(*c) | 0x20) - 'a') >= 26) return -1;
    return to - from > INT32_MAX ? -1 : int32_t(to - from);
}

// Whether the n bytes at a and b are the same: sixteen at once where n is at most 16 and
// sixteen bytes of both may be read.
inline bool sameBytes(const char* a, const char* b, size_t n, const char* readable) {
#ifdef __SSE2__
    if (n <= 16 && readable - a >= 16 && readable - b >= 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
        return (~unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y))) & ((1u << n) - 1)) == 0;
    }
#else
    (void)readable;
#endif
    return memcmp(a, b, n) == 0;
}

// The first byte of [from, to) that is not a decimal digit, or to.
const char* findNonDigit(const char* from, const char* to) {
    while (from < to && *from >= '0' && *from <= '9') ++from;
    return from;
}

}  // namespace

std::string_view nameField(std::string_view line) {
    size_t from = 0;
    while (from < line.size() && line[from] == '\t') ++from;
    size_t to = from;
    while (to < line.size() && line[to] != '\t' && line[to] != ' ') ++to;
    return line.substr(from, to - from);
}

void clearHits(HitMap& map) {
    map.raw.clear();
    map.unreadable = false;
    map.hits.clear();
    if (!map.index.empty()) map.index.clear();
    map.unknown.clear();
    if (map.keep_form_hits) {
        map.read_len = -1;
        map.min_edit = 255;
        map.n_marks = 0;
        map.marks_complete = false;
    }
}

namespace {

// The records of the hot loops are written field by field where they are kept: a record built
// aside and then copied is read back in wider pieces than it was written, and the read waits
// until the writes have reached the cache.
Hit& addHit(HitMap& map, uint32_t event) {
    Hit& h = map.hits.emplace_back();
    h.event = event;
    h.pos[0] = h.pos[1] = -1;
    return h;
}

// The hash index of a line with many hits, out of the way of the few-hit search, which is
// inlined into the scan and the pairing.
__attribute__((noinline)) Hit& hitForMany(HitMap& map, uint32_t event) {
    auto [it, added] = map.index.emplace(event, uint32_t(map.hits.size()));
    if (added) addHit(map, event);
    return map.hits[it->second];
}

__attribute__((noinline)) void indexHits(HitMap& map) {
    for (uint32_t i = 0; i < map.hits.size(); ++i) map.index.emplace(map.hits[i].event, i);
}

inline Hit& hitForQuick(HitMap& map, uint32_t event) {
    if (map.hits.size() > kFewHits) return hitForMany(map, event);
    for (Hit& h : map.hits)
        if (h.event == event) return h;
    Hit& added = addHit(map, event);
    if (map.hits.size() <= kFewHits) return added;
    indexHits(map);
    return map.hits.back();
}

}  // namespace

Hit& hitFor(HitMap& map, uint32_t event) { return hitForQuick(map, event); }

__attribute__((noinline)) const Hit* findHitMany(const HitMap& map, uint32_t event) {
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
    r.readable = line.data() + line.size();
    return r;
}

void parseHits(const ReadInfo& r, HitMap& hits, const EventTable& table) {
    hits.raw.clear();
    hits.unreadable = true;
    // The hit list is the fourth non-empty field.
    const char* p = r.line.data();
    const char* const line_end = p + r.line.size();
    const char* const readable = std::max(r.readable, line_end);
    LineFields f;
    if (const char* quick = fourthFieldQuick(p, line_end, readable, f.seq, f.seq_end)) {
        p = quick;
    } else {
        for (int field = 0; field < 3; ++field) {
            while (p < line_end && *p == '\t') ++p;
            const char* const from = p;
            p = findByte(p, line_end, readable, '\t');
            if (p == line_end) return;
            if (field == 1) {
                f.seq = from, f.seq_end = p;
                // The length is kept even when the line has no hit list.
                if (hits.keep_form_hits) hits.read_len = sequenceSpan(from, p);
            }
        }
        while (p < line_end && *p == '\t') ++p;
        if (p == line_end) return;
    }
    f.list = p;
    f.list_end = findByte(p, line_end, readable, '\t');
    parseHitList(f, readable, hits, table);
}

void parseHitList(const LineFields& f, const char* readable, HitMap& hits, const EventTable& table) {
    hits.raw.clear();
    hits.unreadable = true;
    if (hits.keep_form_hits) hits.read_len = sequenceSpan(f.seq, f.seq_end);
    const char* const h = f.list;
    const char* const end = f.list_end;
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
                        hit.name.back() == last_name.back() &&
                        sameBytes(hit.name.data(), last_name.data(), hit.name.size(), readable);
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

namespace {

// Adds a best hit to the marks [marks, marks + n), one per event: false, and nothing added,
// when the hit names an event new to them and there are cap marks already.
bool markHit(EndMark* marks, size_t& n, size_t cap, const RawHit& h) {
    EndMark* m = nullptr;
    for (size_t k = n; k-- > 0;)  // the last mark first: an event's hits mostly follow each other
        if (marks[k].event == uint32_t(h.event)) {
            m = &marks[k];
            break;
        }
    if (!m) {
        if (n == cap) return false;
        // Field by field where it is kept: a mark built aside and copied in is read back at once
        // in narrower pieces than the copy wrote, which waits for the store.
        m = &marks[n++];
        m->event = uint32_t(h.event);
        m->form_mask = 0;
        m->ambiguous = 0;
        m->pos[0] = m->pos[1] = -1;
    }
    const uint8_t bit = uint8_t(1u << h.form);
    if ((m->form_mask & bit) && m->pos[h.form] != h.pos) m->ambiguous = 1;
    m->form_mask |= bit;
    m->pos[h.form] = h.pos;
    return true;
}

// The marks of an end of few events, into the end itself.
void markInPlace(HitMap& end) {
    size_t n = 0;
    for (const RawHit& h : end.raw)
        if (h.edit == end.min_edit && h.event >= 0 && !markHit(end.marks, n, HitMap::kMarks, h)) return;
    end.n_marks = uint8_t(n);
    end.marks_complete = true;
}

}  // namespace

void markBestHits(const HitMap& end, std::vector<EndMark>& marks) {
    marks.resize(end.raw.size());
    size_t n = 0;
    for (const RawHit& h : end.raw)
        if (h.edit == end.min_edit && h.event >= 0) markHit(marks.data(), n, marks.size(), h);
    marks.resize(n);
}

void resolveHits(HitMap& hits, const EventTable& table) {
    int32_t event = -1;
    size_t at = 0;  // hits.hits[at] is the hit of event: a hit of the same name as the one before needs no search
    for (RawHit& h : hits.raw) {
        if (!h.same_name) {
            event = findEvent(table, h.name, h.key);
            if (event >= 0) at = size_t(&hitForQuick(hits, uint32_t(event)) - hits.hits.data());
        }
        h.event = event;  // the junction evidence reads the raw hits again, with their events
        if (event < 0) {
            hits.unknown.push_back(h.name);
            continue;
        }
        Hit& hit = hits.hits[at];
        hit.pos[h.form] = h.pos;
        if (hits.keep_form_hits && h.edit < hits.min_edit) hits.min_edit = h.edit;
    }
    if (hits.keep_form_hits && !hits.hits.empty()) markInPlace(hits);
}

void makeReadPair(ReadPair& pair, const HitMap& end1, const HitMap& end2, int read_size) {
    pair.table.clear();
    for (const Hit& h1 : end1.hits) {
        PairEntry& entry = pair.table.emplace_back();
        entry.event = h1.event;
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
    }
    for (const Hit& h2 : end2.hits) {
        if (findHit(end1, h2.event)) continue;
        PairEntry& entry = pair.table.emplace_back();
        entry.event = h2.event;
        for (int f = 0; f < 2; ++f) {
            entry.info.pos[2 * f + 1] = h2.pos[f];
            entry.info.form_hit[f] = h2.pos[f] != -1;
        }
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

int64_t usualLength(const ReadLengths& sample, uint64_t* lines) {
    int64_t best = -1;
    uint64_t best_count = 0;
    for (const auto& [len, count] : sample.count)
        if (count > best_count) best = len, best_count = count;
    if (lines) *lines = best_count;
    return best;
}

}  // namespace quillon
