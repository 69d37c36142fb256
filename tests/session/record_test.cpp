// The program's record of its write-backs in flight: the private state folder, records read
// back whole or not at all, the turns of windows at one document, and the proof of a write into
// a document that stopped partway.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "session/record.h"
#include "session/replace.h"
#include "tests/session/scratch.h"

namespace glimmer::testing {

namespace {

using file::Stamp;
using session::record::Folder;
using session::record::Method;
using session::record::Record;

// A disk whose state home is a folder of the test's choosing.
class HomeDisk : public disk::Disk {
public:
    explicit HomeDisk(std::string home) : home_(std::move(home)) {}
    std::string state_home() override { return home_; }

private:
    std::string home_;
};

TEST(StateFolder, IsMadeOrNarrowedToTheUserAloneAndRefusedWhenNotAFolderOfTheirs) {
    Scratch s;
    {
        HomeDisk fresh(s.path("a/deep/state"));
        auto f = Folder::open(fresh);
        ASSERT_TRUE(f.ok()) << f.error();
        struct stat st {};
        ASSERT_EQ(::stat(s.path("a/deep/state/glimmerview").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    {
        std::filesystem::create_directories(s.path("wide/glimmerview"));
        ::chmod(s.path("wide/glimmerview").c_str(), 0755);
        HomeDisk wide(s.path("wide"));
        ASSERT_TRUE(Folder::open(wide).ok());
        struct stat st {};
        ASSERT_EQ(::stat(s.path("wide/glimmerview").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    {
        // A link planted at the folder's name is not followed, nor a file taken for it.
        std::filesystem::create_directories(s.path("elsewhere"));
        std::filesystem::create_directories(s.path("linked"));
        ::symlink(s.path("elsewhere").c_str(), s.path("linked/glimmerview").c_str());
        HomeDisk linked(s.path("linked"));
        auto f = Folder::open(linked);
        ASSERT_FALSE(f.ok());
        EXPECT_NE(f.error().find("not a folder"), std::string::npos) << f.error();
        s.write("filed", "");
        HomeDisk none("");
        EXPECT_FALSE(Folder::open(none).ok());
    }
}

TEST(StateFolder, OneOthersMayWriteIntoIsNotUsed) {
    Scratch s;
    std::filesystem::create_directories(s.path("shared/glimmerview"));
    ::chmod(s.path("shared/glimmerview").c_str(), 0777);
    HomeDisk shared(s.path("shared"));
    auto f = Folder::open(shared);
    ASSERT_FALSE(f.ok());
    EXPECT_NE(f.error().find("writable by others"), std::string::npos) << f.error();
    struct stat st {};
    ASSERT_EQ(::stat(s.path("shared/glimmerview").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0777u) << "left for the user to look at";
}

// A document's records are found by their names; one whose file is not the user's alone is
// never read. Its writer is judged by machine and boot before its process id: one whose id now
// belongs to a later process, or that ran before this machine's last boot, is gone; one of
// another machine's is never judged, whatever process has its id here; nor is one whose writer
// could not say where it ran.
TEST(Records, AreFoundByDocumentOrFileAndJudgedByTheirWriter) {
    Scratch s;
    HomeDisk d(s.path("state"));
    auto f = Folder::open(d);
    ASSERT_TRUE(f.ok());
    const long parent = ::getppid();
    // A process id no process holds here: a child's, once it is reaped.
    const pid_t dead = ::fork();
    if (dead == 0)
        ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    const std::string here = d.process_stamp(parent);
    ASSERT_FALSE(here.empty());
    const std::string host = here.substr(0, here.find('\n'));
    const std::string boot = here.substr(0, here.find('\n', host.size() + 1));
    using session::record::Writer;
    struct Case {
        const char* what;
        std::string document;
        Method method;
        Stamp read;
        std::string stamp;
        unsigned mode;
        bool found;
        Writer writer;
        long pid = 0;
    };
    // The file now at the document's name: one that another name ("/dev/null") reaches too.
    struct stat null_st {};
    ASSERT_EQ(::stat("/dev/null", &null_st), 0);
    const Stamp at_name{std::uint64_t(null_st.st_dev), std::uint64_t(null_st.st_ino), 0, 0, 0};
    const Case cases[] = {
        {"the document's, its writer running", "/d/a.qrl", Method::Swap, {9, 9}, here, 0600, true, Writer::Running},
        {"the document's, its id now a later process's", "/d/a.qrl", Method::Swap, {9, 9}, boot + "\n1", 0600, true,
         Writer::Gone},
        {"the document's, its id free here", "/d/a.qrl", Method::Swap, {9, 9}, boot + "\n1", 0600, true,
         Writer::Gone, dead},
        {"written before this machine's last boot", "/d/a.qrl", Method::Swap, {9, 9}, host + "\nanother boot\n1",
         0600, true, Writer::Gone},
        {"another machine's", "/d/a.qrl", Method::Swap, {9, 9}, "elsewhere\nb\n1", 0600, true, Writer::Elsewhere},
        {"another machine's, its id free here", "/d/a.qrl", Method::Swap, {9, 9}, "elsewhere\nb\n2", 0600, true,
         Writer::Elsewhere, dead},
        {"a writer that could not say where it ran", "/d/a.qrl", Method::Swap, {9, 9}, "", 0600, true,
         Writer::Running, dead},
        {"a write into the file now at the name, by its other name", "/dev/null", Method::InPlace, at_name, here,
         0600, true, Writer::Running},
        {"a write into that file by a name that no longer reaches it", "/d/b.qrl", Method::InPlace, at_name, here,
         0600, false, Writer::Running},
        {"a swap of another document of that file", "/dev/null", Method::Swap, at_name, here, 0600, false,
         Writer::Running},
        {"another document's", "/d/c.qrl", Method::Swap, {9, 9}, here, 0600, false, Writer::Running},
        {"the document's, readable by others", "/d/a.qrl", Method::Swap, {9, 9}, "never read", 0644, false,
         Writer::Running},
    };
    std::uint32_t unique = 0;
    for (const Case& c : cases) {
        Record r;
        r.pid = c.pid ? c.pid : parent;
        r.stamp = c.stamp;
        r.method = c.method;
        r.document = c.document;
        r.read = c.read;
        auto name = session::record::write(*f, r, ++unique);
        ASSERT_TRUE(name.ok());
        ::chmod((f->path() + "/" + *name).c_str(), c.mode);
    }
    const auto found = session::record::of_document(*f, "/d/a.qrl", at_name, 1 << 20);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto it = std::find_if(found.begin(), found.end(), [&](const session::record::Found& x) {
            return x.record.document == c.document && x.record.stamp == c.stamp && x.record.method == c.method &&
                   x.record.pid == (c.pid ? c.pid : parent);
        });
        EXPECT_EQ(it != found.end(), c.found);
        if (it != found.end())
            EXPECT_EQ(it->writer, c.writer);
    }
}

TEST(Records, ReadBackWholeOrNotAtAll) {
    Record r;
    r.pid = 4242;
    r.method = Method::InPlace;
    r.document = "/tmp/a doc\nwith a line break.qrl";
    r.read = {1, 2, 30, 40, 50};
    r.temp = ".x.qrl.1-00000001.glimmerview-tmp";
    r.new_text = std::string("port a = 2\n\0end\n", 16);
    const std::string bytes = session::record::encode(r);
    auto back = session::record::decode(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r);
    // Every cut of a record, and a record with bytes after its end, is no record.
    for (std::size_t n = 0; n < bytes.size(); ++n)
        EXPECT_FALSE(session::record::decode(std::string_view(bytes).substr(0, n))) << n;
    EXPECT_FALSE(session::record::decode(bytes + "x"));
    std::string lying = bytes;
    lying.replace(lying.find("new 16"), 6, "new 99");
    EXPECT_FALSE(session::record::decode(lying));
}

TEST(Turns, OneWindowAtADocumentAtATime) {
    Scratch s;
    HomeDisk d(s.path("state"));
    auto f = Folder::open(d);
    ASSERT_TRUE(f.ok());
    const auto now = d.steady();
    auto first = session::record::Turn::take(*f, 7, 8, now);
    ASSERT_TRUE(first);
    EXPECT_FALSE(session::record::Turn::take(*f, 7, 8, now)) << "the same document is another window's turn";
    EXPECT_TRUE(session::record::Turn::take(*f, 7, 9, now)) << "another document is not";
    first.reset();
    EXPECT_TRUE(session::record::Turn::take(*f, 7, 8, now)) << "a turn ends with its holder";
}

} // namespace
} // namespace glimmer::testing
