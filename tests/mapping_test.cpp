// Mapping lines: which are usable, the hits of a hit list, and the pairing of two ends.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "mapping.h"
#include "reference_loop.h"
#include "test_util.h"

using namespace quillon;

namespace {

EventTable smallTable() {
    EventTable t;
    for (const char* name : {"E1", "E2", "E10"}) {
        TXdb_entry e;
        e.name = name;
        t.events.push_back(e);
    }
    indexEvents(t);
    return t;
}

using Positions = std::map<std::string, std::pair<int, int>>;

Positions scanned(const EventTable& t, const std::string& line, bool* readable = nullptr) {
    HitMap m;
    ReadInfo r = classifyLine(line);
    EXPECT_TRUE(r.valid) << line;
    bool ok = scanLine(r, m, t);
    if (readable) *readable = ok;
    Positions p;
    for (const Hit& h : m.hits) p[t.events[h.event].name] = {h.pos[0], h.pos[1]};
    return p;
}

}  // namespace

TEST(ClassifyLine, LastTwoCharactersDecide) {
    struct Case {
        const char* line;
        bool valid;
    } cases[] = {
        {"r1\tACGT\tNM", false}, {"r1\tACGT\t1:0:0\tref/E1[L]:5xyMT", false}, {"NM", false},
        {"r1\tACGT\tnm", true},  {"r1\tACGT\tNMx", true},                      {"M", false},
        {"", false},             {"ab", true},
    };
    for (const Case& c : cases) EXPECT_EQ(classifyLine(c.line).valid, c.valid) << c.line;
}

