#include "lines.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quillon {

namespace {

// New text is read to an address aligned to a page: the kernel copies a file's pages several
// times faster to an aligned address than to one a few bytes off.
constexpr size_t kAlign = 4096;

size_t alignedOffset(const char* p) { return size_t((kAlign - uintptr_t(p) % kAlign) % kAlign); }

}  // namespace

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
    // The carried start of a line goes just before the aligned place where the new text begins.
    const size_t carried = r.carry.size();
    const size_t head = (carried + kAlign - 1) / kAlign * kAlign;
    size_t room = carried + r.block;  // text the block holds
    if (b.storage.size() < kAlign + head + r.block + LineBlock::kPadding)
        b.storage.resize(kAlign + head + r.block + LineBlock::kPadding);
    size_t at = alignedOffset(b.storage.data()) + head - carried;  // where the text begins in storage
    char* text = b.storage.data() + at;
    memcpy(text, r.carry.data(), carried);
    size_t size = carried, scanned = carried;  // the carried text holds no line feed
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
        for (const char* p = text + scanned; (p = static_cast<const char*>(memchr(p, '\n', size_t(text + size - p)))); ++p)
            b.ends.push_back(size_t(p - text));
        // No text file holds a NUL byte: the line that holds one is named, with the lines before it
        // in this block counted.
        if (const char* zero = static_cast<const char*>(memchr(text + scanned, '\0', size - scanned))) {
            const size_t at = size_t(zero - text);
            const auto first = b.ends.begin() + std::ptrdiff_t(ends_before);
            nulInLine(*r.in, r.lines + uint64_t(std::lower_bound(first, b.ends.end(), at) - b.ends.begin()) + 1);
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
