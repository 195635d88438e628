// End to end: the built tool run on small files in a fresh folder, its outputs compared exactly.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <regex>
#include <sstream>

#include "test_util.h"

using qtest::readFile;
using qtest::RunResult;
using qtest::runTool;
using qtest::Fixture;
using qtest::TempDir;
using qtest::writeFile;

namespace {

// Drives the command-line tool with good, bad and borderline arguments and checks its exit status,
// both output streams and the files it leaves. A test sets up a Fixture or an empty TempDir, in
// many cases varies the argument list kRun, and passes it to runTool with that folder, so relative
// names such as db.bed and hand.log belong there. Expected text comes from literals or from
// fx.expected, and the processor time is cut off before whole outputs are compared. Status 2 means
// a bad command line, 1 a run that failed on its input, and 0 success, even with warnings. Checks
// such as out[9] depend on the order in which the tool prints its lines.
const char* kUsage =
    "\tUsage:\n\t-s\tread_size\n\t-b\tIRM file\n\t-f\tFZM file\n\t-1\tmapping result 1\n\t-2\tmapping result 2\n"
    "\t-d\tTXdb database file\n\t-o\toutput prefix\n";


// Splits at newlines and drops them. A final newline adds no empty entry, so "a\nb\n" gives two
// lines and an empty text gives none, which is what the size checks below count on.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream s(text);
    for (std::string l; std::getline(s, l);) out.push_back(l);
    return out;
}

// Standard output without its last line, which reports the processor time; checks its form.
std::string withoutTime(const std::string& out) {
    // Searches from the end, so the last occurrence is the one cut, even if the same words came
    // earlier.
    size_t cut = out.rfind("Done! time used:");
    EXPECT_NE(cut, std::string::npos) << out;
    // EXPECT_NE records the failure but lets the function go on, and substr would throw if given
    // npos, so the text goes back whole.
    if (cut == std::string::npos) return out;
    // regex_match must cover the whole remainder, so this also fails if anything follows the time
    // line or its newline is missing.
    EXPECT_TRUE(std::regex_match(out.substr(cut), std::regex("Done! time used:[0-9.e+-]+ seconds\n"))) << out.substr(cut);
    return out.substr(0, cut);
}

// A complete, valid command line. Two things about its layout matter: options and values strictly
// alternate, which lets a test drop an option by stepping in twos, and the value of -o comes last,
// so that args.back() is the output prefix.
const std::vector<std::string> kRun = {"-d", "db.bed", "-f", "fzm.txt", "-1", "reads_1.txt", "-2", "reads_2.txt", "-o", "hand"};


// The names in a folder, sorted, so that a test can tell that a run created nothing.
std::string listing(const std::string& dir) {
    std::string out;
    std::vector<std::string> names;
    // A folder that cannot be opened yields an empty string, which differs from the ".\n..\n" of
    // an empty folder, so the two cannot be confused.
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) names.push_back(e->d_name);
        closedir(d);
    }
    // readdir promises no order, so two listings of an unchanged folder are comparable only once
    // sorted.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) out += n + "\n";
    return out;
}

}  // namespace

