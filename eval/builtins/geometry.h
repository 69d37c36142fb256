#pragma once
// Rotations, cameras and rays stated by builtins: `rot`, `orbit`, `camera`, `ray`, `origin`
// and `direction` (their cases are listed by `geometry_cases`, eval/builtins/families.h).

#include <string_view>

#include "eval/entries.h"

namespace glimmer::eval {

// What `rot` states, for its refusals (and the frame's two-argument count refusal).
inline constexpr std::string_view ROTATION_IS_ONE_VECTOR =
    "a rotation is one vector — `rot(v)`, its magnitude the angle in radians and its direction the axis — "
    "so a quarter turn about z is `rot([0.0, 0.0, pi / 2])`";

// `rot` of its one argument (the frame has checked the count): an angle or a field of
// angles gives planar rotations, a rotation vector or a field of them spatial ones.
Answer rot_ctor(std::string_view name, const Value& arg);

} // namespace glimmer::eval
