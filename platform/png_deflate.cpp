#include "platform/png_deflate.h"

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <vector>

#include <zlib.h>

#include "base/parallel.h"
#include "base/unset.h"

namespace glimmer::png {

namespace {

// Strips deflated before their pieces are handed over: the compressed bytes held at once stay
// near GROUP × STRIP_BYTES.
constexpr size_t GROUP = 32;

// One thread's compressor, made once and reset for each strip (a fresh one would fault in
// its quarter megabyte of tables again).
struct Deflater {
    z_stream z{};
    bool ready = false;
    Deflater() = default;
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    ~Deflater() {
        if (ready)
            deflateEnd(&z);
    }
};

// One strip's compressed bytes, with room for the zlib header before them and the checksum
// after, and the checksum of its raw bytes.
struct Strip {
    Unset<uint8_t> out; // sized for the worst case, touched only as far as it is written
    size_t used = 0;
    uLong adler = 1;
    uLong raw = 0; // raw bytes, filter bytes included
    uLong crc = 0; // of the compressed bytes alone, without the header
    bool failed = false;
};

// zlib's header for a 32 KiB window at `level`, as zlib writes it.
std::array<uint8_t, 2> zlib_header(int level) {
    const unsigned flevel = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    unsigned head = (0x78u << 8) | (flevel << 6);
    head += 31 - head % 31;
    return {static_cast<uint8_t>(head >> 8), static_cast<uint8_t>(head & 0xff)};
}

// Feeds `len` bytes to the compressor, growing the strip's output as it fills; `flush`
// applies once the last of them is in.
bool feed(z_stream& z, Strip& s, const uint8_t* data, size_t len, int flush) {
    constexpr size_t PIECE = size_t{1} << 30; // what zlib's 32-bit counts take at once
    do {
        const size_t take = std::min(len, PIECE);
        const int now = take == len ? flush : Z_NO_FLUSH;
        z.next_in = const_cast<Bytef*>(data);
        z.avail_in = static_cast<uInt>(take);
        data += take;
        len -= take;
        for (;;) {
            if (s.out.size() - s.used < 64)
                s.out.resize(s.out.size() * 2 + 256);
            z.next_out = s.out.data() + s.used;
            z.avail_out = static_cast<uInt>(std::min(s.out.size() - s.used, PIECE));
            const uInt room = z.avail_out;
            const int rc = deflate(&z, now);
            s.used += room - z.avail_out;
            if (rc == Z_STREAM_END)
                break;
            if (rc != Z_OK && rc != Z_BUF_ERROR)
                return false;
            // Done once the input is taken and the compressor left room unused: it has
            // nothing more to give for this flush.
            if (z.avail_in == 0 && z.avail_out != 0) {
                if (now == Z_FINISH)
                    return false;
                break;
            }
        }
    } while (len > 0);
    return true;
}

} // namespace

uint32_t strip_rows(uint32_t width) {
    const uint64_t row = uint64_t{width} * 4 + 1;
    return static_cast<uint32_t>(std::max<uint64_t>(1, STRIP_BYTES / row));
}

Status<> deflate_rows(uint32_t width, uint32_t height, std::span<const uint8_t> pixels, int level,
                      size_t threads, const PutPiece& put) {
    level = std::clamp(level, 0, 9);
    threads = std::max<size_t>(threads, 1);
    const size_t row = size_t{width} * 4;
    const uint32_t rows = strip_rows(width);
    const size_t strips = (size_t{height} + rows - 1) / rows;
    const std::array<uint8_t, 2> header = zlib_header(level);
    std::vector<Deflater> deflaters(threads);
    std::vector<Strip> group(std::min(GROUP, strips));
    uLong adler = 1;

    for (size_t first = 0; first < strips; first += GROUP) {
        const size_t count = std::min(GROUP, strips - first);
        // A strip's output that cannot grow fails the image, as the compressor's own
        // allocations do.
        try {
            parallel::on_threads(count, threads, [&](size_t item, size_t seat) {
                const size_t k = first + item;
                Strip& s = group[item];
                Deflater& d = deflaters[seat];
                s.used = 0;
                s.adler = adler32(0, nullptr, 0);
                s.failed = true;
                if (!d.ready) {
                    if (deflateInit2(&d.z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
                        return;
                    d.ready = true;
                } else if (deflateReset(&d.z) != Z_OK) {
                    return;
                }
                const size_t y0 = k * rows, y1 = std::min<size_t>(height, y0 + rows);
                s.raw = (y1 - y0) * (row + 1);
                if (s.out.empty())
                    s.out.resize(deflateBound(&d.z, s.raw) + 16);
                if (k == 0) {
                    std::copy(header.begin(), header.end(), s.out.begin());
                    s.used = header.size();
                }
                static const uint8_t NONE = 0; // the filter byte of every row: no filter
                for (size_t y = y0; y < y1; ++y) {
                    const uint8_t* line = pixels.data() + y * row;
                    const int flush = y + 1 < y1 ? Z_NO_FLUSH : k + 1 < strips ? Z_SYNC_FLUSH : Z_FINISH;
                    if (!feed(d.z, s, &NONE, 1, Z_NO_FLUSH) || !feed(d.z, s, line, row, flush))
                        return;
                    s.adler = adler32(s.adler, &NONE, 1);
                    s.adler = adler32_z(s.adler, line, row);
                }
                const size_t from = k == 0 ? header.size() : 0;
                s.crc = crc32_z(crc32(0, nullptr, 0), s.out.data() + from, s.used - from);
                s.failed = false;
            });
        } catch (const std::bad_alloc&) {
            return Error("png encoder: out of memory");
        }
        for (size_t item = 0; item < count; ++item) {
            Strip& s = group[item];
            if (s.failed)
                return Error("png encoder: deflate failed (out of memory)");
            adler = adler32_combine(adler, s.adler, static_cast<z_off_t>(s.raw));
            uLong crc = crc32(0, nullptr, 0);
            if (first + item == 0)
                crc = crc32(crc, header.data(), header.size());
            crc = crc32_combine(crc, s.crc,
                                static_cast<z_off_t>(s.used - (first + item == 0 ? header.size() : 0)));
            if (first + item + 1 == strips) {
                if (s.out.size() - s.used < 4)
                    s.out.resize(s.used + 4);
                const uint8_t* tail = s.out.data() + s.used;
                for (int b = 3; b >= 0; --b)
                    s.out[s.used++] = static_cast<uint8_t>(adler >> (8 * b));
                crc = crc32(crc, tail, 4);
            }
            if (!put(std::span<const uint8_t>(s.out.data(), s.used), static_cast<uint32_t>(crc)))
                return Unit{};
        }
    }
    return Unit{};
}

} // namespace glimmer::png
