// The window's frames drawn over the last one (paint/reuse.h), in a real window: after each
// change of a run (a pan of one canvas, a hover, the log panel opened over the canvases, a
// scrub that changes the other canvas, a resize) the frame on screen is byte for byte the
// frame drawn whole, and a pan moves the other canvas's commands over instead of painting it.
// The window runs in this process, in an X server of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <filesystem>
#include <fstream>
#include <random>

#include "paint/frame_target.h"
#include "session/document.h"
#include "tests/window/window_on_document.h"
#include "tests/window/xserver.h"
#include "window/app.h"

namespace glimmer::window {
namespace keptframetest {

using namespace native;
namespace fs = std::filesystem;

// A document in a folder of its own, a window on it.
struct Shown : wintest::WindowOnDocument {
    explicit Shown(const std::string& text) : WindowOnDocument(text, "glimmer-kept") {}

    // Runs the loop until a turn ends with nothing left to compute, ask or draw (after at
    // least one frame when one is wanted), or a minute has passed.
    void settle(const char* what, bool frame_wanted = true) {
        bool drawn = false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // A wake now and then, so that the loop looks at the clock even when idle.
        WakeSender sender = loop->wake_sender();
        std::atomic<bool> stop{false};
        std::thread ticker([&] {
            while (!stop) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                (void)sender.send(1);
            }
        });
        app->watch.after_frame = [&](WinApp&) { drawn = true; };
        app->watch.after_turn = [&](WinApp& a) {
            bool quiet =
                a.doc->last().settled && a.write_queue.empty() && a.nav_queue.empty() && !a.win->dirty;
            if ((quiet && (drawn || !frame_wanted)) || std::chrono::steady_clock::now() >= end)
                a.closing = true;
        };
        app->closing = false;
        EXPECT_TRUE(app->run_loop().ok());
        app->watch.after_frame = nullptr;
        app->watch.after_turn = nullptr;
        stop = true;
        ticker.join();
        EXPECT_TRUE(drawn || !frame_wanted) << what << ": no frame was drawn";
    }

    std::vector<uint8_t> on_screen() const {
        std::span<const uint8_t> b = app->target->textures->frame.bytes();
        return {b.begin(), b.end()};
    }

    // The frame on screen against the frame drawn whole from what it shows.
    void expect_whole(const char* what) {
        ASSERT_TRUE(app->target->textures) << what;
        std::vector<uint8_t> kept = on_screen();
        app->target->kept.forget();
        ASSERT_TRUE(app->redraw()) << what;
        std::vector<uint8_t> whole = on_screen();
        ASSERT_EQ(kept.size(), whole.size()) << what;
        size_t wrong = 0;
        for (size_t i = 0; i < kept.size(); i += 4)
            wrong += !std::equal(kept.begin() + i, kept.begin() + i + 4, whole.begin() + i);
        EXPECT_EQ(wrong, 0u) << what << ": pixels that differ from the frame drawn whole";
    }

    bool scatter_kept() const {
        return !app->target->kept.canvases.empty() && app->target->kept.canvases[0].kept.has_value();
    }

    const CtrlRect* control(ControlKind kind) const {
        for (const CtrlRect& c : app->win->ctrls)
            if (c.control.kind == kind)
                return &c;
        return nullptr;
    }
};

TEST(KeptFrame, EveryFrameOfARunIsTheFrameDrawnWhole) {
    Shown w("port xv = [0.0, 1.0]\nport k = 1.0\nn = 20000\n"
            "xs = for i in 0..n { i / 20000.0 }\nys = sin(40 * xs) * cos(3 * xs)\n"
            "px = for i in 0..n { 0.5 + 0.5 * sin(i * 12.9898) }\n"
            "py = for i in 0..n { 0.5 + 0.5 * k * cos(i * 78.233) }\n"
            "main = block {\n  canvas2d([0, 1], [0, 1]) { points(px, py): {size: 6} },\n"
            "  canvas2d(xv, [-1.1, 1.1]) { line(xs, ys) } with nav(xv, \"x\"),\n"
            "  canvas1d([0, 2]) { marks([k]) } with scrub(k, \"x\")\n}: {pad: 12, gap: 8}\n");
    ASSERT_TRUE(w.error.empty()) << w.error;
    w.settle("the first frame");
    w.expect_whole("the first frame");

    const CtrlRect* nav = w.control(ControlKind::Nav);
    ASSERT_TRUE(nav);
    const Rect r = nav->rect;
    const double cx = (r.x0 + r.x1) / 2, cy = (r.y0 + r.y1) / 2;
    w.app->window_event(Event{Event::CursorMoved{cx, cy}});
    w.app->window_event(Event{Event::MouseInput{Button::Left, true}});
    for (int step = 1; step <= 3; ++step) {
        w.app->window_event(Event{Event::CursorMoved{cx + 15.0 * step, cy}});
        w.settle("the line panned");
        EXPECT_TRUE(w.scatter_kept()) << "pan " << step;
        w.expect_whole("the line panned");
    }
    w.app->window_event(Event{Event::MouseInput{Button::Left, false}});
    w.settle("a release", false);

    // The pointer over the scatter: the footer's hint follows it, the scatter stays.
    const Rect sc = w.app->target->kept.canvases[0].rect;
    w.app->window_event(Event{Event::CursorMoved{(sc.x0 + sc.x1) / 2, (sc.y0 + sc.y1) / 2}});
    w.settle("the pointer over the scatter", false);
    w.expect_whole("the pointer over the scatter");

    w.app->toggle_log();
    w.settle("the log panel opened");
    w.expect_whole("the log panel opened");
    // Pressed where the panel leaves the line's canvas uncovered.
    ASSERT_TRUE(w.app->win->log_rect);
    const Rect lr = *w.app->win->log_rect;
    double py = r.y0 + 4;
    while (py < r.y1 && py >= lr.y0 && py <= lr.y1 && cx >= lr.x0 && cx <= lr.x1)
        py += 4;
    ASSERT_LT(py, r.y1) << "the log panel covers the line's canvas";
    w.app->window_event(Event{Event::CursorMoved{cx, py}});
    w.app->window_event(Event{Event::MouseInput{Button::Left, true}});
    w.app->window_event(Event{Event::CursorMoved{cx - 20, py}});
    w.settle("the line panned under the log panel");
    w.expect_whole("the line panned under the log panel");
    w.app->window_event(Event{Event::MouseInput{Button::Left, false}});
    w.settle("a release", false);
    w.app->toggle_log();
    w.settle("the log panel closed");
    w.expect_whole("the log panel closed");

    // The scrub writes `k`, which the scatter reads: that canvas is painted again.
    const CtrlRect* scrub = w.control(ControlKind::Scrub);
    ASSERT_TRUE(scrub);
    const Rect b = scrub->rect;
    const double by = (b.y0 + b.y1) / 2;
    w.app->window_event(Event{Event::CursorMoved{b.x0 + 0.5 * (b.x1 - b.x0), by}});
    w.app->window_event(Event{Event::MouseInput{Button::Left, true}});
    w.app->window_event(Event{Event::CursorMoved{b.x0 + 0.3 * (b.x1 - b.x0), by}});
    w.settle("the scatter changed by the scrub");
    w.app->window_event(Event{Event::MouseInput{Button::Left, false}});
    w.settle("a release", false);
    w.expect_whole("the scatter changed by the scrub");

    w.app->window_event(Event{Event::Resized{w.app->win->width + 37, w.app->win->height + 23}});
    w.settle("the window resized");
    w.expect_whole("the window resized");
}

} // namespace keptframetest
} // namespace glimmer::window
