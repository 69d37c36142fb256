// The painter's walk: the 8-pixel rule, text and block scenes, control rectangles, the
// shared canvas lines and the 1D canvas, read back from the recorded vector scene.
#include "tests/paint/paint_fixture.h"

#include <cmath>

#include "paint/tracks.h"
#include "value/map.h"

namespace glimmer::painttest {
namespace {

using paint::Rect;

// The control gets a single port entry, keyed "value"; its other fields keep their defaults, so
// tests tell controls apart by kind and port name.
ControlVal control(ControlKind kind, std::string port) {
    ControlVal c;
    c.kind = kind;
    c.ports = {Written{"value", std::move(port)}};
    return c;
}

// The third field is the running flag, off here, so the scene paints its text without a running
// mark beside it.
WinScene text_with(std::vector<ControlVal> controls, std::string text = "hello") {
    WinScene::Text t{std::move(text), paint::TextStyle::Plain, false, std::move(controls)};
    return WinScene{t};
}

// The bounding box of a path's points.
Rect bounds_of(const vector::Path& p) {
    // Starting from an inside-out box lets the first point set all four sides. A path with no
    // points returns that infinite box, which fails a comparison with finite bounds instead of
    // passing as a rectangle at the origin.
    Rect r{INFINITY, INFINITY, -INFINITY, -INFINITY};
    for (const vector::Point& q : p.points()) {
        r.x0 = std::min(r.x0, q.x);
        r.y0 = std::min(r.y0, q.y);
        r.x1 = std::max(r.x1, q.x);
        r.y1 = std::max(r.y1, q.y);
    }
    return r;
}

// The limit is in logical pixels: at scale 2 a width of 15 is 7.5 logical pixels and is refused,
// while 16 is exactly 8 and is painted. A NaN width has to count as too small, although no
// ordinary comparison with 8 holds for it.
TEST(Painter, CellsNarrowerOrShorterThanEightLogicalPixelsPaintAndAttachNothing) {
    struct Case {
        double scale, w, h;
        bool painted;
    } cases[] = {{1, 7, 100, false},  {1, 100, 7, false}, {1, 8, 8, true},
                 {2, 15, 100, false}, {2, 16, 16, true},  {1, NAN, 100, false}};
    for (const Case& c : cases) {
        PaintBox box(c.scale);
        // The rectangle starts at 10, so a 7-pixel cell ends at 17: a check on the far edge
        // instead of the width would wrongly let it through.
        box.painter.node(text_with({control(ControlKind::Tap, "p")}), Rect{10, 10, 10 + c.w, 10 + c.h});
        EXPECT_EQ(!box.scene.commands().empty(), c.painted) << c.w << "x" << c.h << " at " << c.scale;
        EXPECT_EQ(box.painter.ctrls.size(), c.painted ? 1u : 0u);
        // A cell that is too small does not use up a host number, unlike a cell that is large
        // enough but clipped away entirely.
        EXPECT_EQ(box.painter.next_host, c.painted ? 1u : 0u);
    }
}

TEST(Painter, TextsTakeTheirColourByStyleAndShowAnEllipsisAndTheRunningLine) {
    PaintBox box;
    const paint::Chrome& ch = box.painter.chrome;
    // Empty and running at once: the ellipsis stands in for the missing text and the running mark
    // follows, which makes the two glyph runs counted below.
    WinScene::Text empty{"", paint::TextStyle::Plain, true, {}};
    box.painter.node(WinScene{empty}, Rect{0, 0, 200, 100});
    auto runs = box.all<vector::Glyphs>();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0]->color, ch.fg);
    EXPECT_EQ(runs[0]->glyphs.size(), 1u); // "…"
    EXPECT_EQ(runs[1]->color, ch.fg61);    // "… running", beside the text's last line
    EXPECT_GT(runs[1]->transform.x0, runs[0]->transform.x0);
    // The mark is 14.85 high, so one at the foot of this 100-pixel cell would start near 85, far
    // beyond the bound.
    EXPECT_LT(runs[1]->transform.y0, 21.6) << "on the text's line, not at the cell's foot";

