// End to end: the estimates made on several threads, byte for byte those of one thread, and the
// thread option's values.
#include <gtest/gtest.h>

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

// Everything a run gives, its processor time aside.
std::string outputs(const RunResult& r, const TempDir& dir, const std::string& prefix) {
    const std::string out = std::regex_replace(r.out, std::regex("Done! time used:[0-9.e+-]+ seconds\n$"), "Done!\n");
    return "status " + std::to_string(r.status) + "\n--- stdout\n" + out + "--- stderr\n" + r.err + "--- log\n" +
           readFile(dir / (prefix + ".log")) + "--- ratio\n" + readFile(dir / (prefix + ".ratio")) + "--- nums\n" +
           readFile(dir / (prefix + ".nums"));
}

// Runs the tool on the inputs in data/ (txdb.bed, fzm.txt, irm.txt, reads_1.txt, reads_2.txt)
// with each thread option, each run in a folder of its own, and expects the outputs of the run
// without one.
void sameOnEveryThreadCount(const std::string& data) {
    auto run = [&](const std::vector<std::string>& threads) {
        TempDir dir;
        std::vector<std::string> a = {"-d", data + "txdb.bed", "-f", data + "fzm.txt", "-b", data + "irm.txt",
                                      "-1", data + "reads_1.txt", "-2", data + "reads_2.txt", "-o", "run"};
        a.insert(a.end(), threads.begin(), threads.end());
        return outputs(runTool(a, dir.path), dir, "run");
    };
    const std::string one = run({});
    EXPECT_NE(one.find("status 0\n"), std::string::npos) << one.substr(0, 2000);
    for (const std::vector<std::string>& opt :
         std::vector<std::vector<std::string>>{{"-t", "1"}, {"-t", "2"}, {"-t8"}, {"--threads", "3"}, {"--threads=16"}, {"-t", "64"}}) {
        SCOPED_TRACE(opt[0] + (opt.size() > 1 ? " " + opt[1] : ""));
        EXPECT_TRUE(run(opt) == one) << "the outputs differ from those of one thread";
    }
}

}  // namespace

TEST(Threads, BundledExampleGivesTheSameBytes) {
    sameOnEveryThreadCount(qtest::sourcePath("example/data/"));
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
    sameOnEveryThreadCount(dir / "gen/");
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
        EXPECT_EQ(r.err, "quillon.estimate: option -t (threads): '" + value + "' is not a whole number from 1 to 4096\n")
            << shown;
        EXPECT_FALSE(exists(dir / "out.log")) << shown;
    }
}
