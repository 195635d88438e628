// Fuzzes the database loader, and through it the line reader for plain and gzip input: the input
// is a whole database file. A loaded table must index every event under its own name, in name
// order, and every event must go through the estimator and the result lines.
#include <algorithm>
#include <cstdint>
#include <string>

#include "estimate.h"
#include "fuzz_input.h"
#include "io.h"
#include "txdb.h"

using namespace quillon;
using namespace quillon_fuzz;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    silenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const MemFile file = makeMemFile("txdb");
    static const FragSizeDist frag = fixedFragSizes();
    static const PriorTable prior = fixedPrior();
    fillMemFile(file, data, size);

    EventTable table;
    try {
        InputFile in;
        openInput(in, file.path, "database file");
        readTXdb(in, table);
    } catch (const Failure&) {
        return 0;  // a malformed database is refused with a message: the expected outcome
    }

    for (size_t i = 0; i < table.events.size(); ++i) {
        const TXdb_entry& e = table.events[i];
        if (findEvent(table, e.name) != int32_t(i)) broken("an event is not found under its own name");
        if (i > 0 && !(table.events[i - 1].name < e.name)) broken("events are not in strict name order");
        if (e.long_len != int64_t(e.block_sizes[0]) + e.block_sizes[1] + e.block_sizes[2] ||
            e.short_len != int64_t(e.block_sizes[0]) + e.block_sizes[2])
            broken("form lengths are not the sums of the block sizes");
    }
    // A name one byte shorter or longer than a loaded one is found exactly where it is loaded.
    for (const TXdb_entry& e : table.events) {
        const std::string probes[2] = {e.name.substr(0, e.name.empty() ? 0 : e.name.size() - 1), e.name + '\0'};
        for (const std::string& probe : probes) {
            auto it = std::lower_bound(table.events.begin(), table.events.end(), probe,
                                       [](const TXdb_entry& a, const std::string& n) { return a.name < n; });
            const bool loaded = it != table.events.end() && it->name == probe;
            if (findEvent(table, probe) != (loaded ? int32_t(it - table.events.begin()) : -1))
                broken("a lookup of a name one byte off gives the wrong answer");
        }
    }

    const EstimateModel model = makeEstimateModel(frag, prior);
    EstimateWork work;
    try {
        OutputFile ratio, nums;
        createOutput(ratio, "/dev/null", "ratio file");
        createOutput(nums, "/dev/null", "counts file");
        for (TXdb_entry& e : table.events) {
            estimateRatios(e, 36, model, work);
            writeResultLines(e, 36, ratio, nums);
        }
        closeOutput(ratio);
        closeOutput(nums);
    } catch (const Failure& f) {
        broken(f.what());  // writing to /dev/null cannot fail
    }
    return 0;
}
