#include "paint/mesh_raster.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "value/cmap.h"

namespace glimmer::mesh3d {
namespace {

// Counts the fragments that reach each pixel in its red byte, and nothing else.
struct Count {
    static constexpr Compare COMPARE = Compare::LessEqual;
    static constexpr bool DEPTH_WRITE = false;
    static constexpr uint32_t NVARY = 0;
    struct Prim {};
    bool begin(uint32_t, Prim&) const { return true; }
    bool shade(const Prim&, const float*, uint8_t* px) const {
        ++px[0];
        return true;
    }
};

// Writes the first varying (0..1) into red and the primitive number into green, with a
// depth test that stores.
struct Paint {
    static constexpr Compare COMPARE = Compare::Less;
    static constexpr bool DEPTH_WRITE = true;
    static constexpr uint32_t NVARY = 1;
    struct Prim {
        uint32_t id = 0;
    };
    bool begin(uint32_t prim, Prim& p) const {
        p.id = prim;
        return true;
    }
    bool shade(const Prim& p, const float* vary, uint8_t* px) const {
        px[0] = static_cast<uint8_t>(std::lround(vary[0] * 255.0f));
        px[1] = static_cast<uint8_t>(p.id);
        px[3] = 255;
        return true;
    }
};

// A draw of vertices made whole beforehand; the table lives as long as the draw.
struct Whole {
    VertTable table;
    Draw draw;
    Whole(Topology topo, std::span<const Vert> v, std::span<const uint32_t> ix, Scissor sc, size_t threads)
        : table(v), draw{topo, &table, ix, sc, threads} {}
    Whole(const Whole&) = delete;
};

struct RasterFrame {
    uint32_t w, h;
    std::vector<uint8_t> rgba;
    std::vector<float> depth;
    RasterFrame(uint32_t w_, uint32_t h_) : w(w_), h(h_), rgba(size_t(w_) * h_ * 4, 0), depth(size_t(w_) * h_, 1.0f) {}
    Target target() { return {rgba.data(), depth.data(), w, h}; }
    uint8_t red(uint32_t x, uint32_t y) const { return rgba[4 * (size_t(y) * w + x)]; }
    uint8_t green(uint32_t x, uint32_t y) const { return rgba[4 * (size_t(y) * w + x) + 1]; }
};

// A clip-space vertex at pixel (px, py) of a w × h frame, with clip w `cw` and depth z.
Vert at_pixel(double px, double py, uint32_t w, uint32_t h, float z = 0.5f, float cw = 1.0f) {
    Vert v;
    v.x = static_cast<float>((px / w * 2.0 - 1.0) * cw);
    v.y = static_cast<float>((1.0 - py / h * 2.0) * cw);
    v.z = z * cw;
    v.w = cw;
    return v;
}

// A (n + 1) × (n + 1) grid of vertices whose outer ring lies outside the frame, cut into
// triangles with alternating diagonals (and every other quad's triangles reversed).
struct Grid {
    std::vector<Vert> verts;
    std::vector<uint32_t> index;
};
Grid grid(uint32_t w, uint32_t h, int n, double jitter, bool on_centres, uint32_t seed, bool perspective) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-jitter, jitter);
    std::uniform_real_distribution<double> cw(0.5, 3.0);
    Grid g;
    for (int j = 0; j <= n; ++j) {
        for (int i = 0; i <= n; ++i) {
            double px = -3.0 + (w + 6.0) * i / n, py = -3.0 + (h + 6.0) * j / n;
            if (i > 0 && i < n && j > 0 && j < n) {
                if (on_centres) {
                    px = std::floor(px) + 0.5;
                    py = std::floor(py) + 0.5;
                } else {
                    px += u(rng);
                    py += u(rng);
                }
            }
            g.verts.push_back(at_pixel(px, py, w, h, 0.5f, perspective ? static_cast<float>(cw(rng)) : 1.0f));
        }
    }
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            uint32_t a = j * (n + 1) + i, b = a + 1, c = a + n + 1, d = c + 1;
            bool flip = (i + j) % 2 == 1;
            if (flip)
                g.index.insert(g.index.end(), {a, b, d, d, c, a});
            else
                g.index.insert(g.index.end(), {a, c, b, b, c, d});
        }
    }
    return g;
}

