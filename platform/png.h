#pragma once
// PNG files of 8-bit RGBA images (libspng behind this header): encoding onto an open file
// through a buffered writer, and decoding a file back into RGBA bytes.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "base/result.h"

namespace glimmer::png {

struct Options {
    int level = 1;       // zlib level, 0 (store) to 9 (smallest)
    bool filter = false; // adaptive row filtering: smaller files, slower encoding
};

// Encodes a width × height RGBA image (rows top to bottom, 4 bytes a pixel, no padding)
// onto the open file descriptor `fd`, written through an 8192-byte buffer. Refuses pixels
// whose length is not width × height × 4 and a side of zero. A write failure answers the
// system's error; an encoder failure the encoder's message.
Status<> write_rgba(int fd, uint32_t width, uint32_t height, std::span<const uint8_t> pixels,
                    const Options& options = {});

struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;
};

// Decodes a PNG of any colour type and depth into 8-bit RGBA (transparency applied).
// Images of more than `max_pixels` pixels are refused before anything is allocated.
Result<Image> decode_rgba(std::span<const uint8_t> bytes, uint64_t max_pixels = uint64_t{1} << 28);
Result<Image> read_rgba(const std::filesystem::path& path, uint64_t max_pixels = uint64_t{1} << 28);

} // namespace glimmer::png
