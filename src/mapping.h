// The read loop over the two mapping files: one line of each per iteration, the hits of each
// line, and the pairing of the two ends of a read.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "io.h"
#include "txdb.h"

namespace quillon {

// The positions of one read end on one event: [0] on the long form, [1] on the short form,
// -1 where there is none (a name whose positions could not be read keeps both at -1).
struct Hit {
    uint32_t event;  // position in the EventTable
    int32_t pos[2];
};

// One mark per event that an end's best hits (those of its least edit distance) name: what the
// junction evidence of quillon.estimate --psi reads of an end.
struct EndMark {
    uint32_t event;
    uint8_t form_mask;  // bit f: a best hit on form f
    uint8_t ambiguous;  // two best hits on one form at different places
    int32_t pos[2];
};

// One hit of a line as the scan reads it, before its name is looked up.
struct RawHit {
    std::string_view name;  // into the line
    NameKey key;
    int32_t pos;     // a whole number from 1: a hit without one ends the scan
    uint8_t form;    // 0 = long, 1 = short
    uint8_t edit;    // the digit after the strand letter; 0 when the hit carries none
    bool same_name;  // the name of the hit before: the same lookup
    int32_t event;   // set by resolveHits: the event of the name, -1 for a name of no event
};

// The hits of one read end, one per event of the database, in the order the names were met.
// Names that are not events of the database are left out at once: nothing would count them.
struct HitMap {
    std::vector<RawHit> raw;  // the hits of the line in its order, before the lookup of their names
    bool unreadable = false;  // the hit list could not be read to its end
    std::vector<Hit> hits;
    std::unordered_map<uint32_t, uint32_t> index;  // event to hits[i], used once a line has many hits
    std::vector<std::string_view> unknown;  // the names of hits that name no event, into the line
    // Filled only when keep_form_hits is set, for the junction evidence, which reads the hits
    // of raw on events (with their forms, positions and edit distances) in the order of the
    // line: the length of the read's sequence (field 2; -1 when that field is no sequence) and
    // the least edit distance of the line's hits on events (the best score of the end).
    bool keep_form_hits = false;
    int32_t read_len = -1;
    // The marks of the end's best hits, made while the hits are at hand: most ends name few
    // events. More events than kMarks leave marks_complete false, and the marks to be made
    // from raw.
    static constexpr size_t kMarks = 4;
    EndMark marks[kMarks];
    uint8_t n_marks = 0;
    bool marks_complete = false;
    uint8_t min_edit = 255;
};

void clearHits(HitMap& map);
// The hit of the event, added as {-1, -1} when the event is new to the map.
Hit& hitFor(HitMap& map, uint32_t event);

// Lines rarely hold more hits than this; past it a hash index takes over.
constexpr size_t kFewHits = 16;
// The hit of the event in a map with more than kFewHits hits, or nullptr.
const Hit* findHitMany(const HitMap& map, uint32_t event);
// The hit of the event, or nullptr. Inline: the pairing looks up every hit of end 1 in end 2.
inline const Hit* findHit(const HitMap& map, uint32_t event) {
    if (map.hits.size() > kFewHits) return findHitMany(map, event);
    for (const Hit& h : map.hits)
        if (h.event == event) return &h;
    return nullptr;
}

// One mapping line of one read end. A line is usable unless its last two characters are "NM" or
// "MT"; a line of fewer than two characters is not usable either.
struct ReadInfo {
    bool valid = false;
    std::string_view line;  // set only when valid
    // How far the memory of the line may be read (at least its end), for a scan that reads
    // sixteen bytes at a time: a block of lines is followed by readable bytes.
    const char* readable = nullptr;
};

// The hits of a usable line, in two steps, so that the read loop looks up the names of many
// lines at once: parseHits reads the hit list (the line's fourth non-empty field) into hits.raw,
// fetching the index slot of each name into the cache, and sets hits.unreadable when the list
// cannot be read to its end (fewer than four fields, or a hit without the "[" after its "/" or
// the ":" after its "[", or a position that is not a whole number from 1; the hits before the fault
// stay); resolveHits then looks the names up
// and fills the map.
void parseHits(const ReadInfo& line, HitMap& hits, const EventTable& table);

// Where the fields of a usable line that the scan reads lie: the read's sequence (field 2) and
// the hit list (field 4).
struct LineFields {
    const char* seq = nullptr;
    const char* seq_end = nullptr;
    const char* list = nullptr;
    const char* list_end = nullptr;
};

// The fields of the line [from, to) from the offsets in text of its tabs, as the structural pass
// of a block marks them: when the line begins with three fields, each ended by a single tab, and
// a fourth field follows, as mostly, sets fields as parseHits finds them and returns true; false
// leaves the line to parseHits.
inline bool fieldsFromTabs(const char* text, const uint32_t* tabs, size_t count, const char* from, const char* to,
                           LineFields& f) {
    if (count < 3) return false;
    const char *t0 = text + tabs[0], *t1 = text + tabs[1], *t2 = text + tabs[2];
    // No empty field before the fourth, and the fourth not empty. A tab lies before the line's
    // end (a CR before its line feed is no tab).
    if (t0 == from || t1 == t0 + 1 || t2 == t1 + 1 || to - t2 <= 1 || t2[1] == '\t') return false;
    f.seq = t0 + 1;
    f.seq_end = t1;
    f.list = t2 + 1;
    f.list_end = count > 3 ? text + tabs[3] : to;
    return true;
}

// The hits of the hit list [fields.list, fields.list_end) of a usable line, as parseHits reads
// them (with keep_form_hits, the read's length from fields.seq too).
void parseHitList(const LineFields& fields, const char* readable, HitMap& hits, const EventTable& table);
void resolveHits(HitMap& hits, const EventTable& table);

// The marks of an end's best hits, one per event in the order first named, from its raw hits
// (once resolved): for ends whose marks are not complete.
void markBestHits(const HitMap& end, std::vector<EndMark>& marks);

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

// The hits whose names are not events of the database, over a whole run.
struct UnknownNames {
    uint64_t hits = 0;
    std::unordered_set<std::string> names;
    std::vector<std::string> first;  // the first few names, in the order met
};

// The first field of a mapping line, up to its first blank.
std::string_view nameField(std::string_view line);

// The read name of a mapping line: its first field up to a blank, less a mate suffix "/1" or
// "/2", so that the names of two mates are equal. Empty for a line without a field.
std::string_view mateName(std::string_view line);

// The length of the sequence in the second field of a mapping line, or -1 when that field is
// missing or holds anything but letters (such as "*").
int64_t sequenceLength(std::string_view line);

// The lengths of the read sequences of the first usable lines of a run.
struct ReadLengths {
    static constexpr uint64_t kLines = 10000;  // usable lines looked at
    uint64_t lines = 0;                        // usable lines looked at so far
    std::map<int64_t, uint64_t> count;         // sequence length to number of lines
};
// The most frequent length (the shorter one of a tie), or -1 when no line had a sequence.
int64_t usualLength(const ReadLengths& sample, uint64_t* lines = nullptr);

// What the read loop noticed. Each field is a count, a set or the first of something in file
// order, so that summaries of consecutive chunks of line pairs merge into that of the whole.
struct MappingSummary {
    uint64_t iterations = 0;       // line pairs read
    uint64_t unreadable = 0;       // usable lines whose hit list could not be read whole
    uint64_t end2_extra = 0;       // lines of the end-2 file past the last end-1 line
    uint64_t usable = 0;           // usable lines of both files
    uint64_t naming_events = 0;    // lines with a hit on an event of the database
    UnknownNames unknown;
    // Line pairs whose read names differ, and the first of them: its line and both names.
    uint64_t mates_differ = 0;
    uint64_t first_differing_line = 0;
    std::string first_name1, first_name2;
    ReadLengths lengths;
};

}  // namespace quillon
