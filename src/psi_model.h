// The inclusion ratio of one event from its junction evidence: the model behind quillon.estimate
// --psi and quillon.diff. A posterior of psi, its maximum and its 95% highest-posterior-density
// interval, in double precision.
//
// The model: read ends start at a rate proportional to the molecules of their form at every
// place of it. So the reads across a junction of the long form and those across the junction of
// the short form, each divided by the number of places where a read crosses its junction (the
// junction's effective positions), stand in the ratio psi : 1 - psi. Given their sum, the
// long-form count is binomial with the share
//     phi = psi e_long / (psi e_long + (1 - psi) e_short),
// and the likelihood is fixed by four numbers per event that the file holds. The counts vary
// more than a binomial's (coverage is not even along a transcript, aligners misplace reads,
// other transcripts add reads), so the long-form count is taken as beta-binomial: phi itself
// varies around its value with the intra-class correlation kDispersion, which widens the
// interval of an event with many reads to what the reads can really tell.
#pragma once

#include <cstdint>
#include <vector>

namespace quillon {

// The dispersion of the junction counts, measured on simulated runs of real gene structures:
// with it 95% intervals hold the true ratio of 92-98% of the events with 100 fragments or more.
constexpr double kDispersion = 0.01;

// The numbers that fix an event's likelihood: the reads taken as evidence of each form, the
// effective positions they are divided by, and the dispersion (0: binomial).
struct PsiEvidence {
    int64_t n_long = 0, n_short = 0;
    double e_long = 0, e_short = 0;
    double dispersion = 0;
};

// The long form's two junctions lie on the same molecules, so their reads split in the ratio of
// their positions, e12 : e23. Adds to excess the reads across exons 1 and 2 beyond that share
// of the reads across either junction, and to variance the variance of that count
// (beta-binomial with the dispersion); nothing when a junction has no positions or no read
// crosses either. excess / sqrt(variance) is the z score of the junctions' disagreement.
void addJunctionExcess(int64_t n12, int64_t n23, double e12, double e23, double dispersion, double& excess,
                       double& variance);

// Junctions whose reads disagree by more than this z score are taken to carry another
// transcript's reads as well.
constexpr double kJunctionAgreement = 3;

// The log-likelihood at psi in [0, 1], up to a constant. With dispersion rho, k = 1 / rho - 1:
//   ln B(n_long + phi k, n_short + (1 - phi) k) - ln B(phi k, (1 - phi) k),
// with dispersion 0 the binomial's n_long ln phi + n_short ln(1 - phi).
double psiLogLikelihood(const PsiEvidence& ev, double psi);

// The same value by a faster form where the counts are few (one log of the product of both
// rising factorials' terms rather than four ln Gamma), which may differ in the last bits: for
// many points of a grid, where no search depends on the last bits. The terms that do not
// depend on psi are computed once, by psiLikelihoodTerms.
struct PsiLikelihoodTerms {
    PsiEvidence ev;
    double k = 0, whole = 0;  // 1 / dispersion - 1 and the beta-binomial's term of all reads
};
PsiLikelihoodTerms psiLikelihoodTerms(const PsiEvidence& ev);
double psiLogLikelihoodFew(const PsiLikelihoodTerms& terms, double psi);

// A prior density of psi: the 1000 values of an IRM column at psi = i / 1000, linear in between
// and constant from 0.999 to 1. Empty: the flat prior.
constexpr int kPriorValues = 1000;  // values of an IRM column that serve a prior
struct PsiPrior {
    const std::vector<double>* column = nullptr;
};
double priorDensity(const PsiPrior& prior, double psi);

struct PsiEstimate {
    bool known = false;  // false: no evidence, the estimate and its interval are NA
    double psi = 0, low = 0, high = 0;
};

// The decimals of psi and its interval in the .psi file.
constexpr int kPsiDecimals = 6;

// The maximum of the posterior and its 95% highest-posterior-density interval (the shortest
// interval holding 95% of the posterior; for a single-peaked posterior, where the density at
// both ends is equal, or one end is 0 or 1). The interval's ends are found as far as they print
// with kPsiDecimals decimals: their last bits may differ from those of a search run to the end.
PsiEstimate estimatePsi(const PsiEvidence& ev, const PsiPrior& prior);
// The estimates of one evidence with each of several priors, each what estimatePsi gives with
// it: the likelihood's search, window and terms at the grid's points are computed once.
std::vector<PsiEstimate> estimatePsiPriors(const PsiEvidence& ev, const std::vector<PsiPrior>& priors);

// The psi of the largest likelihood.
double likelihoodTop(const PsiEvidence& ev);

// Effective positions are kept to three decimals, as the file prints them, so that the file's
// numbers give back every posterior exactly.
double roundPositions(double positions);

}  // namespace quillon
