// A reload that does not stop the window: while a changed document is read and elaborated
// beside the loop, the window goes on drawing and answers a scrub drag with the program it
// has; the value dragged then is the one the new program shows and the one written back.
// The window runs in this process, in an X server of the test's own; the reload is held in
// its read (the document missing for a moment, as an editor that moves the old file aside
// leaves it), its wait kept at a gate by the document's disk, for as long as the test drags.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "session/exchange.h"
#include "session/loader.h"
#include "syntax/literal.h"
#include "value/fmt.h"
#include "session/session.h"
#include "tests/session/disk.h"
#include "tests/session/parts_probe.h"
#include "tests/window/window_on_document.h"
#include "window/app.h"

namespace glimmer::window {
namespace reloadasidetest {

using namespace native;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The scrubbed port, a text reading it, and a large document's other definitions.
std::string doc(int edited, int n) {
    std::string t = "port a = 1.0\ndoubled = a * 2\nedited = " + std::to_string(edited) +
                    "\nmain = block {\n  text(doubled),\n  canvas1d([0, 10]) { } with scrub(a, \"x\")\n"
                    "}: {pad: 12, gap: 8}\n";
    for (int i = 0; i < n; ++i)
        t += "b" + std::to_string(i) + " = " + std::to_string(i) + " * 2\n";
    return t;
}

struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    bool waiting = false;
    void wait() {
        std::unique_lock lock(mu);
        waiting = true;
        cv.wait(lock, [&] { return open; });
    }
    bool reached() {
        std::lock_guard lock(mu);
        return waiting;
    }
    void let_through() {
        std::lock_guard lock(mu);
        open = true;
        cv.notify_all();
    }
};

struct Shown : wintest::WindowOnDocument {
    Shown(const std::string& text, disk::Disk& disk)
        : WindowOnDocument(text, "glimmer-reload-aside", true, std::chrono::milliseconds(200), &disk) {}
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(ReloadAside, TheWindowAnswersAScrubWhileALargeDocumentReloads) {
    constexpr int N = 20000;
    // Made before the window, whose reading thread waits through it.
    Gate gate;
    testing::TestDisk disk;
    Shown w(doc(1, N), disk);
    ASSERT_TRUE(w.error.empty()) << w.error;
    ASSERT_TRUE(w.run_until([&] { return w.quiet(); }));

    const CtrlRect* scrub = nullptr;
    for (const CtrlRect& c : w.app->win->ctrls)
        if (c.control.kind == ControlKind::Scrub)
            scrub = &c;
    ASSERT_TRUE(scrub);
    const Rect r = scrub->rect;
    const double y = (r.y0 + r.y1) / 2;
    w.app->window_event(Event{Event::CursorMoved{r.x0 + 2, y}});
    w.app->window_event(Event{Event::MouseInput{Button::Left, true}});
    ASSERT_TRUE(w.run_until([&] { return w.quiet(); }));

    // The document is moved aside for a moment: the reload the watcher asks for waits in its
    // read until the test lets it through.
    disk.hold_waits([&](std::chrono::nanoseconds) {
        gate.wait();
        return true;
    });
    const fs::path path = w.dir / "doc.qrl";
    fs::rename(path, w.dir / "doc.qrl~");
    ASSERT_TRUE(w.run_until([&] { return gate.reached(); }));
    ASSERT_TRUE(w.session().reading());

    // A drag during the reload: the window commits it and draws the frame that shows it.
    const Value before = *w.app->doc->port("a");
    int frames = 0;
    w.app->watch.after_frame = [&](WinApp&) { ++frames; };
    w.app->window_event(Event{Event::CursorMoved{r.x0 + 0.6 * (r.x1 - r.x0), y}});
    ASSERT_TRUE(w.run_until([&] {
        return !(*w.app->doc->port("a") == before) && frames > 0 && !w.app->win->dirty &&
               w.session().exchange().shown_current();
    }));
    w.app->watch.after_frame = nullptr;
    const Value dragged = *w.app->doc->port("a");
    const double* v = dragged.if_real();
    ASSERT_TRUE(v);
    EXPECT_TRUE(w.session().reading()) << "the drag was answered only after the reload";
    EXPECT_EQ(w.app->doc->loads(), 1u);
    EXPECT_FALSE(w.app->doc->last().settled);

    // The edited document comes back; the reload reads it and the new program is installed.
    {
        std::ofstream(w.dir / ".doc.tmp", std::ios::binary) << doc(2, N);
    }
    fs::rename(w.dir / ".doc.tmp", path);
    gate.let_through();
    w.app->window_event(Event{Event::MouseInput{Button::Left, false}});
    ASSERT_TRUE(w.run_until([&] { return w.app->doc->loads() == 2 && w.quiet(); }));
    EXPECT_EQ(*w.app->doc->port("a"), dragged);
    EXPECT_EQ(w.session().loader().text(), doc(2, N));

    // The new program shows the dragged value: `doubled` is twice it.
    const auto* block = std::get_if<paint::WinScene::Block>(&w.app->win->picture->scene.v);
    ASSERT_TRUE(block);
    ASSERT_TRUE(!block->rows.empty() && !block->rows.front().empty());
    const auto* text = std::get_if<paint::WinScene::Text>(&block->rows.front().front().v);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text, fmt::fmt_f64(*v * 2));

    // And writes it back into the new text, once the text saved a moment ago has fallen quiet.
    w.app->doc->flush();
    const std::string line = "port a = " + literal::value_literal(dragged).value_or("?");
    std::string on_disk;
    EXPECT_TRUE(w.run_until([&] {
        on_disk = read_file(path);
        return on_disk.substr(0, on_disk.find('\n')) == line;
    })) << on_disk.substr(0, on_disk.find('\n'));
    EXPECT_NE(on_disk.find("edited = 2\n"), std::string::npos);
}

} // namespace reloadasidetest
} // namespace glimmer::window
