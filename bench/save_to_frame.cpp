// From an editor's save of the document to the presented frame whose pixels show the saved
// text, in a private X server (Xvfb, started here), the window in this process:
//   - a save of a document of n bindings (1,000 and 100,000) with one binding and the shown
//     text changed, by rename (the editor writes a new file and moves it in) and in place
//     (the editor truncates the document and writes it); goals: 1,000 bindings median within
//     30 ms and the worst within 100 ms, 100,000 median within 150 ms;
//   - five saves 0.2 s apart: from the last to the frame that shows it (goal: 150 ms);
//   - a save written in two halves, the file held open between for 0.3 s: no frame shows
//     anything but the old text or the whole new one (`half_frames`, goal 0), and from the
//     close to the frame that shows it (goal: 60 ms).
// A frame "shows" a text when its pixels above the footer are those of the settled frame of
// that text: each presented frame's pixels are hashed as it is presented, and the latency is
// to the first frame whose hash is the settled frame's, not to the first repaint after the
// save. Latencies are wall time; the counters give the median and the worst.
#include "bench/main.h"
#include "bench/tenths_doc.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "paint/frame_target.h"
#include "session/session.h"
#include "tests/window/open_window.h"
#include "tests/window/xserver.h"
#include "window/app.h"

namespace {

namespace fs = std::filesystem;
using namespace glimmer;
using clock_type = std::chrono::steady_clock;

// n bindings and a text that names the save.
std::string doc(int n, int save) {
    std::string t = "shown = \"save " + std::to_string(save) + "\"\nmain = text(shown)\n";
    bench::append_tenths(t, std::size_t(n), save);
    return t;
}

enum class How { Rename, InPlace, VimNewFile, VimInPlace };

// As vim writes a file: in blocks of 8 KiB, flushed to the disk before it is closed.
void write_as_vim(int fd, const std::string& text) {
    for (std::size_t at = 0; at < text.size(); at += 8192)
        (void)!::write(fd, text.data() + at, std::min<std::size_t>(8192, text.size() - at));
    (void)::fsync(fd);
    ::close(fd);
}

void save_as_editor(const fs::path& p, const std::string& text, How how) {
    const fs::path backup = p.string() + "~";
    if (how == How::VimNewFile) {
        // The old file moved aside as the backup, the text written into a new one, the backup
        // removed: vim's default for a file of one name.
        fs::rename(p, backup);
        write_as_vim(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644), text);
        fs::remove(backup);
    } else if (how == How::VimInPlace) {
        // The old file copied as the backup, the text written over it in place (backupcopy=yes).
        fs::copy_file(p, backup, fs::copy_options::overwrite_existing);
        write_as_vim(::open(p.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC), text);
        fs::remove(backup);
    } else if (how == How::Rename) {
        fs::path tmp = p.parent_path() / ".doc.qrl.swp";
        std::ofstream(tmp, std::ios::binary) << text;
        fs::rename(tmp, p);
    } else {
        int fd = ::open(p.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        (void)!::write(fd, text.data(), text.size());
        ::close(fd);
    }
}

// One presented frame: when, and a digest of its pixels above the footer.
struct Shot {
    clock_type::time_point at;
    std::uint64_t pixels;
};

std::uint64_t digest(const window::WinApp& app) {
    if (!app.target || !app.target->textures)
        return 0;
    const vector::Frame& f = app.target->textures->frame;
    const std::size_t row = std::size_t(f.width()) * 4;
    // The upper two thirds: the text, never the footer.
    const std::size_t rows = std::size_t(f.height()) * 2 / 3;
    std::uint64_t h = 1469598103934665603ull;
    const std::uint8_t* b = f.bytes().data();
    for (std::size_t i = 0; i < row * rows; i += 8) {
        std::uint64_t w = 0;
        std::memcpy(&w, b + i, std::min<std::size_t>(8, row * rows - i));
        h = (h ^ w) * 1099511628211ull;
    }
    return h;
}

struct Open {
    glimmer::testing::XServer x{glimmer::testing::XServer::Options{false}};
    fs::path dir;
    fs::path path;
    std::unique_ptr<native::EventLoop> loop;
    std::unique_ptr<window::WinApp> app;
    std::string error;

