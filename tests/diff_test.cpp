// quillon.diff: the pieces of the model against direct evaluations, the comparison on hand-made
// runs (no change, a consistent change, a change in one replicate only, missing evidence), the
// calls, reading the .psi files of the runs, and the program on the fixture of tests/data/diff,
// its output compared byte for byte, its failures and its command line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "diff.h"
#include "diff_files.h"
#include "run_files.h"
#include "test_util.h"

namespace {

using namespace quillon;
using namespace quillon::diffmodel;
using qtest::exists;
using qtest::readFile;
using qtest::RunResult;
using qtest::TempDir;
using qtest::writeFile;

double logistic(double x) { return 1 / (1 + std::exp(-x)); }

// The density of Student's t with 4 degrees of freedom.
double densityT4(double t) { return 0.375 * std::pow(1 + t * t / 4, -2.5); }

RunEvidence reads(int64_t n_long, int64_t n_short, double dispersion = 0.01) {
    RunEvidence run;
    run.known = true;
    run.evidence.n_long = n_long;
    run.evidence.n_short = n_short;
    run.evidence.e_long = 68;
    run.evidence.e_short = 68;
    run.evidence.dispersion = dispersion;
    return run;
}

RunEvidence none() { return RunEvidence(); }

TEST(DiffMaths, TailOfTheTDistributionAgainstItsDensity) {
    EXPECT_DOUBLE_EQ(tailT4(0), 0.5);
    for (double t : {0.1, 0.7, 1.5, 3.0, 8.0, 40.0, 300.0}) {
        // The tail by Simpson's rule on the density, in the variable u = 1 / (1 + t), which maps
        // [t, infinity) to (0, 1 / (1 + t)].
        const int n = 20000;
        const double top = 1 / (1 + t);
        double sum = 0;
        for (int i = 0; i <= n; ++i) {
            const double u = top * i / n;
            const double f = u == 0 ? 0 : densityT4(1 / u - 1) / (u * u);
            sum += f * (i == 0 || i == n ? 1 : (i % 2 ? 4 : 2));
        }
        const double direct = sum * top / n / 3;
        EXPECT_NEAR(tailT4(t), direct, 1e-9 * direct + 1e-15) << t;
        EXPECT_NEAR(tailT4(-t), 1 - direct, 1e-9) << t;
    }
    // Far out, without cancellation: 3 / t^4 + ...
    EXPECT_NEAR(tailT4(1e4) / (3 / std::pow(1e4, 4)), 1, 1e-6);
}

TEST(DiffMaths, RunLikelihoodOnTheGrid) {
    for (RunEvidence run : {reads(30, 10), reads(0, 4), reads(500, 0), reads(3, 3, 0), reads(2000, 1, 0)}) {
        const PsiEvidence& ev = run.evidence;
        std::vector<double> grid;
        runGridLogLikelihood(ev, grid);
        ASSERT_EQ(grid.size(), size_t(kPoints));
        double top = -INFINITY;
        for (int k = 0; k < kPoints; ++k) top = std::max(top, psiLogLikelihood(ev, logistic(gridLogit(k))));
        for (int k = 0; k < kPoints; ++k) {
            const double v = psiLogLikelihood(ev, logistic(gridLogit(k))) - top;
            if (v >= -40) EXPECT_NEAR(grid[size_t(k)], v, 1e-9) << ev.n_long << " " << ev.n_short << " at " << k;
            else EXPECT_EQ(grid[size_t(k)], -INFINITY) << k;
        }
    }
}

TEST(DiffMaths, TranscriptEstimateLikelihoodOnTheGrid) {
    // n tx_psi ln p + n (1 - tx_psi) ln (1 - p), its top at 0, cut below e^-40 of it; a ratio of
    // 0 or 1 falls away to one side only.
    for (const auto& [psi, n] : std::vector<std::pair<double, double>>{
             {0.3, 120}, {0.5, 2.5}, {0.0, 40}, {1.0, 7.25}, {0.97, 5000}, {0.001, 800}}) {
        std::vector<double> grid;
        transcriptGridLogLikelihood(psi, n, grid);
        ASSERT_EQ(grid.size(), size_t(kPoints));
        const auto direct = [&](int k) {
            const double p = logistic(gridLogit(k));
            return (psi > 0 ? n * psi * std::log(p) : 0) + (psi < 1 ? n * (1 - psi) * std::log(1 - p) : 0);
        };
        double top = -INFINITY;
        for (int k = 0; k < kPoints; ++k) top = std::max(top, direct(k));
        for (int k = 0; k < kPoints; ++k) {
            const double v = direct(k) - top;
            if (v >= -40) {
                EXPECT_NEAR(grid[size_t(k)], v, 1e-9 * std::max(1.0, std::fabs(v))) << psi << " " << n << " at " << k;
            } else {
                EXPECT_EQ(grid[size_t(k)], -INFINITY) << psi << " " << n << " at " << k;
            }
        }
        // The same likelihood as junction reads of n tx_psi and n (1 - tx_psi) pairs on equal
        // positions without dispersion, where those are whole numbers.
        if (psi * n == std::floor(psi * n) && n == std::floor(n)) {
            RunEvidence r = reads(int64_t(psi * n), int64_t(n - psi * n), 0);
            std::vector<double> junctions;
            runGridLogLikelihood(r.evidence, junctions);
            for (int k = 0; k < kPoints; ++k) {
                if (junctions[size_t(k)] > -30) {
                    EXPECT_NEAR(grid[size_t(k)], junctions[size_t(k)], 1e-6) << psi << " at " << k;
                }
            }
        }
    }
}

TEST(DiffMaths, GroupLikelihoodAveragesTheRunOverItsDeviation) {
    // Against the integral over the run's logit x of L(x) t((x - mu) / s) / s: by the trapezoid
    // rule on a fine step over the grid's span, and beyond it, where L is taken at the grid's
    // edge, the t distribution's tails.
    constexpr double kFine = 0.0005;
    const int steps = int(2 * kEdge / kFine);
    for (RunEvidence r : {reads(20, 30), reads(0, 9), reads(150, 2)}) {
        const PsiEvidence& ev = r.evidence;
        std::vector<double> run;
        runGridLogLikelihood(ev, run);
        double top = -INFINITY;
        for (int k = 0; k < kPoints; ++k) top = std::max(top, psiLogLikelihood(ev, logistic(gridLogit(k))));
        std::vector<double> L(size_t(steps) + 1);
        for (int i = 0; i <= steps; ++i) L[size_t(i)] = std::exp(psiLogLikelihood(ev, logistic(-kEdge + i * kFine)) - top);
        for (double s : {0.05, 0.3, 1.5}) {
            std::vector<double> group;
            runGroupLogLikelihood(run, s, group);
            for (int k : {0, 40, 120, 171, 240}) {
                const double mu = gridLogit(k);
                double sum = L[0] * tailT4((mu + kEdge) / s) + L[size_t(steps)] * tailT4((kEdge - mu) / s);
                for (int i = 0; i <= steps; ++i)
                    sum += L[size_t(i)] * densityT4((-kEdge + i * kFine - mu) / s) / s * kFine * (i == 0 || i == steps ? 0.5 : 1);
                EXPECT_NEAR(group[size_t(k)], std::log(sum), 0.02) << ev.n_long << "/" << ev.n_short << " s " << s
                                                                    << " at " << mu;
            }
        }
    }
}

TEST(DiffMaths, FlatPriorAndShifts) {
    const std::vector<double>& w = flatWeights();
    double sum = 0;
    for (double v : w) sum += v;
    EXPECT_NEAR(sum, 1, 1e-12);
    // Each point's weight is the psi of its cell: largest in the middle, symmetric.
    EXPECT_NEAR(w[kPoints / 2], logistic(kStep / 2) - logistic(-kStep / 2), 1e-15);
    for (int k = 0; k < kPoints; ++k) EXPECT_NEAR(w[size_t(k)], w[size_t(kPoints - 1 - k)], 1e-15);
    const std::vector<int> shifts = halfShifts();
    EXPECT_EQ(shifts.size() % 2, 1u);
    EXPECT_EQ(shifts[shifts.size() / 2], 0);
    for (size_t j = 0; j < shifts.size(); ++j) EXPECT_EQ(shifts[j], -shifts[shifts.size() - 1 - j]);
    EXPECT_TRUE(std::is_sorted(shifts.begin(), shifts.end()));
}

// A study of many events: background events that do not change, whose replicates differ a little
// (so that the spreads and the prior have something to be learned from), and the events of a
// test at the end.
struct Study {
    GroupEvidence a, b;
    size_t background = 0;
    Study(size_t runs_a, size_t runs_b) {
        a.runs.resize(runs_a);
        b.runs.resize(runs_b);
    }
    void add(const std::vector<RunEvidence>& in_a, const std::vector<RunEvidence>& in_b) {
        for (size_t r = 0; r < a.runs.size(); ++r) a.runs[r].push_back(in_a[r]);
        for (size_t r = 0; r < b.runs.size(); ++r) b.runs[r].push_back(in_b[r]);
    }
    void addBackground(size_t n) {
        // Replicates about a ratio of the event, a tenth on the logit scale apart, from a fixed
        // sequence of deviations.
        static const double kDeviation[] = {0.12, -0.08, 0.03, -0.15, 0.09, -0.02, 0.06, -0.11, 0.14, -0.05};
        int d = 0;
        for (size_t i = 0; i < n; ++i) {
            const double x = -2.5 + 5.0 * double(i % 17) / 16;
            const int depth = 40 + int(i % 7) * 30;
            std::vector<RunEvidence> ra, rb;
            for (size_t r = 0; r < a.runs.size() + b.runs.size(); ++r) {
                const double p = logistic(x + kDeviation[d++ % 10]);
                const int64_t n_long = std::llround(depth * p);
                (r < a.runs.size() ? ra : rb).push_back(reads(n_long, depth - n_long));
            }
            add(ra, rb);
        }
        background += n;
    }
    std::vector<EventDiff> compare(int threads = 1, DiffModel* model_out = nullptr) const {
        DiffSettings s;
        s.threads = threads;
        DiffModel model;
        std::vector<EventDiff> results;
        compareGroups(a, b, s, model, results);
        if (model_out) *model_out = model;
        return std::vector<EventDiff>(results.begin() + long(background), results.end());
    }
};

TEST(DiffModel, HandMadeRunsOfThreeAndTwoReplicates) {
    for (size_t reps : {3, 2}) {
        SCOPED_TRACE(reps);
        Study st(reps, reps);
        st.addBackground(80);
        const auto same = [&](RunEvidence ev) { return std::vector<RunEvidence>(reps, ev); };
        // 0: identical groups, many reads.
        st.add(same(reads(60, 60)), same(reads(60, 60)));
        // 1: a large change seen in every replicate.
        st.add(same(reads(25, 75)), same(reads(75, 25)));
        // 2: the same change in one replicate of b only.
        std::vector<RunEvidence> one = same(reads(25, 75));
        one.back() = reads(75, 25);
        st.add(same(reads(25, 75)), one);
        // 3: no evidence in any run of a; 4: none in one run of b only.
        st.add(same(none()), same(reads(40, 10)));
        std::vector<RunEvidence> partly = same(reads(75, 25));
        partly[0] = none();
        st.add(same(reads(25, 75)), partly);
        DiffModel model;
        const std::vector<EventDiff> r = st.compare(1, &model);
        ASSERT_EQ(r.size(), 5u);

        EXPECT_TRUE(r[0].both);
        EXPECT_FALSE(r[0].call);
        EXPECT_NEAR(r[0].delta, 0, 0.01);
        EXPECT_LT(r[0].prob, 0.05);
        EXPECT_LE(r[0].low, 0);
        EXPECT_GE(r[0].high, 0);

        EXPECT_TRUE(r[1].call);
        EXPECT_GT(r[1].prob, 0.99);
        EXPECT_NEAR(r[1].delta, 0.5, 0.1);
        EXPECT_NEAR(r[1].psi_a, 0.25, 0.06);
        EXPECT_NEAR(r[1].psi_b, 0.75, 0.06);
        EXPECT_GT(r[1].low, 0.2);
        EXPECT_LE(r[1].high, 1);
        EXPECT_LT(r[1].low, r[1].delta);
        EXPECT_GT(r[1].high, r[1].delta);

        EXPECT_TRUE(r[2].both);
        EXPECT_FALSE(r[2].call) << "prob " << r[2].prob;
        EXPECT_LT(r[2].prob, 0.8);

        EXPECT_FALSE(r[3].both);
        EXPECT_FALSE(r[3].call);
        EXPECT_EQ(r[3].runs_a, 0);
        EXPECT_EQ(r[3].runs_b, int(reps));
        EXPECT_EQ(r[3].reads_b, int64_t(50 * reps));
        EXPECT_TRUE(r[3].alone_b);
        EXPECT_NEAR(r[3].psi_b, 0.8, 0.06);

        // A run without evidence leaves the others to tell.
        EXPECT_TRUE(r[4].both);
        EXPECT_EQ(r[4].runs_b, int(reps) - 1);
        EXPECT_EQ(r[4].reads_b, int64_t(100 * (reps - 1)));
        EXPECT_TRUE(r[4].call);

        // What the background shows: replicates close together, and most events unchanged.
        EXPECT_TRUE(model.spread_a_own && model.spread_b_own);
        EXPECT_LT(model.spread_a, 0.3);
        EXPECT_GT(model.unchanged(), 0.6);
    }
}

TEST(DiffModel, SwappedGroupsAndAnyNumberOfThreads) {
    Study st(3, 3), swapped(3, 3);
    st.addBackground(70);
    swapped.addBackground(70);
    const std::vector<std::pair<std::vector<RunEvidence>, std::vector<RunEvidence>>> tests = {
        {{reads(10, 30), reads(12, 28), reads(9, 31)}, {reads(20, 20), reads(25, 15), reads(18, 22)}},
        {{reads(3, 1), none(), reads(2, 0)}, {reads(0, 2), reads(1, 4), none()}},
        {{reads(90, 5), reads(80, 6), reads(99, 3)}, {reads(50, 50), reads(45, 60), reads(52, 40)}}};
    for (const auto& t : tests) {
        st.add(t.first, t.second);
        swapped.add(t.second, t.first);
    }
    // The background is symmetric between the groups only up to which deviations fall where, so
    // the comparison of the swapped study differs a little.
    const std::vector<EventDiff> r = st.compare(1), s = swapped.compare(1), r4 = st.compare(4);
    for (size_t i = 0; i < r.size(); ++i) {
        EXPECT_NEAR(r[i].delta, -s[i].delta, 0.02) << i;
        EXPECT_NEAR(r[i].prob, s[i].prob, 0.05) << i;
        EXPECT_NEAR(r[i].low, -s[i].high, 0.03) << i;
        EXPECT_EQ(r[i].call, s[i].call) << i;
        // Any number of threads, the same numbers to the bit.
        EXPECT_EQ(r[i].delta, r4[i].delta);
        EXPECT_EQ(r[i].low, r4[i].low);
        EXPECT_EQ(r[i].high, r4[i].high);
        EXPECT_EQ(r[i].prob, r4[i].prob);
    }
    EXPECT_TRUE(r[2].call);
    EXPECT_LT(r[2].delta, -0.3);
}

// A transcript estimate's evidence, for the comparison on it.
RunEvidence pairs(double tx_psi, double tx_pairs) {
    RunEvidence run;
    run.known = run.transcripts = run.on_transcripts = true;
    run.tx_psi = tx_psi;
    run.tx_pairs = tx_pairs;
    return run;
}

// Runs with the same evidence share their likelihood of the group's ratio, and the comparison of
// two groups leaves out what its sums cannot read: neither changes a number, on any number of
// threads; the same with a spread given, where both groups share the kernels. The events: the
// background, whose evidence repeats; replicates that disagree far beyond the spread, whose
// product falls below the range the group's curve is scaled from and whose narrower spread
// factors have nothing that is not negligible; a group without evidence; few reads; and the
// transcript estimate.
TEST(DiffModel, SharedEvidenceAndLeftOutPointsChangeNoNumber) {
    for (size_t reps : {3, 40}) {
        Study st(reps, reps);
        st.addBackground(reps > 3 ? 30 : 60);
        const auto alternate = [&](RunEvidence x, RunEvidence y) {
            std::vector<RunEvidence> out;
            for (size_t r = 0; r < reps; ++r) out.push_back(r % 2 ? y : x);
            return out;
        };
        const auto same = [&](RunEvidence ev) { return std::vector<RunEvidence>(reps, ev); };
        st.add(alternate(reads(95, 5, 0), reads(5, 95, 0)), alternate(reads(990, 10, 0), reads(10, 990, 0)));
        st.add(alternate(reads(400, 2), reads(3, 500)), same(reads(200, 200)));
        st.add(same(none()), alternate(reads(40, 10), reads(38, 12)));
        st.add(alternate(reads(1, 0), reads(0, 1)), alternate(none(), reads(2, 0)));
        st.add(alternate(pairs(0.3, 80), pairs(0.35, 60)), alternate(pairs(0.7, 90), pairs(0.99, 2000)));
        for (double spread : {-1.0, 0.05}) {
            if (reps > 3 && spread > 0) continue;  // the same code as with 3, longer
            SCOPED_TRACE(testing::Message() << reps << " runs, spread " << spread);
            const auto compare = [&](size_t shared_bytes, bool every_point, int threads) {
                DiffSettings s;
                s.spread = spread;
                s.shared_bytes = shared_bytes;
                s.every_point = every_point;
                s.threads = threads;
                DiffModel model;
                std::vector<EventDiff> results;
                compareGroups(st.a, st.b, s, model, results);
                return std::make_pair(model, results);
            };
            const auto plain = compare(0, true, 1);
            // All that is shared, on 3 threads; a little, on 2 (some runs kept, some not); none.
            std::vector<std::pair<DiffModel, std::vector<EventDiff>>> others = {
                compare(DiffSettings().shared_bytes, false, 3), compare(0, false, 1)};
            if (reps == 3) others.push_back(compare(20000, false, 2));
            for (const auto& other : others) {
                EXPECT_EQ(other.first.spread_a, plain.first.spread_a);
                EXPECT_EQ(other.first.spread_b, plain.first.spread_b);
                EXPECT_EQ(other.first.factor_weights, plain.first.factor_weights);
                EXPECT_EQ(other.first.weights, plain.first.weights);
                ASSERT_EQ(other.second.size(), plain.second.size());
                for (size_t i = 0; i < plain.second.size(); ++i) {
                    const EventDiff &x = other.second[i], &y = plain.second[i];
                    EXPECT_EQ(x.both, y.both) << i;
                    EXPECT_EQ(x.psi_a, y.psi_a) << i;
                    EXPECT_EQ(x.psi_b, y.psi_b) << i;
                    EXPECT_EQ(x.delta, y.delta) << i;
                    EXPECT_EQ(x.low, y.low) << i;
                    EXPECT_EQ(x.high, y.high) << i;
                    EXPECT_EQ(x.prob, y.prob) << i;
                    EXPECT_EQ(x.call, y.call) << i;
                }
            }
            // The events of the test compared as such.
            const std::vector<EventDiff>& r = plain.second;
            const size_t t = st.background;
            EXPECT_TRUE(r[t].both && r[t + 1].both && r[t + 3].both && r[t + 4].both);
            EXPECT_TRUE(r[t + 2].alone_b);
            EXPECT_GT(r[t + 4].delta, 0.2);
            // Replicates of a that only the widest spread factors explain, of b that agree: the
            // change is still a number, and b's ratio is its replicates'.
            EXPECT_GE(r[t + 1].prob, 0) << r[t + 1].prob;
            EXPECT_LE(r[t + 1].prob, 1);
            EXPECT_NEAR(r[t + 1].psi_b, 0.5, 0.05);
            EXPECT_GE(r[t + 1].low, -1);
            EXPECT_LE(r[t + 1].high, 1);
        }
    }
}

TEST(DiffModel, SpreadGivenOrTakenFromTheOtherGroup) {
    // One run in a: its spread is b's; one run in each: the spread must be given.
    Study st(1, 3);
    st.addBackground(40);
    DiffModel model;
    st.compare(1, &model);
    EXPECT_FALSE(model.spread_a_own);
    EXPECT_TRUE(model.spread_b_own);
    EXPECT_EQ(model.spread_a, model.spread_b);

    Study lone(1, 1);
    lone.addBackground(20);
    DiffSettings s;
    std::vector<EventDiff> results;
    try {
        compareGroups(lone.a, lone.b, s, model, results);
        ADD_FAILURE() << "no spread can be estimated";
    } catch (const Failure& f) {
        EXPECT_NE(std::string(f.what()).find("give it with --spread"), std::string::npos) << f.what();
    }
    s.spread = 0.2;
    compareGroups(lone.a, lone.b, s, model, results);
    EXPECT_EQ(model.spread_a, 0.2);
    EXPECT_EQ(results.size(), 20u);
}

TEST(DiffCalls, HighestProbabilitiesWhileTheExpectedShareOfFalseCallsAllows) {
    struct Case {
        std::vector<double> probs;
        double fdr, min_prob;
        std::vector<int> called;
    };
    const std::vector<Case> cases = {
        {{0.6, 0.99, 0.4, 0.97, 0.9}, 0.05, 0.5, {0, 1, 0, 1, 1}},  // 0.01, 0.02, 0.047, then 0.135
        {{0.99, 0.9, 0.9}, 0.05, 0.5, {1, 0, 0}},
        {{0.96, 0.96, 0.5}, 0.05, 0.5, {1, 1, 0}},
        {{1.0, 0.92, 0.92}, 0.05, 0.5, {1, 0, 0}},  // the two of 0.92 would fit only one by one
        {{1.0, 1.0, 1.0, 0.55}, 0.2, 0.5, {1, 1, 1, 1}},
        {{1.0, 1.0, 1.0, 0.55}, 0.2, 0.9, {1, 1, 1, 0}},  // each call at least min_prob
        {{1.0, 1.0, 1.0, 0.5}, 0.2, 0.5, {1, 1, 1, 1}},
        {{0.8, 0.7}, 0.05, 0.5, {0, 0}},
        {{0.8, 0.7}, 0.25, 0.5, {1, 1}},
        {{0.8, 0.7}, 0.25, 0.75, {1, 0}},
    };
    for (const Case& c : cases) {
        std::vector<EventDiff> r(c.probs.size());
        for (size_t i = 0; i < r.size(); ++i) {
            r[i].both = true;
            r[i].prob = c.probs[i];
        }
        callChanges(c.fdr, c.min_prob, r);
        for (size_t i = 0; i < r.size(); ++i)
            EXPECT_EQ(int(r[i].call), c.called[i]) << i << " of case " << c.probs[0] << ", " << c.probs[1];
    }
    // An event without evidence in both groups is never called.
    std::vector<EventDiff> r(1);
    r[0].prob = 1;
    callChanges(0.05, 0.9, r);
    EXPECT_FALSE(r[0].call);
}

// ------------------------------------------------------------------------------------ junctions

// A run as its .psi line gives it: the reads of each junction, and as the long form's evidence
// the weaker of its two junctions (fewer reads per position); no evidence without a read on the
// weaker one nor on the short form's.
RunEvidence junctionRun(int64_t n12, int64_t n23, int64_t n13, double e23 = 68, double dispersion = 0.01) {
    RunEvidence run;
    run.junctions = {n12, n23, n13, 68, e23, 68};
    const bool first = e23 == 0 || double(n12) / 68 <= double(n23) / e23;
    run.evidence = {first ? n12 : n23, n13, first ? 68 : e23, 68, dispersion};
    run.known = run.evidence.n_long + run.evidence.n_short > 0;
    return run;
}

TEST(DiffJunctions, DisagreementOfTheLongFormsTwoJunctions) {
    struct Case {
        std::vector<RunEvidence> runs;
        double z;
    };
    const std::vector<Case> cases = {
        {{}, 0},
        {{junctionRun(0, 0, 9)}, 0},                                   // no read across either
        {{junctionRun(60, 40, 9, 68, 0)}, 2},                          // 10 more than 50, sd 5
        {{junctionRun(20, 80, 9, 68, 0)}, -6},
        {{junctionRun(60, 40, 9, 68, 0.01)}, 10 / std::sqrt(25 * 1.99)},  // sd widened by the dispersion
        {{junctionRun(60, 40, 9, 68, 0), junctionRun(40, 60, 9, 68, 0)}, 0},
        {{junctionRun(30, 30, 9, 34, 0)}, -10 / std::sqrt(60 * 2.0 / 9)},  // exons 1 and 2 have 2/3 of the positions
        {{junctionRun(30, 60, 9, 136, 0)}, 0},
        // A run without positions on a junction tells nothing of their agreement.
        {{junctionRun(60, 40, 9, 68, 0), junctionRun(90, 0, 9, 0, 0)}, 2},
    };
    for (size_t c = 0; c < cases.size(); ++c) {
        std::vector<const RunEvidence*> runs;
        for (const RunEvidence& r : cases[c].runs) runs.push_back(&r);
        EXPECT_NEAR(junctionDisagreement(runs), cases[c].z, 1e-12) << "case " << c;
    }
}

TEST(DiffJunctions, BothJunctionsWhereTheyAgreeInEachGroup) {
    GroupEvidence a, b;
    a.runs.resize(2);
    b.runs.resize(2);
    const auto add = [&](std::vector<RunEvidence> in_a, std::vector<RunEvidence> in_b) {
        for (size_t r = 0; r < 2; ++r) {
            a.runs[r].push_back(in_a[r]);
            b.runs[r].push_back(in_b[r]);
        }
    };
    // 0: the junctions agree in every run.
    add({junctionRun(30, 34, 20), junctionRun(28, 25, 22)}, {junctionRun(10, 12, 40), junctionRun(11, 9, 44)});
    // 1: they agree in a, but in b another transcript adds reads to exons 2 and 3.
    add({junctionRun(30, 32, 20), junctionRun(28, 30, 22)}, {junctionRun(5, 60, 20), junctionRun(6, 55, 25)});
    // 2: one run without positions on exons 2 and 3 (a middle exon too short to cross both).
    add({junctionRun(30, 34, 20), junctionRun(28, 0, 22, 0)}, {junctionRun(10, 12, 40), junctionRun(11, 9, 44)});
    // 3: a run with no read on its weaker junction nor the short form's has the other's now.
    add({junctionRun(0, 3, 0), junctionRun(4, 5, 6)}, {junctionRun(3, 4, 5), junctionRun(2, 3, 4)});
    // 4: no read anywhere.
    add({junctionRun(0, 0, 0), junctionRun(0, 0, 0)}, {junctionRun(0, 0, 0), junctionRun(0, 0, 0)});
    const GroupEvidence a0 = a, b0 = b;
    EXPECT_EQ(useAgreeingJunctions(a, b), 3u);

    const auto expectBoth = [](const RunEvidence& before, const RunEvidence& after) {
        EXPECT_TRUE(after.known);
        EXPECT_EQ(after.evidence.n_long, before.junctions.n12 + before.junctions.n23);
        EXPECT_EQ(after.evidence.e_long, before.junctions.e12 + before.junctions.e23);
        EXPECT_EQ(after.evidence.n_short, before.junctions.n13);
        EXPECT_EQ(after.evidence.e_short, before.junctions.e13);
        EXPECT_EQ(after.evidence.dispersion, before.evidence.dispersion);
    };
    const auto expectSame = [](const RunEvidence& before, const RunEvidence& after) {
        EXPECT_EQ(after.known, before.known);
        EXPECT_EQ(after.evidence.n_long, before.evidence.n_long);
        EXPECT_EQ(after.evidence.e_long, before.evidence.e_long);
        EXPECT_EQ(after.evidence.n_short, before.evidence.n_short);
    };
    for (size_t r = 0; r < 2; ++r) {
        SCOPED_TRACE(r);
        for (size_t e : {0, 3}) {
            expectBoth(a0.at(e, r), a.at(e, r));
            expectBoth(b0.at(e, r), b.at(e, r));
        }
        expectSame(a0.at(1, r), a.at(1, r));
        expectSame(b0.at(1, r), b.at(1, r));
        expectBoth(b0.at(2, r), b.at(2, r));
        expectSame(a0.at(4, r), a.at(4, r));
        EXPECT_FALSE(a.at(4, r).known);
    }
    expectBoth(a0.at(2, 0), a.at(2, 0));
    expectSame(a0.at(2, 1), a.at(2, 1));
    EXPECT_FALSE(a0.at(3, 0).known);
    EXPECT_EQ(a.at(3, 0).evidence.n_long, 3);
}

RunEvidence onTranscripts(double psi, double pairs, RunEvidence run = reads(5, 5)) {
    run.transcripts = true;
    run.tx_psi = psi;
    run.tx_pairs = pairs;
    return run;
}

TEST(DiffTranscripts, AnEventGoesOnTheTranscriptEstimateWhereEveryRunWithEvidenceRestsOnIt) {
    // Per event, the runs of a (two) and b (two); the basis the comparison takes.
    RunEvidence no_junctions = onTranscripts(0.4, 50, none());
    struct Case {
        const char* what;
        RunEvidence a1, a2, b1, b2;
        DiffBasis basis;
    };
    const Case cases[] = {
        {"every run", onTranscripts(0.3, 100), onTranscripts(0.32, 90), onTranscripts(0.6, 80), onTranscripts(0.61, 85), DiffBasis::transcripts},
        {"a run of b rests on its junctions", onTranscripts(0.3, 100), onTranscripts(0.32, 90), onTranscripts(0.6, 80), reads(5, 5), DiffBasis::both_junctions},
        {"a run without evidence adds nothing", onTranscripts(0.3, 100), none(), onTranscripts(0.6, 80), onTranscripts(0.61, 85), DiffBasis::transcripts},
        {"no junction read, the transcripts tell", no_junctions, no_junctions, no_junctions, no_junctions, DiffBasis::transcripts},
        {"no junction read in a run on its junctions: nothing to compare in a", no_junctions, no_junctions, reads(5, 5), reads(5, 5), DiffBasis::both_junctions},
        {"no evidence anywhere", none(), none(), none(), none(), DiffBasis::none},
    };
    GroupEvidence a, b;
    a.runs.resize(2);
    b.runs.resize(2);
    for (const Case& c : cases) {
        a.runs[0].push_back(c.a1);
        a.runs[1].push_back(c.a2);
        b.runs[0].push_back(c.b1);
        b.runs[1].push_back(c.b2);
        // Junctions that agree, so that a junction event takes both.
        for (std::vector<RunEvidence>* run : {&a.runs[0], &a.runs[1], &b.runs[0], &b.runs[1]}) {
            JunctionReads& j = run->back().junctions;
            if (!run->back().known) continue;
            j.n12 = j.n23 = j.n13 = 5;
            j.e12 = j.e23 = j.e13 = 68;
        }
    }
    EXPECT_EQ(useTranscripts(a, b), 3u);
    std::vector<DiffBasis> basis;
    EXPECT_EQ(useAgreeingJunctions(a, b, &basis), 2u);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(basisName(basis[i]), std::string(basisName(cases[i].basis)));
        const bool tx = cases[i].basis == DiffBasis::transcripts;
        for (const GroupEvidence* g : {&a, &b})
            for (const std::vector<RunEvidence>& run : g->runs) {
                EXPECT_EQ(run[i].on_transcripts, tx && run[i].transcripts);
                if (tx) {
                    EXPECT_EQ(run[i].known, run[i].transcripts);
                }
            }
    }
    // On its junctions, a run that rests on the transcripts without a junction read has no
    // evidence (case 5: group a has none to compare).
    EXPECT_FALSE(a.at(4, 0).known);

