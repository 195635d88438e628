// End to end: inputs that read well but do not fit together. A run that could count nothing
// stops with status 1 before its totals; otherwise each misfit gives one warning line on
// standard error and the run goes on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.h"

using qtest::exists;
using qtest::readFile;
using qtest::RunResult;
using qtest::runTool;
using qtest::TempDir;
using qtest::writeFile;

namespace {

// Six sound read pairs (tests/data/checks) on the two events of the hand-made database and its
// fragment table (tests/data/e2e): every hit names an event, the mates' names agree (as "p1/1"
// and "p1/2", "p2" and "p2", "p5/1" and "p5 2:N:0"), every sequence has the 36 bases of the
// default read size, and both files have six lines.
struct Sound {
    TempDir dir;
    Sound() {
        for (const char* f : {"db.bed", "fzm.txt"})
            writeFile(dir / f, readFile(qtest::sourcePath(std::string("tests/data/e2e/") + f)));
        for (const char* f : {"reads_1.txt", "reads_2.txt"})
            writeFile(dir / f, readFile(qtest::sourcePath(std::string("tests/data/checks/") + f)));
    }
    void sh(const std::string& command) const {
        EXPECT_EQ(system(("cd '" + dir.path + "' && " + command).c_str()), 0) << command;
    }
};

const std::vector<std::string> kArgs = {"-d", "db.bed", "-f", "fzm.txt", "-1", "reads_1.txt", "-2", "reads_2.txt", "-o", "run"};

std::vector<std::string> withArgs(std::vector<std::string> extra) {
    std::vector<std::string> args = kArgs;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

std::string withoutTime(const std::string& out) { return out.substr(0, out.rfind("Done! time used:")); }

// Standard output from the phases on, without the header that names the files.
std::string phases(const std::string& out) {
    const size_t from = out.find("Reading database file...");
    return withoutTime(out.substr(from == std::string::npos ? 0 : from));
}

std::string prefixed(const std::vector<std::string>& lines, const char* kind) {
    std::string out;
    for (const std::string& l : lines) out += std::string("quillon.estimate: ") + kind + l + "\n";
    return out;
}

struct Outputs {
    RunResult r;
    std::string log, ratio, nums;
};

Outputs runIn(const Sound& s, const std::vector<std::string>& args) {
    Outputs o;
    o.r = runTool(args, s.dir.path);
    o.log = readFile(s.dir / "run.log");
    o.ratio = readFile(s.dir / "run.ratio");
    o.nums = readFile(s.dir / "run.nums");
    return o;
}

Outputs soundRun() {
    Sound s;
    Outputs o = runIn(s, kArgs);
    EXPECT_EQ(o.r.status, 0);
    EXPECT_EQ(o.r.err, "");  // the fixture itself gives no warning
    return o;
}

std::string field(const std::string& line, int n) {
    size_t from = 0;
    for (int i = 0; i < n; ++i) from = line.find('\t', from) + 1;
    return line.substr(from, line.find('\t', from) - from);
}

}  // namespace

TEST(InputChecks, MisfitsThatStopTheRun) {
    struct Case {
        const char* setup;
        std::vector<std::string> args;
        const char* err;
        const char* last_out;  // the last line of standard output
    } cases[] = {
        // Mapping files aligned against another database: not one hit names an event of -d.
        {"sed 's/CA_1/CA_9/; s/CS_2/CS_8/' db.bed > other.bed", withArgs({"-d", "other.bed"}),
         "no hit of the end-1 mapping file 'reads_1.txt' and the end-2 mapping file 'reads_2.txt' names an event of "
         "the database file 'other.bed' (the first names 'CA_1'); were the reads aligned to the forms of another "
         "database?",
         "Reading reads from both ends...."},
        // Files with usable lines but no hit at all, such as alignments in another format.
        {"printf 'p1\\tACGT\\t0\\t100\\t60\\n' > sam_1.txt && cp sam_1.txt sam_2.txt",
         withArgs({"-1", "sam_1.txt", "-2", "sam_2.txt"}),
         "no line of the end-1 mapping file 'sam_1.txt' and the end-2 mapping file 'sam_2.txt' holds a hit (such as "
         "form/CA_1[L]:10F0 in its fourth field); are they mapping files?",
         "Reading reads from both ends...."},
        // Another file given as the database: no long-form line.
        {"true", withArgs({"-d", "fzm.txt"}),
         "database file 'fzm.txt' holds no long-form line (none of its lines holds \"[L]\"); is it an event database?",
         "Reading database file..."},
        {"printf '# only a comment\\nchr1\\t1\\t2\\tE[S]\\n' > short.bed", withArgs({"-d", "short.bed"}),
         "database file 'short.bed' holds no long-form line (none of its lines holds \"[L]\"); is it an event database?",
         "Reading database file..."},
        {": > empty.bed", withArgs({"-d", "empty.bed"}),
         "database file 'empty.bed' holds no long-form line (it is empty); is it an event database?",
         "Reading database file..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        Sound s;
        s.sh(c.setup);
        RunResult r = runTool(c.args, s.dir.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("quillon.estimate: ") + c.err + "\n");
        // Standard output as far as the run got; none of the run's files.
        const std::string last = std::string(c.last_out) + "\n";
        EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), last.size())), last) << r.out;
        EXPECT_EQ(r.out.find("Total read number"), std::string::npos);
        EXPECT_FALSE(exists(s.dir / "run.log"));
        EXPECT_FALSE(exists(s.dir / "run.ratio"));
        EXPECT_FALSE(exists(s.dir / "run.nums"));
    }
}

