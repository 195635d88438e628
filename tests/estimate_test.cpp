// The estimator against a literal evaluation of its arithmetic, and the result lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "assign.h"
#include "estimate.h"
#include "test_util.h"

using namespace quillon;
using qtest::TempDir;

namespace {

// The estimate evaluated literally, grid point by grid point and pair by pair, every value in
// the precision the estimate is defined with. The fast path must agree with it to the bit.
void literalEstimate(const TXdb_entry& ev, const EventReads& r, const std::vector<ReadPairInfo>& pairs, int rs,
                     const FragSizeDist& F,
                     const PriorTable& prior, float& ml, float& map, std::vector<float>* lls = nullptr) {
    const int64_t L = ev.long_len, S = ev.short_len;
    // A length outside the table, or one longer than the form, gives the form a term of 0.
    auto fz = [&](int64_t n, int64_t len) { return n >= 0 && uint64_t(n) < F.size() && len - n + 1 > 0 ? F[size_t(n)] : 0.0; };
    auto span = [](int64_t n, int64_t len) { return len - n + 1 > 0 ? double(len - n + 1) : 1.0; };
    float best_ll = -3.4028235e38f, best_llp = -3.4028235e38f, best_psi = 0, best_psi_p = 0;
    const bool prior_in_force = !prior.at("CA").empty();
    float psi = 0.001f;
    do {
        float phi = (float(L) * psi) / (float(ev.block_sizes[1]) * psi + float(S));
        float nl = float(L - rs + 1), ns = float(S - rs + 1);
        float pl = phi / nl, ps = (1 - phi) / ns, pb = (1 - phi) / ns + phi / nl;
        float ll = float(double(r.short_only_num) * std::log(double(ps)) +
                         (double(r.long_only_num) * std::log(double(pl)) + double(r.both_num) * std::log(double(pb))));
        for (const ReadPairInfo& q : pairs) {
            double p;
            if (q.form_hit[0] == 1 && q.form_hit[1] != 0)
                p = double(1 - phi) * fz(q.frag_len[1], S) / span(q.frag_len[1], S) +
                    double(phi) * fz(q.frag_len[0], L) / span(q.frag_len[0], L);
            else if (q.form_hit[0] == 1)
                p = double(phi) * fz(q.frag_len[0], L) / span(q.frag_len[0], L);
            else
                p = double(1 - phi) * fz(q.frag_len[1], S) / span(q.frag_len[1], S);
            float pf = float(p);
            if (pf == 0) ll = ll - 308.0f;
            else ll = float(double(ll) + std::log(double(pf)));
        }
        if (prior_in_force) {
            std::string code = ev.name.substr(0, 2);
            if (code == "ME") code = "CA";
            auto col = prior.find(code);
            if (col != prior.end() && col->second.size() >= 1000) {
                int index = int(double(psi) / 0.001);
                float llp = float(double(ll) + std::log(col->second[size_t(index)]));
                if (llp > best_llp) {
                    best_llp = llp;
                    best_psi_p = psi;
                }
            }
        }
        if (ll > best_ll) {
            best_ll = ll;
            best_psi = psi;
        }
        if (lls) lls->push_back(ll);
        psi = float(double(psi) + 0.001);
    } while (psi < 1.0f);
    ml = best_psi;
    map = best_psi_p;
}

TXdb_entry event(const char* name, int b0, int b1, int b2) {
    TXdb_entry e;
    e.name = name;
    e.chrom = "chr1";
    e.strand = '+';
    e.block_sizes[0] = b0;
    e.block_sizes[1] = b1;
    e.block_sizes[2] = b2;
    e.long_len = int64_t(b0) + b1 + b2;
    e.short_len = int64_t(b0) + b2;
    return e;
}

// What the read loop counted of an event with these single placements and no pairs.
EventReads singles(int64_t long_only, int64_t short_only, int64_t both) {
    EventReads r;
    r.long_only_num = long_only;
    r.short_only_num = short_only;
    r.both_num = both;
    return r;
}

ReadPairInfo pairOn(int hit0, int hit1, int64_t frag0, int64_t frag1) {
    ReadPairInfo p;
    p.paired = true;
    p.form_hit[0] = hit0;
    p.form_hit[1] = hit1;
    p.frag_len[0] = frag0;
    p.frag_len[1] = frag1;
    return p;
}

uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// What the estimator did with one event.
struct Outcome {
    EventEstimate estimate;  // the estimate of the search
    bool searched = false;  // the search ruled grid points out (else every point was evaluated)
    int evaluated = 0;      // grid points evaluated exactly
    bool tie = false;       // the best log-likelihood has a neighbour of the same value
};

// Runs the estimator on the event with the pairs and checks it against the literal evaluation:
// evaluating every grid point, each log-likelihood must be the literal one to the bit; searching,
// every grid point evaluated must be, and both ratios must be those of all 1000 points.
Outcome estimateBoth(const TXdb_entry& ev, EventReads r, const std::vector<ReadPairInfo>& pairs, int rs,
                     const FragSizeDist& F, const PriorTable& prior) {
    r.pairs.clear();
    ReadTotals totals;
    for (const ReadPairInfo& p : pairs) r.pairs.push_back(keepPair(p, ev.long_len, ev.short_len, F.size(), totals));
    float ml, map;
    std::vector<float> lls;
    literalEstimate(ev, r, pairs, rs, F, prior, ml, map, &lls);
    Outcome outcome;
    const int best = int(std::max_element(lls.begin(), lls.end()) - lls.begin());  // the first of the largest
    outcome.tie = best + 1 < kGridPoints && lls[size_t(best) + 1] == lls[size_t(best)];
    // Every grid point with the library's logarithm, every grid point and the search with the
    // bounded logarithms, and the search with bounds so wide that they often fail to decide.
    struct Mode {
        bool search, literal;
        double slack;
    } modes[] = {{false, true, kLogNear}, {false, false, kLogNear}, {true, false, 0x1p-14}, {true, false, kLogNear}};
    for (const Mode& mode : modes) {
        const bool search = mode.search;
        EstimateModel model = makeEstimateModel(F, prior);
        model.search = search;
        model.literal_logs = mode.literal;
        EstimateWork work;
        work.lk.log_slack = mode.slack;
        const EventEstimate est = estimateRatios(ev, r, rs, model, work);
        const GridValues& v = work.values;
        int differ = 0;
        for (int g : v.points) differ += bits(v.ll[g]) != bits(lls[size_t(g)]);
        EXPECT_EQ(differ, 0) << "grid points whose log-likelihood differs, search " << search << " literal "
                             << mode.literal << " slack " << mode.slack;
        if (!search) {
            EXPECT_EQ(v.points.size(), size_t(kGridPoints));
        }
        if (mode.literal) {
            EXPECT_EQ(work.lk.redone, 0u);
        }
        EXPECT_EQ(bits(est.ratio_ml), bits(ml)) << est.ratio_ml << " literal " << ml << " search " << search;
        EXPECT_EQ(bits(est.ratio_map), bits(map)) << est.ratio_map << " literal " << map << " search " << search;
        if (search && mode.slack == kLogNear) {
            outcome.estimate = est;
            outcome.searched = work.full_events == 0;
            outcome.evaluated = int(v.points.size());
        }
    }
    return outcome;
}

const PriorTable kNoPrior = makePriorTable();

}  // namespace

