// End to end: hostile inputs of quillon.estimate, a table of cases per kind of fault. Each case
// gives the status, the one line on standard error and which result files exist; the sound
// fixture run beside them keeps every byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.h"

using qtest::exists;
using qtest::Fixture;
using qtest::readFile;
using qtest::RunResult;
using qtest::runTool;
using qtest::writeFile;

namespace {

const std::vector<std::string> kArgs = {"-d", "db.bed", "-f", "fzm.txt", "-1", "reads_1.txt", "-2", "reads_2.txt", "-o", "hand"};

std::vector<std::string> withArgs(std::vector<std::string> more) {
    std::vector<std::string> args = kArgs;
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// The last line of a text.
std::string lastLine(const std::string& text) {
    if (text.empty()) return "";
    const size_t from = text.rfind('\n', text.size() - 2);
    return text.substr(from == std::string::npos ? 0 : from + 1);
}

// A file of the fixture with one line replaced (1-based), or with a line added at the end.
void replaceLine(const Fixture& fx, const std::string& file, size_t line, const std::string& text) {
    std::string all = readFile(fx.dir / file);
    size_t from = 0;
    for (size_t i = 1; i < line && from != std::string::npos; ++i) {
        from = all.find('\n', from);
        if (from != std::string::npos) ++from;
    }
    ASSERT_NE(from, std::string::npos) << file << " has no line " << line;
    size_t to = all.find('\n', from);
    if (to == std::string::npos) to = all.size();
    all.replace(from, to - from, text);
    writeFile(fx.dir / file, all);
}

}  // namespace

TEST(HostileInputs, NumbersThatAreNotNumbers) {
    struct Case {
        const char* file;
        size_t line;
        const char* text;
        const char* err;
    } cases[] = {
        {"fzm.txt", 3, "nan", "FZM file 'fzm.txt', line 3: 'nan' is not a probability (a finite number, 0 or more)"},
        {"fzm.txt", 5, "inf", "FZM file 'fzm.txt', line 5: 'inf' is not a probability (a finite number, 0 or more)"},
        {"fzm.txt", 4, "-0.002", "FZM file 'fzm.txt', line 4: '-0.002' is not a probability (a finite number, 0 or more)"},
        {"irm.txt", 2, "0.1\t0.2\tnan", "IRM file 'irm.txt', line 2, field 3: 'nan' is not a density (a finite number, 0 or more)"},
        {"irm.txt", 2, "-1\t0.2", "IRM file 'irm.txt', line 2, field 1: '-1' is not a density (a finite number, 0 or more)"},
        {"db.bed", 2, "chr1\t1000\t1680\tCA_1[L]\t0\t+\t1000\t1680\t0\t3\t100,-50,80,\t0,300,600,",
         "database file 'db.bed', line 2, column 11 (block sizes): block 2 has the size -50"},
        {"db.bed", 2, "chr1\t1000\t1680\tCA_1[L]\t0\t+\t1000\t1680\t0\t3\t100,50,80,\t-1,300,600,",
         "database file 'db.bed', line 2, column 12 (block starts): block 1 starts at -1, before the line's start"},
        {"db.bed", 2, "chr1\t-1000\t1680\tCA_1[L]\t0\t+\t1000\t1680\t0\t3\t100,50,80,\t0,300,600,",
         "database file 'db.bed', line 2, column 2 (start): -1000 is negative"},
        {"db.bed", 2, "chr1\t1000\t1680\tCA_1[L]\t0\t+\t1000\t1680\t0\t3\t100,50,90,\t0,300,600,",
         "database file 'db.bed', line 2, column 12 (block starts): block 3 ends at 690, past the line's end at 680 "
         "(column 3 less column 2)"},
        {"db.bed", 2, "chr1\t1000\t1680\tCA_1[L]\t0\t+\t1000\t1680\t0\t3\t100,50,80,\t0,80,600,",
         "database file 'db.bed', line 2, column 12 (block starts): block 2 starts at 80, before block 1 ends at 100; "
         "blocks go in order without overlap"},
        {"db.bed", 4, "chr2\t5000\t5680\tCS_2[L]\t0\t+\t5000\t5680\t0\t3\t100,50,80,\t0,600,300,",
         "database file 'db.bed', line 4, column 12 (block starts): block 3 starts at 300, before block 2 ends at 650; "
         "blocks go in order without overlap"},
        {"db.bed", 4, "chr2\t5000\t5680\tCS_2[L]\t0\t*\t5000\t5680\t0\t3\t100,50,80,\t0,300,600,",
         "database file 'db.bed', line 4, column 6 (strand): '*' is not + or -"},
    };
    for (const Case& c : cases) {
        Fixture fx;
        writeFile(fx.dir / "irm.txt", "CA\tAD\tAA\tIR\tCS\n0.5\t0.5\t0.5\t0.5\t0.5\n");
        replaceLine(fx, c.file, c.line, c.text);
        RunResult r = runTool(withArgs({"-b", "irm.txt"}), fx.dir.path);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, std::string("quillon.estimate: ") + c.err + "\n");
        EXPECT_FALSE(exists(fx.dir / "hand.ratio")) << c.err;
        EXPECT_FALSE(exists(fx.dir / "hand.nums")) << c.err;
    }
}