TEST(ReadInfoScan, HitListsGivePositionsPerForm) {
    EventTable t = smallTable();
    struct Case {
        const char* list;
        Positions expected;
    } cases[] = {
        {"ref/E1[L]:100xy,ref/E1[S]:40xy", {{"E1", {100, 40}}}},
        {"ref/E1[S]:40xy,ref/E1[L]:100xy", {{"E1", {100, 40}}}},
        {"ref/E1[L]:100xy,ref/E1[L]:300xy", {{"E1", {300, -1}}}},  // a later hit overwrites
        {"ref/E1[L]:100xy,ref/E1[L]:zzzxy", {{"E1", {100, -1}}}},  // ... unless unreadable
        {"ref/E1[X]:7xy", {{"E1", {-1, 7}}}},                       // any letter but L is short
        {"ref/E1[:7xy", {{"E1", {-1, 7}}}},                         // so is none
        {"ref/E1[L]:100", {{"E1", {100, -1}}}},                     // last hit, nothing after
        {"ref/E1[L]:12F0", {{"E1", {12, -1}}}},
        {"ref/E1[L]:1234,ref/E2[L]:5xy", {{"E1", {12, -1}}, {"E2", {5, -1}}}},  // two dropped
        {"ref/E10[L]:3xy,ref/ZZ[L]:4xy,x/E2[LONG]:8xy", {{"E10", {3, -1}}, {"E2", {8, -1}}}},
        {"ref/E1[L]:2147483647xy", {{"E1", {2147483647, -1}}}},
        {"ref/E1[L]:007xy", {{"E1", {7, -1}}}},
        {"a/b/E1[L]:5xy", {}},                                      // NAME starts at the first "/"
        // "/" and "[" further than sixteen bytes on
        {"a_rather_long_prefix_of_a_reference/E2[L]:5xy,ref/E1[S]:6xy", {{"E2", {5, -1}}, {"E1", {-1, 6}}}},
        {"x/a_name_longer_than_sixteen[L]:3xy,ref/E10[L]:5xy", {{"E10", {5, -1}}}},
        {"ref/E1[L]:5xy,ref/E2_and_then_no_bracket_at_all", {{"E1", {5, -1}}}},
        {"no hits here", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        std::string line = std::string("r1\tACGT\t1:0:0\t") + c.list + "\tmore";
        EXPECT_EQ(scanned(t, line), c.expected) << c.list;
    }
}

TEST(ReadInfoScan, HitListIsTheFourthNonEmptyField) {
    EventTable t = smallTable();
    EXPECT_EQ(scanned(t, "r1\t\tx\ty\tref/E1[L]:5xy"), (Positions{{"E1", {5, -1}}}));
    EXPECT_EQ(scanned(t, "\t\tr1\tx\ty\tref/E1[L]:5xy\t\t"), (Positions{{"E1", {5, -1}}}));
}

TEST(ReadInfoScan, UnreadableHitListsKeepTheHitsBefore) {
    EventTable t = smallTable();
    struct Case {
        const char* line;
        Positions expected;
    } cases[] = {
        {"r1\tx\tref/E1[L]:5xy", {}},                                           // three fields
        {"r1\tx\ty\tref/E1[L]:5xy,ref/E2", {{"E1", {5, -1}}}},                  // no "["
        {"r1\tx\ty\tref/E1[L]:5xy,ref/E2[L]5", {{"E1", {5, -1}}}},              // no ":"
        {"r1\tx\ty\tref/E2[L]x,ref/E1[L]:5xy", {{"E2", {5, -1}}}},              // ":" of the next hit
        // A position is a whole number from 1 in digits only, and then two characters (or none
        // at the end of the list): anything else ends the scan at that hit.
        {"r1\tx\ty\tref/E1[L]:abcxy", {}},
        {"r1\tx\ty\tref/E2[S]:6xy,ref/E1[L]:zzzxy", {{"E2", {-1, 6}}}},
        {"r1\tx\ty\tref/E1[L]:5,ref/E2[S]:6xy", {}},                         // too short to drop two
        {"r1\tx\ty\tref/E2[L]:4xy,ref/E10[L]:-3xy", {{"E2", {4, -1}}}},
        {"r1\tx\ty\tref/E1[L]:+8xy", {}},
        {"r1\tx\ty\tref/E1[L]: 9xy", {}},
        {"r1\tx\ty\tref/E1[L]:0xy", {}},
        {"r1\tx\ty\tref/E1[L]:0F0,ref/E2[L]:5F0", {}},
        {"r1\tx\ty\tref/E1[L]:5.5xy,ref/E2[L]:5F0", {}},
        {"r1\tx\ty\tref/E1[L]:1e3xy", {}},
        {"r1\tx\ty\tref/E1[L]:99999999999xy", {}},                          // past any position
        {"r1\tx\ty\tref/E1[L]:2147483648xy", {}},
        {"r1\tx\ty\tref/E2[L]:4xy,ref/E1[L]:12F", {{"E2", {4, -1}}}},       // one character after the last
        {"r1\tx\ty\tref/E2[L]:4xy,ref/E1[L]:12F0x", {{"E2", {4, -1}}}},     // three
    };
    for (const Case& c : cases) {
        bool readable = true;
        Positions p = scanned(t, c.line, &readable);
        EXPECT_EQ(p, c.expected) << c.line;
        if (std::string(c.line).find("ref/E2[L]x,") == std::string::npos) {
            EXPECT_FALSE(readable) << c.line;
        }
    }
}

TEST(ReadInfoScan, ManyHitsOfOneLine) {
    // Past a handful of hits the map switches to a hash index; the result must not change.
    EventTable t;
    std::string list;
    for (int i = 0; i < 100; ++i) {
        TXdb_entry e;
        e.name = "E" + std::to_string(i);
        t.events.push_back(e);
        list += (i ? "," : "") + std::string("r/E") + std::to_string(i) + "[L]:" + std::to_string(i + 1) + "xy";
    }
    for (int i = 99; i >= 0; i -= 3) list += ",r/E" + std::to_string(i) + "[S]:" + std::to_string(1000 + i) + "xy";
    indexEvents(t);
    Positions p = scanned(t, "r\ts\tm\t" + list);
    ASSERT_EQ(p.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(p["E" + std::to_string(i)], std::make_pair(i + 1, (99 - i) % 3 == 0 ? 1000 + i : -1)) << i;
}

namespace {

// Everything a scan gives of a line, to compare two scans.
std::string scanTrace(const EventTable& t, std::string_view line, const char* readable) {
    HitMap m;
    m.keep_form_hits = true;
    clearHits(m);
    ReadInfo r = classifyLine(line);
    if (!r.valid) return "not usable";
    r.readable = readable;
    parseHits(r, m, t);
    resolveHits(m, t);
    std::string out = (m.unreadable ? "unreadable" : "read") + std::string(" len ") + std::to_string(m.read_len);
    for (const Hit& h : m.hits) out += " " + t.events[h.event].name + ":" + std::to_string(h.pos[0]) + "/" + std::to_string(h.pos[1]);
    for (const RawHit& h : m.raw)
        if (h.event >= 0) out += " f" + std::to_string(h.form) + "e" + std::to_string(h.edit) + "p" + std::to_string(h.pos);
    for (std::string_view name : m.unknown) out += " ?" + std::string(name);
    return out;
}

}  // namespace

TEST(ReadInfoScan, ReadingAheadChangesNothing) {
    // The scan reads sixteen bytes at a time, and the first fields 64 at once, where the memory
    // after the line may be read: what lies there never counts, wherever the fields and hits end
    // relative to those steps. Each line is scanned with bytes that look like separators after
    // it, and again with a tab before it and nothing readable past its end, which takes the
    // general way.
    EventTable t = smallTable();
    const char* lists[] = {
        "ref/E1[L]:100F1,ref/E1[S]:40R2",
        "ref/E1[S]:40xy,ref/E10[L]:7",
        "a_rather_long_prefix_of_a_reference/E2[L]:123456789F3,ref/E1[L]:5",
        "ref/E1[L]:5xy,ref/E2",
        "ref/E1[L]:5xy,ref/E2[L]5",
        "ref/E2[L]x,ref/E1[L]:5xy",
        "ref/ZZ[L]:4xy,x/E2[LONG]:+8xy",
        "ref/E1",
        "no hits here",
    };
    const std::string seqs[] = {"", "ACGT", std::string(36, 'A'), std::string(58, 'C'), "N*"};
    const std::string junk(64, '\t');
    int lines = 0;
    for (const char* list : lists)
        for (const std::string& seq : seqs)
            for (int seps = 0; seps < 4; ++seps)
                for (const char* name : {"r1/1", "read_with_a_long_name_1"}) {
                    const char* sep1 = seps & 1 ? "\t\t" : "\t";
                    const char* sep2 = seps & 2 ? "\t\t" : "\t";
                    std::string line = std::string(name) + "\t" + seq + sep1 + "1:0:0" + sep2 + list;
                    if (seq.empty()) line = std::string(name) + sep1 + "1:0:0" + sep2 + list;
                    for (size_t cut = line.size(); cut >= 2; --cut) {  // a line of one byte is not usable
                        std::string padded = line.substr(0, cut) + junk;
                        for (char c : {'/', '[', ',', ':'}) padded[cut + 3 + (c % 7)] = c;
                        const std::string plain = "\t" + line.substr(0, cut);
                        EXPECT_EQ(scanTrace(t, std::string_view(padded.data(), cut), padded.data() + padded.size()),
                                  scanTrace(t, plain, plain.data() + plain.size()))
                            << line.substr(0, cut);
                        ++lines;
                    }
                }
    EXPECT_GT(lines, 10000);
}

TEST(ReadInfoScan, ReadingAheadChangesNothingOnMutatedLines) {
    // Lines made of the pieces of hit lists, well formed, odd and broken, then bytes changed,
    // dropped, added and the line cut: scanned with random separators, digits and blanks
    // readable after the line (the sixteen-byte searches), the scan gives what it gives on a
    // buffer of exactly the line (the searches byte by byte near its end).
    EventTable t = smallTable();
    std::mt19937 rng(2207);
    auto pick = [&rng](size_t n) { return size_t(rng() % n); };
    const char* prefixes[] = {"ref", "txdb", "a/b", "", "x:y", "p,q", "a[b"};
    const char* names[] = {"E1", "E2", "E10", "ZZ", "E1/E2", "E,1", "", "E:1", "a_name_longer_than_sixteen"};
    const char* forms[] = {"[L]:", "[S]:", "[LONG]:", "[:", "[L]", "[]:", "[L]::", ":", "[S]x:"};
    const char* tails[] = {"F0", "R9", "xy", "", "F", "F0x", "F12", "R", ":,", "x"};
    const std::string alphabet = "/[]:,\t0123456789FRLSxyE \r-+.";
    auto digits = [&](size_t n) {
        std::string d;
        for (size_t i = 0; i < n; ++i) d += char('0' + pick(10));
        return d;
    };
    const std::string seqs[] = {"ACGTACGTACGTACGTACGTACGTACGTACGTACGT", "", "*", "ACGT"};
    std::map<std::string, int> outcomes;  // how the lines read: both ways are met, with hits and without
    for (int n = 0; n < 60000; ++n) {
        std::string list;
        const size_t hits = 1 + pick(5);
        for (size_t h = 0; h < hits; ++h) {
            if (h) list += pick(20) ? "," : pick(2) ? ",," : "";
            list += std::string(prefixes[pick(7) ? 0 : pick(7)]) + "/" + names[pick(9)] + forms[pick(3) ? pick(2) : pick(9)];
            switch (pick(12)) {
                case 0: list += "0"; break;
                case 1: list += "-3"; break;
                case 2: list += "+8"; break;
                case 3: list += " 9"; break;
                case 4: list += pick(2) ? "2147483647" : "2147483648"; break;
                case 5: list += "5.5"; break;
                case 6: list += digits(1 + pick(18)); break;
                default: list += digits(1 + pick(4));
            }
            list += tails[pick(3) ? pick(2) : pick(10)];
        }
        std::string line = "r" + std::to_string(n) + "/1" + (pick(10) ? "\t" : "\t\t") + seqs[pick(4)] + "\t1:0:0\t" + list;
        if (pick(20) == 0) line += "\textra";
        const size_t changes = pick(3) ? 0 : 1 + pick(3);
        for (size_t c = 0; c < changes && !line.empty(); ++c) {
            const size_t at = pick(line.size());
            switch (pick(4)) {
                case 0: line[at] = alphabet[pick(alphabet.size())]; break;
                case 1: line.erase(at, 1); break;
                case 2: line.insert(line.begin() + long(at), alphabet[pick(alphabet.size())]); break;
                default: line.resize(at);
            }
        }
        const std::string exact = line;  // nothing readable past its end
        const std::string want = scanTrace(t, exact, exact.data() + exact.size());
        ++outcomes[want.substr(0, want.find(' '))];
        if (want.find(" E") != std::string::npos) ++outcomes["with hits"];
        std::string padded = line;
        for (int i = 0; i < 64; ++i) padded += alphabet[pick(alphabet.size())];
        EXPECT_EQ(scanTrace(t, std::string_view(padded.data(), line.size()), padded.data() + padded.size()), want) << line;
    }
    for (const char* way : {"read", "unreadable", "with hits"}) EXPECT_GT(outcomes[way], 3000) << way;
}

namespace {

HitMap hits(std::initializer_list<Hit> list) {
    HitMap m;
    for (const Hit& h : list) hitFor(m, h.event) = h;
    return m;
}

std::map<uint32_t, ReadPairInfo> paired(const HitMap& end1, const HitMap& end2) {
    ReadPair rp;
    makeReadPair(rp, end1, end2, 36);
    std::map<uint32_t, ReadPairInfo> out;
    for (const PairEntry& e : rp.table) EXPECT_TRUE(out.emplace(e.event, e.info).second) << "event twice";
    return out;
}

void expectInfo(const ReadPairInfo& got, bool paired, std::array<int, 2> hit, std::array<int64_t, 2> frag,
                std::array<int64_t, 4> pos) {
    EXPECT_EQ(got.paired, paired);
    EXPECT_EQ((std::array<int, 2>{got.form_hit[0], got.form_hit[1]}), hit);
    EXPECT_EQ((std::array<int64_t, 2>{got.frag_len[0], got.frag_len[1]}), frag);
    EXPECT_EQ((std::array<int64_t, 4>{got.pos[0], got.pos[1], got.pos[2], got.pos[3]}), pos);
}

}  // namespace

TEST(MakeReadPair, TheFourCases) {
    const uint32_t E = 0;
    struct Case {
        HitMap end1, end2;
        bool paired;
        std::array<int, 2> hit;
        std::array<int64_t, 2> frag;
        std::array<int64_t, 4> pos;
    } cases[] = {
        {hits({{E, {10, 5}}}), hits({{E, {40, 35}}}), true, {1, 1}, {66, 66}, {10, 40, 5, 35}},
        {hits({{E, {40, -1}}}), hits({{E, {10, -1}}}), true, {1, 0}, {66, 0}, {40, 10, -1, -1}},
        {hits({{E, {10, 5}}}), hits({{E, {30, -1}}}), true, {1, 0}, {56, 0}, {10, 30, -1, -1}},
        {hits({{E, {-1, 5}}}), hits({{E, {7, 25}}}), true, {0, 1}, {0, 56}, {-1, -1, 5, 25}},
        {hits({{E, {10, -1}}}), hits({{E, {-1, 20}}}), false, {0, 0}, {0, 0}, {-1, -1, -1, -1}},
        {hits({{E, {10, 5}}}), hits({}), false, {1, 1}, {0, 0}, {10, -1, 5, -1}},
        {hits({}), hits({{E, {-1, 7}}}), false, {0, 1}, {0, 0}, {-1, -1, -1, 7}},
        {hits({{E, {-1, -1}}}), hits({{E, {12, 4}}}), false, {0, 0}, {0, 0}, {-1, -1, -1, -1}},
        {hits({{E, {-1, -1}}}), hits({}), false, {0, 0}, {0, 0}, {-1, -1, -1, -1}},
        {hits({{E, {50, -1}}}), hits({{E, {50, -1}}}), true, {1, 0}, {36, 0}, {50, 50, -1, -1}},
        {hits({{E, {2147483647, -1}}}), hits({{E, {-2147483647, -1}}}), true, {1, 0}, {4294967330, 0},
         {2147483647, -2147483647, -1, -1}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n++);
        auto table = paired(c.end1, c.end2);
        ASSERT_EQ(table.size(), 1u);
        expectInfo(table[E], c.paired, c.hit, c.frag, c.pos);
    }
    EXPECT_TRUE(paired(hits({}), hits({})).empty());
}

TEST(MakeReadPair, EndsOnDifferentEventsGiveOnePlacementEach) {
    auto table = paired(hits({{0, {10, -1}}}), hits({{1, {-1, 20}}}));
    ASSERT_EQ(table.size(), 2u);
    expectInfo(table[0], false, {1, 0}, {0, 0}, {10, -1, -1, -1});
    expectInfo(table[1], false, {0, 1}, {0, 0}, {-1, -1, -1, 20});
}

TEST(MateName, FirstFieldLessBlankAndMateSuffix) {
    struct Case {
        const char* line;
        const char* name;
    } cases[] = {
        {"r1/1\tACGT\tNM", "r1"},       {"r1/2\tACGT\tNM", "r1"},         {"r1\tACGT", "r1"},
        {"r1 1:N:0:1\tACGT", "r1"},      {"r1/1 extra\tACGT", "r1"},       {"\t\tr1/2\tx", "r1"},
        {"r1/3\tACGT", "r1/3"},          {"r1/12\tACGT", "r1/12"},         {"/1\tx", ""},
        {"", ""},                        {"r1", "r1"},                       {"r1/", "r1/"},
    };
    for (const Case& c : cases) EXPECT_EQ(mateName(c.line), c.name) << c.line;
}

TEST(ReadLengths, SequenceOfTheSecondFieldAndTheUsualLength) {
    EXPECT_EQ(sequenceLength("r1\tACGTN\t1\tref/E1[L]:5xy"), 5);
    EXPECT_EQ(sequenceLength("r1\t\tacgt\tNM"), 4);  // a run of tabs is one separator
    EXPECT_EQ(sequenceLength("r1\t*\t0\tNM"), -1);   // no sequence
    EXPECT_EQ(sequenceLength("r1\tAC-GT\tNM"), -1);
    EXPECT_EQ(sequenceLength("r1\t36\tNM"), -1);
    EXPECT_EQ(sequenceLength("r1"), -1);
    ReadLengths sample;
    for (const char* line : {"a\tAAAA\tx", "a\tAAA\tx", "a\tAAAA\tx", "a\tAAA\tx", "a\t*\tx", "a\tAA\tx"})
        sampleReadLength(sample, line);
    uint64_t lines = 0;
    EXPECT_EQ(usualLength(sample, &lines), 3);  // a tie goes to the shorter length
    EXPECT_EQ(lines, 2u);
    EXPECT_EQ(sample.lines, 6u);
    EXPECT_EQ(usualLength(ReadLengths{}), -1);
}

TEST(UnknownNames, EveryHitCountedEachNameOnce) {
    EventTable t = smallTable();
    UnknownNames tally;
    for (const char* line : {"r\tA\t1\tref/X1[L]:5xy,ref/X1[S]:5xy,ref/E1[L]:5xy,ref/X2[L]:1xy",
                             "r\tA\t1\tref/X2[S]:5xy,ref/E10[S]:2xy,ref/E[L]:3xy,ref/X1[L]:9xy,ref/X9[L]:9xy"}) {
        HitMap m;
        ReadInfo r = classifyLine(line);
        scanLine(r, m, t);
        tallyUnknown(tally, m);
    }
    EXPECT_EQ(tally.hits, 7u);
    EXPECT_EQ(tally.names.size(), 4u);  // X1, X2, E, X9
    EXPECT_EQ(tally.first, (std::vector<std::string>{"X1", "X2", "E"}));
}

// A sequence field gives the read's length when it holds letters only (either case) and -1
// otherwise: every byte value but the field separators, at every place of sequences on either
// side of the sixteen bytes the scan tests at once.
TEST(ReadInfoScan, SequenceLengthOfLettersOnly) {
    const EventTable t = smallTable();
    auto lengthOf = [&](const std::string& seq) {
        HitMap m;
        m.keep_form_hits = true;
        clearHits(m);
        const std::string line = "r\t" + seq + "\t1\tf/E1[L]:5F0";
        ReadInfo r = classifyLine(line);
        EXPECT_TRUE(r.valid);
        parseHits(r, m, t);
        return m.read_len;
    };
    EXPECT_EQ(lengthOf("ACGTacgtNn"), 10);
    EXPECT_EQ(lengthOf("ACGT-ACGT"), -1);
    EXPECT_EQ(lengthOf("*"), -1);
    for (size_t len : {1, 15, 16, 17, 31, 32, 33, 40}) {
        for (size_t at = 0; at < len; ++at) {
            for (int b = 1; b < 256; ++b) {
                if (b == '\t' || b == ' ' || b == '\n' || b == '\r') continue;
                std::string seq(len, at % 2 ? 'g' : 'T');
                seq[at] = char(b);
                const bool letter = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
                ASSERT_EQ(lengthOf(seq), letter ? int32_t(len) : -1) << "length " << len << ", byte " << b << " at " << at;
            }
        }
    }
}
