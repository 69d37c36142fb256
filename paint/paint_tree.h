#pragma once
// Painting a whole view tree into a fresh vector scene in one call: what every offscreen
// frame does (the `render` verb, snapshots). The window's own frame derives its chrome the
// same way and paints with the same `Painter`.

#include <cstdint>
#include <optional>
#include <vector>

#include "paint/chrome.h"
#include "paint/mesh_group.h"
#include "paint/rect.h"
#include "paint/reuse.h"
#include "platform/vector.h"
#include "value/cmap.h"

namespace glimmer {
class Value;
} // namespace glimmer

namespace glimmer::text {
class FontContext;
class LayoutContext;
} // namespace glimmer::text

namespace glimmer::paint {

struct CtrlRect;
struct WinScene;

struct Painted {
    Painted();
    ~Painted();
    Painted(Painted&&) noexcept;
    Painted& operator=(Painted&&) noexcept;

    vector::Scene scene;
    mesh3d::Jobs jobs;     // the mesh groups, for the mesh pass after the scene is rendered
    vector::PaintColor bg; // the chrome's background: the frame's clear colour
    Chrome chrome;         // the palette the tree was painted with
    double scale = 1.0;    // the display scale it was painted at
    // The painter's control rectangles: the window matches its pointer against them;
    // offscreen frames take no input and ignore them.
    std::vector<CtrlRect> ctrls;
    // One mark per canvas painted, when painted against a kept frame.
    std::vector<CanvasMark> canvases;
};

// Derives the chrome from the ground and the theme, and paints the tree into `rect` (frame
// pixels) inside one clip layer of that rectangle. With `kept`, canvases unchanged since
// that frame have its commands moved over (leaving it fit only for `damage`), and every
// canvas is marked in `canvases`.
Painted paint_tree(text::FontContext& fonts, text::LayoutContext& layouts, const paint::WinScene& tree,
                   const std::optional<cmap::Rgb>& ground, const Value* theme, double scale, uint32_t width,
                   uint32_t height, const Rect& rect, KeptFrame* kept = nullptr);

} // namespace glimmer::paint
