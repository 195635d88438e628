// Reading lines from plain, compressed and piped files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <thread>
#include <zlib.h>

#include "io.h"
#include "test_util.h"

using namespace quillon;
using qtest::TempDir;

namespace {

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
    uLongf cap = compressBound(uLong(text.size())) + 64;
    std::string out(cap, '\0');
    z_stream zs{};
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
        {"a\r\n", {"a\r"}},
        {"x\n" + big + "\ny", {"x", big, "y"}},
        {big, {big}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        for (const std::string& bytes : {c.text, gzipped(c.text), gzipped(c.text.substr(0, c.text.size() / 2)) +
                                                                       gzipped(c.text.substr(c.text.size() / 2))}) {
            InputFile in;
            qtest::openText(in, dir, "f", bytes);
            EXPECT_EQ(allLines(in), c.lines) << c.text.substr(0, 20);
            EXPECT_EQ(in.line_no, c.lines.size());
        }
    }
}

TEST(NextLine, LargeCompressedFile) {
    // More compressed bytes than the reader takes at a time, from its very first read on.
    std::mt19937 rng(3);
    std::string text;
    while (text.size() < 6'000'000) text += std::to_string(rng()) + "\t" + std::to_string(rng()) + "\n";
    TempDir dir;
    InputFile in;
    qtest::openText(in, dir, "big.gz", gzipped(text, 1));
    ASSERT_GT(qtest::readFile(dir / "big.gz").size(), 2u << 20);
    std::string back;
    for (const std::string& l : allLines(in)) back += l + "\n";
    EXPECT_TRUE(back == text);
}

TEST(NextLine, ReadsFromAPipe) {
    TempDir dir;
    std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string text;
    for (int i = 0; i < 100000; ++i) text += "line " + std::to_string(i) + "\n";
    const std::string gz = gzipped(text, 1);
    std::thread writer([&] {
        int fd = open(fifo.c_str(), O_WRONLY);
        // Handed out a byte at first, so that the gzip test cannot rely on one read.
        for (size_t done = 0; done < gz.size();) {
            ssize_t n = write(fd, gz.data() + done, done < 4 ? 1 : gz.size() - done);
            if (n <= 0) break;
            done += size_t(n);
        }
        close(fd);
    });
    InputFile in;
    openInput(in, fifo, "test file");
    Lines lines = allLines(in);
    writer.join();
    ASSERT_EQ(lines.size(), 100000u);
    EXPECT_EQ(lines[99999], "line 99999");
    EXPECT_EQ(in.file_size, -1);
}

TEST(NextLine, DamagedCompressedFilesFail) {
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "r" + std::to_string(i) + "\tACGT\t1:0:0\tform/CA_1[L]:10F0\n";
    const std::string gz = gzipped(text);
    std::string corrupt = gz;
    for (size_t i = gz.size() / 2; i < gz.size() / 2 + 16; ++i) corrupt[i] = char(corrupt[i] ^ 0x5a);
    std::string bad_check = gz;
    bad_check[gz.size() - 6] = char(bad_check[gz.size() - 6] ^ 1);  // the CRC of the data
    struct Case {
        std::string bytes;
        const char* message;
    } cases[] = {
        {gz.substr(0, gz.size() / 2), "file ends inside the compressed data (truncated?)"},
        {gz.substr(0, gz.size() - 1), "file ends inside the compressed data (truncated?)"},
        {corrupt, "corrupt compressed data"},
        {bad_check, "corrupt compressed data (incorrect data check)"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        InputFile in;
        qtest::openText(in, dir, "reads.gz", c.bytes, "end-1 mapping file");
        try {
            allLines(in);
            ADD_FAILURE() << "no failure for " << c.message;
        } catch (const Failure& f) {
            EXPECT_EQ(std::string(f.what()).rfind("cannot read end-1 mapping file '" + (dir / "reads.gz") + "': ", 0), 0u) << f.what();
            EXPECT_NE(std::string(f.what()).find(c.message), std::string::npos) << f.what();
        }
    }
}
