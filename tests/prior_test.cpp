// quillon.prior: the type of an event, the reflected kernel density, the reading of the run
// files, and the program on small runs, its output and its failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>

#include "prior.h"
#include "test_util.h"

namespace {

using qtest::TempDir;

// The column order is CA, AD, AA, IR, CS, numbered from 0, with ME sharing the CA column. Only the
// first two characters decide, which is why CAX_1 gives 0, while a name shorter than two
// characters gives -1 like an unknown code.
TEST(PriorColumn, ByTheTypeCodeOfTheName) {
    const std::pair<const char*, int> cases[] = {
        {"CA_00012", 0}, {"ME_7", 0}, {"AD_1", 1}, {"AA_1", 2}, {"IR_3", 3}, {"CS_9", 4},
        {"CA", 0},        // the whole name when it is the code
        {"me_1", -1},     // codes are exact: lower case is another code
        {"XX_1", -1}, {"C", -1}, {"", -1}, {"CAX_1", 0},
    };
    for (auto [name, column] : cases) EXPECT_EQ(quillon::priorColumn(name), column) << name;
}

// The integral of a density as a sum over its grid, whose points lie 0.001 apart: 1000 values that
// are all 1 give an area of 1.
double area(const std::vector<double>& d) {
    double s = 0;
    for (double v : d) s += v;
    return s * 0.001;
}

TEST(PriorDensity, PositiveIntegratesToOneAndKeepsMassAtTheEnds) {
    // One ratio in the middle: the kernel's own shape.
    const std::vector<double> mid = quillon::ratioDensity({0.5}, 0.05);
    ASSERT_EQ(mid.size(), 1000u);
    // The tolerance is this tight because the sum over the grid itself has to be 1, not only the
    // integral of the smooth curve behind it.
    EXPECT_NEAR(area(mid), 1.0, 1e-12);
    // Index i stands for the ratio i * 0.001, so index 550 is 0.05, one bandwidth, away from the
    // ratio 0.5. A Gaussian kernel has fallen to exp(-1/2), about 0.607, of its peak there. The
    // next check needs the peak exactly on index 500, or the two sides would differ.
    EXPECT_NEAR(mid[550] / mid[500], std::exp(-0.5), 1e-9);
    EXPECT_NEAR(mid[450], mid[550], 1e-12);
    EXPECT_NEAR(mid[500], 1 / (0.05 * std::sqrt(2 * M_PI)), 0.01);
    // At index 0 the kernel is ten bandwidths from the ratio and is down to about exp(-50), so
    // this loop reaches the points where next to nothing of the kernel is left. The factor 0.99
    // allows a value up to 1% under the floor.
    for (double v : mid) EXPECT_GE(v, quillon::kPriorFloor * 0.99);
    // Ratios at the very ends, where most events of some types lie: reflected, so that the
    // density there is twice what half a kernel would leave, not half.
    const std::vector<double> low = quillon::ratioDensity({0.001, 0.001, 0.001}, 0.05);
    // The expected height is 2 * 7.98 = 15.96: a ratio this close to 0 and its mirror image below
    // 0 both add nearly a full peak here. Without reflection the value would be about half of
    // that, far outside the tolerance of 0.3.
    EXPECT_NEAR(low[1], 2 / (0.05 * std::sqrt(2 * M_PI)), 0.3);
    const std::vector<double> high = quillon::ratioDensity({1.0}, 0.05);
    EXPECT_NEAR(high[999], 2 / (0.05 * std::sqrt(2 * M_PI)), 0.3);
    // Index 900 is about two bandwidths below the ratio, so the density must still be climbing
    // towards the end of the grid.
    EXPECT_GT(high[999], high[900]);
}

TEST(PriorDensity, RecoversADensityFromItsSample) {
    // 5000 ratios from Beta(2, 5), to four decimals as a ratio file holds them.
    std::mt19937_64 rng(3);
    // With X from a gamma distribution of shape 2 and Y from one of shape 5, both of the same
    // scale, X / (X + Y) follows Beta(2, 5). The standard library has no beta distribution of its
    // own.
    std::gamma_distribution<double> ga(2.0), gb(5.0);
    std::vector<double> r;
    for (int i = 0; i < 5000; ++i) {
        const double x = ga(rng), y = gb(rng);
        r.push_back(std::round(x / (x + y) * 1e4) / 1e4);
    }
    const double h = quillon::ratioBandwidth(r);
    const std::vector<double> d = quillon::ratioDensity(r, h);
    double worst = 0;
    // The outer 0.05 at both ends is left out. A reflected kernel estimate is flat at 0, whereas
    // the true density rises from there with slope 30, so the two have to differ near that end
    // whatever the sample.
    for (int i = 50; i < 950; i += 10) {
        // The density of Beta(2, 5) is x * (1 - x)^4 divided by B(2, 5) = 1/30. Its peak is at x =
        // 0.2, where 30 * 0.2 * 0.8^4 = 2.46.
        const double x = i * 0.001, truth = 30 * x * std::pow(1 - x, 4);
        worst = std::max(worst, std::fabs(d[size_t(i)] - truth));
    }
    printf("Beta(2, 5) from 5000 ratios: bandwidth %.4f, largest difference of the densities %.3f (peak 2.46)\n", h,
           worst);
    EXPECT_LT(worst, 0.15);
    // This is Silverman's rule of thumb, 0.9 * spread * n^(-1/5): for 5000 ratios 0.9 * 0.16 *
    // 0.182 = 0.026.
    EXPECT_NEAR(h, 0.9 * 0.16 * std::pow(5000.0, -0.2), 0.01);  // Beta(2, 5) has sd 0.16
}

// No ratio, one ratio or equal ratios have no spread to take a width from, and the result is then
// exactly 0.005 rather than 0, which no kernel could be scaled by.
TEST(PriorDensity, BandwidthOfDegenerateSamples) {
    EXPECT_EQ(quillon::ratioBandwidth({}), 0.005);
    EXPECT_EQ(quillon::ratioBandwidth({0.3}), 0.005);
    EXPECT_EQ(quillon::ratioBandwidth(std::vector<double>(100, 0.3)), 0.005);
    // Most at one end: the interquartile range is 0 and the standard deviation serves.
    std::vector<double> r(90, 0.001);
    // This appends ten ratios of 0.9 to the ninety of 0.001. The standard deviation is about 0.27,
    // which gives 0.9 * 0.27 * 100^(-1/5), about 0.097; a width taken from the interquartile range
    // would fail the check.
    r.resize(100, 0.9);
    EXPECT_GT(quillon::ratioBandwidth(r), 0.05);
}

// Columns 0 and 3 have 60 ratios each and pass the threshold of 50. Column 4 has two ratios and
// columns 1 and 2 have none, so these three fall back on the density of all 122 ratios.
TEST(PriorLearn, TypesWithTooFewEventsGetThePooledDensity) {
    quillon::PriorEvents ev;
    for (int i = 0; i < 60; ++i) ev.ratios[0].push_back(0.9);
    for (int i = 0; i < 60; ++i) ev.ratios[3].push_back(0.1);
    ev.ratios[4] = {0.5, 0.5};
    quillon::PriorSettings s;
    s.min_events = 50;
    const auto cols = quillon::learnPrior(ev, s);
    EXPECT_FALSE(cols[0].pooled);
    EXPECT_FALSE(cols[3].pooled);
    EXPECT_TRUE(cols[1].pooled);
    EXPECT_TRUE(cols[4].pooled);
    EXPECT_EQ(cols[4].events, 2u);
    EXPECT_EQ(cols[1].density, cols[4].density);
    // The pool also holds the ratios of the types that have a column of their own. They are joined
    // in column order because the densities are compared for exact equality, and a floating-point
    // sum can change in its last bits with the order of its terms.
    std::vector<double> all(ev.ratios[0]);
    all.insert(all.end(), ev.ratios[3].begin(), ev.ratios[3].end());
    all.insert(all.end(), ev.ratios[4].begin(), ev.ratios[4].end());
    EXPECT_EQ(cols[1].density, quillon::ratioDensity(all, quillon::ratioBandwidth(all)));
    EXPECT_GT(cols[0].density[900], 10 * cols[0].density[100]);
    EXPECT_GT(cols[3].density[100], 10 * cols[3].density[900]);
    // Nothing to learn from.
    try {
        // Only min_events was set above, so the 20 in the expected message is the default of
        // min_reads.
        quillon::learnPrior(quillon::PriorEvents{}, s);
        ADD_FAILURE() << "no failure";
    } catch (const quillon::Failure& f) {
        EXPECT_NE(std::string(f.what()).find("no event of the runs has at least 20 read ends"), std::string::npos);
    }
}

// A line of a ratio file and of a counts file for an event with a ratio and six counts.
std::string ratioLine(const std::string& name, const std::string& ml) {
    // The line has the 18 fields that the reader asks for. The second one, ratio_ml, goes in as
    // the text given, so that a test can put something there that is not a number.
    return name + "\t" + ml + "\t0.0000\tchr1\t100,200\t300,350\t400,480\t+\t1\t1\t2\t2.1600\t2.8800\t3.1500\t2.1913\t100\t50\t80\n";
}
// The line has 12 fields, the last six being the counts. The default counts add up to 22, which is
// enough for the program's default of 20 reads; a test that wants an event left out has to pass
// smaller ones.
std::string numsLine(const std::string& name, const std::string& counts = "8\t2\t8\t1\t1\t2") {
    return name + "\tchr1\t100,200\t300,350\t400,480\t+\t" + counts + "\n";
}

// The events that the run files give, or the failure's message.
std::string readRunOf(const std::string& ratio, const std::string& nums, quillon::PriorEvents& ev,
                      uint64_t min_reads = 10) {
    // The texts go through real files because the reader's messages name the file and the line. An
    // empty return value means that both files were read to the end without a failure, and ev then
    // holds their events.
    TempDir dir;
    quillon::InputFile r, n;
    qtest::openText(r, dir, "run.ratio", ratio, "ratio file");
    qtest::openText(n, dir, "run.nums", nums, "counts file");
    quillon::PriorSettings s;
    s.min_reads = min_reads;
    try {
        // The call needs no quillon:: because its arguments have types of that namespace, where
        // the compiler then looks as well.
        addRunEvents(r, n, s, ev);
    } catch (const quillon::Failure& f) {
        // The file names as given on a command line in the run's folder.
        std::string m = f.what();
        // The folder's name differs from run to run, and a message can name both files, so each
        // occurrence is cut out, not just the first.
        for (size_t at; (at = m.find(dir.path + "/")) != std::string::npos;) m.erase(at, dir.path.size() + 1);
        return m;
    }
    return "";
}

// The reads of an event are the sum of its six counts, compared here with a threshold of 10. IR_3
// has 5 + 5 = 10 and is kept, CS_5 has 9 and goes to few_reads, and XX_4 has enough reads but no
// column and goes to other_type. All five are in the total.
TEST(PriorRead, EventsByTypeAndReads) {
    quillon::PriorEvents ev;
    const std::string ratio = ratioLine("CA_1", "0.4540") + ratioLine("ME_2", "0.0010") + ratioLine("IR_3", "1.0000") +
                              ratioLine("XX_4", "0.5000") + ratioLine("CS_5", "0.2500");
    const std::string nums = numsLine("CA_1") + numsLine("ME_2") + numsLine("IR_3", "0\t0\t5\t0\t0\t5") +
                             numsLine("XX_4") + numsLine("CS_5", "0\t0\t0\t0\t0\t9");
    ASSERT_EQ(readRunOf(ratio, nums, ev), "");
    EXPECT_EQ(ev.events, 5u);
    EXPECT_EQ(ev.ratios[0], (std::vector<double>{0.454, 0.001}));
    EXPECT_EQ(ev.ratios[3], std::vector<double>{1.0});  // 10 reads: just enough
    EXPECT_TRUE(ev.ratios[4].empty());
    EXPECT_EQ(ev.few_reads, 1u);
    EXPECT_EQ(ev.other_type, 1u);
    // CR LF lines read as LF lines.
    quillon::PriorEvents crlf;
    // The last count is the one next to the CR, and it matters: 9 + 1 just reaches the threshold
    // of 10. If the CR spoilt that field, the event would be refused or dropped and the ratio
    // below would be missing.
    ASSERT_EQ(readRunOf("CA_1\t0.5\t0\tc\ta\tb\tc\t+\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1\r\n",
                        "CA_1\tc\ta\tb\tc\t+\t9\t0\t0\t0\t0\t1\r\n", crlf),
              "");
    EXPECT_EQ(crlf.ratios[0], std::vector<double>{0.5});
}

// The two files are read side by side, so line n of both must be the same event, and neither file
// may end before the other. An empty line is not skipped but refused as a line of 0 fields. The
// expected texts are searched for within the message, so some cases give only the part that
// matters.
TEST(PriorRead, RefusesWhatIsNotARunOfTheEstimator) {
    const std::string good_r = ratioLine("CA_1", "0.4540"), good_n = numsLine("CA_1");
    struct Case {
        std::string ratio, nums, message;
    };
    const Case cases[] = {
        {good_r + "CA_2\t0.5\n", good_n + numsLine("CA_2"),
         "ratio file 'run.ratio', line 2: 2 fields, where a line of a ratio file has 18"},
        {good_r + "\n", good_n + numsLine("CA_2"), "ratio file 'run.ratio', line 2: 0 fields"},
        {ratioLine("CA_1", "abc"), good_n, "ratio file 'run.ratio', line 1: ratio_ml 'abc' (field 2) is not a number from 0 to 1"},
        {ratioLine("CA_1", "1.5"), good_n, "ratio_ml '1.5' (field 2) is not a number from 0 to 1"},
        {ratioLine("CA_1", "0.5x"), good_n, "ratio_ml '0.5x'"},
        {ratioLine("CA_1", "nan"), good_n, "ratio_ml 'nan'"},
        {good_r, "CA_1\tchr1\t+\t1\n", "counts file 'run.nums', line 1: 4 fields, where a line of a counts file has 12"},
        {good_r, numsLine("CA_1", "8\t2\tx\t1\t1\t2"), "counts file 'run.nums', line 1: 'x' (field 9) is not a read count"},
        {good_r, numsLine("CA_1", "8\t2\t-4\t1\t1\t2"), "'-4' (field 9) is not a read count"},
        {good_r, numsLine("CA_9"),
         "counts file 'run.nums', line 1 is event 'CA_9', but line 1 of ratio file 'run.ratio' is 'CA_1': the two files are not of one run"},
        {good_r + ratioLine("CA_2", "0.1"), good_n,
         "counts file 'run.nums' ends after line 1, but ratio file 'run.ratio' goes on: the two files are not of one run"},
        {good_r, good_n + numsLine("CA_2"), "ratio file 'run.ratio' ends after line 1, but counts file 'run.nums' goes on"},
    };
    for (const Case& k : cases) {
        // Each case starts from empty events, as a failure may come after earlier lines have
        // already been added.
        quillon::PriorEvents ev;
        const std::string message = readRunOf(k.ratio, k.nums, ev);
        EXPECT_NE(message.find(k.message), std::string::npos) << "got: " << message << "\nwanted: " << k.message;
    }
}

// A first run of many events: CA ratios spread high, IR low, two AD events only.
void writeRun(const TempDir& dir, const std::string& prefix, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string ratio, nums;
    auto draw = [&](double lo, double hi) {
        char t[16];
        // The shift leaves the top 53 bits of the draw, as many as a double holds, and the factor
        // 2^-53 brings them into the range from 0 up to but not including 1. The standard fixes
        // the output of mt19937_64 but not that of its distributions, so a seed gives the same
        // files with every standard library.
        snprintf(t, sizeof t, "%.4f", lo + (hi - lo) * double(rng() >> 11) * 0x1p-53);
        return std::string(t);
    };
    // With the default of 20 reads a run yields 180 CA events, since 20 of the 200 have only 6
    // reads, 200 IR events and, from below the loop, 2 AD events: 382 of 402. The exact messages
    // expected in the program tests rest on these numbers.
    for (int i = 0; i < 200; ++i) {
        char name[16];
        snprintf(name, sizeof name, "CA_%04d", i);
        ratio += ratioLine(name, draw(0.6, 1.0));
        nums += numsLine(name, i % 10 == 0 ? "1\t1\t1\t1\t1\t1" : "10\t5\t10\t2\t2\t1");  // a tenth with few reads
        snprintf(name, sizeof name, "IR_%04d", i);
        ratio += ratioLine(name, draw(0.0, 0.3));
        nums += numsLine(name);
    }
    ratio += ratioLine("AD_1", "0.5000") + ratioLine("AD_2", "0.6000");
    nums += numsLine("AD_1") + numsLine("AD_2");
    qtest::writeFile(dir / (prefix + ".ratio"), ratio);
    qtest::writeFile(dir / (prefix + ".nums"), nums);
    qtest::writeRunRecord(dir / prefix);
}

// The program runs in the temporary folder, so the tests can name runs and outputs without a path
// and the messages show those bare names.
qtest::RunResult prior(const std::vector<std::string>& args, const TempDir& dir) {
    return qtest::runProgram(QUILLON_PRIOR_BIN, args, dir.path);
}

TEST(PriorProgram, WritesTheIrmFileAndSaysWhatItUsed) {
    TempDir dir;
    writeRun(dir, "a", 1);
    writeRun(dir, "b", 2);
    // Options may stand before and after the runs. Two runs of 382 usable events each give the 764
    // estimates, and 2 * 402 gives the 804. An event counts once per run, hence "estimates" here,
    // where the single run further down gives "events".
    const qtest::RunResult r = prior({"-o", "learned.irm", "a", "b", "-t", "4"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // CS and AA have no event, AD two: their columns are the pooled density.
    EXPECT_EQ(r.err,
              "quillon.prior: warning: fewer than 50 events (-n) with at least 20 reads for AD, AA, CS (4, 0, 0): their "
              "columns are the density of all 764 estimates\n"
              "quillon.prior: 764 of 804 estimates (402 events in 2 runs) with at least 20 reads (CA 360, AD 4, AA 0, "
              "IR 400, CS 0); written to "
              "'learned.irm'\n"
              "quillon.prior: warning: no likelihood file 'a.lik' (quillon.estimate --likelihood): the prior is a "
              "kernel density of ratio_ml, which makes ratio_map less accurate on events with few reads\n");
    std::istringstream text(qtest::readFile(dir / "learned.irm"));
    std::string line;
    std::getline(text, line);
    EXPECT_EQ(line, "#CA\tAD\tAA\tIR\tCS");
    std::vector<std::vector<double>> rows;
    while (std::getline(text, line)) {
        std::istringstream f(line);
        rows.emplace_back();
        double v;
        while (f >> v) rows.back().push_back(v);
        ASSERT_EQ(rows.back().size(), 5u) << line;
    }
    ASSERT_EQ(rows.size(), 1000u);
    for (int c = 0; c < 5; ++c) {
        double s = 0;
        for (const auto& row : rows) {
            EXPECT_GT(row[size_t(c)], 0.0);
            s += row[size_t(c)];
        }
        // The columns are summed from the numbers as printed, so this also shows that the file
        // carries enough digits for a column to keep its area of 1.
        EXPECT_NEAR(s * 0.001, 1.0, 1e-9) << c;
    }
    // Row i is the ratio i * 0.001. The CA ratios were drawn from 0.6 to 1.0 and the IR ratios
    // from 0.0 to 0.3, so rows 800 and 100 lie inside these ranges and rows 200 and 800 outside
    // them.
    EXPECT_GT(rows[800][0], 10 * rows[200][0]);  // CA high
    EXPECT_GT(rows[100][3], 10 * rows[800][3]);  // IR low
    EXPECT_EQ(rows[500][1], rows[500][2]);       // AD and AA pooled
    // The same bytes on one thread.
    ASSERT_EQ(prior({"--out", "one.irm", "--threads", "1", "a", "b"}, dir).status, 0);
    EXPECT_EQ(qtest::readFile(dir / "one.irm"), qtest::readFile(dir / "learned.irm"));
    // Thresholds: with -r 1 every event counts; with -n 2 AD has a column of its own.
    const qtest::RunResult low = prior({"-r", "1", "-n", "2", "-o", "low.irm", "a"}, dir);
    // At a threshold of 1 the events with 6 reads count too, so all 402 are used, and the two AD
    // events just meet -n 2. That leaves only AA and CS on the pooled density.
    EXPECT_EQ(low.err,
              "quillon.prior: warning: fewer than 2 events (-n) with at least 1 reads for AA, CS (0, 0): their columns "
              "are the density of all 402 events\n"
              "quillon.prior: 402 of 402 events with at least 1 reads (CA 200, AD 2, AA 0, IR 200, CS 0); written to "
              "'low.irm'\n"
              "quillon.prior: warning: no likelihood file 'a.lik' (quillon.estimate --likelihood): the prior is a "
              "kernel density of ratio_ml, which makes ratio_map less accurate on events with few reads\n");
}

TEST(PriorProgram, TheEstimatorReadsTheLearnedPrior) {
    qtest::Fixture fx;
    // A first run of the hand-made fixture, its prior, and the run with it.
    fx.sh(std::string(QUILLON_BIN) + " -d db.bed -f fzm.txt -1 reads_1.txt -2 reads_2.txt -o first >/dev/null");
    // The small fixture needs -r 1, so that events with few reads are not left out. The run is
    // named by the prefix that the estimator was given with -o.
    const qtest::RunResult p = qtest::runProgram(QUILLON_PRIOR_BIN, {"-r", "1", "-o", "learned.irm", "first"}, fx.dir.path);
    ASSERT_EQ(p.status, 0) << p.err;
    const qtest::RunResult e = qtest::runTool(
        {"-d", "db.bed", "-f", "fzm.txt", "-b", "learned.irm", "-1", "reads_1.txt", "-2", "reads_2.txt", "-o", "second"},
        fx.dir.path);
    ASSERT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(e.err.find("prior"), std::string::npos) << e.err;  // the fixture's own warnings aside
    // The second ratio is in force for every event.
    std::istringstream lines(qtest::readFile(fx.dir / "second.ratio"));
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        ++n;
        // The second ratio is the third field. The first ratio takes 6 characters, as in 0.4540,
        // so from the tab after the name it is 1 + 6 + 1 = 8 characters to the start of the
        // second. A value of 0.0000 for an event would mean that the prior had no effect on it.
        EXPECT_NE(line.substr(line.find('\t') + 8, 6), "0.0000") << line;
    }
    // Without this an empty ratio file would pass, as the loop would check nothing.
    EXPECT_GT(n, 0);
}

TEST(PriorProgram, FailuresLeaveNoFile) {
    TempDir dir;
    writeRun(dir, "a", 1);
    qtest::writeFile(dir / "bad.ratio", ratioLine("CA_1", "0.5") + "CA_2\t0.5\n");
    qtest::writeFile(dir / "bad.nums", numsLine("CA_1") + numsLine("CA_2"));
    // This run is well formed, but its only event has 6 reads, under the default of 20, so the
    // failure comes from learning and not from reading.
    qtest::writeFile(dir / "few.ratio", ratioLine("CA_1", "0.5"));
    qtest::writeFile(dir / "few.nums", numsLine("CA_1", "1\t1\t1\t1\t1\t1"));
    for (const char* run : {"bad", "few"}) qtest::writeRunRecord(dir / run);
    qtest::writeFile(dir / "old.irm", "an older prior\n");
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    // Status 2 stands for a wrong command line, which also prints the usage on stdout; status 1
    // stands for a failure in the work itself, which leaves stdout empty. Both give exactly one
    // line on stderr, so no warning may come before the failure.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;  // the one stderr line, without the program name
    };
    // The number cases include a sign, a leading blank and trailing letters, which the C library's
    // strtoul would let through. A value that starts with a dash, as in -n -1, is taken as the
    // option's value and then refused for its range. With "a" before "missing", a good run has
    // already been named when the failure comes.
    const Case cases[] = {
        {{}, 2, "no output given: -o IRM_FILE is required"},
        {{"a"}, 2, "no output given: -o IRM_FILE is required"},
        {{"-o", "x.irm"}, 2, "no run given: name the -o PREFIX of one or more quillon.estimate runs"},
        {{"-o", "x.irm", "-B", "a"}, 2, "unknown option '-B'"},
        {{"-o", "x.irm", "--reads=5", "a"}, 2, "unknown option '--reads'"},
        {{"a", "-o"}, 2, "option '-o' needs a value"},
        {{"a", "-o", "x.irm", "--min-events"}, 2, "option '--min-events' needs a value"},
        {{"-r", "0", "-o", "x.irm", "a"}, 2, "-r '0': the least number of reads must be a whole number from 1"},
        {{"-r", "5x", "-o", "x.irm", "a"}, 2, "-r '5x': the least number of reads must be a whole number from 1"},
        {{"-n", "-1", "-o", "x.irm", "a"}, 2, "-n '-1': the least number of events must be a whole number from 1"},
        {{"-t", "0", "-o", "x.irm", "a"}, 2, "-t '0': the number of threads must be a whole number from 1 to 1024"},
        {{"-t", "+2", "-o", "x.irm", "a"}, 2, "-t '+2': the number of threads must be a whole number from 1 to 1024"},
        {{"-n", " 5", "-o", "x.irm", "a"}, 2, "-n ' 5': the least number of events must be a whole number from 1"},
        {{"-w", "Auto", "-o", "x.irm", "a"}, 2, "-w 'Auto': the width of the smoothing must be auto or a number from 0 to 1"},
        {{"-w", "1.5", "-o", "x.irm", "a"}, 2, "-w '1.5': the width of the smoothing must be auto or a number from 0 to 1"},
        {{"-o", "sub/", "a"}, 2, "-o 'sub/': not a file name"},
        {{"-o", "x.irm", "a", "missing"}, 1, "cannot open ratio file 'missing.ratio': No such file or directory"},
        {{"-o", "x.irm", "bad"}, 1, "ratio file 'bad.ratio', line 2: 2 fields, where a line of a ratio file has 18"},
        {{"-o", "x.irm", "few"}, 1,
         "no event of the runs has at least 20 read ends counted on it (-r) and a type with a column: nothing to learn a prior from"},
        {{"-o", "a.nums", "a"}, 1, "IRM file 'a.nums' is the same file as the counts file 'a.nums'; refusing to overwrite an input"},
        {{"-o", "nodir/x.irm", "a"}, 1, "cannot create IRM file 'nodir/x.irm': No such file or directory"},
        {{"-o", "old.irm", "bad"}, 1, "ratio file 'bad.ratio', line 2: 2 fields"},
    };
    for (const Case& k : cases) {
        const qtest::RunResult r = prior(k.args, dir);
        std::string words;
        for (const std::string& a : k.args) words += a + " ";
        EXPECT_EQ(r.status, k.status) << words << r.err;
        // The program name with its colon and blank is 15 characters long.
        EXPECT_EQ(r.err.substr(0, 15), "quillon.prior: ") << words;
        EXPECT_NE(r.err.find(k.message), std::string::npos) << words << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << words << ": " << r.err;
        if (k.status == 2) EXPECT_EQ(r.out.rfind("Usage: quillon.prior", 0), 0u) << words;
        else EXPECT_EQ(r.out, "") << words;
        // The check follows every case, so a file left behind is reported with the command line
        // that made it.
        EXPECT_FALSE(qtest::exists(dir / "x.irm")) << words;
    }
    // A failed run leaves an older file of the same name as it was, and no temporary file.
    EXPECT_EQ(qtest::readFile(dir / "old.irm"), "an older prior\n");
    // The case with -o a.nums named an input as the output; the file must still begin with its
    // first event.
    EXPECT_EQ(qtest::readFile(dir / "a.nums").substr(0, 7), "CA_0000");
    // With no match grep -c prints 0 but exits with status 1, so the output is checked and not the
    // status.
    const qtest::RunResult ls = qtest::runProgram("/bin/sh", {"-c", "ls | grep -c tmp"}, dir.path);
    EXPECT_EQ(ls.out, "0\n");
}

TEST(PriorProgram, HelpAndVersion) {
    TempDir dir;
    const qtest::RunResult help = prior({"--help"}, dir);
    EXPECT_EQ(help.status, 0);
    for (const char* opt : {"-o, --out", "-r, --min-reads", "-n, --min-events", "-t, --threads", "-h, --help", "--version",
                            "Exit status: 0"})
        EXPECT_NE(help.out.find(opt), std::string::npos) << opt;
    // The short option has to print the very same text, so the list above need not be checked
    // twice.
    EXPECT_EQ(prior({"-h"}, dir).out, help.out);
    const qtest::RunResult v = prior({"--version"}, dir);
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "quillon.prior 1.0.0\n");
}

}  // namespace
