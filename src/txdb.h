// The event record, the table of events and the database loader.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "io.h"

namespace quillon {

// The placement of one read pair on one event. Form index f: 0 = long form, 1 = short form.
struct ReadPairInfo {
    bool paired = false;           // both ends lie on a form that both have a position on
    int form_hit[2] = {0, 0};      // [f] = 1: the placement lies on form f
    int64_t frag_len[2] = {0, 0};  // [f]: fragment length on form f where both ends lie on it, else 0
    // End 1 and end 2 on the long form, then end 1 and end 2 on the short form; -1 = none.
    int64_t pos[4] = {-1, -1, -1, -1};
};

// What the estimator reads of a kept paired placement, in 8 bytes: per form, the fragment
// length when it indexes the fragment-size table, or what else the likelihood needs to know.
struct KeptPair {
    int32_t frag[2];
};
constexpr int32_t kNotOnForm = -1;        // the pair does not lie on this form
// A fragment length the table does not cover, or one that leaves no start position on the
// form (longer than the form): the pair cannot lie there, and the form's term is 0.
constexpr int32_t kOutsideTable = -2;

// One three-exon event as the database gives it, loaded from the line of its long form. What the
// read loop counts on it is its EventReads (assign.h), what the estimator makes of those its
// EventEstimate (estimate.h): records of their own, held by the phases that make them.
struct TXdb_entry {
    std::string chrom;
    std::string name;  // column 4 less its form marker; its first two characters are the type code
    bool is_long = false;
    int32_t start = 0;
    int32_t end = 0;  // kept, not used
    int32_t block_starts[3] = {0, 0, 0};  // relative to start; [0] is kept, not used
    char strand = 0;
    int32_t block_sizes[3] = {0, 0, 0};
    // Sums of block sizes, wide so that no sum of database numbers overflows.
    int64_t long_len = 0;
    int64_t short_len = 0;
};

// What the read loop reads of an event for every placement on it, 16 bytes in a compact array
// beside the records: the block sizes in the order of the database line, and the strand.
struct EventShape {
    int32_t size[3];
    char strand;
    int64_t longLength() const { return int64_t(size[0]) + size[1] + size[2]; }
    int64_t shortLength() const { return int64_t(size[0]) + size[2]; }
};
EventShape shapeOf(const TXdb_entry& event);

// The events, ordered by byte-wise comparison of their names (the order of the result files),
// with a hash index of the names for the read loop, which looks every hit up.
struct EventTable {
    std::vector<TXdb_entry> events;
    std::vector<EventShape> shapes;  // per event, in the same order
    // Open-addressing index. A slot holds the first 16 bytes of the name (zero-padded), its
    // hash and length, 1 + the event's position (0 when empty) and where the name stands in
    // names: a lookup of a name of up to 16 bytes reads one slot, half a cache line.
    struct Slot {
        uint64_t head[2];
        uint32_t hash;
        uint32_t event;
        uint32_t name_at;
        uint32_t name_len;
    };
    std::vector<Slot> slots;
    std::string names;  // every name, back to back
};

// A name as the index compares it: its hash and its first 16 bytes, zero-padded. The hash
// mixes eight bytes at a time, since names are short and looked up for every hit.
struct NameKey {
    uint64_t head[2];
    uint32_t hash;
};
// Inline, so that the key stays in registers on its way into the hit that holds it.
inline NameKey nameKey(std::string_view s) {
    const char* p = s.data();
    size_t n = s.size();
    NameKey k{{0, 0}, 0};
    uint64_t h = uint64_t(n) * 0x9E3779B97F4A7C15ull;
    for (size_t word = 0;; ++word) {
        uint64_t w = 0;
        if (n >= 8) memcpy(&w, p, 8);
        else
            for (size_t i = 0; i < n; ++i) w |= uint64_t(uint8_t(p[i])) << (8 * i);
        if (word < 2) k.head[word] = w;
        h = (h ^ w) * 0xff51afd7ed558ccdull;
        h ^= h >> 32;
        if (n <= 8) break;
        p += 8;
        n -= 8;
    }
    // The last characters of names (the digits that tell CA_00017 from CA_00018) sit in the high
    // bytes of their word, which a product carries only upwards: mixed down, so that names that
    // differ there land in slots far apart.
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 29;
    k.hash = uint32_t(h);
    return k;
}

// Returns the position of the event called name, or -1.
int32_t findEvent(const EventTable& table, std::string_view name);
// The same with the name's key made beforehand.
int32_t findEvent(const EventTable& table, std::string_view name, const NameKey& key);
// Fetches the slot where a lookup of the key starts into the cache, for a lookup soon after.
// Always inlined: the compiler drops a call that has no effect it can see.
__attribute__((always_inline)) inline void prefetchSlot(const EventTable& table, const NameKey& key) {
    if (!table.slots.empty()) __builtin_prefetch(&table.slots[key.hash & (table.slots.size() - 1)]);
}

// Asks the kernel to back the whole 2 MiB pages of [p, p + bytes) with huge pages when they are
// first touched: arrays read at random places per hit miss the address cache less. Only advice:
// where the kernel does not take it, nothing changes.
void adviseHugePages(void* p, size_t bytes);

// Sorts the events by name, keeping the first of equal names, and builds the index; the loader
// calls it once.
void indexEvents(EventTable& table);

// Loads the long-form lines of the database into the empty table. A long-form line without one
// of its columns prints "error1" to "error7" on standard output and fails, as does a number
// that is not a number or a block list without exactly three items, and a file without any
// long-form line.
void readTXdb(InputFile& in, EventTable& table);

}  // namespace quillon
