#pragma once
// Conversions that read one idea in several forms: an interval as a frame, a two-number
// list or a two-element array; colours as hex texts, colour arrays or lists of either; a
// series as a list of numbers or a one-axis array; shapes and index spaces. Each answers
// none for a value of no accepted form and leaves the refusal to its caller, except
// `as_space`, which words its own.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "value/cmap.h"
#include "value/value.h"

namespace glimmer::value {

// The most axes a shape or an index space states.
inline constexpr size_t MAX_AXES = 8;

// (lo, hi) in ascending order from a Frame, a List of two numbers, or a two-component
// rank-1 Real array. A pair holding a NaN puts the second number first.
std::optional<std::pair<double, double>> as_interval(const Value& v);
// A Frame exactly as stored; a two-number List or array in ascending order, Linear.
std::optional<Value::Frame> as_frame(const Value& v);
// A hex text, a Color array of rank 0 or 1, or a non-empty List of these (nested lists
// included), joined in order.
std::optional<std::vector<cmap::Rgb>> as_colors(const Value& v);
// What a refusal of `v` as a colour calls it: its type, or for a text the text itself and
// how a colour is written, since a name such as "red" or a colour with an alpha reads as a
// colour to people and not to `as_colors`.
std::string refused_color_text(const Value& v);
// A rank-1 Real or Int array, or a non-empty List of Int, Real and None (NaN).
std::optional<Components> as_series(const Value& v);
// The coordinates of one site (a rank-0 Site array), truncated toward zero.
std::optional<std::vector<int64_t>> site_axes(const Value& v);
// A List of 1 to 8 non-negative Ints, a rank-0 Site array of non-negative coordinates, or
// one non-negative Int.
std::optional<std::vector<uint64_t>> as_shape(const Value& v);
// A Space, or a List of 1 to 8 axes (any other value is a one-item list): a Range, or a
// non-negative Int extent starting at 0.
Result<IndexSpace, Msg> as_space(const Value& v);

} // namespace glimmer::value
