// The read loop over the two mapping files: line n of both files is read pair n, whose hits are
// scanned, paired and counted on the events, on one thread or on several.
#pragma once

#include <cstddef>
#include <vector>

#include "assign.h"
#include "evidence.h"
#include "io.h"
#include "mapping.h"
#include "progress.h"
#include "txdb.h"

namespace quillon {

// Reads both files in lock step, counts every read pair on its events into reads (made here, one
// per event of the table, in its order; with evidence, also adds the pair to the junction
// evidence) and returns what it read. Fails when the end-2 file has fewer
// lines than the end-1 file. With threads > 1, that many threads scan the lines, beside a thread
// that reads each file; every result is the same as on one thread: the pairs of each event in
// file order, the counts summed, and the first of anything noticed the first in file order.
// Afterwards the files' line_no hold their numbers of lines.
MappingSummary readMappingFiles(InputFile& end1, InputFile& end2, int read_size, const EventTable& table,
                                std::vector<EventReads>& reads, size_t frag_table_size, ReadTotals& totals,
                                Progress& progress, JunctionEvidence* evidence = nullptr, int threads = 1);

}  // namespace quillon
