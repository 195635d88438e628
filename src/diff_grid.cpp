#include "diff_grid.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>

#include "lanes.h"
#include "parallel.h"

namespace quillon::diffgrid {

using namespace diffmodel;

double logistic(double x) { return 1 / (1 + std::exp(-x)); }

const std::vector<double>& extendedPsi() {
    static const std::vector<double> table = [] {
        std::vector<double> t(size_t(kPoints + 2 * kMaxHalfShift));
        for (int i = 0; i < int(t.size()); ++i) t[size_t(i)] = logistic(gridLogit(i - kMaxHalfShift));
        return t;
    }();
    return table;
}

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

namespace {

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
}  // namespace

QUILLON_LANES
void runToGroup(const RunCurve& run, const Kernel& kernel, double* out, int from, int to) {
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

namespace {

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
}  // namespace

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

namespace {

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
}  // namespace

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

namespace {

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
}  // namespace

namespace {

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
}  // namespace

void groupProduct(const GroupRuns& runs, const Kernel& kernel, ProductPlan& plan, std::vector<double>& out,
                  std::vector<double>& one, std::vector<double>& bounds, double& scale) {
    planProduct(runs, kernel, nullptr, 0, plan, bounds, one);
    productOver(runs, kernel, nullptr, 0, plan, plan.keep, out, one, scale);
}

double logMarginal(const std::vector<double>& values, double scale) {
    const std::vector<double>& flat = flatWeights();
    double sum = 0;
    for (int k = 0; k < kPoints; ++k) sum += flat[size_t(k)] * values[size_t(k)];
    return scale + std::log(sum);
}

QUILLON_LANES
void groupCurves(const GroupRuns& runs, const Kernel* kernels, KeptRuns* kept, bool every, GroupCurves& out,
                 std::vector<double>& product, std::vector<double>& one, std::vector<double>& bounds,
                 double negligible) {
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

std::vector<int> signedHalfShifts() {
    std::vector<int> out;
    for (int h = -kMaxHalfShift; h <= kMaxHalfShift; ++h) out.push_back(h);
    return out;
}

}  // namespace quillon::diffgrid
