/*
 * Walks a scene tree depth first and appends drawing commands to the canvas's vector scene, with
 * text and blocks handled directly and canvases going through a step that may reuse the commands
 * of a kept frame. Blocks lay out their children and recurse through `node`, narrowing `clip` on
 * the way down and restoring it afterwards. `attach` numbers hosts and controls in walk order, and
 * the reuse of kept canvases compares those numbers, so the order of `attach` calls is part of the
 * result. The 1D canvas maps values to pixels along one axis and draws marks, spans and labels
 * across it.
 */
#include "paint/painter.h"

// Sections: rectangles; dispatch; kept canvases; text scenes; block scenes; controls; the shared canvas
// steps; line caps; the 1D canvas. The 2D canvas is in canvas2d.cpp, the 3D one in
// canvas3d.cpp.

#include <algorithm>
#include <cmath>
#include <numbers>

#include "paint/columns.h"
#include "paint/tracks.h"

namespace glimmer::paint {

namespace {

float wrap_width(double w) {
    return static_cast<float>(w >= 1.0 ? w : 1.0); // max(w, 1), NaN taken as 1
}

} // namespace

// ---- rectangles

Rect Rect::intersect(const Rect& o) const {
    Rect r{std::max(x0, o.x0), std::max(y0, o.y0), std::min(x1, o.x1), std::min(y1, o.y1)};
    // Rectangles that miss each other give an empty one, not a negative one: x 0 to 10 cut with 20
    // to 30 gives x0 = 20 and x1 = 10, and x1 is raised to 20.
    r.x1 = std::max(r.x1, r.x0);
    r.y1 = std::max(r.y1, r.y0);
    return r;
}

// ---- dispatch

void Painter::node(const WinScene& scene, const Rect& r) {
    double s = canvas.scale;
    // Negated so that a NaN side paints nothing too.
    if (!(r.width() >= 8.0 * s) || !(r.height() >= 8.0 * s))
        return;
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            // A canvas is handed on as the whole `WinScene`, not as the alternative found here,
            // because its mark stores the scene and compares it with the next frame's.
            if constexpr (std::is_same_v<T, WinScene::Text>)
                text(x, r);
            else if constexpr (std::is_same_v<T, WinScene::Block>)
                block(x, r);
            else
                canvas_of(scene, r);
        },
        scene.v);
}

void Painter::paint_canvas(const WinScene& scene, const Rect& r) {
    if (const auto* c1 = std::get_if<WinScene::Canvas1D>(&scene.v))
        canvas1d(*c1, r);
    else if (const auto* c2 = std::get_if<WinScene::Canvas2D>(&scene.v))
        canvas2d(*c2, r);
    else if (const auto* c3 = std::get_if<WinScene::Canvas3D>(&scene.v))
        canvas3d(*c3, r);
}

// ---- kept canvases

