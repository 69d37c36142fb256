// The 3D canvas: its view (bounds, projection, matrix), the draws it hands the mesh pass,
// and a reference frame of a shaded surface through the whole path (painter, vector scene,
// mesh pass).
#include "tests/paint/paint_fixture.h"

#include <cmath>
#include <set>

#include "paint/mesh_pass.h"

namespace glimmer::painttest {
namespace {


Column triples(Components xs) {
    uint64_t n = xs.size() / 3;
    return Column(
        std::make_shared<const ArrayData>(ArrayData{{n}, Elem::vec_of(Elem::real(), 3), std::move(xs), {}}));
}

ControlVal nav() {
    ControlVal c;
    c.kind = ControlKind::Nav;
    c.ports.push_back(Written{"camera", "cam"});
    return c;
}

WinScene canvas(std::vector<ElemVal> elements, std::optional<Camera> camera = std::nullopt) {
    WinScene::Canvas3D c;
    c.elements = std::move(elements);
    c.camera = camera;
    c.controls.push_back(nav());
    return WinScene{c};
}

ElemVal cloud(Components at, Components size, std::vector<std::array<double, 3>> colors) {
    return ElemVal{ElemVal::Cloud{triples(std::move(at)), col(std::move(size)), rgb(std::move(colors))}};
}

// The screen point of a world point under a projection.
std::array<double, 2> screen(const paint::Proj3d& p, std::array<double, 3> P) {
    auto dot = [](const std::array<double, 3>& a, const std::array<double, 3>& b) {
        return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    };
    return {p.ox + p.k * dot(P, p.e0), p.oy - p.k * dot(P, p.e1)};
}

// Where the matrix of a draw puts a world point, in pixels of a w × h frame.
std::array<double, 2> through(const mesh3d::Mat4& m, std::array<double, 3> P, double W, double H) {
    double cx = m[0] * P[0] + m[4] * P[1] + m[8] * P[2] + m[12];
    double cy = m[1] * P[0] + m[5] * P[1] + m[9] * P[2] + m[13];
    return {(cx + 1) / 2 * W, (1 - cy) / 2 * H};
}

TEST(Canvas3D, WithoutCameraOrElementsItOnlyAttachesItsControls) {
    PaintBox box(1.0, 400, 300);
    box.painter.node(canvas({}), {0, 0, 400, 300});
    ASSERT_EQ(box.painter.ctrls.size(), 1u);
    EXPECT_TRUE(box.painter.ctrls[0].frame.is3d);
    EXPECT_FALSE(box.painter.ctrls[0].frame.proj3d);
    EXPECT_FALSE(box.painter.ctrls[0].frame.x);
    EXPECT_TRUE(box.painter.meshes.empty());
    EXPECT_TRUE(box.scene.commands().empty());
}

TEST(Canvas3D, ACameraFixesTheScaleAndPutsItsFocusAtTheCentre) {
    Camera cam{Quat::orbit_deg(30, 20), {1.0, -2.0, 0.5}, 5.0};
    for (const auto& els : {std::vector<ElemVal>{}, std::vector<ElemVal>{cloud({9, 9, 9, -4, 2, 7}, {3}, {})}}) {
        PaintBox box(1.0, 800, 600);
        box.painter.node(canvas(els, cam), {100, 50, 700, 450});
        ASSERT_EQ(box.painter.ctrls.size(), 1u);
        const auto& proj = box.painter.ctrls[0].frame.proj3d;
        ASSERT_TRUE(proj);
        EXPECT_DOUBLE_EQ(proj->k, 80.0); // 400 pixels high over a distance of 5
        EXPECT_DOUBLE_EQ(proj->height, 5.0);
        auto c = screen(*proj, cam.focus);
        EXPECT_NEAR(c[0], 400, 1e-9);
        EXPECT_NEAR(c[1], 250, 1e-9);
    }
}

TEST(Canvas3D, ALonePointSitsAtTheCentreOfAFittedView) {
    // Every range is (−1, 1) after widening, 2.2 after the 5% margins: k = min(w, h) / 2.2.
    PaintBox box(1.0, 500, 300);
    box.painter.node(canvas({cloud({0, 0, 0}, {10}, {{1, 0, 0}})}), {0, 0, 500, 300});
    const auto& proj = box.painter.ctrls.at(0).frame.proj3d;
    ASSERT_TRUE(proj);
    EXPECT_DOUBLE_EQ(proj->k, 300 / 2.2);
    auto c = screen(*proj, {0, 0, 0});
    EXPECT_NEAR(c[0], 250, 1e-9);
    EXPECT_NEAR(c[1], 150, 1e-9);
    // The draw's matrix agrees with the projection, and puts depth 0 halfway.
    ASSERT_EQ(box.painter.meshes.size(), 1u);
    ASSERT_EQ(box.painter.meshes[0].points.size(), 1u);
    const auto& [job, table] = box.painter.meshes[0].points[0];
    auto p = through(job.mvp, {0, 0, 0}, 500, 300);
    EXPECT_NEAR(p[0], 250, 1e-3);
    EXPECT_NEAR(p[1], 150, 1e-3);
    EXPECT_NEAR(job.mvp[14], 0.5, 1e-6);
    EXPECT_EQ(job.scissor, (mesh3d::Scissor{0, 0, 500, 300}));
    EXPECT_EQ(table.discs, (std::vector<float>{0, 0, 0, 10, 1, 0, 0}));
}

TEST(Canvas3D, CloudsSkipPointsThatCannotBeDrawn) {
    const double nan = std::nan("");
    // An empty size column draws nothing; a point with a NaN coordinate is skipped and
    // does not widen the bounds (the view fits the two others).
    PaintBox box(2.0, 400, 400);
    box.painter.node(canvas({cloud({0, 0, 0, 1, 1, 1}, {}, {{1, 1, 1}}),
                             cloud({0, 0, 0, 1000, nan, 0, 1, 1, 1}, {2, -1}, {{1, 1, 1}})}),
                     {0, 0, 400, 400});
    ASSERT_EQ(box.painter.meshes.size(), 1u);
    const auto& table = box.painter.meshes[0].points.at(0).second;
    ASSERT_EQ(table.discs.size(), 2u * 7u);
    EXPECT_EQ(table.discs[3], 4.0f); // size 2 at scale 2; the third point's size is −1 (cyclic)
    const auto& proj = box.painter.ctrls.at(0).frame.proj3d;
    auto far = screen(*proj, {1, 1, 1});
    EXPECT_GT(far[0], 0);
    EXPECT_LT(far[0], 400);
}

TEST(Canvas3D, WeightedEdgesBecomeRibbonsWithJointDiscs) {
    // A polyline of three vertices, widths 2 and 4 at scale 1, colour per edge: two ribbons
    // and three joint discs of 2, 4 and 4; the middle vertex takes the wider second edge's
    // width and colour.
    ElemVal m{ElemVal::Edges{triples({0, 0, 0, 1, 0, 0, 2, 1, 0}), ix({0, 1, 1, 2}), rgb({{1, 0, 0}, {0, 0, 1}}), MeshPer::Prim, col({2, 4})}};
    PaintBox box(1.0, 300, 300);
    box.painter.node(canvas({m}), {0, 0, 300, 300});
    ASSERT_EQ(box.painter.meshes.size(), 1u);
    const mesh3d::MeshGroup& g = box.painter.meshes[0];
    EXPECT_TRUE(g.faces.empty());
    EXPECT_TRUE(g.edges.empty());
    const auto& t = g.points.at(0).second;
    ASSERT_EQ(t.ribbons.size(), 2u * 13u);
    ASSERT_EQ(t.discs.size(), 3u * 7u);
    std::multiset<std::pair<float, float>> joints; // (diameter, blue)
    for (size_t d = 0; d < 3; ++d)
        joints.insert({t.discs[7 * d + 3], t.discs[7 * d + 6]});
    EXPECT_EQ(joints, (std::multiset<std::pair<float, float>>{{2, 0}, {4, 1}, {4, 1}}));
    // Ribbons and discs are nudged toward the viewer alike: a joint disc sits on its
    // ribbon's end.
    bool on_end = false;
    for (size_t d = 0; d < 3; ++d)
        for (size_t r = 0; r < 2; ++r)
            for (size_t end = 0; end < 2; ++end)
                on_end |= t.discs[7 * d] == t.ribbons[13 * r + 3 * end] &&
                          t.discs[7 * d + 1] == t.ribbons[13 * r + 3 * end + 1] &&
                          t.discs[7 * d + 2] == t.ribbons[13 * r + 3 * end + 2];
    EXPECT_TRUE(on_end);
    EXPECT_NE(t.discs[0] + t.discs[1] + t.discs[2], 0.0f); // the nudge moved the first vertex
}

TEST(Canvas3D, InstancesAreSortedBackToFrontAndEqualDepthsKeepTheirOrder) {
    // Looking down the x axis (the identity pose's view axis is x): depth is the x
    // coordinate. A ribbon at depth 0 is made after a disc at depth 0 (its cloud comes
    // first), and a disc at depth −1 lies behind both.
    Camera cam{Quat::identity(), {0, 0, 0}, 10};
    ElemVal stroke{ElemVal::Edges{triples({0, -1, 0, 0, 1, 0}), ix({0, 1}), rgb({{0, 1, 0}}), MeshPer::Prim, col({1})}};
    PaintBox box(1.0, 200, 200);
    box.painter.node(canvas({cloud({0, 0, 0, -1, 0, 0}, {5}, {{1, 0, 0}}), stroke},
                            cam),
                     {0, 0, 200, 200});
    const auto& t = box.painter.meshes.at(0).points.at(0).second;
    // Back to front: the far disc, the near disc, the ribbon, then the two joint discs
    // (their keys are their unnudged depth 0, made last).
    ASSERT_EQ(t.draws.size(), 3u);
    EXPECT_EQ(t.draws[0], (mesh3d::InstanceDraw{mesh3d::InstanceKind::Disc, 0, 2}));
    EXPECT_EQ(t.draws[1], (mesh3d::InstanceDraw{mesh3d::InstanceKind::Ribbon, 0, 1}));
    EXPECT_EQ(t.draws[2], (mesh3d::InstanceDraw{mesh3d::InstanceKind::Disc, 2, 2}));
    EXPECT_EQ(t.discs[0], -1.0f);
    EXPECT_EQ(t.discs[7], 0.0f);
}

// A cloud long enough to be sorted on several threads keeps the order one stable sort gives:
// back to front, and among equal depths the order the points came in (here the y
// coordinate, which grows with the point's number).
TEST(Canvas3D, ALongCloudIsSortedAsOneStableSortWould) {
    Camera cam{Quat::identity(), {0, 0, 0}, 10};
    const int n = 200000;
    Components at;
    for (int i = 0; i < n; ++i)
        at.insert(at.end(), {static_cast<double>((i * 7919) % 5) - 2.0, i * 1e-6, 0.0});
    PaintBox box(1.0, 200, 200);
    box.painter.node(canvas({cloud(std::move(at), {5}, {{1, 0, 0}})}, cam), {0, 0, 200, 200});
    const auto& t = box.painter.meshes.at(0).points.at(0).second;
    ASSERT_EQ(t.discs.size(), size_t(n) * mesh3d::InstanceTable::DISC_FLOATS);
    size_t out_of_order = 0;
    for (size_t k = 1; k < size_t(n); ++k) {
        const float* a = t.discs.data() + (k - 1) * mesh3d::InstanceTable::DISC_FLOATS;
        const float* b = a + mesh3d::InstanceTable::DISC_FLOATS;
        out_of_order += a[0] > b[0] || (a[0] == b[0] && !(a[1] < b[1]));
    }
    EXPECT_EQ(out_of_order, 0u);
    EXPECT_EQ(t.discs[0], -2.0f);
}

TEST(Canvas3D, PlainMeshesAreSharedDrawsAndInstancesFollowThem) {
    Column verts = triples({0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 1});
    IdIndexes idx = ix({0, 1, 2, 1, 3, 2});
    Column colors = rgb({{0.2, 0.4, 0.6}});
    ElemVal faces{ElemVal::Faces{verts, idx, colors, MeshPer::Prim}};
    ElemVal edges{ElemVal::Edges{verts, ix({0, 1, 1, 3}), colors, MeshPer::Vertex, std::nullopt}};
    PaintBox box(1.0, 300, 200);
    box.painter.node(canvas({edges, faces,
                             cloud({0.5, 0.5, 2}, {4}, {{1, 1, 1}})}),
                     {10, 20, 290.5, 199.9});
    ASSERT_EQ(box.painter.meshes.size(), 1u);
    const mesh3d::MeshGroup& g = box.painter.meshes[0];
    ASSERT_EQ(g.faces.size(), 1u);
    ASSERT_EQ(g.edges.size(), 1u);
    ASSERT_EQ(g.points.size(), 1u);
    EXPECT_EQ(g.faces[0].second.verts.get(), verts.get()); // shared, not copied
    EXPECT_EQ(g.faces[0].first.prims, 2u);
    EXPECT_EQ(g.edges[0].first.prims, 2u);
    EXPECT_TRUE(g.edges[0].first.pervertex);
    EXPECT_EQ(g.faces[0].first.dim, 3u);
    EXPECT_EQ(g.faces[0].first.nvals, 1u);
    EXPECT_FALSE(g.faces[0].first.logx);
    EXPECT_EQ(g.faces[0].first.scissor, (mesh3d::Scissor{10, 20, 280, 179}));
    // Depth: the padded range maps onto clip depth 0 (near) … 1 (far).
    const auto& m = g.faces[0].first.mvp;
    const auto& proj = box.painter.ctrls.at(0).frame.proj3d;
    double lo = 1e300, hi = -1e300;
    for (auto P : std::vector<std::array<double, 3>>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 1}, {0.5, 0.5, 2}}) {
        double z = m[2] * P[0] + m[6] * P[1] + m[10] * P[2] + m[14];
        lo = std::min(lo, z);
        hi = std::max(hi, z);
        auto a = through(m, P, 300, 200);
        auto b = screen(*proj, P);
        EXPECT_NEAR(a[0], b[0], 1e-3);
        EXPECT_NEAR(a[1], b[1], 1e-3);
    }
    EXPECT_NEAR(lo, 0.05 / 1.1, 1e-6);
    EXPECT_NEAR(hi, 1.05 / 1.1, 1e-6);
}

