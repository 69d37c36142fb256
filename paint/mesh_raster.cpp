// The parts of the rasteriser that know nothing of the program: the sRGB tables, snapping
// vertices to the screen, clipping, and binning primitives into tiles.
#include "paint/mesh_raster.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>

#include "value/cmap.h"

namespace glimmer::mesh3d {
namespace detail {

Tables::Tables() {
    for (int k = 0; k < 256; ++k) {
        dec[k] = static_cast<float>(cmap::srgb_decode(k / 255.0));
        // The least float at or above the exact half-way point.
        double half = k < 255 ? cmap::srgb_decode((k + 0.5) / 255.0) : 2.0;
        float f = static_cast<float>(half);
        up[k] = static_cast<double>(f) < half ? std::nextafter(f, 2.0f) : f;
    }
    uint32_t code = 0;
    for (uint32_t i = 0; i <= 16384; ++i) {
        double x = i / 16384.0;
        while (code < 255 && x >= up[code])
            ++code;
        lut[i] = static_cast<uint8_t>(code);
    }
}

const Tables TABLES;

namespace {

// Clip-space bounds: a vertex is inside when every one holds.
enum : uint8_t {
    NEAR = 1,   // z ≥ 0
    FAR = 2,    // z ≤ w
    LEFT = 4,   // x ≥ −G·w
    RIGHT = 8,  // x ≤ G·w
    BOTTOM = 16,
    TOP = 32,
    BAD = 64, // a non-finite number, or w ≤ 0 inside every bound
};
constexpr int PLANES = 6;
// The guard band, in frame half-widths: far enough out that a real primitive is hardly ever
// cut by it, near enough that fixed-point products stay within 64 bits (see mesh_raster.h).
constexpr float G = 16.0f;
// Primitives binned per chunk.
constexpr size_t CHUNK = 8192;
// Vertices screened per pool item.
constexpr size_t VBLOCK = 16384;

template <class V> float distance(const V& v, int plane) {
    switch (plane) {
    case 0:
        return v.z;
    case 1:
        return v.w - v.z;
    case 2:
        return v.x + G * v.w;
    case 3:
        return G * v.w - v.x;
    case 4:
        return v.y + G * v.w;
    default:
        return G * v.w - v.y;
    }
}

// The bounds a vertex lies outside, each tested as `distance` measures it (written out plane
// by plane: every vertex of every frame passes through here).
template <class V> uint8_t outcode(const V& v) {
    if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z) || !std::isfinite(v.w))
        return BAD;
    const float gw = G * v.w;
    const uint8_t c = uint8_t((v.z >= 0.0f ? 0 : NEAR) | (v.w - v.z >= 0.0f ? 0 : FAR) |
                              (v.x + gw >= 0.0f ? 0 : LEFT) | (gw - v.x >= 0.0f ? 0 : RIGHT) |
                              (v.y + gw >= 0.0f ? 0 : BOTTOM) | (gw - v.y >= 0.0f ? 0 : TOP));
    if (c == 0 && !(v.w > 0.0f))
        return BAD;
    return c;
}

// A fixed-point coordinate, held far outside any frame when the number is not finite or too
// large to convert: converting those to an integer would be undefined.
int32_t to_fixed(double v) {
    constexpr double FAR = 536870912.0; // 2^29: differences of two still fit in 32 bits
    if (!(v >= -FAR))
        return -static_cast<int32_t>(FAR);
    if (v > FAR)
        return static_cast<int32_t>(FAR);
    // Rounded to the nearest integer, ties to even, as nearbyint does in the default rounding
    // mode, without its library call: adding 1.5 · 2^52 leaves no fraction bits below the
    // units, and |v| ≤ 2^29 here.
    constexpr double ROUND = 6755399441055744.0;
    return static_cast<int32_t>((v + ROUND) - ROUND);
}

// Half the target's sides, as the screen mapping multiplies by them. Halving is exact, so
// (a · 0.5) · width and a · (0.5 · width) are the same number.
struct HalfSides {
    double w, h;
    HalfSides(uint32_t width, uint32_t height) : w(0.5 * width), h(0.5 * height) {}
};

template <class V> Screen to_screen(const V& v, const HalfSides& half) {
    // A plane's vertices all have w = 1, whose reciprocal needs no division.
    double iw = v.w == 1.0f ? 1.0 : 1.0 / static_cast<double>(v.w);
    double x = (static_cast<double>(v.x) * iw + 1.0) * half.w;
    double y = (1.0 - static_cast<double>(v.y) * iw) * half.h;
    Screen s;
    s.x = to_fixed(x * 256.0);
    s.y = to_fixed(y * 256.0);
    s.z = static_cast<float>(static_cast<double>(v.z) * iw);
    s.iw = static_cast<float>(iw);
    return s;
}

// The point where the edge from `in` (inside the plane) to `out` crosses it. Always taken
// from the inside end, so the two triangles that share an edge cut it at the same point.
Vert cross(const Vert& in, const Vert& out, int plane) {
    float di = distance(in, plane), dout = distance(out, plane);
    float t = di / (di - dout);
    Vert r;
    r.x = in.x + t * (out.x - in.x);
    r.y = in.y + t * (out.y - in.y);
    r.z = in.z + t * (out.z - in.z);
    r.w = in.w + t * (out.w - in.w);
    for (int k = 0; k < 4; ++k)
        r.v[k] = in.v[k] + t * (out.v[k] - in.v[k]);
    return r;
}

// Sutherland–Hodgman over the planes in `planes`; answers the vertex count left in `poly`.
int clip_polygon(std::array<Vert, 12>& poly, int n, uint8_t planes) {
    std::array<Vert, 12> next;
    for (int p = 0; p < PLANES && n > 0; ++p) {
        if (!(planes & (1u << p)))
            continue;
        int m = 0;
        for (int i = 0; i < n; ++i) {
            const Vert& a = poly[i];
            const Vert& b = poly[(i + 1) % n];
            bool ain = distance(a, p) >= 0.0f, bin = distance(b, p) >= 0.0f;
            if (ain)
                next[m++] = a;
            if (ain != bin)
                next[m++] = ain ? cross(a, b, p) : cross(b, a, p);
        }
        poly = next;
        n = m;
    }
    return n;
}

bool screen_ok(const Screen& s, const Vert& v) { return v.w > 0.0f && std::isfinite(s.z); }

// The tiles a primitive's pixels can lie in; false when it covers no pixel of the area.
inline bool tiles_of(const Box& area, int64_t minx, int64_t miny, int64_t maxx, int64_t maxy, bool lines, Item& it) {
    int64_t i0, i1, j0, j1;
    if (lines) {
        // Any pixel the line's box touches; the line itself picks among them.
        i0 = floor256(minx);
        i1 = floor256(maxx);
        j0 = floor256(miny);
        j1 = floor256(maxy);
    } else {
        // The pixel centres inside the box.
        i0 = ceil256(minx - 128);
        i1 = floor256(maxx - 128);
        j0 = ceil256(miny - 128);
        j1 = floor256(maxy - 128);
    }
    i0 = std::max<int64_t>(i0, area.x0);
    j0 = std::max<int64_t>(j0, area.y0);
    i1 = std::min<int64_t>(i1, area.x1);
    j1 = std::min<int64_t>(j1, area.y1);
    if (i0 > i1 || j0 > j1)
        return false;
    // Both non-negative here: the area starts at pixel 0 or later.
    it.tx0 = static_cast<uint16_t>(uint64_t(i0) / TILE);
    it.ty0 = static_cast<uint16_t>(uint64_t(j0) / TILE);
    it.tx1 = static_cast<uint16_t>(uint64_t(i1) / TILE);
    it.ty1 = static_cast<uint16_t>(uint64_t(j1) / TILE);
    return true;
}

template <size_t N> inline bool bounds_of(const Box& area, const Screen* const (&s)[N], bool lines, Item& it) {
    int64_t minx = s[0]->x, maxx = s[0]->x, miny = s[0]->y, maxy = s[0]->y;
    for (size_t k = 1; k < N; ++k) {
        minx = std::min<int64_t>(minx, s[k]->x);
        maxx = std::max<int64_t>(maxx, s[k]->x);
        miny = std::min<int64_t>(miny, s[k]->y);
        maxy = std::max<int64_t>(maxy, s[k]->y);
    }
    return tiles_of(area, minx, miny, maxx, maxy, lines, it);
}

// Clips one primitive that crosses a bound and adds what is left as extras.
void clip_into(const Target& t, const Draw& d, const uint32_t* ix, size_t arity, uint8_t planes, uint32_t prim,
               const Box& area, Chunk& ch) {
    const bool lines = arity == 2;
    std::array<Vert, 12> poly;
    int n = static_cast<int>(arity);
    for (size_t k = 0; k < arity; ++k)
        poly[k] = d.vert(ix[k]);
    if (lines) {
        // A segment: move each outside end to where it enters, from the inside end.
        for (int p = 0; p < PLANES; ++p) {
            if (!(planes & (1u << p)))
                continue;
            bool ain = distance(poly[0], p) >= 0.0f, bin = distance(poly[1], p) >= 0.0f;
            if (!ain && !bin)
                return;
            if (!ain)
                poly[0] = cross(poly[1], poly[0], p);
            else if (!bin)
                poly[1] = cross(poly[0], poly[1], p);
        }
    } else {
        n = clip_polygon(poly, n, planes);
        if (n < 3)
            return;
    }
    std::array<Corner, 12> corners;
    for (int k = 0; k < n; ++k) {
        corners[k].s = to_screen(poly[k], HalfSides(t.width, t.height));
        corners[k].v = poly[k].v;
        if (!screen_ok(corners[k].s, poly[k]))
            return;
    }
    auto add = [&](const Corner& a, const Corner& b, const Corner& c, bool two) {
        Extra x;
        x.c = {a, b, c};
        x.prim = prim;
        Item it;
        bool any = two ? bounds_of<2>(area, {&a.s, &b.s}, true, it) : bounds_of<3>(area, {&a.s, &b.s, &c.s}, false, it);
        if (!any)
            return;
        it.ref = EXTRA | static_cast<uint32_t>(ch.extras.size());
        ch.extras.push_back(x);
        ch.items.push_back(it);
    };
    if (lines)
        add(corners[0], corners[1], corners[1], true);
    else
        for (int k = 1; k + 1 < n; ++k)
            add(corners[0], corners[k], corners[k + 1], false);
}

// Lists the primitives [first, last) of the draw as items of the chunk: those wholly inside
// every bound by their screen boxes, those that cross one through the clipper.
template <size_t ARITY> void list_items(const Target& t, const Draw& d, const Scratch& s, size_t first, size_t last, Chunk& ch) {
    constexpr bool LINES = ARITY == 2;
    const size_t nverts = d.count();
    const Box& area = s.area;
    for (size_t p = first; p < last; ++p) {
        if (d.bounds && p % RUN == 0 && !s.shown[p / RUN]) {
            p += RUN - 1; // the run shows nothing
            continue;
        }
        const uint32_t* ix = d.index.data() + ARITY * p;
        const uint32_t v0 = ix[0], v1 = ix[1], v2 = LINES ? ix[1] : ix[2];
        if (v0 >= nverts || v1 >= nverts || v2 >= nverts)
            continue;
        const uint8_t f0 = s.flags[v0], f1 = s.flags[v1], f2 = s.flags[v2];
        const uint8_t any = f0 | f1 | f2;
        if (any != 0) {
            if (!(any & BAD) && (f0 & f1 & f2) == 0)
                clip_into(t, d, ix, ARITY, any, static_cast<uint32_t>(p), area, ch);
            continue;
        }
        const Screen &a = s.screen[v0], &b = s.screen[v1], &c = s.screen[v2];
        Item it;
        if (!tiles_of(area, std::min({a.x, b.x, c.x}), std::min({a.y, b.y, c.y}), std::max({a.x, b.x, c.x}),
                      std::max({a.y, b.y, c.y}), LINES, it))
            continue;
        it.ref = static_cast<uint32_t>(p);
        ch.items.push_back(it);
    }
}

void bin_chunk(const Target& t, const Draw& d, const Scratch& s, size_t first, size_t last, uint32_t ntiles,
               Chunk& ch) {
    ch.items.clear();
    ch.extras.clear();
    if (d.topology == Topology::Lines)
        list_items<2>(t, d, s, first, last, ch);
    else
        list_items<3>(t, d, s, first, last, ch);
    // Counting sort by tile, keeping the primitives' order within each tile.
    ch.offsets.assign(ntiles + 1, 0);
    ch.wide.clear();
    const uint32_t tx = s.tiles_x;
    auto wide = [](const Item& it) { return uint32_t(it.tx1 - it.tx0 + 1) * uint32_t(it.ty1 - it.ty0 + 1) > FEW_TILES; };
    for (const Item& it : ch.items) {
        if (wide(it))
            continue;
        for (uint32_t y = it.ty0; y <= it.ty1; ++y)
            for (uint32_t x = it.tx0; x <= it.tx1; ++x)
                ++ch.offsets[y * tx + x + 1];
    }
    for (uint32_t k = 0; k < ntiles; ++k)
        ch.offsets[k + 1] += ch.offsets[k];
    ch.refs.resize(ch.offsets[ntiles]);
    ch.cursor.assign(ch.offsets.begin(), ch.offsets.end() - 1);
    for (uint32_t n = 0; n < ch.items.size(); ++n) {
        const Item& it = ch.items[n];
        if (wide(it)) {
            ch.wide.push_back(n);
            continue;
        }
        for (uint32_t y = it.ty0; y <= it.ty1; ++y)
            for (uint32_t x = it.tx0; x <= it.tx1; ++x)
                ch.refs[ch.cursor[y * tx + x]++] = n;
    }
}

// Whether a run of primitives whose vertices lie in the box can reach a pixel of the area: the
// box taken to the screen as `to_screen` takes a vertex at w = 1. Each step of that mapping
// keeps the order of its inputs (x grows with clip x, y falls with clip y), so the box's ends
// bound every vertex's screen position; two steps of 1/256 more cover the rounding to fixed
// point. The pixels follow as the binning finds them for one primitive.
constexpr double LIMIT = 1073741824.0; // beyond any fixed-point coordinate
bool reaches(const Box& area, const ClipBox& b, const HalfSides& half, bool lines) {
    if (b.empty)
        return false;
    const double x0 = (b.x0 * 1.0 + 1.0) * half.w * 256.0, x1 = (b.x1 * 1.0 + 1.0) * half.w * 256.0;
    const double y0 = (1.0 - b.y1 * 1.0) * half.h * 256.0, y1 = (1.0 - b.y0 * 1.0) * half.h * 256.0;
    if (!(x0 <= x1 && y0 <= y1))
        return true; // not a number: no bound
    auto lo = [](double v) { return static_cast<int64_t>(std::floor(std::max(v, -LIMIT))) - 2; };
    auto hi = [](double v) { return static_cast<int64_t>(std::ceil(std::min(v, LIMIT))) + 2; };
    Item it;
    return tiles_of(area, lo(x0), lo(y0), hi(x1), hi(y1), lines, it);
}

static_assert(CHUNK % RUN == 0 && VBLOCK % MARK == 0);

} // namespace

