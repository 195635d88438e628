// The read loop's parts, one at a time, on typical mapping lines against a 50,000-event table:
// telling usable lines from NM ones, scanning a hit list, pairing the two ends and counting the
// placements, then all of them for a line pair, and the line reader over a file in the page cache.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>

#include "assign.h"
#include "bench_common.h"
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

// Empties the events' pair lists, which the assignment benchmarks fill round after round.
void clearKeptPairs(Data& d) {
    for (TXdb_entry& ev : d.table.events) ev.pairs.clear();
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
                if (r.valid) benchmark::DoNotOptimize(r.scan(hits, d.table));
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

// The hits of every line scanned beforehand; each pair is made and counted on its events. The
// kept pairs are dropped now and then (outside the clock) so that memory stays flat.
void BM_makeAndAssign(benchmark::State& state) {
    Data& d = data();
    std::vector<HitMap> h1(kLines), h2(kLines);
    for (size_t i = 0; i < kLines; ++i) {
        for (int e = 0; e < 2; ++e) {
            ReadInfo r = classifyLine(d.lines[i].end[e]);
            if (r.valid) r.scan(e == 0 ? h1[i] : h2[i], d.table);
        }
    }
    ReadPair pair;
    ReadTotals totals;
    uint64_t rounds = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < kLines; ++i) {
            makeReadPair(pair, h1[i], h2[i], kReadSize);
            assignReadPair(pair, d.table, kReadSize, kFragTable, totals);
        }
        if (++rounds % 64 == 0) {
            state.PauseTiming();
            clearKeptPairs(d);
            state.ResumeTiming();
        }
    }
    benchmark::DoNotOptimize(totals);
    clearKeptPairs(d);
    perLinePair(state, d);
}
BENCHMARK(BM_makeAndAssign);

// What the read loop does per line pair, less reading the files.
void BM_linePair(benchmark::State& state) {
    Data& d = data();
    HitMap h1, h2;
    ReadPair pair;
    ReadTotals totals;
    uint64_t rounds = 0;
    for (auto _ : state) {
        for (const LinePair& p : d.lines) {
            clearHits(h1);
            ReadInfo r1 = classifyLine(p.end[0]);
            if (r1.valid) r1.scan(h1, d.table);
            clearHits(h2);
            ReadInfo r2 = classifyLine(p.end[1]);
            if (r2.valid) r2.scan(h2, d.table);
            makeReadPair(pair, h1, h2, kReadSize);
            assignReadPair(pair, d.table, kReadSize, kFragTable, totals);
        }
        if (++rounds % 64 == 0) {
            state.PauseTiming();
            clearKeptPairs(d);
            state.ResumeTiming();
        }
    }
    benchmark::DoNotOptimize(totals);
    clearKeptPairs(d);
    perLinePair(state, d);
}
BENCHMARK(BM_linePair);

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
