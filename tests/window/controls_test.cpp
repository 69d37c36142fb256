// Value read-back on control rectangles and what each kind asks on press, drag and hover.

#include "window/controls.h"

#include <gtest/gtest.h>

#include "tests/window/window_fixture.h"

namespace glimmer::window {
namespace {

using namespace wintest;

TEST(ReadAxis, Cases) {
    // The expected step is the width of the axis range, hi - lo, whatever the scale: the
    // logarithmic row from 1 to 100 expects 99.
    struct Case {
        HostAxis a;
        double x, y;
        double value, step;
    };
    // Axis arguments are the direction, the range, then the pixels where it starts and ends. In
    // the first row 150 lies a quarter of the way from 100 to 300, giving 2.5. On the logarithmic
    // row the midpoint of 1 to 100 is 10, not 50.5.
    const Case cases[] = {
        {axis(Dir::X, 0, 10, 100, 300), 150, 0, 2.5, 10},
        {axis(Dir::X, 0, 10, 100, 300), 400, 0, 10, 10},   // clamped
        {axis(Dir::X, 0, 10, 100, 300), 50, 0, 0, 10},     // clamped low
        {axis(Dir::X, 1, 100, 0, 200, true), 100, 0, 10, 99},
        {axis(Dir::Y, 0, 1, 200, 100), 0, 150, 0.5, 1},     // y grows upwards on screen
        {axis(Dir::X, 3, 7, 50, 50), 80, 0, 3, 4},         // no pixel span reads lo
    };
    for (const Case& c : cases) {
        auto [v, s] = read_axis(c.a, c.x, c.y);
        EXPECT_NEAR(v, c.value, 1e-12) << c.x << "," << c.y;
        EXPECT_DOUBLE_EQ(s, c.step);
    }
}

TEST(Scrub, ReadsItsAxisOrTheRectangleWithoutDirection) {
    CtrlRect c = ctrl(ControlKind::Scrub, 0, 0, {100, 0, 300, 50});
    c.frame.x = axis(Dir::X, 0, 10, 100, 300);
    c.control.axis = Dir::X;
    // An empty carry is enough, because a scrub reads its value from the pointer position alone.
    auto w = writes(c, 150, 10, Carry{});
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].first, "p");
    EXPECT_EQ(target_of(w[0]), (Target{Target::Number{2.5, 10}}));
    EXPECT_EQ(target_of(writes(c, 400, 10, Carry{})[0]), (Target{Target::Number{10, 10}}));

    c.control.axis.reset(); // no direction: 0..1 across the rectangle, whatever the frame says
    // The rectangle runs from x 100 to 300, so 150 gives 50 / 200 = 0.25, with a step of 1 for the
    // unit range.
    EXPECT_EQ(target_of(writes(c, 150, 10, Carry{})[0]), (Target{Target::Number{0.25, 1}}));

    // Without a port there is nowhere to send the value, so the list is empty.
    c.control.ports.clear();
    EXPECT_TRUE(writes(c, 150, 10, Carry{}).empty());
}

TEST(Pull, AnchorsTheFarEndAndReordersWhenEndsCross) {
    CtrlRect c = ctrl(ControlKind::Pull, 0, 0, {0, 0, 100, 20});
    c.control.axis = Dir::X;
    c.frame.x = axis(Dir::X, 0, 10, 0, 100);
    // The ends 2 and 8 lie at pixels 20 and 80, as ten pixels make one unit.
    c.control.state = {Value::real(2), Value::real(8)};
    struct Case {
        double press;
        double anchor;
    };
    // The end nearer to the press moves and the other becomes the anchor. Pixel 30 reads 3, nearer
    // 2, so 8 stays; 75 reads 7.5, nearer 8, so 2 stays.
    for (Case k : {Case{30, 8}, Case{50, 8} /* a tie moves the first end */, Case{75, 2}}) {
        Carry cr = carry(c, k.press, 5);
        ASSERT_TRUE(std::holds_alternative<Carry::Anchor>(cr.v));
        EXPECT_EQ(std::get<Carry::Anchor>(cr.v).end, k.anchor) << k.press;
    }
    Carry cr = carry(c, 30, 5);
    EXPECT_EQ(target_of(writes(c, 30, 5, cr)[0]), (Target{Target::Range{10, 3, 8}}));
    // Pixel 95 reads 9.5, beyond the anchor at 8. The request is sorted to 8 and 9.5, so its low
    // end never exceeds its high end.
    EXPECT_EQ(target_of(writes(c, 95, 5, cr)[0]), (Target{Target::Range{10, 8, 9.5}}));
    EXPECT_TRUE(writes(c, 30, 5, Carry{}).empty()); // no anchor, no request

    c.control.state = {Value::str("x")}; // not two reals: both ends at 0
    EXPECT_EQ(std::get<Carry::Anchor>(carry(c, 30, 5).v).end, 0.0);
}

