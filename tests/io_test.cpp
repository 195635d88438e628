// Reading lines from plain, compressed and piped files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <random>
#include <thread>

#include "io.h"
#include "test_util.h"

using namespace quillon;
using qtest::TempDir;

namespace {

// Checks that the reader hands back the same lines whatever carries them: plain text, four
// compressed formats, a growing file, a pipe. Helpers build compressed bytes in memory, a test
// puts them in a temporary file or pipe and opens it as an InputFile, and allLines drains that by
// calling nextLine until it returns false. Tests then compare the lines and fields such as line_no
// and codec, or expect a Failure with a given message. The last test covers escaped, which makes
// control bytes visible.
std::vector<std::string> allLines(InputFile& in) {
    std::vector<std::string> out;
    std::string_view line;
    while (nextLine(in, line)) {
        EXPECT_EQ(line.data()[line.size()], '\0');  // C conversions stop at the line's end
        out.emplace_back(line);
    }
    return out;
}

std::string gzipped(const std::string& text, int level = 6) {
    // The output has to fit in one go, since deflate is called once with Z_FINISH; the extra 64
    // bytes leave room for the gzip header and trailer, which are larger than zlib's own.
    uLongf cap = compressBound(uLong(text.size())) + 64;
    std::string out(cap, '\0');
    z_stream zs{};
    // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
    // own.
    deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = uInt(text.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = uInt(cap);
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// The text compressed in the format of codec, as its command-line tool writes it (zstd with
// the checksum its tool adds by default).
std::string compressed(Codec codec, const std::string& text) {
    switch (codec) {
        case Codec::gzip: return gzipped(text);
        case Codec::bzip2: {
            unsigned cap = unsigned(text.size() + text.size() / 100 + 700);
            std::string out(cap, '\0');
            // cap goes in as the room in the buffer and comes back as the compressed size, which
            // the resize below depends on.
            EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &cap, const_cast<char*>(text.data()), unsigned(text.size()), 9, 0, 0), BZ_OK);
            out.resize(cap);
            return out;
        }
        case Codec::xz: {
            std::string out(lzma_stream_buffer_bound(text.size()), '\0');
            // The encoder writes from this offset and moves it past what it wrote, so it must
            // start at 0 and ends as the compressed size.
            size_t pos = 0;
            EXPECT_EQ(lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(text.data()),
                                              text.size(), reinterpret_cast<uint8_t*>(out.data()), &pos, out.size()),
                      LZMA_OK);
            out.resize(pos);
            return out;
        }
        case Codec::zstd: {
            ZSTD_CCtx* cx = ZSTD_createCCtx();
            ZSTD_CCtx_setParameter(cx, ZSTD_c_checksumFlag, 1);
            std::string out(ZSTD_compressBound(text.size()), '\0');
            // The result is either a size or an error code in the same type; only ZSTD_isError
            // tells them apart.
            size_t n = ZSTD_compress2(cx, out.data(), out.size(), text.data(), text.size());
            ZSTD_freeCCtx(cx);
            EXPECT_FALSE(ZSTD_isError(n));
            out.resize(n);
            return out;
        }
        case Codec::plain: break;
    }
    return text;
}

// Runs parallel to kCodecNames, and the tests index both with k up to 4: a codec added here needs
// its name at the same place and those loop bounds raised.
const Codec kCodecs[] = {Codec::gzip, Codec::bzip2, Codec::xz, Codec::zstd};
const char* kCodecNames[] = {"gzip", "bzip2", "xz", "zstd"};

using Lines = std::vector<std::string>;

}  // namespace

