#include "platform/vector.h"

// Sections: paths; the scene; frames; rendering (Cairo draws into the frame's own bytes in
// its premultiplied native-endian ARGB form, which is then turned into RGBA in place).

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <cairo.h>

#include "base/checked.h"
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
void Path::close() { verbs_.push_back(Verb::Close); }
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
void Scene::glyphs(Glyphs run) { commands_.emplace_back(std::move(run)); }
void Scene::push_clip(const Affine& transform, Path path) {
    commands_.emplace_back(PushClip{transform, std::move(path)});
}
void Scene::pop_clip() { commands_.emplace_back(PopClip{}); }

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

// ---- rendering

namespace {

bool finite(double v) { return std::isfinite(v); }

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
                cairo_curve_to(cr, pts[i].x, pts[i].y, pts[i + 1].x, pts[i + 1].y, pts[i + 2].x, pts[i + 2].y);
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
    build(cr, s.path);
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
    build(cr, f.path);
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

// Cairo's premultiplied ARGB words (native endian) to straight RGBA bytes, in place. The
// first pass swaps red and blue in every word, which the compiler vectorises; only a frame
// with translucent pixels takes the second pass that divides by alpha.
void to_rgba(std::span<uint8_t> bytes) {
    static_assert(std::endian::native == std::endian::little);
    size_t n = bytes.size() / 4;
    uint8_t* p = bytes.data();
    uint32_t all = 0xffffffffu;
    for (size_t i = 0; i < n; ++i) {
        uint32_t w;
        std::memcpy(&w, p + 4 * i, 4);
        all &= w;
        w = (w & 0xff00ff00u) | ((w >> 16) & 0xffu) | ((w & 0xffu) << 16);
        std::memcpy(p + 4 * i, &w, 4);
    }
    if ((all >> 24) == 0xffu)
        return;
    for (size_t i = 0; i < n; ++i) {
        uint8_t* q = p + 4 * i;
        uint32_t a = q[3];
        if (a == 255 || a == 0)
            continue;
        for (int c = 0; c < 3; ++c)
            q[c] = static_cast<uint8_t>(std::min<uint32_t>(255, (q[c] * 255u + a / 2) / a));
    }
}

} // namespace

Status<> render(const Scene& scene, Frame& frame, PaintColor base) {
    if (frame.width() == 0 || frame.height() == 0)
        return Unit{};
    int stride = static_cast<int>(frame.width()) * 4;
    cairo_surface_t* surface = cairo_image_surface_create_for_data(
        frame.bytes().data(), CAIRO_FORMAT_ARGB32, static_cast<int>(frame.width()),
        static_cast<int>(frame.height()), stride);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        Error e(cairo_status_to_string(cairo_surface_status(surface)));
        cairo_surface_destroy(surface);
        return std::move(e).context("rendering a frame");
    }
    cairo_t* cr = cairo_create(surface);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    set_color(cr, base);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_GRAY);

    std::vector<cairo_glyph_t> scratch;
    size_t clips = 0;
    for (const Command& c : scene.commands()) {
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
                build(cr, push->path);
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
    to_rgba(frame.bytes());
    if (status != CAIRO_STATUS_SUCCESS)
        return Error(cairo_status_to_string(status)).context("rendering a frame");
    return Unit{};
}

} // namespace glimmer::vector