    // A text whose last line leaves no room beside it: the mark goes on a line of its own
    // under the text, and a row of the text makes room for it.
    const std::string full = "a text that fills its line";
    PaintBox narrow;
    // Laying the text out with no width limit gives its natural length; two more pixels keep it on
    // one line in the cell but leave no space for the mark beside it.
    const double width = narrow.painter.canvas.layout(full, std::nullopt, paint::TEXT_SIZE).width() + 2;
    WinScene::Text filled{full, paint::TextStyle::Plain, true, {}};
    narrow.painter.node(WinScene{filled}, Rect{0, 0, width, 100});
    auto lines = narrow.all<vector::Glyphs>();
    ASSERT_EQ(lines.size(), 2u);
    // Laid out again at the cell's width, as the cell itself must do. The cell starts at y = 0, so
    // the text's height is also the y at which the next line begins.
    const paint::TextLayout text = narrow.painter.canvas.layout(full, width, paint::TEXT_SIZE);
    EXPECT_DOUBLE_EQ(lines[1]->transform.y0, text.height());
    WinScene::Block b;
    b.rows = {{WinScene{filled}}};
    // Sizing a row and painting it must agree about the extra line: if the demand left out the
    // 14.85, the mark would fall below the row it was given.
    const std::vector<paint::Demand> rows = paint::row_demands(b.rows, std::vector<double>{width}, narrow.painter.canvas);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NEAR(rows[0].min, text.height() + 14.85, 0.01);
    // The block holds its own copy of the text, so the rows are rebuilt after the flag changes.
    // Without the mark the demand is exactly the height of the text.
    filled.running = false;
    b.rows = {{WinScene{filled}}};
    EXPECT_DOUBLE_EQ(paint::row_demands(b.rows, std::vector<double>{width}, narrow.painter.canvas)[0].min, text.height());

    PaintBox err;
    err.painter.node(WinScene::error("× no"), Rect{0, 0, 200, 100});
    auto e = err.all<vector::Glyphs>();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0]->color, err.painter.chrome.err);
}

// A block's own drawing does not depend on its cells: fill, clip pair and ring appear in that
// order even when there is nothing to put inside. The ring comes after the clip is popped, so the
// clip for the cells cannot cut it.
TEST(Painter, BlocksFillClipAndRingTheirRectangle) {
    struct Case {
        const char* name;
        double pad;
        std::vector<std::vector<WinScene>> rows;
        size_t texts; // glyph runs painted by cells
    } cases[] = {
        {"pad eats the rectangle", 60, {{WinScene::text("a")}}, 0},
        {"no rows", 0, {}, 0},
        {"only empty rows", 0, {{}, {}}, 0},
        {"two cells", 4, {{WinScene::text("a"), WinScene::text("b")}}, 2},
    };
    // In the first case a pad of 60 on both sides of a 100-pixel block leaves 100 − 120 = −20
    // pixels, so the cell has no room and paints no text.
    for (const Case& c : cases) {
        PaintBox box;
        WinScene::Block b;
        b.color = std::array<double, 3>{1, 0, 0};
        b.border = std::array<double, 3>{0, 0, 1};
        b.pad = c.pad;
        b.rows = c.rows;
        // A control on the block itself, with none on the cells: the count of one below shows that
        // it is attached even when no cell is painted.
        b.controls = {control(ControlKind::Hover, "h")};
        box.painter.node(WinScene{b}, Rect{0, 0, 100, 100});
        auto cmds = box.scene.commands();
        // Fill, push, pop and ring make four commands at the least; stopping here on fewer keeps
        // the indexing from both ends below within the list.
        ASSERT_GE(cmds.size(), 4u) << c.name;
        EXPECT_TRUE(std::holds_alternative<vector::Fill>(cmds.front())) << c.name;
        EXPECT_TRUE(std::holds_alternative<vector::PushClip>(cmds[1])) << c.name;
        EXPECT_TRUE(std::holds_alternative<vector::PopClip>(cmds[cmds.size() - 2])) << c.name;
        const auto* ring = std::get_if<vector::Stroke>(&cmds.back());
        ASSERT_NE(ring, nullptr) << c.name;
        EXPECT_EQ(ring->style.width, 1.0);
        EXPECT_EQ(box.all<vector::Glyphs>().size(), c.texts) << c.name;
        EXPECT_EQ(box.painter.ctrls.size(), 1u) << c.name;
        EXPECT_FALSE(box.painter.clip) << c.name; // restored after the cells
    }
}

