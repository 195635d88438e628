// The checks a run makes of its inputs beyond their format: inputs that read well but do not
// fit together (files of another run, another database, another read length) give a warning on
// standard error, or stop the run when nothing of them could count.
#pragma once

#include <cstdint>

#include "assign.h"
#include "io.h"
#include "mapping.h"
#include "model_tables.h"
#include "txdb.h"

namespace quillon {

// "quillon.estimate: warning: " and the printf-formatted text, one line on standard error.
void warn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Once every input is open: the same file given for both ends.
void checkMappingFilesDiffer(const InputFile& end1, const InputFile& end2);

// Fails when a mapping file is an alignment file (SAM, BAM or CRAM), which quillon.sam2map
// converts, rather than letting the read loop find no hit in it.
void refuseAlignmentFile(InputFile& in);

// Once the database is loaded: a read size longer than every long form.
void checkReadSize(const EventTable& table, int read_size);

// Once the fragment-size table is read: a header line that is a number (the header left out),
// and probabilities that do not sum to about 1 (another kind of file).
void checkFragSizes(const InputFile& fzm, const FragSizeDist& dist, bool header_is_number);

// Once the read loop is done: fails when the mapping files held usable lines and not one of them
// named an event of the database; otherwise warns of what the loop noticed.
void checkReads(const MappingSummary& reads, const ReadTotals& totals, const InputFile& db, const InputFile& end1,
                const InputFile& end2, int read_size);

}  // namespace quillon
