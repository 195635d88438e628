// A group's likelihood of its ratio on the grid, as quillon.diff compares two groups of runs:
// each run's likelihood of its own ratio (its curve), averaged over the run's deviation from the
// group's ratio (the kernel of a spread), multiplied over the group's runs for each spread
// factor, and the two groups' products read against each other along the shifts of the change.
// The fits of the spread and of the prior and each event's posterior are in diff.cpp.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <vector>

#include "diff.h"

namespace quillon::diffgrid {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// The changes the prior allows: every logit difference of an even number of grid steps (shift h
// moves each group's logit by h steps away from their mean), up to kMaxHalfShift steps each way.
constexpr int kMaxHalfShift = 120;
// Some events vary more between replicates than others: an event's runs deviate from their
// group's ratio with the group's spread times one of these factors, the same for both groups of
// the event, each with a weight learned from the events.
constexpr double kSpreadFactors[] = {0.4, 0.8, 1.6, 3.2, 6.4};
constexpr int kFactors = int(std::size(kSpreadFactors));
// A group's likelihood below this share of the event's largest adds nothing to the sums over the
// two groups' ratios: what lies below it is passed over.
constexpr double kNegligible = 1e-14;
// A group's likelihood below this share of its largest is left at 0: far below kNegligible of
// what any sum over its points holds.
constexpr double kLeftOut = 1e-18;
// The padding of a group's curve on either side, so that every shift reads within it.
constexpr int kPad = kMaxHalfShift;

double logistic(double x);

// psi at the grid's logit values, and beyond the grid by as far as the largest shift reaches:
// psiAt(k) for k from -kMaxHalfShift to kPoints - 1 + kMaxHalfShift.
const std::vector<double>& extendedPsi();
inline double psiAt(const std::vector<double>& table, int k) { return table[size_t(k + kMaxHalfShift)]; }

// The grid in blocks of kBlock points, for bounds of a group's likelihood over each.
constexpr int kBlock = 16;
constexpr int kBlocks = (diffmodel::kPoints + kBlock - 1) / kBlock;

// The deviation of a run's logit from its group's, as masses of the grid's cells, for one spread.
struct Kernel {
    double spread = 0;
    std::vector<double> cell;         // cell[m + kPoints - 1]: P(deviation within m steps +- 1/2)
    std::vector<double> left, right;  // for the group's logit at k: P(the run's below the grid), above
    std::vector<double> reach;        // reach[d]: the largest cell d steps or more from the middle
    // block_reach[b * kPoints + x]: reach at the distance of grid point x from block b (0 inside)
    std::vector<double> block_reach;
};

void makeKernel(double spread, Kernel& kernel);

// A run's likelihood on the grid as values (top 1) over the stretch [lo, hi] where it is not 0.
struct RunCurve {
    int lo = 0, hi = -1;
    std::vector<double> values;
};

// The run's likelihood of the group's logit at every grid point: its own likelihood averaged over
// its deviation from the group's. The values are at most 1 and, with the heavy tails, never 0.
// At the grid points [from, to) only. On processors with AVX2 the four sums are one register of
// four (QUILLON_LANES): each sum takes the same terms in the same order, so the same bits.
void runToGroup(const RunCurve& run, const Kernel& kernel, double* out, int from = 0, int to = diffmodel::kPoints);

// Runs of a group with the same evidence have the same curve and the same likelihood of the
// group's logit, bit for bit: the evidence that most runs of a group share is kept once (up to
// the settings' shared_bytes per group), its curve made before the passes and its likelihood of
// the group's logit for each spread factor computed block by block as the events first ask for
// it. Any thread may fill a block; the one that claims it (state 0 to 1) writes it and marks it
// done (2), the others compute their own copy meanwhile, so every value read is the one
// runToGroup gives.
struct KeptRuns {
    size_t events = 0;
    std::vector<int> id;          // id[run * events + event]: the run's kept evidence, or -1
    std::vector<RunCurve> curves;  // of each kept evidence
    bool filled = false;           // the bounds and values below are for the kernels of the passes
    std::vector<double> bounds;    // [(id * kFactors + f) * kBlocks + b]: runBlockBounds, factor f
    std::vector<double> values;    // [(id * kFactors + f) * kPoints + k]: runToGroup, factor f
    std::vector<std::atomic<unsigned char>> state;  // [(id * kFactors + f) * kBlocks + b] of values
};

// Keeps the evidence shared by two runs of the group or more, the most shared first, and makes
// their curves.
void keepRuns(const GroupEvidence& g, size_t bytes, int threads, KeptRuns& kept);

// The runs of one group for one event, as curves, and their number of reads.
struct GroupRuns {
    std::vector<RunCurve> own;            // the curves of the runs whose evidence is not kept
    std::vector<const RunCurve*> curves;  // of each run with evidence
    std::vector<int> kept;                // of each run with evidence: its kept evidence, or -1
    int runs = 0;
    int64_t reads = 0;
};

void groupRuns(const GroupEvidence& g, size_t event, const KeptRuns* kept, GroupRuns& out, std::vector<double>& logs);

// The block bounds of every kept evidence for the kernels of the passes, and room for its values.
void fillKept(const Kernel* kernels, int threads, KeptRuns& kept);

// What the product of a group's runs takes from their bounds, for one spread factor.
struct ProductPlan {
    double bound_product[kBlocks];  // the products of the runs' bounds, each run's divided by its largest
    double bound_scale = 0;         // the product of the runs' largest bounds
    bool keep[kBlocks];             // the blocks whose bound reaches kLeftOut of the values at the best
    int best = 0;                   // the block of the largest bound
    double lower = 0;               // the largest product at the best block: at most the largest anywhere
    std::vector<double> at_best;    // at_best[r * kBlock + i]: run r's value at the best block's point i
};

// The group's likelihood of its logit at every grid point: the product of its runs', as values
// times e^scale. Only the blocks whose bound reaches kLeftOut of the values of the block of the
// largest bound are computed; the others, certainly below kLeftOut of the largest value, are left
// at 0.
void groupProduct(const GroupRuns& runs, const Kernel& kernel, ProductPlan& plan, std::vector<double>& out,
                  std::vector<double>& one, std::vector<double>& bounds, double& scale);

// The log of the group's likelihood weighted by the flat prior of its ratio.
double logMarginal(const std::vector<double>& values, double scale);

// A group's likelihood of its logit for each spread factor, on one scale for all factors (the
// largest value 1), padded on both sides with the values at the grid's edges (a logit beyond the
// grid has the likelihood of its edge), and the stretch where it is not negligible.
struct GroupCurves {
    std::vector<double> padded[kFactors];  // padded[f][k + kPad]
    int lo[kFactors], hi[kFactors];        // in grid points, from -kPad to kPoints - 1 + kPad
    double scale = 0;                      // the log of the common factor
    ProductPlan plans[kFactors];
};

// The group's curves. With `every` all the points that the bounds keep are computed (the sums
// over all of them take even the least); else only those that may be part of a stretch where a
// curve is not negligible, which is all that the sums over the two groups' ratios read: a block
// whose bound is below kNegligible of the largest value at the best blocks is certainly
// negligible, and the blocks outside the first and last that may not be are left at 0. A curve
// with no point that is not negligible has for its stretch its last point, which is then
// computed as well (with the rest of the curve, as with `every`).
void groupCurves(const GroupRuns& runs, const Kernel* kernels, KeptRuns* kept, bool every, GroupCurves& out,
                 std::vector<double>& product, std::vector<double>& one, std::vector<double>& bounds,
                 double negligible = kNegligible);

// The grid points k of the mean logit at which, for the shift h, both groups' curves are not
// negligible: group a at k - h, group b at k + h.
inline void overlap(const GroupCurves& a, const GroupCurves& b, int f, int h, int& from, int& to) {
    from = std::max({0, a.lo[f] + h, b.lo[f] - h});
    to = std::min({diffmodel::kPoints - 1, a.hi[f] + h, b.hi[f] - h});
}

// The marginal likelihood of each shift for one spread factor, on the events' scale: the mean
// logit flat in psi. Eight sums side by side (two registers of four where the processor has them).
void shiftLikelihoods(const GroupCurves& a, const GroupCurves& b, int f, const std::vector<int>& shifts,
                      double* out);

// The half shifts, from -kMaxHalfShift to kMaxHalfShift.
std::vector<int> signedHalfShifts();

}  // namespace quillon::diffgrid