// Two numberings run side by side: the index counts controls across the whole painter, while the
// host number changes with each scene that could carry them. Controls of one cell therefore share
// a host and a rectangle but not an index.
TEST(Painter, ControlsAreCutToTheBlocksAroundThemAndNumberedByHost) {
    WinScene::Block b;
    b.rows = {{text_with({control(ControlKind::Tap, "a"), control(ControlKind::Tap, "b"),
                          control(ControlKind::Key, "c")}),
               text_with({control(ControlKind::Tap, "d")})}};
    PaintBox box;
    box.painter.node(WinScene{b}, Rect{0, 0, 100, 50});
    const auto& ctrls = box.painter.ctrls;
    ASSERT_EQ(ctrls.size(), 4u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(ctrls[i].index, i);
        EXPECT_EQ(ctrls[i].host, 1u); // the block itself is host 0, with no controls
        EXPECT_EQ(ctrls[i].rect, ctrls[0].rect);
        // The variant's index is tested before the get, so a cell that is not a text compares
        // against an empty control and fails the check instead of throwing.
        EXPECT_EQ(ctrls[i].control,
                  b.rows[0][0].v.index() == 0 ? std::get<0>(b.rows[0][0].v).controls[i] : ControlVal{});
    }
    EXPECT_EQ(ctrls[3].host, 2u);
    // The index carries on from the first cell's 0, 1 and 2 instead of restarting with the new
    // host.
    EXPECT_EQ(ctrls[3].index, 3u);
    EXPECT_LE(ctrls[3].rect.x1, 100.0);

    // A cell wholly outside its block: no rectangle, but its host number is used up.
    PaintBox cut;
    // Setting the clip by hand stands for being inside a 50 × 50 block, so attach can be tried
    // without a tree around it.
    cut.painter.clip = Rect{0, 0, 50, 50};
    cut.painter.attach({control(ControlKind::Tap, "x")}, Rect{60, 0, 90, 40}, {});
    cut.painter.attach({control(ControlKind::Tap, "y")}, Rect{30, 10, 90, 40}, {});
    ASSERT_EQ(cut.painter.ctrls.size(), 1u);
    EXPECT_EQ(cut.painter.ctrls[0].host, 1u);
    // Only the right side is cut: 30 to 90 meets the clip at 50, and 10 to 40 already lies within
    // it.
    EXPECT_EQ(cut.painter.ctrls[0].rect, (Rect{30, 10, 50, 40}));
    EXPECT_EQ(cut.painter.next_host, 2u);
}

// ---- line caps

