// The program's record of its write-backs in flight: the private state folder, records read
// back whole or not at all, the turns of windows at one document, and the proof of a write into
// a document that stopped partway.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "session/record.h"
#include "session/replace.h"
#include "tests/session/scratch.h"

namespace glimmer::testing {

// Every test of this binary keeps its records in a state folder of its own, never the user's.
const bool PRIVATE_STATE_HOME = [] {
    static Scratch home;
    ::setenv("XDG_STATE_HOME", (home.dir() + "/state").c_str(), 1);
    return true;
}();

namespace {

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
        ::chmod(s.path("wide/glimmerview").c_str(), 0777);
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
