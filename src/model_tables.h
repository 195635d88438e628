// The prior table and the fragment-size distribution, read once before the reads.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "io.h"

namespace quillon {

// Type code ("CA", "CS", "IR", "AA", "AD") to its prior density column: entry i is the density
// at inclusion ratio i * 0.001. A prior is in force when the "CA" column is not empty.
using PriorTable = std::map<std::string, std::vector<double>>;

// Entry i is the probability of a fragment of i bases.
using FragSizeDist = std::vector<double>;

// A prior table with its five keys and empty columns.
PriorTable makePriorTable();

// Appends the data lines of the IRM file to the columns. Line 1 is a header; the fields of a data
// line go to "CA", "AD", "AA", "IR" and "CS", in that order; fields past the fifth are ignored.
void readIRM(InputFile& in, PriorTable& prior);

// Reads the FZM file: a header line, then one probability per line, data line i for i bases.
// header_is_number, when given, tells whether the header line begins with a number, as it does
// in a file whose header was left out.
FragSizeDist readFZM(InputFile& in, bool* header_is_number = nullptr);

}  // namespace quillon
