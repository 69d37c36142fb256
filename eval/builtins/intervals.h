#pragma once
// Reading an interval argument, shared by the Intervals family and `clamp`.

#include <string_view>
#include <utility>

#include "base/result.h"
#include "value/value.h"

namespace glimmer::eval {

// (lo, hi) with lo <= hi from a Frame, a List of two numbers or a two-site Real series;
// otherwise "`{name}`: `range` is an Interval — a pair of numbers — and this one is {type}".
Result<std::pair<double, double>, Msg> want_interval(std::string_view name, const Value& v);

} // namespace glimmer::eval
