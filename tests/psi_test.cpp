// The junction evidence of a read pair, the likelihood it gives, and the maximum and 95%
// interval of the posterior against a brute-force evaluation on a fine grid.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "evidence.h"
#include "mapping.h"
#include "reference_loop.h"
#include "psi.h"

using namespace quillon;

namespace {

// Events on one sequence, blocks in genomic order. E, on "+", and M, on "-", have blocks of 100, 50
// and 80 bases (long form 230, short form 180; M's forms run 80, 50, 100). X has other blocks 1
// and 2 but joins its block 1 to block 3 as E does (the junction of 1100 and 1600), and Y has
// that junction too with a block 1 of 20 bases only.
EventTable layoutTable() {
    struct Def {
        const char* name;
        char strand;
        int32_t start, starts[3], sizes[3];
    } defs[] = {
        {"E", '+', 1000, {0, 300, 600}, {100, 50, 80}},
        {"M", '-', 5000, {0, 300, 600}, {100, 50, 80}},
        {"X", '+', 900, {0, 550, 700}, {200, 50, 200}},
        {"Y", '+', 1080, {0, 220, 520}, {20, 50, 80}},
    };
    EventTable t;
    for (const Def& d : defs) {
        TXdb_entry e;
        e.name = d.name;
        e.chrom = "chr1";
        e.strand = d.strand;
        e.start = d.start;
        for (int b = 0; b < 3; ++b) e.block_starts[b] = d.starts[b], e.block_sizes[b] = d.sizes[b];
        e.long_len = d.sizes[0] + d.sizes[1] + d.sizes[2];
        e.short_len = d.sizes[0] + d.sizes[2];
        t.events.push_back(e);
    }
    indexEvents(t);
    return t;
}

// Fills the evidence with read pairs whose ends have the given hit lists ("" for an NM end) and
// read sequences of len bases (0: "*", no sequence).
void addPairs(JunctionEvidence& ev, const EventTable& t, const std::vector<std::pair<std::string, std::string>>& pairs,
              int len = 30) {
    for (const auto& [end1, end2] : pairs) {
        HitMap h[2];
        std::string lines[2];
        const std::string* lists[2] = {&end1, &end2};
        for (int k = 0; k < 2; ++k) {
            h[k].keep_form_hits = true;
            clearHits(h[k]);
            const std::string seq = len > 0 ? std::string(size_t(len), 'A') : "*";
            lines[k] = lists[k]->empty() ? "r\tACGT\tNM" : "r\t" + seq + "\t1\t" + *lists[k];
            ReadInfo r = classifyLine(lines[k]);
            if (r.valid) scanLine(r, h[k], t);
        }
        addEvidence(ev, h[0], h[1], t);
    }
}

// The read pairs across the junctions 1-2, 2-3 and 1-3 of an event.
std::vector<int64_t> junctionCounts(const JunctionEvidence& ev, const EventTable& t, const char* event) {
    const size_t i = size_t(findEvent(t, event));
    const CrossingIndex index = crossingIndex(ev);
    return {junctionReads(index, ev, t.events[i], i, kJ12), junctionReads(index, ev, t.events[i], i, kJ23),
            junctionReads(index, ev, t.events[i], i, kJ13)};
}

std::vector<int64_t> pairCounts(const EventTable& t, const std::string& end1, const std::string& end2, const char* event,
                                int len = 30) {
    JunctionEvidence ev = makeJunctionEvidence(t, 36);
    addPairs(ev, t, {{end1, end2}}, len);
    return junctionCounts(ev, t, event);
}

double directLogLikelihood(const PsiEvidence& ev, double psi) {
    const double all = psi * ev.e_long + (1 - psi) * ev.e_short;
    const double phi = psi * ev.e_long / all, one_less = (1 - psi) * ev.e_short / all;
    double v = 0;
    if (ev.dispersion == 0) {
        if (ev.n_long) v += double(ev.n_long) * std::log(phi);
        if (ev.n_short) v += double(ev.n_short) * std::log(one_less);
        return v;
    }
    // The beta-binomial as products of rising factors: (a)(a + 1)...(a + n - 1).
    const double k = 1 / ev.dispersion - 1;
    for (int64_t i = 0; i < ev.n_long; ++i) v += std::log(phi * k + double(i));
    for (int64_t i = 0; i < ev.n_short; ++i) v += std::log(one_less * k + double(i));
    for (int64_t i = 0; i < ev.n_long + ev.n_short; ++i) v -= std::log(k + double(i));
    return v;
}

// The posterior's top and the hull of its 95% highest-density region on a grid of n cells over
// [0, 1]: the points of largest density taken until they hold 95% of the mass.
struct Brute {
    double top, low, high;
};
Brute bruteForce(const PsiEvidence& ev, const std::vector<double>* prior, int n = 400000) {
    std::vector<double> f(size_t(n) + 1);
    for (int i = 0; i <= n; ++i) {
        const double psi = double(i) / n;
        double p = 1;
        if (prior) {  // the IRM values, linear in between, constant past 0.999
            const double x = std::min(psi * 1000, 999.0);
            const int k = std::min(int(x), 998);
            p = (*prior)[size_t(k)] + ((*prior)[size_t(k) + 1] - (*prior)[size_t(k)]) * (x - k);
        }
        // The likelihood itself is checked against its direct evaluation above.
        f[size_t(i)] = psiLogLikelihood(ev, psi) + std::log(p);
    }
    const double m = *std::max_element(f.begin(), f.end());
    std::vector<double> w(f.size());
    for (size_t i = 0; i < f.size(); ++i) w[i] = std::exp(f[i] - m);
    std::vector<size_t> order(f.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&w](size_t a, size_t b) { return w[a] > w[b]; });
    const double total = std::accumulate(w.begin(), w.end(), 0.0);
    double acc = 0;
    size_t lo = order[0], hi = order[0];
    for (size_t i : order) {
        acc += w[i];
        lo = std::min(lo, i), hi = std::max(hi, i);
        if (acc >= 0.95 * total) break;
    }
    return Brute{double(order[0]) / n, double(lo) / n, double(hi) / n};
}

}  // namespace

