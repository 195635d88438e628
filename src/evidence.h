// The junction evidence of quillon.estimate --psi, gathered in the read loop: per event, the
// read pairs whose ends cross each junction of the two forms, and the read ends that lie in the
// middle exon or in the flanking exons, counted from the best hits of each end only.
//
// Every count is a sum over read pairs, so the evidence is the same in any order of the pairs and
// merges from chunks of them.
#pragma once

#include <cstdint>
#include <vector>

#include "mapping.h"
#include "txdb.h"

namespace quillon {

// Hits with a larger edit distance are not evidence: they are where aligners misplace reads.
constexpr int kMaxEvidenceEdit = 2;
// A read end crosses a junction when it has at least this many bases on each side of it.
constexpr int kJunctionAnchor = 8;
// Read lengths above this are counted as this length in the length table.
constexpr int32_t kMaxReadLength = 10000;

// Junction and exon numbers are those of the database line, whatever the strand: exon 1 is
// the first block, the middle exon the second.
struct EventEvidence {
    int64_t j12 = 0;    // read pairs with an end across the junction of exons 1 and 2 (long form)
    int64_t j23 = 0;    // ... of exons 2 and 3 (long form)
    int64_t j13 = 0;    // ... of exons 1 and 3 (short form)
    int64_t middle = 0; // read ends inside the middle exon (on the long form only)
    int64_t flank = 0;  // read ends inside exon 1 or exon 3 (on both forms)
};

struct JunctionEvidence {
    std::vector<EventEvidence> events;  // per event of the table
    // Read ends with a hit on an event, by the length of their sequence; ends without a
    // sequence count at read_size. Index kMaxReadLength holds the longer ones.
    std::vector<uint64_t> read_lengths;
    int read_size = 36;
    // Working lists of one read pair, reused.
    struct EndMark {
        uint32_t event;
        uint8_t form_mask;    // bit f: a best hit on form f
        uint8_t crossings;    // bit 0: j12, bit 1: j23, bit 2: j13
        uint8_t ambiguous;    // two best hits on one form at different places
        int32_t pos[2];
    };
    std::vector<EndMark> marks[2];
};

JunctionEvidence makeJunctionEvidence(size_t events, int read_size);

// Adds the evidence of one read pair: the hits of end 1 and end 2, scanned with keep_form_hits.
void addEvidence(JunctionEvidence& evidence, const HitMap& end1, const HitMap& end2, const EventTable& table);

// Where the junctions and exons of an event lie on its forms, in form order (the form of a "-"
// event is reverse-complemented, so its first block is exon 3).
struct FormLayout {
    int64_t first, middle, last;  // block sizes in form order
    int64_t long_len, short_len;
    bool minus;
};
FormLayout formLayout(const TXdb_entry& event);

// The number of start positions of a read of len bases on a form of form_len bases at which it
// has at least kJunctionAnchor bases on each side of the boundary after base x (1-based).
int64_t crossingStarts(int64_t x, int64_t form_len, int64_t len);
// The number of start positions of a read of len bases inside the bases [from, to] (1-based).
int64_t insideStarts(int64_t from, int64_t to, int64_t len);

}  // namespace quillon
