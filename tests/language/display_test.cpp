#include "language/display.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "language/fmt.h"

namespace glimmer {
namespace {

const value::NumFmt F = [](double x) { return fmt::fmt_f64(x); };

TEST(CallTexts, VectorsRotationsRaysAndSites) {
    const double v[] = {1, 2, 0.5};
    EXPECT_EQ(value::vec_call(F, v), "vec(1.0, 2.0, 0.5)");
    EXPECT_EQ(value::rot2_call(F, std::cos(0.5), std::sin(0.5)), "rot(0.5)");
    EXPECT_EQ(value::rot3_call(F, Quat::identity()), "rot([0.0, 0.0, 0.0])");
    EXPECT_EQ(value::rot3_call(F, Camera::turntable()), "rot([-0.2739, -0.4744, -1.0223])");
    // w < 0 is negated first, so zero components may print as -0.0.
    EXPECT_EQ(value::rot3_call(F, {-std::sqrt(0.5), 0, 0, -std::sqrt(0.5)}), "rot([-0.0, -0.0, 1.5708])");
    EXPECT_EQ(value::ray_call({0, 0, 1}, {1, 0, 0}, F), "ray([0.0, 0.0, 1.0], [1.0, 0.0, 0.0])");

    const double one[] = {3}, two[] = {3, 4}, three[] = {1, 0, 2};
    EXPECT_EQ(value::site_call(one), "site(3)");
    EXPECT_EQ(value::site_call(two), "(3, 4)");
    EXPECT_EQ(value::site_call(three), "(1, 0, 2)");
    const double odd[] = {-2.9, std::numeric_limits<double>::quiet_NaN(), 1e300};
    EXPECT_EQ(value::site_call(odd), "(-2, 0, 9223372036854775807)");
}

} // namespace
} // namespace glimmer
