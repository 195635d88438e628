// The inclusion-ratio estimator and the two result files.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "io.h"
#include "model_tables.h"
#include "run_files.h"  // the lines the estimates are written as
#include "likelihood.h"
#include "search.h"
#include "txdb.h"

namespace quillon {

// What the estimate of every event shares, read only while events are estimated (by any number
// of threads at once): the grid, the prior at each grid point and the fragment-size table.
struct EstimateModel {
    float psi[kGridPoints];        // the grid, built by single-precision accumulation
    int prior_index[kGridPoints];  // the prior entry each grid point reads
    bool prior_in_force = false;   // the "CA" column is not empty
    // The prior of each type code whose column covers every index read.
    std::map<std::string, PriorColumn> prior;
    const FragSizeDist* frag = nullptr;
    bool search = true;  // rule grid points out by their bounds; false evaluates every one
    bool literal_logs = false;  // every pair term from the library's logarithm (EventLikelihood::literal)
};

EstimateModel makeEstimateModel(const FragSizeDist& frag, const PriorTable& prior);

// The working buffers of one thread of estimates, reused from one event to the next, and what it
// tallies.
struct EstimateWork {
    EventLikelihood lk;
    SearchWork search;
    GridValues values;  // the last event's log-likelihoods at the grid points evaluated
    // Events that got no prior although one is in force, by type code.
    std::map<std::string, uint64_t> no_prior;
    uint64_t events = 0, full_events = 0;  // events estimated; of them, evaluated at every grid point
    uint64_t points = 0;                   // grid points evaluated exactly
    uint64_t pair_points = 0;              // pairs x grid points evaluated exactly
    uint64_t case_points = 0;              // fragment cases x grid points evaluated exactly (logarithms)
};

// The type code whose prior column serves an event (priorTypeCode), as the key of the model's
// prior columns.
std::string typeCode(const std::string& name);

// What the estimator makes of one event, in single precision as the ratio file prints it.
struct EventEstimate {
    float ratio_ml = 0;   // the grid point of the largest log-likelihood of the event's reads
    float ratio_map = 0;  // that of the largest log-likelihood plus log prior; 0 without a prior
};

// The estimate of one event from its reads.
EventEstimate estimateRatios(const TXdb_entry& event, const EventReads& reads, int read_size, const EstimateModel& model,
                             EstimateWork& work);

// Estimates every event from its reads (one per event, in the same order) on the given number of
// threads into estimates (resized to one per event)
// and calls written(i) on the calling thread for each event i in order, once estimates[i] is
// made; the works (one per thread, at least one) keep their tallies. made(i), when given, is
// called on the thread that made the estimate of event i, right after it (to do there what
// written would do on one thread).
void estimateEvents(const std::vector<TXdb_entry>& events, const std::vector<EventReads>& reads, int read_size,
                    const EstimateModel& model,
                    std::vector<EstimateWork>& works, std::vector<EventEstimate>& estimates,
                    const std::function<void(size_t)>& written, const std::function<void(size_t)>& made = nullptr);

}  // namespace quillon
