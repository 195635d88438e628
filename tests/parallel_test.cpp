// Work on many threads taken up in order, and the estimates it makes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "assign.h"
#include "estimate.h"
#include "parallel.h"

using namespace quillon;

TEST(InOrder, EveryItemOnceAndTakenUpInOrder) {
    for (int threads : {1, 2, 3, 8}) {
        for (size_t n : {size_t(0), size_t(1), size_t(7), size_t(1000)}) {
            SCOPED_TRACE(testing::Message() << threads << " threads, " << n << " items");
            // Each item writes only its own elements, so the threads need no lock here. The -1
            // stays where no worker took an item, and the check for 0 or more then fails.
            std::vector<int> made(n, 0), worker(n, -1);
            std::vector<size_t> order;
            inOrder(
                n, threads,
                [&](int w, size_t i) {
                    ++made[i];
                    worker[i] = w;
                    // Uneven work, so that later items often finish first.
                    if (i % 13 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
                },
                [&](size_t i) {
                    // order grows without a lock, which relies on the calls of this second
                    // function never overlapping.
                    EXPECT_EQ(made[i], 1) << "taken up before it was made";
                    order.push_back(i);
                });
            for (size_t i = 0; i < n; ++i) {
                EXPECT_EQ(made[i], 1) << i;
                EXPECT_GE(worker[i], 0);
                EXPECT_LT(worker[i], threads);
            }
            // With no items both lists are empty; with 7 items and 8 threads there are more
            // threads than work.
            std::vector<size_t> expected(n);
            for (size_t i = 0; i < n; ++i) expected[i] = i;
            EXPECT_EQ(order, expected);
        }
    }
}

TEST(InOrder, AnExceptionStopsTheRestAndIsThrownAgain) {
    for (int threads : {1, 4}) {
        // From the work of one item: the items after it are not all taken up.
        std::atomic<size_t> made{0};
        size_t taken = 0;
        EXPECT_THROW(inOrder(
                         10000, threads,
                         [&](int, size_t i) {
                             if (i == 100) throw std::runtime_error("work");
                             if (i > 100) std::this_thread::sleep_for(std::chrono::microseconds(20));
                             ++made;
                         },
                         [&](size_t) { ++taken; }),
                     std::runtime_error);
        // Item 100 is never made, so at most items 0 to 99 can be taken up before it. It is a
        // bound and not an exact count, because other threads may still hold earlier items when
        // the work stops.
        EXPECT_LE(taken, 100u);
        EXPECT_LT(made.load(), 10000u);
        // From taking one up, as a write that fails: no later item is taken up.
        taken = 0;
        EXPECT_THROW(inOrder(
                         10000, threads, [&](int, size_t) {},
                         [&](size_t i) {
                             if (i == 50) throw std::runtime_error("write");
                             ++taken;
                         }),
                     std::runtime_error);
        // Exact on any number of threads: items are taken up one after another, so 0 to 49 are
        // counted before item 50 throws.
        EXPECT_EQ(taken, 50u);
    }
}

TEST(EstimateEvents, TheSameEstimatesOnAnyNumberOfThreads) {
    // Events of very different sizes, so that threads finish them out of order.
    std::mt19937_64 rng(11);
    FragSizeDist frag(501, 0.0);
    // A bell around length 200 with a standard deviation of 30; 75.2 is about 30 times the square
    // root of 2 pi, so the entries sum to nearly 1. Lengths below 60 and from 400 on stay at zero.
    for (size_t i = 60; i < 400; ++i) frag[i] = std::exp(-std::pow((double(i) - 200) / 30, 2) / 2) / 75.2;
    PriorTable prior = makePriorTable();
    for (auto& [code, col] : prior)
        for (int i = 0; i < 1000; ++i) col.push_back(1 + double(rng() % 100));
    std::vector<TXdb_entry> events(300);
    std::vector<EventReads> reads(events.size());
    for (size_t e = 0; e < events.size(); ++e) {
        TXdb_entry& ev = events[e];
        EventReads& r = reads[e];
        ev.name = (e % 2 ? "CA_" : "IR_") + std::to_string(e);
        ev.block_sizes[0] = 100 + int(rng() % 200);
        ev.block_sizes[1] = 20 + int(rng() % 200);
        ev.block_sizes[2] = 100 + int(rng() % 200);
        ev.long_len = ev.block_sizes[0] + ev.block_sizes[1] + ev.block_sizes[2];
        ev.short_len = ev.block_sizes[0] + ev.block_sizes[2];
        r.long_only_num = int64_t(rng() % 50);
        r.short_only_num = int64_t(rng() % 50);
        // Events 0, 37, 74 and so on up to 296, nine in all, get 5000 pairs, the others at most
        // 199.
        const size_t n = e % 37 == 0 ? 5000 : rng() % 200;
        for (size_t i = 0; i < n; ++i) {
            const int32_t f = int32_t(150 + rng() % 100);
            // A pair holds its fragment length on the long form, then on the short one. A pair on
            // both forms is longer on the long form by the middle block: with f = 180 and a block
            // of 50 it is 230 and 180. The other pairs lie on the long form only.
            r.pairs.push_back(rng() % 2 ? KeptPair{{f, kNotOnForm}} : KeptPair{{f + ev.block_sizes[1], f}});
        }
    }
    const EstimateModel model = makeEstimateModel(frag, prior);
    std::vector<std::pair<float, float>> first;
    for (int threads : {1, 2, 8}) {
        // No thread count is passed to estimateEvents; the number of works, one for each thread,
        // carries it.
        std::vector<EstimateWork> works(static_cast<size_t>(threads));
        std::vector<std::pair<float, float>> got;
        std::vector<EventEstimate> estimates;
        estimateEvents(events, reads, 36, model, works, estimates,
                       [&](size_t i) { got.emplace_back(estimates[i].ratio_ml, estimates[i].ratio_map); });
        ASSERT_EQ(got.size(), events.size());
        // The run on one thread is the reference, so 1 must stay first in the list of thread
        // counts.
        if (threads == 1) first = got;
        // Compared without a tolerance: an estimate may not depend on which work made it or on
        // what that work did before.
        EXPECT_EQ(got, first) << threads << " threads";
        uint64_t estimated = 0;
        for (const EstimateWork& w : works) estimated += w.events;
        // Summed over the works, each event is counted once, however they were shared out.
        EXPECT_EQ(estimated, events.size());
    }
}
