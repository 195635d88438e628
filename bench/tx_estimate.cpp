// tx_estimate [--lengths whole|effective] ANNOTATION ALIGNMENTS [FRAGMENTS_OUT [INTRONS_OUT]]
//
// The transcript-level inclusion ratio of every event of the annotation from genome alignments
// (SAM/BAM, "-" for standard input) grouped by read name, as HISAT2 and STAR write them: all
// placements of a pair (primary and secondary, supplementary ones left out) make one class of
// compatible transcripts. Writes one line per event to standard output:
//   name  ratio  low  high  informative  check_p  disagrees
// with NA for an event without an informative pair, and counts on standard error. check_p is
// the smallest p-value of the junction check over the event's introns, disagrees 1 where it is
// below 0.005 (the junction reads are then the better evidence). --lengths: how molecules make
// fragments (TxLengths; whole by default, which measured better on bench/road).
#include <htslib/sam.h>

#include <cinttypes>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "annotation.h"
#include "events.h"
#include "fragsize.h"
#include "io.h"
#include "projection.h"
#include "transcripts.h"

namespace {

struct Record {
    int32_t tid;
    int64_t pos, mpos;
    bool first;
    quillon::MateBlocks blocks;
};

void toBlocks(const bam1_t* b, quillon::RecordLayout& layout, quillon::MateBlocks& out) {
    quillon::layoutOf(layout, b->core.pos, bam_get_cigar(b), b->core.n_cigar);
    out.piece.clear();
    if (!layout.usable) return;
    for (int64_t v : layout.piece) out.piece.push_back(int32_t(v));
}

}  // namespace

