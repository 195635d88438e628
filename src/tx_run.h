// The transcript estimate of quillon.sam2map --gtf: genome alignments matched against the
// annotation's transcripts (transcripts.h), pair by pair as the converter completes them, and at
// the end the EM, the junction check and each event's ratio, written to PREFIX.tx (tx_file.h).
//
// Each pair brings all its placements (primary and secondary records of both ends; supplementary
// ones are left out) and gives one class of compatible transcripts. Nothing depends on the order
// the pairs come in: the classes are merged and sorted before the EM, the fragment sizes are
// gathered from the sorted classes, and the junction counts are sums. So a file sorted by position
// and one grouped by read, or read on any number of threads, give the same bytes.
#pragma once

#include <htslib/sam.h>

#include <cstdint>
#include <string>
#include <vector>

#include "annotation.h"
#include "events.h"
#include "projection.h"
#include "transcripts.h"
#include "tx_file.h"

namespace quillon {

// The genome alignments of one read pair, gathered with its other records.
struct TxPairRecords {
    struct Record {
        int32_t tid;
        int64_t pos, mpos;
        bool first;                          // of end 1
        bool reverse;                        // aligned to the genome's minus strand
        uint32_t piece_begin, piece_end;     // its stretches in `pieces`
    };
    std::vector<Record> records;
    std::vector<int32_t> pieces;  // start and end of each aligned stretch, genomic order
};

// The event of the database and of the annotation, tied by name and structure.
struct TxEvent {
    std::string name;
    uint32_t event;  // index in TxRun::events
};

// The library's strand as the transcript estimate takes it: with fr, a pair comes from a
// transcript on the strand of end 1's alignment; with rf, on the other one; unstranded, from
// either. Undecided while --strand auto has not yet seen enough pairs: the pairs then count under
// each rule until it is known.
enum class TxStrand : uint8_t { unstranded, fr, rf, undecided };

// Classes as they grow: merged when they reach merge_at (doubled after each merge), so that
// memory grows with the distinct ones rather than with the pairs; merged counts are sums, so
// when they are merged does not change the result.
struct TxClassTable {
    TxClasses classes;
    // The classes by the hash of their hits (open addressing: index + 1, 0 free), so that a pair
    // of a class seen before only adds to its count: most pairs repeat a class.
    std::vector<uint32_t> slot;
    size_t merge_at = size_t(1) << 20;
};

struct TxRun {
    std::string annotation_path;  // for messages
    Annotation annotation;
    TxSet set;
    std::vector<Event> events;        // of the annotation, by name
    std::vector<TxEvent> in_database;  // the database's events, by name as quillon.estimate lists them
    std::vector<uint32_t> chrom_of_tid;  // per reference of the alignments: sequence of the annotation, or kNoModel
    std::vector<char> model_strand;  // per model: '+' or '-'
    TxStrand strand = TxStrand::unstranded;  // set by the caller as the library's strand becomes known
    TxClassTable classes;         // under the rule in force
    TxClassTable undecided[3];    // while undecided: under each rule (by TxStrand's value)
    std::vector<JunctionPairs> junctions;
    int32_t read_length = 0;  // the longest read seen
    size_t merge_junctions_at = size_t(1) << 22;  // as TxClassTable::merge_at
    // Reused for each pair.
    RecordLayout layout;
    std::vector<TxHit> hits, hits_fr, hits_rf;
    std::vector<JunctionPairs> of_pair;
    std::vector<uint32_t> near;
    MateBlocks mate[2];
};

// Reads the annotation, its transcripts and its events.
void readTxAnnotation(TxRun& run, const std::string& annotation_path);

// Ties the events of the database to the annotation's: every event of the database must be one
// of the annotation's (the name quillon.events gives it), lying where the annotation puts it
// (sequence, strand and the inner ends of its blocks; the flanks may differ). Fails with one line
// otherwise.
void tieTxEvents(TxRun& run, const FormDb& db);

// Every event of the annotation, in name order (without a database).
void useAllTxEvents(TxRun& run);

// The sequences of the alignments' header, by name.
void mapTxReferences(TxRun& run, const sam_hdr_t* header);

// Keeps what the record adds to its pair: the aligned stretches of a paired, mapped record whose
// mate lies on the same sequence.
void addTxRecord(TxRun& run, TxPairRecords& pair, const bam1_t* b);

// The pair's class: every transcript both ends of one of its placements lie on (on the strand
// the pair comes from, when the library's is known), and the read junctions it shows (each once
// per pair).
void addTxPair(TxRun& run, const TxPairRecords& pair);

struct TxSummary {
    uint64_t pairs = 0, on_no_transcript = 0, classes = 0;
    double fragment_mean = 0, fragment_sd = 0;
    uint64_t fragment_pairs = 0;
    int em_rounds = 0;
    int32_t anchor = 0;
    double dispersion = 0;
    size_t introns_checked = 0;
    std::vector<double> fragment_table;  // probability per fragment length, from 0
    std::vector<double> observed, expected;  // pairs across each checked intron, and those predicted
};

// The estimate of every event of the database, by name, and what it rested on. Fails when
// no pair lies on a transcript (there are no fragment sizes to weigh the pairs with).
std::vector<TxLine> finishTxRun(TxRun& run, TxSummary& summary);

}  // namespace quillon
