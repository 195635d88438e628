#include "eb_prior.h"

#include <algorithm>
#include <cmath>

#include "likelihood.h"
#include "likelihood_file.h"
#include "parallel.h"

namespace quillon {

namespace {

constexpr size_t kBlock = 512;  // events per block of work; blocks are summed in their order
constexpr int kCoarse = 25;     // the step of the first look at an event's likelihood

struct Grid {
    float psi[kGridPoints];
    int index[kGridPoints];
    Grid() { makeGrid(psi, index); }
};

const Grid& grid() {
    static const Grid g;
    return g;
}

// The smoothing step: each grid point's mass spread by a Gaussian kernel on the scale
// v = asin(sqrt(ratio)) and kept whole, reflected at both ends so that mass near 0 or 1 stays
// there. On that scale the likelihood of n reads has about the same width, 1 / (2 sqrt(n)), at
// every ratio, so a kernel of one width there smooths what the reads cannot tell apart alike
// everywhere: narrower on the ratio scale near 0 and 1, where events pile up against the bounds,
// than in the middle. The grid point g stands for the ratio (g + 0.5) / 1000 here, which keeps
// both ends alike.
struct Smoother {
    std::vector<double> weight;  // [from * kGridPoints + to]
};

Smoother makeSmoother(double bandwidth) {
    Smoother s;
    if (!(bandwidth > 0)) return s;
    s.weight.assign(size_t(kGridPoints) * kGridPoints, 0.0);
    const double top = 2 * std::asin(1.0);  // pi: v runs from 0 to pi / 2, mirrored at both
    std::vector<double> v(kGridPoints), dv(kGridPoints);
    for (int g = 0; g < kGridPoints; ++g) {
        const double x = (g + 0.5) / kGridPoints;
        v[size_t(g)] = std::asin(std::sqrt(x));
        dv[size_t(g)] = 0.5 / std::sqrt(x * (1 - x));  // the point's width on that scale, over the grid step
    }
    auto k = [&](double d) {
        const double z = d / bandwidth;
        return z * z > 64 ? 0.0 : std::exp(-0.5 * z * z);
    };
    for (int from = 0; from < kGridPoints; ++from) {
        double* row = s.weight.data() + size_t(from) * kGridPoints;
        double total = 0;
        const double a = v[size_t(from)];
        for (int to = 0; to < kGridPoints; ++to) {
            const double b = v[size_t(to)];
            total += row[to] = (k(b - a) + k(b + a) + k(top - b - a)) * dv[size_t(to)];
        }
        for (int to = 0; to < kGridPoints; ++to) row[to] /= total;
    }
    return s;
}

void smooth(const Smoother& s, std::vector<double>& mass) {
    if (s.weight.empty()) return;
    std::vector<double> out(kGridPoints, 0.0);
    for (int from = 0; from < kGridPoints; ++from) {
        const double m = mass[size_t(from)];
        if (m == 0) continue;
        const double* row = s.weight.data() + size_t(from) * kGridPoints;
        for (int to = 0; to < kGridPoints; ++to) out[size_t(to)] += m * row[to];
    }
    mass.swap(out);
}

// One E step over the selected events: each event's posterior over the grid added to acc, and
// the sum of the logarithms of their marginal likelihoods. Blocks of events are worked on by
// the threads and summed in block order, so that the sums do not depend on the thread count.
double eStep(const GridLikelihoods& rows, const std::vector<uint32_t>& select, const std::vector<double>& mass,
             int threads, std::vector<double>* acc) {
    const size_t n = select.size();
    const size_t blocks = (n + kBlock - 1) / kBlock;
    std::vector<double> block_acc(acc ? blocks * kGridPoints : 0), block_log(blocks);
    inOrder(
        blocks, threads,
        [&](int, size_t b) {
            double* sum = acc ? block_acc.data() + b * kGridPoints : nullptr;
            double log_sum = 0;
            for (size_t i = b * kBlock; i < std::min(n, (b + 1) * kBlock); ++i) {
                const uint32_t e = select[i];
                const uint32_t first = rows.first[e];
                const float* v = rows.values.data() + rows.begin[e];
                const size_t len = size_t(rows.begin[e + 1] - rows.begin[e]);
                double s = 0;
                for (size_t j = 0; j < len; ++j) s += mass[first + j] * double(v[j]);
                log_sum += std::log(s);
                if (sum && s > 0)
                    for (size_t j = 0; j < len; ++j) sum[first + j] += mass[first + j] * double(v[j]) / s;
            }
            block_log[b] = log_sum;
        },
        [&](size_t) {});
    double total = 0;
    for (size_t b = 0; b < blocks; ++b) {
        total += block_log[b];
        if (acc)
            for (int g = 0; g < kGridPoints; ++g) (*acc)[size_t(g)] += block_acc[b * kGridPoints + size_t(g)];
    }
    return total;
}

}  // namespace

namespace {

// One event's likelihood on the grid relative to its peak, from the first grid point kept to the
// last; false when it is not finite anywhere.
bool gridRow(const LikelihoodTerms& t, std::vector<float>& values, uint32_t& first) {
    const double cut = std::log(kLikelihoodCut);
    double ll[kGridPoints], coarse[kGridPoints / kCoarse + 1];
    // Every kCoarse-th point first: the likelihood has one peak, so beyond the first of them on
    // each side of the highest that lies more than the cut below it, every point does too, and
    // only the points between need evaluating. An event of many reads has a narrow peak and
    // hundreds of terms, and their logarithms are most of the time of a run.
    int from = 0, to = kGridPoints - 1;
    int best = -1;
    double top = -HUGE_VAL;
    bool all_numbers = true;
    for (int g = 0; g < kGridPoints; g += kCoarse) {
        const double v = coarse[g / kCoarse] = logLikelihoodAt(t, grid().psi[g]);
        if (std::isnan(v)) all_numbers = false;
        if (v > top) top = v, best = g / kCoarse;
    }
    if (all_numbers && best >= 0 && std::isfinite(top)) {
        for (int c = best; c >= 0; --c)
            if (!(coarse[c] - top > cut)) {
                from = c * kCoarse;
                break;
            }
        for (int c = best; c * kCoarse < kGridPoints; ++c)
            if (!(coarse[c] - top > cut)) {
                to = c * kCoarse;
                break;
            }
    }
    top = -HUGE_VAL;
    for (int g = 0; g < kGridPoints; ++g) {
        ll[g] = g >= from && g <= to ? logLikelihoodAt(t, grid().psi[g]) : -HUGE_VAL;
        if (ll[g] > top) top = ll[g];
    }
    if (!std::isfinite(top)) return false;
    int lo = 0, hi = kGridPoints - 1;
    while (!(ll[lo] - top > cut)) ++lo;
    while (!(ll[hi] - top > cut)) --hi;
    first = uint32_t(lo);
    values.clear();
    for (int g = lo; g <= hi; ++g) {
        const double r = ll[g] - top;
        values.push_back(r > cut ? float(std::exp(r)) : 0.0f);
    }
    return true;
}

constexpr size_t kReadBatch = 4096;  // lines read before their rows are made on the threads

}  // namespace

void readLikelihoods(InputFile& in, GridLikelihoods& rows, int threads) {
    std::vector<LikelihoodTerms> batch(kReadBatch);
    std::vector<int> column(kReadBatch);
    std::vector<std::vector<float>> values(kReadBatch);
    std::vector<uint32_t> first(kReadBatch);
    std::vector<char> usable(kReadBatch);
    for (bool more = true; more;) {
        size_t n = 0;
        while (n < kReadBatch && (more = nextLikelihoodLine(in, batch[n]))) {
            LikelihoodTerms& t = batch[n];
            ++rows.events;
            column[n] = priorColumn(t.name);
            if (column[n] < 0) {
                ++rows.other_type;
                continue;
            }
            if (t.on_long == 0 && t.on_short == 0 && t.mixed.empty()) {
                ++rows.no_reads;
                continue;
            }
            ++n;
        }
        inOrder(
            n, threads, [&](int, size_t i) { usable[i] = gridRow(batch[i], values[i], first[i]); },
            [&](size_t i) {
                if (!usable[i]) {
                    ++rows.unusable;
                    return;
                }
                rows.column.push_back(column[i]);
                rows.first.push_back(first[i]);
                rows.values.insert(rows.values.end(), values[i].begin(), values[i].end());
                rows.begin.push_back(rows.values.size());
            });
    }
}

std::vector<double> fitGridPrior(const GridLikelihoods& rows, const std::vector<uint32_t>& select_in,
                                 const EbSettings& settings, int* rounds) {
    std::vector<uint32_t> all;
    const std::vector<uint32_t>* select = &select_in;
    if (select_in.empty()) {
        all.resize(rows.size());
        for (size_t i = 0; i < all.size(); ++i) all[i] = uint32_t(i);
        select = &all;
    }
    std::vector<double> mass(kGridPoints, 1.0 / kGridPoints), acc(kGridPoints);
    if (select->empty()) return mass;
    const bool auto_width = settings.bandwidth < 0;
    const Smoother smoother = makeSmoother(auto_width ? autoWidth(rows, *select) : settings.bandwidth);
    const double min_gain = auto_width ? kAutoMinGain : settings.min_gain;
    std::vector<double> before(kGridPoints);
    double last = 0;  // the log marginal likelihood of the events under the mass of the round before
    int round = 0;
    for (; round < settings.max_rounds; ++round) {
        std::fill(acc.begin(), acc.end(), 0.0);
        const double marginal = eStep(rows, *select, mass, settings.threads, &acc);
        // The last round raised it by too little to tell: its mass is the fit.
        if (min_gain > 0 && round > 0 && marginal - last < min_gain) break;
        last = marginal;
        double total = 0;
        for (double a : acc) total += a;
        before.swap(mass);
        for (int g = 0; g < kGridPoints; ++g) mass[size_t(g)] = acc[size_t(g)] / total;
        smooth(smoother, mass);
        // The mass of no grid point moves by more than a share of the largest.
        double moved = 0, peak = 0;
        for (int g = 0; g < kGridPoints; ++g) {
            moved = std::max(moved, std::fabs(mass[size_t(g)] - before[size_t(g)]));
            peak = std::max(peak, mass[size_t(g)]);
        }
        if (moved <= settings.converged * peak) break;
    }
    if (rounds) *rounds = round + 1;
    return mass;
}

double meanLogMarginal(const GridLikelihoods& rows, const std::vector<uint32_t>& select,
                       const std::vector<double>& mass, int threads) {
    if (select.empty()) return 0;
    return eStep(rows, select, mass, threads, nullptr) / double(select.size());
}

namespace {

// The scale v = asin(sqrt(ratio)) at each grid point, and the width of the point's cell there.
struct SpreadScale {
    double v[kGridPoints], dv[kGridPoints];
    SpreadScale() {
        for (int g = 0; g < kGridPoints; ++g) v[g] = std::asin(std::sqrt(double(grid().psi[g])));
        for (int g = 0; g < kGridPoints; ++g) {
            const int lo = g > 0 ? g - 1 : g, hi = g + 1 < kGridPoints ? g + 1 : g;
            dv[g] = (v[hi] - v[lo]) / (hi - lo);
        }
    }
};

const SpreadScale& spreadScale() {
    static const SpreadScale s;
    return s;
}

}  // namespace

double likelihoodSpread(const GridLikelihoods& rows, uint32_t event) {
    const SpreadScale& sc = spreadScale();
    const uint32_t first = rows.first[event];
    const float* lik = rows.values.data() + rows.begin[event];
    const size_t len = size_t(rows.begin[event + 1] - rows.begin[event]);
    double w = 0, m = 0;
    for (size_t j = 0; j < len; ++j) {
        const double a = double(lik[j]) * sc.dv[first + j];
        w += a;
        m += a * sc.v[first + j];
    }
    m /= w;
    double var = 0;
    for (size_t j = 0; j < len; ++j) {
        const double d = sc.v[first + j] - m;
        var += double(lik[j]) * sc.dv[first + j] * d * d;
    }
    return std::sqrt(var / w);
}

double autoWidth(const GridLikelihoods& rows, const std::vector<uint32_t>& select) {
    if (select.empty()) return 0;
    std::vector<double> spread(select.size());
    for (size_t i = 0; i < select.size(); ++i) spread[i] = likelihoodSpread(rows, select[i]);
    const size_t mid = spread.size() / 2;
    std::nth_element(spread.begin(), spread.begin() + long(mid), spread.end());
    double median = spread[mid];
    if (spread.size() % 2 == 0) median = 0.5 * (median + *std::max_element(spread.begin(), spread.begin() + long(mid)));
    return kWidthPerSpread * median;
}

std::vector<double> irmColumn(const std::vector<double>& mass) {
    const Grid& gr = grid();
    std::vector<double> sum(kPriorPoints, 0.0);
    std::vector<int> points(kPriorPoints, 0);
    for (int g = 0; g < kGridPoints; ++g) {
        sum[size_t(gr.index[g])] += mass[size_t(g)];
        ++points[size_t(gr.index[g])];
    }
    std::vector<double> density(kPriorPoints, 0.0);
    for (int i = 0; i < kPriorPoints; ++i)
        if (points[size_t(i)] > 0) density[size_t(i)] = sum[size_t(i)] / points[size_t(i)];
    for (int i = 0; i < kPriorPoints; ++i)
        if (points[size_t(i)] == 0) {
            // An entry no grid point reads (0 and 88): its neighbours'.
            const double left = i > 0 ? density[size_t(i - 1)] : density[size_t(i + 1)];
            const double right = i + 1 < kPriorPoints ? density[size_t(i + 1)] : left;
            density[size_t(i)] = 0.5 * (left + right);
        }
    floorDensity(density);
    return density;
}

std::array<PriorColumn, kPriorTypes> learnPriorEB(const GridLikelihoods& rows, const PriorSettings& prior,
                                                  const EbSettings& settings) {
    if (rows.size() == 0)
        fail("%s", "no event of the runs has a read that tells its forms apart and a type with a column: nothing to "
                   "learn a prior from");
    std::array<std::vector<uint32_t>, kPriorTypes> of_type;
    for (size_t i = 0; i < rows.size(); ++i) of_type[size_t(rows.column[i])].push_back(uint32_t(i));
    std::array<PriorColumn, kPriorTypes> columns;
    std::vector<double> pooled;
    double pooled_width = 0;
    for (int k = 0; k < kPriorTypes; ++k) {
        PriorColumn& c = columns[size_t(k)];
        c.events = of_type[size_t(k)].size();
        EbSettings fit = settings;
        if (fit.bandwidth < 0) fit.min_gain = kAutoMinGain;
        if (c.events >= prior.min_events) {
            if (fit.bandwidth < 0) fit.bandwidth = autoWidth(rows, of_type[size_t(k)]);
            c.density = irmColumn(fitGridPrior(rows, of_type[size_t(k)], fit));
            c.bandwidth = fit.bandwidth;
            continue;
        }
        if (pooled.empty()) {
            std::vector<uint32_t> all(rows.size());
            for (size_t i = 0; i < all.size(); ++i) all[i] = uint32_t(i);
            if (fit.bandwidth < 0) fit.bandwidth = autoWidth(rows, all);
            pooled = irmColumn(fitGridPrior(rows, all, fit));
            pooled_width = fit.bandwidth;
        }
        c.density = pooled;
        c.bandwidth = pooled_width;
        c.pooled = true;
    }
    return columns;
}

}  // namespace quillon
