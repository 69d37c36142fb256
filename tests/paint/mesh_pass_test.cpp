#include "paint/mesh_pass.h"

#include <algorithm>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "value/cmap.h"
#include "value/store.h"
#include "value/view_value.h"

namespace glimmer::mesh3d {
namespace {

using Pixel = std::array<uint8_t, 4>;

std::shared_ptr<const IndexTable> ix(const Components& xs) {
    IndexTable t;
    for (double x : xs)
        t.data.push_back(static_cast<uint32_t>(x));
    return shared_indexes(std::move(t));
}
std::shared_ptr<const ArrayData> vecs(Components xs, uint64_t dim) {
    uint64_t n = xs.size() / dim;
    return std::make_shared<const ArrayData>(ArrayData{{n}, Elem::vec_of(Elem::real(), dim), std::move(xs), {}});
}
std::shared_ptr<const ArrayData> colors(std::vector<std::array<double, 3>> cs) {
    return std::make_shared<const ArrayData>(ArrayData::colors(cs));
}
cmap::Rgb hex(const char* h) { return *cmap::parse_hex(h); }

// Maps pixel coordinates (x right, y down) straight to clip space; a third coordinate, when
// there is one, is the clip depth.
Mat4 pixels(uint32_t w, uint32_t h) {
    return {2.0f / w, 0, 0, 0, 0, -2.0f / h, 0, 0, 0, 0, 1, 0, -1, 1, 0, 1};
}

struct Frame {
    vector::Frame frame;
    std::optional<DepthTarget> depth;
    Frame(uint32_t w, uint32_t h, Pixel ground = {0, 0, 0, 255}) {
        EXPECT_TRUE(frame.resize(w, h).ok());
        for (size_t i = 0; i < size_t(w) * h; ++i)
            std::copy(ground.begin(), ground.end(), frame.bytes().begin() + 4 * i);
    }
    Pixel at(uint32_t x, uint32_t y) const {
        const uint8_t* p = frame.bytes().data() + 4 * (size_t(y) * frame.width() + x);
        return {p[0], p[1], p[2], p[3]};
    }
    bool draw(MeshPass& pass, const Jobs& jobs) { return draw_jobs(pass, frame, depth, jobs); }
};

Pixel rgb8(const cmap::Rgb& c) {
    auto b = cmap::to_rgb8(c);
    return {b[0], b[1], b[2], 255};
}

struct Mesh {
    Components verts;
    uint64_t dim = 2;
    Components index;
    std::vector<std::array<double, 3>> colors;
    bool pervertex = false;
    bool logx = false;
};

std::pair<MeshJob, MeshBufs> make(const Mesh& m, uint32_t arity, uint32_t w, uint32_t h) {
    MeshJob job;
    job.mvp = pixels(w, h);
    if (m.dim == 2)
        job.mvp[14] = 0.5f; // a plane mesh at mid depth, as a 2D canvas places its meshes
    job.scissor = {0, 0, w, h};
    job.prims = m.index.size() / arity;
    job.nvals = m.colors.size();
    job.dim = static_cast<uint32_t>(m.dim);
    job.pervertex = m.pervertex;
    job.logx = m.logx;
    return {job, MeshBufs{vecs(m.verts, m.dim), ix(m.index), colors(m.colors)}};
}

MeshGroup group(std::vector<std::pair<Mesh, uint32_t>> meshes, uint32_t w, uint32_t h) {
    MeshGroup g;
    for (auto& [m, arity] : meshes) {
        auto [job, bufs] = make(m, arity, w, h);
        g.hold(job, bufs, arity);
    }
    return g;
}

// A square of two triangles from (x0, y0) to (x1, y1), at depth z when given.
Mesh square(double x0, double y0, double x1, double y1, cmap::Rgb c, std::optional<double> z = std::nullopt) {
    Mesh m;
    if (z) {
        m.dim = 3;
        m.verts = {x0, y0, *z, x1, y0, *z, x0, y1, *z, x1, y1, *z};
    } else {
        m.verts = {x0, y0, x1, y0, x0, y1, x1, y1};
    }
    m.index = {0, 1, 2, 1, 3, 2};
    m.colors = {c};
    return m;
}

TEST(MeshPass, ColoursReadBackAsTheColoursStated) {
    // A plane face is unshaded and encoded on write: #808080 reads #808080, as a vector fill
    // of the same colour does; an edge likewise; nvals = 1 dresses every primitive.
    const char* texts[] = {"#808080", "#1a1b22", "#56b6c2", "#ff0000", "#010203"};
    for (const char* text : texts) {
        Frame f(8, 8);
        MeshPass pass;
        Mesh edge;
        edge.verts = {0, 6.5, 8, 6.5};
        edge.index = {0, 1};
        edge.colors = {hex(text)};
        ASSERT_TRUE(f.draw(pass, {group({{square(0, 0, 8, 4, hex(text)), 3}, {edge, 2}}, 8, 8)}));
        for (uint32_t x = 0; x < 8; ++x) {
            EXPECT_EQ(f.at(x, 0), rgb8(hex(text))) << text;
            EXPECT_EQ(f.at(x, 3), rgb8(hex(text))) << text;
            EXPECT_EQ(f.at(x, 6), rgb8(hex(text))) << text;
            EXPECT_EQ(f.at(x, 5), (Pixel{0, 0, 0, 255}));
        }
    }
}

TEST(MeshPass, PerVertexColoursBlendInOklabAsMixDoes) {
    // A horizontal edge from red to blue across 64 pixels: the pixel at column i has
    // travelled (i + 0.5) / 64 of the way, and shows cmap::mix at that fraction.
    const uint32_t W = 64;
    Mesh m;
    m.verts = {0, 0.5, W, 0.5};
    m.index = {0, 1};
    m.colors = {hex("#ff0000"), hex("#0000ff")};
    m.pervertex = true;
    Frame f(W, 1);
    MeshPass pass;
    ASSERT_TRUE(f.draw(pass, {group({{m, 2}}, W, 1)}));
    int off = 0;
    for (uint32_t i = 0; i < W; ++i) {
        Pixel want = rgb8(cmap::mix(hex("#ff0000"), hex("#0000ff"), (i + 0.5) / W));
        Pixel got = f.at(i, 0);
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(got[c], want[c], 1) << i;
            off += got[c] != want[c];
        }
    }
    EXPECT_LE(off, 2); // 32-bit varyings may round a channel the other way, rarely
    // Halfway is the Oklab midpoint, not the muddy RGB one, and not the linear-RGB one
    // written without encoding.
    Pixel mid = rgb8(cmap::mix(hex("#ff0000"), hex("#0000ff"), 0.5));
    EXPECT_NEAR(f.at(31, 0)[0], mid[0], 4);
    EXPECT_GT(f.at(31, 0)[0], 0x80);
}

TEST(MeshPass, WorldFacetsAreShadedAlikeFromBothSides) {
    // Two copies of one slanted facet, one wound the other way, in two halves of the frame:
    // the same shade, 0.55 + 0.45 |n · light| of the colour; a plane copy is unshaded.
    const uint32_t W = 40, H = 20;
    cmap::Rgb c = hex("#c08040");
    auto facet = [&](double x0, bool reversed) {
        Mesh m;
        m.dim = 3;
        // z rises with x: the normal leans against the light's x.
        m.verts = {x0, 0, 0.2, x0 + 20, 0, 0.6, x0, 20, 0.2, x0 + 20, 20, 0.6};
        m.index = reversed ? Components{0, 2, 1, 1, 2, 3} : Components{0, 1, 2, 1, 3, 2};
        m.colors = {c};
        return m;
    };
    Frame f(W, H);
    MeshPass pass;
    ASSERT_TRUE(f.draw(pass, {group({{facet(0, false), 3}, {facet(20, true), 3}}, W, H)}));
    // The facet in world units: x and y in pixels, z in clip depth; its normal.
    double nx = -0.4 / 20, nz = 1.0, len = std::hypot(nx, nz);
    double lx = 0.35, ly = -0.25, lz = 0.9, ll = std::sqrt(lx * lx + ly * ly + lz * lz);
    double shade = 0.55 + 0.45 * std::fabs((nx * lx + nz * lz) / (len * ll));
    Pixel want = rgb8({c[0] * shade, c[1] * shade, c[2] * shade});
    for (uint32_t y : {1u, 10u, 18u}) {
        for (uint32_t x : {2u, 10u, 17u}) {
            EXPECT_EQ(f.at(x, y), want) << x << "," << y;
            EXPECT_EQ(f.at(x + 20, y), want) << x + 20 << "," << y;
        }
    }
    EXPECT_NE(want, rgb8(c));
}

TEST(MeshPass, AnEdgeOnItsFacesPlaneIsDrawnOverIt) {
    // A slanted world face and its diagonal as an edge on the same plane, drawn in either
    // order: the nudge wins the depth tie for the edge.
    const uint32_t W = 32, H = 32;
    Mesh face;
    face.dim = 3;
    face.verts = {0, 0, 0.1, 32, 0, 0.5, 0, 32, 0.5, 32, 32, 0.9};
    face.index = {0, 1, 2, 1, 3, 2};
    face.colors = {hex("#3050a0")};
    Mesh edge = face;
    edge.index = {0, 3};
    edge.colors = {hex("#ffffff")};
    Frame f(W, H);
    MeshPass pass;
    ASSERT_TRUE(f.draw(pass, {group({{face, 3}, {edge, 2}}, W, H)}));
    int white = 0;
    for (uint32_t i = 0; i < 32; ++i)
        white += f.at(i, i) == Pixel{255, 255, 255, 255};
    EXPECT_EQ(white, 32);
    EXPECT_NE(f.at(20, 3), (Pixel{255, 255, 255, 255}));
}

TEST(MeshPass, UnusableVerticesAndColoursDropWholeFaces) {
    struct Case {
        const char* name;
        Mesh mesh;
        bool left_drawn, right_drawn; // the triangle over the left half, the one over the right
    };
    // Two triangles: the left one uses vertices 0, 1, 2; the right one 1, 3, 2.
    auto two = [](Components verts, std::vector<std::array<double, 3>> cs, bool pervertex, bool logx) {
        Mesh m;
        m.verts = std::move(verts);
        m.index = {0, 1, 2, 1, 3, 2};
        m.colors = std::move(cs);
        m.pervertex = pervertex;
        m.logx = logx;
        return m;
    };
    const double nan = std::nan("");
    const cmap::Rgb g = hex("#20c040");
    Case cases[] = {
        // On a logarithmic x axis (the mvp then maps x from log10 1 = 0 to log10 100 = 2)
        // a vertex at x = 0 has no place: the left triangle goes whole.
        {"log axis, x = 0", two({0, 0, 100, 0, 1, 16, 100, 16}, {g}, false, true), false, true},
        {"log axis, x < 0", two({1, 0, 100, 0, 1, 16, -5, 16}, {g}, false, true), true, false},
        {"not-a-number position", two({0, 0, 16, 0, 0, 16, nan, 16}, {g}, false, false), true, false},
        {"not-a-number vertex colour", two({0, 0, 16, 0, 0, 16, 16, 16}, {g, g, g, {nan, 0, 0}}, true, false), true,
         false},
        {"per-vertex colours, every one usable", two({0, 0, 16, 0, 0, 16, 16, 16}, {g, g, g, g}, true, false), true,
         true},
        {"no colour at all: black", two({0, 0, 16, 0, 0, 16, 16, 16}, {}, false, false), true, true},
        {"index beyond the vertices", [&] {
             Mesh m = two({0, 0, 16, 0, 0, 16, 16, 16}, {g}, false, false);
             m.index = {0, 1, 2, 1, 7, 2};
             return m;
         }(),
         true, false},
    };
    for (const Case& c : cases) {
        Frame f(16, 16, {7, 7, 7, 255}), plain(16, 16, {7, 7, 7, 255});
        // `reading` reads every vertex's colour as it places it, the plain path beside the
        // skip over colours known to hold no not-a-number.
        MeshPass pass, reading;
        reading.switches.skip_clean_colours = false;
        MeshGroup grp = group({{c.mesh, 3}}, 16, 16);
        if (c.mesh.logx) {
            // x from log10 1 = 0 to log10 100 = 2 across the frame.
            grp.faces[0].first.mvp[0] = 2.0f / 2.0f;
        }
        f.draw(pass, {grp});
        plain.draw(reading, {grp});
        Pixel bg{7, 7, 7, 255};
        // Pixel (2, 2) lies in the left triangle, (13, 13) in the right one.
        EXPECT_EQ(f.at(2, 2) != bg, c.left_drawn) << c.name;
        EXPECT_EQ(f.at(13, 13) != bg, c.right_drawn) << c.name;
        EXPECT_TRUE(std::equal(f.frame.bytes().begin(), f.frame.bytes().end(), plain.frame.bytes().begin())) << c.name;
        const bool clean = c.mesh.pervertex && c.left_drawn && c.right_drawn;
        EXPECT_EQ(pass.counters.colours_unread, clean ? 1u : 0u) << c.name;
        EXPECT_EQ(reading.counters.colours_unread, 0u) << c.name;
    }
}

// A point job over a w × h frame with the pixel mapping and full depth range.
std::pair<PointJob, InstanceTable> points_job(uint32_t w, uint32_t h, Mat4 mvp) {
    PointJob job;
    job.mvp = mvp;
    job.scissor = {0, 0, w, h};
    return {job, InstanceTable{}};
}
void add_disc(InstanceTable& t, Float3 c, float size, Float3 rgb) {
    size_t first = t.discs.size() / InstanceTable::DISC_FLOATS;
    t.discs.insert(t.discs.end(), {c[0], c[1], c[2], size, rgb[0], rgb[1], rgb[2]});
    if (!t.draws.empty() && t.draws.back().kind == InstanceKind::Disc)
        ++t.draws.back().count;
    else
        t.draws.push_back({InstanceKind::Disc, static_cast<uint32_t>(first), 1});
}
void add_ribbon(InstanceTable& t, Float3 p0, Float3 p1, float width, Float3 c0, Float3 c1) {
    size_t first = t.ribbons.size() / InstanceTable::RIBBON_FLOATS;
    t.ribbons.insert(t.ribbons.end(),
                     {p0[0], p0[1], p0[2], p1[0], p1[1], p1[2], width, c0[0], c0[1], c0[2], c1[0], c1[1], c1[2]});
    if (!t.draws.empty() && t.draws.back().kind == InstanceKind::Ribbon)
        ++t.draws.back().count;
    else
        t.draws.push_back({InstanceKind::Ribbon, static_cast<uint32_t>(first), 1});
}

// The pixels of row y that a fragment touched (differ from the ground).
int touched(const Frame& f, uint32_t y, Pixel ground = {0, 0, 0, 255}) {
    int n = 0;
    for (uint32_t x = 0; x < f.frame.width(); ++x)
        n += f.at(x, y) != ground;
    return n;
}

TEST(MeshPass, DiscsKeepTheirPixelSizeAtAnyDepth) {
    // A perspective view: world (X, Y, d) goes to clip (X, Y, d, 1 + 3d). Two white discs of
    // 10 pixels, one near and one far, each centred on the corner between pixels 31 and 32,
    // 15 and 16: each covers exactly 10 pixels across, falling from full at the centre to
    // nothing at the rim.
    const uint32_t W = 64, H = 32;
    const Mat4 mvp{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3, 0, 0, 0, 1};
    for (float d : {0.05f, 0.8f}) {
        Frame f(W, H);
        MeshPass pass;
        auto [job, table] = points_job(W, H, mvp);
        float w = 1 + 3 * d;
        add_disc(table, {(32.0f / W * 2 - 1) * w, (1 - 16.0f / H * 2) * w, d}, 10.0f, {1, 1, 1});
        MeshGroup g;
        g.points.push_back({job, table});
        ASSERT_TRUE(f.draw(pass, {g}));
        EXPECT_EQ(touched(f, 15), 10) << d;
        EXPECT_EQ(touched(f, 16), 10) << d;
        EXPECT_EQ(f.at(26, 15), (Pixel{0, 0, 0, 255})) << d;
        EXPECT_EQ(f.at(37, 15), (Pixel{0, 0, 0, 255})) << d;
        // Nearest the centre r = 0.1414: alpha smoothstep(1, 0, r) over black, encoded.
        double t = 1 - std::hypot(0.5, 0.5) / 5, a = t * t * (3 - 2 * t);
        EXPECT_EQ(f.at(31, 15)[0], cmap::to_rgb8({a, a, a})[0]) << d;
        EXPECT_EQ(f.at(36, 15)[0], f.at(27, 15)[0]) << d;
        EXPECT_LT(f.at(36, 15)[0], f.at(34, 15)[0]) << d;
        EXPECT_GT(f.at(36, 15)[0], 0) << d;
    }
}

TEST(MeshPass, DiscsAndRibbonsBlendOverTheFrameInLinearLight) {
    // A wide ribbon over a grey ground: its middle is opaque; at v = ±0.5 its alpha is 0.5
    // and the pixel is the linear-light average of the two, encoded.
    const uint32_t W = 40, H = 21;
    Pixel ground{0x80, 0x80, 0x80, 255};
    Frame f(W, H, ground);
    MeshPass pass;
    auto [job, table] = points_job(W, H, pixels(W, H));
    // Across the frame at y = 10.5, 20 pixels wide: row 10 has v = 0, rows 5 and 15 v = ±0.5.
    add_ribbon(table, {-10, 10.5f, 0.5f}, {50, 10.5f, 0.5f}, 20, {1, 1, 1}, {1, 1, 1});
    MeshGroup g;
    g.points.push_back({job, table});
    ASSERT_TRUE(f.draw(pass, {g}));
    EXPECT_EQ(f.at(20, 10), (Pixel{255, 255, 255, 255}));
    double v = 5.0 / 10.0; // the centre of row 15 lies 5 pixels below the middle: v = 0.5
    double t = 1 - v, a = t * t * (3 - 2 * t);
    double lin = a * 1.0 + (1 - a) * cmap::srgb_decode(0x80 / 255.0);
    auto want = cmap::to_rgb8({lin, lin, lin})[0];
    EXPECT_EQ(f.at(20, 15)[0], want);
    EXPECT_EQ(f.at(20, 5)[0], want);
    EXPECT_NE(want, static_cast<uint8_t>(std::lround(a * 255 + (1 - a) * 0x80))); // not blended in sRGB
    EXPECT_EQ(f.at(20, 0), ground); // v = ±1 and beyond: nothing
}

TEST(MeshPass, ARibbonSeenEndOnDrawsNothingButItsCaps) {
    // A segment along the view axis: its two end discs show, its quad has no direction.
    const uint32_t W = 20, H = 20;
    Frame f(W, H);
    MeshPass pass;
    auto [job, table] = points_job(W, H, pixels(W, H));
    add_ribbon(table, {10, 10, 0.2f}, {10, 10, 0.8f}, 6, {1, 0, 0}, {1, 0, 0});
    add_disc(table, {10, 10, 0.2f}, 6, {0, 1, 0});
    MeshGroup g;
    g.points.push_back({job, table});
    ASSERT_TRUE(f.draw(pass, {g}));
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x)
            ASSERT_EQ(f.at(x, y)[0], 0) << x << "," << y;
    EXPECT_GT(f.at(10, 10)[1], 200);
}