int run(int argc, char** argv, quillon::TxLengths model) {
    quillon::Annotation a;
    {
        quillon::InputFile in;
        quillon::openInput(in, argv[1], "annotation");
        quillon::readAnnotation(in, a);
    }
    const quillon::TxSet set = quillon::buildTxSet(a);
    std::unordered_map<std::string, uint32_t> chrom_of;
    for (uint32_t c = 0; c < a.chroms.size(); ++c) chrom_of[a.chroms[c]] = c;

    samFile* f = sam_open(argv[2], "r");
    if (!f) {
        quillon::fail("cannot open alignments '%s': %s", argv[2], std::strerror(errno));
    }
    sam_hdr_t* header = sam_hdr_read(f);
    if (!header) {
        quillon::fail("alignments '%s': no SAM/BAM header", argv[2]);
    }
    std::vector<uint32_t> chrom_of_tid(size_t(header->n_targets), quillon::kNoModel);
    for (int i = 0; i < header->n_targets; ++i) {
        auto it = chrom_of.find(header->target_name[i]);
        if (it != chrom_of.end()) chrom_of_tid[size_t(i)] = it->second;
    }
    std::vector<int64_t> lengths;
    for (const auto& m : set.models) lengths.push_back(m.length);
    quillon::FragmentCounts sizes = quillon::makeFragmentCounts(lengths, 1000);
    quillon::TxClasses classes;

    bam1_t* b = bam_init1();
    quillon::RecordLayout layout;
    std::vector<Record> group;
    size_t used = 0;
    std::string name;
    std::vector<quillon::TxHit> hits;
    std::vector<quillon::FragmentPlace> places;
    std::vector<uint32_t> near;
    std::vector<quillon::JunctionPairs> junctions, of_pair;
    int32_t read_length = 0;
    uint64_t records = 0, groups = 0;
    auto flush = [&]() {
        if (name.empty()) return;
        ++groups;
        hits.clear();
        of_pair.clear();
        size_t placements = 0;
        for (size_t i = 0; i < used; ++i) {
            const Record& r1 = group[i];
            if (!r1.first) continue;
            for (size_t j = 0; j < used; ++j) {
                const Record& r2 = group[j];
                if (r2.first || r2.tid != r1.tid || r2.pos != r1.mpos || r2.mpos != r1.pos) continue;
                const uint32_t chrom = chrom_of_tid[size_t(r1.tid)];
                if (chrom == quillon::kNoModel || r1.blocks.piece.empty() || r2.blocks.piece.empty()) continue;
                ++placements;
                for (const Record* r : {&r1, &r2})
                    for (size_t k = 1; k + 1 < r->blocks.piece.size(); k += 2)
                        of_pair.push_back(
                            quillon::JunctionPairs{{chrom, r->blocks.piece[k], r->blocks.piece[k + 1]}, 1, 0});
                const int32_t lo = std::min(r1.blocks.piece.front(), r2.blocks.piece.front());
                const int32_t hi = std::max(r1.blocks.piece.back(), r2.blocks.piece.back());
                near.clear();
                quillon::overlappingModels(set, chrom, lo, hi, near);
                for (uint32_t m : near) {
                    const int32_t len = quillon::pairOnTranscript(set.models[m], r1.blocks, r2.blocks, {});
                    if (len > 0) hits.push_back(quillon::TxHit{m, len});
                }
            }
        }
        // Each read junction counts once per pair, whichever mates and placements show it.
        std::sort(of_pair.begin(), of_pair.end(),
                  [](const quillon::JunctionPairs& x, const quillon::JunctionPairs& y) { return x.intron < y.intron; });
        for (size_t k = 0; k < of_pair.size(); ++k)
            if (k == 0 || !(of_pair[k].intron == of_pair[k - 1].intron)) {
                junctions.push_back(of_pair[k]);
                junctions.back().single = placements == 1;
            }
        if (junctions.size() > (1u << 22)) quillon::mergeJunctionPairs(junctions);
        places.clear();
        for (const auto& h : hits) places.push_back(quillon::FragmentPlace{int32_t(h.model), h.length});
        if (!places.empty()) quillon::addPair(sizes, places);
        quillon::addPairClass(classes, hits);
    };
    int rc;
    while ((rc = sam_read1(f, header, b)) >= 0) {
        ++records;
        const uint16_t flag = b->core.flag;
        if (name != bam_get_qname(b)) {
            flush();
            name = bam_get_qname(b);
            used = 0;
        }
        if ((flag & (BAM_FUNMAP | BAM_FMUNMAP | BAM_FSUPPLEMENTARY | BAM_FQCFAIL)) || !(flag & BAM_FPAIRED)) continue;
        if (group.size() <= used) group.resize(used + 1);
        Record& r = group[used++];
        r.tid = b->core.tid;
        r.pos = b->core.pos;
        r.mpos = b->core.mpos;
        r.first = (flag & BAM_FREAD1) != 0;
        read_length = std::max(read_length, int32_t(b->core.l_qseq));
        toBlocks(b, layout, r.blocks);
        if (b->core.mtid != b->core.tid) --used;
    }
    flush();
    if (rc < -1) {
        quillon::fail("alignments '%s': record %" PRIu64 " cannot be read", argv[2], records + 1);
    }
    bam_destroy1(b);
    sam_hdr_destroy(header);
    sam_close(f);

    const quillon::FragmentSizes fs = quillon::estimateFragmentSizes(sizes);
    if (argc > 3) {
        quillon::OutputFile out;
        quillon::createOutput(out, argv[3], "fragment sizes");
        quillon::writeFlushed(out, quillon::formatFZM(fs.table, "fragment sizes of the pairs on transcripts"));
        quillon::closeOutput(out);
    }
    quillon::canonicalClasses(classes);
    const quillon::TxAbundance ab = quillon::estimateAbundance(set, classes, fs.table, model);
    std::fprintf(stderr,
                 "tx_estimate: %" PRIu64 " records, %" PRIu64 " read names, %" PRIu64 " pairs on no transcript, %zu classes, "
                 "fragments %.1f +- %.1f, at most %d EM rounds\n",
                 records, classes.pairs, classes.incompatible, classes.count.size(), fs.moments.mean, fs.moments.sd,
                 ab.max_rounds);
    quillon::mergeJunctionPairs(junctions);
    const std::vector<quillon::Event> events = quillon::findEvents(a, {});
    quillon::CheckSettings check;
    // The spread of the junction counts around their prediction, over the introns of all events
    // (those whose pairs mostly map once), with the aligner's anchor read off the same introns.
    std::vector<quillon::Intron> introns, checked;
    for (const quillon::Event& e : events)
        for (const quillon::Intron& in : quillon::eventIntrons(e)) introns.push_back(in);
    std::sort(introns.begin(), introns.end());
    introns.erase(std::unique(introns.begin(), introns.end()), introns.end());
    std::vector<double> observed, expected;
    double sum_o = 0, sum_e = 0;
    for (const quillon::Intron& in : introns) {
        const quillon::JunctionPairs o = quillon::observedPairs(junctions, in, check.shift);
        if (o.pairs > 0 && double(o.single) < check.single_share * double(o.pairs)) continue;
        checked.push_back(in);
        observed.push_back(double(o.pairs));
        sum_o += observed.back();
    }
    check.anchor = quillon::fittedAnchor(set, ab, fs.table, checked, sum_o, read_length);
    for (const quillon::Intron& in : checked) {
        expected.push_back(quillon::expectedPairs(set, ab, fs.table, in, read_length, check.anchor));
        sum_e += expected.back();
    }
    const double rho = quillon::junctionDispersion(observed, expected);
    if (argc > 4) {
        // Per checked intron: pairs across it and the pairs predicted.
        std::string text;
        char line[64];
        for (size_t i = 0; i < observed.size(); ++i) {
            std::snprintf(line, sizeof line, "%.0f\t%.3f\n", observed[i], expected[i]);
            text += line;
        }
        quillon::OutputFile out;
        quillon::createOutput(out, argv[4], "intron counts");
        quillon::writeFlushed(out, text);
        quillon::closeOutput(out);
    }
    std::fprintf(stderr,
                 "tx_estimate: reads of %d bases, %zu introns of events checked: %.0f pairs across them, %.0f predicted "
                 "with an anchor of %d, dispersion %.5f\n",
                 read_length, observed.size(), sum_o, sum_e, check.anchor, rho);
    std::printf("name\tratio\tlow\thigh\tinformative\tcheck_p\tdisagrees\n");
    for (const quillon::Event& e : events) {
        const quillon::TxRatio r =
            quillon::eventRatio(set, classes, ab, fs.table, e, std::max(rho, quillon::kRatioDispersion));
        const quillon::EventCheck c = quillon::checkEvent(set, ab, fs.table, junctions, e, read_length, check);
        if (r.known)
            std::printf("%s\t%.6f\t%.6f\t%.6f\t%.3f", e.name.c_str(), r.ratio, r.low, r.high, r.informative);
        else
            std::printf("%s\tNA\tNA\tNA\t%.3f", e.name.c_str(), r.informative);
        std::printf("\t%.3g\t%d\n", c.p, int(c.disagrees));
    }
    return 0;
}

int main(int argc, char** argv) {
    quillon::TxLengths model = quillon::TxLengths::whole;
    if (argc > 2 && std::strcmp(argv[1], "--lengths") == 0) {
        if (std::strcmp(argv[2], "effective") == 0) model = quillon::TxLengths::effective;
        else if (std::strcmp(argv[2], "whole") != 0) argc = 0;  // a usage error below
        argv += 2;
        argc = argc ? argc - 2 : 0;
    }
    if (argc < 3 || argc > 5) {
        std::fprintf(stderr, "usage: tx_estimate [--lengths whole|effective] ANNOTATION ALIGNMENTS [FRAGMENTS_OUT [INTRONS_OUT]]\n");
        return 2;
    }
    try {
        const int rc = run(argc, argv, model);
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) quillon::fail("standard output: %s", std::strerror(errno));
        return rc;
    } catch (const quillon::Failure& f) {
        std::fprintf(stderr, "tx_estimate: %s\n", f.what());
        return 1;
    }
}
