// A value dragged into a port that an edit then renames is lost to the file: the window keeps
// it among the standing problems, where the footer counts it, until the user looks at them
// (the footer's problem badge, or the log panel), so that it can be typed back.
// The window runs in this process, in an X server of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "session/session.h"
#include "session/writer.h"
#include "tests/window/window_on_document.h"
#include "window/app.h"

namespace glimmer::window {
namespace lostvaluetest {

using namespace native;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string doc(const std::string& port) {
    return "port " + port + " = 1.0\nmain = block {\n  text(" + port + "),\n  canvas1d([0, 10]) { } with scrub(" +
           port + ", \"x\")\n}: {pad: 12, gap: 8}\n";
}

struct Shown : wintest::WindowOnDocument {
    Shown() : WindowOnDocument(doc("monthly"), "glimmer-lost-value", true) {}

    bool lost_stands() {
        for (const std::string& p : session().problems())
            if (p.starts_with("'monthly' is no longer declared"))
                return true;
        return false;
    }
    // Drags the scrub to a new value, then saves the document with the port renamed.
    void drag_then_rename(double at) {
        const CtrlRect* scrub = nullptr;
        for (const CtrlRect& c : app->win->ctrls)
            if (c.control.kind == ControlKind::Scrub)
                scrub = &c;
        ASSERT_TRUE(scrub);
        const Rect r = scrub->rect;
        const double y = (r.y0 + r.y1) / 2;
        app->window_event(Event{Event::CursorMoved{r.x0 + at * (r.x1 - r.x0), y}});
        app->window_event(Event{Event::MouseInput{Button::Left, true}});
        app->window_event(Event{Event::MouseInput{Button::Left, false}});
        ASSERT_TRUE(run_until([&] { return quiet() && !session().writer().pending().empty(); }));
        const std::uint64_t loads = app->doc->loads();
        {
            std::ofstream(dir / ".doc.tmp", std::ios::binary) << doc("payments");
        }
        fs::rename(dir / ".doc.tmp", dir / "doc.qrl");
        ASSERT_TRUE(run_until([&] { return app->doc->loads() > loads && quiet() && lost_stands(); }));
        EXPECT_TRUE(session().writer().pending().empty());
    }
};

TEST(LostValue, StandsUntilTheProblemBadgeOrTheLogIsOpened) {
    Shown w;
    ASSERT_TRUE(w.error.empty()) << w.error;
    ASSERT_TRUE(w.run_until([&] { return w.quiet(); }));

    // Looked at through the footer's problem badge.
    w.drag_then_rename(0.6);
    const auto badge = std::find_if(w.app->win->buttons.begin(), w.app->win->buttons.end(),
                                    [](const FooterButton& b) { return b.action == FooterAction::NextProblem; });
    ASSERT_NE(badge, w.app->win->buttons.end());
    const Rect b = badge->rect;
    w.app->window_event(Event{Event::CursorMoved{(b.x0 + b.x1) / 2, (b.y0 + b.y1) / 2}});
    w.app->window_event(Event{Event::MouseInput{Button::Left, true}});
    w.app->window_event(Event{Event::MouseInput{Button::Left, false}});
    EXPECT_TRUE(w.run_until([&] { return w.quiet() && !w.lost_stands(); }));

    // Looked at through the log panel.
    {
        std::ofstream(w.dir / ".doc.tmp", std::ios::binary) << doc("monthly");
    }
    fs::rename(w.dir / ".doc.tmp", w.dir / "doc.qrl");
    ASSERT_TRUE(w.run_until([&] { return w.quiet() && w.app->doc->loads() == 3; }));
    w.drag_then_rename(0.3);
    w.app->toggle_log();
    EXPECT_TRUE(w.run_until([&] { return w.quiet() && !w.lost_stands(); }));
}

} // namespace lostvaluetest
} // namespace glimmer::window
