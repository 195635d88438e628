#include "io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace quillon {

namespace {

constexpr size_t kBlock = size_t(1) << 20;  // bytes asked of the file, and text made, per refill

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

// Makes room for at least kBlock more bytes behind the unread text, moving it to the front and
// growing the buffer only when a single line is longer than what it holds.
void makeRoom(InputFile& in) {
    if (in.begin > 0) {
        memmove(in.buf.data(), in.buf.data() + in.begin, in.end - in.begin);
        in.end -= in.begin;
        in.begin = 0;
    }
    if (in.buf.size() - in.end < kBlock + 1) in.buf.resize(in.buf.size() * 2 > in.end + kBlock + 1 ? in.buf.size() * 2 : in.end + kBlock + 1);
}

// Moves more compressed bytes into raw; returns false when the file has none left.
bool refillRaw(InputFile& in) {
    if (in.at_eof) return false;
    if (in.raw_begin == in.raw_end) in.raw_begin = in.raw_end = 0;
    if (in.raw_end == in.raw.size()) {
        memmove(in.raw.data(), in.raw.data() + in.raw_begin, in.raw_end - in.raw_begin);
        in.raw_end -= in.raw_begin;
        in.raw_begin = 0;
    }
    size_t got = readSome(in, in.raw.data() + in.raw_end, in.raw.size() - in.raw_end);
    if (got == 0) {
        in.at_eof = true;
        return false;
    }
    in.raw_end += got;
    return true;
}

// Inflates into the free space behind the text until some text was made or the input ended.
void inflateMore(InputFile& in) {
    const char* reason = "file ends inside the compressed data";
    for (;;) {
        if (in.raw_begin == in.raw_end && !refillRaw(in)) {
            if (!in.stream_end)
                fail("cannot read %s '%s': %s (truncated?)", in.what.c_str(), in.path.c_str(), reason);
            return;
        }
        if (in.stream_end) {
            // Another gzip member follows, as in concatenated .gz files.
            if (inflateReset(&in.zs) != Z_OK) fail("cannot read %s '%s': zlib cannot restart", in.what.c_str(), in.path.c_str());
            in.stream_end = false;
        }
        in.zs.next_in = reinterpret_cast<Bytef*>(in.raw.data() + in.raw_begin);
        in.zs.avail_in = uInt(in.raw_end - in.raw_begin);
        in.zs.next_out = reinterpret_cast<Bytef*>(in.buf.data() + in.end);
        in.zs.avail_out = uInt(in.buf.size() - in.end - 1);
        int rc = inflate(&in.zs, Z_NO_FLUSH);
        size_t made = size_t(reinterpret_cast<char*>(in.zs.next_out) - (in.buf.data() + in.end));
        in.raw_begin = size_t(reinterpret_cast<char*>(in.zs.next_in) - in.raw.data());
        in.end += made;
        if (rc == Z_STREAM_END) {
            in.stream_end = true;
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
            fail("cannot read %s '%s': corrupt compressed data (%s)", in.what.c_str(), in.path.c_str(),
                 in.zs.msg ? in.zs.msg : "zlib error");
        }
        if (made > 0) return;
    }
}

// Adds text behind the unread part; sets at_eof (plain) or leaves no new text (gzip) at the end.
void refill(InputFile& in) {
    makeRoom(in);
    if (!in.gzip) {
        size_t got = readSome(in, in.buf.data() + in.end, in.buf.size() - in.end - 1);
        if (got == 0) in.at_eof = true;
        in.end += got;
    } else {
        inflateMore(in);
    }
}

bool textEnded(const InputFile& in) {
    return in.gzip ? (in.at_eof && in.raw_begin == in.raw_end && in.stream_end) : in.at_eof;
}

}  // namespace

