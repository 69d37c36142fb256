/*
 * Tests nav::ticks, which picks the marks for a linear or logarithmic range, and nav::writes,
 * which turns a gesture and two axes into new ranges, each tagged with the port of its axis. Each
 * function has a table of worked cases and then tests at the limits, where input that can't be
 * used gives an empty or shorter list and not an error. Logarithmic cases are easiest to follow in
 * exponents, as the expected numbers come from linear arithmetic on log10 of the ends.
 */
#include "value/nav.h"
#include "tests/fixtures/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace glimmer {
namespace {

using glimmer::testing::INF;
using glimmer::testing::NaN;

// n is a target and not an exact count: 5 over 0 to 1 gives six ticks, and 0 gives the same two as
// 1. In the table's log rows the ticks are whole powers of ten; from 1e-300 to 1e300 their
// exponents are multiples of 121, and 363 would fall outside.
struct TickCase {
    uint64_t n;
    bool log;
    double lo, hi;
    std::vector<double> want;
};

TEST(NavTicks, Table) {
    const TickCase cases[] = {
        {5, false, 0, 1, {0, 0.2, 0.4, 0.6, 0.8, 1}},
        {5, false, 0, 10, {0, 2, 4, 6, 8, 10}},
        {4, false, -3.7, 12.2, {0, 5, 10}},
        // The 1e-9 slack keeps 0.35 although 0.35 / 0.05 lands a hair below 7.
        {5, false, 0.1, 0.35, {0.1, 0.15, 0.2, 0.25, 0.3, 0.35}},
        {0, false, 0, 1, {0, 1}},
        {1, false, 0, 1, {0, 1}},
        {5, true, 1, 1e6, {1, 100, 1e4, 1e6}},
        {10, true, 1, 1e6, {1, 10, 100, 1e3, 1e4, 1e5, 1e6}},
        {3, true, 1e-3, 1e9, {1, 1e5}},
        {2, true, 1, 1e30, {1, 1e20}},
        {5, true, 1e-300, 1e300, {1e-242, 1e-121, 1, 1e121, 1e242}},
        {8, true, 1, 10, {1, 10}},
    };
    for (const auto& c : cases) {
        auto got = nav::ticks(c.n, c.log, c.lo, c.hi);
        // Stops here on a size mismatch, as the loop below could index past the end of want.
        ASSERT_EQ(got.size(), c.want.size()) << c.n << " " << c.lo << " " << c.hi;
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_DOUBLE_EQ(got[i], c.want[i]) << c.lo << " " << c.hi << " tick " << i;
    }
}

TEST(NavTicks, NarrowLogRangeUsesLinearTicksInDecades) {
    // 2 to 8 holds no decade mark: ticks every 0.1 decade from 10^0.4 to 10^0.9.
    auto got = nav::ticks(5, true, 2, 8);
    // log10 of 2 is about 0.301 and of 8 about 0.903, so 0.3 just misses the range and 0.9 is the
    // last mark inside.
    ASSERT_EQ(got.size(), 6u);
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], std::pow(10.0, 0.4 + 0.1 * static_cast<double>(i)), 1e-12);
}

TEST(NavTicks, UnusableRangesGiveNoTicks) {
    for (bool log : {false, true}) {
        EXPECT_TRUE(nav::ticks(5, log, 1, 1).empty());
        EXPECT_TRUE(nav::ticks(5, log, 2, 1).empty());
        EXPECT_TRUE(nav::ticks(5, log, NaN, 1).empty());
        EXPECT_TRUE(nav::ticks(5, log, 1, INF).empty());
        EXPECT_TRUE(nav::ticks(5, log, -INF, 1).empty());
    }
    // Zero and negative ends have no finite log10, so just the log axis turns them away.
    EXPECT_TRUE(nav::ticks(5, true, 0, 10).empty());
    EXPECT_TRUE(nav::ticks(5, true, -1, 10).empty());
    EXPECT_TRUE(nav::ticks(5, false, -1e308, 1e308).empty()); // the span overflows
}

TEST(NavTicks, TinyRangesCollapseOntoTwelveDecimals) {
    auto got = nav::ticks(5, false, 1.0, 1.0 + 1e-14);
    ASSERT_FALSE(got.empty());
    for (double t : got)
        EXPECT_EQ(t, 1.0);
}

TEST(NavTicks, HugeCountsAreBoundedNotExhausting) {
    // One past the limit gives no ticks, whereas the limit itself still gives a full set.
    EXPECT_EQ(nav::ticks(nav::MAX_TICK_COUNT + 1, false, 0, 1).size(), 0u);
    EXPECT_TRUE(nav::ticks(UINT64_MAX, false, 0, 1e300).empty());
    auto many = nav::ticks(nav::MAX_TICK_COUNT, false, 0, 1);
    EXPECT_GT(many.size(), 50000u);
    EXPECT_LT(many.size(), 2 * nav::MAX_TICK_COUNT);
    // Far from zero the indices pass 2^53; the walk still ends.
    auto far = nav::ticks(1000, false, 1e17, 1e17 + 1e5);
    EXPECT_LT(far.size(), 4100u);
}