// A scene painted at w × h: its vector frame rendered, and the mesh draws the painter left
// for the mesh pass.
struct Painted {
    vector::Frame frame;
    mesh3d::Jobs meshes;
};
Painted painted(const WinScene& scene, uint32_t w, uint32_t h) {
    text::FontContext fonts;
    text::LayoutContext layouts;
    vector::Scene vs;
    paint::Chrome chrome = paint::Chrome::derive(std::nullopt, nullptr);
    paint::Painter painter(paint::Canvas{vs, fonts, layouts, 1.0}, chrome, {w, h});
    painter.node(scene, {0, 0, double(w), double(h)});
    Painted out;
    EXPECT_TRUE(out.frame.resize(w, h).ok());
    EXPECT_TRUE(vector::render(vs, out.frame, chrome.bg).ok());
    out.meshes = std::move(painter.meshes);
    return out;
}

TEST(Canvas3D, PlaneMeshesOfA2DCanvasReadBackTheirColourInsideThePlotArea) {
    // The mesh pass draws the 2D canvas's plane meshes too: a square from (2, 2) to (8, 8)
    // on frames 0..10, in #808080, unshaded and encoded as the vector fills are.
    WinScene::Canvas2D c;
    c.x = Range{0, 10};
    c.y = Range{0, 10};
    Column verts = pairs({2, 2, 8, 2, 2, 8, 8, 8});
    c.elements.push_back(ElemVal{
        ElemVal::Faces{verts, ix({0, 1, 2, 1, 3, 2}), rgb({*cmap::parse_hex("#808080")}), MeshPer::Prim}});
    Painted p = painted(WinScene{c}, 100, 100);
    vector::Frame& frame = p.frame;
    mesh3d::MeshPass pass;
    std::optional<mesh3d::DepthTarget> depth;
    ASSERT_TRUE(mesh3d::draw_jobs(pass, frame, depth, p.meshes));
    auto px = [&](uint32_t x, uint32_t y) {
        const uint8_t* p = frame.bytes().data() + 4 * (y * 100 + x);
        return std::array<uint8_t, 3>{p[0], p[1], p[2]};
    };
    EXPECT_EQ(px(50, 50), (std::array<uint8_t, 3>{0x80, 0x80, 0x80}));
    EXPECT_EQ(px(21, 78), (std::array<uint8_t, 3>{0x80, 0x80, 0x80}));
    EXPECT_NE(px(10, 50), (std::array<uint8_t, 3>{0x80, 0x80, 0x80}));
    EXPECT_NE(px(50, 85), (std::array<uint8_t, 3>{0x80, 0x80, 0x80}));
}

