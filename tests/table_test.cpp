// quillon.table: reading the files of a run, the sample sheet and the events table; merging the
// samples by name; events that a sample lacks; and the program on the fixture of
// tests/data/table and on real runs of quillon.estimate, its output compared byte for byte, its
// failures and its command line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "table.h"
#include "test_util.h"

namespace {

using qtest::exists;
using qtest::readFile;
using qtest::RunResult;
using qtest::TempDir;
using qtest::writeFile;
using quillon::SampleColumn;

// The ratio and counts files alone supply these columns, so they can be read for run a, which has
// no psi file.
const std::vector<SampleColumn> kPlain = {SampleColumn::ratio_ml, SampleColumn::ratio_map, SampleColumn::reads};
// The last four columns come from the psi file, so asking for them makes the reader need that file
// as well.
const std::vector<SampleColumn> kAll = {SampleColumn::ratio_ml, SampleColumn::ratio_map, SampleColumn::reads,
                                        SampleColumn::psi,      SampleColumn::psi_low,   SampleColumn::psi_high,
                                        SampleColumn::evidence};

// A folder holding the fixture runs a, b (with a psi file), c (another database), an events
// table and a sample sheet.
struct TableFixture {
    // Each test gets its own copy of the files, so it may add or overwrite some without touching
    // tests/data/table. The folder is also the working directory of the program in run().
    TempDir dir;
    // Run a is given no a.psi, and several tests depend on that: the default columns then leave
    // psi out, and asking for psi by name fails. Adding the file here would change what they
    // expect.
    TableFixture() {
        for (const char* f : {"a.ratio", "a.nums", "b.ratio", "b.nums", "b.psi", "c.ratio", "c.nums", "c.psi",
                              "events.tsv", "samples.tsv"})
            writeFile(dir / f, readFile(qtest::sourcePath(std::string("tests/data/table/") + f)));
        // Runs a and b get the same default fingerprint (it shows up as 00000000000000aa in a
        // failure message below), so the program accepts them together. Run c gets another one, so
        // the program refuses it beside a or b unless --allow-missing is given. The records are
        // the .run files beside the other files of a run.
        qtest::writeRunRecord(dir / "a");
        qtest::writeRunRecord(dir / "b");
        qtest::writeRunRecord(dir / "c", "00000000000000cc");
    }
    // Starting in the fixture folder lets the tests name files relatively, as in wt=a, so the
    // messages they expect hold no path of a temporary folder.
    RunResult run(const std::vector<std::string>& args) const {
        return qtest::runProgram(QUILLON_TABLE_BIN, args, dir.path);
    }
};

// The table of the runs as one text, or the failure's message.
std::string merged(const std::vector<quillon::SampleRun>& runs, const std::vector<SampleColumn>& columns,
                   const quillon::EventGenes* genes = nullptr, bool allow_missing = false) {
    // One layout serves both the header and the lines, so the two agree on the order of samples
    // and columns.
    quillon::TableLayout layout{runs, columns, allow_missing};
    std::vector<quillon::SampleTable> tables;
    std::string text;
    try {
        // The 2 is the number of threads. The tables come back in the order of runs, whichever
        // thread read them.
        quillon::readSamples(runs, columns, 2, tables);
        text = tableHeader(layout, genes != nullptr);
        // The lines reach the callback in pieces, so a missing event can be met after some text
        // has been collected. That text is dropped, since the handler returns the message alone.
        writeTableLines(layout, tables, genes, [&](std::string_view piece) { text.append(piece); });
    } catch (const quillon::Failure& f) {
        // The prefix tells a failure apart from a table, whose text starts with "name".
        return std::string("failed: ") + f.what();
    }
    return text;
}

// The round trip ties the enumerators to the values 0 to kSampleColumns - 1. A column added
// without a name, or with a name that another one has, fails here.
TEST(TableColumns, NamesBothWays) {
    for (int k = 0; k < quillon::kSampleColumns; ++k) {
        SampleColumn c;
        ASSERT_TRUE(quillon::columnByName(quillon::columnName(SampleColumn(k)), c));
        EXPECT_EQ(int(c), k);
    }
    SampleColumn c;
    // Names must match exactly: a trailing blank, another case or just the start of a name is
    // refused. "name" is a column of the table but not one that belongs to a sample.
    for (const char* bad : {"", "psi ", "PSI", "ratio", "name"}) EXPECT_FALSE(quillon::columnByName(bad, c)) << bad;
}

// Two orders are at work. Lines go by event name, while samples keep the order in which they were
// given: wt stays before ko although it sorts after it.
TEST(TableMerge, SamplesSideBySideInNameOrder) {
    TableFixture fx;
    // The reads are the six counts of the counts file; ratios are the ratio file's text.
    EXPECT_EQ(merged({{"wt", fx.dir / "a"}, {"ko", fx.dir / "b"}}, kPlain),
              "name\ttype\twt.ratio_ml\twt.ratio_map\twt.reads\tko.ratio_ml\tko.ratio_map\tko.reads\n"
              "AA_G1_1\tAA\t0.2000\t0.2100\t28\t0.3000\t0.3000\t37\n"
              "CA_G1_1\tCA\t0.7500\t0.7400\t50\t0.5500\t0.5600\t93\n"
              "CA_G2_1\tCA\t0.0010\t0.0500\t0\t0.1230\t0.1300\t7\n"
              "IR_G3_1\tIR\t0.9999\t0.9990\t5\t0.9000\t0.8990\t11\n");
    // Columns in the order asked for; the psi ones found by their header names, whatever
    // stands between them.
    EXPECT_EQ(merged({{"ko", fx.dir / "b"}}, {SampleColumn::evidence, SampleColumn::psi_high, SampleColumn::reads,
                                              SampleColumn::psi}),
              "name\ttype\tko.evidence\tko.psi_high\tko.reads\tko.psi\n"
              "AA_G1_1\tAA\tjunctions\t0.400000\t37\t0.301234\n"
              "CA_G1_1\tCA\tjunctions\t0.620000\t93\t0.560000\n"
              "CA_G2_1\tCA\tjunctions\t0.310000\t7\t0.120000\n"
              "IR_G3_1\tIR\tnone\tNA\t11\tNA\n");
    // One sample, and a sample twice under two names.
    const std::string twice = merged({{"x", fx.dir / "a"}, {"y", fx.dir / "a"}}, {SampleColumn::ratio_ml});
    // Samples are told apart by their names and not by their prefixes, so two columns may come
    // from the same files.
    EXPECT_EQ(twice, "name\ttype\tx.ratio_ml\ty.ratio_ml\nAA_G1_1\tAA\t0.2000\t0.2000\nCA_G1_1\tCA\t0.7500\t0.7500\n"
                     "CA_G2_1\tCA\t0.0010\t0.0010\nIR_G3_1\tIR\t0.9999\t0.9999\n");
}

// The names are listed in the order the table must have. Each run's files are filled in that order
// too, because a ratio file whose lines are out of name order is refused.
TEST(TableMerge, ByteWiseNameOrderAndEmptyRuns) {
    TempDir dir;
    // Upper case before lower case, a name before its extensions, bytes above 127 last.
    const std::vector<std::string> names = {"CA_1", "CA_10", "CA_1a", "CA_2", "Ca_1", "ca_1", "ca_\xc3\xa9"};
    std::string ra, na, rb, nb;
    for (size_t k = 0; k < names.size(); ++k) {
        // 18 fields, the number that the reader demands of a ratio line.
        const std::string line = names[k] + "\t0.5000\t0.0000\tc\t1,2\t3,4\t5,6\t+\t0\t0\t0\t0.0\t0.0\t0.0\t0.0\t1\t1\t1\n";
        // 12 fields, the last six being the read counts. Five are 0 and the sixth is k, so the
        // reads of event k add up to k. Event 0 thus has 0 reads, which the table must keep apart
        // from NA.
        const std::string count = names[k] + "\tc\t1,2\t3,4\t5,6\t+\t0\t0\t0\t0\t0\t" + std::to_string(k) + "\n";
        // Sample a has the even events, sample b the odd ones.
        (k % 2 ? rb : ra) += line;
        (k % 2 ? nb : na) += count;
    }
    writeFile(dir / "a.ratio", ra);
    writeFile(dir / "a.nums", na);
    writeFile(dir / "b.ratio", rb);
    writeFile(dir / "b.nums", nb);
    // Ratio and counts files have no header line, so two empty files are a valid run without
    // events. An empty psi file, in contrast, fails for want of its header.
    writeFile(dir / "e.ratio", "");
    writeFile(dir / "e.nums", "");
    // The expected lines follow from k: CA_1 (k = 0) reads 0, NA, NA and CA_10 (k = 1) reads NA,
    // 1, NA. The type is the start of the name with its case kept, so Ca_1 has type Ca and ca_1
    // has type ca.
    std::string expected = "name\ttype\ta.reads\tb.reads\te.reads\n";
    for (size_t k = 0; k < names.size(); ++k)
        expected += names[k] + "\t" + names[k].substr(0, 2) + (k % 2 ? "\tNA\t" + std::to_string(k) : "\t" + std::to_string(k) + "\tNA") + "\tNA\n";
    // Missing events must be allowed here, since each event is in just one of the three runs and
    // run e has none.
    EXPECT_EQ(merged({{"a", dir / "a"}, {"b", dir / "b"}, {"e", dir / "e"}}, {SampleColumn::reads}, nullptr, true),
              expected);
    // A lone empty run has nothing missing, so it passes without the permission and gives the
    // header line alone.
    EXPECT_EQ(merged({{"e", dir / "e"}}, kPlain), "name\ttype\te.ratio_ml\te.ratio_map\te.reads\n");
}

// Each run has one event that the other lacks: CA_G2_1 is in a alone and CA_G4_1 in c alone. The
// merge goes through the names in order, so CA_G2_1 is the one reported.
TEST(TableMerge, EventsMissingFromASampleFailOrAreNA) {
    TableFixture fx;
    const std::string a = fx.dir / "a", c = fx.dir / "c";
    EXPECT_EQ(merged({{"wt", a}, {"other", c}}, {SampleColumn::ratio_ml}),
              "failed: event 'CA_G2_1' of sample 'wt' (ratio file '" + a +
                  ".ratio') is not in sample 'other' (ratio file '" + c +
                  ".ratio'): were the runs made with one event database? (--allow-missing writes NA)");
    // Whichever sample holds the first such event, it is named.
    EXPECT_EQ(merged({{"other", c}, {"wt", a}}, {SampleColumn::ratio_ml}),
              "failed: event 'CA_G2_1' of sample 'wt' (ratio file '" + a +
                  ".ratio') is not in sample 'other' (ratio file '" + c +
                  ".ratio'): were the runs made with one event database? (--allow-missing writes NA)");
    // The permission turns the merge into a union of the names. A sample without the event gets NA
    // in each of its columns, reads included, because 0 would claim that the event was measured.
    EXPECT_EQ(merged({{"wt", a}, {"other", c}}, {SampleColumn::ratio_ml, SampleColumn::reads}, nullptr, true),
              "name\ttype\twt.ratio_ml\twt.reads\tother.ratio_ml\tother.reads\n"
              "AA_G1_1\tAA\t0.2000\t28\t0.2500\t35\n"
              "CA_G1_1\tCA\t0.7500\t50\t0.6000\t85\n"
              "CA_G2_1\tCA\t0.0010\t0\tNA\tNA\n"
              "CA_G4_1\tCA\tNA\tNA\t0.5000\t3\n"
              "IR_G3_1\tIR\t0.9999\t5\t0.8000\t13\n");
}

// With an events table the merge has one more list of names to match. A name missing from the
// table counts as a fault just as one missing from a sample does.
TEST(TableMerge, GeneColumnsFromTheEventsTable) {
    TableFixture fx;
    quillon::InputFile in;
    // The last argument is the wording by which messages refer to the file, as in "events table
    // '...'" below.
    quillon::openInput(in, fx.dir / "events.tsv", "events table");
    quillon::EventGenes genes;
    readEventGenes(in, genes);
    EXPECT_EQ(merged({{"wt", fx.dir / "a"}}, {SampleColumn::ratio_ml}, &genes),
              "name\ttype\tgene_id\tgene_name\twt.ratio_ml\n"
              "AA_G1_1\tAA\tG1\tALPHA\t0.2000\n"
              "CA_G1_1\tCA\tG1\tALPHA\t0.7500\n"
              "CA_G2_1\tCA\tG2\tNA\t0.0010\n"
              "IR_G3_1\tIR\tG3\tGAMMA\t0.9999\n");
    // Run c lacks an event of the table and has one the table lacks: both are faults.
    const std::string c = fx.dir / "c";
    // CA_G2_1 (in the table, not in c) sorts before CA_G4_1 (in c, not in the table), so it is the
    // one named. In the expected text / binds tighter than +, so each path is joined before the
    // pieces are put together.
    EXPECT_EQ(merged({{"other", c}}, {SampleColumn::ratio_ml}, &genes),
              "failed: event 'CA_G2_1' of events table '" + fx.dir / "events.tsv" + "' is not in sample 'other' (ratio file '" +
                  c + ".ratio'): were the runs made with one event database? (--allow-missing writes NA)");
    // Both kinds of gap get a line. CA_G2_1 comes from the events table alone and has NA for the
    // sample; CA_G4_1 comes from the sample alone and has NA for both gene columns.
    EXPECT_EQ(merged({{"other", c}}, {SampleColumn::ratio_ml}, &genes, true),
              "name\ttype\tgene_id\tgene_name\tother.ratio_ml\n"
              "AA_G1_1\tAA\tG1\tALPHA\t0.2500\n"
              "CA_G1_1\tCA\tG1\tALPHA\t0.6000\n"
              "CA_G2_1\tCA\tG2\tNA\tNA\n"
              "CA_G4_1\tCA\tNA\tNA\t0.5000\n"
              "IR_G3_1\tIR\tG3\tGAMMA\t0.8000\n");
    // An events table whose only event is the first one: the rest are not in it.
    TempDir dir;
    // AA_G1_1 matches, so the fault must be found after the events table has run out of names
    // while the sample goes on.
    writeFile(dir / "one.tsv", "name\tgene_id\tgene_name\nAA_G1_1\tG1\tALPHA\n");
    quillon::InputFile one;
    quillon::openInput(one, dir / "one.tsv", "events table");
    quillon::EventGenes few;
    readEventGenes(one, few);
    EXPECT_EQ(merged({{"wt", fx.dir / "a"}}, {SampleColumn::ratio_ml}, &few),
              "failed: event 'CA_G1_1' of sample 'wt' (ratio file '" + fx.dir / "a" +
                  ".ratio') is not in events table '" + dir / "one.tsv" +
                  "': were they made from one annotation? (--allow-missing writes NA)");
}

TEST(TableReadTables, EventsTableAndSampleSheet) {
    TempDir dir;
    // Events table: columns by name, lines put in name order, a CR line end dropped.
    quillon::InputFile in;
    // The header has its columns in another order, a leading "#" and a column x that is not used.
    // The data lines are out of name order, and one has an empty x field, which still counts as a
    // field: were it skipped, the name would be read from the wrong place.
    qtest::openText(in, dir, "e.tsv", "#gene_name\tx\tname\tgene_id\r\nB\t1\tCA_2\tg2\r\nA\t\tCA_1\tg1\r\n\n",
                    "events table");
    quillon::EventGenes genes;
    readEventGenes(in, genes);
    ASSERT_EQ(genes.genes.size(), 2u);
    // Joining the three fields checks them in one comparison: CA_1, g1 and A give "CA_1g1A". CA_1
    // stands second in the file but must come first here.
    EXPECT_EQ(genes.genes[0].name + genes.genes[0].gene_id + genes.genes[0].gene_name, "CA_1g1A");
    EXPECT_EQ(genes.genes[1].name + genes.genes[1].gene_id + genes.genes[1].gene_name, "CA_2g2B");

    // Sample sheet: columns by name, other columns and empty lines ignored.
    quillon::InputFile sheet;
    // One line ends in a bare line feed, another in CR and line feed, with an empty line between
    // them. A CR left in place would become part of sample name B.
    qtest::openText(sheet, dir, "s.tsv", "condition\tprefix\tsample\nx\truns/a\tA\n\ny\truns/b\tB\r\n", "sample sheet");
    std::vector<quillon::SampleRun> runs;
    readSampleSheet(sheet, runs);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].sample + "=" + runs[0].prefix + " " + runs[1].sample + "=" + runs[1].prefix, "A=runs/a B=runs/b");

    struct Case {
        const char* text;
        bool sheet;  // a sample sheet, or an events table
        const char* message;
    };
    const Case cases[] = {
        {"", true, "sample sheet 'P' is empty: it has no header line"},
        {"sample\tfastq_1\nA\ta.fq\n", true, "sample sheet 'P', line 1: the header has no column 'prefix'"},
        {"sample\tprefix\nA\n", true, "sample sheet 'P', line 2: 1 fields, so none for column 'prefix' (field 2 of the header)"},
        {"sample\tprefix\nA\tr/a\n\tr/b\n", true, "sample sheet 'P', line 3: an empty sample name"},
        {"prefix\tsample\n\tA\n", true, "sample sheet 'P', line 2: an empty prefix"},
        {"sample\tprefix\nA\tr/a\nB\tr/b\nA\tr/c\n", true, "sample sheet 'P', line 4: sample 'A' is listed twice"},
        {"", false, "events table 'P' is empty: it has no header line"},
        {"name\ttype\tgene_id\n", false, "events table 'P', line 1: the header has no column 'gene_name'"},
        {"name\tgene_id\tgene_name\nCA_1\tg1\n", false,
         "events table 'P', line 2: 2 fields, so none for column 'gene_name' (field 3 of the header)"},
        {"name\tgene_id\tgene_name\nCA_2\tg\tG\nCA_1\tg\tG\nCA_2\th\tH\n", false,
         "events table 'P', line 4: event 'CA_2' is listed twice (first on line 2)"},
        {"name\tgene_id\tgene_name\n\tg\tG\n", false, "events table 'P', line 2: an empty event name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        quillon::InputFile f;
        qtest::openText(f, dir, "P", c.text, c.sheet ? "sample sheet" : "events table");
        // The path is replaced once the file is open, so it affects the messages alone and they
        // can be compared in full.
        f.path = "P";
        try {
            if (c.sheet) {
                std::vector<quillon::SampleRun> r;
                readSampleSheet(f, r);
            } else {
                quillon::EventGenes g;
                readEventGenes(f, g);
            }
            // Reached when the reader accepts the text, which is wrong for all of these cases.
            ADD_FAILURE() << "no failure";
        } catch (const quillon::Failure& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// Malformed files of a run: which file, which line, what is wrong.
TEST(TableReadRun, MalformedLinesFailNamingFileAndLine) {
    // The cases below cut this line by position. "CA_1" takes bytes 0 to 3, ratio_ml 5 to 10 and
    // ratio_map 12 to 17, so substr(11) starts at the tab after ratio_ml and substr(18) at the tab
    // after ratio_map. Changing the width of a field here shifts those cuts.
    const std::string r1 = "CA_1\t0.5000\t0.0000\tc\t1,2\t3,4\t5,6\t+\t0\t0\t0\t0.0\t0.0\t0.0\t0.0\t1\t1\t1\n";
    const std::string r2 = "CA_2\t0.2500\t0.2500\tc\t1,2\t3,4\t5,6\t+\t0\t0\t0\t0.0\t0.0\t0.0\t0.0\t1\t1\t1\n";
    const std::string n1 = "CA_1\tc\t1,2\t3,4\t5,6\t+\t1\t2\t3\t4\t5\t6\n";
    const std::string n2 = "CA_2\tc\t1,2\t3,4\t5,6\t+\t0\t0\t0\t0\t0\t1\n";
    // The psi file has a header, so event n stands on line n of the ratio file but on line n + 1
    // of the psi file. The messages must name each file's own line.
    const std::string ph = "name\tpsi\tpsi_low\tpsi_high\tevidence\n";
    // The second line has NA for its three numbers, which the reader must take as valid. Its
    // evidence still needs a word, here "none".
    const std::string p1 = "CA_1\t0.5\t0.4\t0.6\tjunctions\n", p2 = "CA_2\tNA\tNA\tNA\tnone\n";
    struct Case {
        std::string ratio, nums, psi;  // psi empty: not read
        std::string message;           // empty: read without a fault
    };
    // Fields are counted from 1 with the event name as the first, so "-3", the third of the six
    // counts, is field 9. "nan" is among the refused ratios because common number parsers accept
    // it, although it is not from 0 to 1. The files are read side by side: a file that ends early
    // and one that goes on too long are told apart by which of them is named as ended.
    const Case cases[] = {
        {r1 + r2, n1 + n2, ph + p1 + p2, ""},
        {r1 + r2, n1 + n2, "", ""},
        // Ratio file
        {r1 + "CA_2\t0.2\t0.2\tc\n", n1 + n2, "", "ratio file 'R', line 2: 4 fields, where a line of a ratio file has 18"},
        {r1 + r2.substr(0, r2.size() - 1) + "\t7\n", n1 + n2, "",
         "ratio file 'R', line 2: 19 fields, where a line of a ratio file has 18"},
        {"CA_1\t0.5x00" + r1.substr(11), n1, "", "ratio file 'R', line 1: ratio_ml '0.5x00' (field 2) is not a number from 0 to 1"},
        {"CA_1\t0.5000\t1.0001" + r1.substr(18), n1, "",
         "ratio file 'R', line 1: ratio_map '1.0001' (field 3) is not a number from 0 to 1"},
        {"CA_1\tnan\t0.0000" + r1.substr(18), n1, "", "ratio file 'R', line 1: ratio_ml 'nan' (field 2) is not a number from 0 to 1"},
        {r2 + r1, n2 + n1, "",
         "ratio file 'R', line 2: event 'CA_1' comes after 'CA_2', out of name order: the lines are not those of one run"},
        {r1 + r1, n1 + n1, "", "ratio file 'R', line 2: event 'CA_1' is listed twice: the lines are not those of one run"},
        // Counts file
        {r1 + r2, n1, "", "counts file 'N' ends after line 1, but ratio file 'R' goes on: the two files are not of one run"},
        {r1, n1 + n2, "", "ratio file 'R' ends after line 1, but counts file 'N' goes on: the two files are not of one run"},
        {r1 + r2, n1 + "CA_2\tc\t1,2\t3,4\t5,6\t+\t0\t0\t0\t0\t0\n", "",
         "counts file 'N', line 2: 11 fields, where a line of a counts file has 12"},
        {r1 + r2, n1 + n1, "",
         "counts file 'N', line 2 is event 'CA_1', but line 2 of ratio file 'R' is 'CA_2': the two files are not of one run"},
        {r1, "CA_1\tc\t1,2\t3,4\t5,6\t+\t1\t2\t-3\t4\t5\t6\n", "", "counts file 'N', line 1: '-3' (field 9) is not a read count"},
        {r1, "CA_1\tc\t1,2\t3,4\t5,6\t+\t1\t2\t3\t4\t5\t6.0\n", "", "counts file 'N', line 1: '6.0' (field 12) is not a read count"},
        // Psi file
        {r1, n1, "\n", "psi file 'P', line 1: the header has no column 'name'"},
        {r1, n1, "name\tpsi\tpsi_high\tevidence\n" + p1, "psi file 'P', line 1: the header has no column 'psi_low'"},
        {r1 + r2, n1 + n2, ph + p1, "psi file 'P' ends after line 2, but ratio file 'R' goes on: the two files are not of one run"},
        {r1, n1, ph + p1 + p2, "ratio file 'R' ends after line 1, but psi file 'P' goes on: the two files are not of one run"},
        {r1 + r2, n1 + n2, ph + p2 + p1,
         "psi file 'P', line 2 is event 'CA_2', but line 1 of ratio file 'R' is 'CA_1': the two files are not of one run"},
        {r1, n1, ph + "CA_1\t0.5\t0.4\n", "psi file 'P', line 2: 3 fields, so none for column 'psi_high' (field 4 of the header)"},
        {r1, n1, ph + "CA_1\t0.5\t-0.1\t0.6\tx\n",
         "psi file 'P', line 2: psi_low '-0.1' (field 3) is neither a number from 0 to 1 nor NA"},
        {r1, n1, ph + "CA_1\t\t0.4\t0.6\tx\n", "psi file 'P', line 2: psi '' (field 2) is neither a number from 0 to 1 nor NA"},
        {r1, n1, ph + "CA_1\t0.5\t0.4\t0.6\t\n", "psi file 'P', line 2: evidence '' (field 5) is empty or holds a blank"},
        {r1, n1, "", "psi file 'P' is empty: it has no header line"},
    };
    TempDir dir;
    // The number tells cases apart in the trace, since the ones that read without a fault have the
    // same empty message.
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(k++) + ": " + c.message);
        // Cases from the one with an empty psi text and a message about it read the psi file.
        const bool psi = !c.psi.empty() || c.message.rfind("psi file", 0) == 0;
        // All three files are opened in each case, but the columns decide whether the psi file is
        // read. The second case passes with an empty psi file because kPlain does not ask for it;
        // the last case has the same empty file with kAll and fails.
        quillon::InputFile ratio, nums, psif;
        qtest::openText(ratio, dir, "R", c.ratio, "ratio file");
        qtest::openText(nums, dir, "N", c.nums, "counts file");
        qtest::openText(psif, dir, "P", c.psi, "psi file");
        ratio.path = "R";
        nums.path = "N";
        psif.path = "P";
        quillon::SampleTable t;
        try {
            readSampleFiles(ratio, nums, &psif, psi ? kAll : kPlain, t);
            // Reached when nothing was thrown, so a case that expects a message fails here and
            // shows the message that did not come.
            EXPECT_EQ(c.message, "");
        } catch (const quillon::Failure& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// The tables and the reported failure must not depend on how the threads happen to be scheduled.
TEST(TableReadRun, AnyNumberOfThreadsReadsTheSameAndReportsTheFirstFailure) {
    TableFixture fx;
    std::vector<quillon::SampleRun> runs;
    // Even runs are b and odd ones a, so neighbours differ and a table stored in the wrong place
    // shows up. With 9 runs for 4 threads, some thread has to read more than one.
    for (int k = 0; k < 9; ++k) runs.push_back({"s" + std::to_string(k), fx.dir / (k % 2 ? "a" : "b")});
    std::vector<quillon::SampleTable> one, many;
    quillon::readSamples(runs, kPlain, 1, one);
    quillon::readSamples(runs, kPlain, 4, many);
    ASSERT_EQ(one.size(), 9u);
    for (size_t k = 0; k < one.size(); ++k) EXPECT_EQ(one[k].text, many[k].text);
    // Samples 3 and 6 cannot be read: whichever thread meets which first, 3 is reported.
    runs[6].prefix = fx.dir / "none6";
    runs[3].prefix = fx.dir / "none3";
    // One thread sets the plain order. With 8 threads, samples 3 and 6 may be read at the same
    // time and 6 may fail first, yet the message must be that of 3.
    for (int threads : {1, 2, 8}) {
        try {
            quillon::readSamples(runs, kPlain, threads, many);
            ADD_FAILURE() << "no failure";
        } catch (const quillon::Failure& e) {
            EXPECT_EQ(std::string(e.what()), "cannot open ratio file '" + fx.dir / "none3.ratio" + "': No such file or directory");
        }
    }
}

// The program on the fixture, compared byte for byte.
TEST(TableProgram, WritesTheTableToAFileOrStandardOutput) {
    TableFixture fx;
    // The expected table was made for samples called wt and ko, the names given on the command
    // line below.
    const std::string expected = readFile(qtest::sourcePath("tests/data/table/expected.tsv"));
    // The table goes to the file, so standard output must stay empty, and the warning goes to
    // standard error.
    RunResult r = fx.run({"--events", "events.tsv", "-o", "table.tsv", "wt=a", "ko=b"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // Run a wrote no psi file, so neither sample has psi columns.
    const std::string warning =
        "quillon.table: warning: 1 of 2 samples have no psi file (such as 'a.psi'): the table has no psi columns\n";
    EXPECT_EQ(r.err, warning);
    EXPECT_EQ(readFile(fx.dir / "table.tsv"), expected);
    // The same from the sample sheet, to standard output, with threads; no temporary left.
    r = fx.run({"-t", "3", "-e", "events.tsv", "--samples", "samples.tsv"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, warning);
    const std::string sheet_header = "name\ttype\tgene_id\tgene_name\twt1.ratio_ml";
    // The sheet calls the samples wt1 and ko1. Checking one such name first gives a clear failure
    // if the names of the sheet were not used.
    ASSERT_EQ(r.out.substr(0, sheet_header.size()), sheet_header);
    std::string renamed = expected;
    // Turns the header of the expected table into that of the sheet. The tab and the dot confine
    // the match to a whole sample name, and the loop ends because "\twt1." no longer holds
    // "\twt.".
    for (auto [from, to] : {std::pair<std::string, std::string>{"\twt.", "\twt1."}, {"\tko.", "\tko1."}})
        for (size_t at; (at = renamed.find(from)) != std::string::npos;) renamed.replace(at, from.size(), to);
    EXPECT_EQ(r.out, renamed);
    // The listing must name the fixture's files, the run records and the table. Any other name
    // would be something the program left behind.
    RunResult ls = qtest::runProgram("/bin/ls", {}, fx.dir.path);
    EXPECT_EQ(ls.out, "a.nums\na.ratio\na.run\nb.nums\nb.psi\nb.ratio\nb.run\nc.nums\nc.psi\nc.ratio\nc.run\nevents.tsv\n"
                      "samples.tsv\ntable.tsv\n");
}

// By default the psi columns depend on the files: they come when each run has a psi file and are
// left out with a warning when one lacks it. Naming a psi column takes that choice away, so a
// missing file becomes a failure.
TEST(TableProgram, PsiColumnsWhenEveryRunHasThem) {
    TableFixture fx;
    // Both runs wrote a psi file: the psi columns come by default.
    // Runs of two databases, merged by name as --allow-missing asks, and said so.
    RunResult r = fx.run({"--allow-missing", "ko=b", "other=c"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The option turns the refusal of differing fingerprints into this warning, so the run still
    // ends with status 0.
    EXPECT_EQ(r.err, "quillon.table: warning: samples 'ko' and 'other' were made with different event databases: their "
                     "events are matched by name (--allow-missing)\n");
    // The default psi columns are psi, psi_low and psi_high. The evidence column has to be asked
    // for by name, as in the last run of this test.
    EXPECT_EQ(r.out,
              "name\ttype\tko.ratio_ml\tko.ratio_map\tko.reads\tko.psi\tko.psi_low\tko.psi_high\t"
              "other.ratio_ml\tother.ratio_map\tother.reads\tother.psi\tother.psi_low\tother.psi_high\n"
              "AA_G1_1\tAA\t0.3000\t0.3000\t37\t0.301234\t0.210000\t0.400000\t0.2500\t0.2500\t35\t0.250000\t0.150000\t0.350000\n"
              "CA_G1_1\tCA\t0.5500\t0.5600\t93\t0.560000\t0.500000\t0.620000\t0.6000\t0.6000\t85\t0.600000\t0.540000\t0.660000\n"
              "CA_G2_1\tCA\t0.1230\t0.1300\t7\t0.120000\t0.020000\t0.310000\tNA\tNA\tNA\tNA\tNA\tNA\n"
              "CA_G4_1\tCA\tNA\tNA\tNA\tNA\tNA\tNA\t0.5000\t0.5000\t3\t0.500000\t0.100000\t0.900000\n"
              "IR_G3_1\tIR\t0.9000\t0.8990\t11\tNA\tNA\tNA\t0.8000\t0.8000\t13\t0.800000\t0.600000\t0.950000\n");
    // One of the two has none: a warning, and no psi columns.
    r = fx.run({"wt=a", "ko=b"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "quillon.table: warning: 1 of 2 samples have no psi file (such as 'a.psi'): the table has no psi columns\n");
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "name\ttype\twt.ratio_ml\twt.ratio_map\twt.reads\tko.ratio_ml\tko.ratio_map\tko.reads");
    // Asked for by name, it must be there.
    r = fx.run({"--columns", "psi", "-o", "t.tsv", "wt=a", "ko=b"});
    // Status 1 is for a run that fails on its files; faults of the command line give 2.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quillon.table: cannot open psi file 'a.psi': No such file or directory\n");
    EXPECT_FALSE(exists(fx.dir / "t.tsv"));
    r = fx.run({"-c", "reads,evidence", "ko=b"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "name\ttype\tko.reads\tko.evidence\nAA_G1_1\tAA\t37\tjunctions\nCA_G1_1\tCA\t93\tjunctions\n"
                     "CA_G2_1\tCA\t7\tjunctions\nIR_G3_1\tIR\t11\tnone\n");
}

TEST(TableProgram, FailuresLeaveNoTableAndKeepAnOlderOne) {
    TableFixture fx;
    writeFile(fx.dir / "bad.ratio", readFile(fx.dir / "a.ratio") + "ZZ_1\t0.5\n");
    // The counts file gets a fifth line as well, so that it does not end before the ratio file.
    writeFile(fx.dir / "bad.nums", readFile(fx.dir / "a.nums") + "ZZ_1\n");
    // The record has the same fingerprint as that of run a. Without a match the program would stop
    // at the differing databases and not reach the short line.
    qtest::writeRunRecord(fx.dir / "bad");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // These cases fail at different stages: comparing the databases, merging, reading, opening
    // inputs and creating the output. Each has to leave the older table as it was.
    const Case cases[] = {
        {{"wt=a", "other=c"},
         "quillon.table: run 'a' and run 'c' were made with different event databases (fingerprints 00000000000000aa "
         "and 00000000000000cc in their run records): runs of one study must use one database\n"},
        {{"-e", "events.tsv", "other=c"},
         "quillon.table: event 'CA_G2_1' of events table 'events.tsv' is not in sample 'other' (ratio file 'c.ratio'): "
         "were the runs made with one event database? (--allow-missing writes NA)\n"},
        {{"wt=a", "x=bad"}, "quillon.table: ratio file 'bad.ratio', line 5: 2 fields, where a line of a ratio file has 18\n"},
        {{"wt=a", "x=missing"}, "quillon.table: cannot open ratio file 'missing.ratio': No such file or directory\n"},
        {{"-e", "none.tsv", "wt=a"}, "quillon.table: cannot open events table 'none.tsv': No such file or directory\n"},
        {{"-s", "none.tsv"}, "quillon.table: cannot open sample sheet 'none.tsv': No such file or directory\n"},
        {{"-s", "samples.tsv", "wt1=c"}, "quillon.table: sample 'wt1' is in sample sheet 'samples.tsv' and on the command line\n"},
        {{"-s", "empty.tsv"}, "quillon.table: sample sheet 'empty.tsv' lists no sample\n"},
        {{"-o", "a.ratio", "wt=a"}, "quillon.table: table 'a.ratio' is the same file as the ratio file 'a.ratio'; refusing to overwrite an input\n"},
        {{"-o", "nofolder/t.tsv", "wt=a"}, "quillon.table: cannot create table 'nofolder/t.tsv': No such file or directory\n"},
    };
    // A header without lines is a readable sheet with no samples, which gets another message than
    // a sheet without a header.
    writeFile(fx.dir / "empty.tsv", "sample\tprefix\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        // Each case runs with an older table as its output and again with "-", so both ways of
        // writing are covered. Cases that bring their own -o keep it both times.
        for (const std::string out : {"old.tsv", "-"}) {
            // Written anew before each run, so one case that spoils it does not make the later
            // ones fail.
            writeFile(fx.dir / "old.tsv", "an older table\n");
            std::vector<std::string> args = c.args;
            if (std::find(args.begin(), args.end(), "-o") == args.end()) args.insert(args.begin(), {"-o", out});
            args.insert(args.begin(), {"-c", "ratio_ml"});  // no warning about psi files
            RunResult r = fx.run(args);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");  // not a line on standard output either
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(readFile(fx.dir / "old.tsv"), "an older table\n");
        }
    }
    // Run after all the cases, so a temporary file left by any of them is caught here by its name.
    RunResult ls = qtest::runProgram("/bin/sh", {"-c", "ls | grep tmp || true"}, fx.dir.path);
    EXPECT_EQ(ls.out, "");
}

TEST(TableProgram, CommandLine) {
    TableFixture fx;
    RunResult r = fx.run({"--help"});
    EXPECT_EQ(r.status, 0);
    // rfind with position 0 looks at the start alone, so this means that the output begins with
    // the usage line.
    EXPECT_EQ(r.out.rfind("Usage: quillon.table [options] SAMPLE=PREFIX...\n", 0), 0u);
    EXPECT_NE(r.out.find("Exit status:"), std::string::npos);
    EXPECT_EQ(r.err, "");
    r = fx.run({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("quillon.table ") + QUILLON_VERSION + "\n");
    // The messages name the option by its short form even when the long one was used: --threads=x
    // is reported as -t 'x'. A trailing comma in "reads," makes an empty last name, which is
    // refused and not skipped. --allow-missing takes no value, so "=yes" makes it an unknown
    // option.
    const std::pair<std::vector<std::string>, std::string> bad[] = {
        {{}, "no sample given: name SAMPLE=PREFIX words or a sample sheet (--samples)"},
        {{"-o", "t.tsv"}, "no sample given: name SAMPLE=PREFIX words or a sample sheet (--samples)"},
        {{"a"}, "'a': a sample is given as SAMPLE=PREFIX (the name, '=', the -o of its run)"},
        {{"=a"}, "'=a': a sample is given as SAMPLE=PREFIX (the name, '=', the -o of its run)"},
        {{"wt="}, "'wt=': a sample is given as SAMPLE=PREFIX (the name, '=', the -o of its run)"},
        {{"wt=a", "wt=b"}, "sample 'wt' is given twice"},
        {{"--columns", "ratio_ml,psi,bad", "wt=a"},
         "--columns 'ratio_ml,psi,bad': 'bad' is not a column (ratio_ml, ratio_map, reads, psi, psi_low, psi_high, evidence)"},
        {{"-c", "reads,", "wt=a"}, "--columns 'reads,': '' is not a column (ratio_ml, ratio_map, reads, psi, psi_low, psi_high, evidence)"},
        {{"-c", "reads,reads", "wt=a"}, "--columns 'reads,reads': 'reads' is named twice"},
        {{"-t", "0", "wt=a"}, "-t '0': the number of threads must be a whole number from 1 to 1024"},
        {{"--threads=x", "wt=a"}, "-t 'x': the number of threads must be a whole number from 1 to 1024"},
        {{"-x", "wt=a"}, "unknown option '-x'"},
        {{"--allow-missing=yes", "wt=a"}, "unknown option '--allow-missing'"},
        {{"wt=a", "-e"}, "option '-e' needs a value"},
        {{"-o", "dir/", "wt=a"}, "-o 'dir/': not a file name"},
    };
    for (const auto& [args, err] : bad) {
        SCOPED_TRACE(err);
        std::vector<std::string> words = args;
        r = fx.run(words);
        // A wrong command line gives status 2 with the usage on standard output, while the fault
        // itself goes to standard error.
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out.rfind("Usage: quillon.table", 0), 0u);
        EXPECT_EQ(r.out.find("Exit status"), std::string::npos);  // the usage, not the whole help
        EXPECT_EQ(r.err, "quillon.table: " + err + "\n");
        // The second case names t.tsv as its output, so this shows that the command line is
        // checked before the file is made.
        EXPECT_FALSE(exists(fx.dir / "t.tsv"));
    }
    // -h wins over a fault, as in the other programs.
    r = fx.run({"-x", "-h"});
    EXPECT_EQ(r.status, 0);
}

TEST(TableProgram, InstalledWithTheOthers) {
    TempDir dir;
    // Installs into the temporary folder, so nothing outside it changes. The single quotes keep a
    // path with blanks in one piece.
    const std::string cmd =
        "cmake --install '" + std::string(QUILLON_BUILD_DIR) + "' --prefix '" + dir.path + "' > /dev/null";
    ASSERT_EQ(system(cmd.c_str()), 0);
    // Runs the installed copy and not the one in the build folder, so a program left out of the
    // install rules fails here.
    RunResult r = qtest::runProgram(dir / "bin/quillon.table", {"--version"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("quillon.table ") + QUILLON_VERSION + "\n");
}

// Real runs of quillon.estimate side by side: the table holds their ratio and counts lines.
TEST(TableProgram, RunsOfTheEstimator) {
    qtest::Fixture fx;
    // Both runs have the same inputs and differ in their prefix alone. Columns A and B must
    // therefore be equal, which also needs the estimator to give the same result each time.
    for (const char* run : {"one", "two"}) {
        RunResult e = qtest::runTool({"-d", "db.bed", "-f", "fzm.txt", "-1", "reads_1.txt", "-2", "reads_2.txt", "-o", run},
                                     fx.dir.path);
        ASSERT_EQ(e.status, 0) << e.err;
    }
    RunResult r = qtest::runProgram(QUILLON_TABLE_BIN, {"A=one", "B=two", "-o", "t.tsv"}, fx.dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    // Neither psi columns were asked for nor appear, so each sample has the three plain ones. The
    // values are the text of the runs' files, so a change in what the estimator writes for this
    // fixture has to be carried over here.
    EXPECT_EQ(readFile(fx.dir / "t.tsv"),
              "name\ttype\tA.ratio_ml\tA.ratio_map\tA.reads\tB.ratio_ml\tB.ratio_map\tB.reads\n"
              "CA_1\tCA\t0.5950\t0.0000\t10\t0.5950\t0.0000\t10\n"
              "CS_2\tCS\t0.4390\t0.0000\t3\t0.4390\t0.0000\t3\n");
}

}  // namespace
