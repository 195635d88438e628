// The read loop's parts, one at a time, on typical mapping lines against a 50,000-event table:
// telling usable lines from NM ones, scanning a hit list, pairing the two ends and counting the
// placements, then the read loop's own scan of a chunk of line pairs (all of them, as
// quillon.estimate runs them), and the line reader over a file in the page cache.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "assign.h"
#include "bench_common.h"
#include "chunks.h"
#include "io.h"
#include "lines.h"
#include "mapping.h"

using namespace quillon;
using namespace quillon_bench;

namespace {

constexpr size_t kLines = 1 << 14;  // line pairs cycled through: more than the caches hold of them
constexpr size_t kFragTable = 501;

struct Data {
    std::mt19937 rng{20240607};
    EventTable table = makeTable(50000, rng);
    std::vector<LinePair> lines = makeLines(table, kLines, rng);
    size_t bytes = 0;  // of both ends, line feeds included
    Data() {
        for (const LinePair& p : lines) bytes += p.end[0].size() + p.end[1].size() + 2;
    }
};

Data& data() {
    static Data d;
    return d;
}

// Per line pair: the items are line pairs and the bytes those of both mapping files.
void perLinePair(benchmark::State& state, const Data& d) {
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kLines));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.bytes));
    state.counters["ns_per_line"] =
        benchmark::Counter(double(2 * kLines) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_classifyLine(benchmark::State& state) {
    const Data& d = data();
    for (auto _ : state) {
        for (const LinePair& p : d.lines) {
            benchmark::DoNotOptimize(classifyLine(p.end[0]));
            benchmark::DoNotOptimize(classifyLine(p.end[1]));
        }
    }
    perLinePair(state, d);
}
BENCHMARK(BM_classifyLine);

void BM_scan(benchmark::State& state) {
    const Data& d = data();
    HitMap hits;
    for (auto _ : state) {
        for (const LinePair& p : d.lines) {
            for (const std::string& line : p.end) {
                clearHits(hits);
                ReadInfo r = classifyLine(line);
                if (r.valid) {
                    parseHits(r, hits, d.table);
                    resolveHits(hits, d.table);
                }
                benchmark::DoNotOptimize(hits.hits.data());
            }
        }
    }
    perLinePair(state, d);
}
BENCHMARK(BM_scan);

void BM_findEvent(benchmark::State& state) {
    const Data& d = data();
    std::vector<std::string> names;
    for (size_t i = 0; i < kLines; ++i) names.push_back(eventName(int(i * 7919 % d.table.events.size())));
    for (auto _ : state)
        for (const std::string& n : names) benchmark::DoNotOptimize(findEvent(d.table, n));
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(names.size()));
}
BENCHMARK(BM_findEvent);

// The hits of every line scanned beforehand; each pair is made and its placements counted and
// kept as the read loop's threads count them.
void BM_makeAndCount(benchmark::State& state) {
    Data& d = data();
    std::vector<HitMap> h1(kLines), h2(kLines);
    for (size_t i = 0; i < kLines; ++i) {
        for (int e = 0; e < 2; ++e) {
            ReadInfo r = classifyLine(d.lines[i].end[e]);
            if (!r.valid) continue;
            HitMap& h = e == 0 ? h1[i] : h2[i];
            parseHits(r, h, d.table);
            resolveHits(h, d.table);
        }
    }
    std::vector<EventCounts> counts(d.table.events.size());
    std::vector<KeptPair> kept;
    ReadPair pair;
    ReadTotals totals;
    for (auto _ : state) {
        kept.clear();
        for (size_t i = 0; i < kLines; ++i) {
            makeReadPair(pair, h1[i], h2[i], kReadSize);
            for (const PairEntry& entry : pair.table) {
                const EventShape& shape = d.table.shapes[entry.event];
                countPlacement(shape, entry.info, kReadSize, counts[entry.event]);
                if (entry.info.paired) kept.push_back(keepPair(entry.info, shape, kFragTable, totals));
            }
        }
        benchmark::DoNotOptimize(kept.data());
    }
    benchmark::DoNotOptimize(totals);
    perLinePair(state, d);
}
BENCHMARK(BM_makeAndCount);

// The lines of one end as a block of the read loop, padded as the line reader pads it.
LineBlock blockOf(const std::vector<LinePair>& lines, int end) {
    std::string text;
    for (const LinePair& p : lines) text += p.end[end] + "\n";
    LineBlock b;
    b.storage.resize(text.size() + LineBlock::kPadding);
    memcpy(b.storage.data(), text.data(), text.size());
    memset(b.storage.data() + text.size(), 0, LineBlock::kPadding);
    b.text = b.storage.data();
    markText(b.text, 0, text.size(), b);
    b.readable_end = b.text + text.size() + LineBlock::kPadding;
    return b;
}

