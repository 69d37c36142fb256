/*
 * Checks the bookkeeping of frame times: add charges a duration to a stage, frame closes a frame
 * and charges its drawing, and every 120 frames a summary goes to the log and the totals restart.
 * Upload time is also held as pending until the next frame subtracts it from its own length, so it
 * is not counted twice. The tests pass in made-up durations, which makes the averages exact.
 * Summaries are found in the shared log by sequence number and compared through fits.
 */
#include "log/timing.h"

#include <cctype>
#include <string_view>

#include <gtest/gtest.h>

#include "log/log.h"

namespace glimmer::timing {
namespace {

using std::chrono::milliseconds;

// Timing is process-wide: every test switches it as it needs and starts from zeroed stats.
class TimingTest : public ::testing::Test {
protected:
    void SetUp() override {
        ON = true;
        *lock() = Stats{};
        ::testing::internal::CaptureStderr();
    }
    // Ends the capture begun in SetUp; gtest allows one stderr capture at a time, so the next test
    // depends on this.
    void TearDown() override {
        ::testing::internal::GetCapturedStderr();
        ON = false;
        *lock() = Stats{};
    }
    // Callers read the log's next number before running frames and pass it as seq, which leaves
    // out summaries from earlier tests. The messages are copied, so they outlive the lock.
    static std::vector<std::string> summaries_since(uint64_t seq) {
        std::vector<std::string> out;
        log::Locked l = log::lock();
        for (const log::Record& r : l->records)
            if (r.seq >= seq && r.msg.rfind("--time:", 0) == 0) {
                EXPECT_EQ(r.level, log::Level::Info);
                out.push_back(r.msg);
            }
        return out;
    }
};

// Whether `text` is `shape` with each '#' read as one digit and each '*' as a run of one or
// more digits: the summary's times vary from run to run, its words and counts do not.
bool fits(std::string_view text, std::string_view shape) {
    size_t t = 0;
    for (char c : shape) {
        // Running out of text counts as a mismatch. The cast is needed because isdigit is
        // undefined for negative char values, which the bytes of a UTF-8 dash can be.
        auto digit = [&] { return t < text.size() && std::isdigit(static_cast<unsigned char>(text[t])); };
        if (c == '#' || c == '*') {
            if (!digit())
                return false;
            ++t;
            // The run takes all the digits it can and never gives one back, so a '*' must be
            // followed by something other than a digit or another mark, as the point in "*.##".
            while (c == '*' && digit())
                ++t;
        } else if (t < text.size() && text[t] == c) {
            ++t;
        } else {
            return false;
        }
    }
    return t == text.size();
}

TEST(TimingShape, DigitsStandInForTheirMarks) {
    EXPECT_TRUE(fits("in 12.34s (5.6/s)", "in *.##s (*.#/s)"));
    EXPECT_FALSE(fits("in .34s", "in *.##s")); // a run needs one digit
    EXPECT_FALSE(fits("in 1.3s", "in *.##s")); // '#' is exactly one
    EXPECT_FALSE(fits("in 1.345s", "in *.##s"));
    EXPECT_FALSE(fits("in 1.34s, more", "in *.##s")); // the whole text
    EXPECT_FALSE(fits("in 1.34", "in *.##s"));
}

TEST_F(TimingTest, OffAccumulatesNothing) {
    ON = false;
    uint64_t seq = log::lock()->next;
    // With timing on, 500 frames would log four summaries, so an unchanged log number at the end
    // means something.
    for (int i = 0; i < 500; ++i) {
        add(Stage::Evaluate, milliseconds(1));
        add(Stage::Upload, milliseconds(1));
        frame(milliseconds(5));
    }
    Locked s = lock();
    EXPECT_EQ(s->frames, 0u);
    EXPECT_EQ(s->pending, Duration{0});
    for (const StageTotal& t : s->stages) {
        EXPECT_EQ(t.total, Duration{0});
        EXPECT_EQ(t.runs, 0u);
    }
    EXPECT_EQ(log::lock()->next, seq);
}

TEST_F(TimingTest, UploadInsideAFrameIsNotCountedAsDraw) {
    add(Stage::Upload, milliseconds(3));
    frame(milliseconds(10));
    {
        Locked s = lock();
        EXPECT_EQ(s->stages[2].total, milliseconds(3));
        // Index 2 is upload and 3 is draw: the 10 ms frame less 3 ms of upload leaves 7.
        EXPECT_EQ(s->stages[3].total, milliseconds(7));
        EXPECT_EQ(s->stages[3].runs, 1u);
        EXPECT_EQ(s->pending, Duration{0});
        EXPECT_TRUE(s->start.has_value());
    }
    // This upload is longer than the frame that follows, so the draw share stops at zero instead
    // of going negative, yet the frame still counts as a run.
    add(Stage::Upload, milliseconds(12));
    frame(milliseconds(10));
    Locked s = lock();
    EXPECT_EQ(s->stages[2].total, milliseconds(15));
    EXPECT_EQ(s->stages[2].runs, 2u);
    EXPECT_EQ(s->stages[3].total, milliseconds(7)); // 0 added
    EXPECT_EQ(s->stages[3].runs, 2u);
    EXPECT_EQ(s->frames, 2u);
}

TEST_F(TimingTest, EveryHundredAndTwentiethFrameLogsOneSummary) {
    uint64_t seq = log::lock()->next;
    for (int i = 0; i < 119; ++i) {
        add(Stage::Materialize, milliseconds(1));
        frame(milliseconds(6));
    }
    EXPECT_TRUE(summaries_since(seq).empty());
    add(Stage::Evaluate, milliseconds(12)); // one run over 120 frames: 0.10 ms/frame
    add(Stage::Materialize, milliseconds(1));
    frame(milliseconds(6));
    std::vector<std::string> lines = summaries_since(seq);
    ASSERT_EQ(lines.size(), 1u);
    // Averages divide by frames, not runs: 12 ms of evaluation in one run over 120 frames is 0.10.
    EXPECT_TRUE(fits(lines[0], "--time: 120 frames in *.##s (*.#/s) — evaluate 0.10ms/frame (1 runs), "
                               "materialize 1.00ms/frame (120 runs), upload 0.00ms/frame (0 runs), "
                               "draw 6.00ms/frame (120 runs)"))
        << lines[0];
    {
        Locked s = lock();
        EXPECT_EQ(s->frames, 0u);
        EXPECT_FALSE(s->start.has_value());
        EXPECT_EQ(s->stages[1].runs, 0u);
    }
    // The count began again at zero, so it takes another full 120 frames to log the second
    // summary.
    for (int i = 0; i < 120; ++i)
        frame(milliseconds(1));
    EXPECT_EQ(summaries_since(seq).size(), 2u);
}

TEST_F(TimingTest, PendingUploadCrossesASummary) {
    for (int i = 0; i < 119; ++i)
        frame(milliseconds(1));
    frame(milliseconds(1));              // the summary and the reset
    add(Stage::Upload, milliseconds(4)); // after the frame closed: taken from the next one
    {
        Locked s = lock();
        EXPECT_EQ(s->pending, milliseconds(4));
    }
    frame(milliseconds(10));
    Locked s = lock();
    // Only the last frame is in these totals, as the summary cleared the earlier ones: 10 ms less
    // the 4 pending.
    EXPECT_EQ(s->stages[3].total, milliseconds(6));
    EXPECT_EQ(s->stages[2].total, milliseconds(4));
}

} // namespace
} // namespace glimmer::timing
