// End to end: runs on several threads, byte for byte those of one thread (with and without
// --psi and -b), on the bundled example and on generated files of many events that give every
// warning of the read loop or stop the run; and the thread option's values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <sstream>

#include "test_util.h"

using qtest::exists;
using qtest::readFile;
using qtest::RunResult;
using qtest::runTool;
using qtest::TempDir;
using qtest::writeFile;

namespace {

const char* kUsage =
    "\tUsage:\n\t-s\tread_size\n\t-b\tIRM file\n\t-f\tFZM file\n\t-1\tmapping result 1\n\t-2\tmapping result 2\n"
    "\t-d\tTXdb database file\n\t-o\toutput prefix\n";

// Everything a run gives, its processor time aside; files it did not write show as absent.
std::string outputs(const RunResult& r, const TempDir& dir, const std::string& prefix) {
    const std::string out = std::regex_replace(r.out, std::regex("Done! time used:[0-9.e+-]+ seconds\n$"), "Done!\n");
    std::string all = "status " + std::to_string(r.status) + "\n--- stdout\n" + out + "--- stderr\n" + r.err;
    for (const char* ext : {".log", ".ratio", ".nums", ".psi"}) {
        const std::string path = dir / (prefix + ext);
        all += std::string("--- ") + ext + "\n" + (exists(path) ? readFile(path) : "(none)\n");
    }
    return all;
}

// The options of a run beside the files: with and without the prior and --psi.
const std::vector<std::vector<std::string>> kVariants = {{}, {"--psi"}, {"-b", "irm.txt"}, {"-b", "irm.txt", "--psi"}};

// Runs the tool on the inputs in data/ (txdb.bed, fzm.txt, irm.txt, reads_1.txt, reads_2.txt)
// with each variant and each thread option, each run in a folder of its own, and expects the
// outputs of the run on one thread. Returns the outputs of the one-thread runs.
std::vector<std::string> sameOnEveryThreadCount(const std::string& data,
                                                std::vector<std::vector<std::string>> threads) {
    // Under a sanitizer, whose runs are many times slower, CI names the thread counts to try
    // (QUILLON_TEST_THREADS, such as "2,8"): a race shows on a few as well as on all.
    if (const char* only = getenv("QUILLON_TEST_THREADS"); only && *only) {
        threads.clear();
        std::string list = only;
        for (size_t at = 0; at <= list.size();) {
            const size_t comma = std::min(list.find(',', at), list.size());
            if (comma > at) threads.push_back({"-t", list.substr(at, comma - at)});
            at = comma + 1;
        }
    }
    std::vector<std::string> firsts;
    for (const std::vector<std::string>& variant : kVariants) {
        auto run = [&](const std::vector<std::string>& t) {
            TempDir dir;
            std::vector<std::string> a = {"-d", data + "txdb.bed", "-f", data + "fzm.txt", "-1", data + "reads_1.txt",
                                          "-2", data + "reads_2.txt", "-o", "run"};
            for (const std::string& v : variant) a.push_back(v == "irm.txt" ? data + v : v);
            a.insert(a.end(), t.begin(), t.end());
            return outputs(runTool(a, dir.path), dir, "run");
        };
        std::string shown;
        for (const std::string& v : variant) shown += " " + v;
        SCOPED_TRACE("options" + shown);
        const std::string one = run({});
        for (const std::vector<std::string>& t : threads) {
            SCOPED_TRACE(t[0] + (t.size() > 1 ? " " + t[1] : ""));
            EXPECT_TRUE(run(t) == one) << "the outputs differ from those of one thread";
        }
        firsts.push_back(one);
    }
    return firsts;
}

const std::vector<std::vector<std::string>> kSomeThreads = {{"-t", "1"}, {"-t", "2"}, {"-t8"}};

// A generated run of thousands of events (with a few hits on names the database lacks), whose
// mapping files are long enough to be read in many blocks, here with the given edits.
struct Generated {
    TempDir dir;
    std::string data;
    explicit Generated(const std::string& edits) : data(dir / "gen/") {
        const std::string sim = qtest::sourcePath("example/simulate.py");
        EXPECT_EQ(system(("python3 '" + sim + "' --events 2000 --pairs 40000 --spurious-rate 0.3 --unknown-rate 0.01 " +
                          "--seed 14 --jobs 2 --out '" + data + "' > /dev/null && cd '" + data + "' && " + edits)
                             .c_str()),
                  0);
    }
};

}  // namespace

TEST(Threads, BundledExampleGivesTheSameBytes) {
    sameOnEveryThreadCount(qtest::sourcePath("example/data/"),
                           {{"-t", "1"}, {"-t", "2"}, {"-t8"}, {"--threads", "3"}, {"--threads=16"}, {"-t", "64"}});
}

TEST(Threads, ManyEventsGiveTheSameBytes) {
    // Thousands of events of every size, and a fragment-size table whose tail falls below the
    // smallest single, so that some events are evaluated at every grid point and others searched.
    TempDir dir;
    const std::string sim = qtest::sourcePath("example/simulate.py");
    ASSERT_EQ(system(("python3 '" + sim + "' --events 4000 --pairs 60000 --spurious-rate 0.3 --seed 14 --jobs 2 --out '" +
                      dir / "gen" + "' > /dev/null")
                         .c_str()),
              0);
    std::istringstream fzm(readFile(dir / "gen/fzm.txt"));
    std::string line, tails;
    for (int n = 0; std::getline(fzm, line); ++n)
        tails += n > 1 + 300 ? std::to_string(std::stod(line) * 1e-38) + "\n" : line + "\n";
    writeFile(dir / "gen/fzm.txt", tails);
    sameOnEveryThreadCount(dir / "gen/",
                           {{"-t", "1"}, {"-t", "2"}, {"-t8"}, {"--threads", "3"}, {"--threads=16"}, {"-t", "64"}});
}

