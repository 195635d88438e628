/*
 * Walks a program's command line by its option table, lays out the help from the same rows, and
 * carries main through to its exit status. parseCommandLine passes option values and loose words
 * to the caller's functions, which return an empty string or a fault; the first fault is its
 * result. finishMain then prints help, version or usage text, or starts the run and turns its
 * failure into a status. The walk relies on getopt's global state (optind, optopt, optarg), so
 * optionWord has to be called before the next getopt_long call overwrites it.
 */
#include "cli.h"

#include <getopt.h>
#include <unistd.h>

#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "io.h"

namespace quillon {

std::string optionWord(const char* word) {
    if (strncmp(word, "--", 2) == 0) return std::string(word, strcspn(word, "="));
    // The letter comes from getopt's optopt, not from word, since word may hold a whole group: for
    // -zx stopped at x, this gives "-x".
    return std::string("-") + char(optopt);
}

bool wholeNumber(const char* text, long long min, long long max, long long& value) {
    if (!(*text >= '0' && *text <= '9')) return false;  // from_chars would take a '-'
    const char* end = text + strlen(text);
    long long v = 0;
    const auto r = std::from_chars(text, end, v);
    // Overflow sets ec, and trailing text leaves ptr short of end, as "12x" does; value stays
    // untouched on any failure. Leading zeros pass: "007" gives 7.
    if (r.ec != std::errc() || r.ptr != end || v < min || v > max) return false;
    value = v;
    return true;
}

std::string takeThreads(const char* value, int& threads) {
    long long n = 0;
    if (!wholeNumber(value, 1, kMaxThreads, n))
        return std::string("-t '") + value + "': the number of threads must be a whole number from 1 to " +
               std::to_string(kMaxThreads);
    threads = int(n);
    return "";
}

bool namesAFile(const std::string& path) {
    const size_t slash = path.rfind('/');
    // Without a slash the whole path is the last part; "results/" leaves it empty, which is
    // refused.
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    return !last.empty() && last != "." && last != "..";
}

namespace {

void printEscaped(const char* program, const char* fmt, va_list ap) {
    // A message longer than 4095 bytes is cut. Escaping comes after formatting, so it also covers
    // text the arguments brought in.
    char msg[4096];
    vsnprintf(msg, sizeof msg, fmt, ap);
    fprintf(stderr, "%s: %s\n", program, escaped(msg).c_str());
}

}  // namespace

void printNote(const char* program, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    printEscaped(program, fmt, ap);
    va_end(ap);
}

Parsed usageError(const char* program, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    printEscaped(program, fmt, ap);
    va_end(ap);
    return Parsed::usage;
}

namespace {

// "-o, --out FILE", "-o FILE" or "--psi": an option as the help names it.
std::string optionWords(const CliRow& o) {
    std::string words;
    if (o.code < 256) words += std::string("-") + char(o.code) + (o.long_name ? ", " : "");
    if (o.long_name) words += std::string("--") + o.long_name;
    if (o.value) words += std::string(" ") + o.value;
    return words;
}

}  // namespace

std::string optionsHelp(const std::vector<CliRow>& rows, const CliLayout& layout) {
    std::string text;
    for (size_t i = 0; i < rows.size(); ++i) {
        const CliRow& o = rows[i];
        if (!o.help) continue;  // shown on the line of the row before it
        std::string left = "  ";
        if (o.code >= 256 && layout.indent_long_only) left += "    ";
        left += optionWords(o);
        // Takes in the rows without help that follow, up to the next described one. A table must
        // therefore not begin with such a row, as it would never be shown.
        for (size_t j = i + 1; j < rows.size() && !rows[j].help; ++j) left += " " + optionWords(rows[j]);
        // With width 20, a left part of 18 is padded to 20, while one of 20 gets two blanks and
        // its description starts at column 22.
        if (left.size() < layout.width) left.resize(layout.width, ' ');
        else left += "  ";
        text += left;
        for (const char* h = o.help; *h; ++h) text += *h == '\n' ? "\n" + std::string(layout.width, ' ') : std::string(1, *h);
        text += "\n";
    }
    return text;
}

// required must not exceed the number of rows, nor part a row from the help-less ones sharing its
// line: those would open the second list and be dropped.
std::string optionGroups(const std::vector<CliRow>& rows, size_t required, const CliLayout& layout) {
    return "Required:\n" + optionsHelp({rows.begin(), rows.begin() + std::ptrdiff_t(required)}, layout) + "Options:\n" +
           optionsHelp({rows.begin() + std::ptrdiff_t(required), rows.end()}, layout);
}

std::string parseCommandLine(int argc, char** argv, const std::vector<CliRow>& rows,
                             const std::function<std::string(size_t row, const char* value)>& take,
                             std::vector<std::string>& words) {
    return parseCommandLine(argc, argv, rows, take, [&words](const char* word, int) {
        words.emplace_back(word);
        return std::string();
    });
}

std::string parseCommandLine(int argc, char** argv, const std::vector<CliRow>& rows,
                             const std::function<std::string(size_t row, const char* value)>& take,
                             const std::function<std::string(const char* word, int code)>& take_word,
                             const CliWording* wording) {
    // A leading '-': words that are not options come back in order, as code 1; ':' tells a
    // missing value from an unknown option.
    std::string short_opts = "-:";
    std::vector<option> long_opts;
    for (const CliRow& o : rows) {
        if (o.code < 256) short_opts += char(o.code), short_opts += o.value ? ":" : "";
        if (o.long_name) long_opts.push_back(option{o.long_name, o.value ? required_argument : no_argument, nullptr, o.code});
    }
    // getopt_long finds the end of the table by this all-zero entry.
    long_opts.push_back(option{nullptr, 0, nullptr, 0});
    opterr = 0;  // the messages are the program's, without the path of its binary
    std::string fault;
    // Keeps the first fault only; its argument is evaluated first, so take and take_word still run
    // after a fault.
    auto note = [&fault](const std::string& what) {
        if (fault.empty()) fault = what;
    };
    int c, last = 0;
    while ((c = getopt_long(argc, argv, short_opts.c_str(), long_opts.data(), nullptr)) != -1) {
        if (c == 1) {
            note(take_word(optarg, last));
            continue;
        }
        // After a refused option, -1 keeps the words that follow from being credited to the option
        // before it.
        last = c == ':' || c == '?' ? -1 : c;
        if (c == ':') {
            note(wording ? wording->missing(argv[optind - 1], optopt)
                         : "option '" + optionWord(argv[optind - 1]) + "' needs a value");
            continue;
        }
        size_t i = 0;
        while (i < rows.size() && rows[i].code != c) ++i;
        if (c == '?' || i == rows.size()) {
            note(wording ? wording->unknown(argv[optind - 1], optopt)
                         : "unknown option '" + optionWord(argv[optind - 1]) + "'");
            continue;
        }
        note(take(i, rows[i].value ? optarg : nullptr));
    }
    // These keep the code of the last option: in "--a x -- -y", the word -y still goes to --a.
    for (int i = optind; i < argc; ++i) note(take_word(argv[i], last));  // after "--"
    return fault;
}

int finishMain(const char* program, Parsed parsed, void (*print_usage)(), void (*print_help)(),
               const std::function<int()>& run, const std::string& problem) {
    switch (parsed) {
        case Parsed::help: print_help(); return 0;
        case Parsed::version: printf("%s %s\n", program, QUILLON_VERSION); return fflush(stdout) == 0 ? 0 : 1;
        case Parsed::usage:
            print_usage();
            // Passed through "%s" because the problem may quote user text containing percent
            // signs.
            if (!problem.empty()) printNote(program, "%s", problem.c_str());
            return 2;
        case Parsed::run: break;
    }
    catchStopSignals(program);
    try {
        return run();
    } catch (const Failure& f) {
        fflush(stdout);  // what the run printed comes before the line saying why it stopped
        if (isatty(STDERR_FILENO)) fputs("\r\033[K", stderr);  // over a progress line left standing
        fprintf(stderr, "%s: %s\n", program, f.what());
        return 1;
    } catch (const std::bad_alloc&) {
        fprintf(stderr, "%s: out of memory\n", program);
        return 1;
    }
}

}  // namespace quillon
