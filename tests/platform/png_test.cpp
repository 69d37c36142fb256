/*
 * Checks PNG writing and reading through real descriptors and files. Random pixels are written,
 * read back and compared byte for byte under several sizes and options. The failure tests then
 * expect an error result for a wrong pixel count, an empty image, a failing descriptor, malformed
 * bytes, a missing path and an image over the caller's limit.
 */
#include "platform/png.h"

#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <unistd.h>

#include <gtest/gtest.h>

namespace glimmer::png {
namespace {

// The process id keeps test processes running at once apart; within one process the same name
// gives the same path, so each test removes its file.
std::filesystem::path temp_file(const char* name) {
    return std::filesystem::temp_directory_path() /
           (std::string("glimmer-png-") + std::to_string(::getpid()) + "-" + name);
}

// A fixed seed repeats the same pixels on every run. Alpha is random too, so colour under low or
// zero alpha must also survive the round trip.
std::vector<uint8_t> noise(uint32_t w, uint32_t h, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> out(size_t{w} * h * 4);
    for (auto& b : out)
        b = static_cast<uint8_t>(rng());
    return out;
}

TEST(Png, WrittenImagesReadBackBitExact) {
    struct Case {
        uint32_t w, h;
        Options options;
    } cases[] = {{1, 1, {}}, {37, 5, {}}, {300, 200, {}}, {64, 64, {9, true}}, {3000, 3, {0, false}}};
    uint32_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        std::vector<uint8_t> px = noise(c.w, c.h, seed++);
        auto path = temp_file("roundtrip.png");
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        Status<> st = write_rgba(fd, c.w, c.h, px, c.options);
        ::close(fd);
        ASSERT_TRUE(st.ok()) << st.error().text();
        auto img = read_rgba(path);
        // Removed before the result is asserted, so a failed decode leaves no file behind.
        std::filesystem::remove(path);
        ASSERT_TRUE(img.ok()) << img.error().text();
        EXPECT_EQ(img->width, c.w);
        EXPECT_EQ(img->height, c.h);
        EXPECT_EQ(img->rgba, px);
    }
}

TEST(Png, RefusesWhatItCannotWrite) {
    std::vector<uint8_t> px(4 * 4 * 4, 255);
    int fd = ::open("/dev/null", O_WRONLY);
    ASSERT_GE(fd, 0);
    // 4 × 3 pixels need 48 bytes, but px holds 64.
    EXPECT_FALSE(write_rgba(fd, 4, 3, px).ok()); // wrong length
    EXPECT_FALSE(write_rgba(fd, 0, 4, {}).ok()); // no pixels
    EXPECT_TRUE(write_rgba(fd, 4, 4, px).ok());
    ::close(fd);

    // A closed descriptor: the system's error comes back.
    Status<> bad = write_rgba(-1, 4, 4, px);
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().text().find("Bad file descriptor"), std::string::npos) << bad.error().text();

    // A full device fails the write instead of pretending success.
    int full = ::open("/dev/full", O_WRONLY);
    if (full >= 0) {
        std::vector<uint8_t> big = noise(256, 256, 7);
        Status<> st = write_rgba(full, 256, 256, big);
        ::close(full);
        ASSERT_FALSE(st.ok());
        EXPECT_NE(st.error().text().find("No space"), std::string::npos) << st.error().text();
    }
}

TEST(Png, DecodingRefusesBadAndOversizedInput) {
    std::vector<uint8_t> junk{1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_FALSE(decode_rgba(junk).ok());
    EXPECT_FALSE(read_rgba("/nonexistent/dir/x.png").ok());

    auto path = temp_file("big.png");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> px(100 * 100 * 4, 9);
    ASSERT_TRUE(write_rgba(fd, 100, 100, px).ok());
    ::close(fd);
    // The limit counts pixels, not bytes, and is inclusive: 9999 refuses this 10000-pixel image,
    // 10000 admits it.
    EXPECT_FALSE(read_rgba(path, 100 * 100 - 1).ok());
    EXPECT_TRUE(read_rgba(path, 100 * 100).ok());
    std::filesystem::remove(path);
}

} // namespace
} // namespace glimmer::png
