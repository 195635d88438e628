// The fragment-size estimate: the truncation correction on pairs drawn from known sizes, the
// smoothing and floor, and the FZM text read back by the estimator's reader.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <random>

#include "fragsize.h"
#include "io.h"
#include "model_tables.h"
#include "test_util.h"

namespace {

using quillon::FragmentCounts;
using quillon::Moments;

// A discretised normal distribution over 0..top.
std::vector<double> normalLengths(double mean, double sd, int top) {
    std::vector<double> p(size_t(top) + 1);
    double total = 0;
    for (int l = 0; l <= top; ++l) total += p[size_t(l)] = std::exp(-0.5 * ((l - mean) / sd) * ((l - mean) / sd));
    for (double& v : p) v /= total;
    return p;
}

double uniform01(std::mt19937_64& rng) { return double(rng() >> 11) * 0x1p-53; }

// Draws from a discrete distribution by its cumulative sums.
struct Sampler {
    std::vector<double> cum;
    explicit Sampler(const std::vector<double>& p) {
        double acc = 0;
        for (double v : p) cum.push_back(acc += v);
    }
    int draw(std::mt19937_64& rng) const {
        double u = uniform01(rng) * cum.back();
        return int(std::upper_bound(cum.begin(), cum.end(), u) - cum.begin());
    }
};

// Pairs as a library yields them: a form picked by its expression, then a fragment of length l
// at one of the form's L - l + 1 places, so that l is drawn in proportion to p(l) (L - l + 1).
// Forms are `forms` lengths spread evenly (on a log scale) from shortest to longest.
std::vector<std::pair<int, int>> simulatePairs(const std::vector<double>& p, int shortest, int longest, int forms,
                                               int pairs, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<int> length(static_cast<size_t>(forms));
    for (int k = 0; k < forms; ++k)
        length[size_t(k)] = int(std::lround(shortest * std::pow(double(longest) / shortest, double(k) / (forms - 1))));
    Sampler sizes(p);
    std::vector<std::pair<int, int>> drawn;
    while (drawn.size() < size_t(pairs)) {
        const int L = length[size_t(rng() % uint64_t(forms))];
        const int l = sizes.draw(rng);
        // Accepted with probability (L - l + 1) / L: the fragment's places on this form.
        if (l > L || uniform01(rng) * L >= L - l + 1) continue;
        drawn.emplace_back(L, l);
    }
    return drawn;
}

// The counts of pairs with one place each, a form per form length.
FragmentCounts countsOf(const std::vector<std::pair<int, int>>& pairs, int table_top) {
    std::vector<int64_t> lengths;
    for (auto [L, l] : pairs) lengths.push_back(L);
    std::sort(lengths.begin(), lengths.end());
    lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
    FragmentCounts counts = quillon::makeFragmentCounts(lengths, table_top);
    for (auto [L, l] : pairs)
        addFragment(counts, int32_t(std::lower_bound(lengths.begin(), lengths.end(), L) - lengths.begin()), l);
    return counts;
}

// The estimate that weights each pair by L / (L - l + 1), the simple correction that forgets
// the forms too short to hold a length at all.
std::vector<double> weightedLengths(const std::vector<std::pair<int, int>>& pairs, size_t top) {
    std::vector<double> w(top + 1);
    double total = 0;
    for (auto [L, l] : pairs) total += w[size_t(l)] += double(L) / double(L - l + 1);
    for (double& v : w) v /= total;
    return w;
}

double relative(double got, double want) { return std::fabs(got - want) / want; }

// The share of lengths above a length.
double above(const std::vector<double>& p, size_t from) {
    double s = 0;
    for (size_t l = from + 1; l < p.size(); ++l) s += p[l];
    return s;
}

TEST(FragmentSizes, CorrectionRemovesTheBiasOfShortForms) {
    // Fragments of 250 +- 50 bases on forms from 120 to 1200 bases, spread evenly on a log
    // scale: a third of the forms are shorter than the mean fragment, and every form trims the
    // long fragments more than the short ones.
    const std::vector<double> truth = normalLengths(250, 50, 1000);
    const Moments want = quillon::momentsOf(truth);
    const auto pairs = simulatePairs(truth, 120, 1200, 400, 200000, 7);
    const FragmentCounts counts = countsOf(pairs, 1200);
    const std::vector<double> raw = quillon::rawLengths(counts), corrected = quillon::correctedLengths(counts);
    const Moments raw_m = quillon::momentsOf(raw), corrected_m = quillon::momentsOf(corrected);
    const Moments weighted_m = quillon::momentsOf(weightedLengths(pairs, 1200));
    const quillon::FragmentSizes written = quillon::estimateFragmentSizes(counts);
    printf("truth: mean %.2f sd %.2f, %.4f above 330 bases\n", want.mean, want.sd, above(truth, 330));
    printf("raw histogram: mean %.2f sd %.2f, %.4f above 330\n", raw_m.mean, raw_m.sd, above(raw, 330));
    printf("weighted L/(L-l+1): mean %.2f sd %.2f\n", weighted_m.mean, weighted_m.sd);
    printf("corrected: mean %.2f sd %.2f, %.4f above 330\n", corrected_m.mean, corrected_m.sd, above(corrected, 330));
    printf("written table: mean %.2f sd %.2f (bandwidth %.2f)\n", written.moments.mean, written.moments.sd,
           written.bandwidth);
    // The raw histogram misses long fragments; weighting each pair by L / (L - l + 1) still
    // misses those that the short forms cannot hold at all.
    EXPECT_GT(relative(raw_m.mean, want.mean), 0.03);
    EXPECT_GT(relative(above(raw, 330), above(truth, 330)), 0.25);
    EXPECT_GT(relative(weighted_m.mean, want.mean), 0.02);
    EXPECT_LT(relative(corrected_m.mean, want.mean), 0.02);
    EXPECT_LT(relative(corrected_m.sd, want.sd), 0.02);
    EXPECT_LT(relative(above(corrected, 330), above(truth, 330)), 0.05);
    EXPECT_LT(relative(written.moments.mean, want.mean), 0.02);
    EXPECT_LT(relative(written.moments.sd, want.sd), 0.02);
    EXPECT_EQ(written.pairs, 200000u);
}

TEST(FragmentSizes, SkewedLibraryOnFormsShorterThanItsFragments) {
    // A long right tail (a mixture of 180 +- 25 and 320 +- 60) on forms of 100 to 600 bases:
    // most forms are shorter than the longest fragments. Few pairs, as a small run has them.
    std::vector<double> truth = normalLengths(180, 25, 800), tail = normalLengths(320, 60, 800);
    for (size_t l = 0; l < truth.size(); ++l) truth[l] = 0.7 * truth[l] + 0.3 * tail[l];
    const Moments want = quillon::momentsOf(truth);
    const FragmentCounts counts = countsOf(simulatePairs(truth, 100, 600, 150, 20000, 11), 600);
    const Moments raw = quillon::momentsOf(quillon::rawLengths(counts));
    const quillon::FragmentSizes written = quillon::estimateFragmentSizes(counts);
    printf("truth: mean %.2f sd %.2f; raw %.2f %.2f; written table %.2f %.2f\n", want.mean, want.sd, raw.mean,
           raw.sd, written.moments.mean, written.moments.sd);
    EXPECT_GT(relative(raw.mean, want.mean), 0.10);
    EXPECT_GT(relative(raw.sd, want.sd), 0.10);
    EXPECT_LT(relative(written.moments.mean, want.mean), 0.02);
    EXPECT_LT(relative(written.moments.sd, want.sd), 0.02);
}

// Pairs drawn from three-exon events, with every place where an aligner finds their two ends
// together: a fragment whose ends lie in the first and the last exon is on both forms, its
// length on the long form that on the short form plus the middle exon.
struct EventPairs {
    FragmentCounts counts;
    std::vector<double> one_place;  // the lengths when each pair keeps one of its places at random
};

EventPairs simulateEvents(const std::vector<double>& p, int events, int pairs, uint64_t seed) {
    const int r = 50, max_insert = 500, top = 2000;
    std::mt19937_64 rng(seed);
    const size_t ne = size_t(events);
    std::vector<int> e1(ne), e2(ne), e3(ne);
    std::vector<double> psi(ne);
    std::vector<int64_t> lengths;
    for (int k = 0; k < events; ++k) {
        e1[size_t(k)] = 100 + int(rng() % 301), e2[size_t(k)] = 30 + int(rng() % 171), e3[size_t(k)] = 100 + int(rng() % 301);
        psi[size_t(k)] = uniform01(rng);
        lengths.push_back(e1[size_t(k)] + e2[size_t(k)] + e3[size_t(k)]);  // form 2k: the long form
        lengths.push_back(e1[size_t(k)] + e3[size_t(k)]);                    // form 2k + 1: the short one
    }
    EventPairs out{quillon::makeFragmentCounts(lengths, top), std::vector<double>(size_t(top) + 1)};
    Sampler sizes(p);
    std::vector<quillon::FragmentPlace> places;
    for (int n = 0; n < pairs;) {
        const int k = int(rng() % uint64_t(events));
        const bool on_long = uniform01(rng) < psi[size_t(k)];
        const int form = 2 * k + (on_long ? 0 : 1);
        const int L = int(lengths[size_t(form)]), l = sizes.draw(rng);
        if (l > L || uniform01(rng) * L >= L - l + 1) continue;
        const int s = int(rng() % uint64_t(L - l + 1));
        const int a = e1[size_t(k)], b = e2[size_t(k)];
        const bool left_in_first = s + r <= a;
        places.assign(1, {form, l});
        if (on_long) {
            const bool right_in_last = s + l - r >= a + b;
            if (s + l <= a || s >= a + b) places.push_back({form + 1, l});
            else if (left_in_first && right_in_last) places.push_back({form + 1, l - b});
        } else {
            const bool right_in_last = s + l - r >= a;
            if (s + l <= a || s >= a) places.push_back({form - 1, l});
            else if (left_in_first && right_in_last) places.push_back({form - 1, l + b});
        }
        if (places.back().length > max_insert) places.pop_back();
        out.one_place[size_t(places[rng() % places.size()].length)] += 1;
        addPair(out.counts, places);
        ++n;
    }
    for (double& v : out.one_place) v /= pairs;
    return out;
}

// The pairs of counts, each with its places, in the order of the entries.
std::vector<std::vector<quillon::FragmentPlace>> pairsOf(const FragmentCounts& counts) {
    std::vector<std::vector<quillon::FragmentPlace>> pairs;
    for (size_t k = 0; k < counts.single.size(); ++k)
        pairs.insert(pairs.end(), counts.single_n.empty() ? 1 : counts.single_n[k], {counts.single[k]});
    uint32_t begin = 0;
    for (size_t k = 0; k < counts.pair_end.size(); ++k) {
        const std::vector<quillon::FragmentPlace> places(counts.places.begin() + begin, counts.places.begin() + counts.pair_end[k]);
        pairs.insert(pairs.end(), counts.pair_n.empty() ? 1 : counts.pair_n[k], places);
        begin = counts.pair_end[k];
    }
    return pairs;
}

// Adds the pairs of counts to into, one at a time.
void addEachPair(FragmentCounts& into, const FragmentCounts& counts) {
    for (std::vector<quillon::FragmentPlace>& places : pairsOf(counts)) addPair(into, places);
}

TEST(FragmentSizes, PairsOnBothFormsOfAnEventAreWeighedByTheirLengths) {
    // 250 +- 40 bases on events whose middle exons are 30 to 200 bases: a third of the pairs lie
    // on both forms, most of them at two lengths.
    const std::vector<double> truth = normalLengths(250, 40, 2000);
    const Moments want = quillon::momentsOf(truth);
    const EventPairs run = simulateEvents(truth, 2000, 100000, 17);
    const Moments one = quillon::momentsOf(run.one_place);
    int rounds = 0;
    const Moments got = quillon::momentsOf(quillon::correctedLengths(run.counts, &rounds));
    uint64_t several = 0;
    for (uint64_t n : run.counts.pair_n) several += n;
    printf("truth: mean %.2f sd %.2f; one place per pair at random: %.2f %.2f; all places weighed: %.2f %.2f "
           "(%llu of %llu pairs with several places, in %zu sets of places; %d rounds)\n",
           want.mean, want.sd, one.mean, one.sd, got.mean, got.sd, (unsigned long long)several,
           (unsigned long long)run.counts.pairs, run.counts.pair_end.size(), rounds);
    EXPECT_GT(relative(one.sd, want.sd), 0.2);
    EXPECT_LT(relative(got.mean, want.mean), 0.02);
    EXPECT_LT(relative(got.sd, want.sd), 0.02);
}

TEST(FragmentSizes, PlacementsAcrossAnExonTheMoleculeSkipsAreLeftOut) {
    // 250 +- 40 bases on the events above, and beside them events whose middle exon is 900 to
    // 1000 bases long and whose molecules all skip it: a pair with its ends in the first and the
    // last exon lies on the short form at its length and on the long form a whole exon longer.
    // Of those, half lost their place on the short form (its transcript missing from the
    // database): only the long placement is left. They are 2.8% of the pairs.
    const std::vector<double> truth = normalLengths(250, 40, 4000);
    const Moments want = quillon::momentsOf(truth);
    EventPairs run = simulateEvents(truth, 2000, 100000, 23);
    FragmentCounts& counts = run.counts;
    std::mt19937_64 rng(29);
    Sampler sizes(truth);
    std::vector<int64_t> lengths = counts.form_length;
    const size_t skipping = lengths.size() / 2;  // event numbers of the skipping events
    const int r = 50;
    std::vector<int> e1(200), e2(200), e3(200);
    for (int k = 0; k < 200; ++k) {
        e1[size_t(k)] = 200 + int(rng() % 101), e2[size_t(k)] = 900 + int(rng() % 101), e3[size_t(k)] = 200 + int(rng() % 101);
        lengths.push_back(e1[size_t(k)] + e2[size_t(k)] + e3[size_t(k)]);
        lengths.push_back(e1[size_t(k)] + e3[size_t(k)]);
    }
    FragmentCounts mixed = quillon::makeFragmentCounts(lengths, 4000);
    // The pairs of the ordinary events again, on the larger table.
    addEachPair(mixed, counts);
    std::vector<quillon::FragmentPlace> places;
    const FragmentCounts clean = mixed;
    uint64_t lost_short = 0;
    for (int n = 0; n < 2880;) {
        const int k = int(rng() % 200);
        const int S = e1[size_t(k)] + e3[size_t(k)], l = sizes.draw(rng);
        if (l > S || uniform01(rng) * S >= S - l + 1) continue;
        const int s = int(rng() % uint64_t(S - l + 1));
        if (s + r > e1[size_t(k)] || s + l - r < e1[size_t(k)]) continue;  // ends not in the first and the last exon
        const int32_t form = int32_t(2 * (skipping + size_t(k)));
        places.assign(1, {form, l + e2[size_t(k)]});
        if (n % 2 == 0) places.push_back({form + 1, l});
        else ++lost_short;
        addPair(mixed, places);
        ++n;
    }
    const Moments before = quillon::momentsOf(quillon::correctedLengths(mixed));
    const quillon::FragmentSizes got = quillon::estimateFragmentSizes(mixed);
    const quillon::FragmentSizes without = quillon::estimateFragmentSizes(clean);
    printf("truth: mean %.2f sd %.2f; all pairs weighed: %.2f %.2f; the written table: %.2f %.2f (%llu pairs outside "
           "%lld..%lld left out); without the skipping events: %.2f %.2f\n",
           want.mean, want.sd, before.mean, before.sd, got.moments.mean, got.moments.sd,
           (unsigned long long)got.outliers, (long long)got.window.lo, (long long)got.window.hi, without.moments.mean,
           without.moments.sd);
    // The placements a whole exon longer ruin the estimate that keeps them: only the long forms
    // of the skipping events hold lengths of 1,100 bases and more, and all their pairs have such
    // a placement, so the correction gives those lengths most of the mass.
    EXPECT_GT(before.mean, 2 * want.mean);
    // The pairs with a short placement too are weighed to it; those with none are left out.
    EXPECT_EQ(got.outliers, lost_short);
    EXPECT_EQ(got.pairs, clean.pairs + 2880 - lost_short);
    EXPECT_LT(relative(got.moments.mean, want.mean), 0.02);
    EXPECT_LT(relative(got.moments.sd, want.sd), 0.05);
    EXPECT_NEAR(got.moments.mean, without.moments.mean, 0.5);
    EXPECT_NEAR(got.moments.sd, without.moments.sd, 0.5);
    EXPECT_LT(got.table[1200], 1e-9);
    // Without outliers nothing is left out and the window holds every length seen.
    EXPECT_EQ(without.outliers, 0u);
    EXPECT_LE(without.window.lo, 100);
    EXPECT_GE(without.window.hi, 500);
}

TEST(FragmentSizes, FarPlacesOfPairsThatHaveAnotherAreLeftOut) {
    // The events above, and beside them events whose middle block is an intron of 250 to 450
    // bases that most molecules splice out: a pair with its ends in the flanking exons lies on
    // the short form at its length, and its genome alignment projects onto the long form too,
    // across the intron (1,000 such pairs, 4.5%). The few molecules that keep the intron give
    // pairs inside it on the long form alone (300). The correction then gives the long
    // placements across the intron a share of the mass: the far places of the pairs are left
    // out by the second window, that of the corrected estimate, and the pairs kept.
    const std::vector<double> truth = normalLengths(250, 40, 2000);
    const Moments want = quillon::momentsOf(truth);
    EventPairs run = simulateEvents(truth, 2000, 20000, 31);
    std::mt19937_64 rng(37);
    Sampler sizes(truth);
    std::vector<int64_t> lengths = run.counts.form_length;
    const size_t first = lengths.size() / 2;
    std::vector<int> e1(50), e2(50), e3(50);
    for (int k = 0; k < 50; ++k) {
        e1[size_t(k)] = 150 + int(rng() % 101), e2[size_t(k)] = 250 + int(rng() % 201), e3[size_t(k)] = 150 + int(rng() % 101);
        lengths.push_back(e1[size_t(k)] + e2[size_t(k)] + e3[size_t(k)]);
        lengths.push_back(e1[size_t(k)] + e3[size_t(k)]);
    }
    FragmentCounts mixed = quillon::makeFragmentCounts(lengths, 2000);
    addEachPair(mixed, run.counts);
    std::vector<quillon::FragmentPlace> places;
    for (int n = 0; n < 1000;) {
        const int k = int(rng() % 50);
        const int S = e1[size_t(k)] + e3[size_t(k)], l = sizes.draw(rng);
        if (l > S || uniform01(rng) * S >= S - l + 1) continue;
        const int s = int(rng() % uint64_t(S - l + 1));
        if (s + 50 > e1[size_t(k)] || s + l - 50 < e1[size_t(k)]) continue;
        const int32_t form = int32_t(2 * (first + size_t(k)));
        places.assign({{form + 1, l}, {form, l + e2[size_t(k)]}});
        addPair(mixed, places);
        ++n;
    }
    // A few molecules keep the intron: their pairs lie on the long form alone, inside it.
    for (int n = 0; n < 300;) {
        const int k = int(rng() % 50);
        const int L = e1[size_t(k)] + e2[size_t(k)] + e3[size_t(k)], l = sizes.draw(rng);
        if (l > L || uniform01(rng) * L >= L - l + 1) continue;
        const int s = int(rng() % uint64_t(L - l + 1));
        if (s < e1[size_t(k)] || s + l > e1[size_t(k)] + e2[size_t(k)]) continue;
        addFragment(mixed, int32_t(2 * (first + size_t(k))), l);
        ++n;
    }
    const Moments before = quillon::momentsOf(quillon::correctedLengths(mixed));
    const quillon::FragmentSizes got = quillon::estimateFragmentSizes(mixed);
    printf("truth: mean %.2f sd %.2f; all places weighed: %.2f %.2f; the written table: %.2f %.2f (places kept "
           "within %lld..%lld, %llu pairs left out)\n",
           want.mean, want.sd, before.mean, before.sd, got.moments.mean, got.moments.sd, (long long)got.window.lo,
           (long long)got.window.hi, (unsigned long long)got.outliers);
    EXPECT_GT(relative(before.sd, want.sd), 0.05);
    EXPECT_EQ(got.outliers, 0u);  // every such pair keeps its place on the short form
    EXPECT_EQ(got.pairs, mixed.pairs);
    EXPECT_LT(relative(got.moments.mean, want.mean), 0.02);
    EXPECT_LT(relative(got.moments.sd, want.sd), 0.03);
}

TEST(FragmentSizes, TheWindowIsTheMedianAndTenRobustDeviations) {
    struct Case {
        std::vector<double> p;
        int64_t lo, hi;
    };
    const Case cases[] = {
        // One length: a deviation of one base at least, and the window cut at the table's end.
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0, 10},
        // Median 21, absolute deviations 1, 0, 1, 2 with median 1: 21 -+ ceil(14.826).
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.25, 0.25, 0.25, 0.25}, 6, 23},
    };
    for (const Case& c : cases) {
        const quillon::LengthWindow w = quillon::robustWindow(c.p, 10);
        EXPECT_EQ(w.lo, c.lo);
        EXPECT_EQ(w.hi, c.hi);
    }
    // Normal lengths: the median and 1.4826 times the median absolute deviation are about the
    // mean and the sd, and the window reaches ten of them on each side.
    const quillon::LengthWindow w = quillon::robustWindow(normalLengths(300, 30, 1000), 10);
    EXPECT_NEAR(double(w.lo), 0.0, 5.0);
    EXPECT_NEAR(double(w.hi), 600.0, 5.0);
}

