// A machine-written document of a million bindings, each reading the one before
// (`x0 = 0`, `xN = xN-1 + 1`), through `qrl-dump eval` and `qrl-dump elab` as a user runs
// them: whole processes, standard output into the null device, timed from outside. Each
// figure is the median of several runs, wall time beside the process's peak resident set.
// Goal: each verb within 3 s and 700 MB.
//
//   bench_million [RUNS] [QRL-DUMP]   (5 runs of the qrl-dump built beside this benchmark)
//
// The generated document is checked once first: its last binding must print its value.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/process.h"

namespace {

using glimmer::bench::median;
using glimmer::bench::Run;
using glimmer::bench::run_process;
namespace fs = std::filesystem;

constexpr int BINDINGS = 1'000'000;

std::string last_line(const fs::path& file) {
    std::ifstream in(file);
    std::string line, last;
    while (std::getline(in, line))
        if (!line.empty())
            last = line;
    return last;
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string bin = argc > 2 ? argv[2] : QRL_DUMP_BIN;

    std::random_device rd;
    fs::path tmp = fs::temp_directory_path() / ("glimmer-bench-million-" + std::to_string(rd()));
    fs::create_directories(tmp);
    const fs::path doc = tmp / "million.qrl";
    {
        std::ofstream out(doc);
        out << "x0 = 0\n";
        for (int i = 1; i < BINDINGS; ++i)
            out << 'x' << i << " = x" << (i - 1) << " + 1\n";
    }

    const std::string want = "x" + std::to_string(BINDINGS - 1) + " = " + std::to_string(BINDINGS - 1);
    Run check = run_process({bin, "eval", doc.string()}, (tmp / "eval.out").string());
    std::string got = last_line(tmp / "eval.out");
    if (std::isnan(check.seconds) || got != want) {
        std::fprintf(stderr, "qrl-dump eval did not evaluate the document: last line \"%s\"\n", got.c_str());
        fs::remove_all(tmp);
        return 1;
    }

    const char* verbs[] = {"eval", "elab"};
    std::vector<double> wall[2], cpu[2], peak[2];
    for (int i = 0; i < runs; ++i) {
        for (int v = 0; v < 2; ++v) {
            Run r = run_process({bin, verbs[v], doc.string()});
            wall[v].push_back(r.seconds);
            cpu[v].push_back(r.cpu_seconds);
            peak[v].push_back(r.peak_mb);
        }
    }
    fs::remove_all(tmp);

    std::printf("a million chained bindings through qrl-dump, median of %d runs:\n", runs);
    for (int v = 0; v < 2; ++v)
        std::printf("  %s  %6.2f s wall  %6.2f s processor  %5.0f MB peak   (goal <= 3 s, <= 700 MB)\n",
                    verbs[v], median(wall[v]), median(cpu[v]), median(peak[v]));
    return 0;
}
