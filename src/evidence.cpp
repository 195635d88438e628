#include "evidence.h"

#include <algorithm>

namespace quillon {

namespace {

constexpr uint8_t kJ12 = 1, kJ23 = 2, kJ13 = 4;

using EndMark = JunctionEvidence::EndMark;

// The best hits of one end, one mark per event; counts the end's read length.
void markEnd(JunctionEvidence& ev, const HitMap& end, std::vector<EndMark>& marks) {
    marks.clear();
    if (end.form_hits.empty()) return;
    const int32_t len = end.read_len > 0 ? std::min(end.read_len, kMaxReadLength) : ev.read_size;
    ++ev.read_lengths[size_t(len)];
    // Only the hits with the end's best score: a worse hit is where the read fits less well.
    if (end.min_edit > kMaxEvidenceEdit) return;
    for (const FormHit& h : end.form_hits) {
        if (h.edit != end.min_edit) continue;
        EndMark* m = nullptr;
        for (EndMark& k : marks)
            if (k.event == h.event) m = &k;
        if (!m) {
            marks.push_back(EndMark{h.event, 0, 0, 0, {-1, -1}});
            m = &marks.back();
        }
        const uint8_t bit = uint8_t(1u << h.form);
        if ((m->form_mask & bit) && m->pos[h.form] != h.pos) m->ambiguous = 1;
        m->form_mask |= bit;
        m->pos[h.form] = h.pos;
    }
}

bool crosses(int64_t p, int64_t len, int64_t x) { return p <= x - kJunctionAnchor + 1 && p + len - 1 >= x + kJunctionAnchor; }

// Sets the junctions the end crosses and counts the exon-body ends.
void classifyEnd(JunctionEvidence& ev, EndMark& m, int64_t len, const EventTable& table) {
    const FormLayout f = formLayout(table.events[m.event]);
    EventEvidence& e = ev.events[m.event];
    m.crossings = 0;
    if (m.ambiguous) return;
    if (m.form_mask == 1) {  // the long form only
        const int64_t p = m.pos[0];
        if (p < 1 || p + len - 1 > f.long_len) return;
        const int64_t x1 = f.first, x2 = f.first + f.middle;
        // In form order a "-" event meets the junction of exons 2 and 3 first.
        if (crosses(p, len, x1)) m.crossings |= f.minus ? kJ23 : kJ12;
        if (crosses(p, len, x2)) m.crossings |= f.minus ? kJ12 : kJ23;
        if (p > x1 && p + len - 1 <= x2) ++e.middle;
    } else if (m.form_mask == 2) {  // the short form only
        const int64_t p = m.pos[1];
        if (p < 1 || p + len - 1 > f.short_len) return;
        if (crosses(p, len, f.first)) m.crossings |= kJ13;
    } else {  // both forms: in a flanking exon, at the same place on both
        const int64_t p = m.pos[1], q = m.pos[0];
        if (p < 1 || p + len - 1 > f.short_len) return;
        if (p + len - 1 <= f.first && q == p) ++e.flank;
        else if (p > f.first && q == p + f.middle) ++e.flank;
    }
}

void addCrossings(EventEvidence& e, uint8_t c) {
    // Ends of one pair that cross junctions of both forms contradict each other.
    if ((c & kJ13) && (c & (kJ12 | kJ23))) return;
    e.j12 += (c & kJ12) != 0;
    e.j23 += (c & kJ23) != 0;
    e.j13 += (c & kJ13) != 0;
}

}  // namespace

FormLayout formLayout(const TXdb_entry& ev) {
    FormLayout f;
    f.minus = ev.strand == '-';
    f.first = f.minus ? ev.block_sizes[2] : ev.block_sizes[0];
    f.middle = ev.block_sizes[1];
    f.last = f.minus ? ev.block_sizes[0] : ev.block_sizes[2];
    f.long_len = ev.long_len;
    f.short_len = ev.short_len;
    return f;
}

int64_t crossingStarts(int64_t x, int64_t form_len, int64_t len) {
    const int64_t lo = std::max<int64_t>(1, x + kJunctionAnchor - len + 1);
    const int64_t hi = std::min<int64_t>(x - kJunctionAnchor + 1, form_len - len + 1);
    return hi >= lo ? hi - lo + 1 : 0;
}

int64_t insideStarts(int64_t from, int64_t to, int64_t len) {
    const int64_t n = to - from + 1 - len + 1;
    return n > 0 ? n : 0;
}

JunctionEvidence makeJunctionEvidence(size_t events, int read_size) {
    JunctionEvidence ev;
    ev.events.resize(events);
    ev.read_lengths.assign(size_t(kMaxReadLength) + 1, 0);
    ev.read_size = std::clamp(read_size, 1, int(kMaxReadLength));
    return ev;
}

void addEvidence(JunctionEvidence& ev, const HitMap& end1, const HitMap& end2, const EventTable& table) {
    const HitMap* ends[2] = {&end1, &end2};
    for (int k = 0; k < 2; ++k) {
        markEnd(ev, *ends[k], ev.marks[k]);
        const int64_t len = ends[k]->read_len > 0 ? ends[k]->read_len : ev.read_size;
        for (EndMark& m : ev.marks[k]) classifyEnd(ev, m, len, table);
    }
    // A junction crossed by both ends of a pair is one fragment across it.
    for (EndMark& m1 : ev.marks[0]) {
        uint8_t c = m1.crossings;
        for (EndMark& m2 : ev.marks[1])
            if (m2.event == m1.event) {
                c |= m2.crossings;
                m2.crossings = 0;
            }
        if (c) addCrossings(ev.events[m1.event], c);
    }
    for (const EndMark& m2 : ev.marks[1])
        if (m2.crossings) addCrossings(ev.events[m2.event], m2.crossings);
}

}  // namespace quillon
