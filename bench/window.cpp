// The window's latencies and its idle cost, in a private X server (Xvfb, started here):
//   - from a rename of the document on disk to the presented frame that shows the new text,
//     for a derived 100,000-point line;
//   - from a pointer move on a scrub to the presented frame that shows the new value, on a
//     document whose derived 10,000-point line reads the scrubbed port (200 moves);
//   - the process's CPU time over 5 s of an open window with nothing to do;
//   - redraws per second of an animated 10,000-point line written as a comprehension, its
//     agent at 30 Hz, and of a dashboard of four such plots (goal: the agent's rate), with
//     the longest gap between two new frames (goal: under 100 ms);
//   - from a move on a scrub band to the frame that shows the band's knob moved, with a
//     text above it showing `sum` of a 2000 x 2000 field that reads the scrubbed port
//     (goal: under one frame, 16 ms, while the heavy view is still computed);
//   - the idle cost on documents of 10,000 to 1,000,000 bindings that `load` a data file, so
//     the loop wakes every 100 ms to poll it: the CPU time of one such wake, of the process
//     (`ms_per_wake`) and of the loop's thread alone (`loop_ms_per_wake`), and of the whole,
//     beside the CPU time of a bare 100 ms `poll` wake: in a process of one thread that does
//     nothing else (`floor_ms_per_wake`), what the machine charges for any wake at all, the
//     same with one `stat` of the polled table (`floor_stat_ms_per_wake`), the least a wake
//     that polls its stamp can cost, and the bare wake in this process (`bare_ms_per_wake`),
//     which on the test machine runs above the floor once the process holds the
//     million-binding document, though that wake does no work;
//   - the start: from the event loop's creation (the X server already up) to the first
//     presented frame of a small document, measured by the first window this process opens,
//     so fontconfig and the text engine start cold as in a program just started (goal:
//     within 0.3 s);
//   - a nav drag over a 1,000,000-point line: from each pointer move to the presented frame
//     that shows the panned line (120 moves), as frames per second (goal: 60 or more);
//   - the same drag over a million-point line beside a canvas of a million-point scatter
//     that the drag leaves alone, at 1200 x 900 (goal: 30 frames per second or more);
//   - a document of 100,000 bindings with a scrub, after a few edits: from a scrub move to
//     the frame that shows it (goal: 16 ms), and from a rename of the document with one
//     binding changed to the frame that shows the load (goal: 100 ms); 1,000 bindings beside,
//     and 340,000 and 1,000,000 (goals: 100 ms and 400 ms, the first edit after opening no
//     dearer than the next, `first_ms`; the resident set after the edits, `rss_mb`, and
//     after a rest of a few seconds, `rested_rss_mb`);
//   - documents of 100,000, 340,000 and 1,000,000 bindings with a scrub, saved with one
//     binding changed: from a scrub move 30 ms after the save to the frame that shows the
//     new value, while the reload goes on beside the loop (goal: 50 ms at every size).
//   - a binding of about 0.3 s shown as text above a text naming the save and a band that
//     reads neither, saved with both changed: from the save to the frame whose pixels show
//     the named save (goal: 60 ms), and the frames meanwhile that lose the band (goal: none);
//   - a document of 1,000,000 bindings saved with one changed a second after its first
//     frame, while its first walk runs: from the save to the frame that shows it (goal:
//     1.2 s).
// Goals: both latencies under 16 ms, idle under 1% of one core, and an idle wake on the
// million-binding document under 0.1 ms. Latencies are wall time from
// the cause to the end of the present; the counters give the median and the worst. A present
// is one copy of the frame into the X server's shared image, with no wait for a refresh: no
// part of a latency is a vertical sync.
//
// The window runs in this process: the benchmark watches the loop through `WinApp::watch` (its
// `after_frame` and `after_turn`), and injects the pointer moves as the window's events.
#include "bench/main.h"
#include "bench/process.h"
#include "bench/tenths_doc.h"

#include <poll.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "base/heap.h"
#include "eval/evaluator.h"
#include "session/exchange.h"
#include "session/loader.h"
#include "session/session.h"
#include "paint/frame_target.h"
#include "tests/session/parts_probe.h"
#include "tests/window/open_window.h"
#include "tests/window/xserver.h"
#include "window/app.h"

namespace {

namespace fs = std::filesystem;
using namespace glimmer;
using clock_type = std::chrono::steady_clock;

// The line plot that a rename or a scrub changes: n points of a sine of frequency `a`.
std::string line_doc(int n, double a, bool scrub) {
    std::string out = "port a = " + std::to_string(a) + "\nn = " + std::to_string(n) +
                      "\nxs = for i in 0..n { i / n }\nys = sin(a * 6.2832 * xs)\n";
    out += "main = block {\n  canvas2d([0, 1], [-1, 1]) { line(xs, ys) }";
    if (scrub)
        out += ",\n  canvas1d([0, 10]) { } with scrub(a, \"x\")";
    out += "\n}: {pad: 12, gap: 8}\n";
    return out;
}

void put(const fs::path& p, const std::string& text) {
    fs::path tmp = p.parent_path() / ".edit.tmp";
    std::ofstream(tmp, std::ios::binary) << text;
    fs::rename(tmp, p);
}

// A document in its own folder, a window on it in a private X server.
struct Open {
    glimmer::testing::XServer x{glimmer::testing::XServer::Options{false}};
    fs::path dir;
    std::unique_ptr<native::EventLoop> loop;
    std::unique_ptr<window::WinApp> app;
    std::string error;
    // From the event loop's creation to the first presented frame.
    clock_type::time_point started, first_frame;

