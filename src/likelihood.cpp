#include "likelihood.h"

#include <immintrin.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace quillon {

namespace {

constexpr int kBlock = 40;  // grid points whose ln p are made at once; 25 blocks tile the grid
constexpr double kZeroPenalty = 308.0;

// A length beyond the table, or one the form cannot hold, gives the form a term of 0.
void formFactors(int32_t frag, int64_t form_len, const FragSizeDist& table, double& f, double& d) {
    if (frag >= 0) {
        f = table[size_t(frag)];
        d = double(form_len - frag + 1);
    } else {
        f = 0.0;
        d = 1.0;
    }
}

CaseFactors factorsOf(const KeptPair& key, const TXdb_entry& ev, const FragSizeDist& table) {
    CaseFactors c{key.frag[0] != kNotOnForm, key.frag[1] != kNotOnForm, 0, 1, 0, 1, 0, 0, false};
    if (c.on_long) formFactors(key.frag[0], ev.long_len, table, c.f0, c.d0);
    if (c.on_short) formFactors(key.frag[1], ev.short_len, table, c.f1, c.d1);
    c.q0 = c.f0 / c.d0;
    c.q1 = c.f1 / c.d1;
    c.quick = c.q0 >= 0 && c.q0 <= DBL_MAX && c.q1 >= 0 && c.q1 <= DBL_MAX;
    return c;
}

float probability(const CaseFactors& c, double ph, double om) {
    double p;
    if (c.on_long && c.on_short) p = om * c.f1 / c.d1 + ph * c.f0 / c.d0;
    else if (c.on_long) p = ph * c.f0 / c.d0;
    else p = om * c.f1 / c.d1;
    return float(p);
}

// ln p, or the penalty for a p of 0. Subtracting 308 in double and rounding once to single is
// the single-precision subtraction: double holds more than twice single's digits.
double exactLog(float ps) { return ps == 0.0f ? -kZeroPenalty : std::log(double(ps)); }

// Gives each distinct fragment case of the event's pairs a number, in work.pair_case.
void numberCases(const TXdb_entry& ev, const FragSizeDist& frag, PairLikelihood& work) {
    const std::vector<KeptPair>& pairs = ev.pairs;
    size_t cap = 64;
    while (cap < 2 * pairs.size() && cap < (size_t(1) << 22)) cap *= 2;
    for (bool done = false; !done;) {
        done = true;
        work.key_slot.assign(cap, UINT64_MAX);  // no case encodes as all ones: lengths are >= -2
        work.key_id.resize(cap);
        work.keys.clear();
        work.pair_case.resize(pairs.size());
        for (size_t i = 0; i < pairs.size() && done; ++i) {
            uint64_t key = uint64_t(uint32_t(pairs[i].frag[0])) << 32 | uint32_t(pairs[i].frag[1]);
            uint64_t h = key * 0x9E3779B97F4A7C15ull;
            size_t s = size_t(h ^ (h >> 29)) & (cap - 1);
            while (work.key_slot[s] != key && work.key_slot[s] != UINT64_MAX) s = (s + 1) & (cap - 1);
            if (work.key_slot[s] == UINT64_MAX) {
                if (work.keys.size() * 2 >= cap) {  // too full: start over with room to spare
                    cap *= 2;
                    done = false;
                    break;
                }
                work.key_slot[s] = key;
                work.key_id[s] = uint32_t(work.keys.size());
                work.keys.push_back(pairs[i]);
            }
            work.pair_case[i] = work.key_id[s];
        }
    }
    work.factors.clear();
    for (const KeptPair& k : work.keys) work.factors.push_back(factorsOf(k, ev, frag));
}

// The portable path: exact logarithms.
void blockExact(const std::vector<CaseFactors>& factors, const double* phi, const double* omphi, int g0, int n,
                float* ll, PairLikelihood& work) {
    for (size_t k = 0; k < factors.size(); ++k)
        for (int j = 0; j < n; ++j)
            work.log_p[k * kBlock + size_t(j)] = exactLog(probability(factors[k], phi[g0 + j], omphi[g0 + j]));
    for (uint32_t c : work.pair_case) {
        const double* row = &work.log_p[size_t(c) * kBlock];
        for (int j = 0; j < n; ++j) ll[g0 + j] = float(double(ll[g0 + j]) + row[j]);
    }
}

// ln of four positive finite doubles: x = 2^k m with m in (sqrt(1/2), sqrt(2)], then
// ln m = 2 atanh(f / (2 + f)) with f = m - 1, as a polynomial; relative error below 2^-52.
__attribute__((target("avx2"), always_inline)) inline __m256d approxLog4(__m256d x) {
    const __m256i bits = _mm256_castpd_si256(x);
    const __m256i e = _mm256_srli_epi64(bits, 52);
    __m256d m = _mm256_castsi256_pd(_mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi64x(0x000fffffffffffffLL)),
                                                    _mm256_set1_epi64x(0x3ff0000000000000LL)));
    const __m256d big = _mm256_cmp_pd(m, _mm256_set1_pd(M_SQRT2), _CMP_GT_OQ);
    m = _mm256_blendv_pd(m, _mm256_mul_pd(m, _mm256_set1_pd(0.5)), big);
    // The biased exponent, below 2^11, read as a double through the bits of 2^52 + e.
    const __m256d ed = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(e, _mm256_set1_epi64x(0x4330000000000000LL))),
                                     _mm256_set1_pd(4503599627370496.0));
    const __m256d k = _mm256_add_pd(_mm256_sub_pd(ed, _mm256_set1_pd(1023.0)), _mm256_and_pd(big, _mm256_set1_pd(1.0)));
    const __m256d f = _mm256_sub_pd(m, _mm256_set1_pd(1.0));
    const __m256d hfsq = _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(0.5), f), f);
    const __m256d s = _mm256_div_pd(f, _mm256_add_pd(_mm256_set1_pd(2.0), f));
    const __m256d z = _mm256_mul_pd(s, s), w = _mm256_mul_pd(z, z);
    const __m256d t1 = _mm256_mul_pd(
        w, _mm256_add_pd(_mm256_set1_pd(3.999999999940941908e-01),
                         _mm256_mul_pd(w, _mm256_add_pd(_mm256_set1_pd(2.222219843214978396e-01), _mm256_mul_pd(w, _mm256_set1_pd(1.531383769920937332e-01))))));
    const __m256d t2 = _mm256_mul_pd(
        z, _mm256_add_pd(
               _mm256_set1_pd(6.666666666666735130e-01),
               _mm256_mul_pd(w, _mm256_add_pd(_mm256_set1_pd(2.857142874366239149e-01),
                                              _mm256_mul_pd(w, _mm256_add_pd(_mm256_set1_pd(1.818357216161805012e-01),
                                                                             _mm256_mul_pd(w, _mm256_set1_pd(1.479819860511658591e-01))))))));
    const __m256d r = _mm256_add_pd(t2, t1);
    const __m256d ln2_hi = _mm256_set1_pd(6.93147180369123816490e-01), ln2_lo = _mm256_set1_pd(1.90821492927058770002e-10);
    return _mm256_sub_pd(
        _mm256_mul_pd(k, ln2_hi),
        _mm256_sub_pd(_mm256_sub_pd(hfsq, _mm256_add_pd(_mm256_mul_pd(s, _mm256_add_pd(hfsq, r)), _mm256_mul_pd(k, ln2_lo))),
                      f));
}

