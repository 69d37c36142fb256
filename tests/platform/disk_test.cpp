// Reading documents through the disk: regular files only, within the bound, between two looks
// at the file that agree; and the one way a path's stamp is taken.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "platform/disk.h"

namespace glimmer::disk {
namespace {

namespace fs = std::filesystem;

fs::path fresh_folder(const char* what) {
    std::random_device rd;
    fs::path dir = fs::temp_directory_path() / (std::string("glimmer-") + what + "-" + std::to_string(rd()));
    fs::create_directories(dir);
    return dir;
}

TEST(DiskRead, ReadsRegularFilesOnlyWithinTheBound) {
    const fs::path dir = fresh_folder("read");
    std::ofstream(dir / "a.txt", std::ios::binary) << std::string("x\0\xff", 3);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    Disk& disk = system_disk();
    auto text = read_once(disk, dir / "a.txt");
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, std::string("x\0\xff", 3));
    // A device that never ends and a FIFO without a writer are refused at once, not read.
    for (const fs::path& p : {fs::path("/dev/zero"), dir / "fifo"}) {
        auto r = read_once(disk, p);
        ASSERT_FALSE(r.ok()) << p;
        EXPECT_EQ(r.error().text(), "not a regular file");
    }
    auto d = read_once(disk, dir);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().text(), std::system_category().message(EISDIR));
    auto missing = read_once(disk, dir / "missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text(), std::system_category().message(ENOENT));
    // A file larger than any document is refused by its size, unread.
    ASSERT_EQ(::truncate((dir / "a.txt").c_str(), file::DOCUMENT_AT_MOST + 1), 0);
    auto large = read_document(disk, dir / "a.txt");
    ASSERT_FALSE(large.ok());
    EXPECT_EQ(large.error().text(), file::too_large(file::DOCUMENT_AT_MOST + 1));
    fs::remove_all(dir);
}

// A path's stamp, following a link there or not: a write moves it, a change of mode and a
// rename do not; nothing at the name, or no regular file, has none.
TEST(DiskRead, AStampIsTakenFollowingALinkOrNotAsTheCallerSays) {
    const fs::path dir = fresh_folder("stamp");
    Disk& disk = system_disk();
    std::ofstream(dir / "a.txt", std::ios::binary) << "one\n";
    const auto first = stamp_at(disk, dir / "a.txt", Links::Not);
    ASSERT_TRUE(first);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "a.txt").c_str(), &st), 0);
    EXPECT_EQ(file::stamp_of(st), *first);
    EXPECT_EQ(file::stamp_of(st).ctime_ns, first->ctime_ns);
    ASSERT_EQ(::symlink((dir / "a.txt").c_str(), (dir / "link").c_str()), 0);
    EXPECT_EQ(stamp_at(disk, dir / "link", Links::Follow), first) << "the file the link reaches";
    EXPECT_FALSE(stamp_at(disk, dir / "link", Links::Not)) << "a link is no regular file";
    ASSERT_EQ(::chmod((dir / "a.txt").c_str(), 0600), 0);
    fs::rename(dir / "a.txt", dir / "b.txt");
    EXPECT_EQ(stamp_at(disk, dir / "b.txt", Links::Not), first) << "renamed and its mode changed";
    std::ofstream(dir / "b.txt", std::ios::binary | std::ios::app) << "two\n";
    EXPECT_NE(stamp_at(disk, dir / "b.txt", Links::Not), first) << "written";
    EXPECT_FALSE(stamp_at(disk, dir / "a.txt", Links::Follow)) << "nothing at the old name";
    EXPECT_FALSE(stamp_at(disk, dir, Links::Follow)) << "a folder";
    fs::remove_all(dir);
}

