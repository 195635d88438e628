// End to end: compressed and piped inputs, the progress line, and installing the tool.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "test_util.h"

using qtest::exists;
using qtest::readFile;
using qtest::RunResult;
using qtest::runTool;
using qtest::Fixture;
using qtest::TempDir;
using qtest::writeFile;

namespace {


// A prior file for the fixture, so that every input of a run is there.
void writePrior(const Fixture& fx) {
    std::string irm = "CA\tAD\tAA\tIR\tCS\n";
    for (int i = 0; i <= 1000; ++i) irm += std::to_string(1 + i % 7) + "\t1\t2\t3\t4\n";
    writeFile(fx.dir / "irm.txt", irm);
}

const std::vector<std::string> kArgs = {"-d", "db.bed", "-f", "fzm.txt", "-b", "irm.txt",
                                        "-1", "reads_1.txt", "-2", "reads_2.txt", "-o", "run"};

// Runs the tool through bash, so that the command may use pipes and process substitution;
// "$@" stands for the tool and kArgs, and later options override those.
RunResult viaShell(const Fixture& fx, const std::string& tail) {
    return runTool(kArgs, fx.dir.path, {"bash", "-c", "exec \"$@\" " + tail, "bash"});
}

std::string logTotals(const std::string& log) { return log.substr(log.find("#total_read_num")); }

}  // namespace

TEST(Workflow, CompressedAndPipedInputsGiveTheSameResults) {
    Fixture fx;
    writePrior(fx);
    RunResult plain = runTool(kArgs, fx.dir.path);
    ASSERT_EQ(plain.status, 0) << plain.err;
    const std::string ratio = readFile(fx.dir / "run.ratio"), nums = readFile(fx.dir / "run.nums");
    const std::string totals = logTotals(readFile(fx.dir / "run.log"));
    fx.sh("for f in db.bed fzm.txt irm.txt reads_1.txt reads_2.txt; do gzip -c $f > $f.gz; done");
    const char* tails[] = {
        "-d db.bed.gz -f fzm.txt.gz -b irm.txt.gz -1 reads_1.txt.gz -2 reads_2.txt.gz",
        "-1 <(cat reads_1.txt) -2 <(gzip -dc reads_2.txt.gz)",
        "-1 <(cat reads_1.txt.gz) -2 /dev/stdin < reads_2.txt",
        "-f <(cat fzm.txt.gz) -d /dev/stdin < db.bed.gz",
    };
    for (const char* tail : tails) {
        SCOPED_TRACE(tail);
        fx.sh("rm -f run.*");
        RunResult r = viaShell(fx, tail);
        ASSERT_EQ(r.status, 0) << r.err;
        // The same two warnings, the second naming the files as given.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), plain.err.substr(0, plain.err.find('\n')));
        EXPECT_NE(r.err.find("has 11 lines and end-1 mapping file"), std::string::npos) << r.err;
        EXPECT_EQ(readFile(fx.dir / "run.ratio"), ratio);
        EXPECT_EQ(readFile(fx.dir / "run.nums"), nums);
        EXPECT_EQ(logTotals(readFile(fx.dir / "run.log")), totals);
    }
    // With the names unchanged, standard output and the run log are the same to the byte.
    fx.sh("for f in db.bed reads_1.txt; do mv $f.gz $f; done && rm -f run.*");
    RunResult same = runTool(kArgs, fx.dir.path);
    EXPECT_EQ(same.out.substr(0, same.out.find("Done!")), plain.out.substr(0, plain.out.find("Done!")));
    EXPECT_EQ(same.err, plain.err);
    EXPECT_EQ(readFile(fx.dir / "run.ratio"), ratio);
}

TEST(Workflow, EveryCompressionFormatGivesTheSameResults) {
    // Files compressed by the real tools, recognised by their content whatever their names.
    Fixture fx;
    writePrior(fx);
    RunResult plain = runTool(kArgs, fx.dir.path);
    ASSERT_EQ(plain.status, 0) << plain.err;
    const std::string ratio = readFile(fx.dir / "run.ratio"), nums = readFile(fx.dir / "run.nums");
    const std::string totals = logTotals(readFile(fx.dir / "run.log"));
    fx.sh("for f in db.bed fzm.txt irm.txt reads_1.txt reads_2.txt; do "
          "bzip2 -c $f > $f.bz2 && xz -c $f > $f.xz && zstd -q -c $f > $f.zst; done && "
          // Several streams one after the other, as parallel compressors and cat write them.
          "(head -n 4 reads_2.txt | bzip2 -c; tail -n +5 reads_2.txt | bzip2 -c) > multi_2.bz2 && "
          "(head -n 4 reads_2.txt | xz -c; tail -n +5 reads_2.txt | xz -c) > multi_2.xz && "
          "(head -n 4 reads_2.txt | zstd -q -c; tail -n +5 reads_2.txt | zstd -q -c) > multi_2.zst && "
          "(head -n 4 reads_2.txt | gzip -c; tail -n +5 reads_2.txt | xz -c) > mixed_2.data");
    const char* tails[] = {
        "-d db.bed.bz2 -f fzm.txt.bz2 -b irm.txt.bz2 -1 reads_1.txt.bz2 -2 reads_2.txt.bz2",
        "-d db.bed.xz -f fzm.txt.xz -b irm.txt.xz -1 reads_1.txt.xz -2 reads_2.txt.xz",
        "-d db.bed.zst -f fzm.txt.zst -b irm.txt.zst -1 reads_1.txt.zst -2 reads_2.txt.zst",
        "-d db.bed.xz -f fzm.txt.zst -b irm.txt.bz2 -1 <(cat reads_1.txt.xz) -2 /dev/stdin < reads_2.txt.zst",
        "-2 multi_2.bz2", "-2 multi_2.xz", "-2 multi_2.zst",
    };
    for (const char* tail : tails) {
        SCOPED_TRACE(tail);
        fx.sh("rm -f run.*");
        RunResult r = viaShell(fx, tail);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), plain.err.substr(0, plain.err.find('\n')));
        EXPECT_EQ(readFile(fx.dir / "run.ratio"), ratio);
        EXPECT_EQ(readFile(fx.dir / "run.nums"), nums);
        EXPECT_EQ(logTotals(readFile(fx.dir / "run.log")), totals);
    }
    // A gzip stream followed by an xz stream is not one file of either format.
    RunResult mixed = viaShell(fx, "-2 mixed_2.data");
    EXPECT_EQ(mixed.status, 1);
    EXPECT_EQ(mixed.err, "quillon.estimate: cannot read end-2 mapping file 'mixed_2.data': corrupt compressed data "
                         "(incorrect header check)\n");
}

