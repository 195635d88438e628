#include "lines.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace quillon {

namespace {

// New text is read to an address aligned to a page: the kernel copies a file's pages several
// times faster to an aligned address than to one a few bytes off.
constexpr size_t kAlign = 4096;

size_t alignedOffset(const char* p) { return size_t((kAlign - uintptr_t(p) % kAlign) % kAlign); }

void dropTabs(LineBlock& b) {
    b.tabs_off = true;
    std::vector<uint32_t>().swap(b.tabs);
    std::vector<uint32_t>().swap(b.tabs_to);
}

// The marks of a stretch of text, gathered in arrays of fixed size, then appended to the
// block's lists at once.
struct MarkStretch {
    static constexpr size_t kBytes = 512;  // of text: at most as many marks
    static constexpr size_t kSlack = 8;    // written past the last mark, then overwritten or left
    uint32_t tabs[kBytes + kSlack], feeds[kBytes + kSlack], tabs_to[kBytes + kSlack];
    size_t n_tabs = 0, n_feeds = 0;
    uint32_t tabs_before = 0;  // the block's tabs before the stretch

    explicit MarkStretch(const LineBlock& b) : tabs_before(uint32_t(b.tabs.size())) {}

    // A 64-byte word of text at base, from the bits of its line feeds and of its tabs: each kind
    // in a loop of its own, with no test of which kind a mark is. A line feed's tabs before it
    // are those of the word below its bit. Inlined into each way, whose instructions count the
    // bits (one instruction where the processor has it).
    __attribute__((always_inline)) inline void add(uint64_t feed_bits, uint64_t tab_bits, size_t base) {
        const uint32_t before = tabs_before + uint32_t(n_tabs);
        for (uint64_t f = feed_bits; f; f &= f - 1) {
            const unsigned bit = unsigned(__builtin_ctzll(f));
            feeds[n_feeds] = uint32_t(base + bit);
            tabs_to[n_feeds] = before + uint32_t(__builtin_popcountll(tab_bits & ((uint64_t(1) << bit) - 1)));
            ++n_feeds;
        }
        for (uint64_t t = tab_bits; t; t &= t - 1) tabs[n_tabs++] = uint32_t(base + unsigned(__builtin_ctzll(t)));
    }

    void flush(LineBlock& b) {
        if (!b.tabs_off) {
            b.tabs.insert(b.tabs.end(), tabs, tabs + n_tabs);
            b.tabs_to.insert(b.tabs_to.end(), tabs_to, tabs_to + n_feeds);
            if (b.tabs.size() > LineBlock::kMostTabs) dropTabs(b);
        }
        b.ends.insert(b.ends.end(), feeds, feeds + n_feeds);
        tabs_before += uint32_t(n_tabs);
        n_tabs = n_feeds = 0;
    }
};

// The first NUL byte of text[from, to), or to; the passes below only tell whether a stretch
// holds one.
size_t firstNul(const char* text, size_t from, size_t to) {
    const void* zero = memchr(text + from, '\0', to - from);
    return zero ? size_t(static_cast<const char*>(zero) - text) : to;
}

size_t markBytes(const char* text, size_t from, size_t to, LineBlock& b) {
    size_t nul = to;
    for (size_t i = from; i < to; ++i) {
        const char c = text[i];
        if (c == '\n') {
            b.ends.push_back(i);
            if (!b.tabs_off) b.tabs_to.push_back(uint32_t(b.tabs.size()));
        } else if (c == '\t') {
            if (b.tabs_off) continue;
            b.tabs.push_back(uint32_t(i));
            if (b.tabs.size() > LineBlock::kMostTabs) dropTabs(b);
        } else if (c == '\0' && nul == to) {
            nul = i;
        }
    }
    return nul;
}

// The passes of 64 bytes at a time: whole words of the text, stretch after stretch, and the
// bytes after the last whole word one by one.
#ifdef __SSE2__
size_t markSSE2(const char* text, size_t from, size_t to, LineBlock& b) {
    const __m128i feed = _mm_set1_epi8('\n'), tab = _mm_set1_epi8('\t'), zero = _mm_setzero_si128();
    MarkStretch marks(b);
    size_t i = from;
    __m128i zeros = _mm_setzero_si128();
    while (to - i >= 64) {
        const size_t stop = i + std::min(MarkStretch::kBytes, (to - i) / 64 * 64);
        for (; i < stop; i += 64) {
            uint64_t feeds = 0, tabs = 0;
            for (int k = 0; k < 4; ++k) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i + 16 * k));
                feeds |= uint64_t(uint16_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, feed)))) << (16 * k);
                tabs |= uint64_t(uint16_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, tab)))) << (16 * k);
                zeros = _mm_or_si128(zeros, _mm_cmpeq_epi8(v, zero));
            }
            marks.add(feeds, tabs, i);
        }
        marks.flush(b);
    }
    const size_t whole = i;
    const size_t tail = markBytes(text, i, to, b);
    if (_mm_movemask_epi8(zeros)) return firstNul(text, from, whole);
    return tail;
}
#endif