// A file as a steady read sees it through the disk: each change of the text is a new stamp,
// and `writer` may change it at any call (the call's name and how many of that name came
// before it). Its reads open a file in memory that holds the text of the moment.
struct Watched : Disk {
    static constexpr std::int64_t NOW = std::int64_t(1) << 60;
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
    int stat_path(const char*, struct stat& st) override {
        at("stamp");
        st = {};
        st.st_mode = S_IFREG | 0644;
        st.st_dev = 1;
        st.st_ino = 1;
        st.st_size = static_cast<off_t>(text.size());
        st.st_mtim.tv_sec = (NOW - age) / 1'000'000'000;
        st.st_mtim.tv_nsec = (NOW - age) % 1'000'000'000;
        st.st_ctim.tv_sec = version;
        return 0;
    }
    int open(int, const char*, int, unsigned) override {
        at("read");
        if (fails) {
            errno = EACCES;
            return -1;
        }
        const int fd = ::memfd_create("watched", MFD_CLOEXEC);
        if (fd >= 0 && ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    std::chrono::nanoseconds now() override { return std::chrono::nanoseconds(NOW); }
    void pause(std::chrono::nanoseconds) override { at("pause"); }
};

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
         "write " + std::to_string(STEADY_READS - 1), STEADY_READS, STEADY_READS - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Watched w;
        w.text = "old";
        w.age = c.age;
        w.writer = c.writer;
        auto text = read_document(w, "doc.q");
        ASSERT_TRUE(text.ok());
        EXPECT_EQ(*text, c.want);
        EXPECT_EQ(w.calls["read"], c.reads);
        EXPECT_EQ(w.calls["pause"], c.pauses);
    }
    // A reader that judges the save itself reads once, however lately the file changed and
    // whatever lands during the read: no look and no wait here.
    {
        Watched w;
        w.text = "old";
        w.writer = [](Watched& at, const std::string& call, int) {
            if (call == "read")
                at.write("new, cut");
        };
        auto once = read_document(w, "doc.q", nullptr, Reads::Once);
        ASSERT_TRUE(once.ok());
        EXPECT_EQ(*once, "new, cut");
        EXPECT_EQ(w.calls["read"], 1);
        EXPECT_EQ(w.calls["stamp"], 0);
        EXPECT_EQ(w.calls["pause"], 0);
    }
    // A read that fails is the answer at once.
    Watched w;
    w.fails = true;
    auto failed = read_document(w, "doc.q");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text(), "Permission denied");
    EXPECT_EQ(w.calls["read"], 1);
}

// On the system's own files: a text written in place over a longer one is the new text's
// start and the old one's end until its writer cuts the file. A read made in that moment is
// made again, whether the cut lands during the read or after it, before the second read of
// the file just written.
TEST(SteadyRead, AFileWrittenInPlaceIsNotReadHalfway) {
    const fs::path dir = fresh_folder("steady");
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
        struct Cutting : Disk {
            std::function<void()> before_read, after_read;
            int reads = 0, pauses = 0, doc_fd = -1;
            std::string reading;
            std::vector<std::string> seen;
            int open(int dirfd, const char* name, int flags, unsigned mode) override {
                if (before_read)
                    before_read();
                doc_fd = Disk::open(dirfd, name, flags, mode);
                reading.clear();
                return doc_fd;
            }
            long read(int fd, void* data, std::size_t size, std::int64_t at) override {
                const long n = Disk::read(fd, data, size, at);
                if (fd == doc_fd && n > 0)
                    reading.append(static_cast<const char*>(data), static_cast<std::size_t>(n));
                return n;
            }
            int close(int fd) override {
                if (fd == doc_fd) {
                    seen.push_back(reading);
                    doc_fd = -1;
                    if (after_read)
                        after_read();
                    ++reads;
                }
                return Disk::close(fd);
            }
            void pause(std::chrono::nanoseconds) override { ++pauses; }
        } disk;
        disk.before_read = [&] {
            if (disk.reads == 1 && !cut_during_read)
                cut();
        };
        disk.after_read = [&] {
            if (disk.reads == 0 && cut_during_read)
                cut();
        };
        auto text = read_document(disk, doc);
        ::close(fd);
        ASSERT_TRUE(text.ok());
        EXPECT_EQ(*text, new_text);
        ASSERT_FALSE(disk.seen.empty());
        // The first read did see the two texts mixed.
        EXPECT_EQ(disk.seen.front(), new_text + old_text.substr(new_text.size()));
    }
    fs::remove_all(dir);
}

} // namespace
} // namespace glimmer::disk
