// The read loop one line pair at a time, written as plainly as it reads: the judge of the
// chunked read loop that quillon.estimate runs (tests/readloop_test.cpp compares the two for
// any cut of the lines), and the way the unit tests feed single lines and pairs to the pieces
// the program shares with it (the scan, the pairing, the counting, the junction evidence).
#pragma once

#include <string_view>
#include <vector>

#include "assign.h"
#include "evidence.h"
#include "mapping.h"
#include "txdb.h"

namespace quillon {

// The hits of a usable line: its hit list read, then the names looked up. False when the hit
// list cannot be read to its end (the hits before the fault stay).
bool scanLine(const ReadInfo& line, HitMap& hits, const EventTable& table);

// Adds the hits of the map whose names name no event to the run's tally.
void tallyUnknown(UnknownNames& tally, const HitMap& map);

// Notes the sequence length of one more usable line of the run's first ones.
void sampleReadLength(ReadLengths& sample, std::string_view line);

// Adds the junction evidence of one read pair, whose ends were scanned with keep_form_hits.
void addEvidence(JunctionEvidence& evidence, const HitMap& end1, const HitMap& end2, const EventTable& table);

// Counts the placements of one read pair on their events at once (reads: one per event of the
// table): every read-end position, then paired placements kept in the event's pairs and single
// ones counted by their forms.
void assignReadPair(const ReadPair& pair, const EventTable& table, std::vector<EventReads>& reads, int read_size,
                    size_t frag_table_size, ReadTotals& totals);

}  // namespace quillon
