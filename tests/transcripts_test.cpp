// Read pairs matched against annotated transcripts, their classes, the EM and an event's ratio.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "annotation.h"
#include "events.h"
#include "transcripts.h"

using quillon::MateBlocks;
using quillon::TxHit;

namespace {

using Exons = std::vector<std::pair<int32_t, int32_t>>;  // 0-based, half-open

quillon::Annotation annotationOf(const std::vector<std::pair<char, Exons>>& transcripts) {
    quillon::Annotation a;
    a.chroms = {"chr1"};
    a.genes.push_back(quillon::Gene{"G", ""});
    for (const auto& [strand, exons] : transcripts) {
        quillon::Transcript t;
        t.id = "T" + std::to_string(a.transcripts.size());
        t.strand = strand;
        a.transcripts.push_back(t);
        for (auto [s, e] : exons) a.exons.push_back(quillon::Exon{uint32_t(a.transcripts.size() - 1), s, e});
    }
    quillon::finishAnnotation(a);
    return a;
}

// The model of annotation transcript i.
const quillon::TxModel& model(const quillon::TxSet& set, uint32_t i) { return set.models[set.model_of[i]]; }

// Exons 100-200, 300-400 (skipped by T1), 500-600.
const std::vector<std::pair<char, Exons>> kCassette = {
    {'+', {{100, 200}, {300, 400}, {500, 600}}},
    {'+', {{100, 200}, {500, 600}}},
};

}  // namespace

TEST(Transcripts, MatePlacesOnEachTranscript) {
    struct Case {
        const char* what;
        std::vector<int32_t> piece;
        bool on_t0, on_t1;
        int32_t t0_start, t0_end;  // place on T0 when it is compatible
    };
    const std::vector<Case> cases = {
        {"inside the first exon", {120, 195}, true, true, 20, 95},
        {"across the first junction of T0", {160, 200, 300, 335}, true, false, 60, 135},
        {"across T1's skip", {160, 200, 500, 535}, false, true, 0, 0},
        {"through the middle exon", {180, 200, 300, 400, 500, 510}, true, false, 80, 210},
        {"junction 4 bases off in a repeat", {160, 196, 296, 335}, true, false, 60, 135},
        {"junction 7 bases off", {160, 193, 293, 335}, false, false, 0, 0},
        {"junction of another length", {160, 200, 310, 335}, false, false, 0, 0},
        {"short terminal block after an N", {125, 200, 300, 303}, true, true, 25, 103},
        {"overhang of 4 bases into the intron", {130, 204}, true, true, 30, 104},
        {"overhang of 9 bases into the intron", {130, 209}, false, false, 0, 0},
        {"in the intron", {220, 290}, false, false, 0, 0},
    };
    const quillon::Annotation a = annotationOf(kCassette);
    const quillon::TxSet set = quillon::buildTxSet(a);
    const quillon::TxTolerance tol;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MateBlocks m{c.piece};
        int32_t s = -1, e = -1;
        EXPECT_EQ(quillon::placeMate(model(set, 0), m, tol, s, e), c.on_t0);
        if (c.on_t0) {
            EXPECT_EQ(s, c.t0_start);
            EXPECT_EQ(e, c.t0_end);
        }
        EXPECT_EQ(quillon::placeMate(model(set, 1), m, tol, s, e), c.on_t1);
    }
}

TEST(Transcripts, ShortTerminalBlockTrimmedOnlyWhenNeeded) {
    // On T1, 3 bases after the N land exactly on exon 3 and stay; on T0 they are trimmed.
    const quillon::TxSet set = quillon::buildTxSet(annotationOf(kCassette));
    int32_t s, e;
    MateBlocks m{{150, 200, 500, 503}};
    ASSERT_TRUE(quillon::placeMate(model(set, 1), m, {}, s, e));
    EXPECT_EQ(e, 103);
    ASSERT_TRUE(quillon::placeMate(model(set, 0), m, {}, s, e));
    EXPECT_EQ(e, 100);
}