    // The comparison on the transcript estimate: a change the junctions do not show.
    DiffSettings settings;
    settings.spread = 0.1;
    DiffModel model;
    std::vector<EventDiff> results;
    compareGroups(a, b, settings, model, results);
    EXPECT_TRUE(results[0].both);
    EXPECT_NEAR(results[0].delta, 0.295, 0.02);
    EXPECT_GT(results[0].prob, 0.99);
    EXPECT_EQ(results[0].reads_a, 190);
    EXPECT_LT(results[1].prob, 0.5);  // on the junctions: 5 and 5 reads everywhere
    EXPECT_EQ(results[1].reads_a, 30);
    EXPECT_EQ(results[2].runs_a, 1);
    EXPECT_NEAR(results[3].psi_a, 0.4, 0.02);
    EXPECT_EQ(results[3].reads_b, 100);
    EXPECT_FALSE(results[4].both);
    EXPECT_TRUE(results[4].alone_b);
    EXPECT_FALSE(results[5].both || results[5].alone_a || results[5].alone_b);
}

// ------------------------------------------------------------------------------------ files

const char* const kHeader =
    "name\tpsi\tpsi_low\tpsi_high\tlong_reads\tlong_positions\tshort_reads\tshort_positions\tdispersion\t"
    "j12\tj23\tj13\tj12_positions\tj23_positions\tj13_positions\tevidence\n";

