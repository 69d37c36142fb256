// The `render` verb on two large plots, one PNG at 1280x800 each, whole processes timed from
// outside; the peer is matplotlib's Agg in the same run (bench/render_large_matplotlib.py):
//
//   heat     a 1000 x 1000 field drawn as the guide's heat map, two faces per cell coloured per
//            vertex (render_heat_large.qrl), against imshow of the same field to one PNG.
//            Ours net of start-up (a one-binding document's run, render_one.qrl), the peer's
//            timed inside Python from the field's computation to the written PNG. Goals: at
//            most 0.7 times the peer's time, a peak resident set at most 1.5 times its
//            process's;
//
//   guide    the guide's heat map with its colour scale at 4001 x 4001 sites
//            (render_heat_guide.qrl), against imshow of the same field with its colour bar
//            (render_large_matplotlib.py guide). Whole processes on both sides, and the peer's
//            time inside Python beside. Goals: no slower than the peer, a peak resident set
//            at most 1.5 times its process's;
//
//   scatter  1,000,000 points coloured per point (render_scatter_large.qrl) on four cores
//            against one (taskset -c 0-3 and -c 0): goal at least twice as fast on four.
//
// Each figure is the median of several runs; the machine's load is printed beside them.
// Run bench_render_large from anywhere; it writes into a temporary directory of its own.

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/process.h"

namespace {

namespace fs = std::filesystem;
using glimmer::bench::json_number;
using glimmer::bench::load_average;
using glimmer::bench::median;
using glimmer::bench::Run;
using glimmer::bench::run_process;

} // namespace

int main() {
    std::random_device rd;
    fs::path tmp = fs::temp_directory_path() / ("glimmer-bench-render-large-" + std::to_string(rd()));
    fs::create_directories(tmp);
    const std::string bin = GLIMMERVIEW_BIN, dir = GLIMMER_BENCH_DIR;
    const std::string frames = (tmp / "frames").string(), png = (tmp / "peer.png").string();
    const int runs = 5;
    auto render = [&](const std::string& doc, const std::string& cores) {
        std::vector<std::string> words;
        if (!cores.empty())
            words = {"/usr/bin/taskset", "-c", cores};
        for (const std::string& w : {bin, std::string("render"), dir + "/" + doc, std::string("--size"),
                                     std::string("1280x800"), std::string("--out"), frames})
            words.push_back(w);
        return run_process(words);
    };

    std::printf("load before: %s\n", load_average().c_str());
    std::vector<double> one, heat, heat_mb, peer, peer_whole, peer_mb;
    for (int i = 0; i < runs; ++i) {
        one.push_back(render("render_one.qrl", "").seconds);
        Run h = render("render_heat_large.qrl", "");
        heat.push_back(h.seconds);
        heat_mb.push_back(h.peak_mb);
        std::string out = (tmp / "peer.json").string();
        Run p = run_process({"/usr/bin/python3", dir + "/render_large_matplotlib.py", "heat", png}, out);
        std::ifstream in(out);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        peer.push_back(json_number(text, "ms") / 1000);
        peer_whole.push_back(p.seconds);
        peer_mb.push_back(p.peak_mb);
    }
    const double start = median(one), net = median(heat) - start;
    std::printf("heat map 1000 x 1000, per-vertex faces, one PNG 1280x800, median of %d:\n", runs);
    std::printf("  ours %7.1f ms whole, start-up %5.1f ms, net %7.1f ms; peak %6.1f MB\n", median(heat) * 1000,
                start * 1000, net * 1000, median(heat_mb));
    std::printf("  matplotlib imshow %7.1f ms inside Python (%7.1f ms whole process); peak %6.1f MB\n",
                median(peer) * 1000, median(peer_whole) * 1000, median(peer_mb));
    std::printf("  time ratio %5.2f (goal <= 0.7), memory ratio %5.2f (goal <= 1.5)\n", net / median(peer),
                median(heat_mb) / median(peer_mb));

    std::vector<double> guide, guide_mb, guide_peer, guide_peer_whole, guide_peer_mb;
    const int guide_runs = 3;
    for (int i = 0; i < guide_runs; ++i) {
        Run h = render("render_heat_guide.qrl", "");
        guide.push_back(h.seconds);
        guide_mb.push_back(h.peak_mb);
        std::string out = (tmp / "peer.json").string();
        Run p = run_process({"/usr/bin/python3", dir + "/render_large_matplotlib.py", "guide", png}, out);
        std::ifstream in(out);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        guide_peer.push_back(json_number(text, "ms") / 1000);
        guide_peer_whole.push_back(p.seconds);
        guide_peer_mb.push_back(p.peak_mb);
    }
    std::printf("the guide's heat map at 4001 x 4001 with its colour scale, one PNG 1280x800, "
                "median of %d:\n",
                guide_runs);
    std::printf("  ours %7.1f ms whole; peak %6.1f MB\n", median(guide) * 1000, median(guide_mb));
    std::printf("  matplotlib imshow %7.1f ms whole process (%7.1f ms inside Python); peak %6.1f MB\n",
                median(guide_peer_whole) * 1000, median(guide_peer) * 1000, median(guide_peer_mb));
    std::printf("  time ratio %5.2f whole (goal <= 1), memory ratio %5.2f (goal <= 1.5)\n",
                median(guide) / median(guide_peer_whole), median(guide_mb) / median(guide_peer_mb));
    std::printf("load: %s on %u cores\n", load_average().c_str(), std::thread::hardware_concurrency());

    std::vector<double> four, single;
    for (int i = 0; i < runs; ++i) {
        four.push_back(render("render_scatter_large.qrl", "0-3").seconds);
        single.push_back(render("render_scatter_large.qrl", "0").seconds);
    }
    std::vector<double> one4, one1;
    for (int i = 0; i < runs; ++i) {
        one4.push_back(render("render_one.qrl", "0-3").seconds);
        one1.push_back(render("render_one.qrl", "0").seconds);
    }
    std::printf("scatter of 1,000,000 points coloured per point, one PNG 1280x800, median of %d:\n", runs);
    std::printf("  4 cores %7.1f ms, 1 core %7.1f ms whole: %4.2f x (goal >= 2)\n", median(four) * 1000,
                median(single) * 1000, median(single) / median(four));
    std::printf("  net of start-up: 4 cores %7.1f ms, 1 core %7.1f ms: %4.2f x\n",
                (median(four) - median(one4)) * 1000, (median(single) - median(one1)) * 1000,
                (median(single) - median(one1)) / (median(four) - median(one4)));
    std::printf("load after: %s\n", load_average().c_str());
    fs::remove_all(tmp);
    return 0;
}