TEST(MeshPass, SlotsKeepTheirArraysUntilTheSceneChanges) {
    const uint32_t W = 16, H = 16;
    MeshPass pass;
    auto [job, bufs] = make(square(0, 0, 16, 16, hex("#808080")), 3, W, H);
    auto frame_of = [&](std::vector<std::pair<MeshJob, MeshBufs>> faces) {
        MeshGroup g;
        for (auto& [j, b] : faces)
            g.hold(j, b, 3);
        Frame f(W, H);
        f.draw(pass, {g});
        return f;
    };
    frame_of({{job, bufs}});
    EXPECT_EQ(pass.counters.uploads, 1u);
    // The indexes, 32 bits already, are drawn from the scene's own table.
    EXPECT_EQ(pass.slots[0].narrowed[1]->index, bufs.index);
    frame_of({{job, bufs}}); // a still scene: the same arrays
    EXPECT_EQ(pass.counters.uploads, 1u);
    // Equal contents in a new array are another array: narrowed again.
    MeshBufs copy{std::make_shared<const ArrayData>(*bufs.verts), bufs.index, bufs.colors};
    frame_of({{job, copy}});
    EXPECT_EQ(pass.counters.uploads, 2u);
    // A draw whose scissor misses the frame is skipped and keeps its slot number: the draw
    // after it stays in slot 1 and finds its arrays there.
    MeshJob away = job;
    away.scissor = {100, 100, 10, 10};
    frame_of({{away, bufs}, {job, copy}});
    EXPECT_EQ(pass.counters.uploads, 3u); // slot 1 was new
    frame_of({{away, bufs}, {job, copy}});
    EXPECT_EQ(pass.counters.uploads, 3u);
    ASSERT_EQ(pass.slots.size(), 2u);
    EXPECT_EQ(pass.slots[1].key->verts, copy.verts);
    // Nothing drawn: an empty frame, a group with nothing.
    vector::Frame empty;
    std::optional<DepthTarget> depth;
    EXPECT_FALSE(draw_jobs(pass, empty, depth, {MeshGroup{}}));
    Frame f(W, H);
    EXPECT_FALSE(f.draw(pass, {MeshGroup{}}));
    EXPECT_FALSE(f.draw(pass, {group({{Mesh{}, 3}}, W, H)})); // no primitive
}

