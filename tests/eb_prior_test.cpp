// The likelihood file and the prior learned by empirical Bayes from it: each line gives back the
// estimator's log-likelihood, the file's failures, the EM on events drawn from a known prior,
// the same result on any thread count, the IRM column of a grid prior, and the programs end to
// end (the other outputs of a run unchanged by --likelihood).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "eb_prior.h"
#include "io.h"
#include "likelihood.h"
#include "likelihood_file.h"
#include "test_util.h"

namespace {

using qtest::TempDir;

struct Grid {
    float psi[quillon::kGridPoints];
    int index[quillon::kGridPoints];
    Grid() { quillon::makeGrid(psi, index); }
};

quillon::TXdb_entry event(const char* name, int e1, int e2, int e3) {
    quillon::TXdb_entry ev;
    ev.name = name;
    ev.block_sizes[0] = e1, ev.block_sizes[1] = e2, ev.block_sizes[2] = e3;
    ev.long_len = e1 + e2 + e3;
    ev.short_len = e1 + e3;
    return ev;
}

TEST(LikelihoodFile, EachLineGivesTheEstimatorsLogLikelihoodBack) {
    const Grid grid;
    quillon::FragSizeDist frag(601);
    for (size_t l = 0; l < frag.size(); ++l) frag[l] = std::exp(-0.5 * std::pow((double(l) - 250) / 40, 2)) / 100.3;
    frag[300] = 0;  // a length of probability 0 on one form
    // Single reads of every kind and pairs on the long form, on the short one, on both (some at
    // the same lengths), one at a length of probability 0 on the long form but not on the
    // short, and one that fits neither form.
    const quillon::TXdb_entry ev = event("CA_1", 200, 90, 210);
    quillon::EventReads reads;
    reads.long_only_num = 7, reads.short_only_num = 3, reads.both_num = 11;
    const int32_t pairs[][2] = {{250, -1}, {240, -1}, {-1, 260}, {330, 240}, {330, 240}, {280, 190},
                                {300, 210}, {350, 260}, {-2, -2}, {-1, 230}, {260, 260}, {260, 260}};
    for (auto p : pairs) reads.pairs.push_back({{p[0], p[1]}});
    quillon::EventLikelihood lk;
    quillon::prepareLikelihood(ev, reads, 36, grid.psi, frag, lk);
    std::vector<int> points(quillon::kGridPoints);
    for (int g = 0; g < quillon::kGridPoints; ++g) points[size_t(g)] = g;
    std::vector<float> ll(quillon::kGridPoints);
    quillon::logLikelihoods(lk, points.data(), quillon::kGridPoints, ll.data());

    std::string text = quillon::kLikelihoodHeader;
    quillon::appendLikelihoodLine(ev, lk, text);
    // The pair that fits neither form is left out, and the two at 330/240 and at 260/260 share
    // a term each.
    EXPECT_EQ(text.substr(text.find('\n') + 1, 22), "CA_1\t500\t410\t90\t9\t6\t0.");
    TempDir dir;
    quillon::InputFile in;
    qtest::openText(in, dir, "run.lik", text, "likelihood file");
    quillon::LikelihoodTerms t;
    ASSERT_TRUE(quillon::nextLikelihoodLine(in, t));
    EXPECT_EQ(t.name, "CA_1");
    EXPECT_EQ(t.on_long, 9u);   // 7 single reads and two pairs
    EXPECT_EQ(t.on_short, 6u);  // 3 single reads, two pairs and the one of length 300 on the long form
    ASSERT_EQ(t.mixed.size(), 5u);
    uint64_t on_both = 0;
    for (auto [w, n] : t.mixed) on_both += n;
    EXPECT_EQ(on_both, 11u + 6u);
    EXPECT_FALSE(quillon::nextLikelihoodLine(in, t));

    double back[quillon::kGridPoints];
    quillon::logLikelihoodOnGrid(t, grid.psi, back);
    // The same function up to a constant; the estimator's sums are rounded to single precision.
    for (int g = 0; g < quillon::kGridPoints; ++g)
        EXPECT_NEAR(back[g] - back[500], double(ll[size_t(g)]) - double(ll[500]), 2e-4 * std::fabs(ll[size_t(g)]) + 1e-3)
            << "grid point " << g;
}

TEST(LikelihoodFile, LinesThatAreNotOfSuchAFileFail) {
    const char* head = quillon::kLikelihoodHeader;
    const std::pair<std::string, std::string> cases[] = {
        {"CA_1\t500\t410\t90\t9\t3\n", "line 2: 6 fields, where a line of a likelihood file has 7"},
        {"CA_1\t500\t410\tx\t9\t3\t.\n", "line 2: 'x' (field 4) is not a length"},
        {"CA_1\t500\t410\t90\t-9\t3\t.\n", "line 2: '-9' (field 5) is not a count"},
        {"CA_1\t500\t410\t90\t9\t3\t0.5\n", "line 2: '0.5' is not a term w:count with w from 0 to 1"},
        {"CA_1\t500\t410\t90\t9\t3\t1.5:2\n", "'1.5:2' is not a term"},
        {"CA_1\t500\t410\t90\t9\t3\t0.5:2,\n", "'' is not a term"},
        {"CA_1\t500\t410\t90\t9\t3\t.\nAD_1\t5\n", "line 3: 2 fields"},
    };
    for (const auto& [body, message] : cases) {
        TempDir dir;
        quillon::InputFile in;
        qtest::openText(in, dir, "run.lik", std::string(head) + body, "likelihood file");
        quillon::GridLikelihoods rows;
        try {
            quillon::readLikelihoods(in, rows);
            ADD_FAILURE() << "no failure for " << body;
        } catch (const quillon::Failure& f) {
            EXPECT_NE(std::string(f.what()).find(message), std::string::npos) << f.what();
            EXPECT_EQ(std::string(f.what()).find("likelihood file '"), 0u) << f.what();
        }
    }
}

// Events whose ratios are drawn from a mixture (a fifth near 0, the rest Beta(6, 3)), each with
// a few to a few hundred reads that tell its forms apart, as likelihood lines.
struct Drawn {
    quillon::GridLikelihoods rows;
    std::vector<double> truth;  // the mixture's mass at each grid point
};

double betaDensity(double x, double a, double b) {
    return std::exp(std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + (a - 1) * std::log(x) +
                    (b - 1) * std::log1p(-x));
}

Drawn drawEvents(int n, uint64_t seed) {
    const Grid grid;
    std::mt19937_64 rng(seed);
    std::gamma_distribution<double> g6(6.0), g3(3.0), g05(0.5), g40(40.0);
    std::string text = quillon::kLikelihoodHeader;
    for (int i = 0; i < n; ++i) {
        double psi;
        if (rng() % 5 == 0) {
            const double x = g05(rng), y = g40(rng);
            psi = x / (x + y);
        } else {
            const double x = g6(rng), y = g3(rng);
            psi = x / (x + y);
        }
        // Middle exon 100 of forms 500 and 400: phi = 500 psi / (100 psi + 400).
        const double phi = 500 * psi / (100 * psi + 400);
        const int reads = int(std::exp(std::uniform_real_distribution<double>(std::log(2.0), std::log(300.0))(rng)));
        std::binomial_distribution<int> on_long(reads, phi);
        const int l = on_long(rng);
        text += "CA_" + std::to_string(i) + "\t500\t400\t100\t" + std::to_string(l) + "\t" + std::to_string(reads - l) +
                "\t.\n";
    }
    TempDir dir;
    quillon::InputFile in;
    qtest::openText(in, dir, "run.lik", text, "likelihood file");
    Drawn d;
    quillon::readLikelihoods(in, d.rows);
    double total = 0;
    for (int g = 0; g < quillon::kGridPoints; ++g) {
        const double x = double(grid.psi[g]);
        const double near0 = betaDensity(std::max(x, 0.0005), 0.5, 40);
        d.truth.push_back(0.2 * near0 + 0.8 * betaDensity(x, 6, 3));
        total += d.truth.back();
    }
    for (double& v : d.truth) v /= total;
    return d;
}

// The largest difference of the two distribution functions.
double ks(const std::vector<double>& a, const std::vector<double>& b) {
    double ca = 0, cb = 0, d = 0, ta = 0, tb = 0;
    for (size_t i = 0; i < a.size(); ++i) ta += a[i], tb += b[i];
    for (size_t i = 0; i < a.size(); ++i) d = std::max(d, std::fabs((ca += a[i] / ta) - (cb += b[i] / tb)));
    return d;
}

TEST(EmpiricalBayes, RecoversThePriorTheRatiosWereDrawnFrom) {
    const Drawn d = drawEvents(3000, 5);
    EXPECT_EQ(d.rows.size(), 3000u);
    std::vector<uint32_t> all(d.rows.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = uint32_t(i);
    const std::vector<double> flat(quillon::kGridPoints, 1.0 / quillon::kGridPoints);
    // The fixed width that fits this density closest, and the default, which smooths at the
    // resolution of these events' 2 to 300 reads (0.07 here) and pays for it in the fit.
    const struct {
        double width, distance, near0, marginal;  // the width; at most: the distance, the error of
                                                  // the mass below 0.05, the marginal likelihood's loss
    } cases[] = {{0.04, 0.03, 0.03, 0.01}, {quillon::kAutoWidth, 0.04, 0.04, 0.02}};
    for (const auto& c : cases) {
        quillon::EbSettings s;
        s.bandwidth = c.width;
        int rounds = 0;
        const std::vector<double> fit = quillon::fitGridPrior(d.rows, {}, s, &rounds);
        double total = 0;
        for (double v : fit) total += v;
        EXPECT_NEAR(total, 1.0, 1e-9);
        // The share near 0 is found, and the whole shape.
        double near0 = 0;
        for (int g = 0; g < 50; ++g) near0 += fit[size_t(g)];
        printf("width %.4f: distance to the true prior %.4f, %.3f of the mass below 0.05, %d rounds\n",
               c.width < 0 ? quillon::autoWidth(d.rows, all) : c.width, ks(fit, d.truth), near0, rounds);
        EXPECT_LT(ks(fit, d.truth), c.distance) << c.width;
        EXPECT_NEAR(near0, 0.2, c.near0) << c.width;
        // It explains the events better than a flat prior, and about as well as the true one.
        EXPECT_GT(quillon::meanLogMarginal(d.rows, all, fit, 1), quillon::meanLogMarginal(d.rows, all, flat, 1) + 0.1);
        EXPECT_GT(quillon::meanLogMarginal(d.rows, all, fit, 1),
                  quillon::meanLogMarginal(d.rows, all, d.truth, 1) - c.marginal)
            << c.width;
        // The same bytes on any number of threads.
        s.threads = 4;
        EXPECT_EQ(quillon::fitGridPrior(d.rows, {}, s), fit);
        s.threads = 3;
        EXPECT_EQ(quillon::fitGridPrior(d.rows, {}, s), fit);
    }
}

// With the auto width the fit stops once a round gains the events less than kAutoMinGain of log
// marginal likelihood, where the fit of the same width without that stop iterates on until the
// mass stands still: what the rounds beyond would gain is a few nats over all 3000 events.
TEST(EmpiricalBayes, TheAutoFitStopsWhenTheEventsCannotTellTheRoundsApart) {
    const Drawn d = drawEvents(3000, 7);
    std::vector<uint32_t> all(d.rows.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = uint32_t(i);
    quillon::EbSettings automatic, fixed;
    fixed.bandwidth = quillon::autoWidth(d.rows, all);
    int auto_rounds = 0, fixed_rounds = 0;
    const std::vector<double> a = quillon::fitGridPrior(d.rows, {}, automatic, &auto_rounds);
    const std::vector<double> f = quillon::fitGridPrior(d.rows, {}, fixed, &fixed_rounds);
    const double n = double(all.size());
    const double given_up = (quillon::meanLogMarginal(d.rows, all, f, 1) - quillon::meanLogMarginal(d.rows, all, a, 1)) * n;
    // The mass the rule stops at is that of the fixed width after as many updates, and one more
    // update of it gains less than the rule's nats.
    quillon::EbSettings one_more = fixed;
    one_more.max_rounds = auto_rounds;
    const std::vector<double> next = quillon::fitGridPrior(d.rows, {}, one_more);
    one_more.max_rounds = auto_rounds - 1;
    EXPECT_EQ(quillon::fitGridPrior(d.rows, {}, one_more), a);
    const double last_gain = (quillon::meanLogMarginal(d.rows, all, next, 1) - quillon::meanLogMarginal(d.rows, all, a, 1)) * n;
    printf("auto width %.4f: %d rounds, without the stop %d; the last round would gain %.2f nats, all the rounds "
           "beyond %.2f\n",
           fixed.bandwidth, auto_rounds, fixed_rounds, last_gain, given_up);
    EXPECT_LT(auto_rounds, fixed_rounds);
    EXPECT_LT(last_gain, quillon::kAutoMinGain);
    EXPECT_GE(given_up, 0);
    EXPECT_LT(given_up, 4 * quillon::kAutoMinGain);
    // A fixed width (-w NUM) iterates until the mass stands still, as it always did: the same
    // bits as the fits written before the auto width had its stop.
    const struct {
        double width;
        uint64_t bits;  // FNV-1a of the doubles of the fit
    } fits[] = {{0.05, 0x88a5758061494d66u}, {0.12, 0x6cc4e289febcc45cu}};
    for (const auto& c : fits) {
        quillon::EbSettings s;
        s.bandwidth = c.width;
        uint64_t h = 0xcbf29ce484222325u;
        for (double v : quillon::fitGridPrior(d.rows, {}, s)) {
            uint64_t b;
            memcpy(&b, &v, sizeof b);
            for (int k = 0; k < 8; ++k) h = (h ^ ((b >> (8 * k)) & 0xff)) * 0x100000001b3u;
        }
        printf("width %.2f: %#llx\n", c.width, (unsigned long long)h);
        EXPECT_EQ(h, c.bits) << c.width;
    }
}

quillon::GridLikelihoods rowsOf(const std::string& lines) {
    TempDir dir;
    quillon::InputFile in;
    qtest::openText(in, dir, "run.lik", quillon::kLikelihoodHeader + lines, "likelihood file");
    quillon::GridLikelihoods rows;
    quillon::readLikelihoods(in, rows);
    return rows;
}

std::string likelihoodLine(int i, int on_long, int on_short, const char* lengths = "500\t400\t100") {
    return "CA_" + std::to_string(i) + "\t" + lengths + "\t" + std::to_string(on_long) + "\t" +
           std::to_string(on_short) + "\t.\n";
}

TEST(EmpiricalBayes, TheAutoWidthFollowsHowFinelyTheReadsPlaceTheRatio) {
    // Forms of one length (phi = psi), half of n reads on each: on the scale asin(sqrt(ratio))
    // the likelihood is (sin 2v)^n, of standard deviation 1 / (2 sqrt(n)) but for terms of 1 / n.
    const int reads[] = {16, 36, 100, 400, 1600};
    std::string lines;
    for (size_t i = 0; i < std::size(reads); ++i)
        lines += likelihoodLine(int(i), reads[i] / 2, reads[i] / 2, "400\t400\t0");
    const quillon::GridLikelihoods rows = rowsOf(lines);
    ASSERT_EQ(rows.size(), std::size(reads));
    for (size_t i = 0; i < std::size(reads); ++i) {
        const double expected = 0.5 / std::sqrt(double(reads[i]));
        EXPECT_NEAR(quillon::likelihoodSpread(rows, uint32_t(i)), expected, expected * 2.0 / reads[i]) << reads[i];
    }
    // The width is a fixed share of the median spread: that of the 100 reads here, and of the
    // 36 without the two best placed.
    EXPECT_DOUBLE_EQ(quillon::autoWidth(rows, {0, 1, 2, 3, 4}), quillon::kWidthPerSpread * quillon::likelihoodSpread(rows, 2));
    EXPECT_DOUBLE_EQ(quillon::autoWidth(rows, {0, 1, 2}), quillon::kWidthPerSpread * quillon::likelihoodSpread(rows, 1));
    EXPECT_DOUBLE_EQ(quillon::autoWidth(rows, {0, 1}),
                     quillon::kWidthPerSpread * 0.5 * (quillon::likelihoodSpread(rows, 0) + quillon::likelihoodSpread(rows, 1)));
}

TEST(EmpiricalBayes, TheIrmColumnIsWhatTheEstimatorReadsAtEachGridPoint) {
    const Grid grid;
    std::vector<double> mass(quillon::kGridPoints);
    for (int g = 0; g < quillon::kGridPoints; ++g) mass[size_t(g)] = 1.0 + g % 7;
    const std::vector<double> col = quillon::irmColumn(mass);
    ASSERT_EQ(col.size(), 1000u);
    double area = 0;
    for (double v : col) area += v * 0.001;
    EXPECT_NEAR(area, 1.0, 1e-12);
    // Every grid point reads its own mass, in proportion; the entries that serve two points
    // (32 and 275) their mean, those that serve none (0 and 88) their neighbours'.
    const double scale = col[size_t(grid.index[500])] / mass[500];
    for (int g = 0; g < quillon::kGridPoints; ++g) {
        const int i = grid.index[g];
        if (i == 32 || i == 275) continue;
        EXPECT_NEAR(col[size_t(i)], scale * mass[size_t(g)], 1e-9) << g;
    }
    EXPECT_NEAR(col[32], scale * 0.5 * (mass[31] + mass[32]), 1e-9);
    EXPECT_NEAR(col[275], scale * 0.5 * (mass[274] + mass[275]), 1e-9);
    EXPECT_NEAR(col[88], 0.5 * (col[87] + col[89]), 1e-12);
    EXPECT_NEAR(col[0], col[1], 1e-12);
    // A mass of 0 still gets the floor.
    std::vector<double> spike(quillon::kGridPoints, 0.0);
    spike[400] = 1;
    for (double v : quillon::irmColumn(spike)) EXPECT_GE(v, quillon::kPriorFloor * 0.99);
}

TEST(EmpiricalBayes, TheProgramsEndToEnd) {
    qtest::Fixture fx;
    const std::string run = std::string(QUILLON_BIN) + " -d db.bed -f fzm.txt -1 reads_1.txt -2 reads_2.txt";
    fx.sh(run + " -o plain >/dev/null && " + run + " -o first --likelihood >/dev/null");
    // The other outputs are the same bytes.
    for (const char* ext : {".ratio", ".nums", ".log"})
        EXPECT_EQ(qtest::readFile(fx.dir / (std::string("first") + ext)), qtest::readFile(fx.dir / (std::string("plain") + ext)))
            << ext;
    EXPECT_FALSE(qtest::exists(fx.dir / "plain.lik"));
    // A line per event of the ratio file, in its order.
    const std::string lik = qtest::readFile(fx.dir / "first.lik");
    const std::string ratio = qtest::readFile(fx.dir / "first.ratio");
    EXPECT_EQ(lik.rfind(quillon::kLikelihoodHeader, 0), 0u);
    std::vector<std::string> a, b;
    for (size_t at = lik.find('\n') + 1; at < lik.size(); at = lik.find('\n', at) + 1) a.push_back(lik.substr(at, lik.find('\t', at) - at));
    for (size_t at = 0; at < ratio.size(); at = ratio.find('\n', at) + 1) b.push_back(ratio.substr(at, ratio.find('\t', at) - at));
    EXPECT_EQ(a, b);
    // quillon.prior learns from it by empirical Bayes, and says so.
    const qtest::RunResult p = qtest::runProgram(QUILLON_PRIOR_BIN, {"-n", "1", "-o", "eb.irm", "first"}, fx.dir.path);
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_NE(p.err.find("learned by empirical Bayes from their likelihoods; written to 'eb.irm'"), std::string::npos) << p.err;
    EXPECT_EQ(p.err.find("warning: no likelihood file"), std::string::npos) << p.err;
    const qtest::RunResult e = qtest::runTool(
        {"-d", "db.bed", "-f", "fzm.txt", "-b", "eb.irm", "-1", "reads_1.txt", "-2", "reads_2.txt", "-o", "second"},
        fx.dir.path);
    ASSERT_EQ(e.status, 0) << e.err;
    // A likelihood file that is not one fails, naming it (beside the files of a finished run).
    for (const char* ext : {".ratio", ".nums", ".run"})
        qtest::writeFile(fx.dir / (std::string("bad") + ext), qtest::readFile(fx.dir / (std::string("first") + ext)));
    qtest::writeFile(fx.dir / "bad.lik", std::string(quillon::kLikelihoodHeader) + "CA_1\t5\n");
    const qtest::RunResult bad = qtest::runProgram(QUILLON_PRIOR_BIN, {"-o", "x.irm", "first", "bad"}, fx.dir.path);
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "quillon.prior: likelihood file 'bad.lik', line 2: 2 fields, where a line of a likelihood file has 7\n");
    EXPECT_FALSE(qtest::exists(fx.dir / "x.irm"));
}

}  // namespace
