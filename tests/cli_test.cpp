// The command-line pieces every program shares: whole numbers given to options, the one-line
// usage error, and the end of main with its statuses and messages.
#include <gtest/gtest.h>

#include <cstdio>
#include <new>
#include <string>

#include "cli.h"
#include "io.h"

using namespace quillon;

namespace {

// Only plain decimal digits pass: a sign, a space on either side, a suffix, hex, an exponent or a
// fraction refuses the whole text, while leading zeros are harmless, so 007 gives 7.
TEST(WholeNumber, DigitsOnlyWithinTheRange) {
    struct Case {
        const char* text;
        // Both ends belong to the range: with 1 to 1024, the texts 1 and 1024 pass, 0 and 1025 do
        // not. 4294967296 cut to 32 bits would become 0 and wrongly fit its range.
        long long min, max;
        bool ok;
        long long value;
    } cases[] = {
        {"1", 1, 1024, true, 1},
        {"1024", 1, 1024, true, 1024},
        {"007", 1, 1024, true, 7},
        {"0", 0, 1023, true, 0},
        {"4294967295", 0, 0xffffffffLL, true, 4294967295LL},
        {"0", 1, 1024, false, 0},
        {"1025", 1, 1024, false, 0},
        {"4294967296", 0, 0xffffffffLL, false, 0},
        {"99999999999999999999", 0, 1000000, false, 0},  // beyond long long
        {"", 1, 1024, false, 0},
        {"+2", 1, 1024, false, 0},
        {"-2", 1, 1024, false, 0},
        {"-0", 0, 1024, false, 0},
        {" 2", 1, 1024, false, 0},
        {"2 ", 1, 1024, false, 0},
        {"2x", 1, 1024, false, 0},
        {"0x10", 0, 1024, false, 0},
        {"1e3", 1, 100000, false, 0},
        {"2.0", 1, 1024, false, 0},
    };
    for (const Case& c : cases) {
        // -7 lies outside every range of the table, so a refused text that still stored something,
        // even 0, would show.
        long long v = -7;
        EXPECT_EQ(wholeNumber(c.text, c.min, c.max, v), c.ok) << "'" << c.text << "'";
        EXPECT_EQ(v, c.ok ? c.value : -7) << "'" << c.text << "': a refused text leaves the value as it was";
    }
}

// The message is formatted as by printf, with the program's name in front and the newline added.
// The returned Parsed::usage is what finishMain turns into status 2.
TEST(UsageError, OneLineNamingTheProgram) {
    testing::internal::CaptureStderr();
    const Parsed p = usageError("quillon.test", "-t '%s': the number of threads must be a whole number", "x");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "quillon.test: -t 'x': the number of threads must be a whole number\n");
    EXPECT_EQ(p, Parsed::usage);
}

// The two texts differ by one line, so the captured output tells which printer was called.
void printUsageText() { fputs("Usage: quillon.test\n", stdout); }
void printHelpText() { fputs("Usage: quillon.test\nhelp\n", stdout); }

TEST(FinishMain, StatusAndOutputOfEachOutcome) {
    struct Case {
        const char* what;
        Parsed parsed;
        // Read only where the body runs; from 0 up it is the body's own return value, which must
        // come back as the status.
        int run_gives;  // -1: throws a Failure, -2: runs out of memory
        int status;
        std::string out, err;
        bool runs;
    } cases[] = {
        {"help", Parsed::help, 0, 0, "Usage: quillon.test\nhelp\n", "", false},
        {"version", Parsed::version, 0, 0, std::string("quillon.test ") + QUILLON_VERSION + "\n", "", false},
        {"bad command line", Parsed::usage, 0, 2, "Usage: quillon.test\n", "", false},
        {"a run", Parsed::run, 0, 0, "ran\n", "", true},
        {"a run's own status", Parsed::run, 3, 3, "ran\n", "", true},
        {"a failure", Parsed::run, -1, 1, "ran\n", "quillon.test: input 'x', line 2: not a number\n", true},
        {"no memory", Parsed::run, -2, 1, "ran\n", "quillon.test: out of memory\n", true},
    };
    for (const Case& c : cases) {
        bool ran = false;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int status = finishMain("quillon.test", c.parsed, printUsageText, printHelpText, [&] {
            ran = true;
            fputs("ran\n", stdout);
            if (c.run_gives == -1) fail("input '%s', line %d: not a number", "x", 2);
            if (c.run_gives == -2) throw std::bad_alloc();
            return c.run_gives;
        });
        // Both captures end before the first check, since a failed expectation reports on stdout
        // and would otherwise be swallowed.
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, c.status) << c.what;
        EXPECT_EQ(out, c.out) << c.what;
        EXPECT_EQ(err, c.err) << c.what;
        EXPECT_EQ(ran, c.runs) << c.what;
    }
}

}  // namespace
