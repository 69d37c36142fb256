// Reference frames: one per canvas kind and clipping case, and the chrome in a dark and a
// light theme, each compared with its PNG in tests/golden/frames/.
#include "tests/paint/paint_fixture.h"

#include <cmath>

#include "value/map.h"

namespace glimmer::painttest {
namespace {

const std::array<double, 3> RED{0.8, 0.1, 0.1}, TEAL{0.1, 0.45, 0.55}, GOLD{0.9, 0.6, 0.05},
    GREY{0.4, 0.4, 0.4}, CHALK{1, 1, 1};

// A block of text cells: plain, error, empty and running texts, a nested block with a fill
// and a border.
WinScene text_block() {
    WinScene::Block inner;
    inner.color = std::array<double, 3>{0.2, 0.3, 0.6};
    inner.border = GOLD;
    inner.pad = 6;
    inner.rows = {{WinScene::text("inside a block")}};
    WinScene::Block b;
    b.gap = 8;
    b.pad = 10;
    b.border = GREY;
    b.rows = {{WinScene::text("plain text that wraps across its cell"), WinScene::error("× refused")},
              {WinScene::text(""), WinScene::text("still working", true)},
              {WinScene{inner}}};
    return WinScene{b};
}

TEST(Frames, TextAndBlocksInTheDarkAndTheLightChrome) {
    expect_frame("blocks_dark", render(text_block(), 320, 200));
    // A light theme of the document's own, painted as offscreen frames are.
    Value theme = Value::map(std::make_shared<const MapVal>(MapVal::held({{"bg", Value::str("#f4f1ea")},
                                                                          {"fg", Value::str("#2b2a33")},
                                                                          {"accent", Value::str("#2a7f8f")},
                                                                          {"rule", Value::str("#c9c4b8")},
                                                                          {"err", Value::str("#b3261e")}})));
    text::FontContext fonts;
    text::LayoutContext layouts;
    paint::Painted painted = paint::paint_tree(fonts, layouts, text_block(), std::nullopt, &theme, 1.0, 320,
                                               200, paint::Rect{0, 0, 320, 200});
    vector::Frame frame;
    ASSERT_TRUE(frame.resize(320, 200).ok());
    ASSERT_TRUE(vector::render(painted.scene, frame, painted.bg).ok());
    expect_frame("blocks_light", frame);
}

// Horizontal and vertical bands with marks ending in every cap, a span that runs past the
// frame, and labels; a band with a problem line and a running line.
WinScene bands() {
    WinScene::Canvas1D h;
    h.frame = Range{0, 10};
    h.thickness = 60;
    h.elements.push_back(ElemVal{ElemVal::Span{5, 50, -0.2, 0.2, TEAL}});
    h.elements.push_back(ElemVal{ElemVal::Marks{col({1, 3, 5, 7, 9, 10}),
                                                pairs({-0.3, 0.3}),
                                                col({0, 0, 30, 0, 0, 0}),
                                                col({2}),
                                                rgb({RED, GOLD}),
                                                {Cap::Arrow, Cap::Round}}});
    h.elements.push_back(ElemVal{ElemVal::Marks{
        col({2, 4, 6, 8}), pairs({0, 0.2}), col({0}), col({3}), rgb({CHALK}), {Cap::Bar, Cap::Dot}}});
    h.elements.push_back(ElemVal{
        ElemVal::Labels{col({0, 5, 10}), strings({"0", "five", "10"}), {0.5, 0.5}, 0.4, rgb({CHALK})}});
    WinScene::Canvas1D v;
    v.frame = Range{1, 1000};
    v.log = true;
    v.vertical = true;
    v.elements.push_back(ElemVal{ElemVal::Span{10, 100, -0.4, 0.4, GOLD}});
    v.elements.push_back(ElemVal{ElemVal::Marks{col({1, 10, 100, 1000}),
                                                pairs({-0.4, 0.0}),
                                                col({0}),
                                                col({2}),
                                                rgb({CHALK}),
                                                {Cap::Square, Cap::Arrow}}});
    v.elements.push_back(ElemVal{ElemVal::Labels{
        col({1, 10, 100, 1000}), strings({"1", "10", "100", "1k"}), {0, 0.5}, 0.3, rgb({CHALK})}});
    WinScene::Canvas1D troubled;
    troubled.problems = {"no frame to place the band on"};
    troubled.running = true;
    WinScene::Block b;
    b.gap = 10;
    b.pad = 10;
    b.rows = {{WinScene{h}, WinScene{v}}, {WinScene{troubled}}};
    return WinScene{b};
}

TEST(Frames, BandsWithMarksCapsSpansAndLabels) {
    expect_frame("canvas1d", render(bands(), 360, 220));
}

// A plot of every 2D element on a log-linear frame.
WinScene plot2d() {
    WinScene::Canvas2D k;
    k.x = Range{0, 10};
    k.y = Range{0.1, 100};
    k.y_log = true;
    Components xs, ys, lo, hi;
    for (int i = 0; i <= 40; ++i) {
        double x = i * 0.25;
        xs.push_back(x);
        ys.push_back(std::pow(10.0, 1.5 * std::sin(x)));
        lo.push_back(0.3);
        hi.push_back(std::pow(10.0, 0.5 + 0.5 * std::cos(x)));
    }
    k.elements.push_back(ElemVal{ElemVal::Area{col(xs), col(lo), col(hi), rgb({{0.15, 0.25, 0.35}}), false}});
    k.elements.push_back(ElemVal{ElemVal::Line{col(xs), col(ys), rgb({TEAL}), col({2}), false}});
    k.elements.push_back(ElemVal{ElemVal::Points{col({1, 3, 5, 7, 9}), col({1, 2, 4, 8, 16}), col({10}),
                                                 rgb({GOLD}), Marker::Circle}});
    Marker markers[] = {Marker::Square, Marker::Diamond, Marker::Cross, Marker::Plus};
    for (int m = 0; m < 4; ++m)
        k.elements.push_back(
            ElemVal{ElemVal::Points{col({2.0 + 2 * m}), col({40}), col({12}), rgb({RED}), markers[m]}});
    k.elements.push_back(ElemVal{
        ElemVal::Segments{col({0, 0}), col({1, 0.1}), col({10, 10}), col({1, 100}), rgb({GREY}), col({1})}});
    k.elements.push_back(
        ElemVal{ElemVal::Labels2D{col({0}), col({0.1}), strings({"sw corner"}), {0, 1}, rgb({CHALK})}});
    k.elements.push_back(
        ElemVal{ElemVal::Labels2D{col({10}), col({0.1}), strings({"se corner"}), {1, 1}, rgb({CHALK})}});
    k.elements.push_back(
        ElemVal{ElemVal::Labels2D{col({5}), col({100}), strings({"top centre"}), {0.5, 0}, rgb({CHALK})}});
    k.problems = {"a problem line drawn under the elements"};
    return WinScene{k};
}

TEST(Frames, PlotOfEveryElementOnALogAxis) {
    expect_frame("canvas2d", render(plot2d(), 360, 240));
}

// The clipping cases, one frame each, on an equal-scale plot area centred in a wider
// rectangle: lines and segments cut analytically at the edges, areas cut as polygons at
// all four sides, and markers and labels kept or dropped by their anchor point.
WinScene::Canvas2D square_plot() {
    WinScene::Canvas2D k;
    k.x = Range{0, 10};
    k.y = Range{0, 10};
    k.equal = true;
    return k;
}

WinScene clipped_lines() {
    WinScene::Canvas2D k = square_plot();
    Components xs, ys;
    for (int i = 0; i <= 60; ++i) {
        xs.push_back(-1 + i * 0.2);
        ys.push_back(5 + 7 * std::sin(i * 0.2));
    }
    k.elements.push_back(ElemVal{ElemVal::Line{col(xs), col(ys), rgb({GOLD}), col({3}), false}});
    // Across a corner, wholly outside, and out through the right edge.
    k.elements.push_back(ElemVal{ElemVal::Segments{col({-3, 11, 8}), col({4, 11, 8}), col({4, 12, 15}),
                                                   col({13, 12, -5}), rgb({RED}), col({4})}});
    return WinScene{k};
}

WinScene clipped_areas() {
    WinScene::Canvas2D k = square_plot();
    Components ax{-2, 3, 6, 12}, a0{-1, 2, 1, 4}, a1{6, 13, 8, 11};
    k.elements.push_back(ElemVal{ElemVal::Area{col(ax), col(a0), col(a1), rgb({{0.2, 0.2, 0.45}}), false}});
    // One colour per quad: each quad cut on its own.
    k.elements.push_back(
        ElemVal{ElemVal::Area{col({-1, 2, 5, 8, 11}), col({-3, 1, 0.5, 1, -3}), col({0.5, 2, 1.5, 2, 0.5}),
                              rgb({RED, GOLD, TEAL, GREY}), false}});
    return WinScene{k};
}

WinScene anchored() {
    WinScene::Canvas2D k = square_plot();
    k.elements.push_back(ElemVal{ElemVal::Points{col({0, 10, 10, 10.01, 5, 0}), col({0, 10, 5, 5, -0.01, 10}),
                                                 col({14}), rgb({TEAL}), Marker::Circle}});
    k.elements.push_back(
        ElemVal{ElemVal::Labels2D{col({0, 10, 10.5, 5}),
                                  col({0, 10, 5, 5}),
                                  strings({"on the sw corner", "on the ne corner", "outside", "centre"}),
                                  {0.5, 0.5},
                                  rgb({CHALK})}});
    return WinScene{k};
}

TEST(Frames, ClippingAtThePlotAreasEdges) {
    expect_frame("clip_lines", render(clipped_lines(), 360, 240));
    expect_frame("clip_areas", render(clipped_areas(), 360, 240));
    expect_frame("clip_anchors", render(anchored(), 360, 240));
}

// A step line and a step area over bins, the line stroked segment by segment in two colours.
WinScene steps() {
    WinScene::Canvas2D k;
    k.x = Range{0, 6};
    k.y = Range{0, 5};
    Components edges{0, 1, 2, 3, 4, 5, 6}, heights{1, 3, 2, 4.5, 2.5, 1};
    k.elements.push_back(
        ElemVal{ElemVal::Area{col(edges), col({0, 0, 0, 0, 0, 0}), col(heights), rgb({TEAL, GREY}), true}});
    k.elements.push_back(
        ElemVal{ElemVal::Line{col(edges), col(heights), rgb({GOLD, RED}), col({3, 1.5}), true}});
    return WinScene{k};
}

TEST(Frames, StepLinesAndAreas) {
    expect_frame("steps", render(steps(), 300, 200));
}

} // namespace
} // namespace glimmer::painttest