// Makes ln p exactly at the lanes of one block that flagged[j / 4] marks (bit l: grid point
// g0 + j + l).
void exactFlagged(const CaseFactors& c, const int* flagged, const double* phi, const double* omphi, int g0,
                  double* out) {
    for (int j = 0; j < kBlock; j += 4)
        for (int l = 0; l < 4; ++l)
            if (flagged[j / 4] >> l & 1) out[j + l] = exactLog(probability(c, phi[g0 + j + l], omphi[g0 + j + l]));
}

// Which forms a case lies on.
enum class Forms { both, long_only, short_only };

// ln p of one case at the grid points [g0, g0 + kBlock): the approximation where p is positive
// and finite, the penalty where it is 0; lanes where the exact logarithm is needed (p negative,
// infinite or NaN, or a quick p too close to a rounding boundary) are noted, and made exactly
// after the loop, which thus has no branch and overlaps its iterations.
//
// Where phi, 1 - phi and the case's quotients f / d are finite and not negative, p is made quick,
// as phi * (f / d) without a division: within 2^-50 of the p of the formula, so its single-
// precision value is that of the formula whenever the whole margin of 2^-48 around it rounds to
// one single.
template <Forms forms, bool quick>
__attribute__((target("avx2"))) void caseLogsAvx2(const CaseFactors& c, const double* phi, const double* omphi, int g0,
                                                  double* out) {
    const __m256d zero = _mm256_setzero_pd(), top = _mm256_set1_pd(DBL_MAX), one = _mm256_set1_pd(1.0);
    const __m256d f0 = _mm256_set1_pd(c.f0), d0 = _mm256_set1_pd(c.d0), f1 = _mm256_set1_pd(c.f1),
                  d1 = _mm256_set1_pd(c.d1), q0 = _mm256_set1_pd(c.q0), q1 = _mm256_set1_pd(c.q1);
    int flagged[kBlock / 4];
    int any = 0;
    for (int j = 0; j < kBlock; j += 4) {
        const __m256d ph = _mm256_loadu_pd(phi + g0 + j), om = _mm256_loadu_pd(omphi + g0 + j);
        __m256d p;
        int unsure = 0;
        if constexpr (quick) {
            if constexpr (forms == Forms::both) p = _mm256_add_pd(_mm256_mul_pd(om, q1), _mm256_mul_pd(ph, q0));
            else if constexpr (forms == Forms::long_only) p = _mm256_mul_pd(ph, q0);
            else p = _mm256_mul_pd(om, q1);
            const __m128 lo = _mm256_cvtpd_ps(_mm256_mul_pd(p, _mm256_set1_pd(1 - 0x1p-48)));
            const __m128 hi = _mm256_cvtpd_ps(_mm256_mul_pd(p, _mm256_set1_pd(1 + 0x1p-48)));
            unsure = ~_mm_movemask_ps(_mm_cmpeq_ps(lo, hi)) & 0xf;
        } else {
            if constexpr (forms == Forms::both)
                p = _mm256_add_pd(_mm256_div_pd(_mm256_mul_pd(om, f1), d1), _mm256_div_pd(_mm256_mul_pd(ph, f0), d0));
            else if constexpr (forms == Forms::long_only) p = _mm256_div_pd(_mm256_mul_pd(ph, f0), d0);
            else p = _mm256_div_pd(_mm256_mul_pd(om, f1), d1);
        }
        const __m256d ps = _mm256_cvtps_pd(_mm256_cvtpd_ps(p));  // p in single precision
        const __m256d usual = _mm256_and_pd(_mm256_cmp_pd(ps, zero, _CMP_GT_OQ), _mm256_cmp_pd(ps, top, _CMP_LE_OQ));
        const __m256d is_zero = _mm256_cmp_pd(ps, zero, _CMP_EQ_OQ);
        const __m256d y = _mm256_blendv_pd(_mm256_set1_pd(-kZeroPenalty), approxLog4(_mm256_blendv_pd(one, ps, usual)), usual);
        _mm256_storeu_pd(out + j, y);
        const int lanes = unsure | (~(_mm256_movemask_pd(usual) | _mm256_movemask_pd(is_zero)) & 0xf);
        flagged[j / 4] = lanes;
        any |= lanes;
    }
    if (any) exactFlagged(c, flagged, phi, omphi, g0, out);
}

