// A genome annotation in GTF or GFF3, read into genes, transcripts and their exons.
//
// Only exon features make transcripts: in GTF an exon names its transcript_id and gene_id; in
// GFF3 an exon names its transcripts by Parent, and a transcript's gene is the top of its chain
// of Parent features. Every line is checked (nine tab-separated columns, numbers, strand), and
// the first line that cannot be read stops the run with the file, the line and what is wrong.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "io.h"

namespace quillon {

enum class AnnotationFormat { unknown, gtf, gff3 };

struct Gene {
    std::string id;
    std::string name;  // empty when the annotation gives none
};

struct Transcript {
    std::string id;       // as shown to the user: transcript_id (GTF, or GFF3 when given), else the GFF3 ID
    uint32_t gene = 0;    // index in Annotation::genes
    uint32_t chrom = 0;   // index in Annotation::chroms
    char strand = '.';    // '+', '-', or '.' when the annotation gives none ('.' or '?')
    uint64_t line = 0;    // the line of its first exon, for messages
    // After finishAnnotation: its exons are exons[exon_begin, exon_end), in genomic order, those
    // that touch merged into one. A transcript is usable for events when its strand is known and
    // no two of its exons overlap.
    uint32_t exon_begin = 0, exon_end = 0;
    bool usable = false;
};

struct Exon {
    uint32_t tx;     // index in Annotation::transcripts
    int32_t start;   // 0-based, first base
    int32_t end;     // 0-based, one past the last base
};

struct Annotation {
    std::string path;  // for messages
    AnnotationFormat format = AnnotationFormat::unknown;
    std::vector<std::string> chroms;
    std::vector<Gene> genes;
    std::vector<Transcript> transcripts;
    std::vector<Exon> exons;
    uint64_t lines = 0, exon_lines = 0;

    // Transcripts left out of the events, counted for one warning each; the first is named.
    uint64_t overlapping = 0, unstranded = 0;
    uint32_t first_overlapping = 0, first_unstranded = 0;
};

// Reads the whole annotation; fails on the first line that cannot be read, on a transcript
// whose exons lie on two sequences or strands or in two genes, and on an annotation without
// any exon. The format is GFF3 when the file says "##gff-version 3" or its first feature's
// attributes are written key=value, otherwise GTF.
void readAnnotation(InputFile& in, Annotation& a);

// Puts the exons of every transcript in genomic order, merges exons that touch and marks which
// transcripts are usable. Called by readAnnotation; public for tests that build an Annotation.
void finishAnnotation(Annotation& a);

// Parsers of one attribute column, for tests. The value of `key`, or false when it is absent.
// GTF: key "value"; key value; ... GFF3: key=value;key=value (percent escapes decoded).
bool gtfAttribute(std::string_view attributes, std::string_view key, std::string_view& value);
bool gff3Attribute(std::string_view attributes, std::string_view key, std::string& value);

}  // namespace quillon
