// libFuzzer target: arbitrary bytes through the .npy reader, which must answer a value or a
// message, and a value whose storage agrees with its shape. Built and run by scripts/fuzz.
#include <cstddef>
#include <cstdint>
#include <span>

#include "data/npy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto got = glimmer::data::read_npy(std::span(data, size));
    if (got) {
        if (const glimmer::ArrayData* a = got->if_array())
            if (a->data.size() != a->count())
                __builtin_trap();
    } else if (got.error().empty()) {
        __builtin_trap();
    }
    return 0;
}