// ln p of a case on one form, p = a q with a = phi (long form) or 1 - phi (short form) and
// q = f / d, built without a logarithm per grid point: ln p = ln a + ln q + ln(1 + rho), where
// rho = (p_single - a q) / (a q) is at most 2^-24 because prepareSplitCases only takes cases
// whose p is a normal single at every grid point, so ln(1 + rho) = rho - rho^2 / 2 to far below
// the margin. (A subnormal single keeps fewer bits, and its rho can be as large as 1/2.) ln a
// and ln q come from the vector logarithm; prepareSplitCases has checked that their errors stay
// within the margin the sums are checked against, relative to ln p. Lanes as in
// caseLogsAvx2.
__attribute__((target("avx2"))) void splitCaseLogsAvx2(const CaseFactors& c, bool on_long, const double* a,
                                                       const double* log_a, const double* inv_a, double log_q,
                                                       const double* phi, const double* omphi, int g0, double* out) {
    const __m256d zero = _mm256_setzero_pd(), top = _mm256_set1_pd(DBL_MAX);
    const __m256d q = _mm256_set1_pd(on_long ? c.q0 : c.q1), inv_q = _mm256_set1_pd(1.0 / (on_long ? c.q0 : c.q1));
    const __m256d lq = _mm256_set1_pd(log_q);
    int flagged[kBlock / 4];
    int any = 0;
    for (int j = 0; j < kBlock; j += 4) {
        const __m256d p = _mm256_mul_pd(_mm256_loadu_pd(a + g0 + j), q);
        const __m128 lo = _mm256_cvtpd_ps(_mm256_mul_pd(p, _mm256_set1_pd(1 - 0x1p-48)));
        const __m128 hi = _mm256_cvtpd_ps(_mm256_mul_pd(p, _mm256_set1_pd(1 + 0x1p-48)));
        const int unsure = ~_mm_movemask_ps(_mm_cmpeq_ps(lo, hi)) & 0xf;
        const __m256d ps = _mm256_cvtps_pd(_mm256_cvtpd_ps(p));
        const __m256d usual = _mm256_and_pd(_mm256_cmp_pd(ps, zero, _CMP_GT_OQ), _mm256_cmp_pd(ps, top, _CMP_LE_OQ));
        const __m256d is_zero = _mm256_cmp_pd(ps, zero, _CMP_EQ_OQ);
        const __m256d rho = _mm256_mul_pd(_mm256_mul_pd(_mm256_sub_pd(ps, p), _mm256_loadu_pd(inv_a + g0 + j)), inv_q);
        const __m256d corr = _mm256_sub_pd(rho, _mm256_mul_pd(_mm256_mul_pd(rho, rho), _mm256_set1_pd(0.5)));
        const __m256d y = _mm256_add_pd(_mm256_add_pd(_mm256_loadu_pd(log_a + g0 + j), lq), corr);
        _mm256_storeu_pd(out + j, _mm256_blendv_pd(_mm256_set1_pd(-kZeroPenalty), y, usual));
        const int lanes = unsure | (~(_mm256_movemask_pd(usual) | _mm256_movemask_pd(is_zero)) & 0xf);
        flagged[j / 4] = lanes;
        any |= lanes;
    }
    if (any) exactFlagged(c, flagged, phi, omphi, g0, out);
}

