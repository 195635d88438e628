// Genome alignments projected onto the forms of an event database.
//
// A form is one line of the BED12 database (NAME[L] or NAME[S]): its blocks spliced together in
// genomic order, and reverse-complemented for an event on the minus strand, as `bedtools getfasta
// -split -s` cuts its sequence. An alignment against the genome lies on a form when each of its
// aligned stretches (the parts between two N operations) lies inside one exon of the form and
// each N joins exactly the end of one exon of the form to the start of the next one. Its place
// on the form is then the place an end-to-end alignment of the same read to the form sequence
// would have: the leftmost position, the strand, the same edits.
#pragma once

#include <htslib/sam.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

// Stretches of the form that lie next to each other in the genome (the three blocks of a
// retained intron) are one exon: the form's sequence runs on through them.
struct FormExon {
    int64_t start, end;  // on the genome, 0-based, half-open
    int64_t offset;      // bases of the form before it, in genomic order
};

struct FormRecord {
    int32_t chrom;        // index in FormDb::chroms
    int32_t name;         // index in FormDb::names
    bool minus;           // the form is read on the minus strand (reverse-complemented)
    int64_t start, end;   // the span of the line on the genome
    int64_t length;       // bases of the form
    uint32_t first_exon, n_exons;  // in FormDb::exons, in genomic order
};

// The forms of one sequence, for finding those whose span holds an alignment: each form is listed
// in every bin of kFormBin bases that its span touches, in order of start within a bin.
struct ChromForms {
    std::vector<uint32_t> bin_begin;  // bin b's forms: entries[bin_begin[b] .. bin_begin[b + 1])
    std::vector<uint32_t> entries;    // indices in FormDb::forms
};

constexpr int kFormBinShift = 14;  // bins of 16,384 bases

struct FormDb {
    std::string path;  // for messages
    std::vector<FormRecord> forms;  // in the order of the file's lines
    std::vector<FormExon> exons;
    std::vector<std::string> names;   // distinct written names (up to and including the first "]")
    std::vector<std::string> chroms;  // sequence names, in order of first appearance
    std::vector<ChromForms> index;    // per sequence
};

// Reads the BED12 lines whose name holds a form NAME[...] (lines that are not, and comments,
// track and browser lines, are skipped). Fails on a line without 12 fields, with blocks that do
// not fit the line's span, overlap or are out of order, on a strand other than + and -, and on
// a file without forms.
FormDb readFormDb(const std::string& path);

// Builds the index of FormDb::forms; readFormDb does it, a test that fills a FormDb calls it.
void indexForms(FormDb& db);

// Per reference of an alignment header: the index of its sequence in db.chroms, -1 when no form
// lies on it.
std::vector<int32_t> chromsOfHeader(const FormDb& db, const sam_hdr_t* header);

// The sequences of db that are no reference of the header (chrom_of_tid from chromsOfHeader), in
// db's order: their events can get no read.
std::vector<std::string> chromsNotInHeader(const FormDb& db, const std::vector<int32_t>& chrom_of_tid);

// Soft clips: where the projection puts the clipped bases.
enum class ClipRule {
    extend,  // the clipped bases lie on along the form, as an end-to-end alignment puts them
    drop,    // a clipped alignment lies on no form
};

// One place of an alignment on a form.
struct FormPlace {
    uint32_t form;         // index in FormDb::forms
    int64_t pos1;          // leftmost position on the form, from 1
    int64_t start, end;    // the read on the form, 0-based, half-open
    bool reverse;          // strand of the read on the form
};

// The aligned stretches of a record and its clipped bases, from its CIGAR.
struct RecordLayout {
    std::vector<int64_t> piece;  // start and end (0-based, half-open) of each stretch between N
    int64_t clip_left = 0, clip_right = 0;  // soft- and hard-clipped bases at the two sides
    bool usable = false;  // the CIGAR aligns some bases, with clips only at its ends
};

void layoutOf(RecordLayout& layout, int64_t pos, const uint32_t* cigar, uint32_t n_cigar);

// The places of one record on every form of its sequence, appended to out; chrom is the record's
// sequence in db.chroms (from chromsOfHeader), reverse its strand on the genome.
void projectRecord(const FormDb& db, int32_t chrom, const RecordLayout& layout, bool reverse, ClipRule clips,
                   std::vector<FormPlace>& out);

}  // namespace quillon