TEST(Transcripts, FragmentLengthOnBothStrands) {
    // The same exons on the minus strand: the fragment's length on the transcript does not
    // depend on the strand, and a pair across the skip fits only the transcript that skips.
    for (char strand : {'+', '-'}) {
        SCOPED_TRACE(strand);
        const quillon::TxSet set = quillon::buildTxSet(
            annotationOf({{strand, {{100, 200}, {300, 400}, {500, 600}}}, {strand, {{100, 200}, {500, 600}}}}));
        MateBlocks left{{120, 195}}, right{{510, 585}};
        EXPECT_EQ(quillon::pairOnTranscript(model(set, 0), left, right, {}), 265);
        EXPECT_EQ(quillon::pairOnTranscript(model(set, 1), right, left, {}), 165);
        MateBlocks skip{{170, 200, 500, 545}};
        EXPECT_EQ(quillon::pairOnTranscript(model(set, 0), skip, right, {}), 0);
        EXPECT_EQ(quillon::pairOnTranscript(model(set, 1), skip, right, {}), 115);
    }
}

TEST(Transcripts, OverlappingModelsAcrossGenes) {
    const quillon::TxSet set = quillon::buildTxSet(annotationOf(
        {{'+', {{100, 200}, {900, 1000}}}, {'+', {{300, 400}}}, {'-', {{1100, 1200}}}, {'+', {{150, 250}}}}));
    auto query = [&](int32_t s, int32_t e) {
        std::vector<uint32_t> out;
        quillon::overlappingModels(set, 0, s, e, out);
        std::vector<uint32_t> tx;
        for (uint32_t m : out) tx.push_back(set.models[m].tx);
        return tx;
    };
    EXPECT_EQ(query(320, 380), (std::vector<uint32_t>{0, 1}));  // inside T0's intron still overlaps its span
    EXPECT_EQ(query(210, 240), (std::vector<uint32_t>{0, 3}));
    EXPECT_EQ(query(1000, 1100), (std::vector<uint32_t>{}));
    EXPECT_EQ(query(1150, 1160), (std::vector<uint32_t>{2}));
}

TEST(Transcripts, ClassesDoNotDependOnReadOrder) {
    std::vector<std::vector<TxHit>> pairs;
    std::mt19937 rng(7);
    for (int i = 0; i < 500; ++i) {
        std::vector<TxHit> h;
        for (uint32_t m = 0; m < 4; ++m)
            if (rng() % 2) h.push_back(TxHit{m, int32_t(200 + rng() % 5)});
        if (rng() % 3 == 0 && !h.empty()) h.push_back(TxHit{h[0].model, h[0].length + 7});  // a second placement
        pairs.push_back(h);
    }
    auto classesOf = [](std::vector<std::vector<TxHit>> ps) {
        quillon::TxClasses c;
        for (auto& h : ps) quillon::addPairClass(c, h);
        quillon::canonicalClasses(c);
        return c;
    };
    const quillon::TxClasses first = classesOf(pairs);
    std::shuffle(pairs.begin(), pairs.end(), rng);
    for (auto& h : pairs) std::shuffle(h.begin(), h.end(), rng);
    const quillon::TxClasses second = classesOf(pairs);
    EXPECT_EQ(first.hits, second.hits);
    EXPECT_EQ(first.class_end, second.class_end);
    EXPECT_EQ(first.count, second.count);
    EXPECT_EQ(first.pairs, 500u);
    uint64_t counted = 0;
    for (uint64_t n : first.count) counted += n;
    EXPECT_EQ(counted + first.incompatible, 500u);
    // A transcript reached by two placements keeps the shorter fragment.
    for (size_t k = 0, h = 0; k < first.class_end.size(); h = first.class_end[k++])
        for (size_t i = h + 1; i < first.class_end[k]; ++i) EXPECT_LT(first.hits[i - 1].model, first.hits[i].model);
}

