// The posterior of quillon.estimate --psi against the code it replaced, kept here as the
// reference: the faster grid evaluation and interval search must print the same three numbers
// (%.6f, as the .psi file holds them) for every event of a large random sample of evidence, with
// and without a prior.
#include <gtest/gtest.h>

#include <math.h>  // lgamma_r

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "psi.h"

using namespace quillon;

namespace reference {

constexpr double kMass = 0.95;       // of the credible interval
constexpr double kWindowDrop = 50;   // the posterior is integrated where ln L is within this of its top
constexpr int kCells = 1000;         // cells of the integration grid over that window
constexpr int kPriorPoints = 1000;   // values of an IRM column that serve a prior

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

// The point of [lo, hi] where the single-peaked f drops to level, f(lo) and f(hi) on either side.
template <class F>
double bisect(F f, double lo, double hi, double level) {
    const bool rising = f(lo) < level;
    for (int i = 0; i < 64 && lo < hi; ++i) {
        const double mid = lo + (hi - lo) / 2;
        if (mid <= lo || mid >= hi) break;
        if ((f(mid) < level) == rising) lo = mid;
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
    double operator()(double psi) const {
        const double a = psi * ev.e_long, b = (1 - psi) * ev.e_short;
        if (ev.dispersion == 0)
            return xlogy(double(ev.n_long), a) + xlogy(double(ev.n_short), b) - xlogy(double(ev.n_long + ev.n_short), a + b);
        const double phi = a / (a + b), one_less = b / (a + b);  // 1 - phi without the cancellation
        return lnRising(ev.n_long, phi * k) + lnRising(ev.n_short, one_less * k) - whole;
    }
};

double topOf(const PsiEvidence& ev, const Likelihood& ll) {
    if (ev.dispersion == 0) {  // the two rates in the ratio psi : 1 - psi
        const double rl = double(ev.n_long) / ev.e_long, rs = double(ev.n_short) / ev.e_short;
        return rl / (rl + rs);
    }
    // The likelihood is concave in phi, which grows with psi: one peak.
    return goldenTop(ll, 0.0, 1.0);
}


PsiEstimate estimatePsi(const PsiEvidence& ev, const PsiPrior& prior) {
    PsiEstimate out;
    if (ev.n_long + ev.n_short == 0 || !(ev.e_long > 0) || !(ev.e_short > 0)) return out;
    const Likelihood ll(ev);
    const double top = topOf(ev, ll), ll_top = ll(top);
    // Outside the window the likelihood is below e^-50 of its top: no prior of an IRM file, whose
    // values are at least a millionth of their largest, gives it any weight.
    const double level = ll_top - kWindowDrop;
    const double lo = ll(0) >= level ? 0 : bisect(ll, 0, top, level);
    const double hi = ll(1) >= level ? 1 : bisect(ll, top, 1, level);

    std::vector<double> x;
    x.reserve(kCells + kPriorPoints + 2);
    for (int i = 0; i <= kCells; ++i) x.push_back(i == kCells ? hi : lo + (hi - lo) * i / kCells);
    const auto grid_end = x.end() - x.begin();
    if (prior.column)  // the kinks of the interpolated prior
        for (int i = int(std::ceil(lo * 1000)); i <= 999 && i / 1000.0 < hi; ++i)
            if (i / 1000.0 > lo) x.push_back(i / 1000.0);
    // Both parts are in order as made (the kinks always, the grid but for rounding at its last
    // point): merged, they give what sorting gives.
    if (std::is_sorted(x.begin(), x.begin() + grid_end)) std::inplace_merge(x.begin(), x.begin() + grid_end, x.end());
    else std::sort(x.begin(), x.end());
    x.erase(std::unique(x.begin(), x.end()), x.end());

    auto logPost = [&](double psi) {
        const double p = priorDensity(prior, psi);
        return p > 0 ? ll(psi) + std::log(p) : -INFINITY;
    };
    std::vector<double> f(x.size());
    size_t best = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        f[i] = logPost(x[i]);
        if (f[i] > f[best]) best = i;
    }
    if (!std::isfinite(f[best])) return out;  // a prior of 0 wherever the reads allow psi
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
    // rises, so c is found by bisection; the interval is the hull of that region.
    const size_t n = x.size();
    std::vector<double> w(n);
    for (size_t i = 0; i < n; ++i) w[i] = std::exp(f[i] - f_top);
    // The cells that can still hold mass above the levels tried: one with both densities below
    // a level adds nothing at any higher level, and the levels tried never fall below c_lo.
    std::vector<uint32_t> live;
    live.reserve(n);
    for (size_t i = 0; i + 1 < n; ++i) live.push_back(uint32_t(i));
    auto massAbove = [&](double c) {
        double m = 0;
        for (const uint32_t i : live) {
            const double w0 = w[i], w1 = w[i + 1], h = x[i + 1] - x[i];
            if (w0 >= c && w1 >= c) m += h * (w0 + w1) / 2;
            else if (w0 >= c) m += h * (w0 - c) / (w0 - w1) * (w0 + c) / 2;
            else if (w1 >= c) m += h * (w1 - c) / (w1 - w0) * (w1 + c) / 2;
        }
        return m;
    };
    const double total = massAbove(0);
    if (!(total > 0) || !std::isfinite(total)) return out;
    double c_lo = 0, c_hi = 1;
    for (int i = 0; i < 50; ++i) {  // to a level within 2^-50 of the top's density
        const double c = (c_lo + c_hi) / 2;
        if (massAbove(c) >= kMass * total) {
            c_lo = c;
            live.erase(std::remove_if(live.begin(), live.end(), [&](uint32_t k) { return !(w[k] >= c || w[k + 1] >= c); }),
                       live.end());
        } else {
            c_hi = c;
        }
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

}  // namespace reference

namespace {

std::string printed(const PsiEstimate& e) {
    if (!e.known) return "NA";
    char b[96];
    snprintf(b, sizeof b, "%.6f %.6f %.6f", e.psi, e.low, e.high);
    return b;
}

// Evidence as the read loop gives it: depths log-normal from none to thousands (a few far more),
// ratios spread on the logit scale, positions with three decimals, now and then no read at all on
// one form.
std::vector<PsiEvidence> randomEvidence(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> z(0, 1);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<PsiEvidence> out;
    for (size_t i = 0; i < n; ++i) {
        const double psi = 1 / (1 + std::exp(-2 * z(rng)));
        const int64_t depth = int64_t(std::exp(2.5 + 2 * z(rng)));
        PsiEvidence e;
        e.e_long = roundPositions(1 + 150 * u(rng));
        e.e_short = roundPositions(1 + 150 * u(rng));
        const double phi = psi * e.e_long / (psi * e.e_long + (1 - psi) * e.e_short);
        e.n_long = std::binomial_distribution<int64_t>(depth, u(rng) < 0.05 ? 1.0 : phi)(rng);
        e.n_short = depth - e.n_long;
        e.dispersion = u(rng) < 0.9 ? kDispersion : (u(rng) < 0.5 ? 0 : 0.2 * u(rng));
        out.push_back(e);
    }
    return out;
}

TEST(PsiReference, TheSameNumbersAsTheCodeBefore) {
    std::vector<double> beta(1000), gap(1000, 1.0), rough(1000);
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(0, 1);
    for (int i = 0; i < 1000; ++i) {
        const double x = std::fmin(std::fmax(i * 0.001, 0.0005), 0.9995);
        beta[size_t(i)] = std::fmax(6.0 * x * x * (1 - x), 1e-6);
        rough[size_t(i)] = 1e-6 + u(rng);
    }
    for (int i = 300; i < 700; ++i) gap[size_t(i)] = 1e-6;
    const std::vector<double>* priors[] = {nullptr, &beta, &gap, &rough};
    const std::vector<PsiEvidence> evidence = randomEvidence(6000, 11);
    size_t differ = 0, known = 0;
    for (size_t i = 0; i < evidence.size(); ++i) {
        const PsiPrior prior{priors[i % 4]};
        const std::string want = printed(reference::estimatePsi(evidence[i], prior));
        const std::string got = printed(estimatePsi(evidence[i], prior));
        known += want != "NA";
        if (got != want && ++differ <= 5)
            ADD_FAILURE() << "event " << i << " (" << evidence[i].n_long << ", " << evidence[i].n_short << ", "
                          << evidence[i].e_long << ", " << evidence[i].e_short << ", " << evidence[i].dispersion
                          << ", prior " << i % 4 << "): " << got << " against " << want;
    }
    EXPECT_EQ(differ, 0u);
    EXPECT_GT(known, evidence.size() * 8 / 10);
}

}  // namespace
