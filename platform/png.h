#pragma once
// PNG files of 8-bit RGBA images: encoding onto an open file through a buffered writer (an
// unfiltered image's data deflated in strips over zlib, a filtered one by libspng), and
// decoding a file back into RGBA bytes (libspng).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "base/result.h"

namespace glimmer::png {

struct Options {
    int level = 1;       // zlib level, 0 (store) to 9 (smallest)
    bool filter = false; // adaptive row filtering: smaller files, slower encoding
    // Threads an unfiltered image's rows are deflated on (platform/png_deflate.h), 0 for as
    // many as the process may run on; the bytes written are the same for every count.
    size_t threads = 0;
};

// Encodes a width × height RGBA image (rows top to bottom, 4 bytes a pixel, no padding)
// onto the open file descriptor `fd`, written through an 8192-byte buffer. Refuses pixels
// whose length is not width × height × 4 and a side of zero. A write failure answers the
// system's error; an encoder failure the encoder's message. Unfiltered images are written
// here, their rows deflated in strips on several threads; filtered ones by libspng.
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
