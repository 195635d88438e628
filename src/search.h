// The search for an event's best grid points that evaluates only the grid points that can win.
//
// An upper bound of every grid point's log-likelihood (and of the log-likelihood plus log prior)
// comes from a concave function of phi and a bound of the rounding of the single-precision sums;
// every grid point whose bound is below the exact value of a grid point already evaluated is
// ruled out, and the rest are evaluated exactly. The best of the evaluated points, taken in grid
// order with strict comparisons, is then the best of all 1000. search.cpp proves the bound.
#pragma once

#include <cstdint>
#include <vector>

#include "likelihood.h"

namespace quillon {

// The prior of one type code at every grid point, with what the search bounds it by.
struct PriorColumn {
    double log[kGridPoints];  // ln of the entry each grid point reads
    // At least log plus what rounding adds to LL + log for a log-likelihood of magnitude 0; -inf
    // where the grid point cannot win (its log is -inf or NaN).
    double upper[kGridPoints];
    double max_left[kGridPoints], max_right[kGridPoints];  // the largest upper at 0..g and at g..999
    bool bounded = true;  // no entry is +inf (such a point would win at once)
    int first_best = -1;  // the first grid point of the largest float(log), -1 when none wins
};

PriorColumn makePriorColumn(const double* log_prior);

// Working buffers of the search, reused from one event to the next, and its figures.
struct SearchWork {
    // The fragment cases whose p is not 0 everywhere: pairs w, p = (1 - phi) q1 + phi q0, and
    // k = q0 - q1, a = w k, b = w (q0 + q1) for the derivative.
    std::vector<double> w, q0, q1, k, a, b;
    std::vector<double> case_q0, case_q1;  // of every case; 0 for the constant ones
    std::vector<double> ymax;              // of every case: a bound of |ln p| over some grid points
    double ub[kGridPoints];    // an upper bound of each walked grid point's log-likelihood, less C
    double phi[kGridPoints];   // phi of the walked grid points, widened
    std::vector<int> points;
    std::vector<float> values;

    uint64_t slope_passes = 0;  // evaluations of the bound's derivative (one pass over the cases)
    uint64_t value_passes = 0;  // evaluations of the bound itself (a logarithm per case)
};

// The log-likelihoods of one event at the grid points evaluated so far.
struct GridValues {
    float ll[kGridPoints];  // at the evaluated points
    uint64_t evaluated[(kGridPoints + 63) / 64];
    std::vector<int> points;  // the evaluated points, in the order they were evaluated

    void clear() {
        for (uint64_t& word : evaluated) word = 0;
        points.clear();
    }
    bool has(int g) const { return evaluated[g / 64] >> (g % 64) & 1; }
};

// Evaluates exactly the grid points that the bounds cannot rule out, into values, so that the
// best evaluated points (in grid order, strict comparisons) are the best of the whole grid, for
// the log-likelihood and, with prior given, for the log-likelihood plus log prior. Returns false,
// having evaluated nothing, when the event lies outside what the bound covers; then every grid
// point must be evaluated.
bool searchGrid(EventLikelihood& lk, const PriorColumn* prior, SearchWork& work, GridValues& values);

}  // namespace quillon