// A long run merges its classes every so often, to hold the distinct ones only: however often
// it does, the classes at the end are the same.
TEST(Transcripts, ClassesMergedAlongTheWayAreTheSame) {
    std::mt19937 rng(3);
    std::vector<std::vector<TxHit>> pairs;
    for (int i = 0; i < 400; ++i) {
        std::vector<TxHit> h;
        for (uint32_t m = 0; m < 3; ++m)
            if (rng() % 2) h.push_back(TxHit{m, int32_t(150 + rng() % 4)});
        pairs.push_back(h);
    }
    auto classesOf = [&](size_t every) {
        quillon::TxClasses c;
        for (size_t i = 0; i < pairs.size(); ++i) {
            std::vector<TxHit> h = pairs[i];
            quillon::addPairClass(c, h);
            if (every && (i + 1) % every == 0) quillon::canonicalClasses(c);
        }
        quillon::canonicalClasses(c);
        return c;
    };
    const quillon::TxClasses once = classesOf(0);
    for (size_t every : {1, 7, 64}) {
        const quillon::TxClasses merged = classesOf(every);
        EXPECT_EQ(merged.hits, once.hits) << every;
        EXPECT_EQ(merged.class_end, once.class_end) << every;
        EXPECT_EQ(merged.count, once.count) << every;
        EXPECT_EQ(merged.pairs, once.pairs) << every;
        EXPECT_EQ(merged.incompatible, once.incompatible) << every;
    }
}

TEST(Transcripts, IncompatiblePairCounted) {
    quillon::TxClasses c;
    std::vector<TxHit> none;
    quillon::addPairClass(c, none);
    EXPECT_EQ(c.pairs, 1u);
    EXPECT_EQ(c.incompatible, 1u);
    EXPECT_TRUE(c.class_end.empty());
}

TEST(Transcripts, EmFindsKnownShares) {
    // Two transcripts of equal length; 300 pairs only on T0, 100 only on T1, 400 on both: the
    // maximum-likelihood shares are 3/4 and 1/4 of the fragments (the shared pairs split 3:1).
    const quillon::TxSet set = quillon::buildTxSet(annotationOf({{'+', {{0, 1000}}}, {'+', {{0, 1000}}}}));
    std::vector<double> p(401, 0);
    p[200] = 1;
    quillon::TxClasses c;
    const uint32_t m0 = set.model_of[0], m1 = set.model_of[1];
    for (int i = 0; i < 300; ++i) {
        std::vector<TxHit> h{{m0, 200}};
        quillon::addPairClass(c, h);
    }
    for (int i = 0; i < 100; ++i) {
        std::vector<TxHit> h{{m1, 200}};
        quillon::addPairClass(c, h);
    }
    for (int i = 0; i < 400; ++i) {
        std::vector<TxHit> h{{m1, 200}, {m0, 200}};
        quillon::addPairClass(c, h);
    }
    quillon::canonicalClasses(c);
    EXPECT_EQ(c.class_end.size(), 3u);
    const quillon::TxAbundance ab = quillon::estimateAbundance(set, c, p);
    EXPECT_NEAR(ab.fragments[m0], 600, 1e-4);
    EXPECT_NEAR(ab.fragments[m1], 200, 1e-4);
    EXPECT_DOUBLE_EQ(ab.eff_length[m0], 801);
    EXPECT_NEAR(ab.molecules[m0], 0.75, 1e-7);
}

TEST(Transcripts, EmUsesFragmentLengthAndEffectiveLength) {
    // A long and a short transcript hold the same pairs; the fragment length on each tells
    // them apart: pairs of length 200 on T0 are of length 100 on T1 (its middle part is absent),
    // and the library makes only fragments of about 200.
    const quillon::TxSet set =
        quillon::buildTxSet(annotationOf({{'+', {{0, 300}, {400, 500}, {600, 900}}}, {'+', {{0, 300}, {600, 900}}}}));
    std::vector<double> p(601, 0);
    for (int l = 180; l <= 220; ++l) p[size_t(l)] = 1.0 / 41;
    const uint32_t m0 = set.model_of[0], m1 = set.model_of[1];
    quillon::TxClasses c;
    for (int i = 0; i < 50; ++i) {
        std::vector<TxHit> h{{m0, 200}, {m1, 100}};
        quillon::addPairClass(c, h);
    }
    for (int i = 0; i < 50; ++i) {
        std::vector<TxHit> h{{m0, 300}, {m1, 200}};
        quillon::addPairClass(c, h);
    }
    quillon::canonicalClasses(c);
    const quillon::TxAbundance ab = quillon::estimateAbundance(set, c, p);
    EXPECT_NEAR(ab.fragments[m0], 50, 1e-3);
    EXPECT_NEAR(ab.fragments[m1], 50, 1e-3);
    EXPECT_NEAR(ab.eff_length[m0], 501, 1e-9);  // 700 bases, fragments of 180-220
    EXPECT_NEAR(ab.eff_length[m1], 401, 1e-9);
    EXPECT_NEAR(ab.molecules[m1] / ab.molecules[m0], 501.0 / 401.0, 1e-6);
}

