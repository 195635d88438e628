#include "cli.h"

#include <getopt.h>

#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "io.h"

namespace quillon {

std::string optionWord(const char* word) {
    if (strncmp(word, "--", 2) == 0) return std::string(word, strcspn(word, "="));
    return std::string("-") + char(optopt);
}

bool wholeNumber(const char* text, long long min, long long max, long long& value) {
    if (!(*text >= '0' && *text <= '9')) return false;  // from_chars would take a '-'
    const char* end = text + strlen(text);
    long long v = 0;
    const auto r = std::from_chars(text, end, v);
    if (r.ec != std::errc() || r.ptr != end || v < min || v > max) return false;
    value = v;
    return true;
}

bool namesAFile(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    return !last.empty() && last != "." && last != "..";
}

Parsed usageError(const char* program, const char* fmt, ...) {
    fprintf(stderr, "%s: ", program);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
    return Parsed::usage;
}

int finishMain(const char* program, Parsed parsed, void (*print_usage)(), void (*print_help)(),
               const std::function<int()>& run) {
    switch (parsed) {
        case Parsed::help: print_help(); return 0;
        case Parsed::version: printf("%s %s\n", program, QUILLON_VERSION); return fflush(stdout) == 0 ? 0 : 1;
        case Parsed::usage: print_usage(); return 2;
        case Parsed::run: break;
    }
    catchStopSignals(program);
    try {
        return run();
    } catch (const Failure& f) {
        fflush(stdout);  // what the run printed comes before the line saying why it stopped
        fprintf(stderr, "%s: %s\n", program, f.what());
        return 1;
    } catch (const std::bad_alloc&) {
        fprintf(stderr, "%s: out of memory\n", program);
        return 1;
    }
}

}  // namespace quillon