TEST(MeshPass, EveryGroupGetsAFreshDepthBuffer) {
    // The second group's face lies behind the first group's, yet it is drawn: groups do not
    // share depth. Within one group the nearer face wins.
    const uint32_t W = 8, H = 8;
    Frame f(W, H);
    MeshPass pass;
    Jobs jobs{group({{square(0, 0, 8, 8, hex("#ff0000"), 0.2), 3}}, W, H),
              group({{square(0, 0, 8, 8, hex("#00ff00"), 0.7), 3}, {square(0, 0, 4, 8, hex("#0000ff"), 0.9), 3}},
                    W, H)};
    ASSERT_TRUE(f.draw(pass, jobs));
    for (uint32_t x : {1u, 6u}) {
        Pixel p = f.at(x, x);
        EXPECT_TRUE(p[0] == 0 && p[1] > 200 && p[2] == 0) << x;
    }
}

// A shaded surface with per-vertex colours, its grid as edges, and a cloud of discs and a
// few ribbons: everything the pass draws, in one frame.
Jobs busy_scene(uint32_t W, uint32_t H, int n, int instances = 200) {
    Mesh surf;
    surf.dim = 3;
    surf.pervertex = true;
    std::vector<uint32_t> ids;
    for (int j = 0; j <= n; ++j) {
        for (int i = 0; i <= n; ++i) {
            double u = double(i) / n, v = double(j) / n;
            double z = 0.5 + 0.3 * std::sin(6 * u) * std::cos(5 * v);
            surf.verts.insert(surf.verts.end(), {4 + u * (W - 8), 4 + v * (H - 8), z});
            surf.colors.push_back(cmap::mix(hex("#440154"), hex("#fde725"), z));
        }
    }
    Mesh edges = surf;
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            double a = j * (n + 1) + i, b = a + 1, c = a + n + 1, d = c + 1;
            surf.index.insert(surf.index.end(), {a, b, c, b, d, c});
            edges.index.insert(edges.index.end(), {a, b, a, c});
        }
    }
    edges.pervertex = false;
    edges.colors = {hex("#202020")};
    MeshGroup g = group({{surf, 3}, {edges, 2}}, W, H);
    auto [job, table] = points_job(W, H, pixels(W, H));
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(0, 1);
    for (int k = 0; k < instances; ++k) {
        if (k % 3 == 0 && k < 200) // past the first 200, one long run of discs
            add_ribbon(table, {u(rng) * W, u(rng) * H, u(rng)}, {u(rng) * W, u(rng) * H, u(rng)}, 1 + 5 * u(rng),
                       {u(rng), u(rng), u(rng)}, {u(rng), u(rng), u(rng)});
        else
            add_disc(table, {u(rng) * W, u(rng) * H, u(rng)}, 2 + 10 * u(rng), {u(rng), u(rng), u(rng)});
    }
    g.points.push_back({job, table});
    return {g};
}