TEST(Transcripts, EventRatioAndInterval) {
    const quillon::Annotation a = annotationOf(kCassette);
    const quillon::TxSet set = quillon::buildTxSet(a);
    const std::vector<quillon::Event> events = quillon::findEvents(a, {});
    ASSERT_EQ(events.size(), 1u);
    std::vector<double> p(401, 0);
    p[150] = 1;
    const uint32_t m0 = set.model_of[0], m1 = set.model_of[1];
    auto ratioOf = [&](int only0, int only1, int both) {
        quillon::TxClasses c;
        for (int i = 0; i < only0; ++i) {
            std::vector<TxHit> h{{m0, 150}};
            quillon::addPairClass(c, h);
        }
        for (int i = 0; i < only1; ++i) {
            std::vector<TxHit> h{{m1, 150}};
            quillon::addPairClass(c, h);
        }
        for (int i = 0; i < both; ++i) {
            std::vector<TxHit> h{{m0, 150}, {m1, 150}};
            quillon::addPairClass(c, h);
        }
        quillon::canonicalClasses(c);
        const quillon::TxAbundance ab = quillon::estimateAbundance(set, c, p);
        return quillon::eventRatio(set, c, ab, p, events[0]);
    };
    // Only pairs that both transcripts hold: nothing tells the forms apart.
    EXPECT_FALSE(ratioOf(0, 0, 40).known);
    // One informative pair gives an estimate with a wide interval.
    const quillon::TxRatio alone = ratioOf(1, 0, 0);
    ASSERT_TRUE(alone.known);
    EXPECT_NEAR(alone.informative, 1, 1e-9);
    EXPECT_GT(alone.high - alone.low, 0.5);
    // Beside 40 pairs that either transcript could hold, the same pair tells more: those 40
    // favour T1, whose fragment has one place in 51 against one in 151 on T0, so T0's share is
    // small, though no surer than one pair makes it: the interval reaches from under a third of
    // the estimate to over three times it.
    const quillon::TxRatio one = ratioOf(1, 0, 40);
    ASSERT_TRUE(one.known);
    EXPECT_NEAR(one.informative, 1, 1e-9);
    EXPECT_LT(one.ratio, 0.05);
    EXPECT_LT(one.low, one.ratio / 3);
    EXPECT_GT(one.high, 3 * one.ratio);
    // Many: fragments of 150 bases have 151 places on T0 and 51 on T1, so 100 fragments on
    // each are 51 / 202 of the molecules on T0.
    const quillon::TxRatio many = ratioOf(100, 100, 0);
    ASSERT_TRUE(many.known);
    EXPECT_NEAR(many.ratio, 51.0 / 202.0, 1e-6);
    EXPECT_LT(many.low, many.ratio);
    EXPECT_GT(many.high, many.ratio);
    EXPECT_LT(many.high - many.low, 0.2);
    // A dispersion widens the interval of many pairs and leaves the estimate.
    {
        quillon::TxClasses c;
        for (int i = 0; i < 2000; ++i) {
            std::vector<TxHit> h{{i % 2 ? m0 : m1, 150}};
            quillon::addPairClass(c, h);
        }
        quillon::canonicalClasses(c);
        const quillon::TxAbundance ab = quillon::estimateAbundance(set, c, p);
        const quillon::TxRatio tight = quillon::eventRatio(set, c, ab, p, events[0], 0);
        const quillon::TxRatio wide = quillon::eventRatio(set, c, ab, p, events[0], 0.01);
        EXPECT_EQ(tight.ratio, wide.ratio);
        EXPECT_GT(wide.high - wide.low, 2 * (tight.high - tight.low));
    }
}

