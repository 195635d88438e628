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

constexpr size_t kLinearHits = 16;  // lines rarely hold more hits; past this a hash index takes over

// The length of a read sequence field [from, to), or -1 when it holds anything but letters.
int32_t sequenceSpan(const char* from, const char* to) {
    for (const char* c = from; c < to; ++c)
        if (!((*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z'))) return -1;
    return to - from > INT32_MAX ? -1 : int32_t(to - from);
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
        map.form_hits.clear();
        map.read_len = -1;
        map.min_edit = 255;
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

__attribute__((noinline)) const Hit* findHitMany(const HitMap& map, uint32_t event) {
    auto it = map.index.find(event);
    return it == map.index.end() ? nullptr : &map.hits[it->second];
}

inline Hit& hitForQuick(HitMap& map, uint32_t event) {
    if (map.hits.size() > kLinearHits) return hitForMany(map, event);
    for (Hit& h : map.hits)
        if (h.event == event) return h;
    Hit& added = addHit(map, event);
    if (map.hits.size() <= kLinearHits) return added;
    indexHits(map);
    return map.hits.back();
}

inline const Hit* findHitQuick(const HitMap& map, uint32_t event) {
    if (map.hits.size() > kLinearHits) return findHitMany(map, event);
    for (const Hit& h : map.hits)
        if (h.event == event) return &h;
    return nullptr;
}

}  // namespace

Hit& hitFor(HitMap& map, uint32_t event) { return hitForQuick(map, event); }

const Hit* findHit(const HitMap& map, uint32_t event) { return findHitQuick(map, event); }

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

namespace {

// The separators of 64 bytes of a hit list ('/', '[', ':' and ','), one bit per byte (bit i for
// byte i): the structural pass of the scan, after which each part of a hit is found with a count
// of trailing zeros rather than a test per byte.
uint64_t marksScalar(const char* w) {
    uint64_t m = 0;
    for (int i = 0; i < 64; ++i) {
        const char c = w[i];
        m |= uint64_t(c == '/' || c == '[' || c == ':' || c == ',') << i;
    }
    return m;
}

uint64_t marksOf(const char* w, HitMarks path) {
#ifdef __SSE2__
    if (path == HitMarks::simd) {
        uint64_t m = 0;
        const __m128i slash = _mm_set1_epi8('/'), bracket = _mm_set1_epi8('['), colon = _mm_set1_epi8(':'),
                      comma = _mm_set1_epi8(',');
        for (int i = 0; i < 4; ++i) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 16 * i));
            const __m128i sep = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, slash), _mm_cmpeq_epi8(v, bracket)),
                                             _mm_or_si128(_mm_cmpeq_epi8(v, colon), _mm_cmpeq_epi8(v, comma)));
            m |= uint64_t(uint32_t(_mm_movemask_epi8(sep))) << (16 * i);
        }
        return m;
    }
#endif
    (void)path;
    return marksScalar(w);
}

// The marks of a hit list [from, end), 64 bytes at a time, looked at from front to back: every
// search of the scan starts at or after where the one before it stopped.
struct MarkCursor {
    const char* end = nullptr;
    const char* readable = nullptr;
    HitMarks path = HitMarks::simd;
    const char* w = nullptr;  // the first byte of the window whose marks are at hand
    uint64_t m = 0;
    alignas(16) char copy[64];  // a window that ends past the readable bytes, padded with zeros

    void load(const char* at) {
        w = at;
        if (readable - at >= 64) {
            m = marksOf(at, path);
        } else {
            const size_t n = size_t(end - at);  // end < at + 64 here
            memcpy(copy, at, n);
            memset(copy + n, 0, 64 - n);
            m = marksOf(copy, path);
        }
    }

    // The first c at or after p (p >= w), or end. In the lines of the converter the next
    // separator is the one looked for: the loop runs once.
    const char* next(const char* p, char c) {
        for (;;) {
            const size_t off = size_t(p - w);
            if (off < 64) {
                const uint64_t bits = m & (~uint64_t(0) << off);
                if (bits) {
                    const char* at = w + __builtin_ctzll(bits);
                    if (at >= end) return end;
                    if (*at == c) return at;
                    p = at + 1;
                    continue;
                }
                p = w + 64;
            }
            if (p >= end) return end;
            load(p);
        }
    }
};

