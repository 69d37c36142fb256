#include "platform/vector.h"

#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/parallel.h"
#include "platform/png.h"
#include "tests/tools/image_diff.h"

namespace glimmer::vector {
namespace {

const PaintColor BASE{0.1f, 0.2f, 0.3f, 1.0f};
const PaintColor RED{1.0f, 0.0f, 0.0f, 1.0f};

std::array<uint8_t, 4> px(const Frame& f, uint32_t x, uint32_t y) {
    const uint8_t* p = f.bytes().data() + (size_t{y} * f.width() + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

uint8_t level(float v) {
    return static_cast<uint8_t>(std::lround(v * 255.0f));
}

Frame frame_of(uint32_t w, uint32_t h) {
    Frame f;
    EXPECT_TRUE(f.resize(w, h).ok());
    return f;
}

TEST(Render, BaseColourFillsTheFrame) {
    Frame f = frame_of(7, 5);
    Scene s;
    ASSERT_TRUE(render(s, f, BASE).ok());
    std::array<uint8_t, 4> want{level(0.1f), level(0.2f), level(0.3f), 255};
    for (uint32_t y = 0; y < 5; ++y)
        for (uint32_t x = 0; x < 7; ++x)
            for (int c = 0; c < 4; ++c)
                EXPECT_NEAR(px(f, x, y)[c], want[c], 1);
}

TEST(Render, PixelAlignedFillsAreExactAndHalfPixelsBlend) {
    Frame f = frame_of(20, 20);
    Scene s;
    s.fill(FillRule::NonZero, Affine::identity(), RED, Path::rect(2, 2, 6, 6));
    s.fill(FillRule::NonZero, Affine::identity(), RED, Path::rect(10.5, 10, 14, 14));
    ASSERT_TRUE(render(s, f, PaintColor{0, 0, 0, 1}).ok());
    EXPECT_EQ(px(f, 2, 2), (std::array<uint8_t, 4>{255, 0, 0, 255}));
    EXPECT_EQ(px(f, 5, 5), (std::array<uint8_t, 4>{255, 0, 0, 255}));
    EXPECT_EQ(px(f, 6, 5), (std::array<uint8_t, 4>{0, 0, 0, 255}));
    EXPECT_EQ(px(f, 1, 1), (std::array<uint8_t, 4>{0, 0, 0, 255}));
    EXPECT_NEAR(px(f, 10, 12)[0], 128, 2); // half covered
    EXPECT_EQ(px(f, 11, 12)[0], 255);
}

TEST(Render, StrokesCoverTheirWidthTimesTheirLength) {
    Frame f = frame_of(100, 40);
    Scene s;
    StrokeStyle st;
    st.width = 2.0;
    st.cap = Cap::Butt;
    Path p = Path::line({10, 20}, {90, 20});
    s.stroke(st, Affine::identity(), PaintColor{1, 1, 1, 1}, p);
    ASSERT_TRUE(render(s, f, PaintColor{0, 0, 0, 1}).ok());
    uint64_t sum = 0;
    for (uint8_t b : f.bytes())
        sum += b;
    // Red, green and blue each carry 80 × 2 pixels of full coverage; alpha is 255 everywhere.
    EXPECT_NEAR(static_cast<double>(sum - 100 * 40 * 255), 3.0 * 160 * 255, 3 * 255.0);
    EXPECT_EQ(px(f, 50, 19)[0], 255);
    EXPECT_EQ(px(f, 50, 20)[0], 255);
    EXPECT_EQ(px(f, 50, 18)[0], 0);
    EXPECT_EQ(px(f, 9, 20)[0], 0); // butt caps end at the points
    // Width zero strokes nothing.
    Scene zero;
    st.width = 0.0;
    zero.stroke(st, Affine::identity(), PaintColor{1, 1, 1, 1}, p);
    ASSERT_TRUE(render(zero, f, PaintColor{0, 0, 0, 1}).ok());
    EXPECT_EQ(px(f, 50, 20)[0], 0);
}

TEST(Render, ClipLayersBoundWhatTheyHold) {
    Frame f = frame_of(20, 20);
    Scene s;
    s.push_clip(Affine::identity(), Path::rect(5, 5, 10, 10));
    s.fill(FillRule::NonZero, Affine::identity(), RED, Path::rect(0, 0, 20, 20));
    s.pop_clip();
    s.pop_clip(); // unmatched: ignored
    s.fill(FillRule::NonZero, Affine::identity(), PaintColor{0, 1, 0, 1}, Path::rect(15, 15, 20, 20));
    s.push_clip(Affine::identity(), Path::rect(0, 0, 1, 1)); // left open
    ASSERT_TRUE(render(s, f, PaintColor{0, 0, 0, 1}).ok());
    EXPECT_EQ(px(f, 7, 7), (std::array<uint8_t, 4>{255, 0, 0, 255}));
    EXPECT_EQ(px(f, 4, 7), (std::array<uint8_t, 4>{0, 0, 0, 255}));
    EXPECT_EQ(px(f, 12, 12), (std::array<uint8_t, 4>{0, 0, 0, 255}));
    EXPECT_EQ(px(f, 17, 17), (std::array<uint8_t, 4>{0, 255, 0, 255}));
}

TEST(Render, NonFiniteInputBreaksOnlyItsOwnCommand) {
    Frame f = frame_of(30, 30);
    Scene s;
    Path p;
    p.move_to(0, 5);
    p.line_to(10, 5);
    p.line_to(std::nan(""), 5); // ends the subpath
    p.line_to(20, 25);
    p.line_to(29, 25);
    StrokeStyle st;
    st.width = 2.0;
    st.cap = Cap::Butt;
    s.stroke(st, Affine::identity(), RED, p);
    s.fill(FillRule::NonZero, Affine{0, 0, 0, 0, 0, 0}, RED, Path::rect(0, 0, 30, 30)); // singular
    s.fill(FillRule::NonZero, Affine::translate(INFINITY, 0), RED, Path::rect(0, 0, 30, 30));
    s.fill(FillRule::NonZero, Affine::identity(), PaintColor{0, 0, 1, 1}, Path::rect(0, 14, 2, 16));
    ASSERT_TRUE(render(s, f, PaintColor{0, 0, 0, 1}).ok());
    EXPECT_EQ(px(f, 5, 5)[0], 255);
    EXPECT_EQ(px(f, 25, 25)[0], 255);
    EXPECT_EQ(px(f, 15, 15)[0], 0); // no segment through the bad point
    EXPECT_EQ(px(f, 1, 15), (std::array<uint8_t, 4>{0, 0, 255, 255}));
}

// A zoomed-in plot reaches far past the frame; what lies inside must still be drawn.
TEST(Render, FarOffGeometryIsCutNotWrapped) {
    for (double far : {1e4, 1e7, 1e9, 1e15}) {
        SCOPED_TRACE(far);
        Frame f = frame_of(100, 60);
        Scene s;
        StrokeStyle st;
        st.width = 2.0;
        st.cap = Cap::Butt;
        Path p;
        p.move_to(10, 10);
        p.line_to(far, 10); // leaves the frame
        p.line_to(far, 50);
        p.line_to(-far, 50); // comes back across it
        s.stroke(st, Affine::identity(), PaintColor{1, 1, 1, 1}, p);
        // A triangle with one far vertex: its edge from (0, 20) towards (far, 30) crosses
        // the frame with a slope of about 10 / far.
        Path tri;
        tri.move_to(0, 20);
        tri.line_to(far, 30);
        tri.line_to(0, 40);
        tri.close();
        s.fill(FillRule::NonZero, Affine::identity(), RED, tri);
        // A curve whose control point is far off, scaled into the frame by its transform.
        Path curve;
        curve.move_to(0, 0);
        curve.quad_to(far, 0, 1, 1);
        s.stroke(st, Affine{50, 0, 0, 1, 0, 55}, PaintColor{0, 0, 1, 1}, curve);
        ASSERT_TRUE(render(s, f, PaintColor{0, 0, 0, 1}).ok());
        EXPECT_EQ(px(f, 50, 10)[1], 255);
        EXPECT_EQ(px(f, 50, 50)[1], 255);
        EXPECT_EQ(px(f, 5, 10)[1], 0);
        EXPECT_EQ(px(f, 50, 30), (std::array<uint8_t, 4>{255, 0, 0, 255}));
        EXPECT_EQ(px(f, 50, 45)[0], 0);
    }
}

TEST(Render, TranslucentColoursOverATransparentBaseStayStraight) {
    Frame f = frame_of(4, 4);
    Scene s;
    s.fill(FillRule::NonZero, Affine::identity(), PaintColor{1.0f, 0.5f, 0.0f, 0.5f}, Path::rect(0, 0, 2, 4));
    ASSERT_TRUE(render(s, f, PaintColor{0, 0, 0, 0}).ok());
    EXPECT_EQ(px(f, 3, 0), (std::array<uint8_t, 4>{0, 0, 0, 0}));
    auto p = px(f, 0, 0);
    EXPECT_NEAR(p[0], 255, 2);
    EXPECT_NEAR(p[1], 128, 2);
    EXPECT_EQ(p[2], 0);
    EXPECT_NEAR(p[3], 128, 1);
}

// Stamps look as one fill per point would: on the eighth-pixel grid they match, inside a
// clip layer too; translucent stamps composite as separate fills; points far outside and
// not finite are skipped. (Where a clip's edge cuts a pixel, overlapping fills are each
// clipped and composited in turn, stamps clipped once: such pixels differ.)
TEST(Render, StampsMatchOneFillPerPoint) {
    for (float alpha : {1.0f, 0.5f}) {
        Scene stamped, filled;
        for (Scene* s : {&stamped, &filled})
            s->push_clip(Affine::identity(), Path::rect(3, 2, 57, 38));
        Stamps st;
        st.path = Path::ellipse(0, 0, 3, 3);
        st.color = PaintColor{0.9f, 0.6f, 0.1f, alpha};
        for (int i = 0; i < 60; ++i) {
            Point p{(i * 37 % 480) / 8.0, (i * 53 % 320) / 8.0}; // overlapping, on the grid
            st.at.push_back(p);
            filled.fill(FillRule::NonZero, Affine::identity(), st.color, Path::ellipse(p.x, p.y, 3, 3));
        }
        st.at.push_back({NAN, 4});
        st.at.push_back({1e300, 4});
        stamped.stamps(std::move(st));
        for (Scene* s : {&stamped, &filled})
            s->pop_clip();
        Frame a = frame_of(60, 40), b = frame_of(60, 40);
        ASSERT_TRUE(render(stamped, a, BASE).ok());
        ASSERT_TRUE(render(filled, b, BASE).ok());
        // Overlaps round their coverage once instead of once per fill: a level or two.
        imgtest::ImageDiff d = imgtest::diff_rgba(a.bytes(), b.bytes());
        EXPECT_TRUE(d.within(3, 60 * 40))
            << alpha << ": largest " << d.largest[0] << ", summed " << d.summed[0];
        EXPECT_EQ(px(a, 1, 1), px(b, 1, 1)); // outside the clip
    }
}

// Stamps with a colour per point look as one fill per point in its colour would, opaque
// or translucent, overlapping in list order, inside a clip layer.
TEST(Render, TintedStampsMatchOneFillPerPointInItsColour) {
    for (float alpha : {1.0f, 0.5f}) {
        Scene stamped, filled;
        for (Scene* s : {&stamped, &filled})
            s->push_clip(Affine::identity(), Path::rect(3, 2, 57, 38));
        Stamps st;
        st.path = Path::ellipse(0, 0, 3, 3);
        st.color = PaintColor{0.9f, 0.6f, 0.1f, alpha};
        for (int i = 0; i < 60; ++i) {
            Point p{(i * 37 % 480) / 8.0, (i * 53 % 320) / 8.0};
            PaintColor c{(i % 3) / 2.0f, (i % 5) / 4.0f, (i % 7) / 6.0f, alpha};
            st.at.push_back(p);
            st.colors.push_back(c);
            filled.fill(FillRule::NonZero, Affine::identity(), c, Path::ellipse(p.x, p.y, 3, 3));
        }
        st.at.push_back({NAN, 4});
        st.colors.push_back(PaintColor{});
        stamped.stamps(std::move(st));
        for (Scene* s : {&stamped, &filled})
            s->pop_clip();
        Frame a = frame_of(60, 40), b = frame_of(60, 40);
        ASSERT_TRUE(render(stamped, a, BASE).ok());
        ASSERT_TRUE(render(filled, b, BASE).ok());
        imgtest::ImageDiff d = imgtest::diff_rgba(a.bytes(), b.bytes());
        EXPECT_TRUE(d.within(3, 60 * 40 * 2))
            << alpha << ": largest " << d.largest[0] << ", summed " << d.summed[0];
        EXPECT_EQ(px(a, 1, 1), px(b, 1, 1)); // outside the clip
    }
}

// Many stamps are composited on several threads, a band of rows each: the frame is the same,
// byte for byte, as when they are composited one after another on one thread (a render asked
// for inside an item of a pool job runs on that item's thread alone). Dense, overlapping and
// translucent, tinted or of one colour, whole or within a region.
TEST(Render, StampsDrawTheSameBitsOnOneThreadAndMany) {
    const uint32_t W = 230, H = 170;
    Scene s;
    for (bool tinted : {true, false}) {
        Stamps st;
        st.path = tinted ? Path::ellipse(0, 0, 2.5, 2.5) : Path::rect(-1.5, -4, 1.5, 4);
        st.color = PaintColor{0.2f, 0.7f, 0.4f, tinted ? 1.0f : 0.6f};
        for (int i = 0; i < 140000; ++i) {
            double t = i * 0.0137;
            st.at.push_back(
                {W / 2.0 + std::sin(t * 3.1) * (10 + i % 110), H / 2.0 + std::cos(t * 1.7) * (5 + i % 95)});
            if (tinted)
                st.colors.push_back(
                    PaintColor{(i % 7) / 6.0f, (i % 11) / 10.0f, (i % 13) / 12.0f, (i % 4 + 1) / 4.0f});
        }
        s.stamps(std::move(st));
    }
    const PixelBox region[] = {{7, 9, 120, 77}, {130, 100, 229, 170}};
    const std::vector<uint8_t> drawn(s.commands().size(), 1);
    Frame many = frame_of(W, H), one = frame_of(W, H);
    Frame many_part = frame_of(W, H), one_part = frame_of(W, H), scratch;
    const uint64_t banded = banded_stamp_runs();
    ASSERT_TRUE(render(s, many, BASE).ok());
    ASSERT_TRUE(render_region(s, many_part, scratch, BASE, region, drawn).ok());
    if (parallel::threads_for(8) > 1) {
        EXPECT_EQ(banded_stamp_runs(), banded + 4); // two runs, each drawn twice
    }
    parallel::on_threads(2, 2, [&](size_t item, size_t) {
        if (item != 0)
            return;
        const uint64_t before = banded_stamp_runs();
        EXPECT_TRUE(render(s, one, BASE).ok());
        Frame own;
        EXPECT_TRUE(render_region(s, one_part, own, BASE, region, drawn).ok());
        EXPECT_EQ(banded_stamp_runs(), before); // one after another
    });
    EXPECT_TRUE(std::equal(many.bytes().begin(), many.bytes().end(), one.bytes().begin()));
    EXPECT_TRUE(std::equal(many_part.bytes().begin(), many_part.bytes().end(), one_part.bytes().begin()));
    Frame ground = frame_of(W, H);
    ASSERT_TRUE(render(Scene{}, ground, BASE).ok());
    EXPECT_NE(px(many, W / 2, H / 2), px(ground, W / 2, H / 2)); // the stamps are there
}

// Points a whole 2^16 pixels (or more) off the frame draw nothing, however many the run has
// and on however many threads it is composited: nothing they hold wraps onto the frame.
TEST(Render, StampsFarOffTheFrameDrawNothing) {
    const uint32_t W = 120, H = 90;
    auto scene = [&](bool far) {
        Stamps st;
        st.path = Path::ellipse(0, 0, 2.5, 2.5);
        for (int i = 0; i < 140000; ++i) {
            const double x = 5 + i % 110, y = 5 + (i / 110) % 80;
            st.at.push_back({x, y});
            st.colors.push_back(PaintColor{(i % 7) / 6.0f, 0.5f, (i % 3) / 2.0f, 0.75f});
            if (far) {
                const double off[] = {65536.0, -65536.0, 131072.0, 4.0e6};
                st.at.push_back({x + off[i % 4], y + (i % 2 ? 0.0 : off[(i / 4) % 4])});
                st.colors.push_back(PaintColor{1, 0, 0, 1});
            }
        }
        Scene s;
        s.stamps(std::move(st));
        return s;
    };
    const Scene near = scene(false), with_far = scene(true);
    Frame want = frame_of(W, H), many = frame_of(W, H), one = frame_of(W, H);
    ASSERT_TRUE(render(near, want, BASE).ok());
    ASSERT_TRUE(render(with_far, many, BASE).ok());
    parallel::on_threads(2, 2, [&](size_t item, size_t) {
        if (item == 0) {
            EXPECT_TRUE(render(with_far, one, BASE).ok());
        }
    });
    EXPECT_TRUE(std::equal(want.bytes().begin(), want.bytes().end(), many.bytes().begin()));
    EXPECT_TRUE(std::equal(want.bytes().begin(), want.bytes().end(), one.bytes().begin()));
}

// A frame finished opaque holds what a straight one holds with alpha 255, translucent
// pixels and all; a frame drawn into adopted storage draws into it in place.
TEST(Render, OpaqueFinishIsStraightWithAlphaSet) {
    Scene s;
    s.fill(FillRule::NonZero, Affine::identity(), PaintColor{1.0f, 0.5f, 0.0f, 0.5f},
           Path::rect(0, 0, 70, 4));
    s.fill(FillRule::NonZero, Affine::identity(), PaintColor{0.2f, 0.4f, 0.8f, 1.0f},
           Path::rect(0, 5, 90, 9));
    for (PaintColor base : {PaintColor{0, 0, 0, 0}, BASE}) {
        Frame straight = frame_of(100, 10);
        ASSERT_TRUE(render(s, straight, base).ok());
        std::vector<uint8_t> storage(100 * 10 * 4);
        const uint8_t* room = storage.data();
        Frame opaque;
        opaque.adopt(std::move(storage));
        ASSERT_TRUE(opaque.resize(100, 10).ok());
        ASSERT_TRUE(render(s, opaque, base, Finish::Opaque).ok());
        std::vector<uint8_t> out = opaque.release();
        EXPECT_EQ(out.data(), room);
        std::vector<uint8_t> want(straight.bytes().begin(), straight.bytes().end());
        for (size_t i = 3; i < want.size(); i += 4)
            want[i] = 255;
        EXPECT_EQ(out, want);
    }
}

TEST(Frame, RefusesSizesBeyondTheRenderer) {
    Frame f;
    EXPECT_FALSE(f.resize(40000, 10).ok());
    EXPECT_FALSE(f.resize(10, 40000).ok());
    EXPECT_TRUE(f.resize(0, 0).ok());
    ASSERT_TRUE(f.resize(8, 8).ok());
    const uint8_t* before = f.bytes().data();
    ASSERT_TRUE(f.resize(4, 4).ok()); // shrinking keeps the storage
    EXPECT_EQ(f.bytes().data(), before);
    EXPECT_EQ(f.bytes().size(), 64u);
    Scene s;
    Frame empty;
    EXPECT_TRUE(render(s, empty, BASE).ok());
}

// A small scene of every kind of command, text included, against a reference image kept
// beside this test. GLIMMER_REGEN_REFERENCE=1 rewrites the reference (review it first).
TEST(Render, ReferenceScene) {
    text::FontContext fonts;
    text::LayoutContext layouts;
    Scene s;
    Path wave;
    for (int i = 0; i <= 60; ++i) {
        double x = 4.0 + i * 2.0, y = 40.0 + 25.0 * std::sin(i * 0.2);
        if (i == 0)
            wave.move_to(x, y);
        else
            wave.line_to(x, y);
    }
    StrokeStyle st;
    st.width = 1.5;
    s.stroke(st, Affine::identity(), PaintColor{0.9f, 0.8f, 0.2f, 1.0f}, wave);
    s.fill(FillRule::NonZero, Affine::identity(), PaintColor{0.3f, 0.7f, 0.9f, 0.6f},
           Path::ellipse(90, 40, 20, 12));
    s.push_clip(Affine::identity(), Path::rect(0, 60, 64, 80));
    st.width = 3.0;
    s.stroke(st, Affine::identity(), PaintColor{1, 1, 1, 1}, Path::rounded_rect(10, 50, 120, 75, 6));
    s.pop_clip();
    text::Style ts;
    ts.size = 11.0f;
    text::TextLayout label = text::lay_out(fonts, layouts, "y = sin x", ts);
    for (text::GlyphRun& run : label.glyph_runs()) {
        Glyphs g;
        g.font = run.font;
        g.color = PaintColor{0.92f, 0.92f, 0.95f, 1.0f};
        g.transform = Affine::translate(30, 4);
        g.glyphs = run.glyphs;
        s.glyphs(std::move(g));
    }
    Frame f = frame_of(128, 80);
    ASSERT_TRUE(render(s, f, PaintColor{0.1f, 0.105f, 0.133f, 1.0f}).ok());

    // The same scene renders to the same bytes every time.
    Frame again = frame_of(128, 80);
    ASSERT_TRUE(render(s, again, PaintColor{0.1f, 0.105f, 0.133f, 1.0f}).ok());
    EXPECT_TRUE(std::equal(f.bytes().begin(), f.bytes().end(), again.bytes().begin()));

    std::filesystem::path ref =
        std::filesystem::path(std::getenv("GLIMMER_TEST_DATA") ? std::getenv("GLIMMER_TEST_DATA") : "tests") /
        "platform" / "reference" / "scene.png";
    if (const char* regen = std::getenv("GLIMMER_REGEN_REFERENCE"); regen && std::string(regen) == "1") {
        std::filesystem::create_directories(ref.parent_path());
        int fd = ::open(ref.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(png::write_rgba(fd, f.width(), f.height(), f.bytes(), png::Options{9, true}).ok());
        ::close(fd);
    }
    auto want = png::read_rgba(ref);
    ASSERT_TRUE(want.ok()) << want.error().text();
    ASSERT_EQ(want->width, 128u);
    ASSERT_EQ(want->height, 80u);
    imgtest::ImageDiff d = imgtest::diff_rgba(f.bytes(), want->rgba);
    // Anti-aliasing may move a few edge pixels by a few levels between library versions.
    EXPECT_TRUE(d.within(24, 128 * 80 / 4))
        << "largest " << d.largest[0] << "/" << d.largest[1] << "/" << d.largest[2] << "/" << d.largest[3]
        << ", summed " << d.summed[0] << "/" << d.summed[1] << "/" << d.summed[2] << "/" << d.summed[3];
    // The text landed: the label's row holds light pixels.
    int light = 0;
    for (uint32_t y = 4; y < 20; ++y)
        for (uint32_t x = 30; x < 90; ++x)
            light += px(f, x, y)[0] > 200 && px(f, x, y)[2] > 200;
    EXPECT_GT(light, 20);
}

} // namespace
} // namespace glimmer::vector
