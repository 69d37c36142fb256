// The `render` verb on a line of samples read from a table, one PNG at 1280x800,
// whole processes on two cores (taskset -c 0,1) timed from outside, against pandas reading
// the same table and matplotlib's Agg drawing it (bench/render_gaps_peer.py) in the same run:
//
//   whole      a slow wave with a little noise, no value missing (the line as it was before)
//   third      the same with every third value missing
//   scattered  the same with a third of the values missing at random
//   noisy      every third value missing from a wave drowned in noise, whose every pixel
//              column the line covers from top to bottom
//   gaps-N, jumpJ-N
//              N thousand samples (125, 250, 1000) of a slow wave with 8 pixels of noise, a
//              fifth of them single missing values; with jumpJ the level steps up and down
//              by J pixels (2, 8, 64) at the gaps in turn, so the pieces between gaps lie
//              apart
//   noisyjump8-1000k
//              the same with 48 pixels of noise and jumps of 8, every pixel column covered
//              from top to bottom by pieces that overlap
//
// Goal: each within the peer's time. Each figure is the median of several runs; the
// machine's load is printed beside them. Run bench_render_gaps from anywhere; it writes into
// a temporary directory of its own.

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
using glimmer::bench::load_average;
using glimmer::bench::median;
using glimmer::bench::Run;
using glimmer::bench::run_process;

} // namespace

int main() {
    std::random_device rd;
    fs::path tmp = fs::temp_directory_path() / ("glimmer-bench-render-gaps-" + std::to_string(rd()));
    fs::create_directories(tmp);
    const std::string bin = GLIMMERVIEW_BIN, dir = GLIMMER_BENCH_DIR, peer = dir + "/render_gaps_peer.py";
    if (std::isnan(run_process({"/usr/bin/python3", peer, "make", tmp.string()}).seconds)) {
        std::fprintf(stderr, "the peer's script could not write the tables (numpy missing?)\n");
        fs::remove_all(tmp);
        return 1;
    }
    std::printf("load before: %s on %u cores\n", load_average().c_str(), std::thread::hardware_concurrency());
    const std::string frames = (tmp / "frames").string(), png = (tmp / "peer.png").string();
    struct Table {
        std::string name;
        int runs;
    };
    std::vector<Table> tables{{"whole", 5}, {"third", 5}, {"scattered", 5}, {"noisy", 3}};
    for (const char* n : {"125k", "250k", "1000k"})
        for (const char* j : {"gaps", "jump2", "jump8", "jump64"})
            tables.push_back({std::string(j) + "-" + n, 3});
    tables.push_back({"noisyjump8-1000k", 3});
    for (const Table& t : tables) {
        const std::string csv = (tmp / (std::string(t.name) + ".csv")).string();
        const std::string doc = (tmp / (std::string(t.name) + ".qrl")).string();
        std::ofstream(doc)
            << "t = load(\"" << t.name << ".csv\")\n"
            << "wave = line(t[\"x\"], t[\"y\"]): {color: \"#4fb3bf\", width: 1.5}\n"
            << "main = canvas2d(frame([0, 1], \"linear\"), frame([-2.5, 2.5], \"linear\")) { wave "
               "}\n";
        std::vector<double> ours, ours_mb, theirs, theirs_mb;
        for (int i = 0; i < t.runs; ++i) {
            Run a = run_process(
                {"/usr/bin/taskset", "-c", "0,1", bin, "render", doc, "--size", "1280x800", "--out", frames});
            Run b =
                run_process({"/usr/bin/taskset", "-c", "0,1", "/usr/bin/python3", peer, "plot", csv, png});
            ours.push_back(a.seconds);
            ours_mb.push_back(a.peak_mb);
            theirs.push_back(b.seconds);
            theirs_mb.push_back(b.peak_mb);
        }
        std::printf("%-16s ours %7.1f ms, peak %6.1f MB; pandas + matplotlib %7.1f ms, peak %6.1f MB; "
                    "ratio %5.2f (goal <= 1), median of %d\n",
                    t.name.c_str(), median(ours) * 1000, median(ours_mb), median(theirs) * 1000, median(theirs_mb),
                    median(ours) / median(theirs), t.runs);
    }
    std::printf("load after: %s\n", load_average().c_str());
    fs::remove_all(tmp);
    return 0;
}
