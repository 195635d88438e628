#include "diff.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>
#include <utility>

#include "io.h"
#include "lanes.h"
#include "parallel.h"

namespace quillon {

using namespace diffmodel;

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// A run's likelihood below e^-40 of its top is taken as 0: far below what the heavy tails of
// the deviations give the group's likelihood anywhere on the grid.
constexpr double kSupportDrop = 40;
// The spreads searched, on the logit scale.
constexpr double kSpreadMin = 0.01, kSpreadMax = 5;
// The spread is estimated on at most this many events, taken evenly from those with evidence in
// two runs of the group or more; the weights of the prior on at most kPriorEvents.
constexpr size_t kSpreadEvents = 500;
constexpr size_t kPriorEvents = 3000;
// The changes the prior allows: every logit difference of an even number of grid steps (shift h
// moves each group's logit by h steps away from their mean), up to kMaxHalfShift steps each way.
constexpr int kMaxHalfShift = 120;
// The prior of the change: no change at all, or a change drawn from a normal distribution of one
// of these standard deviations (logit scale), each with a weight learned from the events.
constexpr double kChangeSd[] = {0.25, 0.5, 1, 2, 4, 8};
constexpr int kComponents = 1 + int(std::size(kChangeSd));
// Some events vary more between replicates than others: an event's runs deviate from their
// group's ratio with the group's spread times one of these factors, the same for both groups of
// the event, each with a weight learned from the events.
constexpr double kSpreadFactors[] = {0.4, 0.8, 1.6, 3.2, 6.4};
constexpr int kFactors = int(std::size(kSpreadFactors));
// A group's likelihood below this share of the event's largest adds nothing to the sums over the
// two groups' ratios: what lies below it is passed over.
constexpr double kNegligible = 1e-14;
// The histogram of the change that its interval is read from: bins of this width on [-1, 1].
constexpr int kDeltaBins = 4000;
// The padding of a group's curve on either side, so that every shift reads within it.
constexpr int kPad = kMaxHalfShift;

double logistic(double x) { return 1 / (1 + std::exp(-x)); }

// psi at the grid's logit values, and beyond the grid by as far as the largest shift reaches:
// psiAt(k) for k from -kMaxHalfShift to kPoints - 1 + kMaxHalfShift.
const std::vector<double>& extendedPsi() {
    static const std::vector<double> table = [] {
        std::vector<double> t(size_t(kPoints + 2 * kMaxHalfShift));
        for (int i = 0; i < int(t.size()); ++i) t[size_t(i)] = logistic(gridLogit(i - kMaxHalfShift));
        return t;
    }();
    return table;
}
inline double psiAt(const std::vector<double>& table, int k) { return table[size_t(k + kMaxHalfShift)]; }

// The grid in blocks of kBlock points, for bounds of a group's likelihood over each.
constexpr int kBlock = 16;
constexpr int kBlocks = (kPoints + kBlock - 1) / kBlock;

// The deviation of a run's logit from its group's, as masses of the grid's cells, for one spread.
struct Kernel {
    double spread = 0;
    std::vector<double> cell;         // cell[m + kPoints - 1]: P(deviation within m steps +- 1/2)
    std::vector<double> left, right;  // for the group's logit at k: P(the run's below the grid), above
    std::vector<double> reach;        // reach[d]: the largest cell d steps or more from the middle
    // block_reach[b * kPoints + x]: reach at the distance of grid point x from block b (0 inside)
    std::vector<double> block_reach;
};

void makeKernel(double spread, Kernel& kernel) {
    kernel.spread = spread;
    kernel.cell.assign(size_t(2 * kPoints - 1), 0);
    const double w = kStep / spread;
    kernel.cell[size_t(kPoints - 1)] = 1 - 2 * tailT4(0.5 * w);
    for (int m = 1; m < kPoints; ++m) {
        const double p = tailT4((m - 0.5) * w) - tailT4((m + 0.5) * w);
        kernel.cell[size_t(kPoints - 1 + m)] = p;
        kernel.cell[size_t(kPoints - 1 - m)] = p;
    }
    kernel.left.resize(kPoints);
    kernel.right.resize(kPoints);
    for (int k = 0; k < kPoints; ++k) {
        kernel.left[size_t(k)] = tailT4((k + 0.5) * w);
        kernel.right[size_t(k)] = tailT4((kPoints - 1 - k + 0.5) * w);
    }
    kernel.reach.assign(size_t(kPoints), 0);
    double most = 0;
    for (int d = kPoints - 1; d >= 0; --d) kernel.reach[size_t(d)] = most = std::max(most, kernel.cell[size_t(kPoints - 1 + d)]);
    kernel.block_reach.resize(size_t(kBlocks) * kPoints);
    for (int b = 0; b < kBlocks; ++b) {
        const int k0 = b * kBlock, k1 = std::min(k0 + kBlock, kPoints) - 1;
        for (int x = 0; x < kPoints; ++x)
            kernel.block_reach[size_t(b) * kPoints + size_t(x)] = kernel.reach[size_t(std::max({k0 - x, 0, x - k1}))];
    }
}

// A run's likelihood on the grid as values (top 1) over the stretch [lo, hi] where it is not 0.
struct RunCurve {
    int lo = 0, hi = -1;
    std::vector<double> values;
};

void runCurve(const RunEvidence& ev, RunCurve& curve, std::vector<double>& logs) {
    if (ev.on_transcripts) transcriptGridLogLikelihood(ev.tx_psi, ev.tx_pairs, logs);
    else runGridLogLikelihood(ev.evidence, logs);
    int lo = 0, hi = kPoints - 1;
    while (logs[size_t(lo)] == kNegInf) ++lo;
    while (logs[size_t(hi)] == kNegInf) --hi;
    curve.lo = lo;
    curve.hi = hi;
    curve.values.resize(size_t(hi - lo + 1));
    for (int x = lo; x <= hi; ++x) curve.values[size_t(x - lo)] = std::exp(logs[size_t(x)]);
}

// The run's likelihood of the group's logit at every grid point: its own likelihood averaged over
// its deviation from the group's. The values are at most 1 and, with the heavy tails, never 0.
// At the grid points [from, to) only. On processors with AVX2 the four sums are one register of
// four (QUILLON_LANES): each sum takes the same terms in the same order, so the same bits.
QUILLON_LANES
void runToGroup(const RunCurve& run, const Kernel& kernel, double* out, int from = 0, int to = kPoints) {
    const int n = run.hi - run.lo + 1;
    const double* v = run.values.data();
    // Each grid point's sum: four sums side by side (the terms 0, 4, 8, ... in the first,
    // and so on), so that each addition need not wait for the one before, joined as
    // (s0 + s1) + (s2 + s3); four grid points at a time share the loads of the run's values.
    const auto finish = [&](int k, const Four& s, int i) {
        const double* c = kernel.cell.data() + (run.lo - k + kPoints - 1);
        double s0 = s[0];
        for (; i < n; ++i) s0 += v[i] * c[i];
        double sum = (s0 + s[1]) + (s[2] + s[3]);
        if (run.lo == 0) sum += v[0] * kernel.left[size_t(k)];
        if (run.hi == kPoints - 1) sum += v[n - 1] * kernel.right[size_t(k)];
        out[k] = sum;
    };
    int k = from;
    for (; k + 4 <= to; k += 4) {
        const double* c = kernel.cell.data() + (run.lo - k + kPoints - 1);  // of k; k + j at c - j
        Four a0 = {0, 0, 0, 0}, a1 = a0, a2 = a0, a3 = a0;
        int i = 0;
        for (; i + 4 <= n; i += 4) {
            Four x, y0, y1, y2, y3;
            load4(x, v + i);
            load4(y0, c + i);
            load4(y1, c + i - 1);
            load4(y2, c + i - 2);
            load4(y3, c + i - 3);
            a0 += x * y0;
            a1 += x * y1;
            a2 += x * y2;
            a3 += x * y3;
        }
        finish(k, a0, i);
        finish(k + 1, a1, i);
        finish(k + 2, a2, i);
        finish(k + 3, a3, i);
    }
    for (; k < to; ++k) {
        const double* c = kernel.cell.data() + (run.lo - k + kPoints - 1);
        Four a = {0, 0, 0, 0};
        int i = 0;
        for (; i + 4 <= n; i += 4) {
            Four x, y;
            load4(x, v + i);
            load4(y, c + i);
            a += x * y;
        }
        finish(k, a, i);
    }
}

// Runs of a group with the same evidence have the same curve and the same likelihood of the
// group's logit, bit for bit: the evidence that most runs of a group share is kept once (up to
// the settings' shared_bytes per group), its curve made before the passes and its likelihood of
// the group's logit for each spread factor computed block by block as the events first ask for
// it. Any thread may fill a block; the one that claims it (state 0 to 1) writes it and marks it
// done (2), the others compute their own copy meanwhile, so every value read is the one
// runToGroup gives.
struct KeptRuns {
    size_t events = 0;
    std::vector<int> id;          // id[run * events + event]: the run's kept evidence, or -1
    std::vector<RunCurve> curves;  // of each kept evidence
    bool filled = false;           // the bounds and values below are for the kernels of the passes
    std::vector<double> bounds;    // [(id * kFactors + f) * kBlocks + b]: runBlockBounds, factor f
    std::vector<double> values;    // [(id * kFactors + f) * kPoints + k]: runToGroup, factor f
    std::vector<std::atomic<unsigned char>> state;  // [(id * kFactors + f) * kBlocks + b] of values
};

// The exact inputs of a run's curve.
struct CurveKey {
    bool tx = false;
    int64_t n_long = 0, n_short = 0;
    uint64_t x = 0, y = 0, z = 0;  // the bits of e_long, e_short, dispersion; of tx_psi, tx_pairs
    bool operator<(const CurveKey& o) const {
        return std::tie(tx, n_long, n_short, x, y, z) < std::tie(o.tx, o.n_long, o.n_short, o.x, o.y, o.z);
    }
    bool operator==(const CurveKey& o) const {
        return std::tie(tx, n_long, n_short, x, y, z) == std::tie(o.tx, o.n_long, o.n_short, o.x, o.y, o.z);
    }
};

uint64_t bitsOf(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

CurveKey curveKey(const RunEvidence& ev) {
    CurveKey key;
    key.tx = ev.on_transcripts;
    if (key.tx) {
        key.x = bitsOf(ev.tx_psi);
        key.y = bitsOf(ev.tx_pairs);
    } else {
        key.n_long = ev.evidence.n_long;
        key.n_short = ev.evidence.n_short;
        key.x = bitsOf(ev.evidence.e_long);
        key.y = bitsOf(ev.evidence.e_short);
        key.z = bitsOf(ev.evidence.dispersion);
    }
    return key;
}

// What one kept evidence holds in memory, about.
constexpr size_t kKeptEntryBytes = sizeof(RunCurve) + kPoints * sizeof(double) +
                                   kFactors * (kPoints * sizeof(double) + kBlocks * (sizeof(double) + 1));

// Keeps the evidence shared by two runs of the group or more, the most shared first, and makes
// their curves.
void keepRuns(const GroupEvidence& g, size_t bytes, int threads, KeptRuns& kept) {
    const size_t n = g.events();
    kept.events = n;
    kept.id.assign(g.runs.size() * n, -1);
    kept.curves.clear();
    if (g.runs.size() * n > UINT32_MAX || bytes < kKeptEntryBytes) return;  // places in 32 bits
    // The places in id of the runs with evidence and their keys; the runs in the order of their
    // keys (then of their places).
    std::vector<uint32_t> place;
    std::vector<CurveKey> keys;
    for (size_t r = 0; r < g.runs.size(); ++r)
        for (size_t i = 0; i < n; ++i)
            if (g.at(i, r).known) {
                place.push_back(uint32_t(r * n + i));
                keys.push_back(curveKey(g.at(i, r)));
            }
    std::vector<uint32_t> order(place.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = uint32_t(i);
    std::sort(order.begin(), order.end(),
              [&](uint32_t x, uint32_t y) { return keys[x] < keys[y] || (keys[x] == keys[y] && x < y); });
    struct Shared {
        size_t from, count;  // in order
    };
    std::vector<Shared> shared;
    for (size_t i = 0; i < order.size();) {
        size_t j = i + 1;
        while (j < order.size() && keys[order[j]] == keys[order[i]]) ++j;
        if (j - i >= 2) shared.push_back({i, j - i});
        i = j;
    }
    std::stable_sort(shared.begin(), shared.end(), [](const Shared& x, const Shared& y) { return x.count > y.count; });
    const size_t most = std::min(shared.size(), bytes / kKeptEntryBytes);
    std::vector<const RunEvidence*> first(most);
    for (size_t e = 0; e < most; ++e) {
        for (size_t i = shared[e].from; i < shared[e].from + shared[e].count; ++i) kept.id[place[order[i]]] = int(e);
        const size_t at = place[order[shared[e].from]];
        first[e] = &g.at(at % n, at / n);
    }
    kept.curves.assign(most, RunCurve());
    std::vector<std::vector<double>> logs(size_t(threads > 1 ? threads : 1));
    forEach(most, threads, [&](int worker, size_t e) { runCurve(*first[e], kept.curves[e], logs[size_t(worker)]); });
}

// The runs of one group for one event, as curves, and their number of reads.
struct GroupRuns {
    std::vector<RunCurve> own;            // the curves of the runs whose evidence is not kept
    std::vector<const RunCurve*> curves;  // of each run with evidence
    std::vector<int> kept;                // of each run with evidence: its kept evidence, or -1
    int runs = 0;
    int64_t reads = 0;
};

void groupRuns(const GroupEvidence& g, size_t event, const KeptRuns* kept, GroupRuns& out, std::vector<double>& logs) {
    out.runs = 0;
    out.reads = 0;
    out.curves.clear();
    out.kept.clear();
    if (out.own.size() < g.runs.size()) out.own.resize(g.runs.size());  // never moved after
    size_t own = 0;
    for (size_t r = 0; r < g.runs.size(); ++r) {
        const RunEvidence& ev = g.at(event, r);
        if (!ev.known) continue;
        const int id = kept ? kept->id[r * kept->events + event] : -1;
        if (id >= 0) {
            out.curves.push_back(&kept->curves[size_t(id)]);
        } else {
            runCurve(ev, out.own[own], logs);
            out.curves.push_back(&out.own[own++]);
        }
        out.kept.push_back(kept && kept->filled ? id : -1);
        ++out.runs;
        // The effective pairs of a transcript estimate, to the nearest whole pair.
        out.reads += ev.on_transcripts ? int64_t(std::llround(ev.tx_pairs)) : ev.evidence.n_long + ev.evidence.n_short;
    }
}

// A group's likelihood below this share of its largest is left at 0: far below kNegligible of
// what any sum over its points holds.
constexpr double kLeftOut = 1e-18;

// An upper bound of the run's likelihood of the group's logit (runToGroup) over each block: over
// a block, each value of the run takes at most the largest cell as far from the middle as the
// block's nearest point, and the tails beyond the grid at most their value at the block's end.
QUILLON_LANES
void runBlockBounds(const RunCurve& run, const Kernel& kernel, double* bound) {
    const int n = run.hi - run.lo + 1;
    const double* v = run.values.data();
    const auto finish = [&](int b, const Four& s) {
        const int k0 = b * kBlock, k1 = std::min(k0 + kBlock, kPoints) - 1;
        double sum = (s[0] + s[1]) + (s[2] + s[3]);
        if (run.lo == 0) sum += v[0] * kernel.left[size_t(k0)];
        if (run.hi == kPoints - 1) sum += v[n - 1] * kernel.right[size_t(k1)];
        bound[b] = sum * (1 + 1e-9);  // above the rounding of the sum
    };
    // Four blocks at a time, sharing the loads of the run's values; the last values one by one
    // (into a zero-padded register).
    const int whole = n / 4 * 4;
    int b = 0;
    for (; b < kBlocks; b += 4) {
        const int m = std::min(4, kBlocks - b);
        const double* r0 = kernel.block_reach.data() + size_t(b) * kPoints + run.lo;
        const double* r1 = kernel.block_reach.data() + size_t(b + std::min(1, m - 1)) * kPoints + run.lo;
        const double* r2 = kernel.block_reach.data() + size_t(b + std::min(2, m - 1)) * kPoints + run.lo;
        const double* r3 = kernel.block_reach.data() + size_t(b + std::min(3, m - 1)) * kPoints + run.lo;
        Four a0 = {0, 0, 0, 0}, a1 = a0, a2 = a0, a3 = a0;
        for (int i = 0; i < whole; i += 4) {
            Four x, y0, y1, y2, y3;
            load4(x, v + i);
            load4(y0, r0 + i);
            load4(y1, r1 + i);
            load4(y2, r2 + i);
            load4(y3, r3 + i);
            a0 += x * y0;
            a1 += x * y1;
            a2 += x * y2;
            a3 += x * y3;
        }
        for (int i = whole; i < n; ++i) {
            a0[0] += v[i] * r0[i];
            a1[0] += v[i] * r1[i];
            a2[0] += v[i] * r2[i];
            a3[0] += v[i] * r3[i];
        }
        finish(b, a0);
        if (m > 1) finish(b + 1, a1);
        if (m > 2) finish(b + 2, a2);
        if (m > 3) finish(b + 3, a3);
    }
}

// The block bounds of every kept evidence for the kernels of the passes, and room for its values.
void fillKept(const Kernel* kernels, int threads, KeptRuns& kept) {
    const size_t m = kept.curves.size();
    kept.bounds.assign(m * kFactors * kBlocks, 0.0);
    kept.values.assign(m * kFactors * kPoints, 0.0);
    kept.state = std::vector<std::atomic<unsigned char>>(m * kFactors * kBlocks);
    forEach(m, threads, [&](int, size_t e) {
        for (int f = 0; f < kFactors; ++f)
            runBlockBounds(kept.curves[e], kernels[f], kept.bounds.data() + (e * kFactors + size_t(f)) * kBlocks);
    });
    kept.filled = true;
}

// Run r's likelihood of the group's logit (runToGroup) at the points of block b, from the block's
// first point: its kept values for the kernel of spread factor f where it has them (computed
// first if no thread has yet), else computed into scratch.
const double* blockValues(const GroupRuns& runs, int r, const Kernel& kernel, KeptRuns* kept, int f, int b,
                          double* scratch) {
    const RunCurve& curve = *runs.curves[size_t(r)];
    const int k0 = b * kBlock, k1 = std::min(k0 + kBlock, kPoints);
    const int id = kept ? runs.kept[size_t(r)] : -1;
    if (id >= 0) {
        const size_t row = size_t(id) * kFactors + size_t(f);
        double* values = kept->values.data() + row * kPoints;
        std::atomic<unsigned char>& state = kept->state[row * kBlocks + size_t(b)];
        unsigned char now = state.load(std::memory_order_acquire);
        if (now == 0 && state.compare_exchange_strong(now, 1, std::memory_order_acquire)) {
            runToGroup(curve, kernel, values, k0, k1);
            state.store(2, std::memory_order_release);
            now = 2;
        }
        if (now == 2) return values + k0;
        // Another thread is filling the block: a copy of our own meanwhile.
    }
    runToGroup(curve, kernel, scratch, k0, k1);
    return scratch + k0;
}

// The largest of n values, none NaN: four at a time, the largest of the same values.
inline double largestOf(const double* v, int n) {
    Four most = {v[0], v[0], v[0], v[0]};
    int k = 0;
    for (; k + 4 <= n; k += 4) {
        Four x;
        load4(x, v + k);
        most = most < x ? x : most;
    }
    double top = std::max(std::max(most[0], most[1]), std::max(most[2], most[3]));
    for (; k < n; ++k) top = std::max(top, v[k]);
    return top;
}

// v[0, n) times the factor, four at a time.
inline void scaleBy(double factor, double* v, int n) {
    const Four f4 = {factor, factor, factor, factor};
    int k = 0;
    for (; k + 4 <= n; k += 4) {
        Four x;
        load4(x, v + k);
        store4(v + k, x * f4);
    }
    for (; k < n; ++k) v[k] *= factor;
}

// What the product of a group's runs takes from their bounds, for one spread factor.
struct ProductPlan {
    double bound_product[kBlocks];  // the products of the runs' bounds, each run's divided by its largest
    double bound_scale = 0;         // the product of the runs' largest bounds
    bool keep[kBlocks];             // the blocks whose bound reaches kLeftOut of the values at the best
    int best = 0;                   // the block of the largest bound
    double lower = 0;               // the largest product at the best block: at most the largest anywhere
    std::vector<double> at_best;    // at_best[r * kBlock + i]: run r's value at the best block's point i
};

// The products of the runs' bounds of each block and of their values at the block of the largest
// bound, each run's divided by its largest bound, so that many runs do not underflow (a block
// that still does lies far below kLeftOut of the largest); the blocks kept are those whose bound
// reaches kLeftOut of the largest of those values.
QUILLON_LANES
void planProduct(const GroupRuns& runs, const Kernel& kernel, KeptRuns* kept, int f, ProductPlan& plan,
                 std::vector<double>& bounds, std::vector<double>& one) {
    one.resize(kPoints);
    bounds.resize(size_t(runs.runs) * (kBlocks + 1));
    double* unit = bounds.data() + size_t(runs.runs) * kBlocks;  // of each run
    std::fill(plan.bound_product, plan.bound_product + kBlocks, 1.0);
    plan.bound_scale = 1;
    for (int r = 0; r < runs.runs; ++r) {
        const double* bound = bounds.data() + size_t(r) * kBlocks;
        if (kept && runs.kept[size_t(r)] >= 0)
            bound = kept->bounds.data() + (size_t(runs.kept[size_t(r)]) * kFactors + size_t(f)) * kBlocks;
        else
            runBlockBounds(*runs.curves[size_t(r)], kernel, bounds.data() + size_t(r) * kBlocks);
        const double largest = *std::max_element(bound, bound + kBlocks);
        unit[r] = 1 / largest;
        plan.bound_scale *= largest;
        for (int b = 0; b < kBlocks; ++b) plan.bound_product[b] *= bound[b] * unit[r];
    }
    plan.best = int(std::max_element(plan.bound_product, plan.bound_product + kBlocks) - plan.bound_product);
    const int b0 = plan.best * kBlock, b1 = std::min(b0 + kBlock, kPoints);
    double at_best[kBlock], product[kBlock];
    std::fill(at_best, at_best + kBlock, 1.0);
    std::fill(product, product + kBlock, 1.0);
    plan.at_best.resize(size_t(runs.runs) * kBlock);
    for (int r = 0; r < runs.runs; ++r) {
        const double* v = blockValues(runs, r, kernel, kept, f, plan.best, one.data());
        std::copy(v, v + (b1 - b0), plan.at_best.begin() + r * kBlock);
        for (int i = 0; i < b1 - b0; ++i) {
            at_best[i] *= v[i] * unit[r];
            product[i] *= v[i];  // as productOver takes it
        }
    }
    const double largest = *std::max_element(at_best, at_best + (b1 - b0));  // at most the largest value
    for (int b = 0; b < kBlocks; ++b) plan.keep[b] = plan.bound_product[b] >= largest * kLeftOut;
    plan.lower = *std::max_element(product, product + (b1 - b0));
}

// The group's likelihood of its logit at the blocks marked `compute` (the others 0): the product
// of its runs', as values times e^scale (scale the log of a common factor, so that many runs do
// not underflow). Returns whether it was scaled.
QUILLON_LANES
bool productOver(const GroupRuns& runs, const Kernel& kernel, KeptRuns* kept, int f, const ProductPlan& plan,
                 const bool* compute, std::vector<double>& out, std::vector<double>& one, double& scale) {
    one.resize(kPoints);
    out.assign(kPoints, 0.0);
    bool any = false;
    for (int b = 0; b < kBlocks; ++b)
        if (compute[b]) {
            std::fill(out.begin() + b * kBlock, out.begin() + std::min((b + 1) * kBlock, kPoints), 1.0);
            any = true;
        }
    scale = 0;
    if (!any) return false;
    bool scaled = false;
    for (int r = 0; r < runs.runs; ++r) {
        double top = 0;
        for (int b = 0; b < kBlocks; ++b) {
            if (!compute[b]) continue;
            const int from = b * kBlock, to = std::min(from + kBlock, kPoints);
            // The best block's values are the plan's.
            const double* v = b == plan.best ? plan.at_best.data() + r * kBlock
                                             : blockValues(runs, r, kernel, kept, f, b, one.data());
            // Four at a time where the block is whole: the largest of the same values.
            int k = from;
            Four most = {top, top, top, top};
            for (; k + 4 <= to; k += 4) {
                Four x, y;
                load4(x, out.data() + k);
                load4(y, v + (k - from));
                x *= y;
                store4(out.data() + k, x);
                most = most < x ? x : most;
            }
            top = std::max(std::max(most[0], most[1]), std::max(most[2], most[3]));
            for (; k < to; ++k) top = std::max(top, out[size_t(k)] *= v[k - from]);
        }
        if (top < 1e-100) {
            for (double& v : out) v /= top;
            scale += std::log(top);
            scaled = true;
        }
    }
    return scaled;
}

// The group's likelihood of its logit at every grid point: the product of its runs', as values
// times e^scale. Only the blocks whose bound reaches kLeftOut of the values of the block of the
// largest bound are computed; the others, certainly below kLeftOut of the largest value, are left
// at 0.
void groupProduct(const GroupRuns& runs, const Kernel& kernel, ProductPlan& plan, std::vector<double>& out,
                  std::vector<double>& one, std::vector<double>& bounds, double& scale) {
    planProduct(runs, kernel, nullptr, 0, plan, bounds, one);
    productOver(runs, kernel, nullptr, 0, plan, plan.keep, out, one, scale);
}

// The log of the group's likelihood weighted by the flat prior of its ratio.
double logMarginal(const std::vector<double>& values, double scale) {
    const std::vector<double>& flat = flatWeights();
    double sum = 0;
    for (int k = 0; k < kPoints; ++k) sum += flat[size_t(k)] * values[size_t(k)];
    return scale + std::log(sum);
}

// A group's likelihood of its logit for each spread factor, on one scale for all factors (the
// largest value 1), padded on both sides with the values at the grid's edges (a logit beyond the
// grid has the likelihood of its edge), and the stretch where it is not negligible.
struct GroupCurves {
    std::vector<double> padded[kFactors];  // padded[f][k + kPad]
    int lo[kFactors], hi[kFactors];        // in grid points, from -kPad to kPoints - 1 + kPad
    double scale = 0;                      // the log of the common factor
    ProductPlan plans[kFactors];
};

// The group's curves. With `every` all the points that the bounds keep are computed (the sums
// over all of them take even the least); else only those that may be part of a stretch where a
// curve is not negligible, which is all that the sums over the two groups' ratios read: a block
// whose bound is below kNegligible of the largest value at the best blocks is certainly
// negligible, and the blocks outside the first and last that may not be are left at 0. A curve
// with no point that is not negligible has for its stretch its last point, which is then
// computed as well (with the rest of the curve, as with `every`).
QUILLON_LANES
void groupCurves(const GroupRuns& runs, const Kernel* kernels, KeptRuns* kept, bool every, GroupCurves& out,
                 std::vector<double>& product, std::vector<double>& one, std::vector<double>& bounds,
                 double negligible = kNegligible) {
    double lower = 0;
    for (int f = 0; f < kFactors; ++f) {
        planProduct(runs, kernels[f], kept, f, out.plans[f], bounds, one);
        lower = std::max(lower, out.plans[f].lower);
    }
    double scales[kFactors], top = kNegInf;
    bool all[kFactors];  // the curve has every point that the bounds keep
    const auto pad = [&](int f) {
        std::vector<double>& p = out.padded[f];
        p.resize(size_t(kPoints + 2 * kPad));
        for (int i = 0; i < kPad; ++i) {
            p[size_t(i)] = product[0];
            p[size_t(kPad + kPoints + i)] = product[kPoints - 1];
        }
        std::copy(product.begin(), product.end(), p.begin() + kPad);
    };
    for (int f = 0; f < kFactors; ++f) {
        const ProductPlan& plan = out.plans[f];
        bool compute[kBlocks];
        std::copy(plan.keep, plan.keep + kBlocks, compute);
        all[f] = true;
        if (!every && lower > 0 && plan.bound_scale > 1e-280 && plan.bound_scale < 1e280) {
            // Below `level` the product of the bounds, and so every value of the block, is below
            // `negligible` of the largest value (with room for the rounding of the products).
            const double level = negligible * (1 - 1e-6) * lower / plan.bound_scale;
            int first = -1, last = -1;
            for (int b = 0; b < kBlocks; ++b)
                if (plan.keep[b] && !(plan.bound_product[b] < level)) {
                    if (first < 0) first = b;
                    last = b;
                }
            for (int b = 0; b < kBlocks; ++b) {
                compute[b] = plan.keep[b] && first >= 0 && b >= first && b <= last;
                all[f] = all[f] && compute[b] == plan.keep[b];
            }
        }
        // Scaled, the product is the same on the points computed as on all of them only when
        // neither was scaled: the product of all is taken then.
        if (productOver(runs, kernels[f], kept, f, plan, compute, product, one, scales[f]) && !all[f]) {
            productOver(runs, kernels[f], kept, f, plan, plan.keep, product, one, scales[f]);
            all[f] = true;
        }
        pad(f);
        top = std::max(top, scales[f] + std::log(largestOf(product.data(), kPoints)));
    }
    out.scale = top;
    for (int f = 0; f < kFactors; ++f) {
        std::vector<double>& p = out.padded[f];
        int lo = 0, hi = 0;
        for (int again = 0; again < 2; ++again) {
            scaleBy(std::exp(scales[f] - top), p.data(), int(p.size()));
            lo = 0, hi = int(p.size()) - 1;
            while (lo < hi && p[size_t(lo)] < negligible) ++lo;
            while (hi > lo && p[size_t(hi)] < negligible) --hi;
            if (all[f] || lo != int(p.size()) - 1 || p[size_t(lo)] >= negligible) break;
            productOver(runs, kernels[f], kept, f, out.plans[f], out.plans[f].keep, product, one, scales[f]);
            all[f] = true;
            pad(f);
        }
        out.lo[f] = lo - kPad;
        out.hi[f] = hi - kPad;
    }
}

// The grid points k of the mean logit at which, for the shift h, both groups' curves are not
// negligible: group a at k - h, group b at k + h.
inline void overlap(const GroupCurves& a, const GroupCurves& b, int f, int h, int& from, int& to) {
    from = std::max({0, a.lo[f] + h, b.lo[f] - h});
    to = std::min({kPoints - 1, a.hi[f] + h, b.hi[f] - h});
}

// The marginal likelihood of each shift for one spread factor, on the events' scale: the mean
// logit flat in psi. Eight sums side by side (two registers of four where the processor has them).
QUILLON_LANES
void shiftLikelihoods(const GroupCurves& a, const GroupCurves& b, int f, const std::vector<int>& shifts,
                      double* out) {
    const std::vector<double>& flat = flatWeights();
    const double* pa = a.padded[f].data() + kPad;
    const double* pb = b.padded[f].data() + kPad;
    for (size_t j = 0; j < shifts.size(); ++j) {
        const int h = shifts[j];
        int from, to;
        overlap(a, b, f, h, from, to);
        Four s0 = {0, 0, 0, 0}, s1 = s0;
        int k = from;
        for (; k + 8 <= to + 1; k += 8) {
            Four w0, w1, x0, x1, y0, y1;
            load4(w0, flat.data() + k);
            load4(w1, flat.data() + k + 4);
            load4(x0, pa + k - h);
            load4(x1, pa + k + 4 - h);
            load4(y0, pb + k + h);
            load4(y1, pb + k + 4 + h);
            s0 += w0 * x0 * y0;
            s1 += w1 * x1 * y1;
        }
        double rest = 0;
        for (; k <= to; ++k) rest += flat[size_t(k)] * pa[k - h] * pb[k + h];
        const Four t = s0 + s1;
        out[j] = ((t[0] + t[1]) + (t[2] + t[3])) + rest;
    }
}

// The half shifts, from -kMaxHalfShift to kMaxHalfShift.
std::vector<int> signedHalfShifts() {
    std::vector<int> out;
    for (int h = -kMaxHalfShift; h <= kMaxHalfShift; ++h) out.push_back(h);
    return out;
}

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
