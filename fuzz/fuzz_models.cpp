// Fuzzes the two table readers with one input read both as an IRM file (prior table) and as an
// FZM file (fragment-size table). Whatever they accept must then serve the estimator: the prior
// for every type code and the fragment sizes for the paired reads of a fixed event.
#include <cstdint>

#include "assign.h"
#include "estimate.h"
#include "fuzz_input.h"
#include "io.h"
#include "model_tables.h"
#include "txdb.h"

using namespace quillon;
using namespace quillon_fuzz;

namespace {

// Exons of 100, 50 and 100 bases: forms of 250 and 200 bases.
TXdb_entry fixedEvent(const char* name) {
    TXdb_entry e;
    e.chrom = "chr1";
    e.name = name;
    e.is_long = true;
    e.start = 1000;
    e.end = 1600;
    e.strand = '+';
    const int32_t sizes[3] = {100, 50, 100}, starts[3] = {0, 250, 500};
    for (int i = 0; i < 3; ++i) {
        e.block_sizes[i] = sizes[i];
        e.block_starts[i] = starts[i];
    }
    e.long_len = 250;
    e.short_len = 200;
    return e;
}

// Single reads of every kind.
EventReads fixedReads() {
    EventReads r;
    r.long_only_num = 3;
    r.short_only_num = 2;
    r.both_num = 5;
    return r;
}

// Paired placements whose fragments fall inside the table, at its last length, just beyond it,
// and longer than a form, on one form or both.
void addPairs(const TXdb_entry& e, EventReads& r, size_t table_size) {
    const int64_t lengths[] = {0, 150, int64_t(table_size) - 1, int64_t(table_size), 201, 251};
    for (int64_t len : lengths)
        for (int forms = 1; forms <= 3; ++forms) {
            ReadPairInfo info;
            info.paired = true;
            for (int f = 0; f < 2; ++f)
                if (forms & (1 << f)) {
                    info.form_hit[f] = 1;
                    info.frag_len[f] = len;
                }
            ReadTotals totals;
            r.pairs.push_back(keepPair(info, e.long_len, e.short_len, table_size, totals));
        }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    silenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const MemFile file = makeMemFile("models");
    fillMemFile(file, data, size);

    PriorTable prior = makePriorTable();
    bool have_prior = false;
    try {
        InputFile in;
        openInput(in, file.path, "IRM file");
        readIRM(in, prior);
        have_prior = true;
    } catch (const Failure&) {
        prior = makePriorTable();  // refused: estimate without a prior
    }
    if (prior.size() != 5) broken("the prior table gained or lost a type code");

    FragSizeDist frag;
    bool have_frag = false;
    try {
        InputFile in;
        openInput(in, file.path, "FZM file");
        bool header_is_number = false;
        frag = readFZM(in, &header_is_number);
        have_frag = true;
    } catch (const Failure&) {
        frag = fixedFragSizes();
    }
    if (!have_prior && !have_frag) return 0;

    const EstimateModel model = makeEstimateModel(frag, prior);
    EstimateModel every = makeEstimateModel(frag, prior);
    every.search = false;
    EstimateWork work;
    try {
        OutputFile ratio, nums;
        createOutput(ratio, "/dev/null", "ratio file");
        createOutput(nums, "/dev/null", "counts file");
        // A type code with a prior column, one read as another code, and one without a column.
        for (const char* name : {"IR_1", "ME_2", "XX_3"}) {
            const TXdb_entry e = fixedEvent(name);
            EventReads r = fixedReads();
            addPairs(e, r, frag.size());
            const EventEstimate whole = estimateRatios(e, r, 36, every, work);
            const EventEstimate est = estimateRatios(e, r, 36, model, work);
            if (est.ratio_ml != whole.ratio_ml || est.ratio_map != whole.ratio_map)
                broken("the search and the whole grid give other estimates");
            if (!(est.ratio_ml >= 0.0f && est.ratio_ml < 1.0f) || !(est.ratio_map >= 0.0f && est.ratio_map < 1.0f))
                broken("an estimate is not a point of the grid");
            writeResultLines(e, r, est, 36, ratio, nums);
        }
        closeOutput(ratio);
        closeOutput(nums);
    } catch (const Failure& f) {
        broken(f.what());
    }
    return 0;
}
