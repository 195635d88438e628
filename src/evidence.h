// The junction evidence of quillon.estimate --psi, gathered in the read loop: the read pairs
// whose ends cross each junction of the events' forms, from the best hits of each end only.
//
// A junction is a place of the genome (the end of one block and the start of the next), so
// events that share one share its reads: a read across it that the aligner placed on another
// event's form counts for every event with that junction, provided it would fit on the event's
// form. Aligners in paired mode place a pair where both ends fit, so on a form shorter than the
// pair's fragment its junction reads are found only on the forms of other events.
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
constexpr int kMaxEvidenceEdit = 1;
// A read end crosses a junction when it has at least this many bases on each side of it.
constexpr int kJunctionAnchor = 4;
// Read lengths above this are counted as this length in the length table.
constexpr int32_t kMaxReadLength = 10000;

// The junctions of an event, numbered as the database line numbers its blocks (exon 1 is the
// first block, the middle exon the second, whatever the strand).
enum Junction { kJ12 = 0, kJ23 = 1, kJ13 = 2 };

// Where the blocks of an event lie on its forms, in form order (the form of a "-" event is
// reverse-complemented, so its first block is exon 3).
struct FormLayout {
    int64_t first, middle, last;  // block sizes in form order
    int64_t long_len, short_len;
    bool minus;
};
FormLayout formLayout(const TXdb_entry& event);
FormLayout formLayout(const EventShape& shape);

// Counts by 64-bit keys that are never 0, in one array of slots at most half full: millions of
// crossings go into a few hundred thousand keys, each count one probe or two away.
struct KeyCounts {
    struct Slot {
        uint64_t key = 0;  // 0: empty
        uint64_t count = 0;
    };
    std::vector<Slot> slots;
    size_t used = 0;

    void add(uint64_t key, uint64_t n = 1);
    uint64_t count(uint64_t key) const;
    size_t size() const { return used; }
};

// The working lists of one read pair, reused from pair to pair.
struct EvidenceScratch {
    std::vector<EndMark> marks;
    std::vector<uint64_t> pair_crossings;  // junction << 32 | left << 16 | right
};

struct JunctionEvidence {
    // Per event, the number of each of its junctions (kJ12, kJ23, kJ13) among the distinct
    // junctions of the database.
    std::vector<uint32_t> junction_of;  // 3 per event
    uint32_t junctions = 0;
    // Per junction, the fewest bases that a form of an event with the junction has on either
    // side of it (in genomic order), and the read pairs across it whose sides fit on every such
    // form, most of them: a count, as every event with the junction takes all of them. In one
    // record, as each crossing reads all three.
    struct Fitting {
        uint32_t left = UINT32_MAX, right = UINT32_MAX;
        uint64_t pairs = 0;
    };
    std::vector<Fitting> fitting;
    // The other read pairs across a junction, by junction and by the bases of the read on either
    // side of it in genomic order: key junction << 32 | left << 16 | right (both at most 65535).
    KeyCounts crossings;
    // Read ends with a hit on an event, by the length of their sequence; ends without a
    // sequence count at read_size. Index kMaxReadLength holds the longer ones.
    std::vector<uint64_t> read_lengths;
    int read_size = 36;
};

JunctionEvidence makeJunctionEvidence(const EventTable& table, int read_size);

// The evidence of one read pair in parts, for threads that each read part of the pairs and hand
// their parts on to be added up: appends to keys the junctions that the pair crosses (each
// once), counts the read lengths of its ends in lengths (as read_lengths). Reads only the
// junctions of evidence.
void pairCrossings(const JunctionEvidence& evidence, const HitMap& end1, const HitMap& end2, const EventTable& table,
                   EvidenceScratch& scratch, std::vector<uint64_t>& lengths, std::vector<uint64_t>& keys);

// Adds the crossings of pairCrossings, one read pair each, to fitting or crossings. A
// crossing's sides add up to its end's length, which pairCrossings counts in the read lengths.
void addCrossings(JunctionEvidence& evidence, const std::vector<uint64_t>& keys);

// The crossings grouped by junction (in no order within a junction: its reads are a sum), and
// the read lengths that some read end with a hit on an event had: what junctionReads reads.
struct CrossingIndex {
    std::vector<KeyCounts::Slot> sorted;  // by junction
    std::vector<uint32_t> first;          // [junction]: where its crossings start in sorted; one more at the end
    std::vector<bool> has_length;         // [len], len from 0 to kMaxReadLength
};
CrossingIndex crossingIndex(const JunctionEvidence& evidence);

// The read pairs across junction j (kJ12, kJ23, kJ13) of an event that would fit on its form:
// at least kJunctionAnchor bases on each side, no more than the form has there, and as many in
// all as a read of the run has (a length of read_lengths).
int64_t junctionReads(const CrossingIndex& index, const JunctionEvidence& evidence, const TXdb_entry& event,
                      size_t event_index, Junction j);

// The number of start positions of a read of len bases on a form of form_len bases at which it
// has at least kJunctionAnchor bases on each side of the boundary after base x (1-based).
int64_t crossingStarts(int64_t x, int64_t form_len, int64_t len);

}  // namespace quillon
