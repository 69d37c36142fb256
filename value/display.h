#pragma once
// The texts that describe a value to people, beside its type text:
//
//   display     the whole value, close to the language's own literals, long lists cut
//   preview     one line for readouts, the log and the display of maps and views: counts,
//               ranges and kinds rather than contents
//   call texts  vec(…), rot(…), ray(…), site(…): shared with the literal writer, which
//               passes its own number formatter
//
// Pure functions of the value, except that displaying a map reads the entries it shows whose
// listing does not already say what they are: a deferred map's fields and groups show their
// shape and fiber, or their keys, unread, and its other entries are known when it is built. Under
// a memory budget installed on the thread (base/budget.h), those reads keep to it, and a
// display text that would pass it (a long text, a map of a million entries) throws
// `budget::Exceeded` before it is built: the caller shows the refusal instead.

#include <functional>
#include <span>
#include <string>

#include "value/camera.h"
#include "value/value.h"

namespace glimmer::value {

// Lists nested deeper than this display as "…": a value built by a fold may nest lists without
// bound, and the display must not exhaust the stack.
inline constexpr size_t DISPLAY_DEPTH = 64;
// Past this many bytes of display text, what is left displays as "…". Lists share their
// items, so a few bindings each listing the one before twice make a value whose text,
// eight items a level, would grow with the power of its depth.
inline constexpr size_t DISPLAY_BYTES = size_t(1) << 16;

// The display text, appended to `out`.
void display_into(std::string& out, const Value& v);
std::string display(const Value& v);

// The one-line summary. Reads no map entry.
std::string preview(const Value& v);

// A number formatter: `fmt::fmt_f64` for the display, the literal writer's own for documents.
using NumFmt = std::function<std::string(double)>;

// vec(1.0, 2.0, 0.5)
std::string vec_call(const NumFmt& f, std::span<const double> comps);
// rot(θ) with θ = atan2(sine, cosine): an SO2 site holds the cosine first.
std::string rot2_call(const NumFmt& f, double cosine, double sine);
// rot([x, y, z]) with the rotation vector of the quaternion (`Quat::log_so3`).
std::string rot3_call(const NumFmt& f, const Quat& q);
// ray([ox, oy, oz], [dx, dy, dz])
std::string ray_call(const Vec3& origin, const Vec3& direction, const NumFmt& f);
// site(3) for one coordinate, (3, 4) for more: each coordinate truncated toward zero.
std::string site_call(std::span<const double> comps);

} // namespace glimmer::value
