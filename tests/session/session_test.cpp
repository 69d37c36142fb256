// Opening, loading and reloading a document, on real files with the real watcher and
// evaluation thread: the load lines, what a reload keeps, the document-changed wake, and
// fibers edited between loads.
#include "eval/evaluator.h"
#include "session/agents.h"
#include "session/loader.h"
#include "session/session.h"
#include "session/writer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "tests/fixtures/eventually.h"
#include "tests/fixtures/words.h"
#include "tests/session/disk.h"
#include "tests/session/fixture.h"

namespace glimmer::session {
namespace {

using namespace std::chrono_literals;
using testing::DocDir;
using testing::eventually;
using testing::LogSince;
using testing::named;
using testing::node_of;
using testing::opened;

TEST(SessionOpen, LoadsWithItsNameAndReloadsWithTheLoadsNumber) {
    DocDir dir;
    auto path = dir.write("plot.q", "x = 1\ny = x + 1\n");
    LogSince log;
    auto d = opened(path);
    ASSERT_TRUE(d);
    EXPECT_TRUE(log.has("loaded plot.q"));
    EXPECT_EQ(named(*d, "y"), "Value(Int(2))");
    EXPECT_EQ(d->session().loader().path(), path);

    dir.save("plot.q", "x = 5\ny = x + 1\n");
    ASSERT_TRUE(d->land_text("x = 5\ny = x + 1\n").ok());
    EXPECT_TRUE(log.has("reloaded plot.q (load 2)"));
    EXPECT_EQ(named(*d, "y"), "Value(Int(6))");
    EXPECT_EQ(d->session().loader().load_count(), 2u);
}

TEST(SessionLoad, AReloadTakesWhatItsUnchangedBindingsMadeAndLowersWhatAnEditReaches) {
    DocDir dir;
    const std::string before = "a = 1\nb = a + 1\nc = 5\nd = c * 2\nlast = 0\n";
    auto path = dir.write("doc.q", before);
    auto d = opened(path);
    ASSERT_TRUE(d);
    Session& s = d->session();
    const NodeId b = node_of(s, "b");
    const std::string after = "a = 1\nb = a + 1\nc = 6\nd = c * 2\nlast = 0\n";
    dir.save("doc.q", after);
    ASSERT_TRUE(d->land_text(after).ok());
    EXPECT_EQ(named(*d, "d"), "Value(Int(12))");
    EXPECT_EQ(named(*d, "b"), "Value(Int(2))");
    EXPECT_EQ(node_of(s, "b"), b);
    // a and b are taken; c changed, d reads it, and the last line is parsed again.
    EXPECT_EQ(s.loader().reuse().taken(), 2u);
    EXPECT_EQ(s.loader().reuse().refused(), 1u);
    EXPECT_TRUE(s.loader().reuse().context_taken());
}

TEST(SessionOpen, AMissingFileIsRefusedAndAnUnreadableOneLeavesTheSessionEmpty) {
    DocDir dir;
    auto missing = Driver::open(dir / "nope.q");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().contexts().front(), "file not found");

    auto path = dir.write("bad.q", "x = \xff\n");
    LogSince log;
    auto d = opened(path);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->session().loader().load_count(), 0u);
    EXPECT_TRUE(d->session().loader().program().symbols.empty());
    auto lines = log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("read error: "); }));
}

TEST(SessionOpen, ADocumentWhoseNameIsNotUtf8IsCalledTheDocument) {
    DocDir dir;
    auto path = dir.write("\xff.q", "x = 1\n");
    LogSince log;
    auto d = opened(path);
    ASSERT_TRUE(d);
    EXPECT_TRUE(log.has("loaded the document"));
}

TEST(SessionWatch, TheHandlerWakesOnceForAnEventNamingTheDocumentWhole) {
    int wakes = 0;
    Waker waker = std::make_shared<const std::function<void(Wake)>>([&](Wake w) {
        EXPECT_EQ(w, Wake::Changed);
        ++wakes;
    });
    auto handler = doc_change_handler(std::string("plot.q"), waker);
    handler(watch::Event{{"/d/other.q", "/d/xplot.q", "/d/plot.q.swp"}});
    EXPECT_EQ(wakes, 0);
    handler(watch::Event{{"/d/other.q", "/d/plot.q", "/e/plot.q"}});
    EXPECT_EQ(wakes, 1);
    handler(Error("lost events"));
    EXPECT_EQ(wakes, 1);

    // A document without a file name matches only paths without one.
    auto nameless = doc_change_handler(std::nullopt, waker);
    nameless(watch::Event{{"/d/plot.q"}});
    EXPECT_EQ(wakes, 1);
    nameless(watch::Event{{"/"}});
    EXPECT_EQ(wakes, 2);
}

