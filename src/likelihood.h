// An event's log-likelihood at every grid point: its single reads, then its read pairs.
//
// The single reads give LL = short * ln P_short + (long * ln P_long + both * ln P_both), in double
// and rounded to single.
// For each grid point the pairs are added in file order, each sum rounded to single precision:
// LL = float(double(LL) + ln p), or LL - 308 for a pair whose p is 0 in single precision. Pairs
// with the same fragment case share their p, so each distinct case gets its logarithm once per
// grid point; and on processors with AVX2 the logarithms come from a fast vector logarithm whose
// every rounded sum is checked: where the approximation could round differently from the exact
// logarithm, the exact one is taken. The results are those of the literal evaluation, to the bit.
#pragma once

#include <cstdint>
#include <vector>

#include "model_tables.h"
#include "txdb.h"

namespace quillon {

// The fragment-size probability and the number of fragment starts of a fragment case on each
// form, as the likelihood of a pair uses them.
struct CaseFactors {
    bool on_long, on_short;
    double f0, d0, f1, d1;
    double q0, q1;  // f / d of each form, for the quick path
    bool quick;     // both quotients are finite and not negative
};

// Working buffers, reused from one event to the next.
struct PairLikelihood {
    bool vector_path = false;         // AVX2 is there and used
    std::vector<uint64_t> key_slot;   // distinct fragment cases: hash slots
    std::vector<uint32_t> key_id;
    std::vector<KeptPair> keys;       // each distinct case once
    std::vector<CaseFactors> factors;  // of each case
    std::vector<uint32_t> pair_case;  // each pair's case, in pair order
    std::vector<double> log_p;        // ln p of each case at the grid points of one block
    // For cases on one form: ln and 1 / of phi and of 1 - phi at each grid point, and per case
    // whether its ln p may be built from them, with ln f / d.
    std::vector<double> log_phi, inv_phi, log_omphi, inv_omphi;
    std::vector<uint8_t> case_split;
    std::vector<double> case_log_q;
    uint64_t exact_fallbacks = 0;     // sums the fast logarithm could not vouch for
};

PairLikelihood makePairLikelihood();

// Sets ll[g] to the single reads' part for every grid point g < n from the three counts and the
// single-read probabilities of each grid point.
void singleReads(int64_t short_only, int64_t long_only, int64_t both, const float* p_short, const float* p_long,
                 const float* p_both, int n, float* ll, PairLikelihood& work);

// Adds the pairs of the event to ll[g] for every grid point g. phi[g] and omphi[g] are phi and
// 1 - phi of grid point g, computed in single precision and widened.
void addPairs(const TXdb_entry& ev, const FragSizeDist& frag, const double* phi, const double* omphi, int grid_points,
              float* ll, PairLikelihood& work);

// The natural logarithm of a positive finite double to within a few units in the last place;
// the vector path's logarithm, one lane at a time. For tests.
double approxLog(double x);

}  // namespace quillon
