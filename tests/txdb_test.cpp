// The database loader: which lines it uses, how it splits and converts them, and its errors.
#include <gtest/gtest.h>

#include <algorithm>

#include "assign.h"
#include "test_util.h"
#include "txdb.h"

using namespace quillon;
using qtest::TempDir;

namespace {

const char* kLong = "chr1\t1000\t1680\tCA_1[L]\t0\t+\t1000\t1680\t0\t3\t100,50,80,\t0,300,600,\n";
const char* kShort = "chr1\t1000\t1680\tCA_1[S]\t0\t+\t1000\t1680\t0\t2\t100,80,\t0,600,\n";

EventTable load(const std::string& text) {
    TempDir dir;
    InputFile in;
    qtest::openText(in, dir, "db.bed", text, "database file");
    EventTable t;
    testing::internal::CaptureStdout();
    readTXdb(in, t);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Reading database file...\n");
    return t;
}

// Loads text expected to stop the run; returns the standard output and the failure message.
std::pair<std::string, std::string> loadFailing(const std::string& text) {
    TempDir dir;
    InputFile in;
    qtest::openText(in, dir, "db.bed", text, "database file");
    EventTable t;
    std::string msg = "(no failure)";
    testing::internal::CaptureStdout();
    try {
        readTXdb(in, t);
    } catch (const Failure& f) {
        msg = f.what();
    }
    return {testing::internal::GetCapturedStdout(), msg};
}

}  // namespace

TEST(ReadTXdb, LongFormLineGivesTheEventRecord) {
    EventTable t = load(std::string("# header\n") + kShort + kLong);
    ASSERT_EQ(t.events.size(), 1u);
    const TXdb_entry& e = t.events[0];
    EXPECT_EQ(e.name, "CA_1");
    EXPECT_EQ(e.chrom, "chr1");
    EXPECT_TRUE(e.is_long);
    EXPECT_EQ(e.start, 1000);
    EXPECT_EQ(e.end, 1680);
    EXPECT_EQ(e.strand, '+');
    EXPECT_EQ(e.block_sizes[0], 100);
    EXPECT_EQ(e.block_sizes[1], 50);
    EXPECT_EQ(e.block_sizes[2], 80);
    EXPECT_EQ(e.block_starts[1], 300);
    EXPECT_EQ(e.block_starts[2], 600);
    EXPECT_EQ(e.long_len, 230);
    EXPECT_EQ(e.short_len, 180);
    // What the read loop counts on the events starts empty, a record per event.
    const std::vector<EventReads> reads = makeEventReads(t.events.size());
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].read_num, 0);
    EXPECT_TRUE(reads[0].pairs.empty());
    EXPECT_EQ(findEvent(t, "CA_1"), 0);
    EXPECT_EQ(findEvent(t, "CA_"), -1);
}

TEST(ReadTXdb, SplittingAndConversions) {
    // A run of tabs is one separator; a list without its trailing comma and a CR LF line end are
    // read alike; "%d" takes leading blanks, a sign and stops at the first non-digit.
    EventTable t = load(
        "\tchr2\t\t 5x\t+99\tCS_2[L]\t0\t-\t\t0\t0\t0\t3\t10,20,30\t0,+14,38\r\n"
        "chr3\t1\t40\tIR_3[L]\t0\t+\t1\t2\t0\t3\t 7 ,8,9,\t0,10,20,\r\n");
    ASSERT_EQ(t.events.size(), 2u);
    const TXdb_entry& cs = t.events[0];
    EXPECT_EQ(cs.name, "CS_2");
    EXPECT_EQ(cs.chrom, "chr2");
    EXPECT_EQ(cs.start, 5);
    EXPECT_EQ(cs.end, 99);
    EXPECT_EQ(cs.strand, '-');
    EXPECT_EQ(cs.block_starts[1], 14);
    EXPECT_EQ(cs.long_len, 60);
    const TXdb_entry& ir = t.events[1];
    EXPECT_EQ(ir.block_sizes[0], 7);
    EXPECT_EQ(ir.block_starts[2], 20);
}

