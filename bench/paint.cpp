// Drawing plot frames at 1280x800, against matplotlib's Agg backend on the same figures in
// the same run (bench/paint_matplotlib.py, Debian's python3-matplotlib), ratios printed at
// the end.
//
// The backend alone: a recorded scene of a 10,000-point polyline (width 1.5) with 20 axis
// labels rendered onto a reused frame, and that frame written as PNG. Goals: render at most
// half of matplotlib's draw, render + PNG at most a quarter of its savefig.
//
// The painter and the backend (painting a scene tree and rendering it, no PNG), against
// fig.canvas.draw(), each goal at least 3 times faster:
//   BM_paint_axes_line   a 10,000-point line on axes made of elements (a frame and ticks as
//                        segments, 20 tick labels)
//   BM_paint_million     a 1,000,000-point line (matplotlib simplifies its path, by default)
//   BM_paint_scatter     100,000 round markers of one size and colour
#include "bench/main.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>

#include "bench/process.h"
#include "paint/canvas.h"
#include "paint/painter.h"
#include "paint/snapshot.h"

namespace {

using namespace glimmer;
using bench::command_output;
using bench::json_number;

constexpr uint32_t W = 1280, H = 800;
const paint::PaintColor BG{0.102f, 0.106f, 0.133f, 1.0f};
const paint::PaintColor FG{0.918f, 0.918f, 0.949f, 1.0f};
const paint::PaintColor LINE{0.337f, 0.714f, 0.761f, 1.0f};

struct Plot {
    vector::Scene scene;
    text::FontContext fonts;
    text::LayoutContext layouts;
    vector::Frame frame;

    Plot() {
        (void)frame.resize(W, H);
        record();
    }