    // `beside`, when given, is copied into the document's folder first; `aside`: reloads run
    // beside the loop, as in the window program (else in the loop's turn). `switches`, when
    // given, sets the session's switches before its first turn. `whole`: the window is opened
    // once everything is computed and drawn (else at its first frame).
    explicit Open(const std::string& text, const fs::path& beside = {}, bool aside = true,
                  const std::function<void(session::Switches&)>& switches = {}, bool whole = true) {
        std::random_device rd;
        dir = fs::temp_directory_path() / ("glimmer-bench-win-" + std::to_string(rd()));
        fs::create_directories(dir);
        if (!beside.empty())
            fs::copy_file(beside, dir / beside.filename());
        put(dir / "doc.qrl", text);
        if (!x.ok()) {
            error = x.error();
            return;
        }
        started = clock_type::now();
        // Reloads run beside the loop, as in the window program.
        session::Options options;
        options.load_aside = aside;
        auto opened = window::wintest::open_window(dir / "doc.qrl", options, [&](session::Document& d) {
            if (switches)
                switches(session::SessionProbe::switches(d.internals()));
        });
        if (!opened.ok()) {
            error = opened.error().text();
            return;
        }
        loop = std::move(opened->loop);
        app = std::move(opened->app);
        if (whole)
            settle();
        else
            settle([] { return true; }, true);
        first_frame = *first;
    }
    ~Open() {
        app.reset();
        loop.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    std::optional<clock_type::time_point> first; // the first frame this window presented
    uint64_t frames = 0;                         // frames presented while settling

    // Nothing is left to compute, ask or draw for what the window shows.
    bool settled() const {
        return app->doc->last().settled && app->write_queue.empty() && app->nav_queue.empty() && !app->win->dirty;
    }

    // Runs the loop until a turn ends with nothing left to compute or draw, after at least
    // one frame; answers when the last frame was presented: the one that shows the result.
    // `first_frame_only`: until the first frame, settled or not.
    clock_type::time_point settle(const std::function<bool()>& also = [] { return true; },
                                  bool first_frame_only = false) {
        std::optional<clock_type::time_point> last;
        app->watch.after_frame = [&](window::WinApp&) {
            ++frames;
            last = clock_type::now();
            if (!first)
                first = last;
        };
        app->watch.after_turn = [&](window::WinApp& a) {
            if (last && (first_frame_only || (settled() && also())))
                a.closing = true;
        };
        app->closing = false;
        (void)app->run_loop();
        app->watch.after_frame = nullptr;
        app->watch.after_turn = nullptr;
        return *last;
    }
};

void report(benchmark::State& state, std::vector<double> ms) {
    if (ms.empty())
        return;
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["worst_ms"] = ms.back();
}

// Registered first, so that its window is the first this process opens.
// The scrub the window shows (the last drawn, should there be more), or null.
const paint::CtrlRect* scrub_on_screen(const Open& w) {
    const paint::CtrlRect* scrub = nullptr;
    for (const auto& c : w.app->win->ctrls)
        if (c.control.kind == ControlKind::Scrub)
            scrub = &c;
    return scrub;
}

void BM_StartToFirstFrame(benchmark::State& state) {
    for (auto _ : state) {
        Open w(line_doc(1000, 1.0, true));
        if (!w.error.empty()) {
            state.SkipWithError(w.error.c_str());
            return;
        }
        double d = std::chrono::duration<double>(w.first_frame - w.started).count();
        state.SetIterationTime(d);
        state.counters["first_frame_ms"] = d * 1e3;
    }
}
BENCHMARK(BM_StartToFirstFrame)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RenameToFrame(benchmark::State& state) {
    Open w(line_doc(100000, 1.0, false));
    if (!w.error.empty()) {
        state.SkipWithError(w.error.c_str());
        return;
    }
    std::vector<double> ms;
    int k = 0;
    for (auto _ : state) {
        ++k;
        fs::path tmp = w.dir / ".edit.tmp";
        std::ofstream(tmp, std::ios::binary) << line_doc(100000, 1.0 + 0.01 * k, false);
        uint64_t loads = w.app->doc->loads();
        auto t0 = clock_type::now();
        fs::rename(tmp, w.dir / "doc.qrl");
        auto t1 = w.settle([&] { return w.app->doc->loads() > loads; });
        double d = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(d);
        ms.push_back(d * 1e3);
    }
    report(state, ms);
}
BENCHMARK(BM_RenameToFrame)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_ScrubMoveToFrame(benchmark::State& state) {
    Open w(line_doc(10000, 1.0, true));
    if (!w.error.empty()) {
        state.SkipWithError(w.error.c_str());
        return;
    }
    const paint::CtrlRect* scrub = scrub_on_screen(w);
    if (!scrub) {
        state.SkipWithError("no scrub on screen");
        return;
    }
    const paint::Rect r = scrub->rect;
    const double y = (r.y0 + r.y1) / 2;
    using native::Event;
    w.app->window_event(Event{Event::CursorMoved{r.x0 + 2, y}});
    w.app->window_event(Event{Event::MouseInput{native::Button::Left, true}});
    w.settle();
    std::vector<double> ms;
    int i = 0;
    for (auto _ : state) {
        ++i;
        // A new value at every move, spread over the band.
        double x = r.x0 + (0.05 + 0.9 * ((i * 37) % 100) / 100.0) * (r.x1 - r.x0);
        const Value before = *w.app->doc->port("a");
        auto t0 = clock_type::now();
        w.app->window_event(Event{Event::CursorMoved{x, y}});
        auto t1 = w.settle([&] { return !(*w.app->doc->port("a") == before); });
        double d = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(d);
        ms.push_back(d * 1e3);
    }
    w.app->window_event(Event{Event::MouseInput{native::Button::Left, false}});
    report(state, ms);
}
BENCHMARK(BM_ScrubMoveToFrame)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

double resident_mb();

// The guide's heat map (bench/render_heat_guide.qrl) at m + 1 sites a side, its plane given
// frame ports and nav controls on both axes so that the wheel zooms it.
std::string heat_guide_nav_doc(int m) {
    std::ifstream in(std::string(GLIMMER_BENCH_DIR) + "/render_heat_guide.qrl");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t side = text.find("m = 4000\n");
    if (side == std::string::npos)
        return {};
    text.replace(side, 8, "m = " + std::to_string(m));
    const std::string plane =
        "canvas2d(frame([-m / 10, m * 1.0125], \"linear\"), frame([-m * 0.0875, m * 1.0125], \"linear\")) "
        "{ lower, upper, xnames, ynames }";
    const size_t at = text.find(plane);
    if (at == std::string::npos)
        return {};
    text.replace(at, plane.size(),
                 "canvas2d(xv, yv) { lower, upper, xnames, ynames } with nav(xv, \"x\") with nav(yv, \"y\")");
    return "port xv = [" + std::to_string(-m / 10.0) + ", " + std::to_string(m * 1.0125) + "]\nport yv = [" +
           std::to_string(-m * 0.0875) + ", " + std::to_string(m * 1.0125) + "]\n" + text;
}

// The first frame of that heat map, then wheel steps over it, each in by one notch about a
// point of the plot: from the wheel event to the presented frame that shows the zoomed
// frames. The peer is a matplotlib redraw after the same zoom of imshow's axes
// (render_large_matplotlib.py zoom), printed beside.
void BM_HeatMapWheelZoom(benchmark::State& state) {
    const std::string text = heat_guide_nav_doc(static_cast<int>(state.range(0)));
    if (text.empty()) {
        state.SkipWithError("the guide heat map's plane was not found");
        return;
    }
    Open w(text);
    if (!w.error.empty()) {
        state.SkipWithError(w.error.c_str());
        return;
    }
    state.counters["first_frame_ms"] = std::chrono::duration<double>(w.first_frame - w.started).count() * 1e3;
    const paint::CtrlRect* nav = nullptr;
    for (const auto& c : w.app->win->ctrls)
        if (c.control.kind == ControlKind::Nav)
            nav = &c;
    if (!nav) {
        state.SkipWithError("no nav on screen");
        return;
    }
    const paint::Rect r = nav->rect;
    using native::Event;
    // A move alone draws nothing new: no settling after it, which waits for a frame.
    w.app->window_event(Event{Event::CursorMoved{r.x0 + 0.4 * (r.x1 - r.x0), r.y0 + 0.4 * (r.y1 - r.y0)}});
    std::vector<double> ms;
    const uint64_t frames_before = w.frames;
    for (auto _ : state) {
        const Value before = *w.app->doc->port("xv");
        auto t0 = clock_type::now();
        w.app->window_event(Event{Event::Wheel{0.0, 1.0}});
        auto t1 = w.settle([&] { return !(*w.app->doc->port("xv") == before); });
        double d = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(d);
        ms.push_back(d * 1e3);
    }
    report(state, ms);
    state.counters["frames_per_step"] = double(w.frames - frames_before) / double(ms.size());
    state.counters["rss_mb"] = resident_mb();
    const std::string script = std::string(GLIMMER_BENCH_DIR) + "/render_large_matplotlib.py";
    const std::string peer = glimmer::bench::command_output("/usr/bin/python3 " + script + " zoom /dev/null " +
                                                            std::to_string(state.range(0)));
    state.counters["matplotlib_redraw_ms"] = glimmer::bench::json_number(peer, "ms");
}
BENCHMARK(BM_HeatMapWheelZoom)
    ->Arg(400)
    ->Arg(4000)
    ->UseManualTime()
    ->Iterations(12)
    ->Unit(benchmark::kMillisecond);

// A million-point line with nav controls on both axes.
std::string nav_doc() {
    return "port xv = [0.0, 1.0]\nport yv = [-1.1, 1.1]\nn = 1000000\n"
           "xs = for i in 0..n { i / 1000000.0 }\nys = sin(40 * xs) * cos(3 * xs)\n"
           "main = canvas2d(xv, yv) { line(xs, ys) } with nav(xv, \"x\") with nav(yv, \"y\")\n";
}

void BM_NavDragFrames(benchmark::State& state) {
    Open w(nav_doc());
    if (!w.error.empty()) {
        state.SkipWithError(w.error.c_str());
        return;
    }
    const paint::CtrlRect* nav = nullptr;
    for (const auto& c : w.app->win->ctrls)
        if (c.control.kind == ControlKind::Nav)
            nav = &c;
    if (!nav) {
        state.SkipWithError("no nav on screen");
        return;
    }
    const paint::Rect r = nav->rect;
    const double x0 = (r.x0 + r.x1) / 2, y = (r.y0 + r.y1) / 2;
    using native::Event;
    w.app->window_event(Event{Event::CursorMoved{x0, y}});
    w.app->window_event(Event{Event::MouseInput{native::Button::Left, true}});
    // The press alone changes nothing to draw: a first move makes the frame settling waits for.
    w.app->window_event(Event{Event::CursorMoved{x0 + 1, y}});
    w.settle();
    std::vector<double> ms;
    int i = 0;
    for (auto _ : state) {
        ++i;
        // Back and forth across a tenth of the plot: every move pans the line anew.
        double x = x0 + (r.x1 - r.x0) * 0.1 * std::sin(i * 0.3);
        auto t0 = clock_type::now();
        w.app->window_event(Event{Event::CursorMoved{x, y}});
        auto t1 = w.settle();
        double d = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(d);
        ms.push_back(d * 1e3);
    }
    w.app->window_event(Event{Event::MouseInput{native::Button::Left, false}});
    report(state, ms);
    std::sort(ms.begin(), ms.end());
    state.counters["frames_per_s"] = 1e3 / ms[ms.size() / 2];
}
BENCHMARK(BM_NavDragFrames)->UseManualTime()->Iterations(120)->Unit(benchmark::kMillisecond);

// A million-point line with a nav control on its x axis, beside a million-point scatter.
std::string nav_beside_scatter_doc() {
    return "port xv = [0.0, 1.0]\nn = 1000000\n"
           "xs = for i in 0..n { i / 1000000.0 }\nys = sin(40 * xs) * cos(3 * xs)\n"
           "px = for i in 0..n { 0.5 + 0.5 * sin(i * 12.9898) }\npy = for i in 0..n { 0.5 + 0.5 * cos(i * 78.233) }\n"
           "main = block {\n  canvas2d([0, 1], [0, 1]) { points(px, py): {size: 2} },\n"
           "  canvas2d(xv, [-1.1, 1.1]) { line(xs, ys) } with nav(xv, \"x\")\n}: {pad: 12, gap: 8}\n";
}

// Resizes the window to width x height (as the window manager would report it) and draws.
bool resize_to(Open& w, uint32_t width, uint32_t height) {
    w.app->window_event(native::Event{native::Event::Resized{width, height}});
    w.settle();
    return w.app->win->width == width && w.app->win->height == height;
}

void BM_NavDragBesideScatter(benchmark::State& state) {
    Open w(nav_beside_scatter_doc());
    if (!w.error.empty()) {
        state.SkipWithError(w.error.c_str());
        return;
    }
    if (!resize_to(w, 1200, 900)) {
        state.SkipWithError("the window did not take 1200 x 900");
        return;
    }
    const paint::CtrlRect* nav = nullptr;
    for (const auto& c : w.app->win->ctrls)
        if (c.control.kind == ControlKind::Nav)
            nav = &c;
    if (!nav) {
        state.SkipWithError("no nav on screen");
        return;
    }
    const paint::Rect r = nav->rect;
    const double x0 = (r.x0 + r.x1) / 2, y = (r.y0 + r.y1) / 2;
    using native::Event;
    w.app->window_event(Event{Event::CursorMoved{x0, y}});
    w.app->window_event(Event{Event::MouseInput{native::Button::Left, true}});
    w.app->window_event(Event{Event::CursorMoved{x0 + 1, y}});
    w.settle();
    std::vector<double> ms;
    int i = 0;
    for (auto _ : state) {
        ++i;
        double x = x0 + (r.x1 - r.x0) * 0.1 * std::sin(i * 0.3);
        auto t0 = clock_type::now();
        w.app->window_event(Event{Event::CursorMoved{x, y}});
        auto t1 = w.settle();
        double d = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(d);
        ms.push_back(d * 1e3);
    }
    w.app->window_event(Event{Event::MouseInput{native::Button::Left, false}});
    report(state, ms);
    std::sort(ms.begin(), ms.end());
    state.counters["frames_per_s"] = 1e3 / ms[ms.size() / 2];
}
BENCHMARK(BM_NavDragBesideScatter)->UseManualTime()->Iterations(60)->Unit(benchmark::kMillisecond);

double resident_mb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// n bindings (every tenth reading the one before it, one of them `edited`) beside a
// 10,000-point line that a scrub drives; each edit also moves the line, so that it shows.
// The text is made in a block mapped on its own, which goes back to the system when it is
// freed: the resident set measured is the window's, with no copy of the benchmark's text
// left in its heap.
std::string scrubbed_large_doc(int n, int edited) {
    std::string t = line_doc(10000, 1.0 + 0.01 * edited, true);
    t.reserve(std::max(t.size() + std::size_t(n) * 24, heap::MAPPED_ON_ITS_OWN));
    bench::append_tenths(t, std::size_t(n), edited);
    return t;
}

// Renames of the document with one binding and the line changed: each to the frame that
// shows the load.
std::vector<double> edits_to_frame(Open& w, int n, int& edited, int count) {
    std::vector<double> ms;
    for (int e = 0; e < count; ++e) {
        fs::path tmp = w.dir / ".edit.tmp";
        std::ofstream(tmp, std::ios::binary) << scrubbed_large_doc(n, ++edited);
        uint64_t loads = w.app->doc->loads();
        auto t0 = clock_type::now();
        fs::rename(tmp, w.dir / "doc.qrl");
        auto t1 = w.settle([&] { return w.app->doc->loads() > loads; });
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return ms;
}

void BM_LargeDocEditToFrame(benchmark::State& state) {
    const int n = int(state.range(0));
    int edited = 0;
    Open w(scrubbed_large_doc(n, edited));
    if (!w.error.empty()) {
        state.SkipWithError(w.error.c_str());
        return;
    }
    std::vector<double> ms;
    for (auto _ : state) {
        double d = edits_to_frame(w, n, edited, 1).front();
        state.SetIterationTime(d / 1e3);
        ms.push_back(d);
    }
    report(state, ms);
    // The first edit after opening, and the process's resident set after the edits; then
    // once the window has had nothing to do for a moment (`rested_rss_mb`), when the heap its
    // first walk left free has gone back to the system.
    state.counters["first_ms"] = ms.front();
    state.counters["rss_mb"] = resident_mb();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    state.counters["rested_rss_mb"] = resident_mb();
}
BENCHMARK(BM_LargeDocEditToFrame)
    ->Arg(1000)
    ->Arg(100000)
    ->Arg(340000)
    ->Arg(1000000)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

void BM_LargeDocScrubAfterEdits(benchmark::State& state) {
    const int n = int(state.range(0));
    int edited = 0;
    Open w(scrubbed_large_doc(n, edited));
    if (!w.error.empty()) {
        state.SkipWithError(w.error.c_str());
        return;
    }
    (void)edits_to_frame(w, n, edited, 5);
    const paint::CtrlRect* scrub = scrub_on_screen(w);
    if (!scrub) {
        state.SkipWithError("no scrub on screen");
        return;
    }
    const paint::Rect r = scrub->rect;
    const double y = (r.y0 + r.y1) / 2;
    using native::Event;
    w.app->window_event(Event{Event::CursorMoved{r.x0 + 2, y}});
    w.app->window_event(Event{Event::MouseInput{native::Button::Left, true}});
    w.settle();
    std::vector<double> ms;
    int i = 0;
    for (auto _ : state) {
        ++i;
        double x = r.x0 + (0.05 + 0.9 * ((i * 37) % 100) / 100.0) * (r.x1 - r.x0);
        const Value before = *w.app->doc->port("a");
        auto t0 = clock_type::now();
        w.app->window_event(Event{Event::CursorMoved{x, y}});
        auto t1 = w.settle([&] { return !(*w.app->doc->port("a") == before); });
        double d = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(d);
        ms.push_back(d * 1e3);
    }
    w.app->window_event(Event{Event::MouseInput{native::Button::Left, false}});
    report(state, ms);
}
BENCHMARK(BM_LargeDocScrubAfterEdits)->Arg(1000)->Arg(100000)->UseManualTime()->Iterations(60)->Unit(benchmark::kMillisecond);

// Runs the loop until `done` holds after a turn; a wake every 2 ms lets the loop look again
// while nothing else happens. `longest`, when given, keeps the longest time between the ends
// of two turns: how long the window answered nothing.
void run_until(Open& w, const std::function<bool()>& done, double* longest = nullptr) {
    native::WakeSender sender = w.loop->wake_sender();
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            (void)sender.send(1);
        }
    });
    auto last = clock_type::now();
    w.app->watch.after_turn = [&](window::WinApp& a) {
        const auto now = clock_type::now();
        if (longest)
            *longest = std::max(*longest, std::chrono::duration<double, std::milli>(now - last).count());
        last = now;
        if (done())
            a.closing = true;
    };
    w.app->closing = false;
    (void)w.app->run_loop();
    w.app->watch.after_turn = nullptr;
    stop = true;
    ticker.join();
}

