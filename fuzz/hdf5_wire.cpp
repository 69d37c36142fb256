// libFuzzer target: arbitrary bytes read as a reply of the HDF5 reader process, and as a
// request to it. The reader runs the HDF5 library over damaged files, so what it sends back
// is outside input to the program: every size and count in it must be checked before use.
// Part of the default fuzz set.
#include <cstddef>
#include <cstdint>

#include "base/budget.h"
#include "data/hdf5_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace wire = glimmer::data::h5wire;
    glimmer::budget::Scope budget(std::uint64_t(256) << 20);
    try {
        wire::BytesSource source(std::span<const std::uint8_t>(data, size));
        (void)wire::read_reply(source);
    } catch (const glimmer::budget::Exceeded&) {
    }
    (void)wire::decode_request(std::span<const std::uint8_t>(data, size));
    return 0;
}
