#pragma once
// The painter: walks a `WinScene` tree into the vector scene of a `Canvas`. `Painter::node`
// paints one scene into a rectangle and recurses through blocks; on the way it turns every
// scene's controls into on-screen control rectangles (`attach`) and collects, per canvas,
// the 3D draws the vector renderer cannot do (`MeshGroup`s).
//
// A painter lives for one painting of one tree. It borrows the scene, the font and layout
// contexts through its `Canvas`; the control rectangles and mesh groups it collects are its
// own, and its caller takes them when painting is done. Mesh groups share the scene's
// arrays, so they stay valid after the painter and the scene tree are gone.
//
// All coordinates are physical pixels of the frame, y growing downwards. Lengths the scenes
// state in logical pixels are multiplied by the canvas's display scale.
//
//   Painter     the walk; the control rectangles it collects are in paint/ctrl_rect.h

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "paint/canvas.h"
#include "paint/chrome.h"
#include "paint/ctrl_rect.h"
#include "paint/mesh_group.h"
#include "paint/reuse.h"
#include "paint/switches.h"
#include "paint/win_scene.h"
#include "value/view_value.h"

namespace glimmer::paint {

// A pixel coordinate as a whole pixel index: truncated, NaN and negatives at 0, and at most
// the largest 32-bit index.
inline uint32_t whole_pixel(double v) {
    if (!(v > 0.0))
        return 0;
    return static_cast<uint32_t>(v < 4294967295.0 ? v : 4294967295.0);
}

struct Painter {
    std::optional<Rect> clip; // the blocks around the current node, intersected; none at the top
    mesh3d::Jobs meshes;      // one group per canvas with 3D draws, in paint order
    std::vector<CtrlRect> ctrls;
    Canvas canvas;
    Chrome chrome;
    std::array<uint32_t, 2> frame_size{}; // the frame's width and height in pixels
    size_t next_host = 0;
    // The fast paths painting may take (paint/switches.h); the painter reads `dense_paths`
    // and `join_gaps`, and keeps a kept frame's commands only with both on.
    Switches switches;
    // Set by the window: `marks` gets one mark per canvas painted, and a canvas painted as
    // the same canvas of the `kept` frame was has that frame's commands moved over instead of
    // being painted again (paint/reuse.h).
    KeptFrame* kept = nullptr;
    std::vector<CanvasMark>* marks = nullptr;

    Painter(Canvas canvas_, Chrome chrome_, std::array<uint32_t, 2> frame_size_)
        : canvas(canvas_), chrome(chrome_), frame_size(frame_size_) {}

    // Paints the scene and everything below it into the rectangle; appends to `ctrls` and
    // `meshes`. A rectangle narrower or shorter than 8 logical pixels paints nothing.
    void node(const paint::WinScene& scene, const Rect& rect);
    // One `CtrlRect` per control, with the rectangle cut to `clip`. Every call uses up one
    // host number, whether or not it attaches anything.
    void attach(const std::vector<ControlVal>& controls, const Rect& rect, const HostFrame& frame);
    // Fills the shape that ends a line at point (x, y), the unit direction (ux, uy) pointing
    // out of the line, for a stroke of width w. Nothing for `Flat` or w ≤ 0.
    static void cap(vector::Scene& scene, Cap kind, PaintColor color, double x, double y, double ux,
                    double uy, double w);
    // Clips the polygon (pixels) to the plot area and fills what remains in the colour of
    // the column at `index`.
    static void area(const Rect& plot, const Column& color, vector::Scene& scene,
                     std::vector<vector::Point> polygon, uint64_t index);

private:
    void text(const paint::WinScene::Text& t, const Rect& r);
    void block(const paint::WinScene::Block& b, const Rect& r);
    void canvas1d(const paint::WinScene::Canvas1D& c, const Rect& r);
    void canvas2d(const paint::WinScene::Canvas2D& c, const Rect& r);
    void canvas3d(const paint::WinScene::Canvas3D& c, const Rect& r);
    // Paints a canvas scene, or moves it over from the kept frame, and marks it.
    void canvas_of(const paint::WinScene& scene, const Rect& r);
    void paint_canvas(const paint::WinScene& scene, const Rect& r);
    // The shared steps of every canvas: its problem lines at the top, the running line at
    // the bottom.
    void problems(const std::vector<std::string>& problems, const Rect& r);
    void running_line(const Rect& r);
};

} // namespace glimmer::paint
