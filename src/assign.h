// Read assignment: the placements of one read pair counted on their events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mapping.h"
#include "txdb.h"

namespace quillon {

// The run totals the driver reports: 2 for each single and each paired placement on an event.
struct ReadTotals {
    int64_t single = 0;
    int64_t pair = 0;
    int64_t longer_than_form = 0;  // placements of a pair on a form shorter than its fragment
};

// What the read loop counted on one event: every read end on the exon or junction where it fell,
// the single placements by the forms they lie on, and the paired placements the estimator reads.
struct EventReads {
    std::vector<KeptPair> pairs;  // paired placements, in the order of the read pairs
    int64_t long_only_num = 0;    // single placements on the long form only
    int64_t short_only_num = 0;   // single placements not on the long form
    int64_t both_num = 0;         // single placements on both forms
    int64_t exon1_num = 0;        // read ends on exon 1 (the first block of the database line)
    int64_t exon2_num = 0;
    int64_t exon3_num = 0;
    int64_t junc12_num = 0;       // read ends across the junction of exons 1 and 2
    int64_t junc23_num = 0;
    int64_t junc13_num = 0;       // ... across the short form's junction
    int64_t read_num = 0;         // 2 per paired placement, 1 per single placement
};

// One empty EventReads per event, in the order of the table. The merge of the read loop appends
// to their pair lists at random: they lie on huge pages where the kernel gives them.
std::vector<EventReads> makeEventReads(size_t events);

// The counters of one event as one thread of the read loop keeps them; the EventReads counters
// are their sums over the threads. 32 bits are enough: a line pair adds at most 2 to a counter, and a
// thread hands its counts on before it has read 2^30 line pairs.
struct EventCounts {
    uint32_t exon[3] = {0, 0, 0};
    uint32_t junc[3] = {0, 0, 0};  // junctions 1-2, 2-3 and 1-3
    uint32_t long_only = 0, short_only = 0, both = 0;
    uint32_t read_num = 0;
};

// Adds the counts to the event's counters.
void addCounts(EventReads& reads, const EventCounts& counts);

// Counts every read-end position of the placement on the exon or junction of the event where it
// falls, and then the placement itself: 2 on read_num when it is paired (the caller keeps it),
// else 1 and one of the single-read counters by the forms it lies on.
void countPlacement(const EventShape& shape, const ReadPairInfo& info, int read_size, EventCounts& counts);

// The compact form of a paired placement that the estimator reads: per form, the fragment
// length when the fragment-size table covers it and the fragment fits on the form, else
// kOutsideTable (the form's term is 0). Counts the forms the fragment is longer than.
KeptPair keepPair(const ReadPairInfo& info, const EventShape& shape, size_t frag_table_size, ReadTotals& totals);
// The same with the lengths of the two forms given.
KeptPair keepPair(const ReadPairInfo& info, int64_t long_len, int64_t short_len, size_t frag_table_size,
                  ReadTotals& totals);

}  // namespace quillon
