#pragma once
// Text shaping and layout over the system's fonts (Pango with fontconfig behind this
// header). A `FontContext` holds the font collection and its caches, a `LayoutContext` the
// layout builder's reusable state; both are made once by their owner and reused for every
// frame. `lay_out` turns a text and a `Style` into a `TextLayout`: lines of positioned
// glyph runs with the layout's width without and with trailing white space, and its height.
//
// All lengths are physical pixels: the style's size is in points and is multiplied by the
// display scale. A `LayoutContext` keeps the layouts it made lately by text and style, so a
// label drawn again the next frame is not laid out again. The contexts belong to one thread
// at a time; layouts and fonts may be handed to another thread once made.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glimmer::text {

namespace detail {
struct FontRef;
}

// A font at one size, as a glyph run uses it. Shared by reference count; cheap to copy.
class Font {
public:
    Font() = default;
    explicit Font(std::shared_ptr<const detail::FontRef> ref) : ref_(std::move(ref)) {}

    // Pixels per em.
    float size() const;
    // The family the font came from ("DejaVu Sans").
    std::string family() const;
    const detail::FontRef* ref() const { return ref_.get(); }
    explicit operator bool() const { return ref_ != nullptr; }

private:
    std::shared_ptr<const detail::FontRef> ref_;
};

// One glyph at its pen position on the baseline, relative to the layout's top-left corner.
struct Glyph {
    uint32_t id = 0;
    double x = 0.0;
    double y = 0.0;
    friend bool operator==(const Glyph&, const Glyph&) = default;
};

// Where a character stands that no installed font has a glyph for: the rectangle of the
// box drawn in its place, relative to the layout's top-left corner, as wide as the advance
// the shaper gave it.
struct MissingGlyph {
    double x0 = 0.0, y0 = 0.0, x1 = 0.0, y1 = 0.0;
    friend bool operator==(const MissingGlyph&, const MissingGlyph&) = default;
};

// The glyphs of one line that share one font.
struct GlyphRun {
    Font font;
    std::vector<Glyph> glyphs;
    std::vector<MissingGlyph> missing;
};

// The geometry of one laid-out line, relative to the layout's top-left corner.
struct Line {
    double top = 0.0;
    double height = 0.0;
    double baseline = 0.0;
    double width = 0.0;      // without trailing white space
    double full_width = 0.0; // with it
};

struct Style {
    float size = 16.0f;                // points
    double scale = 1.0;                // device pixels per point
    double line_height = 1.35;         // relative to the size, not to the font's own metrics
    std::string_view families;         // a comma-separated font stack; empty for "sans-serif"
    std::optional<double> max_advance; // pixels; absent, lines break only at line breaks
};

class FontContext {
public:
    FontContext();
    ~FontContext();
    FontContext(const FontContext&) = delete;
    FontContext& operator=(const FontContext&) = delete;

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

class LayoutContext {
public:
    LayoutContext();
    ~LayoutContext();
    LayoutContext(const LayoutContext&) = delete;
    LayoutContext& operator=(const LayoutContext&) = delete;

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// A laid-out text, owned by whoever asked for it. An empty text has no lines and a box of
// zero size.
class TextLayout {
public:
    TextLayout();
    ~TextLayout();
    TextLayout(TextLayout&&) noexcept;
    TextLayout& operator=(TextLayout&&) noexcept;

    // The widest line without its trailing white space.
    double width() const { return width_; }
    // The widest line with its trailing white space.
    double full_width() const { return full_width_; }
    double height() const { return height_; }
    const std::vector<Line>& lines() const { return lines_; }
    // The glyph runs of every line, in line order.
    std::vector<GlyphRun> glyph_runs() const;
    // The text laid out, as the shaper read it (invalid bytes replaced).
    std::string_view text() const;

    // What a layout holds; shared, never changed once made, by the layouts of one text and
    // style and by the cache of the context that made them.
    struct Laid {
        double width = 0.0;
        double full_width = 0.0;
        double height = 0.0;
        std::vector<Line> lines;
        std::vector<GlyphRun> runs;
        std::string text; // as the shaper read it
    };

private:
    friend TextLayout lay_out(FontContext&, LayoutContext&, std::string_view, const Style&);
    std::shared_ptr<const Laid> laid_;
    double width_ = 0.0;
    double full_width_ = 0.0;
    double height_ = 0.0;
    std::vector<Line> lines_;
};

// Lays the text out. Invalid UTF-8 and NUL bytes are shown as U+FFFD. Never fails: a font
// stack of which no family is installed falls back to the system's default family.
TextLayout lay_out(FontContext& fonts, LayoutContext& layouts, std::string_view text, const Style& style);

// Starts the text engine's own threads (the font configuration is loaded and matched on
// threads of the library's), which it would otherwise start at the first layout. A program
// starts them before its own threads: under a limit on processes a thread of the program's
// then fails to start, which it says in words, instead of one of the library's, which stops
// the process.
void start_threads();

// The family names of a comma-separated stack in order, single or double quotes removed
// and blanks trimmed: "A, 'B C', d" gives A, B C, d.
std::vector<std::string> parse_stack(std::string_view stack);

} // namespace glimmer::text
