#pragma once
// A depth-tested rasteriser of triangles and lines over an RGBA8 frame and a 32-bit float
// depth buffer: what the mesh pass draws with, in place of a GPU.
//
//   Target, Rect      the pixels and depths one draw writes; the scissor rectangle
//   Vert              a vertex after the vertex stage: its clip position and four varyings
//   Draw              one draw: vertices, primitives by index, topology, scissor, threads
//   Scratch           the screen forms and the tiles' lists of primitives, kept between draws
//   draw<Program>     runs one draw, calling the program per primitive and per pixel
//   encode_srgb ...   the 8-bit sRGB writer and reader the programs use
//
// What makes a frame exact and repeatable:
// - Positions snap to 1/256 pixel and coverage is decided by integer edge functions at pixel
//   centres with the top-left rule, so triangles sharing an edge cover every pixel along it
//   exactly once: no cracks, nothing blended twice.
// - Attributes are interpolated perspective-correctly from those same integers; depth (clip
//   z over w) linearly in screen space.
// - Primitives are clipped against the near (z ≥ 0) and far (z ≤ w) planes, and against a
//   guard band 16 frame-widths out that keeps the fixed-point numbers in range. A vertex with a
//   non-finite number drops every primitive that names it, whole.
// - The frame is cut into 64 × 64 tiles drawn on the shared thread pool; each tile draws its
//   primitives in draw order, so one thread and many give the same bits.
//
// A program is a type with
//   static constexpr Compare COMPARE;     the depth test
//   static constexpr bool DEPTH_WRITE;    whether a written fragment stores its depth
//   static constexpr uint32_t NVARY;      how many of a vertex's varyings it reads (≤ 4)
//   struct Prim;                          what it works out once per primitive
//   bool begin(uint32_t prim, Prim&) const;                  false drops the primitive
//   bool shade(const Prim&, const float* vary, uint8_t* px) const;
//                                         writes one RGBA pixel that passed the depth test;
//                                         false discards it (its depth is then not stored)
// `begin` runs lazily, for a primitive that covers some pixel centre of a tile, once per
// tile; both run on the pool's threads at once and must only read shared state.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/parallel.h"

