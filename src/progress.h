// A self-updating progress line on standard error, shown only when it is a terminal, so that
// pipelines and log files never see it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "io.h"

namespace quillon {

struct Progress {
    bool enabled = false;
    bool shown = false;  // a line is on the terminal and must be cleared before other output
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point last;
};

// Enabled when standard error is a terminal.
Progress makeProgress();

// The read loop's line: line pairs read, input MB/s (bytes taken from the files so far), and the
// share of the input read where the size of both files together is known (total > 0). Cheap
// when not due: call it every few thousand lines.
void progressReads(Progress& p, uint64_t line_pairs, uint64_t bytes_in, int64_t total);

// The estimation's line: events done of all.
void progressEvents(Progress& p, size_t done, size_t total);

// Clears the line.
void progressDone(Progress& p);

}  // namespace quillon