std::string psiLine(const std::string& name, const std::string& psi, int n_long, int n_short) {
    return name + "\t" + psi + "\t" + (psi == "NA" ? "NA\tNA" : "0.1\t0.9") + "\t" + std::to_string(n_long) +
           "\t68.000\t" + std::to_string(n_short) + "\t68.000\t0.01\t0\t0\t0\t68.000\t68.000\t68.000\t" +
           (psi == "NA" ? "none" : "j12:j13") + "\n";
}

// The runs read, or the failure's message.
std::string readRuns(const TempDir& dir, const std::vector<std::pair<std::string, std::string>>& runs,
                     DiffRuns& out) {
    try {
        for (size_t i = 0; i < runs.size(); ++i) {
            writeFile(dir / (runs[i].first + ".psi"), runs[i].second);
            InputFile in;
            openRun(in, dir / runs[i].first);
            readPsiRun(in, i % 2 == 0, out);
        }
    } catch (const Failure& f) {
        return f.what();
    }
    return "";
}

TEST(DiffFiles, ReadsTheEvidenceByTheHeadersNames) {
    TempDir dir;
    // Columns in another order, and more of them, are found by name; NA is no evidence.
    const std::string other =
        "evidence\tshort_positions\tj23_positions\tname\tj13\textra\tdispersion\tlong_reads\tj12_positions\tj23\tpsi\t"
        "short_reads\tj13_positions\tlong_positions\tj12\n"
        "j12:j13\t60.5\t41.25\tCA_1\t7\tx\t0.02\t5\t68.000\t9\t0.4\t7\t60.5\t68.000\t5\n"
        "none\t68.000\t68.000\tCA_2\t0\tx\t0.01\t0\t0.000\t0\tNA\t0\t68.000\t0.000\t0\n";
    DiffRuns runs;
    EXPECT_EQ(readRuns(dir, {{"a", std::string(kHeader) + psiLine("CA_1", "0.5", 3, 3) + psiLine("CA_2", "0.2", 1, 4)},
                             {"b", other}},
                       runs),
              "");
    ASSERT_EQ(runs.names, (std::vector<std::string>{"CA_1", "CA_2"}));
    EXPECT_TRUE(runs.b.at(0, 0).known);
    const PsiEvidence& e = runs.b.at(0, 0).evidence;
    EXPECT_EQ(e.n_long, 5);
    EXPECT_EQ(e.n_short, 7);
    EXPECT_EQ(e.e_long, 68);
    EXPECT_EQ(e.e_short, 60.5);
    EXPECT_EQ(e.dispersion, 0.02);
    const JunctionReads& j = runs.b.at(0, 0).junctions;
    EXPECT_EQ(j.n12, 5);
    EXPECT_EQ(j.n23, 9);
    EXPECT_EQ(j.n13, 7);
    EXPECT_EQ(j.e12, 68);
    EXPECT_EQ(j.e23, 41.25);
    EXPECT_EQ(j.e13, 60.5);
    EXPECT_FALSE(runs.b.at(1, 0).known);
    EXPECT_TRUE(runs.a.at(1, 0).known);
}

