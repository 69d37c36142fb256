// The native window in a real X server of the test's own: a window opens with its title,
// shows the frame it was given (read back by a screenshot), and reports keys, pointer moves
// and the window manager's close request as our events.

#include "platform/window.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "platform/png.h"
#include "tests/window/xserver.h"

// SDL loads the X and GL libraries itself and unloads them when it quits, which leaves the leak
// checker with allocations of modules it can no longer name. Loading them here, never to
// be unloaded, keeps their names, and the X libraries' own process-lifetime caches (and fontconfig's) are
// not this program's leaks.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libpangoft2-1.0.so\nleak:libdbus-1.so\nleak:libX11.so\nleak:libXcursor.so\nleak:libXi.so\nleak:libXext.so\nleak:libXrandr.so\n"
           "leak:libGL.so\nleak:libGLX_mesa.so\nleak:swrast_dri.so\nleak:libglapi.so\n"
           "leak:libxcb\nleak:libXfixes.so\nleak:libXss.so\nleak:libXxf86vm.so\nleak:libXrender.so\n";
}

namespace {
const bool X_LIBRARIES_KEPT = [] {
    for (const char* lib : {"libX11.so.6", "libXext.so.6", "libXcursor.so.1", "libXi.so.6", "libXfixes.so.3",
                            "libXrandr.so.2", "libXss.so.1", "libXxf86vm.so.1", "libXrender.so.1", "libGL.so.1",
                            "libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"})
        dlopen(lib, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
    return true;
}();
} // namespace

namespace glimmer::native {
namespace {

std::vector<uint8_t> test_frame(uint32_t w, uint32_t h) {
    std::vector<uint8_t> px(size_t{w} * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = &px[(size_t{y} * w + x) * 4];
            bool left = x < w / 2;
            p[0] = left ? 220 : 20;
            p[1] = (y < h / 4) ? 200 : 30;
            p[2] = left ? 10 : 240;
            p[3] = 255;
        }
    return px;
}

// Takes events for a while, or until those taken are `enough`, presenting the frame whenever
// one is asked for; answers the events other than redraws.
std::vector<Event> pump(EventLoop& loop, const std::vector<uint8_t>& px, uint32_t w, uint32_t h,
                        std::chrono::milliseconds span,
                        const std::function<bool(const std::vector<Event>&)>& enough = nullptr) {
    std::vector<Event> seen;
    auto until = std::chrono::steady_clock::now() + span;
    while (!(enough && enough(seen))) {
        auto got = loop.next(until);
        EXPECT_TRUE(got.ok()) << got.error().text();
        if (!got.ok() || !*got)
            break;
        const std::optional<Event>& ev = *got;
        if (std::holds_alternative<Event::RedrawRequested>(ev->kind) ||
            std::holds_alternative<Event::Resized>(ev->kind)) {
            auto [dw, dh] = loop.drawable_size();
            (void)dw;
            (void)dh;
            EXPECT_TRUE(loop.present(px, w, h).ok());
        }
        if (!std::holds_alternative<Event::RedrawRequested>(ev->kind))
            seen.push_back(*ev);
    }
    return seen;
}

// The bound of every wait below, each for a condition: on a loaded machine the server and
// the window manager take seconds to map a window or pass on an event.
constexpr std::chrono::milliseconds PATIENCE{40000};

template <typename T> const T* find_event(const std::vector<Event>& evs) {
    for (const Event& e : evs)
        if (auto* k = std::get_if<T>(&e.kind))
            return k;
    return nullptr;
}

TEST(NativeWindow, OpensPresentsAndReportsEventsUnderX) {
    glimmer::testing::XServer x;
    ASSERT_TRUE(x.ok()) << x.error();
    auto loop = EventLoop::create();
    ASSERT_TRUE(loop.ok()) << loop.error().text();
    EventLoop& l = **loop;
    auto opened = l.open_window("glimmer present test", 320, 200);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    EXPECT_EQ(l.drawable_size(), std::make_pair(320u, 200u));
    EXPECT_EQ(l.scale(), 1.0);
    auto px = test_frame(320, 200);
    l.request_redraw();
    l.request_redraw(); // merged into one
    pump(l, px, 320, 200, std::chrono::milliseconds(300));
    auto id = x.window_id("glimmer present test");
    ASSERT_TRUE(id) << "no window with the title";
    pump(l, px, 320, 200, std::chrono::milliseconds(200));

    // The window shows the frame once it is mapped and exposed, which the window manager
    // may do after the first present: the redraw its exposure asks for draws it.
    auto shot = std::filesystem::temp_directory_path() / ("glimmer-shot-" + std::to_string(getpid()) + ".png");
    Result<png::Image> img = Error("no screenshot");
    auto shown = [&] {
        if (x.run("import -window " + *id + " png:" + shot.string()) != 0)
            return false;
        img = png::read_rgba(shot);
        return img.ok() && img->width == 320 && img->height == 200 && img->rgba[0] == 220;
    };
    for (auto until = std::chrono::steady_clock::now() + PATIENCE; !shown() && std::chrono::steady_clock::now() < until;)
        pump(l, px, 320, 200, std::chrono::milliseconds(100));
    std::filesystem::remove(shot);
    ASSERT_TRUE(img.ok()) << img.error().text();
    ASSERT_EQ(img->width, 320u);
    ASSERT_EQ(img->height, 200u);
    auto at = [&](uint32_t px_x, uint32_t px_y) {
        const uint8_t* p = &img->rgba[(size_t{px_y} * img->width + px_x) * 4];
        return std::array<int, 3>{p[0], p[1], p[2]};
    };
    EXPECT_EQ(at(10, 10), (std::array<int, 3>{220, 200, 10}));
    EXPECT_EQ(at(300, 150), (std::array<int, 3>{20, 30, 240}));
    EXPECT_EQ(at(159, 100), (std::array<int, 3>{220, 30, 10}));
    EXPECT_EQ(at(160, 100), (std::array<int, 3>{20, 30, 240}));

    // Keys, pointer moves and the close request arrive as our own events.
    ASSERT_EQ(x.run("xdotool windowactivate --sync " + *id + " >/dev/null 2>&1 || xdotool windowfocus --sync " +
                    *id),
              0);
    ASSERT_EQ(x.run("xdotool mousemove --window " + *id + " 40 30 key a key Escape"), 0);
    auto evs = pump(l, px, 320, 200, PATIENCE, [](const std::vector<Event>& seen) {
        for (const Event& e : seen)
            if (auto* k = std::get_if<Event::KeyInput>(&e.kind); k && !k->pressed && k->key == Key::of(NamedKey::Escape))
                return true;
        return false;
    });
    const auto* moved = find_event<Event::CursorMoved>(evs);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->x, 40);
    EXPECT_EQ(moved->y, 30);
    bool text_a = false, escape = false;
    for (const Event& e : evs)
        if (auto* k = std::get_if<Event::KeyInput>(&e.kind)) {
            text_a |= k->pressed && k->key == Key::of("a");
            escape |= k->pressed && k->key == Key::of(NamedKey::Escape);
        }
    EXPECT_TRUE(text_a);
    EXPECT_TRUE(escape);

    // A wake from another thread ends a wait that the loop is already in, beside the X
    // connection's.
    std::thread waker([sender = l.wake_sender()] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(sender.send(7));
    });
    evs = pump(l, px, 320, 200, PATIENCE,
               [](const std::vector<Event>& seen) { return find_event<Event::Woken>(seen) != nullptr; });
    waker.join();
    const auto* woken = find_event<Event::Woken>(evs);
    ASSERT_TRUE(woken) << "the wake did not end the wait";
    EXPECT_EQ(woken->code, 7u);

    ASSERT_EQ(x.run("wmctrl -c 'glimmer present test'"), 0);
    evs = pump(l, px, 320, 200, PATIENCE, [](const std::vector<Event>& seen) {
        return find_event<Event::CloseRequested>(seen) != nullptr;
    });
    EXPECT_TRUE(find_event<Event::CloseRequested>(evs));
}

} // namespace
} // namespace glimmer::native
