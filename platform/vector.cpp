#include "platform/vector.h"

// Sections: paths; the scene; frames; rendering (Cairo draws into the frame's own bytes in
// its premultiplied native-endian ARGB form, which is then turned into RGBA in place);
// comparing commands and bounding what they reach.

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include <cairo.h>

#include "base/checked.h"
#include "base/parallel.h"
#include "platform/cairo_font.h"

namespace glimmer::vector {

// ---- paths

void Path::move_to(double x, double y) {
    verbs_.push_back(Verb::Move);
    points_.push_back({x, y});
}
void Path::line_to(double x, double y) {
    verbs_.push_back(Verb::Line);
    points_.push_back({x, y});
}
void Path::quad_to(double x1, double y1, double x2, double y2) {
    verbs_.push_back(Verb::Quad);
    points_.push_back({x1, y1});
    points_.push_back({x2, y2});
}
void Path::cubic_to(double x1, double y1, double x2, double y2, double x3, double y3) {
    verbs_.push_back(Verb::Cubic);
    points_.push_back({x1, y1});
    points_.push_back({x2, y2});
    points_.push_back({x3, y3});
}
void Path::close() {
    verbs_.push_back(Verb::Close);
}
void Path::clear() {
    verbs_.clear();
    points_.clear();
}
void Path::reserve(size_t points) {
    verbs_.reserve(points);
    points_.reserve(points);
}

Path Path::rect(double x0, double y0, double x1, double y1) {
    Path p;
    p.move_to(x0, y0);
    p.line_to(x1, y0);
    p.line_to(x1, y1);
    p.line_to(x0, y1);
    p.close();
    return p;
}

// Quarter circles as cubics with the usual control distance 0.5523 r.
Path Path::rounded_rect(double x0, double y0, double x1, double y1, double r) {
    double lx = std::min(x0, x1), hx = std::max(x0, x1);
    double ly = std::min(y0, y1), hy = std::max(y0, y1);
    r = std::clamp(std::isnan(r) ? 0.0 : r, 0.0, std::min(hx - lx, hy - ly) / 2.0);
    if (!(r > 0.0))
        return rect(lx, ly, hx, hy);
    const double k = 0.5522847498307936 * r;
    Path p;
    p.move_to(lx + r, ly);
    p.line_to(hx - r, ly);
    p.cubic_to(hx - r + k, ly, hx, ly + r - k, hx, ly + r);
    p.line_to(hx, hy - r);
    p.cubic_to(hx, hy - r + k, hx - r + k, hy, hx - r, hy);
    p.line_to(lx + r, hy);
    p.cubic_to(lx + r - k, hy, lx, hy - r + k, lx, hy - r);
    p.line_to(lx, ly + r);
    p.cubic_to(lx, ly + r - k, lx + r - k, ly, lx + r, ly);
    p.close();
    return p;
}

Path Path::ellipse(double cx, double cy, double rx, double ry) {
    const double kx = 0.5522847498307936 * rx, ky = 0.5522847498307936 * ry;
    Path p;
    p.move_to(cx + rx, cy);
    p.cubic_to(cx + rx, cy + ky, cx + kx, cy + ry, cx, cy + ry);
    p.cubic_to(cx - kx, cy + ry, cx - rx, cy + ky, cx - rx, cy);
    p.cubic_to(cx - rx, cy - ky, cx - kx, cy - ry, cx, cy - ry);
    p.cubic_to(cx + kx, cy - ry, cx + rx, cy - ky, cx + rx, cy);
    p.close();
    return p;
}

Path Path::line(Point a, Point b) {
    Path p;
    p.move_to(a.x, a.y);
    p.line_to(b.x, b.y);
    return p;
}

// ---- the scene

void Scene::fill(FillRule rule, const Affine& transform, PaintColor color, Path path) {
    commands_.emplace_back(Fill{rule, transform, color, std::move(path)});
}
void Scene::stroke(StrokeStyle style, const Affine& transform, PaintColor color, Path path) {
    commands_.emplace_back(Stroke{std::move(style), transform, color, std::move(path)});
}
void Scene::glyphs(Glyphs run) {
    commands_.emplace_back(std::move(run));
}
void Scene::stamps(Stamps run) {
    commands_.emplace_back(std::move(run));
}
void Scene::push_clip(const Affine& transform, Path path) {
    commands_.emplace_back(PushClip{transform, std::move(path)});
}
void Scene::take(Scene& from, size_t begin, size_t end) {
    end = std::min(end, from.commands_.size());
    for (size_t i = begin; i < end; ++i)
        commands_.push_back(std::move(from.commands_[i]));
}
void Scene::pop_clip() {
    commands_.emplace_back(PopClip{});
}

// ---- frames

Status<> Frame::resize(uint32_t width, uint32_t height) {
    // Cairo addresses rows with an int stride and sides up to 32767 pixels.
    if (width > 32767 || height > 32767)
        return Error("a frame of " + std::to_string(width) + "x" + std::to_string(height) +
                     " is larger than 32767 pixels a side");
    auto bytes = checked::mul<size_t>(size_t{width} * 4, size_t{height});
    if (!bytes)
        return Error("a frame of " + std::to_string(width) + "x" + std::to_string(height) + " is too large");
    if (*bytes > bytes_.size())
        bytes_.resize(*bytes);
    width_ = width;
    height_ = height;
    size_ = *bytes;
    return Unit{};
}

void Frame::adopt(std::vector<uint8_t>&& storage) {
    bytes_ = std::move(storage);
    bytes_.resize(bytes_.capacity()); // room only: what it held is drawn over
    width_ = height_ = 0;
    size_ = 0;
}

std::vector<uint8_t> Frame::release() {
    std::vector<uint8_t> out = std::move(bytes_);
    out.resize(size_);
    bytes_ = {};
    width_ = height_ = 0;
    size_ = 0;
    return out;
}

// ---- rendering

namespace {

bool finite(double v) {
    return std::isfinite(v);
}

// Cairo enters an error state for good on a non-finite coordinate or a singular matrix; a
// command carrying either is skipped instead, as a renderer would draw nothing for it.
bool usable(const Affine& a) {
    if (!finite(a.xx) || !finite(a.yx) || !finite(a.xy) || !finite(a.yy) || !finite(a.x0) || !finite(a.y0))
        return false;
    double det = a.xx * a.yy - a.xy * a.yx;
    return det != 0.0 && finite(det);
}

void set_matrix(cairo_t* cr, const Affine& a) {
    cairo_matrix_t m;
    cairo_matrix_init(&m, a.xx, a.yx, a.xy, a.yy, a.x0, a.y0);
    cairo_set_matrix(cr, &m);
}

void set_color(cairo_t* cr, PaintColor c) {
    auto unit = [](float v) { return std::isnan(v) ? 0.0 : std::clamp(static_cast<double>(v), 0.0, 1.0); };
    cairo_set_source_rgba(cr, unit(c.r), unit(c.g), unit(c.b), unit(c.a));
}

// Builds the path; a point that is not finite ends the current subpath, so one bad sample
// breaks a polyline instead of spoiling the frame.
void build(cairo_t* cr, const Path& path) {
    cairo_new_path(cr);
    std::span<const Point> pts = path.points();
    size_t i = 0;
    bool open = false;
    auto ok = [](const Point& p) { return std::isfinite(p.x) && std::isfinite(p.y); };
    for (Path::Verb v : path.verbs()) {
        switch (v) {
        case Path::Verb::Move:
            open = ok(pts[i]);
            if (open)
                cairo_move_to(cr, pts[i].x, pts[i].y);
            i += 1;
            break;
        case Path::Verb::Line:
            if (ok(pts[i])) {
                if (open)
                    cairo_line_to(cr, pts[i].x, pts[i].y);
                else
                    cairo_move_to(cr, pts[i].x, pts[i].y);
                open = true;
            } else {
                open = false;
            }
            i += 1;
            break;
        case Path::Verb::Quad: {
            if (ok(pts[i]) && ok(pts[i + 1]) && open) {
                double x0, y0;
                cairo_get_current_point(cr, &x0, &y0);
                const Point& c = pts[i];
                const Point& e = pts[i + 1];
                cairo_curve_to(cr, x0 + 2.0 / 3.0 * (c.x - x0), y0 + 2.0 / 3.0 * (c.y - y0),
                               e.x + 2.0 / 3.0 * (c.x - e.x), e.y + 2.0 / 3.0 * (c.y - e.y), e.x, e.y);
            } else {
                open = false;
            }
            i += 2;
            break;
        }
        case Path::Verb::Cubic:
            if (ok(pts[i]) && ok(pts[i + 1]) && ok(pts[i + 2]) && open)
                cairo_curve_to(cr, pts[i].x, pts[i].y, pts[i + 1].x, pts[i + 1].y, pts[i + 2].x,
                               pts[i + 2].y);
            else
                open = false;
            i += 3;
            break;
        case Path::Verb::Close:
            if (open)
                cairo_close_path(cr);
            break;
        }
    }
}

// ---- far-off geometry
//
// Cairo keeps device coordinates in 24.8 fixed point: beyond about ±8 million pixels they
// wrap around, and a line to a far-off point (a zoomed-in plot's next sample) draws
// garbage or nothing. A path that reaches beyond a guard box around the frame is cut to the
// box in device space first, then mapped back into its own space, so strokes keep their
// width and fills their winding inside the box; what is cut away lies a million pixels off
// screen.

constexpr double GUARD = 1048576.0;

struct Box {
    double x0, y0, x1, y1;
    bool holds(Point p) const { return p.x >= x0 && p.x <= x1 && p.y >= y0 && p.y <= y1; }
};

Point apply(const Affine& a, Point p) {
    return {a.xx * p.x + a.xy * p.y + a.x0, a.yx * p.x + a.yy * p.y + a.y0};
}

Affine invert(const Affine& a) {
    double det = a.xx * a.yy - a.xy * a.yx;
    Affine r{a.yy / det, -a.yx / det, -a.xy / det, a.xx / det, 0.0, 0.0};
    r.x0 = -(r.xx * a.x0 + r.xy * a.y0);
    r.y0 = -(r.yx * a.x0 + r.yy * a.y0);
    return r;
}

Point lerp(Point a, Point b, double t) {
    return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t};
}

// Whether every finite point of the path lands inside the box (non-finite points are
// dealt with by `build`).
bool fits(const Path& path, const Affine& a, const Box& box) {
    for (const Point& p : path.points()) {
        if (std::isfinite(p.x) && std::isfinite(p.y) && !box.holds(apply(a, p)))
            return false;
    }
    return true;
}

// The subpaths as device-space polylines, curves flattened; a non-finite point ends its
// subpath, as in `build`.
struct Poly {
    std::vector<Point> pts;
    bool closed = false;
};

std::vector<Poly> flatten(const Path& path, const Affine& a) {
    constexpr int STEPS = 32;
    std::vector<Poly> out;
    std::span<const Point> pts = path.points();
    size_t i = 0;
    auto ok = [](const Point& p) { return std::isfinite(p.x) && std::isfinite(p.y); };
    auto start = [&](Point p) { out.push_back(Poly{{apply(a, p)}, false}); };
    bool open = false;
    for (Path::Verb v : path.verbs()) {
        size_t n = v == Path::Verb::Move || v == Path::Verb::Line ? 1
                   : v == Path::Verb::Quad                        ? 2
                   : v == Path::Verb::Cubic                       ? 3
                                                                  : 0;
        bool good = true;
        for (size_t k = 0; k < n; ++k)
            good = good && ok(pts[i + k]);
        switch (v) {
        case Path::Verb::Move:
            open = good;
            if (good)
                start(pts[i]);
            break;
        case Path::Verb::Line:
            if (!good)
                open = false;
            else if (open)
                out.back().pts.push_back(apply(a, pts[i]));
            else {
                start(pts[i]);
                open = true;
            }
            break;
        case Path::Verb::Quad:
        case Path::Verb::Cubic:
            if (!good || !open) {
                open = false;
                break;
            }
            {
                Point p0 = out.back().pts.back();
                Point c1 = apply(a, pts[i]), c2 = apply(a, pts[i + 1]);
                Point e = v == Path::Verb::Cubic ? apply(a, pts[i + 2]) : c2;
                if (v == Path::Verb::Quad) {
                    // The cubic of the same curve.
                    Point q = c1;
                    c1 = lerp(p0, q, 2.0 / 3.0);
                    c2 = lerp(e, q, 2.0 / 3.0);
                }
                for (int k = 1; k <= STEPS; ++k) {
                    double t = static_cast<double>(k) / STEPS, u = 1.0 - t;
                    double b0 = u * u * u, b1 = 3 * u * u * t, b2 = 3 * u * t * t, b3 = t * t * t;
                    out.back().pts.push_back({b0 * p0.x + b1 * c1.x + b2 * c2.x + b3 * e.x,
                                              b0 * p0.y + b1 * c1.y + b2 * c2.y + b3 * e.y});
                }
            }
            break;
        case Path::Verb::Close:
            if (open)
                out.back().closed = true;
            open = false;
            break;
        }
        i += n;
    }
    return out;
}

// The part of the segment p..q inside the box, as parameters t0 <= t1 along it.
bool clip_segment(Point p, Point q, const Box& b, double& t0, double& t1) {
    t0 = 0.0;
    t1 = 1.0;
    double dx = q.x - p.x, dy = q.y - p.y;
    auto edge = [&](double pp, double qq) {
        if (pp == 0.0)
            return qq >= 0.0;
        double r = qq / pp;
        if (pp < 0.0) {
            if (r > t1)
                return false;
            t0 = std::max(t0, r);
        } else {
            if (r < t0)
                return false;
            t1 = std::min(t1, r);
        }
        return true;
    };
    return edge(-dx, p.x - b.x0) && edge(dx, b.x1 - p.x) && edge(-dy, p.y - b.y0) && edge(dy, b.y1 - p.y) &&
           t0 <= t1;
}

// Strokes: every segment cut to the box; a segment that leaves the box ends its piece.
void build_stroke_guarded(cairo_t* cr, const Path& path, const Affine& a, const Box& box) {
    Affine back = invert(a);
    cairo_new_path(cr);
    for (const Poly& poly : flatten(path, a)) {
        const std::vector<Point>& v = poly.pts;
        bool whole = std::all_of(v.begin(), v.end(), [&](Point p) { return box.holds(p); });
        if (whole) {
            Point s = apply(back, v[0]);
            cairo_move_to(cr, s.x, s.y);
            for (size_t k = 1; k < v.size(); ++k) {
                Point p = apply(back, v[k]);
                cairo_line_to(cr, p.x, p.y);
            }
            if (poly.closed)
                cairo_close_path(cr);
            continue;
        }
        size_t segments = v.size() - 1 + (poly.closed && v.size() > 2 ? 1 : 0);
        bool pen = false;
        for (size_t k = 0; k < segments; ++k) {
            Point p = v[k], q = v[(k + 1) % v.size()];
            double t0, t1;
            if (!clip_segment(p, q, box, t0, t1)) {
                pen = false;
                continue;
            }
            if (!pen || t0 > 0.0) {
                Point s = apply(back, lerp(p, q, t0));
                cairo_move_to(cr, s.x, s.y);
            }
            Point e = apply(back, lerp(p, q, t1));
            cairo_line_to(cr, e.x, e.y);
            pen = t1 >= 1.0;
        }
    }
}

// Fills and clips: every subpath, closed, cut to the box (Sutherland–Hodgman); the winding
// number of every point inside the box is kept.
void build_area_guarded(cairo_t* cr, const Path& path, const Affine& a, const Box& box) {
    Affine back = invert(a);
    cairo_new_path(cr);
    std::vector<Point> in, out;
    for (const Poly& poly : flatten(path, a)) {
        in = poly.pts;
        for (int side = 0; side < 4 && !in.empty(); ++side) {
            auto keep = [&](Point p) {
                switch (side) {
                case 0:
                    return p.x >= box.x0;
                case 1:
                    return p.x <= box.x1;
                case 2:
                    return p.y >= box.y0;
                default:
                    return p.y <= box.y1;
                }
            };
            auto cross = [&](Point p, Point q) {
                double t = side == 0   ? (box.x0 - p.x) / (q.x - p.x)
                           : side == 1 ? (box.x1 - p.x) / (q.x - p.x)
                           : side == 2 ? (box.y0 - p.y) / (q.y - p.y)
                                       : (box.y1 - p.y) / (q.y - p.y);
                Point r = lerp(p, q, t);
                // Exactly on the edge, whatever the rounding.
                if (side < 2)
                    r.x = side == 0 ? box.x0 : box.x1;
                else
                    r.y = side == 2 ? box.y0 : box.y1;
                return r;
            };
            out.clear();
            for (size_t k = 0; k < in.size(); ++k) {
                Point cur = in[k], prev = in[(k + in.size() - 1) % in.size()];
                if (keep(cur)) {
                    if (!keep(prev))
                        out.push_back(cross(prev, cur));
                    out.push_back(cur);
                } else if (keep(prev)) {
                    out.push_back(cross(prev, cur));
                }
            }
            std::swap(in, out);
        }
        if (in.size() < 3)
            continue;
        Point s = apply(back, in[0]);
        cairo_move_to(cr, s.x, s.y);
        for (size_t k = 1; k < in.size(); ++k) {
            Point p = apply(back, in[k]);
            cairo_line_to(cr, p.x, p.y);
        }
        cairo_close_path(cr);
    }
}

enum class Use { Stroke, Area };

// The path as Cairo takes it: as it is when it stays near the frame, cut to the guard box
// otherwise.
void build_for(cairo_t* cr, const Path& path, const Affine& a, Use use) {
    int w = cairo_image_surface_get_width(cairo_get_target(cr));
    int h = cairo_image_surface_get_height(cairo_get_target(cr));
    Box box{-GUARD, -GUARD, w + GUARD, h + GUARD};
    if (fits(path, a, box))
        build(cr, path);
    else if (use == Use::Stroke)
        build_stroke_guarded(cr, path, a, box);
    else
        build_area_guarded(cr, path, a, box);
}

cairo_line_join_t join_of(Join j) {
    switch (j) {
    case Join::Miter:
        return CAIRO_LINE_JOIN_MITER;
    case Join::Round:
        return CAIRO_LINE_JOIN_ROUND;
    case Join::Bevel:
        return CAIRO_LINE_JOIN_BEVEL;
    }
    return CAIRO_LINE_JOIN_ROUND;
}

cairo_line_cap_t cap_of(Cap c) {
    switch (c) {
    case Cap::Butt:
        return CAIRO_LINE_CAP_BUTT;
    case Cap::Round:
        return CAIRO_LINE_CAP_ROUND;
    case Cap::Square:
        return CAIRO_LINE_CAP_SQUARE;
    }
    return CAIRO_LINE_CAP_ROUND;
}

void draw_stroke(cairo_t* cr, const Stroke& s) {
    const StrokeStyle& st = s.style;
    // A width of zero (or less, or NaN) strokes nothing.
    if (!(st.width > 0.0) || !finite(st.width))
        return;
    cairo_save(cr);
    set_matrix(cr, s.transform);
    build_for(cr, s.path, s.transform, Use::Stroke);
    cairo_set_line_width(cr, st.width);
    cairo_set_line_join(cr, join_of(st.join));
    cairo_set_miter_limit(cr, finite(st.miter_limit) ? std::max(1.0, st.miter_limit) : 4.0);
    cairo_set_line_cap(cr, cap_of(st.cap));
    bool dashes_ok = !st.dashes.empty() && finite(st.dash_offset);
    double dash_sum = 0.0;
    for (double d : st.dashes) {
        dashes_ok = dashes_ok && finite(d) && d >= 0.0;
        dash_sum += d;
    }
    if (dashes_ok && dash_sum > 0.0)
        cairo_set_dash(cr, st.dashes.data(), static_cast<int>(st.dashes.size()), st.dash_offset);
    set_color(cr, s.color);
    cairo_stroke(cr);
    cairo_restore(cr);
}

void draw_fill(cairo_t* cr, const Fill& f) {
    cairo_save(cr);
    set_matrix(cr, f.transform);
    build_for(cr, f.path, f.transform, Use::Area);
    cairo_set_fill_rule(cr, f.rule == FillRule::EvenOdd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
    set_color(cr, f.color);
    cairo_fill(cr);
    cairo_restore(cr);
}

void draw_glyphs(cairo_t* cr, const Glyphs& g, std::vector<cairo_glyph_t>& scratch) {
    if (!g.font || g.glyphs.empty())
        return;
    scratch.clear();
    for (const Glyph& gl : g.glyphs) {
        if (finite(gl.x) && finite(gl.y))
            scratch.push_back(cairo_glyph_t{gl.id, gl.x, gl.y});
    }
    cairo_save(cr);
    set_matrix(cr, g.transform);
    cairo_set_scaled_font(cr, g.font.ref()->scaled);
    set_color(cr, g.color);
    cairo_show_glyphs(cr, scratch.data(), static_cast<int>(scratch.size()));
    cairo_restore(cr);
}

// ---- stamps: one shape at many points, through per-phase coverage masks

// Sub-pixel phases per axis; points are rounded to 1 / STAMP_PHASES of a pixel.
constexpr int STAMP_PHASES = 8;
// Fewer points than this are drawn one shape at a time, as are shapes whose mask would be
// larger than STAMP_MAX_SIDE pixels a side: neither gains from masks.
constexpr size_t STAMP_MIN = 16;
constexpr int STAMP_MAX_SIDE = 128;
// Rows of the frame composited by one thread at a time, and the threads a run of stamps is
// composited on at most.
constexpr int STAMP_BAND = 16;
constexpr size_t STAMP_THREADS = 8;
// Points a thread takes at a time while the points are listed by band, and the points a
// run needs before it is split at all: below, listing them costs more than it saves.
constexpr size_t STAMP_CHUNK = 32768;
constexpr size_t STAMP_SPLIT_FROM = size_t(1) << 17;
// Runs of stamps composited in bands so far.
std::atomic<uint64_t> BANDED_RUNS{0};

// Sets the path of the shape at `a` and, for a stroke, its style; false when nothing is drawn.
bool stamp_shape(cairo_t* cr, const Stamps& st, const Affine& a) {
    if (!usable(a))
        return false;
    set_matrix(cr, a);
    if (st.stroke) {
        const StrokeStyle& ss = *st.stroke;
        if (!(ss.width > 0.0) || !finite(ss.width))
            return false;
        build_for(cr, st.path, a, Use::Stroke);
        cairo_set_line_width(cr, ss.width);
        cairo_set_line_join(cr, join_of(ss.join));
        cairo_set_miter_limit(cr, finite(ss.miter_limit) ? std::max(1.0, ss.miter_limit) : 4.0);
        cairo_set_line_cap(cr, cap_of(ss.cap));
    } else {
        build_for(cr, st.path, a, Use::Area);
        cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    }
    return true;
}

void paint_shape(cairo_t* cr, const Stamps& st) {
    if (st.stroke)
        cairo_stroke(cr);
    else
        cairo_fill(cr);
}

// Whether the points carry colours of their own.
bool tinted(const Stamps& st) {
    return !st.colors.empty() && st.colors.size() == st.at.size();
}

// One shape per point, in order.
void draw_stamps_plain(cairo_t* cr, const Stamps& st) {
    const bool each = tinted(st);
    for (size_t i = 0; i < st.at.size(); ++i) {
        const Point& p = st.at[i];
        cairo_save(cr);
        if (stamp_shape(cr, st, Affine::translate(p.x, p.y))) {
            set_color(cr, each ? st.colors[i] : st.color);
            paint_shape(cr, st);
        }
        cairo_restore(cr);
    }
}

// A coverage mask of the shape, A8 rows of `stride` bytes.
struct Mask {
    cairo_surface_t* surface = nullptr;
    const uint8_t* data = nullptr;
    int stride = 0;
    int u0 = 0, u1 = 0, v0 = 0, v1 = 0; // the columns and rows that hold any coverage
};

// A point placed for compositing (see draw_stamps): ten bytes, as a million of them are
// listed at once. The frame pixel of its mask's corner fits 16 bits: Cairo's images are at
// most 32767 pixels a side, and a point is placed only when its mask (less than
// STAMP_MAX_SIDE a side) meets the frame.
struct Placed {
    int16_t fx0, fy0;       // the frame pixel of its mask's corner
    uint8_t phase;          // which mask
    uint8_t sa, sr, sg, sb; // its own colour, premultiplied
};

// The floor of x·STAMP_PHASES + 1/2: x rounded to the phase grid, in phase units. The
// caller keeps |x| far below 2^60.
long to_phase(double x) {
    double t = x * STAMP_PHASES + 0.5;
    long q = static_cast<long>(t);
    return static_cast<double>(q) > t ? q - 1 : q;
}

// `within`, when given, is the only part of the frame wanted: markers are composited there
// alone, each pixel of it as without the limit.
void draw_stamps(cairo_t* cr, const Stamps& st, const PixelBox* within) {
    auto unit = [](float v) { return std::isnan(v) ? 0.0 : std::clamp(static_cast<double>(v), 0.0, 1.0); };
    const bool each = tinted(st);
    // With colours per point, the masks hold coverage alone and each point brings its alpha.
    const double alpha = each ? 1.0 : unit(st.color.a);
    if (alpha == 0.0)
        return;
    // A chunk of points counts its lists in 32 bits (below).
    if (st.at.size() < STAMP_MIN || st.at.size() > UINT32_MAX || st.path.empty())
        return draw_stamps_plain(cr, st);

    // The shape's extents around the origin.
    double ex0 = 0, ey0 = 0, ex1 = 0, ey1 = 0;
    cairo_save(cr);
    bool drawn = stamp_shape(cr, st, Affine::identity());
    if (drawn) {
        if (st.stroke)
            cairo_stroke_extents(cr, &ex0, &ey0, &ex1, &ey1);
        else
            cairo_fill_extents(cr, &ex0, &ey0, &ex1, &ey1);
    }
    cairo_new_path(cr);
    cairo_restore(cr);
    if (!drawn || !(ex1 > ex0) || !(ey1 > ey0))
        return draw_stamps_plain(cr, st);
    if (!(ex1 - ex0 < STAMP_MAX_SIDE - 4) || !(ey1 - ey0 < STAMP_MAX_SIDE - 4) || !finite(ex0) ||
        !finite(ey0))
        return draw_stamps_plain(cr, st);
    // Mask pixel (u, v) of a point whose pixel is (ix, iy) lies on frame pixel (ix + ox + u, iy + oy + v).
    const int ox = static_cast<int>(std::floor(ex0)) - 1, oy = static_cast<int>(std::floor(ey0)) - 1;
    const int mw = static_cast<int>(std::ceil(ex1)) + 2 - ox, mh = static_cast<int>(std::ceil(ey1)) + 2 - oy;

    const int fw = cairo_image_surface_get_width(cairo_get_target(cr));
    const int fh = cairo_image_surface_get_height(cairo_get_target(cr));
    // Many points on several threads are composited a band of rows per thread (below); the
    // box of the frame they reach is then found a chunk of points per thread too.
    const double lim = 1e7;
    const bool split = st.at.size() >= STAMP_SPLIT_FROM && parallel::threads_here(STAMP_THREADS) > 1;
    const size_t threads = split ? parallel::threads_here(STAMP_THREADS) : 1;
    const size_t chunks = (st.at.size() + STAMP_CHUNK - 1) / STAMP_CHUNK;
    auto chunk_of = [&](size_t c) {
        return std::pair{c * STAMP_CHUNK, std::min(st.at.size(), (c + 1) * STAMP_CHUNK)};
    };
    // A point's sub-pixel phase: which of the masks it takes.
    auto phase_of = [](const Point& p, long& ix, long& iy) {
        long qx = to_phase(p.x), qy = to_phase(p.y);
        ix = qx >= 0 ? qx / STAMP_PHASES : -((-qx + STAMP_PHASES - 1) / STAMP_PHASES);
        iy = qy >= 0 ? qy / STAMP_PHASES : -((-qy + STAMP_PHASES - 1) / STAMP_PHASES);
        return static_cast<int>(qy - iy * STAMP_PHASES) * STAMP_PHASES + static_cast<int>(qx - ix * STAMP_PHASES);
    };
    // Where each point's mask lies: its phase and the frame pixel of the mask's corner;
    // false for a point that is not a usable number.
    auto locate = [&](const Point& p, int& phase, long& fx0, long& fy0) {
        if (!(p.x > -lim && p.x < lim && p.y > -lim && p.y < lim))
            return false;
        long ix, iy;
        phase = phase_of(p, ix, iy);
        fx0 = ix + ox;
        fy0 = iy + oy;
        return true;
    };
    // A located point as compositing takes it, with colours per point its colour
    // premultiplied in 8 bits as Cairo keeps a solid source (sa = 0: nothing to draw).
    // Only for a point whose mask meets the frame, whose corner then fits 16 bits.
    auto placed = [&](size_t i, int phase, long fx0, long fy0) {
        Placed out{
            static_cast<int16_t>(fx0), static_cast<int16_t>(fy0), static_cast<uint8_t>(phase), 0, 0, 0, 0};
        if (each) {
            const PaintColor& c = st.colors[i];
            const double a = unit(c.a);
            out.sa = static_cast<uint8_t>(a * 255.0 + 0.5);
            out.sr = static_cast<uint8_t>(unit(c.r) * a * 255.0 + 0.5);
            out.sg = static_cast<uint8_t>(unit(c.g) * a * 255.0 + 0.5);
            out.sb = static_cast<uint8_t>(unit(c.b) * a * 255.0 + 0.5);
        }
        return out;
    };

    // The frame is cut into bands of rows, and each band lists the points that reach it,
    // in their order; a band is then composited by one thread, point after point as they
    // come, so every pixel sees the same composites in the same order on any number of
    // threads. A point is listed under each band its mask's rows meet within the part of the
    // frame wanted (which holds the box of the points, found below, and no point reaches
    // the one without reaching the other).
    // Each chunk of points lists its own, a thread to a chunk, in one pass with finding the
    // box and the phases the points take (the masks are made before any is composited): its
    // points counted per band, then written band after band, as records of what compositing
    // reads, so a band reads its lists straight through instead of fetching a line of memory
    // for nearly every point it takes. Fewer points, or one thread: no lists; the points are
    // composited in their order over the whole box.
    const long rx0 = within ? std::max(0, within->x0) : 0, ry0 = within ? std::max(0, within->y0) : 0;
    const long rx1 = within ? std::min(fw, within->x1) : fw, ry1 = within ? std::min(fh, within->y1) : fh;
    const size_t bands = split ? static_cast<size_t>((fh + STAMP_BAND - 1) / STAMP_BAND) : 0;
    // The bands b0 ..= b1 a mask at row fy0 meets; false when it misses the part wanted.
    auto bands_of = [&](long fx0, long fy0, size_t& b0, size_t& b1) {
        if (fx0 + mw <= rx0 || fx0 >= rx1 || fy0 + mh <= ry0 || fy0 >= ry1)
            return false;
        b0 = static_cast<size_t>(std::max(fy0, ry0) / STAMP_BAND);
        b1 = static_cast<size_t>((std::min(fy0 + mh, ry1) - 1) / STAMP_BAND);
        return true;
    };
    struct Listed {
        std::unique_ptr<Placed[]> at;
        std::vector<uint32_t> start; // band b's records: start[b] .. start[b + 1]
    };
    std::vector<Listed> lists(split ? chunks : 0);
    std::vector<std::array<int, 4>> boxes(chunks);
    std::vector<std::array<bool, STAMP_PHASES * STAMP_PHASES>> phases(chunks);
    parallel::on_threads(chunks, threads, [&](size_t c, size_t) {
        int x0 = fw, y0 = fh, x1 = 0, y1 = 0;
        phases[c].fill(false);
        std::vector<uint32_t> start(split ? bands + 1 : 0, 0);
        const auto [first, last] = chunk_of(c);
        for (size_t i = first; i < last; ++i) {
            const Point& p = st.at[i];
            int phase;
            long fx0, fy0;
            if (!locate(p, phase, fx0, fy0))
                continue;
            phases[c][static_cast<size_t>(phase)] = true;
            int ix = static_cast<int>(std::floor(p.x)) + ox, iy = static_cast<int>(std::floor(p.y)) + oy;
            x0 = std::min(x0, std::max(ix, 0));
            y0 = std::min(y0, std::max(iy, 0));
            x1 = std::max(x1, std::min(ix + mw + 1, fw));
            y1 = std::max(y1, std::min(iy + mh + 1, fh));
            size_t b0, b1;
            if (split && bands_of(fx0, fy0, b0, b1))
                for (size_t b = b0; b <= b1; ++b)
                    ++start[b + 1];
        }
        boxes[c] = {x0, y0, x1, y1};
        if (!split)
            return;
        for (size_t b = 0; b < bands; ++b)
            start[b + 1] += start[b];
        std::vector<uint32_t> cursor(start.begin(), start.end() - 1);
        auto out = std::make_unique_for_overwrite<Placed[]>(start[bands]);
        for (size_t i = first; i < last; ++i) {
            int phase;
            long fx0, fy0;
            size_t b0, b1;
            if (!locate(st.at[i], phase, fx0, fy0) || !bands_of(fx0, fy0, b0, b1))
                continue;
            const Placed rec = placed(i, phase, fx0, fy0);
            for (size_t b = b0; b <= b1; ++b)
                out[cursor[b]++] = rec;
        }
        lists[c] = Listed{std::move(out), std::move(start)};
    });
    int bx0 = fw, by0 = fh, bx1 = 0, by1 = 0;
    for (const auto& b : boxes) {
        bx0 = std::min(bx0, b[0]), by0 = std::min(by0, b[1]);
        bx1 = std::max(bx1, b[2]), by1 = std::max(by1, b[3]);
    }
    if (within) {
        bx0 = std::max(bx0, within->x0), by0 = std::max(by0, within->y0);
        bx1 = std::min(bx1, within->x1), by1 = std::min(by1, within->y1);
    }
    if (bx1 <= bx0 || by1 <= by0)
        return;

    // The coverage of all points together (with colours per point: the points composited
    // together, premultiplied ARGB), in a buffer kept from frame to frame.
    thread_local std::vector<uint8_t> acc_bytes;
    const cairo_format_t acc_format = each ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_A8;
    const int accs = cairo_format_stride_for_width(acc_format, bx1 - bx0);
    const size_t acc_size = static_cast<size_t>(accs) * static_cast<size_t>(by1 - by0);
    if (accs <= 0)
        return draw_stamps_plain(cr, st);
    if (acc_bytes.size() < acc_size)
        acc_bytes.resize(acc_size);
    uint8_t* accd = acc_bytes.data();
    std::memset(accd, 0, acc_size);
    cairo_surface_t* acc = cairo_image_surface_create_for_data(accd, acc_format, bx1 - bx0, by1 - by0, accs);
    if (cairo_surface_status(acc) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(acc);
        return draw_stamps_plain(cr, st);
    }

    // The masks of the phases the points take, made here, before the points are
    // composited on several threads.
    std::array<Mask, STAMP_PHASES * STAMP_PHASES> masks{};
    std::array<bool, STAMP_PHASES * STAMP_PHASES> needed{};
    for (const auto& ph : phases)
        for (size_t k = 0; k < needed.size(); ++k)
            needed[k] = needed[k] || ph[k];
    for (int phy = 0; phy < STAMP_PHASES; ++phy)
        for (int phx = 0; phx < STAMP_PHASES; ++phx) {
            Mask& m = masks[static_cast<size_t>(phy * STAMP_PHASES + phx)];
            if (!needed[static_cast<size_t>(phy * STAMP_PHASES + phx)])
                continue;
            m.surface = cairo_image_surface_create(CAIRO_FORMAT_A8, mw, mh);
            cairo_t* mc = cairo_create(m.surface);
            cairo_set_antialias(mc, CAIRO_ANTIALIAS_GRAY);
            if (stamp_shape(mc, st,
                            Affine::translate(-ox + static_cast<double>(phx) / STAMP_PHASES,
                                              -oy + static_cast<double>(phy) / STAMP_PHASES))) {
                cairo_set_source_rgba(mc, 0, 0, 0, alpha);
                paint_shape(mc, st);
            }
            cairo_destroy(mc);
            cairo_surface_flush(m.surface);
            m.data = cairo_image_surface_get_data(m.surface);
            m.stride = cairo_image_surface_get_stride(m.surface);
            m.u0 = mw, m.v0 = mh, m.u1 = 0, m.v1 = 0;
            for (int v = 0; m.data && v < mh; ++v)
                for (int u = 0; u < mw; ++u)
                    if (m.data[v * m.stride + u] != 0) {
                        m.u0 = std::min(m.u0, u), m.u1 = std::max(m.u1, u + 1);
                        m.v0 = std::min(m.v0, v), m.v1 = std::max(m.v1, v + 1);
                    }
        }

    auto composite = [&](const Placed& p, long row0, long row1) {
        const Mask& m = masks[p.phase];
        if (!m.data)
            return;
        const long fx0 = p.fx0, fy0 = p.fy0;
        long u0 = std::max<long>(m.u0, bx0 - fx0), u1 = std::min<long>(m.u1, bx1 - fx0);
        long v0 = std::max<long>(m.v0, row0 - fy0), v1 = std::min<long>(m.v1, row1 - fy0);
        if (u0 >= u1 || v0 >= v1)
            return;
        if (each) {
            if (p.sa == 0)
                return;
            const uint32_t sa = p.sa, sr = p.sr, sg = p.sg, sb = p.sb;
            auto mul = [](uint32_t x, uint32_t y) {
                uint32_t t = x * y + 128u;
                return (t + (t >> 8)) >> 8;
            };
            for (long v = v0; v < v1; ++v) {
                const uint8_t* src = m.data + v * m.stride;
                uint8_t* row = accd + (fy0 + v - by0) * accs + (fx0 - bx0) * 4;
                for (long u = u0; u < u1; ++u) {
                    const uint32_t cov = src[u];
                    if (cov == 0)
                        continue;
                    // The point's coverage of its colour, "over" what the points before left.
                    const uint32_t pa = mul(sa, cov);
                    uint32_t d;
                    std::memcpy(&d, row + 4 * u, 4);
                    const uint32_t keep = 255u - pa;
                    const uint32_t oa = pa + mul(d >> 24, keep);
                    const uint32_t orr = mul(sr, cov) + mul((d >> 16) & 0xffu, keep);
                    const uint32_t og = mul(sg, cov) + mul((d >> 8) & 0xffu, keep);
                    const uint32_t ob = mul(sb, cov) + mul(d & 0xffu, keep);
                    d = (std::min(oa, 255u) << 24) | (std::min(orr, 255u) << 16) | (std::min(og, 255u) << 8) |
                        std::min(ob, 255u);
                    std::memcpy(row + 4 * u, &d, 4);
                }
            }
            return;
        }
        for (long v = v0; v < v1; ++v) {
            const uint8_t* src = m.data + v * m.stride;
            uint8_t* dst = accd + (fy0 + v - by0) * accs + (fx0 - bx0);
            for (long u = u0; u < u1; ++u) {
                // Coverage composited as "over": d + c·(1 − d), in 8 bits.
                uint32_t c = src[u], d = dst[u];
                uint32_t t = c * (255u - d) + 128u;
                dst[u] = static_cast<uint8_t>(d + ((t + (t >> 8)) >> 8));
            }
        }
    };
    auto composite_band = [&](size_t band) {
        if (!split) {
            int phase;
            long fx0, fy0;
            for (size_t i = 0; i < st.at.size(); ++i)
                if (locate(st.at[i], phase, fx0, fy0) &&
                    !(fx0 + mw <= bx0 || fx0 >= bx1 || fy0 + mh <= by0 || fy0 >= by1))
                    composite(placed(i, phase, fx0, fy0), by0, by1);
            return;
        }
        const long row0 = std::max<long>(by0, static_cast<long>(band) * STAMP_BAND);
        const long row1 = std::min<long>(by1, static_cast<long>(band + 1) * STAMP_BAND);
        if (row0 >= row1)
            return;
        for (const Listed& l : lists)
            for (uint32_t k = l.start[band]; k < l.start[band + 1]; ++k)
                composite(l.at[k], row0, row1);
    };
    if (split)
        BANDED_RUNS.fetch_add(1, std::memory_order_relaxed);
    parallel::on_threads(split ? bands : 1, threads, [&](size_t band, size_t) { composite_band(band); });
    cairo_surface_mark_dirty(acc);

    cairo_save(cr);
    cairo_identity_matrix(cr);
    if (each) {
        cairo_set_source_surface(cr, acc, bx0, by0);
        cairo_paint(cr);
    } else {
        PaintColor opaque = st.color;
        opaque.a = 1.0f;
        set_color(cr, opaque);
        cairo_mask_surface(cr, acc, bx0, by0);
    }
    cairo_restore(cr);
    cairo_surface_destroy(acc);
    for (Mask& m : masks)
        if (m.surface)
            cairo_surface_destroy(m.surface);
}

// Cairo's premultiplied ARGB words (native endian) to straight RGBA bytes, in place, alpha
// kept or (`opaque`) set to 255. One pass: a block of pixels that are all opaque only swaps
// red and blue, which the compiler vectorises; a block with a translucent pixel divides by
// alpha pixel by pixel.
void to_rgba(std::span<uint8_t> bytes, bool opaque) {
    static_assert(std::endian::native == std::endian::little);
    constexpr size_t BLOCK = 64;
    const size_t n = bytes.size() / 4;
    uint8_t* p = bytes.data();
    for (size_t b = 0; b < n; b += BLOCK) {
        const size_t e = std::min(n, b + BLOCK);
        uint32_t all = 0xffffffffu;
        for (size_t i = b; i < e; ++i) {
            uint32_t w;
            std::memcpy(&w, p + 4 * i, 4);
            all &= w;
        }
        if ((all >> 24) == 0xffu) {
            for (size_t i = b; i < e; ++i) {
                uint32_t w;
                std::memcpy(&w, p + 4 * i, 4);
                w = (w & 0xff00ff00u) | ((w >> 16) & 0xffu) | ((w & 0xffu) << 16);
                std::memcpy(p + 4 * i, &w, 4);
            }
            continue;
        }
        for (size_t i = b; i < e; ++i) {
            uint32_t w;
            std::memcpy(&w, p + 4 * i, 4);
            w = (w & 0xff00ff00u) | ((w >> 16) & 0xffu) | ((w & 0xffu) << 16);
            std::memcpy(p + 4 * i, &w, 4);
            uint8_t* q = p + 4 * i;
            const uint32_t a = q[3];
            if (a != 255 && a != 0)
                for (int c = 0; c < 3; ++c)
                    q[c] = static_cast<uint8_t>(std::min<uint32_t>(255, (q[c] * 255u + a / 2) / a));
            if (opaque)
                q[3] = 255;
        }
    }
}

// RGBA with straight alpha back to Cairo's premultiplied native ARGB32.
void from_rgba(std::span<uint8_t> bytes) {
    size_t n = bytes.size() / 4;
    uint8_t* p = bytes.data();
    for (size_t i = 0; i < n; ++i) {
        uint8_t* q = p + 4 * i;
        uint32_t a = q[3];
        if (a != 255)
            for (int c = 0; c < 3; ++c)
                q[c] = static_cast<uint8_t>((q[c] * a + 127u) / 255u);
        uint32_t w;
        std::memcpy(&w, q, 4);
        w = (w & 0xff00ff00u) | ((w >> 16) & 0xffu) | ((w & 0xffu) << 16);
        std::memcpy(q, &w, 4);
    }
}

// A drawing of some commands only, of which only some boxes are wanted: the commands left
// out touch no pixel of the boxes, and only the boxes are turned into RGBA.
struct Region {
    std::span<const PixelBox> boxes;
    std::span<const uint8_t> drawn;
};

Status<> draw(const Scene& scene, Frame& frame, std::optional<PaintColor> base, Finish finish,
              const Region* region = nullptr);

} // namespace

Status<> render(const Scene& scene, Frame& frame, PaintColor base, Finish finish) {
    return draw(scene, frame, base, finish);
}

Status<> render_region(const Scene& scene, Frame& frame, Frame& scratch, PaintColor base,
                       std::span<const PixelBox> region, std::span<const uint8_t> drawn, Finish finish) {
    if (region.empty())
        return Unit{};
    for (const PixelBox& b : region)
        if (b.empty() || b.x0 < 0 || b.y0 < 0 || uint32_t(b.x1) > frame.width() ||
            uint32_t(b.y1) > frame.height())
            return Error("a box of the region lies outside the frame").context("rendering a frame");
    // Drawn whole, without a clip of our own, so that each pixel of the boxes comes out of
    // the very steps that draw it in a whole frame; then the boxes alone are copied over.
    if (Status<> ok = scratch.resize(frame.width(), frame.height()); !ok.ok())
        return ok;
    Region r{region, drawn};
    if (Status<> ok = draw(scene, scratch, base, finish, &r); !ok.ok())
        return ok;
    const size_t stride = size_t{frame.width()} * 4;
    for (const PixelBox& b : region)
        for (int32_t y = b.y0; y < b.y1; ++y) {
            const size_t at = size_t(y) * stride + size_t(b.x0) * 4;
            std::memcpy(frame.bytes().data() + at, scratch.bytes().data() + at, size_t(b.x1 - b.x0) * 4);
        }
    return Unit{};
}

Status<> render_over(const Scene& scene, Frame& frame) {
    if (frame.width() == 0 || frame.height() == 0)
        return Unit{};
    from_rgba(frame.bytes());
    return draw(scene, frame, std::nullopt, Finish::Straight);
}

namespace {

Status<> draw(const Scene& scene, Frame& frame, std::optional<PaintColor> base, Finish finish,
              const Region* region) {
    if (frame.width() == 0 || frame.height() == 0)
        return Unit{};
    int stride = static_cast<int>(frame.width()) * 4;
    cairo_surface_t* surface = cairo_image_surface_create_for_data(frame.bytes().data(), CAIRO_FORMAT_ARGB32,
                                                                   static_cast<int>(frame.width()),
                                                                   static_cast<int>(frame.height()), stride);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        Error e(cairo_status_to_string(cairo_surface_status(surface)));
        cairo_surface_destroy(surface);
        return std::move(e).context("rendering a frame");
    }
    cairo_t* cr = cairo_create(surface);
    if (base) {
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        set_color(cr, *base);
        cairo_paint(cr);
    }
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_GRAY);

