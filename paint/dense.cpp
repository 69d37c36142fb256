#include "paint/dense.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>

namespace glimmer::paint {

namespace {
std::atomic<uint64_t> JOINED_GAPS{0};
} // namespace

ColumnReducer::~ColumnReducer() {
    if (joined_ > 0)
        JOINED_GAPS.fetch_add(joined_, std::memory_order_relaxed);
}

uint64_t joined_gaps() {
    return JOINED_GAPS.load(std::memory_order_relaxed);
}

void ColumnReducer::settle() {
    if (!holding_)
        return;
    holding_ = false;
    if (run_.min.p.y <= held_.max.p.y + join_ && run_.max.p.y >= held_.min.p.y - join_) {
        ++joined_;
        run_.move = held_.move;
        run_.first = held_.first;
        if (held_.min.p.y <= run_.min.p.y)
            run_.min = held_.min;
        if (held_.max.p.y >= run_.max.p.y)
            run_.max = held_.max;
        return;
    }
    emit(held_);
}

void ColumnReducer::flush() {
    if (!open_)
        return;
    open_ = false;
    settle();
    emit(run_);
}

void ColumnReducer::emit(const Run& r) {
    std::array<Kept, 4> kept{r.first, r.min, r.max, r.last};
    std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.n < b.n; });
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i > 0 && kept[i].n == kept[i - 1].n)
            continue;
        if (i == 0 && r.move)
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
    vector::Path piece;
    piece.reserve(PIECE_POINTS + 1);
    size_t held = 0;
    for (size_t i = 0; i < verbs.size(); ++i) {
        vector::Point p = points[i];
        if (verbs[i] == Verb::Move) {
            piece.move_to(p.x, p.y);
            held = 1;
            continue;
        }
        if (held >= PIECE_POINTS) {
            vector::Point from = points[i - 1];
            scene.stroke(style, vector::Affine::identity(), color, std::move(piece));
            piece = vector::Path();
            piece.reserve(PIECE_POINTS + 1);
            piece.move_to(from.x, from.y);
            held = 1;
        }
        piece.line_to(p.x, p.y);
        ++held;
    }
    if (!piece.empty())
        scene.stroke(style, vector::Affine::identity(), color, std::move(piece));
}

} // namespace glimmer::paint
