#include "io.h"

#include <bzlib.h>
#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace quillon {

// The decompressor of a compressed input and the compressed bytes it has not taken yet.
struct Decoder {
    Codec codec = Codec::gzip;
    bool started = false;     // the library's state is set up and must be released
    bool stream_end = false;  // the last stream (gzip member, bzip2 stream, ...) ended cleanly
    ByteBuffer raw;
    size_t raw_begin = 0, raw_end = 0;
    z_stream zs{};
    bz_stream bz{};
    lzma_stream xz = LZMA_STREAM_INIT;
    ZSTD_DStream* zstd = nullptr;
    // gzip: the header of the first member, to tell BGZF (the blocked gzip of bgzip and htslib),
    // whose last member is an empty end-of-file block; without it the file was cut short, maybe
    // at a block boundary, where the text would end as if whole.
    gz_header gz_head{};
    unsigned char gz_extra[64];
    bool bgzf = false;
    bool first_stream = true;
    uint64_t stream_made = 0;     // text made by the current stream
    bool last_stream_empty = false;

    ~Decoder() { stop(); }
    void stop() {
        if (!started) return;
        started = false;
        switch (codec) {
            case Codec::gzip: inflateEnd(&zs); break;
            case Codec::bzip2: BZ2_bzDecompressEnd(&bz); break;
            case Codec::xz: lzma_end(&xz); break;
            case Codec::zstd: ZSTD_freeDStream(zstd); zstd = nullptr; break;
            case Codec::plain: break;
        }
    }
};

