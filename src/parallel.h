// Work on many threads whose results are taken up in order on the calling thread.
#pragma once

#include <cstddef>
#include <functional>

namespace quillon {

// Runs work(worker, i) for every i < n on `threads` threads (worker numbered from 0 to
// threads - 1; with one thread, on the calling thread) and done(i) on the calling thread for
// i = 0, 1, ... in order, each once work(_, i) has returned. The items are handed out in small
// runs, so that threads that draw expensive ones do not hold the others up. An exception from
// either function stops the rest and is thrown again here, after every thread has ended.
void inOrder(size_t n, int threads, const std::function<void(int, size_t)>& work,
             const std::function<void(size_t)>& done);

// Runs work(worker, i) for every i < n on `threads` threads, as inOrder does, where nothing has
// to be taken up in order.
void forEach(size_t n, int threads, const std::function<void(int, size_t)>& work);

}  // namespace quillon
