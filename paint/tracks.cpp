/*
 * Works out how wide columns and how tall rows should be in a grid of cells that may hold further
 * grids. Each cell reports a minimum size and a stretch weight, a track folds its cells' demands
 * into one, and track_sizes turns the tracks' demands into sizes. Widths must be settled before
 * heights, because text wraps at its column's width. Nested blocks recurse through the same
 * functions, and their heights first size their own columns within the width they are given.
 */
#include "paint/tracks.h"

#include <algorithm>
#include <cmath>

namespace glimmer::paint {

namespace {

// Folding keeps the largest of each field; a NaN candidate leaves the running value.
struct Fold {
    // The two fields are folded separately, so cells demanding {30, 0} and {0, 1} make a track of
    // {30, 1}, which holds 30 and also stretches.
    double min = 0.0;
    double weight = 0.0;
    void add(const Demand& d) {
        if (d.min > min)
            min = d.min;
        if (d.weight > weight)
            weight = d.weight;
    }
    // A track that demands nothing at all still stretches.
    Demand done() const { return min == 0.0 && weight == 0.0 ? Demand{0.0, 1.0} : Demand{min, weight}; }
};

Demand width_of(const WinScene& s, double scale);
Demand height_of(const WinScene& s, double w, Canvas& canvas);

// A nested block's width demand: its columns, gaps and pads; nothing without columns.
Demand nested_width(const WinScene::Block& b, double s) {
    std::vector<Demand> cols = column_demands(b.rows, s);
    if (cols.empty())
        return {0.0, 0.0};
    // A gap lies between columns, not after the last: with three columns, pad 4, gap 2 and scale 2
    // this is 2 * (8 + 4) = 24. The return above keeps size() - 1 from wrapping on an empty block.
    double min = s * (2.0 * b.pad + b.gap * static_cast<double>(cols.size() - 1));
    double weight = 0.0;
    for (const Demand& d : cols) {
        min += d.min;
        // The largest weight, not the sum, so a block of three stretching columns pulls on its
        // parent's space no harder than one such column.
        weight = std::max(weight, d.weight);
    }
    return {min, weight};
}

// A nested block's height demand in a column of width w: its own columns sized in w, then
// its rows against those widths.
Demand nested_height(const WinScene::Block& b, double w, Canvas& canvas) {
    double s = canvas.scale;
    std::vector<Demand> cols = column_demands(b.rows, s);
    if (cols.empty())
        return {0.0, 0.0};
    // Takes off the same pads and gaps that nested_width added, so a block given exactly its
    // minimum width has no free space left to share among its columns.
    std::vector<double> widths = track_sizes(cols, w - 2.0 * b.pad * s, b.gap * s);
    std::vector<Demand> rows = row_demands(b.rows, widths, canvas);
    double min = s * (2.0 * b.pad + b.gap * static_cast<double>(rows.size()) - b.gap);
    double weight = 0.0;
    for (const Demand& d : rows) {
        min += d.min;
        weight = std::max(weight, d.weight);
    }
    return {min, weight};
}

Demand width_of(const WinScene& scene, double s) {
    return std::visit(
        [&](const auto& x) -> Demand {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, WinScene::Canvas1D>) {
                // The thickness is fixed across the strip and the other direction stretches;
                // height_of mirrors this.
                if (x.vertical)
                    return {x.thickness * s, 0.0};
                return {0.0, 1.0};
            } else if constexpr (std::is_same_v<T, WinScene::Block>) {
                // A set width replaces whatever the contents would ask for and keeps the block
                // from stretching.
                if (x.width)
                    return {*x.width * s, 0.0};
                return nested_width(x, s);
            } else {
                return {0.0, 1.0}; // text, 2D and 3D canvases
            }
        },
        scene.v);
}

Demand height_of(const WinScene& scene, double w, Canvas& canvas) {
    double s = canvas.scale;
    return std::visit(
        [&](const auto& x) -> Demand {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, WinScene::Text>) {
                const std::string line = x.shown();
                // Empty text is measured as an ellipsis, so the row gets its height from a real
                // line.
                std::string_view shown = line.empty() ? std::string_view("…") : std::string_view(line);
                // max(w, 1) with NaN taken as 1.
                float wrap = static_cast<float>(w >= 1.0 ? w : 1.0);
                TextLayout l = canvas.layout(shown, wrap, TEXT_SIZE);
                double height = l.height();
                // A mark that fits beside the last line adds no height; one placed below extends
                // the cell to the mark's bottom edge.
                if (x.running)
                    if (RunningMark m = running_mark(canvas, l, w); m.below)
                        height = m.y + m.layout.height();
                // Failed text also takes a share of spare height, while other text keeps to its
                // measured height.
                return {height, x.failed() ? 1.0 : 0.0};
            } else if constexpr (std::is_same_v<T, WinScene::Canvas1D>) {
                if (x.vertical)
                    return {0.0, 1.0};
                return {x.thickness * s, 0.0};
            } else if constexpr (std::is_same_v<T, WinScene::Block>) {
                if (x.height)
                    return {*x.height * s, 0.0};
                return nested_height(x, w, canvas);
            } else {
                return {0.0, 1.0}; // 2D and 3D canvases
            }
        },
        scene.v);
}

} // namespace