TEST(Transcripts, EffectivePairsCarryTheRatiosSpread) {
    // The cassette's long form T0 has 151 places for a fragment of 150 bases, the short T1 51:
    // at a true ratio r the pairs fall on T0 with q = 151 r / (151 r + 51 (1 - r)). Replicates of
    // 200 pairs drawn so give estimates whose variance r (1 - r) / effective predicts, where the
    // informative pairs alone (200) predict it 25% to 35% too small or too large.
    const quillon::Annotation a = annotationOf(kCassette);
    const quillon::TxSet set = quillon::buildTxSet(a);
    const std::vector<quillon::Event> events = quillon::findEvents(a, {});
    ASSERT_EQ(events.size(), 1u);
    std::vector<double> p(401, 0);
    p[150] = 1;
    const uint32_t m0 = set.model_of[0], m1 = set.model_of[1];
    struct Case {
        double truth;
        double informative_off;  // the informative pairs' variance over the replicates' at least this far off, as a ratio
        bool more;               // the effective pairs are more than the informative ones
    };
    // At 0.5 the pairs are scarce on T1 (q = 0.75), and tell less than 200 split by r; at 0.2 T0's
    // many places make up for its few molecules (q = 0.43), and they tell more.
    for (const Case k : {Case{0.5, 1.25, false}, Case{0.2, 1.35, true}}) {
        SCOPED_TRACE(k.truth);
        const double q = 151 * k.truth / (151 * k.truth + 51 * (1 - k.truth));
        std::mt19937 gen(7);  // its sequence is fixed by the standard: the same draws everywhere
        const int replicates = 2000, pairs = 200;
        double sum = 0, sum2 = 0, predicted = 0, effective = 0;
        for (int rep = 0; rep < replicates; ++rep) {
            quillon::TxClasses c;
            for (int i = 0; i < pairs; ++i) {
                std::vector<TxHit> h{{double(gen()) < q * 4294967296.0 ? m0 : m1, 150}};
                quillon::addPairClass(c, h);
            }
            quillon::canonicalClasses(c);
            const quillon::TxAbundance ab = quillon::estimateAbundance(set, c, p);
            const quillon::TxRatio r = quillon::eventRatio(set, c, ab, p, events[0]);
            ASSERT_TRUE(r.known);
            EXPECT_NEAR(r.informative, pairs, 1e-9);
            EXPECT_NEAR(r.pairs, r.effective, 1e-12);  // no dispersion
            sum += r.ratio;
            sum2 += r.ratio * r.ratio;
            predicted += r.ratio * (1 - r.ratio) / r.effective;
            effective += r.effective;
        }
        const double mean = sum / replicates;
        const double variance = (sum2 - replicates * mean * mean) / (replicates - 1);
        EXPECT_NEAR(mean, k.truth, 0.01);
        EXPECT_NEAR(predicted / replicates / variance, 1, 0.1);
        const double informative = k.truth * (1 - k.truth) / pairs;
        EXPECT_GT(std::max(informative / variance, variance / informative), k.informative_off);
        EXPECT_EQ(effective / replicates > pairs, k.more);
    }
}

TEST(Transcripts, ReadsThatCannotTellTheLongFormFromAnotherTranscriptTellNoRatio) {
    // T2 has T0's exons but holds neither form (the event lists T0 as its long form, T1 as its
    // short one): every pair of T0 is one of T2 too, and how they share them the reads cannot
    // say. The EM splits them as it starts, half each, so half of them count as informative;
    // yet the ratio could be anything from 0 to where T2 has none. Without T2 the same pairs fix it.
    std::vector<std::pair<char, Exons>> three = kCassette;
    three.push_back(kCassette[0]);
    std::vector<double> p(401, 0);
    p[150] = 1;
    for (const bool with_t2 : {true, false}) {
        SCOPED_TRACE(with_t2);
        const quillon::Annotation a = annotationOf(with_t2 ? three : kCassette);
        const quillon::TxSet set = quillon::buildTxSet(a);
        std::vector<quillon::Event> events = quillon::findEvents(annotationOf(kCassette), {});
        ASSERT_EQ(events.size(), 1u);
        events[0].long_tx = {0};
        events[0].short_tx = {1};
        quillon::TxClasses c;
        for (int i = 0; i < 200; ++i) {
            std::vector<TxHit> h{{set.model_of[1], 150}};
            if (i % 2 == 0) h = with_t2 ? std::vector<TxHit>{{set.model_of[0], 150}, {set.model_of[2], 150}}
                                        : std::vector<TxHit>{{set.model_of[0], 150}};
            quillon::addPairClass(c, h);
        }
        quillon::canonicalClasses(c);
        const quillon::TxAbundance ab = quillon::estimateAbundance(set, c, p, quillon::TxLengths::whole, 0.5);
        const quillon::TxRatio r = quillon::eventRatio(set, c, ab, p, events[0]);
        ASSERT_TRUE(r.known);
        if (with_t2) {
            EXPECT_NEAR(r.informative, 150, 1);
            EXPECT_LT(r.effective, 10);  // the prior of the EM alone holds T0 and T2 near each other
            EXPECT_GT(r.high - r.low, 0.6);
        } else {
            EXPECT_NEAR(r.informative, 200, 1e-9);
            EXPECT_GT(r.effective, 100);
            EXPECT_LT(r.high - r.low, 0.2);
        }
    }
}

