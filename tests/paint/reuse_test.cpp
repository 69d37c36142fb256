// Frames drawn over the kept frame (paint/reuse.h): every frame of a run of changes is the
// same bytes as the frame drawn whole; an unchanged canvas is moved over, not painted again;
// what a command reaches bounds every pixel it changes; and a frame redrawn inside some
// boxes is the whole frame there and untouched elsewhere.
#include "paint/reuse.h"

#include <cmath>

#include "paint/canvas.h"
#include "paint/frame_target.h"
#include "paint/offscreen.h"
#include "tests/paint/paint_fixture.h"
#include "value/map.h"

namespace glimmer::painttest {
namespace {

// ---- a window-like run of frames

// What one frame shows: a block holding a scatter beside a line, with a text line under
// them, and what the window would draw over it.
struct Shown {
    uint32_t width = 420, height = 300;
    double scale = 1.0;
    std::pair<double, double> line_x{0.0, 1.0}; // the line canvas's x range
    int scatter = 0;                            // which points the scatter shows
    std::string note = "a note";
    bool panel = false;   // a panel over both canvases, as the log panel lies over the document
    bool border = false;  // a hairline ring around the block
    bool problem = false; // a problem line on the line canvas
    double gap = 8.0;
    bool theme = false; // a theme of its own
};

Column scatter_x(int which) {
    Components xs;
    for (int i = 0; i < 3000; ++i)
        xs.push_back(0.5 + 0.5 * std::sin(i * 12.9898 + which));
    return col(std::move(xs));
}
Column scatter_y() {
    Components ys;
    for (int i = 0; i < 3000; ++i)
        ys.push_back(0.5 + 0.5 * std::cos(i * 78.233));
    return col(std::move(ys));
}

// The columns are made once, so that an unchanged canvas holds the very same arrays, as the
// evaluator's memo hands them back.
struct Columns {
    Column sx0 = scatter_x(0), sx1 = scatter_x(1), sy = scatter_y();
    Column lx, ly;
    Columns() {
        Components xs, ys;
        for (int i = 0; i < 5000; ++i) {
            xs.push_back(i / 5000.0);
            ys.push_back(std::sin(40 * xs.back()) * std::cos(3 * xs.back()));
        }
        lx = col(std::move(xs));
        ly = col(std::move(ys));
    }
};

WinScene tree_of(const Columns& c, const Shown& s) {
    WinScene::Canvas2D scatter;
    scatter.x = Range{0, 1};
    scatter.y = Range{0, 1};
    // Markers of 9 pixels at the canvas's edges reach past its rectangle.
    scatter.elements.push_back(ElemVal{
        ElemVal::Points{s.scatter ? c.sx1 : c.sx0, c.sy, col({9}), rgb({{0.2, 0.6, 0.9}}), Marker::Circle}});
    WinScene::Canvas2D line;
    line.x = Range{s.line_x.first, s.line_x.second};
    line.y = Range{-1.1, 1.1};
    line.elements.push_back(ElemVal{ElemVal::Line{c.lx, c.ly, rgb({{0.9, 0.4, 0.1}}), col({2}), false}});
    ControlVal nav;
    nav.kind = ControlKind::Nav;
    nav.ports = {Written{"x", "xv"}};
    line.controls = {nav};
    if (s.problem)
        line.problems = {"the line is late"};
    WinScene::Block b;
    b.rows = {{WinScene{scatter}, WinScene{line}}, {WinScene::text(s.note)}};
    b.pad = 12;
    b.gap = s.gap;
    if (s.border)
        b.border = paint::Rgb{0.5, 0.5, 0.5};
    return WinScene{b};
}

Value theme_value() {
    return Value::map(std::make_shared<const MapVal>(MapVal::held({{"bg", Value::str("#102030")},
                                                                   {"fg", Value::str("#f0f0f0")},
                                                                   {"accent", Value::str("#00ff00")},
                                                                   {"rule", Value::str("#808080")},
                                                                   {"err", Value::str("#ff4040")}})));
}

// Draws frames as the window does: painted against the kept frame, the panel added to the
// scene, drawn with `draw_kept` on one target kept from frame to frame.
struct Frames {
    Columns columns;
    offscreen::FrameTarget target;
    text::FontContext fonts;
    text::LayoutContext layouts;
    Value theme = theme_value();