RunningMark running_mark(Canvas& canvas, const TextLayout& text, double width) {
    const double s = canvas.scale;
    RunningMark m;
    // Wrapped at the cell's width, max(w, 1) with NaN taken as 1, as its text is.
    m.layout = canvas.layout("… running", static_cast<float>(width >= 1.0 ? width : 1.0), SMALL_SIZE);
    const double gap = 0.5 * SMALL_SIZE * s;
    // A mark that itself wraps in this width cannot sit beside the text, so it goes below.
    if (!text.lines().empty() && m.layout.lines().size() == 1) {
        const auto& last = text.lines().back();
        // With a last line of 80, a gap of 6 and a mark of 50, the cell must be at least 136 wide.
        if (last.width + gap + m.layout.width() <= width) {
            m.x = last.width + gap;
            // Lines up the two baselines rather than the tops, since the mark is laid out at its
            // own size: baselines at 40 and 10 put the mark's top at 30.
            m.y = last.baseline - m.layout.lines().front().baseline;
            return m;
        }
    }
    m.y = text.height();
    m.below = true;
    return m;
}

Demand Demand::of_track(const Rows& rows, size_t j, double scale) {
    Fold f;
    for (const auto& row : rows) {
        // Rows may differ in length; a short row has no say in the columns past its end.
        if (j < row.size())
            f.add(width_of(row[j], scale));
    }
    return f.done();
}

Demand Demand::of_track(std::span<const WinScene> row, std::span<const double> widths, Canvas& canvas) {
    Fold f;
    for (size_t c = 0; c < row.size(); ++c) {
        // A cell beyond the widths given has no column to measure against: it is measured
        // in the narrowest room.
        double w = c < widths.size() ? widths[c] : 0.0;
        f.add(height_of(row[c], w, canvas));
    }
    return f.done();
}

std::vector<Demand> column_demands(const Rows& rows, double scale) {
    size_t n = 0;
    for (const auto& row : rows)
        n = std::max(n, row.size());
    std::vector<Demand> out;
    out.reserve(n);
    for (size_t j = 0; j < n; ++j)
        out.push_back(Demand::of_track(rows, j, scale));
    return out;
}

std::vector<Demand> row_demands(const Rows& rows, std::span<const double> widths, Canvas& canvas) {
    std::vector<Demand> out;
    out.reserve(rows.size());
    for (const auto& row : rows)
        out.push_back(Demand::of_track(row, widths, canvas));
    return out;
}

// Gives each track its minimum plus a share of the free space by weight. For demands {20, 0}, {0,
// 1}, {10, 3} in 150 with gap 10, the free space is 150 - 20 - 30 = 100 and the sizes are 20, 25
// and 85.
std::vector<double> track_sizes(std::span<const Demand> demands, double available, double gap) {
    std::vector<double> out;
    if (demands.empty())
        return out;
    double sum_min = 0.0, sum_w = 0.0;
    for (const Demand& d : demands) {
        sum_min += d.min;
        sum_w += d.weight;
    }
    double n = static_cast<double>(demands.size());
    double free = available - gap * (n - 1.0) - sum_min;
    // When the minimums do not fit, nothing is shrunk: the tracks keep their minimums and run past
    // the available size.
    free = std::isnan(free) ? 0.0 : std::max(0.0, free);
    out.reserve(demands.size());
    for (const Demand& d : demands) {
        // The weight test also avoids dividing by zero when no track stretches; the free space is
        // then left unused.
        double share = d.weight > 0.0 ? d.weight / sum_w * free : 0.0;
        double size = d.min + share;
        // Every track gets at least 1, so the sizes can add up to slightly more than the space
        // available.
        out.push_back(std::isnan(size) ? 1.0 : std::max(1.0, size));
    }
    return out;
}

} // namespace glimmer::paint
