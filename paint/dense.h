#pragma once
// Drawing dense polylines well. A polyline with many points per pixel column decides each
// column's pixels by few of them: where it enters the column, where it leaves, and how far
// up and down it reaches in between. `ColumnReducer` keeps, for every run of consecutive
// points in one pixel column, its first, minimum, maximum and last points in the order they
// came, and drops the rest. `stroke_in_pieces` strokes a long path of moves and lines as
// several strokes that meet at shared points, which the renderer handles far faster than
// one stroke of the whole path; with round joins and caps, and an opaque colour, the pieces
// cover the pixels the whole stroke covers.

#include <cstddef>
#include <cstdint>

#include "platform/vector.h"

namespace glimmer::paint {

// A sink of moves and lines that writes the reduced path into `out`. `finish` must be
// called once after the last point. Non-finite points must not be handed in.
class ColumnReducer {
public:
    explicit ColumnReducer(vector::Path& out) : out_(out) {}
    void move_to(vector::Point p) {
        flush();
        begin(p, true);
    }
    // Inline: called once per point of lines of millions of points.
    void line_to(vector::Point p) {
        if (open_ && column_of(p.x) == column_) {
            last_ = {p, count_++};
            if (p.y < min_.p.y)
                min_ = last_;
            if (p.y > max_.p.y)
                max_ = last_;
            return;
        }
        flush();
        begin(p, false);
    }
    void finish() { flush(); }

private:
    struct Kept {
        vector::Point p;
        uint64_t n = 0; // the point's number within its run
    };
    // The pixel column of x: its floor, for the x that fit 64 bits (others share a column).
    static int64_t column_of(double x) {
        if (!(x > -9.0e18 && x < 9.0e18))
            return INT64_MIN;
        int64_t t = static_cast<int64_t>(x);
        return t - (static_cast<double>(t) > x ? 1 : 0);
    }
    void begin(vector::Point p, bool move) {
        open_ = true;
        move_ = move;
        column_ = column_of(p.x);
        count_ = 1;
        first_ = min_ = max_ = last_ = {p, 0};
    }
    void flush();

    vector::Path& out_;
    bool open_ = false;
    bool move_ = false; // the run starts a subpath
    int64_t column_ = 0;
    uint64_t count_ = 0;
    Kept first_, min_, max_, last_;
};

// The points a piece holds at most.
inline constexpr size_t PIECE_POINTS = 1024;

// Strokes a path made of moves and lines (any other verb strokes the whole path at once) as
// strokes of at most `PIECE_POINTS` points each, every piece starting at the point where
// the previous one ended.
void stroke_in_pieces(vector::Scene& scene, const vector::StrokeStyle& style, vector::PaintColor color,
                      const vector::Path& path);

} // namespace glimmer::paint
