#pragma once
// The mesh pass's rasteriser: triangles and lines, depth-tested, over an RGBA8 frame and a
// 32-bit float depth buffer, in place of a GPU.
//
//   Target            the pixels and depths one draw writes (clipped to a `Scissor`)
//   Vert              a vertex after the vertex stage: its clip position and four varyings
//   VertexSource      a draw's vertices: clip positions on request, varyings kept or worked out
//   PrimBounds        where runs of a draw's primitives lie, so that the view's cull can skip them
//   Draw              one draw: vertices, primitives by index, topology, scissor, threads
//   Room<T>           storage whose items are made in place by the stage that fills them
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
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "base/parallel.h"
#include "paint/mesh_group.h"

namespace glimmer::mesh3d {

// The pixels (RGBA8 rows top to bottom, straight alpha, sRGB-encoded) and depths of a
// frame, both width × height, borrowed for the draws that write them.
struct Target {
    uint8_t* rgba = nullptr;
    float* depth = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
};

// Room for a number of plain items that the stage filling them makes in place, each on the
// thread that computes it: nothing is default-constructed first. A million vertices set to
// their defaults on one thread, only to be overwritten by the threads of the stage, took as
// long as the stage. The storage is kept when a later size fits in it.
template <class T> class Room {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    // Room for n items; what they hold is unspecified until filled.
    void resize(size_t n) {
        if (n > cap_) {
            if (n > SIZE_MAX / sizeof(T))
                throw std::bad_alloc();
            data_.reset(static_cast<T*>(::operator new(n * sizeof(T))));
            cap_ = n;
        }
        size_ = n;
    }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T* data() { return data_.get(); }
    const T* data() const { return data_.get(); }
    T& operator[](size_t i) { return data_.get()[i]; }
    const T& operator[](size_t i) const { return data_.get()[i]; }
    operator std::span<T>() { return {data(), size_}; }
    operator std::span<const T>() const { return {data(), size_}; }

private:
    struct Free {
        void operator()(T* p) const { ::operator delete(p); }
    };
    std::unique_ptr<T, Free> data_;
    size_t size_ = 0;
    size_t cap_ = 0;
};

// A vertex as the vertex stage leaves it.
struct Vert {
    float x = 0.0f, y = 0.0f, z = 0.0f, w = 1.0f;
    std::array<float, 4> v{};
};

// A vertex's clip position alone, as a `VertexSource` hands it over.
struct Pos {
    float x = 0.0f, y = 0.0f, z = 0.0f, w = 1.0f;
};

// A draw's vertices as the rasteriser reads them: their clip positions, worked out when it
// asks, a block at a time, and their varyings, read where they are kept or worked out when a
// primitive that covers a pixel centre first needs them. The rasteriser screens each vertex
// once and goes back to a clip position only for a primitive the clipper cuts, so a table of
// them (256 MB for a heat map's 16 million vertices) is never needed whole; and a heat map
// drawn into a frame of a million pixels reads the colours of a few million of its 16 million
// vertices, so a table of their varyings (192 MB in Oklab) need not be made only to be read
// that sparsely. Called on the draw's threads at once: only reads shared state.
class VertexSource {
public:
    // Where the varyings are kept: vertex i's at `at` + i · `stride` floats (a stride of 0:
    // one set for every vertex); `at` null when `varyings` works them out.
    struct Kept {
        const float* at = nullptr;
        size_t stride = 0;
    };

