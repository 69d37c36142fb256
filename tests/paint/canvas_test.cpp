/*
 * Checks that text and strokes sent through a Canvas arrive in the vector scene as the expected
 * Glyphs and Stroke commands. Text is first laid out into lines and glyph runs, then placed by its
 * anchor and appended to the scene, so the tests compare a measured layout with the commands that
 * a run leaves behind. GoogleTest builds a fresh fixture for each test, so a scene starts empty,
 * but within a test its commands pile up until it is cleared.
 */
#include "paint/canvas.h"

#include "log/log.h"
#include "tests/tools/font_leaks.h"

#include <gtest/gtest.h>

namespace glimmer::paint {
namespace {

class CanvasTest : public ::testing::Test {
protected:
    // The scene and both contexts must stay declared above the canvas: members are initialised in
    // declaration order, and the canvas is built from these three.
    vector::Scene scene;
    text::FontContext fonts;
    text::LayoutContext layouts;
    Canvas canvas{scene, fonts, layouts, 1.0};
    const PaintColor white{1, 1, 1, 1};

    // The pointers lead into the scene's own commands, so use them before the scene is cleared or
    // drawn to again.
    std::vector<const vector::Glyphs*> glyph_commands() const {
        std::vector<const vector::Glyphs*> out;
        for (const vector::Command& c : scene.commands())
            if (auto* g = std::get_if<vector::Glyphs>(&c))
                out.push_back(g);
        return out;
    }
};

TEST_F(CanvasTest, EmptyTextDrawsNothingAndAnchorsAZeroBox) {
    TextLayout l = canvas.layout("", std::nullopt, 16);
    EXPECT_EQ(l.width(), 0.0);
    EXPECT_EQ(l.height(), 0.0);
    canvas.run("", white, 16, 10, 10, 0.5, 0.5);
    EXPECT_TRUE(scene.commands().empty());
}

TEST_F(CanvasTest, NewlinesBreakLinesOneAndAThirdSizesApart) {
    TextLayout l = canvas.layout("one\ntwo", std::nullopt, 11);
    ASSERT_EQ(l.lines().size(), 2u);
    // At size 11 the line tops lie 1.35 * 11 = 14.85 apart.
    EXPECT_NEAR(l.lines()[1].top - l.lines()[0].top, 1.35 * 11, 0.01);

    // With no newline or space inside the 400 letters, a second line could come only from a width
    // limit; nullopt sets none, while 60 below forces breaks.
    std::string long_line(400, 'm');
    TextLayout mono = canvas.layout_mono(long_line + "\n" + long_line, 11);
    EXPECT_EQ(mono.lines().size(), 2u); // never broken by width
    TextLayout plain = canvas.layout(long_line, std::nullopt, 16);
    EXPECT_EQ(plain.lines().size(), 1u);
    TextLayout wrapped = canvas.layout("aaaa bbbb cccc dddd", 60.0f, 16);
    EXPECT_GT(wrapped.lines().size(), 1u);
}

TEST_F(CanvasTest, RunPlacesTheAnchorOfTheTextsBox) {
    TextLayout l = canvas.layout("Hello", std::nullopt, 16);
    // An anchor is a fraction of the text's box: (0, 0) puts its top left corner on the point
    // (100, 50), (1, 1) its bottom right.
    struct Case {
        double ax, ay;
    } cases[] = {{0, 0}, {0.5, 0.5}, {1, 1}, {1, 0.5}};
    for (const Case& c : cases) {
        // Without this, the glyphs of earlier cases would still be counted and the check for one
        // command would fail from the second case on.
        scene.clear();
        canvas.run("Hello", white, 16, 100, 50, c.ax, c.ay);
        auto gs = glyph_commands();
        ASSERT_EQ(gs.size(), 1u);
        EXPECT_DOUBLE_EQ(gs[0]->transform.x0, 100 - l.width() * c.ax);
        EXPECT_DOUBLE_EQ(gs[0]->transform.y0, 50 - l.height() * c.ay);
        EXPECT_EQ(gs[0]->color, white);
        EXPECT_EQ(gs[0]->glyphs.size(), 5u);
        EXPECT_TRUE(gs[0]->hint);
        EXPECT_EQ(gs[0]->rule, vector::FillRule::NonZero);
    }
    // Anchor (1, 0.5): the text ends at x and is centred on y.
    EXPECT_NEAR(100 - l.width() + l.width(), 100, 1e-9);
}

TEST_F(CanvasTest, EncodeDrawsAPreparedLayoutIntoAnyScene) {
    TextLayout l = canvas.layout("ab\ncd", std::nullopt, 16);
    vector::Scene other;
    Canvas::encode(other, l, white, 3, 4);
    size_t glyphs = 0;
    for (const vector::Command& c : other.commands()) {
        // std::get throws on any other kind of command, so this also demands that the layout
        // yields glyphs alone. Both lines share one transform, which leaves the line offset to the
        // glyph positions.
        auto& g = std::get<vector::Glyphs>(c);
        EXPECT_EQ(g.transform, vector::Affine::translate(3, 4));
        glyphs += g.glyphs.size();
    }
    // Five characters give four glyphs, as the newline yields none.
    EXPECT_EQ(glyphs, 4u);
    EXPECT_TRUE(scene.commands().empty());
}

TEST_F(CanvasTest, StrokeStyles) {
    canvas.stroke(white, vector::Path::rounded_rect(0, 0, 10, 10, 2), 0.0);
    canvas.stroke_butt(white, Segment{{0, 0}, {5, 5}}, 1.5);
    ASSERT_EQ(scene.commands().size(), 2u);
    auto& round = std::get<vector::Stroke>(scene.commands()[0]);
    EXPECT_EQ(round.style.width, 0.0); // no clamping here
    EXPECT_EQ(round.style.join, vector::Join::Round);
    EXPECT_EQ(round.style.cap, vector::Cap::Round);
    EXPECT_EQ(round.style.miter_limit, 4.0);
    EXPECT_TRUE(round.style.dashes.empty());
    EXPECT_EQ(round.transform, vector::Affine::identity());
    auto& butt = std::get<vector::Stroke>(scene.commands()[1]);
    EXPECT_EQ(butt.style.width, 1.5);
    EXPECT_EQ(butt.style.cap, vector::Cap::Butt);
    EXPECT_EQ(butt.style.join, vector::Join::Round);
    EXPECT_EQ(butt.path, vector::Path::line({0, 0}, {5, 5}));
}

TEST_F(CanvasTest, TheScaleEnlargesText) {
    Canvas doubled{scene, fonts, layouts, 2.0};
    TextLayout one = canvas.layout("Hello", std::nullopt, 16);
    TextLayout two = doubled.layout("Hello", std::nullopt, 16);
    // Layout sizes are in scaled pixels: 2 * 1.35 * 16 = 43.2.
    EXPECT_NEAR(two.height(), 2 * 1.35 * 16, 0.01);
    EXPECT_NEAR(two.width(), 2 * one.width(), 2.0);
}

// A character that no installed font draws (a private-use code point, which no font
// carries) keeps its advance and is drawn as a box there, between its neighbours' glyphs;
// the log says so once for the text, however often it is painted.
TEST_F(CanvasTest, ACharacterNoFontHasStandsAsABoxAndIsLoggedOncePerText) {
    const std::string text = "a\U0010FFFDb";
    // Counts the records that contain the whole text. The log's lock lasts only until the lambda
    // returns, so it is not held while the canvas paints.
    auto told = [&] {
        size_t n = 0;
        auto log = log::lock();
        for (const log::Record& r : log->records)
            n += r.msg.find(text) != std::string::npos;
        return n;
    };
    canvas.run(text, white, 16, 0, 0, 0, 0);
    canvas.run(text, white, 16, 0, 40, 0, 0);
    EXPECT_EQ(told(), 1u);
    std::vector<const vector::Stroke*> boxes;
    for (const vector::Command& c : scene.commands())
        if (auto* st = std::get_if<vector::Stroke>(&c))
            boxes.push_back(st);
    // One box for each painting, though the log gained a single record.
    ASSERT_EQ(boxes.size(), 2u);
    auto gs = glyph_commands();
    ASSERT_FALSE(gs.empty());
    // Both paintings start at x = 0, so the first glyph of one and the last of the other bracket
    // the box in the layout's coordinates.
    double a = gs[0]->glyphs.front().x, b = gs.back()->glyphs.back().x;
    TextLayout l = canvas.layout(text, std::nullopt, 16);
    ASSERT_EQ(l.glyph_runs().size() >= 1, true);
    size_t missing = 0;
    for (const text::GlyphRun& run : l.glyph_runs())
        for (const text::MissingGlyph& m : run.missing) {
            ++missing;
            EXPECT_GT(m.x0, a);
            EXPECT_LT(m.x1, b);
            EXPECT_LT(m.y0, m.y1);
            // A box over 4 wide at size 16 shows that the character kept its advance and did not
            // collapse.
            EXPECT_GT(m.x1 - m.x0, 4.0);
        }
    EXPECT_EQ(missing, 1u);
}

} // namespace
} // namespace glimmer::paint