TEST(MeshPass, OneThreadAndManyDrawTheSameBits) {
    const uint32_t W = 300, H = 200;
    // Large enough that every stage (narrowing, Oklab, vertices, instances) runs in several
    // blocks on the many threads.
    Jobs jobs = busy_scene(W, H, 100, 9000);
    Frame one(W, H, {20, 30, 40, 255}), many(W, H, {20, 30, 40, 255});
    MeshPass a, b;
    a.threads = 1;
    b.threads = 8;
    ASSERT_TRUE(one.draw(a, jobs));
    ASSERT_TRUE(many.draw(b, jobs));
    EXPECT_TRUE(std::equal(one.frame.bytes().begin(), one.frame.bytes().end(), many.frame.bytes().begin()));
    // And again on the warm slots.
    Frame again(W, H, {20, 30, 40, 255});
    ASSERT_TRUE(again.draw(b, jobs));
    EXPECT_TRUE(std::equal(one.frame.bytes().begin(), one.frame.bytes().end(), again.frame.bytes().begin()));
}

// Two draws of the same vertices and colours with indexes of their own (the two halves of a
// heat map) narrow each array once, and draw what they draw with arrays of their own.
TEST(MeshPass, DrawsOfTheSameArraysShareTheirNarrowing) {
    const uint32_t W = 40, H = 30;
    Mesh grid;
    grid.pervertex = true;
    for (int j = 0; j <= 4; ++j)
        for (int i = 0; i <= 4; ++i) {
            grid.verts.insert(grid.verts.end(), {2.0 + 9 * i, 1.0 + 7 * j});
            grid.colors.push_back(cmap::mix(hex("#440154"), hex("#fde725"), (i + j) / 8.0));
        }
    Mesh lower = grid, upper = grid;
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) {
            double a = j * 5 + i;
            lower.index.insert(lower.index.end(), {a, a + 1, a + 6});
            upper.index.insert(upper.index.end(), {a, a + 6, a + 5});
        }
    auto [ljob, lbufs] = make(lower, 3, W, H);
    auto [ujob, ubufs] = make(upper, 3, W, H);
    MeshBufs shared{lbufs.verts, ubufs.index, lbufs.colors};
    MeshGroup together, apart;
    together.hold(ljob, lbufs, 3);
    together.hold(ujob, shared, 3);
    apart.hold(ljob, lbufs, 3);
    apart.hold(ujob, ubufs, 3);
    MeshPass one, two;
    Frame a(W, H), b(W, H);
    ASSERT_TRUE(a.draw(one, {together}));
    ASSERT_TRUE(b.draw(two, {apart}));
    EXPECT_EQ(one.counters.uploads, 2u);
    EXPECT_EQ(one.counters.shared, 2u); // the second draw's vertices and colours
    EXPECT_EQ(two.counters.shared, 0u);
    EXPECT_TRUE(std::equal(a.frame.bytes().begin(), a.frame.bytes().end(), b.frame.bytes().begin()));
    EXPECT_EQ(a.at(20, 15), b.at(20, 15));
    EXPECT_NE(a.at(20, 15), (Pixel{0, 0, 0, 255})); // the mesh is there
}