namespace {

constexpr size_t kBlock = size_t(1) << 20;  // bytes asked of the file, and text made, per refill
constexpr size_t kMinBlock = size_t(1) << 12;

// A block for a file of the given size (-1 when unknown): the full block, or a smaller one that
// still takes a small file in one read, so that opening it costs little.
size_t blockFor(int64_t size) {
    if (size <= 0) return kBlock;
    return std::min(kBlock, std::max(kMinBlock, size_t(size) + 1));
}

const char* codecName(Codec c) {
    switch (c) {
        case Codec::gzip: return "gzip";
        case Codec::bzip2: return "bzip2";
        case Codec::xz: return "xz";
        case Codec::zstd: return "zstd";
        case Codec::plain: break;
    }
    return "plain";
}

// Recognises a compressed file by the magic bytes its format begins with. bzip2's "BZh" and a
// block size digit are followed by the magic of its first block or of the end of the stream, so
// that a text line that happens to begin with "BZh9" stays text.
Codec recognise(const uint8_t* p, size_t n) {
    if (n >= 2 && p[0] == 0x1f && p[1] == 0x8b) return Codec::gzip;
    if (n >= 6 && memcmp(p, "\xfd" "7zXZ\0", 6) == 0) return Codec::xz;
    if (n >= 4 && p[0] == 0x28 && p[1] == 0xb5 && p[2] == 0x2f && p[3] == 0xfd) return Codec::zstd;
    // A skippable zstd frame: 0x184D2A50 to 0x184D2A5F, little-endian.
    if (n >= 4 && (p[0] & 0xf0) == 0x50 && p[1] == 0x2a && p[2] == 0x4d && p[3] == 0x18) return Codec::zstd;
    if (n >= 10 && p[0] == 'B' && p[1] == 'Z' && p[2] == 'h' && p[3] >= '1' && p[3] <= '9' &&
        (memcmp(p + 4, "\x31\x41\x59\x26\x53\x59", 6) == 0 || memcmp(p + 4, "\x17\x72\x45\x38\x50\x90", 6) == 0))
        return Codec::bzip2;
    return Codec::plain;
}
constexpr size_t kMagicBytes = 10;  // the most that recognise looks at

// read(2) that retries when a signal interrupts it; fails with the system's reason.
size_t readSome(InputFile& in, char* dst, size_t n) {
    for (;;) {
        ssize_t got = ::read(in.fd, dst, n);
        if (got >= 0) {
            in.bytes_in += uint64_t(got);
            return size_t(got);
        }
        if (errno != EINTR) fail("cannot read %s '%s': %s", in.what.c_str(), in.path.c_str(), strerror(errno));
    }
}

// Makes room for at least a block more bytes behind the unread text, moving it to the front and
// growing the buffer only when a single line is longer than what it holds.
void makeRoom(InputFile& in) {
    if (in.begin > 0) {
        memmove(in.buf.data(), in.buf.data() + in.begin, in.end - in.begin);
        in.end -= in.begin;
        in.begin = 0;
    }
    if (in.buf.size() - in.end < in.block + 1)
        in.buf.resize(std::max(in.buf.size() * 2, in.end + in.block + 1));
}

// Moves more compressed bytes into raw; returns false when the file has none left.
bool refillRaw(InputFile& in) {
    Decoder& d = *in.decoder;
    if (in.at_eof) return false;
    if (d.raw_begin == d.raw_end) d.raw_begin = d.raw_end = 0;
    if (d.raw_end == d.raw.size()) {
        memmove(d.raw.data(), d.raw.data() + d.raw_begin, d.raw_end - d.raw_begin);
        d.raw_end -= d.raw_begin;
        d.raw_begin = 0;
    }
    size_t got = readSome(in, d.raw.data() + d.raw_end, d.raw.size() - d.raw_end);
    if (got == 0) {
        in.at_eof = true;
        return false;
    }
    d.raw_end += got;
    return true;
}

[[noreturn]] void corrupt(const InputFile& in, const char* reason) {
    fail("cannot read %s '%s': corrupt compressed data (%s)", in.what.c_str(), in.path.c_str(), reason);
}

// Sets up the decompressor for the next stream of the file: the first one, or another that
// follows, as in concatenated .gz files or the output of a parallel bzip2.
void startStream(InputFile& in) {
    Decoder& d = *in.decoder;
    bool ok = true;
    switch (d.codec) {
        case Codec::gzip:
            ok = d.started ? inflateReset(&d.zs) == Z_OK : inflateInit2(&d.zs, 15 + 16) == Z_OK;
            if (ok && !d.started) {
                d.gz_head.extra = d.gz_extra;
                d.gz_head.extra_max = sizeof d.gz_extra;
                ok = inflateGetHeader(&d.zs, &d.gz_head) == Z_OK;
            }
            break;
        case Codec::bzip2:
            d.stop();
            ok = BZ2_bzDecompressInit(&d.bz, 0, 0) == BZ_OK;
            break;
        case Codec::xz:
            d.stop();
            d.xz = LZMA_STREAM_INIT;
            ok = lzma_stream_decoder(&d.xz, UINT64_MAX, 0) == LZMA_OK;
            break;
        case Codec::zstd:
            // One stream decodes every frame of a file, one after the other.
            if (!d.started) ok = (d.zstd = ZSTD_createDStream()) != nullptr && !ZSTD_isError(ZSTD_initDStream(d.zstd));
            break;
        case Codec::plain: break;
    }
    if (!ok) fail("cannot read %s '%s': cannot start the %s decompressor", in.what.c_str(), in.path.c_str(), codecName(d.codec));
    d.started = true;
    d.stream_end = false;
    d.stream_made = 0;
}

// One call of the decompressor on [in, in + n_in) into [out, out + n_out); returns true when the
// stream ended, and how many bytes it took and made.
bool decodeStep(InputFile& in, const char* src, size_t n_in, char* out, size_t n_out, size_t& took, size_t& made) {
    Decoder& d = *in.decoder;
    switch (d.codec) {
        case Codec::gzip: {
            d.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(src));
            d.zs.avail_in = uInt(std::min<size_t>(n_in, UINT32_MAX));
            d.zs.next_out = reinterpret_cast<Bytef*>(out);
            d.zs.avail_out = uInt(std::min<size_t>(n_out, UINT32_MAX));
            int rc = inflate(&d.zs, Z_NO_FLUSH);
            took = size_t(reinterpret_cast<const char*>(d.zs.next_in) - src);
            made = size_t(reinterpret_cast<char*>(d.zs.next_out) - out);
            if (rc == Z_STREAM_END) return true;
            if (rc != Z_OK && rc != Z_BUF_ERROR) corrupt(in, d.zs.msg ? d.zs.msg : "zlib error");
            return false;
        }
        case Codec::bzip2: {
            d.bz.next_in = const_cast<char*>(src);
            d.bz.avail_in = unsigned(std::min<size_t>(n_in, UINT32_MAX));
            d.bz.next_out = out;
            d.bz.avail_out = unsigned(std::min<size_t>(n_out, UINT32_MAX));
            int rc = BZ2_bzDecompress(&d.bz);
            took = size_t(d.bz.next_in - src);
            made = size_t(d.bz.next_out - out);
            if (rc == BZ_STREAM_END) return true;
            if (rc == BZ_DATA_ERROR_MAGIC) corrupt(in, "not a bzip2 stream");
            if (rc == BZ_MEM_ERROR) fail("cannot read %s '%s': out of memory", in.what.c_str(), in.path.c_str());
            if (rc != BZ_OK) corrupt(in, "bzip2 data error");
            return false;
        }
        case Codec::xz: {
            d.xz.next_in = reinterpret_cast<const uint8_t*>(src);
            d.xz.avail_in = n_in;
            d.xz.next_out = reinterpret_cast<uint8_t*>(out);
            d.xz.avail_out = n_out;
            lzma_ret rc = lzma_code(&d.xz, LZMA_RUN);
            took = size_t(reinterpret_cast<const char*>(d.xz.next_in) - src);
            made = size_t(reinterpret_cast<char*>(d.xz.next_out) - out);
            switch (rc) {
                case LZMA_STREAM_END: return true;
                case LZMA_OK:
                case LZMA_BUF_ERROR: return false;
                case LZMA_MEM_ERROR:
                case LZMA_MEMLIMIT_ERROR: fail("cannot read %s '%s': out of memory", in.what.c_str(), in.path.c_str());
                case LZMA_FORMAT_ERROR: corrupt(in, "not an xz stream");
                case LZMA_OPTIONS_ERROR: corrupt(in, "unsupported xz options");
                case LZMA_DATA_ERROR: corrupt(in, "xz data error");
                default: corrupt(in, "xz error");
            }
        }
        case Codec::zstd: {
            ZSTD_inBuffer zin{src, n_in, 0};
            ZSTD_outBuffer zout{out, n_out, 0};
            size_t rc = ZSTD_decompressStream(d.zstd, &zout, &zin);
            took = zin.pos;
            made = zout.pos;
            if (ZSTD_isError(rc)) corrupt(in, ZSTD_getErrorName(rc));
            return rc == 0;  // a frame ended and all of it was handed out
        }
        case Codec::plain: break;
    }
    took = made = 0;
    return true;
}