TEST(EstimateGrid, ThousandPointsBySinglePrecisionSteps) {
    EstimateModel model = makeEstimateModel({}, kNoPrior);
    EXPECT_EQ(model.psi[0], 0.001f);
    EXPECT_EQ(double(model.psi[kGridPoints - 1]), 0.999990701675415);
    EXPECT_EQ(double(model.psi[453]), double(0.45399770f));
    // The prior entry of grid point k (from 1): k, k - 1, k, k - 1 over four ranges.
    for (int k = 1; k <= kGridPoints; ++k) {
        int expected = (k <= 32) ? k : (k <= 88) ? k - 1 : (k <= 275) ? k : k - 1;
        EXPECT_EQ(model.prior_index[k - 1], expected) << k;
    }
}

TEST(EstimateRatios, SinglePrecisionDecidesTheTie) {
    // Grid points 454 and 455 have the same single-precision log-likelihood; the first wins.
    TXdb_entry ev = event("CA_1", 100, 100, 100);
    EventReads r;
    r.long_only_num = 5;
    r.short_only_num = 4;
    const EventEstimate est = estimateBoth(ev, r, {}, 36, {}, kNoPrior).estimate;
    EXPECT_EQ(double(est.ratio_ml), double(0.45399770f));
    EXPECT_EQ(est.ratio_map, 0.0f);
    // The same search in double precision throughout would pick 0.455.
    double best = -HUGE_VAL, best_psi = 0;
    for (int k = 1; k <= 1000; ++k) {
        double psi = k * 0.001, phi = 300 * psi / (100 * psi + 200);
        double ll = 4 * std::log((1 - phi) / 165) + 5 * std::log(phi / 265);
        if (ll > best) best = ll, best_psi = psi;
    }
    EXPECT_NEAR(best_psi, 0.455, 1e-9);
}

