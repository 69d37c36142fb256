// Data files that a logger writes while a document shows them, followed as the window follows
// them: a live turn every 2 ms (polls, walks landing), the value shown read after each.
//
//   BM_CsvLogger   a table of 1,000,000 rows (12 MB) to which a logger that keeps the file open
//                  appends a row every 100 ms, 80 rows in all; the document shows its number of
//                  rows. `shown` is how many of the 80 counts were ever shown, `still_ms` the
//                  longest time the shown count stood still while rows came (from the first
//                  append until the last row shows), `lag_ms` the median time from a row's
//                  append to the first turn showing it. Goals: still_ms ≤ 500, shown ≥ 75.
//   BM_Hdf5Logger  an HDF5 file that a logger keeps open (and so locked) for a whole run, as
//                  h5py does: every 500 ms it extends a dataset by one sample and flushes,
//                  16 samples in all. `shown` is how many of the 16 lengths were shown while
//                  it wrote (before it closed the file), `lag_ms` the median time from a flush
//                  to the first turn showing its sample. Goal: shown ≥ 12.

#include <fcntl.h>
#include <hdf5.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/main.h"
#include "session/driver.h"

namespace glimmer {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class Dir {
public:
    Dir() {
        std::random_device rd;
        path_ = fs::temp_directory_path() / ("glimmer-bench-live-" + std::to_string(rd()));
        fs::create_directories(path_);
        path_ = fs::canonical(path_);
    }
    ~Dir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

// The Int a definition shows; -1 while it shows none.
// The document written with `text` and opened live, its first walk landed; none when it could
// not be.
std::unique_ptr<session::Driver> open_live(const fs::path& doc, const std::string& text) {
    std::ofstream(doc) << text;
    session::Options options;
    options.live = true;
    auto opened = session::Driver::open(doc, options);
    if (!opened.ok() || !(*opened)->land().ok())
        return nullptr;
    return std::move(opened).value();
}

int64_t shown_int(const session::Driver& d, const std::string& name) {
    auto r = d.named(name);
    if (!r || !r->is_value())
        return -1;
    if (const int64_t* i = r->value().if_int())
        return *i;
    return -1;
}

double median_ms(std::vector<double> v) {
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs live turns every 2 ms until `done` answers true, noting when `name` first showed each
// value.
template <typename Done>
std::map<int64_t, Clock::time_point> follow(session::Driver& d, const std::string& name, Done&& done) {
    std::map<int64_t, Clock::time_point> first_shown;
    while (!done()) {
        (void)d.turn();
        const int64_t n = shown_int(d, name);
        if (n >= 0)
            first_shown.try_emplace(n, Clock::now());
        std::this_thread::sleep_for(2ms);
    }
    return first_shown;
}

void BM_CsvLogger(benchmark::State& state) {
    constexpr int ROWS = 1'000'000;
    constexpr int APPENDED = 80;
    for (auto _ : state) {
        Dir dir;
        const fs::path csv = dir / "log.csv";
        {
            std::string text = "t,x\n";
            text.reserve(size_t(ROWS) * 12 + 8);
            for (int i = 0; i < ROWS; ++i)
                text += std::to_string(i) + "," + std::to_string(i % 1000) + ".5\n";
            std::ofstream(csv, std::ios::binary) << text;
        }
        auto opened = open_live(dir / "doc.q", "v = load(\"log.csv\")\nn = len(v[\"t\"])\n");
        if (!opened) {
            state.SkipWithError("the document did not open");
            return;
        }
        session::Driver& d = *opened;
        if (shown_int(d, "n") != ROWS) {
            state.SkipWithError("the table's first rows were not shown");
            return;
        }

        std::vector<Clock::time_point> appended(APPENDED);
        std::atomic<bool> logged{false};
        std::thread logger([&] {
            int fd = ::open(csv.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            for (int k = 0; k < APPENDED; ++k) {
                std::this_thread::sleep_for(100ms);
                std::string row = std::to_string(ROWS + k) + ",7.5\n";
                (void)!::write(fd, row.data(), row.size());
                appended[k] = Clock::now();
            }
            logged = true;
            ::close(fd);
        });
        Clock::time_point until{};
        auto shown = follow(d, "n", [&] {
            if (!logged)
                return false;
            if (until == Clock::time_point{})
                until = Clock::now() + 2s;
            return shown_int(d, "n") == ROWS + APPENDED || Clock::now() >= until;
        });
        logger.join();

        int count = 0;
        std::vector<double> lags;
        for (int k = 0; k < APPENDED; ++k) {
            if (shown.count(ROWS + k + 1))
                ++count;
            // The first turn that shows this row or a later one.
            auto at = shown.lower_bound(ROWS + k + 1);
            if (at != shown.end())
                lags.push_back(std::chrono::duration<double, std::milli>(at->second - appended[k]).count());
        }
        // The longest stretch without a new count shown, from the first append until the last
        // row showed (or the end).
        double still = 0;
        Clock::time_point last = appended[0];
        for (const auto& [n, at] : shown)
            if (n > ROWS && at > last) {
                still = std::max(still, std::chrono::duration<double, std::milli>(at - last).count());
                last = at;
            }
        if (!shown.count(ROWS + APPENDED))
            still = std::max(still, std::chrono::duration<double, std::milli>(Clock::now() - last).count());
        state.counters["shown"] = count;
        state.counters["still_ms"] = still;
        state.counters["lag_ms"] = median_ms(lags);
    }
}

void BM_Hdf5Logger(benchmark::State& state) {
    constexpr int SAMPLES = 16;
    for (auto _ : state) {
        Dir dir;
        const fs::path h5 = dir / "log.h5";
        // The logger's file: an extendable dataset of samples, one sample to begin with.
        hid_t file = H5Fcreate(h5.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
        hsize_t dims[1] = {1}, most[1] = {H5S_UNLIMITED}, chunk[1] = {64};
        hid_t space = H5Screate_simple(1, dims, most);
        hid_t props = H5Pcreate(H5P_DATASET_CREATE);
        H5Pset_chunk(props, 1, chunk);
        hid_t x = H5Dcreate2(file, "x", H5T_NATIVE_DOUBLE, space, H5P_DEFAULT, props, H5P_DEFAULT);
        H5Pclose(props);
        H5Sclose(space);
        double first = 0;
        H5Dwrite(x, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, &first);
        H5Fflush(file, H5F_SCOPE_GLOBAL);

        auto opened = open_live(dir / "doc.q", "t = load(\"log.h5\")\nn = len(t[\"x\"])\n");
        if (!opened) {
            state.SkipWithError("the document did not open");
            return;
        }
        session::Driver& d = *opened;

        std::vector<Clock::time_point> flushed(SAMPLES + 1);
        std::atomic<bool> closed{false};
        std::thread logger([&] {
            for (int k = 2; k <= SAMPLES + 1; ++k) {
                std::this_thread::sleep_for(500ms);
                hsize_t size[1] = {hsize_t(k)};
                H5Dset_extent(x, size);
                hid_t filespace = H5Dget_space(x);
                hsize_t at[1] = {hsize_t(k - 1)}, one[1] = {1};
                H5Sselect_hyperslab(filespace, H5S_SELECT_SET, at, nullptr, one, nullptr);
                hid_t memspace = H5Screate_simple(1, one, nullptr);
                double sample = k;
                H5Dwrite(x, H5T_NATIVE_DOUBLE, memspace, filespace, H5P_DEFAULT, &sample);
                H5Sclose(memspace);
                H5Sclose(filespace);
                H5Fflush(file, H5F_SCOPE_GLOBAL);
                flushed[k - 1] = Clock::now();
            }
            // Held a moment longer, as a logger between runs; what shows after its close is
            // not counted.
            std::this_thread::sleep_for(500ms);
            closed = true;
        });
        auto shown = follow(d, "n", [&] { return closed.load(); });
        logger.join();
        H5Dclose(x);
        H5Fclose(file);

        int count = 0;
        std::vector<double> lags;
        for (int k = 2; k <= SAMPLES + 1; ++k) {
            if (shown.count(k))
                ++count;
            auto at = shown.lower_bound(k);
            if (at != shown.end())
                lags.push_back(std::chrono::duration<double, std::milli>(at->second - flushed[k - 1]).count());
        }
        state.counters["shown"] = count;
        state.counters["lag_ms"] = median_ms(lags);
    }
}

BENCHMARK(BM_CsvLogger)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_Hdf5Logger)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

} // namespace
} // namespace glimmer

GLIMMER_BENCHMARK_MAIN()
