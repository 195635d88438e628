// The read loop's pieces: blocks of whole lines read as nextLine reads the lines, and chunks of
// line pairs scanned on their own and merged in file order, which must give what a loop over
// the line pairs one at a time gives, however the lines are cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "assign.h"
#include "reference_loop.h"
#include "chunks.h"
#include "evidence.h"
#include "lines.h"
#include "mapping.h"
#include "test_util.h"

using namespace quillon;
using qtest::TempDir;

namespace {

// The lines of text as nextLine hands them out, and the failure that ends them ("" for none).
std::vector<std::string> linesOf(InputFile& in, std::string& failure) {
    std::vector<std::string> out;
    std::string_view line;
    try {
        while (nextLine(in, line)) out.emplace_back(line);
    } catch (const Failure& f) {
        failure = f.what();
    }
    return out;
}

// The same through blocks, with the block size given.
std::vector<std::string> blockLinesOf(InputFile& in, size_t first_block, std::string& failure, size_t* blocks = nullptr) {
    LineReader r = makeLineReader(in);
    r.block = first_block;
    LineBlock b;
    std::vector<std::string> out;
    try {
        while (readBlock(r, b)) {
            EXPECT_EQ(b.first_line, out.size());
            // Marked, unless the block holds more tabs than a block keeps.
            const size_t tabs_in = size_t(std::count(b.text, b.text + b.ends.back(), '\t'));
            EXPECT_EQ(b.marked(), tabs_in <= LineBlock::kMostTabs) << tabs_in;
            for (size_t i = 0; i < b.lines(); ++i) {
                out.emplace_back(b.line(i));
                if (!b.marked()) continue;
                // The marks name the tabs of the line, no other byte.
                const size_t start = i == 0 ? 0 : b.ends[i - 1] + 1;
                std::vector<uint32_t> want;
                for (size_t at = start; at < b.ends[i]; ++at)
                    if (b.text[at] == '\t') want.push_back(uint32_t(at));
                size_t count = 0;
                const uint32_t* tabs = b.lineTabs(i, count);
                EXPECT_EQ(std::vector<uint32_t>(tabs, tabs + count), want) << "line " << out.size();
            }
            if (blocks) ++*blocks;
        }
    } catch (const Failure& f) {
        failure = f.what();
    }
    EXPECT_EQ(r.lines, out.size());
    return out;
}

}  // namespace

TEST(LineBlocks, TheLinesOfNextLine) {
    std::string long_line(300000, 'x');
    long_line[123456] = '\r';
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"line feeds", "a\tb\nc\n\nd\n"},
        {"no line feed at the end", "a\nbc"},
        {"carriage returns", "a\r\nb\r\n\r\nc\r"},
        {"a carriage return alone", "\r\n"},
        {"empty", ""},
        {"only a line feed", "\n"},
        {"a line longer than many blocks", "head\n" + long_line + "\ntail\n" + long_line},
        {"more tabs than a block keeps", "a\tb\n" + std::string(LineBlock::kMostTabs + 5, '\t') + "\nc\td\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool gzip : {false, true}) {
            TempDir dir;
            qtest::writeFile(dir / "t.txt", c.text);
            if (gzip) {
                ASSERT_EQ(system(("gzip -1 '" + dir / "t.txt" + "' && mv '" + dir / "t.txt.gz" + "' '" + dir / "t.txt" + "'").c_str()), 0);
            }
            InputFile a, b;
            openInput(a, dir / "t.txt", "test file");
            openInput(b, dir / "t.txt", "test file");
            std::string fa, fb;
            const std::vector<std::string> want = linesOf(a, fa);
            size_t blocks = 0;
            EXPECT_EQ(blockLinesOf(b, 16, fb, &blocks), want) << (gzip ? "gzip" : "plain");
            EXPECT_EQ(fb, fa);
            EXPECT_LE(blocks, want.size());
        }
    }
}

