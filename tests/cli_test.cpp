// The command-line pieces every program shares: whole numbers given to options, the one-line
// usage error, and the end of main with its statuses and messages.
#include <gtest/gtest.h>

#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include <getopt.h>

#include "cli.h"
#include "io.h"

using namespace quillon;

namespace {

// Both ends of the range belong to it: 1 and 1024 pass, 0 and 1025 do not. A sign, a space, a hex
// prefix or an exponent is refused even where the number would fit, while leading zeros pass and
// 007 is decimal 7.
TEST(WholeNumber, DigitsOnlyWithinTheRange) {
    struct Case {
        const char* text;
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
        // Below the min of every case, so it cannot be mistaken for an accepted value.
        long long v = -7;
        EXPECT_EQ(wholeNumber(c.text, c.min, c.max, v), c.ok) << "'" << c.text << "'";
        EXPECT_EQ(v, c.ok ? c.value : -7) << "'" << c.text << "': a refused text leaves the value as it was";
    }
}

// The message is filled in as by printf and set between the program's name and a line end; the
// returned Parsed::usage lets a parser hand the result straight on.
TEST(UsageError, OneLineNamingTheProgram) {
    testing::internal::CaptureStderr();
    const Parsed p = usageError("quillon.test", "-t '%s': the number of threads must be a whole number", "x");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "quillon.test: -t 'x': the number of threads must be a whole number\n");
    EXPECT_EQ(p, Parsed::usage);
}

// This text and the help differ so that the output tells which of the two finishMain called.
void printUsageText() { fputs("Usage: quillon.test\n", stdout); }
void printHelpText() { fputs("Usage: quillon.test\nhelp\n", stdout); }

// The status is 0 for help and version, 2 for a bad command line, the run's own value when it
// returns and 1 when it throws. On a bad command line finishMain prints only the usage, on stdout;
// the error line is usageError's.
TEST(FinishMain, StatusAndOutputOfEachOutcome) {
    struct Case {
        const char* what;
        Parsed parsed;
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
            // Set first, so that it holds even when the run throws below.
            ran = true;
            fputs("ran\n", stdout);
            if (c.run_gives == -1) fail("input '%s', line %d: not a number", "x", 2);
            if (c.run_gives == -2) throw std::bad_alloc();
            return c.run_gives;
        });
        // Both captures end before the checks, because GoogleTest reports failures on stdout and a
        // capture still open would take them.
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, c.status) << c.what;
        EXPECT_EQ(out, c.out) << c.what;
        EXPECT_EQ(err, c.err) << c.what;
        EXPECT_EQ(ran, c.runs) << c.what;
    }
}

struct ToySettings {
    std::string out;
    long long n = 0;
    bool flag = false;
    std::vector<std::string> seen;  // the options in the order taken
};

// Each row joins what the help shows to a function that stores the value and returns the fault,
// empty when there is none. A null long name leaves only the short one, a null value name makes a
// switch, and 300, beyond the characters, marks an option without a short name.
const CliOption<ToySettings> kToy[] = {
    {{'o', "out", "FILE", "the output\nin two lines"}, [](ToySettings& s, const char* v) -> std::string {
         s.out = v;
         s.seen.push_back("o");
         return "";
     }},
    {{'n', nullptr, "INT", "a count"}, [](ToySettings& s, const char* v) -> std::string {
         // Returns before the push, so a refused value does not show in seen.
         if (!wholeNumber(v, 1, 9, s.n)) return std::string("-n '") + v + "': not from 1 to 9";
         s.seen.push_back("n");
         return "";
     }},
    {{300, "flag", nullptr, "a switch with a long name only"}, [](ToySettings& s, const char*) -> std::string {
         s.flag = true;
         s.seen.push_back("flag");
         return "";
     }},
};

// The pointers lead into words, which must outlive the result and stay unchanged. The null at the
// end matches main's argv and is not counted in argc.
std::vector<char*> argvOf(std::vector<std::string>& words) {
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return argv;
}

TEST(OptionTable, HelpLinesFromTheRows) {
    // '  -n INT' is padded to column 14, but '  -o, --out FILE' is already 16 wide and gets two
    // spaces instead; its second description line still starts at 14.
    EXPECT_EQ(optionsHelp(cliRows(kToy), CliLayout{14, false}),
              "  -o, --out FILE  the output\n"
              "              in two lines\n"
              "  -n INT      a count\n"
              "  --flag      a switch with a long name only\n");
    // With true, a row without a short name is indented by four more, which puts its long name
    // under the others.
    EXPECT_EQ(optionsHelp(cliRows(kToy), CliLayout{20, true}),
              "  -o, --out FILE    the output\n"
              "                    in two lines\n"
              "  -n INT            a count\n"
              "      --flag        a switch with a long name only\n");
    // Rows without a description of their own join the line of the row before them.
    const std::vector<CliRow> joined = {{300, "a", "RUN...", "two groups\nof runs"},
                                        {301, "b", "RUN...", nullptr},
                                        {'x', "ex", nullptr, nullptr},
                                        {'n', nullptr, "INT", "a count"}};
    EXPECT_EQ(optionsHelp(joined, CliLayout{24, false}),
              "  --a RUN... --b RUN... -x, --ex  two groups\n"
              "                        of runs\n"
              "  -n INT                a count\n");
    // Only the start of a joined line gets the extra indent, not the options that follow on it.
    EXPECT_EQ(optionsHelp(joined, CliLayout{26, true}),
              "      --a RUN... --b RUN... -x, --ex  two groups\n"
              "                          of runs\n"
              "  -n INT                  a count\n");
}

// A fault does not end the scan: after '--bogus=3' the flag is still taken, and after '-n 10' the
// word a is still collected, but the later '-q' does not replace the first fault. Words may stand
// between options, '--' turns '-n' into a word, and a value given to a switch is reported as an
// unknown option.
TEST(OptionTable, ParsesByTheRowsAndKeepsTheFirstFault) {
    struct Case {
        std::vector<std::string> args;
        std::string fault;
        std::vector<std::string> words, seen;
    } cases[] = {
        {{"-o", "x", "a", "--flag", "b", "-n3"}, "", {"a", "b"}, {"o", "flag", "n"}},
        {{"--out=x", "--", "-n"}, "", {"-n"}, {"o"}},
        {{"-n", "10", "-q", "a"}, "-n '10': not from 1 to 9", {"a"}, {}},
        {{"-q", "-n", "10"}, "unknown option '-q'", {}, {}},
        {{"--bogus=3", "--flag"}, "unknown option '--bogus'", {}, {"flag"}},
        {{"--flag=3"}, "unknown option '--flag'", {}, {}},
        {{"a", "--out"}, "option '--out' needs a value", {"a"}, {}},
        {{"-o"}, "option '-o' needs a value", {}, {}},
    };
    for (Case& c : cases) {
        std::vector<std::string> words = {"toy"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv = argvOf(words);
        optind = 0;  // a fresh scan for every case
        ToySettings s;
        std::vector<std::string> got;
        EXPECT_EQ(parseWithTable(int(words.size()), argv.data(), kToy, s, got), c.fault) << c.args[0];
        EXPECT_EQ(got, c.words) << c.args[0];
        EXPECT_EQ(s.seen, c.seen) << c.args[0];
    }
}

}  // namespace
