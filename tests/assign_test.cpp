// Read assignment: where each read end is counted, how placements are filed, and the totals.
#include <gtest/gtest.h>

#include "assign.h"
#include "reference_loop.h"
#include "test_util.h"

using namespace quillon;

namespace {

// The events, and what the assignment counted on each.
struct Events {
    EventTable table;
    // Element k belongs to event k of the table, so a test that adds an event must resize this as
    // well.
    std::vector<EventReads> reads;
};

// Event E: blocks 100, 50, 80 (long form 230, short form 180).
Events eventE(char strand) {
    Events t;
    TXdb_entry e;
    e.name = "E";
    e.strand = strand;
    e.block_sizes[0] = 100;
    e.block_sizes[1] = 50;
    e.block_sizes[2] = 80;
    // Both lengths are set by hand and must follow the blocks: 100 + 50 + 80 with the middle
    // block, 100 + 80 without it.
    e.long_len = 230;
    e.short_len = 180;
    t.table.events.push_back(e);
    indexEvents(t.table);
    t.reads.resize(1);
    return t;
}

// The six counts side by side, so that one comparison checks that the expected one rose and the
// others stayed at 0. The case tables fill the fields by this order.
struct Counts {
    int64_t exon1, exon2, exon3, junc12, junc23, junc13;
    bool operator==(const Counts& o) const {
        return exon1 == o.exon1 && exon2 == o.exon2 && exon3 == o.exon3 && junc12 == o.junc12 &&
               junc23 == o.junc23 && junc13 == o.junc13;
    }
};
// GoogleTest finds this through the argument's type; without it a failure would show the counts as
// raw bytes.
std::ostream& operator<<(std::ostream& os, const Counts& c) {
    return os << "{" << c.exon1 << "," << c.exon2 << "," << c.exon3 << "," << c.junc12 << "," << c.junc23 << ","
              << c.junc13 << "}";
}
Counts counts(const EventReads& e) {
    return {e.exon1_num, e.exon2_num, e.exon3_num, e.junc12_num, e.junc23_num, e.junc13_num};
}

// Index 0 of hit and frag is the long form, 1 the short. pos holds ends 1 and 2 on the long form,
// then the same two on the short; the tests put -1 where an end has no place.
ReadPairInfo info(bool paired, std::array<int, 2> hit, std::array<int64_t, 2> frag, std::array<int64_t, 4> pos) {
    ReadPairInfo i;
    i.paired = paired;
    for (int f = 0; f < 2; ++f) {
        i.form_hit[f] = hit[size_t(f)];
        i.frag_len[f] = frag[size_t(f)];
    }
    for (int k = 0; k < 4; ++k) i.pos[k] = pos[size_t(k)];
    return i;
}

// Files one placement on event 0 as a read pair of its own. Nothing is reset, so repeated calls
// with the same t and totals add up.
void assign(Events& t, const ReadPairInfo& i, ReadTotals& totals, size_t frag_table = 1000) {
    ReadPair rp;
    rp.table.push_back(PairEntry{0, i});
    assignReadPair(rp, t.table, t.reads, 36, frag_table, totals);
}

}  // namespace