// A draw that reads the same arrays under the same parameters as the draw before it (the two
// halves of a heat map) takes that draw's placed and screened vertices instead of placing
// them again: the frames are those of a pass that places every draw's own, on a first
// frame and on a later one whose parameters changed. A grid that reaches past the frame's
// edges has faces clipped too.
TEST(MeshPass, DrawsOfTheSameVerticesPlaceThemOnce) {
    const uint32_t W = 40, H = 30;
    Mesh grid;
    for (int j = 0; j <= 6; ++j)
        for (int i = 0; i <= 6; ++i) {
            grid.verts.insert(grid.verts.end(), {-6.0 + 9 * i, -5.0 + 7 * j});
            grid.colors.push_back(cmap::mix(hex("#440154"), hex("#fde725"), (i + j) / 12.0));
        }
    Mesh lower = grid, upper = grid, edges = grid;
    for (int j = 0; j < 6; ++j)
        for (int i = 0; i < 6; ++i) {
            double a = j * 7 + i;
            lower.index.insert(lower.index.end(), {a, a + 1, a + 8});
            upper.index.insert(upper.index.end(), {a, a + 8, a + 7});
            edges.index.insert(edges.index.end(), {a, a + 8});
        }
    struct Case {
        const char* what;
        bool pervertex;
        bool moved;      // the second face draw placed a little to the right
        bool own_colours; // the second face draw with a colour array of its own
        bool edges;       // an edge draw of the same vertices, drawn after the faces
        uint64_t reused;
        // The depths of the two face draws: a 2D canvas sets each of its meshes at a depth of
        // its own, the later nearer (the first two cases are at one depth).
        float lower_z = 0.5f, upper_z = 0.5f;
        // The second face draw covers the first's triangles again, in reverse order, so that
        // its colours per face differ where it overlaps it: the nearer one shows.
        bool overlapping = false;
    };
    const Case cases[] = {
        {"per-vertex halves", true, false, false, false, 1},
        {"per-face halves", false, false, false, false, 1},
        {"the second half moved", true, true, false, false, 0},
        {"the second half's own colours", true, false, true, false, 0},
        {"halves and their edges", true, false, false, true, 1},
        {"halves at the depths a 2D canvas gives them", true, false, false, false, 1, 2.0f / 3.0f, 1.0f / 3.0f},
        {"overlapping, the second nearer", false, false, false, false, 1, 2.0f / 3.0f, 1.0f / 3.0f, true},
        {"overlapping, the second farther", false, false, false, false, 1, 0.25f, 1.0f, true},
        {"overlapping at the nearest and farthest depths", false, false, false, false, 1, 1.0f, 0.0f, true},
        {"overlapping, the second beyond the far plane", false, false, false, false, 0, 0.5f, 1.5f, true},
        {"overlapping, with edges between", false, false, false, true, 1, 2.0f / 3.0f, 1.0f / 3.0f, true},
    };
    Mesh reversed = lower;
    reversed.index.clear();
    for (size_t k = lower.index.size(); k >= 3; k -= 3)
        reversed.index.insert(reversed.index.end(), lower.index.begin() + (k - 3), lower.index.begin() + k);
    lower.colors.resize(lower.index.size() / 3); // one a face, when drawn per face
    for (size_t f = 0; f < lower.colors.size(); ++f)
        lower.colors[f] = cmap::mix(hex("#440154"), hex("#fde725"), double(f) / double(lower.colors.size()));
    for (const Case& c : cases) {
        lower.pervertex = upper.pervertex = edges.pervertex = c.pervertex;
        lower.colors.resize(c.pervertex ? grid.colors.size() : lower.index.size() / 3);
        if (c.pervertex)
            lower.colors = grid.colors;
        // Named pieces rather than structured bindings: the lambda below captures them, which
        // clang 14 does not allow of a binding.
        auto lowered = make(lower, 3, W, H);
        auto uppered = make(c.overlapping ? reversed : upper, 3, W, H);
        auto edged = make(edges, 2, W, H);
        MeshJob& ljob = lowered.first;
        MeshJob& ujob = uppered.first;
        MeshJob& ejob = edged.first;
        const MeshBufs& lbufs = lowered.second;
        const MeshBufs& ubufs = uppered.second;
        const MeshBufs& ebufs = edged.second;
        if (c.moved)
            ujob.mvp[12] += 0.1f;
        ljob.mvp[14] = c.lower_z;
        ujob.mvp[14] = c.upper_z;
        // The draws that take the first's colours state as many as it does.
        if (!c.own_colours)
            ujob.nvals = ljob.nvals;
        ejob.nvals = ljob.nvals;
        auto jobs = [&](float shift) {
            MeshGroup g;
            MeshJob l = ljob, u = ujob, e = ejob;
            for (MeshJob* j : {&l, &u, &e})
                j->mvp[13] += shift;
            g.hold(l, lbufs, 3);
            if (c.edges)
                g.hold(e, MeshBufs{lbufs.verts, ebufs.index, lbufs.colors}, 2);
            g.hold(u, MeshBufs{lbufs.verts, ubufs.index, c.own_colours ? ubufs.colors : lbufs.colors}, 3);
            return Jobs{g};
        };
        MeshPass reusing, placing;
        placing.switches.reuse_vertices = false;
        for (float shift : {0.0f, 0.15f}) {
            Frame a(W, H), b(W, H);
            ASSERT_TRUE(a.draw(reusing, jobs(shift))) << c.what;
            ASSERT_TRUE(b.draw(placing, jobs(shift))) << c.what;
            EXPECT_TRUE(std::equal(a.frame.bytes().begin(), a.frame.bytes().end(), b.frame.bytes().begin()))
                << c.what << " shifted by " << shift;
            EXPECT_NE(a.at(20, 15), (Pixel{0, 0, 0, 255})) << c.what; // the mesh is there
        }
        EXPECT_EQ(reusing.counters.vertices_reused, 2 * c.reused) << c.what;
        EXPECT_EQ(placing.counters.vertices_reused, 0u) << c.what;
    }
}

