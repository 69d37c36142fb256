// The log panel's geometry, stamps, scrolling, wrapping and the standing block.

#include "window/log_panel.h"

#include <gtest/gtest.h>

namespace glimmer::window {
namespace {

double bytes(std::string_view t) { return static_cast<double>(t.size()); }
const LogMeasure MEASURE{bytes, bytes};

paint::Chrome chrome() {
    paint::Chrome c{};
    c.fg = {1, 0, 0, 1};
    c.fg61 = {0, 1, 0, 1};
    c.err = {0, 0, 1, 1};
    c.accent = {1, 1, 0, 1};
    c.err_fg45 = {0, 1, 1, 1};
    return c;
}

TEST(LogPanel, Geometry) {
    struct Case {
        double h, s;
        double y0, bottom;
        bool fits;
        uint64_t rows;
    };
    const Case cases[] = {
        {600, 1, 334, 574, true, 14}, {200, 1, 174 - 138.8, 174, true, 8},
        {100, 1, 0, 74, true, 3},     {30, 1, 0, 4, false, 0},
        {1200, 2, 1148 - 480, 1148, true, 14},
    };
    for (const Case& c : cases) {
        auto g = log_geometry(800, c.h, c.s);
        EXPECT_NEAR(g.rect.y0, c.y0, 1e-9) << c.h;
        EXPECT_EQ(g.rect.y1, c.bottom);
        EXPECT_EQ(g.fits, c.fits);
        EXPECT_EQ(g.rows, c.rows) << c.h;
    }
    EXPECT_EQ(log_page(600, 1), 13u);
    EXPECT_EQ(log_page(0, 1), 1u);
}

TEST(LogPanel, Stamps) {
    using namespace std::chrono;
    EXPECT_EQ(log_stamp(duration_cast<nanoseconds>(duration<double>(3725.4))), "1:02:05");
    EXPECT_EQ(log_stamp(seconds(65)), "1:05");
    EXPECT_EQ(log_stamp(milliseconds(900)), "0:00");
}

TEST(LogPanel, Scrolling) {
    LogScroll s;
    s.scroll(3);
    EXPECT_EQ(s, (LogScroll{3, 0.0}));
    s.scroll(-5); // floored at 0
    EXPECT_EQ(s.lines, 0u);
    s.scroll(-0.5); // the fraction may go negative
    EXPECT_EQ(s.lines, 0u);
    EXPECT_EQ(s.fraction, -0.5);
    s = LogScroll{};
    s.scroll(20.0 / 60.0 * 3); // a pixel delta of 20 scrolls one line
    EXPECT_EQ(s.lines, 1u);
    s.scroll(4294967295.0);
    EXPECT_EQ(s.lines, 4294967296u);
    s.scroll(1e300); // saturates
    EXPECT_EQ(s.lines, UINT64_MAX);
}

TEST(LogPanel, Wrapping) {
    EXPECT_EQ(wrap_text("a  b", 10, bytes), (std::vector<std::string>{"a  b"})); // fits whole: spaces kept
    EXPECT_EQ(wrap_text("one two three", 8, bytes), (std::vector<std::string>{"one two", "three"}));
    EXPECT_EQ(wrap_text("abcdefghij", 4, bytes), (std::vector<std::string>{"abcd", "efgh", "ij"}));
    EXPECT_EQ(wrap_text("ab   ", 1, bytes), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(wrap_text("     ", 1, bytes), (std::vector<std::string>{""}));
}

TEST(LogPanel, EntriesSplitAtTheDashOnlyWithASource) {
    auto c = chrome();
    auto plain = entry_block("a — b", c.fg, std::nullopt, "0:01", 5, 100, c, MEASURE);
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].gutter, "0:01");
    EXPECT_EQ(plain[0].key, 5u);
    auto quoted = entry_block("a — b", c.err, Src{"let x = 1", 3}, "0:01", 5, 100, c, MEASURE);
    ASSERT_EQ(quoted.size(), 6u);
    EXPECT_EQ(quoted[0].runs, (decltype(quoted[0].runs){{"a", c.err}}));
    EXPECT_TRUE(quoted[1].runs.empty());
    EXPECT_EQ(quoted[2].runs, (decltype(quoted[2].runs){{"3 │ ", c.fg61}, {"let x = 1", c.fg}}));
    EXPECT_TRUE(quoted[2].mono);
    EXPECT_EQ(quoted[2].indent, 14);
    EXPECT_EQ(quoted[4].runs, (decltype(quoted[4].runs){{"b", c.fg61}}));
    EXPECT_EQ(quoted[4].indent, 14);
    EXPECT_TRUE(quoted[5].runs.empty());
    EXPECT_EQ(level_colour(log::Level::Note, c), c.accent);
    EXPECT_EQ(level_colour(log::Level::Warn, c), c.err_fg45);
}

TEST(LogPanel, StandingBlockWithinItsBudget) {
    auto c = chrome();
    std::vector<log::Standing> six;
    for (int i = 0; i < 6; ++i)
        six.push_back(log::Standing{log::Level::Error, "p" + std::to_string(i), std::nullopt, 0});
    auto seven = standing_lines(six, 7, c, 100, MEASURE);
    ASSERT_EQ(seven.size(), 7u);
    EXPECT_EQ(seven[0].runs[0].first, "6 standing problems");
    EXPECT_EQ(seven[4].runs[0].first, "× p3");
    EXPECT_EQ(seven[5].runs[0].first, "… and 2 more");
    EXPECT_TRUE(seven[6].runs.empty());
    auto two = standing_lines(six, 2, c, 100, MEASURE);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[1].runs[0].first, "… and 6 more");
    auto none = standing_lines({}, 2, c, 100, MEASURE);
    ASSERT_EQ(none.size(), 2u);
    EXPECT_EQ(none[0].runs[0].first, "nothing standing");
    EXPECT_EQ(standing_lines({}, 1, c, 100, MEASURE).size(), 1u);
    EXPECT_TRUE(standing_lines(six, 0, c, 100, MEASURE).empty());
}


