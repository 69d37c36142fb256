// The session's edit loop on a large document.
//
//   BM_EditToResult   a 10,000-binding document saved by rename with one binding's number
//                     changed: the time from the rename to the last news of the walk that
//                     follows (watcher, read, load, walk, merge). Goal: under 16 ms.
//   BM_GraphGrowth    1,000 such edits in a row (loaded directly, no disk): how many nodes
//                     the never-reset graph and the memo gain per edit.
//   BM_WriteToLanded  a document of 1,000 or 100,000 such bindings beside a 10,000-point
//                     line that reads a port, after five edits: the time from a write of the
//                     port (a scrub's step) to the end of the walk it wants, turns included
//                     (the window's part of a drag, without its painting).
//   BM_LargeEdit      documents of 100,000, 340,000 and 1,000,000 bindings beside a line that a
//                     scrub drives: from the rename of the document, with one binding and the
//                     line changed, to the end of the walk that follows (the window's edit
//                     without its painting). `first_ms` is the first edit after opening, the
//                     time the median of the next ones; `rss_mb` the resident set after them;
//                     `open_ms` the opening, to its first walk's end.
//                     Goals: 100 ms at 340,000, 400 ms at 1,000,000, the first no dearer.
//   BM_EditsBesideASlowDefinition
//                     `out`, a fold of about a second, does not read `gain`; `main` shows
//                     both. 200 ms after the first walk went out, `gain` is edited three
//                     times 200 ms apart (as an editor's autosave does while the user types):
//                     the time from the first edit until the picture shows everything
//                     landed. Arg 1: walks go on through loads (the program); arg 0: every
//                     load abandons them, the peer. `out_alone_ms` is the fold by itself,
//                     from the open to the picture showing it; `after_last_edit_ms` the
//                     time from the last edit. Goal: arg 1 no later than `out_alone_ms`
//                     after the first edit; arg 0 pays the fold again after the last.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "bench/main.h"
#include "bench/tenths_doc.h"
#include "eval/evaluator.h"
#include "session/driver.h"
#include "session/loader.h"
#include "session/session.h"
#include "tests/session/parts_probe.h"
#include "value/value.h"

