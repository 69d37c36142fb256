#pragma once
// Keeping unchanged canvases from frame to frame. The window paints a frame of every turn
// that changes what it shows; most such frames change one canvas (the one being panned, a
// hovered value, a footer line) beside others that stay as they were, and a canvas of a
// million points costs far more to paint and draw than everything else of the frame.
//
// A canvas painted with the same scene, rectangle, clip, scale, palette, frame size and
// control numbering paints the same commands, so the painter moves those of the last
// frame's canvas into the new scene instead of painting it again (`CanvasMark`). The new
// frame is then drawn only where it may differ from the last one (`damage`): each command
// of either frame that has no equal counterpart under the same clips marks the pixels it
// reaches, and only those boxes are drawn again: every command that reaches into them is
// drawn into a scratch frame as a whole frame would draw it, and the boxes are copied from
// there. Every other pixel keeps what the last frame left, which is what drawing it again
// would give, since the same commands under the same clips touch it in the same order.
//
//   CanvasMark   one canvas of a painted frame: what it was painted from and its commands
//   KeptFrame    the last frame's scene and canvases, held by the window's frame target
//   Damage       where a frame differs from the kept one, and which commands reach there
//   damage       finds it

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "paint/chrome.h"
#include "paint/ctrl_rect.h"
#include "paint/rect.h"
#include "paint/win_scene.h"
#include "platform/vector.h"

namespace glimmer::paint {

// One canvas of a painted frame.
struct CanvasMark {
    // What it was painted from: the canvas's scene, its rectangle and the clip of the blocks
    // around it, and the host number and control count it started at.
    WinScene scene;
    Rect rect;
    std::optional<Rect> clip;
    size_t host = 0;
    size_t ctrl_count = 0;
    // What painting it gave: its commands [begin, end) in the frame's scene, the control
    // rectangles it attached, the host number after it, and the box its commands reach.
    size_t begin = 0, end = 0;
    std::vector<CtrlRect> ctrls;
    size_t next_host = 0;
    vector::PixelBox reach;
    // Whether its commands alone make what it shows: no mesh draws (which the mesh pass
    // draws after the scene), and every clip it opens closed within it.
    bool keepable = false;
    // The index of the last frame's canvas whose commands were moved here, when kept.
    std::optional<size_t> kept;
};

// The last frame the window drew: its scene, whose kept canvases' commands the next
// painting moves out, and what it was painted with. Valid while the target's frame holds
// the pixels this scene drew.
struct KeptFrame {
    vector::Scene scene;
    std::vector<CanvasMark> canvases;
    double scale = 0.0;
    Chrome chrome;
    std::array<uint32_t, 2> frame_size{};
    bool valid = false;

    void forget() {
        scene.clear();
        canvases.clear();
        valid = false;
    }
};

// Where a new frame may differ from the kept one: disjoint boxes inside the frame, and one
// flag per command of the new scene, 1 when it reaches into a box.
struct Damage {
    std::vector<vector::PixelBox> boxes;
    std::vector<uint8_t> drawn;
};

// The damage between the kept frame and the new `scene` with its `canvases`, in a width ×
// height frame. The kept frame must be valid and of the same size and palette.
Damage damage(const KeptFrame& before, const vector::Scene& scene, const std::vector<CanvasMark>& canvases,
              uint32_t width, uint32_t height);

} // namespace glimmer::paint