    explicit Open(const std::string& text) {
        std::random_device rd;
        dir = fs::temp_directory_path() / ("glimmer-bench-save-" + std::to_string(rd()));
        fs::create_directories(dir);
        path = dir / "doc.qrl";
        save_as_editor(path, text, How::Rename);
        if (!x.ok()) {
            error = x.error();
            return;
        }
        session::Options options;
        options.load_aside = true;
        auto opened = window::wintest::open_window(path, options);
        if (!opened.ok()) {
            error = opened.error().text();
            return;
        }
        loop = std::move(opened->loop);
        app = std::move(opened->app);
        (void)run([] { return true; });
    }
    ~Open() {
        app.reset();
        loop.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    bool settled() const {
        return app->doc->last().settled && app->write_queue.empty() && app->nav_queue.empty() && !app->win->dirty;
    }
    // The text `main` shows in the last picture.
    std::string shown() const {
        const auto& p = app->doc->last().picture;
        if (p)
            if (const auto* t = std::get_if<paint::WinScene::Text>(&p->scene.v))
                return t->text;
        return "";
    }

    // Runs the loop until a turn ends settled, after a frame, with `done`; answers every frame
    // presented meanwhile. `loaded`, when given, is when a turn first ended with `done`: the
    // new picture loaded, before its frame.
    std::vector<Shot> run(const std::function<bool()>& done, clock_type::time_point* loaded = nullptr) {
        std::vector<Shot> shots;
        app->watch.after_frame = [&](window::WinApp& a) { shots.push_back(Shot{clock_type::now(), digest(a)}); };
        app->watch.after_turn = [&](window::WinApp& a) {
            if (loaded && *loaded == clock_type::time_point{} && done())
                *loaded = clock_type::now();
            if (!shots.empty() && settled() && done())
                a.closing = true;
        };
        app->closing = false;
        (void)app->run_loop();
        app->watch.after_frame = nullptr;
        app->watch.after_turn = nullptr;
        return shots;
    }
};

// From `from` to the first frame of `shots` showing what the last one shows, in ms.
double to_frame(const std::vector<Shot>& shots, clock_type::time_point from) {
    for (const Shot& s : shots)
        if (s.pixels == shots.back().pixels && s.at >= from)
            return std::chrono::duration<double, std::milli>(s.at - from).count();
    return -1;
}

void report(benchmark::State& state, std::vector<double> ms) {
    if (ms.empty())
        return;
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["worst_ms"] = ms.back();
}

void BM_SaveToFrame(benchmark::State& state) {
    const int n = int(state.range(0));
    const How how = state.range(1) ? How::InPlace : How::Rename;
    int save = 0;
    Open w(doc(n, save));
    if (!w.error.empty()) {
        state.SkipWithError(w.error.c_str());
        return;
    }
    std::vector<double> ms;
    for (auto _ : state) {
        const std::string text = doc(n, ++save);
        const std::string want = "save " + std::to_string(save);
        const auto t0 = clock_type::now();
        save_as_editor(w.path, text, how);
        const std::vector<Shot> shots = w.run([&] { return w.shown() == want; });
        const double d = to_frame(shots, t0);
        state.SetIterationTime(d / 1e3);
        ms.push_back(d);
        // Apart, as saves by hand are.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    report(state, ms);
}
BENCHMARK(BM_SaveToFrame)
    ->ArgNames({"bindings", "in_place"})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);
// A save of a million bindings by an editor at work while the window runs, as vim makes one:
// in place or into a new file, each in the plain way (one write) and vim's (blocks of 8 KiB,
// flushed, a backup made first). From the writer's close to the frame that shows the text
// (`median_ms`) and to the load of its picture (`load_median_ms`): the read after the writer
// lets go is the one that counts, and a wait or a read again before the elaboration of that
// size shows.
void BM_MillionSaveToFrame(benchmark::State& state) {
    const int n = 1000000;
    const How how = How(state.range(0));
    int save = 0;
    Open w(doc(n, save));
    if (!w.error.empty()) {
        state.SkipWithError(w.error.c_str());
        return;
    }
    std::vector<double> ms, load_ms;
    for (auto _ : state) {
        const std::string text = doc(n, ++save);
        const std::string want = "save " + std::to_string(save);
        clock_type::time_point closed, loaded;
        std::thread editor([&] {
            save_as_editor(w.path, text, how);
            closed = clock_type::now();
        });
        const std::vector<Shot> shots = w.run([&] { return w.shown() == want; }, &loaded);
        editor.join();
        const double d = to_frame(shots, closed);
        state.SetIterationTime(d / 1e3);
        ms.push_back(d);
        load_ms.push_back(std::chrono::duration<double, std::milli>(loaded - closed).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    report(state, ms);
    std::sort(load_ms.begin(), load_ms.end());
    state.counters["load_median_ms"] = load_ms[load_ms.size() / 2];
}
BENCHMARK(BM_MillionSaveToFrame)
    ->ArgNames({"style"})
    ->Arg(int(How::Rename))
    ->Arg(int(How::InPlace))
    ->Arg(int(How::VimNewFile))
    ->Arg(int(How::VimInPlace))
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);

void BM_FiveSavesToFrame(benchmark::State& state) {
    const int n = 1000;
    int save = 0;
    Open w(doc(n, save));
    if (!w.error.empty()) {
        state.SkipWithError(w.error.c_str());
        return;
    }
    std::vector<double> ms;
    for (auto _ : state) {
        const int first = save + 1;
        save += 5;
        const std::string want = "save " + std::to_string(save);
        clock_type::time_point last_at;
        std::thread editor([&] {
            for (int k = first; k <= first + 4; ++k) {
                if (k > first)
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                last_at = clock_type::now();
                save_as_editor(w.path, doc(n, k), How::InPlace);
            }
        });
        std::vector<Shot> shots = w.run([&] { return w.shown() == want; });
        editor.join();
        const double d = to_frame(shots, last_at);
        state.SetIterationTime(d / 1e3);
        ms.push_back(d);
    }
    report(state, ms);
}
BENCHMARK(BM_FiveSavesToFrame)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_HalvesHeldOpenToFrame(benchmark::State& state) {
    const int n = 1000;
    int save = 0;
    Open w(doc(n, save));
    if (!w.error.empty()) {
        state.SkipWithError(w.error.c_str());
        return;
    }
    std::vector<double> ms;
    double half_frames = 0;
    for (auto _ : state) {
        // The frame on screen, settled on the last save.
        const std::uint64_t old_pixels = digest(*w.app);
        const std::string text = doc(n, ++save);
        const std::string want = "save " + std::to_string(save);
        clock_type::time_point closed;
        std::thread editor([&] {
            int fd = ::open(w.path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            (void)!::write(fd, text.data(), text.size() / 2);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            (void)!::write(fd, text.data() + text.size() / 2, text.size() - text.size() / 2);
            closed = clock_type::now();
            ::close(fd);
        });
        std::vector<Shot> shots = w.run([&] { return w.shown() == want; });
        editor.join();
        for (const Shot& s : shots)
            if (s.pixels != old_pixels && s.pixels != shots.back().pixels)
                ++half_frames;
        const double d = to_frame(shots, closed);
        state.SetIterationTime(d / 1e3);
        ms.push_back(d);
    }
    report(state, ms);
    state.counters["half_frames"] = half_frames;
}
BENCHMARK(BM_HalvesHeldOpenToFrame)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

} // namespace

GLIMMER_BENCHMARK_MAIN();