TEST(Workflow, DamagedCompressedInputStopsTheRun) {
    struct Case {
        const char* damage;
        const char* err;
    } cases[] = {
        {"head -c 60 reads_2.txt.gz > r2.gz",
         "cannot read end-2 mapping file 'r2.gz': file ends inside the compressed data (truncated?)"},
        {"(head -c 20 reads_2.txt.gz; head -c 60 /dev/zero | tr '\\0' 'Z'; tail -c +81 reads_2.txt.gz) > r2.gz",
         "cannot read end-2 mapping file 'r2.gz': corrupt compressed data ("},
        {"bzip2 -c reads_2.txt | head -c 100 > r2.gz",
         "cannot read end-2 mapping file 'r2.gz': file ends inside the compressed data (truncated?)"},
        {"xz -c reads_2.txt | head -c -1 > r2.gz",
         "cannot read end-2 mapping file 'r2.gz': file ends inside the compressed data (truncated?)"},
        {"zstd -q -c reads_2.txt | head -c -4 > r2.gz",
         "cannot read end-2 mapping file 'r2.gz': file ends inside the compressed data (truncated?)"},
        {"(bzip2 -c reads_2.txt | head -c 50; head -c 20 /dev/zero; bzip2 -c reads_2.txt | tail -c +71) > r2.gz",
         "cannot read end-2 mapping file 'r2.gz': corrupt compressed data (bzip2 data error)"},
        {"(xz -c reads_2.txt | head -c 70; head -c 20 /dev/zero; xz -c reads_2.txt | tail -c +91) > r2.gz",
         "cannot read end-2 mapping file 'r2.gz': corrupt compressed data (xz data error)"},
        // zstd's tool writes a checksum of the text, so damage it cannot see in the data shows.
        {"(zstd -q -c reads_2.txt | head -c 30; head -c 20 /dev/zero | tr '\\0' 'A'; zstd -q -c reads_2.txt | tail -c +51) > r2.gz",
         "cannot read end-2 mapping file 'r2.gz': corrupt compressed data ("},
    };
    for (const Case& c : cases) {
        Fixture fx;
        writePrior(fx);
        fx.sh("gzip -c reads_2.txt > reads_2.txt.gz && " + std::string(c.damage));
        RunResult r = viaShell(fx, "-2 r2.gz");
        EXPECT_EQ(r.status, 1) << c.damage;
        EXPECT_EQ(r.err.rfind(std::string("quillon.estimate: ") + c.err, 0), 0u) << r.err;
        EXPECT_FALSE(exists(fx.dir / "run.ratio"));
        EXPECT_FALSE(exists(fx.dir / "run.nums"));
    }
}

TEST(Workflow, ProgressLineOnlyOnATerminal) {
    Fixture fx;
    writePrior(fx);
    fx.sh("awk 'BEGIN { for (i = 0; i < 40000; i++) print \"r\" i \"\\tACGTACGTACGTACGTACGTACGTACGTACGTACGT\\t1:0:0\\tform/CA_1[L]:10F0\" }' > big_1.txt && "
          "sed 's/:10F0/:40R0/' big_1.txt > big_2.txt");
    const std::string tail = "-1 big_1.txt -2 big_2.txt";
    RunResult piped = viaShell(fx, tail);
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.err, "");
    EXPECT_EQ(piped.out.find("reading:"), std::string::npos);
    // script(1) gives the run a pseudo-terminal for all three streams.
    RunResult tty = runTool(kArgs, fx.dir.path,
                            {"bash", "-c", "exec script -qec \"$(printf '%q ' \"$@\") " + tail + "\" /dev/null", "bash"});
    ASSERT_EQ(tty.status, 0) << tty.out;
    // Updated as blocks of lines are counted, whatever their size.
    EXPECT_TRUE(std::regex_search(tty.out, std::regex("\rreading: [1-9][0-9]* line pairs, [0-9.]+ MB/s, [0-9]+%"))) << tty.out;
    EXPECT_NE(tty.out.find("\r\033[KTotal read number:\t80000"), std::string::npos) << tty.out;
}

TEST(Workflow, InstallsUnderAPrefix) {
    TempDir dir;
    std::string cmd = "cmake --install '" + std::string(QUILLON_BUILD_DIR) + "' --prefix '" + dir.path + "' > /dev/null";
    ASSERT_EQ(system(cmd.c_str()), 0);
    RunResult r = runTool({}, dir.path, {"bash", "-c", "exec \"$0\" --version", dir / "bin/quillon.estimate"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("quillon.estimate ") + QUILLON_VERSION + "\n");
}