    paint::Painted paint(const Shown& s, paint::KeptFrame* kept) {
        paint::Rect area{0, 0, double(s.width), double(s.height) - 20 * s.scale};
        paint::Painted p =
            paint::paint_tree(fonts, layouts, tree_of(columns, s), std::nullopt, s.theme ? &theme : nullptr,
                              s.scale, s.width, s.height, area, kept);
        // The window's own chrome after the document: a footer line, and the panel.
        paint::Canvas canvas{p.scene, fonts, layouts, s.scale};
        paint::Canvas::encode(p.scene, canvas.layout("footer: ready", 400, 11), p.chrome.fg, 4,
                              double(s.height) - 18 * s.scale);
        if (s.panel) {
            p.scene.fill(vector::FillRule::NonZero, vector::Affine::identity(), p.chrome.fg14,
                         vector::Path::rect(60.5, 40.25, 300.75, 160));
            paint::Canvas::encode(p.scene, canvas.layout("a log entry over the canvases", 240, 11),
                                  p.chrome.fg, 64, 44);
        }
        return p;
    }

    std::vector<uint8_t> kept_frame(const Shown& s) {
        paint::Painted p = paint(s, &target.kept);
        auto f = offscreen::draw_kept(target, p, s.width, s.height);
        EXPECT_TRUE(f.ok()) << (f.ok() ? "" : f.error().text());
        if (!f.ok())
            return {};
        std::span<const uint8_t> b = (*f)->bytes();
        return {b.begin(), b.end()};
    }

