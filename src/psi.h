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
#include "txdb.h"

namespace quillon {

// What one line of the .psi file holds.
struct PsiRow {
    PsiEstimate estimate;
    PsiEvidence used;
    const char* kind = "none";  // the evidence used, the flag column
    int64_t j12 = 0, j23 = 0, j13 = 0;  // read pairs across each junction
    double e12 = 0, e23 = 0, e13 = 0;   // effective positions of each junction
};

// The row of every event, from the evidence of the read loop and the prior table (no prior when
// it has no "CA" column; an event whose type has no column of 1000 values gets the flat prior),
// made on the given number of threads; the rows are the same for any number.
std::vector<PsiRow> psiRows(const EventTable& table, const JunctionEvidence& evidence, const PriorTable& prior,
                            int threads = 1);

// The whole .psi text: a header line, then a line per event in the table's order.
std::string psiText(const EventTable& table, const std::vector<PsiRow>& rows);

}  // namespace quillon