// Each case runs in a new folder and must end with status 2, the usage on standard output, one
// message on standard error and no new file.
TEST(CommandLine, BadCommandLinesPrintTheUsageAndWhatIsWrong) {
    const std::vector<std::string> all = kRun;
    // Appends to a command line that is already complete, so the only thing to complain about is
    // in the added words. Where an option is repeated, as in with({"-o", ""}), the later value is
    // the one judged.
    auto with = [&all](std::vector<std::string> extra) {
        std::vector<std::string> args = all;
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    // Drops an option together with its value: for "-f", the step at i = 2 is skipped and both
    // "-f" and "fzm.txt" are gone.
    auto without = [&all](const std::string& opt) {
        std::vector<std::string> args;
        for (size_t i = 0; i < all.size(); i += 2)
            if (all[i] != opt) args.insert(args.end(), {all[i], all[i + 1]});
        return args;
    };
    // The err text leaves out the program name in front and the newline behind, which the
    // comparison in the loop adds.
    struct Case {
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        // Requirements
        {{}, "missing options -d (event database), -f (FZM file), -1 (end-1 mapping file), -2 (end-2 mapping file), "
             "-o (output prefix)"},
        {without("-d"), "missing option -d (event database)"},
        {without("-f"), "missing option -f (FZM file)"},
        {without("-1"), "missing option -1 (end-1 mapping file)"},
        {without("-2"), "missing option -2 (end-2 mapping file)"},
        {without("-o"), "missing option -o (output prefix)"},
        {{"-d", "db.bed", "-1", "reads_1.txt"}, "missing options -f (FZM file), -2 (end-2 mapping file), -o (output prefix)"},
        // Read sizes: a whole number from 1 to 10000, nothing else
        {with({"-s", "0"}), "option -s (read size): '0' is not a whole number from 1 to 10000"},
        {with({"-s", "abc"}), "option -s (read size): 'abc' is not a whole number from 1 to 10000"},
        {with({"-s", "40bp"}), "option -s (read size): '40bp' is not a whole number from 1 to 10000"},
        {with({"-s", "-5"}), "option -s (read size): '-5' is not a whole number from 1 to 10000"},
        {with({"-s", "1000000"}), "option -s (read size): '1000000' is not a whole number from 1 to 10000"},
        {with({"--read-size=10001"}), "option -s (read size): '10001' is not a whole number from 1 to 10000"},
        {with({"-s", ""}), "option -s (read size): '' is not a whole number from 1 to 10000"},
        // Unknown options, options without their value, words that belong to no option
        {with({"-B", "irm.txt"}), "unknown option '-B'"},
        {with({"--cores", "4"}), "unknown option '--cores'"},
        {with({"--cores=4"}), "unknown option '--cores'"},
        {with({"--end", "x"}), "ambiguous option '--end' (--end1, --end2)"},
        {with({"--help=yes"}), "option --help takes no value"},
        {with({"-b"}), "option -b (IRM file) needs a value"},
        {with({"--irm"}), "option --irm needs a value"},
        {with({"-d", ""}), "option -d (event database) needs a value, not an empty word"},
        {with({"stray"}), "unexpected word 'stray' (not the value of an option)"},
        {with({"--", "irm.txt"}), "unexpected word 'irm.txt' (not the value of an option)"},
        // The first fault is the one reported.
        {with({"-x", "stray"}), "unknown option '-x'"},
        // Prefixes that name a folder, not files
        {with({"-o", "results/"}), "option -o (output prefix): 'results/' does not end in a file name (such as 'results/run')"},
        {with({"-o", ""}), "option -o (output prefix): '' does not end in a file name (such as 'run')"},
        {with({"-o", "results/.."}), "option -o (output prefix): 'results/..' does not end in a file name (such as 'results/../run')"},
    };
    for (const Case& c : cases) {
        Fixture fx;
        qtest::writeFile(fx.dir / "irm.txt", "header\n");
        // The folder exists before the run, so 'results/' and 'results/..' are refused for their
        // form and not because the folder is absent.
        ASSERT_EQ(system(("mkdir '" + fx.dir.path + "/results'").c_str()), 0);
        // Taken after irm.txt and results are made, so that only what the tool itself adds would
        // show as a difference.
        const std::string before = listing(fx.dir.path);
        RunResult r = runTool(c.args, fx.dir.path);
        SCOPED_TRACE(c.err);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, kUsage);
        EXPECT_EQ(r.err, std::string("quillon.estimate: ") + c.err + "\n");
        EXPECT_EQ(listing(fx.dir.path), before);  // nothing created
        // listing does not descend into subfolders, so the inside of results needs a check of its
        // own.
        EXPECT_EQ(listing(fx.dir / "results"), ".\n..\n");
    }
}

