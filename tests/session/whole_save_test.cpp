// When a save on disk counts as whole, and what waits for one that does not: a save its writer
// closed or moved into place, with no program holding it for writing, is read and loaded at
// once, and write-back writes over it at once; a save still held open for writing, or one
// nothing tells of where the system keeps no leases, is never loaded half.
//
// The writers here are this process's own descriptors, so that a test says exactly when a
// writer opens, writes, renames and closes; the watcher is the session's own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "session/exchange.h"
#include "session/replace.h"
#include "session/writer.h"
#include "tests/fixtures/eventually.h"
#include "tests/session/disk.h"
#include "tests/session/fixture.h"

namespace glimmer::session {
namespace wholesave {

using namespace std::chrono_literals;
using glimmer::testing::DocDir;
using glimmer::testing::LogSince;
using glimmer::testing::read_file;
using glimmer::testing::shown;
using glimmer::testing::TestDisk;

// A program writing the document through a descriptor of its own.
class Writer {
public:
    Writer(const std::filesystem::path& p, int flags) : fd_(::open(p.c_str(), flags | O_CLOEXEC, 0644)) {
        EXPECT_GE(fd_, 0) << p;
    }
    ~Writer() { close(); }
    void write(const std::string& bytes) {
        ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void close() {
        if (fd_ >= 0)
            ::close(std::exchange(fd_, -1));
    }

private:
    int fd_;
};

constexpr const char* HEADER = "main = text(x)\n";

// Whether the file system the file is on grants this process leases on it.
bool keeps_leases(const std::filesystem::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    const bool keeps = fd >= 0 && settle::writers_of(system_disk(), fd) != settle::Writers::Unknown;
    if (fd >= 0)
        ::close(fd);
    return keeps;
}

// A document read aside, as the window reads it, and the turns that show its saves.
struct Watched {
    DocDir dir;
    std::filesystem::path path;
    std::unique_ptr<Driver> d;

