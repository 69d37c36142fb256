#include "platform/png.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <unistd.h>

#include <spng.h>
#include <zlib.h>

#include "base/checked.h"
#include "base/parallel.h"
#include "platform/png_deflate.h"

namespace glimmer::png {

namespace {

struct Ctx {
    spng_ctx* ctx;
    explicit Ctx(int flags) : ctx(spng_ctx_new(flags)) {}
    ~Ctx() { spng_ctx_free(ctx); }
    Ctx(const Ctx&) = delete;
    Ctx& operator=(const Ctx&) = delete;
};

// The buffered writer under the encoder: full buffers go to the file, the first failure
// is kept and fails every later write.
struct Writer {
    int fd;
    uint8_t buf[8192];
    size_t used = 0;
    int error = 0; // errno of the first failed write

    bool flush() {
        size_t done = 0;
        while (error == 0 && done < used) {
            ssize_t n = ::write(fd, buf + done, used - done);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                error = errno;
            } else {
                done += static_cast<size_t>(n);
            }
        }
        used = 0;
        return error == 0;
    }

    bool put(const uint8_t* data, size_t len) {
        while (len > 0) {
            if (used == sizeof buf && !flush())
                return false;
            size_t take = std::min(len, sizeof buf - used);
            std::memcpy(buf + used, data, take);
            used += take;
            data += take;
            len -= take;
        }
        return error == 0;
    }
};

int write_fn(spng_ctx*, void* user, void* src, size_t length) {
    auto* w = static_cast<Writer*>(user);
    return w->put(static_cast<const uint8_t*>(src), length) ? 0 : SPNG_IO_ERROR;
}

void store_be32(uint8_t* at, uint32_t x) {
    for (int b = 0; b < 4; ++b)
        at[b] = static_cast<uint8_t>(x >> (24 - 8 * b));
}

// A chunk holds at most 2^31 - 1 bytes.
constexpr size_t MOST_CHUNK = 0x7fffffff;

// A chunk: its length, type and data, then the CRC of type and data; `data_crc` is the
// CRC-32 of the data alone when the caller has it.
bool put_chunk(Writer& w, const char (&type)[5], std::span<const uint8_t> data,
               std::optional<uint32_t> data_crc = std::nullopt) {
    const auto* t = reinterpret_cast<const uint8_t*>(type);
    uLong crc = crc32(0, t, 4);
    if (data_crc)
        crc = crc32_combine(crc, *data_crc, static_cast<z_off_t>(data.size()));
    else if (!data.empty()) // no data pointer would restart the sum
        crc = crc32_z(crc, data.data(), data.size());
    uint8_t len[4], sum[4];
    store_be32(len, static_cast<uint32_t>(data.size()));
    store_be32(sum, static_cast<uint32_t>(crc));
    return w.put(len, 4) && w.put(t, 4) && w.put(data.data(), data.size()) && w.put(sum, 4);
}

// The image data: one chunk, or (for a piece longer than a chunk holds) several.
bool put_data(Writer& w, std::span<const uint8_t> piece, uint32_t crc) {
    if (piece.size() <= MOST_CHUNK)
        return put_chunk(w, "IDAT", piece, crc);
    for (; !piece.empty(); piece = piece.subspan(std::min(piece.size(), MOST_CHUNK)))
        if (!put_chunk(w, "IDAT", piece.first(std::min(piece.size(), MOST_CHUNK))))
            return false;
    return true;
}

// The threads an unfiltered image is deflated on at most: its strips rarely number more.
constexpr size_t DEFLATE_THREADS = 8;

// An unfiltered RGBA image: signature, header, the image data a chunk per deflated strip, end.
Status<> write_unfiltered(int fd, uint32_t width, uint32_t height, std::span<const uint8_t> pixels,
                          const Options& options) {
    if (width > MOST_CHUNK || height > MOST_CHUNK)
        return Error("a png image is at most 2147483647 pixels a side");
    static const uint8_t SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    auto w = std::make_unique<Writer>();
    w->fd = fd;
    // Width and height, bit depth 8, colour type 6 (RGBA); then zeros: deflate, the
    // adaptive filters' method (every row's filter none here), no interlacing.
    uint8_t ihdr[13] = {};
    store_be32(ihdr, width);
    store_be32(ihdr + 4, height);
    ihdr[8] = 8;
    ihdr[9] = 6;
    w->put(SIGNATURE, sizeof SIGNATURE);
    put_chunk(*w, "IHDR", ihdr);
    const size_t threads = options.threads == 0 ? parallel::threads_here(DEFLATE_THREADS) : options.threads;
    Status<> deflated =
        deflate_rows(width, height, pixels, options.level, threads,
                     [&](std::span<const uint8_t> piece, uint32_t crc) { return put_data(*w, piece, crc); });
    if (deflated.ok())
        put_chunk(*w, "IEND", {});
    w->flush();
    if (w->error != 0)
        return Error::from_errno(w->error);
    if (!deflated.ok())
        return std::move(deflated).error();
    return Unit{};
}

Error encoder_error(int rc) {
    return Error(std::string("png encoder: ") + spng_strerror(rc));
}

} // namespace

