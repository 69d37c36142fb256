/*
 * Checks which values compare equal: the kind must match, and reals follow the floating-point
 * rules for NaN and signed zero.
 */
#include "language/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "language/map.h"
#include "language/view.h"

namespace glimmer {
namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();

TEST(Value, EqualityIsStructuralAndNumeric) {
    EXPECT_NE(Value::real(NaN), Value::real(NaN));
    EXPECT_EQ(Value::real(0.0), Value::real(-0.0));
    // No conversion between kinds takes place, even for equal numbers.
    EXPECT_NE(Value::integer(1), Value::real(1.0));
    EXPECT_NE(Value::absent(), Value::none());
    EXPECT_EQ(Value::absent(), Value::absent());
}

} // namespace
} // namespace glimmer
