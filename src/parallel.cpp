/*
 * Splits n items into runs of eight that workers claim from a shared atomic counter. Each worker
 * marks its run in finished under lock, while the calling thread waits for the marks in ascending
 * order and then passes the items to done. forEach takes the same path with an empty done.
 */
#include "parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "io.h"

namespace quillon {

void cannotStartThreads(int asked, const std::system_error& e) {
    fail("cannot start %d threads (%s); try fewer with -t", asked, strerror(e.code().value()));
}

void inOrder(size_t n, int threads, const std::function<void(int, size_t)>& work,
             const std::function<void(size_t)>& done) {
    if (threads <= 1 || n <= 1) {
        for (size_t i = 0; i < n; ++i) {
            work(0, i);
            done(i);
        }
        return;
    }
    constexpr size_t kRun = 8;  // items per run handed out
    // Rounds up so that a short last run counts: n = 20 gives 27 / 8 = 3 runs, and run 2 covers
    // items 16 to 19 because the loops cap at n.
    const size_t runs = (n + kRun - 1) / kRun;
    std::vector<char> finished(runs, 0);  // guarded by lock
    std::mutex lock;
    std::condition_variable changed;
    std::exception_ptr error;  // the first exception of a worker, guarded by lock
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};

    auto worker = [&](int id) {
        try {
            for (size_t r; !stop.load(std::memory_order_relaxed) && (r = next.fetch_add(1)) < runs;) {
                for (size_t i = r * kRun; i < std::min(n, (r + 1) * kRun); ++i) work(id, i);
                std::lock_guard<std::mutex> hold(lock);
                finished[r] = 1;
                changed.notify_all();
            }
        } catch (...) {
            std::lock_guard<std::mutex> hold(lock);
            if (!error) error = std::current_exception();
            stop = true;
            changed.notify_all();
        }
    };
    std::vector<std::thread> pool;
    auto finish = [&] {
        stop = true;
        for (std::thread& t : pool) t.join();
    };
    try {
        for (int t = 0; t < threads; ++t) startThread(pool, threads, [&worker, t] { worker(t); });
        for (size_t r = 0; r < runs; ++r) {
            {
                std::unique_lock<std::mutex> hold(lock);
                // A worker that stops on an exception leaves its run unmarked, so error must also
                // end the wait or this thread could sleep forever.
                changed.wait(hold, [&] { return finished[r] || error; });
                if (error) break;
            }
            for (size_t i = r * kRun; i < std::min(n, (r + 1) * kRun); ++i) done(i);
        }
    } catch (...) {
        finish();
        throw;
    }
    finish();
    // Reading error without the lock is allowed here because finish has joined every worker.
    if (error) std::rethrow_exception(error);
}

void forEach(size_t n, int threads, const std::function<void(int, size_t)>& work) {
    inOrder(n, threads, work, [](size_t) {});
}

}  // namespace quillon
