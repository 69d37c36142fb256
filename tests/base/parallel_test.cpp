// Jobs split over the pool: every item runs once, no two threads at once share a seat, a job
// asked for while the pool is busy (from inside an item or from another thread) still runs
// to its end, two callers' jobs run side by side, and an item that throws stops the job, its
// exception reaching the caller the same way whether the job ran serially or on the pool.
#include "base/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/eventually.h"

namespace glimmer {
namespace {

TEST(Parallel, EveryItemOnceAndSeatsApart) {
    for (std::size_t threads : {1, 2, 4, 8}) {
        for (std::size_t n : {0, 1, 3, 1000}) {
            std::vector<std::atomic<int>> runs(n);
            std::vector<std::atomic<int>> seated(threads);
            std::atomic<bool> clash{false}, beyond{false};
            parallel::on_threads(n, threads, [&](std::size_t i, std::size_t seat) {
                if (seat >= threads) {
                    beyond = true;
                    return;
                }
                if (seated[seat].fetch_add(1) != 0)
                    clash = true;
                ++runs[i];
                seated[seat].fetch_sub(1);
            });
            for (std::size_t i = 0; i < n; ++i)
                EXPECT_EQ(runs[i].load(), 1) << threads << " threads, item " << i;
            EXPECT_FALSE(clash) << threads << " threads";
            EXPECT_FALSE(beyond) << threads << " threads";
        }
    }
}

TEST(Parallel, JobsWhileThePoolIsBusy) {
    // From inside an item: the inner job runs on that item's thread.
    std::atomic<int> inner{0};
    parallel::on_threads(8, 4, [&](std::size_t, std::size_t) {
        parallel::on_threads(10, 4, [&](std::size_t, std::size_t) { ++inner; });
    });
    EXPECT_EQ(inner.load(), 80);

    // From threads of their own, all at once.
    std::vector<std::thread> callers;
    std::atomic<int> total{0};
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&] {
            for (int k = 0; k < 50; ++k)
                parallel::on_threads(16, 4, [&](std::size_t, std::size_t) { ++total; });
        });
    for (auto& c : callers)
        c.join();
    EXPECT_EQ(total.load(), 4 * 50 * 16);
}

TEST(Parallel, TwoCallersShareThePool) {
    // The first caller's job holds two threads (its own and one of the pool's) until the
    // second caller's job has had two of its items running at once: a pool that ran one job
    // at a time would leave the second to its caller alone, and both would wait out the bound.
    std::atomic<bool> second_done{false};
    std::atomic<int> now{0}, most{0}, first_running{0};
    const std::chrono::milliseconds bound = std::chrono::seconds(10);
    std::thread first([&] {
        parallel::on_threads(2, 2, [&](std::size_t, std::size_t) {
            ++first_running;
            testing::eventually([&] { return second_done.load(); }, bound);
        });
    });
    // The second job starts once the first holds both its threads.
    testing::eventually([&] { return first_running.load() == 2; }, bound);
    ASSERT_EQ(first_running.load(), 2) << "the first job never held two threads";
    parallel::on_threads(4, 4, [&](std::size_t, std::size_t) {
        int at = ++now;
        for (int m = most.load(); at > m && !most.compare_exchange_weak(m, at);) {
        }
        testing::eventually([&] { return most.load() >= 2; }, bound);
        --now;
    });
    second_done = true;
    first.join();
    EXPECT_GE(most.load(), 2) << "the second caller ran its items one at a time";
}

TEST(Parallel, RunningOutOfMemoryStopsTheJob) {
    // Items long enough that the job, had it gone on, would take a second.
    std::atomic<int> started{0};
    EXPECT_THROW(parallel::on_threads(20000, 4,
                                      [&](std::size_t i, std::size_t) {
                                          ++started;
                                          if (i == 3)
                                              throw std::bad_alloc();
                                          std::this_thread::sleep_for(std::chrono::microseconds(200));
                                      }),
                 std::bad_alloc);
    EXPECT_LT(started.load(), 10000) << "items kept being started";
    // The pool is free for the next job.
    std::atomic<int> runs{0};
    parallel::on_threads(100, 4, [&](std::size_t, std::size_t) { ++runs; });
    EXPECT_EQ(runs.load(), 100);
}

TEST(Parallel, AnExceptionReachesTheCallerOnEveryPath) {
    // One thread: the caller runs the items itself. Four: the pool's threads join in, and the
    // item that throws may run on any of them.
    for (std::size_t threads : {1, 4}) {
        std::atomic<int> started{0};
        try {
            parallel::on_threads(20000, threads, [&](std::size_t i, std::size_t) {
                ++started;
                if (i == 3)
                    throw std::runtime_error("item 3 refused");
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            });
            ADD_FAILURE() << threads << " thread(s): the exception was lost";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "item 3 refused") << threads << " thread(s)";
        }
        EXPECT_LT(started.load(), 10000) << threads << " thread(s): items kept being started";
    }

    // From a job inside an item: the inner job's exception leaves that item, which stops the
    // outer job in turn. Enough items that a thread held off the processor for a few
    // milliseconds on a busy machine does not let the others start them all.
    std::atomic<int> outer{0};
    EXPECT_THROW(parallel::on_threads(2000, 4,
                                      [&](std::size_t i, std::size_t) {
                                          ++outer;
                                          parallel::on_threads(8, 4, [&](std::size_t k, std::size_t) {
                                              if (i == 5 && k == 2)
                                                  throw std::logic_error("inner");
                                          });
                                          std::this_thread::sleep_for(std::chrono::microseconds(200));
                                      }),
                 std::logic_error);
    EXPECT_LT(outer.load(), 1000);

    // The pool is free for the next job.
    std::atomic<int> runs{0};
    parallel::on_threads(100, 4, [&](std::size_t, std::size_t) { ++runs; });
    EXPECT_EQ(runs.load(), 100);
}

TEST(Parallel, ThreadsForIsBounded) {
    EXPECT_EQ(parallel::threads_for(1), 1u);
    EXPECT_GE(parallel::threads_for(4), 1u);
    EXPECT_LE(parallel::threads_for(4), 4u);
    EXPECT_EQ(parallel::threads_for(0), 1u);
    // Inside an item a job runs serially, and says so.
    EXPECT_EQ(parallel::threads_here(4), parallel::threads_for(4));
    std::atomic<std::size_t> inside{0};
    parallel::on_threads(2, 2, [&](std::size_t, std::size_t) { inside += parallel::threads_here(4); });
    EXPECT_EQ(inside.load(), 2u);
}

} // namespace
} // namespace glimmer