TEST(Transcripts, BetaQuantiles) {
    EXPECT_NEAR(quillon::incompleteBeta(1, 1, 0.3), 0.3, 1e-12);
    EXPECT_NEAR(quillon::incompleteBeta(2, 3, 0.4), 0.5248, 1e-12);  // the binomial sum over 2..4 of 4 trials
    EXPECT_NEAR(quillon::betaQuantile(0.5, 0.5, 0.5), 0.5, 1e-12);
    EXPECT_NEAR(quillon::betaQuantile(1, 1, 0.025), 0.025, 1e-12);
    const double q = quillon::betaQuantile(30.5, 10.5, 0.975);
    EXPECT_NEAR(quillon::incompleteBeta(30.5, 10.5, q), 0.975, 1e-12);
}

TEST(Transcripts, JunctionPairsPredictedFromAbundance) {
    // T0 splices 300-400; T1 keeps the intron and adds nothing to the prediction. Fragments of
    // 200 bases and mates of 50 cross the junction (with a base on each side) from 49 starts
    // each of the 401 places of T0.
    const quillon::TxSet set = quillon::buildTxSet(annotationOf({{'+', {{0, 300}, {400, 700}}}, {'+', {{0, 700}}}}));
    std::vector<double> p(301, 0);
    p[200] = 1;
    quillon::TxAbundance ab;
    ab.fragments.assign(2, 0);
    ab.eff_length = quillon::effectiveLengths(set, p);
    ab.fragments[set.model_of[0]] = 802;
    ab.fragments[set.model_of[1]] = 1000;
    const quillon::Intron in{0, 300, 400};
    EXPECT_NEAR(quillon::expectedPairs(set, ab, p, in, 50, 1), 2 * 98, 1e-9);
    EXPECT_NEAR(quillon::expectedPairs(set, ab, p, in, 50, 10), 2 * 2 * 31, 1e-9);  // 10 bases on each side
    EXPECT_NEAR(quillon::expectedPairs(set, ab, p, quillon::Intron{0, 310, 400}, 50, 1), 0, 1e-12);
}

TEST(Transcripts, JunctionPairsObservedWithinTheShift) {
    std::vector<quillon::JunctionPairs> j = {
        {{0, 300, 400}, 6, 6}, {{0, 297, 397}, 5, 2}, {{0, 300, 410}, 7, 7}, {{1, 300, 400}, 9, 9}, {{0, 300, 400}, 4, 4},
    };
    quillon::mergeJunctionPairs(j);
    ASSERT_EQ(j.size(), 4u);
    const quillon::JunctionPairs got = quillon::observedPairs(j, quillon::Intron{0, 300, 400}, 5);
    EXPECT_EQ(got.pairs, 15u);  // 10 at the intron, 5 three bases off; not those of another length or sequence
    EXPECT_EQ(got.single, 12u);
    EXPECT_EQ(quillon::observedPairs(j, quillon::Intron{0, 300, 400}, 2).pairs, 10u);
}

