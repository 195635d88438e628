#include "evidence.h"

#include <algorithm>
#include <map>
#include <string>
#include <tuple>

namespace quillon {

namespace {

constexpr uint64_t kSideMax = 0xffff;

uint64_t crossingKey(uint32_t junction, int64_t left, int64_t right) {
    return uint64_t(junction) << 32 | uint64_t(std::min<int64_t>(left, kSideMax)) << 16 |
           uint64_t(std::min<int64_t>(right, kSideMax));
}

// The first slot of a key in a table of mask + 1 slots: the top bits of its product with an odd
// constant, which every bit of the key reaches, so that keys that differ anywhere spread over the
// table.
size_t slotOf(uint64_t key, size_t mask) {
    return size_t((key * 0x9E3779B97F4A7C15ull) >> (64 - __builtin_popcountll(uint64_t(mask))));
}

int32_t endLength(const JunctionEvidence& ev, const HitMap& end) {
    return end.read_len > 0 ? std::min(end.read_len, kMaxReadLength) : ev.read_size;
}

// Notes the junctions that the end at p of len bases crosses on its one form: the boundaries
// after bases x of the form, each junction j of the event.
void noteCrossings(const JunctionEvidence& ev, const EndMark& m, const FormLayout& f, int64_t len,
                   std::initializer_list<std::pair<int64_t, Junction>> boundaries, int64_t p, int64_t form_len,
                   std::vector<uint64_t>& pair_crossings) {
    if (p < 1 || p + len - 1 > form_len) return;
    for (const auto& [x, j] : boundaries) {
        const int64_t before = x - p + 1, after = p + len - 1 - x;  // in form order
        if (before < kJunctionAnchor || after < kJunctionAnchor) continue;
        const uint32_t junction = ev.junction_of[size_t(m.event) * 3 + size_t(j)];
        // In genomic order, where a "-" form runs backwards.
        pair_crossings.push_back(f.minus ? crossingKey(junction, after, before) : crossingKey(junction, before, after));
    }
}

// The blocks of a form in the order the form runs, from the three in genomic order.
FormLayout layoutOf(char strand, const int32_t* size, int64_t long_len, int64_t short_len) {
    FormLayout f;
    f.minus = strand == '-';
    f.first = f.minus ? size[2] : size[0];
    f.middle = size[1];
    f.last = f.minus ? size[0] : size[2];
    f.long_len = long_len;
    f.short_len = short_len;
    return f;
}

}  // namespace

FormLayout formLayout(const TXdb_entry& ev) { return layoutOf(ev.strand, ev.block_sizes, ev.long_len, ev.short_len); }

FormLayout formLayout(const EventShape& ev) { return layoutOf(ev.strand, ev.size, ev.longLength(), ev.shortLength()); }

void KeyCounts::add(uint64_t key, uint64_t n) {
    if (2 * (used + 1) > slots.size()) {
        std::vector<Slot> old(std::max<size_t>(64, 2 * slots.size()));
        old.swap(slots);
        used = 0;
        for (const Slot& s : old)
            if (s.key) add(s.key, s.count);
    }
    const size_t mask = slots.size() - 1;
    for (size_t i = slotOf(key, mask);; i = (i + 1) & mask) {
        Slot& s = slots[i];
        if (s.key == key) {
            s.count += n;
            return;
        }
        if (s.key == 0) {
            s.key = key;
            s.count = n;
            ++used;
            return;
        }
    }
}

uint64_t KeyCounts::count(uint64_t key) const {
    if (slots.empty()) return 0;
    const size_t mask = slots.size() - 1;
    for (size_t i = slotOf(key, mask);; i = (i + 1) & mask) {
        if (slots[i].key == key) return slots[i].count;
        if (slots[i].key == 0) return 0;
    }
}

int64_t crossingStarts(int64_t x, int64_t form_len, int64_t len) {
    const int64_t lo = std::max<int64_t>(1, x + kJunctionAnchor - len + 1);
    const int64_t hi = std::min<int64_t>(x - kJunctionAnchor + 1, form_len - len + 1);
    return hi >= lo ? hi - lo + 1 : 0;
}

JunctionEvidence makeJunctionEvidence(const EventTable& table, int read_size) {
    JunctionEvidence ev;
    ev.read_lengths.assign(size_t(kMaxReadLength) + 1, 0);
    ev.read_size = std::clamp(read_size, 1, int(kMaxReadLength));
    // A junction is its sequence and the two places it joins, in genomic order.
    std::map<std::tuple<std::string, int64_t, int64_t>, uint32_t> number;
    ev.junction_of.reserve(table.events.size() * 3);
    for (const TXdb_entry& e : table.events) {
        int64_t from[3], to[3];
        for (int b = 0; b < 3; ++b) {
            from[b] = int64_t(e.start) + e.block_starts[b];
            to[b] = from[b] + e.block_sizes[b];
        }
        for (auto [a, b] : {std::pair<int, int>{0, 1}, {1, 2}, {0, 2}}) {
            auto [it, added] = number.emplace(std::make_tuple(e.chrom, to[a], from[b]), ev.junctions);
            if (added) {
                ++ev.junctions;
                ev.fitting.emplace_back();
            }
            ev.junction_of.push_back(it->second);
            // What the form has on either side: as junctionReads takes it.
            const int64_t left = a == 1 ? e.block_sizes[0] + e.block_sizes[1] : e.block_sizes[0];
            const int64_t right = b == 1 ? e.block_sizes[1] + e.block_sizes[2] : e.block_sizes[2];
            uint32_t& fl = ev.fitting[it->second].left;
            uint32_t& fr = ev.fitting[it->second].right;
            fl = uint32_t(std::clamp<int64_t>(std::min<int64_t>(fl, left), 0, UINT32_MAX));
            fr = uint32_t(std::clamp<int64_t>(std::min<int64_t>(fr, right), 0, UINT32_MAX));
        }
    }
    return ev;
}

void pairCrossings(const JunctionEvidence& ev, const HitMap& end1, const HitMap& end2, const EventTable& table,
                   EvidenceScratch& scratch, std::vector<uint64_t>& lengths, std::vector<uint64_t>& keys) {
    std::vector<uint64_t>& pair = scratch.pair_crossings;
    pair.clear();
    for (const HitMap* end : {&end1, &end2}) {
        if (end->hits.empty()) continue;  // no hit on an event
        const int64_t len = endLength(ev, *end);
        ++lengths[size_t(len)];
        if (end->min_edit > kMaxEvidenceEdit) continue;
        const EndMark* marks = end->marks;
        size_t n_marks = end->n_marks;
        if (!end->marks_complete) {
            markBestHits(*end, scratch.marks);
            marks = scratch.marks.data();
            n_marks = scratch.marks.size();
        }
        for (size_t k = 0; k < n_marks; ++k) {
            const EndMark& m = marks[k];
            if (m.ambiguous) continue;
            const FormLayout f = formLayout(table.shapes[m.event]);
            // A hit on the long form only crosses its junctions in form order: exons 1 and 2
            // first on "+", exons 2 and 3 first on "-". A hit on both forms lies in a flank.
            if (m.form_mask == 1)
                noteCrossings(ev, m, f, len, {{f.first, f.minus ? kJ23 : kJ12}, {f.first + f.middle, f.minus ? kJ12 : kJ23}},
                              m.pos[0], f.long_len, pair);
            else if (m.form_mask == 2)
                noteCrossings(ev, m, f, len, {{f.first, kJ13}}, m.pos[1], f.short_len, pair);
        }
    }
    if (pair.empty()) return;
    // A junction that the pair crosses on several forms, or with both ends, is one fragment
    // across it: counted once, with the smallest left side.
    for (size_t i = 1; i < pair.size(); ++i)  // a few keys: sorted in place
        for (size_t k = i; k > 0 && pair[k] < pair[k - 1]; --k) std::swap(pair[k], pair[k - 1]);
    uint64_t last = UINT64_MAX;
    for (uint64_t key : pair) {
        if (key >> 32 == last) continue;
        last = key >> 32;
        keys.push_back(key);
    }
}

void addCrossings(JunctionEvidence& ev, const std::vector<uint64_t>& keys) {
    // The junction's counts lie anywhere in memory: asked for a few keys ahead.
    constexpr size_t kAhead = 8;
    const size_t n = keys.size();
    for (size_t i = 0; i < n; ++i) {
        if (i + kAhead < n && size_t(keys[i + kAhead] >> 32) < ev.fitting.size())
            __builtin_prefetch(&ev.fitting[size_t(keys[i + kAhead] >> 32)], 1);
        const uint64_t key = keys[i];
        const size_t j = size_t(key >> 32);
        const uint64_t l = key >> 16 & 0xffff, r = key & 0xffff;
        // Sides of at least the anchor, within every form's, and a read length of the run (the
        // end's own): what junctionReads asks of a crossing, for every event with the junction.
        if (j < ev.fitting.size() && l >= uint64_t(kJunctionAnchor) && r >= uint64_t(kJunctionAnchor) &&
            l <= ev.fitting[j].left && r <= ev.fitting[j].right && l + r <= uint64_t(kMaxReadLength))
            ++ev.fitting[j].pairs;
        else
            ev.crossings.add(key);
    }
}

CrossingIndex crossingIndex(const JunctionEvidence& ev) {
    CrossingIndex index;
    // One counting pass and one placing pass over the table's slots, in place of a sort.
    index.first.assign(size_t(ev.junctions) + 2, 0);
    for (const KeyCounts::Slot& s : ev.crossings.slots)
        if (s.key) ++index.first[size_t(s.key >> 32) + 2];
    for (size_t j = 2; j < index.first.size(); ++j) index.first[j] += index.first[j - 1];
    index.sorted.resize(ev.crossings.size());
    for (const KeyCounts::Slot& s : ev.crossings.slots)
        if (s.key) index.sorted[index.first[size_t(s.key >> 32) + 1]++] = s;
    index.first.pop_back();  // now first[j] is where junction j starts, first[junctions] the end
    index.has_length.assign(size_t(kMaxReadLength) + 1, false);
    for (size_t len = 1; len < ev.read_lengths.size() && len <= size_t(kMaxReadLength); ++len)
        index.has_length[len] = ev.read_lengths[len] > 0;
    return index;
}

int64_t junctionReads(const CrossingIndex& index, const JunctionEvidence& ev, const TXdb_entry& e, size_t event_index,
                      Junction j) {
    // The bases the form has on either side of the junction, in genomic order.
    const int64_t b1 = e.block_sizes[0], b2 = e.block_sizes[1], b3 = e.block_sizes[2];
    const int64_t left = j == kJ23 ? b1 + b2 : b1, right = j == kJ12 ? b2 + b3 : b3;
    const uint64_t junction = ev.junction_of[event_index * 3 + size_t(j)];
    int64_t n = junction < ev.fitting.size() ? int64_t(ev.fitting[junction].pairs) : 0;
    if (junction + 1 >= index.first.size()) return n;
    const auto end = index.sorted.begin() + index.first[junction + 1];
    for (auto it = index.sorted.begin() + index.first[junction]; it != end; ++it) {
        const int64_t l = int64_t(it->key >> 16 & 0xffff), r = int64_t(it->key & 0xffff);
        if (l < kJunctionAnchor || l > left || r < kJunctionAnchor || r > right || l + r > kMaxReadLength) continue;
        if (index.has_length[size_t(l + r)]) n += int64_t(it->count);
    }
    return n;
}

}  // namespace quillon
