// The examples as a new user meets them: every view that takes a gesture draws its elements
// inside the rectangle the gesture answers in, so that a drag on what a control draws (a
// slider's knob, its scale, its labels) reaches that control and not a view around it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "paint/ctrl_rect.h"
#include "paint/paint_tree.h"
#include "paint/painter.h"
#include "paint/win_scene.h"
#include "platform/text.h"
#include "platform/vector.h"
#include "session/document.h"

namespace glimmer::apptest {
namespace {

namespace fs = std::filesystem;
using paint::WinScene;

// The size `render` draws at by default.
constexpr uint32_t WIDTH = 1280, HEIGHT = 800;

// The document's picture at t = 0, as the render verb settles it.
session::Picture picture_of(const fs::path& path) {
    auto waker = std::make_shared<const std::function<void(session::Wake)>>([](session::Wake) {});
    session::Options options;
    options.live = false;
    options.disclosure_delay = std::chrono::hours(24);
    options.one_lane = true;
    auto opened = session::Document::open(path, waker, options);
    EXPECT_TRUE(opened.ok()) << path;
    if (!opened.ok())
        return {};
    session::Document& d = **opened;
    EXPECT_TRUE(d.problems().empty()) << path;
    d.turn(std::chrono::steady_clock::now(), {}, session::RenderClock{0});
    Result<session::Turn> t = d.wait(session::Until::Shown);
    EXPECT_TRUE(t.ok()) << path;
    EXPECT_TRUE(d.wait(session::Until::Everything).ok());
    if (!t.ok())
        return {};
    return *t->picture;
}

// Every scene of the tree that carries controls, in paint order.
void hosts(const WinScene& s, std::vector<const WinScene*>& out) {
    std::visit(
        [&](const auto& v) {
            if (!v.controls.empty())
                out.push_back(&s);
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, WinScene::Block>)
                for (const auto& row : v.rows)
                    for (const WinScene& cell : row)
                        hosts(cell, out);
        },
        s.v);
}

const std::vector<ControlVal>& controls_of(const WinScene& s) {
    return std::visit([](const auto& v) -> const std::vector<ControlVal>& { return v.controls; }, s.v);
}

// What painting `host` alone into `r`, unclipped, draws outside `r`: the number of pixels
// that differ from the ground, and their bounding box.
struct Outside {
    uint64_t pixels = 0;
    uint32_t x0 = UINT32_MAX, y0 = UINT32_MAX, x1 = 0, y1 = 0;
};

Outside drawn_outside(text::FontContext& fonts, text::LayoutContext& layouts, const paint::Chrome& chrome,
                      const WinScene& host, const paint::Rect& r) {
    vector::Scene scene;
    paint::Painter painter(paint::Canvas{scene, fonts, layouts, 1.0}, chrome, {WIDTH, HEIGHT});
    painter.node(host, r);
    vector::Frame frame;
    EXPECT_TRUE(frame.resize(WIDTH, HEIGHT).ok());
    EXPECT_TRUE(vector::render(scene, frame, chrome.bg).ok());
    vector::Frame ground;
    EXPECT_TRUE(ground.resize(WIDTH, HEIGHT).ok());
    EXPECT_TRUE(vector::render(vector::Scene{}, ground, chrome.bg).ok());
    Outside out;
    const auto got = frame.bytes();
    const auto bg = ground.bytes();
    for (uint32_t y = 0; y < HEIGHT; ++y)
        for (uint32_t x = 0; x < WIDTH; ++x) {
            // A pixel belongs to the rectangle when any of it lies inside.
            if (x + 1 > r.x0 && x < r.x1 && y + 1 > r.y0 && y < r.y1)
                continue;
            const size_t at = (size_t(y) * WIDTH + x) * 4;
            if (got[at] == bg[at] && got[at + 1] == bg[at + 1] && got[at + 2] == bg[at + 2])
                continue;
            ++out.pixels;
            out.x0 = std::min(out.x0, x);
            out.y0 = std::min(out.y0, y);
            out.x1 = std::max(out.x1, x);
            out.y1 = std::max(out.y1, y);
        }
    return out;
}

TEST(Examples, WhatAControlsViewDrawsLiesInsideTheControlsRectangle) {
    fs::path examples = fs::path(GLIMMER_SOURCE_DIR) / "examples";
    text::FontContext fonts;
    text::LayoutContext layouts;
    size_t checked = 0;
    for (const auto& e : fs::directory_iterator(examples)) {
        if (e.path().extension() != ".qrl")
            continue;
        session::Picture pic = picture_of(e.path());
        const Value* theme = pic.theme ? &*pic.theme : nullptr;
        paint::Painted painted = paint::paint_tree(fonts, layouts, pic.scene, pic.ground, theme, 1.0, WIDTH,
                                                   HEIGHT, paint::Rect{0, 0, WIDTH, HEIGHT});
        std::vector<const WinScene*> found;
        hosts(pic.scene, found);
        for (const WinScene* host : found) {
            // Its controls answer in the rectangle it was painted into.
            const paint::CtrlRect* ctrl = nullptr;
            for (const paint::CtrlRect& c : painted.ctrls)
                if (c.control == controls_of(*host).front())
                    ctrl = &c;
            ASSERT_TRUE(ctrl) << e.path() << ": a control that was not attached";
            const paint::Rect& r = ctrl->rect;
            Outside out = drawn_outside(fonts, layouts, painted.chrome, *host, r);
            EXPECT_EQ(out.pixels, 0u)
                << e.path().filename() << ": the view of the " << controls_of(*host).front().kind_text()
                << " control at (" << r.x0 << ", " << r.y0 << ") to (" << r.x1 << ", " << r.y1
                << ") draws outside it over (" << out.x0 << ", " << out.y0 << ") to (" << out.x1 << ", "
                << out.y1 << ")";
            ++checked;
        }
    }
    // The controls example holds a scrubbed band and a navigated plot; the surface a camera.
    EXPECT_GE(checked, 3u);
}

} // namespace
} // namespace glimmer::apptest
