#include "base/file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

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

// Everything in the directory: a hidden file left behind shows here.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string contents(const fs::path& p) {
    auto text = file::read_regular(p);
    return text.ok() ? *text : "<" + text.error().text() + ">";
}

TEST(File, AWholeWriteReplacesTheTargetOrLeavesItAsItWas) {
    std::random_device rd;
    fs::path dir = fs::temp_directory_path() / ("glimmer-atomic-" + std::to_string(rd()));
    fs::create_directories(dir);
    const fs::path target = dir / "out.txt";
    std::ofstream(target) << "old";
    auto writes = [](std::string text) {
        return [text](int fd) -> Status<> {
            if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
                return Error::from_errno(errno);
            return Unit{};
        };
    };
    auto fails = [](int fd) -> Status<> {
        (void)::write(fd, "part", 4);
        return Error("the encoder gave up");
    };
    struct Case {
        file::Writer write;
        file::Sync sync;
        std::string error; // empty: the write succeeds
        std::string after;
    } cases[] = {
        {writes("new"), {}, "", "new"},
        {writes("synced"), {true, true}, "", "synced"},
        {fails, {true, false}, "the encoder gave up", "synced"},
    };
    for (const Case& c : cases) {
        Status<> done = file::write_atomic(target, c.write, c.sync);
        EXPECT_EQ(done.ok() ? "" : done.error().text(), c.error);
        EXPECT_EQ(contents(target), c.after);
        EXPECT_EQ(entries(dir), std::vector<std::string>{"out.txt"});
    }

    // Staged files take their names only when committed, in the caller's order; one that is
    // dropped leaves nothing, and one whose directory went away says why.
    {
        auto a = file::stage(dir / "a", writes("a"));
        auto b = file::stage(dir / "b", writes("b"));
        ASSERT_TRUE(a.ok() && b.ok());
        EXPECT_EQ(entries(dir).size(), 3u);
        EXPECT_TRUE(b->commit().ok());
        EXPECT_EQ(contents(dir / "b"), "b");
    }
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"b", "out.txt"}));
    const fs::path gone = dir / "gone";
    fs::create_directories(gone);
    auto late = file::stage(gone / "c", writes("c"));
    ASSERT_TRUE(late.ok());
    fs::remove_all(gone);
    Status<> committed = late->commit();
    ASSERT_FALSE(committed.ok());
    EXPECT_EQ(committed.error().text(), std::system_category().message(ENOENT));
    auto nowhere = file::write_atomic(gone / "d", writes("d"));
    ASSERT_FALSE(nowhere.ok());
    EXPECT_EQ(nowhere.error().text(), std::system_category().message(ENOENT));
    fs::remove_all(dir);
}

} // namespace
} // namespace glimmer
