/*
 * Pins down how doubles become literal text and how they are rounded for display. Fixed tables
 * give the exact spelling of chosen values, and a seeded random sweep checks that the text reads
 * back to the same bits. Rounding is tested apart from spelling, and literal::turn then shows the
 * two together on angles.
 */
#include "language/literal.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace glimmer {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

TEST(LiteralReal, ShortestTextInTheTwoForms) {
    // The change of form is pinned from both sides: 1e15 is still written out and 1e16 is not;
    // 0.0001 stays plain and 0.00009999 becomes 9.999e-5.
    const std::pair<double, const char*> cases[] = {
        {0.1, "0.1"},
        {3.0, "3.0"},
        {1e-5, "1e-5"},
        {2e16, "2e16"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {0.25, "0.25"},
        {123456.789, "123456.789"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {2.5e16, "2.5e16"},
        {-3e300, "-3e300"},
        {0.0001, "0.0001"},
        {0.00009999, "9.999e-5"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {-1234.5, "-1234.5"},
    };
    for (auto [x, want] : cases)
        EXPECT_EQ(literal::real(x), want);
    EXPECT_FALSE(literal::real(NaN));
    EXPECT_FALSE(literal::real(INF));
    EXPECT_FALSE(literal::real(-INF));
}

TEST(LiteralReal, EveryFiniteFloatReadsBackExactly) {
    std::mt19937_64 rng(7);
    for (int i = 0; i < 20000; ++i) {
        // Random bits, unlike random reals, spread the samples over all exponents. About one draw
        // in 2048 has the exponent of an infinity or NaN, so roughly ten of the 20000 take the
        // branch without text.
        uint64_t bits = rng();
        double x;
        std::memcpy(&x, &bits, sizeof x);
        auto text = literal::real(x);
        if (!std::isfinite(x)) {
            EXPECT_FALSE(text);
            continue;
        }
        ASSERT_TRUE(text);
        double back = 0;
        auto r = std::from_chars(text->data(), text->data() + text->size(), back);
        ASSERT_EQ(r.ec, std::errc()) << *text;
        // Comparing bytes tells -0.0 from 0.0, which == would not.
        EXPECT_EQ(std::memcmp(&back, &x, sizeof x), 0) << *text;
        EXPECT_EQ(text->find('+'), std::string::npos) << *text;
    }
}

TEST(LiteralRoundDisplay, KeepsTheDigitsTheResolutionMakesMeaningful) {
    struct Case {
        double v, s, want;
    };
    // A resolution of 0.01 leaves six decimals, 1 leaves four and 10 leaves three. A small value
    // keeps four significant digits instead, so 0.000123456 by 1 gives 0.0001235, not 0.0001.
    const Case cases[] = {
        {0.123456789, 0.01, 0.123457}, {12.34567, 1, 12.3457},      {0.785398163, 6.283185307179586, 0.7854},
        {1234.5678, 10, 1234.568},     {0.000123456, 1, 0.0001235}, {0, 0.001, 0},
        {1.23456789e-20, 1, 0.0},      {-2.71828, 1, -2.7183},      {123456789.123, 1e6, 123456789.0},
    };
    for (auto c : cases)
        EXPECT_EQ(literal::round_display(c.v, c.s), c.want) << c.v << " by " << c.s;
    // Unchanged: any v with s = 0 or s not finite, and a v that is not finite.
    EXPECT_EQ(literal::round_display(0.123456789, 0), 0.123456789);
    EXPECT_EQ(literal::round_display(0.123456789, INF), 0.123456789);
    EXPECT_EQ(literal::round_display(0.123456789, NaN), 0.123456789);
    EXPECT_EQ(literal::round_display(INF, 1), INF);
    EXPECT_TRUE(std::isnan(literal::round_display(NaN, 1)));
    // 15 decimals at most, even for a tiny resolution.
    EXPECT_EQ(literal::round_display(0.1234567890123456789, 1e-30), 0.123456789012346);
}

TEST(LiteralTurn, RoundsAnglesByAWholeTurn) {
    EXPECT_EQ(literal::turn(M_PI / 4), "0.7854");
    EXPECT_EQ(literal::turn(0), "0.0");
    EXPECT_EQ(literal::turn(-M_PI), "-3.1416");
    // Four decimals would turn this into 0.0; a small angle keeps its significant digits.
    EXPECT_EQ(literal::turn(1e-9), "1e-9");
}

} // namespace
} // namespace glimmer