TEST(Painter, CapsHaveTheirShapes) {
    // With width 2, the round cap has radius 1, the square reaches 1 past the end, the dot has
    // radius 3, and the bar is 2 thick and 6 tall. The flat cap adds no command at all, since the
    // stroke already ends there.
    struct Case {
        Cap kind;
        Rect bounds; // for a cap at (10, 10) pointing right, width 2
        bool drawn;
    } cases[] = {
        {Cap::Flat, {}, false},
        {Cap::Round, {9, 9, 11, 11}, true},
        {Cap::Square, {10, 9, 11, 11}, true},
        {Cap::Arrow, {10, 7.5, 16, 12.5}, true}, // 6 long, 5 wide, base on the end
        {Cap::Dot, {7, 7, 13, 13}, true},
        {Cap::Bar, {9, 7, 11, 13}, true},
    };
    for (const Case& c : cases) {
        vector::Scene scene;
        // The arguments after the colour are the end point, the unit direction pointing out of the
        // line, and the line's width.
        paint::Painter::cap(scene, c.kind, {1, 1, 1, 1}, 10, 10, 1, 0, 2);
        ASSERT_EQ(scene.commands().size(), c.drawn ? 1u : 0u);
        if (!c.drawn)
            continue;
        Rect b = bounds_of(std::get<vector::Fill>(scene.commands()[0]).path);
        EXPECT_NEAR(b.x0, c.bounds.x0, 1e-9);
        EXPECT_NEAR(b.y0, c.bounds.y0, 1e-9);
        EXPECT_NEAR(b.x1, c.bounds.x1, 1e-9);
        EXPECT_NEAR(b.y1, c.bounds.y1, 1e-9);
    }
    // Round is used because it does draw at width 2, so the empty scene can only come from the
    // zero width.
    vector::Scene none;
    paint::Painter::cap(none, Cap::Round, {1, 1, 1, 1}, 10, 10, 1, 0, 0);
    EXPECT_TRUE(none.commands().empty());
}

// ---- the 1D canvas

WinScene band(std::vector<ElemVal> elements, std::optional<Range> frame = Range{0, 10}, bool log = false) {
    // The default frame of 0 to 10 makes positions easy to read: on a band 200 pixels wide, one
    // unit is 20 pixels and position 5 lands at x = 100. The one control lets a test see whether
    // the canvas attached anything.
    WinScene::Canvas1D c;
    c.frame = frame;
    c.log = log;
    c.elements = std::move(elements);
    c.controls = {control(ControlKind::Scrub, "t")};
    return WinScene{c};
}

// By default a mark crosses the full thickness of the band, from −0.5 to 0.5 of it about the
// middle line, with angle 0, width 2 and flat caps. A test can then spoil one column and know that
// the rest are usable.
ElemVal mark_at(Components at, Column angle = col({0}), Column width = col({2}),
                Column across = pairs({-0.5, 0.5})) {
    return ElemVal{ElemVal::Marks{col(std::move(at)),
                                  std::move(across),
                                  std::move(angle),
                                  std::move(width),
                                  rgb({{1, 1, 1}}),
                                  {Cap::Flat, Cap::Flat}}};
}

// There are three outcomes, not two. With no frame nothing is attached or painted; with a frame
// that cannot scale data, such as 3 to 3 or a log axis from 0, the control is still attached but
// the mark is dropped; a usable frame gives both.
TEST(Canvas1D, FramesDecideWhatIsAttachedAndPainted) {
    struct Case {
        const char* name;
        std::optional<Range> frame;
        bool log;
        size_t ctrls;
        size_t strokes;
    } cases[] = {
        {"no frame", std::nullopt, false, 0, 0},  {"lo = hi", Range{3, 3}, false, 1, 0},
        {"log from 0", Range{0, 10}, true, 1, 0}, {"a frame", Range{0, 10}, false, 1, 1},
        {"log frame", Range{1, 10}, true, 1, 1},
    };
    for (const Case& c : cases) {
        PaintBox box;
        box.painter.node(band({mark_at({5})}, c.frame, c.log), Rect{0, 0, 200, 40});
        EXPECT_EQ(box.painter.ctrls.size(), c.ctrls) << c.name;
        EXPECT_EQ(box.all<vector::Stroke>().size(), c.strokes) << c.name;
        if (c.ctrls) {
            // The pixel ends are reported for the unusable frames too, so the control still learns
            // where the band lies. On a horizontal band only the x axis is filled in, with the low
            // end at the left.
            const auto& f = box.painter.ctrls[0].frame;
            ASSERT_TRUE(f.x) << c.name;
            EXPECT_FALSE(f.y);
            EXPECT_EQ(f.x->pa, 0.0);
            EXPECT_EQ(f.x->pb, 200.0);
        }
    }
}