// Decompresses into [out, out + n) until some text was made or the file ended; returns the bytes
// made, 0 at the end of the file.
size_t decodeInto(InputFile& in, char* out, size_t n) {
    Decoder& d = *in.decoder;
    for (;;) {
        const bool have_raw = d.raw_begin < d.raw_end || refillRaw(in);
        if (!have_raw && d.stream_end) {
            if (d.bgzf && !d.last_stream_empty)
                fail("cannot read %s '%s': its BGZF compression ends without the end-of-file block (truncated?)",
                     in.what.c_str(), in.path.c_str());
            return 0;
        }
        if (have_raw && d.stream_end) startStream(in);
        // Without input the decompressor may still hand out text it holds.
        size_t took = 0, made = 0;
        if (decodeStep(in, d.raw.data() + d.raw_begin, d.raw_end - d.raw_begin, out, n, took, made)) d.stream_end = true;
        d.raw_begin += took;
        d.stream_made += made;
        if (d.codec == Codec::gzip && d.first_stream && d.gz_head.done == 1) {
            // The BGZF extra subfield: "BC", length 2.
            const unsigned char* x = d.gz_extra;
            const unsigned len = std::min<unsigned>(d.gz_head.extra_len, sizeof d.gz_extra);
            for (unsigned i = 0; i + 4 <= len; i += 4 + unsigned(x[i + 2] | x[i + 3] << 8))
                if (x[i] == 'B' && x[i + 1] == 'C') d.bgzf = true;
            d.first_stream = false;
        }
        if (d.stream_end) d.last_stream_empty = d.stream_made == 0;
        if (made > 0) return made;
        if (!have_raw && !d.stream_end)
            fail("cannot read %s '%s': file ends inside the compressed data (truncated?)", in.what.c_str(), in.path.c_str());
    }
}

// Decompresses into the free space behind the text until some text was made or the file ended.
void decodeMore(InputFile& in) { in.end += decodeInto(in, in.buf.data() + in.end, in.buf.size() - in.end - 1); }