// A document of n bindings with a scrub: the document is saved with one binding changed, and
// 30 ms later the scrub is moved; from the move to the first presented frame that shows the
// new value with nothing held. The reload of the save goes on beside the loop; the counter
// `during_reload` is the share of those frames presented before the reload was installed, and
// `longest_turn_ms` the longest the loop answered nothing from the save to the new program's
// frame (the turn that installs it included). The second argument 0 runs the reload in the
// loop's turn instead, as the window did before: the peer of the same run.
void BM_ScrubDuringReload(benchmark::State& state) {
    const int n = int(state.range(0));
    int edited = 0;
    Open w(scrubbed_large_doc(n, edited), {}, state.range(1) != 0);
    if (!w.error.empty()) {
        state.SkipWithError(w.error.c_str());
        return;
    }
    (void)edits_to_frame(w, n, edited, 1);
    const paint::CtrlRect* scrub = scrub_on_screen(w);
    if (!scrub) {
        state.SkipWithError("no scrub on screen");
        return;
    }
    const paint::Rect r = scrub->rect;
    const double y = (r.y0 + r.y1) / 2;
    using native::Event;
    w.app->window_event(Event{Event::CursorMoved{r.x0 + 2, y}});
    w.app->window_event(Event{Event::MouseInput{native::Button::Left, true}});
    w.settle();
    session::Session& s = w.app->doc->internals();
    std::vector<double> ms;
    double longest = 0;
    int during = 0, i = 0;
    for (auto _ : state) {
        ++i;
        fs::path tmp = w.dir / ".edit.tmp";
        std::ofstream(tmp, std::ios::binary) << scrubbed_large_doc(n, ++edited);
        const uint64_t loads = w.app->doc->loads();
        const auto saved = clock_type::now();
        fs::rename(tmp, w.dir / "doc.qrl");
        run_until(w, [&] { return clock_type::now() >= saved + std::chrono::milliseconds(30); }, &longest);
        double x = r.x0 + (0.05 + 0.9 * ((i * 37) % 100) / 100.0) * (r.x1 - r.x0);
        const Value before = *w.app->doc->port("a");
        std::optional<clock_type::time_point> shown, last_frame;
        bool reloading = false;
        auto showing = [&](window::WinApp& a) {
            return !(*a.doc->port("a") == before) && s.exchange().shown_current() && !a.win->dirty;
        };
        w.app->watch.after_frame = [&](window::WinApp& a) {
            last_frame = clock_type::now();
            if (!shown && showing(a)) {
                shown = last_frame;
                reloading = s.reading();
            }
        };
        // The move is the user's 30 ms after the save: a loop busy with the reload then takes
        // it only once the reload is done, and the wait counts from when it was made.
        const auto t0 = std::min(clock_type::now(), saved + std::chrono::milliseconds(30));
        w.app->window_event(Event{Event::CursorMoved{x, y}});
        // The frame that showed the value may come before its walk is marked current, when the
        // walk landed what the frame showed already: the loop then draws no other, and that
        // frame is the one.
        run_until(w, [&] {
            if (!shown && last_frame && *last_frame >= t0 && showing(*w.app)) {
                shown = last_frame;
                reloading = s.reading();
            }
            return shown.has_value();
        }, &longest);
        w.app->watch.after_frame = nullptr;
        const double d = std::chrono::duration<double>(*shown - t0).count();
        state.SetIterationTime(d);
        ms.push_back(d * 1e3);
        during += reloading;
        // The reload ends, its frame is drawn and its walk done, before the next save.
        run_until(w, [&] { return w.app->doc->loads() > loads && w.settled(); }, &longest);
    }
    w.app->window_event(Event{Event::MouseInput{native::Button::Left, false}});
    report(state, ms);
    state.counters["during_reload"] = ms.empty() ? 0.0 : double(during) / double(ms.size());
    state.counters["longest_turn_ms"] = longest;
}
BENCHMARK(BM_ScrubDuringReload)
    ->Args({100000, 1})
    ->Args({340000, 1})
    ->Args({1000000, 1})
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrubDuringReload)
    ->Args({100000, 0})
    ->Args({340000, 0})
    ->Args({1000000, 0})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);