TEST(ReadTXdb, LineSelectionNamesAndOrder) {
    EventTable t = load(
        // "[L]" anywhere makes a line used; the name column loses its last three characters.
        "chr[L]\t1\t9\tAB\t0\t+\t1\t2\t0\t3\t1,1,1\t0,1,2\n"
        "chr1\t1\t9\tE10xyz\t0\t+\t1\t2\t0\t3\t1,1,1\t0,1,2\t[L]\n"
        "chr1\t1\t9\tE2[L]\t0\t+\t1\t2\t0\t3\t1,1,1\t0,1,2\n"
        "chr1\t1\t9\tE1[L]\t0\t+\t1\t2\t0\t3\t1,1,1\t0,1,2\n"
        // The first line of a name wins.
        "chrX\t1\t9\tE1[S]\t0\t-\t1\t2\t0\t3\t1,1,1\t0,1,2\t[L]\n"
        // Lines without the marker are not even split.
        "junk\n\nchr1\tE9[S]\n");
    std::vector<std::string> names;
    for (const TXdb_entry& e : t.events) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"AB", "E1", "E10", "E2"}));  // byte-wise order
    EXPECT_EQ(t.events[1].chrom, "chr1");
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(findEvent(t, names[i]), int32_t(i));
}

TEST(ReadTXdb, NamesSortedByTheirBytesWhateverTheirLength) {
    // Names that agree on their first 16 bytes and part later, names that are prefixes of
    // others, bytes above 127 (which compare as unsigned), and a long name given twice: the
    // first of its lines wins.
    const std::vector<std::string> given = {"CA_GENE_LONGNAME_2", "CA_GENE_LONGNAME_10", "CA_GENE_LONGNAME_1",
                                            "CA_GENE_LONGNAME", "CA_GENE_LONGNAM", "\xc3\xa9v", "Zed", "CA_GENE_LONGNAME_10",
                                            "CA_GENE_LONGNAME_1x"};
    std::string text;
    for (size_t i = 0; i < given.size(); ++i)
        text += "chr" + std::to_string(i) + "\t1\t9\t" + given[i] + "[L]\t0\t+\t1\t2\t0\t3\t1,1,1\t0,1,2\n";
    EventTable t = load(text);
    std::vector<std::string> want = given;
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    std::vector<std::string> names;
    for (const TXdb_entry& e : t.events) names.push_back(e.name);
    EXPECT_EQ(names, want);
    EXPECT_EQ(t.events[size_t(findEvent(t, "CA_GENE_LONGNAME_10"))].chrom, "chr1");
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(findEvent(t, names[i]), int32_t(i));
    EXPECT_EQ(findEvent(t, "CA_GENE_LONGNAME_3"), -1);
}

TEST(ReadTXdb, FileWithoutALongFormLineIsRefused) {
    // Another kind of file given as the database loads no event; a run of it would count nothing.
    struct Case {
        const char* text;
        const char* why;
    } cases[] = {
        {"", "it is empty"},
        {"chr1\t1000\t1680\tCA_1[S]\t0\t+\t1000\t1680\t0\t2\t100,80,\t0,600,\n", "its line holds no \"[L]\""},
        {"#fragment length probability\n0\n0.5\n0.5\n", "none of its lines holds \"[L]\""},
        {"CA_1[l]\tCA_1(L)\n[S]\n", "none of its lines holds \"[L]\""},
        {"CA_1[L\n[ L]\nL]\n[\n[[\n[L", "none of its lines holds \"[L]\""},  // near misses, at line ends too
    };
    for (const Case& c : cases) {
        TempDir dir;
        InputFile in;
        qtest::openText(in, dir, "db.bed", c.text, "database file");
        EventTable t;
        try {
            readTXdb(in, t);
            ADD_FAILURE() << "loaded " << c.text;
        } catch (const Failure& f) {
            EXPECT_EQ(std::string(f.what()), "database file '" + (dir / "db.bed") + "' holds no long-form line (" + c.why +
                                                 "); is it an event database?");
        }
    }
}

TEST(ReadTXdb, MissingColumnsGiveTheirCodes) {
    // Columns 5 and 7 to 10 are not needed: a line cut short shows at the next needed column.
    const std::string cols[] = {"c[L]", "1", "2", "N[L]", "0", "+", "1", "2", "0", "3", "1,1,1", "0,1,2"};
    const char* expected[] = {"", "error2", "error3", "error4", "error5", "error5", "error6",
                              "error6", "error6", "error6", "error6", "error7"};
    for (int n = 1; n < 12; ++n) {
        std::string line = cols[0];
        for (int i = 1; i < n; ++i) line += "\t" + cols[i];
        auto [out, msg] = loadFailing(std::string(kLong) + line + "\n");
        SCOPED_TRACE(line);
        EXPECT_EQ(out, std::string("Reading database file...\n") + expected[n] + "\n");
        EXPECT_NE(msg.find("line 2: long-form line has no column"), std::string::npos) << msg;
    }
}

