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