TEST(Raster, SharedEdgesCoverEveryPixelExactlyOnce) {
    struct Case {
        const char* name;
        int n;
        double jitter;
        bool on_centres;
        bool perspective;
    } cases[] = {
        {"jittered", 24, 1.0, false, false},
        {"edges through pixel centres", 16, 0.0, true, false},
        {"perspective", 20, 2.0, false, true},
        {"many slivers", 90, 0.45, false, false},
    };
    for (const Case& c : cases) {
        for (size_t threads : {size_t(1), size_t(4)}) {
            RasterFrame f(157, 93);
            Grid g = grid(f.w, f.h, c.n, c.jitter, c.on_centres, 7, c.perspective);
            const Whole whole{Topology::Triangles, g.verts, g.index, {0, 0, f.w, f.h}, threads};
            const Draw& d = whole.draw;
            Scratch s;
            draw(f.target(), d, Count{}, s);
            int wrong = 0;
            for (uint32_t y = 0; y < f.h; ++y)
                for (uint32_t x = 0; x < f.w; ++x)
                    wrong += f.red(x, y) != 1;
            EXPECT_EQ(wrong, 0) << c.name << " on " << threads << " threads";
        }
    }
}

TEST(Raster, AFanAboutAPixelCentreCoversItOnce) {
    // Eight triangles meeting at the centre of pixel (10, 10), their edges along the axes
    // and the diagonals through it.
    RasterFrame f(21, 21);
    std::vector<Vert> v{at_pixel(10.5, 10.5, 21, 21)};
    const double r = 30;
    for (int k = 0; k < 8; ++k) {
        double a = k * M_PI / 4;
        v.push_back(at_pixel(10.5 + r * std::cos(a), 10.5 + r * std::sin(a), 21, 21));
    }
    std::vector<uint32_t> ix;
    for (uint32_t k = 0; k < 8; ++k)
        ix.insert(ix.end(), {0, 1 + k, 1 + (k + 1) % 8});
    Scratch s;
    draw(f.target(), Whole{Topology::Triangles, v, ix, {0, 0, 21, 21}, 1}.draw, Count{}, s);
    for (uint32_t y = 0; y < 21; ++y)
        for (uint32_t x = 0; x < 21; ++x)
            ASSERT_EQ(f.red(x, y), 1) << x << "," << y;
}

TEST(Raster, ScissorBoundsEveryWrite) {
    RasterFrame f(64, 64);
    Grid g = grid(64, 64, 4, 0, false, 1, false);
    Scratch s;
    draw(f.target(), Whole{Topology::Triangles, g.verts, g.index, {10, 20, 30, 5}, 2}.draw, Count{}, s);
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 64; ++x)
            ASSERT_EQ(f.red(x, y), (x >= 10 && x < 40 && y >= 20 && y < 25) ? 1 : 0) << x << "," << y;
}

TEST(Raster, NearAndFarPlanesCutTriangles) {
    // One quad over the whole frame whose depth runs from -0.5 at the left edge to 1.5 at
    // the right: only the middle half lies between the planes.
    RasterFrame f(40, 4);
    std::vector<Vert> v{at_pixel(0, 0, 40, 4, -0.5f), at_pixel(40, 0, 40, 4, 1.5f), at_pixel(0, 4, 40, 4, -0.5f),
                        at_pixel(40, 4, 40, 4, 1.5f)};
    std::vector<uint32_t> ix{0, 1, 2, 1, 3, 2};
    Scratch s;
    draw(f.target(), Whole{Topology::Triangles, v, ix, {0, 0, 40, 4}, 1}.draw, Count{}, s);
    for (uint32_t x = 0; x < 40; ++x) {
        double z = -0.5 + 2.0 * (x + 0.5) / 40;
        for (uint32_t y = 0; y < 4; ++y)
            ASSERT_EQ(f.red(x, y), (z >= 0 && z <= 1) ? 1 : 0) << x;
    }
}

TEST(Raster, ANonFiniteOrMissingVertexDropsItsPrimitivesWhole) {
    RasterFrame f(20, 20);
    std::vector<Vert> v{at_pixel(0, 0, 20, 20), at_pixel(20, 0, 20, 20), at_pixel(0, 20, 20, 20),
                        at_pixel(20, 20, 20, 20)};
    v[3].x = std::nanf("");
    // The second triangle names the broken vertex; the third names one beyond the list.
    std::vector<uint32_t> ix{0, 1, 2, 1, 3, 2, 1, 9, 2};
    Scratch s;
    draw(f.target(), Whole{Topology::Triangles, v, ix, {0, 0, 20, 20}, 1}.draw, Count{}, s);
    // Only the first triangle: the pixel centres strictly above the diagonal (the diagonal
    // itself is its right edge, which it does not own).
    for (uint32_t y = 0; y < 20; ++y)
        for (uint32_t x = 0; x < 20; ++x)
            ASSERT_EQ(f.red(x, y), x + y < 19 ? 1 : 0) << x << "," << y;
}

