// Input and output files, and the one way a run fails.
//
// Every input file of a run is opened through openInput and read line by line with nextLine;
// every output file is written through OutputFile. A failure anywhere becomes a Failure carrying
// one line of text for the user, which the entry point prints and turns into exit status 1.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

// A run that cannot do its whole job. what() is the message without the program name.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws a Failure with the printf-formatted message.
[[noreturn]] void fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// One input file read line by line, plain or gzip-compressed (recognised by its first bytes),
// from a regular file, a pipe or a terminal. Lines may be of any length.
struct InputFile {
    std::string path;  // as given on the command line, for messages
    std::string what;  // what the file is to the user, such as "FZM file"
    int fd = -1;
    bool gzip = false;
    bool at_eof = false;     // the underlying file has no more bytes
    bool stream_end = true;  // gzip: the last member ended cleanly
    z_stream zs{};
    std::vector<char> raw;  // compressed bytes not yet inflated (gzip only)
    size_t raw_begin = 0, raw_end = 0;
    std::vector<char> buf;  // text; [begin, end) is not yet handed out
    size_t begin = 0, end = 0;
    uint64_t line_no = 0;     // number of the line last handed out, from 1
    uint64_t bytes_in = 0;    // bytes taken from the file so far (compressed bytes for gzip)
    int64_t file_size = -1;   // size of a regular file, -1 when unknown (pipe, terminal)
    uint64_t dev = 0, ino = 0;

    InputFile() = default;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();
};

// Opens path for reading; fails with "cannot open <what> '<path>': <reason>" when it cannot be
// opened or is a folder. Reads the first bytes to recognise gzip.
void openInput(InputFile& in, const std::string& path, const char* what);

// Hands out the next line without its line feed, followed by a NUL in the buffer so that C
// conversions stop at its end; the text stays valid until the next call. A last line without a
// line feed is a line too. Returns false at the end of the file; fails on a read error and on a
// corrupt or truncated compressed file.
bool nextLine(InputFile& in, std::string_view& line);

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

// A whole-file output written under a temporary name in its folder ("PATH.tmp.PID") and renamed
// into place once complete, so that a failed run leaves no half-written file behind: the
// temporary file is removed when the object goes without having been committed. Creating it
// early finds a missing or read-only folder before the run's work is done.
struct StagedOutput {
    std::string path, temp;
    std::string what;
    int fd = -1;
    bool committed = false;

    StagedOutput() = default;
    StagedOutput(const StagedOutput&) = delete;
    StagedOutput& operator=(const StagedOutput&) = delete;
    ~StagedOutput();
};

void createStaged(StagedOutput& out, const std::string& path, const char* what);
// Writes part of the text to the temporary file, for outputs too large to hold whole.
void writeStaged(StagedOutput& out, std::string_view text);
// Writes the (rest of the) text, closes the temporary file and renames it to the path.
void commitStaged(StagedOutput& out, std::string_view text);

// The same checks for standard output, whose lines are flushed one by one.
void printLine(std::string_view text);

// Fails when path names an existing file that is also the open input in (the same path or a link
// to it), so that an output never empties an input.
void refuseSameFile(const std::string& path, const char* what, const InputFile& in);

}  // namespace quillon