// The eight bytes at p as a little-endian word (p[0] in the low byte).
uint64_t word8(const char* p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

// The high bit of each byte of v that is not a decimal digit. Exact for the first such byte
// (the bytes before it are digits, which carry and borrow nothing), which is all that is used.
uint64_t nonDigits(uint64_t v) { return ((v + 0x4646464646464646ull) | (v - 0x3030303030303030ull)) & 0x8080808080808080ull; }

// The value of the first n bytes of v, decimal digits, 1 <= n <= 8: combined at once, without a
// branch per digit.
uint64_t digitsValue(uint64_t v, size_t n) {
    // The digits take the high bytes (the first digit leading), zeros the low ones; a borrow of
    // the subtraction only runs towards the bytes that the shift drops.
    v -= 0x3030303030303030ull;
    v = n == 8 ? v : v << (8 * (8 - n));
    v = (v * 10) + (v >> 8);
    return (((v & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
            (((v >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >> 32;
}

}  // namespace

void parseHits(const ReadInfo& r, HitMap& hits, const EventTable& table, HitMarks path) {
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
    const char* const end = findByte(p, line_end, readable, '\t');
    // A hit is PREFIX/NAME[F...:POSxy; hits are separated by ",". Its parts are found in order
    // (the "/", the "[" after it, the ":" after that, the digits, the ","), each from the marks.
    MarkCursor marks;
    marks.end = end;
    marks.readable = readable;
    marks.path = path;
    marks.load(p);
    const char* s = p;
    // The hits of one end mostly name one event twice, on both forms: one lookup serves both.
    std::string_view last_name;
    NameKey last_key{{0, 0}, 0};
    for (;;) {
        const char* const slash = marks.next(s, '/');
        if (slash == end) break;
        const char* const bracket = marks.next(slash + 1, '[');
        if (bracket == end) return;
        const char* const colon = marks.next(bracket + 1, ':');
        if (colon == end) return;
        const char* const e = colon + 1;
        // The digits of the position, from a look at its first sixteen bytes, eight at a time.
        char spare[16] = {};
        const char* const at = readable - e >= 16 ? e : static_cast<const char*>(memcpy(spare, e, size_t(end - e < 16 ? end - e : 16)));
        const uint64_t first = word8(at);
        const uint64_t stops = nonDigits(first);
        size_t run = stops ? size_t(__builtin_ctzll(stops)) / 8 : 8;
        if (run == 8) run += size_t(nonDigits(word8(at + 8)) ? __builtin_ctzll(nonDigits(word8(at + 8))) / 8 : 8);
        const char* const d = e + run < end ? e + run : end;  // the first byte after the digits (only digits up to 16)
        const char* const comma = marks.next(d, ',');  // the digits hold no ","
        // A position is a whole number from 1, written in digits only and followed by the two
        // characters before the "," (the last hit's may stand alone at the end of the list).
        // Anything else (a sign, a blank, a fraction, 0, a number past the range of a
        // position) is no position: the hit list is unreadable from this hit on.
        const ptrdiff_t tail = end - d;
        const ptrdiff_t len = comma != end ? comma - 2 - e : (tail == 0 || tail == 2) ? d - e : 0;
        if (len < 1 || len > 10 || d - e < len) return;
        uint64_t v = digitsValue(first, size_t(len < 8 ? len : 8));
        for (ptrdiff_t i = 8; i < len; ++i) v = v * 10 + uint64_t(at[i] - '0');
        if (v == 0 || v > uint64_t(INT32_MAX)) return;
        // The hit is written in place: a copy of it built beside would cost more than its fields.
        RawHit& hit = hits.raw.emplace_back();
        hit.pos = int32_t(v);
        hit.has_pos = true;
        // The converter writes each position followed by the strand letter (F or R) and the
        // edit distance as one digit; a hit without them counts as a perfect one, so that
        // older mapping files still give evidence.
        const bool strand = comma - e >= 3 && (comma[-2] == 'F' || comma[-2] == 'R');
        const uint8_t edit = uint8_t(uint8_t(comma[-1]) - '0');
        hit.edit = strand && edit <= 9 ? edit : 0;
        hit.name = std::string_view(slash + 1, size_t(bracket - slash - 1));
        // Every name is keyed (a few products), and a name is the one before when the keys and
        // lengths agree: the key holds the first sixteen bytes whole, so only longer names are
        // compared. Whether the hit names the event before is a toss-up, which a test and a jump
        // on it would mispredict half the time.
        const NameKey key = nameKey(hit.name);
        // Field by field: a copy of the whole key reads its 32-bit hash back as 64 bits, which
        // waits for the store to reach the cache.
        hit.key.head[0] = key.head[0];
        hit.key.head[1] = key.head[1];
        hit.key.hash = key.hash;
        prefetchSlot(table, key);
        bool same = (hit.name.size() == last_name.size()) & (key.head[0] == last_key.head[0]) &
                    (key.head[1] == last_key.head[1]) & (key.hash == last_key.hash) & (last_name.data() != nullptr);
        if (hit.name.size() > 16 && same) same = hit.name == last_name;
        hit.same_name = same;
        last_name = hit.name;
        last_key = key;
        hit.form = bracket[1] == 'L' ? 0 : 1;
        if (comma == end) break;
        s = comma;
    }
    hits.unreadable = false;
}

void resolveHits(HitMap& hits, const EventTable& table) {
    int32_t event = -1;
    for (const RawHit& h : hits.raw) {
        if (!h.same_name) event = findEvent(table, h.name, h.key);
        if (event < 0) {
            hits.unknown.push_back(h.name);
            continue;
        }
        Hit& hit = hitForQuick(hits, uint32_t(event));
        if (!h.has_pos) continue;
        hit.pos[h.form] = h.pos;
        if (hits.keep_form_hits) {
            hits.form_hits.push_back(FormHit{uint32_t(event), h.pos, h.form, h.edit});
            if (h.edit < hits.min_edit) hits.min_edit = h.edit;
        }
    }
}

void makeReadPair(ReadPair& pair, const HitMap& end1, const HitMap& end2, int read_size) {
    pair.table.clear();
    for (const Hit& h1 : end1.hits) {
        PairEntry& entry = pair.table.emplace_back();
        entry.event = h1.event;
        ReadPairInfo& info = entry.info;
        if (const Hit* h2 = findHitQuick(end2, h1.event)) {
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
        if (findHitQuick(end1, h2.event)) continue;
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