TEST(InputChecks, MisfitsThatAreWarnedOf) {
    const Outputs sound = soundRun();
    struct Case {
        const char* what;
        const char* setup;
        std::vector<std::string> args;
        std::vector<std::string> warnings;
        bool same_results;  // the results, the totals and the phases on standard output as in the sound run
    } cases[] = {
        {"hits on events the database lacks",
         "sed -i '1s/$/,form\\/XX_1[L]:5F0,form\\/XX_1[S]:5F0/' reads_1.txt && "
         "sed -i '4s/NM$/3\\tform\\/YY_2[S]:3F0,form\\/ZZ_3[L]:4F0,form\\/WW_4[L]:1F0/' reads_2.txt",
         kArgs,
         {"5 hits named events that the database file 'db.bed' does not hold and were not counted (4 names: 'XX_1', "
          "'YY_2', 'ZZ_3', ...)"},
         true},
        {"mates of another run",
         "sed -i '2s/^p2/q2/; 6s/^p6/q6/' reads_2.txt", kArgs,
         {"the read names of 2 line pairs differ between the mapping files, the first on line 2: 'p2' in "
          "'reads_1.txt' and 'q2' in 'reads_2.txt'; are both files from the same run?"},
         true},
        {"one file for both ends", "true", withArgs({"-2", "reads_1.txt"}),
         {"the end-1 mapping file 'reads_1.txt' and the end-2 mapping file 'reads_1.txt' are the same file; every "
          "read pair is then one end twice"},
         false},
        {"one file for both ends, through a link", "ln -s reads_1.txt link.txt", withArgs({"-2", "link.txt"}),
         {"the end-1 mapping file 'reads_1.txt' and the end-2 mapping file 'link.txt' are the same file; every read "
          "pair is then one end twice"},
         false},
        {"mapping files without a line", ": > e_1.txt && : > e_2.txt", withArgs({"-1", "e_1.txt", "-2", "e_2.txt"}),
         {"end-1 mapping file 'e_1.txt' has no line", "end-2 mapping file 'e_2.txt' has no line"}, false},
        {"an end-1 file without a line", ": > e_1.txt", withArgs({"-1", "e_1.txt"}),
         {"end-2 mapping file 'reads_2.txt' has 6 lines and end-1 mapping file 'e_1.txt' has 0; the 6 extra end-2 "
          "lines were ignored",
          "end-1 mapping file 'e_1.txt' has no line"},
         false},
        {"a read size longer than every form", "true", withArgs({"-s", "300"}),
         {"the read size (-s) is 300, longer than every long form of the database (the longest has 230 bases)",
          "5 placements of read pairs had a fragment longer than their form; the pair was taken as not lying on that "
          "form",
          "the read size (-s) is 300, but the reads of the mapping files are 36 bases long (9 of the first 9 usable "
          "lines); is -s right?"},
         false},
        {"a read size unlike the reads", "true", withArgs({"-s", "50"}),
         {"the read size (-s) is 50, but the reads of the mapping files are 36 bases long (9 of the first 9 usable "
          "lines); is -s right?"},
         false},
        {"reads of 50 bases with the default read size",
         "sed -i 's/\\t\\([ACGT]\\{36\\}\\)\\t/\\t\\1ACGTACGTACGTAC\\t/' reads_1.txt reads_2.txt && "
         "sed -i '1s/\\t[ACGT]*/\\tACGT/' reads_2.txt",
         kArgs,
         {"the read size (-s) is 36, but the reads of the mapping files are 50 bases long (8 of the first 9 usable "
          "lines); is -s right?"},
         true},
        {"an FZM file without its header", "tail -n +2 fzm.txt > nohead.txt", withArgs({"-f", "nohead.txt"}),
         {"FZM file 'nohead.txt' begins with a number, but its first line is a header and is not read; a file "
          "without a header is read one base off"},
         false},
        {"a prior file given as the FZM file",
         "(printf '#psi\\tCA\\tAD\\tAA\\tIR\\tCS\\n'; for i in $(seq 1000); do printf '1\\t1\\t1\\t1\\t1\\n'; done) > irm.txt",
         withArgs({"-f", "irm.txt"}),
         {"the probabilities of FZM file 'irm.txt' sum to 1000, not 1; is it a fragment-size distribution?"}, false},
        {"an FZM file that sums to a half", "sed -i 's/0.004/0.002/' fzm.txt", kArgs,
         {"the probabilities of FZM file 'fzm.txt' sum to 0.5, not 1; is it a fragment-size distribution?"}, false},
        // Cut off at its tail, a distribution may sum to a little less than 1.
        {"an FZM file that sums to 0.904", "head -n 277 fzm.txt > cut.txt", withArgs({"-f", "cut.txt"}), {}, true},
        {"an FZM file that sums to 0.896", "head -n 275 fzm.txt > cut.txt", withArgs({"-f", "cut.txt"}),
         {"the probabilities of FZM file 'cut.txt' sum to 0.896, not 1; is it a fragment-size distribution?"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sound s;
        s.sh(c.setup);
        Outputs o = runIn(s, c.args);
        EXPECT_EQ(o.r.status, 0);
        EXPECT_EQ(o.r.err, prefixed(c.warnings, "warning: "));
        EXPECT_TRUE(exists(s.dir / "run.ratio") && exists(s.dir / "run.nums"));
        if (!c.same_results) continue;
        EXPECT_EQ(phases(o.r.out), phases(sound.r.out));
        EXPECT_EQ(o.ratio, sound.ratio);
        EXPECT_EQ(o.nums, sound.nums);
        EXPECT_EQ(o.log.substr(o.log.find("#total")), sound.log.substr(sound.log.find("#total")));
    }
}

TEST(InputChecks, FragmentLongerThanItsForm) {
    // Pair p7's fragment (36 + 145 = 181 bases) is longer than the short form of CA_1 (180), p8's
    // (180) just fits. p7 cannot lie on its only form: its term is 0 and the penalty it gets
    // moves no grid point, so CA_1 keeps the ratio of the sound run; a valid short-form pair
    // such as p8 moves it.
    const Outputs sound = soundRun();
    const std::string seq(36, 'A');
    struct Case {
        std::vector<const char*> pairs;  // end-1 hit, end-2 hit
        std::vector<std::string> warnings;
        bool same_ratio;
    } cases[] = {
        {{"p7", "form/CA_1[S]:5F0", "form/CA_1[S]:150R0"},
         {"1 placement of read pairs had a fragment longer than its form; the pair was taken as not lying on that form"},
         true},
        {{"p8", "form/CA_1[S]:5F0", "form/CA_1[S]:149R0"}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pairs[0]);
        Sound s;
        writeFile(s.dir / "reads_1.txt", readFile(s.dir / "reads_1.txt") + c.pairs[0] + "/1\t" + seq + "\t1\t" + c.pairs[1] + "\n");
        writeFile(s.dir / "reads_2.txt", readFile(s.dir / "reads_2.txt") + c.pairs[0] + "/2\t" + seq + "\t1\t" + c.pairs[2] + "\n");
        Outputs o = runIn(s, kArgs);
        EXPECT_EQ(o.r.status, 0);
        EXPECT_EQ(o.r.err, prefixed(c.warnings, "warning: "));
        EXPECT_NE(o.r.out.find("Paired reads used:\t10\n"), std::string::npos) << o.r.out;
        EXPECT_NE(o.nums, sound.nums);  // the pair's ends are counted either way
        EXPECT_EQ(field(o.ratio, 1) == field(sound.ratio, 1), c.same_ratio) << o.ratio;
        EXPECT_EQ(o.ratio.substr(o.ratio.find("\nCS_2")), sound.ratio.substr(sound.ratio.find("\nCS_2")));
    }
}

TEST(InputChecks, CarriageReturnsBeforeLineFeeds) {
    // Every input written with CR LF line ends reads as it does with LF: the same results and no
    // warning more, although the unusable lines then end in "NM\r".
    qtest::Fixture fx;
    std::string irm = "CA\tAD\tAA\tIR\tCS\n";
    for (int i = 0; i <= 1000; ++i) irm += std::to_string(1 + i % 7) + "\t1\t2\t3\t4\n";
    writeFile(fx.dir / "irm.txt", irm);
    const std::vector<std::string> args = {"-d", "db.bed", "-f", "fzm.txt", "-b", "irm.txt", "-1", "reads_1.txt",
                                           "-2", "reads_2.txt", "-o", "hand"};
    RunResult lf = runTool(args, fx.dir.path);
    ASSERT_EQ(lf.status, 0) << lf.err;
    const std::string ratio = readFile(fx.dir / "hand.ratio"), nums = readFile(fx.dir / "hand.nums"),
                      log = readFile(fx.dir / "hand.log");
    fx.sh("rm hand.* && sed -i 's/$/\\r/' db.bed fzm.txt irm.txt reads_1.txt reads_2.txt");
    ASSERT_NE(readFile(fx.dir / "reads_1.txt").find("NM\r\n"), std::string::npos);
    RunResult crlf = runTool(args, fx.dir.path);
    ASSERT_EQ(crlf.status, 0) << crlf.err;
    EXPECT_EQ(crlf.err, lf.err);
    EXPECT_EQ(withoutTime(crlf.out), withoutTime(lf.out));
    EXPECT_EQ(readFile(fx.dir / "hand.ratio"), ratio);
    EXPECT_EQ(readFile(fx.dir / "hand.nums"), nums);
    EXPECT_EQ(readFile(fx.dir / "hand.log"), log);
}
