// Fuzzes the annotation reader and the event finder: the input is a whole GTF or GFF3 file, plain
// or gzip. Whatever it accepts must give events that hold to what the event files promise: names
// unique and in order, blocks in genomic order and of their type, each listed transcript holding
// its form block by block, no two events with one key, flanks within the limit; and the
// database lines must load in quillon.estimate's reader as the events they describe.
#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "annotation.h"
#include "event_files.h"
#include "events.h"
#include "fuzz_input.h"
#include "io.h"
#include "txdb.h"

using namespace quillon;
using namespace quillon_fuzz;

namespace {

// Whether the exons of transcript t hold the blocks [b[0], b[1]), ... as one piece of it.
bool holds(const Annotation& a, uint32_t t, std::vector<std::pair<int32_t, int32_t>> blocks) {
    std::vector<std::pair<int32_t, int32_t>> m;
    for (const auto& b : blocks) {
        if (!m.empty() && m.back().second == b.first) m.back().second = b.second;
        else m.push_back(b);
    }
    const Transcript& tx = a.transcripts[t];
    for (uint32_t j = tx.exon_begin; j < tx.exon_end; ++j) {
        const Exon& x = a.exons[j];
        if (!(x.start <= m[0].first && m[0].second <= x.end)) continue;
        if (m.size() == 1) return true;
        if (m[0].second != x.end || j + m.size() - 1 >= tx.exon_end) return false;
        for (size_t i = 1; i + 1 < m.size(); ++i)
            if (a.exons[j + i].start != m[i].first || a.exons[j + i].end != m[i].second) return false;
        const Exon& last = a.exons[j + m.size() - 1];
        return last.start == m.back().first && m.back().second <= last.end;
    }
    return false;
}

void check(const Annotation& a, const std::vector<Event>& events, int32_t max_flank, const MemFile& db) {
    std::set<std::tuple<uint32_t, char, int32_t, int32_t, int32_t, int32_t>> keys;
    std::string text;
    for (size_t i = 0; i < events.size(); ++i) {
        const Event& e = events[i];
        const int32_t* b = e.block;
        if (i > 0 && !(events[i - 1].name < e.name)) broken("names not unique and in byte-wise order");
        if (!(b[0] < b[1] && b[1] <= b[2] && b[2] < b[3] && b[3] <= b[4] && b[4] < b[5])) broken("blocks out of order");
        if (std::string(e.type) != eventType(b[1], b[2], b[3], b[4], e.strand)) broken("type not that of the blocks");
        if (e.name.compare(0, 3, std::string(e.type) + "_") != 0) broken("name does not start with the type");
        if (e.name.find_first_of("[]/,: \t") != std::string::npos) broken("name holds a separator");
        if (max_flank > 0 && (b[1] - b[0] > max_flank || b[5] - b[4] > max_flank)) broken("flank beyond the limit");
        if (!keys.insert({e.chrom, e.strand, b[1], b[2], b[3], b[4]}).second) broken("one event twice");
        if (e.long_tx.empty() || e.short_tx.empty()) broken("a form without a transcript");
        for (uint32_t t : e.long_tx)
            if (!holds(a, t, {{b[0], b[1]}, {b[2], b[3]}, {b[4], b[5]}}) || a.transcripts[t].strand != e.strand)
                broken("a long-form transcript does not hold the long form");
        for (uint32_t t : e.short_tx)
            if (!holds(a, t, {{b[0], b[1]}, {b[4], b[5]}}) || a.transcripts[t].strand != e.strand)
                broken("a short-form transcript does not hold the short form");
        appendDatabaseLines(text, a, e);
        appendTableLine(text, a, e);  // must not trip on any id
    }
    // The database alone, as quillon.estimate reads it (which refuses one without events).
    if (events.empty()) return;
    std::string bed;
    for (const Event& e : events) appendDatabaseLines(bed, a, e);
    fillMemFile(db, bed);
    EventTable table;
    try {
        InputFile in;
        openInput(in, db.path, "database file");
        readTXdb(in, table);
    } catch (const Failure&) {
        broken("quillon.estimate cannot read the database");
    }
    if (table.events.size() != events.size()) broken("quillon.estimate reads another number of events");
    for (size_t i = 0; i < events.size(); ++i) {
        const TXdb_entry& r = table.events[i];
        const Event& e = events[i];
        if (r.name != e.name || r.chrom != a.chroms[e.chrom] || r.strand != e.strand || r.start != e.block[0])
            broken("quillon.estimate reads another event");
        for (int k = 0; k < 3; ++k)
            if (r.block_starts[k] != e.block[2 * k] - e.block[0] || r.block_sizes[k] != e.block[2 * k + 1] - e.block[2 * k])
                broken("quillon.estimate reads other blocks");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    silenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const MemFile file = makeMemFile("annotation");
    static const MemFile db = makeMemFile("database");
    fillMemFile(file, data, size);
    Annotation a;
    try {
        InputFile in;
        openInput(in, file.path, "annotation file");
        readAnnotation(in, a);
    } catch (const Failure&) {
        return 0;  // a bad annotation is reported, not read
    }
    for (int32_t flank : {0, 30}) {
        EventSettings s;
        s.max_flank = flank;
        check(a, findEvents(a, s), flank, db);
    }
    return 0;
}
