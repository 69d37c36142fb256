/*
 * Turns pointer positions on control rectangles into requests, keeping no state. A press takes a
 * grab, whose carry holds what the drag starts from: the fixed end of an interval, a camera or the
 * axis ranges. On a move the caller looks the grab up among the current rectangles, and the
 * request is worked out afresh from the carry and the new position. Positions become values along
 * a host axis, the frame's own or one from 0 to 1 laid over the rectangle.
 */
#include "window/controls.h"

#include <algorithm>
#include <cmath>

namespace glimmer::window {

bool contains(const Rect& r, double x, double y) { return r.x0 <= x && x < r.x1 && r.y0 <= y && y < r.y1; }

bool has_class(ControlKind kind, GestureClass g) {
    ControlVal c;
    c.kind = kind;
    const ViewSig* sig = views::view_sig(c.kind_text());
    return sig && sig->has_gesture(g);
}

std::pair<double, double> read_axis(const HostAxis& a, double x, double y) {
    double c = a.dir == Dir::X ? x : y;
    double t = 0.0;
    // A zero-length axis leaves t at 0 and so reads lo, with no division by zero. The clamp holds
    // a pointer beyond either end at that end's value.
    if (a.pb != a.pa)
        t = std::clamp((c - a.pa) / (a.pb - a.pa), 0.0, 1.0);
    // A log axis interpolates the exponent: with lo 1, hi 100 and t 0.5 it reads 10, where a
    // linear axis reads 50.5. Both limits have to be positive for this.
    double v = a.log ? std::pow(10.0, std::log10(a.lo) + t * (std::log10(a.hi) - std::log10(a.lo)))
                     : a.lo + t * (a.hi - a.lo);
    return {v, std::fabs(a.hi - a.lo)};
}

HostAxis default_axis(Dir d, const Rect& r) {
    HostAxis a;
    a.lo = 0.0;
    a.hi = 1.0;
    a.log = false;
    a.dir = d;
    if (d == Dir::X) {
        a.pa = r.x0;
        a.pb = r.x1;
    } else {
        // Pixel y grows downwards, so the axis starts at the bottom edge to make values grow
        // upwards. With y0 100 and y1 300, a pointer at 150 gives t = (150 - 300) / (100 - 300) =
        // 0.75.
        a.pa = r.y1;
        a.pb = r.y0;
    }
    return a;
}

std::pair<double, double> press_fractions(const Rect& r, double x, double y) {
    double fx = r.x1 == r.x0 ? 0.5 : (x - r.x0) / (r.x1 - r.x0);
    double fy = r.y0 == r.y1 ? 0.5 : (y - r.y1) / (r.y0 - r.y1);
    return {fx, fy};
}

HostAxis control_axis(const CtrlRect& c) {
    if (c.control.axis == Dir::X && c.frame.x)
        return *c.frame.x;
    if (c.control.axis == Dir::Y)
        return c.frame.y ? *c.frame.y : default_axis(Dir::Y, c.rect);
    return default_axis(Dir::X, c.rect);
}

namespace {

// Needs at least one port. `writes` and `axes` return early when there are none; a direct caller
// of `hover_writes` has to see to it itself.
const std::string& port_of(const CtrlRect& c) { return c.control.ports.front().port; }

Request target(const CtrlRect& c, Target t) { return {port_of(c), Ask::target(std::move(t))}; }

} // namespace

std::vector<Request> hover_writes(const CtrlRect& c, double x, double y) {
    const HostFrame& f = c.frame;
    if (f.is3d) {
        if (!f.proj3d)
            return {};
        const paint::Proj3d& p = *f.proj3d;
        double u = (x - p.ox) / p.k, v = (p.oy - y) / p.k;
        Target::Ray ray;
        for (int i = 0; i < 3; ++i) {
            ray.origin[i] = u * p.e0[i] + v * p.e1[i] + p.depth * p.e2[i];
            ray.direction[i] = -p.e2[i];
        }
        ray.scale = p.height;
        return {target(c, Target{ray})};
    }
    // Equal means both axes or neither: the answer is a point, with default axes standing in when
    // there are none. With exactly one axis the answer is a single number.
    if (f.x.has_value() == f.y.has_value()) {
        HostAxis ax = f.x ? *f.x : default_axis(Dir::X, c.rect);
        HostAxis ay = f.y ? *f.y : default_axis(Dir::Y, c.rect);
        auto [vx, sx] = read_axis(ax, x, y);
        auto [vy, sy] = read_axis(ay, x, y);
        return {target(c, Target{Target::Point{vx, vy, sx, sy}})};
    }
    auto [v, s] = read_axis(f.x ? *f.x : *f.y, x, y);
    return {target(c, Target{Target::Number{v, s}})};
}

std::vector<Request> writes(const CtrlRect& c, double x, double y, const Carry& carry) {
    // Tap is answered before the port check because its requests come from `batch`, not from the
    // ports.
    if (c.control.kind == ControlKind::Tap)
        return batch(c);
    if (c.control.ports.empty())
        return {};
    switch (c.control.kind) {
    case ControlKind::Hover:
        return hover_writes(c, x, y);
    case ControlKind::Scrub: {
        auto [v, s] = read_axis(control_axis(c), x, y);
        return {target(c, Target{Target::Number{v, s}})};
    }
    case ControlKind::Pull: {
        auto* a = std::get_if<Carry::Anchor>(&carry.v);
        if (!a)
            return {};
        auto [v, s] = read_axis(control_axis(c), x, y);
        // Ordering the two keeps lower before upper when the pointer crosses the anchored end:
        // with the anchor at 0.8, a pointer at 0.3 gives 0.3 to 0.8 and one at 0.9 gives 0.8 to
        // 0.9.
        return {target(c, Target{Target::Range{s, std::min(v, a->end), std::max(v, a->end)}})};
    }
    default:
        return {};
    }
}

Carry carry(const CtrlRect& c, double x, double y) {
    switch (c.control.kind) {
    case ControlKind::Pull: {
        double s0 = 0.0, s1 = 0.0;
        const auto& st = c.control.state;
        if (st.size() == 2 && st[0].if_real() && st[1].if_real()) {
            s0 = *st[0].if_real();
            s1 = *st[1].if_real();
        }
        HostAxis a = control_axis(c);
        // The inverse of `read_axis`, unclamped. The ends are compared by distance in pixels, so
        // on a log axis the nearer one is the one that looks nearer.
        auto position = [&](double s) {
            double num, den;
            if (a.log) {
                num = std::log10(s) - std::log10(a.lo);
                den = std::log10(a.hi) - std::log10(a.lo);
            } else {
                num = s - a.lo;
                den = a.hi - a.lo;
            }
            double f = den == 0.0 ? 0.0 : num / den;
            return a.pa + (a.pb - a.pa) * f;
        };
        double pc = a.dir == Dir::X ? x : y;
        double d0 = std::fabs(position(s0) - pc), d1 = std::fabs(position(s1) - pc);
        // The end nearer the pointer is the one to move, so the other is anchored; on a tie s1
        // stays. On a 0 to 1 axis from pixel 100 to 300, ends 0.2 and 0.7 lie at 140 and 240, so a
        // press at 200 anchors 0.2.
        return Carry{Carry::Anchor{d1 < d0 ? s0 : s1}};
    }
    case ControlKind::Nav: {
        auto [fx, fy] = press_fractions(c.rect, x, y);
        if (!c.control.state.empty())
            if (auto cam = value::as_camera(c.control.state.front()))
                return Carry{Carry::Cam{fx, fy, *cam}};
        auto [ax, ay] = axes(c);
        return Carry{Carry::Axes{fx, fy, ax.range, ay.range}};
    }
    default:
        return Carry{Carry::None{}};
    }
}

// At most one of the pair is filled in, the one along the control's axis. Its range is set only
// when the first state value is a frame.
std::pair<Axis, Axis> axes(const CtrlRect& c) {
    if (c.control.ports.empty() || !c.control.axis)
        return {Axis{}, Axis{}};
    Axis a;
    if (!c.control.state.empty())
        if (const auto* fr = c.control.state.front().if_frame()) {
            a.range = std::make_pair(fr->lo, fr->hi);
            a.log_scale = fr->scale == Scale::Log;
        }
    a.port = port_of(c);
    if (*c.control.axis == Dir::X)
        return {a, Axis{}};
    return {Axis{}, a};
}

Queued cam_ask(const std::vector<Written>& ports, const Camera& camera, const CamGesture& g) {
    if (ports.empty())
        return Queued{Queued::Nothing{}};
    auto moved = camera.navigate(g);
    if (!moved)
        return Queued{Queued::Nothing{}};
    return Queued{Queued::Writes{{{ports.front().port, Ask::target(Target{Target::Camera{moved->pose, moved->focus, moved->distance}})}}}};
}

void append_requests(std::vector<Request>& queue, std::vector<Request> more) {
    for (Request& r : more)
        queue.push_back(std::move(r));
}

std::vector<Request> batch(const CtrlRect& c) {
    std::vector<Request> out;
    for (auto& [port, node] : c.control.batch())
        out.push_back({port, Ask::node(node, c.control.kind)});
    return out;
}

CtrlGrab grab(const CtrlRect& c, double x, double y) {
    return CtrlGrab{carry(c, x, y), c.control.ports, c.index, c.control.kind};
}

std::vector<CtrlRect> ctrls_of_host(const std::vector<CtrlRect>& ctrls, size_t host, double x, double y,
                                    GestureClass g) {
    std::vector<CtrlRect> out;
    for (const CtrlRect& c : ctrls)
        if (c.host == host && contains(c.rect, x, y) && has_class(c.control.kind, g))
            out.push_back(c);
    return out;
}

std::vector<CtrlRect> keys_of_focus(const std::vector<CtrlRect>& ctrls, std::optional<size_t> focus) {
    std::vector<CtrlRect> out;
    if (!focus)
        return out;
    for (const CtrlRect& c : ctrls)
        if (c.host == *focus && has_class(c.control.kind, GestureClass::Keys))
            out.push_back(c);
    return out;
}

const CtrlRect* topmost(const std::vector<CtrlRect>& ctrls, double x, double y) {
    for (auto it = ctrls.rbegin(); it != ctrls.rend(); ++it)
        if (contains(it->rect, x, y))
            return &*it;
    return nullptr;
}

std::optional<Addressed> address_press(const std::vector<CtrlRect>& ctrls, double x, double y) {
    const CtrlRect* top = topmost(ctrls, x, y);
    if (!top)
        return std::nullopt;
    // The topmost rectangle settles the host even if it takes neither class, so hosts beneath it
    // are not reached. A control that takes both classes is in both lists, which `press` relies
    // on.
    return Addressed{ctrls_of_host(ctrls, top->host, x, y, GestureClass::Tap),
                     ctrls_of_host(ctrls, top->host, x, y, GestureClass::Drag)};
}

const CtrlRect* find_grab(const std::vector<CtrlRect>& ctrls, const CtrlGrab& g) {
    for (const CtrlRect& c : ctrls)
        if (c.index == g.index && c.control.kind == g.kind && c.control.ports == g.ports)
            return &c;
    return nullptr;
}

Queued drag_move(const CtrlRect& found, const CtrlGrab& g, double x, double y) {
    if (found.control.kind == ControlKind::Nav) {
        // Fractions measured the same way as at the press: x from the left edge, y from the
        // bottom edge upwards.
        auto [fx, fy] = press_fractions(found.rect, x, y);
        if (auto* cam = std::get_if<Carry::Cam>(&g.carry.v))
            return cam_ask(g.ports, cam->camera, CamGesture::orbit(fx - cam->fx, fy - cam->fy));
        if (auto* ax = std::get_if<Carry::Axes>(&g.carry.v)) {
            // Port and scale come from the current rectangle but the ranges from the press,
            // because the pan spans the whole way from press to pointer. Ranges already panned
            // would count the earlier moves twice.
            auto [x_axis, y_axis] = axes(found);
            x_axis.range = ax->x;
            y_axis.range = ax->y;
            return Queued{Queued::Nav{x_axis, y_axis, Gesture::pan(ax->fx, ax->fy, fx, fy)}};
        }
        return Queued{Queued::Nothing{}};
    }
    return Queued{Queued::Writes{writes(found, x, y, g.carry)}};
}

} // namespace glimmer::window