// ---- Never blank over a reload -------------------------------------------------------------

// A presented frame: when, and its pixels.
struct Shot {
    clock_type::time_point at;
    std::vector<std::uint8_t> pixels;
};

std::vector<std::uint8_t> pixels_of(const window::WinApp& app) {
    if (!app.target || !app.target->textures)
        return {};
    std::span<const std::uint8_t> b = app.target->textures->frame.bytes();
    return {b.begin(), b.end()};
}

// Runs the loop until `done` holds after a turn, keeping every frame presented meanwhile.
std::vector<Shot> shots_until(Open& w, const std::function<bool()>& done) {
    std::vector<Shot> shots;
    w.app->watch.after_frame = [&](window::WinApp& a) { shots.push_back(Shot{clock_type::now(), pixels_of(a)}); };
    run_until(w, done);
    w.app->watch.after_frame = nullptr;
    return shots;
}

// Rows [y0, y1) of a frame `row` bytes wide are the same in both.
bool same_rows(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, std::size_t row,
               std::size_t y0, std::size_t y1) {
    if (a.size() != b.size() || y1 * row > a.size())
        return false;
    return std::equal(a.begin() + y0 * row, a.begin() + y1 * row, b.begin() + y0 * row);
}

// A binding of about 0.3 s shown as text, a text naming the save, and a band with a scrub
// that reads neither; each save changes the slow binding and the named save.
std::string slow_binding_doc(int save) {
    const std::string k = std::to_string(1.0 + 0.001 * save);
    return "port a = 1.0\n"
           "slow = fmt(fold s = 0.0 for i in 0..60000: {max_iter: 10000000} { s + sin(i * 0.0001 * " + k +
           ") + 0 * len(fmt(i)) }) + \" after save " + std::to_string(save) + "\"\n"
           "main = block {\n  text(slow),\n  text(\"save " + std::to_string(save) + "\"),\n"
           "  canvas1d([0, 10]) { marks([a]) } with scrub(a, \"x\")\n}: {pad: 12, gap: 8}\n";
}

