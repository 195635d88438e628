// What the fuzz targets share: the fuzz input as a file that the readers open by path, and the
// fixed tables the estimator needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "model_tables.h"

namespace quillon_fuzz {

// An anonymous in-memory file of this process, opened by path through /proc/self/fd, so that
// parallel fuzzing processes never share a file and nothing touches the disk.
struct MemFile {
    int fd = -1;
    std::string path;
};

MemFile makeMemFile(const char* name);

// Replaces the file's bytes with the given ones.
void fillMemFile(const MemFile& file, const uint8_t* data, size_t size);
inline void fillMemFile(const MemFile& file, std::string_view text) {
    fillMemFile(file, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// The readers print progress lines on standard output; a fuzzing run has no use for them.
void silenceStdout();

// Reports a broken invariant on standard error and aborts, which libFuzzer records as a crash.
[[noreturn]] void broken(const char* what);

// A bell-shaped fragment-size table of 300 lengths and a flat prior for every type code.
quillon::FragSizeDist fixedFragSizes();
quillon::PriorTable fixedPrior();

}  // namespace quillon_fuzz
