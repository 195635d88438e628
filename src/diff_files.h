// The files of quillon.diff: the .psi files of the runs compared, and the table of changes.
//
// A run is the -o PREFIX of a quillon.estimate --psi run; its PREFIX.psi holds, per event in
// byte-wise name order, the evidence that fixes the run's likelihood of the event's ratio
// (long_reads, long_positions, short_reads, short_positions, dispersion), found by the names of
// its header. Every run of a comparison must list the same events: runs made with different
// event databases cannot be compared.
#pragma once

#include <string>
#include <vector>

#include "diff.h"
#include "io.h"

namespace quillon {

// Opens the .psi file of the run with the prefix (to find a missing file before any output
// exists, and to read it).
void openRun(InputFile& in, const std::string& prefix);

// The events of a comparison and each group's evidence.
struct DiffRuns {
    std::vector<std::string> names;  // the events, in the order of the files
    std::string first_path;          // the file the names were read from, for messages
    GroupEvidence a, b;
};

// Reads one run into its group (a when in_a, else b). The first run read gives the events; every
// later one must list the same, line by line. Fails naming the file and line on a missing
// column, a field that is not what its column holds, lines out of name order or listed twice, a
// ratio without evidence (but one of the transcripts, as the evidence column says, which may rest on
// no junction read), and a run whose events differ from the first one's.
void readPsiRun(InputFile& in, bool in_a, DiffRuns& runs);

// The table of changes: a header, then a line per event in the order of `names`. The columns of
// each group carry its name (psi_a, runs_a, ... unless --names names the groups, as the volcano
// plot does).
std::string diffTable(const std::vector<std::string>& names, const std::vector<EventDiff>& results,
                      const std::string& a = "a", const std::string& b = "b");

// The header line of the table, without its line feed.
std::string diffHeader(const std::string& a, const std::string& b);

}  // namespace quillon