void Painter::canvas_of(const WinScene& scene, const Rect& r) {
    if (!marks)
        return paint_canvas(scene, r);
    // Canvases are matched between frames by their place in paint order: the i-th one here is
    // compared only with the i-th mark of the kept frame.
    const size_t i = marks->size();
    CanvasMark m;
    // The state is recorded before painting, because painting moves it on: `attach` advances
    // `next_host` and lengthens `ctrls`, and the drawing adds commands.
    m.scene = scene;
    m.rect = r;
    m.clip = clip;
    m.host = next_host;
    m.ctrl_count = ctrls.size();
    m.begin = canvas.scene.commands().size();
    // The same canvas painted with the same palette, scale, frame size and numbering
    // paints the same commands and attaches the same controls.
    const CanvasMark* was = nullptr;
    if (kept && kept->valid && i < kept->canvases.size() && kept->scale == canvas.scale &&
        kept->chrome == chrome && kept->frame_size == frame_size && switches.dense_paths &&
        switches.join_gaps)
        was = &kept->canvases[i];
    // The scene comparison stands last, so it runs only once the rectangle, clip and counters
    // agree.
    if (was && was->keepable && was->rect == m.rect && was->clip == m.clip && was->host == m.host &&
        was->ctrl_count == m.ctrl_count && was->scene == m.scene) {
        // The old range `begin` to `end` counts commands in the kept scene; this canvas's own
        // range starts at `m.begin`, which may differ.
        canvas.scene.take(kept->scene, was->begin, was->end);
        ctrls.insert(ctrls.end(), was->ctrls.begin(), was->ctrls.end());
        // The host counter jumps to where painting would have left it. Otherwise later canvases
        // would get other host numbers than in the kept frame and fail their own comparison.
        next_host = was->next_host;
        m.ctrls = was->ctrls;
        m.reach = was->reach;
        m.keepable = true;
        m.kept = i;
    } else {
        const size_t meshes_before = meshes.size();
        paint_canvas(scene, r);
        m.ctrls.assign(ctrls.begin() + static_cast<std::ptrdiff_t>(m.ctrl_count), ctrls.end());
        // A canvas that added mesh groups cannot be kept: the branch above brings back commands
        // and controls, but no mesh groups.
        m.keepable = meshes.size() == meshes_before;
        std::span<const vector::Command> cmds = canvas.scene.commands();
        for (size_t k = m.begin; k < cmds.size(); ++k) {
            // One clip command is enough to have the canvas painted anew next time. The loop still
            // runs on, since `reach` must cover every command either way.
            if (std::holds_alternative<vector::PushClip>(cmds[k]) ||
                std::holds_alternative<vector::PopClip>(cmds[k]))
                m.keepable = false;
            m.reach = m.reach.hull(vector::reach(cmds[k]));
        }
    }
    // Read after both branches, so the range is right whether the commands were moved over or
    // painted.
    m.end = canvas.scene.commands().size();
    m.next_host = next_host;
    marks->push_back(std::move(m));
}

// ---- text scenes

void Painter::text(const WinScene::Text& t, const Rect& r) {
    const std::string line = t.shown();
    // `shown` may point into `line`, which therefore has to live until the layout is made. An
    // empty text shows an ellipsis in its place.
    std::string_view shown = line.empty() ? std::string_view("…") : std::string_view(line);
    PaintColor color = t.failed() ? chrome.err : chrome.fg;
    TextLayout l = canvas.layout(shown, wrap_width(r.width()), TEXT_SIZE);
    Canvas::encode(canvas.scene, l, color, r.x0, r.y0);
    attach(t.controls, r, HostFrame{});
    if (t.running) {
        // The mark is placed from the finished layout of the text, and its offsets count from the
        // same corner the text was drawn at.
        RunningMark m = running_mark(canvas, l, r.width());
        Canvas::encode(canvas.scene, m.layout, chrome.fg61, r.x0 + m.x, r.y0 + m.y);
    }
}

// ---- block scenes

void Painter::block(const WinScene::Block& b, const Rect& r) {
    double s = canvas.scale;
    vector::Path ring = vector::Path::rect(r.x0, r.y0, r.x1, r.y1);
    if (auto fill = b.color ? item_color(*b.color) : std::nullopt)
        canvas.scene.fill(vector::FillRule::NonZero, vector::Affine::identity(), *fill, ring);
    // The block takes its host number before its children take theirs.
    attach(b.controls, r, HostFrame{});

    // Two clips are kept in step: `clip` cuts the control rectangles in `attach`, while the
    // scene's clip layer cuts the drawing. Both must be undone before returning, or the siblings
    // painted next would be cut to this block.
    std::optional<Rect> outer = clip;
    clip = outer ? r.intersect(*outer) : r;
    canvas.scene.push_clip(vector::Affine::identity(), ring);

    Rect inner{r.x0 + b.pad * s, r.y0 + b.pad * s, r.x1 - b.pad * s, r.y1 - b.pad * s};
    // Padding of half a side or more leaves no room inside. The children are then skipped, but the
    // fill and the border are still painted.
    if (inner.width() > 0.0 && inner.height() > 0.0) {
        std::vector<Demand> cols = column_demands(b.rows, s);
        if (!cols.empty()) {
            double gap = b.gap * s;
            // Widths are settled before the rows are measured, because `row_demands` needs the
            // width of each column to work out heights.
            std::vector<double> widths = track_sizes(cols, inner.width(), gap);
            std::vector<Demand> rows = row_demands(b.rows, widths, canvas);
            std::vector<double> heights = track_sizes(rows, inner.height(), gap);
            double y = inner.y0;
            for (size_t ri = 0; ri < b.rows.size() && ri < heights.size(); ++ri) {
                double x = inner.x0;
                // Rows may differ in length, so the loop stops at the shorter of cells and widths.
                // Widths of 100 and 50 with a gap of 10 put cells at 0 to 100 and 110 to 160 from
                // the inner edge.
                for (size_t c = 0; c < b.rows[ri].size() && c < widths.size(); ++c) {
                    node(b.rows[ri][c], Rect{x, y, x + widths[c], y + heights[ri]});
                    x += widths[c] + gap;
                }
                y += heights[ri] + gap;
            }
        }
    }

    canvas.scene.pop_clip();
    // The border comes after the clip is popped, so this block's layer cannot cut any part of the
    // line outside the ring, and after the children, so it lies over them.
    clip = outer;
    if (auto line = b.border ? item_color(*b.border) : std::nullopt)
        canvas.stroke(*line, ring, 1.0 * s);
}

