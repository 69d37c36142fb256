/*
 * Checks the rotation arithmetic behind the camera, the camera's axes, its answer to gestures, and
 * its passage to a Value and back. Rotations are compared through a helper that ignores the
 * quaternion's sign, and vectors component by component. The navigation tests apply several
 * gestures to one camera and expect each result to start from the original pose, so navigate has
 * to return a new camera and leave its own untouched. A refused gesture is an empty result, which
 * is why results are asserted before they are read.
 */
#include "value/camera.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "tests/fixtures/numbers.h"
#include "value/store.h"

namespace glimmer {
namespace {

constexpr double PI = std::numbers::pi;
using glimmer::testing::NaN;

// A NaN component fails at any tolerance, and a tolerance of 0 asks for equal numbers.
void expect_near(const Vec3& got, const Vec3& want, double tol = 1e-12) {
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(got[i], want[i], tol) << "component " << i;
}

// Compares rotations: q and -q are the same one.
void expect_same_rotation(const Quat& got, const Quat& want, double tol = 1e-12) {
    // A negative dot product means the two lie on opposite sides, so the wanted one is negated
    // first: for got (-1, 0, 0, 0) and want (1, 0, 0, 0) the sign is -1 and both read -1.
    double s = (got.w * want.w + got.x * want.x + got.y * want.y + got.z * want.z) < 0 ? -1.0 : 1.0;
    EXPECT_NEAR(got.w, s * want.w, tol);
    EXPECT_NEAR(got.x, s * want.x, tol);
    EXPECT_NEAR(got.y, s * want.y, tol);
    EXPECT_NEAR(got.z, s * want.z, tol);
}

TEST(Quat, LogSo3TakesTheShortWayAndHandlesTheIdentity) {
    expect_near(Quat::log_so3({1, 0, 0, 0}), {0, 0, 0});
    // Read literally, w = -1 is a full turn of 2 pi; the short way makes it no turn at all.
    // Neither this nor the identity has an axis to divide out.
    expect_near(Quat::log_so3({-1, 0, 0, 0}), {0, 0, 0});
    expect_near(Quat::log_so3({0, 0, 0, 1}), {0, 0, PI});
    // A quarter turn about x written with w < 0 is the same rotation taken the short way.
    double h = std::sqrt(0.5);
    // Negated it is (h, h, 0, 0), a half angle of 45 degrees. Taken as written, the half angle
    // would be 135 degrees and the result 270 degrees about -x.
    expect_near(Quat::log_so3({-h, -h, 0, 0}), {PI / 2, 0, 0});
    // exp inverts log.
    Quat q = Quat::orbit_deg(37, -12);
    expect_same_rotation(Quat::exp(Quat::log_so3(q)), q);
}

TEST(Quat, SlerpInterpolatesAlongTheShorterArc) {
    Quat a = Quat::orbit_deg(10, 20);
    Quat b = Quat::orbit_deg(80, -30);
    expect_same_rotation(Quat::slerp(a, b, 0.0), a);
    expect_same_rotation(Quat::slerp(a, b, 1.0), b);
    Quat neg{-a.w, -a.x, -a.y, -a.z};
    // Both ends are the same rotation, so the midpoint must not leave it; blending the raw
    // components would cancel to zero.
    expect_same_rotation(Quat::slerp(a, neg, 0.5), a);

    // Halfway between two turns about z is the turn by the mean angle; t = 2 extrapolates.
    Quat z0 = Quat::about({0, 0, 1}, 0.2), z1 = Quat::about({0, 0, 1}, 1.0);
    expect_same_rotation(Quat::slerp(z0, z1, 0.5), Quat::about({0, 0, 1}, 0.6));
    // The turn goes from 0.2 by twice the difference of 0.8, which gives 1.8.
    expect_same_rotation(Quat::slerp(z0, z1, 2.0), Quat::about({0, 0, 1}, 1.8));

    // A zero quaternion has no direction to blend and a NaN parameter no position, so both answer
    // exactly the identity.
    EXPECT_EQ(Quat::slerp({0, 0, 0, 0}, b, 0.5), Quat::identity());
    EXPECT_EQ(Quat::slerp(a, b, NaN), Quat::identity());
    EXPECT_NEAR(Quat::slerp(a, b, 0.3).norm(), 1.0, 1e-15);
}

TEST(Quat, OrbitDegAimsTheViewAxisAndMatchesTheTurntable) {
    expect_same_rotation(Quat::orbit_deg(-60, 30), Camera::turntable(), 1e-15);
    for (auto [az, el] : {std::pair{0.0, 0.0}, {-60.0, 30.0}, {135.0, -45.0}, {90.0, 89.0}}) {
        Camera c{Quat::orbit_deg(az, el)};
        double a = az * DEG, e = el * DEG;
        // Azimuth turns from x towards y and elevation lifts towards z: -60 and 30 degrees give
        // about (0.433, -0.75, 0.5).
        expect_near(c.basis().view, {std::cos(e) * std::cos(a), std::cos(e) * std::sin(a), std::sin(e)});
    }
}

// These axes fix the signs in the gesture tests below: yaw turns about up, which is z, and pitch
// about right, which is y.
TEST(Camera, BasisOfTheIdentityPose) {
    CameraBasis b = Camera{}.basis();
    expect_near(b.right, {0, 1, 0});
    expect_near(b.up, {0, 0, 1});
    expect_near(b.view, {1, 0, 0});
}

TEST(Camera, OrbitTurnsAboutUpThenPitchesAboutRight) {
    Camera c{Quat::identity(), {1, 2, 3}, 5};
    auto yaw = c.navigate(CamGesture::orbit(0.5, 0));
    ASSERT_TRUE(yaw);
    // A horizontal drag of 1 is a half turn, so 0.5 is a quarter, and a positive drag turns
    // negatively about z. Focus and distance must come through unchanged.
    expect_same_rotation(yaw->pose, Quat::about({0, 0, 1}, -PI / 2));
    expect_near(yaw->focus, {1, 2, 3}, 0);
    EXPECT_EQ(yaw->distance, 5);

    auto pitch = c.navigate(CamGesture::orbit(0, 0.5));
    ASSERT_TRUE(pitch);
    expect_same_rotation(pitch->pose, Quat::about({0, 1, 0}, PI / 2));

    auto half = c.navigate(CamGesture::orbit(1, 0));
    ASSERT_TRUE(half);
    // The drag gives -PI and the expectation says PI; as quaternions these differ only in sign,
    // which the helper accepts.
    expect_same_rotation(half->pose, Quat::about({0, 0, 1}, PI));
    expect_near(half->basis().view, {-1, 0, 0});

    // The pitch axis is the right vector after the yaw, not before it.
    auto both = c.navigate(CamGesture::orbit(0.5, 0.5));
    ASSERT_TRUE(both);
    // The yaw takes right from y to x and view from x to -y; the pitch about the new right then
    // takes view to -z. Pitching about the old right would leave view at -y.
    expect_near(both->basis().right, {1, 0, 0});
    expect_near(both->basis().view, {0, 0, -1});
}

TEST(Camera, DollyAndPan) {
    Camera c{Quat::identity(), {0, 0, 0}, 5};
    auto far = c.navigate(CamGesture::dolly(2));
    ASSERT_TRUE(far);
    EXPECT_EQ(far->distance, 10);

    auto moved = c.navigate(CamGesture::pan(0.1, 0));
    ASSERT_TRUE(moved);
    // A pan is scaled by the distance: 0.1 at distance 5 moves the focus 0.5 along right, and -0.2
    // moves it 1 down.
    expect_near(moved->focus, {0, 0.5, 0});
    auto up = c.navigate(CamGesture::pan(0, -0.2));
    ASSERT_TRUE(up);
    expect_near(up->focus, {0, 0, -1});
}

TEST(Camera, NavigateRefusesInvalidResults) {
    Camera c{Quat::identity(), {0, 0, 0}, 1};
    EXPECT_FALSE(c.navigate(CamGesture::dolly(1e-300)));
    EXPECT_FALSE(c.navigate(CamGesture::dolly(0)));
    EXPECT_FALSE(c.navigate(CamGesture::dolly(-1)));
    EXPECT_FALSE(c.navigate(CamGesture::dolly(1e300)));
    EXPECT_FALSE(c.navigate(CamGesture::dolly(NaN)));
    // From distance 1 this lands just inside the accepted range, while 1e300 above is refused.
    EXPECT_TRUE(c.navigate(CamGesture::dolly(1e299)));
    EXPECT_FALSE(c.navigate(CamGesture::pan(NaN, 0)));
    // The offset is 1e308 times the distance 10, which overflows to infinity, so the focus would
    // not be finite.
    EXPECT_FALSE((Camera{Quat::identity(), {0, 0, 0}, 10}.navigate(CamGesture::pan(1e308, 0))));

    Camera bad{Quat::identity(), {NaN, 0, 0}, 1};
    // These gestures are harmless in themselves; they are refused because the NaN in the starting
    // focus carries into the result.
    for (CamGesture g : {CamGesture::orbit(0.1, 0.1), CamGesture::dolly(1), CamGesture::pan(0, 0)})
        EXPECT_FALSE(bad.navigate(g));
}

// An orbit has to compose with the pose and so replaces the zero quaternion by the identity, while
// dolly and pan do not turn the camera and keep it as it is.
TEST(Camera, ZeroPoseOrbitsToIdentityAndOtherwiseStays) {
    Camera c{{0, 0, 0, 0}, {0, 0, 0}, 2};
    auto o = c.navigate(CamGesture::orbit(0.3, 0.1));
    ASSERT_TRUE(o);
    EXPECT_EQ(o->pose, Quat::identity());
    auto d = c.navigate(CamGesture::dolly(3));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->pose, (Quat{0, 0, 0, 0}));
    auto p = c.navigate(CamGesture::pan(1, 1));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->pose, (Quat{0, 0, 0, 0}));
}

