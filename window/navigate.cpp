/*
 * Turns keys, wheel steps and pinches into asks for controls, and folds what has queued up. At a
 * control the path splits: one whose first state value reads as a camera gets a camera request
 * through its ports, another gets a gesture on its axes. The two folding functions then shorten
 * the queues, keeping the order of what remains. Nothing is kept between calls.
 */
#include "window/navigate.h"

#include <cmath>

namespace glimmer::window {

std::optional<CamGesture> cam_key_gesture(const native::Key& key) {
    // A named key is settled by the switch alone; its text is not looked at.
    if (key.named) {
        switch (*key.named) {
        case native::NamedKey::ArrowLeft:
            return CamGesture::pan(-0.1, 0.0);
        case native::NamedKey::ArrowRight:
            return CamGesture::pan(0.1, 0.0);
        case native::NamedKey::ArrowUp:
            return CamGesture::pan(0.0, 0.1);
        case native::NamedKey::ArrowDown:
            return CamGesture::pan(0.0, -0.1);
        default:
            return std::nullopt;
        }
    }
    if (key.text == "=" || key.text == "+")
        return CamGesture::dolly(0.8);
    if (key.text == "-")
        return CamGesture::dolly(1.25);
    return std::nullopt;
}

// Repeats the texts and factors of the dolly keys in cam_key_gesture. Keep the two in step, or one
// key would zoom axes and cameras differently.
std::optional<double> zoom_key_factor(const native::Key& key) {
    if (key.named)
        return std::nullopt;
    if (key.text == "=" || key.text == "+")
        return 0.8;
    if (key.text == "-")
        return 1.25;
    return std::nullopt;
}

std::optional<double> wheel_steps(double lines_y) {
    if (lines_y == 0.0 || !std::isfinite(lines_y))
        return std::nullopt;
    return lines_y;
}

std::optional<double> pinch_factor(double delta) {
    if (delta == 0.0)
        return std::nullopt;
    // A delta of 0.25 gives 1 / 1.25 = 0.8, the factor of the plus key. The test below drops -1
    // (infinite), anything under -1 (negative) and NaN.
    double f = 1.0 / (1.0 + delta);
    if (!std::isfinite(f) || !(f > 0.0))
        return std::nullopt;
    return f;
}

namespace {

std::optional<Camera> camera_of(const CtrlRect& c) {
    if (c.control.state.empty())
        return std::nullopt;
    return value::as_camera(c.control.state.front());
}

} // namespace

std::vector<Queued> zoom_at(const std::vector<CtrlRect>& ctrls, double x, double y, double factor) {
    std::vector<Queued> out;
    const CtrlRect* top = topmost(ctrls, x, y);
    if (!top)
        return out;
    for (const CtrlRect& c : ctrls_of_host(ctrls, top->host, x, y, GestureClass::Wheel)) {
        if (auto cam = camera_of(c)) {
            // A dolly carries only the factor, so here the point serves just to choose the
            // control.
            out.push_back(cam_ask(c.control.ports, *cam, CamGesture::dolly(factor)));
        } else {
            auto [fx, fy] = press_fractions(c.rect, x, y);
            auto [ax, ay] = axes(c);
            out.push_back(Queued{NavTriple{ax, ay, Gesture::zoom_at(fx, fy, factor)}});
        }
    }
    return out;
}

std::vector<Queued> key_navigation(const std::vector<CtrlRect>& ctrls, std::optional<size_t> focus,
                                   const native::Key& key) {
    std::vector<Queued> out;
    auto factor = zoom_key_factor(key);
    auto gesture = cam_key_gesture(key);
    if (!factor && !gesture)
        return out;
    for (const CtrlRect& c : keys_of_focus(ctrls, focus)) {
        auto cam = camera_of(c);
        // The plus key yields both a gesture and a factor, and the camera decides between them. An
        // arrow yields only a gesture, so a control without a camera ignores it.
        if (gesture && cam) {
            out.push_back(cam_ask(c.control.ports, *cam, *gesture));
        } else if (factor && !cam) {
            auto [ax, ay] = axes(c);
            out.push_back(Queued{NavTriple{ax, ay, Gesture::zoom(*factor)}});
        }
    }
    return out;
}

std::vector<NavTriple> coalesce(std::vector<NavTriple> queue) {
    std::vector<NavTriple> out;
    for (NavTriple& t : queue) {
        // Only the last kept entry is compared: zooms of 0.8 and 0.8 on the same axes become one
        // of 0.64, but a pan between them keeps all three.
        if (!out.empty()) {
            NavTriple& last = out.back();
            if (last.x == t.x && last.y == t.y) {
                auto k0 = last.gesture.kind, k1 = t.gesture.kind;
                if (k0 == Gesture::Kind::ZoomAt && k1 == Gesture::Kind::ZoomAt) {
                    last.gesture = Gesture::zoom_at(t.gesture.a, t.gesture.b, last.gesture.c * t.gesture.c);
                    continue;
                }
                if (k0 == Gesture::Kind::Pan && k1 == Gesture::Kind::Pan) {
                    last.gesture = t.gesture;
                    continue;
                }
            }
        }
        out.push_back(std::move(t));
    }
    return out;
}

std::vector<Request> merge_requests(std::vector<Request> queue) {
    // Each name's last request is moved into the place of its first.
    const size_t n = queue.size();
    std::vector<bool> merged(n, false);
    std::vector<Request> out;
    for (size_t i = 0; i < n; ++i) {
        if (merged[i])
            continue;
        // Requests a1, b1, a2 come out as a2, b1.
        size_t last = i;
        for (size_t j = i + 1; j < n; ++j)
            if (!merged[j] && queue[j].first == queue[i].first) {
                merged[j] = true;
                last = j;
            }
        out.push_back(std::move(queue[last]));
    }
    return out;
}

} // namespace glimmer::window