// Adds text behind the unread part; sets at_eof (plain) or leaves no new text (compressed) at
// the end.
void refill(InputFile& in) {
    makeRoom(in);
    if (in.codec == Codec::plain) {
        size_t got = readSome(in, in.buf.data() + in.end, in.buf.size() - in.end - 1);
        if (got == 0) in.at_eof = true;
        in.end += got;
    } else {
        decodeMore(in);
    }
}

bool textEnded(const InputFile& in) {
    if (in.codec == Codec::plain) return in.at_eof;
    const Decoder& d = *in.decoder;
    return in.at_eof && d.raw_begin == d.raw_end && d.stream_end;
}

}  // namespace

void fail(const char* fmt, ...) {
    char msg[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    throw Failure(escaped(msg));
}

std::string escaped(std::string_view text) {
    auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; };
    size_t i = 0;
    while (i < text.size() && !control(text[i])) ++i;
    if (i == text.size()) return std::string(text);
    std::string out(text.substr(0, i));
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (!control(c)) {
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            static const char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[static_cast<unsigned char>(c) >> 4];
            out += kHex[static_cast<unsigned char>(c) & 15];
        }
    }
    return out;
}

InputFile::InputFile() = default;

InputFile::~InputFile() {
    decoder.reset();
    if (fd >= 0) ::close(fd);
}

void openInput(InputFile& in, const std::string& path, const char* what) {
    in.path = path;
    in.what = what;
    in.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0) fail("cannot open %s '%s': %s", what, path.c_str(), strerror(errno));
    struct stat st;
    if (fstat(in.fd, &st) != 0) fail("cannot open %s '%s': %s", what, path.c_str(), strerror(errno));
    if (S_ISDIR(st.st_mode)) fail("cannot open %s '%s': %s", what, path.c_str(), strerror(EISDIR));
    if (S_ISREG(st.st_mode)) in.file_size = int64_t(st.st_size);
    in.dev = uint64_t(st.st_dev);
    in.ino = uint64_t(st.st_ino);
#ifdef POSIX_FADV_SEQUENTIAL
    posix_fadvise(in.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    // The first bytes tell a compressed file from text; a pipe may hand them out one at a time.
    char head[kMagicBytes];
    size_t n = 0;
    // A file shorter than that is text; its end is found again by the first refill, so that a
    // file still being written is read on.
    while (n < kMagicBytes) {
        size_t got = readSome(in, head + n, kMagicBytes - n);
        if (got == 0) break;
        n += got;
    }
    in.codec = recognise(reinterpret_cast<const uint8_t*>(head), n);
    if (in.codec == Codec::plain) {
        in.block = blockFor(in.file_size);
        in.buf.resize(n + in.block + 1);  // room for the first refill
        memcpy(in.buf.data(), head, n);
        in.end = n;
        return;
    }
    // Text comes out several times larger than the compressed bytes it is made from.
    in.block = blockFor(in.file_size > 0 ? 8 * in.file_size : -1);
    in.buf.resize(2 * in.block + 1);
    in.decoder = std::make_unique<Decoder>();
    Decoder& d = *in.decoder;
    d.codec = in.codec;
    d.raw.resize(std::max(blockFor(in.file_size), n));  // a regular file's bytes in one read
    memcpy(d.raw.data(), head, n);
    d.raw_end = n;
    startStream(in);
}

// Ends the line [in.begin, stop) at stop, less a carriage return before it, and hands it out.
static void handOut(InputFile& in, size_t stop, size_t next, std::string_view& line) {
    if (stop > in.begin && in.buf[stop - 1] == '\r') --stop;
    in.buf[stop] = '\0';  // there is always room for the terminator
    line = std::string_view(in.buf.data() + in.begin, stop - in.begin);
    in.begin = next;
    ++in.line_no;
}

void lineTooLong(const InputFile& in, uint64_t line_no) {
    fail("%s '%s', line %llu: longer than %zu MiB, the longest line a text input may hold; is it a text file?",
         in.what.c_str(), in.path.c_str(), (unsigned long long)line_no, kMaxLine >> 20);
}

