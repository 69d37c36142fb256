// Loading data files, against numpy and h5py on the same files in the same run:
//   npy    a 10^7-element float64 .npy (80 MB)             vs numpy.load
//   csv    a 10^6-row, 4-column comma-separated table      vs numpy.loadtxt
//   h5     rows 5,000,000 .. 5,099,999 of a 10^7-row HDF5   vs h5py, f['x'][a:b]
//          dataset, the file opened and its map built
//   h5 first   the same, with the reader process started afresh for it (the program keeps
//          one reader for all its loads)
// The files are written to a scratch folder first; the peers run in Debian's /usr/bin/python3
// with python3-numpy and python3-h5py, installed by the peer script when missing. Times are
// medians; ratios are the peer's median over ours: above 1 means we are faster.
#include "bench/main.h"

#include <hdf5.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "data/hdf5_proc.h"
#include "data/read.h"
#include "platform/spawn.h"
#include "value/map.h"

namespace {

constexpr uint64_t NPY_ELEMS = 10'000'000;
constexpr uint64_t CSV_ROWS = 1'000'000;
constexpr uint64_t H5_ROWS = 10'000'000;
constexpr uint64_t RANGE_FIRST = 5'000'000;
constexpr uint64_t RANGE_COUNT = 100'000;

struct Files {
    std::string dir, npy, csv, h5;
};

const Files& files() {
    static const Files f = [] {
        Files f;
        std::string pattern = (std::filesystem::temp_directory_path() / "glimmer-bench-XXXXXX").string();
        f.dir = ::mkdtemp(pattern.data());
        f.npy = f.dir + "/x.npy";
        f.csv = f.dir + "/t.csv";
        f.h5 = f.dir + "/d.h5";

        std::vector<double> xs(NPY_ELEMS);
        for (uint64_t i = 0; i < NPY_ELEMS; ++i)
            xs[i] = 0.001 * double(i);
        std::string header = "{'descr': '<f8', 'fortran_order': False, 'shape': (" + std::to_string(NPY_ELEMS) + ",), }";
        while ((10 + header.size() + 1) % 64)
            header += ' ';
        header += '\n';
        std::ofstream npy(f.npy, std::ios::binary);
        npy.write("\x93NUMPY\x01\x00", 8);
        char len[2] = {char(header.size() & 0xff), char(header.size() >> 8)};
        npy.write(len, 2);
        npy << header;
        npy.write(reinterpret_cast<const char*>(xs.data()), std::streamsize(xs.size() * 8));
        npy.close();

        std::FILE* csv = std::fopen(f.csv.c_str(), "w");
        std::fputs("time,x,y,z\n", csv);
        for (uint64_t i = 0; i < CSV_ROWS; ++i)
            std::fprintf(csv, "%.3f,%.6f,%.6g,%d\n", 0.01 * double(i), std::sin(0.001 * double(i)),
                         1e-3 * double(i * i % 9973), int(i % 1000) - 500);
        std::fclose(csv);

        hid_t file = H5Fcreate(f.h5.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
        hsize_t dims = H5_ROWS;
        hid_t space = H5Screate_simple(1, &dims, nullptr);
        hid_t d = H5Dcreate2(file, "x", H5T_IEEE_F64LE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        H5Dwrite(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, xs.data());
        H5Dclose(d);
        H5Sclose(space);
        H5Fclose(file);
        return f;
    }();
    return f;
}

void load_npy(benchmark::State& state) {
    const std::string& path = files().npy;
    for (auto _ : state) {
        auto v = glimmer::data::read(path);
        if (!v || v->if_array()->data.size() != NPY_ELEMS)
            state.SkipWithError("npy load failed");
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * NPY_ELEMS * 8));
}

void load_csv(benchmark::State& state) {
    const std::string& path = files().csv;
    for (auto _ : state) {
        auto v = glimmer::data::read(path);
        if (!v || v->if_map()->size() != 4)
            state.SkipWithError(v ? "wrong table" : v.error().c_str());
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * CSV_ROWS));
}

void load_h5_rows(benchmark::State& state) {
    const std::string& path = files().h5;
    for (auto _ : state) {
        auto v = glimmer::data::read(path);
        auto rows = v ? v->if_map()->rows("x", RANGE_FIRST, RANGE_COUNT) : std::nullopt;
        if (!rows || !*rows || (*rows)->if_array()->data[0] != 0.001 * double(RANGE_FIRST))
            state.SkipWithError("h5 rows failed");
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * RANGE_COUNT));
}

void load_h5_first(benchmark::State& state) {
    const std::string& path = files().h5;
    const std::string reader = glimmer::spawn::beside_self(glimmer::data::HDF5_READER);
    for (auto _ : state) {
        state.PauseTiming();
        glimmer::data::set_hdf5_reader(reader); // stops the reader: the read starts one
        state.ResumeTiming();
        auto v = glimmer::data::read(path);
        auto rows = v ? v->if_map()->rows("x", RANGE_FIRST, RANGE_COUNT) : std::nullopt;
        if (!rows || !*rows || (*rows)->if_array()->data[0] != 0.001 * double(RANGE_FIRST))
            state.SkipWithError(v ? "h5 rows failed" : v.error().c_str());
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * RANGE_COUNT));
}

