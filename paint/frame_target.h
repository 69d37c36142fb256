#pragma once
// What a frame is drawn into and what outlives one frame; the drawing calls are
// paint/offscreen.h.

#include <cstdint>
#include <optional>

#include "paint/mesh_pass.h"
#include "paint/reuse.h"
#include "platform/vector.h"

namespace glimmer::offscreen {

// The render targets of one frame size, kept while the size stays.
struct Textures {
    uint32_t width = 0;  // at least 1
    uint32_t height = 0; // at least 1
    // The vector renderer's output, which the mesh pass then draws over.
    vector::Frame frame;
    // Where a frame drawn over the last one is drawn before its changed boxes are copied
    // into `frame`; sized at the first such frame.
    vector::Frame scratch;
    // Made at the first frame of this size with mesh draws.
    std::optional<mesh3d::DepthTarget> depth;
};

// What a frame is drawn into and what outlives one frame: the targets of the last frame
// size and the mesh pass. One per thread that renders frames; a fresh one holds nothing.
struct FrameTarget {
    // The mesh pass, made at the first frame with mesh draws; keeps its slots from frame
    // to frame.
    std::optional<mesh3d::MeshPass> mesh;
    std::optional<Textures> textures;
    // The last frame drawn by `draw_kept`, valid while `textures->frame` holds its pixels.
    paint::KeptFrame kept;
};

} // namespace glimmer::offscreen