TEST(Raster, AttributesInterpolateWithPerspective) {
    // A quad seen in perspective: its near edge (left) has w = 1, its far edge (right) w = 4.
    // Screen-space halfway is not halfway along the quad: the varying there is 1/5.
    RasterFrame f(101, 3);
    std::vector<Vert> v{at_pixel(0, -10, 101, 3, 0.2f, 1), at_pixel(101, -10, 101, 3, 0.8f, 4),
                        at_pixel(0, 13, 101, 3, 0.2f, 1), at_pixel(101, 13, 101, 3, 0.8f, 4)};
    v[1].v[0] = v[3].v[0] = 1.0f;
    std::vector<uint32_t> ix{0, 1, 2, 1, 3, 2};
    Scratch s;
    draw(f.target(), Whole{Topology::Triangles, v, ix, {0, 0, 101, 3}, 1}.draw, Paint{}, s);
    // At screen fraction s the quad's fraction is s / (s + 4 (1 - s)).
    for (uint32_t x : {0u, 25u, 50u, 75u, 100u}) {
        double sfrac = (x + 0.5) / 101;
        double q = sfrac / (sfrac + 4 * (1 - sfrac));
        EXPECT_NEAR(f.red(x, 1), q * 255, 0.51) << x;
        // Depth is linear on the screen.
        EXPECT_NEAR(f.depth[101 + x], 0.2 + 0.6 * sfrac, 1e-5);
    }
}

TEST(Raster, DepthTestKeepsTheNearerSurfaceWhateverTheOrder) {
    RasterFrame f(16, 16);
    // Two full-frame quads, the second farther: drawn after, it still loses.
    std::vector<Vert> v;
    for (float z : {0.3f, 0.6f})
        for (auto [px, py] : {std::pair{0.0, 0.0}, {16.0, 0.0}, {0.0, 16.0}, {16.0, 16.0}})
            v.push_back(at_pixel(px, py, 16, 16, z));
    std::vector<uint32_t> ix{0, 1, 2, 1, 3, 2, 4, 5, 6, 5, 7, 6};
    Scratch s;
    draw(f.target(), Whole{Topology::Triangles, v, ix, {0, 0, 16, 16}, 1}.draw, Paint{}, s);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x)
            ASSERT_LT(f.green(x, y), 2);
}

// Writes the number of the last primitive that reaches a pixel into its green byte.
struct Last {
    static constexpr Compare COMPARE = Compare::LessEqual;
    static constexpr bool DEPTH_WRITE = false;
    static constexpr uint32_t NVARY = 0;
    struct Prim {
        uint32_t id = 0;
    };
    bool begin(uint32_t prim, Prim& p) const {
        p.id = prim;
        return true;
    }
    bool shade(const Prim& p, const float*, uint8_t* px) const {
        px[1] = static_cast<uint8_t>(p.id);
        return true;
    }
};

TEST(Raster, PrimitivesOfEverySizeKeepTheirOrderInEveryTile) {
    // Over a frame of 7 × 5 tiles: a quad over everything, then a small triangle in each
    // tile, then a quad over the left half. Wide primitives are listed apart from the tiles'
    // own lists; the draw order must survive the merge.
    const uint32_t W = 7 * TILE, H = 5 * TILE;
    std::vector<Vert> v;
    std::vector<uint32_t> ix;
    auto quad = [&](double x0, double y0, double x1, double y1) {
        uint32_t b = static_cast<uint32_t>(v.size());
        for (auto [px, py] : {std::pair{x0, y0}, {x1, y0}, {x0, y1}, {x1, y1}})
            v.push_back(at_pixel(px, py, W, H));
        ix.insert(ix.end(), {b, b + 1, b + 2, b + 1, b + 3, b + 2});
    };
    quad(-5, -5, W + 5, H + 5); // primitives 0 and 1
    for (uint32_t ty = 0; ty < 5; ++ty) {
        for (uint32_t tx = 0; tx < 7; ++tx) {
            uint32_t b = static_cast<uint32_t>(v.size());
            double x = tx * TILE + 20, y = ty * TILE + 20;
            for (auto [px, py] : {std::pair{x, y}, {x + 20, y}, {x, y + 20}})
                v.push_back(at_pixel(px, py, W, H));
            ix.insert(ix.end(), {b, b + 1, b + 2}); // primitive 2 + 7 ty + tx
        }
    }
    quad(-5, -5, W / 2.0, H + 5); // primitives 37 and 38
    for (size_t threads : {size_t(1), size_t(3)}) {
        RasterFrame f(W, H);
        Scratch s;
        draw(f.target(), Whole{Topology::Triangles, v, ix, {0, 0, W, H}, threads}.draw, Last{}, s);
        auto left = [&](uint8_t g) { return g == 37 || g == 38; };
        for (uint32_t ty = 0; ty < 5; ++ty) {
            for (uint32_t tx = 0; tx < 7; ++tx) {
                // Inside the tile's small triangle, then beside it.
                uint32_t x = tx * TILE + 24, y = ty * TILE + 24;
                if (x < W / 2)
                    EXPECT_TRUE(left(f.green(x, y))) << tx << "," << ty;
                else
                    EXPECT_EQ(f.green(x, y), 2 + 7 * ty + tx) << tx << "," << ty;
                uint32_t bx = tx * TILE + 60, by = ty * TILE + 2;
                if (bx < W / 2)
                    EXPECT_TRUE(left(f.green(bx, by))) << tx << "," << ty;
                else
                    EXPECT_LE(f.green(bx, by), 1) << tx << "," << ty;
            }
        }
    }
}

