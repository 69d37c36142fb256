/*
 * Small builders that fill control rectangles, host axes and camera targets straight from their
 * arguments, unchecked, plus a reader that takes the target out of a request.
 */
#pragma once
// Control rectangles made by hand, as the painter would attach them.

#include "window/controls.h"

namespace glimmer::window::wintest {

inline CtrlRect ctrl(ControlKind kind, size_t index, size_t host, Rect r, std::string port = "p") {
    CtrlRect c;
    c.control.kind = kind;
    // An empty `port` leaves the control with no ports at all, not with one whose name is empty.
    if (!port.empty())
        c.control.ports.push_back(Written{"value", port});
    c.index = index;
    c.host = host;
    c.rect = r;
    return c;
}

inline HostAxis axis(Dir d, double lo, double hi, double pa, double pb, bool log = false) {
    HostAxis a;
    a.lo = lo;
    a.hi = hi;
    a.pa = pa;
    a.pb = pb;
    a.log = log;
    a.dir = d;
    return a;
}

inline Target::Camera cam_target(const Camera& c) { return {c.pose, c.focus, c.distance}; }

// Throws std::bad_variant_access when the request holds something other than a Target; the
// reference points into `r`, which must outlive it.
inline const Target& target_of(const Request& r) { return std::get<Target>(r.second.v); }

} // namespace glimmer::window::wintest
