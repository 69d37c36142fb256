// The geometry builtins against values worked out by hand: planar and spatial rotations
// (angles, rotation vectors, the sign of the quaternion), `orbit` in degrees, cameras and
// rays with their refusals.
#include "eval/builtins/geometry.h"

#include <numbers>

#include "tests/eval/ops_fixture.h"
#include "tests/fixtures/numbers.h"
#include "value/camera.h"

namespace glimmer::eval {
namespace {
using namespace opstest;


// Builds a List of three Reals, which is a different kind of value from the single Vector<Real, 3>
// that F(vec3(), {}, ...) makes. The distinction matters below: `ray` takes the List and refuses
// the vector.
Value triple(double x, double y, double z) {
    return list({R(x), R(y), R(z)});
}

// The size is asserted first so that the loop can't index past the end of `got`. A failed ASSERT
// returns from this helper only, so the calling test carries on with its next row.
void expect_near(std::span<const double> got, const Components& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_NEAR(got[i], want[i], TOL) << what << " component " << i;
}

TEST(Geometry, RotationsFromAnglesAndVectors) {
    struct Row {
        std::string what;
        Value arg;
        Elem fiber;
        Components want;
    };
    // One number gives a planar rotation stored as (cos, sin) of the whole angle. Three numbers
    // give a quaternion (w, x, y, z) of half the angle, with the vector's length as the angle and
    // its direction as the axis. For [0, 0, π/2] the half angle is π/4, so w = cos(π/4) = C45 and
    // z = sin(π/4) = C45.
    const Row rows[] = {
        {"rot(0)", I(0), Elem::so2(), {1.0, 0.0}},
        {"rot(pi / 2)", R(PI / 2), Elem::so2(), {std::cos(PI / 2), 1.0}},
        {"rot(-2)", I(-2), Elem::so2(), {std::cos(2.0), -std::sin(2.0)}},
        {"rot([0, 0, 0])", list({I(0), I(0), I(0)}), Elem::so3(), {1.0, 0.0, 0.0, 0.0}},
        {"quarter turn about z", triple(0, 0, PI / 2), Elem::so3(), {C45, 0.0, 0.0, C45}},
        // Clockwise about z: the vector part points down the axis.
        {"quarter turn about -z", triple(0, 0, -PI / 2), Elem::so3(), {C45, 0.0, 0.0, -C45}},
        {"half turn about x", triple(PI, 0, 0), Elem::so3(), {std::cos(PI / 2), 1.0, 0.0, 0.0}},
        // Three half turns about z: w = cos(3π/2) ≈ 0 and the vector part -z, never folded
        // onto the short way round.
        {"three half turns about z", triple(0, 0, 3 * PI), Elem::so3(), {std::cos(1.5 * PI), 0.0, 0.0, -1.0}},
        // A turn of 2 radians about (1, 2, 2)/3.
        {"rot([2/3, 4/3, 4/3])",
         triple(2.0 / 3, 4.0 / 3, 4.0 / 3),
         Elem::so3(),
         {std::cos(1.0), std::sin(1.0) / 3, 2 * std::sin(1.0) / 3, 2 * std::sin(1.0) / 3}},
        {"a Vector<Real, 3> value", F(vec3(), {}, {0, PI / 2, 0}), Elem::so3(), {C45, 0.0, C45, 0.0}},
        {"a one-site Real field", reals({PI}), Elem::so2(), {-1.0, std::sin(PI)}},
    };
    for (const Row& r : rows) {
        Value v = ok(call("rot", {r.arg}));
        EXPECT_EQ(arr(v).elem, r.fiber) << r.what;
        expect_near(arr(v).data, r.want, r.what);
    }
    // The zero vector is the identity exactly, not to within rounding.
    EXPECT_TRUE(same(ok(call("rot", {triple(0, 0, 0)})), F(Elem::so3(), {}, {1, 0, 0, 0})));
    // The planar identity is held to the same exactness, and is reached here from an Int.
    EXPECT_TRUE(same(ok(call("rot", {I(0)})), F(Elem::so2(), {}, {1, 0})));
    // NaN passes through as components, never as a refusal.
    EXPECT_TRUE(std::isnan(arr(ok(call("rot", {triple(NaN, 0, 0)}))).data[0]));
}

// A field of angles or of vectors turns into a field of rotations site by site, and both the shape
// and the start index must come through unchanged, negative starts included.
TEST(Geometry, RotationFieldsKeepTheirBox) {
    // Three angles are three planar rotations, not one spatial one.
    Value planar = ok(call("rot", {reals({0.0, PI / 2, PI}, -1)}));
    EXPECT_EQ(arr(planar).elem, Elem::so2());
    EXPECT_EQ(arr(planar).shape, std::vector<uint64_t>{3});
    EXPECT_EQ(arr(planar).start, std::vector<int64_t>{-1});
    // The data is flat, one (cos, sin) pair after another: angle 0 gives 1, 0, then π/2 gives
    // about 0, 1, then π gives -1 and about 0.
    expect_near(arr(planar).data, {1, 0, std::cos(PI / 2), 1, -1, std::sin(PI)}, "angles");
    EXPECT_EQ(arr(ok(call("rot", {ints({1, 2})}))).elem, Elem::so2());

    // Six numbers in a 1 by 2 box are two vectors, so the result has eight numbers. The first
    // vector is zero and gives the identity; the second is a quarter turn about z.
    Value spatial = ok(call("rot", {F(vec3(), {1, 2}, {0, 0, 0, 0, 0, PI / 2}, {4, 5})}));
    EXPECT_EQ(arr(spatial).elem, Elem::so3());
    EXPECT_EQ(arr(spatial).shape, (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(arr(spatial).start, (std::vector<int64_t>{4, 5}));
    expect_near(arr(spatial).data, {1, 0, 0, 0, C45, 0, 0, C45}, "vectors");
    // A field with no sites is still a field of angles: the result is an empty planar field, not a
    // refusal.
    EXPECT_TRUE(same(ok(call("rot", {reals({})})), F(Elem::so2(), {0}, {})));
}

TEST(Geometry, RotRefusals) {
    const std::string one_vector = "`rot`: " + std::string(ROTATION_IS_ONE_VECTOR);
    // The tail shared by the refusals for a wrong width. It is spelled out here, so a change to
    // the builtin's wording has to be made in this test too.
    const std::string width = " — and the plane's rotation vector is the signed angle itself, `rot(phi)` in "
                              "radians, which a magnitude could not state the sign of";
    // Two numbers are answered with the explanation that a rotation is one vector, while a call
    // with no arguments gets the plain count message.
    EXPECT_EQ(err(call("rot", {I(1), I(2)})), one_vector);
    EXPECT_EQ(err(call("rot", {})), "`rot`: expected 1..1 argument(s), got 0");
    EXPECT_EQ(err(call("rot", {list({I(1), I(2)})})),
              "`rot`: a rotation vector is 3 components wide, this one being 2" + width);
    // The width reported is that of one site's vector, 2, and not the number of sites, 3.
    EXPECT_EQ(err(call("rot", {F(Elem::vec_of(Elem::real(), 2), {3}, {1, 2, 3, 4, 5, 6})})),
              "`rot`: a rotation vector is 3 components wide, this one being 2" + width);
    EXPECT_EQ(err(call("rot", {list({R(1), R(2), R(3), R(4)})})),
              "`rot`: a rotation vector is 3 components wide, this one being 4" + width);
    // With the right length but a Str among the entries, the refusal is about the kind of value
    // and names the List, not the width.
    EXPECT_EQ(err(call("rot", {list({S("a"), I(2), I(3)})})), one_vector + " — and this is List (n=3)");
    EXPECT_EQ(err(call("rot", {B(true)})), one_vector + " — and this is Bool");
    EXPECT_EQ(err(call("rot", {F(Elem::complex(), {}, {1, 0})})), one_vector + " — and this is Complex");
    // A Vector<Int, 3> is refused even though a List of three Ints is accepted as a rotation
    // vector.
    EXPECT_EQ(err(call("rot", {F(ivec3(), {}, {1, 2, 3})})), one_vector + " — and this is Vector<Int, 3>");
    EXPECT_EQ(err(call("rot", {Value::range(0, 3, false)})), one_vector + " — and this is Range");
}

TEST(Geometry, OrbitIsInDegrees) {
    struct Row {
        double yaw, pitch;
        Components want;
    };
    // The yaw turns about z and the pitch by its negative about y, with the pitch applied first.
    // For (90, 90) the product (C45, 0, 0, C45) * (C45, 0, -C45, 0) has x = -(C45 * -C45) = 0.5.
    // Multiplying in the other order would give x = -0.5, so this row pins the order.
    const Row rows[] = {
        {0, 0, {1, 0, 0, 0}},
        {90, 0, {C45, 0, 0, C45}},  // a quarter turn about z
        {0, 90, {C45, 0, -C45, 0}}, // a turn by -90° about y
        {90, 90, {0.5, 0.5, -0.5, 0.5}},
        {180, 0, {0, 0, 0, 1}},
        {-90, 0, {C45, 0, 0, -C45}},
    };
    for (const Row& r : rows) {
        Value v = ok(call("orbit", {R(r.yaw), R(r.pitch)}));
        EXPECT_EQ(arr(v).elem, Elem::so3());
        EXPECT_EQ(arr(v).rank(), 0u);
        expect_near(arr(v).data, r.want,
                    "orbit(" + std::to_string(r.yaw) + ", " + std::to_string(r.pitch) + ")");
    }
    // The default turntable of a 3D canvas is azimuth -60, elevation 30.
    const Quat t = Camera::turntable();
    // The expected components come from Camera itself, so the builtin and the default view can't
    // drift apart unnoticed. The arguments are Ints, which `orbit` takes as numbers.
    expect_near(arr(ok(call("orbit", {I(-60), I(30)}))).data, {t.w, t.x, t.y, t.z}, "turntable");
    // An infinite angle is not refused; it comes out as NaN components.
    EXPECT_TRUE(std::isnan(arr(ok(call("orbit", {R(INF), I(0)}))).data[0]));
    // When both arguments are wrong the message doesn't show which one was caught, but the next
    // case proves that the second is tested as well.
    EXPECT_EQ(err(call("orbit", {S("a"), S("b")})), "`orbit`: expected a number, got Str");
    EXPECT_EQ(err(call("orbit", {I(1), B(false)})), "`orbit`: expected a number, got Bool");
    EXPECT_EQ(err(call("orbit", {I(1)})), "`orbit`: expected 2..2 argument(s), got 1");
}

TEST(Geometry, Cameras) {
    Value pose = ok(call("orbit", {I(30), I(20)}));
    // Int coordinates and an Int distance are accepted and read back as doubles below.
    Value cam = ok(call("camera", {list({I(0), I(1), I(2)}), pose, I(5)}));
    auto c = value::as_camera(cam);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->focus, (Vec3{0, 1, 2}));
    // Exact equality, with no tolerance: the camera must hold the pose's components just as
    // `orbit` produced them.
    EXPECT_EQ(c->pose, Quat::orbit_deg(30, 20));
    EXPECT_EQ(c->distance, 5.0);
    // The components in the camera fiber's order: focus, pose, distance.
    const Numbers& d = arr(cam).data;
    // Three focus components, four of the pose and one distance make eight, which puts the
    // distance at index 7.
    EXPECT_EQ(d.size(), 8u);
    EXPECT_EQ(d[7], 5.0);

    // A Vector<Real, 3> focus is taken as it stands, NaN and all; a one-site SO3 field is a pose.
    Value vec_focus = F(vec3(), {}, {NaN, 2, 3});
    Value field_pose = F(Elem::so3(), {1, 1}, {0, 1, 0, 0});
    // 4.9e-324 is the smallest positive double, so any threshold above zero in the distance test
    // would make this call fail.
    auto c2 = value::as_camera(ok(call("camera", {vec_focus, field_pose, R(4.9e-324)})));
    ASSERT_TRUE(c2);
    EXPECT_TRUE(std::isnan(c2->focus[0]));
    EXPECT_EQ(c2->pose, (Quat{0, 1, 0, 0}));
    EXPECT_EQ(c2->distance, 4.9e-324);
    // A Real field of three sites is the third accepted form of focus, after the List and the
    // Vector<Real, 3>.
    EXPECT_TRUE(value::as_camera(ok(call("camera", {reals({1, 2, 3}), pose, R(0.5)}))));

    const std::string focus = "`camera`: focus is the point [x, y, z] it looks at, and this is ";
    const std::string pose_text =
        "`camera`: `pose` is the rotation it looks from — `orbit(azimuth, elevation)` is "
        "the turntable an author types, `rot(vector)` the write-back — and this is ";
    const std::string dist =
        "`camera`: `distance` is how much world the view spans, so it is a positive number, and "
        "this is ";
    struct Row {
        std::vector<Value> args;
        std::string want;
    };
    // The refusals name the argument's type and not its value, so an infinite coordinate reads
    // "List (n=3)". A List focus must be finite, unlike the vector taken above with its NaN, and a
    // one-site field of vectors is no focus although a one-site field is a pose. Negative zero and
    // NaN both fail as distances because neither is greater than zero.
    const Row rows[] = {
        {{list({I(0), Value::none(), I(0)}), pose, I(5)}, focus + "List (n=3)"},
        {{triple(0, INF, 0), pose, I(5)}, focus + "List (n=3)"},
        {{list({I(0), I(0)}), pose, I(5)}, focus + "List (n=2)"},
        {{F(vec3(), {1}, {0, 0, 0}), pose, I(5)}, focus + "Array<Vector<Real, 3>, 1> (1)"},
        {{triple(0, 0, 0), F(Elem::so2(), {}, {1, 0}), I(5)}, pose_text + "SO2"},
        {{triple(0, 0, 0), F(Elem::so3(), {2}, {1, 0, 0, 0, 1, 0, 0, 0}), I(5)},
         pose_text + "Array<SO3, 1> (2)"},
        {{triple(0, 0, 0), pose, I(0)}, dist + "Int"},
        {{triple(0, 0, 0), pose, R(-0.0)}, dist + "Real"},
        {{triple(0, 0, 0), pose, R(-1)}, dist + "Real"},
        {{triple(0, 0, 0), pose, R(INF)}, dist + "Real"},
        {{triple(0, 0, 0), pose, R(NaN)}, dist + "Real"},
        {{triple(0, 0, 0), pose, S("far")}, dist + "Str"},
        // Focus is tested first, then pose, then distance.
        {{S("x"), I(1), I(0)}, focus + "Str"},
        {{triple(0, 0, 0), I(1), I(0)}, pose_text + "Int"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(err(call("camera", r.args)), r.want);
}

// A camera looks at its focus from `distance` along its pose's view axis, the pose applied to
// x: for an orbit pose that is the point at that azimuth and elevation on a sphere. The ray
// from the eye to the focus is built from those numbers and read back.
TEST(Geometry, RaysOfACamera) {
    struct Row {
        double azimuth, elevation;
    };
    // The rows include straight up, where the azimuth no longer moves the axis, and 400 degrees,
    // past a full turn. There the half angle of 200 degrees flips the quaternion's sign compared
    // with 40, yet the axis it yields must be the same.
    const Row rows[] = {{0, 0}, {90, 0}, {0, 90}, {-60, 30}, {135, -45}, {30, 20}, {400, 10}};
    const Vec3 focus{1, 2, 3};
    const double distance = 2.5;
    for (const Row& r : rows) {
        const double az = r.azimuth * PI / 180, el = r.elevation * PI / 180;
        // Worked out from the angles alone, without a quaternion, so it checks the pose
        // independently. Azimuth 90 and elevation 0 give about (0, 1, 0).
        const Vec3 axis{std::cos(el) * std::cos(az), std::cos(el) * std::sin(az), std::sin(el)};
        const std::string what =
            "orbit(" + std::to_string(r.azimuth) + ", " + std::to_string(r.elevation) + ")";

        Value pose = ok(call("orbit", {R(r.azimuth), R(r.elevation)}));
        // `@` applies the rotation to the unit x vector.
        Value view = ok(binop(BinOp::At, pose, F(vec3(), {}, {1, 0, 0})));
        expect_near(arr(view).data, {axis[0], axis[1], axis[2]}, what + " view axis");

        auto cam =
            value::as_camera(ok(call("camera", {triple(focus[0], focus[1], focus[2]), pose, R(distance)})));
        ASSERT_TRUE(cam);
        // The view vector points from the focus back towards the eye, hence the plus sign in `eye`
        // below. For orbit(0, 0) it is (1, 0, 0), the eye is (3.5, 2, 3) and `toward` is (-2.5, 0,
        // 0).
        const Vec3 v = cam->basis().view;
        Vec3 eye, toward;
        for (int i = 0; i < 3; ++i) {
            eye[i] = cam->focus[i] + cam->distance * v[i];
            toward[i] = cam->focus[i] - eye[i];
        }
        Value ray =
            ok(call("ray", {triple(eye[0], eye[1], eye[2]), triple(toward[0], toward[1], toward[2])}));
        expect_near(
            arr(ok(call("origin", {ray}))).data,
            {focus[0] + distance * axis[0], focus[1] + distance * axis[1], focus[2] + distance * axis[2]},
            what + " eye");
        // The components are copied out because the value they belong to is a temporary. Their
        // expected length is the distance, 2.5, and not 1, so a `ray` that normalised would fail
        // here.
        const Components dir = arr(ok(call("direction", {ray}))).data.copy();
        ASSERT_EQ(dir.size(), 3u);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(dir[i], -distance * axis[i], 4 * TOL) << what << " direction " << i;
    }
}

TEST(Geometry, Rays) {
    // The direction is kept as stated, not normalised.
    Value r = ok(call("ray", {list({I(1), I(2), I(3)}), reals({0, 0, 2})}));
    // Asserted, since the lines after it dereference the result.
    ASSERT_TRUE(r.if_ray());
    EXPECT_EQ(r.if_ray()->origin, (std::array<double, 3>{1, 2, 3}));
    EXPECT_EQ(r.if_ray()->direction, (std::array<double, 3>{0, 0, 2}));
    EXPECT_TRUE(same(ok(call("origin", {r})), reals({1, 2, 3})));
    EXPECT_TRUE(same(ok(call("direction", {r})), reals({0, 0, 2})));
    // One tiny component is enough for a direction. The square of 1e-300 underflows to zero, so a
    // test on the squared length would wrongly refuse this ray.
    EXPECT_TRUE(ok(call("ray", {triple(0, 0, 0), triple(0, -0.0, 1e-300)})).if_ray());

    const std::string origin = "`ray`: `origin` is the point [x, y, z] it leaves, and this is ";
    const std::string direction = "`ray`: `direction` is where it points, as [x, y, z], and this is ";
    struct Row {
        Value o, d;
        std::string want;
    };
    // A direction of zeros is refused whatever their signs. Unlike the camera's focus, a
    // Vector<Real, 3> is taken for neither argument. In the last row both arguments are bad, and
    // the message shows that the origin is tested first.
    const Row rows[] = {
        {triple(0, 0, 0), triple(0, 0, 0),
         "`ray`: `direction` is where it points, so at least one component is nonzero"},
        {triple(0, 0, 0), triple(-0.0, 0, -0.0),
         "`ray`: `direction` is where it points, so at least one component is nonzero"},
        {F(vec3(), {}, {0, 0, 0}), triple(1, 0, 0), origin + "Vector<Real, 3>"},
        {triple(0, 0, 0), F(vec3(), {}, {1, 0, 0}), direction + "Vector<Real, 3>"},
        {triple(0, NaN, 0), triple(1, 0, 0), origin + "List (n=3)"},
        {triple(0, 0, 0), triple(1, NaN, 0), direction + "List (n=3)"},
        {triple(0, 0, 0), list({I(1), I(0)}), direction + "List (n=2)"},
        {I(0), triple(0, 0, 0), origin + "Int"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(err(call("ray", {row.o, row.d})), row.want);
    // Both readers refuse with the same text apart from their own name, and a List that would do
    // as an origin is not taken for a ray.
    for (std::string_view reader : {"origin", "direction"})
        EXPECT_EQ(err(call(reader, {triple(1, 2, 3)})),
                  "`" + std::string(reader) +
                      "`: `ray` must conform to Ray, got List (n=3) — `ray(origin, direction)` "
                      "builds one, and a hover at a canvas3d writes one");
}

} // namespace
} // namespace glimmer::eval