// ln p of every case at the grid points [g0, g0 + kBlock).
__attribute__((target("avx2"))) void blockLogsAvx2(const std::vector<CaseFactors>& factors, const double* phi,
                                                   const double* omphi, int g0, bool quick_event,
                                                   PairLikelihood& work) {
    for (size_t k = 0; k < factors.size(); ++k) {
        const CaseFactors& c = factors[k];
        double* out = &work.log_p[k * kBlock];
        const bool quick = quick_event && c.quick;
        if (work.case_split[k]) {
            if (c.on_long)
                splitCaseLogsAvx2(c, true, phi, work.log_phi.data(), work.inv_phi.data(), work.case_log_q[k], phi, omphi,
                                  g0, out);
            else
                splitCaseLogsAvx2(c, false, omphi, work.log_omphi.data(), work.inv_omphi.data(), work.case_log_q[k],
                                  phi, omphi, g0, out);
        } else if (c.on_long && c.on_short) {
            if (quick) caseLogsAvx2<Forms::both, true>(c, phi, omphi, g0, out);
            else caseLogsAvx2<Forms::both, false>(c, phi, omphi, g0, out);
        } else if (c.on_long) {
            if (quick) caseLogsAvx2<Forms::long_only, true>(c, phi, omphi, g0, out);
            else caseLogsAvx2<Forms::long_only, false>(c, phi, omphi, g0, out);
        } else {
            if (quick) caseLogsAvx2<Forms::short_only, true>(c, phi, omphi, g0, out);
            else caseLogsAvx2<Forms::short_only, false>(c, phi, omphi, g0, out);
        }
    }
}

