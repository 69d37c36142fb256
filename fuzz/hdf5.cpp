// libFuzzer target: arbitrary bytes written to a file and loaded as HDF5 the way the program
// loads one, through the reader process (data/hdf5_proc.h): the root group described, then
// every member of every group read whole, by rows and by a box. A damaged file may bring the
// library down in the reader's child; that is the request's worded failure, never this
// process's end. What this finds is a fault in the program's side: the requests, the wait, the
// checks of a reply and of its mapped numbers. The reader is the sanitizer build's
// glimmer-h5read beside this executable. Each input is a file with a child of the reader of its
// own (tens of milliseconds to start under the sanitizers), so an input makes at most a few
// requests: what a damaged file can do shows in the first of them, and the walk ends at the
// first request that fails. A file that sends the library round a loop is waited for a few
// seconds, not the program's minute.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <string>

#include "base/budget.h"
#include "data/hdf5_proc.h"
#include "data/hdf5_wire.h"
#include "platform/spawn.h"

namespace {

namespace wire = glimmer::data::h5wire;

constexpr int MAX_REQUESTS = 8;
constexpr std::chrono::milliseconds WAIT{5000};

void touch(const glimmer::data::FileReader& file, const std::string& at, uint64_t depth, int& left) {
    if (depth > 8 || left <= 0)
        return;
    --left;
    wire::Request map;
    map.op = wire::Op::Map;
    map.path = at;
    map.depth = depth;
    auto members = file.ask(map);
    if (!members) {
        left = 0;
        return;
    }
    for (const auto& [name, member] : members->members) {
        std::string path = at + "/" + name;
        if (left <= 0)
            return;
        if (std::holds_alternative<glimmer::Member::Group>(member.v)) {
            touch(file, path, depth + 1, left);
            continue;
        }
        left -= 2;
        wire::Request rows;
        rows.op = wire::Op::Rows;
        rows.path = path;
        rows.count = 2;
        wire::Request whole;
        whole.op = wire::Op::Read;
        whole.path = path;
        if (!file.ask(rows) || !file.ask(whole)) {
            left = 0;
            return;
        }
        if (const auto* field = std::get_if<glimmer::Member::Field>(&member.v); field && left > 0) {
            --left;
            wire::Request box;
            box.op = wire::Op::Slab;
            box.path = path;
            box.slab_first.assign(field->space.shape.size(), 1);
            box.slab_count.assign(field->space.shape.size(), 2);
            if (!file.ask(box)) {
                left = 0;
                return;
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool reader = [] {
        glimmer::data::set_hdf5_reader(glimmer::spawn::beside_self(glimmer::data::HDF5_READER), WAIT);
        return true;
    }();
    (void)reader;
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
    int left = MAX_REQUESTS;
    glimmer::data::FileReader file(fd); // closes the descriptor, and the reader lets the file go
    try {
        touch(file, "", 0, left);
    } catch (const glimmer::budget::Exceeded&) {
        // A reply larger than the allowance is refused before it is built, as the program's
        // load reports it.
    }
    return 0;
}
