// The PREFIX.psi file of quillon.estimate --psi: each event's junction evidence from the read
// loop, the estimate of psi_model.h made from it, and the text that holds both.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "evidence.h"
#include "io.h"
#include "model_tables.h"
#include "psi_model.h"
#include "tx_file.h"
#include "txdb.h"

namespace quillon {

// What one line of the .psi file holds.
struct PsiRow {
    PsiEstimate estimate;
    PsiEvidence used;
    const char* kind = "none";  // the evidence used, the flag column
    int64_t j12 = 0, j23 = 0, j13 = 0;  // read pairs across each junction
    double e12 = 0, e23 = 0, e13 = 0;   // effective positions of each junction
    const TxLine* tx = nullptr;  // with --tx: the event's transcript estimate
};

// The row of every event, from the evidence of the read loop and the prior table (no prior when
// it has no "CA" column; an event whose type has no column of 1000 values gets the flat prior),
// made on the given number of threads; the rows are the same for any number.
//
// With the transcript estimate of each event (tx, in the table's order), psi is what
// combineWithTx makes of it and the event's junction estimate.
std::vector<PsiRow> psiRows(const EventTable& table, const JunctionEvidence& evidence, const PriorTable& prior,
                            int threads = 1, const std::vector<TxLine>* tx = nullptr);

// The event's psi from its transcript estimate t and its junction estimate (in `estimate`, which
// becomes the result); returns the evidence word. The transcript estimate stands wherever it has
// one and its junction check does not lean against it ("transcripts"; its interval widened to
// hold the junction estimate's where the check's p-value is below kTxWidenP: a transcript the
// annotation lacks shows first as junction counts a little off their prediction, which at low
// depth the check has not the power to call). Where the check disagrees, the annotation lacks
// a transcript that makes some of the event's junction reads: when the junction estimate lies
// more than kTxJunctionGap and more than kTxDecideSd standard errors of the difference from the
// transcript one, it decides, with its interval ("j12:j13,transcripts disagree"; use12 names
// the long form's junction it rests on). Where the check disagrees but the two lie closer, or
// its p-value is below kTxBlendP, psi is the blend of both that weighs each by its expected
// squared error: the junction estimate's variance, and the transcript estimate's variance plus
// its bias, the excess of the squared difference over kTxBiasMargin times its variance; the
// interval holds both intervals ("transcripts,junctions" where the check agrees, "transcripts,
// junctions disagree" where it disagrees within kTxJunctionGap, and "j12:j13,transcripts
// blended" beyond it, which names the junctions first: a comparison of such runs by
// quillon.diff rests on their junctions, as where the junction estimate decides).
// Without a junction estimate the transcript estimate stands ("transcripts,junctions disagree"
// where the check disagrees); without a transcript estimate the junction estimate stands as it
// is and the result is nullptr. The standard errors are the 95% intervals' widths / (2 x 1.96).
// The thresholds were chosen on bench/road (tx_evaluate.py).
constexpr double kTxJunctionGap = 0.05;
constexpr double kTxDecideSd = 3;
constexpr double kTxBlendP = 0.01;
constexpr double kTxBiasMargin = 1;
constexpr double kTxWidenP = 0.2;
const char* combineWithTx(const TxLine& t, bool use12, PsiEstimate& estimate);

// The whole .psi text: a header line, then a line per event in the table's order; with_tx adds
// the columns of the transcript estimate.
std::string psiText(const EventTable& table, const std::vector<PsiRow>& rows, bool with_tx = false);

}  // namespace quillon