// Changes that went unseen (the system's event queue overflowed, or the document's folder
// came back) may include the document's: the handler wakes the session to read it.
TEST(SessionWatch, ARescanWakesTheSessionToReadTheDocument) {
    int wakes = 0;
    Waker waker = std::make_shared<const std::function<void(Wake)>>([&](Wake w) {
        EXPECT_EQ(w, Wake::Changed);
        ++wakes;
    });
    auto handler = doc_change_handler(std::string("plot.q"), waker);
    watch::Event overflow;
    overflow.rescan = true;
    handler(overflow);
    EXPECT_EQ(wakes, 1);
    handler(watch::Event{{"/d"}, true});
    EXPECT_EQ(wakes, 2);
}

// An editor that saves by moving the document aside and writing a new one leaves the name
// empty for a moment: a read in that moment waits for the new file rather than reporting
// the document missing.
TEST(SessionWatch, ADocumentMissingForAMomentIsReadWhenItComesBack) {
    DocDir dir;
    auto path = dir.write("plot.q", "x = 1\n");
    // The session waits through it; made before the session, which it must outlive.
    testing::TestDisk disk;
    auto d = opened(path, false, false, &disk);
    ASSERT_TRUE(d);
    Session& s = d->session();
    dir.write(".plot.q.new", "x = 2\n");
    ASSERT_EQ(::rename(path.c_str(), (dir / "plot.q~").c_str()), 0);
    // The editor puts the new file in place while the read waits for it.
    int waits = 0;
    disk.hold_waits([&](std::chrono::nanoseconds) {
        if (waits++ == 1) {
            std::error_code ec;
            std::filesystem::rename(dir / ".plot.q.new", path, ec);
        }
        return true;
    });
    LogSince log;
    s.reload_if_changed();
    EXPECT_TRUE(log.lines().size() == 1 && log.has("reloaded plot.q (load 2)")) << log.lines().front();
    EXPECT_EQ(s.loader().text(), "x = 2\n");
}

// A folder removed and made again is followed, also while the process stands in it (the
// system then tells the old folder's watch nothing): the document in the new folder is read
// and loaded.
TEST(SessionWatch, AFolderMadeAgainIsFollowedWhileTheProcessStandsInIt) {
    DocDir dir;
    const std::filesystem::path folder = dir / "work";
    std::filesystem::create_directory(folder);
    auto path = dir.write("work/plot.q", "x = 1\n");
    auto d = opened(path);
    ASSERT_TRUE(d);
    Session& s = d->session();
    const std::filesystem::path was = std::filesystem::current_path();
    for (int round = 2; round <= 3; ++round) {
        SCOPED_TRACE(round);
        std::filesystem::current_path(folder);
        LogSince log;
        std::filesystem::remove_all(folder);
        // The session has seen the document go before the folder comes back.
        const std::string gone = "read error: " + s.loader().path().string() + ": No such file or directory";
        ASSERT_TRUE(eventually([&] { return log.has(gone); }, [&] { d->turn(); }));
        std::filesystem::create_directory(folder);
        const std::string text = "x = " + std::to_string(round) + "\n";
        dir.write("work/plot.q", text);
        eventually([&] { return s.loader().text() == text; }, [&] { d->turn(); });
        EXPECT_EQ(s.loader().text(), text);
    }
    std::filesystem::current_path(was);
}