// The guide's heat map as a 2D canvas paints it: two face draws over one grid of vertices
// coloured per vertex, each at the depth the canvas gives it. The pass places and screens the
// vertices once for both, and works the colours out where triangles need them; the frame is
// that of a pass that does neither.
TEST(Canvas3D, AHeatMapsTwoHalvesAreScreenedOnceAsTheCanvasPaintsThem) {
    const int n = 12;
    Components xy, lower, upper;
    std::vector<std::array<double, 3>> colors;
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i) {
            xy.insert(xy.end(), {double(i), double(j)});
            colors.push_back(cmap::mix(*cmap::parse_hex("#440154"), *cmap::parse_hex("#fde725"), (i * j) / 144.0));
        }
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            const double a = j * (n + 1) + i;
            lower.insert(lower.end(), {a, a + 1, a + n + 2});
            upper.insert(upper.end(), {a, a + n + 2, a + n + 1});
        }
    WinScene::Canvas2D c;
    c.x = Range{-1, double(n) + 1};
    c.y = Range{-1, double(n) + 1};
    const Column verts = pairs(xy);
    const auto shade = rgb(colors);
    c.elements.push_back(ElemVal{ElemVal::Faces{verts, ix(lower), shade, MeshPer::Vertex}});
    c.elements.push_back(ElemVal{ElemVal::Faces{verts, ix(upper), shade, MeshPer::Vertex}});
    Painted p = painted(WinScene{c}, 160, 120);
    vector::Frame& frame = p.frame;
    vector::Frame plain = frame;
    mesh3d::MeshPass pass, placing;
    placing.switches.reuse_vertices = false;
    placing.switches.colours_when_needed = false;
    std::optional<mesh3d::DepthTarget> depth, plain_depth;
    ASSERT_TRUE(mesh3d::draw_jobs(pass, frame, depth, p.meshes));
    ASSERT_TRUE(mesh3d::draw_jobs(placing, plain, plain_depth, p.meshes));
    EXPECT_EQ(pass.counters.vertices_reused, 1u);
    EXPECT_EQ(pass.counters.colours_on_demand, 2u);
    EXPECT_EQ(placing.counters.vertices_reused, 0u);
    EXPECT_TRUE(std::equal(frame.bytes().begin(), frame.bytes().end(), plain.bytes().begin()));
}