TEST(NextLine, PlainAndCompressedGiveTheSameLines) {
    const std::string big(3'000'000, 'x');  // longer than the reader's blocks
    struct Case {
        std::string text;
        Lines lines;
    } cases[] = {
        {"", {}},
        {"\n", {""}},
        {"a\nb", {"a", "b"}},
        {"a\n\nb\n", {"a", "", "b"}},
        // A carriage return before a line end is dropped; one elsewhere stays.
        {"a\r\nb\r\n\r\nc\r", {"a", "b", "", "c"}},
        {"a\r\r\nb\rc\n\r", {"a\r", "b\rc", ""}},
        {"x\n" + big + "\ny", {"x", big, "y"}},
        {big, {big}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        // Each text is read in nine forms: as it is, then for each of the four codecs as one
        // stream and as two.
        std::vector<std::pair<std::string, std::string>> forms = {{"plain", c.text}};
        for (size_t k = 0; k < 4; ++k) {
            // One stream, and two streams one after the other, as concatenated files are.
            forms.emplace_back(kCodecNames[k], compressed(kCodecs[k], c.text));
            // The halves are cut by bytes, not lines. "a\r\nb\r\n\r\nc\r" has 10 bytes, so its
            // first stream ends in "b\r" and the second starts with "\n": the carriage return must
            // still be dropped. For "\n" the first stream is empty.
            forms.emplace_back(std::string(kCodecNames[k]) + " x2", compressed(kCodecs[k], c.text.substr(0, c.text.size() / 2)) +
                                                                      compressed(kCodecs[k], c.text.substr(c.text.size() / 2)));
        }
        for (const auto& [form, bytes] : forms) {
            InputFile in;
            qtest::openText(in, dir, "f", bytes);
            EXPECT_EQ(allLines(in), c.lines) << form << ": " << c.text.substr(0, 20);
            // A last line without a line end counts too: "a\nb" gives 2, and the empty text 0.
            EXPECT_EQ(in.line_no, c.lines.size()) << form;
        }
    }
}

TEST(NextLine, TextThatLooksAlmostCompressedIsText) {
    // The first bytes of a format, but not all that the format begins with.
    for (const std::string& text : {std::string("BZh9 is a name\n"), std::string("BZh91AY&S\n"), std::string("\xfd" "7zX\n"),
                                   std::string("\x1f\n"), std::string("(\xb5/\n")}) {
        TempDir dir;
        InputFile in;
        qtest::openText(in, dir, "f", text);
        EXPECT_EQ(in.codec, Codec::plain) << text;
        // Each text ends in its only newline, so one line is expected, and it must still have the
        // leading bytes that resemble a format.
        EXPECT_EQ(allLines(in), Lines{text.substr(0, text.size() - 1)});
    }
}

TEST(NextLine, FileThatGrowsAfterItWasOpened) {
    // The reader sizes its buffer for the file as it was when opened; a file still being
    // written is read whole all the same.
    TempDir dir;
    InputFile in;
    qtest::openText(in, dir, "f", "first\n");
    std::string more;
    for (int i = 0; i < 200000; ++i) more += "line " + std::to_string(i) + "\n";
    more += std::string(3'000'000, 'y');
    {
        // Appends to the same file while the reader has it open; fclose flushes everything before
        // the first line is read.
        FILE* f = fopen((dir / "f").c_str(), "a");
        ASSERT_TRUE(f);
        fwrite(more.data(), 1, more.size(), f);
        fclose(f);
    }
    Lines lines = allLines(in);
    // "first", the 200000 numbered lines, and the run of y, which has no line end.
    ASSERT_EQ(lines.size(), 200002u);
    EXPECT_EQ(lines[0], "first");
    EXPECT_EQ(lines[200000], "line 199999");
    EXPECT_EQ(lines[200001], std::string(3'000'000, 'y'));
}

TEST(NextLine, LargeCompressedFile) {
    // More compressed bytes than the reader takes at a time, from its very first read on.
    std::mt19937 rng(3);
    // Random digits compress poorly, which keeps the gzip data large; the fixed seed gives the
    // same text on every run.
    std::string text;
    while (text.size() < 6'000'000) text += std::to_string(rng()) + "\t" + std::to_string(rng()) + "\n";
    TempDir dir;
    InputFile in;
    qtest::openText(in, dir, "big.gz", gzipped(text, 1));
    // Guards the premise of the test: with 2097152 compressed bytes or fewer it would prove
    // little.
    ASSERT_GT(qtest::readFile(dir / "big.gz").size(), 2u << 20);
    std::string back;
    for (const std::string& l : allLines(in)) back += l + "\n";
    // A plain comparison, because EXPECT_EQ would print both texts of some six million bytes on
    // failure.
    EXPECT_TRUE(back == text);
}

TEST(NextLine, ReadsFromAPipe) {
    TempDir dir;
    std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string text;
    for (int i = 0; i < 100000; ++i) text += "line " + std::to_string(i) + "\n";
    const std::string gz = gzipped(text, 1);
    // Opening a FIFO for writing blocks until a reader opens it, so the writer needs a thread of
    // its own while openInput runs here.
    std::thread writer([&] {
        int fd = open(fifo.c_str(), O_WRONLY);
        // Handed out a byte at first, so that the gzip test cannot rely on one read.
        for (size_t done = 0; done < gz.size();) {
            // While done is 0 to 3 a single byte is written; from 4 on, all that is left is
            // offered at once.
            ssize_t n = write(fd, gz.data() + done, done < 4 ? 1 : gz.size() - done);
            if (n <= 0) break;
            done += size_t(n);
        }
        // The reader sees the end of its input only once the write end is closed.
        close(fd);
    });
    InputFile in;
    openInput(in, fifo, "test file");
    Lines lines = allLines(in);
    // Must come before the assertion below: a failed ASSERT returns from the test, and destroying
    // a thread not yet joined ends the program.
    writer.join();
    ASSERT_EQ(lines.size(), 100000u);
    EXPECT_EQ(lines[99999], "line 99999");
    EXPECT_EQ(in.file_size, -1);
}

TEST(NextLine, DamagedCompressedFilesFail) {
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "r" + std::to_string(i) + "\tACGT\t1:0:0\tform/CA_1[L]:10F0\n";
    struct Case {
        std::string name;
        std::string bytes;
        const char* message;
    };
    std::vector<Case> cases;
    for (size_t k = 0; k < 4; ++k) {
        const std::string z = compressed(kCodecs[k], text);
        std::string damaged = z;
        // XOR with a nonzero value changes each of the 16 bytes for certain, whatever they held.
        for (size_t i = z.size() / 2; i < z.size() / 2 + 16; ++i) damaged[i] = char(damaged[i] ^ 0x5a);
        const std::string name = kCodecNames[k];
        cases.push_back({name + " cut in half", z.substr(0, z.size() / 2), "file ends inside the compressed data (truncated?)"});
        cases.push_back({name + " less its last byte", z.substr(0, z.size() - 1), "file ends inside the compressed data (truncated?)"});
        cases.push_back({name + " damaged", damaged, "corrupt compressed data ("});
        cases.push_back({name + " with garbage after it", z + "garbage after the data\n", "corrupt compressed data ("});
    }
    std::string bad_check = compressed(Codec::gzip, text);
    // A gzip file ends with four bytes of CRC and four of length, so the sixth byte from the end
    // lies within the CRC. The compressed data itself stays intact.
    bad_check[bad_check.size() - 6] = char(bad_check[bad_check.size() - 6] ^ 1);  // the CRC of the data
    cases.push_back({"gzip with a wrong check", bad_check, "corrupt compressed data (incorrect data check)"});
    for (const Case& c : cases) {
        TempDir dir;
        InputFile in;
        // The name ends in .gz for all codecs, so the format has to come from the bytes. Opening
        // stands outside the try: the failure is expected from reading, not from here.
        qtest::openText(in, dir, "reads.gz", c.bytes, "end-1 mapping file");
        try {
            allLines(in);
            ADD_FAILURE() << "no failure for " << c.name;
        } catch (const Failure& f) {
            // rfind with position 0 matches at the start only, so the message must begin with the
            // description and the path.
            EXPECT_EQ(std::string(f.what()).rfind("cannot read end-1 mapping file '" + (dir / "reads.gz") + "': ", 0), 0u) << f.what();
            EXPECT_NE(std::string(f.what()).find(c.message), std::string::npos) << c.name << ": " << f.what();
        }
    }
}

namespace {

// One BGZF block of the text, as bgzip and htslib write them: a gzip member whose header holds
// the extra subfield "BC" with the block's size; the empty one is the end-of-file block.
std::string bgzfBlock(const std::string& text) {
    std::string deflated(compressBound(uLong(text.size())) + 16, '\0');
    z_stream zs{};
    // Negative window bits give bare deflate data, as the gzip header and trailer are put together
    // by hand below.
    deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = uInt(text.size());
    zs.next_out = reinterpret_cast<Bytef*>(deflated.data());
    zs.avail_out = uInt(deflated.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    deflated.resize(zs.total_out);
    deflateEnd(&zs);
    // The lowest n bytes of v, lowest first, as gzip stores its numbers: le(6, 2) is the bytes 6
    // and 0.
    auto le = [](uint32_t v, int n) {
        std::string b;
        for (int i = 0; i < n; ++i) b += char((v >> (8 * i)) & 0xff);
        return b;
    };
    const uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(text.data()), uInt(text.size())));
    // The header takes 18 bytes and the trailer 8, and the size field holds the block's total less
    // one, hence the 25. The field has two bytes, so a block may not exceed 65536 bytes. The
    // explicit length 10 keeps the zero bytes of the literal.
    return std::string("\x1f\x8b\x08\x04\0\0\0\0\0\xff", 10) + le(6, 2) + "BC" + le(2, 2) +
           le(uint32_t(deflated.size() + 25), 2) + deflated + le(crc, 4) + le(uint32_t(text.size()), 4);
}

}  // namespace

