// Input and output files, and the one way a run fails.
//
// Every input file of a run is opened through openInput and read line by line with nextLine;
// every output file is written through OutputFile. A failure anywhere becomes a Failure carrying
// one line of text for the user, which the entry point prints and turns into exit status 1.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "outputs.h"  // the output files of a run, staged and compared with the inputs

namespace quillon {

// A run that cannot do its whole job. what() is the message without the program name.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws a Failure with the printf-formatted message, escaped.
[[noreturn]] void fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The text as a message or a log line shows it: control bytes and DEL, which a terminal or a
// reader of lines takes for something else (an escape sequence, a line end), written as \n, \r,
// \t or \xHH; everything else, UTF-8 included, as it is. Printable text comes back unchanged,
// and escaping twice changes nothing more.
std::string escaped(std::string_view text);

// A growable block of bytes whose new bytes are left uninitialised: the buffers of a reader are
// large, and filling them first (as a vector would, byte by byte) costs more than reading a
// small file. Fails with std::bad_alloc when memory runs out.
struct ByteBuffer {
    std::unique_ptr<char, void (*)(void*)> bytes{nullptr, std::free};
    size_t n = 0;

    char* data() { return bytes.get(); }
    const char* data() const { return bytes.get(); }
    size_t size() const { return n; }
    char& operator[](size_t i) { return bytes.get()[i]; }
    // Keeps the first min(size(), m) bytes.
    void resize(size_t m) {
        void* p = std::realloc(bytes.get(), m > 0 ? m : 1);
        if (!p) throw std::bad_alloc();
        bytes.release();
        bytes.reset(static_cast<char*>(p));
        n = m;
    }
};

// How an input file is stored, recognised by its first bytes.
enum class Codec { plain, gzip, bzip2, xz, zstd };

struct Decoder;  // the state of a decompressor, for compressed input
struct InputFile;

// The longest line a text input may hold, in bytes: far beyond any real line (a mapping line of
// a read with 100,000 hits is about 4 MB), and small enough that a file of another kind, which
// may hold no line feed at all, fails in bounded memory.
constexpr size_t kMaxLine = size_t(64) << 20;

// The failures of a text input that is none: line line_no (from 1) longer than kMaxLine, or
// holding a NUL byte.
[[noreturn]] void lineTooLong(const InputFile& in, uint64_t line_no);
[[noreturn]] void nulInLine(InputFile& in, uint64_t line_no);

// One input file read line by line, plain or compressed with gzip, bzip2, xz or zstd, from a
// regular file, a pipe or a terminal. Lines may be of any length.
struct InputFile {
    std::string path;  // as given on the command line, for messages
    std::string what;  // what the file is to the user, such as "FZM file"
    int fd = -1;
    Codec codec = Codec::plain;
    bool at_eof = false;  // the underlying file has no more bytes
    std::unique_ptr<Decoder> decoder;  // compressed input only
    size_t block = 0;  // bytes of text made per refill; less than the full block for a small file
    ByteBuffer buf;    // text; [begin, end) is not yet handed out
    size_t begin = 0, end = 0;
    uint64_t line_no = 0;     // number of the line last handed out, from 1
    uint64_t bytes_in = 0;    // bytes taken from the file so far (compressed bytes for compressed input)
    int64_t file_size = -1;   // size of a regular file, -1 when unknown (pipe, terminal)
    uint64_t dev = 0, ino = 0;

    InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();
};

// Opens path for reading; fails with "cannot open <what> '<path>': <reason>" when it cannot be
// opened or is a folder. Reads the first bytes to recognise a compressed file.
void openInput(InputFile& in, const std::string& path, const char* what);

// Hands out the next line without its line feed, followed by a NUL in the buffer so that C
// conversions stop at its end; the text stays valid until the next call. A carriage return just
// before the line feed is dropped too, so files written with CR LF line ends read as any other.
// A last line without a line feed is a line too. Returns false at the end of the file; fails on
// a read error, on a corrupt or truncated compressed file, and on a line longer than kMaxLine or
// holding a NUL byte (no text file has one), naming the line.
bool nextLine(InputFile& in, std::string_view& line);

// The first bytes of the file's text (decompressed), at most n of them, fewer only when the
// text is shorter; they are read again by nextLine and readText after it. Fails as nextLine does.
std::string_view peekText(InputFile& in, size_t n);

// Copies up to n bytes of the file's text (decompressed when it is compressed) to dst, without
// looking for lines, for readers that cut the text into lines themselves; returns 0 at the end of
// the file. Fails as nextLine does on read errors and compressed data; the checks of the lines
// are the reader's. Not to be mixed with nextLine on one file after the first call.
size_t readText(InputFile& in, char* dst, size_t n);

// An output file, created or emptied when opened. Every write is checked, as are the flushes and
// the close, so that a full disk or a vanished folder stops the run instead of losing lines.
struct OutputFile {
    std::string path;
    std::string what;
    FILE* fp = nullptr;

    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();
};

void createOutput(OutputFile& out, const std::string& path, const char* what);
// Writes the text and flushes it to the file at once.
void writeFlushed(OutputFile& out, std::string_view text);
void closeOutput(OutputFile& out);

// The same checks for standard output, whose lines are flushed one by one.
void printLine(std::string_view text);

}  // namespace quillon