    // The document, and the files beside it written first (by name and text); `live` turns
    // poll the documents it uses. It reaches them through `disk` when one is given (which
    // outlives it).
    explicit Watched(const std::string& text = std::string(HEADER) + "x = 1\n",
                     const std::vector<std::pair<std::string, std::string>>& beside = {}, bool live = false,
                     disk::Disk* disk = nullptr) {
        for (const auto& [name, bytes] : beside)
            dir.write(name, bytes);
        path = dir.write("doc.q", text);
        Options options;
        options.live = live;
        options.load_aside = true;
        if (disk)
            options.disk = disk;
        d = testing::opened(path, options);
    }
    Session& s() { return d->session(); }
    Turn turn() {
        (void)SessionProbe::exchange(s()).take_news(10ms);
        return d->document().turn(std::chrono::steady_clock::now());
    }
    // Turns for `span`; every picture they show is "1" and nothing is loaded. Answers the
    // last turn.
    Turn only_old_for(Duration span) {
        Turn t = turn();
        for (const auto end = std::chrono::steady_clock::now() + span; std::chrono::steady_clock::now() < end;) {
            t = turn();
            EXPECT_EQ(shown(t), "1");
        }
        EXPECT_EQ(s().loader().load_count(), 1u);
        return t;
    }
    // Turns until `main` shows `want`.
    Turn until_shown(const std::string& want) {
        Turn t = turn();
        testing::eventually([&] { return shown(t) == want; }, [&] { t = turn(); }, 10s);
        EXPECT_EQ(shown(t), want);
        return t;
    }
};

// An editor that truncates the document and writes it in two halves, holding it open between,
// is never loaded half; the whole save is loaded once it lets the file go, and the footer says
// meanwhile what the window waits for. So is a save whose writer renamed its half-written
// temporary file into place and writes the rest through it.
TEST(WholeSave, ASaveHeldOpenForWritingIsNeverLoadedHalf) {
    for (bool renamed : {false, true}) {
        SCOPED_TRACE(renamed ? "renamed into place half written" : "written in place");
        Watched w;
        ASSERT_TRUE(w.d);
        if (!keeps_leases(w.path))
            GTEST_SKIP() << "the temporary folder keeps no leases";
        EXPECT_EQ(shown(w.turn()), "1");
        const std::filesystem::path tmp = w.dir / ".doc.q.part";
        Writer editor(renamed ? tmp : w.path, O_WRONLY | O_CREAT | O_TRUNC);
        editor.write(std::string(HEADER) + "x = 2");
        if (renamed)
            std::filesystem::rename(tmp, w.path);
        Turn t = w.only_old_for(400ms);
        ASSERT_TRUE(t.facts);
        EXPECT_EQ(t.facts->waiting, "doc.q is held open for writing — its save loads once the writer lets go");
        editor.write("2\n");
        editor.close();
        t = w.until_shown("22");
        EXPECT_EQ(w.s().loader().load_count(), 2u);
        ASSERT_TRUE(t.facts);
        EXPECT_EQ(t.facts->waiting, "");
    }
}

// A document the loaded document uses, held open for writing mid-save, is waited for as the
// document itself is: its half is never loaded (it would stand as problems until the writer is
// done), the footer names it meanwhile, and the whole save is loaded once it is let go of.
TEST(WholeSave, AUsedDocumentHeldOpenForWritingIsWaitedFor) {
    Watched w(std::string(HEADER) + "use \"lib.q\"\nx = lib.k\n", {{"lib.q", "k = 1\n"}}, true);
    ASSERT_TRUE(w.d);
    if (!keeps_leases(w.dir / "lib.q"))
        GTEST_SKIP() << "the temporary folder keeps no leases";
    EXPECT_EQ(shown(w.turn()), "1");
    const std::string waiting = "lib.q is held open for writing — its save loads once the writer lets go";
    Writer editor(w.dir / "lib.q", O_WRONLY | O_TRUNC);
    editor.write("k = ");
    Turn t = w.turn();
    testing::eventually([&] { return t.facts && t.facts->waiting == waiting; }, [&] { t = w.turn(); }, 10s);
    ASSERT_TRUE(t.facts);
    EXPECT_EQ(t.facts->waiting, waiting);
    t = w.only_old_for(300ms);
    EXPECT_TRUE(w.s().problems().empty()) << ::testing::PrintToString(w.s().problems());
    editor.write("22\n");
    editor.close();
    t = w.until_shown("22");
    EXPECT_TRUE(w.s().problems().empty()) << ::testing::PrintToString(w.s().problems());
    ASSERT_TRUE(t.facts);
    EXPECT_EQ(t.facts->waiting, "");
}

// A writer that closes the document after the first half has said it is whole: that half is
// loaded. Reopened to append, the document is held again, and the rest is loaded once the
// writer closes it again.
TEST(WholeSave, AWriterThatClosesAndReopensToAppendIsLoadedAtEachClose) {
    Watched w;
    ASSERT_TRUE(w.d);
    {
        Writer editor(w.path, O_WRONLY | O_TRUNC);
        editor.write(std::string(HEADER) + "x = 2");
    }
    w.until_shown("2");
    Writer appender(w.path, O_WRONLY | O_APPEND);
    appender.write("2");
    for (const auto end = std::chrono::steady_clock::now() + 300ms; std::chrono::steady_clock::now() < end;)
        EXPECT_EQ(shown(w.turn()), "2");
    appender.write("2\n");
    appender.close();
    w.until_shown("222");
    EXPECT_EQ(w.s().loader().load_count(), 3u);
}

// On a file system without leases nobody can be seen holding the document: a save is whole
// by its writer's word alone (the watcher tells of its close), and while there is none it
// waits for the quiet period, which the footer says.
TEST(WholeSave, WithoutLeasesTheWritersCloseMakesTheSaveWhole) {
    // Declared first: the session's reading thread looks through it until the session ends.
    TestDisk disk;
    disk.no_leases = true;
    Watched w(std::string(HEADER) + "x = 1\n", {}, false, &disk);
    ASSERT_TRUE(w.d);
    SessionProbe::seams(w.s()).quiet_for = std::chrono::milliseconds(60000);
    Writer editor(w.path, O_WRONLY | O_TRUNC);
    editor.write(std::string(HEADER) + "x = 2");
    Turn t = w.only_old_for(400ms);
    ASSERT_TRUE(t.facts);
    EXPECT_EQ(t.facts->waiting, "doc.q changed — its save loads once it has stood still a moment");
    editor.write("2\n");
    editor.close();
    w.until_shown("22");
}

// The rule as write-back and the reading thread ask it of the file on disk.
TEST(WholeSave, ASaveIsJudgedByWhoHoldsItThenByItsWritersWord) {
    DocDir dir;
    const std::filesystem::path path = dir.write("doc.q", "x = 1\n");
    TestDisk disk;
    SaveRule rule;
    rule.disk = &disk;
    if (!keeps_leases(path))
        GTEST_SKIP() << "the temporary folder keeps no leases";
    // Written a moment ago and closed: whole at once.
    EXPECT_EQ(whole_at(path, rule).in, 0ns);
    {
        // A reader's exclusive flock is no writer.
        int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(::flock(reader, LOCK_EX | LOCK_NB), 0);
        EXPECT_EQ(whole_at(path, rule).in, 0ns);
        ::close(reader);
    }
    {
        Writer holder(path, O_WRONLY);
        settle::Verdict v = whole_at(path, rule);
        EXPECT_EQ(v.why, settle::Wait::Writer);
        EXPECT_EQ(v.in, std::chrono::nanoseconds(settle::LOOK_AGAIN));
    }
    // Without leases: the writer's word for the file as it stands, else the quiet period.
    disk.no_leases = true;
    settle::Verdict v = whole_at(path, rule);
    EXPECT_EQ(v.why, settle::Wait::Quiet);
    EXPECT_GT(v.in, QUIET_FOR - 200ms);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const Stamp closed = file::stamp_of(st);
    rule.said_done = [&](const Stamp& now) { return now == closed; };
    EXPECT_EQ(whole_at(path, rule).in, 0ns);
    {
        Writer appender(path, O_WRONLY | O_APPEND);
        appender.write("y = 2\n");
    }
    EXPECT_EQ(whole_at(path, rule).why, settle::Wait::Quiet) << "the word was for the file before the append";
    disk.ahead = 2 * QUIET_FOR;
    EXPECT_EQ(whole_at(path, rule).in, 0ns);
    // A document missing for a moment waits the whole quiet period.
    EXPECT_EQ(whole_at(dir / "missing.q", rule).in, std::chrono::nanoseconds(QUIET_FOR));
}

// An editor that autosaves every 0.2 s never lets the text stand still for the quiet period. A
// save it moves into place by rename was written whole elsewhere and is no half save: once
// nobody holds it for writing a drag is written into it at once, at every save. A save written
// in place may be the first of two opens: the drag waits, and the pending badge, the footer and
// the log (once) say what for, with the document's name and how long ago it changed.
TEST(WholeSave, AnEditorAutosavingByRenameNeverStarvesADrag) {
    TestDisk disk;
    DocDir dir;
    const std::filesystem::path path = dir.write("doc.q", "port a = 1.0\nmain = text(a)\n");
    if (!keeps_leases(path))
        GTEST_SKIP() << "the temporary folder keeps no leases";
    Options options;
    options.live = false;
    options.eager = true;
    options.disk = &disk;
    auto d = testing::opened(path, options);
    ASSERT_TRUE(d);
    Session& s = d->session();
    auto stamp = [&] {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? std::optional(file::stamp_of(st)) : std::nullopt;
    };
    // Whatever the editor saved, it saved 0.2 s ago.
    disk.wall = [&] { return std::chrono::nanoseconds(stamp() ? stamp()->mtime_ns : 0) + 200ms; };
    auto drag = [&](double v) {
        Gestures g;
        g.requests.emplace_back("a", Ask::value(Value::real(v)));
        (void)d->document().turn(std::chrono::steady_clock::now(), std::move(g));
    };
    LogSince log;
    for (int save = 1; save <= 5; ++save) {
        SCOPED_TRACE(save);
        const std::string text = read_file(path) + "# autosave " + std::to_string(save) + "\n";
        dir.save("doc.q", text);
        // The watcher tells of the move before the save is loaded, as it does for a window.
        ASSERT_TRUE(testing::eventually([&] { return stamp() && s.loader().told()->moved_in(*stamp()); }));
        s.reload_if_changed();
        drag(1.0 + save);
        const std::string written = "port a = " + std::to_string(1 + save) + ".0";
        EXPECT_EQ(read_file(path).substr(0, written.size()), written);
        EXPECT_FALSE(s.writer().has_pending());
        EXPECT_TRUE(s.facts().waiting.empty());
    }

    // Saved in place: the drag waits, and says so once however often it tries.
    dir.write("doc.q", read_file(path) + "# saved in place\n");
    s.reload_if_changed();
    drag(7.0);
    drag(8.0);
    EXPECT_EQ(read_file(path).substr(0, 12), "port a = 6.0");
    const std::string why = "waiting for doc.q to stand still — changed 0.2 s ago";
    const Facts f = s.facts();
    EXPECT_EQ(f.waiting, why);
    EXPECT_TRUE(f.pending_wait);
    const std::vector<std::string> said = log.lines();
    EXPECT_EQ(std::count(said.begin(), said.end(), "a write-back is " + why), 1);
    // Once it has stood still the value is written, and nothing waits any more.
    disk.wall = [&] { return std::chrono::nanoseconds(stamp()->mtime_ns) + 2 * QUIET_FOR; };
    disk.clock([later = std::chrono::steady_clock::now() + 1h] { return later; });
    s.settle_writes();
    EXPECT_EQ(read_file(path).substr(0, 12), "port a = 8.0");
    EXPECT_TRUE(s.facts().waiting.empty());
    EXPECT_FALSE(s.facts().pending_wait);
    disk.clock(nullptr);
}

// A save is shown at once, but written into only once it stands still: a drag made just after
// a save the editor wrote in place and closed waits (it may be the first of two opens), without
// a word of another program writing, and is written
// once the text has stood still for the quiet period, under `--eager-write`; while the editor
// holds the document open for writing the drag waits, said once, and is written once it lets go.
TEST(WholeSave, ADragJustAfterASaveWaitsUntilTheTextStandsStill) {
    // The session's disk, whose clocks the test runs on to say the text has stood still; it
    // outlives the session, whose replaced files it opens.
    TestDisk disk;
    DocDir dir;
    const std::filesystem::path path = dir.write("doc.q", "port a = 1.0\nmain = text(a)\n");
    Options options;
    options.live = false;
    options.eager = true;
    options.disk = &disk;
    auto d = testing::opened(path, options);
    ASSERT_TRUE(d);
    Session& s = d->session();
    auto drag = [&](double v) {
        Gestures g;
        g.requests.emplace_back("a", Ask::value(Value::real(v)));
        (void)d->document().turn(std::chrono::steady_clock::now(), std::move(g));
    };
    dir.write("doc.q", "port a = 1.0\nmain = text(a)\nb = 2\n");
    s.reload_if_changed();
    LogSince log;
    drag(3.0);
    EXPECT_EQ(read_file(path), "port a = 1.0\nmain = text(a)\nb = 2\n") << "the save may be the first half of one";
    EXPECT_FALSE(log.has(std::string(BUSY_MSG)));
    EXPECT_TRUE(s.writer().has_pending());
    // It has stood still: the next look writes it.
    disk.ahead = 1h;
    disk.clock([soon = std::chrono::steady_clock::now() + 1h] { return soon; });
    s.settle_writes();
    EXPECT_EQ(read_file(path), "port a = 3.0\nmain = text(a)\nb = 2\n");
    disk.ahead = 0h;
    disk.clock(nullptr);

    {
        if (!keeps_leases(path))
            GTEST_SKIP() << "the temporary folder keeps no leases";
        Writer editor(path, O_WRONLY);
        drag(4.0);
        drag(5.0);
        EXPECT_EQ(read_file(path), "port a = 3.0\nmain = text(a)\nb = 2\n");
        EXPECT_TRUE(log.has(std::string(BUSY_MSG)));
    }
    // Let go, and stood still since: the next look writes it.
    disk.ahead = 1h;
    disk.clock([later = std::chrono::steady_clock::now() + 2h] { return later; });
    s.settle_writes();
    EXPECT_EQ(read_file(path), "port a = 5.0\nmain = text(a)\nb = 2\n");
}

} // namespace wholesave
} // namespace glimmer::session
