// The Intervals family: the centre, width and padding of an interval, and the reader of an
// interval argument that these and `clamp` share.
#include "eval/builtins/intervals.h"

#include <string>

#include "eval/builtins/coerce.h"
#include "eval/builtins/families.h"
#include "value/convert.h"

namespace glimmer::eval {

Result<std::pair<double, double>, Msg> want_interval(std::string_view name, const Value& v) {
    if (auto pair = value::as_interval(v))
        return *pair;
    return "`" + std::string(name) + "`: `range` is an Interval — a pair of numbers — and this one is " +
           v.type_name();
}

namespace {

// The arithmetic runs in exactly this order, so the results are those of the formulas as
// written: the half-width added to lo; d computed once, then taken from lo and added to hi.
Answer run_center(std::string_view name, std::span<const Value> args) {
    auto range = want_interval(name, args[0]);
    if (!range)
        return range.error();
    const auto [lo, hi] = *range;
    return Value::real(lo + (hi - lo) * 0.5);
}

Answer run_width(std::string_view name, std::span<const Value> args) {
    auto range = want_interval(name, args[0]);
    if (!range)
        return range.error();
    const auto [lo, hi] = *range;
    return Value::real(hi - lo);
}

// A fraction below −0.5 crosses the ends over; the List is answered as computed, unsorted.
Answer run_pad(std::string_view name, std::span<const Value> args) {
    auto range = want_interval(name, args[0]);
    if (!range)
        return range.error();
    auto fraction = want_f64(name, args[1]);
    if (!fraction)
        return fraction.error();
    const auto [lo, hi] = *range;
    const double d = (hi - lo) * *fraction;
    return Value::list({Value::real(lo - d), Value::real(hi + d)});
}

constexpr BuiltinCase INTERVALS_CASES[] = {
    {builtins::id::Pad, run_pad}, {builtins::id::Width, run_width}, {builtins::id::Center, run_center}};

} // namespace

std::span<const BuiltinCase> intervals_cases() { return INTERVALS_CASES; }

} // namespace glimmer::eval