TEST(LineBlocks, AFailureComesAfterTheLinesReadBeforeIt) {
    // A gzip file cut short: the lines before the cut come first, then the same failure as
    // nextLine's, whatever the block size.
    TempDir dir;
    std::string text;
    std::mt19937 rng(3);
    for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\t" + std::to_string(rng()) + "\n";
    qtest::writeFile(dir / "t.txt", text);
    ASSERT_EQ(system(("cd '" + dir.path + "' && gzip -1 t.txt && head -c 60000 t.txt.gz > cut.gz").c_str()), 0);
    ASSERT_GT(qtest::readFile(dir / "t.txt.gz").size(), 100000u);
    for (size_t block : {size_t(16), size_t(4096), size_t(1) << 20}) {
        InputFile a, b;
        openInput(a, dir / "cut.gz", "test file");
        openInput(b, dir / "cut.gz", "test file");
        std::string fa, fb;
        const std::vector<std::string> want = linesOf(a, fa);
        EXPECT_EQ(blockLinesOf(b, block, fb), want) << block;
        EXPECT_NE(fa.find("file ends inside the compressed data"), std::string::npos) << fa;
        EXPECT_EQ(fb, fa);
    }
}

namespace {

struct Marks {
    std::vector<size_t> ends;
    std::vector<uint32_t> tabs, tabs_to;
    size_t nul;
    bool operator==(const Marks& o) const { return ends == o.ends && tabs == o.tabs && tabs_to == o.tabs_to && nul == o.nul; }
};

// The marks of text[from, to) made by the way given, appended to a block that holds marks
// already (as the reader's second look at a block of a long line finds them).
Marks marksBy(MarkWay way, const std::string& text, size_t from, bool& have) {
    LineBlock b;
    b.ends = {0};
    b.tabs = {7, 9};
    b.tabs_to = {2};
    size_t nul = 0;
    have = markTextBy(way, text.data(), from, text.size(), b, nul);
    return Marks{b.ends, b.tabs, b.tabs_to, nul};
}

// The same, byte after byte as the text reads.
Marks marksOfBytes(const std::string& text, size_t from) {
    Marks m{{0}, {7, 9}, {2}, text.size()};
    for (size_t i = from; i < text.size(); ++i) {
        if (text[i] == '\n') {
            m.ends.push_back(i);
            m.tabs_to.push_back(uint32_t(m.tabs.size()));
        }
        if (text[i] == '\t') m.tabs.push_back(uint32_t(i));
        if (text[i] == '\0' && m.nul == text.size()) m.nul = i;
    }
    return m;
}

}  // namespace