// What the read loop does per line pair, less reading the files: its scan of a chunk (the hit
// lists, the lookups, the pairing and the counting), as one thread of quillon.estimate runs it.
void BM_linePair(benchmark::State& state) {
    Data& d = data();
    const LineBlock b1 = blockOf(d.lines, 0), b2 = blockOf(d.lines, 1);
    const ScanSettings settings{&d.table, kReadSize, kFragTable, nullptr};
    ScanWork work = makeScanWork(settings);
    ChunkResult chunk;
    for (auto _ : state) {
        clearChunk(chunk);
        scanChunk(settings, b1, 0, b2, 0, kLines, false, work, chunk);
        benchmark::DoNotOptimize(chunk.pairs.data());
        // The thread's 32-bit counts are handed on long before they could overflow.
        if (work.counted >= kHandOnCounts / 2) {
            state.PauseTiming();
            for (EventTally& t : work.events) t.counts = EventCounts{};
            work.counted = 0;
            state.ResumeTiming();
        }
    }
    perLinePair(state, d);
}
BENCHMARK(BM_linePair);

// The reader's structural pass over the lines of both ends (line feeds, tabs and a NUL byte
// found at once), each way it has, beside memchr finding the line feeds alone.
void BM_markText(benchmark::State& state) {
    const Data& d = data();
    std::string text;
    for (const LinePair& p : d.lines) text += p.end[0] + "\n" + p.end[1] + "\n";
    const MarkWay way = MarkWay(state.range(0));
    LineBlock b;
    size_t nul = 0;
    if (!markTextBy(way, text.data(), 0, text.size(), b, nul)) {
        state.SkipWithError("this processor or build lacks the way");
        return;
    }
    for (auto _ : state) {
        b.ends.clear();
        b.tabs.clear();
        b.tabs_to.clear();
        markTextBy(way, text.data(), 0, text.size(), b, nul);
        benchmark::DoNotOptimize(b.ends.data());
    }
    perLinePair(state, d);
}
BENCHMARK(BM_markText)->Arg(int(MarkWay::bytes))->Arg(int(MarkWay::sse2))->Arg(int(MarkWay::avx2));

void BM_memchrLineFeeds(benchmark::State& state) {
    const Data& d = data();
    std::string text;
    for (const LinePair& p : d.lines) text += p.end[0] + "\n" + p.end[1] + "\n";
    std::vector<size_t> ends;
    for (auto _ : state) {
        ends.clear();
        const char* const end = text.data() + text.size();
        for (const char* p = text.data(); (p = static_cast<const char*>(memchr(p, '\n', size_t(end - p)))); ++p)
            ends.push_back(size_t(p - text.data()));
        benchmark::DoNotOptimize(ends.data());
    }
    perLinePair(state, d);
}
BENCHMARK(BM_memchrLineFeeds);

// nextLine over the end-1 lines written 16 times to a temporary file (about 16 MB), which the
// first pass brings into the page cache.
void BM_nextLine(benchmark::State& state) {
    const Data& d = data();
    char path[] = "/tmp/quillon-bench-lines-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        state.SkipWithError("cannot create a temporary file");
        return;
    }
    std::string text;
    for (const LinePair& p : d.lines) text += p.end[0] + "\n";
    size_t bytes = 0, lines = 0;
    for (int i = 0; i < 16; ++i) {
        if (write(fd, text.data(), text.size()) != ssize_t(text.size())) {
            state.SkipWithError("cannot write the temporary file");
            break;
        }
        bytes += text.size();
        lines += kLines;
    }
    close(fd);
    for (auto _ : state) {
        InputFile in;
        openInput(in, path, "mapping file");
        std::string_view line;
        while (nextLine(in, line)) benchmark::DoNotOptimize(line.data());
    }
    unlink(path);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    state.counters["ns_per_line"] =
        benchmark::Counter(double(lines) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_nextLine)->Unit(benchmark::kMillisecond);

// The read loop's line reader over the same file: blocks of whole lines.
void BM_readBlock(benchmark::State& state) {
    const Data& d = data();
    char path[] = "/tmp/quillon-bench-blocks-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        state.SkipWithError("cannot create a temporary file");
        return;
    }
    std::string text;
    for (const LinePair& p : d.lines) text += p.end[0] + "\n";
    size_t bytes = 0, lines = 0;
    for (int i = 0; i < 16; ++i) {
        if (write(fd, text.data(), text.size()) != ssize_t(text.size())) {
            state.SkipWithError("cannot write the temporary file");
            break;
        }
        bytes += text.size();
        lines += kLines;
    }
    close(fd);
    LineBlock block;
    for (auto _ : state) {
        InputFile in;
        openInput(in, path, "mapping file");
        LineReader reader = makeLineReader(in);
        while (readBlock(reader, block)) benchmark::DoNotOptimize(block.ends.data());
    }
    unlink(path);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    state.counters["ns_per_line"] =
        benchmark::Counter(double(lines) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_readBlock)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