// Thirty-two bytes at once, for processors with AVX2 (and the bit counts that come with it),
// chosen each time the pass runs by asking the processor (no resolver at load time).
#if defined(__x86_64__) && defined(__GNUC__)
#define QUILLON_MARK_AVX2 1
#define QUILLON_MARK_TARGET __attribute__((target("avx2,popcnt,bmi,bmi2")))
QUILLON_MARK_TARGET __attribute__((always_inline)) inline uint64_t bits64(__m256i lo, __m256i hi) {
    return uint64_t(uint32_t(_mm256_movemask_epi8(lo))) | uint64_t(uint32_t(_mm256_movemask_epi8(hi))) << 32;
}

bool haveAVX2() {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi") &&
           __builtin_cpu_supports("bmi2");
}

// The marks of a word as MarkStretch::add makes them, with the bits counted first: the first
// four tabs and two line feeds are written whether the word holds them or not (a count of
// trailing zeros of no bit is 64, harmless), so that the loops, whose trip counts vary from word
// to word, run only for a word with more.
QUILLON_MARK_TARGET __attribute__((always_inline)) inline void addWord(MarkStretch& m, uint64_t feed_bits,
                                                                        uint64_t tab_bits, size_t base) {
    const uint32_t at = uint32_t(base);
    const uint32_t before = m.tabs_before + uint32_t(m.n_tabs);
    const size_t n_tabs = size_t(_mm_popcnt_u64(tab_bits)), n_feeds = size_t(_mm_popcnt_u64(feed_bits));
    uint32_t* const feeds = m.feeds + m.n_feeds;
    uint32_t* const tabs_to = m.tabs_to + m.n_feeds;
    uint64_t f = feed_bits;
    for (int k = 0; k < 2; ++k) {
        const unsigned bit = unsigned(_tzcnt_u64(f));
        feeds[k] = at + bit;
        tabs_to[k] = before + uint32_t(_mm_popcnt_u64(_bzhi_u64(tab_bits, bit)));
        f = _blsr_u64(f);
    }
    for (size_t k = 2; k < n_feeds; ++k) {
        const unsigned bit = unsigned(_tzcnt_u64(f));
        feeds[k] = at + bit;
        tabs_to[k] = before + uint32_t(_mm_popcnt_u64(_bzhi_u64(tab_bits, bit)));
        f = _blsr_u64(f);
    }
    uint32_t* const tabs = m.tabs + m.n_tabs;
    uint64_t t = tab_bits;
    for (int k = 0; k < 4; ++k) {
        tabs[k] = at + unsigned(_tzcnt_u64(t));
        t = _blsr_u64(t);
    }
    for (size_t k = 4; k < n_tabs; ++k) {
        tabs[k] = at + unsigned(_tzcnt_u64(t));
        t = _blsr_u64(t);
    }
    m.n_tabs += n_tabs;
    m.n_feeds += n_feeds;
}

QUILLON_MARK_TARGET size_t markAVX2(const char* text, size_t from, size_t to, LineBlock& b) {
    const __m256i feed = _mm256_set1_epi8('\n'), tab = _mm256_set1_epi8('\t'), zero = _mm256_setzero_si256();
    MarkStretch marks(b);
    size_t i = from;
    __m256i zeros = _mm256_setzero_si256();
    while (to - i >= 64) {
        const size_t stop = i + std::min(MarkStretch::kBytes, (to - i) / 64 * 64);
        for (; i < stop; i += 64) {
            const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i));
            const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i + 32));
            zeros = _mm256_or_si256(zeros, _mm256_or_si256(_mm256_cmpeq_epi8(lo, zero), _mm256_cmpeq_epi8(hi, zero)));
            addWord(marks, bits64(_mm256_cmpeq_epi8(lo, feed), _mm256_cmpeq_epi8(hi, feed)),
                    bits64(_mm256_cmpeq_epi8(lo, tab), _mm256_cmpeq_epi8(hi, tab)), i);
        }
        marks.flush(b);
    }
    const size_t whole = i;
    const size_t tail = markBytes(text, i, to, b);
    if (_mm256_movemask_epi8(zeros)) return firstNul(text, from, whole);
    return tail;
}
#endif

}  // namespace

