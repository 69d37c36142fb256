#pragma once
// Colours and blends: the pieces of the Colour family that its tests reach directly. The
// family's cases themselves (rgb, oklch, hex, viridis, mix, interp, step) are listed by
// `colour_cases()` (eval/builtins/families.h).

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "eval/entries.h"

namespace glimmer::eval {

// Appends to `out` the blend of site i of `a` and site j of `b` at t, `fiber.dim()`
// components: colours in Oklab, SO2 the short way round, SO3 by slerp, any other fiber
// component by component. t is never clamped. Both arrays have this fiber and the sites.
void fiber_blend(const Elem& fiber, const ArrayData& a, uint64_t i, const ArrayData& b, uint64_t j, double t,
                 Components& out);
// The same blend of two sites' components, written to out[0 .. x0.size()).
void blend_sites(const Elem& fiber, std::span<const double> x0, std::span<const double> x1, double t,
                 double* out) noexcept;

// A list of numbers: one Int or Real, or what `value::as_series` reads; otherwise
// "`{name}`: {label} is a number or a Series1D, and this one is {type}".
Result<Components, Msg> color_component(std::string_view name, std::string_view label, const Value& v);

// "`{name}`: the values are {fiber}, which no blend stays inside — `step` selects without blending".
Msg blend_refusal(std::string_view name, const Elem& fiber);

} // namespace glimmer::eval
