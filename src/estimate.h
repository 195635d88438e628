// The inclusion-ratio estimator and the two result files.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "io.h"
#include "model_tables.h"
#include "likelihood.h"
#include "txdb.h"

namespace quillon {

constexpr int kGridPoints = 1000;

// What every event's estimate shares: the grid, the prior at each grid point, the fragment-size
// table, and working buffers reused from one event to the next.
struct EstimateContext {
    float psi[kGridPoints];        // the grid, built by single-precision accumulation
    int prior_index[kGridPoints];  // the prior entry each grid point reads
    bool prior_in_force = false;   // the "CA" column is not empty
    // ln of the prior at each grid point, for each type code whose column covers every index read.
    std::map<std::string, std::vector<double>> log_prior;
    const FragSizeDist* frag = nullptr;
    // Events that got no prior although one is in force, by type code.
    std::map<std::string, uint64_t> no_prior;

    std::vector<float> ll;           // log-likelihood at each grid point
    std::vector<double> phi, omphi;  // phi and 1 - phi at each grid point, widened
    std::vector<float> p_long, p_short, p_both;  // the single-read probabilities at each grid point
    PairLikelihood pair_work;
};

EstimateContext makeEstimateContext(const FragSizeDist& frag, const PriorTable& prior);

// The type code whose prior column serves an event: its name's first two characters, "ME" read
// as "CA".
std::string typeCode(const std::string& name);

// Sets ratio_ml, the grid point of the largest log-likelihood of the event's reads, and
// ratio_map, that of the largest log-likelihood plus log prior (0 without a prior).
void estimateRatios(TXdb_entry& event, int read_size, EstimateContext& ctx);

// Writes the event's line of the ratio file and then of the counts file, each flushed.
void writeResultLines(const TXdb_entry& event, int read_size, OutputFile& ratio, OutputFile& nums);

}  // namespace quillon
