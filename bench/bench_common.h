// What the micro-benchmarks share: a database of typical events and mapping lines on it, made
// with a fixed seed so that every run measures the same work.
#pragma once

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "txdb.h"

namespace quillon_bench {

constexpr int kReadSize = 36;

inline std::string eventName(int k) {
    static const char* const kTypes[] = {"CA", "CS", "IR", "AA", "AD", "ME"};
    char b[32];
    snprintf(b, sizeof b, "%s_%05d", kTypes[k % 6], k + 1);
    return b;
}

// n events with exon sizes in the ranges of the simulator, indexed as the loader leaves them.
inline quillon::EventTable makeTable(int n, std::mt19937& rng) {
    quillon::EventTable t;
    t.events.reserve(size_t(n));
    for (int k = 0; k < n; ++k) {
        quillon::TXdb_entry e;
        e.chrom = "chr1";
        e.name = eventName(k);
        e.is_long = true;
        e.strand = (rng() & 1) ? '+' : '-';
        e.block_sizes[0] = int32_t(80 + rng() % 221);
        e.block_sizes[1] = int32_t(30 + rng() % 171);
        e.block_sizes[2] = int32_t(80 + rng() % 221);
        e.long_len = int64_t(e.block_sizes[0]) + e.block_sizes[1] + e.block_sizes[2];
        e.short_len = int64_t(e.block_sizes[0]) + e.block_sizes[2];
        t.events.push_back(std::move(e));
    }
    quillon::indexEvents(t);
    return t;
}

// The two mapping lines of one read pair, as an aligner writes them against the database.
struct LinePair {
    std::string end[2];
};

// Pairs on random events of the table: about 5% NM ends, each mapped end on one or both forms of
// its event and, for half of the ends, up to two spurious hits on other events (one to four in
// all), a few on names the database lacks.
inline std::vector<LinePair> makeLines(const quillon::EventTable& t, size_t n, std::mt19937& rng) {
    std::vector<LinePair> out(n);
    std::uniform_real_distribution<double> u(0, 1);
    const std::string seq(kReadSize, 'A');
    for (size_t i = 0; i < n; ++i) {
        const size_t k = rng() % t.events.size();
        const quillon::TXdb_entry& ev = t.events[k];
        const bool both_forms = u(rng) < 0.6;  // ends inside exon 1 or 3 map to both forms
        for (int e = 0; e < 2; ++e) {
            std::string& line = out[i].end[e];
            line = "r" + std::to_string(i + 1) + "/" + std::to_string(e + 1) + "\t" + seq + "\t";
            if (u(rng) < 0.05) {
                line += "NM";
                continue;
            }
            std::vector<std::string> hits;
            const char dir = e == 0 ? 'F' : 'R';
            const int pos = int(1 + rng() % 150) + e * 160;
            hits.push_back("txdb/" + ev.name + "[L]:" + std::to_string(pos) + dir + "0");
            if (both_forms) hits.push_back("txdb/" + ev.name + "[S]:" + std::to_string(pos) + dir + "0");
            if (u(rng) < 0.5) {
                for (int x = int(1 + rng() % 2); x > 0 && hits.size() < 4; --x) {
                    const bool unknown = u(rng) < 0.01;
                    const std::string name = unknown ? "CA_9" + std::to_string(rng() % 100000)
                                                     : t.events[rng() % t.events.size()].name;
                    hits.push_back("txdb/" + name + (rng() & 1 ? "[L]:" : "[S]:") +
                                   std::to_string(1 + rng() % 300) + "R1");
                }
            }
            line += std::to_string(hits.size()) + ":0:0\t";
            for (size_t h = 0; h < hits.size(); ++h) line += (h ? "," : "") + hits[h];
        }
    }
    return out;
}

}  // namespace quillon_bench
