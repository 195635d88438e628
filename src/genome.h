// The genome FASTA that the form sequences are cut from, read through htslib's faidx.
//
// A plain or bgzip-compressed FASTA is read where it lies, with its index (GENOME.fai, and
// GENOME.gzi for bgzip) when that is present and not older than the FASTA; otherwise an index is
// built into a temporary file beside the outputs, so that nothing is written next to the genome.
// A FASTA compressed otherwise (gzip, bzip2, xz, zstd) allows no random access: it is first
// copied, decompressed, into a temporary file beside the outputs. Temporary files are removed
// when the Genome goes.
#pragma once

#include <string>
#include <vector>

#include "annotation.h"
#include "events.h"
#include "io.h"

struct faidx_t;

namespace quillon {

struct Genome {
    std::string path;                // as given, for messages
    faidx_t* fai = nullptr;
    std::vector<std::string> temps;  // temporary files made to read it

    Genome() = default;
    Genome(const Genome&) = delete;
    Genome& operator=(const Genome&) = delete;
    ~Genome();
};

// Checks that the file can be read; what openGenome needs comes later. Fails with
// "cannot open genome FASTA '<path>': <reason>".
void checkGenomeReadable(const std::string& path);

// Gets the genome ready for reading; temporary files are named temp_base + a suffix.
void openGenome(Genome& g, const std::string& path, const std::string& temp_base);

// Fails when an event lies on a sequence that the genome lacks, or runs off the end of its
// sequence, naming the event, the sequence and the genome.
void checkEventsOnGenome(const Genome& g, const Annotation& a, const std::vector<Event>& events);

// Writes the FASTA records of both forms of every event, in the order of the events.
void writeForms(const Genome& g, const Annotation& a, const std::vector<Event>& events, StagedOutput& out);

}  // namespace quillon
