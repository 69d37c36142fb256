#pragma once
// Drawing dense polylines well. A polyline with many points per pixel column decides each
// column's pixels by few of them: where it enters the column, where it leaves, and how far
// up and down it reaches in between. `ColumnReducer` keeps, for every run of consecutive
// points in one pixel column, its first, minimum, maximum and last points in the order they
// came, and drops the rest. `stroke_in_pieces` strokes a long path of moves and lines as
// several strokes that meet at shared points, which the renderer handles far faster than
// one stroke of the whole path; with round joins and caps, and an opaque colour, the pieces
// cover the pixels the whole stroke covers.
//
// A line with missing values breaks at every gap (and a clipped one wherever it comes back
// into the plot area), and a dense one with many gaps would otherwise hand the renderer a
// subpath per handful of samples. Given a reach, the reducer holds the piece that starts at
// such a break in the column of the run before it apart until the piece leaves the column
// or ends, and then joins the two when their vertical extents meet within the reach: the
// column shows one band either way. A break that crosses a column's edge, or leaves a
// column's pieces apart, still starts a subpath.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/vector.h"

namespace glimmer::paint {

// A sink of moves and lines that writes the reduced path into `out`. `finish` must be
// called once after the last point. Non-finite points must not be handed in. `join`, in
// pixels, is how far apart the extents of a run and of the piece after a move in its column
// may be and still be joined (half the stroke's width keeps their bands overlapping); none:
// every move starts a subpath.
class ColumnReducer {
public:
    explicit ColumnReducer(vector::Path& out, std::optional<double> join = std::nullopt)
        : out_(out), join_(join.value_or(NAN)) {}
    ~ColumnReducer();
    void move_to(vector::Point p) {
        // NaN when joining is off: the comparison fails.
        if (open_ && column_of(p.x) == column_ && join_ >= 0.0) {
            settle();
            held_ = run_;
            holding_ = true;
            run_.move = true;
            run_.first = run_.min = run_.max = run_.last = {p, count_++};
            return;
        }
        flush();
        begin(p, true);
    }
    // Inline: called once per point of lines of millions of points.
    void line_to(vector::Point p) {
        if (open_ && column_of(p.x) == column_) {
            run_.last = {p, count_++};
            if (p.y < run_.min.p.y)
                run_.min = run_.last;
            if (p.y > run_.max.p.y)
                run_.max = run_.last;
            return;
        }
        flush();
        begin(p, false);
    }
    void finish() { flush(); }

private:
    struct Kept {
        vector::Point p;
        uint64_t n = 0; // the point's number within its column
    };
    // Consecutive points of one column: its first, extremes and last.
    struct Run {
        bool move = false; // starts a subpath
        Kept first, min, max, last;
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
        column_ = column_of(p.x);
        count_ = 1;
        run_.move = move;
        run_.first = run_.min = run_.max = run_.last = {p, 0};
    }
    // Joins the held run to the current one, or writes it out on its own.
    void settle();
    void flush();
    void emit(const Run& r);

    vector::Path& out_;
    double join_;
    uint64_t joined_ = 0; // pieces joined to the run before them
    bool open_ = false;
    bool holding_ = false; // `held_` is a run of this column before a move
    int64_t column_ = 0;
    uint64_t count_ = 0;
    Run run_, held_;
};

// Pieces that reducers have joined to the run before them so far (counted as each reducer
// is destroyed), for those who watch that breaks are joined; the columns show the same
// bands either way.
uint64_t joined_gaps();

// The points a piece holds at most.
inline constexpr size_t PIECE_POINTS = 1024;

// Strokes a path made of moves and lines (any other verb strokes the whole path at once) as
// strokes of at most `PIECE_POINTS` points each, every piece starting at the point where
// the previous one ended.
void stroke_in_pieces(vector::Scene& scene, const vector::StrokeStyle& style, vector::PaintColor color,
                      const vector::Path& path);

} // namespace glimmer::paint