TEST(Hover, PointNumberRayOrNothingByHost) {
    CtrlRect c = ctrl(ControlKind::Hover, 0, 0, {0, 0, 100, 100});
    c.frame.x = axis(Dir::X, 0, 4, 0, 100);
    c.frame.y = axis(Dir::Y, 0, 2, 100, 0);
    // The point holds both values, then both range widths. A quarter of 0 to 4 is 1, and half of 0
    // to 2 is 1.
    EXPECT_EQ(target_of(writes(c, 25, 50, Carry{})[0]), (Target{Target::Point{1, 1, 4, 2}}));
    c.frame.y.reset();
    EXPECT_EQ(target_of(writes(c, 25, 50, Carry{})[0]), (Target{Target::Number{1, 4}}));
    c.frame.x.reset(); // neither axis: the default axes of the rectangle
    // Pixel 75 is a quarter of the height up from the bottom, so y reads 0.25 and not 0.75.
    EXPECT_EQ(target_of(writes(c, 25, 75, Carry{})[0]), (Target{Target::Point{0.25, 0.25, 1, 1}}));

    c.frame.is3d = true;
    EXPECT_TRUE(writes(c, 25, 50, Carry{}).empty()); // 3D without data
    // Unit basis vectors keep the arithmetic visible: ten pixels per unit, centred on (50, 50).
    paint::Proj3d p;
    p.e0 = {1, 0, 0};
    p.e1 = {0, 1, 0};
    p.e2 = {0, 0, 1};
    p.k = 10;
    p.ox = 50;
    p.oy = 50;
    p.depth = 3;
    p.height = 10;
    c.frame.proj3d = p;
    auto ray = std::get<Target::Ray>(target_of(writes(c, 70, 30, Carry{})[0]).v);
    // (70 - 50) / 10 = 2 across and (50 - 30) / 10 = 2 upwards, as screen y is flipped; the third
    // coordinate equals the depth, 3.
    EXPECT_EQ(ray.origin, (std::array<double, 3>{2, 2, 3}));
    // The ray runs against e2. Negative and positive zero compare equal, so the signs on the zeros
    // are not checked.
    EXPECT_EQ(ray.direction, (std::array<double, 3>{-0.0, -0.0, -1}));
    EXPECT_EQ(ray.scale, 10);
}

TEST(Nav, CarriesRangesOrCameraAndDragsRestateTheGestureFromThePress) {
    CtrlRect c = ctrl(ControlKind::Nav, 3, 1, {0, 0, 200, 100});
    c.control.axis = Dir::X;
    c.control.state = {Value::frame(0, 10, Scale::Log)};
    auto [ax, ay] = axes(c);
    EXPECT_EQ(ax.range, std::make_pair(0.0, 10.0));
    EXPECT_EQ(ax.port, std::optional<std::string>("p"));
    EXPECT_TRUE(ax.log_scale);
    // Only x is named as the direction, so y stays a default axis without a port.
    EXPECT_EQ(ay, Axis{});

    CtrlGrab g = grab(c, 50, 100); // bottom edge: fy = 0
    auto* carried = std::get_if<Carry::Axes>(&g.carry.v);
    ASSERT_TRUE(carried);
    EXPECT_EQ(carried->fx, 0.25);
    EXPECT_EQ(carried->fy, 0.0);
    // A later frame shows another range; the drag keeps the range of the press.
    c.control.state = {Value::frame(5, 15, Scale::Linear)};
    // The pointer is now at the centre, fractions 0.5 and 0.5. The pan goes from the press at
    // (0.25, 0) to there, not from the last move, so repeated moves do not add up.
    Queued q = drag_move(c, g, 100, 50);
    auto* nav = std::get_if<Queued::Nav>(&q.v);
    ASSERT_TRUE(nav);
    EXPECT_EQ(nav->x.range, std::make_pair(0.0, 10.0));
    EXPECT_EQ(nav->gesture, Gesture::pan(0.25, 0.0, 0.5, 0.5));

    Camera cam;
    // With a camera as its state, the same control carries a camera instead of axes, and its drag
    // asks for writes instead of a Nav.
    c.control.state = {cam.to_value()};
    CtrlGrab cg = grab(c, 100, 50);
    ASSERT_TRUE(std::holds_alternative<Carry::Cam>(cg.carry.v));
    Queued orbit = drag_move(c, cg, 150, 50);
    auto* w = std::get_if<Queued::Writes>(&orbit.v);
    ASSERT_TRUE(w);
    ASSERT_EQ(w->requests.size(), 1u);
    // Moving 50 pixels across a 200 pixel width is an orbit of 0.25, applied to the camera held at
    // the press.
    auto moved = cam.navigate(CamGesture::orbit(0.25, 0));
    EXPECT_EQ(target_of(w->requests[0]), (Target{cam_target(*moved)}));
    // A nav with no write pairs or no direction has two empty axes and asks no camera.
    EXPECT_TRUE(std::holds_alternative<Queued::Nothing>(cam_ask({}, cam, CamGesture::dolly(0.8)).v));
    // The ports are present here; the zero dolly factor alone leads to no request.
    EXPECT_TRUE(std::holds_alternative<Queued::Nothing>(cam_ask(c.control.ports, cam, CamGesture::dolly(0.0)).v));
}

