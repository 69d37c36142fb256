// The 2D canvas: data on an x and a y axis, either logarithmic, mapped onto a plot area,
// with lines, areas, point markers, segments, labels and meshes in list order. Lines and
// segments are clipped to the plot area analytically, areas by polygon clipping; points and
// labels are drawn or skipped by their anchor point. Meshes become draws of the canvas's
// `MeshGroup`, drawn by the mesh pass after the vector scene.
//
// Sections: axes and clipping; lines; areas; points; the canvas.

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "base/parallel.h"
#include "base/unset.h"
#include "paint/columns.h"
#include "paint/dense.h"
#include "paint/painter.h"

namespace glimmer::paint {

using vector::Point;

namespace {

constexpr float LABEL_SIZE = 11.0f;
// Runs of markers shorter than this are filled one by one: stamping pays only in numbers.
constexpr size_t STAMP_RUN = 16;
// Points a thread takes at a time while the markers are worked out, the threads at most, and
// the points an element needs before they are worked out on several threads at all.
constexpr size_t MARK_BLOCK = 16384;
constexpr size_t MARK_THREADS = 8;
constexpr size_t MARK_SPLIT_FROM = size_t(1) << 17;

// ---- axes and clipping

struct AxisMap {
    bool log = false;
    double L = 0.0, H = 0.0;   // T(lo), T(hi)
    double p0 = 0.0, p1 = 0.0; // the pixels of lo and hi
    double k = 0.0;            // pixels per unit of T (0 when H = L): the dense lines' shortcut

    static AxisMap make(bool log, double L, double H, double p0, double p1) {
        return {log, L, H, p0, p1, H == L ? 0.0 : (p1 - p0) / (H - L)};
    }
    double pixel(double v) const {
        double f = H == L ? 0.0 : (cols::T(v, log) - L) / (H - L);
        return p0 + f * (p1 - p0);
    }
};

struct Plot {
    Rect area;
    AxisMap x, y;

