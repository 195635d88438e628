#include "psi_model.h"

#include <math.h>  // lgamma_r

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

namespace quillon {

namespace {

constexpr double kMass = 0.95;       // of the credible interval
constexpr double kWindowDrop = 50;   // the posterior is integrated where ln L is within this of its top
constexpr int kCells = 1000;         // cells of the integration grid over that window

// x ln y, 0 when x is 0 (so that psi = 0 or 1 is no NaN for a count of 0).
double xlogy(double x, double y) { return x == 0 ? 0 : x * std::log(y); }

// ln Gamma(x) for x > 0. lgamma_r rather than lgamma, which also stores the sign of Gamma in a
// global variable: the likelihood is evaluated on several threads at once (quillon.diff), and
// lgamma_r gives the same values without touching it.
double lnGamma(double x) {
    int sign = 0;
    return lgamma_r(x, &sign);
}

// ln Gamma(n + a) - ln Gamma(a): 0 for n = 0, minus infinity for a = 0 < n.
double lnRising(int64_t n, double a) {
    if (n == 0) return 0;
    if (!(a > 0)) return -INFINITY;
    return lnGamma(double(n) + a) - lnGamma(a);
}

// ln Gamma(n + a) - ln Gamma(a) as the log of the product a (a + 1) ... (a + n - 1), for the
// few reads of most events: one log and n products in two chains in place of two lnGamma, and
// no less accurate (the rounding of n products against that of two large lnGamma). Many reads,
// or an a so large or small that the product could leave the range of a double, take lnRising.
constexpr int64_t kProductReads = 32;
bool productFits(int64_t n, double a) { return n <= kProductReads && a <= 1e6 && a >= 1e-200; }
// The product itself, for n >= 1 and a that productFits: at most about 1e192.
double risingProduct(int64_t n, double a) {
    double p0 = a, p1 = n > 1 ? a + 1 : 1;
    for (int64_t i = 2; i + 1 < n; i += 2) {
        p0 *= a + double(i);
        p1 *= a + double(i + 1);
    }
    if (n > 2 && n % 2 == 1) p0 *= a + double(n - 1);
    return p0 * p1;
}
double lnRisingFew(int64_t n, double a) {
    if (n == 0) return 0;
    if (!(a > 0)) return -INFINITY;
    if (!productFits(n, a)) return lnRising(n, a);
    return std::log(risingProduct(n, a));
}

// The point of [lo, hi] where the single-peaked f drops to a level, given as below(x), whether
// f(x) is below it; f(lo) and f(hi) on either side.
template <class Below>
double bisectBelow(Below below, double lo, double hi) {
    const bool rising = below(lo);
    for (int i = 0; i < 64 && lo < hi; ++i) {
        const double mid = lo + (hi - lo) / 2;
        if (mid <= lo || mid >= hi) break;
        if (below(mid) == rising) lo = mid;
        else hi = mid;
    }
    return lo + (hi - lo) / 2;
}

// The largest f on [lo, hi] for f single-peaked there, by golden-section search; the ends count.
template <class F>
double goldenTop(F f, double lo, double hi) {
    const double r = (std::sqrt(5.0) - 1) / 2;
    double a = lo, b = hi, c = b - r * (b - a), d = a + r * (b - a);
    double fc = f(c), fd = f(d);
    for (int i = 0; i < 100 && b - a > 1e-15; ++i) {
        if (fc >= fd) {
            b = d, d = c, fd = fc;
            c = b - r * (b - a), fc = f(c);
        } else {
            a = c, c = d, fc = fd;
            d = a + r * (b - a), fd = f(d);
        }
    }
    double best = c, fbest = fc;
    for (double x : {a, b, d, lo, hi}) {
        const double fx = f(x);
        if (fx > fbest) best = x, fbest = fx;
    }
    return best;
}

// The log-likelihood of an event, evaluated at many psi: the term that does not depend on psi is
// computed once, which gives every value to the bit as psiLogLikelihood computes it.
struct Likelihood {
    const PsiEvidence& ev;
    double k = 0, whole = 0;  // 1 / rho - 1, and the last term of the beta-binomial
    explicit Likelihood(const PsiEvidence& e) : ev(e) {
        if (ev.dispersion == 0) return;
        k = 1 / ev.dispersion - 1;
        whole = lnRising(ev.n_long + ev.n_short, k);
    }
    explicit Likelihood(const PsiLikelihoodTerms& t) : ev(t.ev), k(t.k), whole(t.whole) {}
    double operator()(double psi) const {
        const double a = psi * ev.e_long, b = (1 - psi) * ev.e_short;
        if (ev.dispersion == 0)
            return xlogy(double(ev.n_long), a) + xlogy(double(ev.n_short), b) - xlogy(double(ev.n_long + ev.n_short), a + b);
        const double phi = a / (a + b), one_less = b / (a + b);  // 1 - phi without the cancellation
        return lnRising(ev.n_long, phi * k) + lnRising(ev.n_short, one_less * k) - whole;
    }
    // The same value by the product form where the counts are few (to the last bits or so): for
    // the thousand points of the posterior's grid, where no search hangs on the last bits.
    double atGridPoint(double psi) const {
        if (ev.dispersion == 0) return (*this)(psi);
        const double a = psi * ev.e_long, b = (1 - psi) * ev.e_short;
        const double phi = a / (a + b), one_less = b / (a + b);
        return lnRisingFew(ev.n_long, phi * k) + lnRisingFew(ev.n_short, one_less * k) - whole;
    }
    // The terms of atGridPoint(psi, density) that do not depend on the density: kNoValue (minus
    // infinity), kProduct with the product of both rising factorials where both fit, or kOther
    // (the value is atGridPoint(psi) and the density's log).
    enum Terms { kNoValue, kProduct, kOther };
    Terms termsAt(double psi, double& product) const {
        if (ev.dispersion == 0) return kOther;
        const double a = psi * ev.e_long, b = (1 - psi) * ev.e_short;
        const double phi = a / (a + b), one_less = b / (a + b);
        const double al = phi * k, as = one_less * k;
        if ((ev.n_long > 0 && !(al > 0)) || (ev.n_short > 0 && !(as > 0))) return kNoValue;
        if (!(ev.n_long == 0 || productFits(ev.n_long, al)) || !(ev.n_short == 0 || productFits(ev.n_short, as))) return kOther;
        product = (ev.n_long > 0 ? risingProduct(ev.n_long, al) : 1) * (ev.n_short > 0 ? risingProduct(ev.n_short, as) : 1);
        return kProduct;
    }
    // atGridPoint(psi) + ln density from those terms, with one log for both rising factorials and
    // the density where their product stays well inside a double's range; other() gives
    // atGridPoint(psi).
    template <class Other>
    double fromTerms(Terms t, double product, double density, Other other) const {
        if (t == kNoValue) return -INFINITY;
        if (t == kProduct) {
            const double p = product * density;
            if (p > 1e-300 && p < 1e300) return std::log(p) - whole;
        }
        return other() + (density != 1 ? std::log(density) : 0);
    }
    // atGridPoint(psi) + ln density, as above: for the posterior's grid.
    double atGridPoint(double psi, double density) const {
        double product = 0;
        const Terms t = termsAt(psi, product);
        return fromTerms(t, product, density, [&] { return atGridPoint(psi); });
    }
};

// Whether a and b, both in [0, 1], print the same with kPsiDecimals decimals. Mostly told by
// the scaled values, which lie far from a rounding boundary; else by printing both.
bool samePrinted(double a, double b) {
    const double scale = 1e6, u = a * scale, v = b * scale;
    const double fu = u - std::floor(u), fv = v - std::floor(v);
    if (std::fabs(fu - 0.5) > 1e-4 && std::fabs(fv - 0.5) > 1e-4) return std::floor(u + 0.5) == std::floor(v + 0.5);
    char pa[32], pb[32];
    snprintf(pa, sizeof pa, "%.*f", kPsiDecimals, a);
    snprintf(pb, sizeof pb, "%.*f", kPsiDecimals, b);
    return std::strcmp(pa, pb) == 0;
}
static_assert(kPsiDecimals == 6, "samePrinted scales by 10^kPsiDecimals");

double topOf(const PsiEvidence& ev, const Likelihood& ll) {
    if (ev.dispersion == 0) {  // the two rates in the ratio psi : 1 - psi
        const double rl = double(ev.n_long) / ev.e_long, rs = double(ev.n_short) / ev.e_short;
        return rl / (rl + rs);
    }
    // The likelihood is concave in phi, which grows with psi: one peak.
    return goldenTop(ll, 0.0, 1.0);
}

}  // namespace

double psiLogLikelihood(const PsiEvidence& ev, double psi) { return Likelihood(ev)(psi); }

void addJunctionExcess(int64_t n12, int64_t n23, double e12, double e23, double dispersion, double& excess,
                       double& variance) {
    const double n = double(n12 + n23);
    if (!(e12 > 0 && e23 > 0) || n == 0) return;
    const double p = e12 / (e12 + e23);
    excess += double(n12) - n * p;
    variance += n * p * (1 - p) * (1 + (n - 1) * dispersion);
}

PsiLikelihoodTerms psiLikelihoodTerms(const PsiEvidence& ev) {
    const Likelihood ll(ev);
    PsiLikelihoodTerms t;
    t.ev = ev;
    t.k = ll.k;
    t.whole = ll.whole;
    return t;
}

double psiLogLikelihoodFew(const PsiLikelihoodTerms& terms, double psi) { return Likelihood(terms).atGridPoint(psi, 1); }

double likelihoodTop(const PsiEvidence& ev) { return topOf(ev, Likelihood(ev)); }

double priorDensity(const PsiPrior& prior, double psi) {
    if (!prior.column) return 1;
    const std::vector<double>& d = *prior.column;
    const double x = psi * 1000;
    if (x >= kPriorValues - 1) return d[kPriorValues - 1];
    if (x <= 0) return d[0];
    const int i = int(x);
    const double t = x - i;
    return d[size_t(i)] * (1 - t) + d[size_t(i) + 1] * t;
}

double roundPositions(double positions) { return std::round(positions * 1000) / 1000; }

namespace {

// The grid of a posterior and the likelihood's terms at its points, which every prior of the
// same evidence and the same grid shares.
struct GridTerms {
    std::vector<double> x;
    // The likelihood's terms at each point that do not depend on the prior (Likelihood::termsAt),
    // made when a posterior first asks for the point.
    std::vector<uint8_t> known;
    std::vector<Likelihood::Terms> terms;
    std::vector<double> product;
    std::vector<double> other;    // atGridPoint(x) where a point needs it, NaN until then
};

// The grid over [lo, hi]: kCells cells, and with a prior the kinks of its interpolation.
GridTerms gridTerms(double lo, double hi, bool with_prior) {
    GridTerms g;
    std::vector<double>& x = g.x;
    x.reserve(kCells + kPriorValues + 2);
    for (int i = 0; i <= kCells; ++i) x.push_back(i == kCells ? hi : lo + (hi - lo) * i / kCells);
    const auto grid_end = x.end() - x.begin();
    if (with_prior)  // the kinks of the interpolated prior
        for (int i = int(std::ceil(lo * 1000)); i <= 999 && i / 1000.0 < hi; ++i)
            if (i / 1000.0 > lo) x.push_back(i / 1000.0);
    // Both parts are in order as made (the kinks always, the grid but for rounding at its last
    // point): merged, they give what sorting gives.
    if (std::is_sorted(x.begin(), x.begin() + grid_end)) std::inplace_merge(x.begin(), x.begin() + grid_end, x.end());
    else std::sort(x.begin(), x.end());
    x.erase(std::unique(x.begin(), x.end()), x.end());

    g.known.assign(x.size(), 0);
    g.terms.assign(x.size(), Likelihood::kOther);
    g.product.assign(x.size(), 0);
    g.other.assign(x.size(), NAN);
    return g;
}

// Likelihood::atGridPoint(x[i], density) from the point's shared terms: the same operations on
// the same values.
double gridValue(const Likelihood& ll, GridTerms& g, size_t i, double density) {
    if (!g.known[i]) g.terms[i] = ll.termsAt(g.x[i], g.product[i]), g.known[i] = 1;
    return ll.fromTerms(g.terms[i], g.product[i], density, [&] {
        if (std::isnan(g.other[i])) g.other[i] = ll.atGridPoint(g.x[i]);
        return g.other[i];
    });
}

// Grid points whose posterior density is surely below e^-kTailDrop of its top are left out of the
// sums where that cannot change a decision of the level search (their mass is far below the
// margin of its steps); a search that comes near it is made again with every point.
constexpr double kTailDrop = 25;

// The largest prior density on [0, x] (before) or [x, 1] (after): the interpolation's largest
// value, at a knot between the one around x and the end.
double priorMax(const std::vector<double>& column, double x, bool after) {
    const size_t i = size_t(std::clamp(int(x * 1000), 0, kPriorValues - 1));
    const auto from = column.begin() + std::ptrdiff_t(after ? i : 0);
    const auto to = column.begin() + std::ptrdiff_t(after ? size_t(kPriorValues) : std::min(i + 2, size_t(kPriorValues)));
    return *std::max_element(from, to);
}

// The estimate with one prior, on the grid of the evidence's window. With skip_tails, the
// points in the tails are not evaluated; decided is false when that could change what is
// written, and the estimate is then to be made again without.
PsiEstimate posteriorOn(const Likelihood& ll, double top, GridTerms& g, const PsiPrior& prior, bool skip_tails,
                        bool& decided) {
    decided = true;
    PsiEstimate out;
    const std::vector<double>& x = g.x;
    auto logPost = [&](double psi) {
        const double p = priorDensity(prior, psi);
        return p > 0 ? ll(psi) + std::log(p) : -INFINITY;
    };
    const size_t n = x.size();
    std::vector<double> f(n, -INFINITY);
    // The points evaluated: [core_lo, core_hi]. From the likelihood's top outwards, until a
    // point whose likelihood, with the largest prior density beyond it, lies kTailDrop below
    // the best value yet: the likelihood only falls away from its top, so no point beyond can
    // come closer (the margin covers the rounding of the values).
    size_t core_lo = 0, core_hi = n - 1;
    double f_max = -INFINITY;
    const auto evaluate = [&](size_t i) {
        const double p = priorDensity(prior, x[i]);
        f[i] = p > 0 ? gridValue(ll, g, i, prior.column ? p : 1) : -INFINITY;
        f_max = std::max(f_max, f[i]);
    };
    if (!skip_tails) {
        for (size_t i = 0; i < n; ++i) evaluate(i);
    } else {
        const auto farBelow = [&](size_t i, bool after) {
            if (!std::isfinite(f[i]) || !(f[i] < f_max - kTailDrop)) return false;
            if (!prior.column) return f[i] + 1e-3 < f_max - kTailDrop;
            const double p = priorDensity(prior, x[i]);
            if (!(p > 0)) return false;
            return f[i] + std::log(priorMax(*prior.column, x[i], after) / p) + 1e-3 < f_max - kTailDrop;
        };
        // Eight points at a time, which do not wait for each other, then the last of them asked.
        constexpr size_t kStep = 8;
        const size_t at = std::min(size_t(std::lower_bound(x.begin(), x.end(), top) - x.begin()), n - 1);
        for (size_t i = at; i < n; i += kStep) {
            const size_t last = std::min(i + kStep, n) - 1;
            for (size_t k = i; k <= last; ++k) evaluate(k);
            if (farBelow(last, true)) {
                core_hi = last;
                break;
            }
        }
        for (size_t i = at; i > 0; i -= std::min(i, kStep)) {
            const size_t last = i - std::min(i, kStep);
            for (size_t k = i; k-- > last;) evaluate(k);
            if (farBelow(last, false)) {
                core_lo = last;
                break;
            }
        }
    }
    const bool skipped = core_lo > 0 || core_hi < n - 1;
    size_t best = 0;
    for (size_t i = 0; i < n; ++i)
        if (f[i] > f[best]) best = i;
    if (!std::isfinite(f[best])) return out;  // a prior of 0 wherever the reads allow psi
    // The searches below start from the best grid point and compare with its value, so those
    // near the top are evaluated as they are: the grid values differ from them in the last bits
    // only, far less than the margin.
    const double near = f[best] - 1e-9;
    best = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        if (f[i] >= near) f[i] = logPost(x[i]);
        if (f[i] > f[best]) best = i;
    }
    if (prior.column) {
        const double a = x[best > 0 ? best - 1 : 0], b = x[best + 1 < x.size() ? best + 1 : best];
        out.psi = goldenTop(logPost, a, b);
        if (logPost(out.psi) < f[best]) out.psi = x[best];
    } else {
        out.psi = top;
    }
    const double f_top = std::max(f[best], logPost(out.psi));