    virtual size_t count() const = 0;
    // The clip positions of vertices [begin, end) into `out`, with end ≤ count().
    virtual void positions(size_t begin, size_t end, Pos* out) const = 0;
    // The varyings each vertex has (at most 4); a program that reads more draws nothing, and
    // those it reads beyond them read 0.
    virtual uint32_t varying_count() const = 0;
    virtual Kept kept() const = 0;
    // Vertex i's varyings into out[0 .. varying_count()), when they are not kept.
    virtual void varyings(size_t i, float* out) const = 0;

protected:
    ~VertexSource() = default;
};

// Vertices made whole by a stage beforehand, positions and four varyings each: the quads of
// a point job's discs and ribbons.
class VertTable final : public VertexSource {
public:
    explicit VertTable(std::span<const Vert> verts) : verts_(verts) {}
    size_t count() const override { return verts_.size(); }
    void positions(size_t begin, size_t end, Pos* out) const override {
        for (size_t i = begin; i < end; ++i)
            out[i - begin] = Pos{verts_[i].x, verts_[i].y, verts_[i].z, verts_[i].w};
    }
    uint32_t varying_count() const override { return 4; }
    Kept kept() const override {
        static_assert(sizeof(Vert) % sizeof(float) == 0);
        return {verts_.empty() ? nullptr : verts_[0].v.data(), sizeof(Vert) / sizeof(float)};
    }
    void varyings(size_t i, float* out) const override { std::copy(verts_[i].v.begin(), verts_[i].v.end(), out); }

private:
    std::span<const Vert> verts_;
};

namespace detail {
inline constexpr float NO_VARYINGS[4] = {0.0f, 0.0f, 0.0f, 0.0f};
} // namespace detail

// Primitives per run of `PrimBounds`: run r is primitives [r · RUN, (r + 1) · RUN).
inline constexpr size_t RUN = 128;

// Where the vertices of a run of primitives can lie in clip space, x and y.
struct ClipBox {
    double x0 = 0.0, y0 = 0.0, x1 = 0.0, y1 = 0.0;
    // None of the run's vertices can be placed at finite numbers: the run draws nothing.
    bool empty = false;
};

// Bounds on where runs of a draw's primitives lie, so that the draw passes over the runs its
// area cannot show before it screens their vertices or bins them. A view zoomed into a dense
// mesh shows few of its primitives; and a mesh far denser than the pixels shows few of them
// even whole: a heat map's rows of cells, a fraction of a pixel high, mostly fall between two
// rows of pixel centres, where no triangle of theirs covers a centre.
class PrimBounds {
public:
    // A box holding the clip x and y of every vertex that run r's primitives name and that is
    // placed at finite numbers, each such vertex placed at w = 1; false when the run has no
    // such box (it is then prepared as any other). Called on the draw's threads, each run by
    // one thread alone.
    virtual bool clip_box(size_t run, ClipBox& out) const = 0;

protected:
    ~PrimBounds() = default;
};

enum class Topology : uint8_t { Triangles, Lines };
enum class Compare : uint8_t { Less, LessEqual };

inline constexpr uint32_t TILE = 64;
// The longest side a target may have: the fixed-point range is sized for it.
inline constexpr uint32_t MAX_SIDE = 32767;

struct Draw {
    Topology topology = Topology::Triangles;
    // Borrowed for the draw.
    const VertexSource* vertices = nullptr;
    // 3 (triangles) or 2 (lines) entries per primitive, numbering the vertices; a trailing
    // partial primitive is ignored, and one that names a vertex beyond them is dropped.
    std::span<const uint32_t> index;
    Scissor scissor;
    size_t threads = 1; // counting the caller's own
    // When not 0, names these vertices' contents: a draw of the generation the scratch last
    // screened, at the same target size, reuses those screen positions instead of computing
    // them again (the two face draws of a heat map share one vertex table).
    uint64_t generation = 0;
    // When set, the depth of every vertex: the draw's matrix gives them all this one (a plane
    // mesh of a 2D canvas, which sets each of its meshes at a depth of its own, so that the
    // later draws over the earlier), in [0, 1]. Screen positions do not depend on it otherwise:
    // a draw of the generation the scratch last screened at another depth reuses them (the
    // two halves of a heat map), each corner taking this depth.
    std::optional<float> depth{};
    // When set, the runs of primitives that no pixel of the area can show are passed over,
    // and only the vertices the others name are screened.
    const PrimBounds* bounds = nullptr;

