#pragma once
// Cameras and rotations: the unit quaternion `Quat` behind every SO3 value, the plain camera
// record that 3D canvases look through, and the camera gestures of the window.
//
// Rotations are unit quaternions (w, x, y, z), scalar part first; q rotates v to the vector
// part of q ⊗ (0, v) ⊗ q*, and q and -q are the same rotation. The world's up axis is z.

#include <array>
#include <cstdint>
#include <optional>

#include "value/value.h"

namespace glimmer {

using Vec3 = std::array<double, 3>;

// Degrees to radians.
inline constexpr double DEG = 0.017453292519943295;

struct Quat {
    double w = 1.0;
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;

    static constexpr Quat identity() { return {1.0, 0.0, 0.0, 0.0}; }
    // The turn by `radians` about a unit axis.
    static Quat about(const Vec3& axis, double radians);
    // The exponential of a rotation vector (axis times angle); the identity for a zero vector.
    static Quat exp(const Vec3& v);

    // Hamilton product: first `b`, then `this` when applied to vectors.
    Quat operator*(const Quat& b) const;
    Quat conj() const { return {w, -x, -y, -z}; }
    double norm() const;
    // The vector part of q ⊗ (0, v) ⊗ q*.
    Vec3 rotate(const Vec3& v) const;

    // The rotation vector: axis times angle in radians, taken the short way.
    static Vec3 log_so3(const Quat& q);
    // The rotation a fraction t of the way from a to b along the shorter arc; t outside 0..1
    // extrapolates. A result of zero or non-finite norm gives the identity.
    static Quat slerp(const Quat& a, const Quat& b, double t);
    // The pose whose view axis has this azimuth (about z, from x toward y) and elevation,
    // both in degrees.
    static Quat orbit_deg(double azimuth, double elevation);

    // Component equality of 64-bit floats (a NaN is never equal).
    friend bool operator==(const Quat&, const Quat&) = default;
};

// One camera gesture of the window; two numbers each, whose meaning depends on the kind.
struct CamGesture {
    enum class Kind : uint8_t { Orbit, Dolly, Pan };
    Kind kind;
    double a; // Orbit, Pan: dx. Dolly: the factor.
    double b; // Orbit, Pan: dy. Dolly: ignored.

    static CamGesture orbit(double dx, double dy) { return {Kind::Orbit, dx, dy}; }
    static CamGesture dolly(double factor) { return {Kind::Dolly, factor, 0.0}; }
    static CamGesture pan(double dx, double dy) { return {Kind::Pan, dx, dy}; }
};

struct CameraBasis {
    Vec3 right;
    Vec3 up;
    Vec3 view; // the view axis: from the focus toward the camera
};

struct Camera {
    Quat pose;
    Vec3 focus{0.0, 0.0, 0.0};
    double distance = 1.0;

    // The default pose of a 3D canvas that states no camera: azimuth -60, elevation 30 degrees.
    static Quat turntable() {
        return {0.8365163037378079, -0.12940952255126034, -0.2241438680420134, -0.4829629131445341};
    }

    // The pose applied to (0, 1, 0), (0, 0, 1) and (1, 0, 0). Reads only the pose.
    CameraBasis basis() const;

    // The camera after one gesture; none when the result would not be a valid camera (a
    // non-finite number, or a distance outside the open interval (1e-300, 1e300)), in which
    // case the caller keeps the camera it had.
    std::optional<Camera> navigate(const CamGesture& g) const;

    // The rank-0 array of the built-in camera fiber holding focus, pose and distance.
    Value to_value() const;

    friend bool operator==(const Camera&, const Camera&) = default;
};

namespace value {
// The camera a value carries: a rank-0 array whose fiber equals the camera fiber (any product
// with the same fields, names and fibers in the same order); none for any other value.
std::optional<Camera> as_camera(const Value& v);
} // namespace value

} // namespace glimmer
