// The bound, and why it holds.
//
// Notation. x = phi_g, the single-precision phi of grid point g widened (the same value the
// exact evaluation uses), with x in [0, 1] and non-decreasing in g (checked). u = 2^-24, the
// unit roundoff of single precision; rounding a double d to single changes it by at most
// r(d) = u 2^floor(log2 |d|) when |d| >= 2^-126, and by at most 2^-150 below.
//
// 1. A pair term. Of a case with fragment factors f0/d0 (long form) and f1/d1 (short form),
//    taken as q0 = f0 / d0 and q1 = f1 / d1 computed in double (0 where the pair does not lie on
//    the form), the evaluation makes p = float((1-x)' f1 / d1 + x f0 / d0), where (1-x)' is the
//    single-precision 1 - x, within u of 1 - x. With q0, q1 >= 0 every rounding is relative and
//    the double roundings add at most 5 2^-53, so the double p is at most
//    pr(x) (1 + u) (1 + 2^-50) + 2^-1060, pr(x) = (1 - x) q1 + x q0, and rounding it to single
//    adds at most u of itself or 2^-150. Hence p <= (pr(x) + tau) (1 + 2u + 2^-49) with
//    tau = 2^-149, and the term y = ln p, with glibc's logarithm within 2^-52 |ln p| <= 2^-45 of
//    the real one, is at most ln(pr(x) + tau) + e1, e1 = 2^-22. A case whose pr stays below
//    2^-150 (f0 and f1 both 0, or far in the tail of the table) has p = 0, and its term -308, at
//    every grid point: it is kept exactly, as a constant. A case whose p may be 0 at some grid
//    points and not at others falls outside (its term would jump by some 200 there).
// 2. The single reads. P_long = float(x / nl), P_short = float((1-x)' / ns) and
//    P_both = float(float((1-x)' / ns) + float(x / nl)), with nl, ns > 0 the single-precision
//    numbers of start positions. Each P is checked to be at least 2^-125 over the grid (from
//    its values at the ends, see makeBound), so that each rounding is within u of its result,
//    or adds at most 2^-150, below 2^-25 of P: P is within 4u of its real affine function Pr(x)
//    (x / nl, (1 - x) / ns, or their sum), and count ln P <= count (ln Pr(x) + e2), e2 = 2^-21.
//    The double products and sums of the single-read part add at most 2^-50 T, T a bound of
//    sum count |ln P|. A count of 0 gives a zero, P being positive and finite.
// 3. The rounded sums. The log-likelihood is L_0 = float(t), t the single-read part in double,
//    then L_i = float(double(L_(i-1)) + y_i) for each pair i in file order. The double sum and
//    its rounding to single change the exact sum by at most 2^-53 A_i + r(A_i (1 + 2^-52)) when
//    A_i bounds |L_(i-1) + y_i| (and A_0 bounds |t|). With Y_c a bound of |y| over the grid for
//    each case, A_0 = T (1 + 2^-50) and A_i = A_(i-1) (1 + 2^-23) + 2^-149 + Y_(case of i) are
//    such bounds at every grid point at once, since |L_(i-1)| <= A_(i-1) (1 + u + 2^-52) +
//    2^-150. Summing, every grid point's log-likelihood is at most its exact-arithmetic sum
//    plus E = sum over i of (2^-53 A_i + r(A_i (1 + 2^-52))); and |LL| <= A_n (1 + 2^-22).
// 4. Together: LL_g <= U(phi_g) + C, where
//        U(x) = sum over cases c of w_c ln(pr_c(x) + tau) - 308 Z + sum of count ln Pr(x),
//    w_c the pairs of case c, Z the pairs of the constant cases, and
//        C = E + e1 (pairs not constant) + e2 (single reads) + 2^-50 T,
//    enlarged by 2^-20 of itself for the rounding of its own computation. U is a sum of
//    logarithms of positive affine functions of x: it is concave on [phi_0, phi_999].
// 5. Bounding U from one value. U(x0) and U'(x0) are computed, with bounds of their rounding.
//    Near x0, on the stretch to a point y, Taylor's formula gives U(x) = U(x0) + U'(x0) (x - x0)
//    + U''(z) (x - x0)^2 / 2 for some z on the stretch, and U'' is at most H(x0, y): each of its
//    terms is -A / g^2 with g a positive affine function, largest where g is (at an end of the
//    stretch). Beyond y, concavity gives U(x) <= U(t) + U'(t) (x - t) for any t in [y, x], with
//    U'(y) <= U'(x0) + H (y - x0); going outwards through samples t_1 < t_2 < ... of the
//    derivative, U(x) is at most U(y) plus the integral of the step function that takes, on each
//    stretch, the smallest upper bound of U' seen at its left end or before. Mirrored to the
//    left of x0. No logarithm is needed after U(x0); the bound also covers the rounding of its
//    own double arithmetic, 2^-40 of the magnitudes added.
// 6. Ruling out. A grid point g with U-bound + C below the exact LL of a grid point already
//    evaluated cannot be (or tie with) the best. With a prior, LLp_g = float(double(LL_g) +
//    ln prior_g) <= LL_g + ln prior_g + 2^-23.9 (|LL_g| + |ln prior_g|) + 2^-150, which
//    PriorColumn::upper and the magnitude of item 3 bound. Every grid point not ruled out for
//    either is evaluated exactly; the best of all is among them, the first of equal values too.
// 7. Without reads, with every P positive and finite (item 2), each term is a zero and LL is
//    zero at every grid point: the first grid point is the best, and LLp_g = float(ln prior_g),
//    whose first largest PriorColumn::first_best knows. Only these two are evaluated; every
//    other grid point is below them or equal and later.
//
// Events outside these facts (phi outside [0, 1] or decreasing, a negative, infinite or NaN
// fragment factor, a factor so large that p could overflow, a pair whose p is 0 at some grid
// points only, a single-read probability that is not a positive normal single, or a
// log-likelihood that could overflow) return false and are evaluated at every grid point.
#include "search.h"

