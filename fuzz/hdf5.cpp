// libFuzzer target: arbitrary bytes written to a file and read as HDF5, every member of
// every group touched, whole and by rows. Each file is first walked by the checker process
// that scripts/fuzz builds beside this target; what this finds is a file that the checker
// passes and that still faults here, in our layer or in the library (which is not built with
// the sanitizers). Part of the default fuzz set.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/budget.h"
#include "data/read.h"
#include "value/map.h"

namespace {

void touch(const glimmer::Value& v, int depth) {
    const glimmer::MapVal* m = v.if_map();
    if (!m || depth > 8)
        return;
    for (size_t i = 0; i < m->size(); ++i) {
        (void)m->rows(m->entries[i].key, 0, 2);
        const glimmer::MapRead& r = m->at(i);
        if (r)
            touch(r.value(), depth + 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = [] {
        std::atexit([] { std::remove(("/tmp/glimmer-fuzz-" + std::to_string(::getpid()) + ".h5").c_str()); });
        return "/tmp/glimmer-fuzz-" + std::to_string(::getpid()) + ".h5";
    }();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    // The reader always runs inside an evaluation, under its memory budget: a file may declare
    // a dataset of gigabytes and be refused by that budget, worded, rather than allocated.
    glimmer::budget::Scope budget(std::uint64_t(256) << 20);
    auto got = glimmer::data::read(path);
    if (got)
        touch(*got, 0);
    return 0;
}
