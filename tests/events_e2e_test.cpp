// End to end: quillon.events run on small annotations (and genomes), its files compared exactly
// with files worked out by hand; runs that cannot do their job fail and leave nothing behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#ifdef QUILLON_EVENTS_GENOME
#include <htslib/bgzf.h>
#endif

#include "test_util.h"

using qtest::exists;
using qtest::readFile;
using qtest::RunResult;
using qtest::TempDir;
using qtest::writeFile;

namespace {

// Fixtures are read from the source tree, not the test's working directory, so a test has to copy
// what it needs into its own TempDir before the program can open it.
std::string data(const std::string& name) { return readFile(qtest::sourcePath("tests/data/events/" + name)); }
std::string expected(const std::string& name) { return data("expected/" + name); }

// Runs the program with the TempDir as its directory, so relative arguments name files there and
// appear unchanged in error messages. `input` names a file in that directory for runs that read
// the annotation as "-"; an empty `input` passes on an empty path.
RunResult events(const std::vector<std::string>& args, const TempDir& dir, const std::string& input = "") {
    return qtest::runProgram(QUILLON_EVENTS_BIN, args, dir.path, {}, input.empty() ? "" : dir / input);
}

// The `cd` happens in the child shell, so the test's own working directory stays put. ASSERT_EQ
// returns from this helper alone: after a failed command the calling test carries on with its next
// statement.
void sh(const TempDir& dir, const std::string& command) {
    ASSERT_EQ(system(("cd '" + dir.path + "' && " + command).c_str()), 0) << command;
}

// Collects the bare names of the entries, subdirectories and links included, without descending.
// The tests compare whole sets, so a stray temporary file fails them just as a missing output
// does. A path that cannot be opened gives an empty set.
std::set<std::string> listing(const std::string& path) {
    std::set<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

// The callers are the genome tests, which are compiled under QUILLON_EVENTS_GENOME; without the
// attribute a build lacking it would warn about an unused function.
[[maybe_unused]] bool haveTool(const char* name) { return system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0; }

// Asks the program itself for its usage text, so that tests can demand the same text elsewhere
// without keeping a copy of it.
std::string usage() {
    TempDir dir;
    return events({"--help"}, dir).out;
}

}  // namespace

TEST(EventsRun, HandMadeAnnotationsGiveTheLinesWorkedOutForThem) {
    // `out` is the summary line on standard output, where even the singular "1 gene" and "1 event"
    // are checked. The flank option is tried both as `-l 50` and as `--max-flank=0`, where 0 means
    // no limit.
    struct Case {
        const char* input;
        std::vector<std::string> options;
        const char* bed;
        const char* table;  // nullptr: not compared
        const char* out;
    } cases[] = {
        {"types.gtf", {}, "types.bed", "types.events.tsv", "8 events (CA 2, AD 2, AA 2, IR 2) from 16 transcripts of 8 genes\n"},
        {"isoforms.gtf", {}, "isoforms.bed", "isoforms.events.tsv", "3 events (CA 1, AD 1, AA 0, IR 1) from 3 transcripts of 1 gene\n"},
        {"isoforms.gtf", {"-l", "50"}, "isoforms_flank50.bed", nullptr, "3 events (CA 1, AD 1, AA 0, IR 1) from 3 transcripts of 1 gene\n"},
        {"dup.gtf", {"--max-flank=0"}, "dup.bed", "dup.events.tsv", "1 event (CA 1, AD 0, AA 0, IR 0) from 5 transcripts of 2 genes\n"},
    };
    for (const Case& c : cases) {
        // A fresh directory for each case keeps the exact listing below meaningful: nothing of an
        // earlier case can be in it.
        TempDir dir;
        writeFile(dir / c.input, data(c.input));
        std::vector<std::string> args = c.options;
        // The case's own options come first, so the third case runs `-l 50 -o out isoforms.gtf`.
        args.insert(args.end(), {"-o", "out", c.input});
        RunResult r = events(args, dir);
        EXPECT_EQ(r.status, 0) << c.input << r.err;
        EXPECT_EQ(r.err, "") << c.input;
        EXPECT_EQ(r.out, c.out) << c.input;
        EXPECT_EQ(readFile(dir / "out.bed"), expected(c.bed)) << c.input;
        if (c.table) {
            EXPECT_EQ(readFile(dir / "out.events.tsv"), expected(c.table)) << c.input;
        }
        // Besides the input, exactly the two files made from the prefix may remain.
        EXPECT_EQ(listing(dir.path), (std::set<std::string>{c.input, "out.bed", "out.events.tsv"})) << c.input;
    }
}

// One annotation is offered in many wrappings, and each must give byte for byte the files expected
// of types.gtf, so neither the format nor the compression nor the number of threads may show in
// names, order or coordinates.
TEST(EventsRun, GtfGff3CompressedPipedAndThreadedInputsGiveTheSameFiles) {
    TempDir dir;
    writeFile(dir / "types.gtf", data("types.gtf"));
    writeFile(dir / "types.gff3", data("types.gff3"));
    sh(dir, "gzip -c types.gtf > gtf.gz && gzip -c types.gff3 > gff3.gz && sed 's/$/\\r/' types.gtf > crlf.gtf && "
            "head -40 types.gtf | gzip -c > two.gz && tail -n +41 types.gtf | gzip -c >> two.gz && mkdir sub && "
            "xz -c types.gff3 > gff3.xz && zstd -q -c types.gtf > gtf.zst");
    // A non-empty `input` goes with the argument "-" and is fed through standard input, once plain
    // and once gzipped, where no file name can hint at the compression. The last case puts options
    // after the annotation and joins the prefix to `-o`.
    struct Case {
        std::vector<std::string> args;
        const char* input;
    } cases[] = {
        {{"-o", "sub/a", "types.gff3"}, ""},
        {{"-o", "sub/a", "gtf.gz"}, ""},
        {{"-o", "sub/a", "gff3.gz"}, ""},
        {{"-o", "sub/a", "crlf.gtf"}, ""},
        {{"-o", "sub/a", "two.gz"}, ""},
        {{"-o", "sub/a", "gff3.xz"}, ""},
        {{"-o", "sub/a", "gtf.zst"}, ""},
        {{"-o", "sub/a", "-"}, "types.gff3"},
        {{"-o", "sub/a", "-"}, "gtf.gz"},
        {{"-t", "3", "-o", "sub/a", "types.gtf"}, ""},
        {{"types.gtf", "--threads", "16", "-osub/a"}, ""},
    };
    for (const Case& c : cases) {
        const std::string what = c.args.back() + " " + c.input;
        RunResult r = events(c.args, dir, c.input);
        EXPECT_EQ(r.status, 0) << what << r.err;
        EXPECT_EQ(r.err, "") << what;
        EXPECT_EQ(readFile(dir / "sub/a.bed"), expected("types.bed")) << what;
        EXPECT_EQ(readFile(dir / "sub/a.events.tsv"), expected("types.events.tsv")) << what;
        // The outputs go to a subdirectory of their own, so this listing need not name all the
        // input variants.
        EXPECT_EQ(listing(dir / "sub"), (std::set<std::string>{"a.bed", "a.events.tsv"})) << what;
        // Removing the outputs keeps the next case from passing on files this one left. `rm` also
        // fails if either is absent.
        sh(dir, "rm sub/a.bed sub/a.events.tsv");
    }
}

// Feeds the BED written by one program to the other and compares the events it reports with the
// table written beside that BED, so a disagreement between the two on columns or coordinates shows
// here.
TEST(EventsRun, EstimateReadsTheDatabaseAsTheTableDescribesIt) {
    TempDir dir;
    writeFile(dir / "types.gtf", data("types.gtf"));
    ASSERT_EQ(events({"-o", "db", "types.gtf"}, dir).status, 0);
    writeFile(dir / "fzm.txt", "#fragment length probability\n0\n0.5\n0.5\n");
    // The read files are empty: what is compared is how the events are described, which does not
    // depend on any reads.
    writeFile(dir / "none_1.txt", "");
    writeFile(dir / "none_2.txt", "");
    RunResult r = qtest::runTool({"-d", "db.bed", "-f", "fzm.txt", "-1", "none_1.txt", "-2", "none_2.txt", "-o", "est"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    // Each ratio line names the event, its sequence, the three blocks and the strand of the table.
    std::istringstream table(readFile(dir / "db.events.tsv")), ratio(readFile(dir / "est.ratio"));
    std::string t, q;
    // Drops the table's header. The ratio file has none to drop, so its first line pairs with the
    // first event.
    std::getline(table, t);
    size_t n = 0;
    while (std::getline(table, t)) {
        // The files are walked in step, so the events must come in the same order in both. A ratio
        // file that ends early stops the test before `g` is indexed.
        ASSERT_TRUE(std::getline(ratio, q));
        std::vector<std::string> f, g;
        // Each pass appends an empty string and reads the next field into it. The final read fails
        // and leaves one empty string at the end, so a row of 14 columns gives 15 entries; the
        // indexes used below stay within the real columns.
        for (std::istringstream s(t); std::getline(s, f.emplace_back(), '\t');) {}
        for (std::istringstream s(q); std::getline(s, g.emplace_back(), '\t');) {}
        EXPECT_EQ(g[0], f[0]);
        EXPECT_EQ(g[3], f[4]);
        // The table keeps block starts and ends in separate columns, while the ratio file joins
        // them. A row with 100, 200, 200, 300, 300, 400 in columns 6 to 11 must appear as
        // "100,200", "200,300" and "300,400".
        EXPECT_EQ(g[4], f[6] + "," + f[7]);
        EXPECT_EQ(g[5], f[8] + "," + f[9]);
        EXPECT_EQ(g[6], f[10] + "," + f[11]);
        EXPECT_EQ(g[7], f[5]);
        ++n;
    }
    // Guards against a loop that compared nothing: types.gtf gives 8 events.
    EXPECT_EQ(n, 8u);
    // The ratio file must hold no line beyond those of the table.
    EXPECT_FALSE(std::getline(ratio, q));
}

TEST(EventsRun, WarningsCountTheTranscriptsLeftOut) {
    TempDir dir;
    // S has exons 101-200 and 301-400, and L covers 101-400, so L retains the intron of S. O1's
    // exons share 151-200, O2 has the same exon twice, which also counts as overlap, and U has
    // strand '.'. Only S and L can form an event.
    writeFile(dir / "a.gtf",
              "c\ts\texon\t101\t200\t.\t+\t.\tgene_id \"G\"; transcript_id \"S\";\n"
              "c\ts\texon\t301\t400\t.\t+\t.\tgene_id \"G\"; transcript_id \"S\";\n"
              "c\ts\texon\t101\t400\t.\t+\t.\tgene_id \"G\"; transcript_id \"L\";\n"
              "c\ts\texon\t101\t200\t.\t+\t.\tgene_id \"G\"; transcript_id \"O1\";\n"
              "c\ts\texon\t151\t400\t.\t+\t.\tgene_id \"G\"; transcript_id \"O1\";\n"
              "c\ts\texon\t101\t400\t.\t+\t.\tgene_id \"G\"; transcript_id \"O2\";\n"
              "c\ts\texon\t101\t400\t.\t+\t.\tgene_id \"G\"; transcript_id \"O2\";\n"
              "c\ts\texon\t101\t400\t.\t.\t.\tgene_id \"G\"; transcript_id \"U\";\n");
    RunResult r = events({"-o", "out", "a.gtf"}, dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "quillon.events: warning: 2 transcripts have exons that overlap (the first: 'O1', line 4); they give no events\n"
              "quillon.events: warning: 1 transcript has no strand (the first: 'U', line 8); it gives no events\n");
    // The summary counts the transcripts read, including the three left out: S, L, O1, O2 and U
    // make 5.
    EXPECT_EQ(r.out, "1 event (CA 0, AD 0, AA 0, IR 1) from 5 transcripts of 1 gene\n");
    // The header is cut from another expected table, up to and including its first newline. In the
    // row, positions count from 0 with the end excluded, so exon 101-200 becomes 100 and 200, and
    // the intron 201-300 becomes 200 and 300. L, which retains the intron, stands before S, which
    // splices it out.
    EXPECT_EQ(readFile(dir / "out.events.tsv"), std::string(expected("types.events.tsv"), 0, expected("types.events.tsv").find('\n') + 1) +
                                                     "IR_G_1\tIR\tG\tNA\tc\t+\t100\t200\t200\t300\t300\t400\tL\tS\n");

    // A single transcript has nothing to differ from. The run still succeeds and writes both
    // files, the BED empty and the table with its header alone, so a later step finds the files it
    // expects.
    writeFile(dir / "b.gtf", "c\ts\texon\t101\t200\t.\t+\t.\tgene_id \"G\"; transcript_id \"S\";\n");
    r = events({"-o", "none", "b.gtf"}, dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "quillon.events: warning: annotation file 'b.gtf' gives no events: no gene has two transcripts that differ by "
              "an exon, a splice site or a retained intron\n");
    EXPECT_EQ(readFile(dir / "none.bed"), "");
    EXPECT_EQ(readFile(dir / "none.events.tsv"), std::string(expected("types.events.tsv"), 0, expected("types.events.tsv").find('\n') + 1));
}

TEST(EventsFailures, BadAnnotationLinesStopTheRunAndLeaveNothing) {
    const std::string e = "\texon\t";
    struct Case {
        std::string text;
        std::string err;
    } cases[] = {
        {"c\ts\texon\t1\t10\t.\t+\tgene_id \"G\"; transcript_id \"T\";\n", "line 1: has 8 tab-separated columns; an annotation line has 9"},
        {"c\ts\texon\t1\t10\t.\t+\t.\tgene_id \"G\"; transcript_id \"T\";\t\n", "line 1: has 10 tab-separated columns; an annotation line has 9"},
        {"#c\n\nc\ts\texon\t1\t10\t.\t+\t.\tgene_id \"G\";\n", "line 3: exon has no transcript_id attribute"},
        {"c\ts\texon\t1\t10\t.\t+\t.\ttranscript_id \"T\";\n", "line 1: exon has no gene_id attribute"},
        {"c\ts\texon\t1\t10\t.\t+\t.\tgene_id \"G\"; transcript_id \"\";\n", "line 1: exon has an empty transcript_id"},
        {"c\ts\tCDS\t1x\t10\t.\t+\t0\tgene_id \"G\"; transcript_id \"T\";\n", "line 1: start '1x' is not a number"},
        {"c\ts\texon\t1\t\t.\t+\t.\tgene_id \"G\"; transcript_id \"T\";\n", "line 1: end '' is not a number"},
        {"c\ts\texon\t100\t50\t.\t+\t.\tgene_id \"G\"; transcript_id \"T\";\n", "line 1: end 50 is before start 100"},
        {"c\ts\texon\t0\t50\t.\t+\t.\tgene_id \"G\"; transcript_id \"T\";\n", "line 1: start 0 is not a position (positions count from 1)"},
        {"c\ts\texon\t1\t3000000000\t.\t+\t.\tgene_id \"G\"; transcript_id \"T\";\n",
         "line 1: end 3000000000 is beyond 2147483647, the largest position an event database holds"},
        {"c\ts\texon\t1\t10\t.\tx\t.\tgene_id \"G\"; transcript_id \"T\";\n", "line 1: strand 'x' is not +, -, . or ?"},
        {"\ts\texon\t1\t10\t.\t+\t.\tgene_id \"G\"; transcript_id \"T\";\n", "line 1: column 1 (the sequence name) is empty"},
        {"c1\ts\texon\t1\t10\t.\t+\t.\tgene_id \"G\"; transcript_id \"T\";\nc2\ts\texon\t20\t30\t.\t+\t.\tgene_id \"G\"; transcript_id \"T\";\n",
         "line 2: an exon of transcript 'T' lies on 'c2', but its exon at line 1 lies on 'c1'"},
        {"c\ts\texon\t1\t10\t.\t+\t.\tgene_id \"G\"; transcript_id \"T\";\nc\ts\texon\t20\t30\t.\t-\t.\tgene_id \"G\"; transcript_id \"T\";\n",
         "line 2: an exon of transcript 'T' is on strand '-', but its exon at line 1 is on '+'"},
        {"c\ts\texon\t1\t10\t.\t+\t.\tgene_id \"G\"; transcript_id \"T\";\nc\ts\texon\t20\t30\t.\t+\t.\tgene_id \"H\"; transcript_id \"T\";\n",
         "line 2: transcript 'T' is in gene 'H' here, but in gene 'G' at line 1"},
        {"##gff-version 3\nc\ts\texon\t1\t10\t.\t+\t.\tID=e1\n", "line 2: exon has no Parent attribute"},
        {"##gff-version 3\nc\ts\tmRNA\t1\t10\t.\t+\t.\tID=m1\nc\ts\texon\t1\t10\t.\t+\t.\tParent=m9\n",
         "line 3: the exon's Parent 'm9' is not the ID of any transcript or gene in the file"},
        {"c\ts\tgene\t1\t10\t.\t+\t.\tgene_id \"G\";\n", "has no exon lines"},
        {"", "has no exon lines"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        writeFile(dir / "bad.gtf", c.text);
        // A database of the same prefix from an earlier run is already there; a failing run must
        // neither truncate nor remove it, nor put a new table beside it.
        writeFile(dir / "old.bed", "an older database\n");
        RunResult r = events({"-o", "old", "bad.gtf"}, dir);
        EXPECT_EQ(r.status, 1) << c.err;
        const std::string where = c.err.rfind("line ", 0) == 0 ? "annotation file 'bad.gtf', " : "annotation file 'bad.gtf' ";
        EXPECT_EQ(r.err, "quillon.events: " + where + c.err + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(listing(dir.path), (std::set<std::string>{"bad.gtf", "old.bed"})) << c.err;
        EXPECT_EQ(readFile(dir / "old.bed"), "an older database\n");
    }
}

TEST(EventsFailures, FilesThatCannotBeReadOrWritten) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-o", "out", "none.gtf"}, "cannot open annotation file 'none.gtf': No such file or directory"},
        {{"-o", "out", "sub"}, "cannot open annotation file 'sub': Is a directory"},
        {{"-o", "out", "cut.gtf.gz"}, "cannot read annotation file 'cut.gtf.gz': file ends inside the compressed data (truncated?)"},
        {{"-o", "nowhere/out", "types.gtf"}, "cannot create event database 'nowhere/out.bed': No such file or directory"},
        {{"-o", "types", "types.bed"},
         "event database 'types.bed' is the same file as the annotation file 'types.bed'; refusing to overwrite an input"},
        {{"-o", "types.gtf.x", "-"}, "event table 'types.gtf.x.events.tsv' is the same file as the annotation file '-'; refusing to overwrite an input"},
        // The table linked to the database before either exists.
        {{"-o", "linked", "types.gtf"}, "the event table 'linked.events.tsv' and the event database 'linked.bed' are the same file"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        writeFile(dir / "types.gtf", data("types.gtf"));
        // types.bed holds GTF text, so that it is a readable annotation and, with `-o types`, also
        // the path of the database to be written.
        writeFile(dir / "types.bed", data("types.gtf"));
        // Sets up clashes that comparing names would miss. The hard link makes the table of prefix
        // types.gtf.x the same file as types.gtf, which the run reads through standard input. The
        // symbolic link points to linked.bed, which does not exist yet, so creating the one output
        // would create the other. cut.gtf.gz keeps the first 300 bytes of the compressed data.
        sh(dir, "mkdir sub && gzip -c types.gtf | head -c 300 > cut.gtf.gz && ln types.gtf types.gtf.x.events.tsv && "
                "ln -s linked.bed linked.events.tsv");
        // Taken after the setup, so it includes the links and the cut file; the dangling link is
        // listed by its name.
        const std::set<std::string> before = listing(dir.path);
        RunResult r = events(c.args, dir, c.args.back() == "-" ? "types.gtf" : "");
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, "quillon.events: " + c.err + "\n");
        EXPECT_EQ(listing(dir.path), before) << c.err;
        // The listing shows names only; overwriting an input in place would pass it, so the
        // content is compared as well.
        EXPECT_EQ(readFile(dir / "types.bed"), data("types.gtf"));
    }
}

// Mistakes on the command line end with status 2 and the usage on standard output, unlike failures
// of a run, which end with status 1 and print nothing there.
TEST(EventsCommandLine, UsageErrorsPrintTheUsageAndOneLine) {
    const std::string text = usage();
    // Makes sure the text compared in each case below is the real usage and not an empty or broken
    // output.
    ASSERT_EQ(text.rfind("Usage: quillon.events [options] -o PREFIX ANNOTATION\n", 0), 0u);
    // The thread limits are tried just outside the range, with 0 and 1025. In `-l -5` the "-5" is
    // taken as the option's value and refused as a number, not reported as an unknown option. Long
    // forms are reported under the short name too, as `--threads=two` is under -t.
    struct Case {
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {{}, "no annotation file given"},
        {{"-o", "p"}, "no annotation file given"},
        {{"a.gtf"}, "the output prefix -o PREFIX is required"},
        {{"-o", "", "a.gtf"}, "-o '': the output prefix is empty"},
        {{"-o", "res/", "a.gtf"}, "-o 'res/': the prefix must end in a file name, such as results/run"},
        {{"-o", ".", "a.gtf"}, "-o '.': the prefix must end in a file name, such as results/run"},
        {{"-o", "p", "a.gtf", "b.gtf"}, "one annotation file at a time: 'b.gtf' is one too many"},
        {{"-o", "p", "-x", "a.gtf"}, "unknown option '-x'"},
        {{"-o", "p", "--bogus", "a.gtf"}, "unknown option '--bogus'"},
        {{"a.gtf", "-o"}, "option '-o' needs a value"},
        {{"a.gtf", "-o", "p", "--max-flank"}, "option '--max-flank' needs a value"},
        {{"-t", "0", "-o", "p", "a.gtf"}, "-t '0': the number of threads must be a whole number from 1 to 1024"},
        {{"--threads=two", "-o", "p", "a.gtf"}, "-t 'two': the number of threads must be a whole number from 1 to 1024"},
        {{"-t", "1025", "-o", "p", "a.gtf"}, "-t '1025': the number of threads must be a whole number from 1 to 1024"},
        {{"-l", "-5", "-o", "p", "a.gtf"}, "-l/--max-flank '-5': not a whole number of bases (0 for no limit)"},
        {{"-l", "10x", "-o", "p", "a.gtf"}, "-l/--max-flank '10x': not a whole number of bases (0 for no limit)"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        // The annotation is present and valid, so where it is the only one named, the command line
        // is the one thing that can stop the run.
        writeFile(dir / "a.gtf", data("types.gtf"));
        RunResult r = events(c.args, dir);
        EXPECT_EQ(r.status, 2) << c.err;
        EXPECT_EQ(r.out, text) << c.err;
        EXPECT_EQ(r.err, std::string("quillon.events: ") + c.err + "\n");
        EXPECT_EQ(listing(dir.path), std::set<std::string>{"a.gtf"}) << c.err;
    }
}

TEST(EventsCommandLine, HelpAndVersion) {
    TempDir dir;
    for (const char* h : {"-h", "--help"}) {
        // The trailing `-o` lacks its value, which alone would be a usage error; help must win and
        // end with status 0.
        RunResult r = events({h, "-o"}, dir);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, usage());
        EXPECT_EQ(r.err, "");
    }
    RunResult v = events({"--version"}, dir);
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "quillon.events 1.0.0\n");
    EXPECT_TRUE(listing(dir.path).empty());
}

#ifndef QUILLON_EVENTS_GENOME

// In a build without htslib, `-g` is refused as a usage error before any output is made, although
// the genome and the annotation both exist.
TEST(EventsCommandLine, GenomeNeedsHtslib) {
    TempDir dir;
    writeFile(dir / "a.gtf", data("tiny.gtf"));
    writeFile(dir / "a.fa", data("tiny.fa"));
    RunResult r = events({"-g", "a.fa", "-o", "p", "a.gtf"}, dir);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, usage());
    EXPECT_EQ(r.err, "quillon.events: -g needs htslib, which this build lacks (install libhts-dev and pkg-config, then rebuild)\n");
    EXPECT_EQ(listing(dir.path), (std::set<std::string>{"a.fa", "a.gtf"}));
}

#else

namespace {

// Writes `text` in BGZF, the blocked form of gzip that htslib can seek in. bgzf_write returns the
// number of bytes taken, or a negative number on failure, hence the check for at least 0. As in
// sh(), a failed ASSERT ends this helper and not the calling test.
void writeBgzf(const std::string& path, const std::string& text) {
    BGZF* fp = bgzf_open(path.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    // Small pieces, so that the sequences span several compressed blocks.
    for (size_t i = 0; i < text.size(); i += 16) ASSERT_GE(bgzf_write(fp, text.data() + i, std::min<size_t>(16, text.size() - i)), 0);
    ASSERT_EQ(bgzf_flush(fp), 0);
    ASSERT_EQ(bgzf_close(fp), 0);
}

}  // namespace

TEST(EventsForms, SequencesSplicedByHandFromPlainCompressedAndIndexedGenomes) {
    TempDir dir;
    writeFile(dir / "tiny.gtf", data("tiny.gtf"));
    // Each form of the genome has its own directory, so that an index or an unpacked copy written
    // beside it would show up in that directory's listing.
    sh(dir, "mkdir g plain gz bgzf indexed stale");
    writeFile(dir / "plain/tiny.fa", data("tiny.fa"));
    writeFile(dir / "indexed/tiny.fa", data("tiny.fa"));
    writeFile(dir / "stale/tiny.fa", data("tiny.fa"));
    writeBgzf(dir / "bgzf/tiny.fa.gz", data("tiny.fa"));
    // gz/tiny.fa.gz is an ordinary gzip stream and bgzf/tiny.fa.gz is BGZF. The names end alike,
    // so the two can be told apart by content alone.
    sh(dir, "gzip -c plain/tiny.fa > gz/tiny.fa.gz && mkdir xz && xz -c plain/tiny.fa > xz/tiny.fa.xz");
    // A .fai of another FASTA, older than this one, is not used.
    writeFile(dir / "stale/tiny.fa.fai", "chrA\t40\t3\t40\t41\n");
    // The index was written after the FASTA and would be the newer of the two; setting its time
    // back makes it stale. Its numbers are wrong for this FASTA, so using it would cut other bases
    // and change the forms.
    sh(dir, "touch -d 2001-01-01 stale/tiny.fa.fai");
    // Without samtools no index is made, and this case then runs like the plain one.
    if (haveTool("samtools")) sh(dir, "samtools faidx indexed/tiny.fa");
    for (const char* genome :
         {"plain/tiny.fa", "gz/tiny.fa.gz", "xz/tiny.fa.xz", "bgzf/tiny.fa.gz", "indexed/tiny.fa", "stale/tiny.fa"}) {
        // The part before the slash: "plain/tiny.fa" gives "plain".
        const std::string folder = std::string(genome).substr(0, std::string(genome).find('/'));
        const std::set<std::string> before = listing(dir / folder);
        // All cases write to the same prefix, so each run also has to replace the three files of
        // the one before.
        RunResult r = events({"-g", genome, "-o", "g/out", "tiny.gtf"}, dir);
        EXPECT_EQ(r.status, 0) << genome << r.err;
        EXPECT_EQ(r.err, "") << genome;
        EXPECT_EQ(readFile(dir / "g/out.forms.fa"), expected("tiny.forms.fa")) << genome;
        EXPECT_EQ(listing(dir / "g"), (std::set<std::string>{"out.bed", "out.events.tsv", "out.forms.fa"})) << genome;
        EXPECT_EQ(listing(dir / folder), before) << genome << ": nothing is written beside the genome";
    }
    // A run without a genome on the same prefix: the older form sequences, which would not be
    // of its events, go with the rest of the older run.
    RunResult r = events({"-o", "g/out", "tiny.gtf"}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(listing(dir / "g"), (std::set<std::string>{"out.bed", "out.events.tsv"}));
}

TEST(EventsForms, AnIndexThatDoesNotFitItsFastaIsBuiltAgain) {
    // The index of tiny.fa as it was, newer than the FASTA (as copies that keep times leave it),
    // beside the FASTA rewrapped, changed in its header or in a sequence's length: the forms
    // are cut from the FASTA as it is, with a warning, and nothing is written beside it.
    const std::string fai = "chrA\t40\t25\t12\t13\nchrB\t21\t75\t21\t22\n";
    const std::string fa = data("tiny.fa");
    std::string rewrapped, bases;
    // Gathers the bases of chrA, the text between the end of the first header and ">chrB", without
    // its line breaks.
    for (const char c : fa.substr(fa.find('\n') + 1, fa.find(">chrB") - fa.find('\n') - 1))
        if (c != '\n') bases += c;
    // Wraps chrA at 7 bases instead of 12. Its 40 bases then take 6 lines and 46 bytes instead of
    // 4 lines and 44 bytes, so chrB's bases begin at byte 77 and no longer at 75 as the index
    // says.
    for (size_t i = 0; i < bases.size(); i += 7) rewrapped += bases.substr(i, 7) + "\n";
    rewrapped = fa.substr(0, fa.find('\n') + 1) + rewrapped + fa.substr(fa.find(">chrB"));
    std::string longer_header = fa;
    // Adds 9 bytes to the first header. Names, lengths and line widths still agree with the index,
    // but both sequences begin 9 bytes later than it says: chrA at 34 instead of 25.
    longer_header.insert(longer_header.find('\n'), " and more");
    for (const std::string& genome : {rewrapped, longer_header}) {
        TempDir dir;
        writeFile(dir / "tiny.gtf", data("tiny.gtf"));
        sh(dir, "mkdir g fa");
        writeFile(dir / "fa/tiny.fa", genome);
        writeFile(dir / "fa/tiny.fa.fai", fai);
        // Makes the FASTA older than its index, so comparing times would accept the index; only a
        // look at the FASTA itself can show that it does not fit.
        sh(dir, "touch -d 2001-01-01 fa/tiny.fa");
        RunResult r = events({"-g", "fa/tiny.fa", "-o", "g/out", "tiny.gtf"}, dir);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err,
                  "quillon.events: warning: the index 'fa/tiny.fa.fai' does not fit genome FASTA 'fa/tiny.fa' (was the "
                  "FASTA rewrapped or changed after it was indexed?); it is indexed again for this run\n");
        EXPECT_EQ(readFile(dir / "g/out.forms.fa"), expected("tiny.forms.fa"));
        EXPECT_EQ(listing(dir / "fa"), (std::set<std::string>{"tiny.fa", "tiny.fa.fai"}));
        // The index made for this run must not replace the one on disk, even though that one does
        // not fit.
        EXPECT_EQ(readFile(dir / "fa/tiny.fa.fai"), fai);
    }
    // The index that fits is used as it is, without a word.
    TempDir dir;
    writeFile(dir / "tiny.gtf", data("tiny.gtf"));
    sh(dir, "mkdir g");
    writeFile(dir / "tiny.fa", fa);
    // Written after the FASTA, with numbers that match it, so neither its age nor its content
    // gives cause for a warning.
    writeFile(dir / "tiny.fa.fai", fai);
    RunResult r = events({"-g", "tiny.fa", "-o", "g/out", "tiny.gtf"}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile(dir / "g/out.forms.fa"), expected("tiny.forms.fa"));
}

// Compares the form sequences with those an independent tool cuts from the same BED and genome,
// which covers both strands and larger blocks without sequences worked out by hand.
TEST(EventsForms, AgreeWithBedtoolsOnEveryEventType) {
    if (!haveTool("bedtools")) GTEST_SKIP() << "bedtools is not installed";
    TempDir dir;
    writeFile(dir / "types.gtf", data("types.gtf"));
    // The fixed seed gives the same genome on every run, so a difference can be reproduced.
    std::mt19937 rng(12);
    std::string fa;
    for (const char* chrom : {"chr1", "chr2", "chrUnused"}) {
        fa += std::string(">") + chrom + "\n";
        for (int line = 0; line < 100; ++line) {
            for (int i = 0; i < 60; ++i) fa += "ACGTacgtN"[rng() % (line % 7 == 0 ? 9 : 4)];
            fa += '\n';
        }
    }
    writeFile(dir / "genome.fa", fa);
    RunResult r = events({"-g", "genome.fa", "-o", "types", "types.gtf"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    // `-split` joins the blocks of an entry and `-s` reverse-complements those on the minus
    // strand. With `-s` bedtools also adds "(+)" or "(-)" to the names, which sed takes off again.
    sh(dir, "bedtools getfasta -fi genome.fa -bed types.bed -split -s -nameOnly | sed 's/([+-])$//' > bedtools.fa");
    EXPECT_EQ(readFile(dir / "types.forms.fa"), readFile(dir / "bedtools.fa"));
    EXPECT_EQ(std::count(fa.begin(), fa.end(), '>'), 3);
}

TEST(EventsForms, GenomesThatDoNotFitTheAnnotationFail) {
    // The event's block chrA:26-40 needs 40 bases and short.fa has 30. In ragged.fa a line of 8
    // bases follows one of 4, so a base's place cannot be computed from a line length. In the last
    // case the genome is itself the file that prefix `out` would write its forms to.
    struct Case {
        const char* genome;
        std::string err;
    } cases[] = {
        {"none.fa", "cannot open genome FASTA 'none.fa': No such file or directory"},
        {"other.fa", "genome FASTA 'other.fa' has no sequence 'chrA', on which event CA_GM_1 lies"},
        {"short.fa", "event CA_GM_1 (chrA:26-40) runs off sequence 'chrA' of genome FASTA 'short.fa', which has 30 bases"},
        {"ragged.fa", "cannot index genome FASTA 'ragged.fa': it is not a FASTA file whose sequences each have lines of one length"},
        {"out.forms.fa", "output file 'out.forms.fa' is the genome FASTA 'out.forms.fa'; refusing to overwrite an input"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        writeFile(dir / "tiny.gtf", data("tiny.gtf"));
        writeFile(dir / "other.fa", ">chrB\nACGT\n");
        writeFile(dir / "short.fa", ">chrA\n" + std::string(30, 'A') + "\n");
        writeFile(dir / "ragged.fa", ">chrA\nACGT\nACGTACGT\nAC\n");
        writeFile(dir / "out.forms.fa", data("tiny.fa"));
        const std::set<std::string> before = listing(dir.path);
        RunResult r = events({"-g", c.genome, "-o", "out", "tiny.gtf"}, dir);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, "quillon.events: " + c.err + "\n");
        // No out.bed or out.events.tsv may remain either: a genome that fails takes the whole run
        // with it.
        EXPECT_EQ(listing(dir.path), before) << c.err;
    }
}

#endif