TEST(SessionWatch, SavingTheSameTextAndABurstOfEventsCostOneLoadAtMost) {
    DocDir dir;
    auto path = dir.write("plot.q", "x = 1\n");
    auto d = opened(path);
    ASSERT_TRUE(d);
    Session& s = d->session();

    // The same content saved again: read, not loaded.
    dir.save("plot.q", "x = 1\n");
    ASSERT_TRUE(eventually([&] { return d->changes_seen() > 0; }, [&] { d->turn(); }));
    EXPECT_EQ(s.loader().load_count(), 1u);

    // One save followed by a burst of events on the same file.
    const std::size_t before = d->changes_seen();
    dir.write("plot.q", "x = 2\n");
    for (int i = 0; i < 20; ++i)
        ::chmod(path.c_str(), i % 2 ? 0644 : 0664);
    ASSERT_TRUE(d->land_text("x = 2\n").ok());
    EXPECT_EQ(named(*d, "x"), "Value(Int(2))");
    // The rest of the burst is answered before a later change, as events come in order: once
    // that change has landed, the whole burst has been answered (the system merges repeated
    // events that wait unread, so fewer than 20 may come), and it cost no load.
    dir.write("plot.q", "x = 3\n");
    ASSERT_TRUE(d->land_text("x = 3\n").ok());
    EXPECT_GT(d->changes_seen(), before + 1);
    EXPECT_EQ(s.loader().load_count(), 3u);
    EXPECT_EQ(named(*d, "x"), "Value(Int(3))");
}

TEST(SessionLoad, PendingRewritesStayWhileTheirLineReadsAsBefore) {
    DocDir dir;
    auto path = dir.write("doc.q", "port a = 1\nport b = 2\nport c = 3\nsum = a + b + c\n");
    // Made before the session, which it must outlive.
    testing::TestDisk disk;
    auto d = opened(path, false, false, &disk);
    ASSERT_TRUE(d);
    Session& s = d->session();
    // Three rewrites pending, as gestures leave them without `--eager-write`.
    std::vector<std::pair<const Symbol*, std::string>> durable;
    for (const char* name : {"a", "b", "c"})
        durable.emplace_back(s.loader().program().port_symbol(name), "");
    SessionProbe::writer(s).send(
        durable, {{"a", Value::integer(10)}, {"b", Value::integer(20)}, {"c", Value::integer(30)}});
    ASSERT_EQ(s.writer().pending().at("a").line, "port a = 1");
    // The text on disk has long settled: an edit in it is the user's.
    disk.ahead = std::chrono::hours(1);

    LogSince log;
    // A line inserted above (a moves down, reads the same), b's line edited, c's line
    // ending in a carriage return on disk.
    s.load("# note\nport a = 1\nport b = 5\nport c = 3\r\nsum = a + b + c\n");
    EXPECT_TRUE(log.has("the file's edit to 'b' supersedes its pending rewrite"));
    EXPECT_EQ(s.writer().pending().size(), 2u);
    EXPECT_TRUE(s.writer().pending().count("a") && s.writer().pending().count("c"));
    ASSERT_TRUE(d->land().ok());
    EXPECT_EQ(named(*d, "sum"), "Value(Int(45))");
}

// The writer holds the document's file lock at every call that reaches the disk, wherever
// it is asked from (a gesture's send, a load's recheck, a flush, an eager write, the close):
// otherwise the reading thread could open the file in the middle of a write-back and be
// taken for another program holding it open.
TEST(SessionWriter, HoldsTheFileLockWheneverItReachesTheDisk) {
    struct LockedDisk : testing::TestDisk {
        std::shared_ptr<std::mutex> lock;
        int calls = 0;
        std::vector<std::string> unheld;
        int open(int dirfd, const char* name, int flags, unsigned mode) override {
            // The session's first load, before the test looks.
            if (!lock)
                return testing::TestDisk::open(dirfd, name, flags, mode);
            ++calls;
            // Asked from another thread: this one may hold it, and may not ask its own.
            const bool held = std::async(std::launch::async, [&] {
                                  if (!lock->try_lock())
                                      return true;
                                  lock->unlock();
                                  return false;
                              }).get();
            if (!held)
                unheld.push_back(name);
            return testing::TestDisk::open(dirfd, name, flags, mode);
        }
    };
    DocDir dir;
    auto path = dir.write("doc.q", "port a = 1\nport b = 2\nsum = a + b\n");
    // Made before the session, so that it outlives what the writer keeps of its last write.
    LockedDisk disk;
    auto d = opened(path, false, false, &disk);
    ASSERT_TRUE(d);
    Session& s = d->session();
    Writer& writer = SessionProbe::writer(s);
    disk.lock = writer.file_lock();
    disk.ahead = std::chrono::hours(1);
    auto send = [&](const char* name, std::int64_t v) {
        writer.send({{s.loader().program().port_symbol(name), std::to_string(v)}}, {{name, Value::integer(v)}});
    };

    send("a", 10);
    // A load judges the pending rewrite against the text on disk.
    const std::string edited = "# note\nport a = 1\nport b = 2\nsum = a + b\n";
    dir.save("doc.q", edited);
    s.load(edited);
    ASSERT_EQ(writer.pending().size(), 1u);
    s.flush();
    writer.set_eager(true);
    send("b", 20);
    send("a", 30);
    EXPECT_TRUE(s.close(std::chrono::seconds(1)));
    EXPECT_GT(disk.calls, 0);
    EXPECT_EQ(disk.unheld, std::vector<std::string>{});
}

