#include "platform/text.h"

// Sections: font references; contexts; measuring lines; glyph runs; lay_out; stacks.

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>

#include <pango/pangocairo.h>

#include "base/utf8.h"
#include "platform/cairo_font.h"

namespace glimmer::text {

namespace {

// Pango measures in 1/1024 pixel. Lengths from callers are clamped into the range Pango's
// 32-bit units can carry; NaN counts as 0.
int to_units(double px) {
    if (std::isnan(px) || px <= 0.0)
        return 0;
    double u = px * PANGO_SCALE;
    if (u >= static_cast<double>(std::numeric_limits<int>::max() / 2))
        return std::numeric_limits<int>::max() / 2;
    return static_cast<int>(std::lround(u));
}

double to_px(int units) {
    return static_cast<double>(units) / PANGO_SCALE;
}

constexpr double MAX_FONT_PX = 16384.0;

// Pango wants valid UTF-8 without NUL bytes.
std::string clean_text(std::string_view text) {
    std::string out;
    if (utf8::valid(text) && text.find('\0') == std::string_view::npos)
        return std::string(text);
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        utf8::Decoded d = utf8::decode(text, pos);
        utf8::append(out, d.cp == 0 ? utf8::REPLACEMENT : d.cp);
        pos += d.len;
    }
    return out;
}

template <typename T> struct GUnref {
    void operator()(T* p) const { g_object_unref(p); }
};

} // namespace

// ---- font references

namespace detail {

FontRef::FontRef(PangoFont* font, cairo_scaled_font_t* scaled_font, float px)
    : pango(font), scaled(scaled_font), size(px) {
    g_object_ref(pango);
    cairo_scaled_font_reference(scaled);
}

FontRef::~FontRef() {
    cairo_scaled_font_destroy(scaled);
    g_object_unref(pango);
}

} // namespace detail

float Font::size() const {
    return ref_ ? ref_->size : 0.0f;
}

std::string Font::family() const {
    if (!ref_)
        return {};
    PangoFontDescription* desc = pango_font_describe(ref_->pango);
    const char* fam = pango_font_description_get_family(desc);
    std::string out = fam ? fam : "";
    pango_font_description_free(desc);
    return out;
}

// ---- contexts

struct FontContext::Impl {
    PangoFontMap* map = nullptr;
    PangoContext* context = nullptr;

    Impl() {
        // A font map of our own rather than the process default: the default map belongs
        // to whichever thread touched it first.
        map = pango_cairo_font_map_new();
        context = pango_font_map_create_context(map);
        cairo_font_options_t* options = cairo_font_options_create();
        // Grey anti-aliasing and light hinting without rounded metrics: the same pixels on
        // every machine, and advances that scale with the size.
        cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
        cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_SLIGHT);
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        cairo_font_options_set_subpixel_order(options, CAIRO_SUBPIXEL_ORDER_DEFAULT);
        pango_cairo_context_set_font_options(context, options);
        cairo_font_options_destroy(options);
        // Advances are kept exact, so a text's width is its font's and does not drift by a
        // rounding per glyph; the renderer places each glyph's image on the pixel grid.
        pango_context_set_round_glyph_positions(context, FALSE);
    }
    ~Impl() {
        g_object_unref(context);
        g_object_unref(map);
    }
};

FontContext::FontContext() : impl_(std::make_unique<Impl>()) {}
FontContext::~FontContext() = default;

// The parsed font description of each stack met so far: stacks are few (the default and
// the monospace one), and parsing them on every layout would be waste.
struct LayoutContext::Impl {
    std::map<std::string, PangoFontDescription*, std::less<>> descriptions;

    // The layouts made lately, by what makes them. Two generations: a lookup that misses the
    // current one looks in the one before and carries what it finds over; when the current
    // one is full it becomes the one before, and what the frames of that while did not ask
    // for again goes. So the labels of a run of frames stay, and texts that change every
    // frame ("t = 1.23") go within two generations. Laying a label out again was three
    // quarters of painting a plot with tick labels.
    struct Key {
        std::string text;
        std::string families;
        const void* fonts;
        float size;
        double scale, line_height, max_advance; // NaN: no maximum
        bool operator==(const Key& o) const {
            auto same = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
            return text == o.text && families == o.families && fonts == o.fonts && size == o.size &&
                   same(scale, o.scale) && same(line_height, o.line_height) && same(max_advance, o.max_advance);
        }
    };
    struct Hash {
        size_t operator()(const Key& k) const {
            size_t h = std::hash<std::string>{}(k.text);
            auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
            mix(std::hash<std::string>{}(k.families));
            mix(std::hash<const void*>{}(k.fonts));
            mix(std::hash<float>{}(k.size));
            mix(std::hash<double>{}(k.scale));
            mix(std::hash<double>{}(k.line_height));
            mix(std::hash<double>{}(k.max_advance));
            return h;
        }
    };
    using Cache = std::unordered_map<Key, std::shared_ptr<const TextLayout::Laid>, Hash>;
    // Entries of a generation, and the longest text kept (longer ones are laid out each time).
    static constexpr size_t GENERATION = 2048;
    static constexpr size_t LONGEST = 4096;
    Cache current, before;

