/*
 * Backs the fuzz targets with in-memory files, a silenced standard output, a reporter that aborts
 * and fixed model tables. A target makes a file once and refills it for each input, then opens it
 * by its path, which works only while the descriptor stays open. Failed system calls abort at
 * once.
 */
#include "fuzz_input.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace quillon_fuzz {

MemFile makeMemFile(const char* name) {
    MemFile f;
    f.fd = memfd_create(name, MFD_CLOEXEC);
    if (f.fd < 0) {
        perror("memfd_create");
        abort();
    }
    f.path = "/proc/self/fd/" + std::to_string(f.fd);
    return f;
}

void fillMemFile(const MemFile& file, const uint8_t* data, size_t size) {
    // Emptied first, or a shorter input would keep the tail of the one before.
    if (ftruncate(file.fd, 0) != 0) {
        perror("ftruncate");
        abort();
    }
    size_t done = 0;
    while (done < size) {
        // pwrite may write only part, so the loop goes on from the bytes done.
        ssize_t n = pwrite(file.fd, data + done, size - done, off_t(done));
        if (n <= 0) {
            perror("pwrite");
            abort();
        }
        done += size_t(n);
    }
}

void silenceStdout() {
    // Text already buffered goes to the old output before the descriptor is replaced.
    fflush(stdout);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || dup2(null, STDOUT_FILENO) < 0) {
        perror("/dev/null");
        abort();
    }
    close(null);
}

void broken(const char* what) {
    fprintf(stderr, "broken invariant: %s\n", what);
    abort();
}

quillon::FragSizeDist fixedFragSizes() {
    quillon::FragSizeDist d(300);
    // The entries sum to about 1, with the peak of 1 / 75.2, about 0.0133, at length 150.
    for (size_t i = 0; i < d.size(); ++i) d[i] = std::exp(-0.5 * std::pow((double(i) - 150.0) / 30.0, 2)) / 75.2;
    return d;
}

quillon::PriorTable fixedPrior() {
    quillon::PriorTable prior = quillon::makePriorTable();
    for (auto& entry : prior) entry.second.assign(1001, 1.0);
    return prior;
}

}  // namespace quillon_fuzz
