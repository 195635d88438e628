// Whole lines of an input file, a block of many at a time: the read loop hands the lines of a
// block to other threads, and the text of every line stays in place until they are done with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "io.h"

namespace quillon {

// The text of consecutive whole lines of one file and where each of them ends.
struct LineBlock {
    ByteBuffer storage;
    const char* text = nullptr;  // the first line of the block, inside storage
    // Per line, the offset in text of its line feed (or of the end of the text, for a last line
    // without one); the next line begins one byte after it.
    std::vector<size_t> ends;
    // The tabs of the lines, as the reader's pass over the text marks them with the line feeds:
    // the offset in text of every tab, in order, and per line the tabs of the lines up to its
    // end, so that line i's tabs are tabs[tabs_to[i - 1] .. tabs_to[i]) (from 0 for line 0).
    // Empty in a block whose tabs were not marked; its fields are then found by searching.
    std::vector<uint32_t> tabs;
    std::vector<uint32_t> tabs_to;
    // A block of lines with more tabs than this keeps none (tabs_off), so that a long line of
    // tabs takes no more memory than its text. A block of the usual size holds fewer bytes.
    static constexpr size_t kMostTabs = size_t(1) << 20;
    bool tabs_off = false;
    uint64_t first_line = 0;  // lines of the file before the block
    uint64_t bytes_in = 0;    // bytes taken from the file when the block was read, for the progress line
    // The text is followed by at least kPadding bytes that may be read (zeros past its end), so
    // that a scan may read a few bytes at a time past the end of the last line.
    static constexpr size_t kPadding = 64;
    const char* readable_end = nullptr;

    size_t lines() const { return ends.size(); }
    // Line i of the block without its line end; a carriage return before the line feed is left
    // out too, as nextLine leaves it out.
    std::string_view line(size_t i) const {
        const size_t from = i == 0 ? 0 : ends[i - 1] + 1;
        size_t to = ends[i];
        if (to > from && text[to - 1] == '\r') --to;
        return std::string_view(text + from, to - from);
    }
    bool marked() const { return !tabs_off && tabs_to.size() == ends.size() && !ends.empty(); }
    // The offsets of line i's tabs, from the marks (only when marked()).
    const uint32_t* lineTabs(size_t i, size_t& count) const {
        const uint32_t from = i == 0 ? 0 : tabs_to[i - 1];
        count = tabs_to[i] - from;
        return tabs.data() + from;
    }
};

// The structural pass over text[from, to) of a block: the offset of every line feed appended to
// ends, with the tabs marked so far to tabs_to, and the offset of every tab to tabs (unless
// the tabs are off, or pass kMostTabs and are then dropped). Returns the
// offset of the first NUL byte, or to when there is none. Sixteen or thirty-two bytes are
// compared at once where the processor has them, with the results of the byte-by-byte pass.
size_t markText(const char* text, size_t from, size_t to, LineBlock& marks);

// The ways of the pass, each giving the same marks: markText takes the widest this processor
// has. False when this build or processor lacks the way (nothing is marked then).
enum class MarkWay { bytes, sse2, avx2 };
bool markTextBy(MarkWay way, const char* text, size_t from, size_t to, LineBlock& marks, size_t& nul);

// Cuts one input file into blocks of whole lines.
struct LineReader {
    static constexpr size_t kFirstBlock = size_t(64) << 10;  // text asked for the first block
    static constexpr size_t kMaxBlock = size_t(1) << 20;     // blocks grow to this, doubling

    InputFile* in = nullptr;
    std::string carry;  // the start of a line that the last block ended inside
    size_t block = kFirstBlock;
    uint64_t lines = 0;  // lines handed out so far
    bool ended = false;  // the file has no more line
    // A failure met while reading the last block, thrown by the next call, once the whole lines
    // read before it have been handed out (as nextLine hands them out before it fails).
    std::exception_ptr error;
};

LineReader makeLineReader(InputFile& in);

// Fills the block with the next whole lines of the file: at least one, more when they fit in
// the block's size (a line longer than that makes the block larger). Returns false when the file
// has no more line. Fails as nextLine does, after the lines before the failure.
bool readBlock(LineReader& reader, LineBlock& block);

}  // namespace quillon