TEST(FragmentSizes, FormsFarLongerThanFragmentsNeedNoCorrection) {
    const std::vector<double> truth = normalLengths(200, 30, 600);
    const FragmentCounts counts = countsOf(simulatePairs(truth, 50000, 100000, 50, 20000, 3), 600);
    const Moments raw = quillon::momentsOf(quillon::rawLengths(counts));
    const Moments corrected = quillon::momentsOf(quillon::correctedLengths(counts));
    EXPECT_NEAR(corrected.mean, raw.mean, 0.05);
    EXPECT_NEAR(corrected.sd, raw.sd, 0.05);
}

TEST(FragmentSizes, PlacesThatDoNotFitAreLeftOut) {
    FragmentCounts c = quillon::makeFragmentCounts({500, 150}, 300);
    addFragment(c, 0, 200);
    addFragment(c, 0, 300);  // the table's last length
    addFragment(c, 0, 301);  // past the table
    addFragment(c, 1, 151);  // longer than its form
    addFragment(c, 1, 150);
    std::vector<quillon::FragmentPlace> two{{0, 350}, {1, 140}};  // one place is past the table
    addPair(c, two);
    std::vector<quillon::FragmentPlace> again{{1, 120}, {0, 180}, {1, 120}};  // a place twice counts once
    addPair(c, again);
    EXPECT_EQ(c.pairs, 5u);
    EXPECT_EQ(c.dropped, 2u);
    EXPECT_EQ(c.by_length.size(), 301u);
    EXPECT_EQ(c.by_length[300], 1u);
    EXPECT_EQ(c.by_length[140], 1u);
    EXPECT_EQ(c.by_form[0], 2u);
    EXPECT_EQ(c.by_form[1], 2u);
    ASSERT_EQ(c.pair_end, std::vector<uint32_t>{2});
    EXPECT_EQ(c.places[0].form, 0);
    EXPECT_EQ(c.places[0].length, 180);
    EXPECT_EQ(c.places[1].form, 1);
    EXPECT_EQ(c.places[1].length, 120);
    EXPECT_TRUE(quillon::correctedLengths(quillon::makeFragmentCounts({500}, 300)).empty());
}

