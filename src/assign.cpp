#include "assign.h"

namespace quillon {

namespace {

// Counts one read-end position. i = 0, 1 are the long-form positions of end 1 and end 2, i = 2, 3
// the short-form ones.
void countPosition(const EventShape& ev, const ReadPairInfo& info, int i, int64_t rs, EventCounts& c) {
    countReadEnd(ev, info.pos[i], i < 2, info.form_hit[1] == 1, rs, c);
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
    return KeptPair{{keptLength(info.form_hit[0] == 1, info.frag_len[0], long_len, frag_table_size, totals),
                     keptLength(info.form_hit[1] == 1, info.frag_len[1], short_len, frag_table_size, totals)}};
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