bool markTextBy(MarkWay way, const char* text, size_t from, size_t to, LineBlock& b, size_t& nul) {
    switch (way) {
    case MarkWay::bytes:
        nul = markBytes(text, from, to, b);
        return true;
    case MarkWay::sse2:
#ifdef __SSE2__
        nul = markSSE2(text, from, to, b);
        return true;
#else
        return false;
#endif
    case MarkWay::avx2:
#ifdef QUILLON_MARK_AVX2
        if (!haveAVX2()) return false;
        nul = markAVX2(text, from, to, b);
        return true;
#else
        return false;
#endif
    }
    return false;
}

size_t markText(const char* text, size_t from, size_t to, LineBlock& b) {
#ifdef QUILLON_MARK_AVX2
    if (haveAVX2()) return markAVX2(text, from, to, b);
#endif
#ifdef __SSE2__
    return markSSE2(text, from, to, b);
#else
    return markBytes(text, from, to, b);
#endif
}

LineReader makeLineReader(InputFile& in) {
    LineReader r;
    r.in = &in;
    return r;
}

bool readBlock(LineReader& r, LineBlock& b) {
    if (r.error) {
        std::exception_ptr e = r.error;
        r.error = nullptr;
        r.ended = true;
        std::rethrow_exception(e);
    }
    if (r.ended) return false;
    b.ends.clear();
    b.tabs.clear();
    b.tabs_to.clear();
    b.tabs_off = false;
    // The carried start of a line goes just before the aligned place where the new text begins.
    const size_t carried = r.carry.size();
    const size_t head = (carried + kAlign - 1) / kAlign * kAlign;
    size_t room = carried + r.block;  // text the block holds
    if (b.storage.size() < kAlign + head + r.block + LineBlock::kPadding)
        b.storage.resize(kAlign + head + r.block + LineBlock::kPadding);
    size_t at = alignedOffset(b.storage.data()) + head - carried;  // where the text begins in storage
    char* text = b.storage.data() + at;
    memcpy(text, r.carry.data(), carried);
    // The carried text holds no line feed, but its tabs are marked again with the rest of its line.
    size_t size = carried, scanned = 0;
    bool eof = false;
    for (;;) {
        try {
            while (size < room) {
                const size_t got = readText(*r.in, text + size, room - size);
                if (got == 0) {
                    eof = true;
                    break;
                }
                size += got;
            }
        } catch (...) {
            r.error = std::current_exception();
        }
        const size_t ends_before = b.ends.size();
        // One pass marks the line feeds and tabs and finds a NUL byte. No text file holds one:
        // the line that holds it is named, with the lines before it in this block counted.
        const size_t nul = markText(text, scanned, size, b);
        if (nul != size) {
            const auto first = b.ends.begin() + std::ptrdiff_t(ends_before);
            nulInLine(*r.in, r.lines + uint64_t(std::lower_bound(first, b.ends.end(), nul) - b.ends.begin()) + 1);
        }
        scanned = size;
        if (!b.ends.empty() || eof || r.error) break;
        // Not one whole line: a line longer than the block. The block doubles until it holds it,
        // up to the longest line a text input may hold.
        if (size > kMaxLine) lineTooLong(*r.in, r.lines + 1);
        r.block *= 2;
        room = carried + r.block;
        b.storage.resize(kAlign + head + r.block + LineBlock::kPadding);
        const size_t moved = alignedOffset(b.storage.data()) + head - carried;
        memmove(b.storage.data() + moved, b.storage.data() + at, size);
        at = moved;
        text = b.storage.data() + at;
    }
    const size_t whole = b.ends.empty() ? 0 : b.ends.back() + 1;
    if (eof && whole < size) {  // a last line without a line feed
        if (size - whole > kMaxLine) lineTooLong(*r.in, r.lines + b.ends.size() + 1);
        b.ends.push_back(size);
        if (!b.tabs_off) b.tabs_to.push_back(uint32_t(b.tabs.size()));
    }
    if (!eof && !r.error) r.carry.assign(text + whole, size - whole);
    else r.carry.clear();  // after a failure the start of a line is no line
    if (eof) r.ended = true;
    if (b.ends.empty()) {
        if (r.error) return readBlock(r, b);  // throws
        return false;
    }
    memset(text + size, 0, LineBlock::kPadding);
    b.text = text;
    b.readable_end = text + size + LineBlock::kPadding;
    b.first_line = r.lines;
    r.lines += b.ends.size();
    b.bytes_in = r.in->bytes_in;
    if (r.block < LineReader::kMaxBlock) r.block *= 2;
    return true;
}

}  // namespace quillon
