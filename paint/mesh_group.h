#pragma once
// The 3D draws of one frame, as plain data. While painting, each canvas that holds meshes,
// point discs or ribbons collects them into one `MeshGroup`; the frame's groups, in the
// order the painter made them, are its `Jobs`. After the vector scene is rendered into the
// frame, the mesh pass draws each non-empty group over it with a fresh depth buffer,
// clipped to the group's canvas rectangle.
//
// A group shares the arrays of the scene it came from (`MeshBufs` holds them by shared
// pointer, never copied): the identity of those arrays is what lets the mesh pass skip
// uploading a mesh that did not change from one frame to the next.

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace glimmer {
struct ArrayData;
struct IndexTable;
} // namespace glimmer

namespace glimmer::mesh3d {

// A 4 × 4 matrix of 32-bit floats, column-major.
using Mat4 = std::array<float, 16>;

// A rectangle of the framebuffer in pixels.
struct Scissor {
    uint32_t x = 0, y = 0, w = 0, h = 0;
    friend bool operator==(const Scissor&, const Scissor&) = default;
};

// One face or edge draw.
struct MeshJob {
    Mat4 mvp{};             // world (or plane) coordinates to clip space, aspect fit and depth range applied
    Scissor scissor;        // the canvas rectangle
    uint64_t prims = 0;     // primitives: the index array's site count divided by the arity
    uint64_t nvals = 0;     // sites of the colour array; 1 is one colour for everything
    uint32_t dim = 3;       // components per vertex: 2 for a plane mesh, 3 for a world mesh
    bool pervertex = false; // one colour per vertex, blended; otherwise one per primitive
    bool logx = false;      // the canvas's x axis is logarithmic (plane meshes only)
    bool logy = false;
    friend bool operator==(const MeshJob&, const MeshJob&) = default;
};

// The arrays of a face or edge draw: vertices (flat, `dim` components each), indexes (flat,
// arity entries per primitive, already 32 bits) and colours (linear RGB, three components
// per site).
struct MeshBufs {
    std::shared_ptr<const ArrayData> verts;
    std::shared_ptr<const IndexTable> index;
    std::shared_ptr<const ArrayData> colors;
};

// One draw of camera-facing discs and ribbons.
struct PointJob {
    Mat4 mvp{};
    Scissor scissor;
    friend bool operator==(const PointJob&, const PointJob&) = default;
};

// Which kind of instance a draw range of an `InstanceTable` takes.
enum class InstanceKind : uint8_t { Disc = 0, Ribbon = 1 };

// A run of instances drawn together: [first, first + count) of the kind's list.
struct InstanceDraw {
    InstanceKind kind = InstanceKind::Disc;
    uint32_t first = 0;
    uint32_t count = 0;
    friend bool operator==(const InstanceDraw&, const InstanceDraw&) = default;
};

// The instance data of one `PointJob`. A disc sits at each end of a ribbon, at the
// ribbon's width, and gives it round caps and joins; the painter puts them there.
struct InstanceTable {
    // Floats per disc: centre x, y, z; diameter in framebuffer pixels; linear r, g, b.
    static constexpr size_t DISC_FLOATS = 7;
    // Floats per ribbon segment: p0 x, y, z; p1 x, y, z; width in framebuffer pixels;
    // linear r, g, b at p0; linear r, g, b at p1.
    static constexpr size_t RIBBON_FLOATS = 13;

    std::vector<float> discs;
    std::vector<float> ribbons;
    std::vector<InstanceDraw> draws; // drawn in this order

    bool empty() const { return discs.empty() && ribbons.empty(); }
};

// One canvas's 3D draws.
struct MeshGroup {
    std::vector<std::pair<MeshJob, MeshBufs>> faces;
    std::vector<std::pair<MeshJob, MeshBufs>> edges;
    std::vector<std::pair<PointJob, InstanceTable>> points;

    // Appends the draw to `faces` for arity 3, to `edges` for any other arity.
    void hold(MeshJob job, MeshBufs bufs, uint32_t arity);
    bool empty() const { return faces.empty() && edges.empty() && points.empty(); }
};

// The groups of one frame, in the order the painter made them.
using Jobs = std::vector<MeshGroup>;

// Whether any group of the frame draws anything: a frame without draws skips the mesh pass.
inline bool has_draws(const Jobs& jobs) {
    for (const MeshGroup& g : jobs)
        if (!g.empty())
            return true;
    return false;
}

} // namespace glimmer::mesh3d