namespace glimmer::raster {

// The pixels (RGBA8 rows top to bottom, straight alpha, sRGB-encoded) and depths of a
// frame, both width × height, borrowed for the draws that write them.
struct Target {
    uint8_t* rgba = nullptr;
    float* depth = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
};

// A rectangle of whole pixels.
struct Rect {
    uint32_t x = 0, y = 0, w = 0, h = 0;
};

// A vertex as the vertex stage leaves it.
struct Vert {
    float x = 0.0f, y = 0.0f, z = 0.0f, w = 1.0f;
    std::array<float, 4> v{};
};

enum class Topology : uint8_t { Triangles, Lines };
enum class Compare : uint8_t { Less, LessEqual };

inline constexpr uint32_t TILE = 64;
// The longest side a target may have: the fixed-point range is sized for it.
inline constexpr uint32_t MAX_SIDE = 32767;

struct Draw {
    Topology topology = Topology::Triangles;
    std::span<const Vert> verts;
    // 3 (triangles) or 2 (lines) entries per primitive, numbering `verts`; a trailing
    // partial primitive is ignored, and one that names a vertex beyond `verts` is dropped.
    std::span<const uint32_t> index;
    Rect scissor;
    size_t threads = 1; // counting the caller's own
};

namespace detail {

// A vertex snapped to the screen: position in 1/256 pixel, depth, 1 / clip w.
struct Screen {
    int32_t x = 0, y = 0;
    float z = 0.0f;
    float iw = 1.0f;
};
struct Corner {
    Screen s;
    std::array<float, 4> v{};
};
// A primitive the clipper cut: its own corners (two for a line).
struct Extra {
    std::array<Corner, 3> c;
    uint32_t prim = 0;
};
// One primitive's place in the tiles of a chunk: a ref (a primitive number, or with the
// high bit an index into the chunk's extras) and the tiles its pixels may lie in.
struct Item {
    uint32_t ref = 0;
    uint16_t tx0 = 0, ty0 = 0, tx1 = 0, ty1 = 0;
};
// The primitives of one run of the draw's primitives, listed per tile.
struct Chunk {
    std::vector<Item> items;
    std::vector<Extra> extras;
    std::vector<uint32_t> offsets; // per tile, into refs; one more than the tiles
    std::vector<uint32_t> refs;
    std::vector<uint32_t> cursor; // filling refs: the next free place of each tile
};
inline constexpr uint32_t EXTRA = 0x80000000u;

// Pixel bounds, ends included.
struct Box {
    int32_t x0, y0, x1, y1;
};

struct Tables {
    Tables();
    std::array<uint8_t, 16385> lut; // the code of i / 16384
    std::array<double, 256> up;     // the linear value from which code k + 1 is nearer
    std::array<float, 256> dec;
};
extern const Tables TABLES;

} // namespace detail

// Kept between draws so that a steady frame allocates nothing.
class Scratch {
public:
    // Internals of the draw; read only by raster.h and raster.cpp.
    std::vector<detail::Screen> screen;
    std::vector<uint8_t> flags;
    std::vector<detail::Chunk> chunks;
    size_t nchunks = 0;
    std::vector<uint32_t> tiles; // the tiles any primitive reaches, in order
    uint32_t tiles_x = 0;
    detail::Box area{}; // scissor ∩ target
};

// Linear light to the nearest 8-bit sRGB code (0 for a NaN or a negative value).
inline uint8_t encode_srgb(float x) {
    if (!(x > 0.0f))
        return 0;
    if (x >= 1.0f)
        return 255;
    uint32_t code = detail::TABLES.lut[static_cast<uint32_t>(x * 16384.0f)];
    while (code < 255 && static_cast<double>(x) >= detail::TABLES.up[code])
        ++code;
    return static_cast<uint8_t>(code);
}
inline float decode_srgb(uint8_t c) { return detail::TABLES.dec[c]; }

// Fills the rectangle's depths (within the target) with 1.
void clear_depth(const Target& t, const Rect& r);

namespace detail {

// Screens the vertices, clips and bins the primitives into the tiles; false when nothing
// of the draw can reach a pixel.
bool prepare(const Target& t, const Draw& d, Scratch& s);

inline int64_t floor_div(int64_t n, int64_t d) { // d > 0
    int64_t q = n / d;
    return (n % d != 0 && n < 0) ? q - 1 : q;
}
inline int64_t ceil_div(int64_t n, int64_t d) { return -floor_div(-n, d); }

template <class P> struct Lazy {
    typename P::Prim prim{};
    int state = 0; // 0 not begun, 1 drawing, -1 dropped
    bool ready(const P& p, uint32_t id) {
        if (state == 0)
            state = p.begin(id, prim) ? 1 : -1;
        return state > 0;
    }
};

template <class P> inline bool depth_ok(float z, float stored) {
    if constexpr (P::COMPARE == Compare::Less)
        return z < stored;
    else
        return z <= stored;
}

template <class P>
void triangle(const Target& t, const Box& b, Corner a, Corner c1, Corner c2, uint32_t prim, const P& prog) {
    auto edge = [](const Screen& p, const Screen& q, int64_t x, int64_t y) {
        return (int64_t(q.x) - p.x) * (y - p.y) - (int64_t(q.y) - p.y) * (x - p.x);
    };
    int64_t area = edge(a.s, c1.s, c2.s.x, c2.s.y);
    if (area == 0)
        return;
    if (area < 0) {
        std::swap(c1, c2);
        area = -area;
    }
    const Corner* v[3] = {&a, &c1, &c2};
    int32_t minx = std::min({a.s.x, c1.s.x, c2.s.x}), maxx = std::max({a.s.x, c1.s.x, c2.s.x});
    int32_t miny = std::min({a.s.y, c1.s.y, c2.s.y}), maxy = std::max({a.s.y, c1.s.y, c2.s.y});
    int64_t i0 = std::max<int64_t>(b.x0, ceil_div(int64_t(minx) - 128, 256));
    int64_t i1 = std::min<int64_t>(b.x1, floor_div(int64_t(maxx) - 128, 256));
    int64_t j0 = std::max<int64_t>(b.y0, ceil_div(int64_t(miny) - 128, 256));
    int64_t j1 = std::min<int64_t>(b.y1, floor_div(int64_t(maxy) - 128, 256));
    if (i0 > i1 || j0 > j1)
        return;
    // Edge k runs from corner k+1 to corner k+2 and weighs corner k. Going clockwise on a
    // screen whose y grows downwards, a top edge runs right and a left edge runs up; a pixel
    // centre on an edge belongs to the triangle only when that edge is a top or left one.
    int64_t e[3], dx[3], dy[3], bias[3];
    const int64_t px = 256 * i0 + 128, py = 256 * j0 + 128;
    for (int k = 0; k < 3; ++k) {
        const Screen& p = v[(k + 1) % 3]->s;
        const Screen& q = v[(k + 2) % 3]->s;
        int64_t ex = int64_t(q.x) - p.x, ey = int64_t(q.y) - p.y;
        bool top_left = ey < 0 || (ey == 0 && ex > 0);
        bias[k] = top_left ? 0 : -1;
        e[k] = edge(p, q, px, py) + bias[k];
        dx[k] = -ey * 256;
        dy[k] = ex * 256;
    }
    const double inv_area = 1.0 / static_cast<double>(area);
    double pz[3], pw[3], pv[3][4];
    for (int k = 0; k < 3; ++k) {
        pz[k] = v[k]->s.z;
        pw[k] = v[k]->s.iw;
        for (uint32_t n = 0; n < P::NVARY; ++n)
            pv[k][n] = static_cast<double>(v[k]->v[n]) * pw[k];
    }
    Lazy<P> lazy;
    for (int64_t j = j0; j <= j1; ++j) {
        int64_t w0 = e[0], w1 = e[1], w2 = e[2];
        size_t row = static_cast<size_t>(j) * t.width;
        for (int64_t i = i0; i <= i1; ++i, w0 += dx[0], w1 += dx[1], w2 += dx[2]) {
            if ((w0 | w1 | w2) < 0)
                continue;
            if (!lazy.ready(prog, prim))
                return;
            double b0 = static_cast<double>(w0 - bias[0]), b1 = static_cast<double>(w1 - bias[1]),
                   b2 = static_cast<double>(w2 - bias[2]);
            float z = static_cast<float>((b0 * pz[0] + b1 * pz[1] + b2 * pz[2]) * inv_area);
            size_t at = row + static_cast<size_t>(i);
            if (!depth_ok<P>(z, t.depth[at]))
                continue;
            float vary[4] = {0, 0, 0, 0};
            if constexpr (P::NVARY > 0) {
                double q0 = b0 * pw[0], q1 = b1 * pw[1], q2 = b2 * pw[2];
                double inv = 1.0 / (q0 + q1 + q2);
                for (uint32_t n = 0; n < P::NVARY; ++n)
                    vary[n] = static_cast<float>((b0 * pv[0][n] + b1 * pv[1][n] + b2 * pv[2][n]) * inv);
            }
            if (prog.shade(lazy.prim, vary, t.rgba + 4 * at) && P::DEPTH_WRITE)
                t.depth[at] = z;
        }
        e[0] += dy[0];
        e[1] += dy[1];
        e[2] += dy[2];
    }
}

// A one-pixel line: along its major axis, every pixel whose centre lies from the start up
// to (not including) the end, in the row or column where the line crosses that centre.
template <class P> void line(const Target& t, const Box& b, const Corner& a, const Corner& c, uint32_t prim, const P& prog) {
    int64_t dx = int64_t(c.s.x) - a.s.x, dy = int64_t(c.s.y) - a.s.y;
    if (dx == 0 && dy == 0)
        return;
    const bool xmajor = (dx < 0 ? -dx : dx) >= (dy < 0 ? -dy : dy);
    // Major axis m (x or y), minor n.
    int64_t am = xmajor ? a.s.x : a.s.y, an = xmajor ? a.s.y : a.s.x;
    int64_t dm = xmajor ? dx : dy, dn = xmajor ? dy : dx;
    int64_t lo, hi;
    if (dm > 0) {
        lo = ceil_div(am - 128, 256);
        hi = ceil_div(am + dm - 128, 256) - 1;
    } else {
        lo = floor_div(am + dm - 128, 256) + 1;
        hi = floor_div(am - 128, 256);
    }
    lo = std::max<int64_t>(lo, xmajor ? b.x0 : b.y0);
    hi = std::min<int64_t>(hi, xmajor ? b.x1 : b.y1);
    const int64_t nlo = xmajor ? b.y0 : b.x0, nhi = xmajor ? b.y1 : b.x1;
    const int64_t sign = dm > 0 ? 1 : -1;
    const int64_t den = dm * sign * 256;
    const double inv_dm = 1.0 / static_cast<double>(dm);
    Lazy<P> lazy;
    for (int64_t m = lo; m <= hi; ++m) {
        int64_t centre = 256 * m + 128;
        int64_t num = (an * dm + (centre - am) * dn) * sign;
        int64_t n = floor_div(num, den);
        if (n < nlo || n > nhi)
            continue;
        if (!lazy.ready(prog, prim))
            return;
        double s = static_cast<double>(centre - am) * inv_dm;
        float z = static_cast<float>(static_cast<double>(a.s.z) + s * (static_cast<double>(c.s.z) - a.s.z));
        size_t at = xmajor ? static_cast<size_t>(n) * t.width + static_cast<size_t>(m)
                           : static_cast<size_t>(m) * t.width + static_cast<size_t>(n);
        if (!depth_ok<P>(z, t.depth[at]))
            continue;
        float vary[4] = {0, 0, 0, 0};
        if constexpr (P::NVARY > 0) {
            double q0 = (1.0 - s) * a.s.iw, q1 = s * c.s.iw;
            double inv = 1.0 / (q0 + q1);
            for (uint32_t k = 0; k < P::NVARY; ++k)
                vary[k] = static_cast<float>((q0 * a.v[k] + q1 * c.v[k]) * inv);
        }
        if (prog.shade(lazy.prim, vary, t.rgba + 4 * at) && P::DEPTH_WRITE)
            t.depth[at] = z;
    }
}

template <class P> void tile(const Target& t, const Draw& d, const Scratch& s, uint32_t tile_id, const P& prog) {
    const Box& area = s.area;
    uint32_t tx = tile_id % s.tiles_x, ty = tile_id / s.tiles_x;
    Box b{std::max<int32_t>(area.x0, int32_t(tx * TILE)), std::max<int32_t>(area.y0, int32_t(ty * TILE)),
          std::min<int32_t>(area.x1, int32_t(tx * TILE + TILE - 1)),
          std::min<int32_t>(area.y1, int32_t(ty * TILE + TILE - 1))};
    const bool lines = d.topology == Topology::Lines;
    const size_t arity = lines ? 2 : 3;
    auto corner = [&](uint32_t vi) { return Corner{s.screen[vi], d.verts[vi].v}; };
    for (size_t ci = 0; ci < s.nchunks; ++ci) {
        const Chunk& ch = s.chunks[ci];
        for (uint32_t k = ch.offsets[tile_id]; k < ch.offsets[tile_id + 1]; ++k) {
            uint32_t ref = ch.refs[k];
            if (ref & EXTRA) {
                const Extra& x = ch.extras[ref & ~EXTRA];
                if (lines)
                    line(t, b, x.c[0], x.c[1], x.prim, prog);
                else
                    triangle(t, b, x.c[0], x.c[1], x.c[2], x.prim, prog);
                continue;
            }
            const uint32_t* ix = d.index.data() + arity * ref;
            if (lines)
                line(t, b, corner(ix[0]), corner(ix[1]), ref, prog);
            else
                triangle(t, b, corner(ix[0]), corner(ix[1]), corner(ix[2]), ref, prog);
        }
    }
}

} // namespace detail

// Draws every primitive of `d` through the program onto the target, within the scissor.
// The target's sides must be at most MAX_SIDE (a larger one draws nothing).
template <class P> void draw(const Target& t, const Draw& d, const P& prog, Scratch& s) {
    if (!detail::prepare(t, d, s))
        return;
    parallel::on_threads(s.tiles.size(), d.threads,
                         [&](size_t item, size_t) { detail::tile(t, d, s, s.tiles[item], prog); });
}

} // namespace glimmer::raster
