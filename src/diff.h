// Which events change between two groups of runs: the model of quillon.diff.
//
// Each run's evidence of an event is what its .psi line holds: the reads of the long and the
// short form, their effective positions and the dispersion, which fix the run's likelihood of
// its own ratio (psiLogLikelihood of psi.h). The long form has two junctions, and .psi keeps the
// weaker one; where the two agree within each group, the comparison takes the reads of
// both (useAgreeingJunctions), about twice the long form's evidence. Replicates of one condition do not share one ratio:
// a run's ratio deviates from its group's on the logit scale by a Student t with 4 degrees of
// freedom and scale s times f, where s is the group's spread (one per group, estimated from all
// events by maximum marginal likelihood) and f the event's own factor (the same for both groups,
// from a few whose weights are learned from all events), so that a run that disagrees with its
// replicates weighs less than one that agrees, and an event that varies more than most between
// replicates needs a larger change to be called. The two groups' ratios are linked by a prior
// learned from all events as well: their logit difference is 0 (no change) or normal about 0
// with one of a few standard deviations, with weights estimated by maximum marginal likelihood;
// the mean of the two logits is flat in psi. Each event's posterior of the change then follows on
// a grid of logit values, and from it the reported change, its interval and the probability that
// it is at least the smallest change of interest.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "psi_model.h"

