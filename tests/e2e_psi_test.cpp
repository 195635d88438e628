// quillon.estimate --psi on the bundled example: the .psi file beside results that stay as they
// were, the same bytes for any order of the read pairs, and no file from a failed run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "psi.h"
#include "test_util.h"

using qtest::readFile;
using qtest::RunResult;
using qtest::runTool;
using qtest::TempDir;
using qtest::writeFile;

namespace {

// A final line feed adds no empty line: "a\nb\n" and "a\nb" both give two lines, and empty text
// gives none.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Empty fields in the middle are kept, but one after a last tab is dropped: "a\t\tb" gives three
// fields and "a\t" gives one. A row with an empty last column therefore fails the check for 16
// fields below.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, '\t');) out.push_back(f);
    return out;
}

// The tests below address these 16 columns by index: psi is 1, the reads and positions are 4 to 7,
// dispersion is 8, the junction counts are 9 to 11, their positions 12 to 14 and evidence is 15.
const std::string kHeader =
    "name\tpsi\tpsi_low\tpsi_high\tlong_reads\tlong_positions\tshort_reads\tshort_positions\tdispersion\t"
    "j12\tj23\tj13\tj12_positions\tj23_positions\tj13_positions\tevidence";

// The prefix comes last, at index 9 of ten arguments; callers that change it afterwards count on
// this.
std::vector<std::string> exampleArgs(const std::string& end1, const std::string& end2, const std::string& prefix) {
    const std::string data = qtest::sourcePath("example/data/");
    return {"-d", data + "txdb.bed", "-f", data + "fzm.txt", "-1", end1, "-2", end2, "-o", prefix};
}

}  // namespace

TEST(PsiFile, BesideUnchangedResults) {
    TempDir dir;
    const std::string data = qtest::sourcePath("example/data/");
    // Runs the pair of commands once without and once with a prior file, as --psi must leave the
    // other results alone in both.
    for (bool prior : {false, true}) {
        std::vector<std::string> base = exampleArgs(data + "reads_1.txt", data + "reads_2.txt", "plain");
        if (prior) base.insert(base.end(), {"-b", data + "irm.txt"});
        std::vector<std::string> with = base;
        // Replaces the prefix "plain" at index 9: the list has 10 arguments without the prior (10
        // - 1) and 12 with it (12 - 3). This has to come before --psi is added, which would shift
        // the count from the end.
        with[with.size() - (prior ? 3 : 1)] = "psi";
        with.push_back("--psi");
        RunResult a = runTool(base, dir.path), b = runTool(with, dir.path);
        ASSERT_EQ(a.status, 0) << a.err;
        ASSERT_EQ(b.status, 0) << b.err;
        EXPECT_EQ(a.err, b.err);
        for (const char* ext : {".ratio", ".nums"}) EXPECT_EQ(readFile(dir / ("plain" + std::string(ext))), readFile(dir / ("psi" + std::string(ext)))) << ext;
        // The log and standard output differ only in the prefix they name and the time.
        std::string log = readFile(dir / "psi.log"), plain_log = readFile(dir / "plain.log");
        // The line counts alone are compared, as the text of some lines differs by design.
        EXPECT_EQ(lines(log).size(), lines(plain_log).size());
        EXPECT_FALSE(qtest::exists(dir / "plain.psi"));

        const std::vector<std::string> psi = lines(readFile(dir / "psi.psi")), ratio = lines(readFile(dir / "psi.ratio"));
        // One row for each line of the ratio file, plus the header. Row i therefore belongs to
        // ratio line i - 1.
        ASSERT_EQ(psi.size(), ratio.size() + 1);
        EXPECT_EQ(psi[0], kHeader);
        size_t known = 0;
        for (size_t i = 1; i < psi.size(); ++i) {
            const std::vector<std::string> f = fields(psi[i]);
            ASSERT_EQ(f.size(), 16u) << psi[i];
            EXPECT_EQ(f[0], fields(ratio[i - 1])[0]);  // the events in the order of .ratio
            // An event without evidence must have NA in all three estimate columns; joined, they
            // read "NANANA". Such rows skip the number checks, where std::stod would throw on
            // "NA".
            if (f[15] == "none") {
                EXPECT_EQ(f[1] + f[2] + f[3], "NANANA") << psi[i];
                continue;
            }
            ++known;
            const double psi_v = std::stod(f[1]), low = std::stod(f[2]), high = std::stod(f[3]);
            EXPECT_TRUE(0 <= low && low <= psi_v && psi_v <= high && high <= 1) << psi[i];
            EXPECT_TRUE(f[15] == "j12:j13" || f[15] == "j23:j13") << psi[i];
            // The long-form evidence is the junction of the flag, the short-form one junction 1-3.
            const int j = f[15] == "j12:j13" ? 9 : 10;
            // The positions of a junction stand three columns after its count. For "j12:j13", j is
            // 9, so long_reads equals column 9 and long_positions column 12; for "j23:j13" they
            // are columns 10 and 13.
            EXPECT_EQ(f[4], f[size_t(j)]);
            EXPECT_EQ(f[5], f[size_t(j) + 3]);
            EXPECT_EQ(f[6], f[11]);
            EXPECT_EQ(f[7], f[14]);
        }
        // Keeps the loop from passing on a file in which nearly all events are "none".
        EXPECT_GT(known, 150u);
    }
}

