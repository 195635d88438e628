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
// With the transcript estimate of each event (tx, in the table's order), psi is the transcript
// estimate wherever it has one and its junction check does not disagree (evidence
// "transcripts"). Where the check disagrees, the annotation lacks a transcript that makes some
// of the event's junction reads: when the junction estimate lies more than kTxJunctionGap from
// the transcript one, it decides, with its interval ("j12:j13,transcripts disagree"); when it lies
// closer, or has no estimate, the transcript estimate stands, its interval widened to hold the
// junction estimate's ("transcripts,junctions disagree"). An event without a transcript estimate
// keeps its junction estimate.
constexpr double kTxJunctionGap = 0.05;
std::vector<PsiRow> psiRows(const EventTable& table, const JunctionEvidence& evidence, const PriorTable& prior,
                            int threads = 1, const std::vector<TxLine>* tx = nullptr);

// The whole .psi text: a header line, then a line per event in the table's order; with_tx adds
// the columns of the transcript estimate.
std::string psiText(const EventTable& table, const std::vector<PsiRow>& rows, bool with_tx = false);

}  // namespace quillon
