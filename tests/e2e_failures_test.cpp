// End to end: runs that cannot do their whole job stop with status 1, one clear line on standard
// error, and no result files that could pass for results.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "test_util.h"

using qtest::exists;
using qtest::readFile;
using qtest::RunResult;
using qtest::runTool;
using qtest::Fixture;
using qtest::TempDir;
using qtest::writeFile;

namespace {


// Builds the argument list for runTool from five default options that point at the fixture's
// files. A pair in changes replaces the value of the option it names; an option not yet in the
// list is added at the end. So run({{"-f", "lib/frag.txt"}}) still has five pairs, while naming -b
// gives six.
std::vector<std::string> run(std::initializer_list<std::pair<const char*, const char*>> changes) {
    std::vector<std::pair<std::string, std::string>> opts = {
        {"-d", "db.bed"}, {"-f", "fzm.txt"}, {"-1", "reads_1.txt"}, {"-2", "reads_2.txt"}, {"-o", "hand"}};
    for (const auto& [opt, value] : changes) {
        bool found = false;
        for (auto& o : opts)
            if (o.first == opt) o.second = value, found = true;
        // The added pair joins opts at once, so if changes names a new option twice, the second
        // value replaces the first.
        if (!found) opts.emplace_back(opt, value);
    }
    std::vector<std::string> args;
    for (const auto& [opt, value] : opts) args.insert(args.end(), {opt, value});
    return args;
}

// Counts line feeds, so a last line without one does not count and an empty text gives 0.
size_t lineCount(const std::string& text) { return size_t(std::count(text.begin(), text.end(), '\n')); }

}  // namespace

TEST(Failures, InputsThatCannotBeReadCreateNothing) {
    struct Case {
        std::vector<std::string> args;
        // The message without the program's prefix and the final line feed, which the comparison
        // adds.
        const char* err;
    } cases[] = {
        {run({{"-f", "lib/frag.txt"}}), "cannot open FZM file 'lib/frag.txt': No such file or directory"},
        {run({{"-d", "none.bed"}}), "cannot open database file 'none.bed': No such file or directory"},
        {run({{"-b", "none.irm"}}), "cannot open IRM file 'none.irm': No such file or directory"},
        {run({{"-1", "sub"}}), "cannot open end-1 mapping file 'sub': Is a directory"},
        {run({{"-2", "none_2.txt"}}), "cannot open end-2 mapping file 'none_2.txt': No such file or directory"},
        {run({{"-d", "/proc/self/clear_refs"}}), "cannot read database file '/proc/self/clear_refs': Invalid argument"},
    };
    for (const Case& c : cases) {
        Fixture fx;
        // Without this folder the case that passes 'sub' as the end-1 file would meet a missing
        // path instead of a directory, and the expected reason would differ.
        fx.sh("mkdir sub");
        RunResult r = runTool(c.args, fx.dir.path);
        EXPECT_EQ(r.status, 1) << c.err;
        // Compares the whole of standard error, so a warning printed ahead of the failure would
        // fail the test too.
        EXPECT_EQ(r.err, std::string("quillon.estimate: ") + c.err + "\n");
        EXPECT_EQ(r.out, "");
        for (const char* ext : {".log", ".ratio", ".nums"}) EXPECT_FALSE(exists(fx.dir / ("hand" + std::string(ext)))) << c.err;
    }
}

TEST(Failures, OutputsThatCannotBeWritten) {
    struct Case {
        // Shell command run in the fixture's folder before the tool; "true" changes nothing. A
        // link to /dev/full can be opened, but writes to it fail for lack of space, so those cases
        // reach the write errors rather than the create error.
        const char* setup;
        const char* prefix;
        const char* err;
        size_t out_lines;  // standard output lines before the failure
    } cases[] = {
        {"true", "nodir/run", "cannot create run log 'nodir/run.log': No such file or directory", 0},
        {"ln -s /dev/full hand.log", "hand", "cannot write run log 'hand.log': No space left on device", 3},
        {"ln -s /dev/full hand.ratio", "hand", "cannot write ratio file 'hand.ratio': No space left on device", 16},
        {"ln -s /dev/full hand.nums", "hand", "cannot write counts file 'hand.nums': No space left on device", 16},
    };
    for (const Case& c : cases) {
        Fixture fx;
        fx.sh(c.setup);
        RunResult r = runTool(run({{"-o", c.prefix}}), fx.dir.path);
        EXPECT_EQ(r.status, 1) << c.err;
        // The fixture's read warnings come first; the failure is the last line.
        const std::string last = std::string("quillon.estimate: ") + c.err + "\n";
        // Compares only the tail of standard error. The min keeps the start offset from wrapping
        // below zero when the output is shorter than the expected line; the whole output is then
        // compared and shown.
        EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), last.size())), last) << r.err;
        EXPECT_EQ(lineCount(r.out), c.out_lines) << r.out;
    }
}

TEST(Failures, ReadOnlyFolder) {
    Fixture fx;
    // Mode 555 denies creating files in ro, while 755 on the fixture's own folder lets another
    // user enter it and reach the inputs.
    fx.sh("mkdir ro && chmod 555 ro && chmod 755 .");
    // Root may write anywhere; the run then goes as an ordinary user.
    std::vector<std::string> as_user;
    // Root passes over permission bits, so the run would succeed there. For any other user the
    // list stays empty and the tool starts without a prefix.
    if (geteuid() == 0) as_user = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    RunResult r = runTool(run({{"-o", "ro/run"}}), fx.dir.path, as_user);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quillon.estimate: cannot create run log 'ro/run.log': Permission denied\n");
    EXPECT_EQ(r.out, "");
}