TEST(PsiFile, SameBytesForAnyOrderOfTheReadPairsAndAnyThreads) {
    TempDir dir;
    const std::string data = qtest::sourcePath("example/data/");
    std::vector<std::string> end1 = lines(readFile(data + "reads_1.txt")), end2 = lines(readFile(data + "reads_2.txt"));
    ASSERT_EQ(end1.size(), end2.size());
    std::vector<size_t> order(end1.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // The fixed seed makes the shuffle repeat from run to run with the same standard library.
    std::mt19937 rng(7);
    std::shuffle(order.begin(), order.end(), rng);
    std::string s1, s2;
    // One order serves both files, so mates stay on the same line number; shuffling each file by
    // itself would make other pairs.
    for (size_t i : order) s1 += end1[i] + "\n", s2 += end2[i] + "\n";
    writeFile(dir / "shuffled_1.txt", s1);
    writeFile(dir / "shuffled_2.txt", s2);
    std::vector<std::string> a = exampleArgs(data + "reads_1.txt", data + "reads_2.txt", "file_order"),
                             b = exampleArgs(dir / "shuffled_1.txt", dir / "shuffled_2.txt", "shuffled");
    a.push_back("--psi");
    b.push_back("--psi");
    std::vector<std::string> c = b;  // and on several threads
    // The list ends in the prefix and --psi, so the prefix is the second from the end. It is
    // changed before -t is added, and the new name keeps this run from overwriting the files of
    // the one before.
    c[c.size() - 2] = "threads";
    c.insert(c.end(), {"-t", "4"});
    ASSERT_EQ(runTool(a, dir.path).status, 0);
    ASSERT_EQ(runTool(b, dir.path).status, 0);
    ASSERT_EQ(runTool(c, dir.path).status, 0);
    EXPECT_EQ(readFile(dir / "file_order.psi"), readFile(dir / "shuffled.psi"));
    EXPECT_EQ(readFile(dir / "file_order.psi"), readFile(dir / "threads.psi"));
}

TEST(PsiFile, NoneFromAFailedRun) {
    TempDir dir;
    // Hits on names the database does not hold: the run stops after the read loop.
    writeFile(dir / "r_1.txt", "p1\tACGT\t1\tf/ZZ_1[L]:5F0\n");
    // Both mates name the same absent event, so no hit of either file can be counted.
    writeFile(dir / "r_2.txt", "p1\tACGT\t1\tf/ZZ_1[L]:40R0\n");
    std::vector<std::string> args = exampleArgs(dir / "r_1.txt", dir / "r_2.txt", "run");
    args.push_back("--psi");
    RunResult r = runTool(args, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(qtest::exists(dir / "run.psi"));
    // The log that the failed run leaves must not name a .psi file either.
    for (const std::string& name : lines(qtest::readFile(dir / "run.log"))) EXPECT_EQ(name.find(".psi"), std::string::npos);
    // An output that would overwrite an input is refused before anything is written.
    std::vector<std::string> over = exampleArgs(dir / "r_1.psi", dir / "r_2.txt", "r_1");
    writeFile(dir / "r_1.psi", "p1\tACGT\t1\tf/CA_00060[L]:5F0\n");
    over.push_back("--psi");
    RunResult o = runTool(over, dir.path);
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("psi file"), std::string::npos) << o.err;
    // The refusal must leave the input byte for byte as it was.
    EXPECT_EQ(readFile(dir / "r_1.psi"), "p1\tACGT\t1\tf/CA_00060[L]:5F0\n");
}

TEST(PsiFile, ItsNumbersGiveBackEveryPosterior) {
    // A later program reads long_reads, long_positions, short_reads, short_positions and
    // dispersion and must find the same estimate and interval, to the printed digit.
    TempDir dir;
    const std::string data = qtest::sourcePath("example/data/");
    std::vector<std::string> args = exampleArgs(data + "reads_1.txt", data + "reads_2.txt", "run");
    args.push_back("--psi");
    ASSERT_EQ(runTool(args, dir.path).status, 0);
    const std::vector<std::string> psi = lines(readFile(dir / "run.psi"));
    size_t rebuilt = 0;
    for (size_t i = 1; i < psi.size(); ++i) {
        const std::vector<std::string> f = fields(psi[i]);
        // The evidence takes both read counts first and then both position numbers, while the file
        // has them in turn, hence the order 4, 6, 5, 7, 8. Swapping two of them would still
        // compile and give another estimate.
        quillon::PsiEvidence ev{std::stoll(f[4]), std::stoll(f[6]), std::strtod(f[5].c_str(), nullptr),
                                std::strtod(f[7].c_str(), nullptr), std::strtod(f[8].c_str(), nullptr)};
        // Uses the default prior, so the texts can agree only if the program used the same one for
        // this run.
        const quillon::PsiEstimate e = quillon::estimatePsi(ev, quillon::PsiPrior{});
        if (!e.known) {
            EXPECT_EQ(f[1], "NA");
            continue;
        }
        char text[100];
        // Compared as text with six decimals, since the file holds no more digits. Values from 0
        // to 1 take 8 characters each, so with two tabs and the end mark 27 of the 100 bytes are
        // used.
        snprintf(text, sizeof text, "%.6f\t%.6f\t%.6f", e.psi, e.low, e.high);
        EXPECT_EQ(f[1] + "\t" + f[2] + "\t" + f[3], text) << psi[i];
        ++rebuilt;
    }
    // Without this count the test would also pass if each row were NA.
    EXPECT_GT(rebuilt, 150u);
}