// Every pair counts, however many, and the pairs with the same places are one entry with their
// number: the entries are as many as the distinct places, not as the pairs.
TEST(FragmentSizes, EveryPairCountsAndTheEntriesStaySmall) {
    FragmentCounts many = quillon::makeFragmentCounts({500, 400}, 300);
    const uint64_t n = 2500000;
    std::vector<quillon::FragmentPlace> two;
    uint64_t at100 = 0;
    for (uint64_t i = 0; i < n; ++i) {
        if (i % 4 != 3 && i % 150 == 0) ++at100;
        if (i % 4 == 3) {
            two = {{1, int32_t(150 + i % 7)}, {0, int32_t(170 + i % 7)}};
            addPair(many, two);
        } else {
            addFragment(many, int32_t(i % 2), int64_t(100 + i % 150));
        }
    }
    EXPECT_EQ(many.pairs, n);
    EXPECT_EQ(many.dropped, 0u);
    EXPECT_EQ(many.single.size(), 150u);  // 150 lengths, each on the form of its parity
    EXPECT_EQ(many.pair_end.size(), 7u);
    uint64_t total = 0;
    for (uint64_t k : many.single_n) total += k;
    for (uint64_t k : many.pair_n) total += k;
    EXPECT_EQ(total, n);
    EXPECT_EQ(many.by_length[100], at100);
    // Settled, the same counts in another order.
    const FragmentCounts before = many;
    quillon::settleFragmentCounts(many);
    EXPECT_EQ(many.single.size(), 150u);
    EXPECT_EQ(many.pair_end.size(), 7u);
    EXPECT_EQ(many.by_length, before.by_length);
    EXPECT_EQ(many.single[0].length, 100);
    EXPECT_EQ(many.single_n[0], at100);
}

