// Walks that land, in a real window: a document slower to evaluate than its agent's period
// still shows new frames while the agent writes, a drag on a band moves the band's knob
// while a heavy view above it is still being computed, and every frame between a save and
// its landing shows the old picture or the new one, never a blank; gestures act in the order
// they came, a press the pointer makes as it jumps into the window among them. The window runs
// in this process, in an X server of the test's own, and the test watches its loop through `WinApp::watch`:
// its `after_frame` and `after_turn`.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

#include "eval/evaluator.h"
#include "paint/frame_target.h"
#include "session/held.h"
#include "session/session.h"
#include "tests/window/window_on_document.h"
#include "tests/window/xserver.h"
#include "window/app.h"

namespace glimmer::window {
namespace landingtest {

using namespace native;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// The sanitizers run evaluation several times slower: the heavy folds are shorter there.
#ifdef GLIMMER_SANITIZED
constexpr int SCALE = 10;
#else
constexpr int SCALE = 1;
#endif

// A document in a folder of its own, a window on it.
struct Opened : wintest::WindowOnDocument {
    explicit Opened(const std::string& text, bool window_manager = false)
        : WindowOnDocument(text, "glimmer-landing", true, 200ms, nullptr, window_manager) {}
};

TEST(Landing, ADocumentSlowerThanItsAgentKeepsShowingNewFrames) {
    // Each evaluation of `spin` takes far longer than the agent's millisecond: before walks
    // landed, every step of the agent threw the walk away and the text never changed.
    const std::string n = std::to_string(6000 / SCALE);
    Opened w("port t = 0.0\n"
             "spin = fold s = 0.0 for i in 0.." + n + " { s + sin(i * 0.0001 + t) }\n"
             "main = block { text(spin) }\n"
             "every 0.001 { t <- t + 0.001 }\n");
    ASSERT_TRUE(w.error.empty()) << w.error;
    int changes = 0;
    paint::WinScene shown = w.app->win->picture->scene;
    w.app->watch.after_frame = [&](WinApp& a) {
        if (!paint::WinScene::eq(a.win->picture->scene, shown)) {
            shown = a.win->picture->scene;
            ++changes;
        }
    };
    // Within a second here; the bound is for a loaded machine.
    w.run_until([&] { return changes >= 5; }, 20s);
    w.app->watch.after_frame = nullptr;
    // A frame per landed walk; none at all when no walk lands.
    EXPECT_GE(changes, 5);
}

// Rows [y0, y1) of two frames `row` bytes wide are the same.
bool same_rows(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, size_t row, size_t y0, size_t y1) {
    return a.size() == b.size() && y1 * row <= a.size() &&
           std::equal(a.begin() + y0 * row, a.begin() + y1 * row, b.begin() + y0 * row);
}

TEST(Landing, EveryFrameBetweenASaveAndItsLandingShowsTheOldPictureOrTheNew) {
    // A slow value shown as text, a text beside it and a band that reads neither; each save
    // changes the first two. Nothing is ever marked running: the frames between compare
    // whole, part by part, with the frames before and after.
    auto doc = [](int save) {
        const std::string n = std::to_string(20000 / SCALE);
        return "port a = 1.0\nslow = fmt(fold s = 0.0 for i in 0.." + n + " { s + sin(i * 0.0001 * " +
               std::to_string(1 + save) + ") + 0 * len(fmt(i)) }) + \" after " + std::to_string(save) +
               "\"\nmain = block {\n  text(slow),\n  text(\"save " + std::to_string(save) +
               "\"),\n  canvas1d([0, 10]) { marks([a]) } with scrub(a, \"x\")\n}: {pad: 12, gap: 8}\n";
    };
    struct Shown : wintest::WindowOnDocument {
        explicit Shown(const std::string& text)
            : WindowOnDocument(text, "glimmer-landing-save", true, std::chrono::seconds(600)) {}
    } w(doc(0));
    ASSERT_TRUE(w.error.empty()) << w.error;
    auto quiet = [&] {
        return w.app->doc->last().settled && w.app->write_queue.empty() && !w.app->win->dirty;
    };
    auto on_screen = [&] {
        std::span<const uint8_t> b = w.app->target->textures->frame.bytes();
        return std::vector<uint8_t>(b.begin(), b.end());
    };
    auto run_until = [&](const std::function<bool()>& done) {
        const auto end = steady::now() + 60s;
        w.app->watch.after_turn = [&](WinApp& a) {
            if (done() || steady::now() >= end)
                a.closing = true;
        };
        w.app->closing = false;
        EXPECT_TRUE(w.app->run_loop().ok());
        w.app->watch.after_turn = nullptr;
    };
    WakeSender sender = w.loop->wake_sender();
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
        while (!stop) {
            std::this_thread::sleep_for(2ms);
            (void)sender.send(1);
        }
    });
    run_until(quiet);
    const CtrlRect* band = nullptr;
    for (const CtrlRect& c : w.app->win->ctrls)
        if (c.control.kind == ControlKind::Scrub)
            band = &c;
    ASSERT_TRUE(band);
    const size_t band0 = size_t(std::max(0.0, band->rect.y0)), band1 = size_t(band->rect.y1);
    const size_t row = size_t(w.app->target->textures->frame.width()) * 4;
    // The block ends with the band; the footer below tells of the walk and is left out.
    const size_t height = band1;