TEST(EstimateRatios, GridEndsAndPriors) {
    PriorTable prior = makePriorTable();
    // Flat columns except: entry 0 and entry 88, which no grid point reads, and entry 32, which
    // grid points 32 and 33 both read, so the first of them wins.
    for (auto& [code, col] : prior) col.assign(1001, 1.0);
    prior["CA"][0] = prior["CA"][88] = 1e9;
    prior["CA"][32] = 10;
    prior["AD"][500] = 10;  // read by grid point 501 only
    prior["CS"].resize(999);  // too short: its events get no prior
    EstimateModel probe = makeEstimateModel({}, prior);
    const float first = probe.psi[0], last = probe.psi[999];
    struct Case {
        const char* name;
        int64_t long_only, short_only, both;
        const PriorTable* prior;
        float ml, map;
    } cases[] = {
        {"CA_1", 0, 0, 0, &kNoPrior, first, 0},
        {"CA_1", 7, 0, 0, &kNoPrior, last, 0},
        {"CA_1", 0, 7, 0, &kNoPrior, first, 0},
        {"CA_1", 0, 0, 7, &kNoPrior, first, 0},
        {"CA_1", 0, 0, 0, &prior, first, probe.psi[31]},
        {"ME_1", 0, 0, 0, &prior, first, probe.psi[31]},  // "ME" uses the "CA" column
        {"me_1", 0, 0, 0, &prior, first, 0},               // ... exactly: no column "me"
        {"AD_1", 0, 0, 0, &prior, first, probe.psi[500]},
        {"CS_1", 3, 0, 0, &prior, last, 0},
        {"IR_1", 3, 0, 0, &prior, last, last},
        {"X", 0, 0, 0, &prior, first, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " " << c.long_only << "/" << c.short_only << "/" << c.both);
        TXdb_entry ev = event(c.name, 100, 50, 80);
        EventReads r = singles(c.long_only, c.short_only, c.both);
        const EventEstimate est = estimateBoth(ev, r, {}, 36, {}, *c.prior).estimate;
        EXPECT_EQ(est.ratio_ml, c.ml);
        EXPECT_EQ(est.ratio_map, c.map);
    }
}

TEST(EstimateRatios, EventsWithoutAUsablePriorAreTallied) {
    PriorTable prior = makePriorTable();
    for (auto& [code, col] : prior) col.assign(1000, 0.5);
    prior["IR"].resize(10);
    const FragSizeDist no_fragments;  // the model keeps a pointer to it: it must outlive the model
    EstimateModel model = makeEstimateModel(no_fragments, prior);
    EstimateWork work;
    for (const char* name : {"CA_1", "ME_2", "IR_3", "IR_4", "me_5", "Z"}) {
        TXdb_entry ev = event(name, 100, 50, 80);
        EventReads r;
        estimateRatios(ev, r, 36, model, work);
    }
    EXPECT_EQ(work.no_prior, (std::map<std::string, uint64_t>{{"IR", 2}, {"Z", 1}, {"me", 1}}));
}