TEST(HostileInputs, PositionsThatAreNotWholeNumbersFromOne) {
    // A read position is a whole number from 1: a hit whose position is not makes its hit list
    // unreadable from there on, as a hit list cut short is, and the warning counts the line.
    // Line 5 of the fixture holds one hit on CA_1, whose counts then lose it.
    for (const char* position : {"0", "-10", "+10", " 10", "1.5", "10e0", "99999999999"}) {
        Fixture fx;
        replaceLine(fx, "reads_1.txt", 5, std::string("r5/1\tACGT\t1:0:0\tform/CA_1[L]:") + position + "F0");
        Fixture sound;
        replaceLine(sound, "reads_1.txt", 5, "r5/1\tACGT\tNM");
        for (const Fixture* f : {&fx, &sound}) {
            RunResult r = runTool(kArgs, f->dir.path);
            EXPECT_EQ(r.status, 0) << position << r.err;
            const bool bad = f == &fx;
            EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
                      std::string("quillon.estimate: warning: ") + (bad ? "3 mapping lines" : "2 mapping lines") +
                          " had a hit list that could not be read to its end; the hits before the fault were used\n")
                << position;
        }
        // The hit is not counted: the counts are those of a line without hits.
        EXPECT_EQ(readFile(fx.dir / "hand.nums"), readFile(sound.dir / "hand.nums")) << position;
        EXPECT_EQ(readFile(fx.dir / "hand.ratio"), readFile(sound.dir / "hand.ratio")) << position;
        EXPECT_NE(readFile(fx.dir / "hand.nums"), fx.expected("hand.nums")) << position;
    }
}

