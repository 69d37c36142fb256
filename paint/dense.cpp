#include "paint/dense.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <vector>

namespace glimmer::paint {

namespace {
std::atomic<uint64_t> JOINED_GAPS{0};
} // namespace

ColumnReducer::~ColumnReducer() {
    if (merged_ > 0)
        JOINED_GAPS.fetch_add(merged_, std::memory_order_relaxed);
}

uint64_t joined_gaps() {
    return JOINED_GAPS.load(std::memory_order_relaxed);
}

void ColumnReducer::flush() {
    if (!open_)
        return;
    open_ = false;
    // Only the slice's first run can go on from the slice before: the others start at moves.
    if (runs_.empty()) {
        emit(run_, true);
        return;
    }
    runs_.push_back(run_);
    if (!merge_) {
        for (size_t i = 0; i < runs_.size(); ++i)
            emit(runs_[i], i == 0);
        runs_.clear();
        return;
    }
    // Bands: the runs by their lowest points, each joining the band below while it reaches
    // into that band's extent.
    order_.resize(runs_.size());
    for (size_t i = 0; i < order_.size(); ++i)
        order_[i] = i;
    std::sort(order_.begin(), order_.end(),
              [&](size_t a, size_t b) { return runs_[a].min.p.y < runs_[b].min.p.y; });
    bands_.clear();
    for (size_t i : order_) {
        const Run& r = runs_[i];
        if (bands_.empty() || r.min.p.y > bands_.back().max.p.y) {
            bands_.push_back(r);
            continue;
        }
        Run& b = bands_.back();
        ++merged_;
        if (r.first.n < b.first.n) {
            b.first = r.first;
            b.entered = r.entered;
        }
        if (r.last.n > b.last.n)
            b.last = r.last;
        if (r.max.p.y > b.max.p.y)
            b.max = r.max;
    }
    // In the order they start, but the band that holds the slice's last point drawn last:
    // the next slice goes on from that point.
    std::sort(bands_.begin(), bands_.end(), [](const Run& a, const Run& b) { return a.first.n < b.first.n; });
    auto latest = std::max_element(bands_.begin(), bands_.end(),
                                   [](const Run& a, const Run& b) { return a.last.n < b.last.n; });
    std::rotate(latest, latest + 1, bands_.end());
    for (size_t i = 0; i < bands_.size(); ++i)
        emit(bands_[i], i == 0);
    runs_.clear();
}

void ColumnReducer::emit(const Run& r, bool at_end) {
    std::array<Kept, 4> kept{r.first, r.min, r.max, r.last};
    std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.n < b.n; });
    // A run that goes on from the path's end when the path ends elsewhere by now: the point it
    // goes on from starts it again.
    if (r.entered && !at_end)
        out_.move_to(from_.x, from_.y);
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i > 0 && kept[i].n == kept[i - 1].n)
            continue;
        if (i == 0 && !r.entered)
            out_.move_to(kept[i].p.x, kept[i].p.y);
        else
            out_.line_to(kept[i].p.x, kept[i].p.y);
    }
}

void stroke_in_pieces(vector::Scene& scene, const vector::StrokeStyle& style, vector::PaintColor color,
                      const vector::Path& path) {
    using Verb = vector::Path::Verb;
    auto verbs = path.verbs();
    auto points = path.points();
    bool simple =
        std::all_of(verbs.begin(), verbs.end(), [](Verb v) { return v == Verb::Move || v == Verb::Line; });
    if (!simple || points.size() <= PIECE_POINTS) {
        scene.stroke(style, vector::Affine::identity(), color, path);
        return;
    }
    double x_lo = INFINITY, x_hi = -INFINITY, y_lo = INFINITY, y_hi = -INFINITY;
    for (vector::Point p : points) {
        x_lo = std::min(x_lo, p.x);
        x_hi = std::max(x_hi, p.x);
        y_lo = std::min(y_lo, p.y);
        y_hi = std::max(y_hi, p.y);
    }
    // How far from a segment its stroke may change a pixel: half the width (round caps and
    // joins), and a pixel more for the anti-aliased edge.
    const double reach = std::max(style.width, 0.0) / 2.0 + 1.0;
    const double x0 = std::floor(x_lo - reach), x1 = std::ceil(x_hi + reach);
    const double y0 = std::floor(y_lo - reach), y1 = std::ceil(y_hi + reach);
    const double wanted = std::ceil(static_cast<double>(points.size()) / PIECE_POINTS);
    const double cols = std::ceil((x1 - x0) / wanted); // pixel columns a piece
    if (!(std::isfinite(x0) && std::isfinite(x1) && std::isfinite(y0) && std::isfinite(y1) && cols >= 1.0 &&
          (x1 - x0) / cols < 1e6)) {
        scene.stroke(style, vector::Affine::identity(), color, path);
        return;
    }
    const size_t n = static_cast<size_t>(std::ceil((x1 - x0) / cols));
    std::vector<vector::Path> pieces(n);
    // The segment each piece took last; none at first (SIZE_MAX, followed by no segment).
    std::vector<size_t> last(n, SIZE_MAX);
    // A path that runs back and forth across the plot would go into many pieces whole; one
    // that goes on across it repeats only the segments near the pieces' edges.
    const size_t budget = points.size() + points.size() / 2;
    size_t placed = 0;
    for (size_t i = 1; i < verbs.size(); ++i) {
        if (verbs[i] != Verb::Line)
            continue;
        const vector::Point a = points[i - 1], b = points[i];
        const double lo = std::min(a.x, b.x) - reach - x0, hi = std::max(a.x, b.x) + reach - x0;
        const size_t k1 = std::min(n - 1, static_cast<size_t>(std::max(0.0, std::floor(hi / cols))));
        const size_t k0 = std::min(k1, static_cast<size_t>(std::max(0.0, std::floor(lo / cols))));
        for (size_t k = k0; k <= k1; ++k) {
            if (last[k] + 1 != i)
                pieces[k].move_to(a.x, a.y);
            pieces[k].line_to(b.x, b.y);
            last[k] = i;
        }
        placed += k1 - k0 + 1;
        if (placed > budget) {
            scene.stroke(style, vector::Affine::identity(), color, path);
            return;
        }
    }
    for (size_t k = 0; k < n; ++k) {
        if (pieces[k].empty())
            continue;
        const double left = x0 + static_cast<double>(k) * cols;
        scene.push_clip(vector::Affine::identity(), vector::Path::rect(left, y0, left + cols, y1));
        scene.stroke(style, vector::Affine::identity(), color, std::move(pieces[k]));
        scene.pop_clip();
    }
}

} // namespace glimmer::paint