    // The plot area and the same data as the matplotlib script.
    void record() {
        scene.clear();
        paint::Canvas canvas{scene, fonts, layouts, 1.0};
        const double x0 = 0.06 * W, x1 = 0.98 * W, y0 = H - 0.06 * H, y1 = H - 0.98 * H;
        const int n = 10000;
        vector::Path line;
        line.reserve(n);
        for (int i = 0; i < n; ++i) {
            double x = static_cast<double>(i) / (n - 1);
            double y = 0.5 + 0.4 * std::sin(40 * x) * std::cos(3 * x);
            double px = x0 + x * (x1 - x0), py = y0 + y * (y1 - y0);
            if (i == 0)
                line.move_to(px, py);
            else
                line.line_to(px, py);
        }
        vector::StrokeStyle style;
        style.width = 1.5;
        scene.stroke(style, vector::Affine::identity(), LINE, std::move(line));
        canvas.stroke(FG, vector::Path::rect(x0, y1, x1, y0), 1.0);
        for (int i = 0; i < 10; ++i) {
            double t = i / 9.0;
            char label[16];
            std::snprintf(label, sizeof label, "%.2f", t);
            canvas.run(label, FG, 11, x0 + t * (x1 - x0), y0 + 4, 0.5, 0.0);
            canvas.run(label, FG, 11, x0 - 4, y0 + t * (y1 - y0), 1.0, 0.5);
        }
    }
};

Plot& plot() {
    static Plot p;
    return p;
}

// ---- the painter's workloads

using paint::WinScene;

Column column(Components xs) {
    return Column(std::make_shared<const ArrayData>(ArrayData::series(std::move(xs))));
}
Column color_column(std::array<double, 3> c) {
    return Column(std::make_shared<const ArrayData>(ArrayData::colors({c})));
}

// A plot canvas whose frames put data 0..1 where matplotlib's axes [0.06, 0.06, 0.92, 0.92]
// put it, with a frame and tick marks as segments and the tick values as labels.
WinScene::Canvas2D axes(bool ticks) {
    WinScene::Canvas2D k;
    k.x = paint::Range{-0.06 / 0.92, 1.0 + 0.02 / 0.92};
    k.y = paint::Range{-0.06 / 0.92, 1.0 + 0.02 / 0.92};
    const Column ink = color_column({0.0, 0.0, 0.0});
    // The frame's four sides.
    k.elements.push_back(
        ElemVal{ElemVal::Segments{column({0, 1, 1, 0}), column({0, 0, 1, 1}), column({1, 1, 0, 0}),
                                  column({0, 1, 1, 0}), ink, column({1.0})}});
    if (!ticks)
        return k;
    Components tx0, ty0, tx1, ty1, at, zero;
    std::vector<std::string> texts;
    const double len = 0.006;
    for (int i = 0; i < 10; ++i) {
        double t = i / 9.0;
        tx0.insert(tx0.end(), {t, 0});
        ty0.insert(ty0.end(), {0, t});
        tx1.insert(tx1.end(), {t, -len});
        ty1.insert(ty1.end(), {-len * 1.6, t});
        at.push_back(t);
        zero.push_back(-len * 2.5);
        char label[16];
        std::snprintf(label, sizeof label, "%.2f", t);
        texts.push_back(label);
    }
    k.elements.push_back(
        ElemVal{ElemVal::Segments{column(tx0), column(ty0), column(tx1), column(ty1), ink, column({1.0})}});
    auto strings = [&] { return Strings(std::make_shared<const std::vector<std::string>>(texts)); };
    k.elements.push_back(ElemVal{ElemVal::Labels2D{column(at), column(zero), strings(), {0.5, 0.0}, ink}});
    Components left(zero.size(), -len * 1.6);
    k.elements.push_back(ElemVal{ElemVal::Labels2D{column(left), column(at), strings(), {1.0, 0.5}, ink}});
    return k;
}

WinScene wave_line(int n) {
    WinScene::Canvas2D k = axes(true);
    Components xs, ys;
    xs.reserve(n);
    ys.reserve(n);
    for (int i = 0; i < n; ++i) {
        double x = static_cast<double>(i) / (n - 1);
        xs.push_back(x);
        ys.push_back(0.5 + 0.4 * std::sin(40 * x) * std::cos(3 * x));
    }
    k.elements.push_back(ElemVal{ElemVal::Line{column(std::move(xs)), column(std::move(ys)),
                                               color_column({0.0, 0.2, 0.5}), column({1.5}), false}});
    return WinScene{k};
}

WinScene scatter(int n) {
    WinScene::Canvas2D k = axes(true);
    Components xs, ys;
    for (int i = 0; i < n; ++i) {
        double ip;
        xs.push_back(std::modf(i * 0.6180339887, &ip));
        ys.push_back(std::modf(i * 0.7548776662, &ip));
    }
    k.elements.push_back(ElemVal{ElemVal::Points{column(std::move(xs)), column(std::move(ys)), column({4.0}),
                                                 color_column({0.0, 0.2, 0.5}), Marker::Circle}});
    return WinScene{k};
}

// Paints the tree onto a white frame and renders it, every iteration. With
// GLIMMER_BENCH_FRAMES set to a directory, the last frame is written there as a PNG, to be
// looked at.
void paint_and_render(benchmark::State& state, const WinScene& tree, const char* name) {
    Plot& p = plot();
    paint::Chrome chrome = paint::Chrome::derive(cmap::Rgb{1.0, 1.0, 1.0}, nullptr);
    for (auto _ : state) {
        p.scene.clear();
        paint::Painter painter(paint::Canvas{p.scene, p.fonts, p.layouts, 1.0}, chrome, {W, H});
        painter.node(tree, paint::Rect{0, 0, W, H});
        (void)vector::render(p.scene, p.frame, chrome.bg);
    }
    if (const char* dir = std::getenv("GLIMMER_BENCH_FRAMES"))
        (void)snapshot::write_png(std::filesystem::path(dir) / (std::string(name) + ".png"), W, H,
                                  p.frame.bytes());
}

void BM_paint_axes_line(benchmark::State& state) {
    static const WinScene tree = wave_line(10000);
    paint_and_render(state, tree, "axes_line");
}
BENCHMARK(BM_paint_axes_line)->Unit(benchmark::kMillisecond);

void BM_paint_million(benchmark::State& state) {
    static const WinScene tree = wave_line(1000000);
    paint_and_render(state, tree, "million");
}
BENCHMARK(BM_paint_million)->Unit(benchmark::kMillisecond);

void BM_paint_scatter(benchmark::State& state) {
    static const WinScene tree = scatter(100000);
    paint_and_render(state, tree, "scatter");
}
BENCHMARK(BM_paint_scatter)->Unit(benchmark::kMillisecond);

std::filesystem::path out_path() {
    return std::filesystem::temp_directory_path() / ("glimmer-bench-" + std::to_string(::getpid()) + ".png");
}

std::map<std::string, double> PNG_BYTES;

void BM_record(benchmark::State& state) {
    Plot& p = plot();
    for (auto _ : state)
        p.record();
}
BENCHMARK(BM_record)->Unit(benchmark::kMillisecond);

void BM_render(benchmark::State& state) {
    Plot& p = plot();
    p.record();
    for (auto _ : state)
        (void)vector::render(p.scene, p.frame, BG);
}
BENCHMARK(BM_render)->Unit(benchmark::kMillisecond);

// Render and write, with the encoder settings: (zlib level, row filtering).
void BM_render_png(benchmark::State& state) {
    Plot& p = plot();
    p.record();
    png::Options options{static_cast<int>(state.range(0)), state.range(1) != 0};
    auto path = out_path();
    for (auto _ : state) {
        (void)vector::render(p.scene, p.frame, BG);
        if (!snapshot::write_png(path, W, H, p.frame.bytes(), options).ok())
            state.SkipWithError("write failed");
    }
    std::error_code ec;
    double bytes = static_cast<double>(std::filesystem::file_size(path, ec));
    state.counters["png_bytes"] = bytes;
    PNG_BYTES["BM_render_png/" + std::to_string(state.range(0)) + "/" + std::to_string(state.range(1))] =
        bytes;
    std::filesystem::remove(path, ec);
}
BENCHMARK(BM_render_png)->Args({1, 0})->Args({1, 1})->Args({6, 1})->Unit(benchmark::kMillisecond);

// Keeps each benchmark's real time per iteration, in milliseconds.
class Keep : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ms;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Iteration && r.iterations > 0)
                ms[r.benchmark_name()] = r.real_accumulated_time * 1000.0 / static_cast<double>(r.iterations);
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