// One rounded sum per lane: f = float(double(old) + y). It is sure when every double within a
// margin of it far wider than the error of an approximated y (and of the double sum),
// T = (|s| + |y|) 2^-46, rounds to the same single, since the sum with the exact logarithm lies
// in that margin. Infinite or NaN sums are exact: an approximated logarithm is finite.
//
// The quick test: where |y| <= |s| (a log-likelihood and a logarithm of a probability have the
// same sign), T is at most 2^8 units in the last place of s, and rounding to single drops the
// low 29 bits of s; only a value whose dropped bits lie within 2^10 units of the halfway
// pattern 2^28 can round otherwise. Elsewhere the margin is rounded at both ends and compared.
__attribute__((target("avx2"), always_inline)) inline __m128 roundedSum(__m128 old, __m256d y, int& sure) {
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256d s = _mm256_add_pd(_mm256_cvtps_pd(old), y);
    const __m256d abs_s = _mm256_andnot_pd(sign, s), abs_y = _mm256_andnot_pd(sign, y);
    const __m256i dropped = _mm256_sub_epi64(_mm256_and_si256(_mm256_castpd_si256(s), _mm256_set1_epi64x(0x1fffffff)),
                                             _mm256_set1_epi64x(0x10000000));
    const __m256i far = _mm256_or_si256(_mm256_cmpgt_epi64(dropped, _mm256_set1_epi64x(1 << 10)),
                                        _mm256_cmpgt_epi64(_mm256_set1_epi64x(-(1 << 10)), dropped));
    sure = _mm256_movemask_pd(_mm256_and_pd(_mm256_castsi256_pd(far), _mm256_cmp_pd(abs_y, abs_s, _CMP_LE_OQ)));
    if (sure != 0xf) {
        const __m256d t = _mm256_mul_pd(_mm256_add_pd(abs_s, abs_y), _mm256_set1_pd(0x1p-46));
        const __m128 lo = _mm256_cvtpd_ps(_mm256_sub_pd(s, t)), hi = _mm256_cvtpd_ps(_mm256_add_pd(s, t));
        sure = _mm_movemask_ps(_mm_cmpeq_ps(lo, hi)) |
               _mm256_movemask_pd(_mm256_cmp_pd(abs_s, _mm256_set1_pd(DBL_MAX), _CMP_NLE_UQ));
    }
    return _mm256_cvtpd_ps(s);
}