TEST(DiffFiles, MalformedAndMismatchedRunsFailNamingFileAndLine) {
    TempDir dir;
    const std::string good = std::string(kHeader) + psiLine("AA_1", "0.5", 3, 3) + psiLine("CA_1", "0.2", 1, 4);
    const std::string p = dir.path + "/";
    struct Case {
        std::string second, message;
    };
    const std::vector<Case> cases = {
        {"", "psi file '" + p + "b.psi' is empty: it has no header line"},
        {"name\tpsi\tlong_reads\n", "psi file '" + p + "b.psi', line 1: the header has no column 'long_positions' (is it the .psi file of quillon.estimate --psi?)"},
        {std::string(kHeader) + "AA_1\t0.5\n", "psi file '" + p + "b.psi', line 2: 2 fields, so none for column 'long_reads'"},
        {std::string(kHeader) + psiLine("AA_1", "1.5", 3, 3), "psi file '" + p + "b.psi', line 2: psi '1.5' (field 2) is not a number from 0 to 1 nor NA"},
        {std::string(kHeader) + psiLine("AA_1", "0.5", -3, 3), "psi file '" + p + "b.psi', line 2: long_reads '-3' (field 5) is not a read count"},
        {std::string(kHeader) + psiLine("AA_1", "0.5", 3, 3).replace(19, 6, "many!!"), "psi file '" + p + "b.psi', line 2: long_positions 'many!!' (field 6) is not a number of positions (0 or more)"},
        {std::string(kHeader) + psiLine("AA_1", "0.5", 3, 3).replace(42, 1, "-1"), "psi file '" + p + "b.psi', line 2: j23 '-1' (field 11) is not a read count"},
        {std::string(kHeader) + psiLine("AA_1", "0.5", 3, 3).replace(60, 6, "x"), "psi file '" + p + "b.psi', line 2: j13_positions 'x' (field 15) is not a number of positions (0 or more)"},
        {std::string(kHeader) + psiLine("AA_1", "0.5", 0, 0), "psi file '" + p + "b.psi', line 2: event 'AA_1' has a ratio, but its evidence (0 and 0 reads on 68.000 and 68.000 positions) gives none"},
        // Runs of another event database.
        {std::string(kHeader) + psiLine("AA_1", "0.5", 3, 3) + psiLine("CA_2", "0.2", 1, 4), "psi file '" + p + "b.psi', line 3 is event 'CA_2', but line 3 of psi file '" + p + "a.psi' is 'CA_1': the runs were not made with one event database"},
        {std::string(kHeader) + psiLine("AA_1", "0.5", 3, 3), "psi file '" + p + "b.psi' ends after line 2, but psi file '" + p + "a.psi' goes on with event 'CA_1': the runs were not made with one event database"},
        {good + psiLine("IR_1", "0.5", 3, 3), "psi file '" + p + "b.psi', line 4 is event 'IR_1', but psi file '" + p + "a.psi' ends after line 3: the runs were not made with one event database"},
    };
    for (const Case& c : cases) {
        DiffRuns runs;
        EXPECT_EQ(readRuns(dir, {{"a", good}, {"b", c.second}}, runs), c.message);
    }
    // The order of the first run's lines.
    for (const Case& c : std::vector<Case>{
             {std::string(kHeader) + psiLine("CA_1", "0.5", 3, 3) + psiLine("AA_1", "0.5", 3, 3),
              "psi file '" + p + "a.psi', line 3: event 'AA_1' comes after 'CA_1', out of name order"},
             {std::string(kHeader) + psiLine("AA_1", "0.5", 3, 3) + psiLine("AA_1", "0.5", 3, 3),
              "psi file '" + p + "a.psi', line 3: event 'AA_1' is listed twice"},
             {std::string(kHeader) + psiLine("", "0.5", 3, 3), "psi file '" + p + "a.psi', line 2: the event has no name"},
         }) {
        DiffRuns runs;
        EXPECT_EQ(readRuns(dir, {{"a", c.second}}, runs), c.message);
    }
}