    std::vector<cairo_glyph_t> scratch;
    size_t clips = 0;
    PixelBox wanted; // the hull of the region's boxes
    if (region)
        for (const PixelBox& b : region->boxes)
            wanted = wanted.hull(b);
    std::span<const Command> commands = scene.commands();
    for (size_t k = 0; k < commands.size(); ++k) {
        const Command& c = commands[k];
        if (const auto* pop = std::get_if<PopClip>(&c)) {
            (void)pop;
            if (clips > 0) {
                cairo_restore(cr);
                --clips;
            }
            continue;
        }
        if (const auto* push = std::get_if<PushClip>(&c)) {
            cairo_save(cr);
            ++clips;
            if (usable(push->transform)) {
                set_matrix(cr, push->transform);
                build_for(cr, push->path, push->transform, Use::Area);
                cairo_identity_matrix(cr);
                cairo_clip(cr);
            } else {
                // A clip that cannot be placed hides what it holds.
                cairo_reset_clip(cr);
                cairo_rectangle(cr, 0, 0, 0, 0);
                cairo_clip(cr);
            }
            continue;
        }
        if (region && k < region->drawn.size() && region->drawn[k] == 0)
            continue;
        std::visit(
            [&](const auto& cmd) {
                using T = std::decay_t<decltype(cmd)>;
                if constexpr (std::is_same_v<T, Fill>) {
                    if (usable(cmd.transform))
                        draw_fill(cr, cmd);
                } else if constexpr (std::is_same_v<T, Stroke>) {
                    if (usable(cmd.transform))
                        draw_stroke(cr, cmd);
                } else if constexpr (std::is_same_v<T, Glyphs>) {
                    if (usable(cmd.transform))
                        draw_glyphs(cr, cmd, scratch);
                } else if constexpr (std::is_same_v<T, Stamps>) {
                    draw_stamps(cr, cmd, region ? &wanted : nullptr);
                }
            },
            c);
    }
    while (clips-- > 0)
        cairo_restore(cr);