// A per-vertex draw with a colour for every vertex reads the colours' Oklab array as its
// vertices' varyings; one with fewer colours (the last standing for the rest) has them
// copied vertex by vertex. Both give the same frame, faces and edges alike.
TEST(MeshPass, PerVertexColoursAreReadInPlaceOrCopiedToTheSameFrame) {
    const uint32_t W = 40, H = 30;
    Mesh faces;
    faces.pervertex = true;
    for (int j = 0; j <= 4; ++j)
        for (int i = 0; i <= 4; ++i) {
            faces.verts.insert(faces.verts.end(), {2.0 + 9 * i, 1.0 + 7 * j});
            faces.colors.push_back(cmap::mix(hex("#440154"), hex("#fde725"), (i + j) / 8.0));
        }
    faces.colors.back() = faces.colors[faces.colors.size() - 2];
    Mesh edges = faces;
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) {
            double a = j * 5 + i;
            faces.index.insert(faces.index.end(), {a, a + 1, a + 6, a, a + 6, a + 5});
            edges.index.insert(edges.index.end(), {a, a + 6});
        }
    Mesh fewer_faces = faces, fewer_edges = edges;
    fewer_faces.colors.pop_back();
    fewer_edges.colors.pop_back();
    MeshPass in_place, copied, when_needed;
    in_place.switches.colours_when_needed = copied.switches.colours_when_needed = false;
    Frame a(W, H), b(W, H), c(W, H);
    ASSERT_TRUE(a.draw(in_place, {group({{faces, 3}, {edges, 2}}, W, H)}));
    ASSERT_TRUE(b.draw(copied, {group({{fewer_faces, 3}, {fewer_edges, 2}}, W, H)}));
    ASSERT_TRUE(c.draw(when_needed, {group({{faces, 3}, {edges, 2}}, W, H)}));
    EXPECT_EQ(in_place.counters.lab_shared, 2u);
    EXPECT_EQ(copied.counters.lab_shared, 0u);
    EXPECT_EQ(when_needed.counters.lab_shared, 0u);
    EXPECT_EQ(when_needed.counters.colours_on_demand, 2u);
    EXPECT_TRUE(std::equal(a.frame.bytes().begin(), a.frame.bytes().end(), b.frame.bytes().begin()));
    EXPECT_TRUE(std::equal(a.frame.bytes().begin(), a.frame.bytes().end(), c.frame.bytes().begin()));
    EXPECT_EQ(a.at(38, 29), b.at(38, 29));
    EXPECT_NE(a.at(20, 15), (Pixel{0, 0, 0, 255})); // the mesh is there
}

