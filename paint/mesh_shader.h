#pragma once
// The mesh pass's shader: the parameters of a draw (`Params`) and its vertex and fragment stages as
// plain functions, called by the pass (paint/mesh_pass.cpp) around the rasteriser
// (paint/mesh_raster.h), which interpolates what a vertex stage hands on and calls the fragment
// stage per covered pixel.
//
//   Params            what one draw's stages read, as the pass fills it
//   Buffers           the arrays a face or edge draw reads (views into a slot)
//   axis, color_at    the shared computations
//   place, nudge      the face and edge vertex stage (`vs_face`, `vs_edge`)
//   fs_face, fs_edge  their fragment stage
//   vs_point/fs_point the camera-facing discs
//   vs_ribbon/...     the weighted strokes between two points
//
// Every colour here is linear light. Per-vertex colours travel to the fragments as Oklab
// (cmap's transform, so a blend across a primitive equals `cmap::mix` at the same fraction);
// fragment stages answer linear RGB with a premultiplied alpha, and the writer of the pixel
// (mesh_raster.h) encodes to sRGB. Positions and the matrix are 32-bit: each coordinate is
// narrowed as it is read.

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <span>

namespace glimmer::mesh3d {

using Float3 = std::array<float, 3>;

// What every vertex and fragment of one draw reads. mvp is column-major: element (row r,
// column c) at 4c + r.
struct Params {
    std::array<float, 16> mvp{};
    uint32_t nvals = 0;     // sites of the colour array; 1 dresses everything in one colour
    uint32_t pervertex = 0; // 1: a colour per vertex, blended; 0: a colour per primitive
    uint32_t dim = 3;       // components per vertex: 2 (a plane) or 3 (a world)
    uint32_t logx = 0;
    uint32_t logy = 0;
    float fbw = 0.0f; // framebuffer size in pixels (discs and ribbons only)
    float fbh = 0.0f;
};

// The storage a face or edge draw reads: the vertices (dim per vertex, as the scene holds
// them: a coordinate is narrowed to 32 bits as it is read), indexes (arity per primitive)
// and linear colours (3 per site, narrowed). Views; they live as long as the slot that owns
// the arrays. `labs`, when not empty, holds the colours already turned into
// Oklab site by site (the pass keeps them with the arrays, so a vertex stage run for a new
// camera does not transform the same colours again).
struct Buffers {
    std::span<const double> verts;
    std::span<const uint32_t> index;
    std::span<const float> colors;
    std::span<const float> labs;
    // Whether `labs` may hold a not-a-number.
    bool labs_hold_nan = true;
};

// A clip-space position.
struct Clip {
    float x = 0.0f, y = 0.0f, z = 0.0f, w = 1.0f;
};

// A fragment's output: linear RGB already multiplied by alpha, and alpha.
struct Rgba {
    float r = 0.0f, g = 0.0f, b = 0.0f, a = 1.0f;
};

// The quiet not-a-number that drops whatever primitive holds it.
inline constexpr float QNAN = std::bit_cast<float>(0x7fc00000u);

// The direction of the light that shades world facets (unnormalised; see fs_face).
inline constexpr Float3 LIGHT{0.35f, -0.25f, 0.9f};

// t on a linear axis; log10 t on a logarithmic one, not-a-number for t <= 0.
inline float axis(float t, uint32_t is_log) {
    if (is_log == 0)
        return t;
    return t > 0.0f ? std::log(t) * 0.4342944819f : QNAN;
}

// The colour of a site: the last site's for any site beyond it; black without sites.
Float3 color_at(const Params& p, const Buffers& b, uint32_t site);

// cmap's Oklab transform on 32-bit colours. The forward one is cmap's own (it runs once per
// colour site); the inverse, which runs per pixel, is the same matrices in 32-bit arithmetic.
Float3 to_lab(const Float3& rgb);
inline Float3 from_lab(const Float3& lab) {
    const float L = lab[0], a = lab[1], b = lab[2];
    float l = L + 0.3963377774f * a + 0.2158037573f * b;
    float m = L - 0.1055613458f * a - 0.0638541728f * b;
    float s = L - 0.0894841775f * a - 1.2914855480f * b;
    l = l * l * l;
    m = m * m * m;
    s = s * s * s;
    return {4.0767416621f * l - 3.3077115913f * m + 0.2309699292f * s,
            -1.2684380046f * l + 2.6097574011f * m - 0.3413193965f * s,
            -0.0041960863f * l - 0.7034186147f * m + 1.7076147010f * s};
}

// The position of vertex v after the axis transform: (x, y, 0) for a plane, (x, y, z) for
// a world; not-a-number when the vertex lies beyond the array.
inline Float3 world(const Params& p, const Buffers& b, uint64_t v) {
    // v < 2^32 and dim < 2^32: the product stays far below 2^64.
    const uint64_t n = static_cast<uint64_t>(p.dim) * v;
    const uint64_t need = p.dim == 3 ? 3 : 2;
    if (p.dim < 2 || n + need > b.verts.size())
        return {QNAN, QNAN, QNAN};
    return {axis(static_cast<float>(b.verts[n]), p.logx), axis(static_cast<float>(b.verts[n + 1]), p.logy),
            p.dim == 3 ? static_cast<float>(b.verts[n + 2]) : 0.0f};
}
inline Clip project(const Params& p, const Float3& w) {
    const auto& m = p.mvp;
    return {m[0] * w[0] + m[4] * w[1] + m[8] * w[2] + m[12], m[1] * w[0] + m[5] * w[1] + m[9] * w[2] + m[13],
            m[2] * w[0] + m[6] * w[1] + m[10] * w[2] + m[14], m[3] * w[0] + m[7] * w[1] + m[11] * w[2] + m[15]};
}

// Where an unusable vertex is placed: every primitive of it is dropped.
inline constexpr Clip NAN_CLIP{QNAN, QNAN, QNAN, QNAN};

// What the face and edge vertex stage hands on for one vertex.
struct Placed {
    Clip pos;     // all not-a-number when the vertex (or its per-vertex colour) is unusable
    Float3 world; // the position after the axis transform
    Float3 lab;   // the vertex's colour in Oklab when pervertex is 1, else (0, 0, 0)
};

// The vertex stage shared by faces and edges, for vertex number v (the index entry the
// invocation read): a vertex beyond the vertex array reads as not-a-number, so its
// primitives are dropped, as they are for a non-finite coordinate or colour. vs_face is
// place(index[vi]) with primitive vi / 3; vs_edge is nudge(place(index[vi])) with primitive
// vi / 2.
Placed place(const Params& p, const Buffers& b, uint64_t v);
// The edge stage's depth shift: clip z less 0.001 × clip w, so an edge wins the depth tie
// against the face it outlines.
inline Clip nudge(Clip c) {
    c.z = c.z - 0.001f * c.w;
    return c;
}

// The colour of a fragment of primitive `prim`: from the interpolated Oklab colour when
// pervertex is 1, else the primitive's own.
inline Float3 site_color(const Params& p, const Buffers& b, const Float3& lab, uint32_t prim) {
    return p.pervertex == 1 ? from_lab(lab) : color_at(p, b, prim);
}

// Facets of a world mesh (dim 3) are shaded by the light through their normal, from either
// side alike; plane meshes are not shaded. The normal is that of the facet's plane, which is
// what the derivatives of the interpolated world position span across a flat primitive; a
// facet without area shades as one seen edge-on.
float facet_shade(const Float3& a, const Float3& b, const Float3& c);
inline Rgba fs_face(const Float3& site, float shade) { return {site[0] * shade, site[1] * shade, site[2] * shade, 1.0f}; }
inline Rgba fs_edge(const Float3& site) { return {site[0], site[1], site[2], 1.0f}; }

// One disc: its centre, diameter in framebuffer pixels and linear colour.
struct Disc {
    Float3 centre;
    float size = 0.0f;
    Float3 rgb;
};
// One stroke segment between p0 and p1, width in framebuffer pixels, a colour at each end.
struct Ribbon {
    Float3 p0, p1;
    float width = 0.0f;
    Float3 rgb0, rgb1;
};

struct PointOut {
    Clip pos;
    float u = 0.0f, v = 0.0f; // the quad coordinates: the rim at |uv| = 1
};
struct RibbonOut {
    Clip pos;
    float v = 0.0f; // across the stroke: the rims at ±1
    Float3 lab;
};

// Corner vi (0..3, a strip) of a disc's camera-facing quad, which keeps its size in pixels
// at any depth.
PointOut vs_point(const Params& p, uint32_t vi, const Disc& d);
// Corner vi (0..3) of a segment's quad, widened across its direction on screen. A segment
// seen end-on, or one with a non-finite end or width, gets a not-a-number position.
RibbonOut vs_ribbon(const Params& p, uint32_t vi, const Ribbon& r);

// smoothstep(1, 0, r): 1 at r = 0, 0 from r = 1 on, flat at both ends.
inline float fall(float r) {
    float t = 1.0f - r;
    t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
    return t * t * (3.0f - 2.0f * t);
}
// The disc's fragment: discarded (alpha 0 and false) outside the rim.
inline bool fs_point(float u, float v, const Float3& rgb, Rgba& out) {
    float r = std::sqrt(u * u + v * v);
    if (!(r < 1.0f))
        return false;
    float a = fall(r);
    out = {rgb[0] * a, rgb[1] * a, rgb[2] * a, a};
    return true;
}
inline Rgba fs_ribbon(float v, const Float3& lab) {
    float a = fall(std::fabs(v));
    Float3 c = from_lab(lab);
    return {c[0] * a, c[1] * a, c[2] * a, a};
}

} // namespace glimmer::mesh3d
