#pragma once
// Navigation gestures: the wheel, pinch and zoom and arrow keys turned into axis gestures
// or camera requests, and the turn's merging of the gestures and requests queued since the
// last turn. Pure over the control rectangles of the last painted frame.

#include <optional>
#include <tuple>
#include <vector>

#include "platform/window.h"
#include "window/controls.h"

namespace glimmer::window {

using NavTriple = Queued::Nav;

// The camera gesture of a key: the arrows pan, "=" and "+" dolly in, "-" dollies out.
std::optional<CamGesture> cam_key_gesture(const native::Key& key);
// The zoom factor of a window zoom key: 0.8 for "+" and "=", 1.25 for "-".
std::optional<double> zoom_key_factor(const native::Key& key);

// Wheel steps from a line delta's y; none when zero or not finite.
std::optional<double> wheel_steps(double lines_y);
// The pinch's zoom factor 1 / (1 + d); none for d = 0 or a factor that is not finite and
// positive.
std::optional<double> pinch_factor(double delta);

// What a zoom by the factor at the point asks of the nav controls of the topmost host there.
std::vector<Queued> zoom_at(const std::vector<CtrlRect>& ctrls, double x, double y, double factor);
// What a zoom or camera key asks of the focused host's key-class controls.
std::vector<Queued> key_navigation(const std::vector<CtrlRect>& ctrls, std::optional<size_t> focus,
                                   const native::Key& key);

// The turn's coalescing: a zoom about a point after one on the same axes multiplies into
// it and takes the new point; a pan after a pan on the same axes replaces it; anything
// else is appended.
std::vector<NavTriple> coalesce(std::vector<NavTriple> queue);
// The turn's merge of requests by port name: a later request for a name takes the place of
// the first one.
std::vector<Request> merge_requests(std::vector<Request> queue);

} // namespace glimmer::window
