#include "session/replace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <tuple>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <unistd.h>

#include "platform/settle.h"
#include "session/record.h"
#include "tests/session/disk.h"
#include "tests/session/step_disk.h"
#include "tests/session/scratch.h"

extern char** environ;

namespace glimmer::session {
namespace {

using testing::read_file;
using testing::Scratch;
using testing::TestDisk;
using Kind = WriteOutcome::Kind;

// ---- the file protocol ----

struct Doc {
    Scratch dir;
    std::string name;
    std::string path;
    std::string text;

    // The disk's clock runs an hour ahead: the document has long been quiet.
    TestDisk disk;

    explicit Doc(std::string t, std::string file = "plot.qrl") : name(std::move(file)), text(std::move(t)) {
        path = dir.write(name, text);
        disk.ahead = std::chrono::hours(1);
    }
    SaveRule quiet() { return SaveRule{{}, std::chrono::milliseconds(0), QUIET_FOR, &disk}; }
    bool tmp_left() const { return !testing::temps_of(dir.dir(), name).empty(); }
};

TEST(WriteBack, WritesTheRewrittenTextAndLeavesNoTemporary) {
    Doc d("port a = 1   # one\nb = a\n");
    auto out = rewrite_document(d.path, d.text, {{1, "2"}}, d.quiet());
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->kind, Kind::Written);
    EXPECT_EQ(out->text, "port a = 2   # one\nb = a\n");
    EXPECT_EQ(read_file(d.path), out->text);
    EXPECT_FALSE(d.tmp_left());
}

TEST(WriteBack, AnUnchangedTextTouchesNoFile) {
    Doc d("port a = 1.5\n");
    struct stat before {};
    ASSERT_EQ(::stat(d.path.c_str(), &before), 0);
    auto out = rewrite_document(d.path, d.text, {{1, "1.5"}});
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->kind, Kind::Unchanged);
    struct stat after {};
    ASSERT_EQ(::stat(d.path.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(rewrite_document(d.path, d.text, {})->kind, Kind::Unchanged);
    // Nothing to write needs no directory either.
    EXPECT_EQ(rewrite_document("plot.qrl", d.text, {{1, "1.5"}})->kind, Kind::Unchanged);
}

// Another live writer's temporary files, whatever stands at their names (a link, a folder),
// are never touched, and a name another writer took a moment before is passed over.
TEST(WriteBack, OtherWritersTemporaryFilesAreLeftAlone) {
    Doc d("port a = 1\n");
    std::string victim = d.dir.write("victim.txt", "precious\n");
    const long live = ::getppid();
    const std::string link = d.dir.path(temp_name("plot.qrl", live, 0x1234abcd));
    const std::string folder = d.dir.path(temp_name("plot.qrl", live, 0x1234abce));
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    d.disk.create_taken = 3;
    auto out = rewrite_document(d.path, d.text, {{1, "2"}}, d.quiet());
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->kind, Kind::Written);
    EXPECT_EQ(d.disk.create_taken, 0);
    EXPECT_EQ(read_file(d.path), "port a = 2\n");
    EXPECT_EQ(read_file(victim), "precious\n");
    struct stat st {};
    EXPECT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_EQ(testing::temps_of(d.dir.dir(), d.name).size(), 2u);
}

TEST(WriteBack, APrivateDocumentStaysPrivate) {
    Doc d("port a = 1\n");
    mode_t old = ::umask(022);
    for (mode_t mode : {0600, 0640, 0755}) {
        ASSERT_EQ(::chmod(d.path.c_str(), mode), 0);
        std::string now = read_file(d.path);
        auto out = rewrite_document(d.path, now, {{1, std::to_string(mode)}}, d.quiet());
        ASSERT_TRUE(out.ok()) << out.error();
        struct stat st {};
        ASSERT_EQ(::stat(d.path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
    }
    ::umask(old);
}

TEST(WriteBack, OwnerAndGroupAreKeptWhereTheProcessMaySetThem) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only a privileged process may give a file another owner";
    Doc d("port a = 1\n");
    ASSERT_EQ(::chown(d.path.c_str(), 4321, 8765), 0);
    auto out = rewrite_document(d.path, d.text, {{1, "2"}}, d.quiet());
    ASSERT_TRUE(out.ok()) << out.error();
    struct stat st {};
    ASSERT_EQ(::stat(d.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 8765u);
}

TEST(WriteBack, AnEditOnDiskSinceTheLoadSurvives) {
    Doc d("port a = 1\nb = 2\n");
    std::string edited = "port a = 1\nb = 3   # the user's edit\n";
    d.dir.write("plot.qrl", edited);
    auto out = rewrite_document(d.path, d.text, {{1, "5"}});
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->kind, Kind::DiskChanged);
    EXPECT_EQ(read_file(d.path), edited);
    EXPECT_FALSE(d.tmp_left());
    // A document moved away mid-save is not brought back either.
    ASSERT_EQ(::unlink(d.path.c_str()), 0);
    EXPECT_EQ(rewrite_document(d.path, d.text, {{1, "5"}})->kind, Kind::DiskChanged);
    EXPECT_FALSE(std::filesystem::exists(d.path));
    EXPECT_FALSE(d.tmp_left());
}

// The disk is compared with the loaded text a piece at a time: a large document is written
// back only when the disk holds it byte for byte, whatever piece a difference falls in, and a
// CRLF pair or a multi-byte character across the edge of a piece is no difference.
TEST(WriteBack, ALargeDocumentIsComparedWithTheDiskToItsLastByte) {
    constexpr std::size_t PIECE = 65536;
    std::string text = "port a = 1\r\n";
    while (text.size() < 3 * PIECE + 100)
        text += "b" + std::to_string(text.size()) + " = 2   # \xC3\xA9t\xC3\xA9\r\n";
    // A CRLF pair across the first edge, a two-byte character across the second.
    text.replace(PIECE - 1, 2, "\r\n");
    text.replace(2 * PIECE - 1, 2, "\xC3\xA9");
    struct Case {
        const char* what;
        std::function<std::string(std::string)> disk;
        Kind kind;
    };
    const std::vector<Case> cases = {
        {"the same bytes", [](std::string t) { return t; }, Kind::Written},
        {"the last byte", [](std::string t) { t.back() = '\r'; return t; }, Kind::DiskChanged},
        {"the first byte of a piece", [&](std::string t) { t[2 * PIECE] ^= 1; return t; }, Kind::DiskChanged},
        {"the last byte of a piece", [&](std::string t) { t[PIECE - 1] = '\n'; return t; }, Kind::DiskChanged},
        {"a byte more", [](std::string t) { return t + "\n"; }, Kind::DiskChanged},
        {"a byte less", [](std::string t) { t.pop_back(); return t; }, Kind::DiskChanged},
        {"cut at a piece", [&](std::string t) { return t.substr(0, 2 * PIECE); }, Kind::DiskChanged},
        {"a byte-order mark", [](std::string t) { return "\xEF\xBB\xBF" + t; }, Kind::DiskChanged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Doc d(text);
        const std::string on_disk = c.disk(text);
        d.dir.write("plot.qrl", on_disk);
        auto out = rewrite_document(d.path, d.text, {{1, "5"}}, d.quiet());
        ASSERT_TRUE(out.ok()) << out.error();
        EXPECT_EQ(out->kind, c.kind);
        // Compared whole, not printed: the texts are large. A rewrite keeps carriage returns.
        const std::string written = "port a = 5" + text.substr(10);
        EXPECT_TRUE(read_file(d.path) == (c.kind == Kind::Written ? written : on_disk));
        EXPECT_FALSE(d.tmp_left());
    }
}

// A write the disk refuses at any step (the temporary file cannot be made in a read-only
// folder, the disk is full or too small a limit stops the write, the data cannot reach the
// disk, a read-only mount refuses the rename) leaves the document as it was and no
// temporary file behind, whoever the process is.
TEST(WriteBack, AWriteTheDiskRefusesLeavesTheDocumentAndNoTemporary) {
    struct Case {
        const char* name;
        int TestDisk::*fault;
        int error;
        const char* want;
    };
    const Case cases[] = {
        {"a read-only folder", &TestDisk::create_fails, EACCES, "Permission denied"},
        {"a full disk", &TestDisk::write_fails, ENOSPC, "No space left on device"},
        {"a file-size limit", &TestDisk::write_fails, EFBIG, "File too large"},
        {"a failing flush", &TestDisk::sync_fails, EIO, "Input/output error"},
        {"a read-only mount at the rename", &TestDisk::rename_fails, EROFS, "Read-only file system"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Doc d("port a = 1\n");
        TestDisk disk;
        disk.ahead = std::chrono::hours(1);
        disk.*c.fault = c.error;
        auto out = rewrite_document(d.path, d.text, {{1, "2"}}, SaveRule{{}, std::chrono::milliseconds(0), QUIET_FOR, &disk});
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error(), c.want);
        EXPECT_EQ(read_file(d.path), d.text);
        EXPECT_FALSE(d.tmp_left());
    }
}

// A document another program holds open for writing may be half saved, however long ago it
// last wrote: the write-back leaves it to that program. Where the system keeps no leases, so
// that no one can be seen holding it, a document changed less than the quiet period ago is
// left alone too; so is a save its writer closed just now, seen to be let go: it may be the first
// half of a save in two opens. Once it has stood still for the quiet period it is written.
TEST(WriteBack, ADocumentThatMayBeHalfSavedIsNotWrittenOver) {
    using namespace std::chrono_literals;
    const std::string half = "port a = 1\nb = ";
    for (auto ago : {0ms, 500ms, 900ms}) {
        SCOPED_TRACE(ago.count());
        Doc d(half);
        TestDisk disk;
        disk.no_leases = true;
        disk.ahead = ago;
        auto out = rewrite_document(d.path, half, {{1, "2"}}, SaveRule{{}, 0ms, QUIET_FOR, &disk});
        ASSERT_TRUE(out.ok()) << out.error();
        EXPECT_EQ(out->kind, Kind::Settling);
        EXPECT_EQ(read_file(d.path), half);
    }
    {
        Doc d(half);
        TestDisk disk;
        disk.no_leases = true;
        disk.ahead = QUIET_FOR + 10ms;
        auto out = rewrite_document(d.path, half, {{1, "2"}}, SaveRule{{}, 0ms, QUIET_FOR, &disk});
        ASSERT_TRUE(out.ok()) << out.error();
        EXPECT_EQ(out->kind, Kind::Written);
        EXPECT_GE(QUIET_FOR, 1s);
    }
    Doc d(half);
    TestDisk disk;
    {
        int writer = ::open(d.path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        disk.ahead = 1h;
        auto held = rewrite_document(d.path, half, {{1, "2"}}, SaveRule{{}, 0ms, QUIET_FOR, &disk});
        ::close(writer);
        ASSERT_TRUE(held.ok()) << held.error();
        if (held->kind == Kind::Written)
            GTEST_SKIP() << "the temporary folder keeps no leases";
        EXPECT_EQ(held->kind, Kind::Busy);
        EXPECT_EQ(read_file(d.path), half);
    }
    // Let go just now: not written into until it has stood still.
    disk.ahead = 0ms;
    auto just_closed = rewrite_document(d.path, half, {{1, "2"}}, SaveRule{{}, 0ms, QUIET_FOR, &disk});
    ASSERT_TRUE(just_closed.ok()) << just_closed.error();
    EXPECT_EQ(just_closed->kind, Kind::Settling);
    EXPECT_EQ(read_file(d.path), half);
    disk.ahead = QUIET_FOR + 10ms;
    auto out = rewrite_document(d.path, half, {{1, "2"}}, SaveRule{{}, 0ms, QUIET_FOR, &disk});
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->kind, Kind::Written);
}

// Where no one can be seen holding the document, a save is whole once quiet for the quiet
// period; a writer holding it open keeps it from being whole however quiet it is.
TEST(WriteBack, ATextIsWholeWhenQuietAndNoWriterHoldsIt) {
    using namespace std::chrono_literals;
    Doc d("port a = 1\n");
    TestDisk disk;
    disk.no_leases = true;
    SaveRule q{{}, 0ms, QUIET_FOR, &disk};
    EXPECT_GT(whole_at(d.path, q).in, QUIET_FOR - 100ms);
    disk.ahead = 400ms;
    EXPECT_GT(whole_at(d.path, q).in, 500ms);
    EXPECT_LT(whole_at(d.path, q).in, 700ms);
    disk.ahead = 2s;
    EXPECT_EQ(whole_at(d.path, q).in, 0ns);
    disk.no_leases = false;
    {
        int writer = ::open(d.path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        const auto in = whole_at(d.path, q).in;
        ::close(writer);
        if (in == 0ns)
            GTEST_SKIP() << "the temporary folder keeps no leases";
        EXPECT_GT(in, 0ns); // held open for writing
    }
    EXPECT_EQ(whole_at(d.path, q).in, 0ns);
    EXPECT_EQ(whole_at(d.dir.path("missing.qrl"), q).in, std::chrono::nanoseconds(QUIET_FOR));
}

// An editor that opened the document just before the write-back replaced it writes its save
// into the file replaced: that file is handed back open, and the save can be read from it.
TEST(WriteBack, TheReplacedFileIsHandedBackOpen) {
    using namespace std::chrono_literals;
    Doc d("port a = 1\nnote = 0\n");
    TestDisk disk;
    disk.ahead = 1h;
    disk.no_leases = true;
    int editor = -1;
    disk.after_rename = [&](int dirfd) {
        // After the exchange the temporary name holds the old file, as the editor's open
        // that began before it does.
        if (editor < 0)
            editor = ::openat(dirfd, testing::own_temp(dirfd, d.name).c_str(), O_WRONLY | O_CLOEXEC);
    };
    auto out = rewrite_document(d.path, d.text, {{1, "2"}}, SaveRule{{}, 0ms, QUIET_FOR, &disk});
    ASSERT_TRUE(out.ok()) << out.error();
    ASSERT_EQ(out->kind, Kind::Written);
    ASSERT_TRUE(out->replaced);
    ASSERT_GE(editor, 0);
    EXPECT_EQ(read_file(d.path), "port a = 2\nnote = 0\n");
    EXPECT_FALSE(out->replaced->changed());
    const std::string saved = "port a = 1\nnote = 1\n";
    ASSERT_EQ(::ftruncate(editor, 0), 0);
    ASSERT_EQ(::write(editor, saved.data(), saved.size()), ssize_t(saved.size()));
    EXPECT_TRUE(out->replaced->changed());
    EXPECT_EQ(out->replaced->read(), saved);
    EXPECT_EQ(out->replaced->text, d.text);
    // Read with the bound of every document read: a file grown past it is refused unread.
    const auto read_before = disk.bytes_read;
    ASSERT_EQ(::ftruncate(editor, file::DOCUMENT_AT_MOST + 1), 0);
    EXPECT_FALSE(out->replaced->read());
    EXPECT_EQ(disk.bytes_read, read_before);
    ::close(editor);
}

// Runs `script` under /bin/sh with the arguments ($0 first); answers the child's id.
pid_t shell(const std::string& script, std::vector<std::string> args) {
    std::vector<char*> argv{const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str())};
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    return pid;
}

int exit_status(pid_t pid) {
    int st = 0;
    if (::waitpid(pid, &st, 0) != pid)
        return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// A line through a FIFO: waits for the other side to write one, or writes one to it.
std::string fifo_line(const std::string& fifo) {
    std::ifstream in(fifo);
    std::string line;
    std::getline(in, line);
    return line;
}
void fifo_say(const std::string& fifo) { std::ofstream(fifo) << "go\n"; }

// An editor that saves in place writes the document in two pieces and pauses between them:
// while it holds the file open (the read lease sees it, however old the file's time), the
// write-back leaves the document to it, and its whole text is what stands at the end. One
// that closed the file after the first piece and opens it again for the second is no
// different: the closed piece is shown at once, but a text changed a moment ago is not
// written into, since the second piece is written at its own offset and would cut what the
// write-back put there.
TEST(WriteBack, ADocumentAnotherProgramIsWritingIsLeftToIt) {
    struct Case {
        const char* name;
        const char* script; // $0 document, $1 first piece, $2 second, $3 ready FIFO, $4 go FIFO
        // Whether the first piece is whole by the writer's own account: it closed the file.
        bool closed;
    };
    const Case cases[] = {
        {"holds it open, its time set back",
         R"({ printf %s "$1"; touch -d @1000000000 "$0"; echo ready > "$3"; read x < "$4"; printf %s "$2"; } > "$0")",
         false},
        {"closed it a moment ago and will append again",
         R"(printf %s "$1" > "$0"; echo ready > "$3"; read x < "$4"; printf %s "$2" >> "$0")", true},
    };
    const std::string first = "port a = 1\nb = 2\n", rest = "c = 3\nd = 4\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Doc d("port a = 0\nb = 0\nc = 0\nd = 0\n");
        std::string ready = d.dir.path("ready"), go = d.dir.path("go");
        ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
        ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
        pid_t editor = shell(c.script, {d.path, first, rest, ready, go});
        ASSERT_GT(editor, 0);
        ASSERT_EQ(fifo_line(ready), "ready");
        // The session has read the first piece, as its watcher told it to.
        ASSERT_EQ(read_file(d.path), first);
        auto out = rewrite_document(d.path, first, {{1, "9"}}, SaveRule{{}, std::chrono::milliseconds(0)});
        ASSERT_TRUE(out.ok()) << out.error();
        EXPECT_EQ(out->kind, c.closed ? Kind::Settling : Kind::Busy);
        fifo_say(go);
        EXPECT_EQ(exit_status(editor), 0);
        EXPECT_EQ(read_file(d.path), first + rest);
        EXPECT_FALSE(d.tmp_left());
    }
}

// A program that only reads the document stops no write-back, whatever lock it takes on the
// file it opened for reading (an exclusive flock, a read lock in the way of the writers'
// lock): the rewrite is written, into a plain or a hard-linked document. A program that holds
// the writers' lock, which needs the file open for writing, is a writer: the write-back waits
// for it and then answers Busy, the one answer that says another program is writing.
TEST(WriteBack, AReaderBlocksNoWriteBackAndOnlyAWriterIsBusy) {
    enum class Holds : std::uint8_t { Flock, ReadLock, WritersLock };
    for (bool linked : {false, true})
        for (Holds holds : {Holds::Flock, Holds::ReadLock, Holds::WritersLock}) {
            SCOPED_TRACE(std::string(linked ? "linked, " : "plain, ") +
                         (holds == Holds::Flock ? "flock" : holds == Holds::ReadLock ? "read lock" : "writers' lock"));
            Doc d("port a = 1\n");
            if (linked) {
                ASSERT_EQ(::link(d.path.c_str(), d.dir.path("other.qrl").c_str()), 0);
            }
            int other = ::open(d.path.c_str(), (holds == Holds::WritersLock ? O_RDWR : O_RDONLY) | O_CLOEXEC);
            ASSERT_GE(other, 0);
            struct flock fl {};
            fl.l_type = holds == Holds::ReadLock ? F_RDLCK : F_WRLCK;
            fl.l_whence = SEEK_SET;
            if (holds == Holds::Flock) {
                ASSERT_EQ(::flock(other, LOCK_EX), 0);
            } else {
                ASSERT_EQ(::fcntl(other, F_OFD_SETLK, &fl), 0);
            }
            auto out = rewrite_document(d.path, d.text, {{1, "2"}},
                                  SaveRule{{}, std::chrono::milliseconds(50), QUIET_FOR, &d.disk, {}});
            ::close(other);
            ASSERT_TRUE(out.ok()) << out.error();
            const bool writer = holds == Holds::WritersLock;
            EXPECT_EQ(out->kind, writer ? Kind::Busy : Kind::Written);
            EXPECT_EQ(read_file(d.path), writer ? "port a = 1\n" : "port a = 2\n");
            EXPECT_FALSE(d.tmp_left());
        }
}

// An editor's save that lands between the write-back's last look at the document and the
// replacement (the writer stopped there by the test) is swapped back: the user's text
// stands, the write-back reports the disk changed, and the written file is gone.
TEST(WriteBack, ASaveJustBeforeTheReplacementIsSwappedBack) {
    Doc d("# notes\nport speed = 1.5\n");
    // Saved a while ago: the writer does not wait for it to fall quiet.
    struct timespec long_ago[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, d.path.c_str(), long_ago, 0), 0);
    int to_child[2], from_child[2];
    ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
    std::vector<std::string> words{WRITEBACK_CHILD, d.path, "2", "1", "2.25", "2.25"};
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_words{"GLIMMER_WRITEBACK_PAUSE=1"};
    std::vector<char*> env{env_words[0].data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, WRITEBACK_CHILD, &fa, nullptr, argv.data(), env.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(to_child[0]);
    ::close(from_child[1]);
    char got[2] = {};
    ASSERT_EQ(::read(from_child[0], &got[0], 1), 1); // started
    ASSERT_EQ(::read(from_child[0], &got[1], 1), 1); // paused before the replacement
    EXPECT_EQ(std::string(got, 2), "wp");
    const std::string saved = "# notes, saved by the user\nport speed = 1.5\n";
    d.dir.write(".plot.qrl.swp", saved);
    ASSERT_EQ(::rename(d.dir.path(".plot.qrl.swp").c_str(), d.path.c_str()), 0);
    ASSERT_EQ(::write(to_child[1], "g", 1), 1);
    ::close(to_child[1]);
    EXPECT_EQ(exit_status(pid), 3); // the writer saw the disk changed
    ::close(from_child[0]);
    EXPECT_EQ(read_file(d.path), saved);
    EXPECT_FALSE(d.tmp_left());
}

// A document the user may not write is never replaced, whatever the folder allows and
// whoever the process is: the mode bits are read, not overridden.
TEST(WriteBack, AReadOnlyDocumentIsNeverReplaced) {
    for (mode_t mode : {0444, 0400, 0555}) {
        Doc d("port a = 1\n");
        ASSERT_EQ(::chmod(d.path.c_str(), mode), 0);
        auto out = rewrite_document(d.path, d.text, {{1, "2"}});
        ASSERT_FALSE(out.ok()) << mode;
        EXPECT_EQ(out.error(), READ_ONLY_MSG);
        EXPECT_EQ(read_file(d.path), d.text);
        EXPECT_FALSE(d.tmp_left());
        struct stat st {};
        ASSERT_EQ(::stat(d.path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
    }
}

TEST(WriteBack, WordedFailuresAndNames) {
    EXPECT_EQ(rewrite_document("plot.qrl", "port a = 1\n", {{1, "2"}}).error(), "document has no parent directory");
    EXPECT_EQ(rewrite_document("/nonexistent-dir/plot.qrl", "port a = 1\n", {{2, "2"}}).error(),
              "declaration line out of range");
    Scratch dir;
    std::filesystem::create_directory(dir.path("sub.qrl"));
    EXPECT_EQ(replace_document(dir.path("sub.qrl"), "a", "b").error(), "Is a directory");
}

// ---- temporary files ----

TEST(TemporaryFiles, NamesFitAndTellTheirWriters) {
    EXPECT_EQ(temp_name("plot.qrl", 42, 0xab), ".plot.qrl.42-000000ab.glimmerview-tmp");
    // A name that is not UTF-8 keeps its own bytes: two such documents never share a name.
    EXPECT_NE(temp_name("x\xff.qrl", 7, 1), temp_name("y\xfe.qrl", 7, 1));
    // Long names that share all the bytes a temporary name has room for: each file belongs to
    // its own document by the whole name.
    const std::string long_a = std::string(240, 'n') + "a", long_b = std::string(240, 'n') + "b";
    for (std::size_t max : {255u, 143u}) {
        std::string t = temp_name(long_a, 4194304, 0xffffffff, max);
        EXPECT_LE(t.size(), max);
        auto owner = temp_owner(t, long_a, max);
        ASSERT_TRUE(owner);
        EXPECT_EQ(owner->pid, 4194304);
        EXPECT_FALSE(temp_owner(t, long_b, max)) << max;
    }
    for (const char* other :
         {".plot.qrl.glimmerview-tmp", ".plot.qrl.x2-000000ab.glimmerview-tmp",
          ".plot.qrl.42-0000zzab.glimmerview-tmp", ".plot.qrl2.42-000000ab.glimmerview-tmp",
          ".other.qrl.42-000000ab.glimmerview-tmp", "plot.qrl", ".plot.qrl.42-000000ab.swp"})
        EXPECT_FALSE(temp_owner(other, "plot.qrl")) << other;
}

// The temporary name fits however long the document's name is.
TEST(WriteBack, ADocumentOfTheLongestNameIsWritten) {
    Doc d("port a = 1\n", std::string(250, 'n') + ".q");
    ASSERT_EQ(read_file(d.path), d.text);
    auto out = rewrite_document(d.path, d.text, {{1, "2"}}, d.quiet());
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->kind, Kind::Written);
    EXPECT_EQ(read_file(d.path), "port a = 2\n");
    EXPECT_FALSE(d.tmp_left());
}

// Two writers at once, the second writing while the first has just put its file in place
// (as two windows ended together by a logout): on one document the second finds it is the
// first's turn and writes nothing over the first's text; on two documents of names that are not
// UTF-8 each gets its own text. Neither fails, and no file is left behind.
TEST(WriteBack, TwoWritersAtOnceNeverMeet) {
    struct Case {
        const char* name;
        std::string second;
    };
    for (const Case& c : {Case{"one document", "x\xff.qrl"}, Case{"two documents", "y\xfe.qrl"}}) {
        SCOPED_TRACE(c.name);
        Doc a("port speed = 1\nport gain = 1\n", "x\xff.qrl");
        const std::string b_path = a.dir.path(c.second);
        if (c.second != a.name)
            a.dir.write(c.second, "port speed = 1\nport gain = 1\n");
        TestDisk b_disk;
        b_disk.ahead = std::chrono::hours(1);
        std::optional<Result<WriteOutcome, Msg>> b_out;
        a.disk.after_rename = [&](int) {
            if (!b_out)
                b_out = rewrite_document(b_path, "port speed = 1\nport gain = 1\n", {{2, "3"}},
                                   SaveRule{{}, std::chrono::milliseconds(0), QUIET_FOR, &b_disk});
        };
        auto out = rewrite_document(a.path, a.text, {{1, "2"}}, a.quiet());
        ASSERT_TRUE(out.ok()) << out.error();
        EXPECT_EQ(out->kind, Kind::Written);
        ASSERT_TRUE(b_out);
        ASSERT_TRUE(b_out->ok()) << b_out->error();
        if (c.second == a.name) {
            EXPECT_EQ((*b_out)->kind, Kind::Busy);
            EXPECT_EQ(read_file(a.path), "port speed = 2\nport gain = 1\n");
        } else {
            EXPECT_EQ((*b_out)->kind, Kind::Written);
            EXPECT_EQ(read_file(a.path), "port speed = 2\nport gain = 1\n");
            EXPECT_EQ(read_file(b_path), "port speed = 1\nport gain = 3\n");
            EXPECT_TRUE(testing::temps_of(a.dir.dir(), c.second).empty());
        }
        EXPECT_FALSE(a.tmp_left());
    }
}

// A process id that no process holds: a child's, once it is reaped.
long gone_pid() {
    pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// What writers killed mid-write left is acted on only by their records in the user's state
// folder, and only once their process is gone: the swap's own new file (its bytes the new text
// or a start of it) is removed; the file the write-back read, left at the new file's name,
// is removed when unmodified and named as an edit otherwise, as is anything else at a
// recorded name; every file no record names stays, counted. A running writer's record is left
// to it.
TEST(TemporaryFiles, ALaterWindowActsOnlyOnWhatItsRecordsName) {
    const std::string doc_text = "port a = 2\n", before = "port a = 1\n", edit = "port a = 1\nnote = 7\n";
    const long dead = gone_pid(), live = ::getppid();
    enum class Then : std::uint8_t { Removed, Stays, Edit };
    enum class At : std::uint8_t { NewText, StartOfNew, ReadFile, ReadFileChanged, Other };
    struct Case {
        const char* what;
        long pid;
        At at;
        Then then;
        bool recorded = true;
        // Another machine's, by a home folder both share.
        const char* machine = nullptr;
    };
    const Case cases[] = {
        {"the swap's new file, never put in place", dead, At::NewText, Then::Removed},
        {"a start of it, killed mid-write", dead, At::StartOfNew, Then::Removed},
        {"the file the write-back read, unmodified", dead, At::ReadFile, Then::Removed},
        {"the file it read, saved into since", dead, At::ReadFileChanged, Then::Edit},
        {"another file at the recorded name (an editor's save swapped back)", dead, At::Other, Then::Edit},
        {"a running writer's new file", live, At::NewText, Then::Stays},
        {"a new text no record names", dead, At::NewText, Then::Stays, false},
        {"another machine's, its id free here", dead, At::NewText, Then::Stays, true, "elsewhere"},
    };
    Doc d(doc_text);
    auto folder = session::record::Folder::open(system_disk());
    ASSERT_TRUE(folder.ok()) << folder.error();
    std::vector<std::string> paths;
    std::uint32_t unique = 0;
    int others = 0;
    for (const Case& c : cases) {
        const std::string name = temp_name("plot.qrl", c.pid, ++unique);
        const std::string path = d.dir.path(name);
        session::record::Record r;
        r.pid = c.pid;
        r.stamp = c.machine ? std::string(c.machine) + "\nits boot\n1" : testing::stamp_of_process(c.pid);
        r.document = d.path;
        r.temp = name;
        r.new_text = "port a = 3\n";
        struct stat st {};
        switch (c.at) {
        case At::NewText:
            d.dir.write(name, r.new_text);
            break;
        case At::StartOfNew:
            d.dir.write(name, r.new_text.substr(0, 4));
            break;
        case At::ReadFile:
        case At::ReadFileChanged:
            d.dir.write(name, before);
            break;
        case At::Other:
            d.dir.write(name, "precious\n");
            break;
        }
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        r.read = file::stamp_of(st);
        if (c.at == At::NewText || c.at == At::StartOfNew || c.at == At::Other)
            r.read.ino += 1000000; // the document the write-back read is another file
        if (c.at == At::ReadFileChanged)
            d.dir.write(name, edit);
        if (c.recorded) {
            ASSERT_TRUE(session::record::write(*folder, r, unique).ok());
        }
        others += !c.recorded;
        paths.push_back(path);
    }
    Leftovers out = clear_leftovers(d.path);
    int removed = 0;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const bool named = std::count(out.edits.begin(), out.edits.end(), paths[i]) > 0;
        EXPECT_EQ(std::filesystem::exists(paths[i]), c.then != Then::Removed);
        EXPECT_EQ(named, c.then == Then::Edit);
        removed += c.then == Then::Removed;
    }
    EXPECT_EQ(out.removed, removed);
    EXPECT_EQ(out.others, others);
    EXPECT_EQ(out.elsewhere, std::vector<std::string>{"elsewhere"}) << "named, never judged";
    EXPECT_EQ(read_file(d.path), d.text);
    EXPECT_EQ(read_file(d.dir.path(temp_name("plot.qrl", dead, 5))), "precious\n") << "named only";
    // Acted on once: the records of gone writers go with what they named.
    Leftovers again = clear_leftovers(d.path);
    EXPECT_EQ(again.removed, 0);
    EXPECT_TRUE(again.edits.empty());
}

// A disk on which the file at `path` shows the inode `ino`, as a file the system gave a freed
// inode again shows it (a test cannot make the system reuse one).
class ReusedInode : public testing::StepDisk {
public:
    ReusedInode(std::string path, ino_t ino) : StepDisk(FIRST_PID + 1), path_(std::move(path)), ino_(ino) {}
    int stat(int fd, struct stat& st) override { return mapped(StepDisk::stat(fd, st), st); }
    int stat_at(int dirfd, const char* name, struct stat& st) override {
        return mapped(StepDisk::stat_at(dirfd, name, st), st);
    }

private:
    int mapped(int r, struct stat& st) const {
        struct stat real {};
        if (r == 0 && ino_ != 0 && ::stat(path_.c_str(), &real) == 0 && real.st_ino == st.st_ino && real.st_dev == st.st_dev)
            st.st_ino = ino_;
        return r;
    }
    std::string path_;
    ino_t ino_;
};

// The names of the records in the user's state folder.
std::vector<std::string> records_on_file() {
    std::vector<std::string> out;
    auto folder = session::record::Folder::open(system_disk());
    if (!folder.ok())
        return out;
    for (const auto& e : std::filesystem::directory_iterator(folder->path()))
        if (e.path().filename().string().ends_with(".record"))
            out.push_back(e.path().filename().string());
    return out;
}

// A write into a hard-linked document killed after its record is made and before the document
// changes (its old text `port speed = 1.0`, its new text `2.5`), then whatever came to the
// document's path, then a next window. The window never writes the document: nothing proves
// that what it holds is what the killed write left and that nobody wrote since (the user's own
// in-place edit to `2.0` reads as a start of the new text over the old). A document standing
// as it was read was never touched, and one holding the whole new text was written: their
// record simply goes. Anything else keeps the new text as the document's one kept text, said
// once. A file at another path that got the inode is not the recorded document; a file at the
// recorded path that is another file sets the record aside, quietly.
TEST(TemporaryFiles, AWriteIntoTheDocumentCutShortIsNeverFinishedOnAGuess) {
    using namespace std::chrono_literals;
    const std::string old_text = "port speed = 1.0\nb = 2   # a comment\n";
    const std::string new_text = "port speed = 2.5\nb = 2   # a comment\n";
    const std::string edited = "port speed = 2.0\nb = 2   # a comment\n";
    enum class Then : std::uint8_t { Dropped, Kept, SetAside };
    enum class Came : std::uint8_t {
        Nothing,
        UsersEdit,      // the user's editor writes the file in place a moment after the kill
        Finished,       // the whole new text (the write was over, the record not yet gone)
        Restored,       // both names gone, an older version checked out at the path gets the inode
        StartOfNew,     // both names gone, a new file with a start of the new text gets the inode
        OtherFile,      // an editor saved a new file at the path (another inode)
        ElsewhereInode, // both names gone, a file at another path gets the inode: opened there
    };
    struct Case {
        const char* what;
        Came came;
        Then then;
    };
    const Case cases[] = {
        {"nothing since", Came::Nothing, Then::Dropped},
        {"the user's in-place edit a moment after the kill", Came::UsersEdit, Then::Kept},
        {"the whole new text", Came::Finished, Then::Dropped},
        {"a restored file reusing the inode", Came::Restored, Then::Kept},
        {"a new file holding a start of the new text reusing the inode", Came::StartOfNew, Then::Kept},
        {"another file at the path", Came::OtherFile, Then::SetAside},
        {"a file at another path reusing the inode", Came::ElsewhereInode, Then::Dropped},
    };
    auto folder = session::record::Folder::open(system_disk());
    ASSERT_TRUE(folder.ok()) << folder.error();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Doc d(old_text);
        const std::string link = d.dir.path("other.qrl");
        ASSERT_EQ(::link(d.path.c_str(), link.c_str()), 0);
        struct stat read_at {};
        ASSERT_EQ(::stat(d.path.c_str(), &read_at), 0);
        // The writer is killed at its first call once its record stands.
        const std::size_t had = records_on_file().size();
        testing::StepDisk writer;
        writer.before = [&](int call) {
            if (writer.stop_at == 0 && records_on_file().size() > had)
                writer.stop_at = call;
        };
        (void)replace_document(d.path, old_text, new_text, SaveRule{{}, 0ms, 0ms, &writer});
        ASSERT_GT(writer.stop_at, 0) << "the write-back made its record";
        ASSERT_EQ(read_file(d.path), old_text) << "killed before the document changed";

        std::string opened_at = d.path, expected = old_text;
        const auto replace_file = [&](const std::string& path, const std::string& text) {
            ::unlink(d.path.c_str());
            ::unlink(link.c_str());
            d.dir.write(std::filesystem::path(path).filename().string(), text);
            expected = text;
        };
        switch (c.came) {
        case Came::Nothing:
            break;
        case Came::UsersEdit: {
            std::ofstream(d.path, std::ios::in | std::ios::out | std::ios::binary) << edited;
            expected = edited;
            break;
        }
        case Came::Finished:
            std::ofstream(d.path, std::ios::in | std::ios::out | std::ios::binary) << new_text;
            expected = new_text;
            break;
        case Came::Restored:
            replace_file(d.path, edited);
            break;
        case Came::StartOfNew:
            replace_file(d.path, new_text.substr(0, 14));
            break;
        case Came::OtherFile:
            // Saved by rename while the other name still holds the old file: another inode.
            ASSERT_EQ(::rename(d.dir.write("plot.qrl~", edited).c_str(), d.path.c_str()), 0);
            expected = edited;
            break;
        case Came::ElsewhereInode:
            opened_at = d.dir.path("unrelated.qrl");
            replace_file(opened_at, "an unrelated file\n");
            break;
        }
        const bool reused = c.came == Came::Restored || c.came == Came::StartOfNew || c.came == Came::ElsewhereInode;
        ReusedInode next(opened_at, reused ? read_at.st_ino : 0);
        Leftovers out = clear_leftovers(opened_at, next);
        EXPECT_EQ(read_file(opened_at), expected) << "the document is never written by a later window";
        const std::string kept = session::record::kept_path(*folder, d.path);
        EXPECT_EQ(out.kept.size(), c.then == Then::Kept ? 1u : 0u);
        EXPECT_EQ(out.set_aside, c.then == Then::SetAside ? 1 : 0);
        if (!out.kept.empty()) {
            EXPECT_EQ(out.kept[0], kept);
            EXPECT_EQ(read_file(kept), new_text);
        } else {
            EXPECT_FALSE(std::filesystem::exists(kept));
        }
        EXPECT_TRUE(out.edits.empty());
        // The record has gone with what it proved; the kept text is named again until the
        // document holds it, and then goes.
        Leftovers again = clear_leftovers(d.path, next);
        EXPECT_EQ(again.kept, out.kept);
        EXPECT_EQ(again.set_aside, 0);
        if (c.then == Then::Kept) {
            ASSERT_TRUE(std::filesystem::exists(d.path));
            d.dir.write(d.name, new_text);
            EXPECT_TRUE(clear_leftovers(d.path, next).kept.empty());
            EXPECT_FALSE(std::filesystem::exists(kept));
        }
        if (c.came == Came::ElsewhereInode) {
            // The recorded path holds nothing: its record waits for a window there, which
            // finds another file and sets it aside.
            // The system may give the new file the freed inode again; this one shows another.
            EXPECT_EQ(records_on_file().size(), had + 1);
            d.dir.write(d.name, "a new document\n");
            ReusedInode another(d.path, read_at.st_ino + 1);
            EXPECT_EQ(clear_leftovers(d.path, another).set_aside, 1);
        }
        std::filesystem::remove(kept);
        EXPECT_EQ(records_on_file().size(), had);
    }
}

// Write-backs into many documents, by swap and in place, leave nothing per document in the
// state folder: no record, no turn, no note of their own (the notes of the last writes are one
// file), nothing half made.
TEST(WriteBack, TheStateFolderKeepsNothingPerDocument) {
    auto folder = session::record::Folder::open(system_disk());
    ASSERT_TRUE(folder.ok()) << folder.error();
    const auto names = [&] {
        std::set<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(folder->path()))
            out.insert(e.path().filename().string());
        return out;
    };
    const std::set<std::string> before = names();
    for (int i = 0; i < 12; ++i) {
        Doc d("port a = 1\n");
        if (i % 2) {
            ASSERT_EQ(::link(d.path.c_str(), d.dir.path("other.qrl").c_str()), 0);
        }
        auto out = rewrite_document(d.path, d.text, {{1, "2"}}, d.quiet());
        ASSERT_TRUE(out.ok() && out->kind == Kind::Written);
        out = rewrite_document(d.path, out->text, {{1, "3"}}, d.quiet());
        ASSERT_TRUE(out.ok() && out->kind == Kind::Written);
    }
    for (const std::string& name : names())
        EXPECT_TRUE(before.contains(name) || name == "wrote") << name;
}

// A document's stale records are read by their headers, at most RECORDS_AT_ONCE by one window:
// however many a crashing machine left, a window opens at once, and the next takes the rest.
TEST(TemporaryFiles, AWindowReadsABoundedNumberOfADocumentsRecords) {
    Doc d("port a = 1\n");
    auto folder = session::record::Folder::open(system_disk());
    ASSERT_TRUE(folder.ok()) << folder.error();
    const std::size_t had = records_on_file().size();
    const long dead = gone_pid();
    const std::size_t left = RECORDS_AT_ONCE + 6;
    for (std::uint32_t i = 0; i < left; ++i) {
        session::record::Record r;
        r.pid = dead;
        r.stamp = testing::stamp_of_process(dead);
        r.document = d.path;
        r.temp = temp_name(d.name, dead, i); // never made: the swap was killed before it
        r.new_text = std::string(1000, 'x');
        ASSERT_TRUE(session::record::write(*folder, r, i).ok());
    }
    ASSERT_EQ(records_on_file().size(), had + left);
    Leftovers out = clear_leftovers(d.path);
    EXPECT_EQ(records_on_file().size(), had + left - RECORDS_AT_ONCE);
    out = clear_leftovers(d.path);
    EXPECT_EQ(records_on_file().size(), had);
    EXPECT_EQ(read_file(d.path), d.text);
}

// A window opened on a hard-linked document by its other name finds a write into it cut short
// by the file it reaches, while the recorded name still reaches that file too.
TEST(TemporaryFiles, AWriteCutShortIsFoundThroughTheDocumentsOtherName) {
    using namespace std::chrono_literals;
    const std::string old_text = "port a = 1.25\nb = 2\n", new_text = "port a = 3\nb = 2\n";
    Doc d(old_text);
    const std::string other = d.dir.path("other.qrl");
    ASSERT_EQ(::link(d.path.c_str(), other.c_str()), 0);
    const std::size_t had = records_on_file().size();
    testing::StepDisk writer;
    writer.before = [&](int call) {
        if (writer.stop_at == 0 && records_on_file().size() > had)
            writer.stop_at = call;
    };
    (void)replace_document(d.path, old_text, new_text, SaveRule{{}, 0ms, 0ms, &writer});
    std::ofstream(other, std::ios::in | std::ios::out | std::ios::binary) << "port a = 9";
    testing::StepDisk next(testing::StepDisk::FIRST_PID + 1);
    Leftovers out = clear_leftovers(other, next);
    ASSERT_EQ(out.kept.size(), 1u);
    EXPECT_EQ(read_file(out.kept[0]), new_text);
    EXPECT_EQ(read_file(d.path), "port a = 9.25\nb = 2\n");
    std::filesystem::remove(out.kept[0]);
}

// A group mate who may write the folder but not the document can rename anything into a name
// that reads like a write-back's copy, with the digests its name claims and the owner, mode and
// single link of the user's own file (the user's backup, or an empty file): no record names it,
// so it is never read, never taken for a copy, never used to cut the document. Nor is any
// other file no record names, however many: one line tells of them.
TEST(TemporaryFiles, AFileNoRecordNamesIsNeverActedOnWhateverItsNameSays) {
    const std::string text = "port a = 1\nb = 2\n# the user's long document\n";
    for (const std::string planted : {std::string(), text.substr(0, 10)}) {
        SCOPED_TRACE(planted.size());
        Doc d(text);
        ASSERT_EQ(::link(d.path.c_str(), d.dir.path("other.qrl").c_str()), 0);
        const std::string copy = d.dir.write(temp_name("plot.qrl", gone_pid(), 3), planted);
        ::chmod(copy.c_str(), 0644);
        ::chmod(d.path.c_str(), 0644);
        Leftovers out = clear_leftovers(d.path, d.disk);
        EXPECT_EQ(read_file(d.path), text);
        EXPECT_EQ(read_file(copy), planted);
        EXPECT_TRUE(out.kept.empty() && out.set_aside == 0);
        EXPECT_EQ(out.others, 1);
    }
}

// The same planted copy, owned by another user for real where this test may give a file away
// (it runs privileged): the system's own disk finds it not the user's, and the document keeps
// its text.
TEST(TemporaryFiles, AnotherUsersCopyNeverCutsTheDocument) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only a privileged process may give a file to another user";
    const std::string text = "port a = 1.25\nb = 2   # a comment that is long enough\n";
    Doc d(text);
    ASSERT_EQ(::link(d.path.c_str(), d.dir.path("other.qrl").c_str()), 0);
    const std::string head = text.substr(0, 10);
    const std::string copy = d.dir.write(temp_name("plot.qrl", gone_pid(), 3), head);
    struct stat doc_st {};
    ASSERT_EQ(::stat(d.path.c_str(), &doc_st), 0);
    ASSERT_EQ(::chmod(copy.c_str(), doc_st.st_mode & 07777), 0);
    ASSERT_EQ(::chown(copy.c_str(), 65534, 65534), 0);
    Leftovers out = clear_leftovers(d.path);
    EXPECT_EQ(out.others, 1);
    EXPECT_TRUE(out.kept.empty());
    EXPECT_EQ(read_file(d.path), text);
    EXPECT_TRUE(std::filesystem::exists(copy));
}

// ---- what the file carries ----

// An access control list as the system stores it: a version, then (tag, permissions, id)
// entries.
std::string acl_bytes(const std::vector<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t>>& entries) {
    std::string out;
    auto put32 = [&](std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    auto put16 = [&](std::uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
    put32(2);
    for (auto [tag, perm, id] : entries) {
        put16(tag);
        put16(perm);
        put32(id);
    }
    return out;
}

std::optional<std::string> attribute(const std::string& path, const char* name) {
    char buf[256];
    ssize_t n = ::getxattr(path.c_str(), name, buf, sizeof buf);
    if (n < 0)
        return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
}

// A rewrite keeps the document's extended attributes and its access control list (the
// sharing rights given to another user); an attribute that cannot be kept fails the write
// and leaves the document as it was.
TEST(WriteBack, ExtendedAttributesAndAccessListsAreKept) {
    Doc d("port a = 1\n");
    if (::setxattr(d.path.c_str(), "user.origin", "lab 3", 5, 0) != 0)
        GTEST_SKIP() << "the file system keeps no extended attributes";
    constexpr std::uint32_t NONE = 0xffffffff;
    // user::rw-, user:65534:rw-, group::r--, mask::rw-, other::---
    const std::string acl =
        acl_bytes({{0x01, 6, NONE}, {0x02, 6, 65534}, {0x04, 4, NONE}, {0x10, 6, NONE}, {0x20, 0, NONE}});
    const bool acls = ::setxattr(d.path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
    struct stat before {};
    ASSERT_EQ(::stat(d.path.c_str(), &before), 0);
    auto out = rewrite_document(d.path, d.text, {{1, "2"}}, d.quiet());
    ASSERT_TRUE(out.ok()) << out.error();
    ASSERT_EQ(out->kind, Kind::Written);
    EXPECT_EQ(attribute(d.path, "user.origin"), "lab 3");
    if (acls) {
        EXPECT_EQ(attribute(d.path, "system.posix_acl_access"), acl);
    }
    struct stat after {};
    ASSERT_EQ(::stat(d.path.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);

    d.disk.attribute_fails = ENOSPC;
    auto refused = rewrite_document(d.path, out->text, {{1, "3"}}, d.quiet());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().substr(0, 26), "the document's attribute u");
    EXPECT_EQ(read_file(d.path), "port a = 2\n");
    EXPECT_FALSE(d.tmp_left());
}

// The new file carries exactly what the old one did: a folder whose default access list
// names another user gives every new file in it that user's rights, which a document that
// had no access list must not gain by a write-back; its permission bits stay its own. An
// attribute the user may not set (a `trusted.*` one needs a privilege) is dropped, and the
// outcome names it for the log.
TEST(WriteBack, TheNewFileCarriesNothingTheOldOneLacked) {
    constexpr std::uint32_t NONE = 0xffffffff;
    // user::rwx, user:65534:rwx, group::r-x, mask::rwx, other::---
    const std::string folder_acl =
        acl_bytes({{0x01, 7, NONE}, {0x02, 7, 65534}, {0x04, 5, NONE}, {0x10, 7, NONE}, {0x20, 0, NONE}});
    for (bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "written in place" : "replaced");
        Doc d("port a = 1\n");
        if (linked) {
            ASSERT_EQ(::link(d.path.c_str(), d.dir.path("other.qrl").c_str()), 0);
        }
        ASSERT_EQ(::chmod(d.path.c_str(), 0640), 0);
        if (::setxattr(d.dir.dir().c_str(), "system.posix_acl_default", folder_acl.data(), folder_acl.size(), 0) != 0)
            GTEST_SKIP() << "the file system keeps no access lists";
        auto out = rewrite_document(d.path, d.text, {{1, "2"}}, d.quiet());
        ASSERT_TRUE(out.ok()) << out.error();
        ASSERT_EQ(out->kind, Kind::Written);
        EXPECT_EQ(attribute(d.path, "system.posix_acl_access"), std::nullopt);
        struct stat st {};
        ASSERT_EQ(::stat(d.path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_FALSE(d.tmp_left());

        if (::setxattr(d.path.c_str(), "trusted.glimmer-test", "t", 1, 0) != 0)
            continue; // only a privileged process sets one
        d.disk.attribute_refused = "trusted.";
        auto dropped = rewrite_document(d.path, out->text, {{1, "3"}}, d.quiet());
        ASSERT_TRUE(dropped.ok()) << dropped.error();
        ASSERT_EQ(dropped->kind, Kind::Written);
        EXPECT_EQ(read_file(d.path), "port a = 3\n");
        // Written in place, the document stays the file it was, with all it carries.
        const std::vector<std::pair<std::string, std::string>> want =
            linked ? std::vector<std::pair<std::string, std::string>>{}
                   : std::vector<std::pair<std::string, std::string>>{{"trusted.glimmer-test", "Operation not permitted"}};
        EXPECT_EQ(dropped->dropped, want);
    }
}

// A document with a second name (a hard link) stays one file: both names read the new text.
// A write into it that fails puts the old text back; when that fails too, the copy of the
// new text stays beside it, named in the failure.
TEST(WriteBack, AHardLinkedDocumentKeepsItsLinks) {
    Doc d("port a = 1\nb = 2\n");
    const std::string other = d.dir.path("shared.qrl");
    ASSERT_EQ(::link(d.path.c_str(), other.c_str()), 0);
    struct stat before {};
    ASSERT_EQ(::stat(d.path.c_str(), &before), 0);
    auto out = rewrite_document(d.path, d.text, {{1, "22"}}, d.quiet());
    ASSERT_TRUE(out.ok()) << out.error();
    ASSERT_EQ(out->kind, Kind::Written);
    EXPECT_EQ(read_file(d.path), "port a = 22\nb = 2\n");
    EXPECT_EQ(read_file(other), "port a = 22\nb = 2\n");
    struct stat after {};
    ASSERT_EQ(::stat(d.path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_FALSE(d.tmp_left());
    // Shorter again: the tail of the longer text is cut.
    out = rewrite_document(d.path, out->text, {{1, "3"}}, d.quiet());
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(read_file(other), "port a = 3\nb = 2\n");

    // The record is write 1, the document's own write 2, putting the old text back 3.
    d.disk.write_fault = [](int n) { return n == 2 ? ENOSPC : 0; };
    d.disk.writes = 0;
    auto failed = rewrite_document(d.path, out->text, {{1, "4"}}, d.quiet());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "No space left on device");
    EXPECT_EQ(read_file(other), "port a = 3\nb = 2\n");
    EXPECT_FALSE(d.tmp_left());

    // Neither written nor put back: the new text is kept in the state folder and named, and
    // nothing is left beside the document.
    d.disk.write_fault = [](int n) { return n == 2 || n == 3 ? EIO : 0; };
    d.disk.writes = 0;
    failed = rewrite_document(d.path, out->text, {{1, "5"}}, d.quiet());
    ASSERT_FALSE(failed.ok());
    const std::string said = "Input/output error — the document may be damaged: its old text could not be put back; "
                             "the whole new text is in ";
    ASSERT_TRUE(failed.error().starts_with(said)) << failed.error();
    EXPECT_EQ(read_file(failed.error().substr(said.size())), "port a = 5\nb = 2\n");
    EXPECT_TRUE(testing::temps_of(d.dir.dir(), d.name).empty());
}

// A program that only reads a hard-linked document and keeps it open (a viewer) leaves no
// lease to shut other openers out: the write goes on without one, never waits for the viewer.
TEST(WriteBack, AHardLinkedDocumentAViewerHoldsOpenIsWritten) {
    Doc d("port a = 1\n");
    ASSERT_EQ(::link(d.path.c_str(), d.dir.path("other.qrl").c_str()), 0);
    int viewer = ::open(d.dir.path("other.qrl").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(viewer, 0);
    auto out = rewrite_document(d.path, d.text, {{1, "2"}}, d.quiet());
    ::close(viewer);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->kind, Kind::Written);
    EXPECT_EQ(read_file(d.dir.path("other.qrl")), "port a = 2\n");
    EXPECT_FALSE(d.tmp_left());
}

// A program that only reads the document may hold a read lease on it (a viewer that wants to
// hear of changes): that is a reader, never said to be writing. A swap goes on past it; an
// in-place write, which would have to break the lease, waits at most its patience and says
// whose lease holds it up.
TEST(WriteBack, AReadersLeaseIsAReadersAndHoldsUpNoSwap) {
    settle::ignore_lease_breaks();
    for (bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "hard-linked" : "one name");
        Doc d("port a = 1\n");
        if (linked) {
            ASSERT_EQ(::link(d.path.c_str(), d.dir.path("other.qrl").c_str()), 0);
        }
        int reader = ::open(d.path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        if (::fcntl(reader, F_SETLEASE, F_RDLCK) != 0) {
            ::close(reader);
            GTEST_SKIP() << "the temporary folder keeps no leases";
        }
        auto out = rewrite_document(d.path, d.text, {{1, "2"}}, d.quiet());
        ::close(reader);
        ASSERT_TRUE(out.ok()) << out.error();
        if (linked) {
            EXPECT_EQ(out->kind, Kind::Reading);
            EXPECT_EQ(read_file(d.path), d.text);
        } else {
            EXPECT_EQ(out->kind, Kind::Written);
            EXPECT_EQ(read_file(d.path), "port a = 2\n");
        }
        EXPECT_FALSE(d.tmp_left());
    }
}

// A text another of the user's windows wrote a moment ago is a whole write, never half a save:
// the next window writes over it at once rather than waiting out the quiet period after each
// other window's write. An editor's save a moment ago still waits.
TEST(WriteBack, AnotherWindowsWriteStandsStillAtOnce) {
    for (bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "hard-linked" : "one name");
        Doc d("port speed = 1\nport gain = 1\n");
        if (linked) {
            ASSERT_EQ(::link(d.path.c_str(), d.dir.path("other.qrl").c_str()), 0);
        }
        auto a = rewrite_document(d.path, d.text, {{1, "2"}}, d.quiet());
        ASSERT_TRUE(a.ok() && a->kind == Kind::Written);
        TestDisk now; // the disk's own clock: the text was written just now
        auto b = rewrite_document(d.path, a->text, {{2, "3"}}, SaveRule{{}, 0ms, QUIET_FOR, &now});
        ASSERT_TRUE(b.ok()) << b.error();
        EXPECT_EQ(b->kind, Kind::Written);
        EXPECT_EQ(read_file(d.path), "port speed = 2\nport gain = 3\n");
        const std::string edited = "port speed = 2\nport gain = 3\n# an editor's line\n";
        d.dir.write(d.name, edited);
        auto c = rewrite_document(d.path, edited, {{1, "4"}}, SaveRule{{}, 0ms, QUIET_FOR, &now});
        ASSERT_TRUE(c.ok()) << c.error();
        EXPECT_EQ(c->kind, Kind::Settling);
        EXPECT_EQ(read_file(d.path), edited);
    }
}

// Two windows ended together (a logout) each write their pending value into a hard-linked
// document, each holding a read lease while it reads: they take turns through the user's
// state folder, so one writes and the other finds the text changed (its close then reads it
// again and writes over it), rather than each waiting on the other's lease until both give up.
// Each window's disk holds it at its lease until the other has reached its own, or is seen
// waiting for its turn.
TEST(WriteBack, TwoWindowsEndedTogetherTakeTurns) {
    struct Meeting {
        std::mutex m;
        std::condition_variable cv;
        int at_lease = 0;
        int waiting = 0;
    };
    class MeetingDisk : public TestDisk {
    public:
        explicit MeetingDisk(Meeting& meet) : meet_(meet) { ahead = std::chrono::hours(1); }
        int lease(int fd, bool take) override {
            if (take && !met_) {
                met_ = true;
                std::unique_lock lock(meet_.m);
                ++meet_.at_lease;
                meet_.cv.notify_all();
                // A safety net only: the condition, not the time, is what the test waits on.
                meet_.cv.wait_for(lock, std::chrono::seconds(20),
                                  [&] { return meet_.at_lease >= 2 || meet_.waiting > 0; });
            }
            return TestDisk::lease(fd, take);
        }
        void pause(std::chrono::nanoseconds d) override {
            {
                std::lock_guard lock(meet_.m);
                ++meet_.waiting;
            }
            meet_.cv.notify_all();
            TestDisk::pause(d);
        }

    private:
        Meeting& meet_;
        bool met_ = false;
    };
    for (bool linked : {true, false}) {
        SCOPED_TRACE(linked ? "hard-linked" : "one name");
        Doc d("port speed = 1\nport gain = 1\n");
        if (linked) {
            ASSERT_EQ(::link(d.path.c_str(), d.dir.path("other.qrl").c_str()), 0);
        }
        Meeting meet;
        MeetingDisk a_disk(meet), b_disk(meet);
        std::optional<Result<WriteOutcome, Msg>> a_out, b_out;
        std::thread a([&] {
            a_out = rewrite_document(d.path, d.text, {{1, "2"}}, SaveRule{{}, std::chrono::seconds(3), QUIET_FOR, &a_disk});
        });
        std::thread b([&] {
            b_out = rewrite_document(d.path, d.text, {{2, "3"}}, SaveRule{{}, std::chrono::seconds(3), QUIET_FOR, &b_disk});
        });
        a.join();
        b.join();
        ASSERT_TRUE(a_out && a_out->ok() && b_out && b_out->ok());
        const std::vector<Kind> kinds{(*a_out)->kind, (*b_out)->kind};
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), Kind::Written), 1);
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), Kind::DiskChanged), 1);
        const std::string wrote = (*a_out)->kind == Kind::Written ? (*a_out)->text : (*b_out)->text;
        EXPECT_EQ(read_file(d.path), wrote);
        EXPECT_FALSE(d.tmp_left());
    }
}

} // namespace
} // namespace glimmer::session
