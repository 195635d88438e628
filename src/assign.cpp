#include "assign.h"

namespace quillon {

namespace {

// Counts one read-end position. i = 0, 1 are the long-form positions of end 1 and end 2, i = 2, 3
// the short-form ones. Exons are the blocks in database order whatever the strand, so positions
// on a "-" event are mirrored onto that order first.
void countPosition(const EventShape& ev, const ReadPairInfo& info, int i, int64_t rs, EventCounts& c) {
    const bool long_form = i < 2;
    const int64_t len = long_form ? ev.longLength() : ev.shortLength();
    int64_t p = info.pos[i];
    if (ev.strand == '-') p = len - p + 1 - rs;
    const int64_t e = p + rs;
    const int64_t s0 = ev.size[0];
    if (long_form) {
        const int64_t s01 = s0 + ev.size[1];
        // A read end that crosses a junction of the middle exon while its placement also lies on
        // the short form is counted in the exon where it starts.
        const bool on_short = info.form_hit[1] == 1;
        if (e <= s0) ++c.exon[0];
        else if (p <= s0) ++(on_short ? c.exon[0] : c.junc[0]);
        else if (e <= s01) ++c.exon[1];
        else if (p <= s01) ++(on_short ? c.exon[1] : c.junc[1]);
        else ++c.exon[2];
    } else {
        if (e <= s0) ++c.exon[0];
        else if (p <= s0) ++c.junc[2];
        else ++c.exon[2];
    }
}

int32_t keptLength(int hit, int64_t frag, int64_t form_len, size_t table_size, ReadTotals& totals) {
    if (hit != 1) return kNotOnForm;
    // A fragment longer than its form (an aligner that ends an overhanging read in an insertion
    // gives such positions) has no place to start on it: the formula's span would be 0 or
    // negative, and its p NaN or negative at every grid point.
    if (form_len - frag + 1 <= 0) {
        ++totals.longer_than_form;
        return kOutsideTable;
    }
    if (frag >= 0 && uint64_t(frag) < table_size) return int32_t(frag);
    return kOutsideTable;
}

}  // namespace

std::vector<EventReads> makeEventReads(size_t events) {
    std::vector<EventReads> reads;
    reads.reserve(events);
    adviseHugePages(reads.data(), events * sizeof(EventReads));
    reads.resize(events);
    return reads;
}

void addCounts(EventReads& e, const EventCounts& c) {
    e.exon1_num += c.exon[0];
    e.exon2_num += c.exon[1];
    e.exon3_num += c.exon[2];
    e.junc12_num += c.junc[0];
    e.junc23_num += c.junc[1];
    e.junc13_num += c.junc[2];
    e.long_only_num += c.long_only;
    e.short_only_num += c.short_only;
    e.both_num += c.both;
    e.read_num += c.read_num;
}

KeptPair keepPair(const ReadPairInfo& info, int64_t long_len, int64_t short_len, size_t frag_table_size,
                  ReadTotals& totals) {
    return KeptPair{{keptLength(info.form_hit[0], info.frag_len[0], long_len, frag_table_size, totals),
                     keptLength(info.form_hit[1], info.frag_len[1], short_len, frag_table_size, totals)}};
}

KeptPair keepPair(const ReadPairInfo& info, const EventShape& shape, size_t frag_table_size, ReadTotals& totals) {
    return keepPair(info, shape.longLength(), shape.shortLength(), frag_table_size, totals);
}

void countPlacement(const EventShape& shape, const ReadPairInfo& info, int read_size, EventCounts& c) {
    const bool on_both = info.form_hit[0] == 1 && info.form_hit[1] == 1;
    for (int i = 0; i < 4; ++i) {
        if (info.pos[i] == -1) continue;
        if (i >= 2 && on_both) continue;  // counted on the long form only
        countPosition(shape, info, i, read_size, c);
    }
    if (info.paired) {
        c.read_num += 2;
    } else {
        c.read_num += 1;
        if (info.form_hit[0] == 1) ++(info.form_hit[1] == 1 ? c.both : c.long_only);
        else ++c.short_only;
    }
}

}  // namespace quillon