    size_t count() const { return vertices->count(); }
    // Vertex i whole, for the clipper.
    Vert vert(size_t i) const {
        Pos p;
        vertices->positions(i, i + 1, &p);
        Vert out{p.x, p.y, p.z, p.w, {0.0f, 0.0f, 0.0f, 0.0f}};
        const uint32_t n = std::min<uint32_t>(vertices->varying_count(), 4);
        const VertexSource::Kept kept = vertices->kept();
        if (kept.at)
            std::copy(kept.at + kept.stride * i, kept.at + kept.stride * i + n, out.v.begin());
        else
            vertices->varyings(i, out.v.data());
        return out;
    }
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
// A vertex as a tile reads it: its screen form, its varyings wherever they are kept (null
// when the draw's vertex source works them out, for vertex `vi`), and its depth (the draw's
// own when the draw gives every vertex one).
struct Ref {
    const Screen* s;
    const float* v;
    float z;
    uint32_t vi = 0;
};

// A corner's varyings: where they are kept, or worked out by `src` into `room` (four floats).
inline const float* varyings_of(const Ref& r, const VertexSource* src, float* room) {
    if (r.v)
        return r.v;
    room[0] = room[1] = room[2] = room[3] = 0.0f;
    src->varyings(r.vi, room);
    return room;
}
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
// The primitives of one run of the draw's primitives, by tile: an item that reaches a few
// tiles is listed under each of them; one that reaches more is listed once, among the wide
// ones, which every tile looks through. So the lists stay within FEW_TILES entries per
// primitive however large the primitives are.
struct Chunk {
    std::vector<Item> items;
    std::vector<Extra> extras;
    std::vector<uint32_t> offsets; // per tile, into refs; one more than the tiles
    std::vector<uint32_t> refs;    // item numbers, tile by tile, each tile's in order
    std::vector<uint32_t> wide;    // item numbers, in order
    std::vector<uint32_t> cursor;  // filling refs: the next free place of each tile
};
inline constexpr uint32_t FEW_TILES = 16;
// Vertices screened together when only some are needed.
inline constexpr size_t MARK = 64;
inline constexpr uint32_t EXTRA = 0x80000000u;

// Pixel bounds, ends included.
struct Box {
    int32_t x0, y0, x1, y1;
};

struct Tables {
    Tables();
    std::array<uint8_t, 16385> lut; // the code of i / 16384
    std::array<float, 256> up;      // the least float from which code k + 1 is nearer
    std::array<float, 256> dec;
};
extern const Tables TABLES;

} // namespace detail

// Kept between draws so that a steady frame allocates nothing.
class Scratch {
public:
    // Internals of the draw; read only by mesh_raster.h and mesh_raster.cpp.
    Room<detail::Screen> screen;
    Room<uint8_t> flags;
    // The draw generation (0: none named) and the target size whose vertices `screen` and
    // `flags` hold, in the blocks of detail::MARK vertices stamped with `epoch`.
    uint64_t screened = 0;
    uint32_t screened_w = 0, screened_h = 0;
    uint64_t epoch = 0;
    std::vector<uint64_t> stamps;
    // With bounds: per run, whether it may show anything; per block of vertices, whether a
    // run that may names one of them.
    std::vector<uint8_t> shown;
    std::vector<uint8_t> wanted;
    // The runs the last draw passed over.
    size_t runs_passed = 0;
    std::vector<detail::Chunk> chunks;
    size_t nchunks = 0;
    std::vector<uint8_t> reached; // per tile: whether any primitive reaches it
    std::vector<uint32_t> tiles;  // the tiles any primitive reaches, in order
    uint32_t tiles_x = 0;
    detail::Box area{}; // scissor ∩ target
};

// Linear light to the nearest 8-bit sRGB code (0 for a NaN or a negative value). Codes
// change at most once within a 1/16384 step of linear light (the steepest part of the curve,
// at 0, climbs 0.2 codes per step), so one look-up and one comparison find the code.
inline uint8_t encode_srgb(float x) {
    if (!(x > 0.0f))
        return 0;
    if (x >= 1.0f)
        return 255;
    uint32_t code = detail::TABLES.lut[static_cast<uint32_t>(x * 16384.0f)];
    return static_cast<uint8_t>(code + (x >= detail::TABLES.up[code] ? 1 : 0));
}
inline float decode_srgb(uint8_t c) { return detail::TABLES.dec[c]; }

// Fills the rectangle's depths (within the target) with 1.
void clear_depth(const Target& t, const Scissor& r);

namespace detail {

// Screens the vertices, clips and bins the primitives into the tiles; false when nothing
// of the draw can reach a pixel.
bool prepare(const Target& t, const Draw& d, Scratch& s);

inline int64_t floor_div(int64_t n, int64_t d) { // d > 0
    int64_t q = n / d;
    return (n % d != 0 && n < 0) ? q - 1 : q;
}
// The same by 256 (one pixel in fixed point), as shifts: >> on a negative number floors.
inline int64_t floor256(int64_t n) { return n >> 8; }
inline int64_t ceil256(int64_t n) { return -((-n) >> 8); }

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

// A quantity interpolated linearly across a triangle on the screen: its value at the
// pixel (i0, j0) and its steps per pixel, worked out from the integer edge functions.
struct Plane {
    double at, di, dj;
    double row(int64_t dj_) const { return at + static_cast<double>(dj_) * dj; }
    double eval(double row_value, int64_t di_) const { return row_value + static_cast<double>(di_) * di; }
};

template <class P>
void triangle(const Target& t, const Box& b, Ref a, Ref c1, Ref c2, uint32_t prim, const P& prog,
              const VertexSource* src) {
    // Most triangles of a dense mesh hold no pixel centre at all: the box test comes first.
    const int32_t minx = std::min({a.s->x, c1.s->x, c2.s->x}), maxx = std::max({a.s->x, c1.s->x, c2.s->x});
    const int32_t miny = std::min({a.s->y, c1.s->y, c2.s->y}), maxy = std::max({a.s->y, c1.s->y, c2.s->y});
    // The pixel centres (256 i + 128) inside the box.
    const int64_t i0 = std::max<int64_t>(b.x0, ceil256(int64_t(minx) - 128));
    const int64_t i1 = std::min<int64_t>(b.x1, floor256(int64_t(maxx) - 128));
    const int64_t j0 = std::max<int64_t>(b.y0, ceil256(int64_t(miny) - 128));
    const int64_t j1 = std::min<int64_t>(b.y1, floor256(int64_t(maxy) - 128));
    if (i0 > i1 || j0 > j1)
        return;
    auto edge = [](const Screen& p, const Screen& q, int64_t x, int64_t y) {
        return (int64_t(q.x) - p.x) * (y - p.y) - (int64_t(q.y) - p.y) * (x - p.x);
    };
    int64_t area = edge(*a.s, *c1.s, c2.s->x, c2.s->y);
    if (area == 0)
        return;
    const Ref* v[3] = {&a, &c1, &c2};
    if (area < 0) {
        std::swap(v[1], v[2]);
        area = -area;
    }
    // Edge k runs from corner k+1 to corner k+2 and weighs corner k. Going clockwise on a
    // screen whose y grows downwards, a top edge runs right and a left edge runs up; a pixel
    // centre on an edge belongs to the triangle only when that edge is a top or left one.
    int64_t e[3], dx[3], dy[3], bias[3];
    double w00[3];
    const int64_t px = 256 * i0 + 128, py = 256 * j0 + 128;
    for (int k = 0; k < 3; ++k) {
        const Screen& p = *v[(k + 1) % 3]->s;
        const Screen& q = *v[(k + 2) % 3]->s;
        int64_t ex = int64_t(q.x) - p.x, ey = int64_t(q.y) - p.y;
        bool top_left = ey < 0 || (ey == 0 && ex > 0);
        int64_t e00 = edge(p, q, px, py);
        w00[k] = static_cast<double>(e00);
        bias[k] = top_left ? 0 : -1;
        e[k] = e00 + bias[k];
        dx[k] = -ey * 256;
        dy[k] = ex * 256;
    }
    const double inv_area = 1.0 / static_cast<double>(area);
    // Depth and varyings are linear on the screen when the three clip w agree (any
    // orthographic view); otherwise v / w and 1 / w are, and each pixel divides one by the
    // other. A triangle that spans a few pixels at most weighs its corners at each pixel; a
    // larger one sets up a plane per quantity once (when it first covers a pixel).
    const bool affine = v[0]->s->iw == v[1]->s->iw && v[0]->s->iw == v[2]->s->iw;
    const bool small = (i1 - i0 + 1) * (j1 - j0 + 1) <= 4;
    double q[4 + 2][3]; // z, 1 / w, then the varyings (times 1 / w unless affine)
    constexpr uint32_t NQ = 2 + P::NVARY;
    auto set_corners = [&] {
        for (int k = 0; k < 3; ++k) {
            q[0][k] = v[k]->z;
            q[1][k] = v[k]->s->iw;
            if constexpr (P::NVARY > 0) {
                float room[4];
                const float* vk = varyings_of(*v[k], src, room);
                for (uint32_t n = 0; n < P::NVARY; ++n)
                    q[2 + n][k] = affine ? double(vk[n]) : double(vk[n]) * v[k]->s->iw;
            }
        }
    };
    Plane pl[NQ];
    auto set_planes = [&] {
        for (uint32_t n = 0; n < NQ; ++n) {
            pl[n].at = (w00[0] * q[n][0] + w00[1] * q[n][1] + w00[2] * q[n][2]) * inv_area;
            pl[n].di = (double(dx[0]) * q[n][0] + double(dx[1]) * q[n][1] + double(dx[2]) * q[n][2]) * inv_area;
            pl[n].dj = (double(dy[0]) * q[n][0] + double(dy[1]) * q[n][1] + double(dy[2]) * q[n][2]) * inv_area;
        }
    };
    Lazy<P> lazy;
    for (int64_t j = j0; j <= j1; ++j) {
        int64_t w0 = e[0], w1 = e[1], w2 = e[2];
        const size_t row = static_cast<size_t>(j) * t.width;
        double rowv[NQ];
        bool row_ready = false;
        for (int64_t i = i0; i <= i1; ++i, w0 += dx[0], w1 += dx[1], w2 += dx[2]) {
            if ((w0 | w1 | w2) < 0)
                continue;
            if (lazy.state == 0) {
                if (!lazy.ready(prog, prim))
                    return;
                set_corners();
                if (!small)
                    set_planes();
            }
            // Depth first: a fragment that fails the test needs nothing else.
            double b0 = 0.0, b1 = 0.0, b2 = 0.0, zv;
            if (small) {
                b0 = double(w0 - bias[0]);
                b1 = double(w1 - bias[1]);
                b2 = double(w2 - bias[2]);
                zv = (b0 * q[0][0] + b1 * q[0][1] + b2 * q[0][2]) * inv_area;
            } else {
                if (!row_ready) {
                    for (uint32_t n = 0; n < NQ; ++n)
                        rowv[n] = pl[n].row(j - j0);
                    row_ready = true;
                }
                zv = pl[0].eval(rowv[0], i - i0);
            }
            const float depth = static_cast<float>(zv);
            const size_t at = row + static_cast<size_t>(i);
            if (!depth_ok<P>(depth, t.depth[at]))
                continue;
            float vary[4] = {0, 0, 0, 0};
            if constexpr (P::NVARY > 0) {
                auto value = [&](uint32_t n) {
                    return small ? (b0 * q[n][0] + b1 * q[n][1] + b2 * q[n][2]) * inv_area
                                 : pl[n].eval(rowv[n], i - i0);
                };
                const double k = affine ? 1.0 : 1.0 / value(1);
                for (uint32_t n = 0; n < P::NVARY; ++n)
                    vary[n] = static_cast<float>(value(2 + n) * k);
            }
            if (prog.shade(lazy.prim, vary, t.rgba + 4 * at) && P::DEPTH_WRITE)
                t.depth[at] = depth;
        }
        e[0] += dy[0];
        e[1] += dy[1];
        e[2] += dy[2];
    }
}

// A one-pixel line: along its major axis, every pixel whose centre lies from the start up
// to (not including) the end, in the row or column where the line crosses that centre.
template <class P>
void line(const Target& t, const Box& b, Ref a, Ref c, uint32_t prim, const P& prog, const VertexSource* src) {
    int64_t dx = int64_t(c.s->x) - a.s->x, dy = int64_t(c.s->y) - a.s->y;
    if (dx == 0 && dy == 0)
        return;
    const bool xmajor = (dx < 0 ? -dx : dx) >= (dy < 0 ? -dy : dy);
    // Major axis m (x or y), minor n.
    int64_t am = xmajor ? a.s->x : a.s->y, an = xmajor ? a.s->y : a.s->x;
    int64_t dm = xmajor ? dx : dy, dn = xmajor ? dy : dx;
    int64_t lo, hi;
    if (dm > 0) {
        lo = ceil256(am - 128);
        hi = ceil256(am + dm - 128) - 1;
    } else {
        lo = floor256(am + dm - 128) + 1;
        hi = floor256(am - 128);
    }
    lo = std::max<int64_t>(lo, xmajor ? b.x0 : b.y0);
    hi = std::min<int64_t>(hi, xmajor ? b.x1 : b.y1);
    const int64_t nlo = xmajor ? b.y0 : b.x0, nhi = xmajor ? b.y1 : b.x1;
    const int64_t sign = dm > 0 ? 1 : -1;
    const int64_t den = dm * sign * 256;
    const double inv_dm = 1.0 / static_cast<double>(dm);
    if (lo > hi)
        return;
    // The minor pixel of column m is floor(num(m) / den), num growing by a fixed step per
    // column: carried as a quotient and a remainder, exactly.
    int64_t num = (an * dm + (256 * lo + 128 - am) * dn) * sign;
    int64_t n = floor_div(num, den), rem = num - n * den;
    const int64_t step = 256 * dn * sign;
    const int64_t qstep = floor_div(step, den), rstep = step - qstep * den;
    Lazy<P> lazy;
    float room_a[4], room_c[4];
    const float* va = nullptr;
    const float* vc = nullptr;
    for (int64_t m = lo; m <= hi; ++m, n += qstep, rem += rstep) {
        if (rem >= den) {
            rem -= den;
            ++n;
        }
        int64_t centre = 256 * m + 128;
        if (n < nlo || n > nhi)
            continue;
        if (lazy.state == 0) {
            if (!lazy.ready(prog, prim))
                return;
            if constexpr (P::NVARY > 0) {
                va = varyings_of(a, src, room_a);
                vc = varyings_of(c, src, room_c);
            }
        }
        double s = static_cast<double>(centre - am) * inv_dm;
        float z = static_cast<float>(static_cast<double>(a.z) + s * (static_cast<double>(c.z) - a.z));
        size_t at = xmajor ? static_cast<size_t>(n) * t.width + static_cast<size_t>(m)
                           : static_cast<size_t>(m) * t.width + static_cast<size_t>(n);
        if (!depth_ok<P>(z, t.depth[at]))
            continue;
        float vary[4] = {0, 0, 0, 0};
        if constexpr (P::NVARY > 0) {
            double q0 = (1.0 - s) * a.s->iw, q1 = s * c.s->iw;
            double inv = 1.0 / (q0 + q1);
            for (uint32_t k = 0; k < P::NVARY; ++k)
                vary[k] = static_cast<float>((q0 * va[k] + q1 * vc[k]) * inv);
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
    const VertexSource::Kept kept = d.vertices->kept();
    auto corner = [&](uint32_t vi) {
        const Screen* at = &s.screen[vi];
        return Ref{at, kept.at ? kept.at + kept.stride * vi : nullptr, d.depth ? *d.depth : at->z, vi};
    };
    auto own = [](const Corner& c) { return Ref{&c.s, c.v.data(), c.s.z}; };
    for (size_t ci = 0; ci < s.nchunks; ++ci) {
        const Chunk& ch = s.chunks[ci];
        // The tile's own list and the wide items that reach it, merged in item order.
        uint32_t k = ch.offsets[tile_id];
        const uint32_t kend = ch.offsets[tile_id + 1];
        size_t w = 0;
        for (;;) {
            while (w < ch.wide.size()) {
                const Item& it = ch.items[ch.wide[w]];
                if (tx >= it.tx0 && tx <= it.tx1 && ty >= it.ty0 && ty <= it.ty1)
                    break;
                ++w;
            }
            const uint32_t a = k < kend ? ch.refs[k] : UINT32_MAX;
            const uint32_t c = w < ch.wide.size() ? ch.wide[w] : UINT32_MAX;
            if (a == UINT32_MAX && c == UINT32_MAX)
                break;
            const uint32_t ref = ch.items[a < c ? a : c].ref;
            if (a < c)
                ++k;
            else
                ++w;
            if (ref & EXTRA) {
                const Extra& x = ch.extras[ref & ~EXTRA];
                if (lines)
                    line(t, b, own(x.c[0]), own(x.c[1]), x.prim, prog, nullptr);
                else
                    triangle(t, b, own(x.c[0]), own(x.c[1]), own(x.c[2]), x.prim, prog, nullptr);
                continue;
            }
            const uint32_t* ix = d.index.data() + arity * ref;
            if (lines)
                line(t, b, corner(ix[0]), corner(ix[1]), ref, prog, d.vertices);
            else
                triangle(t, b, corner(ix[0]), corner(ix[1]), corner(ix[2]), ref, prog, d.vertices);
        }
    }
}

} // namespace detail

// Draws every primitive of `d` through the program onto the target, within the scissor.
// The target's sides must be at most MAX_SIDE (a larger one draws nothing).
template <class P> void draw(const Target& t, const Draw& d, const P& prog, Scratch& s) {
    static_assert(P::NVARY <= 4);
    if (!d.vertices || P::NVARY > d.vertices->varying_count())
        return;
    if (!detail::prepare(t, d, s))
        return;
    parallel::on_threads(s.tiles.size(), d.threads,
                         [&](size_t item, size_t) { detail::tile(t, d, s, s.tiles[item], prog); });
}

} // namespace glimmer::mesh3d
