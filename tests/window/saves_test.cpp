// What a real window shows while a save of its document lands, read from the pixels it
// presented: a page that stands in for its new self keeps its own text colours and footer;
// a save that fails whole (it does not parse, or has no `main`) leaves the last picture up,
// marked stale, where a document that never drew shows its dark page; and a held text's
// "… running" mark keeps off the text it stands beside.
//
// The window runs in this process, in an X server of the test's own. Walks are held at a
// gate the test opens (`Seams::before_compute`), so that a frame drawn while the new
// program's results are missing comes at the test's word, not at the machine's speed.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <span>

#include "paint/chrome.h"
#include "paint/frame_target.h"
#include "session/document.h"
#include "session/session.h"
#include "session/writer.h"
#include "tests/session/parts_probe.h"
#include "tests/window/window_on_document.h"
#include "window/app.h"

namespace glimmer::window {
namespace savestest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Holds every walk's computation until opened; opened when the test ends, however it ends,
// so that the window's evaluation thread can stop.
struct Gate {
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        bool open = true;
    };
    std::shared_ptr<State> st = std::make_shared<State>();

    Gate() = default;
    explicit Gate(session::Session& s) { hold(s); }
    // Holds the walks of `s` at this gate.
    void hold(session::Session& s) {
        session::SessionProbe::seams(s).before_compute = [st = st](NodeId) {
            std::unique_lock lock(st->mu);
            st->cv.wait(lock, [&] { return st->open; });
        };
    }
    void set(bool open) {
        std::lock_guard lock(st->mu);
        st->open = open;
        st->cv.notify_all();
    }
    ~Gate() { set(true); }
};

using Rgb8 = std::array<int, 3>;

Rgb8 rgb8(const paint::PaintColor& c) {
    auto b = [](float f) { return int(std::lround(std::clamp(f, 0.0f, 1.0f) * 255.0f)); };
    return {b(c.r), b(c.g), b(c.b)};
}

struct Shown : wintest::WindowOnDocument {
    // `gate`, when given, holds the walks from the first one on.
    explicit Shown(const std::string& text, session::Duration delay = 200ms, Gate* gate = nullptr)
        : WindowOnDocument(text, "glimmer-saves", true, delay, nullptr, false, [gate](session::Document& d) {
              if (gate)
                  gate->hold(d.internals());
          }) {}

    // The frame on screen, as presented.
    struct Frame {
        std::vector<uint8_t> bytes;
        uint32_t width = 0, height = 0;
        Rgb8 at(uint32_t x, uint32_t y) const {
            const uint8_t* p = &bytes[(size_t(y) * width + x) * 4];
            return {p[0], p[1], p[2]};
        }
    };
    Frame on_screen() const {
        std::span<const uint8_t> b = app->target->textures->frame.bytes();
        return {{b.begin(), b.end()}, app->target->textures->width, app->target->textures->height};
    }

    // Saves the text as an editor that saves by rename does.
    void save(const std::string& text) {
        std::ofstream(dir / ".doc.tmp", std::ios::binary) << text;
        fs::rename(dir / ".doc.tmp", dir / "doc.qrl");
    }

    // Runs until the document has been loaded `loads` times, the window has taken in a turn
    // after that load and drawn what it has to show, and `also` holds. (A turn whose picture
    // equals the last one asks for no frame: the one on screen shows it.)
    bool drawn_after(uint64_t loads, const std::function<bool()>& also = [] { return true; }) {
        return run_until([&] { return app->doc->loads() >= loads && !app->win->dirty && also(); });
    }
};

// The darkest channel over the rectangle: how dark the darkest ink there is.
int darkest(const Shown::Frame& f, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
    int least = 255;
    for (uint32_t y = y0; y < y1 && y < f.height; ++y)
        for (uint32_t x = x0; x < x1 && x < f.width; ++x)
            for (int c : f.at(x, y))
                least = std::min(least, c);
    return least;
}