TEST(Transcripts, JunctionCheckFigures) {
    EXPECT_NEAR(quillon::junctionPValue(100, 100), 1, 1e-12);
    EXPECT_GT(quillon::junctionPValue(110, 100), 0.3);
    EXPECT_LT(quillon::junctionPValue(150, 100), 0.001);
    EXPECT_LT(quillon::junctionPValue(0, 20), 0.001);
    // Counts on their prediction give no dispersion; otherwise the median of the introns'.
    EXPECT_EQ(quillon::junctionDispersion({100, 400, 900}, {100, 400, 900}), 0);
    EXPECT_NEAR(quillon::junctionDispersion({150, 300, 1000}, {100, 400, 1000}), (100.0 * 100 - 400) / (400 * 400), 1e-12);
    EXPECT_EQ(quillon::junctionDispersion({3}, {5}), 0);  // too few predicted to tell
    const quillon::Annotation a = annotationOf(kCassette);
    const std::vector<quillon::Event> events = quillon::findEvents(a, {});
    ASSERT_EQ(events.size(), 1u);
    const std::vector<quillon::Intron> introns = quillon::eventIntrons(events[0]);
    ASSERT_EQ(introns.size(), 3u);
    EXPECT_EQ(introns[0], (quillon::Intron{0, 200, 300}));
    EXPECT_EQ(introns[1], (quillon::Intron{0, 400, 500}));
    EXPECT_EQ(introns[2], (quillon::Intron{0, 200, 500}));
}

TEST(Transcripts, AnchorFittedToTheObservedPairs) {
    const quillon::TxSet set = quillon::buildTxSet(annotationOf({{'+', {{0, 300}, {400, 700}}}}));
    std::vector<double> p(301, 0);
    p[200] = 1;
    quillon::TxAbundance ab;
    ab.eff_length = quillon::effectiveLengths(set, p);
    ab.fragments = {802};
    const std::vector<quillon::Intron> introns = {{0, 300, 400}};
    // 2 x (50 - 2a + 1) starts per 401 places: 196 pairs at an anchor of 1, 124 at 10.
    EXPECT_EQ(quillon::fittedAnchor(set, ab, p, introns, 196, 50), 1);
    EXPECT_EQ(quillon::fittedAnchor(set, ab, p, introns, 125, 50), 10);
    EXPECT_EQ(quillon::fittedAnchor(set, ab, p, introns, 1000, 50), 1);
}

