// Offscreen frames: the bytes handed back (rows, alpha, colour order), the targets kept per
// size, the mesh pass made only for 3D content, and the sizes refused before allocating.
#include "paint/offscreen.h"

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

TEST(Offscreen, TheRendererLineNamesTheRendererAndItsThreads) {
    EXPECT_EQ(offscreen::renderer_line(1),
              "gpu: Cairo vector renderer and the glimmerview mesh rasteriser — CPU, 1 thread");
    EXPECT_NE(offscreen::renderer_line(4).find("4 threads"), std::string::npos);
}

} // namespace
} // namespace glimmer::painttest
