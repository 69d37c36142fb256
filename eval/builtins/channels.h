#pragma once
// The readers every plot element builder shares: they turn one evaluated argument into the
// shared data column an element holds, or into one of the small choices an element takes.
// Each takes the builtin's name for its refusal and answers the column or the refusal the
// builder returns as its own. A column already in the wanted form is shared, never copied.
//
//   storage        column_storage
//   point tables   PointTable, vertex_fiber, sited, err_vertices, fiber_column
//   series         want_series_shared, want_series, err_series
//   channels       real_channel, width_channel, color_channel, channel_covers
//   across         across_fractions, across_channel
//   choices        want_interp, want_marker, want_caps, want_strings
//   colour lists   zip_len, color_field (the colour builtins' shaping of what they compute)

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "eval/entries.h"
#include "value/cmap.h"
#include "value/view_value.h"

namespace glimmer::eval {

// "`{name}`: ", the head of every refusal of the element builders.
inline std::string elem_head(std::string_view name) {
    return "`" + std::string(name) + "`: ";
}

// Room for n numbers of a new column, empty: reserved at once, large ones on huge pages where
// the system offers them, so that filling it costs one pass and few page faults.
Components column_storage(uint64_t n);

// ---- point tables ----

// A rank-1 array of Vector<Real, 2> (plane points) or Vector<Real, 3> (world points); the
// width says which.
struct PointTable {
    Column points;
    uint64_t width = 2;

    uint64_t count() const { return points->count(); }
};

// A table of points: a rank-0 or rank-1 array of 2- or 3-vectors (shared), or a List of
// such tables read as their concatenation (an empty List is an empty plane table). None
// for a value that states no points; a refusal for a List that mixes tables with other
// values or tables of different fibers, or whose concatenation is too large to hold.
Result<std::optional<PointTable>, Msg> vertex_fiber(std::string_view name, std::string_view param,
                                                    const Value& v);
// The array itself when its rank is 1 or more; a one-point table of the same data for a
// rank-0 vector.
ArrayPtr sited(const ArrayPtr& a);
// "`{name}`: `{param}` is a rank-1 array of 2- or 3-vectors — …"
Msg err_vertices(std::string_view name, std::string_view param, const Value& v);
// Component k of every point of a table of this width, as a series. One pass.
Column fiber_column(const ArrayData& points, uint64_t width, uint64_t k);

// ---- series ----

// A rank-1 Real array (shared), an empty List (an empty series), or what `value::as_series`
// reads (a numeric List, `none` read as NaN, or a rank-1 Int array) as a new series.
Result<Column, Msg> want_series_shared(std::string_view name, const Value& v);
// What `value::as_series` reads, as plain samples; an empty List is refused.
Result<Components, Msg> want_series(std::string_view name, const Value& v);
// The refusal for a value that is no series; a complex array is told how to project.
Msg err_series(std::string_view name, const Value& v);

// ---- channels ----

// A number as a one-sample series, a rank-1 Real array shared, or a numeric List or Int
// array as a new series.
Result<Column, Msg> real_channel(std::string_view name, std::string_view param, const Value& v);
// `real_channel` of "width", or the default as one sample when nothing was stated.
Result<Column, Msg> width_channel(std::string_view name, const Value& v, double fallback);
// A rank-1 Color array of at least one site (shared), or the colours `value::as_colors`
// reads as a new column.
Result<Column, Msg> color_channel(std::string_view name, std::string_view param, const Value& v);
// One site for every position, or one per position over the positions' own shape.
Status<Msg> channel_covers(std::string_view name, std::string_view param, const ArrayData& channel,
                           const ArrayData& positions);

// ---- across ----

// One (lo, hi) pair from what `value::as_interval` reads, lo first.
Result<std::pair<double, double>, Msg> across_fractions(std::string_view name, const Value& v);
// A rank-1 array of (lo, hi) pairs: one per position (copied only when a pair is out of
// order, and then sorted), or one pair for all.
Result<Column, Msg> across_channel(std::string_view name, const Value& v);

// ---- choices ----

// "linear" is false and "step" true.
Result<bool, Msg> want_interp(std::string_view name, const Value& v);
Result<Marker, Msg> want_marker(std::string_view name, const Value& v);
// One cap for both ends, or the List [trailing, leading].
Result<std::pair<Cap, Cap>, Msg> want_caps(std::string_view name, const Value& v);
// A List of Str, the texts in order.
Result<std::vector<std::string>, Msg> want_strings(std::string_view name, const Value& v);

// ---- colour lists ----

// The common count of several channels: the largest (1 for none), every count 1 or that.
// The refusal names no builtin: the caller puts its name before it.
Result<uint64_t, Msg> zip_len(std::span<const uint64_t> counts);
// Computed colours as a value: a column when any argument is an array of rank 1 or more,
// otherwise one colour for one and a column for any other number.
Value color_field(std::span<const Value> args, const std::vector<cmap::Rgb>& colors);

} // namespace glimmer::eval