TEST(Raster, LinesStepOnePixelAlongTheirMajorAxisAndLeaveTheirEnd) {
    struct Case {
        double x0, y0, x1, y1;
        int pixels;
    } cases[] = {
        {2.5, 3.5, 12.5, 3.5, 10},   // horizontal: centres 2.5 .. 11.5
        {12.5, 3.5, 2.5, 3.5, 10},   // the same, drawn the other way
        {3.5, 1.0, 3.5, 15.0, 14},   // vertical
        {1.0, 1.0, 15.0, 8.0, 14},   // x-major slope 1/2
        {0.5, 0.5, 0.5, 0.5, 0},     // a point draws nothing
    };
    for (const Case& c : cases) {
        RasterFrame f(16, 16);
        std::vector<Vert> v{at_pixel(c.x0, c.y0, 16, 16), at_pixel(c.x1, c.y1, 16, 16)};
        std::vector<uint32_t> ix{0, 1};
        Scratch s;
        draw(f.target(), Whole{Topology::Lines, v, ix, {0, 0, 16, 16}, 1}.draw, Count{}, s);
        int n = 0;
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 16; ++x) {
                ASSERT_LE(f.red(x, y), 1);
                n += f.red(x, y);
            }
        EXPECT_EQ(n, c.pixels) << c.x0 << "," << c.y0 << " → " << c.x1 << "," << c.y1;
    }
    // A polyline's shared joint is drawn once.
    RasterFrame f(16, 16);
    std::vector<Vert> v{at_pixel(1, 1, 16, 16), at_pixel(8.2, 1.3, 16, 16), at_pixel(8.7, 14, 16, 16)};
    std::vector<uint32_t> ix{0, 1, 1, 2};
    Scratch s;
    draw(f.target(), Whole{Topology::Lines, v, ix, {0, 0, 16, 16}, 1}.draw, Count{}, s);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x)
            ASSERT_LE(f.red(x, y), 1) << x << "," << y;
}

TEST(Raster, WildNumbersNeverReachOutsideTheFrame) {
    // Vertices anywhere (huge, tiny, infinite, not-a-number, behind the viewer, w = 0) and
    // indexes past the end: whatever is drawn stays inside the scissor, and the draw ends.
    std::mt19937 rng(11);
    const float specials[] = {0.0f, -0.0f, 1e-30f, -1e-30f, 1e30f, -1e30f, 3e38f, INFINITY, -INFINITY,
                              std::nanf(""), 0.5f, -0.5f, 2.0f, 17.0f, -17.0f};
    std::uniform_int_distribution<int> pick(0, 2 * int(std::size(specials)));
    std::uniform_real_distribution<float> u(-3.0f, 3.0f);
    auto number = [&] {
        int k = pick(rng);
        return k < int(std::size(specials)) ? specials[k] : u(rng);
    };
    for (int round = 0; round < 20; ++round) {
        std::vector<Vert> v(60);
        for (Vert& x : v) {
            x.x = number();
            x.y = number();
            x.z = number();
            x.w = number();
            x.v = {number(), number(), number(), number()};
        }
        std::vector<uint32_t> ix(300);
        std::uniform_int_distribution<uint32_t> id(0, 70);
        for (uint32_t& k : ix)
            k = id(rng);
        for (Topology topo : {Topology::Triangles, Topology::Lines}) {
            RasterFrame f(90, 70);
            Scratch s;
            draw(f.target(), Whole{topo, v, ix, {20, 10, 40, 30}, 2}.draw, Count{}, s);
            draw(f.target(), Whole{topo, v, ix, {20, 10, 40, 30}, 2}.draw, Paint{}, s);
            for (uint32_t y = 0; y < 70; ++y)
                for (uint32_t x = 0; x < 90; ++x)
                    if (x < 20 || x >= 60 || y < 10 || y >= 40) {
                        ASSERT_TRUE(f.rgba[4 * (y * 90 + x)] == 0 && f.rgba[4 * (y * 90 + x) + 3] == 0) << x << "," << y;
                    }
        }
    }
}