TEST(JunctionEvidence, ReadEndsAcrossJunctions) {
    const EventTable t = layoutTable();
    // Reads of 30 bases. E: the long form's junctions follow bases 100 and 150, the short form's
    // base 100; a crossing needs 4 bases on each side. M, on "-", meets exon 3 first: its long
    // form's junctions follow bases 80 (exons 2 and 3) and 130 (exons 1 and 2), its short form's 80.
    struct Case {
        const char* end1;
        const char* end2;
        const char* event;
        std::vector<int64_t> expected;  // j12, j23, j13
    } cases[] = {
        {"f/E[L]:74F0", "", "E", {0, 0, 0}},   // 3 bases past the junction
        {"f/E[L]:75F0", "", "E", {1, 0, 0}},   // 4
        {"f/E[L]:97F0", "", "E", {1, 0, 0}},   // 4 bases before it
        {"f/E[L]:98R0", "", "E", {0, 0, 0}},   // 3
        {"f/E[L]:110F0", "", "E", {0, 0, 0}},  // inside the middle exon
        {"f/E[L]:130F0", "", "E", {0, 1, 0}},
        {"f/E[S]:85F0", "", "E", {0, 0, 1}},
        {"f/E[L]:85F0,f/E[S]:85F0", "", "E", {0, 0, 0}},  // on both forms: across neither
        {"f/E[L]:10F0,f/E[S]:10F0", "", "E", {0, 0, 0}},
        {"f/E[L]:201F0", "", "E", {0, 0, 0}},  // runs past the end of the form
        {"f/E[L]:0F0", "", "E", {0, 0, 0}},    // starts before it
        {"", "f/E[L]:85R1", "E", {1, 0, 0}},   // edit distance 1 is still evidence
        {"f/E[L]:85F2", "", "E", {0, 0, 0}},   // 2 is not
        {"f/E[L]:85F1,f/X[L]:5F0", "", "E", {0, 0, 0}},  // not among the end's best hits
        {"f/E[L]:85F0,f/X[L]:5F1", "", "E", {1, 0, 0}},
        {"f/E[L]:85F0,f/E[L]:130F0", "", "E", {0, 0, 0}},  // two places on one form
        {"f/E[L]:85F0", "f/E[L]:90R0", "E", {1, 0, 0}},     // one fragment across one junction
        {"f/E[L]:85F0", "f/E[L]:130R0", "E", {1, 1, 0}},
        {"f/E[L]:85", "", "E", {1, 0, 0}},  // a hit without strand and edit distance
        {"f/M[L]:65F0", "", "M", {0, 1, 0}},
        {"f/M[L]:115F0", "", "M", {1, 0, 0}},
        {"f/M[S]:65F0", "", "M", {0, 0, 1}},
        {"f/M[L]:85F0", "", "M", {0, 0, 0}},
        // X's short form joins its 200 bases of block 1 to block 3 at E's junction 1-3: a read
        // there is E's evidence too, and Y's when its 20 bases of block 1 hold the read's side.
        {"f/X[S]:185F0", "", "E", {0, 0, 1}},
        {"f/X[S]:185F0", "", "Y", {0, 0, 1}},  // 16 bases before the junction
        {"f/X[S]:180F0", "", "Y", {0, 0, 0}},  // 21
        {"f/X[S]:180F0", "", "X", {0, 0, 1}},
        {"f/X[S]:185F0", "f/E[S]:90R0", "E", {0, 0, 1}},  // one fragment, on two events' forms
    };
    for (const Case& c : cases)
        EXPECT_EQ(pairCounts(t, c.end1, c.end2, c.event), c.expected) << c.end1 << " | " << c.end2 << " on " << c.event;
}

