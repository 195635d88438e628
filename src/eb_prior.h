// The prior densities of the inclusion ratio learned by empirical Bayes: per event type, the
// density that makes the reads of all its events most likely, each event's likelihood averaged
// over the density (maximum marginal likelihood). It is found by an EM iteration on the
// estimator's grid, with a smoothing step after each round (which keeps the density from
// collapsing onto a few grid points and speeds the iteration up), from the likelihood files that
// first runs of quillon.estimate --likelihood write (likelihood_file.h).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "io.h"
#include "prior.h"

namespace quillon {

// Every event's likelihood on the grid, relative to its largest value, kept only where it is
// above kLikelihoodCut of it (the rest cannot weigh in any average over a density).
constexpr double kLikelihoodCut = 1e-20;

struct GridLikelihoods {
    std::vector<int> column;      // per event: its prior column
    std::vector<uint32_t> first;  // per event: the first grid point kept
    std::vector<uint64_t> begin{0};  // per event, and one more: where its values start in `values`
    std::vector<float> values;
    uint64_t events = 0;      // lines read
    uint64_t no_reads = 0;    // left out: nothing that tells the forms apart
    uint64_t other_type = 0;  // left out: a type without a column
    uint64_t unusable = 0;    // left out: a likelihood that is not finite anywhere
    size_t size() const { return column.size(); }
};

// Reads a likelihood file and adds its events, their rows made on the given number of threads
// (the same for any number). Fails on a line that is not one of such a file.
void readLikelihoods(InputFile& in, GridLikelihoods& rows, int threads = 1);

// -w auto: the width of the smoothing is chosen per type from its events (autoWidth).
constexpr double kAutoWidth = -1;

// The auto width over the median spread of the events' likelihoods (likelihoodSpread).
constexpr double kWidthPerSpread = 0.7;

// With the auto width the fit also stops once a round raises the log marginal likelihood of all
// the type's events together by less than this many nats: twice the gain, 4, is about the 3.84
// that a likelihood-ratio test of one parameter asks at the 5% level, so the events cannot tell
// such a prior from the one before, and the rounds beyond only sharpen the piles at 0 and 1.
// ratio_map, the top of the posterior, follows those piles on events with few reads: on 8,000
// simulated events of 300,000 pairs, 20 seeds in three sets, stopping there moved the mean error
// of events of 5 to 9 pairs by -0.0002 to -0.0005, that of events of no pair by +0.0002 to
// -0.0016, and no other bin by more than 0.0007 (the rounds fall from 14-23 to 3-8).
constexpr double kAutoMinGain = 2;

struct EbSettings {
    // The width of the smoothing on the scale asin(sqrt(ratio)), 0 for none, kAutoWidth to choose
    // it per type from how wide its events' likelihoods are. A fixed width either claims more
    // than the reads can tell where events have few reads (with 0.04, on simulated events of
    // about 40 pairs each, the pile at 0 came out taller than the one at 1 for types with more
    // events near 1, and an event without reads takes the taller pile as its ratio_map), or
    // flattens what many reads show.
    double bandwidth = kAutoWidth;
    int max_rounds = 2000;
    double converged = 1e-6;  // stop when no grid point's mass moves by more than this share of the largest
    // Stop when a round raises the log marginal likelihood of the events by less than this many
    // nats; 0 for no such stop. The auto width brings kAutoMinGain.
    double min_gain = 0;
    int threads = 1;
};

// The mass of the prior at each grid point found for the events of `select` (all of them when
// it is empty); the same for any number of threads. With the auto width, the fit stops at
// kAutoMinGain too.
std::vector<double> fitGridPrior(const GridLikelihoods& rows, const std::vector<uint32_t>& select,
                                 const EbSettings& settings, int* rounds = nullptr);

// The standard deviation of the event's likelihood taken as a density on the scale
// asin(sqrt(ratio)): how finely its reads place its ratio, about 1 / (2 sqrt(n)) for n reads
// that tell the forms apart.
double likelihoodSpread(const GridLikelihoods& rows, uint32_t event);

// The width of the smoothing for the events of `select`: kWidthPerSpread times the median of
// their spreads, so that the density is not given detail finer than most of its events can
// place, and sharpens as they get more reads.
double autoWidth(const GridLikelihoods& rows, const std::vector<uint32_t>& select);

// The mean log marginal likelihood of the events of `select` (relative to each one's largest
// likelihood) under a prior on the grid.
double meanLogMarginal(const GridLikelihoods& rows, const std::vector<uint32_t>& select,
                       const std::vector<double>& mass, int threads);

// A grid prior as a column of an IRM file: at entries 0 to 999 the density that the estimator
// reads at each grid point (an entry that serves two points gets their mean, the two entries
// never read their neighbours'), floored and scaled so that its sum times 0.001 is 1.
std::vector<double> irmColumn(const std::vector<double>& mass);

// One column per type: a type with fewer than min_events events gets the prior of all of them.
// Fails when no event is left to learn from.
std::array<PriorColumn, kPriorTypes> learnPriorEB(const GridLikelihoods& rows, const PriorSettings& prior,
                                                  const EbSettings& settings);

}  // namespace quillon