    std::vector<uint8_t> whole_frame(const Shown& s) {
        offscreen::FrameTarget fresh;
        paint::Painted p = paint(s, nullptr);
        auto f = offscreen::draw_painted(fresh, p, s.width, s.height);
        EXPECT_TRUE(f.ok()) << (f.ok() ? "" : f.error().text());
        if (!f.ok())
            return {};
        std::span<const uint8_t> b = (*f)->bytes();
        return {b.begin(), b.end()};
    }
};

size_t differing_pixels(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size())
        return SIZE_MAX;
    size_t n = 0;
    for (size_t i = 0; i < a.size(); i += 4)
        n += !std::equal(a.begin() + i, a.begin() + i + 4, b.begin() + i);
    return n;
}

TEST(KeptFrames, EveryFrameOfARunIsTheFrameDrawnWhole) {
    Frames run;
    struct Step {
        const char* what;
        Shown shown;
        bool scatter_kept; // whether the scatter's commands are moved over from the last frame
    };
    Shown s;
    std::vector<Step> steps;
    auto step = [&](const char* what, bool kept) { steps.push_back({what, s, kept}); };
    step("the first frame", false);
    s.line_x = {0.1, 1.1};
    step("the line panned", true);
    s.line_x = {0.05, 0.8};
    step("the line panned and zoomed", true);
    step("nothing changed", true);
    s.scatter = 1;
    step("the scatter changed", false);
    s.panel = true;
    step("a panel over both canvases", true);
    s.line_x = {0.2, 0.9};
    step("the line panned under the panel", true);
    s.panel = false;
    step("the panel closed", true);
    // A wider text widens its column, which moves the canvases.
    s.note = "another note, longer than the first";
    step("the text line rewritten", false);
    s.line_x = {0.25, 0.95};
    step("panned beside the new text", true);
    s.problem = true;
    step("a problem on the line canvas", true);
    s.problem = false;
    s.border = true;
    step("a ring around the block", true);
    s.border = false;
    s.width = 500;
    step("the window widened", false);
    s.line_x = {0.3, 1.0};
    step("panned at the new width", true);
    s.scale = 1.5;
    s.width = 631;
    s.height = 451;
    step("a display scale of 1.5", false);
    s.line_x = {0.31, 1.01};
    step("panned at fractional positions", true);
    s.gap = 13.25;
    step("the gap between the canvases changed", false);
    s.theme = true;
    step("a theme of its own", false);
    s.line_x = {0.0, 0.5};
    step("panned under the theme", true);

    for (const Step& st : steps) {
        std::vector<uint8_t> kept = run.kept_frame(st.shown);
        ASSERT_FALSE(run.target.kept.canvases.empty()) << st.what;
        EXPECT_EQ(run.target.kept.canvases[0].kept.has_value(), st.scatter_kept) << st.what;
        EXPECT_EQ(differing_pixels(kept, run.whole_frame(st.shown)), 0u) << st.what;
    }
}

// The line's canvas draws its dense line in pieces, each under a clip of its own: a canvas
// that closes the clips it opens is moved over as any other.
TEST(KeptFrames, ADenseLineInClippedPiecesIsKept) {
    Frames run;
    Shown s;
    (void)run.kept_frame(s);
    std::vector<uint8_t> again = run.kept_frame(s);
    ASSERT_EQ(run.target.kept.canvases.size(), 2u);
    const paint::CanvasMark& line = run.target.kept.canvases[1];
    size_t clips = 0;
    for (size_t k = line.begin; k < line.end; ++k)
        clips += std::holds_alternative<vector::PushClip>(run.target.kept.scene.commands()[k]);
    EXPECT_GT(clips, 1u);
    EXPECT_TRUE(line.kept.has_value());
    EXPECT_EQ(differing_pixels(again, run.whole_frame(s)), 0u);
}

TEST(KeptFrames, PanningOneCanvasRedrawsOnlyWhatItReaches) {
    Frames run;
    Shown s;
    // Far enough apart that the scatter's markers do not reach the line's canvas.
    s.gap = 30;
    (void)run.kept_frame(s);
    s.line_x = {0.1, 1.1};
    paint::Painted p = run.paint(s, &run.target.kept);
    ASSERT_EQ(p.canvases.size(), 2u);
    paint::Damage d = paint::damage(run.target.kept, p.scene, p.canvases, s.width, s.height);
    // The line's canvas alone: the scatter's commands are left out, and no box reaches its
    // plot's middle.
    const paint::CanvasMark& scatter = p.canvases[0];
    const paint::CanvasMark& line = p.canvases[1];
    for (size_t k = scatter.begin; k < scatter.end; ++k)
        EXPECT_EQ(d.drawn[k], 0) << k;
    ASSERT_FALSE(d.boxes.empty());
    const int32_t mx = int32_t((scatter.rect.x0 + scatter.rect.x1) / 2),
                  my = int32_t((scatter.rect.y0 + scatter.rect.y1) / 2);
    for (const vector::PixelBox& b : d.boxes) {
        EXPECT_FALSE(b.meets({mx, my, mx + 1, my + 1}));
        EXPECT_TRUE(b.meets(line.reach));
    }
}

TEST(KeptFrames, AMeshFrameIsDrawnWholeAndKeepsNothing) {
    Frames run;
    Shown s;
    (void)run.kept_frame(s);
    ASSERT_TRUE(run.target.kept.valid);
    WinScene::Canvas3D c;
    Components at{0, 0, 0, 1, 1, 1};
    c.elements.push_back(ElemVal{ElemVal::Cloud{
        Column(std::make_shared<const ArrayData>(ArrayData{{2}, Elem::vec_of(Elem::real(), 3), at, {}})),
        col({12}), rgb({{0.9, 0.2, 0.1}})}});
    paint::Painted p = paint::paint_tree(run.fonts, run.layouts, WinScene{c}, std::nullopt, nullptr, 1.0,
                                         s.width, s.height, paint::Rect{0, 0, 420, 280}, &run.target.kept);
    ASSERT_TRUE(offscreen::draw_kept(run.target, p, s.width, s.height).ok());
    EXPECT_FALSE(run.target.kept.valid);
    EXPECT_EQ(differing_pixels(run.kept_frame(s), run.whole_frame(s)), 0u);
}

// ---- what a command reaches, and drawing inside boxes

// Commands of every kind and shape, many placed past whole pixels.
vector::Scene rich_scene(text::FontContext& fonts, text::LayoutContext& layouts) {
    vector::Scene sc;
    const vector::PaintColor red{0.9f, 0.1f, 0.1f, 1.0f}, blue{0.1f, 0.2f, 0.9f, 0.6f};
    sc.fill(vector::FillRule::NonZero, vector::Affine::identity(), red,
            vector::Path::rect(10.3, 12.7, 60.2, 40.9));
    sc.fill(vector::FillRule::EvenOdd, vector::Affine{1.2, 0.3, -0.2, 0.9, 30.5, 20.25}, blue,
            vector::Path::ellipse(40, 40, 25, 14));
    vector::StrokeStyle miter;
    miter.width = 7;
    miter.join = vector::Join::Miter;
    miter.miter_limit = 10;
    miter.cap = vector::Cap::Square;
    vector::Path zig;
    zig.move_to(120, 30);
    zig.line_to(150, 32);
    zig.line_to(122, 38);
    zig.line_to(170, 90.5);
    sc.stroke(miter, vector::Affine::identity(), red, zig);
    vector::StrokeStyle dashed;
    dashed.width = 3.5;
    dashed.dashes = {6, 3};
    vector::Path curve;
    curve.move_to(20, 150);
    curve.cubic_to(60, 60, 120, 220, 180, 130);
    curve.quad_to(200, 100, 230, 160);
    sc.stroke(dashed, vector::Affine{0.8, 0.1, 0.0, 1.1, 5.5, -3.0}, blue, curve);
    sc.push_clip(vector::Affine::identity(), vector::Path::rect(200.5, 10.25, 300.75, 120.5));
    vector::Stamps st;
    st.path = vector::Path::ellipse(0, 0, 4.5, 4.5);
    st.color = {0.2f, 0.8f, 0.3f, 0.8f};
    for (int i = 0; i < 400; ++i)
        st.at.push_back(
            {190 + 120 * (0.5 + 0.5 * std::sin(i * 1.7)), 5 + 130 * (0.5 + 0.5 * std::cos(i * 2.3))});
    sc.stamps(st);
    vector::Stamps ring = st;
    ring.stroke = vector::StrokeStyle{};
    ring.stroke->width = 1.5;
    ring.at.resize(8);
    ring.colors.assign(8, vector::PaintColor{0.9f, 0.9f, 0.1f, 1.0f});
    sc.stamps(ring);
    sc.pop_clip();
    paint::Canvas canvas{sc, fonts, layouts, 1.0};
    paint::Canvas::encode(sc, canvas.layout("Glyphs: jqy ÅÉ — wide", 300, 17), red, 30.4, 180.6);
    return sc;
}

TEST(KeptFrames, ACommandChangesNoPixelOutsideWhatItReaches) {
    text::FontContext fonts;
    text::LayoutContext layouts;
    vector::Scene all = rich_scene(fonts, layouts);
    const vector::PaintColor base{0.5f, 0.5f, 0.5f, 1.0f};
    vector::Frame empty;
    ASSERT_TRUE(empty.resize(320, 240).ok());
    ASSERT_TRUE(vector::render(vector::Scene{}, empty, base).ok());
    for (const vector::Command& c : all.commands()) {
        if (std::holds_alternative<vector::PushClip>(c) || std::holds_alternative<vector::PopClip>(c))
            continue;
        vector::Scene one;
        std::visit(
            [&](const auto& x) {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, vector::Fill>)
                    one.fill(x.rule, x.transform, x.color, x.path);
                else if constexpr (std::is_same_v<T, vector::Stroke>)
                    one.stroke(x.style, x.transform, x.color, x.path);
                else if constexpr (std::is_same_v<T, vector::Glyphs>)
                    one.glyphs(x);
                else if constexpr (std::is_same_v<T, vector::Stamps>)
                    one.stamps(x);
            },
            c);
        vector::Frame f;
        ASSERT_TRUE(f.resize(320, 240).ok());
        ASSERT_TRUE(vector::render(one, f, base).ok());
        const vector::PixelBox r = vector::reach(c);
        size_t changed = 0;
        for (int32_t y = 0; y < 240; ++y)
            for (int32_t x = 0; x < 320; ++x) {
                size_t i = (size_t(y) * 320 + size_t(x)) * 4;
                if (std::equal(f.bytes().begin() + i, f.bytes().begin() + i + 4, empty.bytes().begin() + i))
                    continue;
                ++changed;
                EXPECT_TRUE(x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1)
                    << "command " << c.index() << " changed (" << x << ", " << y << ") outside [" << r.x0
                    << ", " << r.x1 << ") x [" << r.y0 << ", " << r.y1 << ")";
            }
        EXPECT_GT(changed, 0u) << "command " << c.index();
    }
}