const char* const kTxHeader =
    "name\tpsi\tpsi_low\tpsi_high\tlong_reads\tlong_positions\tshort_reads\tshort_positions\tdispersion\t"
    "j12\tj23\tj13\tj12_positions\tj23_positions\tj13_positions\tevidence\ttx_psi\ttx_low\ttx_high\ttx_pairs\n";

// A line of a run given the transcript estimate: the junction line's fields with the given psi
// and evidence, then the transcript estimate's.
std::string txLine(const std::string& name, const std::string& psi, int n_long, int n_short, const std::string& evidence,
                   const std::string& tx) {
    std::string line = psiLine(name, psi, n_long, n_short);
    line.erase(line.rfind('\t') + 1);
    return line + evidence + "\t" + tx + "\n";
}

TEST(DiffFiles, ReadsTheTranscriptEstimate) {
    TempDir dir;
    DiffRuns runs;
    // By name, in any order after the others; the evidence says which lines rest on it.
    const std::string other =
        "name\tpsi\tpsi_low\tpsi_high\tlong_reads\tlong_positions\tshort_reads\tshort_positions\tdispersion\t"
        "j12\tj23\tj13\tj12_positions\tj23_positions\tj13_positions\ttx_pairs\ttx_high\tevidence\ttx_low\ttx_psi\n"
        "CA_1\t0.25\t0.1\t0.4\t0\t68.000\t0\t68.000\t0.01\t0\t0\t0\t68.000\t68.000\t68.000\t31.5\t0.4\ttranscripts\t0.1\t0.25\n"
        "CA_2\t0.2\t0.1\t0.3\t1\t68.000\t4\t68.000\t0.01\t1\t1\t4\t68.000\t68.000\t68.000\t12\t0.9\tj12:j13,transcripts disagree\t0.5\t0.7\n"
        "CA_3\tNA\tNA\tNA\t0\t68.000\t0\t68.000\t0.01\t0\t0\t0\t68.000\t68.000\t68.000\tNA\tNA\tnone\tNA\tNA\n"
        "CA_4\t0.9\t0.8\t0.95\t0\t68.000\t0\t68.000\t0\t0\t0\t0\t68.000\t68.000\t68.000\t20\t0.95\ttranscripts,junctions disagree\t0.8\t0.9\n"
        "CA_5\t0.9\t0.8\t0.95\t1\t68.000\t1\t68.000\t0.01\t1\t1\t1\t68.000\t68.000\t68.000\t20\t0.95\ttranscriptsX\t0.8\t0.9\n"
        "CA_6\t0.5\t0.001\t0.999\t0\t68.000\t0\t68.000\t0.01\t0\t0\t0\t68.000\t68.000\t68.000\t0.000\t0.999\ttranscripts\t0.001\t0.5\n"
        "CA_7\t0.5\t0.001\t0.999\t2\t68.000\t3\t68.000\t0.01\t2\t2\t3\t68.000\t68.000\t68.000\t0.000\t0.999\ttranscripts\t0.001\t0.5\n"
        "CA_8\t0.62\t0.4\t0.8\t2\t68.000\t1\t68.000\t0.01\t2\t2\t1\t68.000\t68.000\t68.000\t30\t0.75\ttranscripts,junctions\t0.45\t0.6\n"
        "CA_9\t0.55\t0.3\t0.8\t2\t68.000\t1\t68.000\t0.01\t2\t2\t1\t68.000\t68.000\t68.000\t30\t0.6\tj12:j13,transcripts blended\t0.3\t0.45\n";
    EXPECT_EQ(readRuns(dir, {{"a", std::string(kHeader) + psiLine("CA_1", "0.5", 3, 3) + psiLine("CA_2", "0.2", 1, 4) +
                                       psiLine("CA_3", "0.5", 2, 2) + psiLine("CA_4", "0.5", 2, 2) + psiLine("CA_5", "0.5", 2, 2) +
                                       psiLine("CA_6", "0.5", 2, 2) + psiLine("CA_7", "0.5", 2, 2) +
                                       psiLine("CA_8", "0.5", 2, 2) + psiLine("CA_9", "0.5", 2, 2)},
                             {"b", other}},
                       runs),
              "");
    EXPECT_TRUE(runs.transcript_columns);
    EXPECT_FALSE(runs.a.at(0, 0).transcripts);
    const RunEvidence& tx = runs.b.at(0, 0);
    EXPECT_TRUE(tx.transcripts);
    EXPECT_FALSE(tx.known);  // no junction read
    EXPECT_EQ(tx.tx_psi, 0.25);
    EXPECT_EQ(tx.tx_pairs, 31.5);
    EXPECT_FALSE(runs.b.at(1, 0).transcripts);  // the junctions decided
    EXPECT_TRUE(runs.b.at(1, 0).known);
    EXPECT_FALSE(runs.b.at(2, 0).transcripts || runs.b.at(2, 0).known);
    // Without a junction estimate the transcript one stands, though the two disagreed.
    EXPECT_TRUE(runs.b.at(3, 0).transcripts);
    EXPECT_EQ(runs.b.at(3, 0).tx_pairs, 20);
    EXPECT_FALSE(runs.b.at(4, 0).transcripts);  // another word
    // An estimate from no informative pair tells nothing; its junctions stay evidence.
    EXPECT_FALSE(runs.b.at(5, 0).transcripts || runs.b.at(5, 0).known);
    EXPECT_FALSE(runs.b.at(6, 0).transcripts);
    EXPECT_TRUE(runs.b.at(6, 0).known);
    // psi blends the two estimates: the run is compared on its transcript estimate.
    EXPECT_TRUE(runs.b.at(7, 0).transcripts);
    EXPECT_EQ(runs.b.at(7, 0).tx_psi, 0.6);
    EXPECT_EQ(runs.b.at(7, 0).tx_pairs, 30);
    // Blended where the two disagreed and lay apart: compared on the junctions.
    EXPECT_FALSE(runs.b.at(8, 0).transcripts);
    EXPECT_TRUE(runs.b.at(8, 0).known);
    DiffRuns plain;
    EXPECT_EQ(readRuns(dir, {{"a", std::string(kHeader) + psiLine("CA_1", "0.5", 3, 3)}}, plain), "");
    EXPECT_FALSE(plain.transcript_columns);
}