TEST(LineMarks, EveryWayMarksTheLineFeedsTabsAndFirstNul) {
    {
        // By hand: two lines, the second beginning with a tab, and a last line without a feed.
        bool have = false;
        const Marks m = marksBy(MarkWay::bytes, "ab\tc\n\td\nz\t", 0, have);
        EXPECT_EQ(m.ends, (std::vector<size_t>{0, 4, 7}));
        EXPECT_EQ(m.tabs, (std::vector<uint32_t>{7, 9, 2, 5, 9}));
        EXPECT_EQ(m.tabs_to, (std::vector<uint32_t>{2, 3, 4}));
        EXPECT_EQ(m.nul, 10u);
    }
    std::string words(1100, 'x');  // marks on both sides of every 64-byte word and 512-byte stretch
    for (size_t at : {0, 62, 63, 64, 65, 127, 128, 511, 512, 513, 640, 1023, 1024, 1099}) words[at] = at % 3 ? '\t' : '\n';
    std::string nul_late = words;
    nul_late[1090] = '\0';  // in the bytes after the last whole word
    std::string nul_twice = words;
    nul_twice[700] = nul_twice[130] = '\0';
    std::string random;
    std::mt19937 rng(11);
    std::string random_nuls;  // a NUL byte in every ninth place or so
    for (int i = 0; i < 20000; ++i) {
        random += "\t\nab\rcd\t"[rng() % 8];
        random_nuls += "\t\nab\rcd\t"[rng() % 9];
    }
    std::string random_nul = random;
    random_nul[15001] = '\0';
    const struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"CR LF", "r1/1\tACGT\t1:0:0\ttxdb/A[L]:5F0\r\nr2/1\tACGT\t1:0:0\ttxdb/B[S]:9R1\r\n"},
        {"no final line feed", "r1/1\tACGT\t1:0:0\ttxdb/A[L]:5F0\nr2/1\tACGT\tNM"},
        {"empty hit list", "r1/1\tACGT\t0:0:0\t\nr2/1\tACGT\t0:0:0\t\r\n"},
        {"tabs in odd places", "\t\tname\t\t\tseq\t\r\n\t\n\n" + std::string(70, '\t') + "\n\t"},
        {"long lines across words and stretches", words},
        {"a NUL in the first word", std::string("ab\tc\n\0d\te\n", 10) + words},
        {"a NUL after the last whole word", nul_late},
        {"two NULs", nul_twice},
        {"random", random},
        {"random with a NUL", random_nul},
        {"random with many NULs", random_nuls},
    };
    for (const Case& c : cases) {
        for (size_t from : {size_t(0), size_t(1), size_t(5), size_t(63), size_t(600)}) {
            if (from > c.text.size()) continue;
            SCOPED_TRACE(std::string(c.what) + ", from " + std::to_string(from));
            const Marks want = marksOfBytes(c.text, from);
            for (MarkWay way : {MarkWay::bytes, MarkWay::sse2, MarkWay::avx2}) {
                bool have = false;
                const Marks got = marksBy(way, c.text, from, have);
                if (!have) continue;  // not on this processor or build
                EXPECT_TRUE(got == want) << "way " << int(way);
            }
        }
    }
    // The x86-64 builds have the sixteen-byte way at least; markText takes the widest there is.
    bool have = false;
    marksBy(MarkWay::sse2, "a", 0, have);
#if defined(__x86_64__)
    EXPECT_TRUE(have);
#endif
    LineBlock b;
    EXPECT_EQ(markText(random_nul.data(), 0, random_nul.size(), b), 15001u);
    const Marks all = marksOfBytes(random_nul, 0);  // after the marks it begins with
    EXPECT_EQ(b.ends, std::vector<size_t>(all.ends.begin() + 1, all.ends.end()));
    EXPECT_EQ(b.tabs, std::vector<uint32_t>(all.tabs.begin() + 2, all.tabs.end()));
    ASSERT_EQ(b.tabs_to.size() + 1, all.tabs_to.size());
    for (size_t i = 0; i < b.tabs_to.size(); ++i) EXPECT_EQ(b.tabs_to[i] + 2, all.tabs_to[i + 1]);
}