    for (int save = 1; save <= 3; ++save) {
        SCOPED_TRACE("save " + std::to_string(save));
        const std::vector<uint8_t> before = on_screen();
        std::vector<std::vector<uint8_t>> frames;
        w.app->watch.after_frame = [&](WinApp&) { frames.push_back(on_screen()); };
        const uint64_t loads = w.app->doc->loads();
        std::ofstream(w.dir / ".doc.tmp", std::ios::binary) << doc(save);
        fs::rename(w.dir / ".doc.tmp", w.dir / "doc.qrl");
        run_until([&] { return w.app->doc->loads() > loads && quiet(); });
        w.app->watch.after_frame = nullptr;
        ASSERT_GT(w.app->doc->loads(), loads);
        const std::vector<uint8_t> after = on_screen();
        ASSERT_FALSE(same_rows(before, after, row, 0, band0)) << "the save shows";
        // The rows the save changed, in runs: each run of a frame shows it as before or as
        // after; every other row (the band's among them) is as it was.
        size_t wrong = 0;
        for (const std::vector<uint8_t>& f : frames) {
            size_t y = 0;
            while (y < height) {
                if (same_rows(before, after, row, y, y + 1)) {
                    wrong += !same_rows(f, before, row, y, y + 1);
                    ++y;
                    continue;
                }
                size_t end = y;
                while (end < height && !same_rows(before, after, row, end, end + 1))
                    ++end;
                wrong += !same_rows(f, before, row, y, end) && !same_rows(f, after, row, y, end);
                y = end;
            }
        }
        EXPECT_EQ(wrong, 0u) << "of " << frames.size() << " frames";
        EXPECT_TRUE(same_rows(after, before, row, band0, band1));
    }
    stop = true;
    ticker.join();
}

TEST(Landing, ADragMovesTheKnobWhileAHeavyViewIsStillComputed) {
    const std::string n = std::to_string(150000 / SCALE);
    Opened w("port a = 1.0\n"
             // `len(fmt(i))` keeps the step node by node: a compiled step would end the fold
             // before the knob's first move lands.
             "heavy = fold s = 0.0 for i in 0.." + n +
             ": {max_iter: 10000000} { s + sin(i * 0.0001 * a) + 0 * len(fmt(i)) }\n"
             "knob = marks([a])\n"
             "main = block {\n"
             "  text(heavy),\n"
             "  canvas1d([0, 10]) { knob } with scrub(a, \"x\")\n"
             "}: {pad: 12, gap: 8}\n");
    ASSERT_TRUE(w.error.empty()) << w.error;
    session::Session& s = w.app->doc->internals();
    // The nodes the two views show: the band's one child, and the text's value.
    auto shown_by = [&](bool band) -> std::optional<NodeId> {
        for (const auto& [view, co] : s.holds().views())
            if (co.kids.size() == 1 && (co.opts.size() == 1) == band)
                return co.kids[0];
        return std::nullopt;
    };
    // Everything lands once, with the band on screen.
    w.run_until([&] {
        auto h = shown_by(false), k = shown_by(true);
        return h && k && s.eval().current(*h) && s.eval().current(*k) && !w.app->win->ctrls.empty();
    }, 60s);
    ASSERT_TRUE(shown_by(false) && shown_by(true));
    const NodeId heavy = *shown_by(false), knob = *shown_by(true);
    ASSERT_TRUE(s.eval().current(heavy));
    const CtrlRect* band = nullptr;
    for (const CtrlRect& c : w.app->win->ctrls)
        if (c.control.kind == ControlKind::Scrub)
            band = &c;
    ASSERT_TRUE(band);
    const Rect r = band->rect;
    const double y = (r.y0 + r.y1) / 2;
    w.app->window_event(Event{Event::CursorMoved{r.x0 + 2, y}});
    w.app->window_event(Event{Event::MouseInput{Button::Left, true}});

    // Moves along the band: each writes `a`, which the heavy view reads too. The knob
    // follows each move while the heavy view is still computing.
    int followed = 0;
    for (int k = 1; k <= 4; ++k) {
        w.app->window_event(Event{Event::CursorMoved{r.x0 + (0.1 + 0.2 * k) * (r.x1 - r.x0), y}});
        const Value before = *s.eval().port("a");
        w.run_until([&] { return !(*s.eval().port("a") == before) && s.eval().current(knob); }, 20s);
        ASSERT_FALSE(*s.eval().port("a") == before);
        if (s.eval().current(knob) && !s.eval().current(heavy))
            ++followed;
    }
    w.app->window_event(Event{Event::MouseInput{Button::Left, false}});
    EXPECT_GE(followed, 3);
}