TEST(SessionLoad, AgentsKeepTheirStepsByIdentityAndWatchesTheirStamps) {
    DocDir dir;
    dir.write("t.csv", "a\n1\n");
    auto path = dir.write("doc.q", "port p = 0\nport q = 0\nt = load(\"t.csv\")\nevery 1.0 { p <- p + 1 }\n");
    // The session's clock is its disk's, which the test moves; both outlive the session.
    testing::TestDisk disk;
    Instant now;
    auto d = opened(path, false, false, &disk);
    ASSERT_TRUE(d);
    Session& s = d->session();
    ASSERT_EQ(s.agents().size(), 1u);
    ASSERT_EQ(s.loader().watches().size(), 1u);
    // Seven steps on a clock moved by hand, a failure of the simulated clock, and three
    // changes of the data file.
    now = s.agents()[0].due + std::chrono::seconds(6);
    disk.clock([&] { return now; });
    s.run_agents();
    s.run_agents();
    ASSERT_EQ(s.agents()[0].steps, 7u);
    SessionProbe::agents(s).record_failure(schedule::Stop{schedule::Stop::Tag::Failed, "line 4: boom", 0});
    ASSERT_TRUE(s.agents()[0].failure);
    for (const char* rows : {"a\n1\n2\n", "a\n1\n2\n3\n", "a\n1\n"}) {
        dir.write("t.csv", rows);
        now += std::chrono::milliseconds(150);
        s.poll_watches();
    }
    ASSERT_EQ(s.loader().watches()[0].changes, 3u);
    const auto stamp = s.loader().watches()[0].stamp;
    ASSERT_TRUE(stamp);

    s.load("port p = 0\nport q = 0\nt = load(\"t.csv\")\nevery 1.0 { p <- p + 1 }\nevery 2.0 { q <- 1 }\n");
    ASSERT_EQ(s.agents().size(), 2u);
    EXPECT_EQ(s.agents()[0].steps, 7u);
    EXPECT_FALSE(s.agents()[0].failure);
    EXPECT_EQ(s.agents()[1].steps, 0u);
    ASSERT_EQ(s.loader().watches().size(), 1u);
    EXPECT_EQ(s.loader().watches()[0].changes, 3u);
    EXPECT_EQ(s.loader().watches()[0].stamp, stamp);
    EXPECT_EQ(s.loader().watches()[0].port, "#load:" + (dir / "t.csv").string());
}

// The documents a load uses are read through the session's disk, as the document is, and
// stamped through it: a disk that refuses to open one makes its use fail though the system
// would read it, and the polls that compare its stamp find nothing moved.
TEST(SessionLoad, UsedDocumentsAreReadThroughTheSessionsDisk) {
    struct Refusing : testing::TestDisk {
        int open(int dirfd, const char* name, int flags, unsigned mode) override {
            if (std::string_view(name).ends_with("lib.q")) {
                errno = EACCES;
                return -1;
            }
            return testing::TestDisk::open(dirfd, name, flags, mode);
        }
    };
    DocDir dir;
    dir.write("lib.q", "k = 1\n");
    auto path = dir.write("doc.q", "use \"lib.q\"\nv = lib.k + 1\n");
    Refusing disk;
    auto d = opened(path, false, false, &disk);
    ASSERT_TRUE(d);
    Session& s = d->session();
    const std::vector<std::string> problems = s.problems();
    ASSERT_FALSE(problems.empty());
    EXPECT_EQ(problems.front(), "line 1: use \"lib.q\": Permission denied");
    ASSERT_EQ(s.loader().use_stamps().size(), 1u);
    EXPECT_TRUE(s.loader().use_stamps().begin()->second) << "stamped through the disk, which may look";
    const std::uint64_t loads = s.loader().load_count();
    disk.clock([at = s.loader().next_poll()] { return at; });
    s.poll_watches();
    disk.clock(nullptr);
    EXPECT_EQ(s.loader().load_count(), loads);
}