// ---- controls

void Painter::attach(const std::vector<ControlVal>& controls, const Rect& rect, const HostFrame& frame) {
    size_t h = next_host++;
    // The negated tests below also turn away a NaN side.
    Rect r = clip ? rect.intersect(*clip) : rect;
    if (controls.empty() || !(r.width() > 0.0) || !(r.height() > 0.0))
        return;
    // Each control's number is its index in `ctrls`. That is why a kept canvas may hand its
    // controls over only when the list has the same length as it had then.
    for (const ControlVal& c : controls)
        ctrls.push_back(CtrlRect{frame, c, ctrls.size(), h, r});
}

// ---- the shared canvas steps

void Painter::problems(const std::vector<std::string>& problems, const Rect& r) {
    double s = canvas.scale;
    for (size_t k = 0; k < problems.size(); ++k) {
        TextLayout l = canvas.layout("× " + problems[k], wrap_width(r.width()), SMALL_SIZE);
        Canvas::encode(canvas.scene, l, chrome.err, r.x0, r.y0 + static_cast<double>(k) * SMALL_LINE * s);
    }
}

void Painter::running_line(const Rect& r) {
    TextLayout l = canvas.layout("… running", wrap_width(r.width()), SMALL_SIZE);
    Canvas::encode(canvas.scene, l, chrome.fg61, r.x0, r.y1 - SMALL_LINE * canvas.scale);
}

// ---- line caps

void Painter::cap(vector::Scene& scene, Cap kind, PaintColor color, double x, double y, double ux, double uy,
                  double w) {
    if (kind == Cap::Flat || !(w > 0.0))
        return;
    // The normal is the direction turned a quarter: pointing right (1, 0) gives (0, 1), which is
    // down on the screen.
    const double nx = -uy, ny = ux;
    auto poly = [&](std::initializer_list<vector::Point> pts) {
        vector::Path p;
        bool first = true;
        for (vector::Point q : pts) {
            if (first)
                p.move_to(q.x, q.y);
            else
                p.line_to(q.x, q.y);
            first = false;
        }
        p.close();
        scene.fill(vector::FillRule::NonZero, vector::Affine::identity(), color, std::move(p));
    };
    auto disc = [&](double radius) {
        scene.fill(vector::FillRule::NonZero, vector::Affine::identity(), color,
                   vector::Path::ellipse(x, y, radius, radius));
    };
    const double h = w / 2.0;
    switch (kind) {
    case Cap::Flat:
        return;
    case Cap::Round:
        disc(h);
        return;
    case Cap::Square:
        // Extends the line by half its width. At (10, 10) pointing right with w = 4 the corners
        // are (10, 8), (12, 8), (12, 12) and (10, 12).
        poly({{x - h * nx, y - h * ny},
              {x + h * ux - h * nx, y + h * uy - h * ny},
              {x + h * ux + h * nx, y + h * uy + h * ny},
              {x + h * nx, y + h * ny}});
        return;
    case Cap::Arrow: {
        // The base sits on the line's end and the tip three widths beyond it. With the same
        // numbers the tip is (22, 10) and the base runs from (10, 5) to (10, 15).
        double bx = 1.25 * w * uy, by = -1.25 * w * ux;
        poly({{x + 3.0 * w * ux, y + 3.0 * w * uy}, {x + bx, y + by}, {x - bx, y - by}});
        return;
    }
    case Cap::Dot:
        disc(1.5 * w);
        return;
    case Cap::Bar:
        // A bar across the line, centred on its end, one width thick and three long: with the same
        // numbers it covers (8, 4) to (12, 16).
        poly({{x - h * ux - 1.5 * w * nx, y - h * uy - 1.5 * w * ny},
              {x + h * ux - 1.5 * w * nx, y + h * uy - 1.5 * w * ny},
              {x + h * ux + 1.5 * w * nx, y + h * uy + 1.5 * w * ny},
              {x - h * ux + 1.5 * w * nx, y - h * uy + 1.5 * w * ny}});
        return;
    }
}