// Both options must work with no input files at all, and the help must start with the same line
// that --version prints alone.
TEST(CommandLine, HelpAndVersion) {
    TempDir dir;
    const std::string first = std::string("quillon.estimate ") + QUILLON_VERSION + "\n";
    // Help wins over a bad command line around it.
    for (std::vector<std::string> args : {std::vector<std::string>{"-h"}, {"--help"}, {"-x", "--help", "stray"}}) {
        RunResult r = runTool(args, dir.path);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.substr(0, first.size()), first);
        // Looks for separate pieces of the help instead of the full text, so other wording can
        // change without breaking the test, while each option, default and output file named here
        // must stay documented.
        for (const char* part : {"Usage: quillon.estimate -d TXDB -f FZM -1 READS_1 -2 READS_2 -o PREFIX [-s N] [-b IRM] [-t N] [--psi]\n",
                                 "  -d, --db TXDB ", "  -f, --fzm FZM ", "  -1, --end1 READS_1 ", "  -2, --end2 READS_2 ",
                                 "  -o, --out PREFIX ", "  -s, --read-size N ", "(default 36)", "  -b, --irm IRM ",
                                 "  -h, --help ", "      --version ", "      --psi ", "PREFIX.psi", "gzip, bzip2, xz or zstd", "PREFIX.ratio", "PREFIX.nums",
                                 "PREFIX.log", "Exit status:\n  0 ", "\n  1 ", "\n  2 "})
            EXPECT_NE(r.out.find(part), std::string::npos) << part;
    }
    RunResult v = runTool({"--version"}, dir.path);
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, first);
    // The folder began empty, so this shows that none of the four runs wrote a file.
    EXPECT_EQ(listing(dir.path), ".\n..\n");
}

