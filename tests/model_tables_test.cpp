// The IRM and FZM readers.
#include <gtest/gtest.h>

#include <cmath>

#include "model_tables.h"
#include "test_util.h"

using namespace quillon;
using qtest::TempDir;

namespace {

// The text goes through a real file, as readIRM takes an InputFile. A Failure fails the test
// unless the caller passes `failure`, which then gets its message; when nothing is thrown,
// `failure` keeps what it held before.
PriorTable irm(const std::string& text, std::string* failure = nullptr) {
    TempDir dir;
    InputFile in;
    qtest::openText(in, dir, "irm.txt", text, "IRM file");
    PriorTable t = makePriorTable();
    testing::internal::CaptureStdout();
    try {
        readIRM(in, t);
    } catch (const Failure& f) {
        if (!failure) ADD_FAILURE() << f.what();
        else *failure = f.what();
    }
    // This stands after the catch so that the capture ends whether reading worked or not; the
    // progress line is expected in both cases.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Reading inclusion ratio distn. file...\n");
    return t;
}

// Works as irm does, but takes the table as a return value: when readFZM throws, the assignment
// never happens and d stays empty.
FragSizeDist fzm(const std::string& text, std::string* failure = nullptr, bool* header_is_number = nullptr) {
    TempDir dir;
    InputFile in;
    qtest::openText(in, dir, "fzm.txt", text, "FZM file");
    FragSizeDist d;
    testing::internal::CaptureStdout();
    try {
        d = readFZM(in, header_is_number);
    } catch (const Failure& f) {
        if (!failure) ADD_FAILURE() << f.what();
        else *failure = f.what();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Reading fragment size distn. file...\n");
    return d;
}

using Col = std::vector<double>;

}  // namespace

TEST(PriorTable, StartsWithFiveEmptyColumns) {
    PriorTable t = makePriorTable();
    ASSERT_EQ(t.size(), 5u);
    for (const char* code : {"CA", "CS", "IR", "AA", "AD"}) EXPECT_TRUE(t.at(code).empty()) << code;
}

TEST(ReadIRM, FieldsGoToColumnsInFileOrder) {
    PriorTable t = irm(
        "1\t2\t3\t4\t5\n"            // the header is never data, numbers or not
        "0.5\t0.25\n"                // fewer fields: only the first columns grow
        "0.5\t\t0.25\t\n"            // a run of tabs is one separator
        "\n"                         // an empty line appends nothing
        "1\t2\t3\t4\t5\t6\t7\n"      // past the fifth field nothing is read
        " 1e-3x\t+2\t3.\t0x10\t7\n");  // "%lf": blanks, exponents, signs, hex, trailing junk
    // CA takes the first field of each line that has one: 0.5, 0.5, 1 and 1e-3, where the trailing
    // x is dropped. The columns fill in the order CA, AD, AA, IR, CS and may end with different
    // lengths.
    EXPECT_EQ(t["CA"], (Col{0.5, 0.5, 1, 1e-3}));
    EXPECT_EQ(t["AD"], (Col{0.25, 0.25, 2, 2}));
    EXPECT_EQ(t["AA"], (Col{3, 3}));
    // Only the two long lines reach the fourth field; 16 is 0x10 read as hex.
    EXPECT_EQ(t["IR"], (Col{4, 16}));
    EXPECT_EQ(t["CS"], (Col{5, 7}));
}

TEST(ReadIRM, HeaderOnlyLeavesColumnsEmpty) {
    PriorTable t = irm("CA\tAD\tAA\tIR\tCS\n");
    for (const auto& [code, col] : t) EXPECT_TRUE(col.empty()) << code;
}

TEST(ReadIRM, FieldThatIsNotANumberStopsTheRun) {
    std::string failure;
    irm("h\n0.1\t0.2\n0.1\tabc\t0.3\n", &failure);
    EXPECT_NE(failure.find("IRM file '"), std::string::npos) << failure;
    EXPECT_NE(failure.find("line 3, field 2: 'abc' is not a number"), std::string::npos) << failure;
    // Only tabs separate fields, so a lone blank between two tabs is a field of its own and not
    // part of a run.
    irm("h\n0.1\t \t0.3\n", &failure);
    EXPECT_NE(failure.find("line 2, field 2: ' ' is not a number"), std::string::npos) << failure;
}

TEST(ModelTables, ValuesThatAreNoProbabilityStopTheRun) {
    // They read as numbers, but would give ratios that look real and are not.
    for (const char* value : {"nan", "NaN", "inf", "-inf", "infinity", "-0.1", "-1e-300", "1e999"}) {
        std::string failure;
        irm(std::string("h\n0.1\t0.2\n0.3\t") + value + "\n", &failure);
        EXPECT_NE(failure.find(std::string("line 3, field 2: '") + value + "' is not a density (a finite number, 0 or more)"),
                  std::string::npos)
            << failure;
        failure.clear();
        fzm(std::string("h\n0.1\n") + value + "\n0.2\n", &failure);
        // The message names no field, since a line of this file gives one value.
        EXPECT_NE(failure.find(std::string("line 3: '") + value + "' is not a probability (a finite number, 0 or more)"),
                  std::string::npos)
            << failure;
    }
    // Minus zero compares equal to zero, so this holds whichever sign the reader keeps.
    EXPECT_EQ(fzm("h\n-0\n0\n1\n"), (Col{0, 0, 1}));  // minus zero is zero
}

TEST(ReadFZM, OneEntryPerLineFromItsFirstNumber) {
    // The first line is dropped although it holds numbers.
    EXPECT_EQ(fzm("0 1 2\n0\n0.5\n0.5\n"), (Col{0, 0.5, 0.5}));
    // Of 250 and 0.004 the first is kept: a value above 1 passes, as only finite and 0 or more is
    // asked.
    EXPECT_EQ(fzm("h\n250\t0.004\n  3e-2 x\n"), (Col{250, 0.03}));
    EXPECT_EQ(fzm("h\n0.1\n0.2"), (Col{0.1, 0.2}));  // a last line without a line feed
    EXPECT_EQ(fzm("h\n0.1\n0.2\n\n \n\r\n"), (Col{0.1, 0.2}));  // empty lines at the end are ignored
    EXPECT_TRUE(fzm("").empty());
    EXPECT_TRUE(fzm("header only\n").empty());
}

TEST(ReadFZM, LinesThatAreNotNumbersStopTheRun) {
    std::string failure;
    // An entry's place is its fragment length, so an empty line before more data cannot be
    // skipped: 0.2 would move from length 2 to length 1.
    fzm("h\n0.1\n\n0.2\n", &failure);
    EXPECT_NE(failure.find("FZM file '"), std::string::npos) << failure;
    EXPECT_NE(failure.find("line 3: empty line"), std::string::npos) << failure;
    fzm("h\n0.1\nx0.2\n", &failure);
    EXPECT_NE(failure.find("line 3: 'x0.2' is not a number"), std::string::npos) << failure;
}

TEST(ReadFZM, TellsWhetherTheHeaderIsANumber) {
    // A file whose header was left out begins with the probability of length 0.
    struct Case {
        const char* text;
        bool number;
    } cases[] = {
        {"0\n0.5\n0.5\n", true},          {"0.004\t1\n0.5\n", true},   {"  -1e-3\n", true},
        {".5\n", true},                     {"#fragment length\n0\n", false}, {"inf\n0\n", false},
        {"nan\n", false},                   {"length 0 1\n0\n", false},   {"", false},
        {"-\n", false},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of the expected answer, so a reader that leaves it unset fails,
        // also on the empty file.
        bool number = !c.number;
        // With no `failure` given, a header such as inf or nan must not stop the run.
        fzm(c.text, nullptr, &number);
        EXPECT_EQ(number, c.number) << c.text;
    }
}