    std::shared_ptr<const TextLayout::Laid> find(const Key& k) {
        if (auto it = current.find(k); it != current.end())
            return it->second;
        auto it = before.find(k);
        if (it == before.end())
            return nullptr;
        std::shared_ptr<const TextLayout::Laid> laid = it->second;
        keep(k, laid);
        return laid;
    }
    void keep(const Key& k, std::shared_ptr<const TextLayout::Laid> laid) {
        if (current.size() >= GENERATION) {
            before = std::move(current);
            current = Cache();
        }
        current.emplace(k, std::move(laid));
    }

    ~Impl() {
        for (auto& [_, d] : descriptions)
            pango_font_description_free(d);
    }

    const PangoFontDescription* description(std::string_view families) {
        auto it = descriptions.find(families);
        if (it != descriptions.end())
            return it->second;
        PangoFontDescription* d = pango_font_description_new();
        std::string joined;
        for (const std::string& name : parse_stack(families)) {
            if (!joined.empty())
                joined += ',';
            joined += name;
        }
        pango_font_description_set_family(d, joined.empty() ? "sans-serif" : joined.c_str());
        descriptions.emplace(std::string(families), d);
        return d;
    }
};

LayoutContext::LayoutContext() : impl_(std::make_unique<Impl>()) {}
LayoutContext::~LayoutContext() = default;

// ---- the layout

TextLayout::TextLayout() = default;
TextLayout::~TextLayout() = default;
TextLayout::TextLayout(TextLayout&&) noexcept = default;
TextLayout& TextLayout::operator=(TextLayout&&) noexcept = default;

namespace {

// The width of a line's trailing white space: the x ranges of the characters from the
// first trailing blank to the line's end (bidi-safe, as Pango places them).
double trailing_space(PangoLayoutLine* line, const char* text) {
    int start = line->start_index;
    int end = start + line->length;
    const char* p = text + end;
    while (p > text + start) {
        const char* prev = g_utf8_find_prev_char(text + start, p);
        if (!prev || !g_unichar_isspace(g_utf8_get_char(prev)))
            break;
        p = prev;
    }
    int ws = static_cast<int>(p - text);
    if (ws >= end)
        return 0.0;
    int* ranges = nullptr;
    int n = 0;
    pango_layout_line_get_x_ranges(line, ws, end, &ranges, &n);
    int total = 0;
    for (int i = 0; i < n; ++i)
        total += ranges[2 * i + 1] - ranges[2 * i];
    g_free(ranges);
    return to_px(total);
}

// The glyph runs of every line of a layout, in line order.
std::vector<GlyphRun> runs_of(PangoLayout* layout) {
    std::vector<GlyphRun> runs;
    PangoLayoutIter* iter = pango_layout_get_iter(layout);
    do {
        PangoLayoutRun* run = pango_layout_iter_get_run_readonly(iter);
        if (!run)
            continue; // the end of a line
        PangoRectangle logical;
        pango_layout_iter_get_run_extents(iter, nullptr, &logical);
        double baseline = to_px(pango_layout_iter_get_baseline(iter));
        PangoFont* font = run->item->analysis.font;
        cairo_scaled_font_t* scaled = pango_cairo_font_get_scaled_font(PANGO_CAIRO_FONT(font));
        if (!scaled)
            continue;
        cairo_matrix_t m;
        cairo_scaled_font_get_font_matrix(scaled, &m);
        GlyphRun out;
        out.font = Font(std::make_shared<detail::FontRef>(font, scaled, static_cast<float>(m.yy)));
        out.glyphs.reserve(static_cast<size_t>(run->glyphs->num_glyphs));
        cairo_font_extents_t extents;
        cairo_scaled_font_extents(scaled, &extents);
        int pen = logical.x;
        for (int i = 0; i < run->glyphs->num_glyphs; ++i) {
            const PangoGlyphInfo& g = run->glyphs->glyphs[i];
            const double x = to_px(pen + g.geometry.x_offset), y = baseline + to_px(g.geometry.y_offset);
            if ((g.glyph & PANGO_GLYPH_UNKNOWN_FLAG) != 0) {
                // The shaper kept room for its box of the character: a box stands there, so
                // the reader sees that something is missing instead of a gap. Its insets
                // follow the shaper's own box, a tenth of the advance each side.
                const double w = to_px(g.geometry.width), inset = 0.1 * w;
                if (w > 0)
                    out.missing.push_back(
                        MissingGlyph{x + inset, y - 0.8 * extents.ascent, x + w - inset, y + 0.2 * extents.descent});
            } else if (g.glyph != PANGO_GLYPH_EMPTY) {
                out.glyphs.push_back(Glyph{g.glyph, x, y});
            }
            pen += g.geometry.width;
        }
        if (!out.glyphs.empty() || !out.missing.empty())
            runs.push_back(std::move(out));
    } while (pango_layout_iter_next_run(iter));
    pango_layout_iter_free(iter);
    return runs;
}

} // namespace

