// Fuzzes the database loader, and through it the line reader for plain and compressed input: the
// input is a whole database file. A loaded table must index every event under its own name, in
// name order, must load the same from the text with CR LF line ends, and every event must go
// through the estimator and the result lines.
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
    std::string refused;
    bool plain = false;
    try {
        InputFile in;
        openInput(in, file.path, "database file");
        plain = in.codec == Codec::plain;
        readTXdb(in, table);
    } catch (const Failure& f) {
        refused = f.what();  // a malformed database is refused with a message: the expected outcome
    }

    // The same text with CR LF line ends loads the same table, or is refused the same way. Only
    // for small plain inputs without a CR, where the text is known; inserting a CR never makes a
    // plain file's first bytes those of a compressed format.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (plain && size < 4096 && text.find('\r') == std::string_view::npos && text.find('\n') != std::string_view::npos) {
        std::string crlf;
        for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        fillMemFile(file, crlf);
        EventTable again;
        std::string refused_again;
        try {
            InputFile in;
            openInput(in, file.path, "database file");
            readTXdb(in, again);
        } catch (const Failure& f) {
            refused_again = f.what();
        }
        if (refused != refused_again || again.events.size() != table.events.size())
            broken("CR LF line ends load another table");
        for (size_t i = 0; i < table.events.size(); ++i) {
            const TXdb_entry &a = table.events[i], &b = again.events[i];
            if (a.name != b.name || a.chrom != b.chrom || a.start != b.start || a.strand != b.strand ||
                a.long_len != b.long_len || a.short_len != b.short_len)
                broken("CR LF line ends load another event");
        }
    }
    if (!refused.empty()) return 0;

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
        const EventReads none;  // an event without reads
        for (const TXdb_entry& e : table.events)
            writeResultLines(e, none, estimateRatios(e, none, 36, model, work), 36, ratio, nums);
        closeOutput(ratio);
        closeOutput(nums);
    } catch (const Failure& f) {
        broken(f.what());  // writing to /dev/null cannot fail
    }
    return 0;
}