    // The region of highest density: where the density, linear between grid points, is at
    // least the level c that leaves kMass of the posterior inside. The mass inside falls as c
    // rises, so c is found by bisection, to a level within 2^-50 of the top's density; the
    // interval is the hull of that region.
    std::vector<double> w(n, 0.0);
    for (size_t i = core_lo; i <= core_hi; ++i) w[i] = std::exp(f[i] - f_top);
    auto cellMass = [&](size_t i, double c) {
        const double w0 = w[i], w1 = w[i + 1], h = x[i + 1] - x[i];
        if (w0 >= c && w1 >= c) return h * (w0 + w1) / 2;
        if (w0 >= c) return h * (w0 - c) / (w0 - w1) * (w0 + c) / 2;
        if (w1 >= c) return h * (w1 - c) / (w1 - w0) * (w1 + c) / 2;
        return 0.0;
    };
    // The mass above c, summed in grid order over the cells that can hold any (a cell with both
    // densities below c adds nothing): each bisection step compares it with kMass of the total.
    std::vector<uint32_t> live;
    live.reserve(n);
    for (size_t i = 0; i + 1 < n; ++i) live.push_back(uint32_t(i));
    auto massAbove = [&](double c) {
        double m = 0;
        for (const uint32_t i : live) m += cellMass(i, c);
        return m;
    };
    const double total = massAbove(0);
    if (!(total > 0) || !std::isfinite(total)) return out;
    const double want = kMass * total;
    // Most steps are decided without that sum: the cells whose densities both lie above the
    // bracket [c_lo, c_hi] of the level add their whole mass at every level still tried, those
    // with both below it nothing, so the mass is `whole` plus the few cells across the bracket.
    // Summed in another order it differs from the grid-order sum by less than `slack` (n
    // roundings of at most the total each); only a step that close to kMass takes the sum.
    double slack = 2.5 * double(n) * std::numeric_limits<double>::epsilon() * total;
    // Without the tails, the total and the mass above any level over e^-kTailDrop lack at most
    // their mass (and that of the cells beside them): a step decided beyond that as well is
    // decided as with every point.
    const double tail_density = std::exp(-kTailDrop);
    if (skipped) slack += 4 * (x.back() - x.front()) * tail_density;
    std::vector<uint32_t> across = live;
    double whole = 0, c_lo = 0, c_hi = 1;
    bool stopped = false;
    // The interval's ends at a level c of the bracket, from the cells across it: the low end lies
    // in the first cell whose right density reaches c (its left one is below c, or it would not
    // be the first, and every such cell lies across the bracket), the high end in the last cell
    // whose left density does; the whole window's end where its density reaches c.
    struct Ends {
        double low, high;
        int64_t low_cell, high_cell;  // -1: the window's end
    };
    const auto endsAt = [&](double c, Ends& e) {
        e.low = x.front(), e.high = x.back(), e.low_cell = e.high_cell = -1;
        if (w.front() < c) {
            for (const uint32_t k : across)
                if (w[k + 1] >= c) {
                    e.low = x[k] + (x[k + 1] - x[k]) * (c - w[k]) / (w[k + 1] - w[k]);
                    e.low_cell = k;
                    break;
                }
            if (e.low_cell < 0) return false;
        }
        if (w.back() < c) {
            for (auto it = across.rbegin(); it != across.rend(); ++it)
                if (w[*it] >= c) {
                    e.high = x[*it] + (x[*it + 1] - x[*it]) * (w[*it] - c) / (w[*it] - w[*it + 1]);
                    e.high_cell = *it;
                    break;
                }
            if (e.high_cell < 0) return false;
        }
        return true;
    };
    for (int i = 0; i < 50; ++i) {
        const double c = (c_lo + c_hi) / 2;
        double m = whole;
        for (const uint32_t k : across) m += cellMass(k, c);
        bool inside;
        if (skipped && !(c > 2 * tail_density)) {
            decided = false;
            return out;
        }
        if (m - want > slack) {
            inside = true;
        } else if (want - m > slack) {
            inside = false;
        } else if (skipped) {
            decided = false;  // the sum in grid order needs every point
            return out;
        } else {
            live.erase(std::remove_if(live.begin(), live.end(), [&](uint32_t k) { return !(w[k] >= c_lo || w[k + 1] >= c_lo); }),
                       live.end());
            inside = massAbove(c) >= want;
        }
        (inside ? c_lo : c_hi) = c;
        size_t keep = 0;
        for (const uint32_t k : across) {
            const double lo = std::min(w[k], w[k + 1]), hi = std::max(w[k], w[k + 1]);
            if (lo >= c_hi) whole += cellMass(k, c_hi);
            else if (hi >= c_lo) across[keep++] = k;
        }
        across.resize(keep);
        // The level ends up in [c_lo, c_hi]. Where both ends of the interval lie in the same
        // cells at either bound of it, each end is a rounded interpolation that only grows (the
        // low end) or shrinks (the high end) with c, so every level left gives ends between those
        // at the bounds: when those print the same, so does the interval of the last step, and
        // the remaining steps (those within rounding of kMass take the whole sum) change nothing
        // that is written.
        if (across.size() <= 8) {
            Ends a, b;
            const auto inCore = [&](int64_t cell) {
                return cell < 0 || (size_t(cell) >= core_lo && size_t(cell) + 1 <= core_hi);
            };
            if (endsAt(c_lo, a) && endsAt(c_hi, b) && a.low_cell == b.low_cell && a.high_cell == b.high_cell &&
                inCore(a.low_cell) && inCore(a.high_cell) &&
                samePrinted(std::min(a.low, out.psi), std::min(b.low, out.psi)) &&
                samePrinted(std::max(a.high, out.psi), std::max(b.high, out.psi))) {
                stopped = true;
                break;
            }
        }
    }
    if (skipped && !stopped) {
        decided = false;
        return out;
    }
    const double c = c_lo;
    double low = x.front(), high = x.back();
    if (w.front() < c)
        for (size_t i = 0; i + 1 < n; ++i)
            if (w[i + 1] >= c) {
                low = x[i] + (x[i + 1] - x[i]) * (c - w[i]) / (w[i + 1] - w[i]);
                break;
            }
    if (w.back() < c)
        for (size_t i = n - 1; i > 0; --i)
            if (w[i - 1] >= c) {
                high = x[i - 1] + (x[i] - x[i - 1]) * (w[i - 1] - c) / (w[i - 1] - w[i]);
                break;
            }
    out.known = true;
    out.low = std::min(low, out.psi);
    out.high = std::max(high, out.psi);
    return out;
}

}  // namespace

