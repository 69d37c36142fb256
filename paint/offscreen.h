#pragma once
// Drawing a whole view tree into memory: the `render` verb's frames and the window's
// snapshots. `FrameTarget` (paint/frame_target.h) is the drawing state that outlives one
// frame; `render_tree` paints a tree, renders the vector scene, adds the mesh pass and hands
// back RGBA rows.
//
// Our device is the CPU: the vector renderer is Cairo (platform/vector.h) and the mesh pass
// our own rasteriser (paint/mesh_pass.h). The frame texture and the renderer's target are
// one RGBA frame, so the read-back only takes the rows asked for and sets alpha to 255.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "value/cmap.h"

namespace glimmer {
class Value;
} // namespace glimmer
namespace glimmer::text {
class FontContext;
class LayoutContext;
} // namespace glimmer::text
namespace glimmer::vector {
class Frame;
class Scene;
} // namespace glimmer::vector
namespace glimmer::paint {
struct Painted;
struct WinScene;
} // namespace glimmer::paint

namespace glimmer::offscreen {

// Defined in paint/frame_target.h, which only the code that owns one needs.
struct FrameTarget;

// The largest frame side the renderer takes. A frame and its depth buffer hold 8 bytes a
// pixel, and the read-back 4 more: at this side one frame needs 800 MB, so sizes a user
// may state by mistake (100000x100000 would need 120 GB) are refused before allocating.
inline constexpr uint32_t MAX_SIDE = 8192;

// The line the `render` verb logs as it starts: the renderer and the threads its mesh pass
// may use.
std::string renderer_line(size_t threads);

// Whether frames of this size can be made: each side from 1 to `MAX_SIDE`.
Status<> check_size(uint32_t width, uint32_t height);

// Paints `tree` with the chrome of `ground` and `theme` at `scale` into a width × height
// frame, renders it, draws its mesh groups over it and answers the top `rows` rows as RGBA
// bytes (width × rows × 4, alpha always 255). Callers pass 1 ≤ rows ≤ height. Fails when the
// size is refused by `check_size`, or the frame cannot be had or rendered (out of memory).
Result<std::vector<uint8_t>> render_tree(FrameTarget& target, text::FontContext& fonts,
                                         text::LayoutContext& layouts, const paint::WinScene& tree,
                                         const std::optional<cmap::Rgb>& ground, const Value* theme,
                                         double scale, uint32_t width, uint32_t height, uint32_t rows);

// The steps of `render_tree` after painting: renders a painted scene onto the target's
// targets, draws its mesh groups and reads the top `rows` rows back. Touches nothing but the
// `FrameTarget` and the painted frame, so frames painted one after another may be rendered on
// several threads, each with a `FrameTarget` of its own.
// The bytes go into `out`, whose room is reused: a run of frames of one size allocates them
// once.
Status<> render_painted(FrameTarget& target, const paint::Painted& painted, uint32_t width, uint32_t height,
                        uint32_t rows, std::vector<uint8_t>& out);

// The steps of `render_painted` before the read-back: the painted scene rendered onto the
// `FrameTarget`'s frame of width × height, its mesh groups drawn over it, then `over` (the window's
// own chrome, which no 3D draw may cover) rendered over both. Answers the frame, which
// stays the target's and is reused by the next frame of the same size.
Result<const vector::Frame*> draw_painted(FrameTarget& target, const paint::Painted& painted, uint32_t width,
                                          uint32_t height, const vector::Scene* over = nullptr);

// `draw_painted` for the window's frames, one after another on one target: a frame
// without mesh draws or `over` is drawn only where it differs from the last one drawn here
// (paint/reuse.h), and ends the same as drawn whole. `painted` should be painted against
// `target.kept`; its scene and canvas marks are moved into it for the next frame.
Result<const vector::Frame*> draw_kept(FrameTarget& target, paint::Painted& painted, uint32_t width,
                                       uint32_t height, const vector::Scene* over = nullptr);

// The top `rows` rows of the frame as RGBA with alpha 255.
void read_back(const vector::Frame& frame, uint32_t rows, std::vector<uint8_t>& out);

} // namespace glimmer::offscreen
