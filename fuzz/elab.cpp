// libFuzzer target: arbitrary bytes as a root document through gathering and elaboration.
// The root stands in a scratch folder holding two small documents, so that `use` lines
// reach real files; elaboration then runs into a fresh graph. Built and run by
// scripts/fuzz, not by the normal build. A slow input is a finding as much as a crash is:
// check what the fuzzer reports as a timeout against the release build.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "elab/elaborate.h"
#include "elab/gather.h"
#include "elab/graph.h"

namespace {

std::filesystem::path root_path;

void write(const std::filesystem::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary) << text;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char templ[] = "/tmp/glimmer-fuzz-elab-XXXXXX";
    const char* dir = ::mkdtemp(templ);
    if (!dir)
        std::abort();
    std::filesystem::path d(dir);
    write(d / "lib.qrl", "use \"sub/leaf.qrl\"\nsq(x) = x * x\nk = 2\nfiber P = { u: Real, v: Real }\n");
    std::filesystem::create_directory(d / "sub");
    write(d / "sub" / "leaf.qrl", "twice(x) = x + x\nh = 0.5\n");
    root_path = d / "root.qrl";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    glimmer::Workspace ws = glimmer::graph::gather(root_path, text);
    glimmer::Graph g;
    glimmer::Elaborated e = glimmer::graph::elaborate(ws, g);
    for (const auto& s : e.symbols)
        if (s.node >= g.size())
            __builtin_trap();
    return 0;
}
