#pragma once
// The image data of an unfiltered 8-bit RGBA PNG (every row behind a filter byte of 0) as
// one zlib stream, deflated in strips of rows on several threads at once.
//
// Each strip is deflated on its own, with no matches into the strip before it, and ends on a
// byte boundary (a sync flush) with its final-block bit clear; the last strip finishes the
// stream. Joined behind the zlib header they are one deflate stream, and the checksums of the
// strips' bytes combine into the one the stream ends with. Strips are cut by the image's width
// alone, never by the number of threads, so the stream's bytes are the same on any number of
// threads: one thread deflates the same strips one after another.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "base/result.h"

namespace glimmer::png {

// Raw bytes (filter bytes included) a strip holds at most, unless one row is longer.
constexpr size_t STRIP_BYTES = size_t{1} << 18;

// The rows of each strip of an image `width` pixels wide (the last strip may have fewer).
uint32_t strip_rows(uint32_t width);

// Deflates the rows of a width × height RGBA image (`pixels` holds exactly width × height × 4
// bytes; the caller checks) at zlib level `level` (0 to 9) on up to `threads` threads, and
// hands the zlib stream to `put` in order, one piece a strip: the first begins with the zlib
// header, the last ends with the checksum. Each piece comes with its CRC-32 (the sum a PNG
// chunk ends with), taken on the strip's thread. A strip group's pieces are handed over
// before the next group is deflated, so memory stays bounded whatever the image's size.
// `put` returns false to stop; an encoder failure (out of memory) answers an error.
using PutPiece = std::function<bool(std::span<const uint8_t> piece, uint32_t crc)>;
Status<> deflate_rows(uint32_t width, uint32_t height, std::span<const uint8_t> pixels, int level,
                      size_t threads, const PutPiece& put);

} // namespace glimmer::png