std::vector<PsiEstimate> estimatePsiPriors(const PsiEvidence& ev, const std::vector<PsiPrior>& priors) {
    std::vector<PsiEstimate> out(priors.size());
    if (ev.n_long + ev.n_short == 0 || !(ev.e_long > 0) || !(ev.e_short > 0)) return out;
    const Likelihood ll(ev);
    const double top = topOf(ev, ll), ll_top = ll(top);
    // Outside the window the likelihood is below e^-50 of its top: no prior of an IRM file, whose
    // values are at least a millionth of their largest, gives it any weight.
    const double level = ll_top - kWindowDrop;
    // Whether ll(x) < level, from the grid's faster form (which differs from ll in the last bits
    // only) where it is clearly above or below, so that the window's searches take the same
    // steps as with ll at every point. The margin is far above the rounding of both forms: of
    // the level, and of the ln Gamma of ll, which are about (k + n) ln(k + n) each.
    const double size = ll.k + double(ev.n_long + ev.n_short);
    const double margin = 1e-8 + 1e-10 * std::fabs(level) + 1e-14 * size * std::log(size + 2);
    const auto below = [&](double x) {
        const double v = ll.atGridPoint(x);
        if (v < level - margin) return true;
        if (v > level + margin) return false;
        return ll(x) < level;
    };
    const double lo = ll(0) >= level ? 0 : bisectBelow(below, 0, top);
    const double hi = ll(1) >= level ? 1 : bisectBelow(below, top, 1);

    // The grid without a prior and the one with the kinks of any prior, each made once.
    GridTerms grids[2];
    bool made[2] = {false, false};
    for (size_t p = 0; p < priors.size(); ++p) {
        const int with_prior = priors[p].column ? 1 : 0;
        if (!made[with_prior]) grids[with_prior] = gridTerms(lo, hi, with_prior), made[with_prior] = true;
        bool decided = false;
        out[p] = posteriorOn(ll, top, grids[with_prior], priors[p], true, decided);
        if (!decided) out[p] = posteriorOn(ll, top, grids[with_prior], priors[p], false, decided);
    }
    return out;
}

PsiEstimate estimatePsi(const PsiEvidence& ev, const PsiPrior& prior) { return estimatePsiPriors(ev, {prior})[0]; }

}  // namespace quillon