namespace quillon {

// The reads across each junction of an event in one run and the junctions' effective positions:
// exons 1 and 2, 2 and 3 (the long form's), 1 and 3 (the short form's).
struct JunctionReads {
    int64_t n12 = 0, n23 = 0, n13 = 0;
    double e12 = 0, e23 = 0, e13 = 0;
};

// What one run's .psi line says of an event: the numbers that fix its likelihood
// (psiLogLikelihood), when it has evidence, and the reads of each junction; and where its psi is
// the transcript estimate, that estimate's sufficient statistics.
struct RunEvidence {
    bool known = false;  // false: the run has no evidence of the event of the kind it is compared on
    PsiEvidence evidence;
    JunctionReads junctions;
    // The run's psi is the transcript estimate (evidence `transcripts`): tx_psi from tx_pairs
    // effective pairs, whose likelihood of the ratio p is p^(n tx_psi) (1 - p)^(n (1 - tx_psi))
    // with n = tx_pairs (the pairs after the dispersion, so without a dispersion of its own).
    bool transcripts = false;
    double tx_psi = 0, tx_pairs = 0;
    bool on_transcripts = false;  // the event is compared on the transcript estimate (useTranscripts)
};

// What the comparison of an event rests on.
enum class DiffBasis : unsigned char {
    none,             // no run of either group has evidence
    weaker_junction,  // the long form's weaker junction against the short form's, as .psi
    both_junctions,   // both junctions of the long form (useAgreeingJunctions)
    transcripts       // the transcript estimate (useTranscripts)
};
const char* basisName(DiffBasis basis);

// The evidence of one group: runs[run][event], every run with the same events.
struct GroupEvidence {
    std::vector<std::vector<RunEvidence>> runs;
    const RunEvidence& at(size_t event, size_t run) const { return runs[run][event]; }
    size_t events() const { return runs.empty() ? 0 : runs[0].size(); }
};

struct DiffSettings {
    double min_change = 0.1;  // the smallest change of psi of interest
    double fdr = 0.05;        // the expected share of false calls among the calls, at most
    double min_prob = 0.9;    // and each call's probability at least this
    double spread = -1;       // the groups' spread when given (logit scale); < 0: estimated
    int threads = 1;
    // Neither of these changes any result, only the time and the memory: the memory for the
    // evidence that runs of a group share, kept once per group (0: none kept); and whether each
    // group's curves are computed at every point their bounds keep, not only where the sums over
    // the two groups' ratios may read them.
    size_t shared_bytes = size_t(16) << 20;
    bool every_point = false;
};

// The fitted parameters of a comparison, the same for every event.
struct DiffModel {
    double spread_a = 0, spread_b = 0;   // the scale of a run's logit deviation from its group's
    bool spread_a_own = false, spread_b_own = false;  // estimated from the group's own runs
    size_t spread_events_a = 0, spread_events_b = 0;  // events the spreads were estimated on
    // How much more or less than the group's an event's runs vary: these factors of the spread,
    // the same for both groups of an event, with these weights.
    std::vector<double> spread_factors, factor_weights;
    // The prior of the change: none with the first weight, else normal on the logit scale with
    // the standard deviations of change_sds and the other weights.
    std::vector<double> change_sds, component_weights;
    std::vector<double> shifts;   // logit differences b - a that the prior allows
    std::vector<double> weights;  // their prior probabilities
    size_t prior_events = 0;      // events the weights were estimated on
    double unchanged() const;     // the prior probability of no change
};

// One event's comparison.
struct EventDiff {
    int runs_a = 0, runs_b = 0;        // runs of each group with evidence
    int64_t reads_a = 0, reads_b = 0;  // their reads of either form
    bool both = false;                 // evidence in both groups: the numbers below are set
    double psi_a = 0, psi_b = 0;       // posterior means of the groups' ratios
    double delta = 0, low = 0, high = 0;  // psi_b - psi_a and its 95% equal-tailed interval
    double prob = 0;                   // posterior probability that |delta| >= min_change
    bool call = false;                 // among the calls
    // Without evidence in one group, the other group's ratio from its own runs (flat prior).
    bool alone_a = false, alone_b = false;
};

// How far the reads of the long form's two junctions disagree in these runs: a z score of the
// reads across exons 1 and 2, summed over the runs with positions on both junctions, against
// the share of their reads across either junction that the positions give (each run's count
// beta-binomial with its dispersion). Positive when exons 1 and 2 have more; 0 when no run has
// a read across either.
double junctionDisagreement(const std::vector<const RunEvidence*>& runs);

// The long form's evidence from both of its junctions: the reads across either (a read pair
// across both counts twice, as on two junctions' positions) over both junctions' positions; the
// short form's from its junction; the run's dispersion.
PsiEvidence bothJunctions(const RunEvidence& run);

// Where every run of both groups with evidence of an event rests on the transcript estimate
// (and one does at least), the event is compared on it: each of those runs is marked
// on_transcripts and known. Elsewhere (a run that rests on its junctions, such as one made
// without the transcript estimate or where the transcripts disagreed with the junctions) every
// run keeps its junction evidence, so that the two groups of an event are never compared on
// estimates of different kinds. Returns the number of events on the transcript estimate.
size_t useTranscripts(GroupEvidence& a, GroupEvidence& b);

// Where the long form's two junctions agree within each group (junctionDisagreement at most
// kJunctionAgreement in size in each), every run of the event with positions on all three
// junctions takes the evidence of both junctions (bothJunctions) instead of the weaker one's.
// Where they disagree, another transcript adds reads to one of them, and the weaker one stays.
// Events on the transcript estimate are left as they are. Returns the number of events that take
// both (kJunctionAgreement of psi_model.h); with basis, sets each event's basis.
size_t useAgreeingJunctions(GroupEvidence& a, GroupEvidence& b, std::vector<DiffBasis>* basis = nullptr);

// Compares the groups event by event (both hold the same events, in the same order). The calls
// are the events of highest probability, each with prob at least the settings' min_prob, as many
// as keep the mean of 1 - prob over them (the share of them expected to be false) at most the
// settings' fdr. Fails when the spread cannot be estimated (no event with evidence in two runs
// of a group) and none is given. The results are the same for any number of threads.
void compareGroups(const GroupEvidence& a, const GroupEvidence& b, const DiffSettings& settings, DiffModel& model,
                   std::vector<EventDiff>& results);

// Sets the calls of compareGroups from the events' probabilities.
void callChanges(double fdr, double min_prob, std::vector<EventDiff>& results);

// The pieces of the model, for tests.
namespace diffmodel {

// The grid of logit values on which every posterior is held: kPoints values from -kEdge to
// kEdge, kStep apart.
constexpr int kPoints = 241;
constexpr double kEdge = 8.0;
constexpr double kStep = 2 * kEdge / (kPoints - 1);
inline double gridLogit(int k) { return -kEdge + k * kStep; }

// The upper tail P(T > t) of Student's t with 4 degrees of freedom.
double tailT4(double t);

// A run's likelihood on the grid, as a log, its top at 0; -infinity where it is below e^-40 of
// its top. The run must have evidence.
void runGridLogLikelihood(const PsiEvidence& ev, std::vector<double>& out);
// The same for a transcript estimate tx_psi from n effective pairs (n above 0).
void transcriptGridLogLikelihood(double tx_psi, double n, std::vector<double>& out);

// The likelihood of the group's logit ratio at each grid point given one run: the run's
// likelihood averaged over its deviation from the group's (t with 4 degrees of freedom, scale
// `spread`), as a log. Logit values beyond the grid take the likelihood at its edge.
void runGroupLogLikelihood(const std::vector<double>& run_log, double spread, std::vector<double>& out);

// The prior weight of each grid point: flat in psi.
const std::vector<double>& flatWeights();

// The changes the prior allows, in half shifts: half shift h moves each group's logit h grid
// steps away from their mean, a logit difference of 2 * kStep * h.
std::vector<int> halfShifts();

}  // namespace diffmodel

}  // namespace quillon