namespace {

// Twenty events of every shape on both strands, some names longer than the 16 bytes an index
// slot holds and some that are prefixes of others.
EventTable chunkTable() {
    EventTable t;
    std::mt19937 rng(5);
    for (int k = 0; k < 20; ++k) {
        TXdb_entry e;
        e.name = k < 4 ? "CA_A_VERY_LONG_EVENT_NAME_" + std::to_string(k) : (k % 2 ? "IR_" : "CA_") + std::to_string(k);
        e.chrom = k % 3 ? "chr1" : "chr2";
        e.strand = k % 2 ? '-' : '+';
        e.start = 1000 * k;
        e.block_sizes[0] = int32_t(20 + rng() % 200);
        e.block_sizes[1] = int32_t(rng() % 3 == 0 ? 1 + rng() % 10 : 20 + rng() % 100);
        e.block_sizes[2] = int32_t(20 + rng() % 200);
        e.block_starts[1] = e.block_sizes[0] + 100 + (k % 5) * 7;
        if (k % 2) {  // the junction of exons 1 and 2 of the event before, whose reads count for both
            const TXdb_entry& before = t.events.back();
            e.chrom = before.chrom;
            e.start = before.start;
            e.block_sizes[0] = before.block_sizes[0];
            e.block_starts[1] = before.block_starts[1];
        }
        e.block_starts[2] = e.block_starts[1] + e.block_sizes[1] + 80;
        e.long_len = int64_t(e.block_sizes[0]) + e.block_sizes[1] + e.block_sizes[2];
        e.short_len = int64_t(e.block_sizes[0]) + e.block_sizes[2];
        t.events.push_back(e);
    }
    indexEvents(t);
    return t;
}

// Mapping lines of every kind a run meets: NM and MT ends, lines too short to use, lines
// without a hit list, hit lists that cannot be read to their end, unknown names, positions that
// are not plain numbers, hits with and without strand and edit distance, ends with many hits,
// mates whose names differ, sequences of several lengths or none, runs of tabs, CR LF.
struct Pairs {
    std::string end[2];
    size_t n = 0;
};

Pairs chunkLines(const EventTable& t, size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    auto pick = [&](size_t k) { return size_t(rng() % k); };
    const char* odd_positions[] = {" 7", "-3", "+12", "abc", "123456789012", "", "5"};
    Pairs p;
    p.n = n;
    for (size_t i = 0; i < n; ++i) {
        const TXdb_entry& ev = t.events[pick(t.events.size())];
        for (int e = 0; e < 2; ++e) {
            std::string& out = p.end[e];
            const size_t kind = pick(100);
            std::string name = "r" + std::to_string(i);
            if (kind < 2) name = "q" + std::to_string(i);  // a mate of another run
            else if (kind < 40) name += e == 0 ? "/1" : "/2";
            else if (kind < 45) name += " 1:N:0";
            const size_t len = pick(10) == 0 ? 50 : pick(20) == 0 ? 0 : 36;
            const std::string seq = len ? std::string(len, "ACGT"[pick(4)]) : "*";
            if (kind == 50) {
                out += "x\n";  // too short for a hit list, still usable
                continue;
            }
            if (kind == 51) {
                out += "\n";
                continue;
            }
            if (kind == 64) out += "\t";  // a tab before the first field
            out += name + (pick(30) == 0 ? "\t\t" : "\t") + seq + "\t1:0:0";
            if (kind < 8) {
                out += pick(2) ? "\tNM" : "\tMT";
            } else if (kind != 52) {
                out += "\t";
                const size_t hits = kind < 10 ? 17 + pick(10) : 1 + pick(4);
                for (size_t h = 0; h < hits; ++h) {
                    if (h) out += ",";
                    std::string hit_name = ev.name;
                    if (pick(6) == 0) hit_name = t.events[pick(t.events.size())].name;
                    if (pick(40) == 0) hit_name = "UNKNOWN_" + std::to_string(pick(30));
                    const int64_t form_len = pick(2) ? ev.long_len : ev.short_len;
                    const std::string pos = pick(50) == 0 ? odd_positions[pick(7)]
                                                           : std::to_string(1 + int64_t(pick(size_t(std::max<int64_t>(1, form_len - 30)))));
                    const char* tails[] = {"F0", "R1", "F2", "R0", ""};
                    out += (pick(2) ? "txdb/" : "f/") + hit_name + (pick(2) ? "[L]:" : "[S]:") + pos + tails[pick(5)];
                }
                if (kind == 60) out += ",txdb/" + ev.name + "[L";  // no ":" after the "["
                if (kind == 61) out += ",txdb/" + ev.name;         // no "[" after the "/"
                if (kind == 62) out += "\textra\tfields";
                if (kind == 63) out += "\t";  // a tab before the line end
            }
            out += pick(25) == 0 ? "\r\n" : "\n";
        }
    }
    return p;
}

// A block holding the text as the reader leaves it: whole lines, readable bytes after them,
// and with marked, the tabs marked as the reader marks them (else the scan searches every line
// for its fields).
LineBlock blockOf(const std::string& text, bool marked = false) {
    LineBlock b;
    b.storage.resize(text.size() + LineBlock::kPadding);
    memcpy(b.storage.data(), text.data(), text.size());
    memset(b.storage.data() + text.size(), 0, LineBlock::kPadding);
    b.text = b.storage.data();
    if (marked) {
        EXPECT_EQ(markText(b.text, 0, text.size(), b), text.size());
    } else {
        for (size_t i = 0; i < text.size(); ++i)
            if (text[i] == '\n') b.ends.push_back(i);
    }
    b.readable_end = b.text + text.size() + LineBlock::kPadding;
    return b;
}

struct Outcome {
    MappingSummary sum;
    ReadTotals totals;
    EventTable table;
    std::vector<EventReads> reads;  // per event
    JunctionEvidence evidence;
};

// The read loop one line pair at a time, as it reads without chunks or batches.
Outcome literalLoop(const EventTable& table0, const Pairs& p, int read_size, size_t frag_size) {
    Outcome o;
    o.table = table0;
    o.reads.resize(o.table.events.size());
    o.evidence = makeJunctionEvidence(o.table, read_size);
    const LineBlock b1 = blockOf(p.end[0]), b2 = blockOf(p.end[1]);
    HitMap h[2];
    ReadPair pair;
    for (HitMap& m : h) m.keep_form_hits = true;
    for (size_t i = 0; i < p.n; ++i) {
        ++o.sum.iterations;
        const std::string_view lines[2] = {b1.line(i), b2.line(i)};
        for (int e = 0; e < 2; ++e) {
            clearHits(h[e]);
            const std::string line(lines[e]);  // a buffer of exactly the line, nothing readable past it
            const ReadInfo r = classifyLine(line);
            if (!r.valid) continue;
            ++o.sum.usable;
            if (!scanLine(r, h[e], o.table)) ++o.sum.unreadable;
            if (!h[e].hits.empty()) ++o.sum.naming_events;
            if (!h[e].unknown.empty()) tallyUnknown(o.sum.unknown, h[e]);
            if (o.sum.lengths.lines < ReadLengths::kLines) sampleReadLength(o.sum.lengths, lines[e]);
            // The views into the copy go with it: the names are counted by now.
            h[e].unknown.clear();
        }
        const std::string_view n1 = mateName(lines[0]), n2 = mateName(lines[1]);
        if (n1 != n2 && !n1.empty() && !n2.empty() && o.sum.mates_differ++ == 0) {
            o.sum.first_differing_line = i + 1;
            o.sum.first_name1 = std::string(nameField(lines[0]));
            o.sum.first_name2 = std::string(nameField(lines[1]));
        }
        addEvidence(o.evidence, h[0], h[1], o.table);
        makeReadPair(pair, h[0], h[1], read_size);
        assignReadPair(pair, o.table, o.reads, read_size, frag_size, o.totals);
    }
    return o;
}

// The same line pairs in chunks of the given sizes (cycled), each scanned by the next of three
// works, as threads would, and merged in order.
Outcome chunkedLoop(const EventTable& table0, const Pairs& p, int read_size, size_t frag_size,
                    const std::vector<size_t>& sizes, bool marked = true) {
    Outcome o;
    o.table = table0;
    o.reads = makeEventReads(o.table.events.size());
    o.evidence = makeJunctionEvidence(o.table, read_size);
    const ScanSettings s{&o.table, read_size, frag_size, &o.evidence};
    std::vector<ScanWork> works;
    for (int w = 0; w < 3; ++w) works.push_back(makeScanWork(s));
    const LineBlock b1 = blockOf(p.end[0], marked), b2 = blockOf(p.end[1], marked);
    EXPECT_EQ(b1.marked(), marked);
    bool sample = true;
    ChunkResult c;
    size_t k = 0;
    for (size_t at = 0; at < p.n; ++k) {
        const size_t n = std::min(sizes[k % sizes.size()], p.n - at);
        clearChunk(c);
        c.first_line = at;
        scanChunk(s, b1, at, b2, at, n, sample, works[k % works.size()], c);
        sample = mergeChunk(c, o.sum, o.totals, o.reads, &o.evidence) && sample;
        at += n;
    }
    for (ScanWork& w : works) handOn(w, o.reads, &o.evidence);
    return o;
}

void expectSame(const Outcome& a, const Outcome& b) {
    EXPECT_EQ(a.sum.iterations, b.sum.iterations);
    EXPECT_EQ(a.sum.usable, b.sum.usable);
    EXPECT_EQ(a.sum.unreadable, b.sum.unreadable);
    EXPECT_EQ(a.sum.naming_events, b.sum.naming_events);
    EXPECT_EQ(a.sum.mates_differ, b.sum.mates_differ);
    EXPECT_EQ(a.sum.first_differing_line, b.sum.first_differing_line);
    EXPECT_EQ(a.sum.first_name1, b.sum.first_name1);
    EXPECT_EQ(a.sum.first_name2, b.sum.first_name2);
    EXPECT_EQ(a.sum.unknown.hits, b.sum.unknown.hits);
    EXPECT_EQ(a.sum.unknown.names, b.sum.unknown.names);
    EXPECT_EQ(a.sum.unknown.first, b.sum.unknown.first);
    EXPECT_EQ(a.sum.lengths.lines, b.sum.lengths.lines);
    EXPECT_EQ(a.sum.lengths.count, b.sum.lengths.count);
    EXPECT_EQ(a.totals.single, b.totals.single);
    EXPECT_EQ(a.totals.pair, b.totals.pair);
    EXPECT_EQ(a.totals.longer_than_form, b.totals.longer_than_form);
    ASSERT_EQ(a.table.events.size(), b.table.events.size());
    ASSERT_EQ(a.reads.size(), a.table.events.size());
    ASSERT_EQ(b.reads.size(), b.table.events.size());
    for (size_t e = 0; e < a.table.events.size(); ++e) {
        const EventReads &x = a.reads[e], &y = b.reads[e];
        SCOPED_TRACE(a.table.events[e].name);
        const int64_t cx[] = {x.exon1_num, x.exon2_num, x.exon3_num, x.junc12_num, x.junc23_num,
                              x.junc13_num, x.long_only_num, x.short_only_num, x.both_num, x.read_num};
        const int64_t cy[] = {y.exon1_num, y.exon2_num, y.exon3_num, y.junc12_num, y.junc23_num,
                              y.junc13_num, y.long_only_num, y.short_only_num, y.both_num, y.read_num};
        EXPECT_EQ(std::vector<int64_t>(cx, cx + 10), std::vector<int64_t>(cy, cy + 10));
        ASSERT_EQ(x.pairs.size(), y.pairs.size());
        for (size_t i = 0; i < x.pairs.size(); ++i)  // in file order
            EXPECT_TRUE(x.pairs[i].frag[0] == y.pairs[i].frag[0] && x.pairs[i].frag[1] == y.pairs[i].frag[1]) << i;
    }
    EXPECT_EQ(a.evidence.read_lengths, b.evidence.read_lengths);
    ASSERT_EQ(a.evidence.fitting.size(), b.evidence.fitting.size());
    for (size_t j = 0; j < a.evidence.fitting.size(); ++j) EXPECT_EQ(a.evidence.fitting[j].pairs, b.evidence.fitting[j].pairs) << j;
    EXPECT_EQ(a.evidence.crossings.size(), b.evidence.crossings.size());
    for (const KeyCounts::Slot& slot : a.evidence.crossings.slots) {
        if (!slot.key) continue;
        EXPECT_EQ(b.evidence.crossings.count(slot.key), slot.count) << slot.key;
    }
}

}  // namespace

