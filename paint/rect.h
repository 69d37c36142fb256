#pragma once
// A rectangle of frame pixels: where a control sits, and where the log panel and the footer
// place themselves.

namespace glimmer::paint {

struct Rect {
    double x0 = 0.0, y0 = 0.0, x1 = 0.0, y1 = 0.0;

    double width() const { return x1 - x0; }
    double height() const { return y1 - y0; }
    // Lows by maximum, highs by minimum, then each high raised to at least its low.
    Rect intersect(const Rect& o) const;
    friend bool operator==(const Rect&, const Rect&) = default;
};

} // namespace glimmer::paint
