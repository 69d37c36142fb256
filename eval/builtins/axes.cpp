// The Axes family: `frame`, a range with its scale, and `ticks`, the nice tick positions of
// one.
#include <cmath>
#include <limits>
#include <string>

#include "eval/builtins/families.h"
#include "value/convert.h"
#include "value/nav.h"

namespace glimmer::eval {

namespace {

Answer run_frame(std::string_view, std::span<const Value> args) {
    auto range = value::as_interval(args[0]);
    if (!range)
        return "`frame`: `range` is something conforming to Interval, got " + args[0].type_name();
    const auto text = args[1].if_str();
    std::optional<Scale> scale = text ? Scale::parse(*text) : std::nullopt;
    if (!scale) // a Str of another text is named by its type, not its content
        return "`frame`: `scale` is \"linear\" \"log\", got " + args[1].type_name();
    return Value::frame(range->first, range->second, *scale);
}

// At least 1 and below +∞; truncated toward zero. A count past every 64-bit count saturates
// (the bound below refuses it).
std::optional<uint64_t> tick_count(const Value& v) {
    if (const int64_t* n = v.if_int())
        return *n >= 1 ? std::optional<uint64_t>(static_cast<uint64_t>(*n)) : std::nullopt;
    const double* x = v.if_real();
    if (!x || !(*x >= 1.0) || *x == std::numeric_limits<double>::infinity())
        return std::nullopt;
    if (*x >= 18446744073709551616.0) // 2^64
        return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(*x);
}

Answer run_ticks(std::string_view, std::span<const Value> args) {
    auto frame = value::as_frame(args[0]);
    if (!frame)
        return "`ticks`: expected something conforming to Frame, got " + args[0].type_name();
    auto count = tick_count(args[1]);
    if (!count)
        return "`ticks`: `count` is how many ticks the frame is asked for, and this one is " + args[1].type_name();
    // `nav::ticks` serves a bounded count (its memory grows with the count) and gives no ticks
    // past it; a count that asks for more is refused here rather than answered empty.
    if (*count > nav::MAX_TICK_COUNT)
        return "`ticks`: asks for " + std::to_string(*count) + " ticks, and at most " +
               std::to_string(nav::MAX_TICK_COUNT) + " are served";
    const std::vector<double> ticks = nav::ticks(*count, frame->scale == Scale::Log, frame->lo, frame->hi);
    return Value::series(Components(ticks.begin(), ticks.end()));
}

constexpr BuiltinCase AXES_CASES[] = {{builtins::id::Ticks, run_ticks}, {builtins::id::Frame, run_frame}};

} // namespace

std::span<const BuiltinCase> axes_cases() { return AXES_CASES; }

} // namespace glimmer::eval