    cairo_status_t status = cairo_status(cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    cairo_surface_destroy(surface);
    if (region) {
        std::span<uint8_t> bytes = frame.bytes();
        for (const PixelBox& b : region->boxes)
            for (int32_t y = b.y0; y < b.y1; ++y)
                to_rgba(
                    bytes.subspan((size_t(y) * frame.width() + size_t(b.x0)) * 4, size_t(b.x1 - b.x0) * 4),
                    finish == Finish::Opaque);
    } else {
        to_rgba(frame.bytes(), finish == Finish::Opaque);
    }
    if (status != CAIRO_STATUS_SUCCESS)
        return Error(cairo_status_to_string(status)).context("rendering a frame");
    return Unit{};
}

} // namespace

// ---- comparing commands and bounding what they reach

PixelBox PixelBox::hull(const PixelBox& o) const {
    if (empty())
        return o;
    if (o.empty())
        return *this;
    return {std::min(x0, o.x0), std::min(y0, o.y0), std::max(x1, o.x1), std::max(y1, o.y1)};
}

namespace {

bool same_font(const text::Font& a, const text::Font& b) {
    if (a.ref() == b.ref())
        return true;
    return a.ref() && b.ref() && a.ref()->scaled == b.ref()->scaled;
}

bool same_as(const Fill& a, const Fill& b) {
    return a.rule == b.rule && a.transform == b.transform && a.color == b.color && a.path == b.path;
}
bool same_as(const Stroke& a, const Stroke& b) {
    return a.style == b.style && a.transform == b.transform && a.color == b.color && a.path == b.path;
}
bool same_as(const Glyphs& a, const Glyphs& b) {
    return same_font(a.font, b.font) && a.color == b.color && a.transform == b.transform &&
           a.hint == b.hint && a.rule == b.rule && a.glyphs == b.glyphs;
}
bool same_as(const Stamps& a, const Stamps& b) {
    return a.path == b.path && a.stroke == b.stroke && a.color == b.color && a.at == b.at &&
           a.colors == b.colors;
}
bool same_as(const PushClip& a, const PushClip& b) {
    return a.transform == b.transform && a.path == b.path;
}
bool same_as(const PopClip&, const PopClip&) {
    return true;
}

// A box in some space, as doubles; `none` until a point is added.
struct Bounds {
    double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    bool none() const { return !(x1 >= x0) || !(y1 >= y0); }
    void add(double x, double y) {
        if (!finite(x) || !finite(y))
            return;
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
    }
    void grow(double d) { x0 -= d, y0 -= d, x1 += d, y1 += d; }
};

// Every finite point of the path, control points included: the curves and their
// flattening lie inside their control points' hull, and cut-away geometry inside the path.
Bounds path_bounds(const Path& path) {
    Bounds b;
    for (const Point& p : path.points())
        b.add(p.x, p.y);
    return b;
}

// How far a stroke reaches past its path, in its own space: half its width, times the
// miter limit for miter joins (the longest a miter may grow) and √2 for square caps.
double stroke_reach(const StrokeStyle& st) {
    double k = 1.0;
    if (st.join == Join::Miter)
        k = std::max(k, finite(st.miter_limit) ? std::max(1.0, st.miter_limit) : 4.0);
    if (st.cap == Cap::Square)
        k = std::max(k, std::numbers::sqrt2);
    return st.width / 2.0 * k;
}

// The device box of `b` mapped through `a`, grown by `margin` pixels and rounded out to
// whole pixels; coordinates past ±2^30 are clamped (no frame is that large).
PixelBox device_box(const Bounds& b, const Affine& a, double margin) {
    if (b.none())
        return {};
    Bounds d;
    for (Point p : {Point{b.x0, b.y0}, Point{b.x1, b.y0}, Point{b.x0, b.y1}, Point{b.x1, b.y1}}) {
        Point q = apply(a, p);
        d.add(q.x, q.y);
    }
    if (d.none())
        return {};
    d.grow(margin);
    constexpr double LIM = 1073741824.0;
    auto lo = [&](double v) { return static_cast<int32_t>(std::floor(std::clamp(v, -LIM, LIM))); };
    auto hi = [&](double v) { return static_cast<int32_t>(std::ceil(std::clamp(v, -LIM, LIM))); };
    return {lo(d.x0), lo(d.y0), hi(d.x1), hi(d.y1)};
}

// Anti-aliasing touches the pixels an edge passes through; a pixel more keeps the box safe
// from rounding in the scan conversion.
constexpr double EDGE_MARGIN = 1.0;
// Glyphs are placed hinted, which may move an outline by a pixel from its unhinted
// extents; markers are rounded to an eighth of a pixel and drawn through masks with a
// pixel of border.
constexpr double GLYPH_MARGIN = 3.0;
constexpr double STAMP_MARGIN = 2.0;

PixelBox reach_of(const Fill& f) {
    if (!usable(f.transform))
        return {};
    return device_box(path_bounds(f.path), f.transform, EDGE_MARGIN);
}

PixelBox reach_of(const Stroke& s) {
    if (!usable(s.transform) || !(s.style.width > 0.0) || !finite(s.style.width))
        return {};
    Bounds b = path_bounds(s.path);
    if (b.none())
        return {};
    b.grow(stroke_reach(s.style));
    return device_box(b, s.transform, EDGE_MARGIN);
}

PixelBox reach_of(const Glyphs& g) {
    if (!usable(g.transform) || !g.font || g.glyphs.empty())
        return {};
    if (!g.font.ref()->scaled) // never made so; bounded by nothing known, so everywhere
        return {-1073741824, -1073741824, 1073741824, 1073741824};
    std::vector<cairo_glyph_t> glyphs;
    glyphs.reserve(g.glyphs.size());
    for (const Glyph& gl : g.glyphs)
        if (finite(gl.x) && finite(gl.y))
            glyphs.push_back(cairo_glyph_t{gl.id, gl.x, gl.y});
    if (glyphs.empty())
        return {};
    cairo_text_extents_t e{};
    cairo_scaled_font_glyph_extents(g.font.ref()->scaled, glyphs.data(), static_cast<int>(glyphs.size()), &e);
    Bounds b;
    // The ink box, which Cairo gives from the first glyph's origin, and each glyph's origin
    // with it, so that a run of blanks still has a box.
    const double ox = glyphs.front().x, oy = glyphs.front().y;
    b.add(ox + e.x_bearing, oy + e.y_bearing);
    b.add(ox + e.x_bearing + e.width, oy + e.y_bearing + e.height);
    for (const cairo_glyph_t& gl : glyphs)
        b.add(gl.x, gl.y);
    return device_box(b, g.transform, GLYPH_MARGIN);
}

PixelBox reach_of(const Stamps& st) {
    Bounds shape = path_bounds(st.path);
    if (shape.none() || st.at.empty())
        return {};
    if (st.stroke) {
        if (!(st.stroke->width > 0.0) || !finite(st.stroke->width))
            return {};
        shape.grow(stroke_reach(*st.stroke));
    }
    Bounds at;
    for (const Point& p : st.at)
        at.add(p.x, p.y);
    if (at.none())
        return {};
    Bounds b{at.x0 + shape.x0, at.y0 + shape.y0, at.x1 + shape.x1, at.y1 + shape.y1};
    return device_box(b, Affine::identity(), STAMP_MARGIN);
}

PixelBox reach_of(const PushClip& c) {
    if (!usable(c.transform))
        return {};
    return device_box(path_bounds(c.path), c.transform, EDGE_MARGIN);
}

PixelBox reach_of(const PopClip&) {
    return {};
}

} // namespace

bool same(const Command& a, const Command& b) {
    if (a.index() != b.index())
        return false;
    return std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            return same_as(x, std::get<T>(b));
        },
        a);
}

PixelBox reach(const Command& c) {
    return std::visit([](const auto& x) { return reach_of(x); }, c);
}

uint64_t banded_stamp_runs() {
    return BANDED_RUNS.load(std::memory_order_relaxed);
}

} // namespace glimmer::vector
