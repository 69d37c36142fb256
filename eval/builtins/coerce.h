#pragma once
// The argument readers every builtin family shares: the count check and the coercions that
// turn one argument into the number, text, count, coordinates, shape, box, relative slice,
// footprint or operand array a builtin works on. Each takes the builtin's name (and often a
// phrase saying what the argument is for, which it puts into its sentence) and answers the
// converted value or the refusal that the builtin returns as its own. None changes anything.
//
//   arity                                   the argument count against a row's range
//   want_f64, want_str, want_count          one number, text or count
//   want_counts, want_index, want_shape     one entry per axis: counts, coordinates, a shape
//   want_space, want_rel, want_footprint    a box, a relative slice, a stencil's footprint
//   as_operand                              a number or an array as array storage
//   shape_str, site_value                   a shape for messages; the value of one site

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "eval/entries.h"
#include "value/space.h"
#include "value/value.h"

namespace glimmer::eval {

// "`name`: ", the head of a builtin's refusal.
inline std::string tick(std::string_view name) { return "`" + std::string(name) + "`: "; }
// "`name`", a builtin's name inside a sentence.
inline std::string quoted(std::string_view name) { return "`" + std::string(name) + "`"; }

// Accepts min <= count <= max; otherwise "`{name}`: expected {min}..{max} argument(s), got {count}".
Status<Msg> arity(std::string_view name, std::size_t count, std::size_t min, std::size_t max);

// An Int (converted) or a Real.
Result<double, Msg> want_f64(std::string_view name, const Value& v);
// A Str; the text borrows from `v`.
Result<std::string_view, Msg> want_str(std::string_view name, std::string_view what, const Value& v);
// An Int of at least 0.
Result<std::uint64_t, Msg> want_count(std::string_view name, std::string_view what, const Value& v);
// A site of non-negative coordinates, a List of counts, or one count; `rank` entries.
Result<std::vector<std::uint64_t>, Msg> want_counts(std::string_view name, std::string_view what,
                                                    const Value& v, std::size_t rank);
// A site, a List of Ints, or one Int; `rank` coordinates.
Result<std::vector<std::int64_t>, Msg> want_index(std::string_view name, std::string_view what,
                                                  const Value& v, std::size_t rank);
// What `value::as_shape` reads: one non-negative Int, a List of 1 to 8, or a site.
Result<std::vector<std::uint64_t>, Msg> want_shape(std::string_view name, const Value& v);
// What `value::as_space` reads; an array (which has a box rather than being one) is refused.
Result<IndexSpace, Msg> want_space(std::string_view name, const Value& v);
// A List of Ranges or one Range: one relative span per axis, `rank` of them.
Result<std::vector<Rel::Span>, Msg> want_rel(std::string_view name, const Value& v, std::size_t rank);
// A List of inclusive Ranges or one: one (lo, hi) per axis, `rank` of them.
Result<Footprint, Msg> want_footprint(std::string_view name, const Value& v, std::size_t rank);
// An Array's own storage (shared, not copied), or a number as a rank-0 Real array.
Result<ArrayPtr, Msg> as_operand(std::string_view name, std::string_view what, const Value& v);

// 2x3; the empty text for rank 0.
std::string shape_str(std::span<const std::uint64_t> shape);

// The value of one site: a rank-0 array of fiber Site<n> holding the coordinates; an empty
// List for no coordinates.
Value site_value(std::span<const std::int64_t> coords);
Value site_value(std::span<const std::uint64_t> coords);
Value site_value(std::int64_t coord);

} // namespace glimmer::eval