TEST(ChunkMerge, AnyCutGivesTheLoopOverSinglePairs) {
    // More usable lines than the sample of read lengths takes, so that it fills in a chunk.
    const EventTable table = chunkTable();
    const Pairs p = chunkLines(table, 6000, 17);
    const Outcome want = literalLoop(table, p, 36, 400);
    ASSERT_GT(want.sum.usable, ReadLengths::kLines);
    ASSERT_GT(want.sum.unknown.names.size(), 3u);
    ASSERT_GT(want.sum.mates_differ, 1u);
    ASSERT_GT(want.sum.unreadable, 0u);
    ASSERT_GT(want.totals.pair, 0);
    ASSERT_GT(want.evidence.crossings.size(), 0u);
    const std::vector<std::vector<size_t>> cuts = {{6000}, {1}, {2, 3}, {7}, {63, 64, 65}, {1000, 1}, {4999, 1000}};
    for (const std::vector<size_t>& sizes : cuts) {
        SCOPED_TRACE("chunks of " + std::to_string(sizes[0]) + (sizes.size() > 1 ? ", " + std::to_string(sizes[1]) : ""));
        expectSame(chunkedLoop(table, p, 36, 400, sizes), want);
        // The fields found by searching the lines, in blocks without marks.
        expectSame(chunkedLoop(table, p, 36, 400, sizes, false), want);
    }
}

