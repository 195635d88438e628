// The records of genome alignments (quillon.sam2map --db): their tags, their projection onto the
// forms of the database, the pairing of a file sorted by position, and the strand of the library.
//
// A file sorted by position puts the mates of a pair apart: each pair waits in a slot, found by
// name, until each end has as many records as its NH tag says, and is then written. With
// --strand auto the pairs on forms say how the library lies: from a file, a first look at its
// first kStrandPairs such pairs decides (strand_probe); from a pipe, those pairs wait in memory
// until it is decided.
#pragma once

#include <htslib/sam.h>

#include <cstdint>
#include <string_view>

#include "sam2map.h"

namespace quillon {

// The NM and NH tags of the record, into c.record_nm and c.record_nh, in one pass over its fields.
void readTags(Converter& c, const bam1_t* b);

// The places of the record (of end e) on the forms, added as hits of the end; once the strand is
// known, those on the other strand of their gene are left out.
void projectOnForms(Converter& c, EndRecords& end, int e, const bam1_t* b);

// A record of a file sorted by position, with the tag of its name (recordTag) or kNoTag.
void addSortedRecord(Converter& c, const bam1_t* b, std::string_view name, int e, uint64_t tag);

// The pairs still waiting at the end of a sorted file, in the order of their first records:
// written with what came, or left out when they hold secondary records only.
void finishWaiting(Converter& c);

// Before the strand is decided: counts how a finished pair lies and keeps it back (on a first
// look, only counts it). False when the pair is to be written as it is (a duplicate, no hits).
bool waitForStrand(Converter& c, PairRecords& p);

// Decides the strand from the counts, says so, and writes the pairs kept back.
void decideHeld(Converter& c);

// Brings into the cache what adding a record of a file sorted by position will touch, a few
// records ahead of it (its pair waits far from the records around it): stage 0 the place of its
// name in the table of waiting pairs, stage 1 the waiting pair, stage 2 the pair's sequences.
// Changes nothing. The tag is recordTag's.
uint64_t recordTag(const bam1_t* b);
void prefetchRecord(const Converter& c, uint64_t tag, int stage);

// The rule decided from the counts of pairs lying fr only, rf only and both ways, and the line
// that says it.
StrandRule decideStrand(const uint64_t votes[3]);
void announceStrand(const uint64_t votes[3], StrandRule rule);

}  // namespace quillon
