// HDF5 reads as a user runs them, against h5py on the same files in the same run: `qrl-dump
// eval` of a document beside `/usr/bin/python3 hdf5_peer.py CASE` (its imports included), each
// a whole process with standard output into a file, timed from outside, the two in turn.
//
//   many    50 datasets of 1000 floats in one file, each read whole
//   files   50 files of one 1000-float dataset each, each read whole
//   whole   one dataset of 10^7 floats read whole
//   slab    a 2000 x 2000 box of an 8000 x 4000 dataset, `h["big"][3000..5000, 1000..3000]`
//   sums    50 files of one 1000-float dataset each, each loaded and summed; the peer's figure
//           is timed inside Python, from after its imports to its answer
//
// Each figure is the median of several runs; "ours - start" takes away the median of a
// one-binding document, the program's own start. The ratio is ours over the peer's: at most
// 2 (many), 4 (files), 1.2 (whole), 1.5 (slab) and 4 (sums, net of the start) are the goals.
//
//   bench_hdf5 [RUNS] [QRL-DUMP]   (7 runs of the qrl-dump built beside this benchmark)
//
// Needs Debian's python3-h5py; without it the benchmark says so and ends.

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

std::string first_line(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string sum_of(const std::string& each, int n) {
    std::string out;
    char buf[64];
    for (int i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, each.c_str(), i);
        out += (i ? " + " : "") + std::string(buf);
    }
    return out;
}

struct Case {
    const char* name;
    std::string doc;
    // The peer prints the seconds it took after its imports on its second line, and that is
    // its figure; otherwise its whole process is timed.
    bool timed_inside = false;
};

double second_line_number(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    std::getline(in, line);
    return line.empty() ? NAN : std::strtod(line.c_str(), nullptr);
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const std::string bin = argc > 2 ? argv[2] : QRL_DUMP_BIN;
    const std::string python = "/usr/bin/python3";
    const std::string peer = std::string(GLIMMER_BENCH_DIR) + "/hdf5_peer.py";

    std::random_device rd;
    fs::path tmp = fs::temp_directory_path() / ("glimmer-bench-hdf5-" + std::to_string(rd()));
    fs::create_directories(tmp);
    if (std::isnan(run_process({python, peer, "make", tmp.string()}).seconds)) {
        std::fprintf(stderr, "the peer could not write the files: is python3-h5py installed?\n");
        fs::remove_all(tmp);
        return 0;
    }
    const Case cases[] = {
        {"many", "s = " + sum_of("load(\"many.h5\")[\"d%02d\"][999]", 50)},
        {"files", "s = " + sum_of("load(\"one%02d.h5\")[\"x\"][999]", 50)},
        {"whole", "v = load(\"whole.h5\")[\"x\"][9999999]"},
        {"slab", "v = load(\"big.h5\")[\"big\"][3000..5000, 1000..3000][3001, 1001]"},
        {"sums", "s = " + sum_of("sum(load(\"one%02d.h5\")[\"x\"])", 50), true},
    };
    std::ofstream(tmp / "start.qrl") << "v = 1\n";

    std::printf("%-6s %10s %14s %10s %8s %14s\n", "case", "ours (ms)", "ours - start", "h5py (ms)", "ratio",
                "- start ratio");
    std::vector<double> start;
    for (const Case& c : cases) {
        const fs::path doc = tmp / (std::string(c.name) + ".qrl");
        std::ofstream(doc) << c.doc << "\n";
        // Both must print the same number before either is timed.
        run_process({bin, "eval", doc.string()}, (tmp / "ours.out").string());
        run_process({python, peer, c.name, tmp.string()}, (tmp / "peer.out").string());
        std::string ours_line = first_line(tmp / "ours.out"), peer_line = first_line(tmp / "peer.out");
        auto number = [](const std::string& s) {
            auto eq = s.find("= ");
            return std::strtod((eq == std::string::npos ? s : s.substr(eq + 2)).c_str(), nullptr);
        };
        // The program prints a number to the digits it shows; h5py prints all of them.
        const double x = number(ours_line), y = number(peer_line);
        if (ours_line.empty() || std::abs(x - y) > 1e-3 * std::max(std::abs(x), std::abs(y))) {
            std::fprintf(stderr, "%s: ours printed \"%s\", h5py \"%s\"\n", c.name, ours_line.c_str(),
                         peer_line.c_str());
            continue;
        }
        std::vector<double> ours, theirs;
        for (int i = 0; i < runs; ++i) {
            ours.push_back(run_process({bin, "eval", doc.string()}).seconds * 1e3);
            if (c.timed_inside) {
                run_process({python, peer, c.name, tmp.string()}, (tmp / "peer.out").string());
                theirs.push_back(second_line_number(tmp / "peer.out") * 1e3);
            } else {
                theirs.push_back(run_process({python, peer, c.name, tmp.string()}).seconds * 1e3);
            }
            start.push_back(run_process({bin, "eval", (tmp / "start.qrl").string()}).seconds * 1e3);
        }
        double a = median(ours), b = median(theirs), s = median(start);
        std::printf("%-6s %10.1f %14.1f %10.1f %7.2fx %13.2fx\n", c.name, a, a - s, b, a / b, (a - s) / b);
        std::fflush(stdout);
    }
    fs::remove_all(tmp);
    return 0;
}