    // The pixel of a data point; none unless both coordinates are usable and both pixels finite.
    std::optional<Point> pixel(double xv, double yv) const {
        if (!cols::usable(xv, x.log) || !cols::usable(yv, y.log))
            return std::nullopt;
        Point p{x.pixel(xv), y.pixel(yv)};
        if (!std::isfinite(p.x) || !std::isfinite(p.y))
            return std::nullopt;
        return p;
    }
    bool holds(Point p) const { return p.x >= area.x0 && p.x <= area.x1 && p.y >= area.y0 && p.y <= area.y1; }
};

// Liang–Barsky: the part of a → b inside the rectangle, none when nothing is.
std::optional<std::pair<Point, Point>> clip_segment(Point a, Point b, const Rect& r) {
    // Both ends inside: the whole segment remains (most segments of a plot).
    if (a.x >= r.x0 && a.x <= r.x1 && a.y >= r.y0 && a.y <= r.y1 && b.x >= r.x0 && b.x <= r.x1 &&
        b.y >= r.y0 && b.y <= r.y1)
        return std::pair{a, b};
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double q[4] = {r.x0 - a.x, a.x - r.x1, r.y0 - a.y, a.y - r.y1};
    const double p[4] = {dx, -dx, dy, -dy};
    double t_in = 0.0, t_out = 1.0;
    for (int k = 0; k < 4; ++k) {
        if (p[k] == 0.0) {
            if (q[k] > 0.0)
                return std::nullopt;
            continue;
        }
        double t = q[k] / p[k];
        if (p[k] > 0.0)
            t_in = std::max(t_in, t);
        else
            t_out = std::min(t_out, t);
        if (t_in > t_out)
            return std::nullopt;
    }
    return std::pair{Point{a.x + t_in * dx, a.y + t_in * dy}, Point{a.x + t_out * dx, a.y + t_out * dy}};
}

// Sutherland–Hodgman against one half-plane: keeps the points for which `inside` holds and
// adds the crossing where an edge crosses the boundary.
template <typename Inside, typename Cross>
std::vector<Point> clip_half(const std::vector<Point>& in, Inside inside, Cross cross) {
    std::vector<Point> out;
    if (in.empty())
        return out;
    out.reserve(in.size() + 4);
    Point prev = in.back();
    bool prev_in = inside(prev);
    for (const Point& cur : in) {
        bool cur_in = inside(cur);
        if (cur_in != prev_in)
            out.push_back(cross(prev, cur));
        if (cur_in)
            out.push_back(cur);
        prev = cur;
        prev_in = cur_in;
    }
    return out;
}

Point cross_x(Point a, Point b, double x) {
    double t = (x - a.x) / (b.x - a.x);
    return {x, a.y + t * (b.y - a.y)};
}
Point cross_y(Point a, Point b, double y) {
    double t = (y - a.y) / (b.y - a.y);
    return {a.x + t * (b.x - a.x), y};
}

void stroke_round(vector::Scene& scene, PaintColor color, vector::Path path, double width) {
    vector::StrokeStyle style;
    style.width = width;
    style.join = vector::Join::Round;
    style.miter_limit = 4.0;
    style.cap = vector::Cap::Round;
    scene.stroke(std::move(style), vector::Affine::identity(), color, std::move(path));
}

// ---- lines

// Walks a line's points, clipping each segment to the plot area, and hands the pieces that
// remain to `sink` as moves and lines; `segment_done(j)` runs after every pair of
// consecutive usable points, j being the segment's colour and width index.
template <typename Sink, typename Done>
void walk_line(const ElemVal::Line& l, const Plot& plot, Sink& sink, Done segment_done) {
    const Numbers& ys = l.y->data;
    const Numbers* xs = l.x ? &(*l.x)->data : nullptr;
    const size_t n = l.step ? 2 * ys.size() : ys.size();
    bool have_prev = false, have_end = false;
    Point prev{}, end{};
    for (size_t i = 0; i < n; ++i) {
        size_t xi = l.step ? (i + 1) / 2 : i, yi = l.step ? i / 2 : i;
        double xv = xs ? (xi < xs->size() ? (*xs)[xi] : NAN) : static_cast<double>(xi);
        auto p = plot.pixel(xv, ys[yi]);
        if (!p) {
            have_prev = false;
            continue;
        }
        if (have_prev) {
            if (auto seg = clip_segment(prev, *p, plot.area)) {
                if (!(have_end && end == seg->first))
                    sink.move_to(seg->first);
                sink.line_to(seg->second);
                end = seg->second;
                have_end = true;
            }
            segment_done(l.step ? (i - 1) / 2 : i - 1, have_end);
        }
        prev = *p;
        have_prev = true;
    }
}

// As `walk_line` for a line without steps, for the reducer: the pixels are computed a block
// at a time in loops the compiler vectorises, and a segment whose ends are both inside the
// plot area goes to the sink without clipping. A value is usable exactly when its pixel is
// finite: a non-finite value, or one at or below 0 on a logarithmic axis, maps to a
// non-finite pixel, and so does a finite value whose pixel overflows.
void walk_dense(const ElemVal::Line& l, const Plot& plot, ColumnReducer& sink) {
    constexpr size_t BLOCK = 1024;
    const Numbers& ys = l.y->data;
    const Numbers* xs = l.x ? &(*l.x)->data : nullptr;
    const size_t n = ys.size();
    const Rect& r = plot.area;
    double px[BLOCK], py[BLOCK];
    bool have_prev = false, prev_in = false, have_end = false;
    Point prev{}, end{};
    for (size_t base = 0; base < n; base += BLOCK) {
        const size_t m = std::min(BLOCK, n - base);
        const AxisMap& ax = plot.x;
        const AxisMap& ay = plot.y;
        if (!xs) {
            for (size_t j = 0; j < m; ++j)
                px[j] = ax.pixel(static_cast<double>(base + j));
        } else if (ax.log) {
            for (size_t j = 0; j < m; ++j) {
                size_t i = base + j;
                px[j] = i < xs->size() ? ax.pixel((*xs)[i]) : NAN;
            }
        } else {
            const size_t avail = xs->size() > base ? std::min(m, xs->size() - base) : 0;
            const double* xv = xs->data() + base;
            for (size_t j = 0; j < avail; ++j)
                px[j] = ax.p0 + (xv[j] - ax.L) * ax.k;
            for (size_t j = avail; j < m; ++j)
                px[j] = NAN;
        }
        const double* yv = ys.data() + base;
        if (ay.log) {
            for (size_t j = 0; j < m; ++j)
                py[j] = ay.pixel(yv[j]);
        } else {
            for (size_t j = 0; j < m; ++j)
                py[j] = ay.p0 + (yv[j] - ay.L) * ay.k;
        }
        // A block wholly inside the plot area, continuing a line that is inside too: every
        // segment stays whole (a NaN pixel fails the comparisons).
        bool all_in = have_prev && prev_in;
        for (size_t j = 0; j < m; ++j)
            all_in &= (px[j] >= r.x0) & (px[j] <= r.x1) & (py[j] >= r.y0) & (py[j] <= r.y1);
        if (all_in) {
            if (!(have_end && end == prev))
                sink.move_to(prev);
            for (size_t j = 0; j < m; ++j)
                sink.line_to({px[j], py[j]});
            prev = end = {px[m - 1], py[m - 1]};
            have_end = true;
            continue;
        }
        for (size_t j = 0; j < m; ++j) {
            const Point p{px[j], py[j]};
            if (!std::isfinite(p.x) || !std::isfinite(p.y)) {
                have_prev = false;
                continue;
            }
            const bool in = p.x >= r.x0 && p.x <= r.x1 && p.y >= r.y0 && p.y <= r.y1;
            if (have_prev) {
                if (in && prev_in) {
                    if (!(have_end && end == prev))
                        sink.move_to(prev);
                    sink.line_to(p);
                    end = p;
                    have_end = true;
                } else if (auto seg = clip_segment(prev, p, r)) {
                    if (!(have_end && end == seg->first))
                        sink.move_to(seg->first);
                    sink.line_to(seg->second);
                    end = seg->second;
                    have_end = true;
                }
            }
            prev = p;
            prev_in = in;
            have_prev = true;
        }
    }
}

struct PathSink {
    vector::Path& path;
    void move_to(Point p) { path.move_to(p.x, p.y); }
    void line_to(Point p) { path.line_to(p.x, p.y); }
};

void paint_line(const ElemVal::Line& l, const Plot& plot, vector::Scene& scene, double s, bool fast,
                bool join_gaps) {
    if (!l.y)
        return;
    const bool uniform = cols::sites(l.color) <= 1 && cols::length(l.width) <= 1;
    vector::Path path;
    if (!uniform) {
        PathSink sink{path};
        walk_line(l, plot, sink, [&](size_t j, bool& have_end) {
            if (!path.empty()) {
                double w = cols::number(l.width, j) * s;
                auto color = cols::color(l.color, j);
                if (w > 0.0 && std::isfinite(w) && color)
                    stroke_round(scene, *color, std::move(path), w);
                path = vector::Path();
            }
            have_end = false; // a fresh path: the next piece starts with a move
        });
        return;
    }
    const double w = cols::number(l.width, 0) * s;
    const auto color = cols::color(l.color, 0);
    if (!(w > 0.0) || !std::isfinite(w) || !color)
        return;
    const size_t n = l.step ? 2 * l.y->data.size() : l.y->data.size();
    // Dense: more than two points per pixel column of the plot area.
    const bool dense = fast && static_cast<double>(n) > 2.0 * std::max(plot.area.width(), 1.0);
    if (dense) {
        // Half the width: a piece is joined only to a run whose stroke's band it reaches into,
        // so the column's band is the one the separate pieces cover.
        ColumnReducer reducer(path, join_gaps ? std::optional<double>(w / 2.0) : std::nullopt);
        if (l.step)
            walk_line(l, plot, reducer, [](size_t, bool&) {});
        else
            walk_dense(l, plot, reducer);
        reducer.finish();
    } else {
        path.reserve(n);
        PathSink sink{path};
        walk_line(l, plot, sink, [](size_t, bool&) {});
    }
    if (path.empty())
        return;
    vector::StrokeStyle style;
    style.width = w;
    style.join = vector::Join::Round;
    style.miter_limit = 4.0;
    style.cap = vector::Cap::Round;
    if (fast)
        stroke_in_pieces(scene, style, *color, path);
    else
        scene.stroke(std::move(style), vector::Affine::identity(), *color, std::move(path));
}

// ---- areas

void paint_area(const ElemVal::Area& a, const Plot& plot, vector::Scene& scene) {
    if (!a.y0)
        return;
    const size_t n0 = a.y0->data.size();
    const size_t quads = a.step ? n0 : (n0 >= 2 ? n0 - 1 : 0);
    const bool each = cols::sites(a.color) >= 2;
    std::vector<Point> first, second;
    auto flush = [&] {
        if (!first.empty()) {
            std::vector<Point> poly = std::move(first);
            poly.insert(poly.end(), second.rbegin(), second.rend());
            Painter::area(plot.area, a.color, scene, std::move(poly), 0);
        }
        first.clear();
        second.clear();
    };
    for (size_t j = 0; j < quads; ++j) {
        const size_t ja = j, jb = a.step ? j : j + 1; // the y entries of the quad's two sides
        double xa = cols::at(a.x, j), xb = cols::at(a.x, j + 1);
        auto p0a = plot.pixel(xa, cols::at(a.y0, ja)), p0b = plot.pixel(xb, cols::at(a.y0, jb));
        auto p1a = plot.pixel(xa, cols::at(a.y1, ja)), p1b = plot.pixel(xb, cols::at(a.y1, jb));
        if (!p0a || !p0b || !p1a || !p1b) {
            if (!each)
                flush();
            continue;
        }
        if (each) {
            Painter::area(plot.area, a.color, scene, {*p0a, *p0b, *p1b, *p1a}, j);
        } else {
            first.insert(first.end(), {*p0a, *p0b});
            second.insert(second.end(), {*p1a, *p1b});
        }
    }
    if (!each)
        flush();
}

// ---- points

// The marker's shape around the origin, and whether it is stroked (at size / 4, butt caps).
vector::Path marker_shape(Marker m, double r) {
    vector::Path p;
    switch (m) {
    case Marker::Circle:
        return vector::Path::ellipse(0, 0, r, r);
    case Marker::Square:
        return vector::Path::rect(-r, -r, r, r);
    case Marker::Diamond:
        p.move_to(0, -r);
        p.line_to(r, 0);
        p.line_to(0, r);
        p.line_to(-r, 0);
        p.close();
        return p;
    case Marker::Cross:
        p.move_to(-r, -r);
        p.line_to(r, r);
        p.move_to(-r, r);
        p.line_to(r, -r);
        return p;
    case Marker::Plus:
        p.move_to(-r, 0);
        p.line_to(r, 0);
        p.move_to(0, -r);
        p.line_to(0, r);
        return p;
    }
    return p;
}

bool stroked(Marker m) {
    return m == Marker::Cross || m == Marker::Plus;
}

vector::StrokeStyle butt(double width) {
    vector::StrokeStyle style;
    style.width = width;
    style.join = vector::Join::Round;
    style.miter_limit = 4.0;
    style.cap = vector::Cap::Butt;
    return style;
}

// One marker, drawn as its own fill or strokes.
void marker(vector::Scene& scene, Marker m, PaintColor color, Point c, double size) {
    const double r = size / 2.0;
    const auto id = vector::Affine::identity();
    switch (m) {
    case Marker::Circle:
        scene.fill(vector::FillRule::NonZero, id, color, vector::Path::ellipse(c.x, c.y, r, r));
        return;
    case Marker::Square:
        scene.fill(vector::FillRule::NonZero, id, color,
                   vector::Path::rect(c.x - r, c.y - r, c.x + r, c.y + r));
        return;
    case Marker::Diamond: {
        vector::Path p;
        p.move_to(c.x, c.y - r);
        p.line_to(c.x + r, c.y);
        p.line_to(c.x, c.y + r);
        p.line_to(c.x - r, c.y);
        p.close();
        scene.fill(vector::FillRule::NonZero, id, color, std::move(p));
        return;
    }
    case Marker::Cross:
        scene.stroke(butt(size / 4), id, color, vector::Path::line({c.x - r, c.y - r}, {c.x + r, c.y + r}));
        scene.stroke(butt(size / 4), id, color, vector::Path::line({c.x - r, c.y + r}, {c.x + r, c.y - r}));
        return;
    case Marker::Plus:
        scene.stroke(butt(size / 4), id, color, vector::Path::line({c.x - r, c.y}, {c.x + r, c.y}));
        scene.stroke(butt(size / 4), id, color, vector::Path::line({c.x, c.y - r}, {c.x, c.y + r}));
        return;
    }
}

// The markers of a points element that the fast path draws, in the points' order: each
// drawn point's pixel, size and colour. A scatter of a million points coloured one by one
// spent its frame here, so many points are worked out a block of points per thread: each
// block counts the points it draws, then writes them where the blocks before it leave off.
struct Marks {
    Unset<Point> at;
    Unset<double> sizes; // empty when every point has the size `one_size`
    Unset<PaintColor> colors;
    std::optional<double> one_size;
    double size(size_t i) const { return one_size ? *one_size : sizes[i]; }
};

Marks marks_of(const ElemVal::Points& pts, const Plot& plot, double s) {
    const size_t n = cols::length(pts.x);
    const bool one_color = cols::sites(pts.color) <= 1;
    const std::optional<PaintColor> color0 = cols::color(pts.color, 0);
    Marks m;
    if (one_color && !color0)
        return m;
    // Whether point i is drawn, and where and how large.
    auto drawn = [&](size_t i, Point& at, double& size) {
        size = cols::number(pts.size, i) * s;
        if (!(size > 0.0) || !std::isfinite(size))
            return false;
        if (!one_color && cols::missing(pts.color, i))
            return false;
        auto p = plot.pixel(pts.x->data[i], cols::at(pts.y, i));
        if (!p || !plot.holds(*p))
            return false;
        at = *p;
        return true;
    };
    // One size for all: the size is held once, and the markers make one run.
    if (cols::sites(pts.size) <= 1)
        m.one_size = cols::number(pts.size, 0) * s;
    const size_t threads = parallel::threads_here(MARK_THREADS);
    if (n < MARK_SPLIT_FROM || threads == 1) {
        // One pass: counting first would cost more than it saves.
        m.at.reserve(n);
        m.sizes.reserve(m.one_size ? 0 : n);
        m.colors.reserve(n);
        Point at;
        double size;
        for (size_t i = 0; i < n; ++i) {
            if (!drawn(i, at, size))
                continue;
            m.at.push_back(at);
            if (!m.one_size)
                m.sizes.push_back(size);
            m.colors.push_back(one_color ? *color0 : *cols::color(pts.color, i));
        }
        return m;
    }
    const size_t blocks = (n + MARK_BLOCK - 1) / MARK_BLOCK;
    std::vector<size_t> starts(blocks + 1, 0);
    parallel::on_threads(blocks, threads, [&](size_t b, size_t) {
        size_t k = 0;
        Point at;
        double size;
        for (size_t i = b * MARK_BLOCK; i < std::min(n, (b + 1) * MARK_BLOCK); ++i)
            k += drawn(i, at, size) ? 1 : 0;
        starts[b + 1] = k;
    });
    for (size_t b = 0; b < blocks; ++b)
        starts[b + 1] += starts[b];
    // Left unset: the loop below writes every entry, on several threads.
    m.at.resize(starts[blocks]);
    m.sizes.resize(m.one_size ? 0 : starts[blocks]);
    m.colors.resize(starts[blocks]);
    parallel::on_threads(blocks, threads, [&](size_t b, size_t) {
        size_t k = starts[b];
        double size;
        for (size_t i = b * MARK_BLOCK; i < std::min(n, (b + 1) * MARK_BLOCK); ++i) {
            if (!drawn(i, m.at[k], size))
                continue;
            if (!m.one_size)
                m.sizes[k] = size;
            m.colors[k] = one_color ? *color0 : *cols::color(pts.color, i);
            ++k;
        }
    });
    return m;
}

void paint_points(const ElemVal::Points& pts, const Plot& plot, vector::Scene& scene, double s, bool fast) {
    if (!fast) {
        const size_t n = cols::length(pts.x);
        const bool one_color = cols::sites(pts.color) <= 1;
        const std::optional<PaintColor> color0 = cols::color(pts.color, 0);
        for (size_t i = 0; i < n; ++i) {
            const double size = cols::number(pts.size, i) * s;
            if (!(size > 0.0) || !std::isfinite(size))
                continue;
            auto p = plot.pixel(pts.x->data[i], cols::at(pts.y, i));
            auto color = one_color ? color0 : cols::color(pts.color, i);
            if (!p || !plot.holds(*p) || !color)
                continue;
            marker(scene, pts.marker, *color, *p, size);
        }
        return;
    }
    // Runs of markers of one size are stamped, each with its colour when they differ.
    Marks m = marks_of(pts, plot, s);
    const size_t n = m.at.size();
    for (size_t begin = 0, end = 0; begin < n; begin = end) {
        end = m.one_size ? n : begin + 1;
        while (end < n && m.sizes[end] == m.sizes[begin])
            ++end;
        const double size = m.size(begin);
        if (end - begin < STAMP_RUN) {
            for (size_t i = begin; i < end; ++i)
                marker(scene, pts.marker, m.colors[i], m.at[i], size);
            continue;
        }
        const bool mixed = std::any_of(m.colors.begin() + static_cast<std::ptrdiff_t>(begin),
                                       m.colors.begin() + static_cast<std::ptrdiff_t>(end),
                                       [&](const PaintColor& c) { return !(c == m.colors[begin]); });
        vector::Stamps st;
        st.path = marker_shape(pts.marker, size / 2.0);
        if (stroked(pts.marker))
            st.stroke = butt(size / 4);
        st.color = m.colors[begin];
        const bool whole = begin == 0 && end == n;
        auto from = [&](auto& v) {
            return whole ? std::move(v)
                         : std::remove_reference_t<decltype(v)>(v.begin() + static_cast<std::ptrdiff_t>(begin),
                                                                v.begin() + static_cast<std::ptrdiff_t>(end));
        };
        st.at = from(m.at);
        if (mixed)
            st.colors = from(m.colors);
        scene.stamps(std::move(st));
    }
}

} // namespace

void Painter::area(const Rect& plot, const Column& color, vector::Scene& scene, std::vector<Point> polygon,
                   uint64_t index) {
    const auto fill = cols::color(color, index);
    if (!fill)
        return;
    polygon = clip_half(
        polygon, [&](Point p) { return p.x <= plot.x1; },
        [&](Point a, Point b) { return cross_x(a, b, plot.x1); });
    polygon = clip_half(
        polygon, [&](Point p) { return p.x >= plot.x0; },
        [&](Point a, Point b) { return cross_x(a, b, plot.x0); });
    polygon = clip_half(
        polygon, [&](Point p) { return p.y <= plot.y1; },
        [&](Point a, Point b) { return cross_y(a, b, plot.y1); });
    polygon = clip_half(
        polygon, [&](Point p) { return p.y >= plot.y0; },
        [&](Point a, Point b) { return cross_y(a, b, plot.y0); });
    if (polygon.size() < 3)
        return;
    vector::Path path;
    path.reserve(polygon.size() + 1);
    path.move_to(polygon[0].x, polygon[0].y);
    for (size_t i = 1; i < polygon.size(); ++i)
        path.line_to(polygon[i].x, polygon[i].y);
    path.close();
    scene.fill(vector::FillRule::NonZero, vector::Affine::identity(), *fill, std::move(path));
}

// ---- the canvas

void Painter::canvas2d(const WinScene::Canvas2D& c, const Rect& r) {
    problems(c.problems, r);
    if (c.x && c.y) {
        const double s = canvas.scale;
        const auto [xlo, xhi] = *c.x;
        const auto [ylo, yhi] = *c.y;
        const double Lx = cols::T(xlo, c.x_log), Hx = cols::T(xhi, c.x_log);
        const double Ly = cols::T(ylo, c.y_log), Hy = cols::T(yhi, c.y_log);

        Rect area = r;
        const double w = r.width(), h = r.height(), sx = Hx - Lx, sy = Hy - Ly;
        if (c.equal && w > 0.0 && h > 0.0 && sx > 0.0 && sy > 0.0) {
            const double k = std::min(w / sx, h / sy);
            const double cx = (r.x0 + r.x1) / 2.0, cy = (r.y0 + r.y1) / 2.0;
            area = {cx - sx * k / 2.0, cy - sy * k / 2.0, cx + sx * k / 2.0, cy + sy * k / 2.0};
        }
        HostFrame host;
        host.x = HostAxis{xlo, xhi, area.x0, area.x1, c.x_log, Dir::X};
        host.y = HostAxis{ylo, yhi, area.y1, area.y0, c.y_log, Dir::Y};
        attach(c.controls, area, host);

        Plot plot{area, AxisMap::make(c.x_log, Lx, Hx, area.x0, area.x1),
                  AxisMap::make(c.y_log, Ly, Hy, area.y1, area.y0)};

        // Mesh setup: the plot area in whole pixels and the plane-to-clip transform.
        size_t n_mesh = 0;
        for (const ElemVal& e : c.elements)
            n_mesh +=
                std::holds_alternative<ElemVal::Faces>(e.v) || std::holds_alternative<ElemVal::Edges>(e.v);
        mesh3d::Scissor scissor;
        std::array<float, 4> tf{}; // clip x = tf[0]·T(x) + tf[1], clip y = tf[2]·T(y) + tf[3]
        if (n_mesh > 0) {
            uint32_t X0 = whole_pixel(area.x0), Y0 = whole_pixel(area.y0);
            uint32_t X1 = whole_pixel(area.x1), Y1 = whole_pixel(area.y1);
            scissor = {X0, Y0, X1 > X0 ? X1 - X0 : 0, Y1 > Y0 ? Y1 - Y0 : 0};
            const double kx = Hx == Lx ? 0.0 : area.width() / (Hx - Lx);
            const double ky = Hy == Ly ? 0.0 : (area.y0 - area.y1) / (Hy - Ly);
            const double bx = area.x0 - kx * Lx, by = area.y1 - ky * Ly;
            const double W = frame_size[0], H = frame_size[1];
            tf = {static_cast<float>(2.0 * kx / W), static_cast<float>(2.0 * bx / W - 1.0),
                  static_cast<float>(-2.0 * ky / H), static_cast<float>(1.0 - 2.0 * by / H)};
        }
        mesh3d::MeshGroup group;

        for (const ElemVal& e : c.elements) {
            std::visit(
                [&](const auto& x) {
                    using T = std::decay_t<decltype(x)>;
                    if constexpr (std::is_same_v<T, ElemVal::Line>) {
                        paint_line(x, plot, canvas.scene, s, switches.dense_paths, switches.join_gaps);
                    } else if constexpr (std::is_same_v<T, ElemVal::Area>) {
                        paint_area(x, plot, canvas.scene);
                    } else if constexpr (std::is_same_v<T, ElemVal::Points>) {
                        paint_points(x, plot, canvas.scene, s, switches.dense_paths);
                    } else if constexpr (std::is_same_v<T, ElemVal::Segments>) {
                        for (size_t i = 0; i < cols::length(x.x0); ++i) {
                            const double width = cols::number(x.width, i) * s;
                            if (!(width > 0.0) || !std::isfinite(width))
                                continue;
                            auto a = plot.pixel(x.x0->data[i], cols::at(x.y0, i));
                            auto b = plot.pixel(cols::at(x.x1, i), cols::at(x.y1, i));
                            if (!a || !b)
                                continue;
                            auto color = cols::color(x.color, i);
                            if (!color)
                                continue;
                            if (auto seg = clip_segment(*a, *b, area))
                                canvas.stroke(*color, vector::Path::line(seg->first, seg->second), width);
                        }
                    } else if constexpr (std::is_same_v<T, ElemVal::Labels2D>) {
                        size_t n = std::min({cols::length(x.x), cols::length(x.y),
                                             x.strings ? x.strings->size() : size_t{0}});
                        for (size_t i = 0; i < n; ++i) {
                            auto p = plot.pixel(x.x->data[i], x.y->data[i]);
                            auto color = cols::color(x.color, i);
                            if (!p || !plot.holds(*p) || !color)
                                continue;
                            canvas.run((*x.strings)[i], *color, LABEL_SIZE, p->x, p->y, x.anchor.ax,
                                       x.anchor.ay);
                        }
                    } else if constexpr (std::is_same_v<T, ElemVal::Faces> ||
                                         std::is_same_v<T, ElemVal::Edges>) {
                        const T& m = x;
                        const uint32_t arity = cols::mesh_arity<T>;
                        const size_t k = group.faces.size() + group.edges.size();
                        const float z = static_cast<float>(static_cast<double>(n_mesh - k) /
                                                           static_cast<double>(n_mesh + 1));
                        bool finite = std::isfinite(z);
                        for (float t : tf)
                            finite = finite && std::isfinite(t);
                        if (!finite || !m.verts || !m.indexes || !m.color)
                            return;
                        mesh3d::MeshJob job;
                        job.mvp = {tf[0], 0, 0, 0, 0, tf[2], 0, 0, 0, 0, 0, 0, tf[1], tf[3], z, 1};
                        job.scissor = scissor;
                        job.prims = m.indexes->count() / arity;
                        job.nvals = m.color->count();
                        job.dim = static_cast<uint32_t>(m.verts->elem.dim());
                        job.pervertex = m.per == MeshPer::Vertex;
                        job.logx = c.x_log;
                        job.logy = c.y_log;
                        group.hold(job, {m.verts, m.indexes, m.color}, arity);
                    }
                },
                e.v);
        }
        if (!group.faces.empty() || !group.edges.empty())
            meshes.push_back(std::move(group));
    }
    if (c.running)
        running_line(r);
}

} // namespace glimmer::paint