TEST(Threads, EveryWarningOfTheReadLoopTheSameOnEveryThreadCount) {
    // Mates of another run far into the files; longer reads in the first 6000 lines, so that the
    // sample of read lengths runs over several blocks; hit lists that cannot be read to their end
    // here and there; a line of a megabyte and more, longer than any block, with 70,000 hits on
    // unknown names; and end-2 lines past the last end-1 line.
    Generated g(
        "awk 'NR == 30001 || NR == 39000 { sub(/^r/, \"q\") } { print }' reads_2.txt > m.txt && mv m.txt reads_2.txt && "
        "for f in reads_1.txt reads_2.txt; do "
        "awk -F'\\t' 'BEGIN { OFS = \"\\t\" } NR <= 6000 && NF >= 4 { $2 = $2 \"ACGTACGTACGTAC\" } { print }' $f > l.txt && "
        "mv l.txt $f; done && "
        "awk 'NR % 997 == 0 { sub(/\\]:/, \"]\") } NR == 20000 { printf \"%s\", $0; "
        "for (i = 0; i < 70000; i++) printf \",x/ZZ_%d[L]:5F0\", i; print \"\"; next } "
        "{ print }' reads_1.txt > u.txt && mv u.txt reads_1.txt && "
        "awk 'NR % 1231 == 0 { sub(/\\[/, \"(\") } { print }' reads_2.txt > u.txt && mv u.txt reads_2.txt && "
        "head -n 150 reads_2.txt >> reads_2.txt");
    const std::vector<std::string> runs = sameOnEveryThreadCount(g.data, kSomeThreads);
    for (const char* warning :
         {"the read names of 2 line pairs differ between the mapping files, the first on line 30001: 'r30001/1' in ",
          "but the reads of the mapping files are 50 bases long (10000 of the first 10000 usable lines)",
          "mapping lines had a hit list that could not be read to its end",
          "extra end-2 lines were ignored", "70694 hits named events that the database file"})
        EXPECT_NE(runs[0].find(warning), std::string::npos) << warning << "\n" << runs[0].substr(0, 4000);
}

TEST(Threads, CompressedInputGivesTheSameBytes) {
    // gzip end 1, zstd-free plain end 2: each file is cut into blocks by a thread of its own.
    Generated g("gzip -1 reads_1.txt && mv reads_1.txt.gz reads_1.txt");
    sameOnEveryThreadCount(g.data, kSomeThreads);
}

TEST(Threads, FailuresOfTheReadLoopTheSameOnEveryThreadCount) {
    // An end-2 file shorter than the end-1 file, far into the files; files whose hits name no
    // event of the database; and an end-1 file whose compressed data stops short.
    struct Case {
        const char* edits;
        const char* err;
    } cases[] = {
        {"head -n 39900 reads_2.txt > s.txt && mv s.txt reads_2.txt",
         "end-2 mapping file '%sreads_2.txt' ends after line 39900, but the end-1 mapping file '%sreads_1.txt' goes on: "
         "line 39901 has no mate"},
        {"sed -i 's/\\t\\([A-Z][A-Z]\\)_/\\t\\1x_/' txdb.bed", "names an event of the database file"},
        {"gzip -1 reads_1.txt && head -c 900000 reads_1.txt.gz > reads_1.txt && rm reads_1.txt.gz",
         "file ends inside the compressed data (truncated?)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.edits);
        Generated g(c.edits);
        const std::vector<std::string> runs = sameOnEveryThreadCount(g.data, kSomeThreads);
        char err[512];
        snprintf(err, sizeof err, c.err, g.data.c_str(), g.data.c_str());
        for (const std::string& r : runs) {
            EXPECT_EQ(r.find("status 1\n"), 0u) << r.substr(0, 2000);
            EXPECT_NE(r.find(err), std::string::npos) << r.substr(0, 2000);
            EXPECT_NE(r.find("--- .ratio\n(none)\n--- .nums\n(none)\n--- .psi\n(none)\n"), std::string::npos);
        }
    }
}

TEST(Threads, BadThreadCountsPrintTheUsage) {
    const std::vector<std::vector<std::string>> cases = {
        {"-t", "0"}, {"-t", "-2"}, {"-t", "abc"}, {"-t", "2x"}, {"-t", ""}, {"-t", "1.5"},
        {"--threads", "0"}, {"--threads=+3"}, {"-t", "99999999999"}, {"-t", " 4"}};
    for (const auto& opt : cases) {
        TempDir dir;
        writeFile(dir / "db.bed", "");
        writeFile(dir / "fzm.txt", "h\n");
        writeFile(dir / "r.txt", "");
        std::vector<std::string> args = {"-d", "db.bed", "-f", "fzm.txt", "-1", "r.txt", "-2", "r.txt", "-o", "out"};
        args.insert(args.end(), opt.begin(), opt.end());
        const RunResult r = runTool(args, dir.path);
        const std::string shown = opt[0] + (opt.size() > 1 ? " '" + opt[1] + "'" : "");
        EXPECT_EQ(r.status, 2) << shown;
        EXPECT_EQ(r.out, kUsage) << shown;
        const std::string value = opt.size() > 1 ? opt[1] : opt[0].substr(opt[0].find('=') + 1);
        EXPECT_EQ(r.err, "quillon.estimate: option -t (threads): '" + value + "' is not a whole number from 1 to 1024\n")
            << shown;
        EXPECT_FALSE(exists(dir / "out.log")) << shown;
    }
}
