// Gathering and elaborating generated documents of 1,000 and 10,000 lines: the
// cost of a load should grow linearly with the document, and a 1,000-line
// document should elaborate well inside one 16 ms frame. A document using 200 files
// written a moment ago should gather in tens of milliseconds, not a second. "Reload" elaborates
// into a graph that already holds every node, as the session does when a
// document is saved unchanged.
#include "bench/main.h"
#include "bench/tenths_doc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "elab/elaborate.h"
#include "elab/gather.h"
#include "elab/graph.h"
#include "elab/reuse.h"

namespace {

using namespace glimmer;

// A document of `lines` lines: ports, bindings over earlier bindings, a user
// function called with different arguments, bodies with locals, Map literals
// and subscripts, builtin calls, `?` guards and agents. Every reference reads
// an earlier line, as a document written top to bottom does.
std::string generate(std::size_t lines) {
    std::string out = "\"\"\"generated for the elaboration benchmark\"\"\"\n";
    out += "port speed = 1.0\n";
    out += "state count = 0\n";
    out += "scale(a, b = 2.0) = a * b + 1.0\n";
    out += "x0 = speed * 2.0\n";
    std::size_t n = 4, i = 1;
    while (n < lines) {
        std::string k = std::to_string(i), p = std::to_string(i - 1);
        std::string block[] = {
            "x" + k + " = scale(x" + p + ", " + k + ".0) + sin(x" + p + ")",
            "m" + k + " = {lo: x" + k + ", hi: x" + k + " + 1.0, n: " + k + "}",
            "b" + k + " = { a := m" + k + ".lo * 2.0, c := a + x" + p + ", [a, c, m" + k + "[\"hi\"]] }",
            "s" + k + " = if x" + k + " > 0.0 then sqrt(x" + k + ") else -x" + k,
            "r" + k + " = b" + k + "[0..2]",
            "g" + k + " = atan2(x" + k + "?, x" + p + ")",
            "port p" + k + " = x" + p + " + 1.0",
            "every 0.5 while count < 100 { p" + k + " <- p" + k + " + 1.0 }",
        };
        for (const std::string& line : block) {
            if (n >= lines)
                break;
            out += line;
            out += '\n';
            ++n;
        }
        ++i;
    }
    return out;
}

void elaborate_fresh(benchmark::State& state) {
    auto lines = static_cast<std::size_t>(state.range(0));
    std::string text = generate(lines);
    for (auto _ : state) {
        Graph g;
        Workspace ws = graph::gather("bench.qrl", text);
        Elaborated e = graph::elaborate(ws, g);
        benchmark::DoNotOptimize(e);
    }
    state.counters["lines/s"] =
        benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsIterationInvariantRate);
}

// Elaboration alone, over one gathered workspace, into a fresh graph each time.
void elaborate_only(benchmark::State& state) {
    auto lines = static_cast<std::size_t>(state.range(0));
    Workspace ws = graph::gather("bench.qrl", generate(lines));
    for (auto _ : state) {
        Graph g;
        Elaborated e = graph::elaborate(ws, g);
        benchmark::DoNotOptimize(e);
    }
    state.counters["lines/s"] =
        benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsIterationInvariantRate);
}

void elaborate_reload(benchmark::State& state) {
    auto lines = static_cast<std::size_t>(state.range(0));
    std::string text = generate(lines);
    Graph g;
    {
        Workspace ws = graph::gather("bench.qrl", text);
        benchmark::DoNotOptimize(graph::elaborate(ws, g));
    }
    for (auto _ : state) {
        Workspace ws = graph::gather("bench.qrl", text);
        Elaborated e = graph::elaborate(ws, g);
        benchmark::DoNotOptimize(e);
    }
    state.counters["lines/s"] =
        benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsIterationInvariantRate);
}

