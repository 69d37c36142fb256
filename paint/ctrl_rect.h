#pragma once
// The geometry of a painted frame's controls, which the window reads gestures back through.
//
//   Rect        a rectangle (x0, y0, x1, y1), from paint/rect.h
//   HostAxis    one data axis of a control's host, as the window reads gestures back
//   Proj3d      the projection of a 3D canvas
//   HostFrame   the geometry of the view hosting a control
//   CtrlRect    one on-screen control of a painted frame
//
// All coordinates are physical pixels of the frame, y growing downwards.

#include <array>
#include <cstddef>
#include <optional>

#include "paint/rect.h"
#include "value/view_value.h"

namespace glimmer::paint {

// A data axis of a control's host: lo and hi as the scene states them (not logarithmic)
// and the pixel positions they map to.
struct HostAxis {
    double lo = 0.0, hi = 1.0;
    double pa = 0.0, pb = 1.0; // the pixels of lo and hi
    bool log = false;
    Dir dir = Dir::X;
    friend bool operator==(const HostAxis&, const HostAxis&) = default;
};

// The projection of a 3D canvas: a world point P sits at (ox + k·(P·e0), oy − k·(P·e1)) on
// screen, with depth P·e2 (greater is nearer).
struct Proj3d {
    std::array<double, 3> e0{}, e1{}, e2{}; // screen right, screen up, towards the viewer
    double k = 1.0;                         // pixels per world unit
    double ox = 0.0, oy = 0.0;              // the screen position of the world origin
    double depth = 0.0;                     // the depth of the viewer's plane
    double height = 0.0;                    // the view's height in world units
    friend bool operator==(const Proj3d&, const Proj3d&) = default;
};

// The geometry of the view that hosts a control, so that a gesture can be turned back into
// data coordinates. Text and block scenes host with every field absent or false.
struct HostFrame {
    std::optional<Proj3d> proj3d;
    std::optional<HostAxis> x;
    std::optional<HostAxis> y;
    bool is3d = false;
    friend bool operator==(const HostFrame&, const HostFrame&) = default;
};

// One control of a painted frame: a copy of the control, its host's geometry, its own
// position in the painter's list, the number of its host view (shared by all controls of
// one view), and the rectangle it answers in (x0 ≤ x < x1, y0 ≤ y < y1).
struct CtrlRect {
    HostFrame frame;
    ControlVal control;
    size_t index = 0;
    size_t host = 0;
    Rect rect;
};

} // namespace glimmer::paint
