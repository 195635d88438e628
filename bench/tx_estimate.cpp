// tx_estimate ANNOTATION ALIGNMENTS [FRAGMENTS_OUT [INTRONS_OUT]]
//
// The transcript estimate of every event of the annotation (src/tx_run.*, as quillon.sam2map
// --gtf --strand none makes it) from genome alignments (SAM/BAM, "-" for standard input) grouped
// by read name, without an event database. Writes one line per event to standard output:
//   name  ratio  low  high  informative  check_p  disagrees
// (informative: the expected pairs that tell the forms apart; disagrees 1 where the junction
// check does), and
// counts on standard error; FRAGMENTS_OUT gets the fragment sizes, INTRONS_OUT per checked
// intron the pairs across it and those predicted.
#include <htslib/sam.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "fragsize.h"
#include "io.h"
#include "tx_run.h"

int run(int argc, char** argv) {
    quillon::TxRun tx;
    quillon::readTxAnnotation(tx, argv[1]);
    quillon::useAllTxEvents(tx);
    samFile* f = sam_open(argv[2], "r");
    if (!f) quillon::fail("cannot open alignments '%s': %s", argv[2], std::strerror(errno));
    sam_hdr_t* header = sam_hdr_read(f);
    if (!header) quillon::fail("alignments '%s': no SAM/BAM header", argv[2]);
    quillon::mapTxReferences(tx, header);
    bam1_t* b = bam_init1();
    quillon::TxPairRecords pair;
    std::string name;
    uint64_t records = 0;
    int rc;
    while ((rc = sam_read1(f, header, b)) >= 0) {
        ++records;
        if (name != bam_get_qname(b)) {
            if (!name.empty()) quillon::addTxPair(tx, pair);
            pair.records.clear();
            pair.pieces.clear();
            name = bam_get_qname(b);
        }
        quillon::addTxRecord(tx, pair, b);
    }
    if (!name.empty()) quillon::addTxPair(tx, pair);
    if (rc < -1) quillon::fail("alignments '%s': record %" PRIu64 " cannot be read", argv[2], records + 1);
    bam_destroy1(b);
    sam_hdr_destroy(header);
    sam_close(f);

    quillon::TxSummary t;
    const std::vector<quillon::TxLine> lines = quillon::finishTxRun(tx, t);
    if (argc > 3) {
        quillon::OutputFile out;
        quillon::createOutput(out, argv[3], "fragment sizes");
        quillon::writeFlushed(out, quillon::formatFZM(t.fragment_table, "fragment sizes of the pairs on transcripts"));
        quillon::closeOutput(out);
    }
    if (argc > 4) {
        std::string text;
        char line[64];
        for (size_t i = 0; i < t.observed.size(); ++i) {
            std::snprintf(line, sizeof line, "%.0f\t%.3f\n", t.observed[i], t.expected[i]);
            text += line;
        }
        quillon::OutputFile out;
        quillon::createOutput(out, argv[4], "intron counts");
        quillon::writeFlushed(out, text);
        quillon::closeOutput(out);
    }
    std::fprintf(stderr,
                 "tx_estimate: %" PRIu64 " records, %" PRIu64 " read names, %" PRIu64 " pairs on no transcript, %" PRIu64
                 " classes, fragments %.1f +- %.1f, at most %d EM rounds; %zu introns of events checked with an anchor "
                 "of %d, dispersion %.5f\n",
                 records, t.pairs, t.on_no_transcript, t.classes, t.fragment_mean, t.fragment_sd, t.em_rounds,
                 t.introns_checked, t.anchor, t.dispersion);
    std::printf("name\tratio\tlow\thigh\tinformative\tcheck_p\tdisagrees\n");
    for (const quillon::TxLine& l : lines) {
        if (l.known) std::printf("%s\t%.6f\t%.6f\t%.6f\t%.3f", l.name.c_str(), l.psi, l.low, l.high, l.informative);
        else std::printf("%s\tNA\tNA\tNA\t%.3f", l.name.c_str(), l.informative);
        std::printf("\t%.3g\t%d\n", l.check_p, int(l.check == quillon::TxCheck::disagrees));
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 3 || argc > 5) {
        std::fprintf(stderr, "usage: tx_estimate ANNOTATION ALIGNMENTS [FRAGMENTS_OUT [INTRONS_OUT]]\n");
        return 2;
    }
    try {
        const int rc = run(argc, argv);
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) quillon::fail("standard output: %s", std::strerror(errno));
        return rc;
    } catch (const quillon::Failure& f) {
        std::fprintf(stderr, "tx_estimate: %s\n", f.what());
        return 1;
    }
}