// Gathering alone (reading, lexing and parsing the root text, and dropping the workspace):
// the part of a load that comes before elaboration.
void gather_only(benchmark::State& state) {
    auto lines = static_cast<std::size_t>(state.range(0));
    std::string text = generate(lines);
    for (auto _ : state) {
        Workspace ws = graph::gather("bench.qrl", text);
        benchmark::DoNotOptimize(ws);
    }
    state.counters["lines/s"] =
        benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsIterationInvariantRate);
}

// The simplest large document: `b0 = 0` and then each binding adding one to the one before,
// a million lines. What a load of a machine-written document costs per line, with no
// function, body or Map to spread the cost over.
std::string chain(std::size_t lines) {
    std::string out = "b0 = 0\n";
    for (std::size_t i = 1; i < lines; ++i)
        out += "b" + std::to_string(i) + " = b" + std::to_string(i - 1) + " + 1\n";
    return out;
}

void chain_gather(benchmark::State& state) {
    std::string text = chain(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(graph::gather("bench.qrl", text));
}

void chain_elaborate(benchmark::State& state) {
    Workspace ws = graph::gather("bench.qrl", chain(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) {
        Graph g;
        benchmark::DoNotOptimize(graph::elaborate(ws, g));
    }
}

// A document using `uses` small documents that were all written a moment ago (a checkout, a
// script): each is read once, and none is waited for while it holds still. Every file's
// times are set to now before each gathering.
void gather_fresh_uses(benchmark::State& state) {
    const auto uses = static_cast<std::size_t>(state.range(0));
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("glimmer-bench-uses-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string root;
    std::vector<std::filesystem::path> files;
    for (std::size_t i = 0; i < uses; ++i) {
        const std::string name = "d" + std::to_string(i) + ".qrl";
        files.push_back(dir / name);
        std::ofstream(files.back()) << "k = " << i << "\nf(x) = x * k\n";
        root += "use \"" + name + "\"\n";
    }
    root += "main = d0.k\n";
    for (auto _ : state) {
        state.PauseTiming();
        for (const auto& f : files)
            ::utimensat(AT_FDCWD, f.c_str(), nullptr, 0);
        state.ResumeTiming();
        benchmark::DoNotOptimize(graph::gather(dir / "root.qrl", root));
    }
    std::filesystem::remove_all(dir);
}

// The window's large document: bindings over numbers, every tenth reading the one before.
std::string tenths(std::size_t lines, int edited) {
    std::string t;
    bench::append_tenths(t, lines, edited);
    return t;
}

// An edit of one line in the middle of that document, gathered from the last tree and
// elaborated into the same graph with the last elaboration's records, as the session
// reloads: what an edit costs, which should follow the lines it changes and what reads them.
void edit_reload(benchmark::State& state) {
    const auto lines = static_cast<std::size_t>(state.range(0));
    int edit = 0;
    std::string text = tenths(lines, edit);
    Graph g;
    graph::Reuse reuse;
    Workspace ws = graph::gather("bench.qrl", text);
    benchmark::DoNotOptimize(graph::elaborate(ws, g, &reuse));
    SyntaxTree last = std::move(ws.docs.front().doc);
    for (auto _ : state) {
        state.PauseTiming();
        std::string next = tenths(lines, ++edit);
        state.ResumeTiming();
        Workspace w = graph::gather("bench.qrl", next, LastParse{text, std::move(last)});
        benchmark::DoNotOptimize(graph::elaborate(w, g, &reuse));
        last = std::move(w.docs.front().doc);
        text = std::move(next);
    }
    state.counters["taken"] = double(reuse.taken());
}

} // namespace

BENCHMARK(edit_reload)->Arg(100000)->Arg(340000)->Arg(1000000)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(gather_fresh_uses)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(chain_gather)->Arg(1000000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(chain_elaborate)->Arg(1000000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(elaborate_fresh)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(elaborate_only)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(gather_only)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(elaborate_reload)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

GLIMMER_BENCHMARK_MAIN()