// `s` and the close act after every gesture taken before them, also one of their own batch of
// events, whose write reaches the document only at a turn: the rewrite it makes is written.
TEST(Order, AFlushAndTheCloseWriteTheGesturesOfTheirOwnBatch) {
    Opened w("port n = 0\nmain = text(fmt(n)) with key(\"a\") { n <- n + 1 }\n");
    ASSERT_TRUE(w.error.empty()) << w.error;
    w.run_until([&] { return !w.app->win->ctrls.empty(); }, 60s);
    ASSERT_FALSE(w.app->win->ctrls.empty());
    auto port_line = [&] {
        std::ifstream in(w.dir / "doc.qrl", std::ios::binary);
        std::string line;
        std::getline(in, line);
        return line;
    };
    w.app->window_event(Event{Event::KeyInput{Key::of("a"), true}});
    w.app->window_event(Event{Event::KeyInput{Key::of("s"), true}});
    EXPECT_EQ(port_line(), "port n = 1");
    w.app->window_event(Event{Event::KeyInput{Key::of("a"), true}});
    w.app->window_event(Event{Event::CloseRequested{}});
    EXPECT_TRUE(w.app->closing);
    EXPECT_EQ(port_line(), "port n = 2");
}

// A touch panel moves the pointer and presses in one go, often on a window that has not the
// focus: the press comes in the same batch of events as the pointer's entry, before any turn
// has taken the entry in. That first press acts as any press does. Read from the page, which
// the tap turns black.
TEST(Order, APressAsThePointerJumpsIntoAnInactiveWindowActs) {
    Opened w("port hits = 0\n"
             "main = block { canvas2d([0, 1], [0, 1]) { } with tap { hits <- hits + 1 } }:\n"
             "  {color: if hits > 0 then \"#000000\" else \"#ffffff\", pad: 12}\n",
             true);
    ASSERT_TRUE(w.error.empty()) << w.error;
    ASSERT_TRUE(w.run_until([&] { return w.quiet() && !w.app->win->ctrls.empty(); }));
    auto page = [&] {
        const auto b = w.app->target->textures->frame.bytes();
        return std::array<int, 3>{b[0], b[1], b[2]};
    };
    ASSERT_EQ(page(), (std::array<int, 3>{255, 255, 255}));
    const CtrlRect* tap = nullptr;
    for (const CtrlRect& c : w.app->win->ctrls)
        if (c.control.kind == ControlKind::Tap)
            tap = &c;
    ASSERT_TRUE(tap);
    const int px = int((tap->rect.x0 + tap->rect.x1) / 2), py = int((tap->rect.y0 + tap->rect.y1) / 2);
    const std::optional<std::string> id = w.x.window_id("glimmerview · doc.qrl");
    ASSERT_TRUE(id);

    // Another window takes the focus and the pointer; then the pointer jumps in and presses.
    ASSERT_EQ(w.x.run("xmessage -title glimmer-other -timeout 120 other >/dev/null 2>&1 &"), 0);
    const std::optional<std::string> other = w.x.window_id("glimmer-other");
    ASSERT_TRUE(other);
    ASSERT_EQ(w.x.run("xdotool windowactivate --sync " + *other + " mousemove --sync --window " + *other + " 5 5"),
              0);
    ASSERT_TRUE(w.run_until([&] { return !w.app->win->cursor; }));
    ASSERT_EQ(w.x.run("xdotool mousemove --window " + *id + " " + std::to_string(px) + " " + std::to_string(py) +
                      " click 1"),
              0);
    EXPECT_TRUE(w.run_until([&] { return w.quiet() && page() == std::array<int, 3>{0, 0, 0}; }))
        << "the press was lost";
    EXPECT_EQ(w.app->doc->port("hits"), Value::integer(1));
}

} // namespace landingtest
} // namespace glimmer::window