// A per-vertex draw whose colours are all finite as floats works out each corner's Oklab
// colour when its primitive first covers a pixel, and holds no Oklab array; its frame is the
// frame of the whole array, to the bit, for faces and edges, for primitives the guard band
// clips (whose corners are worked out apart), and over colours at the ends of the float's
// range. A colour that is not finite as a float (not a number, infinite, or too large for a
// float) takes the whole array, which finds the vertices to drop. The frame drawn again from
// the same colours makes the array whole, and is the same again.
TEST(MeshPass, ColoursWorkedOutWhenNeededDrawTheFramesOfTheWholeArray) {
    const uint32_t W = 48, H = 36;
    const double nan = std::nan(""), inf = HUGE_VAL;
    const double big = 3.0e38, over = 1.0e39, tiny = 1e-40; // tiny: a subnormal float
    using Rgb3 = std::array<double, 3>;
    const Rgb3 a{0.9, 0.2, 0.1}, b{0.1, 0.4, 0.95}, c{0.3, 0.9, 0.3};
    struct Case {
        const char* what;
        std::vector<Rgb3> colours; // cycled over the vertices
        bool finite;
    };
    const Case cases[] = {
        {"everyday colours", {a, b, c}, true},
        {"out of gamut, negative and beyond 1", {{-0.5, 1.7, 0.2}, {2.5, -1.0, -0.0}, c}, true},
        {"the float's largest, and subnormals", {{big, -big, 0.0}, {tiny, -tiny, 0.5}, {-0.0, big, big}}, true},
        {"not a number", {a, {nan, 0.0, 0.0}, c}, false},
        {"infinite", {a, b, {0.0, inf, 0.0}}, false},
        {"too large for a float", {a, {over, 0.0, 0.0}, c}, false},
    };
    // A grid of 6 × 5 vertices over the frame, one vertex thrown far beyond the guard band so
    // that the clipper cuts the primitives that name it.
    Mesh faces;
    faces.pervertex = true;
    for (int j = 0; j < 5; ++j)
        for (int i = 0; i < 6; ++i)
            faces.verts.insert(faces.verts.end(), {3.0 + 9 * i, 2.0 + 8 * j});
    faces.verts[2 * 8] = 1.0e5;
    Mesh edges = faces;
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 5; ++i) {
            const double v = j * 6 + i;
            faces.index.insert(faces.index.end(), {v, v + 1, v + 7, v, v + 7, v + 6});
            edges.index.insert(edges.index.end(), {v, v + 7, v + 1, v + 6});
        }
    for (const Case& k : cases) {
        for (Mesh* m : {&faces, &edges}) {
            m->colors.clear();
            for (size_t v = 0; v < 30; ++v)
                m->colors.push_back(k.colours[v % k.colours.size()]);
        }
        const Jobs jobs{group({{faces, 3}, {edges, 2}}, W, H)};
        MeshPass needed, whole;
        whole.switches.colours_when_needed = false;
        Frame f(W, H), g(W, H);
        ASSERT_TRUE(f.draw(needed, jobs)) << k.what;
        ASSERT_TRUE(g.draw(whole, jobs)) << k.what;
        EXPECT_TRUE(std::equal(f.frame.bytes().begin(), f.frame.bytes().end(), g.frame.bytes().begin())) << k.what;
        EXPECT_EQ(needed.counters.colours_on_demand, k.finite ? 2u : 0u) << k.what;
        EXPECT_EQ(whole.counters.colours_on_demand, 0u) << k.what;
        Frame again(W, H);
        ASSERT_TRUE(again.draw(needed, jobs)) << k.what;
        EXPECT_TRUE(std::equal(f.frame.bytes().begin(), f.frame.bytes().end(), again.frame.bytes().begin())) << k.what;
        EXPECT_EQ(needed.counters.colours_on_demand, k.finite ? 2u : 0u) << k.what;
        // The mesh is there; where a third of the colours are unusable, what is left of it.
        if (k.finite) {
            EXPECT_NE(f.at(12, 20), (Pixel{0, 0, 0, 255})) << k.what;
        }
        bool drawn = false;
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x)
                drawn = drawn || f.at(x, y) != Pixel{0, 0, 0, 255};
        EXPECT_TRUE(drawn) << k.what;
    }
}

// A heat map's plane as a 2D canvas draws it: (nx + 1) × (ny + 1) vertices at whole
// coordinates (x from `x0`), a colour each, two face draws (each cell's lower and upper
// triangle, the upper nearer) and an edge draw along the rows. Vertex `far` is thrown far
// beyond the guard band (its primitives are clipped), vertex `bad` is not a number, and one
// lower triangle names a vertex beyond the array.
struct Plane {
    Mesh lower, upper, rows;
    uint32_t nx, ny;
};
Plane plane(uint32_t nx, uint32_t ny, double x0, bool shuffled) {
    Plane p{{}, {}, {}, nx, ny};
    Mesh grid;
    grid.pervertex = true;
    for (uint32_t j = 0; j <= ny; ++j)
        for (uint32_t i = 0; i <= nx; ++i) {
            grid.verts.insert(grid.verts.end(), {x0 + i, double(j)});
            grid.colors.push_back(cmap::mix(hex("#440154"), hex("#fde725"), std::fmod((i * 7 + j * 3) / 50.0, 1.0)));
        }
    const size_t far = (ny / 2) * (nx + 1) + nx / 3, bad = (ny / 3) * (nx + 1) + nx / 2;
    grid.verts[2 * far] = 1.0e6;
    grid.verts[2 * bad + 1] = std::nan("");
    p.lower = p.upper = p.rows = grid;
    const double side = nx + 1;
    for (uint32_t j = 0; j < ny; ++j)
        for (uint32_t i = 0; i < nx; ++i) {
            const double a = j * side + i;
            p.lower.index.insert(p.lower.index.end(), {a, a + 1, a + side + 1});
            p.upper.index.insert(p.upper.index.end(), {a, a + side + 1, a + side});
            p.rows.index.insert(p.rows.index.end(), {a, a + 1});
        }
    p.lower.index[3 * (nx + 5) + 1] = 1.0e7;
    p.rows.colors = {hex("#ffffff")};
    p.rows.pervertex = false;
    if (shuffled) {
        // The triangles in an order of their own: runs of them spread over the plane.
        std::mt19937 rng(7);
        for (Mesh* m : {&p.lower, &p.upper}) {
            std::vector<std::array<double, 3>> tris;
            for (size_t k = 0; k < m->index.size(); k += 3)
                tris.push_back({m->index[k], m->index[k + 1], m->index[k + 2]});
            std::shuffle(tris.begin(), tris.end(), rng);
            m->index.clear();
            for (const auto& t : tris)
                m->index.insert(m->index.end(), t.begin(), t.end());
        }
    }
    return p;
}

// The view [x0, x1] × [y0, y1] of the plane onto the frame at depth z, w 1.
Mat4 view(double x0, double x1, double y0, double y1, float z) {
    Mat4 m{};
    m[0] = float(2 / (x1 - x0));
    m[5] = float(2 / (y1 - y0));
    m[12] = float(-1 - 2 * x0 / (x1 - x0));
    m[13] = float(-1 - 2 * y0 / (y1 - y0));
    m[14] = z;
    m[15] = 1.0f;
    return m;
}