Axis lin(double lo, double hi, const char* port = "p") {
    return {std::pair{lo, hi}, std::string(port), false};
}
Axis logax(double lo, double hi, const char* port = "p") {
    return {std::pair{lo, hi}, std::string(port), true};
}
// Neither range nor port, so this axis adds no write and want lists the other axis alone.
Axis none() {
    return {};
}

struct WriteCase {
    const char* what;
    Gesture g;
    Axis x, y;
    std::vector<std::pair<double, double>> want; // x's write first, then y's
    double tol;
};

TEST(NavWrites, Table) {
    const WriteCase cases[] = {
        {"zoom at centre", Gesture::zoom_at(0.5, 0.5, 0.5), lin(0, 10, "x"), none(), {{2.5, 7.5}}, 1e-12},
        {"zoom at corner",
         Gesture::zoom_at(0, 1, 2),
         lin(0, 10, "x"),
         lin(-1, 1, "y"),
         {{0, 20}, {-3, 1}},
         1e-12},
        {"pan",
         Gesture::pan(0.1, 0.2, 0.3, 0.5),
         lin(0, 10, "x"),
         lin(-1, 1, "y"),
         {{-2, 8}, {-1.6, 0.4}},
         1e-12},
        {"zoom out", Gesture::zoom(2), lin(0, 10, "x"), none(), {{-5, 15}}, 1e-12},
        {"log zoom at",
         Gesture::zoom_at(0.5, 0.5, 0.5),
         logax(1, 1000),
         none(),
         {{5.6234132519, 177.827941}},
         1e-6},
        {"log pan", Gesture::pan(0.1, 0, 0.3, 0), logax(1, 1000), none(), {{0.251188643, 251.188643}}, 1e-6},
        {"log zoom", Gesture::zoom(2), logax(1, 1000), none(), {{0.0316227766, 31622.7766}}, 1e-6},
        {"clamped", Gesture::zoom(10), lin(-1e300, 1e300), none(), {{-1e300, 1e300}}, 0},
        {"y only", Gesture::zoom(2), none(), lin(0, 10, "y"), {{-5, 15}}, 1e-12},
    };
    for (const auto& c : cases) {
        auto got = nav::writes(c.x, c.y, c.g);
        ASSERT_EQ(got.size(), c.want.size()) << c.what;
        for (size_t i = 0; i < got.size(); ++i) {
            // The tolerance scales with the wanted number; the added 1e-12 gives room where that
            // is 0.
            EXPECT_NEAR(got[i].range.first, c.want[i].first, c.tol * std::abs(c.want[i].first) + 1e-12)
                << c.what;
            EXPECT_NEAR(got[i].range.second, c.want[i].second, c.tol * std::abs(c.want[i].second) + 1e-12)
                << c.what;
        }
    }
    auto both = nav::writes(lin(0, 1, "a"), lin(0, 1, "b"), Gesture::zoom(0.5));
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].port, "a");
    EXPECT_EQ(both[1].port, "b");
}

TEST(NavWrites, UnusableResultsWriteNothingForThatAxisOnly) {
    Axis good = lin(0, 10, "y");
    // A bad factor spoils both axes, the good one included.
    for (double f : {0.0, -1.0, NaN, INF})
        EXPECT_TRUE(nav::writes(lin(0, 10, "x"), good, Gesture::zoom(f)).empty()) << f;
    auto inverted = nav::writes(lin(10, 0, "x"), good, Gesture::zoom(0.5));
    ASSERT_EQ(inverted.size(), 1u);
    EXPECT_EQ(inverted[0].port, "y");

    Axis portless{std::pair{0.0, 1.0}, std::nullopt, false};
    Axis rangeless{std::nullopt, std::string("x"), false};
    EXPECT_EQ(nav::writes(portless, good, Gesture::zoom(2)).size(), 1u);
    EXPECT_EQ(nav::writes(rangeless, good, Gesture::zoom(2)).size(), 1u);

    // A log axis reaching zero or below never has a usable frame.
    EXPECT_TRUE(nav::writes(logax(0, 10), none(), Gesture::zoom(0.5)).empty());
}

TEST(NavWrites, LogZoomOutBeyondTheFloatsStopsButNearTheLimitClamps) {
    // Centre 10^200, span ±100 decades; zooming by 2 sends the top to 10^400: not finite.
    EXPECT_TRUE(nav::writes(logax(1e100, 1e300), none(), Gesture::zoom(2)).empty());
    // From [1e-1, 1e303] a zoom by 1.01 about the centre reaches about 10^304.6: finite, clamped to 10^300.
    auto got = nav::writes(logax(1e-1, 1e303), none(), Gesture::zoom(1.01));
    ASSERT_EQ(got.size(), 1u);
    // Compared exactly, as a clamped end is the limit itself; the lower end, near 10^-2.5, needs
    // no clamp.
    EXPECT_EQ(got[0].range.second, 1e300);
    EXPECT_LT(got[0].range.first, 1e-1);
}

} // namespace
} // namespace glimmer