// Gives the values first as separate words, then after '='. The second form also shortens
// --read-size to --read, which is accepted because it fits one option only, unlike --end. Passing
// 36 states the default, so the expected files of the plain run still apply.
TEST(CommandLine, LongOptionsAreTheShortOnes) {
    Fixture fx;
    const std::vector<std::string> args[] = {
        {"--db", "db.bed", "--fzm", "fzm.txt", "--end1", "reads_1.txt", "--end2", "reads_2.txt", "--out", "hand",
         "--read-size", "36"},
        {"--db=db.bed", "--fzm=fzm.txt", "--end1=reads_1.txt", "--end2=reads_2.txt", "--out=hand", "--read=36"},
    };
    for (const auto& a : args) {
        SCOPED_TRACE(a[0]);
        RunResult r = runTool(a, fx.dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(withoutTime(r.out), fx.expected("hand.stdout"));
        EXPECT_EQ(r.err, fx.expected("hand.stderr"));
        EXPECT_EQ(readFile(fx.dir / "hand.log"), fx.expected("hand.log"));
        EXPECT_EQ(readFile(fx.dir / "hand.ratio"), fx.expected("hand.ratio"));
        EXPECT_EQ(readFile(fx.dir / "hand.nums"), fx.expected("hand.nums"));
    }
    writeFile(fx.dir / "irm.txt", "CA\tAD\tAA\tIR\tCS\n");
    RunResult r = runTool({"--db", "db.bed", "--fzm", "fzm.txt", "--end1", "reads_1.txt", "--end2", "reads_2.txt", "--out",
                           "hand", "--irm", "irm.txt"},
                          fx.dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    // Index 5 is the sixth line of the log, where the prior file is named as it was given.
    EXPECT_EQ(lines(readFile(fx.dir / "hand.log"))[5], "#IRM_file_name:\tirm.txt");
}

TEST(EndToEnd, HandCheckedRun) {
    // Counts, totals and pairs of these ten read pairs were derived by hand from the reads.
    Fixture fx;
    RunResult r = runTool(kRun, fx.dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(withoutTime(r.out), fx.expected("hand.stdout"));
    EXPECT_EQ(r.err, fx.expected("hand.stderr"));
    EXPECT_EQ(readFile(fx.dir / "hand.log"), fx.expected("hand.log"));
    EXPECT_EQ(readFile(fx.dir / "hand.nums"), fx.expected("hand.nums"));
    EXPECT_EQ(readFile(fx.dir / "hand.ratio"), fx.expected("hand.ratio"));
}

// A prior file that holds no entries is accepted: it is named and read, yet the ratios stay those
// of a run without -b.
TEST(EndToEnd, HeaderWithPriorFile) {
    Fixture fx;
    writeFile(fx.dir / "irm.txt", "CA\tAD\tAA\tIR\tCS\n");  // a header only: no prior in force
    std::vector<std::string> args = kRun;
    args.insert(args.end(), {"-b", "irm.txt"});
    RunResult r = runTool(args, fx.dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out = lines(r.out);
    // Stops here if the output is short, since the indexes below would otherwise reach past the
    // end.
    ASSERT_GE(out.size(), 13u);
    EXPECT_EQ(out[8], "Inclusion ratio distn. file:\tirm.txt");
    EXPECT_EQ(out[9], "Reading database file...");
    // The prior file is read between the database and the fragment sizes.
    EXPECT_EQ(out[10], "Reading inclusion ratio distn. file...");
    EXPECT_EQ(out[11], "Reading fragment size distn. file...");
    EXPECT_EQ(lines(readFile(fx.dir / "hand.log"))[5], "#IRM_file_name:\tirm.txt");
    EXPECT_EQ(readFile(fx.dir / "hand.ratio"), fx.expected("hand.ratio"));  // MAP stays 0
}

TEST(EndToEnd, EventsWithoutAUsablePriorAreReported) {
    // Three columns of 1000 entries: CA_1 finds its prior, CS_2 finds an empty column.
    Fixture fx;
    std::string irm = "CA\tAD\tAA\n";
    // Builds rows of "1\t1\t1" except at i = 500, which becomes "9\t1\t1", so only the CA column
    // has a peak. No column is headed CS, which leaves CS_2 without a prior.
    for (int i = 0; i < 1000; ++i) irm += (i == 500 ? "9" : "1") + std::string("\t1\t1\n");
    writeFile(fx.dir / "irm.txt", irm);
    std::vector<std::string> args = kRun;
    args.insert(args.end(), {"-b", "irm.txt"});
    RunResult r = runTool(args, fx.dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    // The warning comes after the usual messages and leaves the exit status at 0.
    EXPECT_EQ(r.err, fx.expected("hand.stderr") +
                         "quillon.estimate: warning: 1 event had no usable prior; its ratio with prior is 0 "
                         "(type codes: 'CS' 1)\n");
    std::vector<std::string> ratio = lines(readFile(fx.dir / "hand.ratio"));
    ASSERT_EQ(ratio.size(), 2u);
    // The prior peaks at entry 500, which grid point 501 reads; it outweighs the few reads.
    EXPECT_EQ(ratio[0].substr(0, 18), "CA_1\t0.5950\t0.5010");
    // Without a usable prior only the second ratio drops to 0; the first is still estimated from
    // the reads.
    EXPECT_EQ(ratio[1].substr(0, 18), "CS_2\t0.4390\t0.0000");
}

// Checks how repeated, attached and zero-padded values are resolved, through what the tool reports
// on standard output and in the log. The number is reported and not the word typed: "036" shows as
// 36.
TEST(EndToEnd, OptionValuesAsGiven) {
    Fixture fx;
    // The same database under a second name, so the run succeeds either way and the reported name
    // tells which -d was used.
    writeFile(fx.dir / "other.bed", readFile(fx.dir / "db.bed"));
    struct Case {
        std::vector<std::string> extra;
        const char* read_size;  // as printed and logged
        const char* db;
    } cases[] = {
        {{"-s40", "-d", "db.bed"}, "40", "db.bed"},         // a value attached to its letter
        {{"-s", "50", "-s", "40"}, "40", "db.bed"},         // the last one counts
        {{"-s", "036", "-d", "db.bed"}, "36", "db.bed"},    // leading zeros
        {{"-d", "other.bed", "-s", "1"}, "1", "other.bed"},  // the last -d counts
        {{"-s", "10000", "-d", "db.bed"}, "10000", "db.bed"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = kRun;
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        RunResult r = runTool(args, fx.dir.path);
        // Reads the first two added words, so a new case needs at least two in extra.
        SCOPED_TRACE(c.extra[0] + " " + c.extra[1]);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> out = lines(r.out), log = lines(readFile(fx.dir / "hand.log"));
        EXPECT_EQ(out[2], std::string("Read size:\t") + c.read_size);
        EXPECT_EQ(log[0], std::string("#read_size:\t") + c.read_size);
        EXPECT_EQ(out[3], std::string("Database:\t") + c.db);
        EXPECT_EQ(log[1], std::string("#dbfile_name:\t") + c.db);
    }
}

TEST(EndToEnd, PrefixWithAFolder) {
    Fixture fx;
    ASSERT_EQ(system(("mkdir '" + fx.dir.path + "/results'").c_str()), 0);
    std::vector<std::string> args = kRun;
    // Replaces "hand", the value of -o at the end of kRun.
    args.back() = "results/runA";
    RunResult r = runTool(args, fx.dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.out)[0], "Log file name:\tresults/runA.log");
    EXPECT_EQ(lines(r.out)[5], "Output file prefix:\tresults/runA");
    EXPECT_EQ(readFile(fx.dir / "results/runA.nums"), fx.expected("hand.nums"));
    for (const char* ext : {".log", ".ratio"}) EXPECT_TRUE(qtest::exists(fx.dir / ("results/runA" + std::string(ext))));
}

// Bad input found while reading is a failed run, with status 1, and not a usage error: the header
// lines already printed stay, but no output file does.
TEST(EndToEnd, MalformedDatabaseLineStopsAfterTheHeader) {
    Fixture fx;
    // The old text is read in full before the file is rewritten. The added line has only four
    // columns, so the strand column required of a long form is absent.
    writeFile(fx.dir / "db.bed", readFile(fx.dir / "db.bed") + "chr3\t1\t2\tBAD[L]\n");
    RunResult r = runTool(kRun, fx.dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quillon.estimate: database file 'db.bed', line 6: long-form line has no column 6 (strand) (error5)\n");
    std::vector<std::string> out = lines(r.out);
    // Exactly eleven lines: nine of header, the reading step and the error code, so nothing is
    // printed after the failure.
    ASSERT_EQ(out.size(), 11u) << r.out;
    EXPECT_EQ(out[9], "Reading database file...");
    EXPECT_EQ(out[10], "error5");
    EXPECT_FALSE(qtest::exists(fx.dir / "hand.log"));  // a failed run leaves none of its files
    EXPECT_FALSE(qtest::exists(fx.dir / "hand.ratio"));
    EXPECT_FALSE(qtest::exists(fx.dir / "hand.nums"));
}

TEST(EndToEnd, SimulatedExampleRecoversTheTrueRatios) {
    // The bundled example was simulated with known ratios. Events with many pairs must come out
    // close to them: swapped forms, a wrong mirror or a wrong fragment length would not.
    TempDir dir;
    const std::string data = qtest::sourcePath("example/data/");
    // The inputs are named by their path in the source tree, while the prefix "sim" is relative,
    // so the results land in the temporary folder.
    RunResult r = runTool({"-d", data + "txdb.bed", "-f", data + "fzm.txt", "-b", data + "irm.txt", "-1",
                           data + "reads_1.txt", "-2", data + "reads_2.txt", "-o", "sim"},
                          dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::pair<double, int>> truth;
    std::vector<std::string> t = lines(readFile(data + "truth.tsv"));
    // Starts at 1 to skip the heading row of the truth table.
    for (size_t i = 1; i < t.size(); ++i) {
        std::istringstream f(t[i]);
        std::string name;
        double psi;
        int pairs;
        f >> name >> psi >> pairs;
        truth[name] = {psi, pairs};
    }
    std::vector<double> errors;
    for (const std::string& line : lines(readFile(dir / "sim.ratio"))) {
        std::istringstream f(line);
        std::string name;
        double ml, map;
        f >> name >> ml >> map;
        // Must come before the lookups below: operator[] would insert an unknown name with 0
        // pairs, which would then be skipped as too small and would also raise truth.size().
        ASSERT_TRUE(truth.count(name)) << name;
        // Events with few pairs scatter too widely to judge: one with 99 pairs is passed over, one
        // with 100 counts.
        if (truth[name].second < 100) continue;
        // Compares the ratio estimated without the prior, although the run was given one; the
        // third column is read but not judged.
        errors.push_back(std::fabs(ml - truth[name].first));
    }
    EXPECT_EQ(lines(readFile(dir / "sim.ratio")).size(), truth.size());
    // Keeps the two limits meaningful, and guards the index and back() below, which need a list
    // that is not empty.
    ASSERT_GE(errors.size(), 20u);
    std::sort(errors.begin(), errors.end());
    // After sorting, the middle element serves as the median; of 20 errors it is index 10, the
    // upper of the two middle ones. The looser limit on the last element catches a single event
    // that is far off, which a median would hide.
    EXPECT_LT(errors[errors.size() / 2], 0.04) << "median error";
    EXPECT_LT(errors.back(), 0.15) << "largest error";
}