void nulInLine(InputFile& in, uint64_t line_no) {
    // In compressed input a NUL may be the first sign of damaged data whose check comes only at
    // the end of its block (900 kB of text at most, for bzip2): the decompressor's failure, when
    // it comes, is the cause to report.
    if (in.codec != Codec::plain) {
        char sink[1 << 16];
        for (size_t seen = 0; seen < (size_t(4) << 20);) {
            const size_t got = decodeInto(in, sink, sizeof sink);
            if (got == 0) break;
            seen += got;
        }
    }
    fail("%s '%s', line %llu: holds a NUL byte, which no text file holds; is it a text file?", in.what.c_str(),
         in.path.c_str(), (unsigned long long)line_no);
}

bool nextLine(InputFile& in, std::string_view& line) {
    size_t scanned = in.begin;  // text before this holds no line feed
    for (;;) {
        char* nl = static_cast<char*>(memchr(in.buf.data() + scanned, '\n', in.end - scanned));
        if (nl || textEnded(in)) {
            const size_t at = nl ? size_t(nl - in.buf.data()) : in.end;
            if (!nl && in.begin == in.end) return false;
            if (at - in.begin > kMaxLine) lineTooLong(in, in.line_no + 1);
            if (memchr(in.buf.data() + in.begin, '\0', at - in.begin)) nulInLine(in, in.line_no + 1);
            handOut(in, at, nl ? at + 1 : at, line);
            return true;
        }
        size_t done = in.end - in.begin;
        if (done > kMaxLine) lineTooLong(in, in.line_no + 1);
        refill(in);
        scanned = in.begin + done;
        // A NUL before the next line feed is in this line: found at once, before a file of
        // another kind without line feeds (such as /dev/zero) fills the memory.
        const char* zero = static_cast<const char*>(memchr(in.buf.data() + scanned, '\0', in.end - scanned));
        if (zero && !memchr(in.buf.data() + scanned, '\n', size_t(zero - (in.buf.data() + scanned))))
            nulInLine(in, in.line_no + 1);
    }
}

std::string_view peekText(InputFile& in, size_t n) {
    // Once the first line is whole it tells what the file is: a pipe whose writer waits for the
    // run to go on is not read further.
    while (in.end - in.begin < n && !memchr(in.buf.data() + in.begin, '\n', in.end - in.begin) && !textEnded(in)) {
        const size_t before = in.end - in.begin;
        refill(in);
        if (in.end - in.begin == before && in.codec == Codec::plain && in.at_eof) break;
    }
    return std::string_view(in.buf.data() + in.begin, std::min(n, in.end - in.begin));
}

size_t readText(InputFile& in, char* dst, size_t n) {
    if (n == 0) return 0;
    if (in.begin < in.end) {  // what opening the file or an earlier nextLine left in its buffer
        const size_t k = std::min(n, in.end - in.begin);
        memcpy(dst, in.buf.data() + in.begin, k);
        in.begin += k;
        return k;
    }
    if (in.codec != Codec::plain) return decodeInto(in, dst, n);
    if (in.at_eof) return 0;
    const size_t got = readSome(in, dst, n);
    if (got == 0) in.at_eof = true;
    return got;
}

OutputFile::~OutputFile() {
    if (fp) fclose(fp);
}

void createOutput(OutputFile& out, const std::string& path, const char* what) {
    out.path = path;
    out.what = what;
    out.fp = fopen(path.c_str(), "w");
    if (!out.fp) fail("cannot create %s '%s': %s", what, path.c_str(), strerror(errno));
}

void writeFlushed(OutputFile& out, std::string_view text) {
    if (fwrite(text.data(), 1, text.size(), out.fp) != text.size() || fflush(out.fp) != 0)
        fail("cannot write %s '%s': %s", out.what.c_str(), out.path.c_str(), strerror(errno));
}

void closeOutput(OutputFile& out) {
    FILE* fp = out.fp;
    out.fp = nullptr;
    if (fclose(fp) != 0) fail("cannot write %s '%s': %s", out.what.c_str(), out.path.c_str(), strerror(errno));
}

void printLine(std::string_view text) {
    if (fwrite(text.data(), 1, text.size(), stdout) != text.size() || fputc('\n', stdout) == EOF || fflush(stdout) != 0)
        fail("cannot write standard output: %s", strerror(errno));
}

}  // namespace quillon
