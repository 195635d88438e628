// An event's log-likelihood at chosen grid points, evaluated exactly.
//
// The single reads give LL = short * ln P_short + (long * ln P_long + both * ln P_both), in double
// and rounded to single. Then the pairs are added in file order, each sum rounded to single
// precision: LL = float(double(LL) + ln p), or LL - 308 for a pair whose p is 0 in single
// precision. Pairs with the same fragment case share their p, so each distinct case gets its
// logarithm once per grid point. The values are those of a literal evaluation, to the bit: the
// pairs' logarithms come from a cheaper logarithm bounded from both sides (logNear), which
// decides the rounded sums all but rarely (a grid point it does not decide is evaluated again
// with the library's logarithm; logLikelihoods).
#pragma once

#include <cstdint>
#include <vector>

#include "assign.h"
#include "model_tables.h"
#include "txdb.h"

namespace quillon {

constexpr int kGridPoints = 1000;
constexpr double kZeroPenalty = 308.0;  // subtracted in place of ln p for a p of 0

// The grid of ratios, 0.001 added in double and rounded to single each time (the rounding errors
// accumulate so that the 1000th point, 0.99999070, is still below 1), and the prior entry each
// grid point reads: its ratio over 0.001, truncated.
void makeGrid(float* psi, int* prior_index);

// A logarithm of a positive normal single-precision value, within kLogNear of the math
// library's logarithm of it (widened to double). It bounds the pairs' terms from both sides in
// logLikelihoods, where the exact value is asked only when the bounds do not decide; a table of
// 1024 entries and a polynomial of degree 4, four values at a time where the processor has AVX2.
double logNear(float p);
// At least the distance between logNear(p) and std::log(double(p)) for every positive normal
// single p, more than three times over: each is within 2^-46 + 2^-52 of the real logarithm
// there (whose magnitude is below 88.8), so they are within 2^-44.9 of each other (2^-46
// measured, tests/estimate_test).
constexpr double kLogNear = 0x1p-43;

// The fragment-size probability f and the number of fragment starts d of a fragment case on each
// form; a form the pair does not lie on, or a length the table does not cover, has f = 0, d = 1.
struct CaseFactors {
    bool on_long, on_short;
    double f0, d0, f1, d1;
};

// What the likelihood of one event is made of, and working buffers reused from one event to the
// next.
struct EventLikelihood {
    int64_t short_only = 0, long_only = 0, both = 0;  // the single-read counts
    float lf = 0, sf = 0, mf = 0;  // the lengths of the long and the short form and of the middle exon
    float nl = 0, ns = 0;          // the numbers of read starts on the long and the short form
    const float* psi = nullptr;    // the grid

    std::vector<CaseFactors> factors;  // each distinct fragment case of the pairs once
    std::vector<uint32_t> weight;      // the number of pairs of each case
    std::vector<uint32_t> pair_case;   // each pair's case, in pair order

    std::vector<uint64_t> key_slot;  // hash slots numbering the cases
    std::vector<uint32_t> key_id;
    std::vector<int32_t> case_of;   // by the two lengths of a case: its number in this event, or -1
    std::vector<KeptPair> keys;
    std::vector<double> logs;  // ln p of each case at the grid points of one pass, or its lower bound
    std::vector<double> logs_hi;  // the upper bound of ln p of each case at the grid points of one pass
    // At least kLogNear: how far logLikelihoods widens logNear's value to bound ln p (more makes
    // the bounds decide less often, never a different result).
    double log_slack = kLogNear;
    bool literal = false;     // every pair term from the math library's logarithm, no bounds
    uint64_t redone = 0;      // grid points whose bounds did not decide, evaluated again exactly

    // phi at grid point g, in single precision.
    float phi(int g) const { return (lf * psi[g]) / (mf * psi[g] + sf); }
};

// Fills lk with what the likelihood of the event's reads is made of.
void prepareLikelihood(const TXdb_entry& ev, const EventReads& reads, int read_size, const float* psi,
                       const FragSizeDist& frag, EventLikelihood& lk);

// The pair probability of a case, in single precision, as the formula makes it from phi and
// 1 - phi in single precision, widened.
float pairProbability(const CaseFactors& c, double phi, double omphi);

// The single-read part of the log-likelihood at phi.
float singleReadsPart(const EventLikelihood& lk, float phi);

// Sets ll[j] to the log-likelihood at grid point points[j], for j < n; points may come in any
// order.
//
// Each grid point's rounded sums are made twice, from a lower and from an upper bound of every
// pair's logarithm (logNear less and plus log_slack). Every step, a double sum rounded to double
// and then to single, is non-decreasing in both of its terms, so the exact sums lie between the
// two at every step; where both end on the same non-zero value, that is the log-likelihood to
// the bit. The rare grid point where they part (a sum within about 2^-43 of a rounding
// boundary) is evaluated again with the library's logarithm, as is every point when literal.
void logLikelihoods(EventLikelihood& lk, const int* points, int n, float* ll);

}  // namespace quillon