TEST(Transcripts, LengthModels) {
    // The same pairs under both models of how molecules make fragments. Effective: fragments
    // in proportion to the (length, start) places weighed by p(l); whole: in proportion to the
    // transcript's length, a fragment's length drawn among those that fit.
    struct Case {
        quillon::TxLengths lengths;
        double molecules_1_to_0;  // two transcripts of 700 and 600 bases holding the same 100 pairs
        double cassette_ratio;    // 100 pairs on each form's transcript (300 and 200 bases)
        double junction_pairs;    // 802 fragments of 100 or 200 bases on a transcript of 600, mates of 50
        double short_share;       // a transcript of 200 bases beside one of 1,000, each holding 100 pairs alone
    };
    const Case cases[] = {
        // effective: 98 of the 451 places (501 and 401, half each) cross the junction; the short
        // transcript has 231 / 41 places against 801.
        {quillon::TxLengths::effective, 501.0 / 401.0, 51.0 / 202.0, 802.0 * 98 / 451,
         (1 / 801.0) / (41 / 231.0 + 1 / 801.0)},
        // whole: 50 : 50 fragments over 700 : 600 bases; 100 / 300 : 100 / 200; of each length 98
        // of its 501 or 401 starts cross; 100 / 1000 : 100 / 200.
        {quillon::TxLengths::whole, 700.0 / 600.0, 0.4, 802.0 * 49 * (1 / 501.0 + 1 / 401.0), 1.0 / 6},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.lengths == quillon::TxLengths::whole ? "whole" : "effective");
        {
            const quillon::TxSet set = quillon::buildTxSet(
                annotationOf({{'+', {{0, 300}, {400, 500}, {600, 900}}}, {'+', {{0, 300}, {600, 900}}}}));
            std::vector<double> p(601, 0);
            for (int l = 180; l <= 220; ++l) p[size_t(l)] = 1.0 / 41;
            const uint32_t m0 = set.model_of[0], m1 = set.model_of[1];
            quillon::TxClasses c;
            for (int i = 0; i < 50; ++i) {
                std::vector<TxHit> h{{m0, 200}, {m1, 100}};
                quillon::addPairClass(c, h);
            }
            for (int i = 0; i < 50; ++i) {
                std::vector<TxHit> h{{m0, 300}, {m1, 200}};
                quillon::addPairClass(c, h);
            }
            quillon::canonicalClasses(c);
            const quillon::TxAbundance ab = quillon::estimateAbundance(set, c, p, k.lengths);
            EXPECT_NEAR(ab.fragments[m0], 50, 1e-3);
            EXPECT_NEAR(ab.molecules[m1] / ab.molecules[m0], k.molecules_1_to_0, 1e-6);
        }
        {
            const quillon::Annotation a = annotationOf(kCassette);
            const quillon::TxSet set = quillon::buildTxSet(a);
            const std::vector<quillon::Event> events = quillon::findEvents(a, {});
            std::vector<double> p(401, 0);
            p[150] = 1;
            quillon::TxClasses c;
            for (int i = 0; i < 200; ++i) {
                std::vector<TxHit> h{{set.model_of[size_t(i % 2)], 150}};
                quillon::addPairClass(c, h);
            }
            quillon::canonicalClasses(c);
            const quillon::TxAbundance ab = quillon::estimateAbundance(set, c, p, k.lengths);
            const quillon::TxRatio r = quillon::eventRatio(set, c, ab, p, events[0]);
            ASSERT_TRUE(r.known);
            EXPECT_NEAR(r.ratio, k.cassette_ratio, 1e-9);
            EXPECT_NEAR(r.informative, 200, 1e-9);
        }
        {
            const quillon::TxSet set = quillon::buildTxSet(annotationOf({{'+', {{0, 300}, {400, 700}}}}));
            std::vector<double> p(301, 0);
            p[100] = p[200] = 0.5;
            quillon::TxClasses c;
            std::vector<TxHit> h{{0, 200}};
            quillon::addPairClass(c, h);
            quillon::TxAbundance ab = quillon::estimateAbundance(set, c, p, k.lengths);
            ab.fragments = {802};
            EXPECT_NEAR(quillon::expectedPairs(set, ab, p, quillon::Intron{0, 300, 400}, 50, 1), k.junction_pairs, 1e-9);
        }
        {
            // Fragments of 180-220 bases and a transcript of 200: whole, the lengths that fit it
            // are drawn as often as on a long one; effective, its few places count.
            const quillon::TxSet set = quillon::buildTxSet(annotationOf({{'+', {{0, 200}}}, {'+', {{1000, 2000}}}}));
            std::vector<double> p(301, 0);
            for (int l = 180; l <= 220; ++l) p[size_t(l)] = 1.0 / 41;
            quillon::TxClasses c;
            for (int i = 0; i < 200; ++i) {
                std::vector<TxHit> h{{set.model_of[size_t(i % 2)], 190}};
                quillon::addPairClass(c, h);
            }
            quillon::canonicalClasses(c);
            const quillon::TxAbundance ab = quillon::estimateAbundance(set, c, p, k.lengths);
            const double m_short = ab.molecules[set.model_of[0]], m_long = ab.molecules[set.model_of[1]];
            EXPECT_NEAR(m_long / (m_short + m_long), k.short_share, 1e-9);
        }
    }
}

TEST(Transcripts, PriorKeepsAWeakTranscript) {
    // T0 has 10 pairs of its own, T1 none, and 50 pairs fit both. The likelihood is highest with
    // no molecule of T1; with a prior of a fragments per transcript the shares solve
    // s1 = (50 s1 + a) / (60 + 2 a), so s1 = a / (10 + 2 a).
    const quillon::TxSet set = quillon::buildTxSet(annotationOf({{'+', {{0, 1000}}}, {'+', {{0, 1000}}}}));
    std::vector<double> p(401, 0);
    p[200] = 1;
    const uint32_t m0 = set.model_of[0], m1 = set.model_of[1];
    quillon::TxClasses c;
    for (int i = 0; i < 60; ++i) {
        std::vector<TxHit> h{{m0, 200}};
        if (i >= 10) h.push_back({m1, 200});
        quillon::addPairClass(c, h);
    }
    quillon::canonicalClasses(c);
    for (double a : {0.0, 0.5, 2.0}) {
        SCOPED_TRACE(a);
        const quillon::TxAbundance ab = quillon::estimateAbundance(set, c, p, quillon::TxLengths::effective, a);
        EXPECT_NEAR(ab.fragments[m1], 60 * a / (10 + 2 * a), 1e-4);
        EXPECT_NEAR(ab.fragments[m0] + ab.fragments[m1], 60, 1e-9);
    }
}