// The band includes its upper end and allows no tolerance: 10 is drawn, while the next double
// above it is not. A NaN in any of the three other columns, or an across column without a pair,
// drops the mark and nothing else.
TEST(Canvas1D, MarksAreSkippedOutsideTheBandAndForUnreadableNumbers) {
    struct Case {
        const char* name;
        ElemVal mark;
        size_t strokes, fills;
    } cases[] = {
        {"at hi", mark_at({10}), 1, 0},
        {"a hair beyond hi", mark_at({std::nextafter(10.0, 11.0)}), 0, 0},
        {"NaN angle", mark_at({5}, col({NAN})), 0, 0},
        {"NaN width", mark_at({5}, col({0}), col({NAN})), 0, 0},
        {"NaN across", mark_at({5}, col({0}), col({2}), pairs({NAN, 0.5})), 0, 0},
        {"empty across", mark_at({5}, col({0}), col({2}), pairs({})), 0, 0},
    };
    for (const Case& c : cases) {
        PaintBox box;
        box.painter.node(band({c.mark}), Rect{0, 0, 200, 40});
        EXPECT_EQ(box.all<vector::Stroke>().size(), c.strokes) << c.name;
    }

    // Width 0: neither stroke nor caps; equal across fractions: caps only.
    auto capped = [](Column width, Column across) {
        // The caps are set after the mark is built because mark_at gives flat ones, which add no
        // fills to count.
        ElemVal m = mark_at({5}, col({0}), std::move(width), std::move(across));
        std::get<ElemVal::Marks>(m.v).caps = {Cap::Round, Cap::Arrow};
        return m;
    };
    PaintBox zero;
    zero.painter.node(band({capped(col({0}), pairs({-0.5, 0.5}))}), Rect{0, 0, 200, 40});
    EXPECT_TRUE(zero.all<vector::Stroke>().empty());
    EXPECT_TRUE(zero.all<vector::Fill>().empty());
    PaintBox flat;
    flat.painter.node(band({capped(col({2}), pairs({0.25, 0.25}))}), Rect{0, 0, 200, 40});
    EXPECT_TRUE(flat.all<vector::Stroke>().empty());
    // One fill for each end. The mark has no length, so its stroke is dropped, yet the caps still
    // mark the spot.
    EXPECT_EQ(flat.all<vector::Fill>().size(), 2u);
}

TEST(Canvas1D, MarksPointUpOnAHorizontalBandAndArrowsPointAway) {
    PaintBox box;
    // Across runs from the middle line to half the thickness, so on a 40-pixel band the mark goes
    // from y = 20 up to y = 0; positive fractions are towards smaller y.
    ElemVal m = mark_at({5}, col({0}), col({2}), pairs({0, 0.5}));
    std::get<ElemVal::Marks>(m.v).caps = {Cap::Arrow, Cap::Arrow};
    box.painter.node(band({m}), Rect{0, 0, 200, 40});
    auto strokes = box.all<vector::Stroke>();
    ASSERT_EQ(strokes.size(), 1u);
    auto pts = strokes[0]->path.points();
    EXPECT_EQ(pts[0], (vector::Point{100, 20}));
    EXPECT_EQ(pts[1], (vector::Point{100, 0})); // half the thickness upwards
    // The caps are painted as separate fills, so the stroke has to stop exactly at its ends or it
    // would add length of its own under them.
    EXPECT_EQ(strokes[0]->style.cap, vector::Cap::Butt);
    auto fills = box.all<vector::Fill>();
    ASSERT_EQ(fills.size(), 2u);
    Rect start = bounds_of(fills[0]->path), end = bounds_of(fills[1]->path);
    EXPECT_NEAR(start.y1, 26, 1e-9); // 3 × 2 below the start
    // The tip lies outside the band's rectangle: the arrow is added beyond the end of the mark,
    // not fitted inside it.
    EXPECT_NEAR(end.y0, -6, 1e-9);   // 3 × 2 above the end
    EXPECT_NEAR(end.x1 - end.x0, 5, 1e-9);
}

