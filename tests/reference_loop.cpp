/*
 * Feeds single lines and read pairs through the shared scan, pairing and counting calls, adding
 * the results to structures the caller owns. A line's hits must be scanned before its unknown
 * names are tallied or its pair's evidence is added.
 */
#include "reference_loop.h"

#include <vector>

namespace quillon {

bool scanLine(const ReadInfo& line, HitMap& hits, const EventTable& table) {
    parseHits(line, hits, table);
    resolveHits(hits, table);
    return !hits.unreadable;
}

void tallyUnknown(UnknownNames& tally, const HitMap& map) {
    std::string_view last;  // an end mostly names one event twice, on both forms
    for (std::string_view name : map.unknown) {
        ++tally.hits;
        // Repeats still count in tally.hits; the skip only spares an emplace that would reject
        // them. The null test lets an empty first name through, as it equals the default last.
        if (name == last && last.data() != nullptr) continue;
        last = name;
        if (tally.names.emplace(name).second && tally.first.size() < 3) tally.first.emplace_back(name);
    }
}

void sampleReadLength(ReadLengths& sample, std::string_view line) {
    ++sample.lines;
    const int64_t n = sequenceLength(line);
    // A line with a negative length still counts in sample.lines.
    if (n >= 0) ++sample.count[n];
}

void addEvidence(JunctionEvidence& ev, const HitMap& end1, const HitMap& end2, const EventTable& table) {
    EvidenceScratch scratch;
    std::vector<uint64_t> keys;
    pairCrossings(ev, end1, end2, table, scratch, ev.read_lengths, keys);
    addCrossings(ev, keys);
}

void assignReadPair(const ReadPair& pair, const EventTable& table, std::vector<EventReads>& reads, int read_size,
                    size_t frag_table_size, ReadTotals& totals) {
    for (const PairEntry& entry : pair.table) {
        const TXdb_entry& ev = table.events[entry.event];
        EventReads& r = reads[entry.event];
        const EventShape shape = shapeOf(ev);
        EventCounts c;
        countPlacement(shape, entry.info, read_size, c);
        addCounts(r, c);
        if (entry.info.paired) {
            // Added per entry: a pair placed on three events adds 6 across the totals.
            totals.pair += 2;
            r.pairs.push_back(keepPair(entry.info, ev.long_len, ev.short_len, frag_table_size, totals));
        } else {
            totals.single += 2;
        }
    }
}

}  // namespace quillon
