// Work on many threads whose results are taken up in order on the calling thread.
#pragma once

#include <cstddef>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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
// Fails with one line naming the number of threads asked for (the -t of the command line) and
// advising fewer, as a thread that cannot start (the system's limit of threads or of memory
// reached) is no fault of the inputs.
[[noreturn]] void cannotStartThreads(int asked, const std::system_error& e);

// Starts a thread running fn at the end of pool; one that cannot start is the Failure above.
// The threads started before stay in pool: the caller joins them on the way out.
template <class F>
void startThread(std::vector<std::thread>& pool, int asked, F&& fn) {
    try {
        pool.emplace_back(std::forward<F>(fn));
    } catch (const std::system_error& e) {
        cannotStartThreads(asked, e);
    }
}

}  // namespace quillon
