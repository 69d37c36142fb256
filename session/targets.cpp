/*
 * Turns gesture results into port values by passing each number through one rounding helper with a
 * step chosen for that number. Targets are dispatched on their variant, and a camera takes a
 * longer path because its pose must remain a unit quaternion after rounding. Intervals take their
 * step either from the target or from their own unrounded ends. Axis navigations also consult the
 * port's current value, which decides the shape written.
 */
#include "session/targets.h"

#include <cmath>

#include "syntax/literal.h"

namespace glimmer::session {

namespace {

// A whole turn: the rounding step of each component of a rotation vector.
constexpr double TWO_PI = 6.283185307179586;

double round(double v, double step) {
    return literal::round_display(v, step);
}

// Rounding quaternion components directly would break unit length, so the pose is rounded as a
// rotation vector and rebuilt from it.
Value camera_value(const Target::Camera& c) {
    Vec3 r = Quat::log_so3(c.pose);
    for (double& x : r)
        x = round(x, TWO_PI);
    Quat pose = Quat::identity();
    double theta2 = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
    // A zero vector keeps the identity pose; dividing by theta would give NaN.
    if (theta2 != 0.0) {
        double theta = std::sqrt(theta2);
        // Dividing by theta here normalizes the axis too: r = (0, 0, 2) gives theta 2 and the unit
        // pose {cos 1, 0, 0, sin 1}.
        double k = std::sin(theta / 2.0) / theta;
        pose = {std::cos(theta / 2.0), r[0] * k, r[1] * k, r[2] * k};
    }
    glimmer::Camera out{pose, c.focus, round(c.distance, c.distance)};
    for (double& x : out.focus)
        x = round(x, c.distance);
    return out.to_value();
}

} // namespace

Value target_value(const Target& t) {
    struct Visit {
        Value operator()(const Target::Number& n) const { return Value::real(round(n.value, n.step)); }
        // The step is the target's, not hi − lo: 40 to 41 with step 100 rounds both ends by 100,
        // where `round_range_write` would use 1.
        Value operator()(const Target::Range& r) const {
            return Value::list({Value::real(round(r.lo, r.step)), Value::real(round(r.hi, r.step))});
        }
        Value operator()(const Target::Point& p) const {
            return Value::array(ArrayData{
                {}, Elem::vec_of(Elem::real(), 2), {round(p.x, p.step_x), round(p.y, p.step_y)}, {}});
        }
        Value operator()(const Target::Camera& c) const { return camera_value(c); }
        Value operator()(const Target::Ray& r) const {
            Vec3 origin, direction;
            for (int i = 0; i < 3; ++i) {
                origin[i] = round(r.origin[i], r.scale);
                direction[i] = round(r.direction[i], 2.0);
            }
            return Value::ray(origin, direction);
        }
    };
    return std::visit(Visit{}, t.v);
}

Value round_range_write(const Value& v) {
    if (const Value::List* items = v.if_list()) {
        if (items->size() != 2)
            return v;
        const double* lo = (*items)[0].if_real();
        const double* hi = (*items)[1].if_real();
        if (!lo || !hi)
            return v;
        // Taken before either end is rounded, so both share one step.
        double span = *hi - *lo;
        return Value::list({Value::real(round(*lo, span)), Value::real(round(*hi, span))});
    }
    if (const Value::Frame* f = v.if_frame()) {
        double span = f->hi - f->lo;
        return Value::frame(round(f->lo, span), round(f->hi, span), f->scale);
    }
    return v;
}

Value range_value(const Value* current, double lo, double hi) {
    double span = hi - lo;
    double l = round(lo, span);
    double h = round(hi, span);
    if (current) {
        if (const Value::Frame* f = current->if_frame())
            return Value::frame(l, h, f->scale);
    }
    return Value::list({Value::real(l), Value::real(h)});
}

std::vector<std::pair<std::string, Value>> nav_writes(const std::vector<NavWrite>& writes,
                                                      const std::unordered_map<std::string, Value>& ports) {
    std::vector<std::pair<std::string, Value>> out;
    out.reserve(writes.size());
    for (const NavWrite& w : writes) {
        // `ports` isn't updated between writes, so a port named twice yields two entries, both
        // shaped by its original value.
        auto it = ports.find(w.port);
        out.emplace_back(
            w.port, range_value(it == ports.end() ? nullptr : &it->second, w.range.first, w.range.second));
    }
    return out;
}

} // namespace glimmer::session
