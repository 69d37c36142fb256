// The geometry family: rotations from angles and rotation vectors (`rot`), the turntable
// rotation (`orbit`), cameras (`camera`) and rays with their readers (`ray`, `origin`,
// `direction`). Rotations are stored as SO2 (cos θ, sin θ) and SO3 unit quaternions
// (w, x, y, z); `orbit` alone takes degrees.
#include "eval/builtins/geometry.h"

#include <array>
#include <cmath>
#include <optional>

#include "eval/builtins/coerce.h"
#include "eval/builtins/families.h"
#include "eval/ops/operands.h"
#include "value/camera.h"
#include "value/convert.h"

namespace glimmer::eval {

namespace {

using K = Elem::Kind;

bool finite(double x) {
    return std::isfinite(x);
}

// Exactly three finite numbers read as a series (a numeric List or a one-axis Real or Int
// array); none for anything else.
std::optional<Vec3> finite_triple(const Value& v) {
    auto xs = value::as_series(v);
    // The length is tested before the elements, so a shorter series is never indexed past its end.
    if (!xs || xs->size() != 3 || !finite((*xs)[0]) || !finite((*xs)[1]) || !finite((*xs)[2]))
        return std::nullopt;
    return Vec3{(*xs)[0], (*xs)[1], (*xs)[2]};
}

Msg err_width(std::string_view name, uint64_t width) {
    return quoted(name) + ": a rotation vector is 3 components wide, this one being " + std::to_string(width) +
           " — and the plane's rotation vector is the signed angle itself, `rot(phi)` in radians, which a "
           "magnitude could not state the sign of";
}

// `out` needs room for four doubles. This w, x, y, z order is the stored SO3 layout, and
// `run_camera` reads a pose back in the same order.
void put_quat(double* out, const Quat& q) {
    out[0] = q.w;
    out[1] = q.x;
    out[2] = q.y;
    out[3] = q.z;
}

// One planar rotation per site of a field of angles; shape and start stay.
Answer planar_field(std::string_view name, const ArrayData& angles) {
    auto size = result_size(name, angles.count(), Elem::so2());
    if (!size)
        return std::move(size).error();
    Components out(static_cast<size_t>(*size));
    // An angle is one component per site, so `i` counts sites as well: the angle at site 3 fills
    // slots 6 and 7 with its cosine and sine.
    for (size_t i = 0; i < angles.data.size(); ++i) {
        out[2 * i] = std::cos(angles.data[i]);
        out[2 * i + 1] = std::sin(angles.data[i]);
    }
    return Value::array(angles.like(Elem::so2(), std::move(out)));
}

// One spatial rotation per site of a field of rotation vectors; shape and start stay.
Answer spatial_field(std::string_view name, const ArrayData& vectors) {
    auto size = result_size(name, vectors.count(), Elem::so3());
    if (!size)
        return std::move(size).error();
    Components out(static_cast<size_t>(*size));
    const uint64_t sites = vectors.count();
    // The strides differ, three in and four out: site 2 reads components 6 to 8 and writes 8 to
    // 11.
    for (uint64_t s = 0; s < sites; ++s) {
        const double* v = vectors.data.data() + 3 * s;
        put_quat(out.data() + 4 * s, Quat::exp({v[0], v[1], v[2]}));
    }
    return Value::array(vectors.like(Elem::so3(), std::move(out)));
}

// Adapts `rot_ctor`, which takes one value, to the signature the case table requires.
Answer run_rot(std::string_view name, std::span<const Value> args) {
    return rot_ctor(name, args[0]);
}

// Yaw is converted before pitch, so when both are unusable the refusal is about yaw.
Answer run_orbit(std::string_view name, std::span<const Value> args) {
    auto yaw = want_f64(name, args[0]);
    if (!yaw)
        return std::move(yaw).error();
    auto pitch = want_f64(name, args[1]);
    if (!pitch)
        return std::move(pitch).error();
    const Quat q = Quat::orbit_deg(*yaw, *pitch);
    return Value::array(ArrayData{{}, Elem::so3(), {q.w, q.x, q.y, q.z}, {}});
}

// Fills a `Camera` one argument at a time, in the order focus, pose, distance, and returns the
// first refusal met.
Answer run_camera(std::string_view, std::span<const Value> args) {
    Camera cam;
    const ArrayData* f = args[0].if_array();
    // The point has two spellings. `vec(0, 0, 1)` is one site with a fiber of width 3 and is read
    // here, while `[0, 0, 1]` is a series of three numbers and goes through `finite_triple`.
    if (f && f->rank() == 0 && f->elem == Elem::vec_of(Elem::real(), 3)) {
        cam.focus = {f->data[0], f->data[1], f->data[2]};
    } else if (auto focus = finite_triple(args[0])) {
        cam.focus = *focus;
    } else {
        return "`camera`: focus is the point [x, y, z] it looks at, and this is " + args[0].type_name();
    }
    const ArrayData* p = args[1].if_array();
    // The test is on the count rather than the rank, so an array with axes passes as long as it
    // holds one site. An empty one is refused, which keeps the four reads below in range.
    if (!p || !p->elem.is(K::SO3) || p->count() != 1)
        return "`camera`: `pose` is the rotation it looks from — `orbit(azimuth, elevation)` is the "
               "turntable an author types, `rot(vector)` the write-back — and this is " +
               args[1].type_name();
    cam.pose = {p->data[0], p->data[1], p->data[2], p->data[3]};
    std::optional<double> distance = value::as_f64(args[2]);
    // The presence test has to come first, as the other two dereference the value. Zero is refused
    // along with negative distances.
    if (!distance || !finite(*distance) || !(*distance > 0.0))
        return "`camera`: `distance` is how much world the view spans, so it is a positive number, "
               "and this is " +
               args[2].type_name();
    cam.distance = *distance;
    return cam.to_value();
}

Answer run_ray(std::string_view, std::span<const Value> args) {
    auto origin = finite_triple(args[0]);
    if (!origin)
        return "`ray`: `origin` is the point [x, y, z] it leaves, and this is " + args[0].type_name();
    auto direction = finite_triple(args[1]);
    if (!direction)
        return "`ray`: `direction` is where it points, as [x, y, z], and this is " + args[1].type_name();
    const Vec3& d = *direction;
    // Just the zero vector is refused, as it points nowhere. Other lengths are accepted and handed
    // on as given, so [0, 0, 2] is not scaled to length 1 here.
    if (d[0] == 0.0 && d[1] == 0.0 && d[2] == 0.0)
        return Msg("`ray`: `direction` is where it points, so at least one component is nonzero");
    return Value::ray(*origin, d);
}

Msg err_not_ray(std::string_view name, const Value& v) {
    return quoted(name) + ": `ray` must conform to Ray, got " + v.type_name() +
           " — `ray(origin, direction)` builds one, and a hover at a canvas3d writes one";
}

Answer run_origin(std::string_view name, std::span<const Value> args) {
    // `if_ray()` yields null when the value is not a Ray, and that is the only thing that can be
    // refused here.
    const Value::Ray* r = args[0].if_ray();
    if (!r)
        return err_not_ray(name, args[0]);
    return Value::series({r->origin[0], r->origin[1], r->origin[2]});
}

Answer run_direction(std::string_view name, std::span<const Value> args) {
    const Value::Ray* r = args[0].if_ray();
    if (!r)
        return err_not_ray(name, args[0]);
    return Value::series({r->direction[0], r->direction[1], r->direction[2]});
}

} // namespace

// The kind of argument decides the group. Numbers and Real or Int fields are planar angles and
// give SO2; vectors and Lists of three numbers give SO3. So the List [0, 0, 1] is one spatial
// rotation, while an array of three angles is three planar ones.
Answer rot_ctor(std::string_view name, const Value& arg) {
    // An Int is an angle in radians like a Real: `rot(1)` stores about (0.540, 0.841).
    if (const int64_t* i = arg.if_int()) {
        const double t = static_cast<double>(*i);
        return Value::array(ArrayData{{}, Elem::so2(), {std::cos(t), std::sin(t)}, {}});
    }
    if (const double* t = arg.if_real())
        return Value::array(ArrayData{{}, Elem::so2(), {std::cos(*t), std::sin(*t)}, {}});
    if (const ArrayData* a = arg.if_array()) {
        if (a->elem.is(K::Vec) && a->elem.element().is(K::Real)) {
            // `spatial_field` steps through the data three components at a time, so any other
            // width has to stop here.
            if (a->elem.width() != 3)
                return err_width(name, a->elem.width());
            return spatial_field(name, *a);
        }
        if (a->elem.is(K::Real) || a->elem.is(K::Int))
            return planar_field(name, *a);
    } else if (arg.if_list()) {
        // A List that does not read as numbers skips this block and reaches the closing refusal. A
        // numeric List of the wrong length gets the message about width instead.
        if (auto xs = value::as_series(arg)) {
            if (xs->size() != 3)
                return err_width(name, xs->size());
            // The three numbers are a rotation vector: its direction is the axis and its length
            // the angle in radians.
            const Quat q = Quat::exp({(*xs)[0], (*xs)[1], (*xs)[2]});
            return Value::array(ArrayData{{}, Elem::so3(), {q.w, q.x, q.y, q.z}, {}});
        }
    }
    return quoted(name) + ": " + std::string(ROTATION_IS_ONE_VECTOR) + " — and this is " + arg.type_name();
}

std::span<const BuiltinCase> geometry_cases() {
    // The table lives for the whole program, so the span stays valid for the frame that collects
    // the families' lists.
    static const BuiltinCase cases[] = {
        {builtins::id::Rot, run_rot},       {builtins::id::Orbit, run_orbit},
        {builtins::id::Camera, run_camera}, {builtins::id::Ray, run_ray},
        {builtins::id::Origin, run_origin}, {builtins::id::Direction, run_direction},
    };
    return cases;
}

} // namespace glimmer::eval
