#pragma once
// The 3D mesh pass: draws the `MeshGroup`s a painter collected over the frame the vector
// scene was rendered into, each group with a fresh depth buffer and each draw clipped to
// its canvas's scissor rectangle. It runs the shader's stages (paint/mesh_shader.h) around
// our own rasteriser (paint/mesh_raster.h), on the shared thread pool.
//
//   DepthTarget   the depth buffer of a frame: one 32-bit float per pixel
//   Slot          what the pass keeps for one draw position from frame to frame
//   MeshPass      the slots, the rasteriser's scratch and the thread count
//   draw          one group's draws (the faces, edges and point jobs), in one pass
//   draw_jobs     every non-empty group of a frame, slot numbers running on
//
// Slots stand for the GPU's per-draw buffers: a slot holds its draw's arrays narrowed to 32
// bits (the colours in the one form its draws read: floats, or Oklab for colours per vertex;
// the indexes come at 32 bits already, and the vertices are narrowed as they are placed, so
// both are read where the scene holds them), keyed by
// the identity of the three shared arrays they came from, and narrows again only when a
// draw in that slot brings other arrays or bigger ones. A still scene shares its
// arrays from frame to frame, so it narrows nothing; an array that another slot narrowed
// already is shared with it, not narrowed twice. The frame timing counts as upload that
// narrowing and the quads that disc and ribbon instances become, which have no key and are
// rebuilt every frame.
//
// Every stage runs on the draw's threads, each item written by one thread alone into room
// made for it beforehand, so the frame's bits do not depend on the thread count.
//
// The frame holds sRGB-encoded pixels. The stages compute in linear light; the pass blends
// discs and ribbons over the frame in linear light (decoding the pixel first) and encodes
// every colour to sRGB as it writes it, so a mesh colour reads back as the colour stated.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "paint/mesh_group.h"
#include "paint/mesh_raster.h"
#include "paint/mesh_shader.h"
#include "paint/switches.h"
#include "platform/vector.h"

namespace glimmer::mesh3d {

// One 32-bit depth per pixel, rows top to bottom.
struct DepthTarget {
    std::vector<float> depth;
    uint32_t width = 0;
    uint32_t height = 0;
};

// A depth buffer of that size; none when either side is 0.
std::optional<DepthTarget> depth_target(uint32_t width, uint32_t height);

// One array of a draw in the form its draws read: the vertices and the indexes as the scene
// holds them (shared: every vertex is placed anew each frame, and narrowing a coordinate as
// it is read costs less than a copy of them all, 128 MB for a heat map's 16 million).
// Colours are made in the form a draw reads, the first time one needs it: floats for a
// colour per primitive, Oklab straight from the array for colours per vertex (which never
// read the floats). Every slot that draws the same array holds the same one (a heat map's
// two halves share their vertices and colours).
struct Narrowed {
    std::shared_ptr<const ArrayData> verts;
    std::shared_ptr<const IndexTable> index;

    // How far the colours' Oklab form (one colour a vertex) is made. It moves one way:
    // Unmade, perhaps OnDemand for the draws of one pass's draw, then Whole or WholeWithNan.
    enum class Labs : uint8_t {
        // No draw read it yet.
        Unmade,
        // Not made as an array: the per-vertex draws of the pass's draw `on_demand_in` work each
        // vertex's colour out from `source` as their primitives need it; a later draw makes it
        // whole.
        OnDemand,
        // Made whole in `labs`, every colour a number: a draw places its vertices without
        // looking at their colours, frame after frame.
        Whole,
        // Made whole in `labs`, some colour not a number.
        WholeWithNan,
    };
    Labs labs_made = Labs::Unmade;
    uint64_t on_demand_in = 0;
    Room<float> labs;
    // The colours narrowed to floats, for colours per primitive, once a draw read them.
    bool floats_made = false;
    Room<float> floats;
    // The colour array both forms are made from, let go of once both are made.
    std::shared_ptr<const ArrayData> source;
    // Whether every channel of `source`, narrowed to a float, is a finite number (so that its
    // Oklab form holds no not-a-number), once looked at.
    std::optional<bool> source_finite;

