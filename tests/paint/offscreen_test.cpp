// Offscreen frames: the bytes handed back (rows, alpha, colour order), the targets kept per
// size, the mesh pass made only for 3D content, and the sizes refused before allocating.
#include "paint/offscreen.h"

#include <cmath>
#include <functional>

#include "paint/frame_target.h"
#include "tests/paint/paint_fixture.h"
#include "value/map.h"

namespace glimmer::painttest {
namespace {


struct Offscreen {
    offscreen::FrameTarget target;
    text::FontContext fonts;
    text::LayoutContext layouts;

    std::vector<uint8_t> draw(const WinScene& tree, uint32_t w, uint32_t h, uint32_t rows,
                              const Value* theme = nullptr) {
        auto r = offscreen::render_tree(target, fonts, layouts, tree, std::nullopt, theme, 1.0, w, h, rows);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
        return r.ok() ? std::move(r).value() : std::vector<uint8_t>{};
    }
};

WinScene cloud_canvas() {
    WinScene::Canvas3D c;
    Components at{0, 0, 0, 1, 1, 1, -1, 0.5, 0.2};
    c.elements.push_back(ElemVal{ElemVal::Cloud{
        Column(std::make_shared<const ArrayData>(ArrayData{{3}, Elem::vec_of(Elem::real(), 3), at, {}})),
        col({12}), rgb({{0.9, 0.2, 0.1}})}});
    return WinScene{c};
}

TEST(Offscreen, RowsAreTightRgbaWithOpaqueAlphaAndTheGroundsColour) {
    Offscreen o;
    // 300 pixels make rows of 1200 bytes, not a padded pitch; a red background comes back red.
    Value theme = Value::map(std::make_shared<const MapVal>(MapVal::held({{"bg", Value::str("#ff0000")},
                                                                          {"fg", Value::str("#ffffff")},
                                                                          {"accent", Value::str("#00ff00")},
                                                                          {"rule", Value::str("#808080")},
                                                                          {"err", Value::str("#0000ff")}})));
    std::vector<uint8_t> bytes = o.draw(WinScene{WinScene::Block{}}, 300, 20, 20, &theme);
    ASSERT_EQ(bytes.size(), 300u * 20 * 4);
    for (size_t i = 0; i < bytes.size(); i += 4) {
        ASSERT_EQ(bytes[i], 255);
        ASSERT_EQ(bytes[i + 1], 0) << i;
        ASSERT_EQ(bytes[i + 2], 0);
        ASSERT_EQ(bytes[i + 3], 255);
    }
}

TEST(Offscreen, TheTopRowsOfATallerFrameAreTheSnapshot) {
    Offscreen o;
    WinScene tree = WinScene::text("a line of text near the top");
    std::vector<uint8_t> top = o.draw(tree, 200, 100, 40);
    ASSERT_EQ(top.size(), 200u * 40 * 4);
    // The document is laid out in the rows asked for: the top of a tall frame is the frame
    // of that height.
    EXPECT_EQ(top, o.draw(tree, 200, 40, 40));
    EXPECT_NE(top, o.draw(WinScene::text(""), 200, 40, 40));
}

TEST(Offscreen, TargetsAreKeptForOneSizeAndRemadeForAnother) {
    Offscreen o;
    o.draw(WinScene::text("x"), 64, 32, 32);
    const uint8_t* kept = o.target.textures->frame.bytes().data();
    o.draw(WinScene::text("y"), 64, 32, 32);
    EXPECT_EQ(o.target.textures->frame.bytes().data(), kept);
    o.draw(WinScene::text("z"), 32, 64, 64);
    EXPECT_EQ(o.target.textures->width, 32u);
    EXPECT_EQ(o.target.textures->height, 64u);
    EXPECT_FALSE(o.target.textures->depth.has_value());
}

TEST(Offscreen, OnlyATreeWith3DContentMakesTheMeshPassAndItDrawsOverTheScene) {
    Offscreen o;
    std::vector<uint8_t> flat = o.draw(WinScene::text(""), 120, 90, 90);
    EXPECT_FALSE(o.target.mesh.has_value());
    std::vector<uint8_t> solid = o.draw(cloud_canvas(), 120, 90, 90);
    ASSERT_TRUE(o.target.mesh.has_value());
    ASSERT_TRUE(o.target.textures->depth.has_value());
    EXPECT_EQ(o.target.textures->depth->width, 120u);
    EXPECT_NE(flat, solid);
    // The same tree again gives the same bytes: the pass keeps its slots, not its pixels.
    EXPECT_EQ(o.draw(cloud_canvas(), 120, 90, 90), solid);
    for (size_t i = 3; i < solid.size(); i += 4)
        ASSERT_EQ(solid[i], 255);
}

TEST(Offscreen, SizesBeyondTheRendererAreRefusedBeforeAnythingIsMade) {
    struct Case {
        uint32_t w, h;
        bool ok;
    } cases[] = {{1, 1, true},           {offscreen::MAX_SIDE, 1, true}, {offscreen::MAX_SIDE + 1, 1, false},
                 {1, 100000, false},     {100000, 100000, false},        {0, 10, false},
                 {4294967295u, 2, false}};
    for (const Case& c : cases)
        EXPECT_EQ(offscreen::check_size(c.w, c.h).ok(), c.ok) << c.w << "x" << c.h;
    Offscreen o;
    auto r = offscreen::render_tree(o.target, o.fonts, o.layouts, WinScene::text(""), std::nullopt, nullptr,
                                    1.0, 100000, 100000, 100000);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(
        r.error().text(),
        "a frame of 100000x100000 pixels is more than the renderer takes: at most 8192 pixels each way");
    EXPECT_FALSE(o.target.textures.has_value());
}

// What a missing value taken through a colour map gives: a colour with a channel that is not
// a number (one is enough).
const std::array<double, 3> UNMAPPED{0.3, NAN, 0.6}, INKED{0.8, 0.1, 0.1};

Column space_points(Components xs) {
    uint64_t n = xs.size() / 3;
    return Column(
        std::make_shared<const ArrayData>(ArrayData{{n}, Elem::vec_of(Elem::real(), 3), std::move(xs), {}}));
}
Column plane_points(Components xs) {
    uint64_t n = xs.size() / 2;
    return Column(
        std::make_shared<const ArrayData>(ArrayData{{n}, Elem::vec_of(Elem::real(), 2), std::move(xs), {}}));
}

// The hosts the cases below put one element in; none leaves the host empty.
WinScene in_plane(std::optional<ElemVal> e) {
    WinScene::Canvas2D k;
    k.x = Range{0, 4};
    k.y = Range{0, 4};
    if (e)
        k.elements.push_back(std::move(*e));
    return WinScene{k};
}
WinScene in_band(std::optional<ElemVal> e) {
    WinScene::Canvas1D k;
    k.frame = Range{0, 4};
    k.thickness = 60;
    if (e)
        k.elements.push_back(std::move(*e));
    return WinScene{k};
}
WinScene in_world(std::optional<ElemVal> e) {
    WinScene::Canvas3D k;
    if (e)
        k.elements.push_back(std::move(*e));
    return WinScene{k};
}

// A colour with a channel that is not a number leaves its item out wherever an item's colour
// is painted, rather than painting it black (which a dark colour map reads as its lowest
// value): with every item's colour missing the frame is the empty host's, while the same
// items in a colour draw. Each element is tried with one colour for all and one apiece.
TEST(Offscreen, AnItemWhoseColourIsNotANumberIsLeftOut) {
    struct Case {
        const char* what;
        WinScene (*host)(std::optional<ElemVal>);
        size_t items; // the sites of the colour column given one apiece
        std::function<ElemVal(const Column&)> elem;
    };
    const Components xs{0.5, 1.5, 2.5, 3.5}, ys{1, 3, 1, 3};
    auto plane_verts = [] { return plane_points({0.5, 0.5, 3.5, 0.5, 0.5, 3.5, 3.5, 3.5}); };
    const std::vector<Case> cases = {
        {"line", in_plane, 3, [&](const Column& c) { return ElemVal{ElemVal::Line{col(xs), col(ys), c, col({3}), false}}; }},
        {"step line", in_plane, 4,
         [&](const Column& c) {
             return ElemVal{ElemVal::Line{col({0.5, 1.5, 2.5, 3.5, 3.9}), col(ys), c, col({3}), true}};
         }},
        {"area", in_plane, 3,
         [&](const Column& c) { return ElemVal{ElemVal::Area{col(xs), col({0.5, 0.5, 0.5, 0.5}), col(ys), c, false}}; }},
        {"points", in_plane, 4,
         [&](const Column& c) { return ElemVal{ElemVal::Points{col(xs), col(ys), col({14}), c, Marker::Circle}}; }},
        {"crosses", in_plane, 4,
         [&](const Column& c) { return ElemVal{ElemVal::Points{col(xs), col(ys), col({14}), c, Marker::Cross}}; }},
        {"segments", in_plane, 2,
         [&](const Column& c) {
             return ElemVal{ElemVal::Segments{col({0.5, 2}), col({0.5, 0.5}), col({1.5, 3.5}), col({3.5, 3}), c, col({3})}};
         }},
        {"labels", in_plane, 2,
         [&](const Column& c) {
             return ElemVal{ElemVal::Labels2D{col({1, 3}), col({1, 3}), strings({"one", "two"}), {0.5, 0.5}, c}};
         }},
        {"faces", in_plane, 2,
         [&](const Column& c) {
             return ElemVal{ElemVal::Faces{plane_verts(), ix({0, 1, 2, 1, 3, 2}), c, MeshPer::Prim}};
         }},
        {"faces coloured per vertex", in_plane, 4,
         [&](const Column& c) {
             return ElemVal{ElemVal::Faces{plane_verts(), ix({0, 1, 2, 1, 3, 2}), c, MeshPer::Vertex}};
         }},
        {"edges", in_plane, 2,
         [&](const Column& c) {
             return ElemVal{ElemVal::Edges{plane_verts(), ix({0, 1, 2, 3}), c, MeshPer::Prim, std::nullopt}};
         }},
        {"marks", in_band, 4,
         [&](const Column& c) {
             return ElemVal{ElemVal::Marks{col(xs), pairs({-0.4, 0.4}), col({0}), col({3}), c, {Cap::Arrow, Cap::Dot}}};
         }},
        {"span", in_band, 1,
         [&](const Column& c) { return ElemVal{ElemVal::Span{1, 3, -0.4, 0.4, c->color_at(0)}}; }},
        {"band labels", in_band, 2,
         [&](const Column& c) { return ElemVal{ElemVal::Labels{col({1, 3}), strings({"one", "two"}), {0.5, 0.5}, 0.0, c}}; }},
        {"cloud", in_world, 3,
         [&](const Column& c) {
             return ElemVal{ElemVal::Cloud{space_points({0, 0, 0, 1, 1, 1, -1, 0.5, 0.2}), col({12}), c}};
         }},
        {"world faces", in_world, 2,
         [&](const Column& c) {
             return ElemVal{ElemVal::Faces{space_points({0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 1}), ix({0, 1, 2, 1, 3, 2}), c,
                                           MeshPer::Prim}};
         }},
        {"weighted world edges", in_world, 2,
         [&](const Column& c) {
             return ElemVal{ElemVal::Edges{space_points({0, 0, 0, 1, 0, 0, 0, 1, 0}), ix({0, 1, 1, 2}), c, MeshPer::Prim,
                                           col({3})}};
         }},
    };
    Offscreen o;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> empty = o.draw(c.host(std::nullopt), 160, 120, 120);
        for (size_t items : {size_t{1}, c.items}) {
            SCOPED_TRACE(items);
            EXPECT_NE(o.draw(c.host(c.elem(rgb(std::vector(items, INKED)))), 160, 120, 120), empty);
            EXPECT_EQ(o.draw(c.host(c.elem(rgb(std::vector(items, UNMAPPED)))), 160, 120, 120), empty);
        }
    }
    // A block's fill and border likewise.
    WinScene::Block b;
    b.rows = {{WinScene::text("")}};
    const std::vector<uint8_t> bare = o.draw(WinScene{b}, 160, 120, 120);
    b.color = UNMAPPED;
    b.border = UNMAPPED;
    EXPECT_EQ(o.draw(WinScene{b}, 160, 120, 120), bare);
    b.color = INKED;
    EXPECT_NE(o.draw(WinScene{b}, 160, 120, 120), bare);
}

// The plate heat map: cells coloured through viridis, one of them a missing value. Its cell
// shows the ground, while the dark low end of the map, which black would be taken for, shows
// in its own cell.
TEST(Offscreen, AMissingCellOfAHeatMapShowsTheGround) {
    const auto& v = cmap::viridis();
    // Four cells of two triangles each, one colour a triangle, in a 2 × 2 plate.
    WinScene::Canvas2D k;
    k.x = Range{0, 2};
    k.y = Range{0, 2};
    Components at;
    Components index;
    std::vector<std::array<double, 3>> colors;
    const std::array<std::array<double, 3>, 4> cell{v[0], v[4], v[8], {NAN, NAN, NAN}};
    for (int c = 0; c < 4; ++c) {
        const double x = c % 2, y = c / 2;
        const double base = static_cast<double>(at.size() / 2);
        at.insert(at.end(), {x, y, x + 1, y, x, y + 1, x + 1, y + 1});
        index.insert(index.end(), {base, base + 1, base + 2, base + 1, base + 3, base + 2});
        colors.insert(colors.end(), {cell[c], cell[c]});
    }
    k.elements.push_back(ElemVal{ElemVal::Faces{plane_points(at), ix(index), rgb(colors), MeshPer::Prim}});
    Offscreen o;
    const uint32_t W = 200, H = 200;
    const std::vector<uint8_t> frame = o.draw(WinScene{k}, W, H, H);
    auto pixel = [&](uint32_t x, uint32_t y) {
        const uint8_t* p = frame.data() + 4 * (static_cast<size_t>(y) * W + x);
        return std::array<int, 3>{p[0], p[1], p[2]};
    };
    auto bytes = [](const std::array<double, 3>& c) {
        auto b = cmap::to_rgb8(c);
        return std::array<int, 3>{b[0], b[1], b[2]};
    };
    // Cell centres on screen: y grows upwards in the data.
    EXPECT_EQ(pixel(50, 150), bytes(v[0]));
    EXPECT_EQ(pixel(150, 150), bytes(v[4]));
    EXPECT_EQ(pixel(50, 50), bytes(v[8]));
    EXPECT_EQ(pixel(150, 50), bytes(cmap::bg()));
}

TEST(Offscreen, TheRendererLineNamesTheRendererAndItsThreads) {
    EXPECT_EQ(offscreen::renderer_line(1),
              "gpu: Cairo vector renderer and the glimmerview mesh rasteriser — CPU, 1 thread");
    EXPECT_NE(offscreen::renderer_line(4).find("4 threads"), std::string::npos);
}

} // namespace
} // namespace glimmer::painttest