// The paths of the documents a load uses are resolved through the session's disk too: its
// canonical form of a path written at the root, and its look at each folder and link on the
// way of a path written in a used document. The files on the system resolve as written; a
// disk that answers otherwise is followed, though the system would resolve them.
TEST(SessionLoad, UsedDocumentsAreResolvedThroughTheSessionsDisk) {
    struct Resolving : testing::TestDisk {
        // By whole path: what the disk's canonical form refuses with, or answers instead.
        std::map<std::string, int> real_refused;
        std::map<std::string, std::string> real_is;
        // By whole path: what its look at a name, a link not followed, refuses with, and the
        // names it shows as links.
        std::map<std::string, int> look_refused;
        std::set<std::string> links;
        int real_path(const char* path, std::string& out) override {
            if (auto it = real_refused.find(path); it != real_refused.end()) {
                errno = it->second;
                return -1;
            }
            if (auto it = real_is.find(path); it != real_is.end()) {
                out = it->second;
                return 0;
            }
            return testing::TestDisk::real_path(path, out);
        }
        int stat_at(int dirfd, const char* name, struct stat& st) override {
            if (dirfd == AT_FDCWD) {
                if (auto it = look_refused.find(name); it != look_refused.end()) {
                    errno = it->second;
                    return -1;
                }
            }
            int r = testing::TestDisk::stat_at(dirfd, name, st);
            if (r == 0 && dirfd == AT_FDCWD && links.count(name))
                st.st_mode = S_IFLNK | 0777;
            return r;
        }
    };
    DocDir dir;
    std::filesystem::create_directories(dir / "lib/sub");
    auto path = dir.write("doc.q", "use \"lib/a.q\"\nv = a.k\n");
    dir.write("lib/a.q", "use \"sub/b.q\"\nk = b.m + 1\n");
    dir.write("lib/sub/b.q", "m = 1\n");
    dir.write("lib/other.q", "k = 100\n");
    dir.write("lib/elsewhere.q", "m = 50\n");
    const std::string lib = (dir / "lib").string();

    struct Case {
        const char* what;
        std::function<void(Resolving&)> set;
        std::string problem; // the first, or none
        std::string v;
    };
    const Case cases[] = {
        {"the system's answers", [](Resolving&) {}, "", "Value(Int(2))"},
        {"a canonical form refused",
         [&](Resolving& d) { d.real_refused[lib + "/a.q"] = EACCES; },
         "line 1: use \"lib/a.q\": Permission denied", ""},
        {"a canonical form elsewhere",
         [&](Resolving& d) { d.real_is[lib + "/a.q"] = lib + "/other.q"; }, "", "Value(Int(100))"},
        {"a folder on the way refused",
         [&](Resolving& d) { d.look_refused[lib + "/sub"] = ENOENT; },
         "line 1: a.q line 1: use \"sub/b.q\": No such file or directory", ""},
        {"a folder on the way a link, whose target is elsewhere",
         [&](Resolving& d) {
             d.links.insert(lib + "/sub");
             d.real_is[lib + "/sub/b.q"] = lib + "/elsewhere.q";
         },
         "", "Value(Int(51))"},
    };
    for (const Case& c : cases) {
        Resolving disk;
        c.set(disk);
        auto d = opened(path, false, false, &disk);
        ASSERT_TRUE(d) << c.what;
        const std::vector<std::string> problems = d->session().problems();
        if (c.problem.empty()) {
            EXPECT_TRUE(problems.empty()) << c.what << ": " << problems.front();
            EXPECT_EQ(named(*d, "v"), c.v) << c.what;
        } else {
            ASSERT_FALSE(problems.empty()) << c.what;
            EXPECT_EQ(problems.front(), c.problem) << c.what;
        }
    }
}