std::vector<GlyphRun> TextLayout::glyph_runs() const {
    return laid_ ? laid_->runs : std::vector<GlyphRun>{};
}

std::string_view TextLayout::text() const {
    return laid_ ? std::string_view(laid_->text) : std::string_view();
}

namespace {

std::shared_ptr<const TextLayout::Laid> make_layout(FontContext& fonts, LayoutContext& layouts,
                                                    std::string_view text, const Style& style, double px) {
    auto out = std::make_shared<TextLayout::Laid>();
    std::string clean = clean_text(text);
    std::unique_ptr<PangoLayout, GUnref<PangoLayout>> owned(pango_layout_new(fonts.impl().context));
    PangoLayout* layout = owned.get();

    PangoFontDescription* desc = pango_font_description_copy(layouts.impl().description(style.families));
    // At least one unit: Pango falls back to its default size for a size of zero.
    pango_font_description_set_absolute_size(desc, std::max(1, to_units(px)));
    pango_layout_set_font_description(layout, desc);
    pango_font_description_free(desc);

    // The line height is a multiple of the size, not of the font's own ascent and descent.
    PangoAttrList* attrs = pango_attr_list_new();
    pango_attr_list_insert(attrs, pango_attr_line_height_new_absolute(to_units(style.line_height * px)));
    pango_layout_set_attributes(layout, attrs);
    pango_attr_list_unref(attrs);

    if (style.max_advance && !std::isnan(*style.max_advance)) {
        pango_layout_set_width(layout, to_units(*style.max_advance));
        pango_layout_set_wrap(layout, PANGO_WRAP_WORD);
    } else {
        pango_layout_set_width(layout, -1);
    }
    pango_layout_set_text(layout, clean.data(), static_cast<int>(clean.size()));

    const char* stored = pango_layout_get_text(layout);
    PangoLayoutIter* iter = pango_layout_get_iter(layout);
    do {
        PangoLayoutLine* line = pango_layout_iter_get_line_readonly(iter);
        PangoRectangle logical;
        pango_layout_iter_get_line_extents(iter, nullptr, &logical);
        int y0 = 0, y1 = 0;
        pango_layout_iter_get_line_yrange(iter, &y0, &y1);
        Line l;
        l.top = to_px(y0);
        l.height = to_px(y1 - y0);
        l.baseline = to_px(pango_layout_iter_get_baseline(iter));
        l.full_width = to_px(logical.x + logical.width);
        l.width = std::max(0.0, l.full_width - trailing_space(line, stored));
        out->width = std::max(out->width, l.width);
        out->full_width = std::max(out->full_width, l.full_width);
        out->height = std::max(out->height, l.top + l.height);
        out->lines.push_back(l);
    } while (pango_layout_iter_next_line(iter));
    pango_layout_iter_free(iter);
    out->runs = runs_of(layout);
    out->text = pango_layout_get_text(layout);
    return out;
}

} // namespace

TextLayout lay_out(FontContext& fonts, LayoutContext& layouts, std::string_view text, const Style& style) {
    TextLayout out;
    if (text.empty())
        return out;
    // Sizes beyond any screen are clamped: the font engine is not asked for them.
    double px = static_cast<double>(style.size) * style.scale;
    px = std::isnan(px) ? 0.0 : std::clamp(px, 0.0, MAX_FONT_PX);

    LayoutContext::Impl& cache = layouts.impl();
    std::shared_ptr<const TextLayout::Laid> laid;
    if (text.size() <= LayoutContext::Impl::LONGEST) {
        LayoutContext::Impl::Key key{std::string(text),
                                     std::string(style.families),
                                     &fonts,
                                     style.size,
                                     style.scale,
                                     style.line_height,
                                     style.max_advance ? *style.max_advance : NAN};
        laid = cache.find(key);
        if (!laid) {
            laid = make_layout(fonts, layouts, text, style, px);
            cache.keep(key, laid);
        }
    } else {
        laid = make_layout(fonts, layouts, text, style, px);
    }
    out.width_ = laid->width;
    out.full_width_ = laid->full_width;
    out.height_ = laid->height;
    out.lines_ = laid->lines;
    out.laid_ = std::move(laid);
    return out;
}

void start_threads() {
    FontContext fonts;
    LayoutContext layouts;
    (void)lay_out(fonts, layouts, "x", Style{});
}

// ---- stacks

std::vector<std::string> parse_stack(std::string_view stack) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= stack.size()) {
        size_t comma = stack.find(',', pos);
        if (comma == std::string_view::npos)
            comma = stack.size();
        std::string_view item = stack.substr(pos, comma - pos);
        auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
        while (!item.empty() && blank(item.front()))
            item.remove_prefix(1);
        while (!item.empty() && blank(item.back()))
            item.remove_suffix(1);
        if (item.size() >= 2 && (item.front() == '\'' || item.front() == '"') && item.back() == item.front())
            item = item.substr(1, item.size() - 2);
        if (!item.empty())
            out.emplace_back(item);
        pos = comma + 1;
    }
    return out;
}

} // namespace glimmer::text
