// The read loop over the two mapping files: one line of each per iteration, the hits of each
// line, and the pairing of the two ends of a read.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "io.h"
#include "txdb.h"

namespace quillon {

struct Progress;
struct ReadTotals;

// The positions of one read end on one event: [0] on the long form, [1] on the short form,
// -1 where there is none (a name whose positions could not be read keeps both at -1).
struct Hit {
    uint32_t event;  // position in the EventTable
    int32_t pos[2];
};

// The hits of one read end, one per event of the database, in the order the names were met.
// Names that are not events of the database are left out at once: nothing would count them.
struct HitMap {
    std::vector<Hit> hits;
    std::unordered_map<uint32_t, uint32_t> index;  // event to hits[i], used once a line has many hits
};

void clearHits(HitMap& map);
// The hit of the event, added as {-1, -1} when the event is new to the map.
Hit& hitFor(HitMap& map, uint32_t event);
const Hit* findHit(const HitMap& map, uint32_t event);

// One mapping line of one read end. A line is usable unless its last two characters are "NM" or
// "MT"; a line of fewer than two characters is not usable either.
struct ReadInfo {
    bool valid = false;
    std::string_view line;  // set only when valid

    // Adds the hits of the line's hit list (its fourth non-empty field) to an empty map. Returns
    // false when the hit list cannot be read to its end: the line has fewer than four fields,
    // or a hit lacks the "[" after its "/" or the ":" after its "["; the hits before stay.
    bool scan(HitMap& hits, const EventTable& table) const;
};

ReadInfo classifyLine(std::string_view line);

// The placements of one read pair, one per event that either end hit.
struct PairEntry {
    uint32_t event;
    ReadPairInfo info;
};
using PairTable = std::vector<PairEntry>;

struct ReadPair {
    PairTable table;
};

// Builds the placements from the hits of end 1 and end 2; the order of the entries does not
// matter, since an event gets at most one placement per read pair.
void makeReadPair(ReadPair& pair, const HitMap& end1, const HitMap& end2, int read_size);

struct MappingSummary {
    uint64_t iterations = 0;       // line pairs read
    uint64_t unreadable = 0;       // usable lines whose hit list could not be read whole
    uint64_t end2_extra = 0;       // lines of the end-2 file past the last end-1 line
};

// Reads both files in lock step, hands every read pair to the read assignment and returns what
// it read. Fails when the end-2 file has fewer lines than the end-1 file.
MappingSummary readMappingFiles(InputFile& end1, InputFile& end2, int read_size, EventTable& table,
                                size_t frag_table_size, ReadTotals& totals, Progress& progress);

}  // namespace quillon