// One unit is 20 pixels here, so 2 to 4 becomes x = 40 to 80, and ±0.25 of the 40-pixel thickness
// about the middle gives y = 10 to 30. An end beyond the frame is cut to it, as 50 is cut to 10 at
// x = 200, and reversed ends give the same rectangle.
TEST(Canvas1D, SpansAreCutToTheBandAndNeedUsableEnds) {
    struct Case {
        const char* name;
        double lo, hi;
        bool log;
        std::optional<Rect> drawn;
    } cases[] = {
        {"inside", 2, 4, false, Rect{40, 10, 80, 30}},
        {"past the end", 5, 50, false, Rect{100, 10, 200, 30}},
        {"reversed", 4, 2, false, Rect{40, 10, 80, 30}},
        {"wholly beyond", 20, 30, false, std::nullopt},
        {"log from 0", 0, 5, true, std::nullopt},
    };
    for (const Case& c : cases) {
        PaintBox box;
        ElemVal span{ElemVal::Span{c.lo, c.hi, -0.25, 0.25, {1, 0, 0}}};
        // The log case gets a frame from 1, which is usable, so what is refused is the span's own
        // end at 0. It has no logarithm, and the span is dropped instead of being cut to start at
        // 1.
        box.painter.node(band({span}, c.log ? Range{1, 10} : Range{0, 10}, c.log), Rect{0, 0, 200, 40});
        auto fills = box.all<vector::Fill>();
        ASSERT_EQ(fills.size(), c.drawn ? 1u : 0u) << c.name;
        if (c.drawn) {
            EXPECT_EQ(bounds_of(fills[0]->path), *c.drawn) << c.name;
        }
    }
}

TEST(Canvas1D, VerticalBandsGrowUpwardsAndLabelsSitByTheirAnchor) {
    PaintBox box;
    WinScene::Canvas1D c;
    c.frame = Range{0, 10};
    c.vertical = true;
    c.controls = {control(ControlKind::Scrub, "t")};
    // Position 11 is outside the frame, so two of the three labels are painted. The single across
    // value and colour serve them all, and the anchor of {0, 0} puts a label's origin right on its
    // point.
    c.elements = {ElemVal{
        ElemVal::Labels{col({0, 10, 11}), strings({"lo", "hi", "out"}), {0, 0}, 0.25, rgb({{1, 1, 1}})}}};
    box.painter.node(WinScene{c}, Rect{0, 0, 40, 200});
    auto runs = box.all<vector::Glyphs>();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_DOUBLE_EQ(runs[0]->transform.x0, 30); // mid + 0.25 × 40
    EXPECT_DOUBLE_EQ(runs[0]->transform.y0, 200);
    EXPECT_DOUBLE_EQ(runs[1]->transform.y0, 0);
    const auto& f = box.painter.ctrls.at(0).frame;
    ASSERT_TRUE(f.y);
    // The low end of the frame is at the bottom, so the pixel ends run from 200 down to 0; a
    // control turning a pointer position into a value relies on this order.
    EXPECT_EQ(f.y->pa, 200.0);
    EXPECT_EQ(f.y->pb, 0.0);
}