// Positions handed over by a source, a run at a time, with the varyings in their own array:
// the form a mesh draw takes. It must draw what the same vertices whole draw, to the bit,
// clipped ones (outside the frame, behind the eye, not-a-number) included.
struct Positions final : VertexSource {
    const std::vector<Vert>* verts;
    std::span<const float> vary;
    // Asked from the draw's threads at once.
    mutable std::atomic<size_t> asked{0};   // calls
    mutable std::atomic<size_t> singles{0}; // calls for one vertex: the clipper's
    size_t count() const override { return verts->size(); }
    void positions(size_t begin, size_t end, Pos* out) const override {
        ++asked;
        if (end - begin == 1)
            ++singles;
        for (size_t i = begin; i < end; ++i) {
            const Vert& v = (*verts)[i];
            out[i - begin] = Pos{v.x, v.y, v.z, v.w};
        }
    }
    uint32_t varying_count() const override { return 3; }
    Kept kept() const override { return {vary.data(), 3}; }
    void varyings(size_t, float*) const override {}
};

TEST(Raster, APositionSourceDrawsAsTheVerticesItStandsFor) {
    for (Topology topo : {Topology::Triangles, Topology::Lines}) {
        for (size_t threads : {size_t(1), size_t(3)}) {
            const uint32_t W = 121, H = 77;
            Grid g = grid(W, H, 60, 1.5, false, 11, true);
            std::mt19937 rng(5);
            std::uniform_real_distribution<float> u(0.0f, 1.0f);
            std::vector<float> vary;
            for (Vert& v : g.verts) {
                v.v = {u(rng), 0.0f, 0.0f, 0.0f};
                vary.insert(vary.end(), {v.v[0], 0.0f, 0.0f});
            }
            // A vertex behind the eye, one far outside, one unusable.
            g.verts[70].w = -0.5f;
            g.verts[500].x = 4000.0f;
            g.verts[900].y = std::nanf("");
            RasterFrame whole(W, H), split(W, H);
            Scratch s1, s2;
            draw(whole.target(), Whole{topo, g.verts, g.index, {0, 0, W, H}, threads}.draw, Paint{}, s1);
            Positions source;
            source.verts = &g.verts;
            source.vary = vary;
            Draw d{topo, &source, g.index, {0, 0, W, H}, threads, 1};
            draw(split.target(), d, Paint{}, s2);
            EXPECT_EQ(split.rgba, whole.rgba);
            EXPECT_EQ(split.depth, whole.depth);
            EXPECT_GT(source.singles.load(), 0u) << "the clipper asked for no position";
            // Drawn again under the same generation, the screen positions are reused: only the
            // clipper asks the source again.
            const size_t runs = source.asked.load() - source.singles.load();
            RasterFrame again(W, H);
            draw(again.target(), d, Paint{}, s2);
            EXPECT_EQ(again.rgba, whole.rgba);
            EXPECT_EQ(source.asked.load() - source.singles.load(), runs);
        }
    }
}

TEST(Raster, SrgbCodesRoundTripAndMatchTheColourModule) {
    for (int k = 0; k < 256; ++k)
        ASSERT_EQ(encode_srgb(decode_srgb(static_cast<uint8_t>(k))), k);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int i = 0; i < 20000; ++i) {
        float x = u(rng);
        x = x * x * x; // dense near 0, where codes change fastest
        ASSERT_EQ(encode_srgb(x), cmap::to_rgb8({x, x, x})[0]) << x;
    }
    EXPECT_EQ(encode_srgb(std::nanf("")), 0);
    EXPECT_EQ(encode_srgb(-1.0f), 0);
    EXPECT_EQ(encode_srgb(7.0f), 255);
}

} // namespace
} // namespace glimmer::mesh3d
