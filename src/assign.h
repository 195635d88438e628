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

// Counts one read-end position p on the long form (long_form) or the short form on the exon or
// junction where it falls. Exons are the blocks in database order whatever the strand, so
// positions on a "-" event are mirrored onto that order first. on_short: the placement also lies
// on the short form, so that an end across a junction of the middle exon counts in the exon
// where it starts. Inline: the read loop counts every end of every placement.
inline void countReadEnd(const EventShape& ev, int64_t p, bool long_form, bool on_short, int64_t rs,
                         EventCounts& c) {
    const int64_t len = long_form ? ev.longLength() : ev.shortLength();
    if (ev.strand == '-') p = len - p + 1 - rs;
    const int64_t e = p + rs;
    const int64_t s0 = ev.size[0];
    if (long_form) {
        const int64_t s01 = s0 + ev.size[1];
        if (e <= s0) ++c.exon[0];
        else if (p <= s0) ++(on_short ? c.exon[0] : c.junc[0]);
        else if (e <= s01) ++c.exon[1];
        else if (p <= s01) ++(on_short ? c.exon[1] : c.junc[1]);
        else ++c.exon[2];
    } else {
        if (e <= s0) ++c.exon[0];
        else if (p <= s0) ++c.junc[2];
        else ++c.exon[2];
    }
}

// What a paired placement keeps of one form: kNotOnForm when it does not lie there, the fragment
// length when the table covers it, else kOutsideTable. A fragment longer than its form (an
// aligner that ends an overhanging read in an insertion gives such positions) has no place to
// start on it: the formula's span would be 0 or negative, and its p NaN or negative at every grid
// point; it is counted in totals.
inline int32_t keptLength(bool on_form, int64_t frag, int64_t form_len, size_t table_size, ReadTotals& totals) {
    if (!on_form) return kNotOnForm;
    if (form_len - frag + 1 <= 0) {
        ++totals.longer_than_form;
        return kOutsideTable;
    }
    if (frag >= 0 && uint64_t(frag) < table_size) return int32_t(frag);
    return kOutsideTable;
}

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