Status<> write_rgba(int fd, uint32_t width, uint32_t height, std::span<const uint8_t> pixels,
                    const Options& options) {
    if (width == 0 || height == 0)
        return Error("a png image needs at least one pixel");
    auto len = checked::mul<uint64_t>(uint64_t{width} * 4, height);
    if (!len || *len != pixels.size())
        return Error("the pixels do not fill a " + std::to_string(width) + "x" + std::to_string(height) +
                     " rgba image");
    if (!options.filter)
        return write_unfiltered(fd, width, height, pixels, options);

    Ctx c(SPNG_CTX_ENCODER);
    if (!c.ctx)
        return Error("png encoder: out of memory");
    auto w = std::make_unique<Writer>();
    w->fd = fd;
    int rc = spng_set_png_stream(c.ctx, write_fn, w.get());
    if (rc == 0)
        rc = spng_set_option(c.ctx, SPNG_IMG_COMPRESSION_LEVEL, std::clamp(options.level, 0, 9));
    if (rc == 0)
        rc = spng_set_option(c.ctx, SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_ALL);
    spng_ihdr ihdr{};
    ihdr.width = width;
    ihdr.height = height;
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    ihdr.interlace_method = SPNG_INTERLACE_NONE;
    if (rc == 0)
        rc = spng_set_ihdr(c.ctx, &ihdr);
    if (rc == 0)
        rc = spng_encode_image(c.ctx, pixels.data(), pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    if (rc == 0)
        w->flush();
    if (w->error != 0)
        return Error::from_errno(w->error);
    if (rc != 0)
        return encoder_error(rc);
    return Unit{};
}

Result<Image> decode_rgba(std::span<const uint8_t> bytes, uint64_t max_pixels) {
    Ctx c(0);
    if (!c.ctx)
        return Error("png decoder: out of memory");
    auto fail = [](int rc) { return Error(std::string("png decoder: ") + spng_strerror(rc)); };
    int rc = spng_set_png_buffer(c.ctx, bytes.data(), bytes.size());
    if (rc != 0)
        return fail(rc);
    // Ancillary chunks are not read, so a file cannot make the decoder hold much of them.
    spng_set_chunk_limits(c.ctx, size_t{1} << 24, size_t{1} << 26);
    spng_ihdr ihdr{};
    rc = spng_get_ihdr(c.ctx, &ihdr);
    if (rc != 0)
        return fail(rc);
    auto pixels = checked::mul<uint64_t>(ihdr.width, ihdr.height);
    if (!pixels || *pixels > max_pixels)
        return Error("a png image of " + std::to_string(ihdr.width) + "x" + std::to_string(ihdr.height) +
                     " is larger than allowed");
    size_t size = 0;
    rc = spng_decoded_image_size(c.ctx, SPNG_FMT_RGBA8, &size);
    if (rc != 0)
        return fail(rc);
    Image img;
    img.width = ihdr.width;
    img.height = ihdr.height;
    img.rgba.resize(size);
    rc = spng_decode_image(c.ctx, img.rgba.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
    if (rc != 0)
        return fail(rc);
    return img;
}

Result<Image> read_rgba(const std::filesystem::path& path, uint64_t max_pixels) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return Error::from_errno(errno).context(path.string());
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return Error("read failed").context(path.string());
    return std::move(decode_rgba(bytes, max_pixels)).context(path.string());
}

} // namespace glimmer::png