TEST(EstimateRatios, PairsAndTheZeroProbabilityPenalty) {
    const FragSizeDist F = {0, 0.1, 0.2, 0.3, 0.0, 0.4};
    struct Case {
        const char* what;
        std::vector<ReadPairInfo> pairs;
        bool last;  // else the first grid point wins
    } cases[] = {
        {"long form pairs raise the ratio", {pairOn(1, 0, 3, 0), pairOn(1, 0, 5, 0)}, true},
        {"short form pairs lower it", {pairOn(0, 1, 0, 2), pairOn(0, 1, 0, 3)}, false},
        {"probability 0 is a flat penalty", {pairOn(1, 0, 4, 0)}, false},
        {"a length past the table is probability 0", {pairOn(1, 0, 6, 0), pairOn(1, 0, -2, 0)}, false},
        {"one form inside the table keeps its term", {pairOn(1, 1, 3, 400), pairOn(1, 1, 3, 400)}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TXdb_entry ev = event("CA_1", 100, 50, 80);
        EventReads r;
        const EventEstimate est = estimateBoth(ev, r, c.pairs, 36, F, kNoPrior).estimate;
        EXPECT_EQ(est.ratio_ml, c.last ? 0.99999070f : 0.001f);
    }
}

TEST(EstimateRatios, AgreesWithTheLiteralEvaluationToTheBit) {
    std::mt19937_64 rng(20261220);
    auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
    FragSizeDist F(400);
    for (size_t i = 0; i < F.size(); ++i) F[i] = (i % 7 == 0) ? 0.0 : std::exp(-std::pow((double(i) - 200) / 40, 2));
    PriorTable prior = makePriorTable();
    for (auto& [code, col] : prior) {
        col.resize(1000);
        for (double& v : col) v = pick(0, 9) == 0 ? 0.0 : double(pick(1, 1000)) / 100;
    }
    const char* names[] = {"CA_1", "ME_2", "AD_3", "CS_4", "IR_5", "AA_6", "XX_7"};
    for (int round = 0; round < 60; ++round) {
        // Mostly ordinary events; some with a form shorter than the read, a middle exon of 0,
        // or an empty short form.
        int b0 = int(pick(0, 9) == 0 ? pick(0, 20) : pick(50, 300));
        int b1 = int(pick(0, 9) == 0 ? 0 : pick(20, 200));
        int b2 = int(pick(0, 9) == 0 ? pick(0, 20) : pick(50, 300));
        if (round == 7) b0 = b2 = 0;
        TXdb_entry ev = event(names[round % 7], b0, b1, b2);
        EventReads r;
        // One draw after the other, in this order.
        r.long_only_num = pick(0, 3) ? pick(0, 50) : 0;
        r.short_only_num = pick(0, 3) ? pick(0, 50) : 0;
        r.both_num = pick(0, 3) ? pick(0, 50) : 0;
        std::vector<ReadPairInfo> pairs(size_t(pick(0, 300)));
        for (ReadPairInfo& p : pairs) {
            int kind = int(pick(0, 2));
            auto length = [&](int64_t form_len) {
                switch (pick(0, 9)) {
                    case 0: return form_len + 1;  // no start position left on the form
                    case 1: return pick(-50, -1);
                    case 2: return pick(400, 5000);
                    default: return pick(36, 399);
                }
            };
            p = pairOn(kind != 1, kind != 0, kind != 1 ? length(ev.long_len) : 0, kind != 0 ? length(ev.short_len) : 0);
        }
        const PriorTable& pr = round % 3 == 0 ? kNoPrior : prior;
        SCOPED_TRACE(testing::Message() << "round " << round << " blocks " << b0 << "," << b1 << "," << b2);
        estimateBoth(ev, r, pairs, round % 5 == 0 ? -20 : 36, round % 11 == 0 ? FragSizeDist{} : F, pr);
    }
}

TEST(EstimateRatios, WellCoveredEventAgreesWithTheLiteralEvaluation) {
    // Thousands of pairs over a few hundred fragment cases, as a well-expressed event has them.
    std::mt19937_64 rng(7);
    std::normal_distribution<double> length(200, 35);
    FragSizeDist F(501);
    for (size_t i = 60; i < F.size(); ++i) F[i] = std::exp(-std::pow((double(i) - 200) / 35, 2) / 2) / 87.7;
    TXdb_entry ev = event("CA_9", 180, 90, 220);
    EventReads r = singles(40, 25, 300);
    std::vector<ReadPairInfo> pairs;
    for (int i = 0; i < 20000; ++i) {
        int64_t fl = int64_t(length(rng));
        int kind = int(rng() % 4);
        pairs.push_back(kind == 0 ? pairOn(1, 0, fl, 0) : kind == 1 ? pairOn(0, 1, 0, fl) : pairOn(1, 1, fl + 90 * (kind == 3), fl));
    }
    const EventEstimate est = estimateBoth(ev, r, pairs, 36, F, kNoPrior).estimate;
    EXPECT_GT(est.ratio_ml, 0.0f);
}

TEST(EstimateRatios, SubnormalPairProbabilitiesOfOneForm) {
    // A fragment-size table written in double precision has tail entries far below the smallest
    // normal single; a pair there on one form has a single-precision p that is subnormal, held
    // with a few bits only, and the logarithm must be that of the rounded value.
    FragSizeDist F(461, 0.0);
    for (size_t i = 100; i < 300; ++i) F[i] = std::exp(-std::pow((double(i) - 200) / 30, 2) / 2) / 75.2;
    F[440] = 9.19e-43;
    F[445] = 2.86e-42;
    F[450] = 4.1e-44;
    TXdb_entry ev = event("CA_1", 190, 115, 190);
    EventReads r = singles(3, 2, 20);
    std::vector<ReadPairInfo> pairs;
    std::mt19937_64 rng(14);
    for (int i = 0; i < 10; ++i) {
        const int64_t fl = 150 + int64_t(rng() % 100);
        switch (rng() % 3) {
            case 0: pairs.push_back(pairOn(1, 0, fl, 0)); break;
            case 1: pairs.push_back(pairOn(0, 1, 0, fl)); break;
            default: pairs.push_back(pairOn(1, 1, fl + 115, fl)); break;
        }
    }
    for (int64_t tail : {440, 445, 450})
        for (int i = 0; i < 20; ++i) {
            pairs.push_back(pairOn(1, 0, tail, 0));
            pairs.push_back(pairOn(0, 1, 0, tail - 115));
        }
    PriorTable prior = makePriorTable();
    for (auto& [code, col] : prior) col.assign(1000, 1.0);
    const EventEstimate est = estimateBoth(ev, r, pairs, 36, F, prior).estimate;
    char shown[16];
    snprintf(shown, sizeof shown, "%.4f", double(est.ratio_ml));
    EXPECT_STREQ(shown, "0.7690");
}

namespace {

// Prior columns of the shapes the search must bound: smooth, with zeros, with one sharp peak, and
// values spread over ten orders of magnitude.
PriorTable priorOfShape(int shape, std::mt19937_64& rng) {
    PriorTable prior = makePriorTable();
    std::uniform_real_distribution<double> u(0, 1);
    const size_t peak = 1 + rng() % 999;
    for (auto& [code, col] : prior) {
        col.resize(1000);
        for (size_t i = 0; i < col.size(); ++i) {
            const double x = std::min(std::max(double(i) * 0.001, 0.0005), 0.9995);
            switch (shape) {
                case 0: col[i] = 6 * x * x * (1 - x) + 1e-6; break;
                case 1: col[i] = u(rng) < 0.3 ? 0.0 : 1 + u(rng); break;
                case 2: col[i] = i == peak ? 1e12 : 1e-3; break;
                default: col[i] = std::pow(10.0, 10 * u(rng) - 5); break;
            }
        }
    }
    return prior;
}

}  // namespace

TEST(EstimateSearch, FindsTheBestOfAllThousandPoints) {
    // Random events of every kind the search meets, each against the literal evaluation of all
    // 1000 grid points (estimateBoth). The kinds that the bound covers must be searched, with
    // fewer points evaluated than the grid has (two for events without reads); the others must
    // take the whole grid.
    enum Kind { mixed, long_or_short, both_forms, singles, no_reads, subnormal_tails, many_pairs, outside, kinds };
    const char* names[] = {"mixed", "long_or_short", "both_forms", "singles", "no_reads", "subnormal_tails",
                           "many_pairs", "outside"};
    std::mt19937_64 rng(14);
    auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
    std::normal_distribution<double> fragment(200, 30);
    FragSizeDist body(501, 0.0);
    for (size_t i = 60; i < 400; ++i) body[i] = std::exp(-std::pow((double(i) - 200) / 30, 2) / 2) / 75.2;
    FragSizeDist tails = body;  // entries far below the smallest normal single, then zeros
    for (size_t i = 400; i < 470; ++i) tails[i] = std::pow(10.0, -36 - double(i - 400) / 5);
    int ties = 0, searched_points = 0, searched_events = 0, subnormal_whole = 0;
    for (int kind = 0; kind < kinds; ++kind) {
        const int rounds = kind == many_pairs ? 3 : 24;
        for (int round = 0; round < rounds; ++round) {
            // Events outside the bound get forms long enough for every fragment.
            const int least = kind == outside ? 300 : 40;
            const int b0 = int(pick(least, 400)), b1 = int(pick(1, 300)), b2 = int(pick(least, 400));
            const char* types[] = {"CA_1", "AD_2", "AA_3", "IR_4", "CS_5", "ME_6"};
            TXdb_entry ev = event(types[round % 6], b0, b1, b2);
            EventReads r;
            const int rs = round % 4 == 0 ? 50 : 36;
            FragSizeDist F = kind == subnormal_tails ? tails : body;
            const double psi = double(pick(0, 1000)) / 1000;
            const double phi = double(ev.long_len) * psi / (b1 * psi + double(ev.short_len));
            std::vector<ReadPairInfo> pairs;
            size_t n = kind == many_pairs ? size_t(pick(5000, 20000)) : size_t(pick(1, 400));
            if (kind == singles || kind == no_reads) n = 0;
            if (kind == subnormal_tails || kind == outside) n = size_t(pick(20, 120));
            while (pairs.size() < n) {
                int64_t fl = int64_t(std::lround(fragment(rng)));
                bool from_long = double(pick(0, 999)) / 1000 < phi;
                if (kind == subnormal_tails && pick(0, 2) == 0) {
                    // Even rounds: long-form pairs whose p is a subnormal single, never 0 on the
                    // grid. Odd rounds: anywhere in the tail or past it, p 0 at some grid points.
                    fl = round % 2 == 0 ? pick(400, 412) : pick(400, 480);
                    if (round % 2 == 0) {
                        pairs.push_back(pairOn(1, 0, fl, 0));
                        continue;
                    }
                }
                const bool other = kind == both_forms || (kind != long_or_short && pick(0, 1) == 0);
                // A pair of the long form that spans the middle exon is b1 shorter on the short one.
                const int64_t spans = pick(0, 1) ? b1 : 0;
                if (from_long) pairs.push_back(other ? pairOn(1, 1, fl, fl - spans) : pairOn(1, 0, fl, 0));
                else pairs.push_back(other ? pairOn(1, 1, fl + spans, fl) : pairOn(0, 1, 0, fl));
            }
            if (kind != no_reads) {
                const int64_t most = kind == singles ? pick(0, 12) : pick(0, 300);
                r.long_only_num = pick(0, most);
                r.short_only_num = pick(0, most);
                r.both_num = pick(0, most);
                if (kind == singles && r.long_only_num + r.short_only_num + r.both_num == 0) r.long_only_num = 1;
            }
            if (kind == outside) {
                // What the bound does not cover: a negative or NaN fragment probability (read by
                // every pair), a form shorter than the read, a middle exon of negative size.
                const int64_t at = pick(150, 250);
                if (round % 4 < 2)
                    for (ReadPairInfo& p : pairs) {
                        if (p.form_hit[0] == 1) p.frag_len[0] = at;
                        if (p.form_hit[1] == 1) p.frag_len[1] = at;
                    }
                switch (round % 4) {
                    case 0: F[size_t(at)] = -0.01; break;
                    case 1: F[size_t(at)] = NAN; break;
                    case 2: ev.short_len = rs - 1 - pick(0, 5); break;
                    default: ev.block_sizes[1] = -int(pick(1, 30)); break;
                }
            }
            const PriorTable prior = round % 5 == 4 ? kNoPrior : priorOfShape(round % 4, rng);
            SCOPED_TRACE(testing::Message() << names[kind] << " round " << round << " blocks " << b0 << "," << b1 << ","
                                            << b2 << " pairs " << pairs.size());
            const Outcome o = estimateBoth(ev, r, pairs, rs, F, prior);
            ties += o.tie;
            if (kind == outside) {
                EXPECT_FALSE(o.searched);
            } else if (kind == no_reads) {
                // The first grid point, and the one of the largest prior.
                EXPECT_TRUE(o.searched);
                EXPECT_LE(o.evaluated, 2);
            } else if (kind == subnormal_tails && round % 2 == 1) {
                subnormal_whole += !o.searched;
            } else {
                EXPECT_TRUE(o.searched);
                EXPECT_LT(o.evaluated, kGridPoints);
                searched_points += o.evaluated;
                ++searched_events;
            }
        }
    }
    EXPECT_GT(ties, 0) << "no event had two neighbouring best points";
    EXPECT_GT(subnormal_whole, 0) << "no event had a pair whose p is 0 at some grid points only";
    // Figures for the one who reads the log, not a test of speed.
    printf("searched events evaluated %.1f grid points on average; %d events had a tie at the best\n",
           double(searched_points) / std::max(searched_events, 1), ties);
}

TEST(LogNear, WithinItsBoundOfTheLibrarysLogarithm) {
    // Every 61st positive normal single (each binade, every table entry, mantissas of every
    // kind), and the ends and neighbours of one, against the library. The bound is kept more than
    // four times the largest distance seen.
    double most = 0;
    uint32_t worst = 0;
    auto check = [&](uint32_t b) {
        float p;
        memcpy(&p, &b, sizeof p);
        const double d = std::fabs(logNear(p) - std::log(double(p)));
        if (!(d <= most)) most = d, worst = b;
    };
    for (uint64_t b = 0x00800000; b < 0x7f800000; b += 61) check(uint32_t(b));
    for (float p : {FLT_MIN, FLT_MAX, 1.0f, std::nextafter(1.0f, 0.0f), std::nextafter(1.0f, 2.0f), 0.5f, 2.0f,
                    1.0f / 3, 1e-3f, 1e-30f})
        check(bits(p));
    EXPECT_LE(most * 4, kLogNear) << "at single 0x" << std::hex << worst;
    EXPECT_GT(most, 0.0);
    printf("logNear: at most 2^%.2f from the library's logarithm\n", std::log2(most));
}

TEST(EstimateRatios, BoundedLogarithmsOnAdversarialEvents) {
    // Events that push the two bounded sums apart or to their limits: ties at the best, a flat
    // likelihood, no pairs, one pair, counts in the billions, thousands of pairs of one case (the
    // same term added again and again), pairs whose term is the penalty, and a table whose every
    // entry is 1 (p of 1 on a form of one start, a logarithm of 0). Each against the literal
    // evaluation, with the bounds of the logarithm at their width and far wider.
    FragSizeDist F(501, 0.0);
    for (size_t i = 60; i < 400; ++i) F[i] = std::exp(-std::pow((double(i) - 200) / 30, 2) / 2) / 75.2;
    const FragSizeDist ones(501, 1.0);
    FragSizeDist wide(3000, 0.0);  // longer than the estimator's table of pairs of lengths covers
    for (size_t i = 60; i < wide.size(); ++i) wide[i] = std::exp(-std::pow((double(i) - 1200) / 500, 2) / 2) / 1253;
    PriorTable prior = makePriorTable();
    for (auto& [code, col] : prior) col.assign(1000, 1.0);
    struct Case {
        const char* what;
        int b0, b1, b2;
        int64_t long_only, short_only, both;
        int pairs;         // how many
        int64_t frag;      // their length: one case; 0 draws lengths around 200
        int on;            // 0 long, 1 short, 2 both forms
        bool use_prior;
        int table;  // 0 the Gaussian, 1 every entry 1, 2 one of 3,000 entries
    } cases[] = {
        {"tie at the best", 100, 100, 100, 5, 4, 0, 1, 450, 2, false, 0},
        {"flat: no reads", 100, 50, 80, 0, 0, 0, 0, 0, 0, true, 0},
        {"no pairs", 190, 115, 190, 30, 20, 400, 0, 0, 0, true, 0},
        {"one pair", 190, 115, 190, 0, 0, 0, 1, 200, 2, false, 0},
        {"one pair on the long form", 190, 115, 190, 0, 0, 0, 1, 200, 0, true, 0},
        {"counts in the billions", 190, 115, 190, 3000000000, 2000000000, 1000000000, 40, 0, 2, false, 0},
        {"thousands of pairs of one case", 190, 115, 190, 10, 10, 10, 6000, 230, 2, false, 0},
        {"pairs of the penalty", 190, 115, 190, 5, 5, 5, 300, 450, 1, false, 0},
        {"logarithms of zero", 36, 0, 0, 0, 0, 0, 50, 36, 0, false, 1},
        {"many cases", 300, 200, 300, 50, 40, 100, 8000, 0, 2, true, 0},
        {"a fragment table of 3,000 lengths", 1500, 300, 1500, 20, 20, 20, 3000, 0, 2, true, 2},
    };
    std::mt19937_64 rng(22);
    std::normal_distribution<double> length(200, 30);
    int redone = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TXdb_entry ev = event("CA_1", c.b0, c.b1, c.b2);
        EventReads r = singles(c.long_only, c.short_only, c.both);
        std::vector<ReadPairInfo> pairs;
        for (int i = 0; i < c.pairs; ++i) {
            const int64_t fl = c.frag ? c.frag : c.table == 2 ? int64_t(length(rng) * 6) : int64_t(length(rng));
            pairs.push_back(c.on == 0   ? pairOn(1, 0, fl, 0)
                            : c.on == 1 ? pairOn(0, 1, 0, fl)
                                        : pairOn(1, 1, fl + c.b1, fl));
        }
        const FragSizeDist& table = c.table == 0 ? F : c.table == 1 ? ones : wide;
        estimateBoth(ev, r, pairs, 36, table, c.use_prior ? prior : kNoPrior);
        // The wide bounds must have failed to decide somewhere, and been mended.
        EventReads kept = r;
        ReadTotals totals;
        for (const ReadPairInfo& p : pairs)
            kept.pairs.push_back(keepPair(p, ev.long_len, ev.short_len, table.size(), totals));
        EstimateModel model = makeEstimateModel(table, kNoPrior);
        model.search = false;
        EstimateWork work;
        work.lk.log_slack = 0x1p-14;
        estimateRatios(ev, kept, 36, model, work);
        redone += int(work.lk.redone);
    }
    EXPECT_GT(redone, 0);
}

