// The `render` verb against matplotlib, whole processes timed from outside in the same run
// (bench/render_matplotlib.py, Debian's python3-matplotlib), ratios printed at the end:
//
//   an animated 10,000-point line on axes with tick labels and a title (render_line.qrl),
//   100 frames at 1280x800 to PNG files, in frames per second, against matplotlib's loop
//   that updates the line and calls savefig on a reused figure: goal at least 5 times as many;
//
//   the same run with --stdout into the null device, against matplotlib's loop that draws
//   and writes its RGBA buffer: goal at least 8 times as many;
//
//   process start to the first PNG of a small line plot (render_small.qrl, 640x480), against
//   a Python process that imports matplotlib and writes the same plot: goal at most 1/5 of
//   its time;
//
//   the documents written as the language invites, each 60 frames at 1280x800 with --stdout
//   into the null device (the whole process, start and load included), against matplotlib's
//   loop on a reused figure drawing each frame and writing its RGBA buffer (the loop's own
//   rate, without Python's start): a 10,000-point line from a comprehension (render_comp.qrl,
//   goal at least 8 times as many frames per second), a dashboard of four such plots
//   (render_dashboard.qrl, at least 8 times), a 200 x 200 heat map (render_heat.qrl, against
//   imshow, at least 5 times), 100,000 points coloured per point (render_scatter.qrl, at
//   least 5 times) and 2,000 bindings that all move (render_bindings.qrl, at least 3 times);
//
//   the peak memory of 10 frames of render_comp.qrl at 3840x2400 against matplotlib's loop
//   at that size: goal at most matplotlib's.
//
// Each figure is the median of several runs. Run bench_render from anywhere; it writes into a
// temporary directory of its own.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/process.h"

namespace {

namespace fs = std::filesystem;
using glimmer::bench::command_output;
using glimmer::bench::json_number;
using glimmer::bench::median;
using glimmer::bench::run_process;

} // namespace

int main() {
    std::random_device rd;
    fs::path tmp = fs::temp_directory_path() / ("glimmer-bench-render-" + std::to_string(rd()));
    fs::create_directories(tmp);
    const std::string bin = GLIMMERVIEW_BIN, dir = GLIMMER_BENCH_DIR;
    const int runs = 5;

    std::vector<double> png, raw, start, peer_start;
    for (int i = 0; i < runs; ++i) {
        fs::remove_all(tmp / "frames");
        png.push_back(100 / run_process({bin, "render", dir + "/render_line.qrl", "--frames", "100", "--out",
                                   (tmp / "frames").string()}).seconds);
        raw.push_back(100 / run_process({bin, "render", dir + "/render_line.qrl", "--frames", "100", "--stdout"}).seconds);
        start.push_back(run_process({bin, "render", dir + "/render_small.qrl", "--size", "640x480", "--out",
                               (tmp / "small").string()}).seconds);
        peer_start.push_back(run_process({"/usr/bin/python3", dir + "/render_matplotlib.py", "small",
                                    (tmp / "small.png").string()}).seconds);
    }
    std::printf("glimmerview render, median of %d runs:\n", runs);
    std::printf("  10,000-point line, 100 frames 1280x800 to PNG files   %7.1f frames/s\n", median(png));
    std::printf("  the same with --stdout into the null device           %7.1f frames/s\n", median(raw));
    std::printf("  process start to the first PNG of a small plot        %7.1f ms\n", median(start) * 1000);

    std::vector<double> peer_png, peer_raw;
    for (int i = 0; i < 3; ++i) {
        std::string out = command_output("/usr/bin/python3 " + dir + "/render_matplotlib.py 2>/dev/null");
        peer_png.push_back(json_number(out, "png_fps"));
        peer_raw.push_back(json_number(out, "raw_fps"));
    }
    // The idiomatic documents.
    struct Workload {
        const char* name;
        const char* what;
        double goal;
        double ours = NAN, peer = NAN;
    };
    std::vector<Workload> loads = {{"comp", "10,000-point line from a comprehension", 8},
                                   {"dashboard", "four such plots", 8},
                                   {"heat", "200 x 200 heat map", 5},
                                   {"scatter", "100,000 points coloured per point", 5},
                                   {"bindings", "2,000 bindings every frame", 3}};
    const int frames = 60;
    for (Workload& w : loads) {
        std::vector<double> ours, peer;
        for (int i = 0; i < 3; ++i) {
            ours.push_back(frames / run_process({bin, "render", dir + "/render_" + w.name + ".qrl", "--frames",
                                                 std::to_string(frames), "--stdout"})
                                        .seconds);
            std::string out = command_output("/usr/bin/python3 " + dir + "/render_matplotlib.py " + w.name + " " +
                                            std::to_string(frames) + " 2>&1 >/dev/null");
            peer.push_back(json_number(out, "fps"));
        }
        w.ours = median(ours);
        w.peer = median(peer);
    }
    // Peak memory at 3840x2400.
    std::vector<double> big, peer_big;
    for (int i = 0; i < 3; ++i) {
        big.push_back(run_process({bin, "render", dir + "/render_comp.qrl", "--frames", "10", "--size",
                                   "3840x2400", "--stdout"})
                          .peak_mb);
        peer_big.push_back(run_process({"/usr/bin/python3", dir + "/render_matplotlib.py", "comp", "10", "3840x2400"})
                               .peak_mb);
    }
    std::printf("\nidiomatic documents, 60 frames 1280x800 --stdout (whole process) against matplotlib's loop,\n"
                "median of 3:\n");
    for (const Workload& w : loads)
        std::printf("  %-40s %7.1f frames/s, matplotlib %6.1f: %5.2f x (goal >= %g)\n", w.what, w.ours, w.peer,
                    w.ours / w.peer, w.goal);
    std::printf("  peak memory at 3840x2400, 10 frames %7.1f MB, matplotlib %6.1f MB (goal: at most)\n",
                median(big), median(peer_big));

    fs::remove_all(tmp);
    if (std::isnan(median(peer_png)) || std::isnan(median(peer_start))) {
        std::printf("\nmatplotlib: not available (scripts/setup bench installs it for the comparison)\n");
        return 0;
    }
    std::printf("\nmatplotlib Agg, median of 3 (start: of %d):\n", runs);
    std::printf("  savefig loop %7.1f frames/s, raw RGBA loop %7.1f frames/s, start to PNG %7.1f ms\n",
                median(peer_png), median(peer_raw), median(peer_start) * 1000);
    std::printf("\nratios:\n");
    std::printf("  PNG frames per second / matplotlib's      = %6.2f (goal >= 5)\n", median(png) / median(peer_png));
    std::printf("  raw frames per second / matplotlib's      = %6.2f (goal >= 8)\n", median(raw) / median(peer_raw));
    std::printf("  start to first PNG / matplotlib's         = %6.3f (goal <= 0.2)\n",
                median(start) / median(peer_start));
    return 0;
}
