#pragma once
// The texts that describe a value to people: the call-shaped texts of vectors, rotations,
// rays and sites, shared by the display and the literal writer, which differ only in the
// number formatter they pass.

#include <functional>
#include <span>
#include <string>

#include "language/camera.h"

namespace glimmer::value {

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