TEST(EstimateEvents, SameEstimatesOnOneAndFourThreads) {
    // Events of every size, estimated on one thread and on four: the same estimates to the bit.
    std::mt19937_64 rng(4);
    std::normal_distribution<double> length(200, 30);
    FragSizeDist F(501, 0.0);
    for (size_t i = 60; i < 400; ++i) F[i] = std::exp(-std::pow((double(i) - 200) / 30, 2) / 2) / 75.2;
    PriorTable prior = makePriorTable();
    for (auto& [code, col] : prior) {
        col.resize(1000);
        for (size_t i = 0; i < col.size(); ++i) col[i] = 1 + double(rng() % 100) / 10;
    }
    std::vector<TXdb_entry> events;
    std::vector<EventReads> reads;
    for (int i = 0; i < 300; ++i) {
        const int b0 = 100 + int(rng() % 200), b1 = 20 + int(rng() % 200), b2 = 100 + int(rng() % 200);
        events.push_back(event(i % 2 ? "CA_1" : "AD_2", b0, b1, b2));
        const TXdb_entry& ev = events.back();
        EventReads r = singles(int64_t(rng() % 50), int64_t(rng() % 50), int64_t(rng() % 100));
        const int n = i % 10 == 0 ? 3000 : int(rng() % 200);
        ReadTotals totals;
        for (int k = 0; k < n; ++k) {
            const int64_t fl = int64_t(length(rng));
            const ReadPairInfo p = rng() % 3 == 0 ? pairOn(1, 0, fl, 0)
                                   : rng() % 2    ? pairOn(0, 1, 0, fl)
                                                  : pairOn(1, 1, fl + ev.block_sizes[1], fl);
            r.pairs.push_back(keepPair(p, ev.long_len, ev.short_len, F.size(), totals));
        }
        reads.push_back(std::move(r));
    }
    const EstimateModel model = makeEstimateModel(F, prior);
    std::vector<uint32_t> seen[2];
    for (int t : {0, 1}) {
        std::vector<EstimateWork> works(t == 0 ? 1 : 4);
        std::vector<EventEstimate> estimates;
        estimateEvents(events, reads, 36, model, works, estimates, [&](size_t i) {
            seen[t].push_back(bits(estimates[i].ratio_ml));
            seen[t].push_back(bits(estimates[i].ratio_map));
        });
    }
    ASSERT_EQ(seen[0].size(), 2 * events.size());
    EXPECT_EQ(seen[0], seen[1]);
}

