// Focus order, key names and the key controls a name fires; navigation maths and the turn's
// merging of gestures and requests.

#include "window/focus.h"
#include "window/navigate.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/window/window_fixture.h"

namespace glimmer::window {
namespace {

using namespace wintest;
using native::Key;
using native::NamedKey;

// The key's name sits in `state`, the port in `ports` and the node behind the written value in
// `writes`; each list has one entry, and the entries belong together by place.
CtrlRect key_ctrl(size_t index, size_t host, const char* key, NodeId node, std::string port = "k") {
    CtrlRect c = ctrl(ControlKind::Key, index, host, {0, 0, 100, 100}, "");
    // Takes the place of the port set through `ctrl`, so each control can have a port of its own
    // by which a test tells what fired.
    c.control.ports = {Written{"1", std::move(port)}};
    c.control.writes = {node};
    c.control.state = {Value::str(key)};
    return c;
}

TEST(Focus, HostsPressAndCycle) {
    // Four of these lie over one another at (50, 50). Host 4 comes back at index 3, above the key
    // control of host 6, so a press there gives 4 and not 6.
    std::vector<CtrlRect> ctrls = {
        ctrl(ControlKind::Nav, 0, 4, {0, 0, 100, 100}),
        ctrl(ControlKind::Scrub, 1, 5, {0, 0, 100, 100}), // takes no keys
        key_ctrl(2, 6, "a", 1),
        ctrl(ControlKind::Nav, 3, 4, {0, 0, 100, 100}),
        ctrl(ControlKind::Nav, 4, 7, {200, 0, 300, 100}),
    };
    // Host 5 has just a scrub and drops out; host 4, met twice, is listed once, at its first
    // place.
    auto hosts = focusable_hosts(ctrls);
    EXPECT_EQ(hosts, (std::vector<size_t>{4, 6, 7}));

    // Of the stacked focusable views the topmost wins; a press off them keeps the focus.
    EXPECT_EQ(press_focus(ctrls, std::nullopt, 50, 50), std::optional<size_t>(4));
    // x = 150 falls in the gap between the rectangles that end at 100 and the one that starts at
    // 200.
    EXPECT_EQ(press_focus(ctrls, 7, 150, 50), std::optional<size_t>(7));
    // A scrub under the pointer does not take the focus away, and host 6 keeps it without having a
    // control in this list.
    std::vector<CtrlRect> scrub_only = {ctrls[1]};
    EXPECT_EQ(press_focus(scrub_only, 6, 50, 50), std::optional<size_t>(6));

    struct Case {
        std::optional<size_t> focus;
        bool back;
        std::optional<size_t> want;
    };
    // The order is 4, 6, 7, and a step past either end wraps round. Without a focus, a step
    // forward enters at 4 and a step back at 7; host 99, which is not in the list, counts as no
    // focus.
    const Case cases[] = {
        {7, false, 4}, {4, true, 7}, {std::nullopt, false, 4}, {std::nullopt, true, 7}, {99, false, 4}, {6, false, 7},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cycled_focus(hosts, c.focus, c.back), c.want);
    // With no host to land on the answer is none, whatever the focus was.
    EXPECT_EQ(cycled_focus({}, 3, false), std::nullopt);
}

TEST(Focus, DocumentKeyNames) {
    // Adding or dropping a document key name changes this count.
    EXPECT_EQ(doc_key_names().size(), 43u);
    struct Case {
        Key key;
        std::optional<std::string> name;
    };
    // `nullopt` marks a key that a document cannot name. Letters match by case, so "a" has a name
    // and "A" has none, and a text of two letters such as "ab" is refused unless it is itself a
    // listed name.
    const Case cases[] = {
        {Key::of(NamedKey::Enter), "enter"},   {Key::of(NamedKey::Space), "space"},
        {Key::of(NamedKey::ArrowLeft), "left"}, {Key::of(NamedKey::Escape), "escape"},
        {Key::of(NamedKey::Tab), std::nullopt}, {Key::of(NamedKey::Home), std::nullopt},
        {Key::of("a"), "a"},                   {Key::of("7"), "7"},
        {Key::of("A"), std::nullopt},          {Key::of("é"), std::nullopt},
        {Key::of("+"), std::nullopt},          {Key::of("ab"), std::nullopt},
        {Key::of("up"), "up"}, // a text equal to a name is that name
    };
    for (const Case& c : cases)
        EXPECT_EQ(doc_key_name(c.key), c.name) << c.key.text;
}

TEST(Focus, KeyControlsOfTheFocusedHostFireInPaintOrder) {
    std::vector<CtrlRect> ctrls = {
        key_ctrl(0, 1, "space", 10, "a"),
        key_ctrl(1, 2, "space", 11, "b"), // not focused
        key_ctrl(2, 1, "s", 12, "c"),
        key_ctrl(3, 1, "space", 13, "d"),
    };
    // Control 1 fails on the host and control 2 on the key, which leaves nodes 10 and 13 in the
    // order of the list.
    auto fired = fire_keys(ctrls, 1, "space");
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_EQ(fired[0].first, "a");
    EXPECT_EQ(fired[1].first, "d");
    // The request points at the node behind the value and carries the kind of control that fired,
    // not a finished value.
    EXPECT_EQ(fired[1].second, (Ask::node(13, ControlKind::Key)));
    EXPECT_TRUE(fire_keys(ctrls, std::nullopt, "space").empty());
    EXPECT_TRUE(fire_keys(ctrls, 1, "S").empty());
}

TEST(Navigate, KeysWheelAndPinch) {
    // The two factors undo each other: 0.8 * 1.25 = 1, so "+" and then "-" brings the zoom back.
    EXPECT_EQ(zoom_key_factor(Key::of("+")), 0.8);
    EXPECT_EQ(zoom_key_factor(Key::of("-")), 1.25);
    EXPECT_EQ(zoom_key_factor(Key::of(NamedKey::ArrowUp)), std::nullopt);
    EXPECT_EQ(cam_key_gesture(Key::of(NamedKey::ArrowDown))->b, -0.1);
    EXPECT_EQ(cam_key_gesture(Key::of("="))->a, 0.8);
    EXPECT_FALSE(cam_key_gesture(Key::of("x")));
    // No movement and a NaN both give no step, so neither reaches the zoom arithmetic.
    EXPECT_FALSE(wheel_steps(0.0));
    EXPECT_FALSE(wheel_steps(std::nan("")));
    // 0.8 is 1 / (1 + 0.25). By that formula a pinch of 0 would change nothing, -1 would divide by
    // zero and -2 would give -1, and each of these yields no factor.
    EXPECT_EQ(pinch_factor(0.25), 0.8);
    EXPECT_FALSE(pinch_factor(0.0));
    EXPECT_FALSE(pinch_factor(-1.0));
    EXPECT_FALSE(pinch_factor(-2.0)); // a negative factor
}

TEST(Navigate, ZoomReachesTheNavControlsOfTheTopmostHost) {
    CtrlRect nav2d = ctrl(ControlKind::Nav, 0, 0, {0, 0, 200, 100}, "fx");
    nav2d.control.axis = Dir::X;
    nav2d.control.state = {Value::frame(0, 1, Scale::Linear)};
    // Lies above the nav on the same host: the zoom has to pass over it and still find the nav.
    CtrlRect hover = ctrl(ControlKind::Hover, 1, 0, {0, 0, 200, 100}, "h");
    std::vector<CtrlRect> ctrls = {nav2d, hover};
    auto q = zoom_at(ctrls, 0, 75, 0.8); // the left edge: fx = 0
    ASSERT_EQ(q.size(), 1u);
    auto& nav = std::get<Queued::Nav>(q[0].v);
    // The anchor is a fraction of the rectangle, with y counted from the bottom: 0 / 200 = 0
    // across and 1 - 75 / 100 = 0.25 up.
    EXPECT_EQ(nav.gesture, Gesture::zoom_at(0, 0.25, 0.8));
    EXPECT_EQ(nav.x.port, std::optional<std::string>("fx"));
    EXPECT_TRUE(zoom_at(ctrls, 300, 50, 0.8).empty());
    // The pointer is over a host here, but one without a nav control, so nothing is queued.
    EXPECT_TRUE(zoom_at({hover}, 10, 10, 0.8).empty());

    // Keys: "-" zooms a 2D view out about the centre, an arrow does nothing there; on a
    // camera an arrow pans and "-" dollies.
    auto minus = key_navigation(ctrls, 0, Key::of("-"));
    ASSERT_EQ(minus.size(), 1u);
    EXPECT_EQ(std::get<Queued::Nav>(minus[0].v).gesture, Gesture::zoom(1.25));
    EXPECT_TRUE(key_navigation(ctrls, 0, Key::of(NamedKey::ArrowLeft)).empty());
    EXPECT_TRUE(key_navigation(ctrls, std::nullopt, Key::of("-")).empty());
    Camera cam;
    CtrlRect nav3d = ctrl(ControlKind::Nav, 0, 0, {0, 0, 200, 100}, "cam");
    // A camera value in the state, in place of a frame, makes this a 3D view: its gestures come
    // back as finished writes of the moved camera, not as a `Queued::Nav`.
    nav3d.control.state = {cam.to_value()};
    auto arrow = key_navigation({nav3d}, 0, Key::of(NamedKey::ArrowLeft));
    ASSERT_EQ(arrow.size(), 1u);
    auto& w = std::get<Queued::Writes>(arrow[0].v);
    EXPECT_EQ(std::get<Target>(w.requests[0].second.v),
              (Target{cam_target(*cam.navigate(CamGesture::pan(-0.1, 0)))}));
    // The expected dolly has no anchor, so the pointer's place picks the view but does not steer
    // the camera.
    auto dolly = zoom_at({nav3d}, 10, 10, 0.64);
    EXPECT_EQ(std::get<Target>(std::get<Queued::Writes>(dolly[0].v).requests[0].second.v),
              (Target{cam_target(*cam.navigate(CamGesture::dolly(0.64)))}));
}

TEST(Turn, CoalescesGesturesAndMergesRequestsByPort) {
    Axis a{std::make_pair(0.0, 1.0), "fx", false};
    Axis b{std::make_pair(0.0, 2.0), "fy", false};
    std::vector<NavTriple> q = {
        {a, Axis{}, Gesture::zoom_at(0.1, 0.1, 0.8)},
        {a, Axis{}, Gesture::zoom_at(0.2, 0.2, 0.8)},
        {a, Axis{}, Gesture::zoom_at(0.3, 0.4, 0.5)},
        {a, Axis{}, Gesture::pan(0, 0, 1, 1)},
        {a, Axis{}, Gesture::pan(0, 0, 2, 2)},
        {a, Axis{}, Gesture::zoom(0.8)},
        {a, Axis{}, Gesture::zoom(0.8)}, // zooms about the centre do not merge
        {b, Axis{}, Gesture::pan(0, 0, 1, 1)},
    };
    auto out = coalesce(q);
    // Three anchored zooms become one, two pans become one, the two centre zooms stay apart and
    // the pan on the other axis stands alone: 1 + 1 + 2 + 1 = 5.
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[0].gesture.kind, Gesture::Kind::ZoomAt);
    // Factors multiply, 0.8 * 0.8 * 0.5 = 0.32, while the anchor is the last one's, (0.3, 0.4).
    EXPECT_DOUBLE_EQ(out[0].gesture.c, 0.8 * 0.8 * 0.5);
    EXPECT_EQ(out[0].gesture.a, 0.3);
    EXPECT_EQ(out[0].gesture.b, 0.4);
    // The later pan replaces the earlier one; adding them would give (3, 3).
    EXPECT_EQ(out[1].gesture, Gesture::pan(0, 0, 2, 2));
    EXPECT_EQ(out[4].x, b);

    std::vector<Request> r = {
        {"a", Ask::value(Value::real(1))}, {"b", Ask::value(Value::real(2))}, {"a", Ask::value(Value::real(3))}};
    // The last value for a port wins but keeps the port's first place: "a" becomes 3 and still
    // comes before "b".
    auto merged = merge_requests(r);
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged[0].first, "a");
    EXPECT_EQ(merged[0].second, Ask::value(Value::real(3)));
    EXPECT_EQ(merged[1].first, "b");
}

} // namespace
} // namespace glimmer::window