TEST(CameraValue, RoundTripsThroughTheCameraFiber) {
    Camera c{Camera::turntable(), {1.5, -2, 0.25}, 5};
    Value v = c.to_value();
    const ArrayData* a = v.if_array();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->rank(), 0u);
    EXPECT_EQ(a->elem.type_text(), "Camera");
    // The order of the eight components is the stored layout: focus, then the pose with w first,
    // then distance.
    EXPECT_EQ(a->data, (Components{1.5, -2, 0.25, c.pose.w, c.pose.x, c.pose.y, c.pose.z, 5}));
    EXPECT_EQ(value::as_camera(v), c);
}

TEST(CameraValue, AnyProductWithTheSameFieldsReadsAsACamera) {
    // Swapping exchanges only the names of the first and last field and leaves their types in
    // place, so the data still fits but the fields no longer match.
    auto fields = [](bool swapped) {
        std::vector<std::pair<std::string, Elem>> f{
            {"focus", Elem::vec_of(Elem::real(), 3)}, {"pose", Elem::so3()}, {"distance", Elem::real()}};
        if (swapped)
            std::swap(f[0].first, f[2].first);
        return f;
    };
    auto rig = std::make_shared<const ProductDef>(ProductDef{"Rig", "rig", fields(false)});
    Components data{0, 0, 1, 1, 0, 0, 0, 4};
    auto cam = value::as_camera(Value::array(ArrayData{{}, Elem::product(rig), data, {}}));
    ASSERT_TRUE(cam);
    EXPECT_EQ(cam->focus, (Vec3{0, 0, 1}));
    EXPECT_EQ(cam->distance, 4);

    auto other = std::make_shared<const ProductDef>(ProductDef{"Camera", "camera", fields(true)});
    // The product's name does not decide: Rig reads as a camera above, and this one, named Camera,
    // does not.
    EXPECT_FALSE(value::as_camera(Value::array(ArrayData{{}, Elem::product(other), data, {}})));
    // A one-element array of cameras is still an array; only rank 0 reads as a camera.
    EXPECT_FALSE(value::as_camera(Value::array(ArrayData{{1}, CAMERA.elem(), data, {}})));
    EXPECT_FALSE(value::as_camera(Value::real(1)));
    EXPECT_FALSE(value::as_camera(Value::complex(1, 0)));
}

} // namespace
} // namespace glimmer
