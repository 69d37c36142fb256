// Intervals (centre, width, padding), frames with a scale, and axis ticks.
#include "eval/builtins/intervals.h"

#include "tests/eval/ops_fixture.h"

namespace glimmer::eval {
namespace {
using namespace opstest;


// The ends stay in the order given, which lets a row expect a crossed result such as 7.5 before
// 2.5.
Value pair(double lo, double hi) { return Value::list({R(lo), R(hi)}); }

TEST(Intervals, CentreWidthAndPad) {
    const Value ten = Value::list({I(0), I(10)});
    struct Row {
        std::string_view name;
        std::vector<Value> args;
        Value want;
    };
    // The order of the ends does not matter to `center` or `width`: {3, -1} is 4 wide. `pad` moves
    // each end outward by its fraction of the width, so 0.1 of 10 turns 0 and 10 into -1 and 11,
    // and -0.75 moves them inward by 7.5 until they cross. A log frame is still measured by plain
    // difference, 7.5 - 2.
    const Row rows[] = {
        {"center", {ten}, R(5.0)},
        {"width", {ten}, R(10.0)},
        {"center", {Value::list({I(10), I(0)})}, R(5.0)},
        {"width", {Value::frame(2, 7.5, Scale::Log)}, R(5.5)},
        {"width", {reals({3, -1})}, R(4.0)},
        {"center", {reals({-3, 1})}, R(-1.0)},
        {"pad", {ten, R(0.1)}, pair(-1.0, 11.0)},
        {"pad", {ten, I(0)}, pair(0.0, 10.0)},
        {"pad", {ten, R(-0.75)}, pair(7.5, 2.5)}, // crossed over, answered unsorted
        // lo + (hi − lo) × 0.5, not (lo + hi) / 2, which overflows here.
        {"center", {pair(1e308, 1.5e308)}, R(1e308 + (1.5e308 - 1e308) * 0.5)},
    };
    for (const Row& r : rows)
        EXPECT_TRUE(same(ok(call(r.name, r.args)), r.want)) << r.name << " " << debug_text(r.args[0]);
}

TEST(Intervals, Refusals) {
    struct Row {
        std::string_view name;
        std::vector<Value> args;
        std::string want;
    };
    // An Interval is exactly two numbers or a frame, so a Range is refused although it has two
    // ends. Where both arguments of `pad` are wrong, the message is about the first.
    const Row rows[] = {
        {"center", {I(5)}, "`center`: `range` is an Interval — a pair of numbers — and this one is Int"},
        {"center",
         {Value::list({I(1), I(2), I(3)})},
         "`center`: `range` is an Interval — a pair of numbers — and this one is List (n=3)"},
        {"width", {Value::range(0, 3, false)}, "`width`: `range` is an Interval — a pair of numbers — and this one is Range"},
        {"pad", {S("x"), S("a")}, "`pad`: `range` is an Interval — a pair of numbers — and this one is Str"},
        {"pad", {Value::list({I(0), I(1)}), S("a")}, "`pad`: expected a number, got Str"},
        {"center", {}, "`center`: expected 1..1 argument(s), got 0"},
        {"pad", {Value::list({I(0), I(1)})}, "`pad`: expected 2..2 argument(s), got 1"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(err(call(r.name, r.args)), r.want) << r.name;
}

TEST(Intervals, WantIntervalSortsAndKeepsNaNOrder) {
    auto sorted = want_interval("clamp", Value::list({R(3), I(1)}));
    ASSERT_TRUE(sorted.ok());
    EXPECT_EQ(*sorted, (std::pair<double, double>{1.0, 3.0}));
    // A NaN end is accepted, not refused, and comes out second even when given first.
    auto with_nan = want_interval("clamp", Value::list({R(NaN), R(2)}));
    ASSERT_TRUE(with_nan.ok());
    EXPECT_EQ(with_nan->first, 2.0);
    // NaN is unequal to itself, so the pair cannot be compared whole as above.
    EXPECT_TRUE(std::isnan(with_nan->second));
}

TEST(Frames, FrameStatesAScale) {
    // A pair given high to low is sorted on the way into the frame: 5, 1 becomes 1 to 5.
    EXPECT_TRUE(same(ok(call("frame", {Value::list({I(5), I(1)}), S("linear")})), Value::frame(1, 5, Scale::Linear)));
    EXPECT_TRUE(same(ok(call("frame", {reals({0.1, 100}), S("log")})), Value::frame(0.1, 100, Scale::Log)));
    // A frame passed as the range gives only its ends; the scale it carried is replaced by the one
    // asked for.
    EXPECT_TRUE(same(ok(call("frame", {Value::frame(2, 3, Scale::Log), S("linear")})),
                     Value::frame(2, 3, Scale::Linear)));
    // The scale's name is matched with its case, so "Log" is refused, and the message reports the
    // argument's type, not its text.
    EXPECT_EQ(err(call("frame", {Value::list({I(0), I(1)}), S("Log")})), "`frame`: `scale` is \"linear\" \"log\", got Str");
    EXPECT_EQ(err(call("frame", {Value::list({I(0), I(1)}), I(1)})), "`frame`: `scale` is \"linear\" \"log\", got Int");
    EXPECT_EQ(err(call("frame", {I(3), S("log")})), "`frame`: `range` is something conforming to Interval, got Int");
    EXPECT_EQ(err(call("frame", {I(3)})), "`frame`: expected 2..2 argument(s), got 1");
}

TEST(Frames, Ticks) {
    const Value unit = Value::frame(0, 1, Scale::Linear);
    struct Row {
        Value frame;
        Value count;
        Components want;
    };
    // The count is a target, not a promise: 5 over 0 to 1 gives six ticks. A Real count is cut to
    // a whole number, so 1.9 acts as 1 and 2.9 as 2. On the log frame four powers of ten fit a
    // count of 5, but for 3 every second one is taken. A plain pair is sorted first, while a frame
    // whose ends are equal or reversed has no ticks.
    const Row rows[] = {
        {unit, I(5), {0, 0.2, 0.4, 0.6, 0.8, 1}},
        {Value::list({I(0), I(10)}), I(1), {0, 10}},
        {unit, R(1.9), {0, 1}},
        {Value::frame(3, 3, Scale::Linear), I(5), {}},
        {Value::frame(5, 1, Scale::Linear), I(5), {}},
        {Value::frame(1, 1000, Scale::Log), I(5), {1, 10, 100, 1000}},
        {Value::frame(1, 1000, Scale::Log), I(3), {1, 100}},
        {reals({10, 0}), R(2.9), {0, 5, 10}},
    };
    for (const Row& r : rows)
        EXPECT_TRUE(same(ok(call("ticks", {r.frame, r.count})), Value::series(r.want)))
            << debug_text(r.frame) << " " << debug_text(r.count);

    const std::string count = "`ticks`: `count` is how many ticks the frame is asked for, and this one is ";
    // A count has to be finite and at least 1. Past 100000 the refusal quotes the number asked
    // for, and 1e300, too large for 64 bits, is quoted as the largest unsigned value.
    const std::pair<Value, std::string> refusals[] = {
        {I(0), count + "Int"},
        {R(0.5), count + "Real"},
        {R(NaN), count + "Real"},
        {R(std::numeric_limits<double>::infinity()), count + "Real"},
        {S("5"), count + "Str"},
        {I(100001), "`ticks`: asks for 100001 ticks, and at most 100000 are served"},
        {R(1e300), "`ticks`: asks for 18446744073709551615 ticks, and at most 100000 are served"},
    };
    for (const auto& [n, want] : refusals)
        EXPECT_EQ(err(call("ticks", {unit, n})), want);
    EXPECT_EQ(err(call("ticks", {I(2), I(5)})), "`ticks`: expected something conforming to Frame, got Int");
    // The frame is read before the count.
    EXPECT_EQ(err(call("ticks", {S("f"), I(0)})), "`ticks`: expected something conforming to Frame, got Str");
}

} // namespace
} // namespace glimmer::eval