// What `load` reads: the same files read as files another program may be writing (looked at
// before and after, and asked whether a writer holds them), against the plain reads above.
void load_npy_as_written(benchmark::State& state) {
    const std::string& path = files().npy;
    for (auto _ : state) {
        auto r = glimmer::data::read_as_written(path, std::chrono::milliseconds(300));
        if (!r.value || r.value->if_array()->data.size() != NPY_ELEMS)
            state.SkipWithError("npy load failed");
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * NPY_ELEMS * 8));
}

void load_csv_as_written(benchmark::State& state) {
    const std::string& path = files().csv;
    for (auto _ : state) {
        auto r = glimmer::data::read_as_written(path, std::chrono::milliseconds(300));
        if (!r.value || r.value->if_map()->size() != 4)
            state.SkipWithError("csv load failed");
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * CSV_ROWS));
}

// Repeated, so that the ratios are taken between medians: the machine's load varies.
BENCHMARK(load_npy)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(load_csv)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(load_h5_rows)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(load_h5_first)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(load_npy_as_written)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(load_csv_as_written)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

// Keeps each benchmark's median time per iteration (ms) as the console shows it.
class Keep : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ms;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (!r.error_occurred && r.aggregate_name == "median")
                ms[r.run_name.function_name] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

// The peers' median times in ms, one "name ms" per line. The script installs Debian's
// python3-numpy and python3-h5py when they are missing (a step of this benchmark only: the
// tests never need them); a peer whose module is still missing is left out.
std::map<std::string, double> peers() {
    const Files& f = files();
    std::string script = f.dir + "/peers.py";
    std::ofstream(script) << "import statistics, subprocess, sys, timeit\n"
                             "def ensure(module, package):\n"
                             "    try:\n"
                             "        __import__(module)\n"
                             "        return True\n"
                             "    except ImportError:\n"
                             "        pass\n"
                             "    print('installing ' + package, file=sys.stderr)\n"
                             "    for step in (['apt-get', 'install', '-y', '-q', package],\n"
                             "                 ['apt-get', 'update', '-q'], ['apt-get', 'install', '-y', '-q', package]):\n"
                             "        subprocess.run(step, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)\n"
                             "        try:\n"
                             "            __import__(module)\n"
                             "            return True\n"
                             "        except ImportError:\n"
                             "            pass\n"
                             "    return False\n"
                             "def median(fn, n):\n"
                             "    return statistics.median(timeit.repeat(fn, number=1, repeat=n)) * 1e3\n"
                             "if ensure('numpy', 'python3-numpy'):\n"
                             "    import numpy as np\n"
                             "    print('load_npy', median(lambda: np.load(sys.argv[1]), 15), flush=True)\n"
                             "    print('load_csv', median(lambda: np.loadtxt(sys.argv[2], delimiter=',', skiprows=1), 3),\n"
                             "          flush=True)\n"
                             "if ensure('h5py', 'python3-h5py'):\n"
                             "    import h5py\n"
                             "    def rows():\n"
                             "        with h5py.File(sys.argv[3], 'r') as h:\n"
                             "            return h['x'][" + std::to_string(RANGE_FIRST) + ":" +
                                 std::to_string(RANGE_FIRST + RANGE_COUNT) + "]\n"
                             "    print('load_h5_rows', median(rows, 21), flush=True)\n";
    std::string cmd = "/usr/bin/python3 " + script + " " + f.npy + " " + f.csv + " " + f.h5 + " 2>/dev/null";
    std::map<std::string, double> out;
    if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
        char name[64];
        double ms;
        while (std::fscanf(p, "%63s %lf", name, &ms) == 2)
            out[name] = ms;
        ::pclose(p);
    }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    glimmer::heap::retain_freed_memory();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    files();
    Keep keep;
    benchmark::RunSpecifiedBenchmarks(&keep);
    benchmark::Shutdown();

    auto theirs = peers();
    if (theirs.count("load_h5_rows")) // the peer opens the file afresh each time
        theirs["load_h5_first"] = theirs["load_h5_rows"];
    const std::pair<const char*, const char*> pairs[] = {
        {"load_npy", "numpy.load"},
        {"load_csv", "numpy.loadtxt"},
        {"load_h5_rows", "h5py rows"},
        {"load_h5_first", "h5py rows"}};
    std::printf("\n%-14s %10s %14s %10s %8s\n", "load (median)", "ours (ms)", "peer", "peer (ms)", "ratio");
    for (auto [ours, peer] : pairs) {
        auto a = keep.ms.find(ours);
        auto b = theirs.find(ours);
        if (a == keep.ms.end())
            continue;
        if (b == theirs.end())
            std::printf("%-14s %10.2f %14s %10s %8s\n", ours, a->second, peer, "-", "-");
        else
            std::printf("%-14s %10.2f %14s %10.2f %7.1fx\n", ours, a->second, peer, b->second, b->second / a->second);
    }
    std::error_code ec;
    std::filesystem::remove_all(files().dir, ec);
    return 0;
}