// Adds the cases' ln p pair after pair, twenty grid points at a time held in registers: each
// grid point's sums form a chain through all pairs, so five independent chains keep the
// processor busy. A sum the approximation cannot vouch for is made again with the exact
// logarithm.
__attribute__((target("avx2"))) void accumulateAvx2(const std::vector<CaseFactors>& factors, const double* phi,
                                                    const double* omphi, int g0, float* ll, PairLikelihood& work) {
    constexpr int kLanes = 20;
    static_assert(kBlock % kLanes == 0, "passes must tile the block");
    const double* logs = work.log_p.data();
    const uint32_t* cases = work.pair_case.data();
    const size_t n = work.pair_case.size();
    for (int j = 0; j < kBlock; j += kLanes) {
        float* at = ll + g0 + j;
        __m128 v0 = _mm_loadu_ps(at), v1 = _mm_loadu_ps(at + 4), v2 = _mm_loadu_ps(at + 8), v3 = _mm_loadu_ps(at + 12),
               v4 = _mm_loadu_ps(at + 16);
        for (size_t i = 0; i < n; ++i) {
            const double* row = logs + size_t(cases[i]) * kBlock + j;
            int s0, s1, s2, s3, s4;
            const __m128 n0 = roundedSum(v0, _mm256_loadu_pd(row), s0);
            const __m128 n1 = roundedSum(v1, _mm256_loadu_pd(row + 4), s1);
            const __m128 n2 = roundedSum(v2, _mm256_loadu_pd(row + 8), s2);
            const __m128 n3 = roundedSum(v3, _mm256_loadu_pd(row + 12), s3);
            const __m128 n4 = roundedSum(v4, _mm256_loadu_pd(row + 16), s4);
            if ((s0 & s1 & s2 & s3 & s4) != 0xf) {
                alignas(16) float before[kLanes], after[kLanes];
                const __m128 olds[5] = {v0, v1, v2, v3, v4}, news[5] = {n0, n1, n2, n3, n4};
                const int sure[5] = {s0, s1, s2, s3, s4};
                for (int v = 0; v < 5; ++v) {
                    _mm_store_ps(before + 4 * v, olds[v]);
                    _mm_store_ps(after + 4 * v, news[v]);
                }
                for (int l = 0; l < kLanes; ++l) {
                    if (sure[l / 4] >> (l % 4) & 1) continue;
                    const int g = g0 + j + l;
                    after[l] = float(double(before[l]) + exactLog(probability(factors[cases[i]], phi[g], omphi[g])));
                    ++work.exact_fallbacks;
                }
                v0 = _mm_load_ps(after);
                v1 = _mm_load_ps(after + 4);
                v2 = _mm_load_ps(after + 8);
                v3 = _mm_load_ps(after + 12);
                v4 = _mm_load_ps(after + 16);
            } else {
                v0 = n0;
                v1 = n1;
                v2 = n2;
                v3 = n3;
                v4 = n4;
            }
        }
        _mm_storeu_ps(at, v0);
        _mm_storeu_ps(at + 4, v1);
        _mm_storeu_ps(at + 8, v2);
        _mm_storeu_ps(at + 12, v3);
        _mm_storeu_ps(at + 16, v4);
    }
}

// count * ln P in double. A zero count still multiplies its logarithm, which only matters when
// the logarithm is not finite (0 * -inf is NaN); otherwise the product is a zero of the
// logarithm's sign, known without computing it.
double countTerm(int64_t count, float p) {
    if (count == 0 && p > 0.0f && p <= FLT_MAX) return p < 1.0f ? -0.0 : 0.0;
    return double(count) * std::log(double(p));
}

double singleReadsExact(int64_t s, int64_t l, int64_t b, float ps, float pl, float pb) {
    return countTerm(s, ps) + (countTerm(l, pl) + countTerm(b, pb));
}

// count * ln P for four grid points with the approximate logarithm; lanes whose P is not
// positive and finite are left to the exact path through odd.
__attribute__((target("avx2"), always_inline)) inline __m256d countTermAvx2(int64_t count, __m128 p, int& odd) {
    const __m256d pd = _mm256_cvtps_pd(p);
    const __m256d usual = _mm256_and_pd(_mm256_cmp_pd(pd, _mm256_setzero_pd(), _CMP_GT_OQ),
                                        _mm256_cmp_pd(pd, _mm256_set1_pd(FLT_MAX), _CMP_LE_OQ));
    odd |= ~_mm256_movemask_pd(usual) & 0xf;
    if (count == 0)  // a zero of the logarithm's sign
        return _mm256_and_pd(_mm256_cmp_pd(pd, _mm256_set1_pd(1.0), _CMP_LT_OQ), _mm256_set1_pd(-0.0));
    const __m256d y = approxLog4(_mm256_blendv_pd(_mm256_set1_pd(1.0), pd, usual));
    return _mm256_mul_pd(_mm256_set1_pd(double(count)), y);
}

