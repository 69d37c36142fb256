// The session's edit loop on a large document.
//
//   BM_EditToResult   a 10,000-binding document saved by rename with one binding's number
//                     changed: the time from the rename to the last news of the walk that
//                     follows (watcher, read, load, walk, merge). Goal: under 16 ms.
//   BM_GraphGrowth    1,000 such edits in a row (loaded directly, no disk): how many nodes
//                     the never-reset graph and the memo gain per edit.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench/main.h"
#include "eval/evaluator.h"
#include "session/driver.h"
#include "session/loader.h"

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
    state.counters["graph_nodes"] = double((*d)->session().loader.graph.size());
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
        const double nodes0 = double(s.loader.graph.size()), memo0 = double(s.eval.memo.size());
        for (int e = 1; e <= 1000; ++e) {
            s.load(document(e));
            if (!(*d)->land().ok()) {
                state.SkipWithError("an edit did not land");
                return;
            }
        }
        state.counters["nodes_at_open"] = nodes0;
        state.counters["nodes_per_edit"] = (double(s.loader.graph.size()) - nodes0) / 1000;
        state.counters["memo_at_open"] = memo0;
        state.counters["memo_per_edit"] = (double(s.eval.memo.size()) - memo0) / 1000;
        state.counters["graph_MiB_after"] = double(s.loader.graph.size() * sizeof(Op)) / (1 << 20);
    }
}
BENCHMARK(BM_GraphGrowth)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
} // namespace glimmer

GLIMMER_BENCHMARK_MAIN()
