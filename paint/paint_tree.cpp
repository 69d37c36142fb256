/*
 * Derives the palette, runs one `Painter` over the tree inside a single clip layer of `rect`, and
 * moves the mesh groups and control rectangles it gathered into the result.
 */
#include "paint/paint_tree.h"

#include "paint/ctrl_rect.h"
#include "paint/painter.h"
#include "value/store.h"

namespace glimmer::paint {

// These are defaulted here because the header only declares `CtrlRect`, and a vector of it can be
// destroyed or moved only where the type is complete.
Painted::Painted() = default;
Painted::~Painted() = default;
Painted::Painted(Painted&&) noexcept = default;
Painted& Painted::operator=(Painted&&) noexcept = default;

Painted paint_tree(text::FontContext& fonts, text::LayoutContext& layouts, const paint::WinScene& tree,
                   const std::optional<cmap::Rgb>& ground, const Value* theme, double scale, uint32_t width,
                   uint32_t height, const Rect& rect, KeptFrame* kept) {
    Chrome chrome = Chrome::derive(ground, theme);
    Painted out;
    out.bg = chrome.bg;
    out.chrome = chrome;
    out.scale = scale;
    Painter painter(Canvas{out.scene, fonts, layouts, scale}, chrome, {width, height});
    // Both are set together: the painter looks at `kept` only once `marks` is there.
    if (kept) {
        painter.kept = kept;
        painter.marks = &out.canvases;
    }
    out.scene.push_clip(vector::Affine::identity(), vector::Path::rect(rect.x0, rect.y0, rect.x1, rect.y1));
    painter.node(tree, rect);
    out.scene.pop_clip();
    out.jobs = std::move(painter.meshes);
    out.ctrls = std::move(painter.ctrls);
    return out;
}

} // namespace glimmer::paint
