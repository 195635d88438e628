#include "diff.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>
#include <utility>

#include "diff_grid.h"
#include "io.h"
#include "lanes.h"
#include "parallel.h"

namespace quillon {

using namespace diffmodel;

using namespace diffgrid;

namespace {

// A run's likelihood below e^-40 of its top is taken as 0: far below what the heavy tails of
// the deviations give the group's likelihood anywhere on the grid.
constexpr double kSupportDrop = 40;
// The spreads searched, on the logit scale.
constexpr double kSpreadMin = 0.01, kSpreadMax = 5;
// The spread is estimated on at most this many events, taken evenly from those with evidence in
// two runs of the group or more; the weights of the prior on at most kPriorEvents.
constexpr size_t kSpreadEvents = 500;
constexpr size_t kPriorEvents = 3000;
// The prior of the change: no change at all, or a change drawn from a normal distribution of one
// of these standard deviations (logit scale), each with a weight learned from the events.
constexpr double kChangeSd[] = {0.25, 0.5, 1, 2, 4, 8};
constexpr int kComponents = 1 + int(std::size(kChangeSd));
// The histogram of the change that its interval is read from: bins of this width on [-1, 1].
constexpr int kDeltaBins = 4000;

// Each component of the prior as weights of the shifts: component 0 all on no shift, the others
// a normal density of the logit difference, normalised over the shifts.
const std::vector<std::vector<double>>& componentShares() {
    static const std::vector<std::vector<double>> shares = [] {
        const std::vector<int> shifts = signedHalfShifts();
        std::vector<std::vector<double>> c(kComponents, std::vector<double>(shifts.size(), 0.0));
        c[0][shifts.size() / 2] = 1;
        for (int m = 1; m < kComponents; ++m) {
            double total = 0;
            for (size_t j = 0; j < shifts.size(); ++j) {
                const double d = 2 * kStep * shifts[j] / kChangeSd[m - 1];
                c[size_t(m)][j] = std::exp(-0.5 * d * d);
                total += c[size_t(m)][j];
            }
            for (double& v : c[size_t(m)]) v /= total;
        }
        return c;
    }();
    return shares;
}

// Runs fn(i, scratch) for i in [0, n) on up to `threads` threads, each with a scratch object of
// its own; a failure in any is thrown again once all are done.
template <class Scratch, class Fn>
void forEachEvent(size_t n, int threads, Fn fn) {
    std::vector<Scratch> scratch(size_t(threads > 1 ? threads : 1));
    forEach(n, threads, [&](int worker, size_t i) { fn(i, scratch[size_t(worker)]); });
}

// At most `most` of the indices, evenly spread over them.
std::vector<size_t> evenly(const std::vector<size_t>& all, size_t most) {
    if (all.size() <= most) return all;
    std::vector<size_t> out(most);
    for (size_t i = 0; i < most; ++i) out[i] = all[i * all.size() / most];
    return out;
}

struct Scratch {
    GroupRuns a, b;
    GroupCurves ca, cb;
    std::vector<double> logs, product, one, bounds;
    ProductPlan plan;
    std::vector<double> m;  // per spread factor and shift
    std::vector<double> bins;
    std::vector<double> q;     // per grid point
    std::vector<double> term;  // per grid point
    std::vector<int> bin;      // per grid point
};

// The sum over the events of the group's log marginal likelihood with the given spread.
double spreadObjective(const std::vector<GroupRuns>& events, double spread, int threads) {
    Kernel kernel;
    makeKernel(spread, kernel);
    std::vector<double> each(events.size());
    forEachEvent<Scratch>(events.size(), threads, [&](size_t i, Scratch& s) {
        double scale = 0;
        groupProduct(events[i], kernel, s.plan, s.product, s.one, s.bounds, scale);
        each[i] = logMarginal(s.product, scale);
    });
    double total = 0;
    for (double v : each) total += v;  // in event order: the same sum for any number of threads
    return total;
}

// The spread of largest marginal likelihood: the best of a coarse grid of log-spaced values, then
// golden-section search between its neighbours.
double fitSpread(const std::vector<GroupRuns>& events, int threads) {
    constexpr int kCoarse = 11;
    const double lmin = std::log(kSpreadMin), lmax = std::log(kSpreadMax);
    std::vector<double> at(kCoarse), value(kCoarse);
    int best = 0;
    for (int i = 0; i < kCoarse; ++i) {
        at[size_t(i)] = lmin + (lmax - lmin) * i / (kCoarse - 1);
        value[size_t(i)] = spreadObjective(events, std::exp(at[size_t(i)]), threads);
        if (value[size_t(i)] > value[size_t(best)]) best = i;
    }
    double lo = at[size_t(std::max(best - 1, 0))], hi = at[size_t(std::min(best + 1, kCoarse - 1))];
    const double g = (std::sqrt(5.0) - 1) / 2;
    double x1 = hi - g * (hi - lo), x2 = lo + g * (hi - lo);
    double f1 = spreadObjective(events, std::exp(x1), threads), f2 = spreadObjective(events, std::exp(x2), threads);
    double top = at[size_t(best)], f_top = value[size_t(best)];
    for (int it = 0; it < 10; ++it) {
        if (f1 >= f2) {
            hi = x2;
            x2 = x1;
            f2 = f1;
            x1 = hi - g * (hi - lo);
            f1 = spreadObjective(events, std::exp(x1), threads);
        } else {
            lo = x1;
            x1 = x2;
            f1 = f2;
            x2 = lo + g * (hi - lo);
            f2 = spreadObjective(events, std::exp(x2), threads);
        }
    }
    if (f1 > f_top) top = x1, f_top = f1;
    if (f2 > f_top) top = x2, f_top = f2;
    return std::exp(top);
}

// The weights of the spread factors and of the components of the prior of the change, which
// together give each event's marginal likelihood: their maximum over the events (EM), each event
// given as its likelihood of every factor and component, with one event's worth of weight spread
// evenly over the factors and one over the components so that none is ever exactly 0.
QUILLON_LANES
void fitWeights(const std::vector<std::vector<double>>& likelihoods, std::vector<double>& factor_w,
                std::vector<double>& component_w) {
    factor_w.assign(kFactors, 1.0 / kFactors);
    component_w.assign(kComponents, 0.5 / (kComponents - 1));
    component_w[0] = 0.5;
    if (likelihoods.empty()) return;
    const double n = double(likelihoods.size());
    std::vector<double> nf(kFactors), nc(kComponents);
    constexpr int kTerms = kFactors * kComponents;
    double both[kTerms], term[2][kTerms];
    for (int it = 0; it < 3000; ++it) {
        std::fill(nf.begin(), nf.end(), 0.0);
        std::fill(nc.begin(), nc.end(), 0.0);
        // The product of each pair of weights once per round, each term once per event: the
        // same operations, in the same order, as weight times weight times likelihood.
        for (int f = 0; f < kFactors; ++f)
            for (int c = 0; c < kComponents; ++c) both[f * kComponents + c] = factor_w[size_t(f)] * component_w[size_t(c)];
        // Two events at a time, so that the sum of one need not wait for the other's; each
        // event's sums and the shares' additions in the order of the events.
        const size_t events = likelihoods.size();
        for (size_t e = 0; e < events; e += 2) {
            const double* l0 = likelihoods[e].data();
            const double* l1 = likelihoods[e + 1 < events ? e + 1 : e].data();
            double z0 = 0, z1 = 0;
            for (int x = 0; x < kTerms; ++x) {
                z0 += term[0][x] = both[x] * l0[x];
                z1 += term[1][x] = both[x] * l1[x];
            }
            for (int i = 0; i < (e + 1 < events ? 2 : 1); ++i) {
                const double z = i == 0 ? z0 : z1;
                if (!(z > 0)) continue;
                // Each term divided by the sum, four at a time (the same quotients).
                const Four z4 = {z, z, z, z};
                int x = 0;
                for (; x + 4 <= kTerms; x += 4) {
                    Four t;
                    load4(t, term[i] + x);
                    store4(term[i] + x, t / z4);
                }
                for (; x < kTerms; ++x) term[i][x] /= z;
                for (int f = 0; f < kFactors; ++f)
                    for (int c = 0; c < kComponents; ++c) {
                        const double r = term[i][f * kComponents + c];
                        nf[size_t(f)] += r;
                        nc[size_t(c)] += r;
                    }
            }
        }
        double change = 0;
        for (int f = 0; f < kFactors; ++f) {
            const double w = (nf[size_t(f)] + 1.0 / kFactors) / (n + 1);
            change = std::max(change, std::fabs(w - factor_w[size_t(f)]));
            factor_w[size_t(f)] = w;
        }
        for (int c = 0; c < kComponents; ++c) {
            const double w = (nc[size_t(c)] + 1.0 / kComponents) / (n + 1);
            change = std::max(change, std::fabs(w - component_w[size_t(c)]));
            component_w[size_t(c)] = w;
        }
        if (change < 1e-8) break;
    }
}

// The posterior of one event with evidence in both groups, given the two groups' curves.
QUILLON_LANES
void summarize(const std::vector<int>& shifts, const std::vector<double>& factor_weights,
               const std::vector<double>& weights, double min_change, Scratch& s, EventDiff& out) {
    const std::vector<double>& flat = flatWeights();
    const std::vector<double>& psi = extendedPsi();
    const size_t ns = shifts.size();
    // The weight of each spread factor and shift, to pass over those the event gives none.
    s.m.resize(size_t(kFactors) * ns);
    double top = 0;
    for (int f = 0; f < kFactors; ++f) {
        double* m = s.m.data() + size_t(f) * ns;
        shiftLikelihoods(s.ca, s.cb, f, shifts, m);
        for (size_t j = 0; j < ns; ++j) top = std::max(top, m[j] *= factor_weights[size_t(f)] * weights[j]);
    }
    std::vector<double>& bins = s.bins;  // all 0 between events: only the bins used are cleared
    if (bins.size() != size_t(kDeltaBins)) bins.assign(kDeltaBins, 0.0);
    int first_bin = kDeltaBins / 2, last_bin = kDeltaBins / 2;  // the bins used, and the middle
    double zero = 0;  // the mass of no change at all
    double mass = 0, sum_a = 0, sum_b = 0, far = 0;
    // Shift by shift: the spread factors' terms of each grid point summed first (q), so that the
    // psi of both groups, the difference and its bin are taken once per point and shift.
    std::vector<double>& q = s.q;  // all 0 between shifts
    if (q.size() != size_t(kPoints)) q.assign(kPoints, 0.0);
    s.term.resize(kPoints);
    s.bin.resize(kPoints);
    for (size_t j = 0; j < ns; ++j) {
        const int h = shifts[j];
        int lo = kPoints, hi = -1;
        for (int f = 0; f < kFactors; ++f) {
            if (s.m[size_t(f) * ns + j] < 1e-15 * top) continue;
            int from, to;
            overlap(s.ca, s.cb, f, h, from, to);
            if (from > to) continue;
            const double w = factor_weights[size_t(f)];
            const double* ea = s.ca.padded[f].data() + kPad - h;
            const double* eb = s.cb.padded[f].data() + kPad + h;
            const Four w4 = {w, w, w, w};
            int k = from;
            for (; k + 4 <= to + 1; k += 4) {
                Four x, y, z;
                load4(x, ea + k);
                load4(y, eb + k);
                load4(z, q.data() + k);
                z += w4 * x * y;
                store4(q.data() + k, z);
            }
            for (; k <= to; ++k) q[size_t(k)] += w * ea[k] * eb[k];
            lo = std::min(lo, from);
            hi = std::max(hi, to);
        }
        if (lo > hi) continue;
        // For each grid point k of the mean logit: the two groups' psi (at k - h and k + h), 1 where
        // their difference is at least the smallest change of interest (else 0), and the bin of
        // the difference's histogram.
        const double w = weights[j];
        const double* pa = psi.data() + (kMaxHalfShift - h);
        const double* pb = psi.data() + (kMaxHalfShift + h);
        const auto binOf = [&](int k) {
            const double d = pb[k] - pa[k];
            return std::min(std::max(int((d + 1) * (kDeltaBins / 2)), 0), kDeltaBins - 1);
        };
        // Two sums side by side (of the points lo, lo + 2, ... and of lo + 1, lo + 3, ...), then
        // added to the event's, so that each addition need not wait for the one before.
        double* term = s.term.data();  // each point's, for the histogram
        int* bin = s.bin.data();        // each point's bin
        Two m2 = {0, 0}, a2 = m2, b2 = m2, f2 = m2;
        const Two w2 = {w, w}, least = {min_change, min_change}, most = {-min_change, -min_change};
        const Mask2 one_bits = {0x3ff0000000000000, 0x3ff0000000000000};  // of 1.0
        const Two one = {1, 1}, half_bins = {kDeltaBins / 2, kDeltaBins / 2};
        const Int2 no_bin = {0, 0}, last = {kDeltaBins - 1, kDeltaBins - 1};
        int k = lo;
        for (; k + 1 <= hi; k += 2) {
            Two fl, qk, x, y;
            load2(fl, flat.data() + k);
            load2(qk, q.data() + k);
            load2(x, pa + k);
            load2(y, pb + k);
            const Two t = w2 * fl * qk, d = y - x;
            const Two big = (Two)(((d >= least) | (d <= most)) & one_bits);  // |d| >= min_change
            m2 += t;
            a2 += t * x;
            b2 += t * y;
            f2 += t * big;
            store2(term + k, t);
            Int2 i = __builtin_convertvector((d + one) * half_bins, Int2);  // as binOf
            i = i < no_bin ? no_bin : i;
            i = i > last ? last : i;
            std::memcpy(bin + k, &i, sizeof i);
        }
        if (k == hi) {
            const double t = w * flat[size_t(k)] * q[size_t(k)];
            m2[0] += t;
            a2[0] += t * pa[k];
            b2[0] += t * pb[k];
            f2[0] += t * (std::fabs(pb[k] - pa[k]) >= min_change ? 1 : 0);
            term[k] = t;
            bin[k] = binOf(k);
        }
        if (h != 0) {
            for (k = lo; k <= hi; ++k) bins[size_t(bin[k])] += term[k];
            // The difference is largest in size where the mean logit is 0 (the grid's middle) and
            // falls away from it on both sides, so that the bins used lie between those of the
            // middle and of the ends; the rounding of the psi may move a bin by one.
            const int middle = std::min(std::max(kPoints / 2, lo), hi);
            const int ends[3] = {binOf(lo), binOf(hi), binOf(middle)};
            first_bin = std::min(first_bin, std::max(*std::min_element(ends, ends + 3) - 2, 0));
            last_bin = std::max(last_bin, std::min(*std::max_element(ends, ends + 3) + 2, kDeltaBins - 1));
        }
        const double m = m2[0] + m2[1];
        mass += m;
        sum_a += a2[0] + a2[1];
        sum_b += b2[0] + b2[1];
        far += f2[0] + f2[1];
        if (h == 0) zero += m;
        std::fill(q.begin() + lo, q.begin() + hi + 1, 0.0);
    }
    out.psi_a = sum_a / mass;
    out.psi_b = sum_b / mass;
    out.delta = out.psi_b - out.psi_a;
    out.prob = far / mass;
    // The quantiles of the change: linear within a bin; no change at all sits between the bins
    // below 0 and those above.
    const double width = 2.0 / kDeltaBins;
    // The bins outside those used hold 0, which adds nothing to the sum. One scan for both ends:
    // the upper one goes on from the step where the lower one stopped, with the same sum so far,
    // as a scan from the first bin would reach it.
    int at = first_bin;
    double cum = 0;
    bool past_zero = false;
    const auto quantile = [&](double q) {
        const double want = q * mass;
        for (; at <= last_bin; ++at) {
            if (at == kDeltaBins / 2 && !past_zero) {
                if (cum + zero >= want && zero > 0) return 0.0;
                cum += zero;
                past_zero = true;
            }
            const double b = bins[size_t(at)];
            if (b > 0 && cum + b >= want) return -1 + width * (at + (want - cum) / b);
            cum += b;
        }
        return 1.0;
    };
    out.low = std::max(quantile(0.025), -1.0);
    out.high = std::min(quantile(0.975), 1.0);
    std::fill(bins.begin() + first_bin, bins.begin() + last_bin + 1, 0.0);
}

// The ratio of a group alone: the posterior mean of its psi under the flat prior.
double aloneMean(const GroupCurves& c, const std::vector<double>& factor_weights) {
    const std::vector<double>& flat = flatWeights();
    const std::vector<double>& psi = extendedPsi();
    double mass = 0, sum = 0;
    for (int f = 0; f < kFactors; ++f) {
        const double* v = c.padded[f].data() + kPad;
        for (int k = 0; k < kPoints; ++k) {
            const double p = factor_weights[size_t(f)] * flat[size_t(k)] * v[k];
            mass += p;
            sum += p * psiAt(psi, k);
        }
    }
    return sum / mass;
}

}  // namespace

void callChanges(double fdr, double min_prob, std::vector<EventDiff>& results) {
    std::vector<size_t> order;
    for (size_t i = 0; i < results.size(); ++i) {
        results[i].call = false;
        if (results[i].both && results[i].prob >= min_prob) order.push_back(i);
    }
    // Highest probability first; ties in the order of the events, so that the calls are the
    // same for any input order of equal events.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t x, size_t y) { return results[x].prob > results[y].prob; });
    double false_calls = 0;
    size_t take = 0;
    for (size_t n = 0; n < order.size(); ++n) {
        false_calls += 1 - results[order[n]].prob;
        if (false_calls <= fdr * double(n + 1)) take = n + 1;
    }
    // Events of equal probability are called together or not at all.
    while (take > 0 && take < order.size() && results[order[take]].prob == results[order[take - 1]].prob) --take;
    for (size_t n = 0; n < take; ++n) results[order[n]].call = true;
}

double DiffModel::unchanged() const { return component_weights.empty() ? 0 : component_weights[0]; }

namespace diffmodel {

double tailT4(double t) {
    if (t < 0) return 1 - tailT4(-t);
    // With u = t / sqrt(t^2 + 4): P(T > t) = (1 - u)^2 (2 + u) / 4, and 1 - u without cancellation.
    const double r = std::sqrt(t * t + 4);
    const double u = t / r, one_less = 4 / (r * (r + t));
    return 0.25 * one_less * one_less * (2 + u);
}

void runGridLogLikelihood(const PsiEvidence& ev, std::vector<double>& out) {
    const std::vector<double>& psi = extendedPsi();
    const PsiLikelihoodTerms terms = psiLikelihoodTerms(ev);
    out.assign(kPoints, kNegInf);
    // The likelihood has one peak (it is concave in phi, which grows with psi): the best point of
    // a coarse pass lies next to the top, and the values fall away from it on both sides.
    constexpr int kCoarse = 8;
    int best = 0;
    double best_value = kNegInf;
    bool done[kPoints] = {};
    for (int k = 0; k < kPoints; k += kCoarse) {
        out[size_t(k)] = psiLogLikelihoodFew(terms, psiAt(psi, k));
        done[k] = true;
        if (out[size_t(k)] > best_value) best_value = out[size_t(k)], best = k;
    }
    const auto at = [&](int k) {
        if (!done[k]) {
            out[size_t(k)] = psiLogLikelihoodFew(terms, psiAt(psi, k));
            done[k] = true;
        }
        return out[size_t(k)];
    };
    double top = best_value;
    for (int k = std::max(best - kCoarse, 0); k <= std::min(best + kCoarse, kPoints - 1); ++k) top = std::max(top, at(k));
    int lo = best, hi = best;
    while (lo > 0 && (at(lo - 1) >= top - kSupportDrop || lo > best - kCoarse)) --lo;
    while (hi < kPoints - 1 && (at(hi + 1) >= top - kSupportDrop || hi < best + kCoarse)) ++hi;
    for (int k = 0; k < kPoints; ++k) {
        const double v = k >= lo && k <= hi ? out[size_t(k)] - top : kNegInf;
        out[size_t(k)] = v >= -kSupportDrop ? v : kNegInf;
    }
}

void transcriptGridLogLikelihood(double tx_psi, double n, std::vector<double>& out) {
    // n tx_psi ln p + n (1 - tx_psi) ln (1 - p), both logs from the logit without cancellation:
    // ln p = -ln(1 + e^-x), ln(1 - p) = -ln(1 + e^x).
    const double with = n * tx_psi, without = n * (1 - tx_psi);
    out.resize(kPoints);
    double top = kNegInf;
    for (int k = 0; k < kPoints; ++k) {
        const double x = gridLogit(k);
        double v = 0;
        if (with > 0) v -= with * std::log1p(std::exp(-x));
        if (without > 0) v -= without * std::log1p(std::exp(x));
        out[size_t(k)] = v;
        top = std::max(top, v);
    }
    for (double& v : out) {
        v -= top;
        if (v < -kSupportDrop) v = kNegInf;
    }
}

void runGroupLogLikelihood(const std::vector<double>& run_log, double spread, std::vector<double>& out) {
    Kernel kernel;
    makeKernel(spread, kernel);
    RunCurve curve;
    int lo = 0, hi = kPoints - 1;
    while (lo < kPoints && run_log[size_t(lo)] == kNegInf) ++lo;
    while (hi >= 0 && run_log[size_t(hi)] == kNegInf) --hi;
    curve.lo = lo;
    curve.hi = hi;
    for (int x = lo; x <= hi; ++x) curve.values.push_back(std::exp(run_log[size_t(x)]));
    out.resize(kPoints);
    runToGroup(curve, kernel, out.data());
    for (double& v : out) v = std::log(v);
}

const std::vector<double>& flatWeights() {
    static const std::vector<double> weights = [] {
        std::vector<double> w(kPoints);
        for (int k = 0; k < kPoints; ++k) {
            const double lo = k == 0 ? 0 : logistic(gridLogit(k) - kStep / 2);
            const double hi = k == kPoints - 1 ? 1 : logistic(gridLogit(k) + kStep / 2);
            w[size_t(k)] = hi - lo;
        }
        return w;
    }();
    return weights;
}

std::vector<int> halfShifts() { return signedHalfShifts(); }

}  // namespace diffmodel

double junctionDisagreement(const std::vector<const RunEvidence*>& runs) {
    double excess = 0, variance = 0;
    for (const RunEvidence* r : runs) {
        const JunctionReads& j = r->junctions;
        addJunctionExcess(j.n12, j.n23, j.e12, j.e23, r->evidence.dispersion, excess, variance);
    }
    return variance > 0 ? excess / std::sqrt(variance) : 0;
}

PsiEvidence bothJunctions(const RunEvidence& run) {
    PsiEvidence ev = run.evidence;
    ev.n_long = run.junctions.n12 + run.junctions.n23;
    ev.e_long = run.junctions.e12 + run.junctions.e23;
    ev.n_short = run.junctions.n13;
    ev.e_short = run.junctions.e13;
    return ev;
}

const char* basisName(DiffBasis basis) {
    switch (basis) {
        case DiffBasis::weaker_junction: return "weaker junction";
        case DiffBasis::both_junctions: return "both junctions";
        case DiffBasis::transcripts: return "transcripts";
        case DiffBasis::none: break;
    }
    return "none";
}

size_t useTranscripts(GroupEvidence& a, GroupEvidence& b) {
    const size_t n = a.events();
    if (b.events() != n) fail("the two groups hold %zu and %zu events", n, b.events());
    GroupEvidence* groups[2] = {&a, &b};
    size_t used = 0;
    for (size_t i = 0; i < n; ++i) {
        bool all = true, any = false;
        for (const GroupEvidence* g : groups)
            for (const std::vector<RunEvidence>& run : g->runs) {
                const RunEvidence& r = run[i];
                any = any || r.transcripts;
                // A run without any evidence adds nothing to either kind of comparison.
                all = all && (r.transcripts || !r.known);
            }
        if (!all || !any) continue;
        ++used;
        for (GroupEvidence* g : groups)
            for (std::vector<RunEvidence>& run : g->runs) {
                RunEvidence& r = run[i];
                r.on_transcripts = r.transcripts;
                r.known = r.transcripts;
            }
    }
    return used;
}

size_t useAgreeingJunctions(GroupEvidence& a, GroupEvidence& b, std::vector<DiffBasis>* basis) {
    const size_t n = a.events();
    if (b.events() != n) fail("the two groups hold %zu and %zu events", n, b.events());
    GroupEvidence* groups[2] = {&a, &b};
    size_t used = 0;
    std::vector<const RunEvidence*> runs;
    if (basis) basis->assign(n, DiffBasis::none);
    const auto anyKnown = [&](size_t i) {
        for (const GroupEvidence* g : groups)
            for (const std::vector<RunEvidence>& run : g->runs)
                if (run[i].known) return true;
        return false;
    };
    for (size_t i = 0; i < n; ++i) {
        bool on_transcripts = false;
        for (const GroupEvidence* g : groups)
            for (const std::vector<RunEvidence>& run : g->runs) on_transcripts = on_transcripts || run[i].on_transcripts;
        if (on_transcripts) {
            if (basis) (*basis)[i] = DiffBasis::transcripts;
            continue;
        }
        if (basis && anyKnown(i)) (*basis)[i] = DiffBasis::weaker_junction;
        // Each group on its own: another transcript on one junction that changes between the
        // conditions shows in one group, and would bias that group's ratio but not the other's.
        bool agree = true, reads = false;
        for (const GroupEvidence* g : groups) {
            runs.clear();
            for (const std::vector<RunEvidence>& run : g->runs) {
                const JunctionReads& j = run[i].junctions;
                reads = reads || (j.e12 > 0 && j.e23 > 0 && j.n12 + j.n23 > 0);
                runs.push_back(&run[i]);
            }
            agree = agree && std::fabs(junctionDisagreement(runs)) <= kJunctionAgreement;
        }
        if (!agree || !reads) continue;
        ++used;
        if (basis) (*basis)[i] = DiffBasis::both_junctions;
        for (GroupEvidence* g : groups)
            for (std::vector<RunEvidence>& run : g->runs) {
                RunEvidence& r = run[i];
                const JunctionReads& j = r.junctions;
                if (!(j.e12 > 0 && j.e23 > 0 && j.e13 > 0)) continue;
                r.evidence = bothJunctions(r);
                // A run without reads on its weaker junction nor on the short form's has none
                // in .psi, but its other junction's reads are evidence now.
                r.known = r.evidence.n_long + r.evidence.n_short > 0;
            }
    }
    return used;
}

void compareGroups(const GroupEvidence& a, const GroupEvidence& b, const DiffSettings& settings, DiffModel& model,
                   std::vector<EventDiff>& results) {
    const size_t n = a.events();
    if (b.events() != n) fail("the two groups hold %zu and %zu events", n, b.events());
    const int threads = settings.threads;

    // The spreads: given, or each group's own from its events with evidence in two runs or more;
    // a group without such events takes the other group's.
    // The evidence that runs share, kept once per group.
    KeptRuns kept_a, kept_b;
    keepRuns(a, settings.shared_bytes, threads, kept_a);
    keepRuns(b, settings.shared_bytes, threads, kept_b);
    KeptRuns* kept[2] = {&kept_a, &kept_b};

    double spread[2] = {settings.spread, settings.spread};
    bool own[2] = {false, false};
    size_t used[2] = {0, 0};
    if (settings.spread < 0) {
        const GroupEvidence* groups[2] = {&a, &b};
        for (int g = 0; g < 2; ++g) {
            std::vector<size_t> two;
            for (size_t i = 0; i < n; ++i) {
                int with = 0;
                for (size_t r = 0; r < groups[g]->runs.size(); ++r) with += groups[g]->at(i, r).known;
                if (with >= 2) two.push_back(i);
            }
            const std::vector<size_t> chosen = evenly(two, kSpreadEvents);
            if (chosen.empty()) continue;
            std::vector<GroupRuns> events(chosen.size());
            forEachEvent<Scratch>(chosen.size(), threads,
                                  [&](size_t i, Scratch& s) { groupRuns(*groups[g], chosen[i], kept[g], events[i], s.logs); });
            spread[g] = fitSpread(events, threads);
            own[g] = true;
            used[g] = chosen.size();
        }
        if (!own[0] && !own[1])
            fail("no event has evidence in two runs of one group, so the spread between replicates cannot be "
                 "estimated; give it with --spread");
        if (!own[0]) spread[0] = spread[1];
        if (!own[1]) spread[1] = spread[0];
    }
    model.spread_a = spread[0];
    model.spread_b = spread[1];
    model.spread_a_own = own[0];
    model.spread_b_own = own[1];
    model.spread_events_a = used[0];
    model.spread_events_b = used[1];
    Kernel ka[kFactors], kb[kFactors];
    for (int f = 0; f < kFactors; ++f) {
        makeKernel(spread[0] * kSpreadFactors[f], ka[f]);
        makeKernel(spread[1] * kSpreadFactors[f], kb[f]);
    }
    fillKept(ka, threads, kept_a);
    fillKept(kb, threads, kept_b);

    // The weights of the spread factors and of the prior of the change, from the events with
    // evidence in both groups: each event's likelihood of every factor and component.
    const std::vector<int> shifts = signedHalfShifts();
    const size_t ns = shifts.size();
    std::vector<size_t> both;
    for (size_t i = 0; i < n; ++i) {
        bool in_a = false, in_b = false;
        for (size_t r = 0; r < a.runs.size(); ++r) in_a = in_a || a.at(i, r).known;
        for (size_t r = 0; r < b.runs.size(); ++r) in_b = in_b || b.at(i, r).known;
        if (in_a && in_b) both.push_back(i);
    }
    const std::vector<size_t> chosen = evenly(both, kPriorEvents);
    const std::vector<std::vector<double>>& shares = componentShares();
    std::vector<std::vector<double>> likelihoods(chosen.size());
    forEachEvent<Scratch>(chosen.size(), threads, [&](size_t i, Scratch& s) {
        groupRuns(a, chosen[i], &kept_a, s.a, s.logs);
        groupRuns(b, chosen[i], &kept_b, s.b, s.logs);
        groupCurves(s.a, ka, &kept_a, settings.every_point, s.ca, s.product, s.one, s.bounds);
        groupCurves(s.b, kb, &kept_b, settings.every_point, s.cb, s.product, s.one, s.bounds);
        s.m.resize(ns);
        std::vector<double>& l = likelihoods[i];
        l.assign(size_t(kFactors * kComponents), 0.0);
        for (int f = 0; f < kFactors; ++f) {
            shiftLikelihoods(s.ca, s.cb, f, shifts, s.m.data());
            for (int c = 0; c < kComponents; ++c)
                for (size_t j = 0; j < ns; ++j) l[size_t(f * kComponents + c)] += shares[size_t(c)][j] * s.m[j];
        }
        const double top = *std::max_element(l.begin(), l.end());
        for (double& v : l) v /= top;
    });
    model.spread_factors.assign(std::begin(kSpreadFactors), std::end(kSpreadFactors));
    model.change_sds.assign(std::begin(kChangeSd), std::end(kChangeSd));
    fitWeights(likelihoods, model.factor_weights, model.component_weights);
    model.shifts.clear();
    model.weights.assign(ns, 0.0);
    for (size_t j = 0; j < ns; ++j) {
        model.shifts.push_back(2 * kStep * shifts[j]);
        for (int c = 0; c < kComponents; ++c) model.weights[j] += model.component_weights[size_t(c)] * shares[size_t(c)][j];
    }
    model.prior_events = chosen.size();

    // Every event's posterior.
    results.assign(n, EventDiff());
    forEachEvent<Scratch>(n, threads, [&](size_t i, Scratch& s) {
        EventDiff& out = results[i];
        groupRuns(a, i, &kept_a, s.a, s.logs);
        groupRuns(b, i, &kept_b, s.b, s.logs);
        out.runs_a = s.a.runs;
        out.runs_b = s.b.runs;
        out.reads_a = s.a.reads;
        out.reads_b = s.b.reads;
        // With evidence in one group only, its ratio is a sum over all its points.
        const bool every = settings.every_point || s.a.runs == 0 || s.b.runs == 0;
        if (s.a.runs > 0) groupCurves(s.a, ka, &kept_a, every, s.ca, s.product, s.one, s.bounds);
        if (s.b.runs > 0) groupCurves(s.b, kb, &kept_b, every, s.cb, s.product, s.one, s.bounds);
        if (s.a.runs > 0 && s.b.runs > 0) {
            out.both = true;
            summarize(shifts, model.factor_weights, model.weights, settings.min_change, s, out);
            if (!(out.prob >= 0)) {
                // No term at all: the replicates of one group agree only under the widest spread
                // factors and those of the other only under the narrowest, so that each factor
                // has one of the two curves negligible against its group's best. The sums over
                // every point of both then, each curve taken as small as it is.
                groupCurves(s.a, ka, &kept_a, true, s.ca, s.product, s.one, s.bounds, 0);
                groupCurves(s.b, kb, &kept_b, true, s.cb, s.product, s.one, s.bounds, 0);
                summarize(shifts, model.factor_weights, model.weights, settings.min_change, s, out);
            }
        } else if (s.a.runs > 0) {
            out.alone_a = true;
            out.psi_a = aloneMean(s.ca, model.factor_weights);
        } else if (s.b.runs > 0) {
            out.alone_b = true;
            out.psi_b = aloneMean(s.cb, model.factor_weights);
        }
    });
    callChanges(settings.fdr, settings.min_prob, results);
}

}  // namespace quillon
