/*
 * Draws a status line on standard error, at intervals of at least 250 ms. makeProgress fixes the
 * start time and whether to draw at all; progressReads and progressEvents ask due, the rate limit,
 * before they format and show a line. progressDone clears it, so it belongs before other output to
 * the terminal.
 */
#include "progress.h"

#include <unistd.h>

#include <cstdio>

namespace quillon {

namespace {

constexpr std::chrono::milliseconds kEvery(250);

// A true result also moves last to now and so uses up the slot: ask once per update.
bool due(Progress& p) {
    if (!p.enabled) return false;
    auto now = std::chrono::steady_clock::now();
    if (now - p.last < kEvery) return false;
    p.last = now;
    return true;
}

void show(Progress& p, const char* text) {
    // \r and erase-to-end-of-line keep one line that rewrites itself.
    fprintf(stderr, "\r%s\033[K", text);
    fflush(stderr);
    p.shown = true;
}

}  // namespace

Progress makeProgress() {
    Progress p;
    p.enabled = isatty(STDERR_FILENO) == 1;
    p.start = std::chrono::steady_clock::now();
    p.last = p.start - kEvery;  // the first update shows at once
    return p;
}

void progressReads(Progress& p, uint64_t line_pairs, uint64_t bytes_in, int64_t total) {
    if (!due(p)) return;
    // due has just set last to the present, so this is the time since the start.
    double secs = std::chrono::duration<double>(p.last - p.start).count();
    double mb = double(bytes_in) / 1e6;
    char text[160];
    int n = snprintf(text, sizeof text, "reading: %llu line pairs, %.1f MB/s", (unsigned long long)line_pairs,
                     secs > 0 ? mb / secs : 0.0);
    if (total > 0 && n > 0 && size_t(n) < sizeof text)
        snprintf(text + n, sizeof text - size_t(n), ", %.0f%%", 100.0 * double(bytes_in) / double(total));
    show(p, text);
}

void progressEvents(Progress& p, size_t done, size_t total) {
    if (!due(p)) return;
    char text[120];
    snprintf(text, sizeof text, "estimating: %zu of %zu events, %.0f%%", done, total,
             total ? 100.0 * double(done) / double(total) : 100.0);
    show(p, text);
}

void progressDone(Progress& p) {
    // shown is set only by show, so nothing is written where no line was drawn.
    if (!p.shown) return;
    fputs("\r\033[K", stderr);
    fflush(stderr);
    p.shown = false;
}

}  // namespace quillon
