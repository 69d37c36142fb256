/*
 * Builds and combines rotation quaternions, and moves a camera by one gesture at a time. Turns are
 * made by half-angle formulas and joined by the Hamilton product, where the left factor acts last;
 * the logarithm and exponential carry the interpolation. A gesture works on a copy of the camera,
 * which is handed out only after its numbers pass a range check. The last two functions store a
 * camera as eight numbers in an array and read them back in the same order.
 */
#include "value/camera.h"

#include <cmath>

#include "value/store.h"

namespace glimmer {

namespace {

bool finite3(const Vec3& v) {
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// q scaled to unit length; the identity when the norm is zero or not finite, so that a
// degenerate pose never leaks NaNs into a stored camera.
Quat normalised_or_identity(const Quat& q) {
    double n = q.norm();
    if (n == 0.0 || !std::isfinite(n))
        return Quat::identity();
    return {q.w / n, q.x / n, q.y / n, q.z / n};
}

} // namespace

Quat Quat::about(const Vec3& axis, double radians) {
    // The half angle is needed because rotate applies the quaternion twice, once on each side. A
    // quarter turn about z gives (0.7071, 0, 0, 0.7071). An axis that is not of unit length gives
    // a quaternion that is not either.
    double s = std::sin(radians / 2.0);
    return {std::cos(radians / 2.0), s * axis[0], s * axis[1], s * axis[2]};
}

Quat Quat::exp(const Vec3& v) {
    double t2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
    // Without this, the division below would be 0/0. Vectors so short that their squares underflow
    // to zero end here too.
    if (t2 == 0.0)
        return identity();
    double t = std::sqrt(t2);
    double k = std::sin(t / 2.0) / t;
    return {std::cos(t / 2.0), v[0] * k, v[1] * k, v[2] * k};
}

Quat Quat::operator*(const Quat& b) const {
    return {
        w * b.w - x * b.x - y * b.y - z * b.z,
        w * b.x + x * b.w + y * b.z - z * b.y,
        w * b.y - x * b.z + y * b.w + z * b.x,
        w * b.z + x * b.y - y * b.x + z * b.w,
    };
}

double Quat::norm() const {
    return std::sqrt(w * w + x * x + y * y + z * z);
}

Vec3 Quat::rotate(const Vec3& v) const {
    // The conjugate is the inverse only at unit length; any other quaternion also scales the
    // vector by its squared norm.
    Quat r = *this * Quat{0.0, v[0], v[1], v[2]} * conj();
    return {r.x, r.y, r.z};
}

Vec3 Quat::log_so3(const Quat& q0) {
    // Flipping to a non-negative w picks the short way: (-0.7071, 0, 0, 0.7071), 270 degrees about
    // z, becomes -90 degrees.
    Quat q = q0.w < 0.0 ? Quat{-q0.w, -q0.x, -q0.y, -q0.z} : q0;
    double s2 = q.x * q.x + q.y * q.y + q.z * q.z;
    if (s2 == 0.0)
        return {0.0, 0.0, 0.0};
    double s = std::sqrt(s2);
    // The arctangent uses only the ratio of s to w, so a norm slightly off 1 does not disturb the
    // angle.
    double k = 2.0 * std::atan2(s, q.w) / s;
    return {q.x * k, q.y * k, q.z * k};
}

Quat Quat::slerp(const Quat& a, const Quat& b, double t) {
    // The turn from a to b is expressed in a's own frame, so its scaled part multiplies a from the
    // right.
    Vec3 v = log_so3(a.conj() * b);
    Quat r = a * exp({v[0] * t, v[1] * t, v[2] * t});
    return normalised_or_identity(r);
}

Quat Quat::orbit_deg(double azimuth, double elevation) {
    // Elevation acts first. It is negated because a positive turn about y takes x toward -z:
    // azimuth 0 and elevation 90 send the view axis to +z.
    return about({0.0, 0.0, 1.0}, azimuth * DEG) * about({0.0, 1.0, 0.0}, -elevation * DEG);
}

CameraBasis Camera::basis() const {
    return {pose.rotate({0.0, 1.0, 0.0}), pose.rotate({0.0, 0.0, 1.0}), pose.rotate({1.0, 0.0, 0.0})};
}

std::optional<Camera> Camera::navigate(const CamGesture& g) const {
    Camera out = *this;
    switch (g.kind) {
    case CamGesture::Kind::Orbit: {
        // The left factor turns about the world's z, not the camera's own up, so the horizon stays
        // level; a dx of 0.5 turns by -90 degrees.
        Quat q1 = Quat::about({0.0, 0.0, 1.0}, -180.0 * g.a * DEG) * pose;
        // The tilt axis comes from the already turned pose, so the second turn is about the new
        // right axis.
        Vec3 r = q1.rotate({0.0, 1.0, 0.0});
        double r2 = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
        Quat q2 = q1;
        if (r2 != 0.0) {
            double rn = std::sqrt(r2);
            q2 = Quat::about({r[0] / rn, r[1] / rn, r[2] / rn}, 180.0 * g.b * DEG) * q1;
        }
        // Normalising after each orbit keeps rounding errors from building up over a long drag.
        out.pose = normalised_or_identity(q2);
        break;
    }
    case CamGesture::Kind::Dolly:
        out.distance = distance * g.a;
        break;
    case CamGesture::Kind::Pan: {
        CameraBasis bs = basis();
        // The shift grows with distance: at distance 2, a dx of 0.5 moves the focus by 1 along the
        // right axis.
        for (int i = 0; i < 3; ++i)
            out.focus[i] = focus[i] + distance * (g.a * bs.right[i] + g.b * bs.up[i]);
        break;
    }
    }
    bool pose_ok = std::isfinite(out.pose.w) && std::isfinite(out.pose.x) && std::isfinite(out.pose.y) &&
                   std::isfinite(out.pose.z);
    // The negated comparisons also hold for a NaN.
    if (!pose_ok || !finite3(out.focus) || !std::isfinite(out.distance) || !(out.distance > 1e-300) ||
        !(out.distance < 1e300))
        return std::nullopt;
    return out;
}

Value Camera::to_value() const {
    // Focus takes places 0 to 2, the pose 3 to 6 with w first, and distance 7; as_camera relies on
    // this order.
    return Value::array(ArrayData{
        {}, CAMERA.elem(), {focus[0], focus[1], focus[2], pose.w, pose.x, pose.y, pose.z, distance}, {}});
}

namespace value {

std::optional<Camera> as_camera(const Value& v) {
    const ArrayData* a = v.if_array();
    if (!a || a->rank() != 0 || a->data.size() < 8 || !(a->elem == CAMERA.elem()))
        return std::nullopt;
    const Numbers& d = a->data;
    return Camera{{d[3], d[4], d[5], d[6]}, {d[0], d[1], d[2]}, d[7]};
}

} // namespace value
} // namespace glimmer