TEST(JunctionEvidence, AnEndOfManyEventsCrossesOnEachOfThem) {
    // Six events of blocks 100, 50 and 80 at different places. An end naming more events than
    // HitMap keeps marks of in place is marked from its raw hits: the same rules, on each event.
    EventTable t;
    for (int i = 0; i < 6; ++i) {
        TXdb_entry e;
        e.name = "CA_" + std::to_string(i + 1);
        e.chrom = "chr1";
        e.strand = '+';
        e.start = 1000 + 2000 * i;
        const int32_t starts[3] = {0, 300, 600}, sizes[3] = {100, 50, 80};
        for (int b = 0; b < 3; ++b) e.block_starts[b] = starts[b], e.block_sizes[b] = sizes[b];
        e.long_len = 230;
        e.short_len = 180;
        t.events.push_back(e);
    }
    indexEvents(t);
    struct Case {
        std::string end1;
        std::vector<int64_t> j12;  // of CA_1 to CA_6
    } cases[] = {
        {"f/CA_1[L]:85F0,f/CA_2[L]:85F0,f/CA_3[L]:85F0", {1, 1, 1, 0, 0, 0}},
        {"f/CA_1[L]:85F0,f/CA_2[L]:85F0,f/CA_3[L]:85F0,f/CA_4[L]:85F0,f/CA_5[L]:85F0,f/CA_6[L]:85F0", {1, 1, 1, 1, 1, 1}},
        // CA_1 at a second place, and on its short form too, after the others; CA_6 not best.
        {"f/CA_1[L]:85F0,f/CA_2[L]:85F0,f/CA_3[L]:85F0,f/CA_4[L]:85F0,f/CA_5[L]:85F0,f/CA_6[L]:85F1,f/CA_1[L]:20F0",
         {0, 1, 1, 1, 1, 0}},
        {"f/CA_1[L]:85F0,f/CA_2[L]:85F0,f/CA_3[L]:85F0,f/CA_4[L]:85F0,f/CA_5[L]:85F0,f/CA_2[S]:85F0", {1, 0, 1, 1, 1, 0}},
        {"f/CA_2[L]:85F0,f/CA_2[S]:85F0,f/CA_1[L]:85F0", {1, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        JunctionEvidence ev = makeJunctionEvidence(t, 30);
        addPairs(ev, t, {{c.end1, ""}});
        std::vector<int64_t> got;
        for (const TXdb_entry& e : t.events) got.push_back(junctionCounts(ev, t, e.name.c_str())[0]);
        EXPECT_EQ(got, c.j12) << c.end1;
    }
}

TEST(JunctionEvidence, ReadLengthsComeFromTheSequence) {
    const EventTable t = layoutTable();
    // A read of 40 bases at 65 crosses the junction after base 100 with 5 bases beyond it; one
    // of 30 does not reach it. An end without a sequence is as long as the read size, 36.
    EXPECT_EQ(pairCounts(t, "f/E[L]:65F0", "", "E", 40)[0], 1);
    EXPECT_EQ(pairCounts(t, "f/E[L]:65F0", "", "E", 30)[0], 0);
    EXPECT_EQ(pairCounts(t, "f/E[L]:69F0", "", "E", 0)[0], 1);  // bases 69 to 104
    EXPECT_EQ(pairCounts(t, "f/E[L]:70F0", "", "E", 0)[0], 1);
    EXPECT_EQ(pairCounts(t, "f/E[L]:68F0", "", "E", 0)[0], 0);
    JunctionEvidence ev = makeJunctionEvidence(t, 36);
    // A name the database lacks gives no read length.
    addPairs(ev, t, {{"f/E[L]:70F0", "f/Z[L]:5F0"}}, 0);
    EXPECT_EQ(ev.read_lengths[36], 1u);
    EXPECT_EQ(std::accumulate(ev.read_lengths.begin(), ev.read_lengths.end(), uint64_t(0)), 1u);
}

TEST(JunctionEvidence, TheSameInAnyOrderOfThePairs) {
    const EventTable t = layoutTable();
    std::vector<std::pair<std::string, std::string>> pairs = {
        {"f/E[L]:85F0", ""}, {"f/X[S]:185F0", "f/E[S]:90R0"}, {"f/M[L]:65F0", "f/M[L]:115R0"},
        {"", "f/E[S]:80F0"}, {"f/X[S]:180F0", ""},             {"f/E[L]:130F0,f/X[L]:5F1", ""}};
    JunctionEvidence a = makeJunctionEvidence(t, 36), b = makeJunctionEvidence(t, 36);
    addPairs(a, t, pairs);
    std::reverse(pairs.begin(), pairs.end());
    addPairs(b, t, pairs);
    for (const char* e : {"E", "M", "X", "Y"}) EXPECT_EQ(junctionCounts(a, t, e), junctionCounts(b, t, e)) << e;
    EXPECT_EQ(junctionCounts(a, t, "E"), (std::vector<int64_t>{1, 1, 3}));
}

TEST(JunctionEvidence, AJunctionsReadsAgainstEveryLeftSideOfEveryReadLength) {
    // Crossings of random sides on the junctions of the table and random read lengths: the count
    // from the sorted crossings against a look-up of every left side l and read length len
    // (l from the anchor to what the form has on the left, len - l what it has on the right).
    const EventTable t = layoutTable();
    std::mt19937 rng(5);
    for (int round = 0; round < 20; ++round) {
        JunctionEvidence ev = makeJunctionEvidence(t, 36);
        for (int i = 0; i < 400; ++i) {
            const uint64_t junction = ev.junction_of[rng() % ev.junction_of.size()];
            const uint64_t l = rng() % 260, r = rng() % 260;
            ev.crossings.add(junction << 32 | l << 16 | r, 1 + rng() % 3);
        }
        for (int i = 0; i < 6; ++i) ev.read_lengths[size_t(1 + rng() % 300)] += 1;
        const CrossingIndex index = crossingIndex(ev);
        for (size_t e = 0; e < t.events.size(); ++e)
            for (Junction j : {kJ12, kJ23, kJ13}) {
                const int32_t* b = t.events[e].block_sizes;
                const int64_t left = j == kJ23 ? b[0] + b[1] : b[0], right = j == kJ12 ? b[1] + b[2] : b[2];
                const uint64_t junction = ev.junction_of[e * 3 + size_t(j)];
                int64_t want = 0;
                for (int64_t len = 1; len < int64_t(ev.read_lengths.size()); ++len) {
                    if (!ev.read_lengths[size_t(len)]) continue;
                    for (int64_t l = kJunctionAnchor; l <= std::min(left, len - kJunctionAnchor); ++l)
                        if (len - l <= right) want += int64_t(ev.crossings.count(junction << 32 | uint64_t(l) << 16 | uint64_t(len - l)));
                }
                EXPECT_EQ(junctionReads(index, ev, t.events[e], e, j), want) << round << " " << t.events[e].name << " " << j;
            }
    }
}

TEST(JunctionEvidence, FittingCrossingsAreCountedAsTheTableCountsThem) {
    // Random crossings added by addCrossings, which counts those that fit on every form with
    // their junction in one number per junction (Y's block 1 of 20 bases and the short middle
    // exons leave some that overhang), against the same crossings all kept in the table of
    // sides: every event's reads across each junction are the same. The lengths of the run are
    // those of the crossings' ends, as the read loop counts them.
    const EventTable t = layoutTable();
    std::mt19937 rng(9);
    for (int round = 0; round < 10; ++round) {
        JunctionEvidence routed = makeJunctionEvidence(t, 36), kept = makeJunctionEvidence(t, 36);
        std::vector<uint64_t> keys;
        for (int i = 0; i < 500; ++i) {
            const uint64_t junction = routed.junction_of[rng() % routed.junction_of.size()];
            const uint64_t len = 8 + rng() % 150, l = 4 + rng() % (len - 7);
            keys.push_back(junction << 32 | l << 16 | (len - l));
            ++routed.read_lengths[size_t(len)];
            ++kept.read_lengths[size_t(len)];
        }
        addCrossings(routed, keys);
        for (uint64_t key : keys) kept.crossings.add(key);
        uint64_t counted = 0;
        for (const JunctionEvidence::Fitting& f : routed.fitting) counted += f.pairs;
        EXPECT_GT(counted, 0u);
        EXPECT_GT(routed.crossings.size(), 0u);
        const CrossingIndex a = crossingIndex(routed), b = crossingIndex(kept);
        for (size_t e = 0; e < t.events.size(); ++e)
            for (Junction j : {kJ12, kJ23, kJ13})
                EXPECT_EQ(junctionReads(a, routed, t.events[e], e, j), junctionReads(b, kept, t.events[e], e, j))
                    << round << " " << t.events[e].name << " " << j;
    }
}

TEST(JunctionEvidence, EffectivePositionsCountTheStartsOfCrossingReads) {
    // Against counting the starts one by one, for forms and exons shorter and longer than reads.
    for (int64_t len : {10, 16, 17, 30, 75})
        for (int64_t form : {12, 40, 90, 200})
            for (int64_t x = 0; x <= form; x += 3) {
                int64_t n = 0;
                for (int64_t p = 1; p + len - 1 <= form; ++p)
                    n += x - p + 1 >= kJunctionAnchor && p + len - 1 - x >= kJunctionAnchor;
                EXPECT_EQ(crossingStarts(x, form, len), n) << len << " " << form << " " << x;
            }
}

TEST(PsiLikelihood, AgreesWithTheBinomialOfTheJunctionShares) {
    const PsiEvidence cases[] = {{5, 3, 60, 60},          {0, 4, 60, 50},         {7, 0, 40, 70},
                                 {1, 1, 1, 200},          {900, 35, 59, 60},      {0, 0, 60, 60},
                                 {5, 3, 60, 60, 0.01},    {0, 4, 60, 50, 0.01},   {7, 0, 40, 70, 0.01},
                                 {900, 35, 59, 60, 0.01}, {2, 3, 16, 60, 0.3},    {0, 0, 60, 60, 0.01}};
    for (const PsiEvidence& ev : cases)
        for (double psi : {0.0, 1e-9, 0.001, 0.25, 0.5, 0.77, 0.999, 1 - 1e-9, 1.0}) {
            const double want = directLogLikelihood(ev, psi), got = psiLogLikelihood(ev, psi);
            if (std::isinf(want)) EXPECT_EQ(got, want) << ev.n_long << " " << ev.n_short << " " << psi;
            else EXPECT_NEAR(got, want, 1e-9 * std::max(1.0, std::fabs(want))) << ev.n_long << " " << ev.n_short << " " << psi;
        }
}

TEST(PsiEstimate, NoEvidenceIsNoEstimate) {
    EXPECT_FALSE(estimatePsi(PsiEvidence{0, 0, 60, 60}, PsiPrior{}).known);
    EXPECT_FALSE(estimatePsi(PsiEvidence{3, 2, 0, 60}, PsiPrior{}).known);  // a junction no read can cross
}

TEST(PsiEstimate, TopAndIntervalAgreeWithAFineGrid) {
    std::vector<double> bumpy(1000), gap(1000, 1.0);
    for (int i = 0; i < 1000; ++i) bumpy[size_t(i)] = 1 + 0.9 * std::sin(i * 0.02) + (i > 600 && i < 640 ? 5 : 0);
    for (int i = 300; i < 700; ++i) gap[size_t(i)] = 1e-6;  // a prior that all but rules out the middle
    struct Case {
        PsiEvidence ev;
        const std::vector<double>* prior;
    } cases[] = {
        {{5, 3, 60, 60}, nullptr},   {{0, 4, 60, 50}, nullptr},   {{7, 0, 40, 70}, nullptr},
        {{1, 1, 60, 60}, nullptr},   {{900, 350, 59, 60}, nullptr}, {{3, 2, 10, 120}, nullptr},
        {{20000, 30, 60, 60}, nullptr}, {{5, 3, 60, 60}, &bumpy},  {{40, 30, 60, 60}, &bumpy},
        {{2, 0, 60, 60}, &bumpy},    {{10, 10, 60, 60}, &gap},    {{0, 1, 60, 60}, &gap},
        {{5, 3, 60, 60, 0.01}, nullptr}, {{900, 350, 59, 60, 0.01}, nullptr}, {{12, 0, 60, 45, 0.01}, nullptr},
        {{20000, 30, 60, 60, 0.01}, nullptr}, {{40, 30, 60, 60, 0.01}, &bumpy},
    };
    for (const Case& c : cases) {
        const PsiEstimate e = estimatePsi(c.ev, PsiPrior{c.prior});
        const Brute b = bruteForce(c.ev, c.prior);
        ASSERT_TRUE(e.known);
        const double width = b.high - b.low, tol = std::max(2e-5, 0.003 * width);
        SCOPED_TRACE(testing::Message() << c.ev.n_long << " " << c.ev.n_short << " " << c.ev.dispersion
                                        << (c.prior ? " prior" : ""));
        EXPECT_NEAR(e.psi, b.top, 1e-5);
        EXPECT_NEAR(e.low, b.low, tol);
        EXPECT_NEAR(e.high, b.high, tol);
        EXPECT_LE(e.low, e.psi);
        EXPECT_GE(e.high, e.psi);
    }
    // Without a prior the top is the ratio of the two rates, to the last bits.
    EXPECT_DOUBLE_EQ(estimatePsi(PsiEvidence{5, 3, 60, 40}, PsiPrior{}).psi, (5 / 60.0) / (5 / 60.0 + 3 / 40.0));
    EXPECT_EQ(estimatePsi(PsiEvidence{7, 0, 40, 70}, PsiPrior{}).high, 1.0);
    EXPECT_EQ(estimatePsi(PsiEvidence{0, 7, 40, 70}, PsiPrior{}).low, 0.0);
}

TEST(PsiEstimate, SeveralPriorsAtOnceGiveEachPriorsEstimateAlone) {
    // The posteriors of one evidence with several priors share the likelihood's work: each is the
    // estimate of its prior alone, to the bit, whatever the other priors and their order.
    std::vector<double> bumpy(1000), gap(1000, 1.0);
    for (int i = 0; i < 1000; ++i) bumpy[size_t(i)] = 1 + 0.9 * std::sin(i * 0.02) + (i > 600 && i < 640 ? 5 : 0);
    for (int i = 300; i < 700; ++i) gap[size_t(i)] = 1e-6;
    const std::vector<PsiPrior> priors = {PsiPrior{&bumpy}, PsiPrior{}, PsiPrior{&gap}, PsiPrior{&bumpy}, PsiPrior{}};
    std::mt19937 rng(4);
    for (int i = 0; i < 60; ++i) {
        PsiEvidence ev;
        ev.n_long = int64_t(rng() % (i % 3 == 0 ? 3000 : 40));
        ev.n_short = int64_t(rng() % (i % 2 == 0 ? 500 : 25));
        ev.e_long = 10 + rng() % 90;
        ev.e_short = 10 + rng() % 90;
        ev.dispersion = i % 4 == 3 ? 0 : kDispersion;
        const std::vector<PsiEstimate> together = estimatePsiPriors(ev, priors);
        ASSERT_EQ(together.size(), priors.size());
        for (size_t p = 0; p < priors.size(); ++p) {
            const PsiEstimate alone = estimatePsi(ev, priors[p]);
            SCOPED_TRACE(testing::Message() << ev.n_long << " " << ev.n_short << " prior " << p);
            EXPECT_EQ(together[p].known, alone.known);
            EXPECT_EQ(together[p].psi, alone.psi);
            EXPECT_EQ(together[p].low, alone.low);
            EXPECT_EQ(together[p].high, alone.high);
        }
    }
}

TEST(PsiEstimate, PositionsKeepThreeDecimalsAsPrinted) {
    for (double v : {0.0, 59.0, 58.4444444, 12.0005, 1234.5678}) {
        const double r = roundPositions(v);
        char text[64];
        snprintf(text, sizeof text, "%.3f", r);
        EXPECT_EQ(std::strtod(text, nullptr), r) << v;
        EXPECT_NEAR(r, v, 0.0005 + 1e-12);
    }
}

// Which junctions an event's estimate rests on: the long form's weaker junction beside the short
// form's; the stronger one when neither of those has a read and its reads are few enough to
// agree with the other's none, so that an event has no estimate only without a junction read
// or with many reads on one long-form junction alone.
TEST(PsiRows, NoEstimateOnlyWithoutAnyJunctionRead) {
    const EventTable t = layoutTable();
    struct Case {
        std::vector<std::pair<std::string, std::string>> pairs;  // read pairs of E
        const char* kind;
        int64_t n_long, n_short;
    } cases[] = {
        {{}, "none", 0, 0},
        {{{"f/E[L]:85F0", ""}, {"f/E[L]:130F0", ""}, {"f/E[S]:85F0", ""}}, "j12:j13", 1, 1},
        {{{"f/E[L]:85F0", ""}, {"f/E[L]:86F0", ""}, {"f/E[S]:85F0", ""}}, "j23:j13", 0, 1},  // weaker 2-3: none
        {{{"f/E[L]:85F0", ""}, {"f/E[L]:86F0", ""}}, "j12:j13", 2, 0},   // 1-2 alone: the only evidence
        {{{"f/E[L]:130F0", ""}}, "j23:j13", 1, 0},                      // 2-3 alone
        {{{"f/E[S]:85F0", ""}}, "j12:j13", 0, 1},                       // the short form alone
        // Twelve across 1-2 and none across 2-3 disagree (another transcript's reads): none.
        {std::vector<std::pair<std::string, std::string>>(12, {"f/E[L]:85F0", ""}), "none", 0, 0},
    };
    for (const Case& c : cases) {
        JunctionEvidence ev = makeJunctionEvidence(t, 30);
        addPairs(ev, t, c.pairs);
        const PsiRow r = psiRows(t, ev, PriorTable{})[size_t(findEvent(t, "E"))];
        SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.n_long) + ":" + std::to_string(c.n_short));
        EXPECT_STREQ(r.kind, c.kind);
        EXPECT_EQ(r.used.n_long, c.n_long);
        EXPECT_EQ(r.used.n_short, c.n_short);
        EXPECT_EQ(r.estimate.known, c.n_long + c.n_short > 0);
        if (r.estimate.known && c.n_short == 0) {  // one form's few reads: a wide interval up to 1
            EXPECT_EQ(r.estimate.high, 1.0);
            EXPECT_LT(r.estimate.low, 0.8);
        }
    }
}

