// The program's record of its write-backs in flight: the private state folder, records read
// back whole or not at all, the turns of windows at one document, and the proof of a write into
// a document that stopped partway.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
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

// Where no state home can be told, the failure names what is wrong: a variable unset, or set
// to a relative path (which the rule passes over), never "not set" for one that is.
TEST(StateFolder, AMissingStateHomeNamesWhatIsWrong) {
    struct Case {
        const char* xdg;
        const char* home;
        std::string home_wanted;
        std::string why;
    };
    const Case cases[] = {
        {"/s", "/h", "/s", ""},
        {"state", "/h", "/h/.local/state", ""},
        {nullptr, nullptr, "", "neither XDG_STATE_HOME nor HOME is set"},
        {"", "", "", "neither XDG_STATE_HOME nor HOME is set"},
        {"state", nullptr, "", "XDG_STATE_HOME is not an absolute path (\"state\") and HOME is not set"},
        {nullptr, "h", "", "XDG_STATE_HOME is not set and HOME is not an absolute path (\"h\")"},
        {"s", "h", "", "XDG_STATE_HOME is not an absolute path (\"s\") and HOME is not an absolute path (\"h\")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + ", " + (c.home ? c.home : "(unset)"));
        const disk::StateHome got = disk::state_home_of(c.xdg, c.home);
        EXPECT_EQ(got.home, c.home_wanted);
        EXPECT_EQ(got.why, c.why);
    }
    // The folder's own failure says it, from this process's environment.
    const std::string xdg = std::getenv("XDG_STATE_HOME") ? std::getenv("XDG_STATE_HOME") : "";
    const char* home = std::getenv("HOME");
    const std::string home_was = home ? home : "";
    ::setenv("XDG_STATE_HOME", "relative/state", 1);
    ::unsetenv("HOME");
    auto f = Folder::open(disk::system_disk());
    ::setenv("XDG_STATE_HOME", xdg.c_str(), 1);
    if (home)
        ::setenv("HOME", home_was.c_str(), 1);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error(), "no state folder: XDG_STATE_HOME is not an absolute path (\"relative/state\") and "
                         "HOME is not set");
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
// never read; one whose writer's id now belongs to a later process counts as gone, and one of
// another machine's never does.
TEST(Records, AreFoundByDocumentOrFileAndJudgedByTheirWriter) {
    Scratch s;
    HomeDisk d(s.path("state"));
    auto f = Folder::open(d);
    ASSERT_TRUE(f.ok());
    const long parent = ::getppid();
    const std::string here = d.process_stamp(parent);
    ASSERT_FALSE(here.empty());
    const std::string host = here.substr(0, here.find('\n'));
    struct Case {
        const char* what;
        std::string document;
        Method method;
        Stamp read;
        std::string stamp;
        unsigned mode;
        bool found;
        bool gone;
    };
    const Stamp at_name{1, 2, 0, 0, 0};
    const Case cases[] = {
        {"the document's, its writer running", "/d/a.qrl", Method::Swap, {9, 9}, here, 0600, true, false},
        {"the document's, its id now a later process's", "/d/a.qrl", Method::Swap, {9, 9},
         host + "\nanother boot\n1", 0600, true, true},
        {"another machine's", "/d/a.qrl", Method::Swap, {9, 9}, "elsewhere\nb\n1", 0600, true, false},
        {"a write into the file now at the name, by its other name", "/d/b.qrl", Method::InPlace, at_name, here,
         0600, true, false},
        {"a swap of another document of that file", "/d/b.qrl", Method::Swap, at_name, here, 0600, false, false},
        {"another document's", "/d/c.qrl", Method::Swap, {9, 9}, here, 0600, false, false},
        {"the document's, readable by others", "/d/a.qrl", Method::Swap, {9, 9}, "never read", 0644, false, false},
    };
    std::uint32_t unique = 0;
    for (const Case& c : cases) {
        Record r;
        r.pid = parent;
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
            return x.record.document == c.document && x.record.stamp == c.stamp && x.record.method == c.method;
        });
        EXPECT_EQ(it != found.end(), c.found);
        if (it != found.end())
            EXPECT_EQ(it->gone, c.gone);
    }
}

TEST(Records, ReadBackWholeOrNotAtAll) {
    Record r;
    r.pid = 4242;
    r.method = Method::InPlace;
    r.document = "/tmp/a doc\nwith a line break.qrl";
    r.read = {1, 2, 30, 40, 50};
    r.temp = ".x.qrl.1-00000001.glimmerview-tmp";
    r.old_text = "port a = 1\n";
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
    lying.replace(lying.find("old 11"), 6, "old 99");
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

TEST(MidWrite, TellsANewTextOverTheOldFromAnythingElse) {
    struct Case {
        const char* what;
        std::string doc, was, now;
        bool mid;
    };
    const Case cases[] = {
        {"the old text", "abcdef", "abcdef", "ABC", false},
        {"the new text", "ABC", "abcdef", "ABC", false},
        {"a prefix of the new over the old", "ABcdef", "abcdef", "ABCDEFGH", true},
        {"the whole new text over the old one's end", "ABCdef", "abcdef", "ABC", true},
        {"past the old text's end", "ABCDEFG", "abcdef", "ABCDEFGH", true},
        {"a byte the new text lacks", "ABxdef", "abcdef", "ABCDEF", false},
        {"a byte the old text lacks", "ABCdeX", "abcdef", "ABC", false},
        {"shorter than the old text", "ABCde", "abcdef", "ABC", false},
        {"emptied", "", "abcdef", "ABC", false},
        {"the old text with the new one's start unchanged", "abcdef", "abcdef", "abX", false},
        {"the first byte written", "Xbc", "abc", "XYZW", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(session::mid_write(c.doc, c.was, c.now), c.mid) << c.what;
}

} // namespace
} // namespace glimmer::testing
