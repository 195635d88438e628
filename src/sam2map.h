// From alignments against the form sequences to the two mapping files of quillon.estimate.
//
// The records of one read pair arrive together. Each record adds to the end it belongs to: its
// sequence when it is the primary record, and a hit when it is aligned to a form. When the next
// read name begins, the pair is written as one line per end, to out[0] (end 1) and out[1] (end 2),
// which the caller moves to the files.
//
// With a database of forms (--db), the records are genome alignments, projected onto the forms
// (projection.h), and a file sorted by position is paired by name as it comes (genome_records.h).
#pragma once

#include <htslib/sam.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "fragsize.h"
#include "projection.h"
#include "tx_run.h"

namespace quillon {

// The part of a reference name a hit shows: the name up to and including its first "]", so that
// suffixes such as "(+)" or "::chr1:100-900" go. Empty when the name is not a form, that is,
// when that part has no "[", or holds a "," (which would split the hit list) or a ":" after the
// "[" (where the reader looks for the position), or white space.
std::string_view formName(std::string_view reference);

// The written name of every reference of a header. References whose names end up the same
// share one id, so that their hits count as duplicates of each other.
struct FormNames {
    std::vector<int32_t> id;         // per reference: index in names, -1 when it is not a form
    std::vector<std::string> names;  // the distinct written names
};

FormNames makeFormNames(const sam_hdr_t* header);

// Appends one hit, PREFIX/NAME:POS followed by "F" or "R" and the edit distance as one digit:
// negative counts as 0, more than 9 as 9.
void appendHit(std::string& out, std::string_view prefix, std::string_view name, int64_t pos1, bool reverse,
               int64_t edit);

// A prefix a hit can carry: no "/" (the reader takes the first one as the end of the prefix),
// no "," (the hit separator) and no control characters (tabs separate fields).
bool validHitPrefix(std::string_view prefix);

// Which strand of a gene a read pair comes from: fr, end 1 on the gene's strand (and end 2 on the
// other); rf, end 1 on the opposite strand (dUTP libraries); none, either; automatic, decided from
// the first kStrandPairs pairs that lie on forms.
enum class StrandRule { automatic, none, fr, rf };

constexpr uint64_t kStrandPairs = 100000;
// Past this share of the pairs that lie one way only, a library counts as stranded.
constexpr double kStrandedShare = 0.9;
// ... once at least this many lie one way: an unstranded library's pairs lie 90% one way among 20
// about once in 2,500 runs, among 2 every other run. Taking a stranded library as unstranded
// loses no hit; the other way round loses half of them.
constexpr uint64_t kStrandedLeast = 20;

struct Sam2mapSettings {
    std::string hit_prefix = "form";
    uint32_t max_hits = 0;  // hits written per end at most; 0 = no limit
    // Alignments with an insertion or deletion that has fewer than this many bases of the read
    // on one side are left out; 0 keeps them all.
    uint32_t indel_end = 10;
    bool fragments = false;  // gather the fragment lengths of the pairs on one form
    // With a database of forms (genome alignments):
    StrandRule strand = StrandRule::automatic;
    ClipRule clips = ClipRule::extend;
    bool skip_duplicates = false;  // leave out the read pairs flagged as duplicates
    // Only count how the pairs on forms lie, until the strand is decided: nothing is written or
    // held (a first look at a file that is then read again).
    bool strand_probe = false;
};

// The longest fragment length a written fragment-size table covers.
constexpr int64_t kMaxFragmentTable = 10000;

// What the CIGAR of an alignment says about its ends.
struct AlignmentShape {
    bool soft_clipped = false;  // the read does not align end to end
    bool indel_near_end = false;  // an insertion or deletion within indel_end bases of an end of the read
};

AlignmentShape alignmentShape(const uint32_t* cigar, uint32_t n_cigar, uint32_t indel_end);

struct EndHit {
    int32_t form;  // index in FormNames::names
    int64_t pos1;  // leftmost position on the form, from 1
    bool reverse;
    uint8_t edit;  // capped at 9
};

// Where a hit of an end lies, for the fragment lengths of its pair.
struct Placement {
    int32_t tid;
    int64_t start, end;  // 0-based, half-open on the reference
    bool reverse;
};

// What the records of one end of the current pair have given.
// The fields every record touches first, the others after: a pair of a sorted file waits long
// enough for its memory to leave the cache.
struct EndRecords {
    std::string seq;                 // in the read's own orientation
    std::vector<EndHit> hits;        // distinct hits in input order
    bool have_seq = false;
    bool primary = false;      // the primary record has come
    bool primary_seq = false;  // seq comes from it
    bool limited = false;  // hits were left out for the limit
    std::vector<Placement> places;  // with settings.fragments: the hits that align end to end
    std::unordered_set<uint64_t> keys;  // of hits, filled only once an end has many of them
};

// The records of one read pair gathered so far.
struct PairRecords {
    std::string name;
    uint32_t seen[2] = {0, 0};      // records of each end that count (not supplementary)
    uint32_t expected[2] = {0, 0};  // records each end has in all (NH), once one of them came
    uint64_t first_record = 0;      // number of its first record, for the order of those left at the end
    bool duplicate = false;         // a record flagged as a duplicate
    EndRecords end[2];
    TxPairRecords tx;               // with --gtf: its genome alignments, for the transcript estimate
};

// The names of the pairs waiting for their mates, by hash: each entry holds the top 32 bits of
// the name's hash (which also pick its first place) and 1 + its index in Converter::slots; 0 is
// empty. Open addressing with linear probing, entries moved back on removal.
struct WaitingNames {
    std::vector<uint64_t> table;
    size_t count = 0;
};

// Pairs on forms kept back until the strand of the library is decided, packed: names and
// sequences in one text, hits and places in one vector each.
struct HeldPairs {
    struct Pair {
        uint32_t name_len, seq_len[2], hits[2], places[2];
        uint8_t have_seq[2], limited[2];
    };
    std::vector<Pair> pairs;
    std::string text;
    std::vector<EndHit> hits;
    std::vector<Placement> places;
};

// Names already written, so that a name coming back after other names is caught. A name is
// kept for at least `per_generation` read pairs, not for the whole file, so that memory stays
// small (about 2 MB of tables): each generation is a hash table of names, and when the current
// one is full the older one is emptied and becomes the current one. In a file whose records are
// not grouped by read, such as one sorted by position, names come back far sooner than that.
struct NameGeneration {
    std::vector<uint64_t> slots;  // high 32 bits: hash; low 32 bits: 1 + offset in text; 0 = empty
    std::string text;             // the names, each followed by a NUL
    uint32_t count = 0;
};

struct RecentNames {
    uint32_t per_generation = 1u << 16;
    NameGeneration gen[2];
    int current = 0;
};

bool seenRecently(const RecentNames& recent, std::string_view name);
void rememberName(RecentNames& recent, std::string_view name);

struct Sam2mapCounts {
    uint64_t records = 0;         // records read
    uint64_t pairs = 0;           // read pairs written
    uint64_t pairs_on_forms = 0;  // of them, pairs with a hit of either end
    std::vector<uint64_t> read_lengths;  // read ends per length of their sequence (up to kLongestCounted)
    uint64_t supplementary = 0;   // supplementary records, left out
    uint64_t not_form = 0;        // alignments on references that are not forms, left out
    int32_t first_not_form = -1;  // the first such reference, for the message
    uint64_t duplicates = 0;      // hits that an end already had
    uint64_t limited_ends = 0;    // ends that had more hits than the limit
    uint64_t hits = 0;            // hits written
    uint64_t several_hits = 0;    // ends with more than one distinct hit, before the limit
    uint64_t indel_skipped = 0;   // alignments left out for an insertion or deletion near an end
    uint64_t soft_clipped = 0;    // alignments on forms that are soft-clipped
    // With a database of forms:
    uint64_t not_projected = 0;   // alignments that lie on no form
    uint64_t projected = 0;       // alignments that lie on a form
    uint64_t duplicate_pairs = 0;  // read pairs flagged as duplicates, left out
    uint64_t unpaired_left = 0;   // pairs at the end of a sorted input with a mate never seen
    uint64_t orphans = 0;         // pairs with secondary records only (come after their pair was written), left out
    uint64_t peak_waiting = 0;    // most pairs waiting for their mates at once
    uint64_t wrong_strand = 0;    // hits left out as on the other strand of their gene
    uint64_t strand_votes[3] = {0, 0, 0};  // projectable pairs lying fr only, rf only, both ways
};

struct Converter {
    std::string input;  // the alignment file, for messages
    Sam2mapSettings settings;
    FormNames forms;
    PairRecords pair;  // the pair being gathered from an input grouped by read
    bool in_pair = false;
    RecentNames written;
    Sam2mapCounts counts;
    std::string out[2];  // lines of end 1 and end 2 not yet handed to the files
    std::vector<int64_t> ref_length;  // per reference, from the header
    FragmentCounts fragments;  // with settings.fragments: the lengths of the pairs on one form
    std::vector<FragmentPlace> pair_places;  // of the pair being written, reused
    // With a database of forms: genome alignments projected onto its forms.
    const FormDb* db = nullptr;
    std::vector<int32_t> chrom_of_tid;  // per reference: its sequence in db->chroms, or -1
    RecordLayout layout;                // of the record being added, reused
    std::vector<FormPlace> projected;   // its places, reused
    int64_t record_nm = 0, record_nh = 0;  // its NM and NH tags
    bool by_coordinate = false;  // the input is sorted by position: pairs wait for their mates
    WaitingNames waiting;  // of the pairs in slots that wait for their mates
    std::vector<PairRecords> slots;
    std::vector<uint32_t> free_slots;
    StrandRule strand = StrandRule::none;  // the rule in force, once decided
    bool strand_decided = true;
    HeldPairs held;  // pairs on forms kept back until the strand is decided
    // Moves the lines in out to the files; set by the caller, so that the pairs kept back, written
    // at once when the strand is decided, need not all be in memory as lines too.
    std::function<void()> write_lines;
    // With --gtf: the transcript estimate, to which each pair written (or kept back for the
    // strand) adds its class; duplicates left out and a first look add nothing.
    TxRun* tx = nullptr;
};

// Gets the converter ready for the records of the file whose header is given. Without a database,
// fails when the header says the file is sorted by coordinate, since its pairs are then apart;
// with one (alignments against the genome), the records of a sorted file are paired by name as
// they come, each pair written once all its records have come (as many per end as its NH tag
// says, one without it), and a file grouped by read is read as without.
void startConverter(Converter& c, const std::string& input, sam_hdr_t* header, const Sam2mapSettings& s,
                    const FormDb* db = nullptr);

// Adds one record. With settings.fragments, each pair adds to c.fragments the places where its
// two ends lie on one form, on opposite strands and facing each other, with the fragment length
// there (from the start of the forward end to the end of the reverse one). Fails on a record that is not flagged paired, one that is neither end 1 nor
// end 2, a second primary record of an end, and a read name that comes back after others.
// A record of a file sorted by position may come with its recordTag, computed already.
constexpr uint64_t kNoTag = ~uint64_t(0);
void addRecord(Converter& c, const bam1_t* b, uint64_t tag = kNoTag);

// Writes the pairs still being gathered and settles the fragment counts; called once after the
// last record.
void finishPairs(Converter& c);

// The converter's facts for the run's quality record: pairs in and on forms, the usual read
// length, the fragment sizes when they were gathered (with their mean and sd).
struct QcRecord;
void addQcFacts(const Converter& c, const FragmentSizes* sizes, QcRecord& r);
// Pieces of the converter that the part reading genome alignments (genome_records.cpp) shares.
std::string_view readName(const bam1_t* b);
// Adds a hit to the end, unless it has it already (then keeps the least edit distance) or has
// as many as the limit.
void addHit(Converter& c, EndRecords& end, const EndHit& hit);
// The hash index of an end's hits made anew, after hits were taken out.
void reindexHits(EndRecords& end);
// What a record gives to end e of its pair: the sequence, and its hits.
void addToPair(Converter& c, PairRecords& p, const bam1_t* b, int e);
// A pair whose records have all come: left out as a duplicate, kept back while the strand is not
// yet decided, or written (emitPair); then emptied for another pair (clearPair).
void writePair(Converter& c, PairRecords& p);
void emitPair(Converter& c, PairRecords& p);
void clearPair(PairRecords& p);

}  // namespace quillon