// Whether some pixel of the rectangle is of the error colour's hue: red well above green.
bool reddish(const Shown::Frame& f, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
    for (uint32_t y = y0; y < y1 && y < f.height; ++y)
        for (uint32_t x = x0; x < x1 && x < f.width; ++x) {
            const Rgb8 p = f.at(x, y);
            if (p[0] > p[1] + 60 && p[0] > p[2] + 40)
                return true;
        }
    return false;
}

// The footer's middle row: the document's name at its left, marked stale in the error colour
// while the last picture stands in; the status after it, where a problem shows in that colour.
uint32_t footer_mid(const Shown::Frame& f) { return f.height - 13; }
bool marked_stale(const Shown::Frame& f) { return reddish(f, 8, footer_mid(f) - 6, 50, footer_mid(f) + 6); }
bool problem_shown(const Shown::Frame& f) {
    return reddish(f, 50, footer_mid(f) - 6, f.width / 2, footer_mid(f) + 6);
}

// Whether the frames differ anywhere above the footer.
bool page_differs(const Shown::Frame& a, const Shown::Frame& b) {
    if (a.width != b.width || a.height != b.height)
        return true;
    for (uint32_t y = 0; y + 30 < a.height; ++y)
        for (uint32_t x = 0; x < a.width; ++x)
            if (a.at(x, y) != b.at(x, y))
                return true;
    return false;
}

// Whether some view of the scene is marked running.
bool any_running(const paint::WinScene& s) {
    return std::visit(
        [](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, paint::WinScene::Block>) {
                bool any = v.running;
                for (const auto& row : v.rows)
                    for (const paint::WinScene& cell : row)
                        any = any || any_running(cell);
                return any;
            } else {
                return v.running;
            }
        },
        s.v);
}

const paint::Chrome WHITE = paint::Chrome::derive(paint::Rgb{1.0, 1.0, 1.0}, nullptr);
const paint::Chrome DEFAULT = paint::Chrome::derive(std::nullopt, nullptr);

// A save that gives `main` a new node draws, until the walk lands it, the page that stood
// before: its white ground, and with it the dark text and light footer derived from it.
// Animated or still, each frame between is in the page's own theme.
TEST(Saves, APageStandingInForItsNewSelfKeepsItsTheme) {
    auto doc = [](int save, bool animated) {
        return std::string(animated ? "port t = 0.0\nevery 0.01 { t <- t + 0.01 }\n" : "port t = 0.0\n") +
               "main = block {\n  text(\"save " + std::to_string(save) +
               "\"),\n  canvas2d([0, 1], [0, 1]) { points([0.5 + 0.4 * sin(t)], [0.5]) }\n}: {color: \"#ffffff\", pad: 12}\n";
    };
    for (bool animated : {false, true}) {
        SCOPED_TRACE(animated ? "animated" : "still");
        Shown w(doc(0, animated));
        ASSERT_TRUE(w.error.empty()) << w.error;
        ASSERT_TRUE(w.drawn_after(1, [&] { return w.app->doc->last().settled || animated; }));
        Gate gate(w.session());
        for (int save = 1; save <= 2; ++save) {
            SCOPED_TRACE("save " + std::to_string(save));
            gate.set(false);
            w.save(doc(save, animated));
            ASSERT_TRUE(w.drawn_after(1 + save));
            const Shown::Frame f = w.on_screen();
            const uint32_t foot = f.height - 4;
            EXPECT_EQ(f.at(3, 3), rgb8(WHITE.bg)) << "the page";
            EXPECT_EQ(f.at(3, foot), rgb8(WHITE.fg4)) << "the footer, beside the page it stands under";
            EXPECT_NE(f.at(3, foot), rgb8(DEFAULT.fg4));
            EXPECT_LT(darkest(f, 12, 12, 200, 36), 100) << "the held text, dark on the white page";
            gate.set(true);
            ASSERT_TRUE(w.drawn_after(1 + save, [&] {
                return w.session().exchange().shown_current() && !w.app->win->dirty;
            }));
            const Shown::Frame landed = w.on_screen();
            EXPECT_EQ(landed.at(3, landed.height - 4), rgb8(WHITE.fg4));
            EXPECT_LT(darkest(landed, 12, 12, 200, 36), 100);
        }
    }
}

