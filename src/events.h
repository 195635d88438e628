// Alternative-splicing events found in the transcripts of an annotation.
//
// Every event has a long form of three blocks and a short form of blocks 1 and 3; the middle
// block is the alternative part, which one annotated transcript includes and another skips:
//   CA  a skipped exon: block 2 is the exon, blocks 1 and 3 the ends of the exons around it;
//   AD  two introns that share their acceptor and differ in their donor: block 2 lies between
//       the two donors;
//   AA  two introns that share their donor and differ in their acceptor: block 2 lies between
//       the two acceptors;
//   IR  an intron of one transcript inside an exon of another: block 2 is the intron.
// Donors and acceptors follow the transcript's direction (on the minus strand the donor is the
// intron's genomic end), while blocks are always in genomic order.
//
// An event is known by its sequence, strand and the four inner block ends; it is found once,
// whichever genes and transcripts give it. Flanks (the outer ends of blocks 1 and 3) are chosen
// so that each form is a piece of an annotated transcript: the long form lies within one
// transcript that includes the middle part and the short form within one that skips it. Among
// all such pairs of transcripts, the pair whose common flanks (capped at max_flank bases) are
// longest in total sets them; on a tie the longer block 1 wins.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "annotation.h"

namespace quillon {

struct EventSettings {
    int32_t max_flank = 0;  // largest length of blocks 1 and 3; 0 = no cap
};

struct Event {
    std::string name;     // type code, "_", the cleaned gene id, "_", a number within the gene
    char type[3] = {};    // "CA", "AD", "AA" or "IR"
    uint32_t chrom = 0;   // index in Annotation::chroms
    char strand = '+';
    int32_t block[6] = {};  // start and end of blocks 1, 2 and 3, 0-based half-open, genomic order
    uint32_t gene = 0;      // the gene of its transcripts (of several, the smallest id)
    // Transcripts that hold each form as it stands (indices in Annotation::transcripts, by id).
    std::vector<uint32_t> long_tx, short_tx;
};

// Every event of the annotation, in byte-wise order of their names.
std::vector<Event> findEvents(const Annotation& a, const EventSettings& s);

// The type code of an event with these inner block ends (block1 end, block2 start, block2 end,
// block3 start) on this strand.
const char* eventType(int32_t b1_end, int32_t b2_start, int32_t b2_end, int32_t b3_start, char strand);

// A gene id as it stands in event names: every byte other than a letter, a digit, ".", "_", "+"
// or "-" becomes "_", so that no name holds a character that mapping files, aligners or FASTA
// tools split on.
std::string cleanId(std::string_view id);

}  // namespace quillon