// The spacing must follow the scale, so the test is run at 1 and 2. Problem lines count down from
// the top while the running line is placed from the bottom: at scale 1 it starts at 80 − 14.85 =
// 65.15, at scale 2 at 130.3.
TEST(Canvas1D, ProblemLinesStack14Point85LogicalPixelsApartUnderTheElements) {
    for (double s : {1.0, 2.0}) {
        PaintBox box(s);
        WinScene::Canvas1D c;
        c.frame = Range{0, 10};
        c.problems = {"first", "second"};
        c.running = true;
        c.elements = {mark_at({5})};
        box.painter.node(WinScene{c}, Rect{0, 0, 200, 80 * s});
        auto cmds = box.scene.commands();
        // Commands are recorded in painting order, so the first entries are the problem lines and
        // the last is the running line.
        std::vector<double> tops;
        for (const auto& cmd : cmds)
            if (auto* g = std::get_if<vector::Glyphs>(&cmd))
                tops.push_back(g->transform.y0);
        ASSERT_GE(tops.size(), 3u);
        EXPECT_DOUBLE_EQ(tops[0], 0);
        EXPECT_DOUBLE_EQ(tops[1], 14.85 * s);
        EXPECT_DOUBLE_EQ(tops.back(), 80 * s - 14.85 * s);
        // The mark's stroke comes after both problem lines and before the running line.
        size_t stroke_at = 0, glyphs_seen = 0;
        // This notes how many glyph runs came before the stroke. Only the running line may follow
        // it, hence one less than the total; if no stroke were painted the value would stay 0 and
        // the check would fail.
        for (size_t i = 0; i < cmds.size(); ++i) {
            if (std::holds_alternative<vector::Stroke>(cmds[i]))
                stroke_at = glyphs_seen;
            glyphs_seen += std::holds_alternative<vector::Glyphs>(cmds[i]);
        }
        EXPECT_EQ(stroke_at, tops.size() - 1);
    }
}

// ---- chrome and documents

Value theme_of(std::vector<std::pair<std::string, Value>> entries) {
    return Value::map(std::make_shared<const MapVal>(MapVal::held(std::move(entries))));
}

// True when each channel is a whole number of 255ths and the colour is opaque: 0.4 passes as 102,
// while 0.5 gives 127.5 and fails. The small tolerance absorbs float rounding in the
// multiplication.
bool quantised(vector::PaintColor c) {
    for (float v : {c.r, c.g, c.b}) {
        float k = v * 255.0f;
        if (std::abs(k - std::round(k)) > 1e-4f)
            return false;
    }
    return c.a == 1.0f;
}

// The parse result is used without a check, so the argument must be a well-formed colour such as
// the literals in these tests.
vector::PaintColor paint_hex(const char* h) {
    return paint::encode_rgb(*cmap::parse_hex(h));
}