// A save that does not parse, or declares no `main`, leaves the last picture that drew,
// marked stale in the footer beside its problems, until a save that draws. A document that
// never drew shows the dark page that says why.
TEST(Saves, ASaveThatFailsWholeKeepsTheLastPictureMarkedStale) {
    const std::string whole = "main = block { text(\"whole\") }: {color: \"#ffffff\", pad: 12}\n";
    auto marked = marked_stale;
    {
        Shown w(whole);
        ASSERT_TRUE(w.error.empty()) << w.error;
        ASSERT_TRUE(w.drawn_after(1, [&] { return w.app->doc->last().settled; }));
        const Shown::Frame drawn = w.on_screen();
        ASSERT_EQ(drawn.at(3, 3), rgb8(WHITE.bg));
        ASSERT_FALSE(marked(drawn));
        ASSERT_FALSE(problem_shown(drawn));

        struct Save {
            const char* what;
            const char* text;
            bool draws;
        };
        const Save saves[] = {
            {"the first half of an editor's two writes", "main = block { text(\"who", false},
            {"a save without `main`", "x = 1\n", false},
            {"a save that parses and draws a failing cell", "main = block { text(1 / \"a\") }: {color: \"#000000\"}\n",
             true},
            {"a half save after it", "main = block { text(\"who", false},
            {"the save that draws takes the mark away", whole.c_str(), true},
        };
        uint64_t loads = 1;
        for (const Save& save : saves) {
            SCOPED_TRACE(save.what);
            w.save(save.text);
            ASSERT_TRUE(w.drawn_after(++loads, [&] { return !save.draws || w.app->doc->last().settled; }));
            const Shown::Frame f = w.on_screen();
            if (save.draws) {
                // Its own page, unmarked.
                EXPECT_EQ(f.at(3, 3), std::string(save.text) == whole ? rgb8(WHITE.bg) : (Rgb8{0, 0, 0}));
                EXPECT_FALSE(marked(f));
                continue;
            }
            // The picture of the last save that drew, its text and all, marked, with the problem.
            const bool after_black = std::string(save.what) == "a half save after it";
            EXPECT_EQ(f.at(3, 3), after_black ? (Rgb8{0, 0, 0}) : rgb8(WHITE.bg)) << "the last picture stands";
            if (!after_black) {
                EXPECT_LT(darkest(f, 12, 12, 200, 36), 100) << "its text too";
            }
            EXPECT_TRUE(marked(f)) << "marked stale";
            EXPECT_TRUE(problem_shown(f)) << "the problem in the footer";
            EXPECT_TRUE(w.app->win->footer.status_is_problem) << w.app->win->footer.status;
        }
    }

    // A document that never drew: the dark page, a half save and all.
    Shown never("x = 1\n");
    ASSERT_TRUE(never.error.empty()) << never.error;
    ASSERT_TRUE(never.drawn_after(1));
    EXPECT_EQ(never.on_screen().at(3, 3), rgb8(DEFAULT.bg));
    never.save("main = block { text(\"who");
    ASSERT_TRUE(never.drawn_after(2));
    EXPECT_EQ(never.on_screen().at(3, 3), rgb8(DEFAULT.bg));
    EXPECT_FALSE(marked(never.on_screen()));
}

