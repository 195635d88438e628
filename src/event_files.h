// The text of the files quillon.events writes: the event database (BED12, read by
// quillon.estimate -d), the event table and the form sequences.
#pragma once

#include <string>
#include <string_view>

#include "annotation.h"
#include "events.h"
#include "io.h"

namespace quillon {

// Two BED12 lines: NAME[L] with the three blocks, then NAME[S] with blocks 1 and 3; strand in
// column 6, block lists with a final comma.
void appendDatabaseLines(std::string& out, const Annotation& a, const Event& e);

// The header line of the event table, and one line per event: name, type, gene id and name
// ("NA" when none), sequence, strand, the six block ends, the transcripts of each form.
std::string_view eventTableHeader();
void appendTableLine(std::string& out, const Annotation& a, const Event& e);

// Writes the database lines and the table (with its header) of all events; committing the outputs
// then completes both files.
void writeEventFiles(StagedOutput& database, StagedOutput& table, const Annotation& a, const std::vector<Event>& events);

// The reverse complement of a DNA sequence, keeping the case and the IUPAC codes' meaning.
void reverseComplement(std::string& seq);

// The FASTA records of both forms, given the genomic sequences of the three blocks: NAME[L]
// (blocks 1, 2, 3) and NAME[S] (blocks 1, 3), each on one line, reverse-complemented on the
// minus strand.
void appendFormRecords(std::string& out, const Event& e, std::string_view b1, std::string_view b2,
                       std::string_view b3);

}  // namespace quillon
