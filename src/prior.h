// Prior densities of the inclusion ratio per event type, learned from first runs of
// quillon.estimate without a prior.
//
// Each column is a density of ratio_ml over the events of its type with enough reads for their
// estimate to be trusted: a Gaussian kernel estimate on [0, 1], reflected at both ends (many
// events lie at the very ends, where a plain kernel would lose half their mass), evaluated at
// the ratios 0, 0.001, ..., 0.999, raised to a small floor and scaled so that its sum times
// 0.001 is 1. A type with too few such events gets the density of all of them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "io.h"

namespace quillon {

constexpr int kPriorTypes = 5;
// The columns of an IRM file, in their order.
constexpr std::array<const char*, kPriorTypes> kPriorColumns = {"CA", "AD", "AA", "IR", "CS"};
constexpr int kPriorPoints = 1000;     // entry i at ratio i * 0.001
constexpr double kPriorFloor = 1e-6;   // the least density of any entry

struct PriorSettings {
    uint64_t min_reads = 20;   // read ends counted on an event (the six counts of .nums) to use it
    uint64_t min_events = 50;  // events a type needs for a column of its own
};

// The column of an event by the type code of its name (priorTypeCode: ME counts as CA); -1 for
// a code that has no column.
int priorColumn(std::string_view event_name);

// The ratios of the events used, per column, and what was left out.
struct PriorEvents {
    std::array<std::vector<double>, kPriorTypes> ratios;
    uint64_t events = 0;      // events read
    uint64_t few_reads = 0;   // left out: fewer than min_reads
    uint64_t other_type = 0;  // left out: a type code without a column
};

// Reads the ratio file and the counts file of one run, line by line together (nextRunLine), and
// adds its events. Fails on a line that is not a line of such a file, and when the two files do
// not list the same events.
void addRunEvents(InputFile& ratio, InputFile& nums, const PriorSettings& settings, PriorEvents& events);

// The kernel bandwidth for a sample of ratios (Silverman's rule), at least 0.005.
double ratioBandwidth(const std::vector<double>& ratios);

// The density of the ratios at i * 0.001 for i = 0 .. 999: reflected Gaussian kernels, the
// floor, and the scale that makes its sum times 0.001 equal to 1. The ratios are taken to four
// decimals, as the ratio file writes them.
std::vector<double> ratioDensity(const std::vector<double>& ratios, double bandwidth);

// Makes kPriorPoints values on the grid of entries a column of an IRM file: scaled to sum to 1
// over the grid (times its step), every entry floored at kPriorFloor, and scaled again; values
// that are all 0 give the flat density. The kernel density and the empirical-Bayes density both
// end so.
void floorDensity(std::vector<double>& density);

struct PriorColumn {
    std::vector<double> density;
    uint64_t events = 0;  // of its own type
    bool pooled = false;  // too few of them: the density of all events
    double bandwidth = 0;
};

// Fails when no event is left to learn from.
std::array<PriorColumn, kPriorTypes> learnPrior(const PriorEvents& events, const PriorSettings& settings);

// The IRM text: a header line naming the columns, then one line per ratio.
std::string formatIRM(const std::array<PriorColumn, kPriorTypes>& columns);

}  // namespace quillon
