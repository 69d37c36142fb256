#include "base/file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace glimmer {
namespace {

namespace fs = std::filesystem;

// Everything in the directory: a hidden file left behind shows here.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in)
        return "<missing>";
    return std::string(std::istreambuf_iterator<char>(in), {});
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

// One stamp records how a file stood, for documents and data files alike. Two looks find it
// standing as it stood unless a change of file, length or content time came between; a
// change of the time of any change alone (a rename, a change of mode) leaves it so, and only
// `untouched` sees it.
TEST(Stamp, AStampMovesWithTheFileItsLengthAndItsContent) {
    const file::Stamp base{7, 42, 100, 1'000'000'000, 1'000'000'000};
    struct Case {
        const char* what;
        std::function<void(file::Stamp&)> change;
        bool equal, untouched;
    };
    const Case cases[] = {
        {"nothing", [](file::Stamp&) {}, true, true},
        {"another file system", [](file::Stamp& s) { s.dev = 8; }, false, false},
        {"another file at the name", [](file::Stamp& s) { s.ino = 43; }, false, false},
        {"a new length", [](file::Stamp& s) { s.size = 101; }, false, false},
        {"a write in place, of the same length", [](file::Stamp& s) { s.mtime_ns += 1; }, false, false},
        {"a rename or a change of mode", [](file::Stamp& s) { s.ctime_ns += 1; }, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        file::Stamp moved = base;
        c.change(moved);
        EXPECT_EQ(moved == base, c.equal);
        EXPECT_EQ(file::untouched(base, moved), c.untouched);
    }
    EXPECT_TRUE(file::untouched(std::nullopt, std::nullopt)) << "two failed looks";
    EXPECT_FALSE(file::untouched(base, std::nullopt));
    EXPECT_FALSE(file::untouched(std::nullopt, base));
}

} // namespace
} // namespace glimmer
