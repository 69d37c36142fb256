/*
 * Checks how numbers are rounded on their way into a Value, and how an Ask reports what it
 * carries. The target_value tests hand over a step with numbers, ranges, points and rays, so the
 * decimals kept depend on both step and magnitude. round_range_write and nav_writes get no step
 * and take it from the interval's own span. Most expectations compare doubles exactly, so a change
 * to the rounding rule shows up here as changed literals.
 */
#include "session/targets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "syntax/literal.h"

namespace glimmer::session {
namespace {

Value reals(double a, double b) {
    return Value::list({Value::real(a), Value::real(b)});
}

TEST(TargetValue, NumbersKeepWhatTheStepResolves) {
    struct Case {
        double value, step, want;
    };
    // N counts decimals: the larger of 4 - floor(log10(step)) and 3 - floor(log10(|value|)). For
    // -2.718281828 by 0.01 that is max(4 + 2, 3 - 0) = 6. The second term keeps four significant
    // digits when the step is coarse beside the value.
    const Case cases[] = {
        {37.28463, 99, 37.285},      // N = max(4 - 1, 3 - 1) = 3
        {0.123456, 1, 0.1235},       // N = max(4, 4) = 4
        {0.000123456, 1, 0.0001235}, // N = max(4, 7) = 7
        {1234.5678, 0, 1234.5678},   // a zero step writes the value as it is
        {0.0, 10, 0.0},
        {-2.718281828, 0.01, -2.718282}, // N = max(6, 3)
    };
    for (const Case& c : cases) {
        Value v = target_value({Target::Number{c.value, c.step}});
        ASSERT_NE(v.if_real(), nullptr);
        // Exact comparison: the rounded result must be the very double the decimal literal parses
        // to.
        EXPECT_EQ(*v.if_real(), c.want) << c.value << " by " << c.step;
    }
    // A NaN step gives no decimal count, so the value passes through unrounded, as with a zero
    // step.
    double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(*target_value({Target::Number{1.23456789, nan}}).if_real(), 1.23456789);
}

TEST(TargetValue, RangesPointsAndRays) {
    // A range is written in the order given, each end rounded by the step.
    EXPECT_EQ(target_value({Target::Range{10, 7.123456, 2.987654}}), reals(7.123, 2.988));
    // Each axis rounds by its own step: 1 keeps four decimals of x, 1000 keeps one of y, max(4 -
    // 3, 3 - 2).
    Value point = target_value({Target::Point{0.123456, 512.34567, 1, 1000}});
    const ArrayData* a = point.if_array();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->rank(), 0u);
    EXPECT_EQ(a->elem, Elem::vec_of(Elem::real(), 2));
    EXPECT_EQ(a->data[0], 0.1235);
    EXPECT_EQ(a->data[1], 512.3);
    EXPECT_TRUE(literal::value_literal(point)); // a point reaches the document text
    Value ray = target_value({Target::Ray{{1.234567, -0.5, 20.00001}, {0.70710678, 0.0, -0.70710678}, 10}});
    ASSERT_NE(ray.if_ray(), nullptr);
    EXPECT_EQ(ray.if_ray()->origin, (std::array<double, 3>{1.235, -0.5, 20.0}));
    EXPECT_EQ(ray.if_ray()->direction, (std::array<double, 3>{0.7071, 0.0, -0.7071}));
}

TEST(TargetValue, CamerasRoundTheirRotationVector) {
    Quat pose = Quat::exp({0.3123456789, -1.0987654321, 0.25});
    Value v = target_value({Target::Camera{pose, {1.23456789, 0.0, -3.3333333}, 7.654321}});
    std::optional<Camera> cam = value::as_camera(v);
    ASSERT_TRUE(cam);
    EXPECT_EQ(cam->distance, 7.6543);
    EXPECT_EQ(cam->focus, (Vec3{1.2346, 0.0, -3.3333}));
    Vec3 r = Quat::log_so3(cam->pose);
    // Only near equality is possible here, since the rounded vector has been through exp and log
    // again. Rounding the vector instead of the quaternion's components keeps the pose at unit
    // length.
    EXPECT_NEAR(r[0], 0.3123, 1e-12);
    EXPECT_NEAR(r[1], -1.0988, 1e-12);
    EXPECT_NEAR(r[2], 0.25, 1e-12);
    EXPECT_NEAR(cam->pose.norm(), 1.0, 1e-15);
    // No turn at all is the identity itself, not a division by a zero angle.
    Value still = target_value({Target::Camera{Quat::identity(), {0, 0, 0}, 1}});
    EXPECT_EQ(value::as_camera(still)->pose, Quat::identity());
}

TEST(RoundRangeWrite, IntervalsByTheirOwnSpan) {
    // The span of about 10.86 acts as the step and gives three decimals, yet 0.123456 keeps four
    // for its own small size.
    EXPECT_EQ(round_range_write(reals(0.123456, 10.987654)), reals(0.1235, 10.988));
    // The span is about 0.00086, so eight decimals survive; fewer could merge the two close ends.
    Value frame = round_range_write(Value::frame(1.000123456, 1.000987654, Scale::Log));
    ASSERT_NE(frame.if_frame(), nullptr);
    EXPECT_EQ(*frame.if_frame(), (Value::Frame{1.00012346, 1.00098765, Scale::Log}));
    EXPECT_EQ(frame.if_frame()->scale, Scale::Log);
    // Anything that is not two Reals is written unchanged.
    Value three = Value::list({Value::real(0.123456), Value::real(1.0), Value::real(2.0)});
    Value mixed = Value::list({Value::integer(1), Value::real(0.123456)});
    for (const Value& v : {three, mixed, Value::real(0.123456), Value::none()})
        EXPECT_EQ(round_range_write(v), v);
}

TEST(NavWrites, FramesKeepTheirScaleAndEverythingElseIsAList) {
    std::unordered_map<std::string, Value> ports{
        {"xr", Value::frame(0, 1, Scale::Log)},
        {"yr", reals(0, 1)},
    };
    // Writes come back in request order, while ports only supplies the value held under each name.
    auto writes =
        nav_writes({{"xr", {1.23456, 9.87654}}, {"yr", {-0.5, 0.5}}, {"zr", {0.333333, 0.666666}}}, ports);
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].first, "xr");
    EXPECT_EQ(writes[0].second, Value::frame(1.2346, 9.8765, Scale::Log));
    EXPECT_EQ(writes[0].second.if_frame()->scale, Scale::Log);
    EXPECT_EQ(writes[1].second, reals(-0.5, 0.5));
    EXPECT_EQ(writes[2].first, "zr");
    EXPECT_EQ(writes[2].second, reals(0.33333, 0.66667)); // no value held: a List
    EXPECT_TRUE(nav_writes({}, ports).empty());
}

TEST(AskKinds, InTheirOrder) {
    EXPECT_EQ(Ask::target({Target::Number{1, 1}}).kind(), Ask::Kind::Target);
    EXPECT_EQ(Ask::value(Value::none()).kind(), Ask::Kind::Value);
    Ask node = Ask::node(7, ControlKind::Key);
    // Must stop the test on a mismatch, because std::get throws when the variant holds another
    // alternative.
    ASSERT_EQ(node.kind(), Ask::Kind::Node);
    EXPECT_EQ(std::get<Ask::NodeAsk>(node.v).node, 7u);
    EXPECT_EQ(std::get<Ask::NodeAsk>(node.v).control, ControlKind::Key);
}

} // namespace
} // namespace glimmer::session
