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
    const quillon::TxRatio one = ratioOf(1, 0, 40);
    ASSERT_TRUE(one.known);
    EXPECT_NEAR(one.informative, 1, 1e-9);
    EXPECT_GT(one.high - one.low, 0.5);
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