std::vector<std::pair<int32_t, int32_t>> placesOf(const std::vector<quillon::FragmentPlace>& places) {
    std::vector<std::pair<int32_t, int32_t>> out;
    for (const quillon::FragmentPlace& f : places) out.emplace_back(f.form, f.length);
    return out;
}

// The table rests on sums of the shares of the pairs, which taken in another order differ in
// their last bits. Settled counts are one order whatever the order the pairs came in, and
// settling now and then, pairs added after it, gives what settling once gives.
TEST(FragmentSizes, TheSameTableToTheBitForAnyOrderOfThePairs) {
    const std::vector<double> truth = normalLengths(250, 40, 2000);
    const EventPairs run = simulateEvents(truth, 300, 30000, 41);
    // The pairs, each with its places.
    const std::vector<std::vector<quillon::FragmentPlace>> pairs = pairsOf(run.counts);
    ASSERT_GT(run.counts.pair_end.size(), 3000u);
    std::vector<size_t> drawn(pairs.size());
    for (size_t i = 0; i < drawn.size(); ++i) drawn[i] = i;
    std::vector<size_t> reversed(drawn.rbegin(), drawn.rend()), shuffled = drawn, places_reversed = drawn;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937_64(43));
    struct Order {
        const char* name;
        const std::vector<size_t>* pairs;
        bool reverse_places;  // each pair's places given the other way round
        size_t settle_every;  // 0: once, at the end
    };
    const Order orders[] = {
        {"as drawn", &drawn, false, 0},
        {"reversed", &reversed, false, 0},
        {"shuffled", &shuffled, false, 0},
        {"places reversed", &places_reversed, true, 0},
        {"shuffled, settled every 1000 pairs", &shuffled, false, 1000},
        {"reversed, settled every 7 pairs", &reversed, true, 7},
    };
    auto counted = [&](const Order& o, bool settle) {
        FragmentCounts c = quillon::makeFragmentCounts(run.counts.form_length, 2000);
        std::vector<quillon::FragmentPlace> places;
        for (size_t i = 0; i < o.pairs->size(); ++i) {
            places = pairs[(*o.pairs)[i]];
            if (o.reverse_places) std::reverse(places.begin(), places.end());
            addPair(c, places);
            if (settle && o.settle_every && (i + 1) % o.settle_every == 0) quillon::settleFragmentCounts(c);
        }
        if (settle) quillon::settleFragmentCounts(c);
        return c;
    };
    const FragmentCounts first = counted(orders[0], true);
    const quillon::FragmentSizes want = quillon::estimateFragmentSizes(first);
    ASSERT_FALSE(want.table.empty());
    EXPECT_EQ(want.pairs, 30000u);
    for (const Order& o : orders) {
        const FragmentCounts c = counted(o, true);
        EXPECT_EQ(placesOf(c.single), placesOf(first.single)) << o.name;
        EXPECT_EQ(c.single_n, first.single_n) << o.name;
        EXPECT_EQ(placesOf(c.places), placesOf(first.places)) << o.name;
        EXPECT_EQ(c.pair_end, first.pair_end) << o.name;
        EXPECT_EQ(c.pair_n, first.pair_n) << o.name;
        const quillon::FragmentSizes got = quillon::estimateFragmentSizes(c);
        EXPECT_EQ(got.table, want.table) << o.name;
        EXPECT_EQ(got.rounds, want.rounds) << o.name;
    }
    // Unsettled, the shuffled pairs give other last digits: the order matters without it.
    EXPECT_NE(quillon::estimateFragmentSizes(counted(orders[2], false)).table,
              quillon::estimateFragmentSizes(counted(orders[0], false)).table);
}

