#pragma once
// Drawing dense polylines well. A polyline with many points per pixel column decides each
// column's pixels by few of them: where it enters a thin slice of the column, where it
// leaves, and how far up and down it reaches in between. `ColumnReducer` keeps, for every
// run of consecutive points in one slice (an eighth of a pixel wide), its first, minimum,
// maximum and last points in the order they came, and drops the rest: every point it drops
// lies within an eighth of a pixel across, and inside the extent up and down, of the line
// through those it keeps, so the anti-aliased edges of the stroke move by no more than an
// eighth of a pixel's coverage. A whole pixel column per run would move them by up to a
// pixel, which a line that wiggles or jumps within a column shows.
//
// A line with missing values breaks at every gap (and a clipped one wherever it comes back
// into the plot area), and a dense one with many gaps would otherwise hand the renderer a
// subpath per handful of samples. What a slice shows of the runs that fall in it is the
// union of their bands, so the reducer draws the runs of one slice whose vertical extents
// overlap as one run: its first point, the lowest and highest of all of them and its last,
// in the order they came. The line through them stays inside the extents they share, so it
// covers no pixel the runs left bare, however far the level jumps at a gap; runs apart stay
// apart. The decision is the slice's own, so a line draws the same in a slice whatever came
// before it.
//
// `stroke_in_pieces` strokes a long path of moves and lines as several strokes, which the
// renderer handles far faster than one stroke of the whole path: each piece holds every
// segment whose stroke reaches a band of whole pixel columns, and is drawn clipped to that
// band, so each pixel is drawn once, by a piece holding all that covers it, as the whole
// stroke draws it.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/vector.h"

namespace glimmer::paint {

// A sink of moves and lines that writes the reduced path into `out`. `finish` must be
// called once after the last point. Non-finite points must not be handed in. With `merge`
// off, every run is drawn on its own (each move starts a subpath).
class ColumnReducer {
public:
    // Slices a pixel column.
    static constexpr double SLICES = 8.0;
    explicit ColumnReducer(vector::Path& out, bool merge = true) : out_(out), merge_(merge) {}
    ~ColumnReducer();
    void move_to(vector::Point p) {
        if (open_ && slice_of(p.x) == slice_) {
            runs_.push_back(run_);
            start_run(p, false);
            return;
        }
        flush();
        begin(p);
        start_run(p, false);
    }
    // Inline: called once per point of lines of millions of points.
    void line_to(vector::Point p) {
        if (open_ && slice_of(p.x) == slice_) {
            run_.last = {p, count_++};
            if (p.y < run_.min.p.y)
                run_.min = run_.last;
            if (p.y > run_.max.p.y)
                run_.max = run_.last;
            return;
        }
        // A line into another slice: the run there goes on from the last point drawn here.
        const bool entered = open_;
        const vector::Point from = run_.last.p;
        flush();
        from_ = from;
        begin(p);
        start_run(p, entered);
    }
    void finish() { flush(); }

private:
    struct Kept {
        vector::Point p;
        uint64_t n = 0; // the point's number within its slice
    };
    // Consecutive points of one slice between moves: its first, extremes and last.
    struct Run {
        bool entered = false; // goes on from the point the path last ended at
        Kept first, min, max, last;
    };
    // The slice of x: the floor of x in slices, for the x that fit 64 bits (others share one).
    static int64_t slice_of(double x) {
        x *= SLICES;
        if (!(x > -9.0e18 && x < 9.0e18))
            return INT64_MIN;
        int64_t t = static_cast<int64_t>(x);
        return t - (static_cast<double>(t) > x ? 1 : 0);
    }
    void begin(vector::Point p) {
        open_ = true;
        slice_ = slice_of(p.x);
        count_ = 0;
    }
    void start_run(vector::Point p, bool entered) {
        run_.entered = entered;
        run_.first = run_.min = run_.max = run_.last = {p, count_++};
    }
    // Draws the runs of the slice that has ended.
    void flush();
    // Writes a run out; `at_end`: the path ends where the run goes on from, if it does.
    void emit(const Run& r, bool at_end);

    vector::Path& out_;
    bool merge_;
    uint64_t merged_ = 0; // runs drawn as part of another
    bool open_ = false;
    int64_t slice_ = 0;
    uint64_t count_ = 0;
    Run run_;
    vector::Point from_;          // where the slice's first run goes on from, if it does
    std::vector<Run> runs_;       // the slice's runs before `run_`
    std::vector<size_t> order_;   // scratch of `flush`
    std::vector<Run> bands_;      // scratch of `flush`
};

// Runs that reducers have drawn as part of another run of their slice so far (counted as
// each reducer is destroyed), for those who watch that runs are merged.
uint64_t joined_gaps();

// The points a piece holds, about: the pixel columns of a piece are the path's columns
// shared out evenly.
inline constexpr size_t PIECE_POINTS = 1024;

// Strokes a path made of moves and lines as pieces, each the segments whose stroke reaches
// a band of whole pixel columns, clipped to that band. A path of other verbs, or of few
// points, is stroked whole, and so is one that runs back and forth so much that its
// segments would go into many pieces each.
void stroke_in_pieces(vector::Scene& scene, const vector::StrokeStyle& style, vector::PaintColor color,
                      const vector::Path& path);

} // namespace glimmer::paint
