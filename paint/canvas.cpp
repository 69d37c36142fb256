/*
 * Lays out text and turns layouts and outlines into scene drawing. The two layout methods build a
 * style with the canvas's scale and share its `fonts` and `layouts`; `encode` then walks the glyph
 * runs of a layout into a scene, and `run` does both steps for one anchored piece of text. The
 * stroke methods differ in how a line ends.
 */
#include "paint/canvas.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <string>

#include "log/log.h"

namespace glimmer::paint {

TextLayout Canvas::layout(std::string_view text, std::optional<float> max_width, float size) {
    text::Style style;
    style.size = size;
    style.scale = scale;
    style.line_height = LINE_HEIGHT;
    if (max_width)
        style.max_advance = static_cast<double>(*max_width);
    return text::lay_out(fonts, layouts, text, style);
}

TextLayout Canvas::layout_mono(std::string_view text, float size) {
    text::Style style;
    style.size = size;
    style.scale = scale;
    style.line_height = LINE_HEIGHT;
    style.families = MONO_STACK;
    return text::lay_out(fonts, layouts, text, style);
}

namespace {

// Says once per text that a character of it has no glyph in any installed font: the box
// that stands for it shows where, the log says why.
void note_missing(std::string_view text) {
    static std::mutex mu;
    // The transparent comparator lets a string_view be looked up without first building a string.
    static std::set<std::string, std::less<>> told;
    {
        // The lock covers only the check and the insertion. It is released before the log call, so
        // `mu` is not held while the log writes to standard error and takes its own lock.
        std::lock_guard lock(mu);
        if (told.count(text))
            return;
        told.emplace(text);
    }
    log::record(log::Level::Warn, "no installed font has a glyph for every character of \"" + std::string(text) +
                                      "\" — a box stands for each one missing");
}

} // namespace

void Canvas::encode(vector::Scene& scene, const TextLayout& layout, PaintColor color, double x, double y) {
    bool missing = false;
    for (text::GlyphRun& run : layout.glyph_runs()) {
        if (!run.missing.empty()) {
            missing = true;
            vector::StrokeStyle style;
            // A sixteenth of the font size but at least 1: size 32 gives 2, size 12 gives 1.
            style.width = std::max(1.0, run.font.size() / 16.0);
            style.join = vector::Join::Miter;
            style.miter_limit = 4.0;
            style.cap = vector::Cap::Butt;
            // A stroke is centred on its path, so the path is inset by half the width to keep the
            // ink inside the glyph's box. With width 2, a box from 0 to 10 is stroked along 1 to 9
            // and covers 0 to 10.
            const double h = style.width / 2;
            for (const text::MissingGlyph& m : run.missing)
                scene.stroke(style, vector::Affine::translate(x, y), color,
                             vector::Path::rect(m.x0 + h, m.y0 + h, m.x1 - h, m.y1 - h));
        }
        if (run.glyphs.empty())
            continue;
        vector::Glyphs g;
        // The font is moved out only now, after the box width above has read its size.
        g.font = std::move(run.font);
        g.color = color;
        g.transform = vector::Affine::translate(x, y);
        g.hint = true;
        g.rule = vector::FillRule::NonZero;
        g.glyphs = std::move(run.glyphs);
        scene.glyphs(std::move(g));
    }
    // Noted after the loop, once for the whole text, however many runs had gaps.
    if (missing)
        note_missing(layout.text());
}

void Canvas::run(std::string_view text, PaintColor color, float size, double x, double y, double ax,
                 double ay) {
    TextLayout l = layout(text, std::nullopt, size);
    // `ax` and `ay` say which fraction of the laid-out size lies before the point: 0 starts the
    // text at x, 0.5 centres it, 1 ends it there. A text 40 wide at x = 100 with ax = 0.5 starts
    // at 80.
    encode(scene, l, color, x - l.width() * ax, y - l.height() * ay);
}

void Canvas::stroke(PaintColor color, const vector::Path& shape, double width) {
    vector::StrokeStyle style;
    style.width = width;
    style.join = vector::Join::Round;
    style.miter_limit = 4.0;
    style.cap = vector::Cap::Round;
    scene.stroke(std::move(style), vector::Affine::identity(), color, shape);
}

// Ends exactly at the segment's endpoints, whereas the round caps of `stroke` reach half the width
// beyond them, 2 units for a width of 4.
void Canvas::stroke_butt(PaintColor color, const Segment& line, double width) {
    vector::StrokeStyle style;
    style.width = width;
    style.join = vector::Join::Round;
    style.miter_limit = 4.0;
    style.cap = vector::Cap::Butt;
    scene.stroke(std::move(style), vector::Affine::identity(), color, vector::Path::line(line.a, line.b));
}

} // namespace glimmer::paint
