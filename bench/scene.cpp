// Building the scene of `main` after one port change, as the window does every turn.
//
//   scene_after_change/N   a view tree of N views, wide and three levels deep: `main` is a
//                          block of rows, each row a block holding a 2D canvas (one line
//                          element) and a text. One write reaches the text of the first row;
//                          once its walk has landed, the scene is built (timed). Goal: under
//                          1 ms at 1,000 views; the sizes show how the time grows.
//   scene_unchanged/N      the same build on a turn where nothing was written.
// The second argument 0 builds without noting what each place shows (the places that stand in
// for an edited node over a reload): the build before they did.
#include "bench/main.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "eval/evaluator.h"
#include "session/driver.h"
#include "session/exchange.h"
#include "session/held.h"
#include "session/scene.h"
#include "tests/session/parts_probe.h"

namespace {

using namespace glimmer;

// A document of `views` views (rounded down to whole rows of three, plus `main`).
std::string document(int views) {
    const int rows = std::max(1, (views - 1) / 3);
    std::string text = "port p = 0\nxs = [0.0, 1.0, 2.0, 3.0]\n";
    std::string main = "main = block {\n";
    for (int i = 0; i < rows; ++i) {
        const std::string n = std::to_string(i);
        text += "c" + n + " = canvas2d([0, 3], [0, " + n + " + 3]) { line(xs, xs): {color: \"#336699\"} }\n";
        text += "t" + n + " = text(" + (i == 0 ? std::string("p") : n) + ")\n";
        text += "b" + n + " = block { [c" + n + ", t" + n + "] }\n";
        main += "  b" + n + ",\n";
    }
    return text + main + "}\n";
}

// A document on disk, its session driven without a window, its first walk landed.
struct Opened {
    std::filesystem::path dir;
    std::unique_ptr<session::Driver> driver;

    explicit Opened(int views, bool places = true) {
        std::random_device rd;
        dir = std::filesystem::temp_directory_path() / ("glimmer-bench-scene-" + std::to_string(rd()));
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "tree.q") << document(views);
        session::Options options;
        options.live = false;
        options.disclosure_delay = std::chrono::hours(24);
        auto d = session::Driver::open(dir / "tree.q", options);
        if (!d.ok())
            std::abort();
        driver = std::move(d).value();
        session::Session& s = driver->session();
        session::SessionProbe::switches(s).stand_in = places;
        // The first scene wants every view; walk until nothing more is wanted.
        for (int i = 0; i < 8 && (session::SessionProbe::scene(s).main_scene(),
                                  s.exchange().walk_wanted() || s.exchange().in_flight());
             ++i)
            (void)driver->land();
    }
    ~Opened() {
        driver.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

void scene_after_change(benchmark::State& state) {
    Opened o(int(state.range(0)), state.range(1) != 0);
    session::Session& s = o.driver->session();
    std::int64_t p = 0;
    for (auto _ : state) {
        state.PauseTiming();
        (void)session::SessionProbe::eval(s).commit({{"p", Value::integer(++p)}});
        s.absorb_writes();
        // The scene of the turn wants the changed text; its walk lands before the build.
        (void)session::SessionProbe::scene(s).main_scene();
        (void)o.driver->land();
        state.ResumeTiming();
        paint::WinScene scene = session::SessionProbe::scene(s).main_scene();
        benchmark::DoNotOptimize(scene);
    }
    state.counters["views"] = double(session::SessionProbe::holds(s).views().size());
}

void scene_unchanged(benchmark::State& state) {
    Opened o(int(state.range(0)), state.range(1) != 0);
    session::Session& s = o.driver->session();
    for (auto _ : state) {
        paint::WinScene scene = session::SessionProbe::scene(s).main_scene();
        benchmark::DoNotOptimize(scene);
    }
}

BENCHMARK(scene_after_change)->ArgsProduct({{100, 1000, 4000}, {1, 0}})->Unit(benchmark::kMicrosecond);
BENCHMARK(scene_unchanged)->ArgsProduct({{100, 1000, 4000}, {1, 0}})->Unit(benchmark::kMicrosecond);

} // namespace

GLIMMER_BENCHMARK_MAIN();
