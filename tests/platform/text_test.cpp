#include "platform/text.h"

#include "tests/tools/font_leaks.h"

#include <cmath>

#include <gtest/gtest.h>

// Expectations come from DejaVu Sans and DejaVu Sans Mono (fonts-dejavu-core): at 16 px,
// "Hello" advances 5191/2048 em = 40.55 px, a space 651/2048 em = 5.09 px, a monospace
// glyph 1233/2048 em = 9.63 px. Widths are checked within a pixel.

namespace glimmer::text {
namespace {

constexpr double HELLO = 5191.0 / 2048.0 * 16.0;
constexpr double SPACE = 651.0 / 2048.0 * 16.0;
constexpr double MONO = 1233.0 / 2048.0 * 16.0;

class TextTest : public ::testing::Test {
protected:
    FontContext fonts;
    LayoutContext layouts;

    TextLayout lay(std::string_view s, std::optional<double> max = std::nullopt, float size = 16.0f,
                   double scale = 1.0, std::string_view families = {}) {
        Style st;
        st.size = size;
        st.scale = scale;
        st.max_advance = max;
        st.families = families;
        return lay_out(fonts, layouts, s, st);
    }
};

TEST_F(TextTest, EmptyTextHasNoLinesAndAZeroBox) {
    TextLayout l = lay("");
    EXPECT_TRUE(l.lines().empty());
    EXPECT_EQ(l.width(), 0.0);
    EXPECT_EQ(l.full_width(), 0.0);
    EXPECT_EQ(l.height(), 0.0);
    EXPECT_TRUE(l.glyph_runs().empty());
}

TEST_F(TextTest, WidthsWithAndWithoutTrailingWhiteSpace) {
    struct Case {
        const char* text;
        double width;
        double full;
    } cases[] = {
        {"Hello", HELLO, HELLO},
        {"Hello  ", HELLO, HELLO + 2 * SPACE},
        {"  Hello", HELLO + 2 * SPACE, HELLO + 2 * SPACE}, // leading blanks count
        {" ", 0.0, SPACE},
        {"Hello \t", HELLO, -1.0},             // a tab's advance is the engine's; only `width` is fixed
        {"Hello\u00a0", HELLO, HELLO + SPACE}, // no-break space is white space too
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TextLayout l = lay(c.text);
        ASSERT_EQ(l.lines().size(), 1u);
        EXPECT_NEAR(l.width(), c.width, 1.0);
        if (c.full >= 0.0) {
            EXPECT_NEAR(l.full_width(), c.full, 1.0);
        }
        EXPECT_GE(l.full_width(), l.width());
    }
}

TEST_F(TextTest, LineHeightIsRelativeToTheSizeNotTheFont) {
    // DejaVu's own line height would be 2384/2048 em = 18.6 px at 16.
    struct Case {
        float size;
        double scale;
    } cases[] = {{16.0f, 1.0}, {11.0f, 1.0}, {10.0f, 2.0}};
    for (const Case& c : cases) {
        double lh = 1.35 * c.size * c.scale;
        TextLayout l = lay("Ag\nAg\nAg", std::nullopt, c.size, c.scale);
        ASSERT_EQ(l.lines().size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_NEAR(l.lines()[i].top, lh * static_cast<double>(i), 0.01);
            EXPECT_NEAR(l.lines()[i].height, lh, 0.01);
            EXPECT_GT(l.lines()[i].baseline, l.lines()[i].top);
            EXPECT_LT(l.lines()[i].baseline, l.lines()[i].top + lh);
        }
        EXPECT_NEAR(l.height(), 3 * lh, 0.01);
    }
    // One line of one glyph is one line height tall.
    EXPECT_NEAR(lay("x").height(), 1.35 * 16, 0.01);
}

TEST_F(TextTest, ScaleMultipliesEveryLength) {
    TextLayout one = lay("Hello", std::nullopt, 16.0f, 1.0);
    TextLayout two = lay("Hello", std::nullopt, 16.0f, 2.0);
    EXPECT_NEAR(two.width(), 2 * HELLO, 1.0);
    EXPECT_NEAR(two.height(), 2 * one.height(), 0.01);
}

TEST_F(TextTest, BreaksOnlyAtAMaximumAdvance) {
    std::string long_text = "the quick brown fox jumps over the lazy dog again and again";
    TextLayout unbroken = lay(long_text);
    EXPECT_EQ(unbroken.lines().size(), 1u);
    EXPECT_GT(unbroken.width(), 300.0);

    TextLayout broken = lay(long_text, 120.0);
    EXPECT_GT(broken.lines().size(), 2u);
    for (const Line& line : broken.lines())
        EXPECT_LE(line.width, 120.0 + 0.5);
    // The blank at each break hangs: it is not counted in the line's width.
    EXPECT_LE(broken.width(), 120.5);

    // A word longer than the room overflows or is cut, but every glyph is still laid out.
    TextLayout narrow = lay("Hello", 1.0);
    size_t glyphs = 0;
    for (const GlyphRun& r : narrow.glyph_runs())
        glyphs += r.glyphs.size();
    EXPECT_EQ(glyphs, 5u);
}

TEST_F(TextTest, FontStacksPickTheFirstInstalledFamily) {
    TextLayout sans = lay("x");
    ASSERT_EQ(sans.glyph_runs().size(), 1u);
    EXPECT_EQ(sans.glyph_runs()[0].font.family(), "DejaVu Sans");

    TextLayout mono = lay("xxxxxxxxxx", std::nullopt, 16.0f, 1.0,
                          "SF Mono, Menlo, Monaco, 'Cascadia Mono', Consolas, 'DejaVu Sans Mono', monospace");
    auto runs = mono.glyph_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].font.family(), "DejaVu Sans Mono");
    EXPECT_NEAR(runs[0].font.size(), 16.0f, 1e-3);
    EXPECT_NEAR(mono.width(), 10 * MONO, 1.0);
}

