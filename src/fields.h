// Splitting lines into fields and converting numbers.
//
// For the read loop and the files read before it, without allocating: fields are separated by
// tabs with the semantics of the C tokenizer: a run of tabs is one separator and tabs at either
// end make no field, so an empty field does not exist. Numbers are read as the scanf conversions
// "%d" and "%lf" read them: leading white space, then the longest prefix that is a number; what
// follows is ignored.
//
// The tables of the later programs (results read back, sample sheets) are read more strictly, by
// the helpers at the end: every tab separates, a CR before the line feed is no part of a field,
// and a number is the whole field.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace quillon {

// The first c in [from, end), or end. For the short spans of a mapping line (a name, a hit), where
// a library call costs more than its search: sixteen bytes at a time where the baseline
// instruction set has them (every x86-64 has SSE2). Bytes up to readable (at least end) may be
// read, none beyond.
inline const char* findByte(const char* from, const char* end, const char* readable, char c) {
#ifdef __SSE2__
    const __m128i needle = _mm_set1_epi8(c);
    for (; from < end && readable - from >= 16; from += 16) {
        const int m = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from)), needle));
        if (m) {
            const char* at = from + __builtin_ctz(unsigned(m));
            return at < end ? at : end;
        }
    }
    if (from > end) return end;  // sixteen bytes past the last looked at
#else
    (void)readable;
#endif
    while (from < end && *from != c) ++from;
    return from;
}

// The first a in [from, end) and the first b after it, as findByte finds them (end where there
// is none): with one load where both lie within sixteen bytes of from, as the two characters of
// a hit mostly do.
inline void findPair(const char* from, const char* end, const char* readable, char a, char b, const char*& at_a,
                     const char*& at_b) {
#ifdef __SSE2__
    if (from < end && readable - from >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        const unsigned in = end - from < 16 ? (1u << (end - from)) - 1 : 0xffffu;
        const unsigned ma = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(a)))) & in;
        unsigned mb = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(b)))) & in;
        const char* const next = from + 16;  // the first byte not looked at
        if (!ma) {
            at_a = next >= end ? end : findByte(next, end, readable, a);
            at_b = at_a == end ? end : findByte(at_a + 1, end, readable, b);
            return;
        }
        const unsigned ia = unsigned(__builtin_ctz(ma));
        at_a = from + ia;
        mb &= ~((2u << ia) - 1);  // after a
        at_b = mb ? from + __builtin_ctz(mb) : next >= end ? end : findByte(next, end, readable, b);
        return;
    }
#endif
    at_a = findByte(from, end, readable, a);
    at_b = at_a == end ? end : findByte(at_a + 1, end, readable, b);
}

// The fourth non-empty field of a line [from, end), as FieldSplitter finds it, when the line
// begins with three fields separated by single tabs within its first 64 bytes: from the tabs'
// positions, read sixteen bytes at a time. Null where that does not hold (the caller takes the
// general way); otherwise sets the second field's span too.
inline const char* fourthFieldQuick(const char* from, const char* end, const char* readable, const char*& second,
                                    const char*& second_end) {
#ifdef __SSE2__
    if (end - from < 8 || readable - from < 64 || *from == '\t') return nullptr;
    uint64_t tabs = 0;
    const __m128i tab = _mm_set1_epi8('\t');
    for (int i = 0; i < 4; ++i) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16 * i));
        tabs |= uint64_t(uint16_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, tab)))) << (16 * i);
    }
    if (end - from < 64) tabs &= (uint64_t(1) << (end - from)) - 1;
    // Three tabs, told by clearing the lowest set bit twice (a count of bits is a library call
    // on the baseline instruction set).
    const uint64_t after1 = tabs & (tabs - 1), after2 = after1 & (after1 - 1);
    if (after2 == 0) return nullptr;
    const int t1 = __builtin_ctzll(tabs);
    const int t2 = __builtin_ctzll(after1);
    const int t3 = __builtin_ctzll(after2);
    // No empty field between them, and a fourth field right after the third tab.
    if (t2 == t1 + 1 || t3 == t2 + 1 || end - from <= t3 + 1 || from[t3 + 1] == '\t') return nullptr;
    second = from + t1 + 1;
    second_end = from + t2;
    return from + t3 + 1;