namespace {

std::pair<std::string, std::string> resultLines(const TXdb_entry& ev, const EventReads& r, const EventEstimate& est,
                                                int rs) {
    TempDir dir;
    OutputFile ratio, nums;
    createOutput(ratio, dir / "x.ratio", "ratio file");
    createOutput(nums, dir / "x.nums", "counts file");
    writeResultLines(ev, r, est, rs, ratio, nums);
    closeOutput(ratio);
    closeOutput(nums);
    return {qtest::readFile(dir / "x.ratio"), qtest::readFile(dir / "x.nums")};
}

}  // namespace

TEST(WriteResultLines, WorkedExample) {
    TXdb_entry ev = event("CA_1", 100, 50, 80);
    EventReads r;
    ev.start = 1000;
    ev.block_starts[0] = 7;  // not part of the exon 1 interval
    ev.block_starts[1] = 300;
    ev.block_starts[2] = 600;
    r.exon1_num = 3;
    r.exon2_num = 2;
    r.exon3_num = 4;
    r.junc12_num = 1;
    r.junc23_num = 1;
    r.junc13_num = 2;
    r.read_num = 14;
    auto [ratio, nums] = resultLines(ev, r, EventEstimate{0.45399770f, 0}, 36);
    EXPECT_EQ(ratio,
              "CA_1\t0.4540\t0.0000\tchr1\t1000,1100\t1300,1350\t1600,1680\t+\t1\t1\t2\t2.1600\t2.8800\t3.1500\t2.1913\t"
              "100\t50\t80\n");
    EXPECT_EQ(nums, "CA_1\tchr1\t1000,1100\t1300,1350\t1600,1680\t+\t3\t2\t4\t1\t1\t2\n");
}