TEST(DiffFiles, BadTranscriptEstimatesFailNamingFileAndLine) {
    TempDir dir;
    const std::string good = std::string(kTxHeader) + txLine("AA_1", "0.5", 3, 3, "transcripts", "0.5\t0.4\t0.6\t80");
    const std::string p = dir.path + "/b.psi";
    const std::string head = std::string(kTxHeader);
    const auto line = [&](const std::string& evidence, const std::string& tx, const std::string& psi = "0.5") {
        return head + txLine("AA_1", psi, 3, 3, evidence, tx);
    };
    const auto values = [&](const std::string& what, const std::string& tx, const std::string& evidence) {
        std::string t = tx;
        for (char& c : t)
            if (c == '\t') c = ' ';
        std::string shown;
        size_t from = 0;
        const char* names[] = {"tx_psi", "tx_low", "tx_high", "tx_pairs"};
        for (const char* name : names) {
            const size_t to = std::min(tx.find('\t', from), tx.size());
            shown += std::string(shown.empty() ? "" : ", ") + name + " '" + tx.substr(from, to - from) + "'";
            from = to + 1;
        }
        return "psi file '" + p + "', line 2: event 'AA_1': " + what + " (" + shown + ", evidence '" + evidence + "')";
    };
    struct Case {
        std::string file, message;
    };
    const std::vector<Case> cases = {
        {line("transcripts", "1.5\t0.4\t0.6\t80"), "psi file '" + p + "', line 2: tx_psi '1.5' (field 17) is not a number from 0 to 1 nor NA"},
        {line("transcripts", "nan\t0.4\t0.6\t80"), "psi file '" + p + "', line 2: tx_psi 'nan' (field 17) is not a number from 0 to 1 nor NA"},
        {line("transcripts", "0.5\t-0.1\t0.6\t80"), "psi file '" + p + "', line 2: tx_low '-0.1' (field 18) is not a number from 0 to 1 nor NA"},
        {line("transcripts", "0.5\t0.4\t0.6x\t80"), "psi file '" + p + "', line 2: tx_high '0.6x' (field 19) is not a number from 0 to 1 nor NA"},
        {line("transcripts", "0.5\t0.4\t0.6\t-3"), "psi file '" + p + "', line 2: tx_pairs '-3' (field 20) is not a number of pairs (0 or more) nor NA"},
        {line("transcripts", "0.5\t0.4\t0.6\tinf"), "psi file '" + p + "', line 2: tx_pairs 'inf' (field 20) is not a number of pairs (0 or more) nor NA"},
        {line("transcripts", "0.5\t0.4\t0.6\t"), "psi file '" + p + "', line 2: tx_pairs '' (field 20) is not a number of pairs (0 or more) nor NA"},
        {line("transcripts", "0.5\t0.4\t0.6\t1e300"), "psi file '" + p + "', line 2: tx_pairs '1e300' (field 20) is not a number of pairs (0 or more) nor NA"},
        {line("j12:j13", "NA\t0.4\t0.6\tNA"), values("the transcript estimate and its interval are not all NA or all numbers", "NA\t0.4\t0.6\tNA", "j12:j13")},
        {line("transcripts", "0.5\t0.6\t0.4\t80"), values("the transcript estimate's interval ends below its start", "0.5\t0.6\t0.4\t80", "transcripts")},
        {line("j12:j13", "0.5\t0.4\t0.6\tNA"), values("a transcript estimate without its informative pairs", "0.5\t0.4\t0.6\tNA", "j12:j13")},
        {line("j12:j13", "NA\tNA\tNA\t12"), values("informative pairs without a transcript estimate", "NA\tNA\tNA\t12", "j12:j13")},
        {line("transcripts", "NA\tNA\tNA\tNA"), values("the evidence is the transcript estimate, but there is none", "NA\tNA\tNA\tNA", "transcripts")},
        {line("transcripts", "0.5\t0.4\t0.6\t80", "NA"), "psi file '" + p + "', line 2: event 'AA_1' rests on the transcript estimate, but its psi is NA"},
        {head + "AA_1\t0.5\t0.1\t0.9\t3\t68.000\t3\t68.000\t0.01\t0\t0\t0\t68.000\t68.000\t68.000\ttranscripts\t0.5\t0.4\t0.6\n",
         "psi file '" + p + "', line 2: 19 fields, so none for column 'tx_pairs'"},
        // The columns come together, with the evidence column.
        {std::string(kHeader).insert(std::string(kHeader).size() - 1, "\ttx_psi\ttx_low\ttx_high"),
         "psi file '" + p + "', line 1: the header has columns of the transcript estimate but no column 'tx_pairs'"},
        {std::string(kTxHeader).replace(std::string(kTxHeader).find("evidence"), 8, "basis"),
         "psi file '" + p + "', line 1: the header has columns of the transcript estimate but no column 'evidence'"},
    };
    for (const Case& c : cases) {
        DiffRuns runs;
        EXPECT_EQ(readRuns(dir, {{"a", good}, {"b", c.file}}, runs), c.message);
    }
    // What may be: NA everywhere on junction evidence, 0 pairs without an estimate, an estimate
    // from 0 pairs (no evidence: see ReadsTheTranscriptEstimate), a ratio of 0
    // below its interval (a Beta interval does not hold a ratio at the edge), a read count
    // beyond the estimate's pairs.
    for (const std::string& ok : {line("j12:j13", "NA\tNA\tNA\tNA"), line("j12:j13", "NA\tNA\tNA\t0"),
                                  line("transcripts", "0.5\t0.0001\t0.9999\t0"),
                                  line("transcripts", "0\t0.001\t0.08\t40.25", "0"), line("transcripts", "1\t0.9\t1\t1e-3", "1")}) {
        DiffRuns runs;
        EXPECT_EQ(readRuns(dir, {{"a", good}, {"b", ok}}, runs), "") << ok;
    }
}

TEST(DiffFiles, TheTable) {
    std::vector<EventDiff> r(3);
    r[0].both = true;
    r[0].psi_a = 0.25;
    r[0].psi_b = 0.7512345;
    r[0].delta = 0.5012345;
    r[0].low = 0.31;
    r[0].high = 0.68;
    r[0].prob = 0.999996;
    r[0].call = true;
    r[0].runs_a = r[0].runs_b = 3;
    r[0].reads_a = 300;
    r[0].reads_b = 280;
    r[1].both = true;
    r[1].delta = -0.00001;  // no minus sign on a 0
    r[1].low = -0.02;
    r[1].psi_a = r[1].psi_b = 0.5;
    r[2].alone_b = true;
    r[2].psi_b = 0.8;
    r[2].runs_b = 2;
    r[2].reads_b = 17;
    EXPECT_EQ(diffTable({"CA_1", "CA_2", "CA_3"}, r),
              diffHeader("a", "b") + "\n"
                                         "CA_1\t0.2500\t0.7512\t0.5012\t0.3100\t0.6800\t1.0000\tyes\t3\t300\t3\t280\n"
                                         "CA_2\t0.5000\t0.5000\t0.0000\t-0.0200\t0.0000\t0.0000\tno\t0\t0\t0\t0\n"
                                         "CA_3\tNA\t0.8000\tNA\tNA\tNA\tNA\tno evidence\t0\t0\t2\t17\n");
    // With what each event rests on, as a last column.
    const std::vector<DiffBasis> basis = {DiffBasis::transcripts, DiffBasis::both_junctions, DiffBasis::weaker_junction};
    EXPECT_EQ(diffTable({"CA_1", "CA_2", "CA_3"}, r, "wt", "ko", &basis),
              diffHeader("wt", "ko", true) + "\n"
                                              "CA_1\t0.2500\t0.7512\t0.5012\t0.3100\t0.6800\t1.0000\tyes\t3\t300\t3\t280\ttranscripts\n"
                                              "CA_2\t0.5000\t0.5000\t0.0000\t-0.0200\t0.0000\t0.0000\tno\t0\t0\t0\t0\tboth junctions\n"
                                              "CA_3\tNA\t0.8000\tNA\tNA\tNA\tNA\tno evidence\t0\t0\t2\t17\tweaker junction\n");
    EXPECT_EQ(diffHeader("wt", "ko", true),
              "name\tpsi_wt\tpsi_ko\tdelta\tdelta_low\tdelta_high\tprob\tcall\truns_wt\treads_wt\truns_ko\treads_ko\tevidence");
    EXPECT_EQ(basisName(DiffBasis::none), std::string("none"));
}

}  // namespace

// ------------------------------------------------------------------------------------ the program

// A folder holding the fixture runs of tests/data/diff: a1, a2, a3 and b1, b2, and other, a run
// of an event database where one event has another name.
struct DiffFixture {
    TempDir dir;
    DiffFixture() {
        for (const char* f : {"a1.psi", "a2.psi", "a3.psi", "b1.psi", "b2.psi", "other.psi"})
            writeFile(dir / f, readFile(qtest::sourcePath(std::string("tests/data/diff/") + f)));
        for (const char* run : {"a1", "a2", "a3", "b1", "b2"}) qtest::writeRunRecord(dir / run);
        qtest::writeRunRecord(dir / "other", "00000000000000bb");
    }
    RunResult run(const std::vector<std::string>& args) const { return qtest::runProgram(QUILLON_DIFF_BIN, args, dir.path); }
    // The files of the folder but the inputs, as one line.
    std::string written() const {
        return qtest::runProgram("/bin/sh", {"-c", "ls | grep -v '^\\(a[123]\\|b[12]\\|other\\)\\.psi$' | grep -v '\\.run$' | tr '\\n' ' '"},
                                 dir.path)
            .out;
    }
};

