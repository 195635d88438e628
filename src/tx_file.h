// PREFIX.tx, the transcript estimate of quillon.sam2map --gtf, read by quillon.estimate --tx.
//
// A header line, then one line per event of the database, in the order of the run's .ratio (by
// name):
//   name  tx_psi  tx_low  tx_high  tx_pairs  check_p  check
// tx_psi is the event's inclusion ratio from the abundances of the annotation's transcripts,
// tx_low and tx_high its 95% interval, tx_pairs the effective pairs the interval rests on (after
// the dispersion; eventRatio of transcripts.h), all four NA where no pair tells the forms apart;
// check_p the smallest p-value of the junction check over the event's introns (NA where none was
// tested) and check its verdict: agrees, disagrees or untested.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "io.h"

namespace quillon {

constexpr int kTxColumns = 7;
constexpr const char* kTxColumnNames[kTxColumns] = {"name", "tx_psi", "tx_low", "tx_high", "tx_pairs", "check_p", "check"};

enum class TxCheck { agrees, disagrees, untested };

struct TxLine {
    std::string name;
    bool known = false;  // false: no pair tells the forms apart (the four numbers are NA)
    double psi = 0, low = 0, high = 0, pairs = 0;
    TxCheck check = TxCheck::untested;
    double check_p = 1;  // meaningful unless untested
    double informative = 0;  // not in the file: the informative pairs before the dispersion
};

const char* txCheckWord(TxCheck c);

// The header line, with its line feed.
std::string txHeader();
void appendTxLine(std::string& out, const TxLine& line);

// Reads a whole .tx file. Fails, naming file and line, on a header that is not the one above, a
// line without exactly seven tab-separated fields, a number that is not one (or not finite), a
// ratio or p-value outside 0 to 1, an interval that does not hold its estimate, negative pairs,
// NA in some of the four estimate fields only, a check word other than the three, and a p-value
// that does not fit the verdict (NA exactly when untested).
std::vector<TxLine> readTxFile(InputFile& in);

}  // namespace quillon
