#include "likelihood.h"

#include <emmintrin.h>

#include <cfloat>
#include <cmath>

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

// Gives each distinct fragment case of the event's pairs a number, in pair_case, and counts its
// pairs.
void numberCases(const TXdb_entry& ev, const std::vector<KeptPair>& pairs, const FragSizeDist& frag,
                 EventLikelihood& lk) {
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
    lk.factors.clear();
    for (const KeptPair& k : lk.keys) lk.factors.push_back(factorsOf(k, ev, frag));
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

}  // namespace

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

}  // namespace quillon