TEST_F(TextTest, GlyphRunsArePlacedOnTheBaseline) {
    TextLayout l = lay("Hello\nHello");
    auto runs = l.glyph_runs();
    ASSERT_EQ(runs.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        ASSERT_EQ(runs[i].glyphs.size(), 5u);
        EXPECT_EQ(runs[i].glyphs[0].x, 0.0);
        EXPECT_NEAR(runs[i].glyphs[4].x, (1540.0 + 1260 + 569 + 569) / 2048 * 16, 0.01);
        for (size_t g = 1; g < 5; ++g)
            EXPECT_GT(runs[i].glyphs[g].x, runs[i].glyphs[g - 1].x);
        for (const Glyph& g : runs[i].glyphs)
            EXPECT_DOUBLE_EQ(g.y, l.lines()[i].baseline);
    }
    EXPECT_NEAR(runs[1].glyphs[0].y - runs[0].glyphs[0].y, 1.35 * 16, 0.01);
}

TEST_F(TextTest, BadBytesAreShownNotRefused) {
    std::string bad = "a\xff"
                      "b";
    bad.push_back('\0');
    bad += "c";
    TextLayout l = lay(bad);
    EXPECT_EQ(l.lines().size(), 1u);
    EXPECT_GT(l.width(), 0.0);
    // Absurd sizes and widths are clamped, not trusted.
    TextLayout huge = lay("x", 1e300, 1e30f, 1e10);
    EXPECT_EQ(huge.lines().size(), 1u);
    TextLayout nan = lay("x y", std::nan(""), std::nanf(""), std::nan(""));
    EXPECT_GE(nan.lines().size(), 1u);
}

TEST(TextStack, ParsesCommaSeparatedFamilies) {
    EXPECT_EQ(parse_stack("SF Mono, Menlo, 'Cascadia Mono',  \"A B\" ,monospace"),
              (std::vector<std::string>{"SF Mono", "Menlo", "Cascadia Mono", "A B", "monospace"}));
    EXPECT_TRUE(parse_stack("").empty());
    EXPECT_TRUE(parse_stack(" , ,").empty());
}

// The context keeps what it laid out by text and style: asked again, and asked after
// thousands of other texts have pushed it out, it answers what a fresh context lays out;
// two styles of one text never share an answer.
TEST_F(TextTest, KeptLayoutsAnswerWhatAFreshContextLaysOut) {
    struct Case {
        const char* text;
        std::optional<double> max;
        float size;
        double scale;
        std::string_view families;
    } cases[] = {
        {"Hello world", std::nullopt, 16.0f, 1.0, {}},
        {"Hello world", 40.0, 16.0f, 1.0, {}},
        {"Hello world", std::nullopt, 11.0f, 1.0, {}},
        {"Hello world", std::nullopt, 11.0f, 2.0, {}},
        {"Hello world", std::nullopt, 16.0f, 1.0, "DejaVu Sans Mono"},
        {"Hello\nworld", std::nullopt, 16.0f, 1.0, {}},
    };
    auto same = [](const TextLayout& a, const TextLayout& b) {
        EXPECT_EQ(a.width(), b.width());
        EXPECT_EQ(a.full_width(), b.full_width());
        EXPECT_EQ(a.height(), b.height());
        ASSERT_EQ(a.lines().size(), b.lines().size());
        auto ra = a.glyph_runs(), rb = b.glyph_runs();
        ASSERT_EQ(ra.size(), rb.size());
        for (size_t i = 0; i < ra.size(); ++i) {
            EXPECT_EQ(ra[i].glyphs, rb[i].glyphs);
            EXPECT_EQ(ra[i].font.size(), rb[i].font.size());
            EXPECT_EQ(ra[i].font.family(), rb[i].font.family());
        }
    };
    for (int round = 0; round < 3; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.text) + " round " + std::to_string(round));
            LayoutContext fresh;
            Style st;
            st.size = c.size;
            st.scale = c.scale;
            st.max_advance = c.max;
            st.families = c.families;
            same(lay(c.text, c.max, c.size, c.scale, c.families), lay_out(fonts, fresh, c.text, st));
        }
        if (round == 1)
            for (int i = 0; i < 5000; ++i)
                (void)lay("t = " + std::to_string(i));
    }
}

} // namespace
} // namespace glimmer::text
