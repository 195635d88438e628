#include "likelihood.h"

#include <emmintrin.h>

#include <cfloat>
#include <cmath>
#include <cstring>

#include "lanes.h"

namespace quillon {

namespace {

// Grid points evaluated side by side: each has its own chain of rounded sums through all pairs,
// so that the chains overlap in the processor.
constexpr int kLanes = 16;

CaseFactors factorsOf(const KeptPair& key, const TXdb_entry& ev, const FragSizeDist& table) {
    CaseFactors c{key.frag[0] != kNotOnForm, key.frag[1] != kNotOnForm, 0, 1, 0, 1};
    // A kept length indexes the table and fits on its form; any other (kOutsideTable) has f = 0.
    if (key.frag[0] >= 0) {
        c.f0 = table[size_t(key.frag[0])];
        c.d0 = double(ev.long_len - key.frag[0] + 1);
    }
    if (key.frag[1] >= 0) {
        c.f1 = table[size_t(key.frag[1])];
        c.d1 = double(ev.short_len - key.frag[1] + 1);
    }
    return c;
}

// The factors of every case, as factorsOf makes them, in place and without a jump on the kind of
// case (long form, short form or both come in no order): a length the table does not cover
// reads entry 0 and takes f = 0, d = 1.
void fillFactors(const TXdb_entry& ev, const FragSizeDist& frag, EventLikelihood& lk) {
    lk.factors.resize(lk.keys.size());
    if (frag.empty()) {
        for (size_t c = 0; c < lk.keys.size(); ++c) lk.factors[c] = factorsOf(lk.keys[c], ev, frag);
        return;
    }
    const double* table = frag.data();
    const int64_t size = int64_t(frag.size());
    for (size_t c = 0; c < lk.keys.size(); ++c) {
        const int32_t l0 = lk.keys[c].frag[0], l1 = lk.keys[c].frag[1];
        CaseFactors& f = lk.factors[c];
        f.on_long = l0 != kNotOnForm;
        f.on_short = l1 != kNotOnForm;
        const bool in0 = l0 >= 0 && l0 < size, in1 = l1 >= 0 && l1 < size;
        const double t0 = table[in0 ? l0 : 0], t1 = table[in1 ? l1 : 0];
        const double s0 = double(ev.long_len - l0 + 1), s1 = double(ev.short_len - l1 + 1);
        f.f0 = in0 ? t0 : 0.0;
        f.d0 = in0 ? s0 : 1.0;
        f.f1 = in1 ? t1 : 0.0;
        f.d1 = in1 ? s1 : 1.0;
    }
}

// numberCases by a table of every pair of lengths (each from -2 to below the table's end), kept
// from one event to the next and emptied by the cases numbered: no hash, and whether a pair's
// case is new taken without a jump (about half of them are, in no order a predictor could learn;
// the slot, number and key are written either way, for a known case the same values again).
// False when the table of lengths would be larger than 4 MB (a fragment table of more than 1,022
// lengths) or a length lies outside it; the hash then does it.
bool numberCasesDirect(const std::vector<KeptPair>& pairs, size_t table, EventLikelihood& lk) {
    const size_t side = table + 2, n = pairs.size();
    if (side > 1024) return false;
    if (lk.case_of.size() != side * side) lk.case_of.assign(side * side, -1);
    int32_t* case_of = lk.case_of.data();
    lk.keys.resize(n);
    lk.weight.assign(n, 0);
    lk.pair_case.resize(n);
    KeptPair* keys = lk.keys.data();
    uint32_t* weight = lk.weight.data();
    uint32_t* pair_case = lk.pair_case.data();
    int32_t count = 0;
    bool fits = true;
    for (size_t i = 0; i < n; ++i) {
        const int64_t f0 = pairs[i].frag[0], f1 = pairs[i].frag[1];
        if (!(f0 >= -2 && f0 < int64_t(table) && f1 >= -2 && f1 < int64_t(table))) {
            fits = false;
            break;
        }
        const size_t at = size_t(f0 + 2) * side + size_t(f1 + 2);
        const int32_t was = case_of[at];
        const bool fresh = was < 0;
        const int32_t id = fresh ? count : was;
        case_of[at] = id;
        keys[id] = pairs[i];
        count += fresh;
        pair_case[i] = uint32_t(id);
        ++weight[id];
    }
    lk.keys.resize(size_t(count));
    lk.weight.resize(size_t(count));
    for (const KeptPair& k : lk.keys) case_of[size_t(k.frag[0] + 2) * side + size_t(k.frag[1] + 2)] = -1;
    return fits;
}

// Gives each distinct fragment case of the event's pairs a number, in pair_case, and counts its
// pairs.
void numberCases(const TXdb_entry& ev, const std::vector<KeptPair>& pairs, const FragSizeDist& frag,
                 EventLikelihood& lk) {
    if (numberCasesDirect(pairs, frag.size(), lk)) {
        fillFactors(ev, frag, lk);
        return;
    }
    size_t cap = 64;
    while (cap < 2 * pairs.size() && cap < (size_t(1) << 22)) cap *= 2;
    for (bool done = false; !done;) {
        done = true;
        lk.key_slot.assign(cap, UINT64_MAX);  // no case encodes as all ones: lengths are >= -2
        lk.key_id.resize(cap);
        lk.keys.clear();
        lk.weight.clear();
        lk.pair_case.resize(pairs.size());
        for (size_t i = 0; i < pairs.size() && done; ++i) {
            const uint64_t key = uint64_t(uint32_t(pairs[i].frag[0])) << 32 | uint32_t(pairs[i].frag[1]);
            const uint64_t h = key * 0x9E3779B97F4A7C15ull;
            size_t s = size_t(h ^ (h >> 29)) & (cap - 1);
            while (lk.key_slot[s] != key && lk.key_slot[s] != UINT64_MAX) s = (s + 1) & (cap - 1);
            if (lk.key_slot[s] == UINT64_MAX) {
                if (lk.keys.size() * 2 >= cap) {  // too full: start over with room to spare
                    cap *= 2;
                    done = false;
                    break;
                }
                lk.key_slot[s] = key;
                lk.key_id[s] = uint32_t(lk.keys.size());
                lk.keys.push_back(pairs[i]);
                lk.weight.push_back(0);
            }
            lk.pair_case[i] = lk.key_id[s];
            ++lk.weight[lk.key_id[s]];
        }
    }
    fillFactors(ev, frag, lk);
}

inline float probability(const CaseFactors& c, double ph, double om) {
    double p;
    if (c.on_long && c.on_short) p = om * c.f1 / c.d1 + ph * c.f0 / c.d0;
    else if (c.on_long) p = ph * c.f0 / c.d0;
    else p = om * c.f1 / c.d1;
    return float(p);
}

// ln p, or the penalty for a p of 0. Subtracting 308 in double and rounding once to single is
// the single-precision subtraction: double holds more than twice single's digits.
double caseLog(float p) { return p == 0.0f ? -kZeroPenalty : std::log(double(p)); }

// count * ln P in double. A zero count still multiplies its logarithm, which only matters when
// the logarithm is not finite (0 * -inf is NaN); otherwise the product is a zero of the
// logarithm's sign, known without computing it.
double countTerm(int64_t count, float p) {
    if (count == 0 && p > 0.0f && p <= FLT_MAX) return p < 1.0f ? -0.0 : 0.0;
    return double(count) * std::log(double(p));
}

// logNear's table: for the leading 10 bits j of the mantissa, a reciprocal of the middle of its
// stretch with 14 significant bits (so that the mantissa, of 24 bits, times it is exact in
// double) and minus its logarithm.
constexpr int kLogBits = 10;
struct LogTable {
    double inv[1 << kLogBits];
    double neg_log_inv[1 << kLogBits];
};

const LogTable& logTable() {
    static const LogTable table = [] {
        LogTable t{};
        for (int j = 0; j < (1 << kLogBits); ++j) {
            t.inv[j] = std::nearbyint(16384 / (1 + (j + 0.5) / (1 << kLogBits))) / 16384;
            t.neg_log_inv[j] = -std::log(t.inv[j]);
        }
        return t;
    }();
    return table;
}

// ln p = e ln 2 + ln m for p = m 2^e, m in [1, 2); ln m = -ln(inv) + ln(1 + r) with
// r = m inv - 1 exact (the product has at most 38 bits and lies near 1) and |r| < 2^-10.8, so
// that the series to r^4 is within 2^-56. ln 2 in two parts, the first with 21 zero bits at its
// end, so that e times it is exact. What is left are the two roundings of the last sums, at most
// 2^-47 each for a logarithm below 128 in magnitude, and the table's last bit. Written once for
// a lane type: a double, or Four of them side by side (the same operations, so the same bits).
constexpr double kLn2Hi = 6.93147180369123816490e-01, kLn2Lo = 1.90821492927058770002e-10;

template <typename D>
inline void logNearOf(const D& e, const D& m, const D& inv, const D& base, D& y) {
    const D r = m * inv - 1.0;
    const D r2 = r * r;
    // r - r^2/2 + r^3/3 - r^4/4.
    const D q1 = -0.5 + r * (1.0 / 3);
    const D series = r + r2 * (q1 + r2 * -0.25);
    y = (e * kLn2Hi + base) + (e * kLn2Lo + series);
}

// The mantissa of a single as a single in [1, 2), and its table entry.
inline uint32_t mantissaOne(uint32_t bits) { return (bits & 0x7fffff) | 0x3f800000; }
inline uint32_t tableEntry(uint32_t bits) { return (bits & 0x7fffff) >> (23 - kLogBits); }

inline double logNearWith(const LogTable& t, float p) {
    uint32_t bits;
    memcpy(&bits, &p, sizeof bits);
    const uint32_t one = mantissaOne(bits), j = tableEntry(bits);
    float m;
    memcpy(&m, &one, sizeof m);
    double y;
    logNearOf(double(int(bits >> 23) - 127), double(m), t.inv[j], t.neg_log_inv[j], y);
    return y;
}

typedef float Single4 __attribute__((vector_size(16)));
typedef uint32_t Bits4 __attribute__((vector_size(16)));
typedef int32_t Int4 __attribute__((vector_size(16)));

// The bounds of ln p of every case at the grid points of one pass, four points at a time, p as
// probability makes it. phi and omphi hold k4 points, a multiple of four.
QUILLON_LANES void boundedRows(const LogTable& t, const CaseFactors* factors, size_t cases, const double* phi,
                               const double* omphi, int k4, double slack, double* lo_logs, double* hi_logs) {
    for (size_t c = 0; c < cases; ++c) {
        const CaseFactors& f = factors[c];
        double* rl = lo_logs + c * kLanes;
        double* rh = hi_logs + c * kLanes;
        for (int j = 0; j < k4; j += 4) {
            Four ph, om;
            load4(ph, phi + j);
            load4(om, omphi + j);
            Four p;
            if (f.on_long && f.on_short) p = om * f.f1 / f.d1 + ph * f.f0 / f.d0;
            else if (f.on_long) p = ph * f.f0 / f.d0;
            else p = om * f.f1 / f.d1;
            const Single4 ps = __builtin_convertvector(p, Single4);
            Bits4 bits;
            memcpy(&bits, &ps, sizeof bits);
            const Bits4 normal = bits - 0x00800000u < 0x7f000000u;  // positive, normal and finite
            if ((normal[0] & normal[1] & normal[2] & normal[3]) != 0) {
                const Bits4 one = (bits & 0x7fffffu) | 0x3f800000u;
                const Bits4 at = (bits & 0x7fffffu) >> (23 - kLogBits);
                Single4 m1;
                memcpy(&m1, &one, sizeof m1);
                const Four e = __builtin_convertvector((Int4)(bits >> 23) - 127, Four);
                const Four inv = {t.inv[at[0]], t.inv[at[1]], t.inv[at[2]], t.inv[at[3]]};
                const Four base = {t.neg_log_inv[at[0]], t.neg_log_inv[at[1]], t.neg_log_inv[at[2]],
                                   t.neg_log_inv[at[3]]};
                const Four m = __builtin_convertvector(m1, Four);
                Four y;
                logNearOf(e, m, inv, base, y);
                store4(rl + j, y - slack);
                store4(rh + j, y + slack);
            } else {
                // 0, subnormal, infinite or NaN: as the library has it, and the others as they are.
                for (int i = j; i < j + 4; ++i) {
                    const float q = ps[i - j];
                    if (q >= FLT_MIN && q <= FLT_MAX) {
                        const double y = logNearWith(t, q);
                        rl[i] = y - slack;
                        rh[i] = y + slack;
                    } else {
                        rl[i] = rh[i] = caseLog(q);
                    }
                }
            }
        }
    }
}

// addPairs for the chains of the lower and of the upper bounds at once, four lanes a vector, for
// the first V vectors of lanes (the others are not read).
template <int V>
inline __attribute__((always_inline)) void boundedChains(const uint32_t* pair_case, size_t n, const double* lo_logs,
                                                         const double* hi_logs, float* lo, float* hi) {
    Single4 a[V], b[V];
    memcpy(a, lo, sizeof a);
    memcpy(b, hi, sizeof b);
    for (size_t i = 0; i < n; ++i) {
        const size_t at = size_t(pair_case[i]) * kLanes;
        for (int v = 0; v < V; ++v) {
            Four yl, yh;
            load4(yl, lo_logs + at + 4 * v);
            load4(yh, hi_logs + at + 4 * v);
            a[v] = __builtin_convertvector(__builtin_convertvector(a[v], Four) + yl, Single4);
            b[v] = __builtin_convertvector(__builtin_convertvector(b[v], Four) + yh, Single4);
        }
    }
    memcpy(lo, a, sizeof a);
    memcpy(hi, b, sizeof b);
}

QUILLON_LANES void addPairsBounded(const uint32_t* pair_case, size_t n, const double* lo_logs, const double* hi_logs,
                                   int vectors, float* lo, float* hi) {
    static_assert(kLanes == 16, "four vectors of four lanes");
    switch (vectors) {
        case 1: boundedChains<1>(pair_case, n, lo_logs, hi_logs, lo, hi); break;
        case 2: boundedChains<2>(pair_case, n, lo_logs, hi_logs, lo, hi); break;
        case 3: boundedChains<3>(pair_case, n, lo_logs, hi_logs, lo, hi); break;
        default: boundedChains<4>(pair_case, n, lo_logs, hi_logs, lo, hi); break;
    }
}

// The pairs' logarithms added to the kLanes chains of acc, pair after pair: each sum in double
// and rounded to single. Held in registers, the chains of one pair's lanes run side by side.
void addPairs(const uint32_t* pair_case, size_t n, const double* logs, float* acc) {
    static_assert(kLanes == 16, "four vectors of four lanes");
    __m128 a0 = _mm_load_ps(acc), a1 = _mm_load_ps(acc + 4), a2 = _mm_load_ps(acc + 8), a3 = _mm_load_ps(acc + 12);
    // float(double(a) + y) for four lanes: widened in two halves, added, rounded back.
    auto add4 = [](__m128 a, const double* y) {
        const __m128d lo = _mm_add_pd(_mm_cvtps_pd(a), _mm_loadu_pd(y));
        const __m128d hi = _mm_add_pd(_mm_cvtps_pd(_mm_movehl_ps(a, a)), _mm_loadu_pd(y + 2));
        return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
    };
    for (size_t i = 0; i < n; ++i) {
        const double* row = logs + size_t(pair_case[i]) * kLanes;
        a0 = add4(a0, row);
        a1 = add4(a1, row + 4);
        a2 = add4(a2, row + 8);
        a3 = add4(a3, row + 12);
    }
    _mm_store_ps(acc, a0);
    _mm_store_ps(acc + 4, a1);
    _mm_store_ps(acc + 8, a2);
    _mm_store_ps(acc + 12, a3);
}

// Every pair term from the library's logarithm.
void literalLogLikelihoods(EventLikelihood& lk, const int* points, int n, float* ll) {
    const size_t cases = lk.factors.size();
    lk.logs.resize(cases * kLanes);
    double* logs = lk.logs.data();
    for (int j0 = 0; j0 < n; j0 += kLanes) {
        // A pass of up to kLanes points; the lanes of a short last pass add zeros.
        const int k = n - j0 < kLanes ? n - j0 : kLanes;
        alignas(16) float acc[kLanes] = {};
        double phi[kLanes], omphi[kLanes];
        for (int j = 0; j < k; ++j) {
            const float ph = lk.phi(points[j0 + j]);
            acc[j] = singleReadsPart(lk, ph);
            phi[j] = double(ph);
            omphi[j] = double(1.0f - ph);
        }
        for (size_t c = 0; c < cases; ++c) {
            double* row = logs + c * kLanes;
            for (int j = 0; j < k; ++j) row[j] = caseLog(probability(lk.factors[c], phi[j], omphi[j]));
            for (int j = k; j < kLanes; ++j) row[j] = 0.0;
        }
        addPairs(lk.pair_case.data(), lk.pair_case.size(), logs, acc);
        for (int j = 0; j < k; ++j) ll[j0 + j] = acc[j];
    }
}

}  // namespace

double logNear(float p) { return logNearWith(logTable(), p); }

float pairProbability(const CaseFactors& c, double ph, double om) { return probability(c, ph, om); }

float singleReadsPart(const EventLikelihood& lk, float phi) {
    const float p_long = phi / lk.nl, p_short = (1.0f - phi) / lk.ns, p_both = (1.0f - phi) / lk.ns + phi / lk.nl;
    return float(countTerm(lk.short_only, p_short) + (countTerm(lk.long_only, p_long) + countTerm(lk.both, p_both)));
}

void makeGrid(float* psi_out, int* prior_index) {
    float psi = 0.001f;
    for (int g = 0; g < kGridPoints; ++g) {
        psi_out[g] = psi;
        prior_index[g] = int(double(psi) / 0.001);
        psi = float(double(psi) + 0.001);
    }
}

void prepareLikelihood(const TXdb_entry& ev, const EventReads& reads, int read_size, const float* psi,
                       const FragSizeDist& frag, EventLikelihood& lk) {
    lk.short_only = reads.short_only_num;
    lk.long_only = reads.long_only_num;
    lk.both = reads.both_num;
    lk.lf = float(ev.long_len);
    lk.sf = float(ev.short_len);
    lk.mf = float(ev.block_sizes[1]);
    lk.nl = float(ev.long_len - read_size + 1);
    lk.ns = float(ev.short_len - read_size + 1);
    lk.psi = psi;
    numberCases(ev, reads.pairs, frag, lk);
}

void logLikelihoods(EventLikelihood& lk, const int* points, int n, float* ll) {
    if (lk.literal) {
        literalLogLikelihoods(lk, points, n, ll);
        return;
    }
    const LogTable& table = logTable();
    const double slack = lk.log_slack;
    const size_t cases = lk.factors.size();
    // Only grown: a vector made longer fills its new part with zeros, again for every event.
    if (lk.logs.size() < cases * kLanes) lk.logs.resize(cases * kLanes);
    if (lk.logs_hi.size() < cases * kLanes) lk.logs_hi.resize(cases * kLanes);
    double* lo_logs = lk.logs.data();
    double* hi_logs = lk.logs_hi.data();
    for (int j0 = 0; j0 < n; j0 += kLanes) {
        const int k = n - j0 < kLanes ? n - j0 : kLanes;
        alignas(16) float lo[kLanes] = {}, hi[kLanes];
        alignas(16) double phi[kLanes], omphi[kLanes];
        for (int j = 0; j < k; ++j) {
            const float ph = lk.phi(points[j0 + j]);
            lo[j] = singleReadsPart(lk, ph);
            phi[j] = double(ph);
            omphi[j] = double(1.0f - ph);
        }
        memcpy(hi, lo, sizeof hi);
        const int k4 = (k + 3) & ~3;  // the lanes of an unfinished last four repeat the last point
        for (int j = k; j < k4; ++j) phi[j] = phi[k - 1], omphi[j] = omphi[k - 1];
        boundedRows(table, lk.factors.data(), cases, phi, omphi, k4, slack, lo_logs, hi_logs);
        addPairsBounded(lk.pair_case.data(), lk.pair_case.size(), lo_logs, hi_logs, k4 / 4, lo, hi);
        // A sum of 0 could be either zero; NaN compares unequal.
        int again[kLanes], at[kLanes], m = 0;
        for (int j = 0; j < k; ++j) {
            if (lo[j] == hi[j] && lo[j] != 0.0f) {
                ll[j0 + j] = lo[j];
            } else {
                again[m] = points[j0 + j];
                at[m++] = j0 + j;
            }
        }
        if (m > 0) {
            float exact[kLanes];
            literalLogLikelihoods(lk, again, m, exact);
            for (int j = 0; j < m; ++j) ll[at[j]] = exact[j];
            lk.redone += uint64_t(m);
        }
    }
}

}  // namespace quillon