    bool labs_whole() const { return labs_made == Labs::Whole || labs_made == Labs::WholeWithNan; }
};

struct Slot {
    Params params;
    // The narrowed arrays of the slot's face or edge draw (vertices, indexes, colours), and
    // the room each has (in 32-bit words; rooms only grow).
    std::array<std::shared_ptr<Narrowed>, 3> narrowed;
    std::array<size_t, 3> room{};
    // The shade of each facet of a world mesh (it depends on the vertices alone, not on the
    // camera), worked out the first time a face draw needs it after an upload, for the axis
    // flags in `shades_for`.
    std::vector<float> shades;
    std::optional<std::array<uint32_t, 3>> shades_for; // dim, logx, logy
    // Per run of the face or edge draw's primitives (mesh3d::RUN), the box of the placed
    // coordinates (after the axis transform) of the finite vertices they name, worked out the
    // first time a draw asks for it, for the axis flags and primitive count in `runs_for`:
    // a zoom or pan asks again with another matrix, and the box does not change. The first
    // draw of new arrays asks for none: a frame drawn once (a render) would pay more for the
    // boxes than its cull saves, while a frame drawn again (a zoom, a pan) keeps them.
    struct RunBox {
        std::array<float, 3> lo, hi; // lo[0] > hi[0] when the run names no finite vertex
    };
    Room<RunBox> runs;
    std::vector<uint8_t> runs_known;
    std::optional<std::array<uint64_t, 4>> runs_for; // dim, logx, logy, primitives
    // Face or edge draws of the slot's arrays since they were narrowed.
    uint64_t drawn = 0;
    // The arrays last narrowed into this slot, held so that their identity stays meaningful.
    std::optional<MeshBufs> key;
};

class MeshPass {
public:
    // Grown on demand, never shrunk.
    std::vector<Slot> slots;
    // Threads a draw may run on, the caller's own among them; the frame's bits are the same
    // for every count.
    size_t threads;
    // The fast paths it may take, and what they did.
    paint::Switches switches;
    paint::Counters counters;

    MeshPass();

    // Draws one group's lists over the frame, the k-th face or edge draw in slot first + k and
    // the i-th point job in slot first + faces + edges + i; a skipped draw (no primitive, or a
    // scissor wholly outside the frame) still uses up its slot number. The depth buffer must
    // be the frame's size, and each group starts from a cleared one. Answers whether
    // anything was drawn; a frame with a side of 0 draws nothing.
    bool draw(vector::Frame& frame, DepthTarget& depth, size_t first,
              std::span<const std::pair<MeshJob, MeshBufs>> faces,
              std::span<const std::pair<MeshJob, MeshBufs>> edges,
              std::span<const std::pair<PointJob, InstanceTable>> points);

private:
    Scratch scratch_;
    // What the stages of the draw running hand the rasteriser: for a point job the vertices
    // and the quads its instances become (rebuilt every frame: instances have no key), each
    // quad's kind and its disc. Room reused from draw to draw and frame to frame.
    Room<Vert> out_;
    Room<uint32_t> quads_;
    // A face or edge draw's Oklab colours per vertex when the colours' own array cannot serve
    // (fewer colours than vertices).
    Room<float> lab_;
    // Names each vertex stage's output for the rasteriser's reuse of its screen positions;
    // never 0.
    uint64_t generation_ = 0;
    // Calls of `draw` so far, this one counted.
    uint64_t draws_ = 0;
    Room<uint8_t> quad_kind_;
    Room<uint32_t> disc_of_;
};

// Appends slots until slot n exists.
void ensure_slot(MeshPass& pass, size_t n);

// The frame drawers' loop: every group of `jobs` that holds anything, in order, each with a
// fresh depth buffer, the first slot number running on from 0. `depth` is made or resized to
// the frame as needed. Answers whether anything was drawn.
bool draw_jobs(MeshPass& pass, vector::Frame& frame, std::optional<DepthTarget>& depth, const Jobs& jobs);

} // namespace glimmer::mesh3d