// The single reads' part, four grid points at a time, each sum checked as the pair sums are:
// the exact sum lies within a margin far wider than the approximation's error.
__attribute__((target("avx2"))) void singleReadsAvx2(int64_t s, int64_t l, int64_t b, const float* p_short,
                                                     const float* p_long, const float* p_both, int n, float* ll,
                                                     PairLikelihood& work) {
    const __m256d sign = _mm256_set1_pd(-0.0);
    int g = 0;
    for (; g + 4 <= n; g += 4) {
        int odd = 0;
        const __m256d ts = countTermAvx2(s, _mm_loadu_ps(p_short + g), odd);
        const __m256d tl = countTermAvx2(l, _mm_loadu_ps(p_long + g), odd);
        const __m256d tb = countTermAvx2(b, _mm_loadu_ps(p_both + g), odd);
        const __m256d sum = _mm256_add_pd(ts, _mm256_add_pd(tl, tb));
        const __m256d t = _mm256_mul_pd(
            _mm256_add_pd(_mm256_andnot_pd(sign, ts), _mm256_add_pd(_mm256_andnot_pd(sign, tl), _mm256_andnot_pd(sign, tb))),
            _mm256_set1_pd(0x1p-46));
        const __m128 lo = _mm256_cvtpd_ps(_mm256_sub_pd(sum, t)), hi = _mm256_cvtpd_ps(_mm256_add_pd(sum, t));
        _mm_storeu_ps(ll + g, _mm256_cvtpd_ps(sum));
        const int unsure = (~_mm_movemask_ps(_mm_cmpeq_ps(lo, hi)) & 0xf) | odd;
        for (int k = 0; k < 4; ++k)
            if (unsure >> k & 1) {
                ll[g + k] = float(singleReadsExact(s, l, b, p_short[g + k], p_long[g + k], p_both[g + k]));
                ++work.exact_fallbacks;
            }
    }
    for (; g < n; ++g) ll[g] = float(singleReadsExact(s, l, b, p_short[g], p_long[g], p_both[g]));
}

// Decides which one-form cases may have their ln p built as ln a + ln q + ln(1 + rho). The
// error of that sum is below 2^-49.6 (|ln a| + |ln q|) + 2^-52.9; it must stay below
// 2^-46.8 |ln p|, within the margin of the checked sums, for every grid point. With
// |ln p| >= m this holds when |ln a|max + |ln q| + 0.25 <= 4 m, and m = -ln(max p) bounds
// |ln p| from below when the largest p is below 1. The smallest p must be a normal single, so
// that rounding it to single changes it by at most 2^-24 of itself.
__attribute__((target("avx2"))) void approxLogs(const double* x, int n, double* out) {
    int i = 0;
    for (; i + 4 <= n; i += 4) _mm256_storeu_pd(out + i, approxLog4(_mm256_loadu_pd(x + i)));
    for (; i < n; ++i) out[i] = std::log(x[i]);  // exact is within any bound too
}