// Probes the edges of the rows. With 36 in the call, exon 1 of the long form ends at 100 - 36 =
// 64, junction 1-2 takes 65 to 100, exon 2 takes 101 to 150 - 36 = 114, junction 2-3 takes 115 to
// 150, and exon 3 the rest. The short form lacks the block of 50, so 65 to 100 is junction 1-3 and
// exon 3 starts at 101. A position before the form, -50, goes to exon 1.
TEST(AssignReadPair, SingleEndPositionsOnEveryRowOfTheTables) {
    struct Case {
        char strand;
        bool long_form;  // else the short form
        int64_t pos;
        Counts expected;
    } cases[] = {
        {'+', true, 64, {1, 0, 0, 0, 0, 0}},   {'+', true, 65, {0, 0, 0, 1, 0, 0}},
        {'+', true, 100, {0, 0, 0, 1, 0, 0}},  {'+', true, 101, {0, 1, 0, 0, 0, 0}},
        {'+', true, 114, {0, 1, 0, 0, 0, 0}},  {'+', true, 115, {0, 0, 0, 0, 1, 0}},
        {'+', true, 150, {0, 0, 0, 0, 1, 0}},  {'+', true, 151, {0, 0, 1, 0, 0, 0}},
        {'+', true, 220, {0, 0, 1, 0, 0, 0}},  {'+', true, -50, {1, 0, 0, 0, 0, 0}},
        {'+', false, 64, {1, 0, 0, 0, 0, 0}},  {'+', false, 65, {0, 0, 0, 0, 0, 1}},
        {'+', false, 100, {0, 0, 0, 0, 0, 1}}, {'+', false, 101, {0, 0, 1, 0, 0, 0}},
        // On "-" positions are mirrored: L - pos + 1 - 36.
        {'-', true, 10, {0, 0, 1, 0, 0, 0}},   // 185
        {'-', true, 130, {0, 0, 0, 1, 0, 0}},  // 65
        {'-', true, 131, {1, 0, 0, 0, 0, 0}},  // 64
        {'-', true, 195, {1, 0, 0, 0, 0, 0}},  // 0
        {'-', true, 200, {1, 0, 0, 0, 0, 0}},  // -5
        {'-', true, 46, {0, 0, 0, 0, 1, 0}},   // 149
        {'-', false, 10, {0, 0, 1, 0, 0, 0}},  // 135
        {'-', false, 80, {0, 0, 0, 0, 0, 1}},  // 65
        {'x', true, 100, {0, 0, 0, 1, 0, 0}},  // any strand but "-" is not mirrored
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.strand << (c.long_form ? " long " : " short ") << c.pos);
        Events t = eventE(c.strand);
        ReadTotals totals;
        assign(t, c.long_form ? info(false, {1, 0}, {0, 0}, {c.pos, -1, -1, -1})
                              : info(false, {0, 1}, {0, 0}, {-1, -1, c.pos, -1}),
               totals);
        const EventReads& e = t.reads[0];
        EXPECT_EQ(counts(e), c.expected);
        EXPECT_EQ(e.long_only_num, c.long_form ? 1 : 0);
        EXPECT_EQ(e.short_only_num, c.long_form ? 0 : 1);
        EXPECT_EQ(e.read_num, 1);
        // A placement that is not paired adds 2 here although read_num rises by 1; a paired one
        // adds 2 to both read_num and totals.pair.
        EXPECT_EQ(totals.single, 2);
        EXPECT_EQ(totals.pair, 0);
    }
}