bool prepare(const Target& t, const Draw& d, Scratch& s) {
    s.runs_passed = 0;
    if (!t.rgba || !t.depth || t.width == 0 || t.height == 0 || t.width > MAX_SIDE || t.height > MAX_SIDE)
        return false;
    const Scissor& r = d.scissor;
    uint64_t x1 = std::min<uint64_t>(uint64_t(r.x) + r.w, t.width);
    uint64_t y1 = std::min<uint64_t>(uint64_t(r.y) + r.h, t.height);
    if (r.x >= x1 || r.y >= y1)
        return false;
    s.area = {int32_t(r.x), int32_t(r.y), int32_t(x1 - 1), int32_t(y1 - 1)};
    const size_t arity = d.topology == Topology::Lines ? 2 : 3;
    // Primitive numbers keep the high bit free for the extras' refs.
    const size_t prims = std::min<size_t>(d.index.size() / arity, EXTRA - 1);
    const size_t nverts = d.count();
    if (prims == 0 || nverts == 0)
        return false;

    // Blocks of vertices stamped with the epoch hold this generation's screen positions
    // on a target of this size: a later draw of the generation screens only the others.
    if (d.generation == 0 || d.generation != s.screened || s.screened_w != t.width || s.screened_h != t.height ||
        s.screen.size() != nverts)
        ++s.epoch;
    s.screened = d.generation;
    s.screened_w = t.width;
    s.screened_h = t.height;
    s.screen.resize(nverts);
    s.flags.resize(nverts);
    const size_t nmarks = (nverts + MARK - 1) / MARK;
    if (s.stamps.size() != nmarks)
        s.stamps.assign(nmarks, 0);
    const HalfSides half(t.width, t.height);
    const bool lines = d.topology == Topology::Lines;
    s.nchunks = (prims + CHUNK - 1) / CHUNK;
    if (s.chunks.size() < s.nchunks)
        s.chunks.resize(s.nchunks);

    // With bounds, the runs that may show something, and (when those are few) the blocks of
    // vertices they name: only those are screened.
    bool every_vertex = true;
    if (d.bounds) {
        const size_t nruns = (prims + RUN - 1) / RUN;
        s.shown.resize(nruns);
        std::atomic<size_t> shown_runs{0};
        parallel::on_threads(s.nchunks, d.threads, [&](size_t c, size_t) {
            size_t n = 0;
            for (size_t r = c * (CHUNK / RUN); r < std::min(nruns, (c + 1) * (CHUNK / RUN)); ++r) {
                ClipBox b;
                const bool show = !d.bounds->clip_box(r, b) || reaches(s.area, b, half, lines);
                s.shown[r] = show ? 1 : 0;
                n += show ? 1 : 0;
            }
            shown_runs.fetch_add(n, std::memory_order_relaxed);
        });
        s.runs_passed = nruns - shown_runs.load();
        // When most runs show, marking what they name costs more than it saves.
        every_vertex = 2 * shown_runs.load() > nruns;
        if (!every_vertex) {
            s.wanted.assign(nmarks, 0);
            parallel::on_threads(s.nchunks, d.threads, [&](size_t c, size_t) {
                const size_t end = std::min(prims, (c + 1) * CHUNK);
                for (size_t p = c * CHUNK; p < end; p += RUN) {
                    if (!s.shown[p / RUN])
                        continue;
                    const uint32_t* ix = d.index.data() + arity * p;
                    const uint32_t* ix_end = d.index.data() + arity * std::min(end, p + RUN);
                    for (; ix < ix_end; ++ix)
                        if (*ix < nverts)
                            std::atomic_ref<uint8_t>(s.wanted[*ix / MARK]).store(1, std::memory_order_relaxed);
                }
            });
        }
    }

    // Screens the blocks of vertices still to be screened that are wanted, a stretch of
    // them at a time: v[i - begin] is the clip position of vertex i.
    auto screen = [&](const auto* v, size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            uint8_t f = outcode(v[i - begin]);
            s.flags[i] = f;
            if (f == 0)
                s.screen[i] = to_screen(v[i - begin], half);
        }
    };
    auto screen_from = [&](size_t begin, size_t end) {
        // The positions pass through a small buffer on the stack, a run at a time.
        constexpr size_t BUF = 512;
        std::array<Pos, BUF> buf;
        for (size_t at = begin; at < end; at += BUF) {
            const size_t to = std::min(end, at + BUF);
            d.vertices->positions(at, to, buf.data());
            screen(buf.data(), at, to);
        }
    };
    const size_t vblocks = (nverts + VBLOCK - 1) / VBLOCK;
    parallel::on_threads(vblocks, d.threads, [&](size_t b, size_t) {
        const size_t mend = std::min(nmarks, (b + 1) * (VBLOCK / MARK));
        size_t m = b * (VBLOCK / MARK);
        while (m < mend) {
            auto due = [&](size_t k) { return s.stamps[k] != s.epoch && (every_vertex || s.wanted[k]); };
            if (!due(m)) {
                ++m;
                continue;
            }
            size_t to = m;
            while (to < mend && due(to))
                s.stamps[to++] = s.epoch;
            screen_from(m * MARK, std::min(nverts, to * MARK));
            m = to;
        }
    });

    s.tiles_x = (t.width + TILE - 1) / TILE;
    const uint32_t tiles_y = (t.height + TILE - 1) / TILE;
    const uint32_t ntiles = s.tiles_x * tiles_y;
    parallel::on_threads(s.nchunks, d.threads, [&](size_t c, size_t) {
        bin_chunk(t, d, s, c * CHUNK, std::min(prims, (c + 1) * CHUNK), ntiles, s.chunks[c]);
    });

    s.reached.assign(ntiles, 0);
    for (size_t c = 0; c < s.nchunks; ++c) {
        const Chunk& ch = s.chunks[c];
        for (uint32_t k = 0; k < ntiles; ++k)
            s.reached[k] |= ch.offsets[k + 1] > ch.offsets[k];
        for (uint32_t n : ch.wide) {
            const Item& it = ch.items[n];
            for (uint32_t y = it.ty0; y <= it.ty1; ++y)
                for (uint32_t x = it.tx0; x <= it.tx1; ++x)
                    s.reached[y * s.tiles_x + x] = 1;
        }
    }
    s.tiles.clear();
    for (uint32_t k = 0; k < ntiles; ++k)
        if (s.reached[k])
            s.tiles.push_back(k);
    return !s.tiles.empty();
}

} // namespace detail

void clear_depth(const Target& t, const Scissor& r) {
    uint64_t x1 = std::min<uint64_t>(uint64_t(r.x) + r.w, t.width);
    uint64_t y1 = std::min<uint64_t>(uint64_t(r.y) + r.h, t.height);
    if (!t.depth || r.x >= x1)
        return;
    for (uint64_t y = r.y; y < y1; ++y)
        std::fill(t.depth + y * t.width + r.x, t.depth + y * t.width + x1, 1.0f);
}

} // namespace glimmer::mesh3d
