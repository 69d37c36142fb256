/*
 * Turns linear colours into the renderer's opaque form and builds the frame's palette from them.
 * The palette starts from five base colours, taken either all from the theme or all from the
 * defaults. Tints are mixed from the unencoded bases and encoded last, so each is rounded to 8
 * bits only once.
 */
#include "paint/chrome.h"

#include <array>
#include <cmath>
#include <optional>
#include <string_view>

#include "value/convert.h"

namespace glimmer::paint {

vector::PaintColor encode_rgb(const cmap::Rgb& c) {
    std::array<uint8_t, 3> b = cmap::to_rgb8(c);
    return {b[0] / 255.0f, b[1] / 255.0f, b[2] / 255.0f, 1.0f};
}

std::optional<vector::PaintColor> item_color(const cmap::Rgb& c) {
    // One NaN channel is enough to drop the item; infinities pass on to the encoder.
    if (std::isnan(c[0]) || std::isnan(c[1]) || std::isnan(c[2]))
        return std::nullopt;
    return encode_rgb(c);
}

namespace {

// The first colour of a theme entry; none when the entry is missing or holds no colour.
std::optional<cmap::Rgb> theme_color(const Value& theme, std::string_view key) {
    auto v = theme.entry(key);
    if (!v)
        return std::nullopt;
    auto colors = value::as_colors(*v);
    if (!colors || colors->empty())
        return std::nullopt;
    return colors->front();
}

} // namespace

Chrome Chrome::derive(const std::optional<cmap::Rgb>& ground, const Value* theme) {
    // bg, fg, accent, rule, err: read in this order, stopping at the first that fails.
    std::array<cmap::Rgb, 5> base{};
    bool themed = theme != nullptr && theme->if_map() != nullptr;
    if (themed) {
        constexpr std::array<std::string_view, 5> keys{"bg", "fg", "accent", "rule", "err"};
        // A failed key may leave earlier theme colours in `base`; the fallback below overwrites
        // all five.
        for (size_t i = 0; i < keys.size() && themed; ++i) {
            auto c = theme_color(*theme, keys[i]);
            if (c)
                base[i] = *c;
            else
                themed = false;
        }
    }
    if (!themed) {
        cmap::Rgb bg = ground ? *ground : cmap::bg();
        // Pure green gives 0.7152 and takes `cmap::bg()` as text; pure red gives 0.2126 and takes
        // `cmap::fg()`.
        double luminance = 0.2126 * bg[0] + 0.7152 * bg[1] + 0.0722 * bg[2];
        base = {bg, luminance < 0.4 ? cmap::fg() : cmap::bg(), cmap::accent(), cmap::rule(), cmap::err()};
    }
    // Bound by position, so this order must match `keys` and the fallback list.
    const auto& [bg, fg, accent, rule, err] = base;
    Chrome c;
    c.bg = encode_rgb(bg);
    c.fg = encode_rgb(fg);
    c.fg61 = encode_rgb(cmap::mix(bg, fg, 0.61));
    c.fg4 = encode_rgb(cmap::mix(bg, fg, 0.043));
    c.fg14 = encode_rgb(cmap::mix(bg, fg, 0.143));
    c.err = encode_rgb(err);
    c.err_fg45 = encode_rgb(cmap::mix(err, fg, 0.45));
    c.accent = encode_rgb(accent);
    c.rule = encode_rgb(rule);
    c.fg9 = encode_rgb(cmap::mix(bg, fg, 0.09));
    c.fg19 = encode_rgb(cmap::mix(bg, fg, 0.19));
    c.err14 = encode_rgb(cmap::mix(bg, err, 0.14));
    c.err24 = encode_rgb(cmap::mix(bg, err, 0.24));
    return c;
}

} // namespace glimmer::paint
