// The cost of writing a durable port's value back into a 1,000-line document, as a drag does
// under --eager-write at every commit: the rewrite of the text, and the whole durable file
// protocol (read and compare the disk, temporary file, flush, rename, flush of the folder).
// Wall time, since the flushes wait for the disk. items_per_second is the commits per second
// one writer sustains; a drag asks for 60.
//
// The document lives in the system's temporary folder, or in the folder GLIMMER_BENCH_DISK
// names (to measure another disk).
#include "bench/main.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "session/replace.h"

namespace {

using glimmer::Rewrite;

// 1,000 lines of a plausible document: a durable port near the top, then bindings, views
// and comments, with a triple-quoted text and a list over several lines.
std::string document() {
    std::string out =
        "\"\"\"\n    A document a drag rewrites.\n\"\"\"\nport speed = 1.5   # metres a second\n";
    out += "port label = \"\"\"\n  first\n  second\n  \"\"\"\nxs = [\n  1,\n  2,\n]\n";
    int n = 12;
    for (int i = 0; n < 1000; ++i, ++n) {
        std::string k = std::to_string(i);
        switch (i % 4) {
        case 0:
            out += "x" + k + " = speed * " + k + ".5 + sin(t) ^ 2   # a comment\n";
            break;
        case 1:
            out += "v" + k + " = canvas2d(line(xs), points(xs)): {aspect: 1} with scrub(speed)\n";
            break;
        case 2:
            out += "# a note about the next line\n";
            break;
        default:
            out += "s" + k + " = fold acc = 0 for x in 0..100 { acc + x * x }\n";
            break;
        }
    }
    return out;
}

std::filesystem::path folder() {
    if (const char* dir = std::getenv("GLIMMER_BENCH_DISK"))
        return dir;
    return std::filesystem::temp_directory_path();
}

const char* const LITERALS[] = {"2.25", "1.5"};

void BM_RewriteText(benchmark::State& state) {
    std::string text = document();
    std::size_t i = 0;
    for (auto _ : state) {
        auto out = glimmer::rewrite_text(text, {Rewrite{4, LITERALS[i++ % 2]}});
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_WriteBackCommit(benchmark::State& state) {
    std::filesystem::path dir = folder() / "glimmer-bench-writeback";
    std::filesystem::create_directories(dir);
    std::filesystem::path doc = dir / "drag.qrl";
    std::string loaded = document();
    std::ofstream(doc, std::ios::binary) << loaded;
    std::size_t i = 0;
    glimmer::session::SaveRule quiet;
    for (auto _ : state) {
        auto out = glimmer::session::rewrite_document(doc, loaded, {Rewrite{4, LITERALS[i++ % 2]}}, quiet);
        if (!out.ok() || out->kind != glimmer::session::WriteOutcome::Kind::Written) {
            state.SkipWithError("the write-back did not write");
            break;
        }
        loaded = std::move(out->text);
        quiet.ours = out->state;
    }
    state.SetItemsProcessed(state.iterations());
    std::filesystem::remove_all(dir);
}

// The floor the disk sets: one small write flushed to disk, as the protocol does twice (the
// temporary file, then the folder's entry).
void BM_FlushFloor(benchmark::State& state) {
    std::filesystem::path dir = folder() / "glimmer-bench-flush";
    std::filesystem::create_directories(dir);
    std::filesystem::path file = dir / "one.txt";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    for (auto _ : state) {
        if (::pwrite(fd, "x", 1, 0) != 1 || ::fsync(fd) != 0) {
            state.SkipWithError("the flush failed");
            break;
        }
    }
    ::close(fd);
    state.SetItemsProcessed(state.iterations());
    std::filesystem::remove_all(dir);
}

} // namespace

BENCHMARK(BM_RewriteText);
BENCHMARK(BM_FlushFloor)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_WriteBackCommit)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

GLIMMER_BENCHMARK_MAIN();
