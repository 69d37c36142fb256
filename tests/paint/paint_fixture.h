#pragma once
// Shared helpers of the painter's tests: columns from numbers, a painter over a scene of its
// own, rendering a tree to an RGBA frame, and reference frames in tests/golden/frames/.
//
// Reference frames: a test paints a tree, renders it and compares the frame with its PNG by
// the image diff, within the stated tolerance. With GLIMMER_REGEN_FRAMES=1 in the
// environment the PNG is written instead (look at it before committing it).

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "paint/paint_tree.h"
#include "paint/painter.h"
#include "paint/snapshot.h"
#include "platform/png.h"
#include "tests/tools/image_diff.h"

namespace glimmer::painttest {

using paint::WinScene;
using Range = paint::Range;

inline Column col(Components xs) {
    return Column(std::make_shared<const ArrayData>(ArrayData::series(std::move(xs))));
}
// A mesh's index table of these entries (whole numbers within 32 bits).
inline IdIndexes ix(const Components& xs) {
    IndexTable t;
    for (double x : xs)
        t.data.push_back(static_cast<uint32_t>(x));
    return IdIndexes(shared_indexes(std::move(t)));
}
inline Column rgb(std::vector<std::array<double, 3>> cs) {
    return Column(std::make_shared<const ArrayData>(ArrayData::colors(cs)));
}
inline Column pairs(Components xs) {
    uint64_t n = xs.size() / 2;
    return Column(
        std::make_shared<const ArrayData>(ArrayData{{n}, Elem::vec_of(Elem::real(), 2), std::move(xs), {}}));
}
inline Strings strings(std::vector<std::string> s) {
    return Strings(std::make_shared<const std::vector<std::string>>(std::move(s)));
}

// A painter over a scene and contexts of its own, at a given scale and frame size.
struct PaintBox {
    vector::Scene scene;
    text::FontContext fonts;
    text::LayoutContext layouts;
    paint::Painter painter;

    explicit PaintBox(double scale = 1.0, uint32_t w = 400, uint32_t h = 300,
                      paint::Chrome chrome = paint::Chrome::derive(std::nullopt, nullptr))
        : painter(paint::Canvas{scene, fonts, layouts, scale}, chrome, {w, h}) {}

    template <typename T> std::vector<const T*> all() const {
        std::vector<const T*> out;
        for (const vector::Command& c : scene.commands())
            if (auto* x = std::get_if<T>(&c))
                out.push_back(x);
        return out;
    }
};

// Renders `tree` into a w × h frame through `paint_tree`, with the whole frame as the
// rectangle, the painter taking the fast paths `switches` allow.
inline vector::Frame render(const WinScene& tree, uint32_t w, uint32_t h, paint::Switches switches,
                            std::optional<cmap::Rgb> ground = std::nullopt, double scale = 1.0) {
    text::FontContext fonts;
    text::LayoutContext layouts;
    vector::Frame frame;
    EXPECT_TRUE(frame.resize(w, h).ok());
    vector::Scene scene;
    paint::Chrome chrome = paint::Chrome::derive(ground, nullptr);
    paint::Painter painter(paint::Canvas{scene, fonts, layouts, scale}, chrome, {w, h});
    painter.switches = switches;
    paint::Rect rect{0, 0, static_cast<double>(w), static_cast<double>(h)};
    scene.push_clip(vector::Affine::identity(), vector::Path::rect(0, 0, w, h));
    painter.node(tree, rect);
    scene.pop_clip();
    EXPECT_TRUE(vector::render(scene, frame, chrome.bg).ok());
    return frame;
}

// As above, with the painter's fast paths all on (`fast`) or all off.
inline vector::Frame render(const WinScene& tree, uint32_t w, uint32_t h, bool fast = true,
                            std::optional<cmap::Rgb> ground = std::nullopt, double scale = 1.0) {
    paint::Switches switches;
    switches.dense_paths = fast;
    return render(tree, w, h, switches, ground, scale);
}

// Compares a frame with its reference PNG: at most `max_level` in any channel of any pixel,
// and a summed difference per channel of at most 1/400 of the frame's full scale.
inline void expect_frame(const std::string& name, const vector::Frame& frame, int max_level = 64) {
    const char* root = std::getenv("GLIMMER_TEST_DATA");
    ASSERT_NE(root, nullptr);
    std::filesystem::path path = std::filesystem::path(root) / "golden" / "frames" / (name + ".png");
    if (const char* regen = std::getenv("GLIMMER_REGEN_FRAMES"); regen && std::string(regen) == "1") {
        ASSERT_TRUE(snapshot::write_png(path, frame.width(), frame.height(), frame.bytes()).ok());
        return;
    }
    auto ref = png::read_rgba(path);
    ASSERT_TRUE(ref.ok()) << "missing reference frame " << path;
    ASSERT_EQ(ref->width, frame.width());
    ASSERT_EQ(ref->height, frame.height());
    imgtest::ImageDiff d = imgtest::diff_rgba(ref->rgba, frame.bytes());
    uint64_t max_sum = uint64_t{255} * frame.width() * frame.height() / 400;
    EXPECT_TRUE(d.within(max_level, max_sum))
        << name << ": largest " << d.largest[0] << "/" << d.largest[1] << "/" << d.largest[2] << ", summed "
        << d.summed[0] << "/" << d.summed[1] << "/" << d.summed[2];
}

} // namespace glimmer::painttest