#include <emmintrin.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace quillon {

namespace {

constexpr double kTau = 0x1p-149;
constexpr double kPairSlack = 0x1p-22;    // e1
constexpr double kSingleSlack = 0x1p-21;  // e2
constexpr double kNormal = 0x1p-125;      // twice the smallest normal single

// An upper bound of |ln x| for a positive finite x: with x in [2^e, 2^(e+1)), ln x lies in
// [e ln 2, (e + 1) ln 2); 0.69314718056 is above ln 2, and 2^-40 covers the last bits.
double absLogBound(double x) {
    uint64_t bits;
    memcpy(&bits, &x, sizeof bits);
    const int e = int(bits >> 52) - 1023;  // x is normal: it is at least 2^-150
    return 0.69314718056 * double(std::max(std::abs(e), std::abs(e + 1))) * (1 + 0x1p-40);
}

// r(a (1 + 2^-52)) of item 3: half a unit in the last place of single precision at the binade of
// a slightly enlarged a, or 2^-150 below the normal range.
double singleRounding(double a) {
    a *= 1 + 0x1p-51;
    if (!(a >= 0x1p-126)) return 0x1p-150;
    uint64_t bits;
    memcpy(&bits, &a, sizeof bits);
    bits &= 0x7ff0000000000000ull;  // 2^floor(log2 a)
    double p;
    memcpy(&p, &bits, sizeof p);
    return p * 0x1p-24;
}

// What the search knows of one event.
struct Bound {
    size_t m = 0;        // cases not constant
    size_t padded = 0;   // m made even, the length of SearchWork's arrays of them
    size_t cases = 0;    // all cases, the length of SearchWork's arrays of every case
    double zero = 0;     // pairs of the constant cases
    int64_t s = 0, l = 0, b = 0;
    double nl = 0, ns = 0;
    double all = 0;      // all pairs and single reads
    double C = 0;        // item 4
    double mag = 0;      // a bound of |LL| at every grid point
    bool none = false;   // no reads: item 7
};

struct Slope {
    double d, dd, err;  // U'(x), U''(x), a bound of the rounding of d
};

Slope slopeAt(const Bound& bd, const SearchWork& w, double x) {
    // Two cases at a time (the arrays are padded to an even length with a case of no pairs).
    const __m128d vx = _mm_set1_pd(x), vox = _mm_set1_pd(1 - x), tau = _mm_set1_pd(kTau), one = _mm_set1_pd(1.0);
    __m128d vd = _mm_setzero_pd(), vdd = _mm_setzero_pd(), vabs = _mm_setzero_pd();
    for (size_t c = 0; c < bd.padded; c += 2) {
        const __m128d den = _mm_add_pd(_mm_add_pd(_mm_mul_pd(vox, _mm_loadu_pd(&w.q1[c])), _mm_mul_pd(vx, _mm_loadu_pd(&w.q0[c]))), tau);
        const __m128d inv = _mm_div_pd(one, den);
        const __m128d at = _mm_mul_pd(_mm_loadu_pd(&w.a[c]), inv);  // w (q0 - q1) / den
        vd = _mm_add_pd(vd, at);
        vdd = _mm_sub_pd(vdd, _mm_mul_pd(at, _mm_mul_pd(_mm_loadu_pd(&w.k[c]), inv)));
        vabs = _mm_add_pd(vabs, _mm_mul_pd(_mm_loadu_pd(&w.b[c]), inv));  // w (q0 + q1) / den
    }
    double lanes[3][2];
    _mm_storeu_pd(lanes[0], vd);
    _mm_storeu_pd(lanes[1], vdd);
    _mm_storeu_pd(lanes[2], vabs);
    double d = lanes[0][0] + lanes[0][1], dd = lanes[1][0] + lanes[1][1], abs = lanes[2][0] + lanes[2][1];
    const double ox = 1 - x;
    if (bd.s > 0) {
        const double inv = 1 / ox;
        d -= double(bd.s) * inv;
        dd -= double(bd.s) * inv * inv;
        abs += double(bd.s) * inv;
    }
    if (bd.l > 0) {
        const double inv = 1 / x;
        d += double(bd.l) * inv;
        dd -= double(bd.l) * inv * inv;
        abs += double(bd.l) * inv;
    }
    if (bd.b > 0) {
        const double inv = 1 / (ox / bd.ns + x / bd.nl);
        const double t = (1 / bd.nl - 1 / bd.ns) * inv;
        d += double(bd.b) * t;
        dd -= double(bd.b) * t * t;
        abs += double(bd.b) * (1 / bd.nl + 1 / bd.ns) * inv;
    }
    // Each term within 2^-48 of itself (relative to the sum of the magnitudes of its parts),
    // and the sum of m + 3 terms, in any order, within (m + 3) 2^-53 of the sum of their
    // magnitudes.
    return Slope{d, dd, 0x1p-47 * double(bd.m + 8) * abs};
}

// At least U'' over the stretch between x and y: each term of U'' is -A / g^2 with g affine and
// positive, so it is at most -A / max(g(x), g(y))^2 on the stretch. The sum of these negative
// terms is made 2^-40 smaller in magnitude than computed, more than its rounding.
double curvatureBound(const Bound& bd, const SearchWork& w, double x, double y) {
    const __m128d vx = _mm_set1_pd(x), vox = _mm_set1_pd(1 - x), vy = _mm_set1_pd(y), voy = _mm_set1_pd(1 - y);
    const __m128d tau = _mm_set1_pd(kTau);
    __m128d sum = _mm_setzero_pd();
    for (size_t c = 0; c < bd.padded; c += 2) {
        const __m128d q0 = _mm_loadu_pd(&w.q0[c]), q1 = _mm_loadu_pd(&w.q1[c]);
        const __m128d gx = _mm_add_pd(_mm_add_pd(_mm_mul_pd(vox, q1), _mm_mul_pd(vx, q0)), tau);
        const __m128d gy = _mm_add_pd(_mm_add_pd(_mm_mul_pd(voy, q1), _mm_mul_pd(vy, q0)), tau);
        const __m128d t = _mm_div_pd(_mm_loadu_pd(&w.k[c]), _mm_max_pd(gx, gy));  // (q0 - q1) / max g
        sum = _mm_add_pd(sum, _mm_mul_pd(_mm_mul_pd(_mm_loadu_pd(&w.w[c]), t), t));
    }
    double lanes[2];
    _mm_storeu_pd(lanes, sum);
    double h = lanes[0] + lanes[1];
    auto single = [&](int64_t count, double k, double gx, double gy) {
        if (count == 0) return;
        const double t = k / std::max(gx, gy);
        h += double(count) * t * t;
    };
    single(bd.s, 1, 1 - x, 1 - y);
    single(bd.l, 1, x, y);
    single(bd.b, 1 / bd.nl - 1 / bd.ns, (1 - x) / bd.ns + x / bd.nl, (1 - y) / bd.ns + y / bd.nl);
    return -h * (1 - 0x1p-40);
}

// U(x) and a bound of its rounding.
double valueAt(const Bound& bd, const SearchWork& w, double x, double& err) {
    double v = -kZeroPenalty * bd.zero, abs = kZeroPenalty * bd.zero;
    const double ox = 1 - x;
    for (size_t c = 0; c < bd.m; ++c) {
        const double t = w.w[c] * std::log(ox * w.q1[c] + x * w.q0[c] + kTau);
        v += t;
        abs += std::fabs(t);
    }
    auto single = [&](int64_t count, double p) {
        if (count == 0) return;
        const double t = double(count) * std::log(p);
        v += t;
        abs += std::fabs(t);
    };
    single(bd.s, ox / bd.ns);
    single(bd.l, x / bd.nl);
    single(bd.b, ox / bd.ns + x / bd.nl);
    err = 0x1p-47 * (double(bd.m + 8) * abs + bd.all);
    return v;
}

// The range of single-read probability k (0 short, 1 long, 2 both) over the grid points
// [ga, gb] (see makeBound), enlarged by 2^-20.
void singleRange(const EventLikelihood& lk, int ga, int gb, int k, double& low, double& high) {
    float ends[2];
    for (int j = 0; j < 2; ++j) {
        const float phi = lk.phi(j == 0 ? ga : gb), om = 1.0f - phi;
        ends[j] = k == 0 ? om / lk.ns : k == 1 ? phi / lk.nl : om / lk.ns + phi / lk.nl;
    }
    low = std::min(double(ends[0]), double(ends[1])) * (1 - 0x1p-20);
    high = std::max(double(ends[0]), double(ends[1])) * (1 + 0x1p-20);
}

// C and the magnitude bound of items 3 and 4 for the grid points [ga, gb] of each range: the
// bounds of |y| are taken over their phi only, so that the range around the best, far from the
// ends of the grid, gets the smaller sums it has.
struct Range {
    int ga, gb;
    double C = 0, mag = 0;
};

bool roundingBounds(const EventLikelihood& lk, SearchWork& w, const Bound& bd, Range (&ranges)[2]) {
    const int64_t counts[3] = {bd.s, bd.l, bd.b};
    const size_t cases = bd.cases;
    double a[2], e[2];
    for (int r = 0; r < 2; ++r) {
        double t_abs = 0;
        for (int k = 0; k < 3; ++k) {
            if (counts[k] == 0) continue;
            double low, high;
            singleRange(lk, ranges[r].ga, ranges[r].gb, k, low, high);
            t_abs += double(counts[k]) * std::max(absLogBound(low), absLogBound(high));
        }
        ranges[r].C = 0x1p-50 * t_abs;
        // Each case's |y|: where p is a normal single its logarithm lies between those at the
        // ends (pr is affine); otherwise |ln p| is at most 103.3, and the constant's is 308.
        const double xa = lk.phi(ranges[r].ga), xb = lk.phi(ranges[r].gb);
        for (size_t c = 0; c < cases; ++c) {
            const double q0 = w.case_q0[c], q1 = w.case_q1[c];
            const double e0 = (1 - xa) * q1 + xa * q0, e1 = (1 - xb) * q1 + xb * q0;
            const double low = std::min(e0, e1) * (1 - 0x1p-20), high = std::max(e0, e1) * (1 + 0x1p-20);
            w.ymax[2 * c + size_t(r)] = low < kNormal ? kZeroPenalty : std::max(absLogBound(low), absLogBound(high));
        }
        a[r] = t_abs * (1 + 0x1p-50);
        e[r] = singleRounding(a[r]) + a[r] * 0x1p-53;
    }
    // Item 3: the rounding of the sums, pair after pair in file order, both ranges side by side.
    double a0 = a[0], a1 = a[1], e0 = e[0], e1 = e[1];
    for (uint32_t c : lk.pair_case) {
        a0 = a0 * (1 + 0x1p-23) + 0x1p-149 + w.ymax[2 * size_t(c)];
        a1 = a1 * (1 + 0x1p-23) + 0x1p-149 + w.ymax[2 * size_t(c) + 1];
        e0 += singleRounding(a0) + a0 * 0x1p-53;
        e1 += singleRounding(a1) + a1 * 0x1p-53;
    }
    a[0] = a0, a[1] = a1, e[0] = e0, e[1] = e1;
    for (int r = 0; r < 2; ++r) {
        if (!(a[r] <= 0x1p120)) return false;
        ranges[r].C = (e[r] + kPairSlack * (double(lk.pair_case.size()) - bd.zero) +
                       kSingleSlack * double(bd.s + bd.l + bd.b) + ranges[r].C) *
                      (1 + 0x1p-20);
        ranges[r].mag = a[r] * (1 + 0x1p-22) + 0x1p-149;
    }
    return true;
}

// The checks of items 1 to 3 and the constants of item 4; false when the event lies outside.
bool makeBound(const EventLikelihood& lk, SearchWork& w, Bound& bd) {
    bd.s = lk.short_only;
    bd.l = lk.long_only;
    bd.b = lk.both;
    bd.nl = double(lk.nl);
    bd.ns = double(lk.ns);
    const size_t n = lk.pair_case.size();
    if (!(bd.ns > 0 && bd.nl > 0)) return false;

    // phi must not decrease along the grid. phi_g is within 4u of its real value
    // L psi / (M psi + S), which grows from one grid point to the next (psi' >= psi + 0.00099) by
    // a factor of at least 1 + 0.00099 S / (M + S); with M >= 0 and S >= (M + S) / 1024 that is
    // more than the 1 + 8.02u the roundings could take away. Other events are checked point by
    // point.
    const bool grows = lk.lf > 0 && lk.mf >= 0 && lk.sf > 0 && double(lk.sf) * 1024 >= double(lk.mf) + double(lk.sf);
    if (!grows)
        for (int g = 1; g < kGridPoints; ++g)
            if (!(lk.phi(g) >= lk.phi(g - 1))) return false;
    const float phi_lo = lk.phi(0), phi_hi = lk.phi(kGridPoints - 1);
    if (!(phi_lo >= 0 && phi_hi <= 1)) return false;

    // The single-read probabilities. P_long and P_short are monotone in phi (each rounding is),
    // so they lie between their values at the two ends of the grid; P_both lies within 4u of an
    // affine function of phi, so within 2^-21 of its values at the ends. Each is checked to be a
    // normal single with room to spare (item 2, and a count of 0 gives a zero).
    for (int k = 0; k < 3; ++k) {
        double low, high;
        singleRange(lk, 0, kGridPoints - 1, k, low, high);
        if (!(low >= kNormal && high <= 0x1p100)) return false;
    }

    bd.none = n == 0 && bd.s == 0 && bd.l == 0 && bd.b == 0;
    if (bd.none) return true;

    // The cases (item 1).
    const double x_lo = phi_lo, x_hi = phi_hi;
    const size_t cases = lk.factors.size();
    // The arrays are only grown (a vector made longer fills its new part with zeros, which
    // would be paid again for every event); the Bound says how much of them this event uses.
    auto grow = [](std::vector<double>& v, size_t n) {
        if (v.size() < n) v.resize(n);
    };
    for (std::vector<double>* v : {&w.w, &w.q0, &w.q1, &w.k, &w.a, &w.b}) grow(*v, cases + 1);
    size_t m = 0;
    grow(w.case_q0, cases);
    grow(w.case_q1, cases);
    grow(w.ymax, 2 * cases);
    bd.cases = cases;
    bd.zero = 0;
    for (size_t c = 0; c < cases; ++c) {
        const CaseFactors& f = lk.factors[c];
        if (!(f.f0 >= 0 && f.f0 <= DBL_MAX && f.f1 >= 0 && f.f1 <= DBL_MAX && f.d0 >= 1 && f.d1 >= 1)) return false;
        const double q0 = f.f0 / f.d0, q1 = f.f1 / f.d1;
        if (!(q0 <= 0x1p100 && q1 <= 0x1p100)) return false;
        w.case_q0[c] = q0;
        w.case_q1[c] = q1;
        // pr is affine, so between its values at the ends, and p is within 2^-23 of pr but for
        // 2^-150 (item 1). Below 2^-150 everywhere, p is 0 at every grid point and the term the
        // constant -308; above it everywhere, p is never 0. A case between, whose p is 0 at some
        // grid points only, takes the event to the whole grid.
        const double e0 = (1 - x_lo) * q1 + x_lo * q0, e1 = (1 - x_hi) * q1 + x_hi * q0;
        const double low = std::min(e0, e1) * (1 - 0x1p-20), high = std::max(e0, e1) * (1 + 0x1p-20);
        if (high < 0x1p-150) {
            w.case_q0[c] = w.case_q1[c] = 0;  // the constant
            bd.zero += double(lk.weight[c]);
            continue;
        }
        if (!(low > 0x1p-150)) return false;
        const double weight = double(lk.weight[c]);
        w.w[m] = weight;
        w.q0[m] = q0;
        w.q1[m] = q1;
        w.k[m] = q0 - q1;
        w.a[m] = weight * (q0 - q1);
        w.b[m] = weight * (q0 + q1);
        ++m;
    }
    bd.m = m;
    // Padded to an even length with a case of no pairs, for the two-at-a-time loop.
    for (std::vector<double>* v : {&w.w, &w.q0, &w.q1, &w.k, &w.a, &w.b}) (*v)[m] = 0.0;
    bd.padded = m + m % 2;

    bd.all = double(n) + double(bd.s) + double(bd.l) + double(bd.b);
    return true;
}

// The real maximum of the concave U on [lo, hi]: a Newton search on U', kept inside the bracket
// where U' changes sign (bisection when a step would leave it). Only speed depends on how well
// it finds it.
double maximumOf(const Bound& bd, SearchWork& w, double lo, double hi) {
    ++w.slope_passes;
    if (slopeAt(bd, w, lo).d <= 0) return lo;
    ++w.slope_passes;
    if (slopeAt(bd, w, hi).d >= 0) return hi;
    const double tol = 1e-7 * (hi - lo);
    double x = 0.5 * (lo + hi);
    for (int it = 0; it < 60; ++it) {
        const Slope sl = slopeAt(bd, w, x);
        ++w.slope_passes;
        if (sl.d == 0) return x;
        if (sl.d > 0) lo = x;
        else hi = x;
        double next = x - sl.d / sl.dd;
        if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
        const bool done = std::fabs(next - x) <= tol || hi - lo <= tol;
        x = next;
        if (done) break;
    }
    return x;
}

// Evaluates exactly the listed grid points, none evaluated before.
void evaluate(EventLikelihood& lk, const std::vector<int>& points, GridValues& values, std::vector<float>& buf) {
    buf.resize(points.size());
    logLikelihoods(lk, points.data(), int(points.size()), buf.data());
    for (size_t j = 0; j < points.size(); ++j) {
        const int g = points[j];
        values.ll[g] = buf[j];
        values.evaluated[g / 64] |= uint64_t(1) << (g % 64);
        values.points.push_back(g);
    }
}

// LL + ln prior as the estimate rounds it.
float withPrior(float ll, double log_prior) { return float(double(ll) + log_prior); }

}  // namespace

