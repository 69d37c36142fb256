#pragma once
// Block track sizing: every row of a block is one row track and column j is the j-th cell
// of every row that has one. A track's length comes from what the scenes in it demand: a
// fixed length plus a weighted share of the room left after all fixed lengths. The same
// rules, applied recursively, give the demand of a block nested in a cell.
//
// All lengths are physical pixels: a block's width, height, gap and pad and a band's
// thickness, stated in logical pixels, are multiplied by the display scale first.

#include <span>
#include <vector>

#include "paint/canvas.h"
#include "paint/win_scene.h"

namespace glimmer::paint {

using Rows = std::vector<std::vector<paint::WinScene>>;

// The size demand of one track.
struct Demand {
    double min = 0.0;    // the fixed length the track needs
    double weight = 0.0; // its claim on the room left after all fixed lengths; 0 takes none

    // Column j over a block's rows: the j-th scene of every row long enough (shorter rows
    // contribute nothing), measured across (its width demand).
    static Demand of_track(const Rows& rows, size_t j, double scale);
    // One row: cell c measured up (its height demand) against column width c.
    static Demand of_track(std::span<const paint::WinScene> row, std::span<const double> widths,
                           Canvas& canvas);

    friend bool operator==(const Demand&, const Demand&) = default;
};

// The size of the text scenes' type, in points.
inline constexpr float TEXT_SIZE = 16.0f;

// The size of the small type: labels, problem lines and the running mark, in points, and
// the height of one such line (1.35 × 11) in logical pixels.
inline constexpr float SMALL_SIZE = 11.0f;
inline constexpr double SMALL_LINE = 14.85;

// A running text's mark, "… running", placed against the text's layout in a cell `width`
// wide: beside the text's last line, on its baseline, when the line leaves room for it;
// else on a line of its own below the text, which the text's row then makes room for.
// The offsets are from the text's top-left corner.
struct RunningMark {
    TextLayout layout;
    double x = 0.0, y = 0.0;
    bool below = false;
};
RunningMark running_mark(Canvas& canvas, const TextLayout& text, double width);

// One demand per column; as many columns as the longest row has cells.
std::vector<Demand> column_demands(const Rows& rows, double scale);
// One demand per row, cell c measured against widths[c].
std::vector<Demand> row_demands(const Rows& rows, std::span<const double> widths, Canvas& canvas);
// The track lengths: each track its `min` plus its weighted share of what is free after the
// fixed lengths and the gaps, at least 1 pixel. Tracks that do not fit keep their `min`,
// and the grid overflows the block (which clips it).
std::vector<double> track_sizes(std::span<const Demand> demands, double available, double gap);

} // namespace glimmer::paint