TEST(LogPanel, TheFirstProblemIsListedEvenWhenItDoesNotFitWhole) {
    // The window opens at 640 × 426: ten rows, five of them for the standing block. A problem
    // with its quote and its explanation takes seven lines with its heading and blanks; it is
    // listed cut, its text and its quote first.
    auto c = chrome();
    const uint64_t budget = log_geometry(640, 426, 1).rows / 2;
    ASSERT_EQ(budget, 5u);
    const log::Standing one{log::Level::Error,
                            "line 3: `line` has no keyword parameter `colr` — its keyword parameters are "
                            "`color`, `width` and `interp`",
                            Src{"w = line(xs, ys): {colr: \"#fff\"}", 3}, 3};
    auto alone = standing_lines({one}, budget, c, 80, MEASURE);
    ASSERT_EQ(alone.size(), 5u);
    EXPECT_EQ(alone[0].runs[0].first, "1 standing problem");
    EXPECT_EQ(alone[1].runs[0].first, "× line 3: `line` has no keyword parameter `colr`");
    EXPECT_EQ(alone[2].runs,
              (decltype(alone[2].runs){{"3 │ ", c.fg61}, {"w = line(xs, ys): {colr: \"#fff\"}", c.fg}}));
    EXPECT_EQ(alone[3].runs[0].first, "its keyword parameters are `color`, `width` and `interp`");
    EXPECT_TRUE(alone[4].runs.empty());

    // With more problems the last line counts the rest; the fewest rows that hold a problem
    // hold its first line.
    auto two = standing_lines({one, one}, budget, c, 80, MEASURE);
    ASSERT_EQ(two.size(), 5u);
    EXPECT_EQ(two[1], alone[1]);
    EXPECT_EQ(two[3], alone[3]);
    EXPECT_EQ(two[4].runs[0].first, "… and 1 more");
    auto three = standing_lines({one, one}, 3, c, 80, MEASURE);
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(three[1], alone[1]);
    EXPECT_EQ(three[2].runs[0].first, "… and 1 more");
}

// A full log: the panel opens on the newest records, and Home (scrolled as far back as a
// scroll goes) is clamped to the lines of the oldest record kept.
TEST(LogPanel, AFullLogOpensOnTheNewestAndHomeReachesTheOldestKept) {
    for (int i = 0; i < 10050; ++i)
        log::record(log::Level::Note, "record " + std::to_string(i));
    uint64_t kept = 0;
    {
        log::Locked l = log::lock();
        kept = l->records.size();
        EXPECT_EQ(l->records.front().msg.rfind("record ", 0), 0u);
    }
    ASSERT_EQ(kept, log::CAPACITY);
    text::FontContext fonts;
    text::LayoutContext layouts;
    vector::Scene scene;
    paint::Canvas canvas{scene, fonts, layouts, 1.0};
    LogGeometry g = log_geometry(640, 426, 1.0);
    uint64_t rows = g.rows - 2; // the standing block: "nothing standing" and a blank line
    auto [rect, newest] = paint_log(canvas, 0, chrome(), {}, 640, 426);
    EXPECT_EQ(rect, g.rect);
    EXPECT_EQ(newest, 0u);
    LogScroll home;
    home.scroll(4294967295.0);
    auto [_, oldest] = paint_log(canvas, home.lines, chrome(), {}, 640, 426);
    EXPECT_EQ(oldest, kept - rows);
}

} // namespace
} // namespace glimmer::window
