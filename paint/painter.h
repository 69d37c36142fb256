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
//   Rect        a rectangle (x0, y0, x1, y1)
//   HostAxis    one data axis of a control's host, as the window reads gestures back
//   HostFrame   the geometry of the view hosting a control
//   CtrlRect    one on-screen control of a painted frame
//   Painter     the walk

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "paint/canvas.h"
#include "paint/chrome.h"
#include "paint/mesh_group.h"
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

struct Rect {
    double x0 = 0.0, y0 = 0.0, x1 = 0.0, y1 = 0.0;

    double width() const { return x1 - x0; }
    double height() const { return y1 - y0; }
    // Lows by maximum, highs by minimum, then each high raised to at least its low.
    Rect intersect(const Rect& o) const;
    friend bool operator==(const Rect&, const Rect&) = default;
};

// A data axis of a control's host: lo and hi as the scene states them (not logarithmic)
// and the pixel positions they map to.
struct HostAxis {
    double lo = 0.0, hi = 1.0;
    double pa = 0.0, pb = 1.0; // the pixels of lo and hi
    bool log = false;
    Dir dir = Dir::X;
    friend bool operator==(const HostAxis&, const HostAxis&) = default;
};

// The projection of a 3D canvas: a world point P sits at (ox + k·(P·e0), oy − k·(P·e1)) on
// screen, with depth P·e2 (greater is nearer).
struct Proj3d {
    std::array<double, 3> e0{}, e1{}, e2{}; // screen right, screen up, towards the viewer
    double k = 1.0;                         // pixels per world unit
    double ox = 0.0, oy = 0.0;              // the screen position of the world origin
    double depth = 0.0;                     // the depth of the viewer's plane
    double height = 0.0;                    // the view's height in world units
    friend bool operator==(const Proj3d&, const Proj3d&) = default;
};

// The geometry of the view that hosts a control, so that a gesture can be turned back into
// data coordinates. Text and block scenes host with every field absent or false.
struct HostFrame {
    std::optional<Proj3d> proj3d;
    std::optional<HostAxis> x;
    std::optional<HostAxis> y;
    bool is3d = false;
    friend bool operator==(const HostFrame&, const HostFrame&) = default;
};

// One control of a painted frame: a copy of the control, its host's geometry, its own
// position in the painter's list, the number of its host view (shared by all controls of
// one view), and the rectangle it answers in (x0 ≤ x < x1, y0 ≤ y < y1).
struct CtrlRect {
    HostFrame frame;
    ControlVal control;
    size_t index = 0;
    size_t host = 0;
    Rect rect;
};

struct Painter {
    std::optional<Rect> clip; // the blocks around the current node, intersected; none at the top
    mesh3d::Jobs meshes;      // one group per canvas with 3D draws, in paint order
    std::vector<CtrlRect> ctrls;
    Canvas canvas;
    Chrome chrome;
    std::array<uint32_t, 2> frame_size{}; // the frame's width and height in pixels
    size_t next_host = 0;
    // Dense polylines are reduced to the points that decide their pixels and stroked in
    // pieces, and runs of equal point markers are stamped. Off, everything is drawn one
    // path per primitive; the tests compare the two.
    bool fast_paths = true;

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
    // The shared steps of every canvas: its problem lines at the top, the running line at
    // the bottom.
    void problems(const std::vector<std::string>& problems, const Rect& r);
    void running_line(const Rect& r);
};

} // namespace glimmer::paint