TEST(HostileInputs, LimitsOfTheMachine) {
    // Another kind of file as a text input: /dev/zero holds no line feed and only NUL bytes, a
    // file of one long line none; each stops the run at once, naming the file and the line,
    // on one thread and on several. (timeout ends a run that would read on for ever.)
    const std::string long_line = std::string(65 << 20, 'A') + "\n";
    struct Case {
        const char* option;
        const char* path;
        const char* err;
    } cases[] = {
        {"-d", "/dev/zero", "database file '/dev/zero', line 1: holds a NUL byte, which no text file holds; is it a text file?"},
        {"-f", "/dev/zero", "FZM file '/dev/zero', line 1: holds a NUL byte, which no text file holds; is it a text file?"},
        {"-b", "/dev/zero", "IRM file '/dev/zero', line 1: holds a NUL byte, which no text file holds; is it a text file?"},
        {"-1", "/dev/zero", "end-1 mapping file '/dev/zero', line 1: holds a NUL byte, which no text file holds; is it a text file?"},
        {"-2", "/dev/zero", "end-2 mapping file '/dev/zero', line 1: holds a NUL byte, which no text file holds; is it a text file?"},
        {"-1", "nul_1.txt", "end-1 mapping file 'nul_1.txt', line 7: holds a NUL byte, which no text file holds; is it a text file?"},
        {"-d", "nul.bed", "database file 'nul.bed', line 3: holds a NUL byte, which no text file holds; is it a text file?"},
        {"-2", "long_2.txt", "end-2 mapping file 'long_2.txt', line 4: longer than 64 MiB, the longest line a text input "
                             "may hold; is it a text file?"},
        {"-f", "long.txt", "FZM file 'long.txt', line 2: longer than 64 MiB, the longest line a text input may hold; is it a text file?"},
    };
    Fixture fx;
    fx.sh("sed '7s/ACGT/AC\\x00GT/' reads_1.txt > nul_1.txt && sed '3s/CA_1/CA\\x001/' db.bed > nul.bed");
    std::string reads2 = readFile(fx.dir / "reads_2.txt");
    size_t third = 0;
    for (int i = 0; i < 3; ++i) third = reads2.find('\n', third) + 1;
    writeFile(fx.dir / "long_2.txt", reads2.substr(0, third) + long_line + reads2.substr(third));
    writeFile(fx.dir / "long.txt", "#header\n" + long_line);
    for (const char* threads : {"1", "4"}) {
        for (const Case& c : cases) {
            std::vector<std::string> args = withArgs({"-t", threads, c.option, c.path});
            if (std::string(c.option) != "-b") args.insert(args.end(), {"-b", "/dev/null"});
            RunResult r = runTool(args, fx.dir.path, {"timeout", "20"});
            EXPECT_EQ(r.status, 1) << c.err;
            EXPECT_EQ(lastLine(r.err), std::string("quillon.estimate: ") + c.err + "\n") << threads;
            EXPECT_FALSE(exists(fx.dir / "hand.ratio")) << c.err;
        }
    }
}

TEST(HostileInputs, ThreadsThatCannotStart) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer reserves more address space than the limit leaves";
#else
    // Under a limit of address space, 64 threads' stacks do not fit: one line that names the
    // count and advises fewer, status 1, where an uncaught exception aborted the run before.
    // The same limit leaves room for the run on one thread.
    Fixture fx;
    const std::vector<std::string> limited = {"sh", "-c", "ulimit -v 300000 && exec \"$0\" \"$@\""};
    RunResult r = runTool(withArgs({"-t", "64"}), fx.dir.path, limited);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(lastLine(r.err), "quillon.estimate: cannot start 64 threads (Resource temporarily unavailable); try fewer with -t\n");
    r = runTool(withArgs({"-t", "1"}), fx.dir.path, limited);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(fx.dir / "hand.ratio"), fx.expected("hand.ratio"));
#endif
}

TEST(HostileInputs, AlignmentsGivenAsMappingFiles) {
    // SAM, BAM or CRAM given where a mapping file belongs: the message names what the file is and
    // the program that converts it, before any output exists.
    Fixture fx;
    fx.sh("cp '" + qtest::sourcePath("tests/data/sam2map/pairs.sam") + "' '" +
          qtest::sourcePath("tests/data/sam2map/forms.fa") + "' . && grep -v '^@' pairs.sam > bare.sam");
    std::vector<std::pair<std::string, std::string>> cases = {{"pairs.sam", "SAM"}, {"bare.sam", "SAM"}};
    if (system("command -v samtools >/dev/null 2>&1") == 0) {
        fx.sh("samtools view -b -o pairs.bam pairs.sam && samtools view -C -T forms.fa -o pairs.cram pairs.sam");
        cases.insert(cases.end(), {{"pairs.bam", "BAM"}, {"pairs.cram", "CRAM"}});
    }
    for (const auto& [file, kind] : cases) {
        for (const char* end : {"-1", "-2"}) {
            RunResult r = runTool(withArgs({end, file}), fx.dir.path);
            EXPECT_EQ(r.status, 1) << file;
            EXPECT_EQ(r.err, std::string("quillon.estimate: end-") + (end[1]) + " mapping file '" + file + "' is " + kind +
                                 ", alignments rather than a mapping file: convert it with quillon.sam2map\n");
            EXPECT_EQ(r.out, "") << file;
            EXPECT_FALSE(exists(fx.dir / "hand.log")) << file;
        }
    }
}

