/*
 * Exercises the process-wide log: record adds a numbered entry to a bounded queue and echoes it to
 * stderr, while lock gives access to the queue, the next number and the count of unseen errors.
 * Tests that record capture stderr, either to check the echo or to keep thousands of lines out of
 * the test output. Standing is tested on its own, without the log.
 */
#include "log/log.h"

#include <thread>

#include <gtest/gtest.h>

// The log is one per process. Each test reads what it needs relative to the state it
// finds, so the tests pass alone (as ctest runs them) and together.

namespace glimmer::log {
namespace {

// The lock is a temporary that ends with the return statement, so callers can record straight
// afterwards. The result is a snapshot.
uint64_t next_seq() {
    return lock()->next;
}

TEST(Log, EveryRecordIsEchoedWithThePrefixOnly) {
    ::testing::internal::CaptureStderr();
    record(Level::Note, "loaded a.qrl");
    record(Level::Error, "two\nlines", Src{"x = 1", 3});
    record(Level::Info, "");
    std::string err = ::testing::internal::GetCapturedStderr();
    // The prefix comes once per record, not once per line, and neither the level nor the source
    // text is echoed.
    EXPECT_EQ(err, "glimmerview: loaded a.qrl\nglimmerview: two\nlines\nglimmerview: \n");

    // One lock covers all the reads below, because last and mid refer into the queue.
    Locked l = lock();
    ASSERT_GE(l->records.size(), 3u);
    const Record& last = l->records.back();
    const Record& mid = l->records[l->records.size() - 2];
    EXPECT_EQ(last.msg, "");
    EXPECT_EQ(last.level, Level::Info);
    EXPECT_EQ(mid.msg, "two\nlines");
    ASSERT_TRUE(mid.src);
    EXPECT_EQ(mid.src->text, "x = 1");
    EXPECT_EQ(mid.seq + 1, last.seq);
    EXPECT_EQ(l->next, last.seq + 1);
    // Two records in quick succession may carry the same time, so equality is allowed.
    EXPECT_LE(mid.elapsed, last.elapsed);
}

TEST(Log, TheQueueKeepsTheNewestTenThousand) {
    ::testing::internal::CaptureStderr();
    uint64_t first = next_seq();
    for (int i = 0; i < 10001; ++i)
        record(Level::Note, "n");
    {
        Locked l = lock();
        EXPECT_EQ(l->records.size(), CAPACITY);
        // The 10001 records are numbered first to first + 10000; with room for 10000, the oldest
        // of them has been dropped.
        EXPECT_EQ(l->records.front().seq, first + 1);
        EXPECT_EQ(l->records.back().seq, first + 10000);
    }
    // Brings the total to 25000, so that first + 15000 to first + 24999 remain.
    for (int i = 0; i < 25000 - 10001; ++i)
        record(Level::Note, "n");
    ::testing::internal::GetCapturedStderr();
    Locked l = lock();
    EXPECT_EQ(l->records.size(), CAPACITY);
    EXPECT_EQ(l->records.front().seq, first + 15000);
    EXPECT_EQ(l->records.back().seq, first + 24999);
    EXPECT_EQ(l->next, first + 25000);
    // Sequence numbers have no gaps.
    for (size_t i = 1; i < l->records.size(); ++i)
        ASSERT_EQ(l->records[i].seq, l->records[i - 1].seq + 1);
}

TEST(Log, OnlyErrorsCountAsUnseen) {
    ::testing::internal::CaptureStderr();
    uint64_t before = lock()->unseen;
    record(Level::Note, "a");
    record(Level::Info, "b");
    record(Level::Warn, "c");
    EXPECT_EQ(lock()->unseen, before);
    record(Level::Error, "d");
    EXPECT_EQ(lock()->unseen, before + 1);
    // An error pushed out of the queue at once still counts.
    for (size_t i = 0; i < CAPACITY; ++i)
        record(Level::Note, "filler");
    EXPECT_EQ(lock()->unseen, before + 1);
    // The log panel opening clears the count under the lock.
    lock()->unseen = 0;
    record(Level::Error, "e");
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(lock()->unseen, 1u);
}

TEST(Log, RecordsFromManyThreadsAreAllKept) {
    ::testing::internal::CaptureStderr();
    uint64_t first = next_seq();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 250; ++i)
                record(Level::Info, "t");
        });
    // The echo is complete only once all threads have ended, so they are joined before the capture
    // is read.
    for (auto& th : threads)
        th.join();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(next_seq(), first + 1000);
    size_t lines = 0;
    // The search wants a whole line from prefix to newline, so echoes mixed into each other would
    // lower the count.
    for (size_t pos = 0; (pos = err.find("glimmerview: t\n", pos)) != std::string::npos; pos += 1)
        ++lines;
    EXPECT_EQ(lines, 1000u);
}

TEST(Standing, TheSameProblemIsItsLineAndText) {
    // Here a and b differ in level and source and still match, while c changes only the line
    // number and d only the text.
    Standing a{Level::Error, "line 3: unknown name `x`", Src{"y = x", 3}, 3};
    Standing b{Level::Warn, "line 3: unknown name `x`", std::nullopt, 3};
    Standing c{Level::Error, "line 3: unknown name `x`", std::nullopt, 4};
    Standing d{Level::Error, "line 3: unknown name `y`", std::nullopt, 3};
    EXPECT_TRUE(a.same_as(b));
    EXPECT_FALSE(a.same_as(c));
    EXPECT_FALSE(a.same_as(d));
}

} // namespace
} // namespace glimmer::log
