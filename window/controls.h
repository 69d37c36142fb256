#pragma once
// Controls on screen: what a pointer position on a control rectangle of the last painted
// frame reads back as, and what each kind of control asks for on press, drag, release and
// hover. Everything here is pure over `CtrlRect`s (paint/painter.h); the window's event
// handlers call it and queue the answers for the next turn.
//
//   Request            (port name, `Ask`): what a control requests for one port
//   Carry, CtrlGrab    what a press carries into the drag, and the control it took
//   Queued             what a gesture asks for
//   read_axis ...      value read-back on a host axis
//   writes, carry, axes, cam_ask, batch    the requests of one rectangle
//   ctrls_of_host, keys_of_focus, address_press   choosing the rectangles a gesture reaches

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "elab/view_registry.h"
#include "paint/ctrl_rect.h"
#include "session/targets.h"
#include "value/camera.h"
#include "value/nav.h"

namespace glimmer::window {

using paint::CtrlRect;
using paint::HostAxis;
using paint::HostFrame;
using paint::Rect;

using session::Ask;
using session::Target;

using Request = std::pair<std::string, Ask>; // (port name, what it asks)

// What a press carried into the drag.
struct Carry {
    struct None {
        friend bool operator==(const None&, const None&) = default;
    };
    struct Anchor {
        double end = 0.0; // the end of the interval that stays where it is
        friend bool operator==(const Anchor&, const Anchor&) = default;
    };
    struct Axes {
        double fx = 0.0, fy = 0.0;
        std::optional<std::pair<double, double>> x, y; // the ranges at the press
        friend bool operator==(const Axes&, const Axes&) = default;
    };
    struct Cam {
        double fx = 0.0, fy = 0.0;
        Camera camera;
        friend bool operator==(const Cam&, const Cam&) = default;
    };
    std::variant<None, Anchor, Axes, Cam> v;
    friend bool operator==(const Carry&, const Carry&) = default;
};

// A control taken by a press. It names its control by (index, kind, write pairs), so that
// it finds it again in the next frame's rectangles or finds nothing.
struct CtrlGrab {
    Carry carry;
    std::vector<Written> ports;
    size_t index = 0;
    ControlKind kind = ControlKind::Scrub;
};

// What a gesture asks for.
struct Queued {
    struct Writes {
        std::vector<Request> requests;
    };
    struct Nav {
        Axis x, y;
        Gesture gesture;
    };
    struct Nothing {};
    std::variant<Writes, Nav, Nothing> v;
};

// x0 ≤ x < x1 and y0 ≤ y < y1.
bool contains(const Rect& r, double x, double y);

// Whether the view signature row of the kind lists the gesture class.
bool has_class(ControlKind kind, GestureClass g);

// The value an axis reads at the point, and the step that rounds it (|hi − lo|).
std::pair<double, double> read_axis(const HostAxis& a, double x, double y);
HostAxis default_axis(Dir d, const Rect& r);
// The fractions of a point in the rectangle: x from the left edge, y from the bottom edge
// upwards; 0.5 on a side of zero length; not clamped.
std::pair<double, double> press_fractions(const Rect& r, double x, double y);
// The axis a one-axis control (scrub, pull) reads.
HostAxis control_axis(const CtrlRect& c);

// The requests of the rectangle at the point with the carry.
std::vector<Request> writes(const CtrlRect& c, double x, double y, const Carry& carry);
std::vector<Request> hover_writes(const CtrlRect& c, double x, double y);
Carry carry(const CtrlRect& c, double x, double y);
std::pair<Axis, Axis> axes(const CtrlRect& c);
Queued cam_ask(const std::vector<Written>& ports, const Camera& camera, const CamGesture& g);
std::vector<Request> batch(const CtrlRect& c);
// Moves the requests onto the end of the queue, in order.
void append_requests(std::vector<Request>& queue, std::vector<Request> more);
CtrlGrab grab(const CtrlRect& c, double x, double y);

// Copies of the rectangles of the host that contain the point and take the class.
std::vector<CtrlRect> ctrls_of_host(const std::vector<CtrlRect>& ctrls, size_t host, double x, double y,
                                    GestureClass g);
// Copies of the focused host's rectangles that take keys; none without a focus.
std::vector<CtrlRect> keys_of_focus(const std::vector<CtrlRect>& ctrls, std::optional<size_t> focus);
// The last rectangle that contains the point (the topmost painted), or none.
const CtrlRect* topmost(const std::vector<CtrlRect>& ctrls, double x, double y);

struct Addressed {
    std::vector<CtrlRect> taps, drags;
};
// The tap-class and drag-class rectangles of the topmost host under the point.
std::optional<Addressed> address_press(const std::vector<CtrlRect>& ctrls, double x, double y);

// The rectangle a grab refers to in the frame: same index, kind and write pairs.
const CtrlRect* find_grab(const std::vector<CtrlRect>& ctrls, const CtrlGrab& g);

// What a drag move to the point asks of the grab's found rectangle.
Queued drag_move(const CtrlRect& found, const CtrlGrab& g, double x, double y);

} // namespace glimmer::window