TEST(HostileInputs, BytesATerminalOrALogTakesForSomethingElse) {
    // A line feed and an escape sequence in a path, in an FZM line, in a read name and in a word
    // of the command line: every message and every header line shows them escaped, so that
    // nothing reaches a terminal raw and each key of the run log stays on its line.
    const std::string odd = "d\nb\x1b[2J.bed";  // shown as d\nb\x1b[2J.bed
    const std::string shown = "d\\nb\\x1b[2J.bed";
    {
        Fixture fx;
        fx.sh("cp db.bed '" + odd + "'");
        RunResult r = runTool({"-d", odd, "-f", "fzm.txt", "-1", "reads_1.txt", "-2", "reads_2.txt", "-o", "hand"}, fx.dir.path);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("\nDatabase:\t" + shown + "\n"), std::string::npos) << r.out;
        const std::string log = readFile(fx.dir / "hand.log");
        std::string expected_log = fx.expected("hand.log");
        expected_log.replace(expected_log.find("db.bed"), 6, shown);
        EXPECT_EQ(log, expected_log);  // nine lines, one key each
        EXPECT_NE(r.err.find("the database file '" + shown + "' does not hold"), std::string::npos) << r.err;
        EXPECT_EQ(readFile(fx.dir / "hand.ratio"), fx.expected("hand.ratio"));
    }
    struct Case {
        std::vector<std::string> args;
        const char* setup;  // a shell command run first
        std::string err;    // the last line of standard error
        int status;
    } cases[] = {
        {kArgs, "printf '#h\\n0.1\\n\\033]0;owned\\007\\n' > fzm.txt", "FZM file 'fzm.txt', line 3: '\\x1b]0;owned\\x07' is not a number", 1},
        {withArgs({"-f", "no\x1b[2Jwhere"}), "true", "cannot open FZM file 'no\\x1b[2Jwhere': No such file or directory", 1},
        {withArgs({"-o", "a\nb/run"}), "true", "cannot create run log 'a\\nb/run.log': No such file or directory", 1},
        {withArgs({"stray\x1b[5m"}), "true", "unexpected word 'stray\\x1b[5m' (not the value of an option)", 2},
        {kArgs, "sed -i '1s/^r1/r\\x1b[1m1/' reads_2.txt",
         "warning: the read names of 1 line pair differ between the mapping files, the first on line 1: 'r1/1' in "
         "'reads_1.txt' and 'r\\x1b[1m1/2' in 'reads_2.txt'; are both files from the same run?",
         0},
    };
    for (const Case& c : cases) {
        Fixture fx;
        fx.sh(c.setup);
        RunResult r = runTool(c.args, fx.dir.path);
        EXPECT_EQ(r.status, c.status) << c.err;
        EXPECT_NE(r.err.find("quillon.estimate: " + c.err + "\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    }
    // The same in the other programs' messages.
    qtest::TempDir dir;
    RunResult r = qtest::runProgram(QUILLON_PRIOR_BIN, {"-o", "out.irm", "no\x1b[2Jrun"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quillon.prior: cannot open ratio file 'no\\x1b[2Jrun.ratio': No such file or directory\n");
    r = qtest::runProgram(QUILLON_DIFF_BIN, {"-o", "out", "--spread", "0.5", "--a", "a\x1b[2J", "--b", "b"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("a\\x1b[2J"), std::string::npos) << r.err;
}

TEST(HelpTexts, EveryProgramPrintsItsHelpAsWritten) {
    // The help of each program, built from its option table, byte for byte as tests/data/help
    // holds it (the texts as they were written by hand; quillon.estimate's usage line names -t).
    qtest::TempDir dir;
    for (const char* program : {"quillon.estimate", "quillon.events", "quillon.sam2map", "quillon.prior",
                                "quillon.table", "quillon.diff", "quillon.plot", "quillon.qc"}) {
        const std::string bin = std::string(QUILLON_BUILD_DIR) + "/" + program;
        if (!exists(bin)) continue;  // a program this build leaves out
        for (const char* flag : {"-h", "--help"}) {
            RunResult r = qtest::runProgram(bin, {flag}, dir.path);
            EXPECT_EQ(r.status, 0) << program;
            EXPECT_EQ(r.out, readFile(qtest::sourcePath(std::string("tests/data/help/") + program + ".txt"))) << program;
            EXPECT_EQ(r.err, "") << program;
        }
    }
}
