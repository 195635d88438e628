// Read assignment: the placements of one read pair counted on their events.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mapping.h"
#include "txdb.h"

namespace quillon {

// The run totals the driver reports: 2 for each single and each paired placement on an event.
struct ReadTotals {
    int64_t single = 0;
    int64_t pair = 0;
    int64_t longer_than_form = 0;  // placements of a pair on a form shorter than its fragment
};

// Counts every read-end position of each placement on the exon or junction where it falls, then
// keeps paired placements in the event's pairs and counts single placements by their forms.
// Placements on names the database does not hold have been left out by the scan.
void assignReadPair(const ReadPair& pair, EventTable& table, int read_size, size_t frag_table_size,
                    ReadTotals& totals);

// The compact form of a paired placement that the estimator reads: per form, the fragment
// length when the fragment-size table covers it and the fragment fits on the form, else
// kOutsideTable (the form's term is 0). Counts the forms the fragment is longer than.
KeptPair keepPair(const ReadPairInfo& info, const TXdb_entry& event, size_t frag_table_size, ReadTotals& totals);

}  // namespace quillon