namespace glimmer {
namespace {

namespace fs = std::filesystem;

constexpr int BINDINGS = 10000;
constexpr int EDITED = BINDINGS / 2;

// Independent bindings over numbers, every tenth reading the one before it.
std::string document(int edited_value) {
    std::string t;
    t.reserve(std::size_t(BINDINGS) * 24);
    for (int i = 0; i < BINDINGS; ++i) {
        std::string n = std::to_string(i);
        if (i == EDITED)
            t += "b" + n + " = " + std::to_string(edited_value) + " * 2 + 1\n";
        else if (i % 10 == 9)
            t += "b" + n + " = b" + std::to_string(i - 1) + " + " + n + "\n";
        else
            t += "b" + n + " = " + n + ".5 * 2\n";
    }
    return t;
}

class Dir {
public:
    Dir() {
        std::random_device rd;
        path_ = fs::temp_directory_path() / ("glimmer-bench-" + std::to_string(rd()));
        fs::create_directories(path_);
        path_ = fs::canonical(path_);
    }
    ~Dir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void BM_EditToResult(benchmark::State& state) {
    Dir dir;
    const fs::path doc = dir.path() / "doc.q";
    std::ofstream(doc, std::ios::binary) << document(0);
    auto d = session::Driver::open(doc);
    if (!d.ok() || !(*d)->land().ok()) {
        state.SkipWithError("the document did not open");
        return;
    }
    int value = 0;
    for (auto _ : state) {
        const std::string text = document(++value);
        const fs::path tmp = dir.path() / ".doc.q.swp";
        std::ofstream(tmp, std::ios::binary | std::ios::trunc) << text;
        const auto start = std::chrono::steady_clock::now();
        fs::rename(tmp, doc);
        if (!(*d)->land_text(text).ok()) {
            state.SkipWithError("the edit did not land");
            return;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["graph_nodes"] = double((*d)->session().loader().program().graph.size());
}
BENCHMARK(BM_EditToResult)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30)->Repetitions(5);

void BM_GraphGrowth(benchmark::State& state) {
    Dir dir;
    const fs::path doc = dir.path() / "doc.q";
    std::ofstream(doc, std::ios::binary) << document(0);
    for (auto _ : state) {
        auto d = session::Driver::open(doc);
        if (!d.ok() || !(*d)->land().ok()) {
            state.SkipWithError("the document did not open");
            return;
        }
        session::Session& s = (*d)->session();
        const double nodes0 = double(s.loader().program().graph.size()),
                     memo0 = double(s.eval().tables().memo.size());
        for (int e = 1; e <= 1000; ++e) {
            s.load(document(e));
            if (!(*d)->land().ok()) {
                state.SkipWithError("an edit did not land");
                return;
            }
        }
        state.counters["nodes_at_open"] = nodes0;
        state.counters["nodes_per_edit"] = (double(s.loader().program().graph.size()) - nodes0) / 1000;
        state.counters["memo_at_open"] = memo0;
        state.counters["memo_per_edit"] = (double(s.eval().tables().memo.size()) - memo0) / 1000;
        state.counters["graph_MiB_after"] =
            double(s.loader().program().graph.size() * sizeof(Op)) / (1 << 20);
    }
}
BENCHMARK(BM_GraphGrowth)->Unit(benchmark::kMillisecond)->Iterations(1);

// n bindings as `document` makes them, beside a line that reads the port `a`.
std::string scrubbed(int n, int edited_value) {
    std::string t = "port a = 1.0\nxs = for i in 0..10000 { i / 10000 }\nys = sin(a * 6.2832 * xs)\n"
                    "main = canvas2d([0, 1], [-1, 1]) { line(xs, ys) }\n";
    bench::append_tenths(t, std::size_t(n), edited_value);
    return t;
}

void BM_WriteToLanded(benchmark::State& state) {
    const int n = int(state.range(0));
    Dir dir;
    const fs::path doc = dir.path() / "doc.q";
    std::ofstream(doc, std::ios::binary) << scrubbed(n, 0);
    auto d = session::Driver::open(doc);
    if (!d.ok() || !(*d)->land().ok()) {
        state.SkipWithError("the document did not open");
        return;
    }
    for (int e = 1; e <= 5; ++e) {
        const std::string text = scrubbed(n, e);
        const fs::path tmp = dir.path() / ".doc.q.swp";
        std::ofstream(tmp, std::ios::binary | std::ios::trunc) << text;
        fs::rename(tmp, doc);
        if (!(*d)->land_text(text).ok()) {
            state.SkipWithError("an edit did not land");
            return;
        }
    }
    session::Session& s = (*d)->session();
    int step = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        s.commit_ports({{"a", Value::real(1.0 + 0.01 * ++step)}});
        if (!(*d)->land().ok()) {
            state.SkipWithError("the write did not land");
            return;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}
BENCHMARK(BM_WriteToLanded)->Arg(1000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40)->Repetitions(3);

// The window's large document: n bindings (every tenth reading the one before it, one of
// them `edited`) beside a 10,000-point line that a scrub drives; each edit moves the line.
std::string scrubbed_line(int n, int edited) {
    std::string t = "port a = " + std::to_string(1.0 + 0.01 * edited) +
                    "\nn = 10000\nxs = for i in 0..n { i / n }\nys = sin(a * 6.2832 * xs)\n"
                    "main = block {\n  canvas2d([0, 1], [-1, 1]) { line(xs, ys) },\n"
                    "  canvas1d([0, 10]) { } with scrub(a, \"x\")\n}: {pad: 12, gap: 8}\n";
    bench::append_tenths(t, std::size_t(n), edited);
    return t;
}

double resident_mb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

void BM_LargeEdit(benchmark::State& state) {
    const int n = int(state.range(0));
    Dir dir;
    const fs::path doc = dir.path() / "doc.q";
    int edited = 0;
    std::ofstream(doc, std::ios::binary) << scrubbed_line(n, edited);
    const auto opening = std::chrono::steady_clock::now();
    auto d = session::Driver::open(doc);
    if (!d.ok() || !(*d)->land().ok()) {
        state.SkipWithError("the document did not open");
        return;
    }
    const double open_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - opening).count();
    auto edit = [&]() -> double {
        const std::string text = scrubbed_line(n, ++edited);
        const fs::path tmp = dir.path() / ".doc.q.swp";
        std::ofstream(tmp, std::ios::binary | std::ios::trunc) << text;
        const auto start = std::chrono::steady_clock::now();
        fs::rename(tmp, doc);
        if (!(*d)->land_text(text).ok())
            return -1;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    const double first = edit();
    if (first < 0) {
        state.SkipWithError("the edit did not land");
        return;
    }
    for (auto _ : state) {
        const double t = edit();
        if (t < 0) {
            state.SkipWithError("the edit did not land");
            return;
        }
        state.SetIterationTime(t);
    }
    state.counters["open_ms"] = open_ms;
    state.counters["first_ms"] = first * 1e3;
    state.counters["rss_mb"] = resident_mb();
}
BENCHMARK(BM_LargeEdit)->Arg(100000)->Arg(340000)->Arg(1000000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// `out` takes about a second to compute; it reads nothing of `gain`.
std::string slow_beside(double gain) {
    return "gain = " + std::to_string(gain) +
           "\nout = reduce s = 0.0 for i in 0..7000000: {max_iter: 10000000} { s + sin(i * 0.001) * gain0 }\n"
           "gain0 = 0.5\n"
           "main = block { text(out), text(gain) }\n";
}

void BM_EditsBesideASlowDefinition(benchmark::State& state) {
    using namespace std::chrono_literals;
    using steady = std::chrono::steady_clock;
    const bool keep = state.range(0) == 1;
    Dir dir;
    const fs::path doc = dir.path() / "doc.q";
    std::ofstream(doc, std::ios::binary) << slow_beside(0.5);
    auto open = [&]() -> std::unique_ptr<session::Driver> {
        auto d = session::Driver::open(doc);
        if (!d.ok())
            return nullptr;
        session::SessionProbe::switches((*d)->session()).keep_over_loads = keep;
        return std::move(d).value();
    };
    auto shown = [](session::Driver& d) { return d.document().wait(session::Until::Shown, 120s).ok(); };
    // The fold by itself.
    double alone_ms = 0;
    {
        const auto start = steady::now();
        auto d = open();
        if (!d || !shown(*d)) {
            state.SkipWithError("the document did not open");
            return;
        }
        alone_ms = std::chrono::duration<double, std::milli>(steady::now() - start).count();
    }
    double after_last_ms = 0;
    for (auto _ : state) {
        auto d = open();
        if (!d) {
            state.SkipWithError("the document did not open");
            return;
        }
        auto turns_for = [&](steady::duration span) {
            const auto until = steady::now() + span;
            while (steady::now() < until) {
                d->turn();
                std::this_thread::sleep_for(5ms);
            }
        };
        d->turn();
        turns_for(200ms);
        session::Session& s = d->session();
        const auto start = steady::now();
        auto last = start;
        for (int e = 1; e <= 3; ++e) {
            last = steady::now();
            s.load(slow_beside(0.5 + 0.1 * e));
            d->turn();
            if (e < 3)
                turns_for(200ms);
        }
        if (!shown(*d)) {
            state.SkipWithError("the edits did not land");
            return;
        }
        const auto end = steady::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        after_last_ms += std::chrono::duration<double, std::milli>(end - last).count();
    }
    state.counters["out_alone_ms"] = alone_ms;
    state.counters["after_last_edit_ms"] = after_last_ms / double(state.iterations());
}
BENCHMARK(BM_EditsBesideASlowDefinition)
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(3);

} // namespace
} // namespace glimmer

GLIMMER_BENCHMARK_MAIN()