TEST(KeptFrames, AFrameRedrawnInsideBoxesIsTheWholeFrameThereAndUntouchedElsewhere) {
    text::FontContext fonts;
    text::LayoutContext layouts;
    vector::Scene sc = rich_scene(fonts, layouts);
    const vector::PaintColor base{0.1f, 0.1f, 0.12f, 1.0f};
    vector::Frame whole;
    ASSERT_TRUE(whole.resize(320, 240).ok());
    ASSERT_TRUE(vector::render(sc, whole, base).ok());
    const std::vector<std::vector<vector::PixelBox>> regions = {
        {{0, 0, 320, 240}},
        {{13, 17, 71, 45}},
        {{0, 0, 1, 1}, {319, 239, 320, 240}},
        {{100, 20, 180, 100}, {195, 0, 305, 130}, {25, 170, 200, 200}},
        {{201, 10, 202, 121}, {40, 30, 41, 180}},
    };
    std::vector<uint8_t> drawn(sc.commands().size(), 1);
    vector::Frame scratch;
    for (const auto& region : regions) {
        vector::Frame f;
        ASSERT_TRUE(f.resize(320, 240).ok());
        for (size_t i = 0; i < f.bytes().size(); ++i)
            f.bytes()[i] = static_cast<uint8_t>(i * 7 + 3);
        std::vector<uint8_t> before(f.bytes().begin(), f.bytes().end());
        ASSERT_TRUE(vector::render_region(sc, f, scratch, base, region, drawn).ok());
        size_t wrong = 0;
        for (int32_t y = 0; y < 240; ++y)
            for (int32_t x = 0; x < 320; ++x) {
                bool inside = std::any_of(region.begin(), region.end(), [&](const vector::PixelBox& b) {
                    return x >= b.x0 && x < b.x1 && y >= b.y0 && y < b.y1;
                });
                size_t i = (size_t(y) * 320 + size_t(x)) * 4;
                const uint8_t* want = inside ? whole.bytes().data() + i : before.data() + i;
                wrong += !std::equal(want, want + 4, f.bytes().data() + i);
            }
        EXPECT_EQ(wrong, 0u) << "region of " << region.size() << " boxes, the first at " << region[0].x0
                             << ", " << region[0].y0;
    }
    vector::Frame f;
    ASSERT_TRUE(f.resize(320, 240).ok());
    std::vector<vector::PixelBox> outside = {{300, 200, 321, 240}};
    EXPECT_FALSE(vector::render_region(sc, f, scratch, base, outside, drawn).ok());
}

} // namespace
} // namespace glimmer::painttest