#else
    (void)from, (void)end, (void)readable, (void)second, (void)second_end;
    return nullptr;
#endif
}

inline bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Walks the non-empty tab-separated fields of a line.
struct FieldSplitter {
    const char* p;
    const char* end;
    explicit FieldSplitter(std::string_view line) : p(line.data()), end(line.data() + line.size()) {}
    bool next(std::string_view& field) {
        while (p < end && *p == '\t') ++p;
        if (p == end) return false;
        const char* tab = static_cast<const char*>(memchr(p, '\t', size_t(end - p)));
        const char* stop = tab ? tab : end;
        field = std::string_view(p, size_t(stop - p));
        p = stop;
        return true;
    }
};

// The outcome of reading an integer.
enum class IntScan { ok, no_number, out_of_range };

// Reads a decimal integer from the start of [p, end) as "%d" does. Values beyond the range of
// int saturate at its ends and report out_of_range, so no input makes the arithmetic overflow.
inline IntScan scanInt(const char* p, const char* end, int32_t& value) {
    while (p < end && isSpace(*p)) ++p;
    bool neg = false;
    if (p < end && (*p == '+' || *p == '-')) neg = *p++ == '-';
    if (p == end || *p < '0' || *p > '9') return IntScan::no_number;
    int64_t v = 0;
    bool big = false;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        if (v <= int64_t(1) << 40) v = v * 10 + (*p - '0');
        else big = true;
    }
    if (neg) v = -v;
    if (big || v > std::numeric_limits<int32_t>::max() || v < std::numeric_limits<int32_t>::min()) {
        value = neg ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int32_t>::max();
        return IntScan::out_of_range;
    }
    value = int32_t(v);
    return IntScan::ok;
}

inline IntScan scanInt(std::string_view text, int32_t& value) { return scanInt(text.data(), text.data() + text.size(), value); }

// Reads a floating-point number from the start of a field as "%lf" does. The field must be
// followed in memory by a tab or a NUL (as fields of a line handed out by nextLine are), since
// the C conversion reads on until a character that cannot belong to a number.
inline bool scanDouble(std::string_view field, double& value) {
    const char* p = field.data();
    const char* end = p + field.size();
    while (p < end && isSpace(*p)) ++p;
    if (p == end) return false;  // blanks only: strtod would skip on into the next field
    char* stop = nullptr;
    double v = strtod(p, &stop);
    if (stop == p) return false;
    value = v;
    return true;
}

// A line without the CR of a CRLF line end.
inline std::string_view withoutCR(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// The fields of a result line as the estimator's files are split (FieldSplitter: runs of tabs are
// one separator), a CR before the line feed left out. Gives the number of fields; the first most
// of them are stored.
inline int splitFields(std::string_view line, std::string_view* fields, int most) {
    FieldSplitter split(withoutCR(line));
    std::string_view f;
    int n = 0;
    while (split.next(f)) {
        if (n < most) fields[n] = f;
        ++n;
    }
    return n;
}

// The fields of a line of a table with a header: every tab separates, so a field may be empty.
inline void splitTabs(std::string_view line, std::vector<std::string_view>& fields) {
    line = withoutCR(line);
    fields.clear();
    for (;;) {
        const size_t tab = line.find('\t');
        fields.push_back(line.substr(0, tab));
        if (tab == std::string_view::npos) return;
        line.remove_prefix(tab + 1);
    }
}

// A number that is the whole field: no blanks, nothing after it.
inline bool wholeDouble(std::string_view text, double& value) {
    auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

inline bool wholeCount(std::string_view text, uint64_t& value) {
    auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// A field as a message shows it: at most 40 bytes.
inline std::string shown(std::string_view field) { return std::string(field.substr(0, 40)); }

}  // namespace quillon