TEST(WriteResultLines, GridEndsAndEmptyExons) {
    TXdb_entry ev = event("E", 0, 0, 10);
    EventReads r;
    ev.strand = '-';
    r.exon3_num = 1;
    const EventEstimate ends{0.99999070f, 0.001f};
    auto [ratio, nums] = resultLines(ev, r, ends, 36);
    // Exon 1 and 2: no reads over no bases, 0/0; exon 3: 3.6; long form: 0 reads.
    EXPECT_EQ(ratio.substr(0, 14), "E\t1.0000\t0.001");
    EXPECT_NE(ratio.find("\t-\t0\t0\t0\t"), std::string::npos) << ratio;
    EXPECT_TRUE(ratio.find("\tnan\tnan\t3.6000\t0.0000\t") != std::string::npos ||
                ratio.find("\t-nan\t-nan\t3.6000\t0.0000\t") != std::string::npos)
        << ratio;
    ev = event("E", 0, 5, 10);
    r = EventReads{};
    r.exon1_num = 1;
    r.exon2_num = 1;
    auto [pos_inf, unused] = resultLines(ev, r, ends, 36);
    EXPECT_NE(pos_inf.find("\tinf\t7.2000\t0.0000\t"), std::string::npos) << pos_inf;
    auto [neg_inf, unused2] = resultLines(ev, r, ends, -36);
    EXPECT_NE(neg_inf.find("\t-inf\t-7.2000\t-0.0000\t"), std::string::npos) << neg_inf;
}