// Saves (by rename) of that document, each when the last has landed: from the save to the
// first presented frame whose pixels show the new named save (`label_ms`, goal 60 ms) and
// the new slow value (`slow_ms`); `blank_frames`, the frames between a save and its landing
// that do not show the band as it stood (a page gone dark shows none of it; goal 0), and
// `frames`, all frames between. Argument 1 runs as the window does; 0 without its places
// standing in and without the shown views going out beside a kept walk: the tree before.
void BM_SlowBindingSaveToFrame(benchmark::State& state) {
    const bool on = state.range(0) != 0;
    int save = 0;
    Open w(slow_binding_doc(save), {}, true, [&](session::Switches& sw) {
        sw.stand_in = on;
        sw.shown_beside_kept = on;
    });
    if (!w.error.empty()) {
        state.SkipWithError(w.error.c_str());
        return;
    }
    const paint::CtrlRect* scrub = scrub_on_screen(w);
    if (!scrub) {
        state.SkipWithError("no scrub on screen");
        return;
    }
    const std::size_t band0 = std::size_t(std::max(0.0, scrub->rect.y0)), band1 = std::size_t(scrub->rect.y1);
    const std::size_t row = std::size_t(w.app->target->textures->frame.width()) * 4;
    std::vector<double> label_ms, slow_ms;
    double blank = 0, frames = 0;
    for (auto _ : state) {
        const std::vector<std::uint8_t> before = pixels_of(*w.app);
        const std::uint64_t loads = w.app->doc->loads();
        fs::path tmp = w.dir / ".edit.tmp";
        std::ofstream(tmp, std::ios::binary) << slow_binding_doc(++save);
        const auto t0 = clock_type::now();
        fs::rename(tmp, w.dir / "doc.qrl");
        std::vector<Shot> shots = shots_until(w, [&] { return w.app->doc->loads() > loads && w.settled(); });
        const std::vector<std::uint8_t> after = pixels_of(*w.app);
        // The rows the save changed: the slow value's first, the named save's last.
        std::vector<std::pair<std::size_t, std::size_t>> runs;
        for (std::size_t y = 0; y * row < after.size() && y < band0; ++y)
            if (!same_rows(before, after, row, y, y + 1)) {
                if (!runs.empty() && runs.back().second + 3 >= y)
                    runs.back().second = y + 1;
                else
                    runs.emplace_back(y, y + 1);
            }
        auto first_showing = [&](std::pair<std::size_t, std::size_t> rows) {
            for (const Shot& s : shots)
                if (same_rows(s.pixels, after, row, rows.first, rows.second))
                    return std::chrono::duration<double, std::milli>(s.at - t0).count();
            return -1.0;
        };
        if (runs.size() >= 2) {
            slow_ms.push_back(first_showing(runs.front()));
            label_ms.push_back(first_showing(runs.back()));
        }
        for (const Shot& s : shots) {
            ++frames;
            blank += !same_rows(s.pixels, before, row, band0, band1);
        }
        state.SetIterationTime(label_ms.empty() ? 0.0 : label_ms.back() / 1e3);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    report(state, label_ms);
    if (!label_ms.empty()) {
        std::sort(label_ms.begin(), label_ms.end());
        std::sort(slow_ms.begin(), slow_ms.end());
        state.counters["label_worst_ms"] = label_ms.back();
        state.counters["slow_median_ms"] = slow_ms[slow_ms.size() / 2];
    }
    state.counters["blank_frames"] = blank;
    state.counters["frames"] = frames;
}
BENCHMARK(BM_SlowBindingSaveToFrame)->Arg(1)->Arg(0)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// A document of n bindings with a scrubbed line, saved with one binding and the line changed
// a second after its first frame, while its first walk still computes the bindings: from the
// save to the first presented frame whose pixels are those of the settled frame (goal: 1.2 s
// at 1,000,000). Argument 1 runs as the window does; 0 without the shown views going out
// beside the walk the load outlived: the tree before.
void BM_FirstEditDuringFirstWalk(benchmark::State& state) {
    const int n = int(state.range(0));
    const bool on = state.range(1) != 0;
    for (auto _ : state) {
        int edited = 0;
        Open w(scrubbed_large_doc(n, edited), {}, true,
               [&](session::Switches& sw) { sw.shown_beside_kept = on; }, false);
        if (!w.error.empty()) {
            state.SkipWithError(w.error.c_str());
            return;
        }
        const auto opened = clock_type::now();
        run_until(w, [&] { return clock_type::now() >= opened + std::chrono::seconds(1); });
        const bool walking = !w.app->doc->last().settled;
        fs::path tmp = w.dir / ".edit.tmp";
        std::ofstream(tmp, std::ios::binary) << scrubbed_large_doc(n, ++edited);
        const std::uint64_t loads = w.app->doc->loads();
        const auto t0 = clock_type::now();
        fs::rename(tmp, w.dir / "doc.qrl");
        std::optional<clock_type::time_point> installed;
        bool walking_then = false;
        std::vector<Shot> shots = shots_until(w, [&] {
            if (!installed && w.app->doc->loads() > loads) {
                installed = clock_type::now();
                walking_then = w.app->doc->internals().exchange().in_flight().has_value();
            }
            return w.app->doc->loads() > loads && w.settled();
        });
        const std::vector<std::uint8_t> last = pixels_of(*w.app);
        // Above the footer: the footer tells of the walk, which goes on.
        const std::size_t row = std::size_t(w.app->target->textures->frame.width()) * 4;
        const std::size_t rows = std::size_t(w.app->target->textures->frame.height()) * 2 / 3;
        double d = -1;
        for (const Shot& s : shots)
            if (same_rows(s.pixels, last, row, 0, rows)) {
                d = std::chrono::duration<double, std::milli>(s.at - t0).count();
                break;
            }
        state.SetIterationTime(d / 1e3);
        state.counters["edit_ms"] = d;
        state.counters["first_walk_running"] = walking;
        // From the save to the turn that installed its load, and whether the first walk was
        // still in flight then: what the shown views could have waited for.
        state.counters["load_ms"] = installed ? std::chrono::duration<double, std::milli>(*installed - t0).count() : -1;
        state.counters["walk_outlived_load"] = walking_then;
    }
}
BENCHMARK(BM_FirstEditDuringFirstWalk)
    ->Args({1000000, 1})
    ->Args({1000000, 0})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

double cpu_seconds(int who = RUSAGE_SELF) {
    rusage u{};
    getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// The CPU milliseconds of each of `wakes` bare 100 ms `poll` wakes of the calling process;
// with `stat_path`, each wake also reads that file's metadata, as a wake that polls a stamp.
double bare_ms_per_wake(int wakes, const char* stat_path = nullptr) {
    double c0 = cpu_seconds();
    for (int i = 0; i < wakes; ++i) {
        ::poll(nullptr, 0, 100);
        if (stat_path) {
            struct stat st;
            (void)::stat(stat_path, &st);
        }
    }
    return 1e3 * (cpu_seconds() - c0) / wakes;
}

constexpr int BARE_WAKES = 20;
constexpr const char* FLOOR_ENV = "GLIMMER_BENCH_WAKE_FLOOR";

// This program started again with FLOOR_ENV set to a file's path measures the bare wake
// before anything else runs, then the bare wake with a `stat` of that file, prints both and
// ends: a process of one thread, with no document and no window.
[[maybe_unused]] const bool FLOOR_CHILD = [] {
    const char* path = std::getenv(FLOOR_ENV);
    if (!path)
        return false;
    const double bare = bare_ms_per_wake(BARE_WAKES);
    std::printf("%.6f %.6f\n", bare, bare_ms_per_wake(BARE_WAKES, path));
    std::fflush(stdout);
    std::_Exit(0);
}();

// The bare wake measured in such a process, and that wake with a `stat` of `polled`;
// negative when it could not be run.
struct Floor {
    double bare = -1.0;
    double with_stat = -1.0;
};

Floor floor_ms_per_wake(const fs::path& polled) {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return {};
    std::string command = std::string(FLOOR_ENV) + "='" + polled.string() + "' '" + self.string() + "'";
    FILE* child = ::popen(command.c_str(), "r");
    if (!child)
        return {};
    Floor f;
    if (std::fscanf(child, "%lf %lf", &f.bare, &f.with_stat) != 2)
        f = {};
    ::pclose(child);
    return f;
}

void BM_IdleWindow(benchmark::State& state) {
    Open w(line_doc(10000, 1.0, true));
    if (!w.error.empty()) {
        state.SkipWithError(w.error.c_str());
        return;
    }
    for (auto _ : state) {
        std::atomic<bool> done{false};
        native::WakeSender sender = w.loop->wake_sender();
        double cpu0 = cpu_seconds();
        auto t0 = clock_type::now();
        std::thread timer([&] {
            std::this_thread::sleep_for(std::chrono::seconds(5));
            done = true;
            (void)sender.send(1);
        });
        w.app->watch.after_turn = [&](window::WinApp& a) {
            if (done)
                a.closing = true;
        };
        w.app->closing = false;
        (void)w.app->run_loop();
        w.app->watch.after_turn = nullptr;
        timer.join();
        double wall = std::chrono::duration<double>(clock_type::now() - t0).count();
        state.SetIterationTime(wall);
        state.counters["cpu_percent_of_a_core"] = 100.0 * (cpu_seconds() - cpu0) / wall;
    }
}
BENCHMARK(BM_IdleWindow)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// n independent bindings, a loaded table and a small plot: the loop polls the table's stamp
// every 100 ms and finds nothing new.
std::string large_doc(int n) {
    std::string t;
    t.reserve(std::size_t(n) * 24 + 256);
    t += "table = load(\"table.csv\")\nmain = block {\n  canvas2d([0, 1], [0, 1]) { line([0, 1], [0, 1]) }\n}\n";
    for (int i = 0; i < n; ++i) {
        std::string k = std::to_string(i);
        t += "b" + k + " = " + k + ".5 * 2\n";
    }
    return t;
}

void BM_IdleLargeDocument(benchmark::State& state) {
    const int n = int(state.range(0));
    std::string doc = large_doc(n);
    std::unique_ptr<Open> w;
    {
        // The table sits beside the document before it is opened.
        std::random_device rd;
        fs::path pre = fs::temp_directory_path() / ("glimmer-bench-table-" + std::to_string(rd()));
        fs::create_directories(pre);
        std::ofstream(pre / "table.csv", std::ios::binary) << "x,y\n1,2\n3,4\n";
        w = std::make_unique<Open>(doc, pre / "table.csv");
        fs::remove_all(pre);
    }
    if (!w->error.empty()) {
        state.SkipWithError(w->error.c_str());
        return;
    }
    for (auto _ : state) {
        const Floor floor = floor_ms_per_wake(w->dir / "table.csv");
        state.counters["floor_ms_per_wake"] = floor.bare;
        state.counters["floor_stat_ms_per_wake"] = floor.with_stat;
        state.counters["bare_ms_per_wake"] = bare_ms_per_wake(BARE_WAKES);
        uint64_t turns = 0;
        double cpu0 = cpu_seconds();
        double loop0 = cpu_seconds(RUSAGE_THREAD);
        auto t0 = clock_type::now();
        // The poll wakes the loop every 100 ms: no thread of the benchmark's own has to wake
        // it at the end, and none adds its wakes to the process's time.
        w->app->watch.after_turn = [&](window::WinApp& a) {
            ++turns;
            if (clock_type::now() - t0 >= std::chrono::seconds(3))
                a.closing = true;
        };
        w->app->closing = false;
        (void)w->app->run_loop();
        w->app->watch.after_turn = nullptr;
        double cpu = cpu_seconds() - cpu0;
        double loop_cpu = cpu_seconds(RUSAGE_THREAD) - loop0;
        double wall = std::chrono::duration<double>(clock_type::now() - t0).count();
        state.SetIterationTime(wall);
        state.counters["cpu_percent_of_a_core"] = 100.0 * cpu / wall;
        state.counters["wakes"] = double(turns);
        state.counters["ms_per_wake"] = turns ? 1e3 * cpu / double(turns) : 0.0;
        state.counters["loop_ms_per_wake"] = turns ? 1e3 * loop_cpu / double(turns) : 0.0;
    }
}
BENCHMARK(BM_IdleLargeDocument)->Arg(10000)->Arg(100000)->Arg(1000000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

// One plot of the idiom: a 10,000-point line of a comprehension over its indices.
std::string plot(int k) {
    const std::string f = std::to_string(40 + 7 * k);
    return "canvas2d([0, 1], [0, 1]) { line(xs, for i in 0..n { 0.5 + 0.4 * sin(" + f +
           " * (i / n) + t) * cos(3 * (i / n)) }) }";
}

std::string animated(int plots) {
    std::string out = "port t = 0.0\nn = 10000\nxs = for i in 0..n { i / n }\nmain = block {\n";
    for (int k = 0; k < plots; ++k)
        out += "  " + plot(k) + (k + 1 < plots ? ",\n" : "\n");
    return out + "}\nevery 0.0333 { t <- t + 0.0333 }\n";
}

// New frames (the scene changed) over 5 s of the running agent.
void redraws(benchmark::State& state, int plots) {
    Open w(animated(plots));
    if (!w.error.empty()) {
        state.SkipWithError(w.error.c_str());
        return;
    }
    for (auto _ : state) {
        int frames = 0;
        double worst = 0;
        paint::WinScene shown = w.app->win->picture->scene;
        auto last = clock_type::now();
        const auto t0 = last;
        w.app->watch.after_frame = [&](window::WinApp& a) {
            if (paint::WinScene::eq(a.win->picture->scene, shown))
                return;
            shown = a.win->picture->scene;
            auto now = clock_type::now();
            worst = std::max(worst, std::chrono::duration<double, std::milli>(now - last).count());
            last = now;
            ++frames;
        };
        w.app->watch.after_turn = [&](window::WinApp& a) {
            if (clock_type::now() - t0 >= std::chrono::seconds(5))
                a.closing = true;
        };
        w.app->closing = false;
        (void)w.app->run_loop();
        w.app->watch.after_frame = nullptr;
        w.app->watch.after_turn = nullptr;
        double wall = std::chrono::duration<double>(clock_type::now() - t0).count();
        state.SetIterationTime(wall);
        state.counters["redraws_per_s"] = frames / wall;
        state.counters["worst_gap_ms"] = worst;
    }
}

void BM_AnimatedLineRedraws(benchmark::State& state) { redraws(state, 1); }
BENCHMARK(BM_AnimatedLineRedraws)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DashboardRedraws(benchmark::State& state) { redraws(state, 4); }
BENCHMARK(BM_DashboardRedraws)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ScrubUnderHeavyView(benchmark::State& state) {
    Open w("port a = 1.0\n"
           "field = for (i, j) in [2000, 2000] { sin(i * 0.001) * cos(j * 0.001) }\n"
           "knob = marks([a])\n"
           "main = block {\n  text(sum(field * a)),\n  canvas1d([0, 10]) { knob } with scrub(a, \"x\")\n"
           "}: {pad: 12, gap: 8}\n");
    if (!w.error.empty()) {
        state.SkipWithError(w.error.c_str());
        return;
    }
    const paint::CtrlRect* scrub = scrub_on_screen(w);
    if (!scrub) {
        state.SkipWithError("no scrub on screen");
        return;
    }
    NodeId knob = 0;
    for (const Symbol& s : w.app->doc->internals().loader().program().symbols)
        if (s.name == "knob")
            knob = s.node;
    const paint::Rect r = scrub->rect;
    const double y = (r.y0 + r.y1) / 2;
    using native::Event;
    w.app->window_event(Event{Event::CursorMoved{r.x0 + 2, y}});
    w.app->window_event(Event{Event::MouseInput{native::Button::Left, true}});
    std::vector<double> ms;
    int i = 0;
    for (auto _ : state) {
        ++i;
        double x = r.x0 + (0.05 + 0.9 * ((i * 37) % 100) / 100.0) * (r.x1 - r.x0);
        const Value before = *w.app->doc->internals().eval().port("a");
        std::optional<clock_type::time_point> shown;
        auto t0 = clock_type::now();
        w.app->window_event(Event{Event::CursorMoved{x, y}});
        session::Session& s = w.app->doc->internals();
        w.app->watch.after_frame = [&](window::WinApp&) {
            if (!(*s.eval().port("a") == before) && s.eval().current(knob))
                shown = clock_type::now();
        };
        w.app->watch.after_turn = [&](window::WinApp& a) {
            if (shown || clock_type::now() - t0 > std::chrono::seconds(30))
                a.closing = true;
        };
        w.app->closing = false;
        (void)w.app->run_loop();
        w.app->watch.after_frame = nullptr;
        w.app->watch.after_turn = nullptr;
        double d = std::chrono::duration<double>((shown ? *shown : clock_type::now()) - t0).count();
        state.SetIterationTime(d);
        ms.push_back(d * 1e3);
        // The next move comes a frame later, as a drag's do.
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    w.app->window_event(Event{Event::MouseInput{native::Button::Left, false}});
    report(state, ms);
}
BENCHMARK(BM_ScrubUnderHeavyView)->UseManualTime()->Iterations(60)->Unit(benchmark::kMillisecond);

GLIMMER_BENCHMARK_MAIN();