TEST(DiffProgram, ComparesTheFixtureRuns) {
    DiffFixture fx;
    // The fixture: 24 events that do not change; AA_G30_1 and AD_G31_1 change in every replicate,
    // IR_G35_1 too, with a run of a without evidence; IR_G32_1 changes in one replicate of b
    // only; CA_G33_1 has no evidence in a, CA_G34_1 none anywhere; CA_G24_1 has more reads across
    // exons 2 and 3 than across exons 1 and 2 (another transcript's), the others as many.
    RunResult r = fx.run({"-o", "cmp", "--plot", "cmp.svg", "--names", "wt,mutant", "--a", "a1", "a2", "a3", "--b", "b1", "b2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "quillon.diff: 30 events, 28 with evidence in both groups (none in group a: 2, in group b: 1), 28 with "
              "both junctions of the long form; spread of replicates (logit scale): 0.010 (from 28 events) in a, "
              "0.104 (from 29 events) in b; prior share of unchanged events 0.819 (from 28 events); 3 changes called, "
              "of which 0.1 expected to be false; written to 'cmp.diff.tsv'\n");
    const std::string table = readFile(fx.dir / "cmp.diff.tsv");
    EXPECT_EQ(table, readFile(qtest::sourcePath("tests/data/diff/expected.diff.tsv")));
    EXPECT_EQ(readFile(fx.dir / "cmp.svg"), readFile(qtest::sourcePath("tests/data/diff/expected.svg")));
    EXPECT_EQ(fx.written(), "cmp.diff.tsv cmp.svg ");
    // What the fixture was made to show.
    for (const char* called : {"AA_G30_1\t", "AD_G31_1\t", "IR_G35_1\t"}) {
        const size_t at = table.find(std::string("\n") + called);
        ASSERT_NE(at, std::string::npos);
        EXPECT_NE(table.substr(at, table.find('\n', at + 1) - at).find("\tyes\t"), std::string::npos) << called;
    }
    size_t yes = 0;
    for (size_t at = table.find("\tyes\t"); at != std::string::npos; at = table.find("\tyes\t", at + 1)) ++yes;
    EXPECT_EQ(yes, 3u);
    EXPECT_NE(table.find("\nCA_G33_1\tNA\t"), std::string::npos);
    EXPECT_NE(table.find("\tno evidence\t0\t0\t2\t200\n"), std::string::npos);
    // The reads of both junctions of the long form where they agree, of the weaker one where
    // another transcript adds reads to exons 2 and 3 (CA_G24_1).
    EXPECT_NE(table.find("\nCA_G01_1\t0.1671\t0.1669\t-0.0001\t-0.0174\t0.0146\t0.0025\tno\t3\t110\t2\t73\n"),
              std::string::npos);
    EXPECT_NE(table.find("\nCA_G24_1\t0.6204\t0.6210\t0.0007\t0.0000\t0.0000\t0.0022\tno\t3\t450\t2\t300\n"),
              std::string::npos);

    // Any number of threads gives the same table.
    r = fx.run({"-t", "3", "-o", "t3", "--names", "wt,mutant", "--a", "a1", "a2", "a3", "--b", "b1", "b2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(fx.dir / "t3.diff.tsv"), table);
    // The groups swapped: the same change the other way round.
    r = fx.run({"-o", "swapped", "--b", "a1", "a2", "a3", "--a", "b1", "b2"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Without --names the groups' columns are those of a and b.
    EXPECT_EQ(readFile(fx.dir / "swapped.diff.tsv").substr(0, readFile(fx.dir / "swapped.diff.tsv").find('\n')),
              "name\tpsi_a\tpsi_b\tdelta\tdelta_low\tdelta_high\tprob\tcall\truns_a\treads_a\truns_b\treads_b");
    EXPECT_NE(table.find("\nAA_G30_1\t0.2875\t0.7541\t0.4666\t0.3499\t0.5759\t0.9964\tyes\t3\t468\t2\t429\n"), std::string::npos);
    EXPECT_NE(readFile(fx.dir / "swapped.diff.tsv")
                  .find("\nAA_G30_1\t0.7541\t0.2875\t-0.4666\t-0.5759\t-0.3499\t0.9964\tyes\t2\t429\t3\t468\n"),
              std::string::npos);
}

// Made-up runs of 400 events in 3 + 3 runs, as bench/diff_bench.sh makes them at scale: ratios
// spread on the logit scale, a fifth changing in b, junction reads from none to thousands (the
// product and the ln Gamma forms of the likelihood), positions of three decimals, junctions of
// the long form that agree and a few that do not. Drawn by a fixed generator, so the same files
// every time.
struct MadeUpRuns {
    uint64_t state = 7;
    uint64_t next() {  // splitmix64
        uint64_t z = state += 0x9E3779B97F4A7C15ull;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double unit() { return double(next() >> 11) * 0x1p-53; }
    double normal() { return std::sqrt(-2 * std::log(1 - unit())) * std::cos(6.283185307179586 * unit()); }

    void write(const std::string& dir) {
        struct Event {
            double x, change, depth, e12, e23, e13;
            bool other;  // another transcript adds reads across exons 2 and 3
        };
        std::vector<Event> events;
        for (int i = 0; i < 400; ++i) {
            Event e;
            e.x = 1.5 * normal();
            e.change = unit() < 0.2 ? (unit() < 0.5 ? -1 : 1) * (unit() < 0.5 ? 1 : 2) : 0;
            e.depth = std::min(std::exp(3.5 + 1.5 * normal()), 4000.0);
            e.e12 = std::round((40 + 80 * unit()) * 1000) / 1000;
            e.e23 = std::round((40 + 80 * unit()) * 1000) / 1000;
            e.e13 = std::round((40 + 80 * unit()) * 1000) / 1000;
            e.other = unit() < 0.05;
            events.push_back(e);
        }
        for (const char* run : {"a1", "a2", "a3", "b1", "b2", "b3"}) {
            std::string text = psiHeader();
            for (size_t i = 0; i < events.size(); ++i) {
                const Event& e = events[i];
                const double logit = e.x + (run[0] == 'b' ? e.change : 0) + 0.2 * normal();
                const double psi = 1 / (1 + std::exp(-logit));
                const double total = unit() < 0.03 ? 0 : e.depth * (0.7 + 0.6 * unit());
                // Reads of each junction in the ratio of the forms' positions.
                const double l = psi * (e.e12 + e.e23) / 2, s = (1 - psi) * e.e13;
                const int64_t n13 = std::llround(total * s / (l + s));
                const int64_t n12 = std::llround((total - double(n13)) * e.e12 / (e.e12 + e.e23));
                int64_t n23 = std::llround((total - double(n13)) * e.e23 / (e.e12 + e.e23));
                if (e.other) n23 = 3 * n23 + 5;
                const bool use12 = double(n12) * e.e23 <= double(n23) * e.e12;
                const int64_t nl = use12 ? n12 : n23;
                const double el = use12 ? e.e12 : e.e23;
                char line[400];
                if (nl + n13 == 0)
                    snprintf(line, sizeof line, "E%04zu\tNA\tNA\tNA\t0\t%.3f\t0\t%.3f\t0.01\t%lld\t%lld\t0\t%.3f\t%.3f\t%.3f\tnone\n",
                             i, el, e.e13, (long long)n12, (long long)n23, e.e12, e.e23, e.e13);
                else
                    snprintf(line, sizeof line,
                             "E%04zu\t0.5\t0\t1\t%lld\t%.3f\t%lld\t%.3f\t0.01\t%lld\t%lld\t%lld\t%.3f\t%.3f\t%.3f\t%s\n", i,
                             (long long)nl, el, (long long)n13, e.e13, (long long)n12, (long long)n23, (long long)n13,
                             e.e12, e.e23, e.e13, use12 ? "j12:j13" : "j23:j13");
                text += line;
            }
            writeFile(dir + "/" + run + ".psi", text);
            qtest::writeRunRecord(dir + "/" + run);
        }
    }
};

TEST(DiffProgram, MadeUpRunsGiveTheirTable) {
    // The table as the model's straightforward sums gave it (every run's sum over its deviation
    // at every kept grid point, then every spread factor, shift and grid point one by one): the
    // faster forms of the kernel print the same numbers, on 1 and 4 threads and with a spread given.
    TempDir dir;
    MadeUpRuns().write(dir.path);
    const std::vector<std::string> groups = {"--a", "a1", "a2", "a3", "--b", "b1", "b2", "b3"};
    struct Case {
        std::vector<std::string> options;
        const char* expected;
    } cases[] = {
        {{"-t", "1"}, "tests/data/diff/made_up.diff.tsv"},
        {{"-t", "4"}, "tests/data/diff/made_up.diff.tsv"},
        {{"--spread", "0.3", "--min-change", "0.2"}, "tests/data/diff/made_up_spread.diff.tsv"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-o", "out"});
        args.insert(args.end(), groups.begin(), groups.end());
        const RunResult r = qtest::runProgram(QUILLON_DIFF_BIN, args, dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readFile(dir / "out.diff.tsv"), readFile(qtest::sourcePath(c.expected))) << c.options[0];
    }
}

// The fixture's runs given the transcript estimate (tests/data/diff/tx): the same junction reads,
// each event's psi the transcript estimate (evidence transcripts), but for CA_G24_1 in a2, where
// the transcripts disagreed with the junctions. The transcripts tell a change of CA_G05_1 that
// the junctions do not show, and none of AA_G30_1, whose junctions change; CA_G34_1 has no
// junction read but its transcripts have pairs.
TEST(DiffProgram, ComparesOnTheTranscriptEstimateWhereEveryRunRestsOnIt) {
    DiffFixture fx;
    for (const char* run : {"a1", "a2", "a3", "b1", "b2"}) {
        writeFile(fx.dir / (std::string("t") + run + ".psi"),
                  readFile(qtest::sourcePath(std::string("tests/data/diff/tx/") + run + ".psi")));
        qtest::writeRunRecord(fx.dir / (std::string("t") + run));
    }
    RunResult r = fx.run({"-o", "tx", "--names", "wt,mutant", "--a", "ta1", "ta2", "ta3", "--b", "tb1", "tb2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "quillon.diff: 30 events, 29 with evidence in both groups (none in group a: 1, in group b: 0), 29 on the "
              "transcript estimate, 0 with both junctions of the long form; spread of replicates (logit scale): 0.010 "
              "(from 29 events) in a, 0.073 (from 30 events) in b; prior share of unchanged events 0.844 (from 29 "
              "events); 3 changes called, of which 0.0 expected to be false; written to 'tx.diff.tsv'\n");
    const std::string table = readFile(fx.dir / "tx.diff.tsv");
    EXPECT_EQ(table, readFile(qtest::sourcePath("tests/data/diff/tx/expected.diff.tsv")));
    const auto row = [](const std::string& t, const std::string& name) {
        const size_t at = t.find("\n" + name + "\t");
        return at == std::string::npos ? std::string() : t.substr(at + 1, t.find('\n', at + 1) - at - 1);
    };
    const std::string junctions = readFile(qtest::sourcePath("tests/data/diff/expected.diff.tsv"));
    // The calls that flip with the transcript evidence.
    EXPECT_NE(row(junctions, "CA_G05_1").find("\tno\t"), std::string::npos);
    EXPECT_EQ(row(table, "CA_G05_1"), "CA_G05_1\t0.3022\t0.6029\t0.3008\t0.2540\t0.3498\t0.9973\tyes\t3\t900\t2\t590\ttranscripts");
    EXPECT_NE(row(junctions, "AA_G30_1").find("\tyes\t"), std::string::npos);
    EXPECT_EQ(row(table, "AA_G30_1"), "AA_G30_1\t0.5011\t0.5011\t0.0000\t0.0000\t0.0000\t0.0000\tno\t3\t1190\t2\t790\ttranscripts");
    // One run on its junctions keeps the event on them; no junction read, the transcripts tell.
    EXPECT_EQ(row(table, "CA_G24_1"), "CA_G24_1\t0.6206\t0.6211\t0.0005\t0.0000\t0.0000\t0.0019\tno\t3\t450\t2\t300\tweaker junction");
    EXPECT_EQ(row(junctions, "CA_G34_1"), "CA_G34_1\tNA\tNA\tNA\tNA\tNA\tNA\tno evidence\t0\t0\t0\t0");
    EXPECT_EQ(row(table, "CA_G34_1"), "CA_G34_1\t0.4028\t0.4029\t0.0001\t0.0000\t0.0000\t0.0014\tno\t3\t177\t2\t119\ttranscripts");
    // Any number of threads, the same table.
    r = fx.run({"-t", "4", "-o", "t4", "--names", "wt,mutant", "--a", "ta1", "ta2", "ta3", "--b", "tb1", "tb2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(fx.dir / "t4.diff.tsv"), table);

    // Mixed runs: b made without the transcript estimate. Every event with evidence in b rests on
    // the junctions in b, so on the junctions everywhere: the junction runs' table, column by
    // column, with the evidence column; only CA_G34_1, which has no evidence in b, gets group a's
    // ratio from its transcripts.
    r = fx.run({"-o", "mixed", "--names", "wt,mutant", "--a", "ta1", "ta2", "ta3", "--b", "b1", "b2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "quillon.diff: 30 events, 28 with evidence in both groups (none in group a: 1, in group b: 1), 1 on the "
              "transcript estimate, 28 with both junctions of the long form; spread of replicates (logit scale): 0.010 "
              "(from 29 events) in a, 0.104 (from 29 events) in b; prior share of unchanged events 0.819 (from 28 "
              "events); 3 changes called, of which 0.1 expected to be false; written to 'mixed.diff.tsv'\n");
    std::string expected = junctions;
    const std::string lone = row(junctions, "CA_G34_1");
    expected.replace(expected.find(lone), lone.size(), "CA_G34_1\t0.4025\tNA\tNA\tNA\tNA\tNA\tno evidence\t3\t177\t0\t0");
    std::string shown;
    const std::string mixed = readFile(fx.dir / "mixed.diff.tsv");
    size_t lines = 0;
    for (size_t at = 0; at < mixed.size(); ++lines) {
        const size_t end = mixed.find('\n', at);
        const std::string l = mixed.substr(at, end - at);
        const size_t last = l.rfind('\t');
        shown += l.substr(0, last) + "\n";
        const std::string basis = l.substr(last + 1);
        if (lines == 0) EXPECT_EQ(basis, "evidence");
        else if (l.rfind("CA_G24_1\t", 0) == 0) EXPECT_EQ(basis, "weaker junction");
        else if (l.rfind("CA_G34_1\t", 0) == 0) EXPECT_EQ(basis, "transcripts");
        else EXPECT_EQ(basis, "both junctions") << l;
        at = end + 1;
    }
    EXPECT_EQ(lines, 31u);
    EXPECT_EQ(shown, expected);
}

TEST(DiffProgram, FailuresLeaveNoOutputAndKeepAnOlderOne) {
    DiffFixture fx;
    writeFile(fx.dir / "bad.psi", readFile(fx.dir / "a1.psi") + "ZZ_1\t0.5\n");
    qtest::writeRunRecord(fx.dir / "bad");
    // A run of the same database whose events differ all the same: the lines are compared too.
    writeFile(fx.dir / "renamed.psi", readFile(fx.dir / "other.psi"));
    qtest::writeRunRecord(fx.dir / "renamed");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"--a", "a1", "a2", "--b", "b1", "other"},
         "quillon.diff: run 'a1' and run 'other' were made with different event databases (fingerprints "
         "00000000000000aa and 00000000000000bb in their run records): runs of one study must use one database\n"},
        {{"--a", "a1", "a2", "--b", "b1", "renamed"},
         "quillon.diff: psi file 'renamed.psi', line 7 is event 'CA_G04_2', but line 7 of psi file 'a1.psi' is "
         "'CA_G04_1': the runs were not made with one event database\n"},
        {{"--a", "a1", "missing", "--b", "b1"}, "quillon.diff: cannot open psi file 'missing.psi': No such file or directory\n"},
        {{"--a", "a1", "a2", "--b", "bad"}, "quillon.diff: psi file 'bad.psi', line 32: 2 fields, so none for column 'long_reads'\n"},
        {{"--a", "a1", "--b", "b1"}, ""},  // one run each, given the spread: the run succeeds
        {{"--a", "a1", "a2", "--b", "b1", "--plot", "nofolder/p.svg"}, "quillon.diff: cannot create plot 'nofolder/p.svg': No such file or directory\n"},
        {{"--a", "a1", "a2", "--b", "b1", "--plot", "a1.svg"}, "quillon.diff: plot 'a1.svg' is the same file as the psi file 'a1.psi'; refusing to overwrite an input\n"},
    };
    // A plot whose name is a link to an input.
    ASSERT_EQ(symlink("a1.psi", (fx.dir / "a1.svg").c_str()), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        writeFile(fx.dir / "old.diff.tsv", "an older table\n");
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), {"-o", "old"});
        if (c.err.empty()) args.insert(args.begin(), {"--spread", "0.2"});
        RunResult r = fx.run(args);
        if (c.err.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(readFile(fx.dir / "old.diff.tsv"), "an older table\n");
        EXPECT_EQ(fx.written(), "a1.svg bad.psi old.diff.tsv renamed.psi ");  // no plot, no temporary file
    }
    // A folder that does not exist for the table.
    RunResult r = fx.run({"-o", "nofolder/cmp", "--a", "a1", "a2", "--b", "b1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quillon.diff: cannot create table 'nofolder/cmp.diff.tsv': No such file or directory\n");
}

TEST(DiffProgram, CommandLine) {
    DiffFixture fx;
    RunResult r = fx.run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Usage: quillon.diff [options] -o PREFIX --a RUN... --b RUN...\n", 0), 0u);
    EXPECT_NE(r.out.find("Exit status:"), std::string::npos);
    EXPECT_EQ(r.err, "");
    r = fx.run({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("quillon.diff ") + QUILLON_VERSION + "\n");
    const std::pair<std::vector<std::string>, std::string> bad[] = {
        {{}, "no output given: -o PREFIX is required"},
        {{"-o", "t", "--a", "a1"}, "no run given for group b: name the runs after --a and after --b"},
        {{"-o", "t", "--b", "b1", "b2"}, "no run given for group a: name the runs after --a and after --b"},
        // An option right after --a or --b: that group has no run (not --b's runs taken as a's).
        {{"-o", "t", "--a", "--b", "b1", "b2"}, "--a has no run: '--b' after it is an option; name the runs of group a after --a"},
        {{"-o", "t", "--b", "--a", "a1", "a2"}, "--b has no run: '--a' after it is an option; name the runs of group b after --b"},
        {{"-o", "t", "--a", "-t", "2", "a1", "--b", "b1"}, "--a has no run: '-t' after it is an option; name the runs of group a after --a"},
        {{"-o", "t", "--a=--b", "b1", "--b", "b2"}, "--a has no run: '--b' after it is an option; name the runs of group a after --a"},
        {{"-o", "t", "a1", "--a", "a2", "--b", "b1"}, "'a1': a run belongs after --a or --b"},
        {{"--a", "a1", "a2", "-o", "t", "a3", "--b", "b1"}, "'a3': a run belongs after --a or --b"},
        {{"-o", "t", "--a", "a1", "a2", "--b", "b1", "a2"}, "run 'a2' is given twice"},
        {{"-o", "t", "--a", "a1", "--b", "b1"},
         "each group has one run, so the spread between replicates cannot be estimated: give it with --spread"},
        {{"-o", "t/", "--a", "a1", "a2", "--b", "b1"}, "-o 't/': the prefix must end in a file name"},
        {{"-o", "t", "--a", "a1", "a2", "--b", "b1", "--min-change", "0"},
         "--min-change '0': the change must be a number above 0 and below 1"},
        {{"-o", "t", "--a", "a1", "a2", "--b", "b1", "--fdr", "0.6"},
         "--fdr '0.6': the share of false calls must be a number above 0, at most 0.5"},
        {{"-o", "t", "--a", "a1", "a2", "--b", "b1", "--min-prob=1"},
         "--min-prob '1': the probability must be a number from 0.5 to below 1"},
        {{"-o", "t", "--a", "a1", "a2", "--b", "b1", "--spread", "x"}, "--spread 'x': the spread must be a number from 0.01 to 5"},
        {{"-o", "t", "--a", "a1", "a2", "--b", "b1", "--names", "wt"}, "--names 'wt': give the two groups' names as A,B"},
        {{"-o", "t", "--a", "a1", "a2", "--b", "b1", "-t", "0"}, "-t '0': the number of threads must be a whole number from 1 to 1024"},
        {{"-o", "t", "--a", "a1", "a2", "--b", "b1", "--plot"}, "option '--plot' needs a value"},
        {{"-o", "t", "--a", "a1", "a2", "--b", "b1", "-x"}, "unknown option '-x'"},
        {{"-o", "t", "--a", "a1", "a2", "--b", "b1", "--plot", "p/"}, "--plot 'p/': not a file name"},
        // A plot is SVG or PNG, by its name: not a name like the inputs' or the table's.
        {{"-o", "t", "--a", "a1", "a2", "--b", "b1", "--plot", "a1.psi"},
         "--plot 'a1.psi': the name must end in .svg or .png, the formats a picture is written in"},
        {{"-o", "t", "--a", "a1", "a2", "--b", "b1", "--plot", "t.diff.tsv"},
         "--plot 't.diff.tsv': the name must end in .svg or .png, the formats a picture is written in"},
    };
    for (const auto& [args, err] : bad) {
        SCOPED_TRACE(err);
        r = fx.run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out.rfind("Usage: quillon.diff", 0), 0u);
        EXPECT_EQ(r.out.find("Exit status"), std::string::npos);  // the usage, not the whole help
        EXPECT_EQ(r.err, "quillon.diff: " + err + "\n");
        EXPECT_EQ(fx.written(), "");
    }
    // -h wins over a fault, as in the other programs.
    r = fx.run({"-x", "-h"});
    EXPECT_EQ(r.status, 0);
    // Attached values and a run given as --a=RUN.
    r = fx.run({"-ot", "--a=a1", "a2", "--b=b1", "b2", "--min-change=0.2", "-t2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(exists(fx.dir / "t.diff.tsv"));
}

TEST(DiffProgram, InstalledWithTheOthers) {
    TempDir dir;
    const std::string cmd =
        "cmake --install '" + std::string(QUILLON_BUILD_DIR) + "' --prefix '" + dir.path + "' > /dev/null";
    ASSERT_EQ(system(cmd.c_str()), 0);
    RunResult r = qtest::runProgram(dir / "bin/quillon.diff", {"--version"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("quillon.diff ") + QUILLON_VERSION + "\n");
}