TEST(ReadTXdb, BadNumbersAndBlockListsStopTheRun) {
    struct Case {
        const char* line;
        const char* message;
    } cases[] = {
        {"c\tx1\t2\tN[L]\t0\t+\t1\t2\t0\t3\t1,1,1\t0,1,2", "line 1, column 2 (start): 'x1' is not a number"},
        {"c\t1\t-\tN[L]\t0\t+\t1\t2\t0\t3\t1,1,1\t0,1,2", "line 1, column 3 (end): '-' is not a number"},
        {"c\t1\t2\tN[L]\t0\t+\t1\t2\t0\t3\t1,,1\t0,1,2", "column 11 (block sizes): '' is not a number"},
        {"c\t1\t2\tN[L]\t0\t+\t1\t2\t0\t3\t1,1\t0,1,2", "column 11 (block sizes): 2 blocks where three are needed"},
        {"c\t1\t2\tN[L]\t0\t+\t1\t2\t0\t3\t1,1,1\t0,1,2,3", "column 12 (block starts): more than three blocks"},
        {"c\t1\t2\tN[L]\t0\t+\t1\t2\t0\t3\t1,1,1\t,", "column 12 (block starts): '' is not a number"},
        {"c\t3000000000\t2\tN[L]\t0\t+\t1\t2\t0\t3\t1,1,1\t0,1,2", "column 2 (start): '3000000000' is out of range"},
        // Numbers that read but give no place on the genome.
        {"c\t-5\t20\tN[L]\t0\t+\t1\t2\t0\t3\t1,1,1\t0,2,4", "line 1, column 2 (start): -5 is negative"},
        {"c\t1\t20\tN[L]\t0\t*\t1\t2\t0\t3\t1,1,1\t0,2,4", "line 1, column 6 (strand): '*' is not + or -"},
        {"c\t1\t20\tN[L]\t0\t.\t1\t2\t0\t3\t1,1,1\t0,2,4", "line 1, column 6 (strand): '.' is not + or -"},
        {"c\t1\t20\tN[L]\t0\t+\t1\t2\t0\t3\t1,-1,1\t0,2,4", "line 1, column 11 (block sizes): block 2 has the size -1"},
        {"c\t1\t20\tN[L]\t0\t+\t1\t2\t0\t3\t1,1,1\t-1,2,4",
         "line 1, column 12 (block starts): block 1 starts at -1, before the line's start"},
        {"c\t1\t20\tN[L]\t0\t+\t1\t2\t0\t3\t5,1,1\t0,2,6",
         "line 1, column 12 (block starts): block 2 starts at 2, before block 1 ends at 5; blocks go in order without overlap"},
        {"c\t1\t20\tN[L]\t0\t+\t1\t2\t0\t3\t1,1,1\t0,8,4",
         "line 1, column 12 (block starts): block 3 starts at 4, before block 2 ends at 9; blocks go in order without overlap"},
        {"c\t1\t20\tN[L]\t0\t+\t1\t2\t0\t3\t1,1,5\t0,2,15",
         "line 1, column 12 (block starts): block 3 ends at 20, past the line's end at 19 (column 3 less column 2)"},
    };
    for (const Case& c : cases) {
        auto [out, msg] = loadFailing(std::string(c.line) + "\n");
        EXPECT_EQ(out, "Reading database file...\n") << c.line;
        EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
        EXPECT_EQ(msg.rfind("database file '", 0), 0u) << msg;
    }
}

TEST(EventReads, CopiesOwnTheirPairs) {
    EventReads a;
    a.pairs.push_back(KeptPair{{40, kNotOnForm}});
    EventReads b = a;
    b.pairs.push_back(KeptPair{{kNotOnForm, 50}});
    EXPECT_EQ(a.pairs.size(), 1u);
    EXPECT_EQ(b.pairs.size(), 2u);
}