// Events of one shape with equal counts share a posterior, computed once; one whose counts or
// prior differ gets its own. Every row is what estimatePsi gives for its own inputs and prior,
// to the bit, on one thread and on several.
TEST(PsiRows, EqualInputsGiveTheEstimateOfEachEventAlone) {
    struct Def {
        const char* name;
        int l12, l23, s13;  // read pairs across junctions 1-2, 2-3 and 1-3
    } defs[] = {
        {"CA_1", 2, 3, 4}, {"CA_2", 2, 3, 4},  // the same as CA_1
        {"IR_1", 2, 3, 4},                     // the same counts under IR's prior
        {"CA_3", 3, 3, 4},                     // one read more
        {"CA_4", 0, 0, 0},  {"CA_5", 0, 0, 0}, // none
        {"CA_6", 2, 3, 4},                     // CA_1 again, after the others
    };
    EventTable t;
    int32_t start = 1000;
    for (const Def& d : defs) {
        TXdb_entry e;
        e.name = d.name;
        e.chrom = "chr1";
        e.strand = '+';
        e.start = start;
        start += 2000;
        const int32_t starts[3] = {0, 300, 600}, sizes[3] = {100, 50, 80};
        for (int b = 0; b < 3; ++b) e.block_starts[b] = starts[b], e.block_sizes[b] = sizes[b];
        e.long_len = 230;
        e.short_len = 180;
        t.events.push_back(e);
    }
    indexEvents(t);
    JunctionEvidence ev = makeJunctionEvidence(t, 30);
    for (const Def& d : defs) {
        const std::string n = d.name;
        std::vector<std::pair<std::string, std::string>> pairs;
        for (int i = 0; i < d.l12; ++i) pairs.push_back({"f/" + n + "[L]:85F0", ""});
        for (int i = 0; i < d.l23; ++i) pairs.push_back({"f/" + n + "[L]:130F0", ""});
        for (int i = 0; i < d.s13; ++i) pairs.push_back({"f/" + n + "[S]:85F0", ""});
        addPairs(ev, t, pairs);
    }
    PriorTable prior = makePriorTable();
    for (auto& [code, col] : prior) {
        col.resize(kPriorValues);
        for (size_t i = 0; i < col.size(); ++i) {
            const double x = std::max(double(i) / kPriorValues, 0.0005);
            col[i] = code == "IR" ? 6 * x * (1 - x) + 1e-3 : 2 * x + 1e-3;
        }
    }
    const std::vector<PsiRow> one = psiRows(t, ev, prior, 1);
    const std::vector<PsiRow> three = psiRows(t, ev, prior, 3);
    ASSERT_EQ(one.size(), t.events.size());
    for (size_t i = 0; i < one.size(); ++i) {
        SCOPED_TRACE(t.events[i].name);
        PsiPrior p;
        p.column = &prior.at(std::string(t.events[i].name, 0, 2));  // the name's type
        const PsiEstimate alone = estimatePsi(one[i].used, p);
        for (const std::vector<PsiRow>* rows : {&one, &three}) {
            const PsiEstimate& e = (*rows)[i].estimate;
            EXPECT_EQ(e.known, alone.known);
            EXPECT_EQ(e.psi, alone.psi);
            EXPECT_EQ(e.low, alone.low);
            EXPECT_EQ(e.high, alone.high);
        }
    }
    auto row = [&](const char* name) { return one[size_t(findEvent(t, name))]; };
    EXPECT_EQ(row("CA_1").used.n_long, 2);
    EXPECT_EQ(row("CA_1").used.n_short, 4);
    EXPECT_TRUE(row("CA_1").estimate.known);
    EXPECT_EQ(row("CA_2").estimate.psi, row("CA_1").estimate.psi);
    EXPECT_EQ(row("CA_6").estimate.high, row("CA_1").estimate.high);
    EXPECT_NE(row("IR_1").estimate.psi, row("CA_1").estimate.psi);  // another prior
    EXPECT_NE(row("CA_3").estimate.psi, row("CA_1").estimate.psi);  // another count
    EXPECT_FALSE(row("CA_4").estimate.known);
    EXPECT_STREQ(row("CA_5").kind, "none");
}