TEST(Failures, MalformedModelAndDatabaseNumbers) {
    struct Case {
        const char* file;
        const char* text;
        const char* err;
    } cases[] = {
        {"db.bed", "chr1\tx\t2\tN[L]\t0\t+\t1\t2\t0\t3\t1,1,1\t0,1,2\n",
         "database file 'db.bed', line 1, column 2 (start): 'x' is not a number"},
        {"db.bed", "chr1\t1\t2\tN[L]\t0\t+\t1\t2\t0\t3\t1,1\t0,1,2\n",
         "database file 'db.bed', line 1, column 11 (block sizes): 2 blocks where three are needed"},
        {"fzm.txt", "h\n0.1\nabc\n", "FZM file 'fzm.txt', line 3: 'abc' is not a number"},
        {"fzm.txt", "h\n0.1\n\n0.3\n", "FZM file 'fzm.txt', line 3: empty line; every line stands for one fragment length"},
        {"irm.txt", "h\n0.1\t0.2\t0.3\t0.4\tfive\n", "IRM file 'irm.txt', line 2, field 5: 'five' is not a number"},
    };
    for (const Case& c : cases) {
        Fixture fx;
        // Every case passes -b irm.txt, so the file has to exist. It is written before the case's
        // own text, which replaces it in the case that tests irm.txt itself.
        writeFile(fx.dir / "irm.txt", "header only\n");
        writeFile(fx.dir / c.file, c.text);
        RunResult r = runTool(run({{"-b", "irm.txt"}}), fx.dir.path);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, std::string("quillon.estimate: ") + c.err + "\n");
        EXPECT_FALSE(exists(fx.dir / "hand.log")) << c.err;  // a failed run leaves none of its files
        EXPECT_FALSE(exists(fx.dir / "hand.ratio")) << c.err;
        EXPECT_FALSE(exists(fx.dir / "hand.nums")) << c.err;
    }
}

TEST(Failures, OutputsNeverOverwriteInputs) {
    // The cases reach an input through the same name, a symbolic link and a hard link, so
    // comparing the paths as spelled would catch only the first.
    struct Case {
        const char* setup;
        std::vector<std::string> args;
        const char* err;
        const char* kept;  // the input that must stay as it was
    } cases[] = {
        {"cp db.bed hand.log", run({{"-d", "hand.log"}}),
         "run log 'hand.log' is the same file as the database file 'hand.log'; refusing to overwrite an input",
         "hand.log"},
        {"ln -s reads_2.txt hand.nums", run({}),
         "counts file 'hand.nums' is the same file as the end-2 mapping file 'reads_2.txt'; refusing to overwrite an input",
         "reads_2.txt"},
        {"mkdir out && ln fzm.txt out/x.ratio", run({{"-o", "out/x"}}),
         "ratio file 'out/x.ratio' is the same file as the FZM file 'fzm.txt'; refusing to overwrite an input",
         "fzm.txt"},
    };
    for (const Case& c : cases) {
        Fixture fx;
        fx.sh(c.setup);
        // Read after the setup, because hand.log exists only once the setup has copied db.bed to
        // it.
        std::string before = readFile(fx.dir / c.kept);
        RunResult r = runTool(c.args, fx.dir.path);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, std::string("quillon.estimate: ") + c.err + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(readFile(fx.dir / c.kept), before);
    }
}

TEST(Failures, EndTwoShorterThanEndOne) {
    Fixture fx;
    fx.sh("head -n 5 reads_2.txt > short_2.txt");
    RunResult r = runTool(run({{"-2", "short_2.txt"}}), fx.dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "quillon.estimate: end-2 mapping file 'short_2.txt' ends after line 5, but the end-1 mapping file "
              "'reads_1.txt' goes on: line 6 has no mate\n");
    // The expected text is 33 characters long with its line feed, so this compares the last line
    // of standard output: the run had begun reading when it stopped.
    EXPECT_EQ(r.out.substr(r.out.size() - 33), "Reading reads from both ends....\n");
    EXPECT_FALSE(exists(fx.dir / "hand.ratio"));
    EXPECT_FALSE(exists(fx.dir / "hand.nums"));
}

TEST(Failures, LongLinesAreReadWhole) {
    // Lines far longer than any buffer: the run is the same as with short lines.
    Fixture fx;
    // 3 << 20 is 3145728 characters, or 3 MiB.
    const std::string filler(3 << 20, 'A');
    std::string reads = readFile(fx.dir / "reads_1.txt");
    // Only the first ACGT in the file is replaced, so one read gets the long sequence and the
    // others stay short.
    reads.replace(reads.find("ACGT"), 4, filler);
    writeFile(fx.dir / "reads_1.txt", reads);
    // The old text is read in full before writeFile replaces the file, since arguments are
    // evaluated before the call.
    writeFile(fx.dir / "db.bed", "# " + filler + "\n" + readFile(fx.dir / "db.bed"));
    // Here the long line takes the place of the first 29 bytes instead of going in front of them:
    // every line stands for one fragment length, so an extra line would shift the ones after it.
    writeFile(fx.dir / "fzm.txt", "# " + filler + "\n" + readFile(fx.dir / "fzm.txt").substr(29));
    RunResult r = runTool(run({}), fx.dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(fx.dir / "hand.nums"), fx.expected("hand.nums"));
    EXPECT_EQ(readFile(fx.dir / "hand.ratio"), fx.expected("hand.ratio"));
    EXPECT_EQ(readFile(fx.dir / "hand.log"), fx.expected("hand.log"));
}
