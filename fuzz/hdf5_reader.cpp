// libFuzzer target, run on request (FUZZ_TARGETS=hdf5_reader scripts/fuzz SECONDS): arbitrary
// bytes written to a file and read as HDF5 by the reader process's own code, run here in the
// fuzzer's process: the root group described, then every member of every group read whole and
// by rows and by a box, each reply written out and read back as the program reads it. The library is not
// built with the sanitizers and faults on damaged files within minutes (a null it did not
// check, a division by a zero it read): those end this process too, so what this reports is
// the library's faults mixed with ours, to be read by hand. The program never runs the library
// in its own process; fuzz/hdf5.cpp fuzzes the path it takes. Leaks inside the library are
// suppressed by scripts/fuzz (fuzz/lsan.supp).
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/budget.h"
#include "data/hdf5_wire.h"
#include "h5read/reader.h"

// The reader process runs the library with the C allocator's answer to a size it cannot
// give: null, which the library handles as a failed read. A damaged file may ask the library
// for a terabyte; under the sanitizer that would end the run as a finding that the program
// never meets, so here too an allocation past what the fuzzer's memory limit allows comes back
// null. Our own code allocates through `new`, which still reports a failure as a finding.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=3072";
}

namespace {

namespace wire = glimmer::data::h5wire;

// One request answered and its reply read back; none when the reply does not decode, which
// is a fault of the writer or the decoder.
wire::Reply ask(int fd, wire::Request request) {
    wire::BytesSink sink;
    glimmer::h5read::answer(fd, request, sink);
    wire::BytesSource source(sink.bytes);
    auto reply = glimmer::data::h5wire::read_reply(source);
    if (!reply)
        std::abort();
    return std::move(*reply);
}

void touch(int fd, const std::string& at, uint64_t depth) {
    if (depth > 8)
        return;
    wire::Request map;
    map.op = wire::Op::Map;
    map.path = at;
    map.depth = depth;
    wire::Reply members = ask(fd, map);
    for (const auto& [name, member] : members.members) {
        std::string path = at + "/" + name;
        if (std::holds_alternative<glimmer::Member::Group>(member.v)) {
            touch(fd, path, depth + 1);
            continue;
        }
        wire::Request rows;
        rows.op = wire::Op::Rows;
        rows.path = path;
        rows.count = 2;
        (void)ask(fd, rows);
        if (const auto* field = std::get_if<glimmer::Member::Field>(&member.v)) {
            wire::Request box;
            box.op = wire::Op::Slab;
            box.path = path;
            box.slab_first.assign(field->space.shape.size(), 1);
            box.slab_count.assign(field->space.shape.size(), 2);
            (void)ask(fd, box);
        }
        wire::Request whole;
        whole.op = wire::Op::Read;
        whole.path = path;
        (void)ask(fd, whole);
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
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    // The program hands its budget's allowance to the reader; a file may declare a dataset
    // of gigabytes and be refused by it, worded, rather than allocated.
    glimmer::budget::Scope budget(std::uint64_t(256) << 20);
    touch(fd, "", 0);
    ::close(fd);
    return 0;
}