// The transcript estimate beside the junction estimate (quillon.estimate --tx): which one psi
// takes, or their blend, and the interval, from the check's verdict and p-value and the two
// estimates' standard errors (their 95% intervals' widths / 3.92).
TEST(CombineWithTx, TheCheckAndTheDistanceDecide) {
    const PsiEstimate none{};
    struct Case {
        const char* what;
        TxLine t;
        PsiEstimate junctions;
        bool use12;
        const char* kind;  // nullptr: the junction estimate stands
        PsiEstimate want;
    } cases[] = {
        {"no transcript estimate", TxLine{"E", false}, {true, 0.6, 0.4, 0.8}, true, nullptr, {true, 0.6, 0.4, 0.8}},
        {"no junction estimate", TxLine{"E", true, 0.4, 0.3, 0.5, 50, TxCheck::agrees, 0.001}, none, true,
         "transcripts", {true, 0.4, 0.3, 0.5}},
        {"no junction estimate, disagrees", TxLine{"E", true, 0.4, 0.3, 0.5, 50, TxCheck::disagrees, 0.001}, none,
         true, "transcripts,junctions disagree", {true, 0.4, 0.3, 0.5}},
        {"agrees", TxLine{"E", true, 0.4, 0.3, 0.5, 50, TxCheck::agrees, 0.5}, {true, 0.6, 0.4, 0.8}, true,
         "transcripts", {true, 0.4, 0.3, 0.5}},
        {"untested", TxLine{"E", true, 0.4, 0.3, 0.5, 50, TxCheck::untested, 1}, {true, 0.9, 0.85, 0.95}, true,
         "transcripts", {true, 0.4, 0.3, 0.5}},
        {"agrees below 0.2: the interval holds both", TxLine{"E", true, 0.4, 0.3, 0.5, 50, TxCheck::agrees, 0.1},
         {true, 0.6, 0.4, 0.8}, true, "transcripts", {true, 0.4, 0.3, 0.8}},
        // Widths 0.2 and 0.16: variances in the ratio 0.04 to 0.0256; a difference of 0.03 shows
        // no bias, so the weight on the junctions is 0.04 / 0.0656 and psi 0.5 + 0.03 x 0.6098.
        {"agrees below 0.01: the blend", TxLine{"E", true, 0.5, 0.4, 0.6, 50, TxCheck::agrees, 0.008},
         {true, 0.53, 0.45, 0.61}, true, "transcripts,junctions", {true, 0.518293, 0.4, 0.61}},
        // Standard errors 0.0255 and 0.0510: 0.5 apart is far beyond 3 x 0.0570.
        {"disagrees, far: the junctions decide", TxLine{"E", true, 0.2, 0.15, 0.25, 50, TxCheck::disagrees, 1e-5},
         {true, 0.7, 0.6, 0.8}, true, "j12:j13,transcripts disagree", {true, 0.7, 0.6, 0.8}},
        {"the same on the other junction", TxLine{"E", true, 0.2, 0.15, 0.25, 50, TxCheck::disagrees, 1e-5},
         {true, 0.7, 0.6, 0.8}, false, "j23:j13,transcripts disagree", {true, 0.7, 0.6, 0.8}},
        // 0.06 apart, more than 0.05 but less than 3 x 0.0398: the blend, named after the
        // junctions that a comparison of the runs rests on; the squared difference
        // 0.0036 exceeds the variance of the difference (0.00159) by 0.00201, the squared bias,
        // which with the variance 0.00032 of the transcripts puts 0.740 of the weight on the
        // junctions (variance 0.00127).
        {"disagrees, within the noise", TxLine{"E", true, 0.3, 0.25, 0.35, 50, TxCheck::disagrees, 1e-3},
         {true, 0.36, 0.3, 0.42}, true, "j12:j13,transcripts blended", {true, 0.344381, 0.25, 0.42}},
        // Standard errors 0.051 and 0.102: 0.2 apart is within 3 x 0.114; the squared bias
        // 0.04 - 0.0130 = 0.0270 puts 0.740 of the weight on the junctions.
        {"disagrees, wide intervals", TxLine{"E", true, 0.4, 0.3, 0.5, 50, TxCheck::disagrees, 1e-4},
         {true, 0.6, 0.4, 0.8}, false, "j23:j13,transcripts blended", {true, 0.547936, 0.3, 0.8}},
        {"disagrees, close", TxLine{"E", true, 0.5, 0.4, 0.6, 50, TxCheck::disagrees, 1e-4},
         {true, 0.53, 0.45, 0.61}, true, "transcripts,junctions disagree", {true, 0.518293, 0.4, 0.61}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PsiEstimate e = c.junctions;
        const char* kind = combineWithTx(c.t, c.use12, e);
        if (c.kind) {
            ASSERT_NE(kind, nullptr);
            EXPECT_STREQ(kind, c.kind);
        } else {
            EXPECT_EQ(kind, nullptr);
        }
        EXPECT_TRUE(e.known);
        EXPECT_NEAR(e.psi, c.want.psi, 1e-6);
        EXPECT_EQ(e.low, c.want.low);
        EXPECT_EQ(e.high, c.want.high);
        EXPECT_LE(e.low, e.psi);
        EXPECT_LE(e.psi, e.high);
    }
}