TEST(FragmentSizes, OneFormLengthIsSolvedExactly) {
    // On a single form length the estimate has a closed form: p(l) in proportion to
    // n(l) / (L - l + 1).
    FragmentCounts c = quillon::makeFragmentCounts({12}, 10);
    const int n[] = {0, 0, 3, 5, 0, 8, 1, 0, 0, 0, 2};
    for (int l = 0; l <= 10; ++l)
        for (int k = 0; k < n[l]; ++k) addFragment(c, 0, l);
    const std::vector<double> p = quillon::correctedLengths(c);
    double total = 0;
    for (int l = 0; l <= 10; ++l) total += n[l] / double(12 - l + 1);
    for (int l = 0; l <= 10; ++l) EXPECT_NEAR(p[size_t(l)], n[l] / double(12 - l + 1) / total, 1e-12) << l;
}

TEST(FragmentSizes, TableIsSmoothPositiveAndSumsToOne) {
    // Three lengths only: the kernel spreads them, the floor covers the rest of the table.
    std::vector<double> p(401, 0.0);
    p[100] = 0.25, p[101] = 0.5, p[150] = 0.25;
    const std::vector<double> s = quillon::smoothLengths(p, 4.0);
    EXPECT_NEAR(quillon::momentsOf(s).mean, quillon::momentsOf(p).mean, 1e-9);
    std::vector<double> one(401, 0.0);
    one[200] = 1;
    const std::vector<double> k = quillon::smoothLengths(one, 4.0);
    for (int d : {1, 3, 8}) EXPECT_NEAR(k[size_t(200 + d)] / k[200], std::exp(-0.5 * d * d / 16.0), 1e-12);
    EXPECT_EQ(k[193], k[207]);
    // Mass near an end stays inside the table.
    std::vector<double> edge(50, 0.0);
    edge[0] = 1;
    double kept = 0;
    for (double v : quillon::smoothLengths(edge, 5.0)) kept += v;
    EXPECT_NEAR(kept, 1.0, 1e-12);

    const std::vector<double> t = quillon::withFloor(s);
    double total = 0;
    for (double v : t) {
        EXPECT_GE(v, quillon::kFragmentFloor * 0.999);
        total += v;
    }
    EXPECT_NEAR(total, 1.0, 1e-12);
    EXPECT_GT(t[400], 0.0);
    EXPECT_NEAR(t[101], s[101], 1e-9);
}

