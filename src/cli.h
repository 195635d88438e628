// The command-line pieces every program shares: the option word of a getopt_long error, whole
// numbers given to options, the one-line usage error, and the end of main (help, version or
// usage text, or the run with its failure in one line).
#pragma once

#include <functional>
#include <string>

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
Parsed usageError(const char* program, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The rest of a program's main once its command line is parsed: the help (status 0), the
// version "PROGRAM 1.0.0" (0), the usage text (2), or the run, whose Failure or lack of memory
// is one line "PROGRAM: what" on standard error and status 1. The run is stopped by SIGINT,
// SIGTERM and SIGHUP as catchStopSignals does.
int finishMain(const char* program, Parsed parsed, void (*print_usage)(), void (*print_help)(),
               const std::function<int()>& run);

}  // namespace quillon