// The plane's three draws, their arrays made once so that a pass's slots keep them from view
// to view.
struct PlaneDraws {
    std::array<std::pair<MeshJob, MeshBufs>, 3> draws;
    PlaneDraws(const Plane& p, uint32_t w, uint32_t h, bool logx) {
        draws = {make(p.lower, 3, w, h), make(p.upper, 3, w, h), make(p.rows, 2, w, h)};
        for (auto& d : draws) {
            d.first.scissor = {5, 4, w - 11, h - 9};
            d.first.logx = logx;
        }
    }
    Jobs at(const std::array<double, 4>& v, bool edges) const {
        MeshGroup g;
        const float depth[3] = {2.0f / 3.0f, 1.0f / 3.0f, 0.2f};
        for (size_t k = 0; k < (edges ? 3 : 2); ++k) {
            MeshJob job = draws[k].first;
            job.mvp = view(v[0], v[1], v[2], v[3], depth[k]);
            g.hold(job, draws[k].second, k < 2 ? 3 : 2);
        }
        return {g};
    }
};

// A pass that passes over the runs of primitives no pixel of a draw's area can show draws the
// frames of a pass that screens and bins every one, to the bit: a plane far denser than the
// pixels seen whole, zoomed and panned so that cells cross the area's edges and the frame's,
// cells whose corners lie on pixel centres or a hair beside them (the runs whose one pixel
// centre lies on or next to the edge of their box), one cell over the whole area, nothing in view,
// and the same with the triangles shuffled (runs spread over the plane), edges along the
// rows, and on a logarithmic axis. Each pass draws the views in turn, keeping its slots.
TEST(MeshPass, CulledFramesAreThoseOfEveryPrimitive) {
    const uint32_t W = 80, H = 60;
    struct Views {
        const char* what;
        std::vector<std::array<double, 4>> views;
    };
    const std::vector<std::array<double, 4>> linear = {
        {-8, 158, -6, 116},          // whole, two to three cells a pixel
        {40, 80, 30, 60},            // zoomed in at the middle
        {-3.3, 20.7, -2.1, 15.9},    // the lower left corner, cells of a few pixels cut by the edges
        {130.6, 151.2, 100.3, 113.1}, // the upper right corner
        {75, 241, 55, 167},          // panned so that half of it is off the frame
        {-0.25, 39.75, -0.25, 29.75}, // cells two pixels a side, their corners on pixel centres
        {-1, 159, -1, 119},           // cells half a pixel a side, every other corner on a centre
        {-1.1, 158.9, -1.1, 118.9},   // the same a twentieth of a pixel up and to the left
        {-0.9, 159.1, -0.9, 119.1},   // and down and to the right
        {60.2, 60.9, 40.1, 40.6},    // inside one cell
        {300, 340, 300, 330},        // nothing in view
        {-8, 158, -6, 116},          // whole again
    };
    for (bool shuffled : {false, true}) {
        for (bool logx : {false, true}) {
            const PlaneDraws p(plane(150, 110, logx ? 1.0 : 0.0, shuffled), W, H, logx);
            MeshPass culling, plain;
            plain.switches.cull = false;
            for (const auto& v : linear) {
                std::array<double, 4> at = v;
                if (logx) { // the same views of log10 x over [0, log10 151]
                    at[0] = v[0] / 150 * std::log10(151.0);
                    at[1] = v[1] / 150 * std::log10(151.0);
                }
                const Jobs jobs = p.at(at, !shuffled);
                Frame a(W, H, {9, 9, 9, 255}), b(W, H, {9, 9, 9, 255});
                a.draw(culling, jobs);
                b.draw(plain, jobs);
                EXPECT_TRUE(std::equal(a.frame.bytes().begin(), a.frame.bytes().end(), b.frame.bytes().begin()))
                    << "view " << v[0] << " " << v[1] << " " << v[2] << " " << v[3] << (shuffled ? ", shuffled" : "")
                    << (logx ? ", log x" : "");
            }
            EXPECT_EQ(plain.counters.runs_culled, 0u);
            EXPECT_GT(culling.counters.runs_culled, 0u);
        }
    }
}

// The cull is taken where it pays: drawn again, a view of a quarter of the plane passes over
// most runs of both face draws, and the plane seen whole, its rows of cells a fraction of a
// pixel high, passes over those that fall between two rows of pixel centres. The first frame
// of new arrays passes over none (it would pay more for the runs' boxes than it saves), nor
// does a matrix that does not leave w at 1 (a perspective view) or a pass with the cull off.
TEST(MeshPass, ACullPassesOverRunsNoPixelCanShow) {
    const uint32_t W = 80, H = 60;
    const PlaneDraws p(plane(400, 330, 0.0, false), W, H, false); // 1032 runs a face draw
    const uint64_t runs = 2 * ((400 * 330 + RUN - 1) / RUN);
    // The runs passed over in the first frame, and in the second.
    auto culled = [&](const std::array<double, 4>& v, bool perspective, bool cull) {
        MeshPass pass;
        pass.switches.cull = cull;
        Jobs jobs = p.at(v, false);
        if (perspective)
            for (auto& [job, bufs] : jobs[0].faces)
                job.mvp[11] = 1e-9f;
        Frame f(W, H);
        f.draw(pass, jobs);
        const uint64_t first = pass.counters.runs_culled;
        f.draw(pass, jobs);
        return std::pair<uint64_t, uint64_t>{first, pass.counters.runs_culled - first};
    };
    const auto quarter = culled({0, 100, 0, 82}, false, true);
    EXPECT_EQ(quarter.first, 0u);
    EXPECT_GT(quarter.second, runs * 7 / 10);
    const auto whole = culled({-10, 410, -8, 338}, false, true);
    EXPECT_GT(whole.second, runs / 2);
    EXPECT_LT(whole.second, runs);
    EXPECT_EQ(culled({0, 100, 0, 82}, true, true), (std::pair<uint64_t, uint64_t>{0, 0}));
    EXPECT_EQ(culled({0, 100, 0, 82}, false, false), (std::pair<uint64_t, uint64_t>{0, 0}));
}

} // namespace
} // namespace glimmer::mesh3d