TEST(FragmentSizes, BandwidthFollowsSpreadAndPairs) {
    EXPECT_NEAR(quillon::lengthBandwidth(20, 40, 100000), 0.9 * 20 * std::pow(1e5, -0.2), 1e-12);
    EXPECT_NEAR(quillon::lengthBandwidth(20, 13.4, 1000), 0.9 * 10 * std::pow(1e3, -0.2), 1e-12);
    EXPECT_EQ(quillon::lengthBandwidth(0, 0, 1000), 0.5);  // one length only: no smoothing to speak of
    EXPECT_EQ(quillon::interquartileRange({0, 0.25, 0.25, 0.25, 0.25}), 2.0);
}

TEST(FragmentSizes, TheEstimatorReadsTheWrittenTableBack) {
    const std::vector<double> truth = normalLengths(230, 40, 700);
    const quillon::FragmentSizes f =
        quillon::estimateFragmentSizes(countsOf(simulatePairs(truth, 200, 2000, 100, 5000, 5), 700));
    ASSERT_EQ(f.table.size(), 701u);
    const std::string text = quillon::formatFZM(f.table, "#fragment length probability");
    EXPECT_EQ(text.substr(0, text.find('\n')), "#fragment length probability");
    qtest::TempDir dir;
    quillon::InputFile in;
    qtest::openText(in, dir, "lib.fzm", text, "FZM file");
    testing::internal::CaptureStdout();
    const quillon::FragSizeDist back = quillon::readFZM(in);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(back.size(), f.table.size());
    for (size_t l = 0; l < back.size(); ++l) EXPECT_EQ(back[l], f.table[l]) << "length " << l;
}