// A pair on both forms counts its ends by the long form alone: 5 and 35 do not raise exon 1 from 2
// to 4. A single end on both forms counts in an exon even where its long position is on a junction
// row: 80 lies in 65 to 100 but goes to exon 1, 120 lies in 115 to 150 but goes to exon 2.
TEST(AssignReadPair, PlacementsAreFiledByKind) {
    struct Case {
        const char* what;
        ReadPairInfo placement;
        Counts expected;
        int64_t long_only, short_only, both, read_num, single, pair;
        // The size of EventReads::pairs afterwards: 1 for a paired placement, 0 for the others.
        size_t kept;
    } cases[] = {
        {"paired, long form", info(true, {1, 0}, {56, 0}, {10, 30, -1, -1}), {2, 0, 0, 0, 0, 0}, 0, 0, 0, 2, 0, 2, 1},
        {"paired, both forms; short positions not counted", info(true, {1, 1}, {66, 66}, {10, 40, 5, 35}),
         {2, 0, 0, 0, 0, 0}, 0, 0, 0, 2, 0, 2, 1},
        {"paired, short form", info(true, {0, 1}, {0, 86}, {-1, -1, 70, 120}), {0, 0, 1, 0, 0, 1}, 0, 0, 0, 2, 0, 2, 1},
        {"end 1 alone on both forms: the junction read counts in exon 1", info(false, {1, 1}, {0, 0}, {80, -1, 60, -1}),
         {1, 0, 0, 0, 0, 0}, 0, 0, 1, 1, 2, 0, 0},
        {"both forms, across the 2-3 junction: exon 2", info(false, {1, 1}, {0, 0}, {120, -1, 60, -1}),
         {0, 1, 0, 0, 0, 0}, 0, 0, 1, 1, 2, 0, 0},
        {"end 2 alone, long form", info(false, {1, 0}, {0, 0}, {-1, 120, -1, -1}), {0, 0, 0, 0, 1, 0}, 1, 0, 0, 1, 2, 0, 0},
        {"no common form", info(false, {0, 0}, {0, 0}, {-1, -1, -1, -1}), {0, 0, 0, 0, 0, 0}, 0, 1, 0, 1, 2, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Events t = eventE('+');
        ReadTotals totals;
        assign(t, c.placement, totals);
        const EventReads& e = t.reads[0];
        EXPECT_EQ(counts(e), c.expected);
        EXPECT_EQ(e.long_only_num, c.long_only);
        EXPECT_EQ(e.short_only_num, c.short_only);
        EXPECT_EQ(e.both_num, c.both);
        EXPECT_EQ(e.read_num, c.read_num);
        EXPECT_EQ(totals.single, c.single);
        EXPECT_EQ(totals.pair, c.pair);
        EXPECT_EQ(e.pairs.size(), c.kept);
    }
}

TEST(AssignReadPair, PairsAreKeptInFileOrderWithTheirFragmentCases) {
    Events t = eventE('+');
    ReadTotals totals;
    // A table of 100 lengths: 66 is inside, 300 outside; 181 is longer than the short form (180)
    // and 231 than the long one (230), and a negative length is outside too.
    assign(t, info(true, {1, 0}, {66, 0}, {10, 40, -1, -1}), totals, 100);
    assign(t, info(true, {1, 1}, {300, 181}, {10, 40, 5, 35}), totals, 100);
    // The negative length is filed as outside the table but does not raise longer_than_form.
    assign(t, info(true, {0, 1}, {0, -4}, {-1, -1, 5, 35}), totals, 100);
    assign(t, info(true, {1, 0}, {231, 0}, {10, 40, -1, -1}), totals, 100);
    const EventReads& e = t.reads[0];
    // The checks below index up to pairs[3], so a shorter vector must end the test here.
    ASSERT_EQ(e.pairs.size(), 4u);
    EXPECT_EQ(e.pairs[0].frag[0], 66);
    EXPECT_EQ(e.pairs[0].frag[1], kNotOnForm);
    EXPECT_EQ(e.pairs[1].frag[0], kOutsideTable);
    EXPECT_EQ(e.pairs[1].frag[1], kOutsideTable);
    EXPECT_EQ(e.pairs[2].frag[0], kNotOnForm);
    EXPECT_EQ(e.pairs[2].frag[1], kOutsideTable);
    EXPECT_EQ(e.pairs[3].frag[0], kOutsideTable);  // 230 - 231 + 1 = 0 start positions
    EXPECT_EQ(totals.pair, 8);
    EXPECT_EQ(totals.longer_than_form, 3);  // 300 and 181 of pair 2, 231 of pair 4
    EXPECT_EQ(e.read_num, 8);
}

TEST(AssignReadPair, EveryEventOfAPairIsCountedOnItsOwn) {
    Events t = eventE('+');
    TXdb_entry b = t.table.events[0];
    b.name = "F";
    t.table.events.push_back(b);
    indexEvents(t.table);
    t.reads.resize(2);
    ReadPair rp;
    rp.table.push_back(PairEntry{0, info(true, {1, 0}, {56, 0}, {10, 30, -1, -1})});
    rp.table.push_back(PairEntry{1, info(true, {1, 0}, {56, 0}, {10, 30, -1, -1})});
    ReadTotals totals;
    assignReadPair(rp, t.table, t.reads, 36, 1000, totals);
    // Two ends on each of two events: the total grows once per event the pair lies on, not once
    // per pair.
    EXPECT_EQ(totals.pair, 4);
    EXPECT_EQ(t.reads[0].exon1_num, 2);
    EXPECT_EQ(t.reads[1].exon1_num, 2);
}
