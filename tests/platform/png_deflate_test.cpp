#include "platform/png_deflate.h"

#include <fcntl.h>
#include <fstream>
#include <random>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include "platform/png.h"

namespace glimmer::png {
namespace {

// Noise over a gradient: runs that deflate finds matches in, and bytes it cannot shrink.
std::vector<uint8_t> picture(uint32_t w, uint32_t h, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> out(size_t{w} * h * 4);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = (i / 4) % 7 == 0 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(i / 4 / w);
    return out;
}

struct Stream {
    std::vector<std::vector<uint8_t>> pieces;
    std::vector<uint8_t> joined;
};

Stream deflated(uint32_t w, uint32_t h, const std::vector<uint8_t>& px, int level, size_t threads) {
    Stream s;
    Status<> ok = deflate_rows(w, h, px, level, threads, [&](std::span<const uint8_t> piece, uint32_t crc) {
        EXPECT_EQ(crc, static_cast<uint32_t>(crc32(0, piece.data(), static_cast<uInt>(piece.size()))));
        s.pieces.emplace_back(piece.begin(), piece.end());
        s.joined.insert(s.joined.end(), piece.begin(), piece.end());
        return true;
    });
    EXPECT_TRUE(ok.ok());
    return s;
}

// The rows as a PNG holds them unfiltered: a zero byte before each.
std::vector<uint8_t> raw_rows(uint32_t w, uint32_t h, const std::vector<uint8_t>& px) {
    std::vector<uint8_t> out;
    for (uint32_t y = 0; y < h; ++y) {
        out.push_back(0);
        out.insert(out.end(), px.begin() + size_t{y} * w * 4, px.begin() + size_t{y + 1} * w * 4);
    }
    return out;
}

// The strips joined are one zlib stream (zlib checks the header and the checksum), a piece per
// strip, and the same bytes on one thread as on several.
TEST(PngDeflate, StripsMakeOneStreamWhateverTheThreads) {
    struct Case {
        uint32_t w, h;
        int level;
    } cases[] = {
        {1, 1, 1},       // one strip of one row
        {300, 200, 1},   // a few strips, the last one short
        {2048, 1100, 1}, // more strips than a group deflates at once
        {70000, 3, 1},   // rows longer than a strip: a strip a row
        {257, 90, 0},    // stored blocks
        {257, 90, 9},
    };
    uint32_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " level " + std::to_string(c.level));
        std::vector<uint8_t> px = picture(c.w, c.h, seed++);
        Stream one = deflated(c.w, c.h, px, c.level, 1);
        const size_t strips = (c.h + strip_rows(c.w) - 1) / strip_rows(c.w);
        EXPECT_EQ(one.pieces.size(), strips);
        for (size_t threads : {2, 3, 8})
            EXPECT_EQ(deflated(c.w, c.h, px, c.level, threads).joined, one.joined) << threads << " threads";

        std::vector<uint8_t> want = raw_rows(c.w, c.h, px);
        std::vector<uint8_t> got(want.size() + 1);
        uLongf got_len = got.size();
        ASSERT_EQ(uncompress(got.data(), &got_len, one.joined.data(), one.joined.size()), Z_OK);
        got.resize(got_len);
        EXPECT_TRUE(got == want);
    }
}

// Written as a file, an unfiltered image reads back through libspng pixel for pixel, its data a
// chunk per strip, and the file's bytes are the same on one thread as on many.
TEST(PngDeflate, FilesDecodeWithLibspngOnAnyThreads) {
    const uint32_t w = 1280, h = 800;
    std::vector<uint8_t> px = picture(w, h, 42);
    auto write = [&](size_t threads) {
        auto path =
            std::filesystem::temp_directory_path() /
            ("glimmer-png-deflate-" + std::to_string(::getpid()) + "-" + std::to_string(threads) + ".png");
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        Options o;
        o.threads = threads;
        EXPECT_TRUE(write_rgba(fd, w, h, px, o).ok());
        ::close(fd);
        std::ifstream in(path, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::filesystem::remove(path);
        return bytes;
    };
    std::vector<uint8_t> one = write(1);
    EXPECT_EQ(write(4), one);
    EXPECT_EQ(write(7), one);

    Result<Image> img = decode_rgba(one);
    ASSERT_TRUE(img.ok()) << img.error().text();
    EXPECT_EQ(img->width, w);
    EXPECT_EQ(img->height, h);
    EXPECT_TRUE(img->rgba == px);

    size_t idat = 0;
    for (size_t at = 8; at + 8 <= one.size();) {
        const uint32_t len =
            uint32_t{one[at]} << 24 | uint32_t{one[at + 1]} << 16 | uint32_t{one[at + 2]} << 8 | one[at + 3];
        idat += std::string(one.begin() + at + 4, one.begin() + at + 8) == "IDAT";
        at += 12 + len;
    }
    EXPECT_EQ(idat, (h + strip_rows(w) - 1) / strip_rows(w));
}

TEST(PngDeflate, StopsWhenThePieceIsRefused) {
    std::vector<uint8_t> px = picture(2048, 300, 3);
    int calls = 0;
    Status<> ok = deflate_rows(2048, 300, px, 1, 4, [&](std::span<const uint8_t>, uint32_t) {
        ++calls;
        return false;
    });
    EXPECT_TRUE(ok.ok());
    EXPECT_EQ(calls, 1);
}

} // namespace
} // namespace glimmer::png