// Pairs with the same places added together, each set once with its number of pairs, give the
// estimate of the same pairs added one by one: the same windows, outliers and pairs, and tables
// that differ only by the rounding of sums taken in another grouping.
TEST(FragmentSizes, PairsAddedTogetherWeighAsManyPairs) {
    const std::vector<double> truth = normalLengths(250, 40, 1000);
    std::mt19937_64 rng(31);
    Sampler sizes(truth);
    // Events of 3 exons (long and short form); a pair with its ends in the outer exons lies on
    // both, a middle exon longer on the long form; a few chimeras lie 700 bases too long.
    const std::vector<int64_t> lengths = {900, 600, 1200, 800, 700, 500};
    const int middle[3] = {300, 400, 200};
    FragmentCounts one = quillon::makeFragmentCounts(lengths, 1000), together = one;
    std::map<std::vector<std::pair<int32_t, int32_t>>, uint64_t> grouped;
    std::vector<quillon::FragmentPlace> places;
    for (int n = 0; n < 30000; ++n) {
        const int e = int(rng() % 3), l = sizes.draw(rng) / 10 * 10;  // lengths in steps of 10: sets repeat
        places.clear();
        if (n % 3 == 0) places.push_back({2 * e + 1, l});
        else if (n % 3 == 1) places = {{2 * e, l + middle[e]}, {2 * e + 1, l}};
        else places.push_back({2 * e, l});
        if (n % 97 == 0) places.push_back({2 * e, l + 700});  // a far place beside the pair's own
        if (n % 211 == 0) places = {{2 * e, std::min(l + 700, 899)}};  // an outlier alone
        if (n % 503 == 0) places = {{2 * e + 1, 950}};                  // longer than its form: dropped
        std::vector<std::pair<int32_t, int32_t>> key;
        for (const quillon::FragmentPlace& f : places) key.push_back({f.form, f.length});
        ++grouped[key];
        addPair(one, places);
    }
    for (const auto& [key, n] : grouped) {
        places.clear();
        for (auto [form, length] : key) places.push_back({form, length});
        quillon::addPairs(together, places, n);
    }
    EXPECT_EQ(together.pairs, one.pairs);
    EXPECT_EQ(together.dropped, one.dropped);
    EXPECT_EQ(together.by_length, one.by_length);
    EXPECT_EQ(together.by_form, one.by_form);
    // addPair puts the pairs of the same places together as well (addPairs keeps each call an
    // entry, and here some sets are the same once their places that fit nowhere are left out):
    // settled, both are the same entries, with the same table to the bit.
    EXPECT_LE(one.pair_end.size(), together.pair_end.size());
    FragmentCounts one_settled = one, together_settled = together;
    quillon::settleFragmentCounts(one_settled);
    quillon::settleFragmentCounts(together_settled);
    EXPECT_EQ(placesOf(together_settled.single), placesOf(one_settled.single));
    EXPECT_EQ(together_settled.single_n, one_settled.single_n);
    EXPECT_EQ(placesOf(together_settled.places), placesOf(one_settled.places));
    EXPECT_EQ(together_settled.pair_end, one_settled.pair_end);
    EXPECT_EQ(together_settled.pair_n, one_settled.pair_n);
    EXPECT_EQ(quillon::estimateFragmentSizes(together_settled).table, quillon::estimateFragmentSizes(one_settled).table);
    const quillon::FragmentSizes a = quillon::estimateFragmentSizes(one), b = quillon::estimateFragmentSizes(together);
    ASSERT_FALSE(a.table.empty());
    EXPECT_GT(a.outliers, 50u);
    EXPECT_EQ(b.outliers, a.outliers);
    EXPECT_EQ(b.pairs, a.pairs);
    EXPECT_EQ(b.window.lo, a.window.lo);
    EXPECT_EQ(b.window.hi, a.window.hi);
    EXPECT_NEAR(b.bandwidth, a.bandwidth, 1e-9 * a.bandwidth);
    ASSERT_EQ(b.table.size(), a.table.size());
    for (size_t l = 0; l < a.table.size(); ++l) EXPECT_NEAR(b.table[l], a.table[l], 1e-9 * a.table[l] + 1e-15) << l;
    // Nothing added for no pairs, and a set that fits nowhere drops all its pairs.
    FragmentCounts none = quillon::makeFragmentCounts(lengths, 1000);
    places = {{0, 100}};
    quillon::addPairs(none, places, 0);
    places = {{1, 700}};
    quillon::addPairs(none, places, 5);
    EXPECT_EQ(none.pairs, 0u);
    EXPECT_EQ(none.dropped, 5u);
    EXPECT_TRUE(none.single.empty());
}

}  // namespace
