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
        if (it != found.end()) {
            EXPECT_EQ(it->writer, c.writer);
        }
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

// The names the folder holds that begin with `prefix`.
std::vector<std::string> named(const Folder& f, std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(f.path()))
        if (e.path().filename().string().starts_with(prefix))
            out.push_back(e.path().filename().string());
    return out;
}

// A turn's file goes with the turn: none stays once no window writes. One that a killed window
// left is taken and let go, and so removed, by the next clearing of the folder.
TEST(Turns, OneWindowAtADocumentAtATime) {
    Scratch s;
    HomeDisk d(s.path("state"));
    auto f = Folder::open(d);
    ASSERT_TRUE(f.ok());
    const auto now = d.steady();
    {
        auto first = session::record::WindowsTurn::take(*f, 7, 8, now);
        ASSERT_TRUE(first);
        EXPECT_FALSE(session::record::WindowsTurn::take(*f, 7, 8, now)) << "the same document is another window's turn";
        EXPECT_TRUE(session::record::WindowsTurn::take(*f, 7, 9, now)) << "another document is not";
        first.reset();
        EXPECT_TRUE(session::record::WindowsTurn::take(*f, 7, 8, now)) << "a turn ends with its holder";
    }
    EXPECT_TRUE(named(*f, "turn-").empty());
    // A window that opened the turn's file just before its holder let go finds no name reaching
    // it once it has the lock, and takes the turn afresh: two windows never hold one turn.
    const int stale = ::open((f->path() + "/turn-7-8").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(stale, 0);
    auto held = session::record::WindowsTurn::take(*f, 7, 8, now);
    ASSERT_TRUE(held);
    ::close(stale);
    held.reset();
    EXPECT_TRUE(named(*f, "turn-").empty());
    s.write("state/glimmerview/turn-7-10", "");
    ::chmod(s.path("state/glimmerview/turn-7-10").c_str(), 0600);
    session::record::sweep_parts(*f);
    EXPECT_TRUE(named(*f, "turn-").empty()) << "a killed window's turn goes";
}

// The notes of the last writes are one small file: at most a few dozen lines, each forgotten a
// minute after it was made, and a document that left its file for another forgets the old.
TEST(Notes, AreOneSmallFileThatForgets) {
    Scratch s;
    struct Clocked : HomeDisk {
        using HomeDisk::HomeDisk;
        std::chrono::nanoseconds at{std::chrono::hours(1000)};
        std::chrono::nanoseconds now() override { return at; }
    } d(s.path("state"));
    auto f = Folder::open(d);
    ASSERT_TRUE(f.ok());
    for (std::uint64_t ino = 1; ino <= 200; ++ino)
        session::record::note_written(*f, Stamp{5, ino, 1, 1, 0}, Stamp{5, ino, 2, std::int64_t(ino), 0});
    EXPECT_EQ(named(*f, "").size(), 1u);
    EXPECT_TRUE(session::record::written_by_us(*f, Stamp{5, 200, 2, 200, 0}));
    EXPECT_FALSE(session::record::written_by_us(*f, Stamp{5, 200, 2, 201, 0})) << "changed since";
    EXPECT_FALSE(session::record::written_by_us(*f, Stamp{5, 1, 2, 1, 0})) << "the oldest make room";
    EXPECT_LE(read_file(f->path() + "/wrote").size(), session::record::NOTES_AT_MOST * 64);
    // A swap leaves the file it read: its note goes.
    session::record::note_written(*f, Stamp{5, 200, 2, 200, 0}, Stamp{5, 201, 3, 3, 0});
    EXPECT_FALSE(session::record::written_by_us(*f, Stamp{5, 200, 2, 200, 0}));
    EXPECT_TRUE(session::record::written_by_us(*f, Stamp{5, 201, 3, 3, 0}));
    d.at += session::record::NOTE_LASTS + std::chrono::seconds(1);
    session::record::note_written(*f, Stamp{6, 1, 1, 1, 0}, Stamp{6, 1, 1, 2, 0});
    EXPECT_FALSE(session::record::written_by_us(*f, Stamp{5, 201, 3, 3, 0})) << "forgotten after a while";
    const std::string notes = read_file(f->path() + "/wrote");
    EXPECT_EQ(std::count(notes.begin(), notes.end(), '\n'), 1);
}

// A file a killed window left half made in the folder (a record, a kept text), or a record a
// power cut left without its whole bytes, goes at the next clearing when its maker is gone: a process of this machine and boot no longer running, or one
// of an earlier boot. A running maker's, and another machine's, stay.
TEST(Parts, OfGoneMakersAreSweptAndNoOthers) {
    Scratch s;
    HomeDisk d(s.path("state"));
    auto f = Folder::open(d);
    ASSERT_TRUE(f.ok());
    const pid_t dead = ::fork();
    if (dead == 0)
        ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    // The key of this machine and boot, as a record written here carries it at its end.
    session::record::Record r;
    r.pid = ::getpid();
    r.document = "/d/a.qrl";
    struct Counting : HomeDisk {
        using HomeDisk::HomeDisk;
        std::vector<std::string> made;
        int open(int dirfd, const char* name, int flags, unsigned mode) override {
            if (flags & O_CREAT)
                made.push_back(name);
            return Disk::open(dirfd, name, flags, mode);
        }
    } counting(s.path("state"));
    auto cf = Folder::open(counting);
    const auto whole = session::record::write(*cf, r, 1);
    ASSERT_TRUE(whole.ok());
    ASSERT_FALSE(counting.made.empty());
    const std::string part = counting.made.back();
    const std::size_t key_at = part.rfind('.', part.size() - 6);
    ASSERT_NE(key_at, std::string::npos) << part;
    const std::string key = part.substr(key_at + 1, 16);
    // The document's records are found by the digest their names begin with.
    const std::string digest = whole->substr(0, whole->find('-'));
    struct Case {
        const char* what;
        // How its maker's end reads.
        std::string end;
        bool stays;
    };
    const Case cases[] = {
        {"its maker gone", "." + key + "-" + std::to_string(dead), false},
        {"its maker running", "." + key + "-" + std::to_string(::getpid()), true},
        {"of an earlier boot", "." + key.substr(0, 8) + "00000000-" + std::to_string(::getpid()), false},
        {"another machine's", ".0000000000000000-" + std::to_string(dead), true},
        {"a name of no maker", "", true},
    };
    // Each as a half-made file, and as a record whose name a power cut landed without its
    // whole bytes: neither is ever read as a record, and both go once their maker is gone.
    auto part_of = [](std::size_t i, const Case& c) { return std::string(1, char('a' + i)) + ".record" + c.end + ".part"; };
    auto record_of = [&](std::size_t i, const Case& c) {
        return digest + "-1-1-7-0000000" + std::string(1, char('a' + i)) + c.end + ".record";
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        s.write("state/glimmerview/" + part_of(i, cases[i]), "half");
        s.write("state/glimmerview/" + record_of(i, cases[i]), i % 2 ? "" : "glimmerview write-back 2\npid 7\n");
        ::chmod(s.path("state/glimmerview/" + record_of(i, cases[i])).c_str(), 0600);
    }
    session::record::sweep_parts(*f);
    const auto found = session::record::of_document(*f, "/d/a.qrl", std::nullopt, 1 << 20);
    ASSERT_EQ(found.size(), 1u) << "only the whole record is read";
    EXPECT_EQ(found[0].name, *whole);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(std::filesystem::exists(f->path() + "/" + part_of(i, c)), c.stays) << c.what;
        EXPECT_EQ(std::filesystem::exists(f->path() + "/" + record_of(i, c)), c.stays) << c.what << ", a record";
    }
}

} // namespace
} // namespace glimmer::testing