// A used document missing at a load (a save that moved it aside, a checkout) is looked for
// at every poll, and its return loads the document again.
TEST(SessionLoad, AUsedDocumentMissingAtALoadIsWatchedForItsReturn) {
    DocDir dir;
    dir.write("lib.q", "k = 1\n");
    auto path = dir.write("doc.q", "use \"lib.q\"\nv = lib.k + 1\n");
    // The session's clock is its disk's; it outlives the session.
    testing::TestDisk disk;
    auto d = opened(path, false, false, &disk);
    ASSERT_TRUE(d);
    Session& s = d->session();
    EXPECT_EQ(named(*d, "v"), "Value(Int(2))");
    std::filesystem::remove(dir / "lib.q");
    s.reload();
    ASSERT_FALSE(s.problems().empty());
    dir.write("lib.q", "k = 5\n");
    const std::uint64_t loads = s.loader().load_count();
    // The poll of the used documents is due.
    disk.clock([at = s.loader().next_poll()] { return at; });
    s.poll_watches();
    disk.clock(nullptr);
    EXPECT_EQ(s.loader().load_count(), loads + 1);
    ASSERT_TRUE(d->land().ok());
    EXPECT_TRUE(s.problems().empty()) << s.problems().front();
    EXPECT_EQ(named(*d, "v"), "Value(Int(6))");
}

// An edited fiber takes effect on the next load, and what was computed with its old
// components is not shown again; the nodes of everything else keep their ids.
TEST(SessionLoad, AnEditedFiberReplacesTheOldOne) {
    DocDir dir;
    auto path = dir.write("doc.q", "fiber P = { a: Real, b: Real }\nv = P(1, 2)\nw = v.b\nk = 40 + 2\n");
    auto d = opened(path);
    ASSERT_TRUE(d);
    Session& s = d->session();
    EXPECT_EQ(named(*d, "w"), "Value(Real(2.0))");
    EXPECT_TRUE(s.problems().empty());
    const NodeId v = node_of(s, "v"), k = node_of(s, "k");

    dir.save("doc.q", "fiber P = { b: Real, a: Real }\nv = P(1, 2)\nw = v.b\nk = 40 + 2\n");
    ASSERT_TRUE(d->land_text("fiber P = { b: Real, a: Real }\nv = P(1, 2)\nw = v.b\nk = 40 + 2\n").ok());
    EXPECT_TRUE(s.problems().empty()) << s.problems().front();
    EXPECT_EQ(named(*d, "w"), "Value(Real(1.0))");
    EXPECT_EQ(node_of(s, "v"), v);
    EXPECT_EQ(node_of(s, "k"), k);

    // Removed, then declared again with yet other components.
    dir.save("doc.q", "k = 40 + 2\n");
    ASSERT_TRUE(d->land_text("k = 40 + 2\n").ok());
    dir.save("doc.q", "fiber P = { c: Real, b: Real }\nv = P(1, 2)\nw = v.b\nk = 40 + 2\n");
    ASSERT_TRUE(d->land_text("fiber P = { c: Real, b: Real }\nv = P(1, 2)\nw = v.b\nk = 40 + 2\n").ok());
    EXPECT_TRUE(s.problems().empty());
    EXPECT_EQ(named(*d, "w"), "Value(Real(2.0))");
    EXPECT_EQ(node_of(s, "k"), k);
}

// The session's limits hold for every evaluator it makes: a reload that replaces a fiber
// (and so drops every memo) keeps a lowered memory budget, and the evaluation thread refuses
// a field past it while a binding inside it still lands.
TEST(SessionLoad, AReloadKeepsTheMemoryBudgetAndTheWalkObeysIt) {
    DocDir dir;
    auto d = opened(dir.write("doc.q", "fiber P = { a: Real }\nk = 1\n"));
    ASSERT_TRUE(d);
    Session& s = d->session();
    const std::uint64_t lowered = std::uint64_t(4) << 20;
    SessionProbe::eval(s).set_memory_budget(lowered);

    const std::string edited = "fiber P = { b: Real }\nfield = for i in 0..1000000 { i * 1.0 }\nk = 2\n";
    dir.save("doc.q", edited);
    ASSERT_TRUE(d->land_text(edited).ok());
    EXPECT_EQ(s.eval().memory_budget(), lowered);
    EXPECT_TRUE(testing::has_text(named(*d, "field"), "may hold 4 MB in all"));
    EXPECT_EQ(named(*d, "k"), "Value(Int(2))");
}

} // namespace
} // namespace glimmer::session