TEST(NextLine, BgzfWithoutItsEndOfFileBlockFails) {
    // Cut at a block boundary, a BGZF file is a whole gzip file of fewer lines: only the missing
    // end-of-file block tells, from a file as through a pipe.
    std::string blocks;
    std::vector<std::string> lines;
    for (int b = 0; b < 4; ++b) {
        std::string text;
        for (int i = 0; i < 100; ++i) {
            lines.push_back("r" + std::to_string(100 * b + i) + "\tACGT\t1:0:0\tform/CA_1[L]:10F0");
            text += lines.back() + "\n";
        }
        blocks += bgzfBlock(text);
    }
    const std::string eof = bgzfBlock("");
    // An empty text deflates to 2 bytes, which makes 18 + 2 + 8.
    ASSERT_EQ(eof.size(), 28u);
    TempDir dir;
    for (bool piped : {false, true}) {
        for (bool whole : {true, false}) {
            const std::string bytes = whole ? blocks + eof : blocks;
            InputFile in;
            int fds[2] = {-1, -1};
            std::thread writer;
            if (piped) {
                ASSERT_EQ(pipe(fds), 0);
                writer = std::thread([&bytes, fd = fds[1]] {
                    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
                    close(fd);
                });
                openInput(in, "/dev/fd/" + std::to_string(fds[0]), "end-1 mapping file");
            } else {
                qtest::openText(in, dir, "reads.bgz", bytes, "end-1 mapping file");
            }
            // Cleans up on every way out of the loop body, the continue included. Declared after
            // bytes and writer, it is destroyed before them, so the thread is joined while what it
            // refers to still exists. The read end is closed only after the join, as a write to a
            // pipe without readers raises SIGPIPE. For a plain file both steps are skipped.
            struct Join {
                std::thread& t;
                int fd;
                ~Join() {
                    if (t.joinable()) t.join();
                    if (fd >= 0) close(fd);
                }
            } join{writer, fds[0]};
            if (whole) {
                EXPECT_EQ(allLines(in), lines) << piped;
                continue;
            }
            try {
                allLines(in);
                ADD_FAILURE() << "a BGZF file without its end-of-file block was read whole";
            } catch (const Failure& f) {
                EXPECT_NE(std::string(f.what()).find("': its BGZF compression ends without the end-of-file block (truncated?)"),
                          std::string::npos)
                    << f.what();
            }
        }
    }
}

TEST(Escaped, ControlBytesOnly) {
    struct Case {
        std::string text, shown;
    } cases[] = {
        {"results/run A.log", "results/run A.log"},       // printable: as it is
        {"caf\xc3\xa9 \\ x", "caf\xc3\xa9 \\ x"},          // UTF-8 and backslashes too
        {"a\nb\tc\rd", "a\\nb\\tc\\rd"},
        {"\x1b[2J\x07\x7f", "\\x1b[2J\\x07\\x7f"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escaped(c.text), c.shown) << c.shown;
        // Holds because backslashes are left alone: a newline becomes a backslash and an n, both
        // printable. The price is that the result cannot be turned back, since a text with those
        // two characters looks the same.
        EXPECT_EQ(escaped(escaped(c.text)), c.shown) << "escaping twice changes nothing more: " << c.shown;
    }
}