PriorColumn makePriorColumn(const double* log_prior) {
    PriorColumn col;
    for (int g = 0; g < kGridPoints; ++g) {
        const double v = log_prior[g];
        col.log[g] = v;
        if (v == HUGE_VAL) col.bounded = false;
        // 2^-22 |v| covers the 2^-23.9 |ln prior| of item 6 and the rounding of this sum.
        col.upper[g] = std::isnan(v) || v == -HUGE_VAL ? -HUGE_VAL : v + 0x1p-22 * std::fabs(v);
    }
    for (int g = 0; g < kGridPoints; ++g) col.max_left[g] = std::max(g > 0 ? col.max_left[g - 1] : -HUGE_VAL, col.upper[g]);
    for (int g = kGridPoints - 1; g >= 0; --g)
        col.max_right[g] = std::max(g + 1 < kGridPoints ? col.max_right[g + 1] : -HUGE_VAL, col.upper[g]);
    float best = -FLT_MAX;  // as the estimate compares, for a log-likelihood of zero
    for (int g = 0; g < kGridPoints; ++g)
        if (float(log_prior[g]) > best) {
            best = float(log_prior[g]);
            col.first_best = g;
        }
    return col;
}

bool searchGrid(EventLikelihood& lk, const PriorColumn* prior, SearchWork& w, GridValues& values) {
    if (prior && !prior->bounded) return false;
    Bound bd;
    if (!makeBound(lk, w, bd)) return false;
    if (bd.none) {  // item 7
        w.points.assign(1, 0);
        if (prior && prior->first_best > 0) w.points.push_back(prior->first_best);
        evaluate(lk, w.points, values, w.values);
        return true;
    }
    const double x_lo = lk.phi(0), x_hi = lk.phi(kGridPoints - 1);

    // The grid points around the real maximum give the first exact values to beat.
    const double x0 = maximumOf(bd, w, x_lo, x_hi);
    int right0 = 0;  // the first grid point whose phi is x0 or more (phi does not decrease)
    for (int count = kGridPoints; count > 0;) {
        const int half = count / 2;
        if (double(lk.phi(right0 + half)) < x0) {
            right0 += half + 1;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    // The first exact values to beat: the grid points around x0, as many on each side as the
    // curvature of U predicts could come within C of its maximum (one pass of the exact
    // evaluation takes up to 16 at about the cost of one).
    double err0;
    const double u0 = valueAt(bd, w, x0, err0);
    ++w.value_passes;
    const Slope s0 = slopeAt(bd, w, x0);
    ++w.slope_passes;
    const double spacing = (x_hi - x_lo) / (kGridPoints - 1);
    auto reachOf = [&](double c) {  // in grid points
        return s0.dd < 0 && spacing > 0 ? std::sqrt(2 * (c + err0) / -s0.dd) / spacing : 1.0;
    };
    // C for the whole grid, and again for the grid points around x0, three times as far on each
    // side as the prediction reaches (with C about 2^-23 |U| for each sum): every candidate lies
    // there, and the sums there are smaller than at the ends. Any range gives a valid C for the
    // points in it; only speed depends on the prediction.
    Range ranges[2] = {{0, kGridPoints - 1}, {0, 0}};
    const double guess = 0x1p-23 * std::fabs(u0) * double(lk.pair_case.size() + 1);
    const int wide = int(std::min(double(kGridPoints), 3 * std::ceil(reachOf(guess)) + 2));
    ranges[1].ga = std::max(0, right0 - wide);
    ranges[1].gb = std::min(kGridPoints - 1, right0 + wide);
    if (!roundingBounds(lk, w, bd, ranges)) return false;
    bd.C = ranges[0].C;
    bd.mag = ranges[0].mag;
    const int near_lo = ranges[1].ga, near_hi = ranges[1].gb;
    const double near_c = ranges[1].C, near_mag = ranges[1].mag;
    const int side = int(std::min(8.0, std::max(1.0, std::ceil(reachOf(near_c)))));
    w.points.clear();
    for (int g = std::max(0, right0 - side); g < std::min(kGridPoints, right0 + side); ++g) w.points.push_back(g);
    evaluate(lk, w.points, values, w.values);
    double best_ml = -HUGE_VAL, best_map = -HUGE_VAL;
    auto raise = [&](int g) {
        best_ml = std::max(best_ml, double(values.ll[g]));
        if (prior && prior->upper[g] > -HUGE_VAL)
            best_map = std::max(best_map, double(withPrior(values.ll[g], prior->log[g])));
    };
    for (int g : w.points) raise(g);
    if (!(best_ml > -HUGE_VAL)) return false;  // cannot happen within the facts; kept safe

    // Item 6's term for the magnitude of LL; and C and it for grid point g.
    const double dm = 0x1p-23 * bd.mag + 0x1p-149, near_dm = 0x1p-23 * near_mag + 0x1p-149;
    auto cOf = [&](int g) { return g >= near_lo && g <= near_hi ? near_c : bd.C; };
    auto dmOf = [&](int g) { return g >= near_lo && g <= near_hi ? near_dm : dm; };

    // Item 5, outwards from x0 on both sides: Taylor's formula over a stretch of 2.5 predicted
    // reaches (one pass per side bounds the curvature there), then steps with samples of U'
    // every 4, 8, 16, ... grid points. Each walked point's bound goes to w.ub; the walk ends
    // where the bound, falling from there on, rules out every point beyond.
    const int first_step = 4;
    int walked_lo = right0, walked_hi = right0 - 1;  // the walked grid points, [walked_lo, walked_hi]
    const int far = int(std::ceil(2.5 * reachOf(near_c))) + 1;
    for (int dir : {1, -1}) {
        // Right: upper bounds of U' beyond x0; left: lower bounds before it.
        const double d0 = dir > 0 ? s0.d + s0.err : s0.d - s0.err;
        const int g_far = std::min(kGridPoints - 1, std::max(0, dir > 0 ? right0 + far : right0 - 1 - far));
        const double x_far = double(lk.phi(g_far));
        const double h = curvatureBound(bd, w, x0, x_far);
        ++w.slope_passes;
        bool taylor = true;
        double base = 0, t = 0, slope = 0, drift = 0;
        int step = first_step, since = 0;
        int g = dir > 0 ? right0 : right0 - 1;
        for (; g >= 0 && g < kGridPoints; g += dir) {
            const double x = double(lk.phi(g));
            w.phi[g] = x;
            double ub, rise = 0;
            if (taylor) {
                // U(x) <= U(x0) + U'(x0) dx + h dx^2 / 2, and U' <= (>=) U'(x0) + h dx on the way,
                // the latter moved outwards by more than its rounding.
                const double dx = x - x0, lin = d0 * dx, quad = 0.5 * h * dx * dx;
                ub = u0 + err0 + lin + quad + 0x1p-40 * (std::fabs(u0) + std::fabs(lin) + std::fabs(quad) + bd.C + 1);
                slope = d0 + h * dx;
                slope += dir * 0x1p-50 * (std::fabs(d0) + std::fabs(h * dx));
                if (g == g_far) {  // from here on, steps
                    taylor = false;
                    base = ub;
                    t = x;
                }
            } else {
                rise = slope * (x - t);
                drift += std::fabs(rise);
                ub = base + rise + 0x1p-40 * (std::fabs(u0) + drift + bd.C + std::fabs(best_ml) + 1);
            }
            w.ub[g] = ub;
            // Where the bound's slope points down, the bound only falls further out (in exact
            // arithmetic; ub covers the rounding here), so nothing beyond can win either: with
            // the C of the whole grid, for the points beyond.
            const bool ml_in = ub + bd.C >= best_ml;
            const bool map_in =
                prior && ub + bd.C + dm + (dir > 0 ? prior->max_right[g] : prior->max_left[g]) >= best_map;
            if (slope * dir <= 0 && !ml_in && !map_in) break;
            if (!taylor && ++since >= step) {
                const Slope sl = slopeAt(bd, w, x);
                ++w.slope_passes;
                base += rise;
                t = x;
                slope = dir > 0 ? std::min(slope, sl.d + sl.err) : std::max(slope, sl.d - sl.err);
                since = 0;
                step = std::min(2 * step, 64);
            }
        }
        if (dir > 0) walked_hi = g - 1;
        else walked_lo = g + 1;
    }

    // With a prior, the walked point with the largest bound: where a sharp prior lies far from
    // the likelihood's best, it gives the value to beat, so it is evaluated first when the
    // likelihood alone does not call for it.
    if (prior) {
        int top = -1;
        for (int g = walked_lo; g <= walked_hi; ++g)
            if (prior->upper[g] > -HUGE_VAL && (top < 0 || w.ub[g] + prior->upper[g] > w.ub[top] + prior->upper[top]))
                top = g;
        if (top >= 0 && !values.has(top) && w.ub[top] + cOf(top) < best_ml) {
            w.points.assign(1, top);
            evaluate(lk, w.points, values, w.values);
            raise(top);
        }
    }

    // Every walked point that neither bound rules out.
    w.points.clear();
    for (int g = walked_lo; g <= walked_hi; ++g) {
        if (values.has(g)) continue;
        const double ub = w.ub[g] + cOf(g);
        if (ub >= best_ml || (prior && ub + dmOf(g) + prior->upper[g] >= best_map)) w.points.push_back(g);
    }
    evaluate(lk, w.points, values, w.values);
    return true;
}

}  // namespace quillon