// A theme is taken whole or not at all. One missing or unreadable entry discards the other four as
// well, and the colours then come from the ground, or from the defaults if there is none.
TEST(Chrome, ThemesCountOnlyWhenAllFiveColoursRead) {
    Value full = theme_of({{"bg", Value::str("#ffffff")},
                           {"fg", Value::list({Value::str("#000000"), Value::str("#ff0000")})},
                           {"accent", Value::str("#00ff00")},
                           {"rule", Value::str("#cccccc")},
                           {"err", Value::str("#ff0000")}});
    // Its background is white while the ground passed with it is dark green, so the expected
    // ground colour proves that the readable entries were not used.
    Value no_err = theme_of({{"bg", Value::str("#ffffff")},
                             {"fg", Value::str("#000000")},
                             {"accent", Value::str("#00ff00")},
                             {"rule", Value::str("#cccccc")}});
    Value bad_err = theme_of({{"bg", Value::str("#ffffff")},
                              {"fg", Value::str("#000000")},
                              {"accent", Value::str("#00ff00")},
                              {"rule", Value::str("#cccccc")},
                              {"err", Value::real(3)}});
    Value empty_list = theme_of({{"bg", Value::list({})},
                                 {"fg", Value::str("#000000")},
                                 {"accent", Value::str("#00ff00")},
                                 {"rule", Value::str("#cccccc")},
                                 {"err", Value::str("#ff0000")}});
    Value not_a_map = Value::str("#ffffff");
    // No channel is above 0.3, so any weighted average of them stays under the 0.4 at which the
    // foreground turns dark.
    const cmap::Rgb ground{0.05, 0.3, 0.05};
    struct Case {
        const char* name;
        const Value* theme;
        std::optional<cmap::Rgb> ground;
        vector::PaintColor bg, fg;
    } cases[] = {
        {"default", nullptr, std::nullopt, paint_hex("#1a1b22"), paint_hex("#eaeaf2")},
        {"full theme, first of a list", &full, ground, paint_hex("#ffffff"), paint_hex("#000000")},
        {"no err", &no_err, ground, paint::encode_rgb(ground), paint_hex("#eaeaf2")},
        {"err a number", &bad_err, std::nullopt, paint_hex("#1a1b22"), paint_hex("#eaeaf2")},
        {"empty list", &empty_list, std::nullopt, paint_hex("#1a1b22"), paint_hex("#eaeaf2")},
        {"not a map", &not_a_map, std::nullopt, paint_hex("#1a1b22"), paint_hex("#eaeaf2")},
        {"white ground", nullptr, cmap::Rgb{1, 1, 1}, paint_hex("#ffffff"), paint_hex("#1a1b22")},
        {"luminance just under 0.4", nullptr, cmap::Rgb{0.3999, 0.3999, 0.3999},
         paint::encode_rgb({0.3999, 0.3999, 0.3999}), paint_hex("#eaeaf2")},
        {"luminance 0.4", nullptr, cmap::Rgb{0.4, 0.4, 0.4}, paint::encode_rgb({0.4, 0.4, 0.4}),
         paint_hex("#1a1b22")},
    };
    // The full theme is given together with a ground and still yields white, so a readable theme
    // wins over the ground. Without a theme, the ground's luminance picks the foreground, with 0.4
    // itself already on the dark-text side.
    for (const Case& c : cases) {
        paint::Chrome ch = paint::Chrome::derive(c.ground, c.theme);
        EXPECT_EQ(ch.bg, c.bg) << c.name;
        EXPECT_EQ(ch.fg, c.fg) << c.name;
        // The tints are mixtures, which rarely fall on whole 255ths, so this holds only if
        // rounding is done after mixing.
        for (vector::PaintColor v : {ch.bg, ch.fg, ch.fg61, ch.fg4, ch.fg14, ch.err, ch.err_fg45, ch.accent,
                                     ch.rule, ch.fg9, ch.fg19, ch.err14, ch.err24})
            EXPECT_TRUE(quantised(v)) << c.name;
    }
    paint::Chrome themed = paint::Chrome::derive(std::nullopt, &full);
    EXPECT_EQ(themed.accent, paint_hex("#00ff00"));
    EXPECT_EQ(themed.rule, paint_hex("#cccccc"));
    EXPECT_EQ(themed.err, paint_hex("#ff0000"));
    // The tints start from the background and move towards the text or error colour by the given
    // share, so they are opaque colours and not see-through ones.
    EXPECT_EQ(themed.fg61,
              paint::encode_rgb(cmap::mix(*cmap::parse_hex("#ffffff"), *cmap::parse_hex("#000000"), 0.61)));
    EXPECT_EQ(themed.err24,
              paint::encode_rgb(cmap::mix(*cmap::parse_hex("#ffffff"), *cmap::parse_hex("#ff0000"), 0.24)));
}

// The clip pair comes from painting the document, not from the tree, so it is there even when the
// walk paints nothing. The background is handed back beside the scene and is not recorded as a
// fill in it.
TEST(PaintDocument, AnEmptyDrawingIsOneClipLayerAndTheBackground) {
    text::FontContext fonts;
    text::LayoutContext layouts;
    WinScene::Block empty;
    paint::Painted out = paint::paint_tree(fonts, layouts, WinScene{empty}, cmap::Rgb{1, 1, 1}, nullptr, 1.0,
                                           4, 4, Rect{0, 0, 4, 4});
    ASSERT_EQ(out.scene.commands().size(), 2u); // the tree is smaller than 8 pixels
    EXPECT_TRUE(std::holds_alternative<vector::PushClip>(out.scene.commands()[0]));
    EXPECT_TRUE(std::holds_alternative<vector::PopClip>(out.scene.commands()[1]));
    EXPECT_TRUE(out.jobs.empty());
    EXPECT_EQ(out.bg, paint_hex("#ffffff"));
}

} // namespace
} // namespace glimmer::painttest
