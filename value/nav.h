#pragma once
// Axis ticks and axis gestures: nice tick positions for a frame, and the translation of the
// window's zoom and pan gestures on a 2D canvas into new frames for the ports that hold them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace glimmer {

// One axis of a 2D canvas as the window sees it.
struct Axis {
    std::optional<std::pair<double, double>> range; // the frame shown now, (lo, hi)
    std::optional<std::string> port;                // the port that holds the axis's frame
    bool log_scale = false;

    friend bool operator==(const Axis&, const Axis&) = default;
};

// One gesture on a 2D canvas. Positions are fractions of each axis's span, 0 at lo and 1 at
// hi; a factor below 1 zooms in.
struct Gesture {
    enum class Kind : uint8_t { ZoomAt, Pan, Zoom };
    Kind kind;
    // ZoomAt: x, y, factor. Pan: x0, y0, x1, y1. Zoom: factor.
    double a = 0.0;
    double b = 0.0;
    double c = 0.0;
    double d = 0.0;

    static Gesture zoom_at(double x, double y, double factor) { return {Kind::ZoomAt, x, y, factor, 0.0}; }
    static Gesture pan(double x0, double y0, double x1, double y1) { return {Kind::Pan, x0, y0, x1, y1}; }
    static Gesture zoom(double factor) { return {Kind::Zoom, factor, 0.0, 0.0, 0.0}; }

    friend bool operator==(const Gesture&, const Gesture&) = default;
};

// A new frame for one port.
struct NavWrite {
    std::string port;
    std::pair<double, double> range; // (lo, hi)

    friend bool operator==(const NavWrite&, const NavWrite&) = default;
};

namespace nav {

// The largest tick count `ticks` serves; a larger one gives no ticks. The linear rule yields up
// to about 1.5 × count + 2 ticks, so this bounds the memory a document's `ticks` call can ask for.
inline constexpr uint64_t MAX_TICK_COUNT = 100000;

// Multiples of a 1-2-5 step covering [lo, hi], about `count` of them (a count of 0 counts as 1),
// each rounded to the decimals the step makes meaningful. No ticks when the step is not usable.
std::vector<double> nice_ticks(uint64_t count, double lo, double hi);

// The tick positions of a frame, ascending; empty when the range is not usable (lo ≥ hi, a
// non-finite end, a log range touching zero) or the count exceeds MAX_TICK_COUNT.
std::vector<double> ticks(uint64_t count, bool log, double lo, double hi);

// The frames a gesture writes: at most two, the x axis's first. An axis without a port or a
// range, or whose result would not be a usable frame, is not written; the other still is.
std::vector<NavWrite> writes(const Axis& x, const Axis& y, const Gesture& g);

} // namespace nav
} // namespace glimmer
