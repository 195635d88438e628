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
#include <cstring>
#include <iterator>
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

// A run with the transcript estimate: psi may be the transcripts' where no read crosses a
// junction; the comparison takes such a run as one without junction evidence of the event.
TEST(DiffFiles, RatiosOfTheTranscriptsRestOnTheJunctionReadsAlone) {
    TempDir dir;
    const std::string header = std::string(kHeader, std::strlen(kHeader) - 1) + "\ttx_psi\ttx_low\ttx_high\ttx_pairs\n";
    // name, psi, long and short reads, evidence, whether the comparison has evidence
    struct Case {
        const char* name;
        const char* psi;
        int n_long, n_short;
        const char* evidence;
        bool known;
    };
    const Case cases[] = {
        {"AA_1", "0.3", 0, 0, "transcripts", false},
        {"AA_2", "0.3", 2, 5, "transcripts", true},
        {"AA_3", "0.4", 0, 0, "transcripts,junctions disagree", false},
        {"AA_4", "0.5", 3, 3, "j12:j13,transcripts disagree", true},
        {"AA_5", "NA", 0, 0, "none", false},
        {"AA_6", "0.5", 3, 3, "j12:j13", true},
    };
    std::string text = header;
    for (const Case& c : cases) {
        std::string line = psiLine(c.name, c.psi, c.n_long, c.n_short);
        line.replace(line.rfind('\t') + 1, std::string::npos, c.evidence);
        text += line + (std::string(c.psi) == "NA" ? "\tNA\tNA\tNA\tNA\n" : "\t0.300000\t0.100000\t0.600000\t10.000\n");
    }
    DiffRuns runs;
    ASSERT_EQ(readRuns(dir, {{"a", text}}, runs), "");
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(runs.a.at(i, 0).known, cases[i].known) << cases[i].name;
    EXPECT_EQ(runs.a.at(1, 0).evidence.n_short, 5);
    // A ratio from the junctions still needs their reads.
    std::string bad = header + psiLine("AA_1", "0.5", 0, 0);
    bad.insert(bad.size() - 1, "\t0.300000\t0.100000\t0.600000\t10.000");
    DiffRuns none;
    EXPECT_EQ(readRuns(dir, {{"a", bad}}, none),
              "psi file '" + dir.path + "/a.psi', line 2: event 'AA_1' has a ratio, but its evidence (0 and 0 reads on "
              "68.000 and 68.000 positions) gives none");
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

// The fixture's runs as quillon.estimate --psi --tx writes them: psi from the transcripts for
// every event, those without junction reads too. The comparison rests on the junction reads, so
// it gives the table of the runs without the transcript estimate.
TEST(DiffProgram, RunsWithTheTranscriptEstimateGiveTheTableOfTheirJunctions) {
    DiffFixture fx;
    for (const char* run : {"a1", "a2", "a3", "b1", "b2"}) {
        const std::string plain = readFile(fx.dir / (std::string(run) + ".psi"));
        std::string tx;
        size_t at = 0;
        for (bool first = true; at < plain.size(); first = false) {
            const size_t end = plain.find('\n', at);
            std::string line = plain.substr(at, end - at);
            at = end + 1;
            if (first) {
                tx += line + "\ttx_psi\ttx_low\ttx_high\ttx_pairs\n";
                continue;
            }
            // psi, its interval and the evidence those of the transcripts; the counts stay.
            const size_t name_end = line.find('\t');
            size_t counts = name_end;
            for (int k = 0; k < 3; ++k) counts = line.find('\t', counts + 1);
            line = line.substr(0, name_end) + "\t0.300000\t0.100000\t0.600000" + line.substr(counts, line.rfind('\t') - counts) +
                   "\ttranscripts\t0.300000\t0.100000\t0.600000\t10.000";
            tx += line + "\n";
        }
        ASSERT_NE(tx.find("\nCA_G34_1\t0.300000\t0.100000\t0.600000\t0\t68.000\t0\t68.000\t"), std::string::npos) << tx;
        writeFile(fx.dir / (std::string(run) + ".psi"), tx);
        RunRecord record;
        record.database = "00000000000000aa";
        record.events = 30;
        record.psi = record.tx = record.finished = true;
        record.ratio_bytes = record.nums_bytes = 0;
        record.psi_bytes = int64_t(tx.size());
        writeFile(fx.dir / (std::string(run) + ".run"), runRecordText(record));
    }
    RunResult r = fx.run({"-o", "cmp", "--names", "wt,mutant", "--a", "a1", "a2", "a3", "--b", "b1", "b2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "quillon.diff: 30 events, 28 with evidence in both groups (none in group a: 2, in group b: 1), 28 with "
              "both junctions of the long form; spread of replicates (logit scale): 0.010 (from 28 events) in a, "
              "0.104 (from 29 events) in b; prior share of unchanged events 0.819 (from 28 events); 3 changes called, "
              "of which 0.1 expected to be false; written to 'cmp.diff.tsv'\n");
    EXPECT_EQ(readFile(fx.dir / "cmp.diff.tsv"), readFile(qtest::sourcePath("tests/data/diff/expected.diff.tsv")));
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