TEST(Tap, BatchesOneNodeRequestPerWritePair) {
    CtrlRect c = ctrl(ControlKind::Tap, 0, 0, {0, 0, 10, 10}, "");
    c.control.ports = {Written{"1", "a"}, Written{"2", "b"}};
    // Ports and nodes pair by position, so "b" must ask node 9.
    c.control.writes = {7, 9};
    auto w = writes(c, 1, 1, Carry{});
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[1].first, "b");
    EXPECT_EQ(w[1].second, (Ask::node(9, ControlKind::Tap)));
}

TEST(AddressPress, OnlyTheTopmostHostUnderThePointAndHalfOpenEdges) {
    // The inner three share one host number and one rectangle, both different from the outer
    // block's. Hover is among them but adds neither a tap nor a drag.
    std::vector<CtrlRect> ctrls = {
        ctrl(ControlKind::Tap, 0, 0, {0, 0, 200, 200}, "outer"),   // an enclosing block
        ctrl(ControlKind::Scrub, 1, 1, {50, 50, 150, 150}, "s"),
        ctrl(ControlKind::Tap, 2, 1, {50, 50, 150, 150}, "t"),
        ctrl(ControlKind::Hover, 3, 1, {50, 50, 150, 150}, "h"),
    };
    auto a = address_press(ctrls, 100, 100);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->taps.size(), 2u); // scrub and tap; never the outer block's tap
    EXPECT_EQ(a->taps[0].index, 1u);
    EXPECT_EQ(a->taps[1].index, 2u);
    ASSERT_EQ(a->drags.size(), 1u);
    EXPECT_EQ(a->drags[0].index, 1u);

    auto edge = address_press(ctrls, 150, 100); // x = x1 is outside the inner view
    ASSERT_TRUE(edge);
    ASSERT_EQ(edge->taps.size(), 1u);
    EXPECT_EQ(edge->taps[0].index, 0u);
    // A point outside all the rectangles gives no address at all, not an empty one.
    EXPECT_FALSE(address_press(ctrls, 250, 100));
}

TEST(FindGrab, AControlThatMovedKindOrWritesIsNotFound) {
    std::vector<CtrlRect> ctrls = {ctrl(ControlKind::Scrub, 0, 0, {0, 0, 10, 10})};
    CtrlGrab g = grab(ctrls[0], 5, 5);
    // The result points into the vector itself, so it lasts only as long as the vector's elements
    // stay in place.
    EXPECT_EQ(find_grab(ctrls, g), &ctrls[0]);
    ctrls[0].control.ports[0].port = "q";
    EXPECT_EQ(find_grab(ctrls, g), nullptr);
    // Restores the port so that the changed index is the only difference in the next check.
    ctrls[0].control.ports[0].port = "p";
    ctrls[0].index = 1;
    EXPECT_EQ(find_grab(ctrls, g), nullptr);
}

} // namespace
} // namespace glimmer::window
