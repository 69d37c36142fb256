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

// A file as a steady read sees it through its seam: each change of the text is a new stamp,
// and `writer` may change it at any call (the call's name and how many of that name came
// before it).
struct Watched {
    std::string text;
    std::int64_t version = 0;
    // How long ago the text last changed, in nanoseconds of the file's clock.
    std::int64_t age = 0;
    bool fails = false;
    std::map<std::string, int> calls;
    std::function<void(Watched&, const std::string&, int)> writer;

    void write(std::string t) {
        text = std::move(t);
        ++version;
        age = 0;
    }
    void at(const std::string& call) {
        const int n = calls[call]++;
        if (writer)
            writer(*this, call, n);
    }
    file::Looks looks() {
        constexpr std::int64_t NOW = std::int64_t(1) << 60;
        return file::Looks{
            [this](const fs::path&) {
                at("stamp");
                return std::optional<file::Stamp>(file::Stamp{1, 1, std::int64_t(text.size()), NOW - age, version});
            },
            [this](const fs::path&) -> Result<std::string> {
                at("read");
                if (fails)
                    return Error("Permission denied");
                return text;
            },
            [] { return NOW; },
            [this](std::chrono::milliseconds) { at("pause"); },
        };
    }
};

// One stamp records how a file stood, for documents and data files alike. Two looks find it
// standing as it stood unless a change of file, length or content time came between; a
// change of the time of any change alone (a rename, a change of mode) leaves it so, and only
// `untouched` sees it. On a real file: a write moves it, a change of mode and a rename do not.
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

    std::random_device rd;
    fs::path dir = fs::temp_directory_path() / ("glimmer-stamp-" + std::to_string(rd()));
    fs::create_directories(dir);
    std::ofstream(dir / "a.txt", std::ios::binary) << "one\n";
    const auto first = file::stamp_of(dir / "a.txt");
    ASSERT_TRUE(first);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "a.txt").c_str(), &st), 0);
    EXPECT_EQ(file::stamp_of(st), *first);
    EXPECT_EQ(file::stamp_of(st).ctime_ns, first->ctime_ns);
    ASSERT_EQ(::chmod((dir / "a.txt").c_str(), 0600), 0);
    fs::rename(dir / "a.txt", dir / "b.txt");
    EXPECT_EQ(file::stamp_of(dir / "b.txt"), first) << "renamed and its mode changed";
    std::ofstream(dir / "b.txt", std::ios::binary | std::ios::app) << "two\n";
    EXPECT_NE(file::stamp_of(dir / "b.txt"), first) << "written";
    EXPECT_FALSE(file::stamp_of(dir / "a.txt")) << "nothing at the old name";
    fs::remove_all(dir);
}

// A one-off read takes the text only between two looks that find the file as it was: a
// write that lands during a read, or between a read of a file changed lately and the second
// read made of it at once (its writer was between two writes), has the file read again after
// a wait; a file that never holds still gives its last read after a bounded number; a file
// long quiet is read once, and a file that holds still is never waited for, however lately
// it changed.
TEST(SteadyRead, ReadsAgainUntilTwoLooksFindTheFileAsItWas) {
    constexpr std::int64_t LONG_AGO = std::int64_t(3600) * 1'000'000'000;
    struct Case {
        const char* what;
        std::int64_t age;
        std::function<void(Watched&, const std::string&, int)> writer;
        std::string want;
        int reads;
        int pauses;
    };
    const Case cases[] = {
        {"a file long quiet", LONG_AGO, nullptr, "old", 1, 0},
        {"a file changed lately that holds still", 0, nullptr, "old", 2, 0},
        {"a write during the first read", LONG_AGO,
         [](Watched& w, const std::string& call, int n) {
             if (call == "read" && n == 0)
                 w.write("new, cut");
             else if (call == "stamp" && n == 1)
                 w.write("new, whole");
         },
         "new, whole", 3, 1},
        {"writes during the first three reads", LONG_AGO,
         [](Watched& w, const std::string& call, int n) {
             if (call == "read" && n < 3)
                 w.write("write " + std::to_string(n));
         },
         "write 2", 5, 3},
        {"the rest of a write lands before the second read of a file changed lately", 0,
         [](Watched& w, const std::string& call, int n) {
             if (call == "read" && n == 1)
                 w.write("new, whole");
         },
         "new, whole", 4, 1},
        {"the rest of a write lands before the look after the second read", 0,
         [](Watched& w, const std::string& call, int n) {
             if (call == "stamp" && n == 2)
                 w.write("new, whole");
         },
         "new, whole", 4, 1},
        {"a file that never holds still", LONG_AGO,
         [](Watched& w, const std::string& call, int n) {
             if (call == "read")
                 w.write("write " + std::to_string(n));
         },
         "write " + std::to_string(file::STEADY_READS - 1), file::STEADY_READS, file::STEADY_READS - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Watched w;
        w.text = "old";
        w.age = c.age;
        w.writer = c.writer;
        auto text = file::read_steady("doc.q", w.looks());
        ASSERT_TRUE(text.ok());
        EXPECT_EQ(*text, c.want);
        EXPECT_EQ(w.calls["read"], c.reads);
        EXPECT_EQ(w.calls["pause"], c.pauses);
    }
    // A read that fails is the answer at once.
    Watched w;
    w.fails = true;
    auto failed = file::read_steady("doc.q", w.looks());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text(), "Permission denied");
    EXPECT_EQ(w.calls["read"], 1);
}

// On the system's own files: a text written in place over a longer one is the new text's
// start and the old one's end until its writer cuts the file. A read made in that moment is
// made again, whether the cut lands during the read or after it, before the second read of
// the file just written.
TEST(SteadyRead, AFileWrittenInPlaceIsNotReadHalfway) {
    std::random_device rd;
    fs::path dir = fs::temp_directory_path() / ("glimmer-steady-" + std::to_string(rd()));
    fs::create_directories(dir);
    const fs::path doc = dir / "doc.q";
    const std::string old_text = "port speed = 1.5\nx = [1, 2, 3, 4, 5, 6, 7, 8]\n";
    const std::string new_text = "port speed = 2\n";
    for (bool cut_during_read : {true, false}) {
        SCOPED_TRACE(cut_during_read ? "cut during the read" : "cut before the second read");
        std::ofstream(doc, std::ios::binary | std::ios::trunc) << old_text;
        const int fd = ::open(doc.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        auto cut = [&] { ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(new_text.size())), 0); };
        // The writer has written its text over the old one's start.
        ASSERT_EQ(::pwrite(fd, new_text.data(), new_text.size(), 0), static_cast<ssize_t>(new_text.size()));
        file::Looks looks = file::system_looks();
        int reads = 0, pauses = 0;
        std::vector<std::string> seen;
        looks.read = [&](const fs::path& p) {
            if (reads == 1 && !cut_during_read)
                cut();
            Result<std::string> r = file::read_regular(p);
            if (r.ok())
                seen.push_back(*r);
            if (reads++ == 0 && cut_during_read)
                cut();
            return r;
        };
        looks.pause = [&](std::chrono::milliseconds) { ++pauses; };
        auto text = file::read_steady(doc, looks);
        ::close(fd);
        ASSERT_TRUE(text.ok());
        EXPECT_EQ(*text, new_text);
        ASSERT_FALSE(seen.empty());
        // The first read did see the two texts mixed.
        EXPECT_EQ(seen.front(), new_text + old_text.substr(new_text.size()));
    }
    fs::remove_all(dir);
}

} // namespace
} // namespace glimmer