void compare(const Keep& keep) {
    std::string cmd = "/usr/bin/python3 " GLIMMER_BENCH_DIR "/paint_matplotlib.py 15 2>/dev/null";
    const std::string out = command_output(cmd);
    double draw = json_number(out, "draw_ms"), save = json_number(out, "savefig_ms");
    if (std::isnan(draw) || std::isnan(save)) {
        std::printf("\nmatplotlib: not available (scripts/setup bench installs it for the comparison)\n");
        return;
    }
    auto get = [&](const std::string& name) {
        auto it = keep.ms.find(name);
        return it == keep.ms.end() ? NAN : it->second;
    };
    double render = get("BM_render");
    double fast = get("BM_render_png/1/0");
    std::printf("\nmatplotlib Agg: draw %.2f ms, savefig %.2f ms, png %.0f bytes\n", draw, save,
                json_number(out, "png_bytes"));
    std::printf("render / matplotlib draw          = %.3f (goal <= 0.5)\n", render / draw);
    std::printf("render + png / matplotlib savefig = %.3f (goal <= 0.25, level 1, no filtering)\n",
                fast / save);
    for (const auto& [name, bytes] : PNG_BYTES)
        std::printf("  %-22s %7.2f ms  %9.0f bytes  (%.3f of savefig)\n", name.c_str(), get(name), bytes,
                    get(name) / save);
    struct Peer {
        const char* bench;
        const char* key;
        const char* what;
    } peers[] = {{"BM_paint_axes_line", "draw_ms", "10,000-point line on axes"},
                 {"BM_paint_million", "million_ms", "1,000,000-point line"},
                 {"BM_paint_scatter", "scatter_ms", "100,000-point scatter"}};
    std::printf(
        "\npainting and rendering, against matplotlib's fig.canvas.draw() (goal: each ratio >= 3):\n");
    for (const Peer& peer : peers) {
        double ours = get(peer.bench), theirs = json_number(out, peer.key);
        std::printf("  %-26s ours %8.2f ms  matplotlib %8.2f ms  ratio %.2f\n", peer.what, ours, theirs,
                    theirs / ours);
    }
}

} // namespace

int main(int argc, char** argv) {
    glimmer::heap::retain_freed_memory();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    Keep keep;
    benchmark::RunSpecifiedBenchmarks(&keep);
    compare(keep);
    benchmark::Shutdown();
    return 0;
}