// A save with a line that does not parse elsewhere draws what parsed, its problem standing.
// Only a save that cannot draw `main` at all (no `main`, or `main` itself refused) keeps the
// last picture; the controls of that picture then commit nothing, since it could not show
// what they wrote: a drag begun before it keeps the value it had.
TEST(Saves, APartialSaveDrawsWhatParsedAndAStalePictureCommitsNothing) {
    auto doc = [](const char* page, const char* more) {
        return std::string("port k = 5.0\nmain = block {\n  text(\"k\"),\n  canvas1d([0, 10]) { marks([k]) } with "
                           "scrub(k, \"x\")\n}: {color: \"") +
               page + "\", pad: 12, gap: 8}\n" + more;
    };
    Shown w(doc("#ffffff", ""));
    ASSERT_TRUE(w.error.empty()) << w.error;
    ASSERT_TRUE(w.drawn_after(1, [&] { return w.quiet(); }));
    ASSERT_EQ(w.on_screen().at(3, 3), rgb8(WHITE.bg));

    // A new colour and a broken last line: the new colour, the problem, no stale mark.
    w.save(doc("#000000", "x = (1 +\n"));
    ASSERT_TRUE(w.drawn_after(2, [&] { return w.quiet() && !w.session().problems().empty(); }));
    const Shown::Frame partial = w.on_screen();
    EXPECT_EQ(partial.at(3, 3), (Rgb8{0, 0, 0})) << "the colour the save gives";
    EXPECT_FALSE(marked_stale(partial));
    EXPECT_TRUE(problem_shown(partial));

    // Its scrub works: a press writes 3.
    auto scrub_at = [&](double fraction) -> std::optional<std::pair<double, double>> {
        for (const CtrlRect& c : w.app->win->ctrls)
            if (c.control.kind == ControlKind::Scrub)
                return std::make_pair(c.rect.x0 + fraction * (c.rect.x1 - c.rect.x0), (c.rect.y0 + c.rect.y1) / 2);
        return std::nullopt;
    };
    const auto press_at = scrub_at(0.3);
    ASSERT_TRUE(press_at);
    const auto drag_to = scrub_at(0.8);
    w.app->window_event(native::Event{native::Event::CursorMoved{press_at->first, press_at->second}});
    w.app->window_event(native::Event{native::Event::MouseInput{native::Button::Left, true}});
    ASSERT_TRUE(w.run_until([&] { return w.quiet() && w.app->doc->port("k") == Value::real(3.0); }));

    // A save whose `main` is cut off halfway, the drag still held: the last picture stays,
    // marked, and the drag that goes on writes nothing.
    w.save("port k = 5.0\nmain = block {\n  text(\"k");
    ASSERT_TRUE(w.drawn_after(3, [&] { return w.quiet(); }));
    const Shown::Frame stale = w.on_screen();
    EXPECT_TRUE(marked_stale(stale));
    EXPECT_EQ(stale.at(3, 3), (Rgb8{0, 0, 0})) << "the last picture stands";
    for (double f = 0.4; f <= 0.85; f += 0.15) {
        const auto to = scrub_at(f).value_or(*drag_to);
        w.app->window_event(native::Event{native::Event::CursorMoved{to.first, to.second}});
        ASSERT_TRUE(w.run_until([&] { return w.quiet(); }));
    }
    w.app->window_event(native::Event{native::Event::MouseInput{native::Button::Left, false}});
    ASSERT_TRUE(w.run_until([&] { return w.quiet(); }));
    EXPECT_EQ(w.app->doc->port("k"), Value::real(3.0)) << "a value the stale picture cannot show";
    EXPECT_FALSE(page_differs(w.on_screen(), stale)) << "the knob stays where the picture shows it";
    const auto pending = w.session().writer().pending();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending.begin()->second.value, Value::real(3.0));
}

// A save that cannot draw `main` lands while the first walk still runs, its views marked
// running: once nothing runs, the picture that stays says nothing of running.
TEST(Saves, AStalePictureSaysNothingRunsOnceNothingDoes) {
    Gate gate;
    gate.set(false);
    Shown w("words = \"slow \" + fmt(1)\nmain = block { text(words) }: {color: \"#ffffff\", pad: 12}\n", 0ms,
            &gate);
    // Opened before the window closes, however the test ends, so that its walk can end.
    struct Opens {
        Gate& gate;
        ~Opens() { gate.set(true); }
    } opens{gate};
    ASSERT_TRUE(w.error.empty()) << w.error;
    ASSERT_TRUE(w.drawn_after(1, [&] { return any_running(w.app->win->picture->scene); }));
    const Shown::Frame first = w.on_screen();

    w.save("main = block { text(\"slo");
    ASSERT_TRUE(w.drawn_after(2));
    gate.set(true);
    ASSERT_TRUE(w.drawn_after(2, [&] { return w.quiet(); }));
    const Shown::Frame f = w.on_screen();
    EXPECT_TRUE(marked_stale(f));
    EXPECT_EQ(f.at(3, 3), first.at(3, 3)) << "the last picture stands";
    // The text's placeholder stays, its running mark goes.
    EXPECT_TRUE(page_differs(f, first)) << "the running mark stays";
    bool only_first_ink = true;
    for (uint32_t y = 0; y + 30 < f.height; ++y)
        for (uint32_t x = 0; x < f.width; ++x)
            only_first_ink = only_first_ink && (f.at(x, y) == f.at(3, 3) || f.at(x, y) == first.at(x, y));
    EXPECT_TRUE(only_first_ink) << "something new drawn on the page";
}