void fail(const char* fmt, ...) {
    char msg[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    throw Failure(msg);
}

InputFile::~InputFile() {
    if (gzip) inflateEnd(&zs);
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
    in.buf.resize(2 * kBlock + 1);
    // The first bytes tell a gzip stream from text; a pipe may hand them out one at a time.
    while (in.end < 2 && !in.at_eof) {
        size_t got = readSome(in, in.buf.data() + in.end, in.buf.size() - in.end - 1);
        if (got == 0) in.at_eof = true;
        in.end += got;
    }
    if (in.end >= 2 && uint8_t(in.buf[0]) == 0x1f && uint8_t(in.buf[1]) == 0x8b) {
        in.gzip = true;
        in.stream_end = false;
        in.raw.resize(in.end > kBlock ? in.end : kBlock);  // the first read may have brought more
        memcpy(in.raw.data(), in.buf.data(), in.end);
        in.raw_end = in.end;
        in.end = 0;
        if (inflateInit2(&in.zs, 15 + 16) != Z_OK) fail("cannot read %s '%s': zlib cannot start", what, path.c_str());
    }
}

bool nextLine(InputFile& in, std::string_view& line) {
    size_t scanned = in.begin;  // text before this holds no line feed
    for (;;) {
        char* nl = static_cast<char*>(memchr(in.buf.data() + scanned, '\n', in.end - scanned));
        if (nl) {
            size_t at = size_t(nl - in.buf.data());
            *nl = '\0';
            line = std::string_view(in.buf.data() + in.begin, at - in.begin);
            in.begin = at + 1;
            ++in.line_no;
            return true;
        }
        if (textEnded(in)) {
            if (in.begin == in.end) return false;
            in.buf[in.end] = '\0';  // there is always room for the terminator
            line = std::string_view(in.buf.data() + in.begin, in.end - in.begin);
            in.begin = in.end;
            ++in.line_no;
            return true;
        }
        size_t done = in.end - in.begin;
        refill(in);
        scanned = in.begin + done;
    }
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

StagedOutput::~StagedOutput() {
    if (fd >= 0) ::close(fd);
    if (!committed && !temp.empty()) ::unlink(temp.c_str());
}

void createStaged(StagedOutput& out, const std::string& path, const char* what) {
    out.path = path;
    out.what = what;
    const std::string base = path + ".tmp." + std::to_string(long(getpid()));
    for (int n = 0; out.fd < 0; ++n) {
        std::string temp = n == 0 ? base : base + "." + std::to_string(n);
        out.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (out.fd >= 0) out.temp = temp;
        else if (errno != EEXIST || n >= 100) fail("cannot create %s '%s': %s", what, path.c_str(), strerror(errno));
    }
}

void writeStaged(StagedOutput& out, std::string_view text) {
    for (size_t done = 0; done < text.size();) {
        ssize_t n = ::write(out.fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("cannot write %s '%s': %s", out.what.c_str(), out.path.c_str(), strerror(n < 0 ? errno : EIO));
        done += size_t(n);
    }
}

void commitStaged(StagedOutput& out, std::string_view text) {
    writeStaged(out, text);
    const int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0) fail("cannot write %s '%s': %s", out.what.c_str(), out.path.c_str(), strerror(errno));
    if (::rename(out.temp.c_str(), out.path.c_str()) != 0)
        fail("cannot write %s '%s': %s", out.what.c_str(), out.path.c_str(), strerror(errno));
    out.committed = true;
}

void printLine(std::string_view text) {
    if (fwrite(text.data(), 1, text.size(), stdout) != text.size() || fputc('\n', stdout) == EOF || fflush(stdout) != 0)
        fail("cannot write standard output: %s", strerror(errno));
}

void refuseSameFile(const std::string& path, const char* what, const InputFile& in) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return;  // not there yet: it cannot be an input
    if (uint64_t(st.st_dev) == in.dev && uint64_t(st.st_ino) == in.ino)
        fail("%s '%s' is the same file as the %s '%s'; refusing to overwrite an input", what, path.c_str(),
             in.what.c_str(), in.path.c_str());
}

}  // namespace quillon