// A surface z = f(x, y) over a 40 × 40 grid coloured by height, its grid lines as edges, and
// a small cloud above it, in the default view; painted, rendered, and drawn by the mesh pass.
vector::Frame surface_frame(uint32_t W, uint32_t H, size_t threads) {
    const int n = 40;
    Components xyz, index, lines;
    std::vector<std::array<double, 3>> colors;
    for (int j = 0; j <= n; ++j) {
        for (int i = 0; i <= n; ++i) {
            double x = -2 + 4.0 * i / n, y = -2 + 4.0 * j / n;
            double z = std::exp(-(x * x + y * y)) * std::cos(2 * x) + 0.3 * std::sin(y);
            xyz.insert(xyz.end(), {x, y, z});
            colors.push_back(cmap::mix(*cmap::parse_hex("#3b4cc0"), *cmap::parse_hex("#f7b89c"), (z + 0.5) / 1.5));
        }
    }
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            double a = j * (n + 1) + i, b = a + 1, c = a + n + 1, d = c + 1;
            index.insert(index.end(), {a, b, c, b, d, c});
            if (i % 5 == 0)
                lines.insert(lines.end(), {a, c});
            if (j % 5 == 0)
                lines.insert(lines.end(), {a, b});
        }
    }
    Column verts = triples(xyz);
    ElemVal faces{ElemVal::Faces{verts, ix(index), rgb(colors), MeshPer::Vertex}};
    ElemVal grid{ElemVal::Edges{verts, ix(lines), rgb({{0.02, 0.02, 0.03}}), MeshPer::Prim, std::nullopt}};
    WinScene scene = canvas({faces, grid,
                             cloud({0, 0, 1.4, 1, -1, 1.2, -1, 1, 1.3}, {14, 10, 18}, {{1, 0.8, 0.1}})});

    Painted p = painted(scene, W, H);
    mesh3d::MeshPass pass;
    pass.threads = threads;
    std::optional<mesh3d::DepthTarget> depth;
    EXPECT_TRUE(mesh3d::draw_jobs(pass, p.frame, depth, p.meshes));
    return std::move(p.frame);
}

TEST(Canvas3D, AShadedSurfaceMatchesItsReferenceFrame) {
    vector::Frame one = surface_frame(360, 270, 1);
    vector::Frame many = surface_frame(360, 270, 8);
    EXPECT_TRUE(std::equal(one.bytes().begin(), one.bytes().end(), many.bytes().begin()));
    expect_frame("surface3d", many, 8);
}

} // namespace
} // namespace glimmer::painttest