// ---- the 1D canvas

void Painter::canvas1d(const WinScene::Canvas1D& c, const Rect& r) {
    problems(c.problems, r);
    if (c.frame) {
        const double s = canvas.scale;
        const bool vertical = c.vertical;
        const auto [lo, hi] = *c.frame;
        HostFrame host;
        // A vertical axis starts at the bottom edge and ends at the top, so that larger values lie
        // higher although y grows downwards.
        HostAxis axis{
            lo, hi, vertical ? r.y1 : r.x0, vertical ? r.y0 : r.x1, c.log, vertical ? Dir::Y : Dir::X};
        (vertical ? host.y : host.x) = axis;
        // Done before the span is tested, so the controls are there even when the range cannot be
        // drawn on.
        attach(c.controls, r, host);

        const double L = cols::T(lo, c.log), H = cols::T(hi, c.log), span = H - L;
        // `pixel` divides by the span, so a zero or non-finite one draws no elements. A negative
        // span passes and simply reverses the axis.
        if (std::isfinite(span) && span != 0.0) {
            const double a0 = vertical ? r.y1 : r.x0, a1 = vertical ? r.y0 : r.x1;
            const double b0 = vertical ? r.y0 : r.x0, b1 = vertical ? r.y1 : r.x1; // the band's extent
            const double c0 = vertical ? r.x0 : r.y0, c1 = vertical ? r.x1 : r.y1;
            const double mid = (c0 + c1) / 2.0, thick = c1 - c0;
            // Interpolates between the transformed ends. On a vertical band with y from 0 to 200
            // and transformed ends 0 and 10, a transformed 2.5 lands at 200 + 0.25 × (0 − 200) =
            // 150.
            auto pixel = [&](double v) { return a0 + (cols::T(v, c.log) - L) / span * (a1 - a0); };
            auto inside = [&](double p) { return p >= b0 && p <= b1; };
            // A point at p along the band and offset q across it, in screen coordinates.
            auto place = [&](double p, double q) {
                return vertical ? vector::Point{q, p} : vector::Point{p, q};
            };

            for (const ElemVal& e : c.elements) {
                if (const auto* m = std::get_if<ElemVal::Marks>(&e.v)) {
                    // `across` holds pairs of start and end; halving drops an odd last number.
                    // With no pair the loop must not run, because `i % pairs` would divide by
                    // zero.
                    const size_t pairs = cols::length(m->across) / 2;
                    for (size_t i = 0; i < cols::length(m->at) && pairs > 0; ++i) {
                        double v = m->at->data[i];
                        if (!cols::usable(v, c.log))
                            continue;
                        double p = pixel(v);
                        if (!inside(p))
                            continue;
                        // The pairs repeat over the marks: with two pairs, mark 5 takes pair 1,
                        // the numbers at 2 and 3.
                        size_t j = i % pairs;
                        double f0 = m->across->data[2 * j], f1 = m->across->data[2 * j + 1];
                        double theta = cols::number(m->angle, i), width = cols::number(m->width, i);
                        if (!std::isfinite(f0) || !std::isfinite(f1) || !std::isfinite(theta) ||
                            !std::isfinite(width))
                            continue;
                        double w = std::max(width * s, 0.0);
                        double rad = theta * std::numbers::pi / 180.0;
                        // At angle 0 a mark runs straight across the band: rightwards on a
                        // vertical one, upwards on a horizontal one. Growing angles turn it
                        // counter-clockwise, so 90 points up or left.
                        double ux = vertical ? std::cos(rad) : -std::sin(rad);
                        double uy = vertical ? -std::sin(rad) : -std::cos(rad);
                        vector::Point b = place(p, mid);
                        // The ends are fractions of the band's thickness measured from its middle.
                        // With a thickness of 40, −0.5 and 0.5 lie 20 pixels to either side.
                        vector::Point S{b.x + f0 * thick * ux, b.y + f0 * thick * uy};
                        vector::Point E{b.x + f1 * thick * ux, b.y + f1 * thick * uy};
                        const std::optional<PaintColor> color = cols::color(m->color, i);
                        if (!color)
                            continue;
                        const PaintColor col = *color;
                        // A mark whose ends coincide strokes no line but still gets its caps, so a
                        // dot cap alone can show a point.
                        if (S != E && w > 0.0)
                            canvas.stroke_butt(col, {S, E}, w);
                        cap(canvas.scene, m->caps.first, col, S.x, S.y, -ux, -uy, w);
                        cap(canvas.scene, m->caps.second, col, E.x, E.y, ux, uy, w);
                    }
                } else if (const auto* sp = std::get_if<ElemVal::Span>(&e.v)) {
                    const auto color = item_color(sp->color);
                    if (!color || !cols::usable(sp->lo, c.log) || !cols::usable(sp->hi, c.log))
                        continue;
                    double pa = pixel(sp->lo), pb = pixel(sp->hi);
                    // The ends are sorted first, since they may come in either order, then cut to
                    // the band. On a band of 0 to 200, pixels 150 to 260 become 150 to 200, while
                    // 220 to 260 give 220 and 200 and are skipped below.
                    double sa = std::max(std::min(pa, pb), b0), sb = std::min(std::max(pa, pb), b1);
                    if (!(sb >= sa))
                        continue;
                    // The sign differs because positive fractions mean right on a vertical band
                    // but up on a horizontal one, as with marks at angle 0.
                    double q0 = vertical ? mid + sp->c0 * thick : mid - sp->c0 * thick;
                    double q1 = vertical ? mid + sp->c1 * thick : mid - sp->c1 * thick;
                    vector::Point p0 = place(sa, std::min(q0, q1)), p1 = place(sb, std::max(q0, q1));
                    canvas.scene.fill(vector::FillRule::NonZero, vector::Affine::identity(),
                                      *color, vector::Path::rect(p0.x, p0.y, p1.x, p1.y));
                } else if (const auto* lb = std::get_if<ElemVal::Labels>(&e.v)) {
                    // Positions without a string, and strings without a position, are left out;
                    // with no string list nothing is drawn.
                    size_t n = std::min(cols::length(lb->at), lb->strings ? lb->strings->size() : size_t{0});
                    for (size_t i = 0; i < n; ++i) {
                        double v = lb->at->data[i];
                        if (!cols::usable(v, c.log))
                            continue;
                        double p = pixel(v);
                        const auto color = cols::color(lb->color, i);
                        if (!inside(p) || !color)
                            continue;
                        vector::Point at = vertical ? vector::Point{mid + lb->c * thick, p}
                                                    : vector::Point{p, mid - lb->c * thick};
                        canvas.run((*lb->strings)[i], *color, SMALL_SIZE, at.x, at.y,
                                   lb->anchor.ax, lb->anchor.ay);
                    }
                }
            }
        }
    }
    // Drawn last so that it lies over the elements, and also when the canvas has no frame.
    if (c.running)
        running_line(r);
}

} // namespace glimmer::paint
