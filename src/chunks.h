// The read loop's unit of work: a run of consecutive line pairs of the two mapping files, whose
// lines one thread scans, pairs and counts into buffers of its own, and which is then merged into
// the run's results, chunk after chunk in file order. Every result is a sum (which chunk or thread
// counted it does not matter), a list kept in file order (the pairs of each event), or the first
// of something in file order; so the run's results are the same however the lines were cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "assign.h"
#include "evidence.h"
#include "lines.h"
#include "mapping.h"
#include "txdb.h"

namespace quillon {

// A paired placement kept by a chunk, with its event, until the merge appends it to the event.
struct ChunkPair {
    uint32_t event;
    KeptPair pair;
};

// What a chunk of line pairs gave. The names are views into the chunk's lines, which stay in
// place until the chunk is merged.
struct ChunkResult {
    uint64_t first_line = 0;  // line pairs before the chunk
    uint64_t lines = 0;       // line pairs in it
    uint64_t usable = 0, unreadable = 0, naming_events = 0;  // as in MappingSummary
    uint64_t mates_differ = 0;
    uint64_t first_differing_line = 0;  // of the whole files, from 1
    std::string_view first_name1, first_name2;
    uint64_t unknown_hits = 0;
    std::vector<std::string_view> unknown_names;  // distinct, in the order first met
    std::unordered_set<std::string_view> unknown_seen;
    // The sequence lengths of the chunk's first usable lines (-1: no sequence), in file order,
    // while the run's sample of read lengths is not yet full.
    std::vector<int64_t> lengths;
    ReadTotals totals;
    std::vector<ChunkPair> pairs;  // in file order
    std::vector<uint64_t> crossings;  // with junction evidence: the junctions each read pair crosses
};

void clearChunk(ChunkResult& chunk);

// What every thread of the read loop reads: the events, the settings, and for --psi the
// junctions of the events.
struct ScanSettings {
    const EventTable* table = nullptr;
    int read_size = 36;
    size_t frag_table_size = 0;
    const JunctionEvidence* evidence = nullptr;  // nullptr: no junction evidence
};

// What the counting of a placement reads and writes of its event, in one cache line: a copy of
// the event's shape beside the thread's counts of it.
struct alignas(64) EventTally {
    EventShape shape;
    EventCounts counts;
};

// What one thread keeps from chunk to chunk: its counts of every event, its part of the junction
// evidence, and its working buffers.
struct ScanWork {
    std::vector<EventTally> events;  // per event
    uint64_t counted = 0;             // line pairs in counts since they were handed on
    bool with_evidence = false;
    EvidenceScratch scratch;
    std::vector<uint64_t> read_lengths;  // of the ends with a hit, as JunctionEvidence::read_lengths
    std::vector<HitMap> ends;  // two per line pair of a batch
    ReadPair pair;
};

// A thread hands its counts on before they could pass 2^31.
constexpr uint64_t kHandOnCounts = uint64_t(1) << 30;

ScanWork makeScanWork(const ScanSettings& settings);

// Scans, pairs and counts the line pairs from1 + i of b1 and from2 + i of b2, i < n, the line
// pairs chunk.first_line + i of the files; chunk must be cleared and its first_line set. With
// sample_lengths, also notes the lengths of its first usable lines.
void scanChunk(const ScanSettings& settings, const LineBlock& b1, size_t from1, const LineBlock& b2, size_t from2,
               size_t n, bool sample_lengths, ScanWork& work, ChunkResult& chunk);

// Adds a chunk to the run's summary, totals, the events' pair lists (reads, one per event) and
// junction evidence (when there is one); chunks are merged in file order. Returns whether the
// summary still wants read lengths from later chunks.
bool mergeChunk(const ChunkResult& chunk, MappingSummary& summary, ReadTotals& totals, std::vector<EventReads>& reads,
                JunctionEvidence* evidence);

// Adds the thread's counts to the events' counters (reads, one per event) and its read lengths
// to the junction evidence, and empties them.
void handOn(ScanWork& work, std::vector<EventReads>& reads, JunctionEvidence* evidence);

}  // namespace quillon
