#include "base/file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <sys/stat.h>
#include <system_error>

namespace glimmer {
namespace {

namespace fs = std::filesystem;

TEST(File, ReadsRegularFilesOnly) {
    std::random_device rd;
    fs::path dir = fs::temp_directory_path() / ("glimmer-file-" + std::to_string(rd()));
    fs::create_directories(dir);
    std::ofstream(dir / "a.txt", std::ios::binary) << std::string("x\0\xff", 3);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    auto text = file::read_regular(dir / "a.txt");
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, std::string("x\0\xff", 3));
    // A device that never ends and a FIFO without a writer are refused at once, not read.
    for (const fs::path& p : {fs::path("/dev/zero"), dir / "fifo"}) {
        auto r = file::read_regular(p);
        ASSERT_FALSE(r.ok()) << p;
        EXPECT_EQ(r.error().text(), "not a regular file");
    }
    auto d = file::read_regular(dir);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().text(), std::system_category().message(EISDIR));
    auto missing = file::read_regular(dir / "missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text(), std::system_category().message(ENOENT));
    fs::remove_all(dir);
}

} // namespace
} // namespace glimmer
