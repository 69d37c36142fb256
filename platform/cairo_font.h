#pragma once
// Inside the platform layer only: what a `text::Font` holds, shared between the text layout
// (which makes fonts) and the vector renderer (which draws with them). Code above the
// platform layer never includes this header.

#include <cairo.h>
#include <pango/pango.h>

#include "platform/text.h"

namespace glimmer::text::detail {

struct FontRef {
    PangoFont* pango = nullptr;            // one reference held
    cairo_scaled_font_t* scaled = nullptr; // one reference held
    float size = 0.0f;

    FontRef(PangoFont* font, cairo_scaled_font_t* scaled_font, float px);
    ~FontRef();
    FontRef(const FontRef&) = delete;
    FontRef& operator=(const FontRef&) = delete;
};

} // namespace glimmer::text::detail