// A held text marked running: the mark's ink lies clear of each line of the text's, a short
// text and one that wraps alike.
TEST(Saves, TheRunningMarkKeepsOffTheHeldText) {
    // A write of `k` leaves the text as it was: the frame held differs by the mark alone.
    auto doc = [](const std::string& words) {
        return "port k = 0\nshown = \"" + words + " \" + fmt(k * 0)\nmain = block { text(shown) }: {pad: 12}\n";
    };
    struct Box {
        uint32_t x0 = UINT32_MAX, y0 = UINT32_MAX, x1 = 0, y1 = 0;
        void add(uint32_t x, uint32_t y) {
            x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x + 1), y1 = std::max(y1, y + 1);
        }
        bool empty() const { return x1 == 0; }
        bool meets(const Box& o) const { return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1; }
    };
    for (const std::string words : {"held", "a held text long enough to fill its line in this window and wrap "
                                            "onto another line below it, and on"}) {
        SCOPED_TRACE(words);
        // Marked as soon as it is held.
        Shown w(doc(words), 0ms);
        ASSERT_TRUE(w.error.empty()) << w.error;
        ASSERT_TRUE(w.drawn_after(1, [&] { return w.app->doc->last().settled; }));
        const Shown::Frame still = w.on_screen();
        Gate gate(w.session());
        gate.set(false);
        session::Ask write = session::Ask::value(Value::integer(1));
        write.passing = true;
        w.app->write_queue.push_back({"k", std::move(write)});
        auto running = [&] {
            const auto* b = std::get_if<paint::WinScene::Block>(&w.app->win->picture->scene.v);
            const auto* t = b && !b->rows.empty() ? std::get_if<paint::WinScene::Text>(&b->rows[0][0].v) : nullptr;
            return t && t->running && !t->text.empty();
        };
        ASSERT_TRUE(w.drawn_after(1, running));
        const Shown::Frame held = w.on_screen();
        ASSERT_EQ(held.bytes.size(), still.bytes.size());

        // Above the footer: the text's ink in the still frame, line by line (runs of rows
        // with ink), and the mark's, all the held frame changed.
        const Rgb8 page = still.at(3, 3);
        const uint32_t area = still.height - 30;
        std::vector<Box> lines;
        Box mark;
        bool in_line = false;
        for (uint32_t y = 0; y < area; ++y) {
            bool ink = false;
            for (uint32_t x = 0; x < still.width; ++x) {
                if (!(still.at(x, y) == page)) {
                    if (!in_line)
                        lines.emplace_back();
                    in_line = ink = true;
                    lines.back().add(x, y);
                }
                if (!(held.at(x, y) == still.at(x, y)))
                    mark.add(x, y);
            }
            in_line = ink;
        }
        ASSERT_FALSE(mark.empty()) << "no running mark drawn";
        ASSERT_FALSE(lines.empty());
        EXPECT_GE(lines.size(), words.size() > 10 ? 2u : 1u);
        for (const Box& line : lines)
            EXPECT_FALSE(mark.meets(line)) << "mark [" << mark.x0 << ", " << mark.y0 << ", " << mark.x1 << ", "
                                           << mark.y1 << ") over a line at [" << line.x0 << ", " << line.y0
                                           << ", " << line.x1 << ", " << line.y1 << ")";
    }
}

} // namespace savestest
} // namespace glimmer::window
