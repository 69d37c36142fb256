#include "platform/h5_signature.h"

#include <cstring>

namespace glimmer::h5 {

namespace {
constexpr uint8_t SIGNATURE[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
}

bool has_signature(std::span<const uint8_t> head) {
    // The superblock sits at 0 or at a power of two from 512 on (a user block before it).
    for (uint64_t at = 0; at + sizeof SIGNATURE <= head.size(); at = at == 0 ? 512 : at * 2)
        if (std::memcmp(head.data() + at, SIGNATURE, sizeof SIGNATURE) == 0)
            return true;
    return false;
}

} // namespace glimmer::h5