void prepareSplitCases(const double* phi, const double* omphi, int n, PairLikelihood& work) {
    work.log_phi.resize(size_t(n));
    work.inv_phi.resize(size_t(n));
    work.log_omphi.resize(size_t(n));
    work.inv_omphi.resize(size_t(n));
    double max_log[2] = {0, 0}, max_a[2] = {0, 0}, min_a[2] = {DBL_MAX, DBL_MAX};
    for (int g = 0; g < n; ++g)
        if (!(phi[g] > 0 && phi[g] <= DBL_MAX && omphi[g] > 0 && omphi[g] <= DBL_MAX))
            return;  // a zero or odd phi: no case is split
    approxLogs(phi, n, work.log_phi.data());
    approxLogs(omphi, n, work.log_omphi.data());
    for (int g = 0; g < n; ++g) {
        work.inv_phi[size_t(g)] = 1.0 / phi[g];
        work.inv_omphi[size_t(g)] = 1.0 / omphi[g];
        max_log[0] = std::max(max_log[0], std::fabs(work.log_phi[size_t(g)]));
        max_log[1] = std::max(max_log[1], std::fabs(work.log_omphi[size_t(g)]));
        max_a[0] = std::max(max_a[0], phi[g]);
        max_a[1] = std::max(max_a[1], omphi[g]);
        min_a[0] = std::min(min_a[0], phi[g]);
        min_a[1] = std::min(min_a[1], omphi[g]);
    }
    work.case_log_q.assign(work.factors.size(), 0.0);
    for (size_t k = 0; k < work.factors.size(); ++k) {
        const CaseFactors& c = work.factors[k];
        if (!c.quick || c.on_long == c.on_short) continue;
        const int f = c.on_long ? 0 : 1;
        const double q = c.on_long ? c.q0 : c.q1;
        const double top = max_a[f] * q * (1 + 0x1p-20), bottom = min_a[f] * q * (1 - 0x1p-20);
        if (!(q > 0 && q <= DBL_MAX && top < 1 && bottom >= FLT_MIN)) continue;
        const double log_q = std::log(q), least = -std::log(top);
        if (max_log[f] + std::fabs(log_q) + 0.25 <= 4 * least) {
            work.case_split[k] = 1;
            work.case_log_q[k] = log_q;
        }
    }
}

}  // namespace

void singleReads(int64_t short_only, int64_t long_only, int64_t both, const float* p_short, const float* p_long,
                 const float* p_both, int n, float* ll, PairLikelihood& work) {
    if (work.vector_path) {
        singleReadsAvx2(short_only, long_only, both, p_short, p_long, p_both, n, ll, work);
        return;
    }
    for (int g = 0; g < n; ++g)
        ll[g] = float(singleReadsExact(short_only, long_only, both, p_short[g], p_long[g], p_both[g]));
}

PairLikelihood makePairLikelihood() {
    PairLikelihood work;
    work.vector_path = __builtin_cpu_supports("avx2");
    return work;
}

void addPairs(const TXdb_entry& ev, const FragSizeDist& frag, const double* phi, const double* omphi, int grid_points,
              float* ll, PairLikelihood& work) {
    if (ev.pairs.empty()) return;
    numberCases(ev, frag, work);
    const std::vector<CaseFactors>& factors = work.factors;
    bool quick_event = true;
    for (int g = 0; g < grid_points; ++g)
        quick_event &= phi[g] >= 0 && phi[g] <= DBL_MAX && omphi[g] >= 0 && omphi[g] <= DBL_MAX;
    work.log_p.resize(work.keys.size() * kBlock);
    work.case_split.assign(factors.size(), 0);
    if (work.vector_path && quick_event) prepareSplitCases(phi, omphi, grid_points, work);
    for (int g0 = 0; g0 < grid_points; g0 += kBlock) {
        const int n = grid_points - g0 < kBlock ? grid_points - g0 : kBlock;
        if (work.vector_path && n == kBlock) {
            blockLogsAvx2(factors, phi, omphi, g0, quick_event, work);
            accumulateAvx2(factors, phi, omphi, g0, ll, work);
        } else {
            blockExact(factors, phi, omphi, g0, n, ll, work);
        }
    }
}

namespace {

__attribute__((target("avx2"))) double approxLogAvx2(double x) {
    alignas(32) double out[4];
    _mm256_store_pd(out, approxLog4(_mm256_set1_pd(x)));
    return out[0];
}

}  // namespace

double approxLog(double x) { return __builtin_cpu_supports("avx2") ? approxLogAvx2(x) : std::log(x); }

}  // namespace quillon