TEST(ChunkMerge, TheFirstOfAnythingComesFromTheEarliestChunk) {
    // Chunks of one line pair each: the first three unknown names are those met first in file
    // order (U_A in pair 2, U_B in pair 3, U_C in pair 5), whatever each chunk names again, and
    // the first pair of mates that differ is pair 3 of two.
    const EventTable table = chunkTable();
    const std::string ev = table.events[5].name;
    Pairs p;
    const std::vector<std::pair<std::string, std::string>> hits = {
        {"t/" + ev + "[L]:5F0", "t/" + ev + "[L]:40R0"},
        {"t/U_A[L]:5F0", "t/" + ev + "[S]:9R0"},
        {"t/U_A[S]:7F0,t/U_B[L]:5F0", "t/U_A[L]:1R0"},
        {"t/U_B[S]:5F0", "t/U_A[L]:3R0"},
        {"t/U_C[L]:5F0,t/U_D[L]:1F0", "t/U_B[L]:2R0"},
    };
    for (size_t i = 0; i < hits.size(); ++i) {
        const std::string seq(36, 'A');
        p.end[0] += "p" + std::to_string(i) + "/1\t" + seq + "\t1\t" + hits[i].first + "\n";
        p.end[1] += (i == 2 || i == 4 ? "x" : "p") + std::to_string(i) + "/2\t" + seq + "\t1\t" + hits[i].second + "\n";
    }
    p.n = hits.size();
    const Outcome o = chunkedLoop(table, p, 36, 400, {1});
    EXPECT_EQ(o.sum.unknown.first, (std::vector<std::string>{"U_A", "U_B", "U_C"}));
    EXPECT_EQ(o.sum.unknown.hits, 9u);
    EXPECT_EQ(o.sum.unknown.names.size(), 4u);
    EXPECT_EQ(o.sum.mates_differ, 2u);
    EXPECT_EQ(o.sum.first_differing_line, 3u);
    EXPECT_EQ(o.sum.first_name1, "p2/1");
    EXPECT_EQ(o.sum.first_name2, "x2/2");
    expectSame(o, literalLoop(table, p, 36, 400));
}

TEST(ChunkMerge, EveryReadSizeCountsAsTheLoopOverSinglePairs) {
    // Where a read end falls (an exon, a junction, the exon it starts in) and the fragment
    // lengths kept depend on the read size: from one base to ends longer than the middle exons,
    // some fragments then past the table or longer than their form.
    const EventTable table = chunkTable();
    const Pairs p = chunkLines(table, 3000, 23);
    for (int read_size : {1, 2, 20, 57, 151, 400}) {
        SCOPED_TRACE("read size " + std::to_string(read_size));
        const Outcome want = literalLoop(table, p, read_size, 300);
        ASSERT_GT(want.totals.pair, 0);
        expectSame(chunkedLoop(table, p, read_size, 300, {64, 7, 1000}), want);
    }
}
