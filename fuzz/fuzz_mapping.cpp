// Fuzzes one line pair through the read loop that quillon.estimate runs: the input is the line of
// end 1, a line feed, and the line of end 2 (up to a further line feed, since a line of a mapping
// file holds any byte but a line feed). The pair goes as a chunk of one line pair through
// scanChunk (the scan of both hit lists against a fixed database, the lookups, the checks of the
// read loop, the pairing, the counting and the junction evidence), mergeChunk and handOn, and
// every event the pair touched through the estimator and the result lines.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "assign.h"
#include "chunks.h"
#include "estimate.h"
#include "evidence.h"
#include "fuzz_input.h"
#include "io.h"
#include "mapping.h"
#include "txdb.h"

using namespace quillon;
using namespace quillon_fuzz;

namespace {

constexpr int kReadSize = 36;

// Twenty events (more than a hit list handles without its hash index) on both strands, of every
// type code and an unknown one, with names that are prefixes of others, exons shorter than a read
// and exons of no bases. Only the long-form lines matter to the loader.
constexpr std::string_view kDatabase =
    "chr1\t10000\t10750\tCA_1[L]\t0\t+\t10000\t10750\t0\t3\t100,50,100,\t0,300,650,\n"
    "chr1\t10000\t10750\tCA_1[S]\t0\t+\t10000\t10750\t0\t2\t100,100,\t0,650,\n"
    "chr1\t11750\t12500\tCA_2[L]\t0\t-\t11750\t12500\t0\t3\t100,50,100,\t0,300,650,\n"
    "chr1\t13500\t14108\tCA_10[L]\t0\t+\t13500\t14108\t0\t3\t36,36,36,\t0,236,572,\n"
    "chr1\t15108\t15978\tCS_3[L]\t0\t+\t15108\t15978\t0\t3\t200,20,150,\t0,400,720,\n"
    "chr1\t16978\t17738\tCS_4[L]\t0\t-\t16978\t17738\t0\t3\t120,80,60,\t0,320,700,\n"
    "chr1\t18738\t19648\tIR_5[L]\t0\t+\t18738\t19648\t0\t3\t110,157,143,\t0,310,767,\n"
    "chr1\t20648\t21628\tIR_6[L]\t0\t-\t20648\t21628\t0\t3\t90,300,90,\t0,290,890,\n"
    "chr1\t22628\t23558\tAA_7[L]\t0\t+\t22628\t23558\t0\t3\t221,85,124,\t0,421,806,\n"
    "chr1\t24558\t25601\tAA_8[L]\t0\t-\t24558\t25601\t0\t3\t193,54,296,\t0,393,747,\n"
    "chr1\t26601\t27271\tAD_9[L]\t0\t+\t26601\t27271\t0\t3\t60,40,70,\t0,260,600,\n"
    "chr1\t28271\t28941\tAD_11[L]\t0\t-\t28271\t28941\t0\t3\t70,40,60,\t0,270,610,\n"
    "chr1\t29941\t30891\tME_12[L]\t0\t+\t29941\t30891\t0\t3\t150,150,150,\t0,350,800,\n"
    "chr1\t31891\t32691\tME_13[L]\t0\t-\t31891\t32691\t0\t3\t80,120,100,\t0,280,700,\n"
    "chr1\t33691\t34194\tCA_14[L]\t0\t+\t33691\t34194\t0\t3\t1,1,1,\t0,201,502,\n"
    "chr1\t35194\t35894\tCA_15[L]\t0\t+\t35194\t35894\t0\t3\t100,0,100,\t0,300,600,\n"
    "chr1\t36894\t37444\tCA_16[L]\t0\t-\t36894\t37444\t0\t3\t0,50,0,\t0,200,550,\n"
    "chr1\t38444\t39194\tXX_17[L]\t0\t+\t38444\t39194\t0\t3\t100,50,100,\t0,300,650,\n"
    "chr1\t40194\t52694\tCA_18[L]\t0\t+\t40194\t52694\t0\t3\t5000,3000,4000,\t0,5200,8500,\n"
    "chr1\t53694\t54301\tCA_19[L]\t0\t-\t53694\t54301\t0\t3\t35,37,35,\t0,235,572,\n"
    "chr1\t55301\t56411\tCA_20[L]\t0\t+\t55301\t56411\t0\t3\t300,10,300,\t0,500,810,\n";

struct Fixture {
    EventTable table;
    FragSizeDist frag;
    PriorTable prior;
};

Fixture makeFixture() {
    Fixture fx;
    MemFile db = makeMemFile("database");
    fillMemFile(db, kDatabase);
    {
        InputFile in;
        openInput(in, db.path, "database file");
        readTXdb(in, fx.table);
    }
    close(db.fd);
    if (fx.table.events.size() != 20) broken("the fixed database did not load whole");
    fx.frag = fixedFragSizes();
    fx.prior = fixedPrior();
    return fx;
}

// The line as the read loop's line reader leaves it: the line, its line feed and the reader's
// padding of zeros, in a buffer of exactly that size so that AddressSanitizer sees any read past
// the padding; with marked, its tabs marked as the reader marks them (else the scan searches the
// line for its fields).
LineBlock lineBlock(const uint8_t* p, size_t n, bool marked) {
    LineBlock b;
    b.storage.resize(n + 1 + LineBlock::kPadding);
    if (n > 0) memcpy(b.storage.data(), p, n);
    b.storage[n] = '\n';
    memset(b.storage.data() + n + 1, 0, LineBlock::kPadding);
    b.text = b.storage.data();
    if (marked) {
        markText(b.text, 0, n + 1, b);
        if (b.ends.size() != 1 || b.ends[0] != n || !b.marked()) broken("the marks of a line are not its own");
    } else {
        b.ends.push_back(n);
    }
    b.readable_end = b.text + n + 1 + LineBlock::kPadding;
    return b;
}

// Whether two scans of the same end found the same.
bool sameEnd(const HitMap& a, const HitMap& b) {
    if (a.unreadable != b.unreadable || a.hits.size() != b.hits.size() || a.unknown != b.unknown ||
        a.raw.size() != b.raw.size() || a.read_len != b.read_len || a.min_edit != b.min_edit ||
        a.n_marks != b.n_marks || a.marks_complete != b.marks_complete)
        return false;
    for (size_t i = 0; i < a.hits.size(); ++i)
        if (a.hits[i].event != b.hits[i].event || a.hits[i].pos[0] != b.hits[i].pos[0] || a.hits[i].pos[1] != b.hits[i].pos[1])
            return false;
    // The raw hits with their events as the evidence reads them.
    for (size_t i = 0; i < a.raw.size(); ++i) {
        const RawHit &x = a.raw[i], &y = b.raw[i];
        if (x.event != y.event || x.pos != y.pos || x.form != y.form || x.edit != y.edit) return false;
    }
    for (size_t i = 0; i < a.n_marks; ++i) {
        const EndMark &x = a.marks[i], &y = b.marks[i];
        if (x.event != y.event || x.form_mask != y.form_mask || x.ambiguous != y.ambiguous || x.pos[0] != y.pos[0] ||
            x.pos[1] != y.pos[1])
            return false;
    }
    return true;
}

// Whether view lies inside line.
bool inside(std::string_view view, std::string_view line) {
    return view.empty() || (view.data() >= line.data() && view.data() + view.size() <= line.data() + line.size());
}

void checkEnd(const HitMap& hits, std::string_view line, const EventTable& table) {
    for (size_t i = 0; i < hits.hits.size(); ++i) {
        const Hit& h = hits.hits[i];
        if (h.event >= table.events.size()) broken("a hit names no event of the table");
        if (findHit(hits, h.event) != &h) broken("an event has two hits in one line");
    }
    for (std::string_view name : hits.unknown) {
        if (!inside(name, line)) broken("an unknown name lies outside its line");
        if (findEvent(table, name) >= 0) broken("a name of the table is taken for an unknown one");
    }
    const std::string_view mate = mateName(line);
    if (!inside(mate, line) || mate.find('\t') != std::string_view::npos || mate.find(' ') != std::string_view::npos)
        broken("a read name is not a part of the first field");
    const int64_t seq = sequenceLength(line);
    if (seq < -1 || seq > int64_t(line.size())) broken("a sequence longer than its line");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    silenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Fixture fx = makeFixture();

    const uint8_t* nl = static_cast<const uint8_t*>(memchr(data, '\n', size));
    const size_t n1 = nl ? size_t(nl - data) : size;
    const uint8_t* p2 = nl ? nl + 1 : data + size;
    size_t n2 = size_t(data + size - p2);
    if (const void* nl2 = memchr(p2, '\n', n2)) n2 = size_t(static_cast<const uint8_t*>(nl2) - p2);
    const LineBlock b1 = lineBlock(data, n1, false), b2 = lineBlock(p2, n2, false);

    EventTable table = fx.table;  // counts start from zero for every input
    JunctionEvidence evidence = makeJunctionEvidence(table, kReadSize);
    const ScanSettings settings{&table, kReadSize, fx.frag.size(), &evidence};
    ScanWork work = makeScanWork(settings);
    ChunkResult chunk;
    clearChunk(chunk);
    scanChunk(settings, b1, 0, b2, 0, 1, true, work, chunk);
    const HitMap& hits1 = work.ends[0];
    const HitMap& hits2 = work.ends[1];
    checkEnd(hits1, b1.line(0), table);
    checkEnd(hits2, b2.line(0), table);
    if (chunk.unknown_names.size() > chunk.unknown_hits) broken("more unknown names than unknown hits");
    for (std::string_view name : chunk.unknown_names)
        if (!inside(name, b1.line(0)) && !inside(name, b2.line(0))) broken("an unknown name lies outside the lines");
    if (chunk.lengths.size() > chunk.usable) broken("more read lengths than usable lines");

    // The fields taken from the marked tabs give what the search of the lines gives.
    {
        const LineBlock m1 = lineBlock(data, n1, true), m2 = lineBlock(p2, n2, true);
        JunctionEvidence marked_evidence = makeJunctionEvidence(table, kReadSize);
        const ScanSettings marked_settings{&table, kReadSize, fx.frag.size(), &marked_evidence};
        ScanWork marked_work = makeScanWork(marked_settings);
        ChunkResult marked;
        clearChunk(marked);
        scanChunk(marked_settings, m1, 0, m2, 0, 1, true, marked_work, marked);
        if (!sameEnd(marked_work.ends[0], hits1) || !sameEnd(marked_work.ends[1], hits2))
            broken("the marked lines give other hits");
        if (marked.pairs.size() != chunk.pairs.size() || marked.totals.single != chunk.totals.single ||
            marked.totals.pair != chunk.totals.pair || marked.usable != chunk.usable || marked.unreadable != chunk.unreadable ||
            marked.lengths != chunk.lengths || marked.crossings != chunk.crossings)
            broken("the marked lines count otherwise");
    }

    // The chunk's placements are those of the pair of its ends.
    ReadPair pair;
    makeReadPair(pair, hits1, hits2, kReadSize);
    size_t paired = 0;
    for (size_t i = 0; i < pair.table.size(); ++i) {
        const uint32_t ev = pair.table[i].event;
        if (!findHit(hits1, ev) && !findHit(hits2, ev)) broken("a placement on an event neither end hit");
        for (size_t j = 0; j < i; ++j)
            if (pair.table[j].event == ev) broken("two placements of one read pair on one event");
        paired += pair.table[i].info.paired;
    }
    if (chunk.pairs.size() != paired) broken("the chunk keeps another number of paired placements");
    if (chunk.totals.single + chunk.totals.pair != 2 * int64_t(pair.table.size()))
        broken("totals do not count every placement");

    MappingSummary summary;
    ReadTotals totals;
    std::vector<EventReads> reads = makeEventReads(table.events.size());
    mergeChunk(chunk, summary, totals, reads, &evidence);
    handOn(work, reads, &evidence);
    if (summary.iterations != 1 || summary.unknown.first.size() > summary.unknown.names.size())
        broken("the summary does not count the line pair");
    uint64_t with_usual = 0;
    const int64_t usual = usualLength(summary.lengths, &with_usual);
    if ((usual < 0) != (with_usual == 0) || with_usual > summary.lengths.lines) broken("the usual read length is no length read");

    const EstimateModel model = makeEstimateModel(fx.frag, fx.prior);
    EstimateModel every = makeEstimateModel(fx.frag, fx.prior);
    every.search = false;
    EstimateWork estimate_work;
    std::string ratio, nums;
    for (const PairEntry& entry : pair.table) {
        const TXdb_entry& e = table.events[entry.event];
        const EventReads& r = reads[entry.event];
        const EventEstimate whole = estimateRatios(e, r, kReadSize, every, estimate_work);
        const EventEstimate est = estimateRatios(e, r, kReadSize, model, estimate_work);
        if (est.ratio_ml != whole.ratio_ml || est.ratio_map != whole.ratio_map)
            broken("the search and the whole grid give other estimates");
        if (!(est.ratio_ml >= 0.0f && est.ratio_ml < 1.0f)) broken("an estimate is not a point of the grid");
        ratio.clear();
        nums.clear();
        appendResultLines(e, r, est, kReadSize, ratio, nums);
        if (ratio.empty() || ratio.back() != '\n' || nums.empty() || nums.back() != '\n') broken("a result line without its end");
    }
    return 0;
}
