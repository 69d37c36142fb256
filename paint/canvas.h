#pragma once
// The one surface every painter draws text and strokes through. A `Canvas` borrows the
// vector scene being built, the font and layout contexts and the display scale; it owns
// nothing, is made on the stack for one painting pass, and fixes in one place the font
// stacks, the line height and the stroke styles of the whole program. Fills do not go
// through it: painters fill shapes straight into `scene`.

#include <optional>
#include <string_view>

#include "platform/text.h"
#include "platform/vector.h"

namespace glimmer::paint {

// sRGB-encoded red, green, blue and alpha in [0, 1]: the colour the vector renderer takes.
using PaintColor = vector::PaintColor;
using TextLayout = text::TextLayout;

// Line height as a multiple of the font size, for every text of the program.
inline constexpr double LINE_HEIGHT = 1.35;
// The monospace stack: the first family the system has wins.
inline constexpr std::string_view MONO_STACK =
    "SF Mono, Menlo, Monaco, 'Cascadia Mono', Consolas, 'DejaVu Sans Mono', monospace";

struct Segment {
    vector::Point a;
    vector::Point b;
};

struct Canvas {
    vector::Scene& scene;
    text::FontContext& fonts;
    text::LayoutContext& layouts;
    double scale = 1.0; // device pixels per logical point

    // The text in the default family ("sans-serif") at `size` points, line height 1.35 ×
    // size, broken at `max_width` pixels when given and never otherwise (only at the text's
    // own line breaks). Lines stay left-aligned.
    TextLayout layout(std::string_view text, std::optional<float> max_width, float size);
    // As `layout`, in the monospace stack, never broken by width.
    TextLayout layout_mono(std::string_view text, float size);

    // Draws every glyph run of the layout into the scene, in one colour, with the layout's
    // top-left corner at (x, y). Takes the scene, not a canvas, so that code holding only a
    // scene can draw a prepared layout.
    static void encode(vector::Scene& scene, const TextLayout& layout, PaintColor color, double x, double y);

    // Lays the text out unbroken and draws it with its box's point (ax, ay) at (x, y):
    // (0, 0) the top-left corner, (0.5, 0.5) the centre, (1, 1) the bottom-right corner.
    void run(std::string_view text, PaintColor color, float size, double x, double y, double ax, double ay);

    // A rounded rectangle or a general path, round joins (miter limit 4) and round caps.
    void stroke(PaintColor color, const vector::Path& shape, double width);
    // A straight segment with butt caps, round joins (miter limit 4).
    void stroke_butt(PaintColor color, const Segment& line, double width);
};

} // namespace glimmer::paint
