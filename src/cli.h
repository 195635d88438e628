// The command-line pieces every program shares: the option word of a getopt_long error, whole
// numbers given to options, the one-line usage error, and the end of main (help, version or
// usage text, or the run with its failure in one line).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace quillon {

// What a program's parser made of its command line.
enum class Parsed { run, usage, help, version };

// The option getopt_long stopped at, as the user typed it: word is argv[optind - 1]; a long
// option up to any "=", or the letter of a short one (which may stand in a group such as -zx).
std::string optionWord(const char* word);

// A whole number in [min, max] written in decimal digits only: no sign, no blanks around it.
bool wholeNumber(const char* text, long long min, long long max, long long& value);

// The rule for every output name and prefix: it ends in a file name, not in a folder ("results/",
// "." or ".."), which would write hidden files such as "results/.log" or fail late. The folder
// before it must exist, which creating the files finds.
bool namesAFile(const std::string& path);

// Prints "PROGRAM: <printf-formatted message>" on standard error and gives Parsed::usage.
// Prints "PROGRAM: <printf-formatted message, escaped>" on standard error: a warning or a figure
// of the run.
void printNote(const char* program, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Prints "PROGRAM: <printf-formatted message, escaped>" on standard error and gives Parsed::usage.
Parsed usageError(const char* program, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The most threads any program of the suite takes (-t N): one range for all of them.
constexpr int kMaxThreads = 1024;

// One option of a program's command line, a row of its option table: what getopt_long is told,
// what the help shows, and what is done with the value.
struct CliRow {
    int code;               // the option's letter, or a code above 255 for one with a long name only
    const char* long_name;  // without the leading "--"; nullptr for a letter only (such as -@)
    const char* value;      // the value's name in the help; nullptr for a switch
    const char* help;       // the description in the help; a line feed goes on, indented, on the next line;
                            // nullptr: the option shares the description of the row before it, on its line
};

// A row with what is done with its value (nullptr for a switch) in the program's settings: it
// stores the value and gives "", or gives the usage error in the program's own words.
template <class Settings>
struct CliOption {
    CliRow row;
    std::string (*take)(Settings& s, const char* value);
};

// What an option with a text value does with it: stores it in the field and notes that it was
// given. A row's take: storeText<Settings, &Settings::out, &Settings::have_out>.
template <class Settings, std::string Settings::*field, bool Settings::*given>
std::string storeText(Settings& s, const char* value) {
    s.*field = value;
    s.*given = true;
    return "";
}

// The rows that end every program's table: -h/--help and --version (code: the program's number
// for its long-only option), which set the settings' help and version flags.
template <class Settings>
CliOption<Settings> helpOption() {
    return {{'h', "help", nullptr, "print this help and exit"}, [](Settings& s, const char*) -> std::string {
                s.help = true;
                return "";
            }};
}
template <class Settings>
CliOption<Settings> versionOption(int code) {
    return {{code, "version", nullptr, "print the version and exit"}, [](Settings& s, const char*) -> std::string {
                s.version = true;
                return "";
            }};
}

// The value of -t: a whole number of threads from 1 to kMaxThreads into threads, giving "", or the
// fault in the words of the programs that share them.
std::string takeThreads(const char* value, int& threads);

// How a program's help lays out its options: the column where the descriptions begin, and
// whether an option with a long name only is indented as if it had a letter ("      --psi")
// or not ("  --version").
struct CliLayout {
    size_t width;
    bool indent_long_only;
};

// The option lines of a help text, a row per option in the table's order: "  -o, --out FILE",
// padded to the layout's width (or followed by two blanks where it is as wide or wider), then
// the description. Rows without a description of their own join the line of the row before them
// ("  --a RUN... --b RUN...").
std::string optionsHelp(const std::vector<CliRow>& rows, const CliLayout& layout);

// The same for a table whose first rows are the required options: "Required:" and their lines,
// then "Options:" and the lines of the others.
std::string optionGroups(const std::vector<CliRow>& rows, size_t required, const CliLayout& layout);

// Walks the command line by the table: take(i, value) for each option, the words that are not
// options (in their order) into words. Gives the first fault, in the program's words for its
// options' values and as "option '-x' needs a value" or "unknown option '--bogus'" for the
// others; the walk goes on after a fault, so that a --help or --version later on still counts.
std::string parseCommandLine(int argc, char** argv, const std::vector<CliRow>& rows,
                             const std::function<std::string(size_t row, const char* value)>& take,
                             std::vector<std::string>& words);

// The words of the faults that the rows do not word themselves, for a program that words them its
// own way: an option getopt_long refused (word is the word as typed, argv[optind - 1], and optopt
// getopt's), and one whose value is missing.
struct CliWording {
    std::string (*unknown)(const char* word, int optopt);
    std::string (*missing)(const char* word, int optopt);
};

// The same for a program whose words belong to the option before them (quillon.diff's --a RUN...):
// take_word(word, code) for each word, code that of the last option before it (0 for none); and
// with the program's own wording, when given.
std::string parseCommandLine(int argc, char** argv, const std::vector<CliRow>& rows,
                             const std::function<std::string(size_t row, const char* value)>& take,
                             const std::function<std::string(const char* word, int code)>& take_word,
                             const CliWording* wording = nullptr);

template <class Settings, size_t N>
std::vector<CliRow> cliRows(const CliOption<Settings> (&table)[N]) {
    std::vector<CliRow> rows;
    for (const CliOption<Settings>& o : table) rows.push_back(o.row);
    return rows;
}

// parseCommandLine over a program's option table.
template <class Settings, size_t N>
std::string parseWithTable(int argc, char** argv, const CliOption<Settings> (&table)[N], Settings& s,
                           std::vector<std::string>& words) {
    return parseCommandLine(
        argc, argv, cliRows(table), [&](size_t i, const char* value) { return table[i].take(s, value); }, words);
}

template <class Settings, size_t N>
std::string parseWithTable(int argc, char** argv, const CliOption<Settings> (&table)[N], Settings& s,
                           std::string (*take_word)(Settings& s, const char* word, int code),
                           const CliWording* wording = nullptr) {
    return parseCommandLine(
        argc, argv, cliRows(table), [&](size_t i, const char* value) { return table[i].take(s, value); },
        [&](const char* word, int code) { return take_word(s, word, code); }, wording);
}

// The rest of a program's main once its command line is parsed: the help (status 0), the
// version "PROGRAM 1.0.0" (0), the usage text (2), or the run, whose Failure or lack of memory
// is one line "PROGRAM: what" on standard error and status 1. The run is stopped by SIGINT,
// SIGTERM and SIGHUP as catchStopSignals does.
// A program that words the fault of its command line after the usage text (quillon.estimate)
// gives it as problem. A failure on a terminal first clears a progress line left standing.
int finishMain(const char* program, Parsed parsed, void (*print_usage)(), void (*print_help)(),
               const std::function<int()>& run, const std::string& problem = "");

}  // namespace quillon
