// Gesture batches committed whole or not at all, their way into the document text (at once
// or pending until a flush), and `--set` overrides, on sessions over real files.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "eval/evaluator.h"
#include "session/loader.h"
#include "session/record.h"
#include "session/session.h"
#include "session/writer.h"
#include "tests/fixtures/eventually.h"
#include "tests/session/disk.h"
#include "tests/session/fixture.h"

namespace glimmer::session {
namespace {

using testing::DocDir;
using testing::LogSince;
using testing::opened;
using testing::read_file;
using testing::TestDisk;
using namespace std::chrono_literals;

class Ports : public ::testing::Test {
protected:
    // Opened with `eager`, durable values are written into the text at once, as under
    // `--eager-write`.
    void open(const std::string& text, bool eager = false) {
        // A second document of the test starts on a fresh disk, once the session on the last
        // one is gone.
        d.reset();
        std::destroy_at(&disk);
        std::construct_at(&disk);
        own_clock = false;
        // The disk's clock runs an hour ahead: every text on it has long been quiet, unless a
        // test sets the clock back to see a save a moment old.
        disk.ahead = std::chrono::hours(1);
        Options options;
        options.live = false;
        options.eager = eager;
        options.disk = &disk;
        d = opened(dir.write("doc.q", text), options);
        ASSERT_TRUE(d);
        s = &d->session();
        settled();
    }
    // The document as the user left it a while ago: a write-back does not wait for it to
    // fall quiet.
    void settled() {
        struct timespec times[2] = {{0, UTIME_OMIT}, {0, 0}};
        ::clock_gettime(CLOCK_REALTIME, &times[1]);
        times[1].tv_sec -= 10;
        ::utimensat(AT_FDCWD, (dir / "doc.q").c_str(), times, 0);
    }
    // Runs `step` on a disk that refuses to grow a file, as past a file-size limit.
    template <typename F> void on_full_disk(F step) {
        disk.write_fails = EFBIG;
        step();
        disk.write_fails = 0;
    }
    // Writes the document in place, as an editor that truncates it and writes it does: the
    // session's clock and the disk's see it as written just now.
    void write_in_place(const std::string& text) {
        let_go();
        dir.write("doc.q", text);
        disk.ahead = std::chrono::nanoseconds(0);
    }
    // Writes the document in place as an editor midway through its save does: truncated,
    // `text` written, the file held open for writing until `let_go` (or the next write).
    void hold_in_place(const std::string& text) {
        let_go();
        held = ::open((dir / "doc.q").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::write(held, text.data(), text.size()), ssize_t(text.size()));
        disk.ahead = std::chrono::nanoseconds(0);
    }
    // Writes `more` at the end of the held file.
    void hold_and_append(const std::string& more) {
        ASSERT_GE(held, 0);
        ASSERT_EQ(::write(held, more.data(), more.size()), ssize_t(more.size()));
    }
    void let_go() {
        if (held >= 0)
            ::close(std::exchange(held, -1));
    }
    void TearDown() override { let_go(); }
    // The disk's clock and the session's run on by `by`.
    void wait(Duration by) {
        if (!own_clock) {
            at = std::chrono::steady_clock::now();
            disk.clock([this] { return at; });
            own_clock = true;
        }
        disk.ahead = disk.ahead.load() + by;
        at += by;
    }
    std::string port(const std::string& name) const {
        const Value* held = s->eval().port(name);
        return held ? debug_text(*held) : "absent";
    }
    std::vector<std::pair<std::string, Value>> writes(
        std::initializer_list<std::pair<std::string, Value>> w) {
        return {w.begin(), w.end()};
    }

    DocDir dir;
    // Before the session, which looks through it until it ends.
    TestDisk disk;
    std::unique_ptr<Driver> d;
    Session* s = nullptr;
    Instant at;
    bool own_clock = false;
    // The editor's descriptor while it holds the document open for writing.
    int held = -1;
};

TEST_F(Ports, AGestureBatchCommitsWholeOrIsRefusedWhole) {
    open("port a = 1\nport b = 2\nstate t = 0\nbad = [1, 2][7]\n");
    const std::string a1 = port("a"), b2 = port("b");
    {
        LogSince log;
        s->commit_ports(writes({{"a", Value::integer(5)}, {"nosuch", Value::integer(1)}}));
        EXPECT_EQ(log.lines(), std::vector<std::string>{"a gesture writes `nosuch`, which the document no longer "
                                                        "declares — its writes are dropped"});
    }
    {
        LogSince log;
        s->commit_ports(writes({{"a", Value::integer(5)},
                                {"b", Value::real(std::numeric_limits<double>::infinity())}}));
        EXPECT_TRUE(log.has("'b' is durable but the value has no literal form"));
    }
    {
        LogSince log;
        s->commit_ports(writes({{"a", Value::integer(5)}, {"a", Value::integer(6)}}));
        EXPECT_EQ(log.lines(), std::vector<std::string>{"a batch writes a port at most once — `a` twice"});
    }
    {
        NodeId bad = 0;
        for (const Symbol& sym : s->loader().program().symbols)
            if (sym.name == "bad")
                bad = sym.node;
        std::vector<std::pair<std::string, Ask>> reqs;
        reqs.emplace_back("a", Ask::target(Target{Target::Number{37.28463, 99}}));
        reqs.emplace_back("b", Ask::node(bad, ControlKind::Tap));
        LogSince log;
        s->apply_controls(std::move(reqs));
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].rfind("`tap` writing `b`: ", 0), 0u) << log.lines()[0];
    }
    EXPECT_EQ(port("a"), a1);
    EXPECT_EQ(port("b"), b2);
    EXPECT_TRUE(s->writer().pending().empty());

    // A batch of a durable port and a state port commits both; only the durable one waits
    // to be written, and the file is untouched.
    std::vector<std::pair<std::string, Ask>> reqs;
    reqs.emplace_back("a", Ask::target(Target{Target::Number{37.28463, 99}}));
    reqs.emplace_back("t", Ask::value(Value::integer(4)));
    s->apply_controls(std::move(reqs));
    EXPECT_EQ(port("a"), debug_text(Value::real(37.285)));
    EXPECT_EQ(port("t"), debug_text(Value::integer(4)));
    EXPECT_EQ(s->writer().pending_ports(), std::vector<std::string>{"a"});
    EXPECT_EQ(s->writer().pending().at("a").line, "port a = 1");
    EXPECT_EQ(read_file(dir / "doc.q"), "port a = 1\nport b = 2\nstate t = 0\nbad = [1, 2][7]\n");
}

// A hover writes where the pointer is: the session holds it, the text never does. It makes
// no pending rewrite, leaves the one another gesture made, and under `--eager-write` leaves
// the file as it is; `none` on leaving is held the same way.
TEST_F(Ports, AHoverWriteIsHeldAndNeverReachesTheText) {
    const std::string doc = "port start = [2.5, 0.0]\nport k = 1\n";
    open(doc);
    auto hover = [&](const std::string& port, Ask ask) {
        ask.passing = true;
        std::vector<std::pair<std::string, Ask>> reqs;
        reqs.emplace_back(port, std::move(ask));
        s->apply_controls(std::move(reqs));
    };
    hover("start", Ask::target(Target{Target::Point{3.98612, -0.0809, 10, 10}}));
    EXPECT_NE(port("start"), debug_text(Value::none()));
    EXPECT_TRUE(s->writer().pending().empty());
    hover("start", Ask::value(Value::none()));
    EXPECT_EQ(port("start"), debug_text(Value::none()));
    EXPECT_TRUE(s->writer().pending().empty());
    s->flush();
    EXPECT_EQ(read_file(dir / "doc.q"), doc);

    // A scrub's rewrite of `k` stays as the scrub made it when a hover then writes `k`.
    std::vector<std::pair<std::string, Ask>> scrub;
    scrub.emplace_back("k", Ask::target(Target{Target::Number{4, 10}}));
    s->apply_controls(std::move(scrub));
    hover("k", Ask::target(Target{Target::Number{7, 10}}));
    EXPECT_EQ(port("k"), debug_text(Value::real(7)));
    EXPECT_EQ(s->writer().pending_ports(), std::vector<std::string>{"k"});
    s->flush();
    EXPECT_EQ(read_file(dir / "doc.q"), "port start = [2.5, 0.0]\nport k = 4.0\n");

    SessionProbe::writer(*s).set_eager(true);
    hover("start", Ask::value(Value::none()));
    EXPECT_EQ(read_file(dir / "doc.q"), "port start = [2.5, 0.0]\nport k = 4.0\n");
}

TEST_F(Ports, AGestureOnAPortAReloadRemovedIsLoggedAndDropsItsBatch) {
    // A control painted before the reload still names the removed port; a turn's control
    // requests and axis navigations alike are dropped whole, in words. A name the reload
    // keeps for a binding (or first for one) is no port either.
    const char* const reloads[] = {
        "port a = 1\n",
        "port a = 1\nb = [0, 1]\n",
        "port a = 1\nb = [0, 1]\nc = b\n",
    };
    for (const char* reload : reloads) {
        SCOPED_TRACE(reload);
        open("port a = 1\nport b = [0, 1]\n");
        ASSERT_TRUE(d->land_text(read_file(dir.save("doc.q", reload))).ok());
        const std::string a1 = port("a");
        for (int navs = 0; navs < 2; ++navs) {
            LogSince log;
            // Navigations and control requests are batches of their own.
            Gestures g;
            if (navs)
                g.navs = {NavWrite{"a", {2.0, 3.0}}, NavWrite{"b", {2.0, 3.0}}};
            else
                g.requests = {{"a", Ask::value(Value::integer(5))}, {"b", Ask::value(Value::integer(7))}};
            d->document().turn(std::chrono::steady_clock::now(), std::move(g));
            EXPECT_EQ(port("a"), a1) << navs;
            EXPECT_TRUE(log.has("a gesture writes `b`, which the document no longer declares — its writes are dropped"))
                << navs;
        }
        EXPECT_EQ(read_file(dir / "doc.q"), reload);
    }
}

TEST_F(Ports, ADeclarationOutsideTheTextCommitsWithoutARewrite) {
    open("port a = 1\n");
    SessionProbe::loader(*s).wrote("", {}); // the last text lost its lines
    LogSince log;
    s->commit_ports(writes({{"a", Value::integer(3)}}));
    EXPECT_TRUE(log.has("'a' declares outside the text it rewrites"));
    EXPECT_EQ(port("a"), debug_text(Value::integer(3)));
    EXPECT_TRUE(s->writer().pending().empty());
}

TEST_F(Ports, EagerWriteRewritesTheFileAndReloadsNothing) {
    open("port m = [1,\n  2]   # two ends\nport b = 1\n", true);
    const std::uint64_t loads = s->loader().load_count();
    s->commit_ports(writes({{"m", Value::list({Value::integer(3), Value::integer(4)})}}));
    const std::string once = read_file(dir / "doc.q");
    EXPECT_EQ(once.substr(0, 9), "port m = ");
    EXPECT_EQ(once.find("2]"), std::string::npos) << once;
    EXPECT_EQ(s->loader().text(), once);
    // The value spanned two lines and now spans one: the next port's line follows it.
    LogSince log;
    s->commit_ports(writes({{"b", Value::integer(9)}}));
    EXPECT_TRUE(log.lines().empty());
    const std::string twice = read_file(dir / "doc.q");
    EXPECT_NE(twice.find("\nport b = 9\n"), std::string::npos) << twice;
    EXPECT_EQ(twice.substr(0, twice.find('\n')), once.substr(0, once.find('\n')));
    s->reload_if_changed();
    EXPECT_EQ(s->loader().load_count(), loads);
    EXPECT_TRUE(s->writer().pending().empty());
}

// A document saved with a byte-order mark loads as the text after it, and a write-back
// keeps the mark in front: only the port's line changes.
TEST_F(Ports, AByteOrderMarkIsReadPastAndKept) {
    const std::string bom = "\xEF\xBB\xBF";
    open(bom + "port speed = 1.0   # m/s\nx = speed * 2\n", true);
    EXPECT_TRUE(s->loader().diags().empty()) << s->loader().diags()[0].msg;
    EXPECT_EQ(port("speed"), debug_text(Value::real(1.0)));
    s->commit_ports(writes({{"speed", Value::real(3.5)}}));
    EXPECT_EQ(read_file(dir / "doc.q"), bom + "port speed = 3.5   # m/s\nx = speed * 2\n");
    EXPECT_TRUE(s->writer().pending().empty());
}

// A document with a second name stays one file through a drag's writes: the other name
// reads each value, and the session's own writes load nothing.
TEST_F(Ports, AHardLinkedDocumentStaysOneFile) {
    open("port speed = 1.0\nnote = 0\n", true);
    ASSERT_EQ(::link((dir / "doc.q").c_str(), (dir / "other.q").c_str()), 0);
    const std::uint64_t loads = s->loader().load_count();
    for (double v : {2.5, 3.0, 0.5})
        s->commit_ports(writes({{"speed", Value::real(v)}}));
    EXPECT_EQ(read_file(dir / "other.q"), "port speed = 0.5\nnote = 0\n");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "doc.q").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u);
    s->reload_if_changed();
    EXPECT_EQ(s->loader().load_count(), loads);
    EXPECT_TRUE(s->writer().pending().empty());
}

// The user's other window writing the document is named as such, never as another program:
// while it holds the document's turn (and, writing into a document with other names, a write
// lease that keeps every open out), this window's value waits, said once, and is written once
// the other is done.
TEST_F(Ports, TheUsersOtherWindowIsNamedAsSuch) {
    for (bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "other names" : "one name");
        open("port a = 1\n", true);
        if (linked) {
            ASSERT_EQ(::link((dir / "doc.q").c_str(), (dir / "other.q").c_str()), 0);
        }
        struct stat st {};
        ASSERT_EQ(::stat((dir / "doc.q").c_str(), &st), 0);
        auto folder = record::Folder::open(system_disk());
        ASSERT_TRUE(folder.ok()) << folder.error();
        std::optional<record::WindowsTurn> other =
            record::WindowsTurn::take(*folder, std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), disk.steady());
        ASSERT_TRUE(other);
        int leased = -1;
        if (linked) {
            leased = ::open((dir / "doc.q").c_str(), O_RDWR | O_CLOEXEC);
            if (::fcntl(leased, F_SETLEASE, F_WRLCK) != 0) {
                ::close(leased);
                std::filesystem::remove(dir / "other.q");
                GTEST_SKIP() << "the temporary folder grants no write lease";
            }
        }
        LogSince log;
        s->commit_ports(writes({{"a", Value::integer(2)}}));
        s->commit_ports(writes({{"a", Value::integer(3)}}));
        EXPECT_EQ(log.lines(), std::vector<std::string>{std::string(OTHER_WINDOW_MSG)});
        EXPECT_EQ(s->writer().pending_ports(), std::vector<std::string>{"a"});
        if (leased >= 0) {
            ::fcntl(leased, F_SETLEASE, F_UNLCK);
            ::close(leased);
        }
        other.reset();
        wait(QUIET_FOR + 100ms);
        s->poll_watches();
        EXPECT_EQ(read_file(dir / "doc.q"), "port a = 3\n");
        EXPECT_TRUE(s->writer().pending().empty());
        std::filesystem::remove(dir / "other.q");
    }
}

// Two of the user's windows ended together with values for the same port: the value written
// last to the document stands, as any edit on disk wins over a pending rewrite. The window that
// comes second says its value was superseded by the user's other window, with both values, and
// ends well (its close answers true: status 0); its value for another port is still written,
// after the other window's.
TEST_F(Ports, OfTwoWindowsEndedTogetherTheValueWrittenLastStands) {
    open("port speed = 1.0\nport gain = 1\n");
    TestDisk other_disk;
    other_disk.ahead = std::chrono::hours(1);
    Options options;
    options.live = false;
    options.disk = &other_disk;
    auto other = opened(dir / "doc.q", options);
    ASSERT_TRUE(other);
    s->commit_ports(writes({{"speed", Value::real(2.5)}}));
    other->session().commit_ports(writes({{"speed", Value::real(3.5)}, {"gain", Value::integer(4)}}));
    LogSince log;
    EXPECT_TRUE(s->close(Writer::CLOSE_PATIENCE));
    EXPECT_TRUE(other->session().close(Writer::CLOSE_PATIENCE));
    EXPECT_EQ(read_file(dir / "doc.q"), "port speed = 2.5\nport gain = 4\n");
    EXPECT_TRUE(log.has("your other window wrote 'speed' = 2.5, which supersedes this window's pending 3.5"));
    EXPECT_FALSE(log.has("the file's edit to 'speed' supersedes its pending rewrite"));
    for (const std::string& line : log.lines())
        EXPECT_EQ(line.find("was not written back"), std::string::npos) << line;
    other.reset();
}

// A document with one name is written back without the state folder, but a write cut short
// then is neither cleared nor kept by a later window: the log says so once, at the first
// write, however many follow.
TEST_F(Ports, WithoutAStateFolderAPlainDocumentSaysOnceThatRepairsAreOff) {
    open("port a = 1\n", true);
    dir.write("not-a-folder", "");
    disk.state_home_at = (dir / "not-a-folder").string();
    LogSince log;
    for (int v : {2, 3, 4})
        s->commit_ports(writes({{"a", Value::integer(v)}}));
    EXPECT_EQ(read_file(dir / "doc.q"), "port a = 4\n");
    std::vector<std::string> said;
    for (const std::string& line : log.lines())
        if (line.starts_with("the program's state folder cannot be used ("))
            said.push_back(line);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find("not-a-folder/glimmerview: Not a directory) — write-backs go on unrecorded, so what one "
                           "cut short by a kill leaves is not cleared and its text is not kept"),
              std::string::npos)
        << said[0];
}

// A window opened on a document clears what write-backs killed mid-write left beside it, by
// their records, and says where a cut-short write-back left an editor's save that the document
// lacks.
TEST_F(Ports, AWindowClearsTheLeftoversOfKilledWriters) {
    pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    dir.write("doc.q", "port a = 1\n");
    const std::string doc = std::filesystem::canonical(dir / "doc.q").string();
    auto folder = record::Folder::open(system_disk());
    ASSERT_TRUE(folder.ok()) << folder.error();
    const std::string swap = temp_name("doc.q", child, 1);
    const std::string edit = temp_name("doc.q", child, 3);
    dir.write(swap, "port a = 0\n");
    dir.write(edit, "port a = 1\nnote = 1\n");
    struct stat st {};
    ASSERT_EQ(::stat((dir / edit).c_str(), &st), 0);
    record::Record r;
    r.pid = child;
    r.stamp = testing::stamp_of_process(child);
    r.document = doc;
    r.read = {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), 11, 0, 0}; // as read, before the editor's save
    r.temp = swap;
    r.new_text = "port a = 0\n";
    ASSERT_TRUE(record::write(*folder, r, 1).ok());
    r.temp = edit;
    ASSERT_TRUE(record::write(*folder, r, 2).ok());
    LogSince log;
    auto window = testing::opened(dir / "doc.q", true);
    ASSERT_TRUE(window);
    EXPECT_FALSE(std::filesystem::exists(dir / swap));
    EXPECT_TRUE(std::filesystem::exists(dir / edit));
    EXPECT_TRUE(log.has("a write-back cut short left " + (dir / edit).string() +
                        ", which holds an edit the document lacks — compare it with the document, then remove it"));
}

// A file far larger than any document put at the document's name (a disk image copied there
// by mistake) is refused before it is read: the window keeps what it shows, says the size and
// the bound, and the pending value stays pending for a document it can write.
TEST_F(Ports, AHugeFileAtTheDocumentsNameIsRefusedUnread) {
    open("port a = 1\nmain = text(a)\n");
    s->commit_ports(writes({{"a", Value::integer(2)}}));
    ASSERT_EQ(s->writer().pending_ports(), std::vector<std::string>{"a"});
    ASSERT_EQ(::truncate((dir / "doc.q").c_str(), std::int64_t(20) << 30), 0);
    LogSince log;
    s->reload_if_changed();
    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.ends_with("the file is 20.0 GB, more than the 256 MB a document may be");
                            }),
              1);
    EXPECT_EQ(port("a"), debug_text(Value::integer(2)));
    EXPECT_EQ(s->writer().pending_ports(), std::vector<std::string>{"a"});
    s->flush();
    EXPECT_EQ(s->writer().pending_ports(), std::vector<std::string>{"a"});
    struct stat st {};
    ASSERT_EQ(::stat((dir / "doc.q").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, std::int64_t(20) << 30) << "the file is left as it is";
}

// Files that only look like leftovers (another user's, planted in a shared folder) are
// neither read nor called an edit: however many there are, one line tells of them.
TEST_F(Ports, FilesNotTheProgramsOwnAreToldInOneLine) {
    open("port a = 1\n");
    pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    constexpr int PLANTED = 300;
    for (int i = 0; i < PLANTED; ++i)
        dir.write(temp_name("doc.q", child, static_cast<std::uint32_t>(i)), "x");
    disk.foreign = [](std::string_view name) { return name.find(".glimmerview-") != std::string_view::npos; };
    LogSince log;
    s->writer().clear_leftovers();
    EXPECT_EQ(log.lines(), std::vector<std::string>{std::to_string(PLANTED) + " files in " + dir.dir().string() +
                                                    " named like this document's write-back files are not "
                                                    "recorded as this program's own — left as they are"});
    EXPECT_EQ(disk.foreign_read, 0);
    EXPECT_EQ(read_file(dir / "doc.q"), "port a = 1\n");
}

// The session's own write a moment ago is no other program's: the file it put in place is
// as the session left it (so not too fresh to write over), and nothing of the session holds
// it open for writing (so the read lease is granted). A drag's writes, and `s` pressed again
// and again, each write at once on the system's clock, and the log says nothing.
TEST_F(Ports, TheSessionsOwnWriteIsNoOtherProgramsWrite) {
    for (bool eager : {true, false}) {
        SCOPED_TRACE(eager ? "eager" : "flushed");
        open("port a = 1\nnote = 0\n", eager);
        disk.ahead = std::chrono::nanoseconds(0);
        LogSince log;
        for (int v : {2, 3, 4}) {
            s->commit_ports(writes({{"a", Value::integer(v)}}));
            if (!eager)
                s->flush();
            EXPECT_EQ(read_file(dir / "doc.q"), "port a = " + std::to_string(v) + "\nnote = 0\n");
        }
        EXPECT_TRUE(s->writer().pending().empty());
        EXPECT_EQ(log.lines(), std::vector<std::string>{});
    }
}

// A load after a rewrite reads the text as written: the declarations the rewrite moved
// are not taken for those that stood at their bytes before it.
TEST_F(Ports, AnEditAfterARewriteLoadsTheRewrittenText) {
    open("port m = [1,\n  2]\nx = 10\ny = 20\nz = 30\n", true);
    s->commit_ports(writes({{"m", Value::list({Value::integer(3), Value::integer(4)})}}));
    std::string written = read_file(dir / "doc.q");
    ASSERT_EQ(written.find("2]"), std::string::npos) << written;
    const std::size_t z = written.find("z = 30");
    ASSERT_NE(z, std::string::npos) << written;
    dir.save("doc.q", written.replace(z, 6, "z = 31"));
    s->reload_if_changed();
    std::string symbols;
    for (const Symbol& sym : s->loader().program().symbols)
        symbols += sym.name + "@" + std::to_string(sym.line) + " ";
    EXPECT_EQ(symbols, "m@1 x@2 y@3 z@4 ");
    EXPECT_EQ(port("m"), "List([Int(3), Int(4)])");
}

TEST_F(Ports, EagerWriteOverADiskEditKeepsTheRewritePending) {
    open("port a = 1\nx = 2\n", true);
    dir.save("doc.q", "port a = 1\nx = 3\n"); // saved; the watcher has not delivered it
    LogSince log;
    s->commit_ports(writes({{"a", Value::integer(5)}}));
    EXPECT_TRUE(log.has(std::string(DISK_CHANGED_MSG)));
    EXPECT_EQ(read_file(dir / "doc.q"), "port a = 1\nx = 3\n");
    EXPECT_EQ(s->writer().pending_ports(), std::vector<std::string>{"a"});
}

TEST_F(Ports, APendingRewriteSurvivesALoadWhileItsDeclarationReadsTheSame) {
    open("port a = 1\nport b = 2\n");
    s->commit_ports(writes({{"a", Value::integer(5)}, {"b", Value::integer(6)}}));
    EXPECT_EQ(s->writer().pending_ports(), (std::vector<std::string>{"a", "b"}));

    LogSince log;
    dir.save("doc.q", "# moved down\nport a = 1\nport b = 7\n");
    s->reload();
    EXPECT_TRUE(log.has("the file's edit to 'b' supersedes its pending rewrite"));
    EXPECT_FALSE(log.has("the file's edit to 'a' supersedes its pending rewrite"));
    EXPECT_EQ(port("a"), debug_text(Value::integer(5)));
    EXPECT_EQ(port("b"), debug_text(Value::integer(7)));
    EXPECT_EQ(s->writer().pending_ports(), std::vector<std::string>{"a"});

    // The kept rewrite lands on the declaration's new line.
    s->flush();
    EXPECT_EQ(read_file(dir / "doc.q"), "# moved down\nport a = 5\nport b = 7\n");
    EXPECT_TRUE(s->writer().pending().empty());
}

TEST_F(Ports, FlushAfterADiskEditWritesNothingAndKeepsTheRewrites) {
    open("port a = 1\nx = 2\n");
    s->commit_ports(writes({{"a", Value::integer(5)}}));
    dir.save("doc.q", "port a = 1\nx = 3\n");
    LogSince log;
    s->flush();
    EXPECT_EQ(log.lines(), std::vector<std::string>{std::string(DISK_CHANGED_MSG)});
    EXPECT_EQ(read_file(dir / "doc.q"), "port a = 1\nx = 3\n");
    EXPECT_EQ(s->writer().pending_ports(), std::vector<std::string>{"a"});

    s->reload();
    s->flush();
    EXPECT_EQ(read_file(dir / "doc.q"), "port a = 5\nx = 3\n");
}

// Under --eager-write a rewrite that met an edit on disk waits; a later gesture's write of the
// same port lands at once, and the waiting one, now older, is gone: the close does not put
// it back over the newer value.
TEST_F(Ports, AnEagerWriteSupersedesTheRewriteThatWaitedForItsPort) {
    open("port a = 1\nx = 2\n", true);
    dir.save("doc.q", "port a = 1\nx = 3\n");
    settled();
    s->commit_ports(writes({{"a", Value::real(1.1429)}}));
    EXPECT_EQ(s->writer().pending_ports(), std::vector<std::string>{"a"});
    s->reload();
    s->commit_ports(writes({{"a", Value::real(5.2987)}}));
    EXPECT_EQ(read_file(dir / "doc.q"), "port a = 5.2987\nx = 3\n");
    EXPECT_TRUE(s->writer().pending().empty());
    s->flush();
    EXPECT_EQ(read_file(dir / "doc.q"), "port a = 5.2987\nx = 3\n");
}

// A write that fails (the disk is full, the document is read-only) keeps its rewrites
// pending, the failure logged; once the cause is gone the next flush writes them.
TEST_F(Ports, ARewriteWhoseWriteFailedStaysPending) {
    for (bool eager : {false, true}) {
        SCOPED_TRACE(eager ? "eager" : "flushed");
        open("port a = 1\n", eager);
        LogSince log;
        on_full_disk([&] {
            s->commit_ports(writes({{"a", Value::integer(5)}}));
            s->flush();
        });
        EXPECT_TRUE(log.has("text write-back failed: File too large"));
        EXPECT_EQ(s->writer().pending_ports(), std::vector<std::string>{"a"});
        EXPECT_EQ(read_file(dir / "doc.q"), "port a = 1\n");
        s->flush();
        EXPECT_EQ(read_file(dir / "doc.q"), "port a = 5\n");
        EXPECT_TRUE(s->writer().pending().empty());
    }

    open("port a = 1\n");
    ASSERT_EQ(::chmod((dir / "doc.q").c_str(), 0444), 0);
    s->commit_ports(writes({{"a", Value::integer(7)}}));
    LogSince log;
    s->flush();
    EXPECT_EQ(log.lines(), std::vector<std::string>{"text write-back failed: " + std::string(READ_ONLY_MSG)});
    EXPECT_EQ(s->writer().pending_ports(), std::vector<std::string>{"a"});
    EXPECT_EQ(read_file(dir / "doc.q"), "port a = 1\n");
    ASSERT_EQ(::chmod((dir / "doc.q").c_str(), 0644), 0);
    s->flush();
    EXPECT_EQ(read_file(dir / "doc.q"), "port a = 7\n");
}

// Under --eager-write a document another program holds open for writing is not written over:
// the rewrite waits, said once, and is written once that program lets the document go and the
// text has stood still. A document another program wrote and closed a moment ago is shown at
// once but written over only once it has stood still: it may be the first half of a save.
TEST_F(Ports, AnEagerWriteWaitsForADocumentAnotherProgramHolds) {
    open("port a = 1\n", true);
    hold_in_place("port a = 1\n"); // the same text, written in place just now, still open
    LogSince log;
    s->commit_ports(writes({{"a", Value::integer(2)}}));
    s->commit_ports(writes({{"a", Value::integer(3)}}));
    if (read_file(dir / "doc.q") != "port a = 1\n")
        GTEST_SKIP() << "the temporary folder keeps no leases";
    EXPECT_EQ(log.lines(), std::vector<std::string>{std::string(BUSY_MSG)});
    EXPECT_EQ(s->writer().pending_ports(), std::vector<std::string>{"a"});
    // However long it holds it.
    wait(2 * QUIET_FOR);
    s->poll_watches();
    EXPECT_EQ(read_file(dir / "doc.q"), "port a = 1\n");
    ASSERT_TRUE(s->next_agent_due());
    let_go();
    wait(100ms);
    s->poll_watches();
    EXPECT_EQ(read_file(dir / "doc.q"), "port a = 3\n");
    EXPECT_TRUE(s->writer().pending().empty());

    write_in_place("port a = 3\n# saved\n");
    s->reload_if_changed();
    s->commit_ports(writes({{"a", Value::integer(4)}}));
    EXPECT_EQ(read_file(dir / "doc.q"), "port a = 3\n# saved\n");
    wait(QUIET_FOR + 100ms);
    s->poll_watches();
    EXPECT_EQ(read_file(dir / "doc.q"), "port a = 4\n# saved\n");
}

// An editor that saves in two opens closes the file after the first half: the half is shown at
// once, but it is no edit of the user's until it has stood still. A pending value whose port
// the half lacks is neither dropped nor said lost meanwhile; once the whole save stands still
// the value is written into it.
TEST_F(Ports, AHalfSaveClosedBetweenTwoOpensDropsNothing) {
    open("port speed = 1.0\nnote = 0\n");
    s->commit_ports(writes({{"speed", Value::real(3.2)}}));
    ASSERT_EQ(s->writer().pending_ports(), std::vector<std::string>{"speed"});
    LogSince log;
    write_in_place("note = 1\n"); // the second half's lines, closed; the first half comes next
    s->reload_if_changed();
    s->settle_writes();
    EXPECT_EQ(s->writer().pending().count("speed"), 1u);
    EXPECT_TRUE(s->writer().lost().empty());
    s->flush();
    EXPECT_EQ(read_file(dir / "doc.q"), "note = 1\n");
    write_in_place("port speed = 1.0\nnote = 1\n");
    s->reload_if_changed();
    wait(QUIET_FOR + 100ms);
    s->settle_writes();
    EXPECT_EQ(read_file(dir / "doc.q"), "port speed = 3.2\nnote = 1\n");
    EXPECT_TRUE(s->writer().lost().empty());
    for (const std::string& line : log.lines())
        EXPECT_EQ(line.find("no longer declared"), std::string::npos) << line;
}

// An editor that saves in place truncates the document and writes it in pieces, holding it
// open: the session may read it empty or half written. That text is no edit of the user's: a
// pending rewrite whose declaration it lacks or cuts stays pending, and `s` writes nothing
// over it. Once the editor closes its whole save, the declaration reads as before and the
// value goes into the editor's text once it has stood still.
TEST_F(Ports, ATextCaughtMidSaveIsNoEdit) {
    open("port speed = 1.0\nnote = 0\n");
    s->commit_ports(writes({{"speed", Value::real(3.2)}}));
    ASSERT_EQ(s->writer().pending_ports(), std::vector<std::string>{"speed"});
    LogSince log;
    for (const char* part : {"", "port spe", "port speed = 1.0\nno"}) {
        SCOPED_TRACE(part);
        hold_in_place(part);
        s->reload_if_changed();
        EXPECT_EQ(s->writer().pending().count("speed"), 1u);
        s->flush();
        EXPECT_EQ(read_file(dir / "doc.q"), part);
    }
    hold_and_append("te = 1\n");
    s->reload_if_changed();
    EXPECT_EQ(port("speed"), debug_text(Value::real(3.2)));
    // `s` while the editor still holds its save waits for it, and is written once it closes.
    s->flush();
    EXPECT_EQ(read_file(dir / "doc.q"), "port speed = 1.0\nnote = 1\n");
    let_go();
    wait(QUIET_FOR + 100ms);
    s->settle_writes();
    EXPECT_EQ(read_file(dir / "doc.q"), "port speed = 3.2\nnote = 1\n");
    EXPECT_FALSE(log.has("the file's edit to 'speed' supersedes its pending rewrite"));
    EXPECT_TRUE(s->writer().pending().empty());
}

// The judgement waits for a whole save; an edit of the declaration itself then wins.
TEST_F(Ports, AnEditOfTheDeclarationWinsOnceItIsWhole) {
    open("port speed = 1.0\nnote = 0\n");
    s->commit_ports(writes({{"speed", Value::real(3.2)}}));
    hold_in_place("port speed = 2.5\nnote = 0\n");
    LogSince log;
    s->reload_if_changed();
    EXPECT_FALSE(log.has("the file's edit to 'speed' supersedes its pending rewrite"));
    EXPECT_EQ(s->writer().pending().count("speed"), 1u);
    wait(2 * QUIET_FOR);
    s->settle_writes();
    EXPECT_EQ(s->writer().pending().count("speed"), 1u);
    let_go();
    wait(100ms);
    s->settle_writes();
    EXPECT_TRUE(log.has("the file's edit to 'speed' supersedes its pending rewrite"));
    EXPECT_TRUE(s->writer().pending().empty());
    EXPECT_EQ(port("speed"), debug_text(Value::real(2.5)));
    s->flush();
    EXPECT_EQ(read_file(dir / "doc.q"), "port speed = 2.5\nnote = 0\n");
}

// Under `--eager-write` a drag while a slow editor pauses between the pieces of its save
// (holding the file) writes nothing over the first piece; the value is written into the
// whole save once the editor closes it and it has stood still.
TEST_F(Ports, AnEagerDragInASlowEditorsPauseWaitsForTheWholeSave) {
    const std::string whole = "port speed = 1.0\nnote = 1\n# the rest of the save\n";
    open("port speed = 1.0\nnote = 0\n", true);
    hold_in_place(whole.substr(0, 20));
    s->reload_if_changed();
    wait(QUIET_FOR / 2);
    s->commit_ports(writes({{"speed", Value::real(3.2)}}));
    EXPECT_EQ(read_file(dir / "doc.q"), whole.substr(0, 20));
    hold_and_append(whole.substr(20));
    let_go();
    s->reload_if_changed();
    wait(QUIET_FOR + 100ms);
    s->poll_watches();
    EXPECT_EQ(read_file(dir / "doc.q"), "port speed = 3.2\nnote = 1\n# the rest of the save\n");
}

// A text that does not read whole (an unclosed bracket or text, a trailing operator, a port
// declared twice, a file emptied for a moment, a slow editor's first half) is no edit of the
// port's declaration, however long it stands: the value stays pending, the log says nothing
// of superseding, and once the text is whole again the value is committed and `s` writes it.
// `s` pressed during the breakage writes the value at the one place its declaration still
// stands word for word, and otherwise (or while the port is declared twice) leaves it pending.
TEST_F(Ports, ABreakageElsewhereNeverDropsAPendingValue) {
    const std::string fixed = "note = 1\nport speed = 1.0\nx = note + speed\n";
    struct Case {
        const char* what;
        std::string broken;
        // What `s` during the breakage leaves in the file; empty: the broken text as it is.
        std::string flushed;
    };
    const std::string tail = "port speed = 1.0\nx = note + speed\n";
    const std::string put = "port speed = 2.5\nx = note + speed\n";
    const Case cases[] = {
        {"unclosed (", "note = (1\n" + tail, "note = (1\n" + put},
        {"unclosed [", "note = [1,\n" + tail, "note = [1,\n" + put},
        {"unclosed text", "note = \"\"\"\n" + tail, "note = \"\"\"\n" + put},
        {"trailing +", "note = 1 +\n" + tail, "note = 1 +\n" + put},
        {"declared twice", "note = 1\nnote = 2\n" + tail, "note = 1\nnote = 2\n" + put},
        // The first declaration wins: the stored one is shadowed, and written there the value
        // would change nothing.
        {"the port declared above", "port speed = 0.5\nnote = 1\n" + tail, ""},
        {"emptied", "", ""},
        {"a slow editor's first part, inside the port's line", "note = 1\nport spe", ""},
        {"a slow editor's first part, the port's line cut short", "note = 1\nport speed = 1", ""},
        {"a slow editor's first part, before the port", "note = 1", ""},
    };
    for (bool flush_during : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (flush_during ? ", s during it" : ""));
            open("note = 0\n" + tail);
            s->commit_ports(writes({{"speed", Value::real(2.5)}}));
            LogSince log;
            write_in_place(c.broken);
            s->reload_if_changed();
            wait(2 * QUIET_FOR);
            s->settle_writes();
            // The footer's badge still counts it, whether the text declares the port or not.
            EXPECT_EQ(s->writer().pending_ports(), std::vector<std::string>{"speed"});
            if (flush_during) {
                s->flush();
                EXPECT_EQ(read_file(dir / "doc.q"), c.flushed.empty() ? c.broken : c.flushed);
            }
            write_in_place(c.flushed.empty() || !flush_during ? fixed : "note = 1\n" + put);
            s->reload_if_changed();
            EXPECT_EQ(port("speed"), debug_text(Value::real(2.5)));
            wait(2 * QUIET_FOR);
            s->settle_writes();
            s->flush();
            EXPECT_EQ(read_file(dir / "doc.q"), "note = 1\n" + put);
            EXPECT_TRUE(s->writer().pending().empty());
            EXPECT_FALSE(log.has("the file's edit to 'speed' supersedes its pending rewrite"));
        }
    }
}

// The close during a breakage writes the value where its declaration stands word for word;
// where it does not, the value is said with its line and the close answers false.
TEST_F(Ports, TheCloseDuringABreakageWritesOrSaysTheValue) {
    open("note = 0\nport speed = 1.0\n");
    s->commit_ports(writes({{"speed", Value::real(2.5)}}));
    dir.save("doc.q", "note = (1\nport speed = 1.0\n");
    EXPECT_TRUE(s->close(Writer::CLOSE_PATIENCE));
    EXPECT_EQ(read_file(dir / "doc.q"), "note = (1\nport speed = 2.5\n");

    open("note = 0\nport speed = 1.0\n");
    s->commit_ports(writes({{"speed", Value::real(2.5)}}));
    dir.save("doc.q", "");
    LogSince log;
    EXPECT_FALSE(s->close(100ms));
    EXPECT_TRUE(log.has("`speed` was not written back — its line would read: port speed = 2.5"));
    EXPECT_EQ(read_file(dir / "doc.q"), "");
}

// An edit of the declaration itself still wins in a text that does not elaborate, once it
// parses; a port removed while its line stays word for word (inside a text) is dropped once
// the text elaborates, in words that do not claim the line was edited.
TEST_F(Ports, AnEditOfTheLineOrARemovedPortStillDropsTheRewrite) {
    open("note = 0\nport speed = 1.0\n");
    s->commit_ports(writes({{"speed", Value::real(2.5)}}));
    LogSince log;
    dir.save("doc.q", "note = 0\nnote = 1\nport speed = 1.5\n");
    s->reload_if_changed();
    EXPECT_TRUE(log.has("the file's edit to 'speed' supersedes its pending rewrite"));
    EXPECT_TRUE(s->writer().pending().empty());

    open("note = 0\nport speed = 1.0\n");
    s->commit_ports(writes({{"speed", Value::real(2.5)}}));
    LogSince removed;
    dir.save("doc.q", "note = \"\"\"\nport speed = 1.0\n\"\"\"\n");
    s->reload_if_changed();
    EXPECT_EQ(removed.lines(), (std::vector<std::string>{
                                   "reloaded doc.q (load 2)",
                                   "'speed' is no longer declared — its pending rewrite is dropped: 2.5, whose "
                                   "line would have read: port speed = 2.5"}));
    EXPECT_TRUE(s->writer().pending().empty());
}

// A port renamed while a dragged value waits: the value is lost to the file, so it is said
// with the line it would have written, and stands among the problems, logged once, until the
// user has looked at them, so that it can be typed back under the new name.
TEST_F(Ports, AValueLostToARenameStandsUntilSeen) {
    open("port monthly = 12   # payments\nmain = text(monthly)\n");
    s->commit_ports(writes({{"monthly", Value::integer(30)}}));
    LogSince log;
    dir.save("doc.q", "port payments = 12   # payments\nmain = text(payments)\n");
    s->reload_if_changed();
    ASSERT_TRUE(d->land().ok());
    const std::string lost = "'monthly' is no longer declared — its pending rewrite is dropped: 30, whose line "
                             "would have read: port monthly = 30   # payments";
    EXPECT_EQ(s->problems(), std::vector<std::string>{lost});
    std::vector<std::string> said = log.lines();
    EXPECT_EQ(std::count(said.begin(), said.end(), lost), 1) << ::testing::PrintToString(said);
    // Another load keeps it standing; the user's look at the problems clears it.
    dir.save("doc.q", "port payments = 13   # payments\nmain = text(payments)\n");
    s->reload_if_changed();
    ASSERT_TRUE(d->land().ok());
    EXPECT_EQ(s->problems(), std::vector<std::string>{lost});
    s->problems_seen();
    ASSERT_TRUE(d->land().ok());
    EXPECT_TRUE(s->problems().empty());
    said = log.lines();
    EXPECT_EQ(std::count(said.begin(), said.end(), lost), 1);
}

// An editor whose copy predates a write saves an edit of another line, and so puts back the
// port's old declaration. Its save stands, as any edit of the line does; the log says so,
// with both values, so that one drag puts the value back. The user's own edit of the line,
// and the session's own write, say nothing.
TEST_F(Ports, AStaleSaveThatRevertsAWrittenValueIsSaid) {
    const std::string said = "the file's save sets 'speed' back to 1.0 from the written 2.5";
    for (bool eager : {false, true}) {
        SCOPED_TRACE(eager ? "eager" : "flushed");
        open("port speed = 1.0   # m/s\nnote = 0\n", eager);
        LogSince log;
        s->commit_ports(writes({{"speed", Value::real(2.5)}}));
        s->flush();
        ASSERT_EQ(read_file(dir / "doc.q"), "port speed = 2.5   # m/s\nnote = 0\n");
        dir.save("doc.q", "port speed = 1.0   # m/s\nnote = 1\n");
        s->reload_if_changed();
        EXPECT_EQ(read_file(dir / "doc.q"), "port speed = 1.0   # m/s\nnote = 1\n");
        EXPECT_EQ(port("speed"), debug_text(Value::real(1.0)));
        std::vector<log::Record> stale;
        for (const log::Record& r : log.records())
            if (r.msg.find("back to") != std::string::npos)
                stale.push_back(r);
        ASSERT_EQ(stale.size(), 1u);
        EXPECT_EQ(stale[0].msg, said);
        EXPECT_EQ(stale[0].level, log::Level::Warn);
        // Said once: a later save of another line says nothing more.
        dir.save("doc.q", "port speed = 1.0   # m/s\nnote = 2\n");
        s->reload_if_changed();
        const std::vector<std::string> lines = log.lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), said), 1);
    }

    // Two writes, and a copy older than both: the value named is the last one written.
    open("port speed = 1.0\nnote = 0\n");
    s->commit_ports(writes({{"speed", Value::real(4.0)}}));
    s->flush();
    s->commit_ports(writes({{"speed", Value::real(2.5)}}));
    s->flush();
    LogSince log;
    dir.save("doc.q", "port speed = 1.0\nnote = 1\n");
    s->reload_if_changed();
    EXPECT_TRUE(log.has(said));

    // The user's edit of the line is no stale save, nor is a later save over it.
    open("port speed = 1.0\nnote = 0\n");
    s->commit_ports(writes({{"speed", Value::real(2.5)}}));
    s->flush();
    LogSince edited;
    dir.save("doc.q", "port speed = 3.0\nnote = 0\n");
    s->reload_if_changed();
    dir.save("doc.q", "port speed = 1.0\nnote = 0\n");
    s->reload_if_changed();
    for (const std::string& line : edited.lines())
        EXPECT_EQ(line.find("back to"), std::string::npos) << line;
}

// The close reads again a document an editor saved a moment before, and writes the value
// into it when the port's declaration reads as before.
TEST_F(Ports, TheCloseWritesIntoASaveItMeets) {
    open("port speed = 1.0\nnote = 0\n");
    s->commit_ports(writes({{"speed", Value::real(3.2)}}));
    // Saved just now; the watcher has not said so yet.
    dir.save("doc.q", "port speed = 1.0\nnote = 1\n");
    disk.ahead = QUIET_FOR - 150ms;
    LogSince log;
    EXPECT_TRUE(s->close(Writer::CLOSE_PATIENCE));
    EXPECT_EQ(read_file(dir / "doc.q"), "port speed = 3.2\nnote = 1\n");
    EXPECT_TRUE(s->writer().pending().empty());
}

// The close waits for another program that holds the document open for writing to finish.
TEST_F(Ports, TheCloseWaitsForAWriterToFinish) {
    open("port speed = 1.0\nnote = 0\n");
    s->commit_ports(writes({{"speed", Value::real(3.2)}}));
    int writer = ::open((dir / "doc.q").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    LogSince log;
    std::thread other([&] {
        testing::eventually([&] { return log.has(std::string(BUSY_MSG)); });
        ::close(writer);
    });
    EXPECT_TRUE(s->close(Writer::CLOSE_PATIENCE));
    other.join();
    EXPECT_TRUE(log.has(std::string(BUSY_MSG)));
    EXPECT_EQ(read_file(dir / "doc.q"), "port speed = 3.2\nnote = 0\n");
}

// A program that only reads the document, whatever lock it holds on it, holds up no close:
// the value is written, and nothing says another program is writing.
TEST_F(Ports, AReaderHoldingALockDelaysNoClose) {
    open("port speed = 1.0\nnote = 0\n");
    s->commit_ports(writes({{"speed", Value::real(3.2)}}));
    int reader = ::open((dir / "doc.q").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(::flock(reader, LOCK_EX), 0);
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(reader, F_OFD_SETLK, &fl), 0);
    LogSince log;
    EXPECT_TRUE(s->close(Writer::CLOSE_PATIENCE));
    ::close(reader);
    EXPECT_FALSE(log.has(std::string(BUSY_MSG)));
    EXPECT_EQ(read_file(dir / "doc.q"), "port speed = 3.2\nnote = 0\n");
}

// The close's patience runs on the session's clock: one that a test runs on ends the wait
// when it says the patience is over, however little time passed.
TEST_F(Ports, TheCloseGivesUpWhenTheSessionsClockSaysSo) {
    open("port speed = 1.0\nnote = 0\n");
    s->commit_ports(writes({{"speed", Value::real(3.2)}}));
    int writer = ::open((dir / "doc.q").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    // Each look at the clock finds an hour gone.
    disk.clock([now = std::make_shared<Instant>(std::chrono::steady_clock::now())] {
        return *now += std::chrono::hours(1);
    });
    LogSince log;
    EXPECT_FALSE(s->close(std::chrono::hours(2)));
    ::close(writer);
    EXPECT_TRUE(log.has(std::string(BUSY_MSG)));
    EXPECT_TRUE(log.has("`speed` was not written back — its line would read: port speed = 3.2"));
    EXPECT_EQ(read_file(dir / "doc.q"), "port speed = 1.0\nnote = 0\n");
}

// A close that waits to write into a document moved away reads its name again and again; the
// failure is logged once, with the path it was read at.
TEST_F(Ports, TheCloseOfAMovedDocumentSaysOnceItCannotReadIt) {
    open("port speed = 1.0\nnote = 0\n");
    s->commit_ports(writes({{"speed", Value::real(3.2)}}));
    std::filesystem::rename(dir / "doc.q", dir / "moved.q");
    LogSince log;
    (void)s->close(std::chrono::milliseconds(600));
    std::vector<std::string> unread;
    for (const std::string& l : log.lines())
        if (l.starts_with("read error"))
            unread.push_back(l);
    EXPECT_EQ(unread, std::vector<std::string>{"read error: " + s->loader().path().string() +
                                               ": No such file or directory"});
}

// A value the close cannot write is not dropped in silence: each is logged at level 3 with
// the line it would have written, and the close answers false (the window then ends with
// status 1). A failure of the disk is not waited for.
TEST_F(Ports, AValueTheCloseCannotWriteIsLoggedWithItsLine) {
    open("port speed = 1.0   # m/s\nport n = [1,\n  2]\nx = 1\n");
    s->commit_ports(writes({{"speed", Value::real(3.2)}, {"n", Value::list({Value::integer(3), Value::integer(4)})}}));
    disk.write_fails = ENOSPC;
    LogSince log;
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(s->close(Writer::CLOSE_PATIENCE));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, Writer::CLOSE_PATIENCE);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "text write-back failed: No space left on device",
                               "`speed` was not written back — its line would read: port speed = 3.2   # m/s",
                               "`n` was not written back — its line would read: port n = [3, 4]",
                           }));
    for (const log::Record& r : log.records())
        EXPECT_EQ(r.level, log::Level::Error) << r.msg;
    EXPECT_EQ(read_file(dir / "doc.q"), "port speed = 1.0   # m/s\nport n = [1,\n  2]\nx = 1\n");
}

// An editor that opened the document just before a write-back replaced it writes its save
// into the file replaced. That save is not lost: it takes the document's name back, the
// log says so, and the value waits as a pending rewrite (under `--eager-write` it is
// written into the editor's text a moment later).
TEST_F(Ports, AnEditorsSaveIntoTheReplacedFileIsNotLost) {
    open("port speed = 1.0\nnote = 0\n", true);
    disk.no_leases = true;
    int editor = -1;
    disk.after_rename = [&](int dirfd) {
        if (editor < 0)
            editor = ::openat(dirfd, testing::own_temp(dirfd, "doc.q").c_str(), O_WRONLY | O_CLOEXEC);
    };
    s->commit_ports(writes({{"speed", Value::real(3.2)}}));
    ASSERT_GE(editor, 0);
    disk.after_rename = nullptr;
    EXPECT_EQ(read_file(dir / "doc.q"), "port speed = 3.2\nnote = 0\n");
    const std::string saved = "port speed = 1.0\nnote = 1\n";
    ASSERT_EQ(::ftruncate(editor, 0), 0);
    ASSERT_EQ(::write(editor, saved.data(), saved.size()), ssize_t(saved.size()));
    ::close(editor);
    LogSince log;
    wait(100ms);
    s->poll_watches();
    EXPECT_TRUE(log.has("an editor saved into the document as a rewrite replaced it — its save stands, and "
                        "the rewrites wait"));
    EXPECT_EQ(read_file(dir / "doc.q"), saved);
    EXPECT_EQ(s->writer().pending_ports(), std::vector<std::string>{"speed"});
    EXPECT_EQ(port("speed"), debug_text(Value::real(3.2)));
    wait(QUIET_FOR + 10ms);
    s->poll_watches();
    EXPECT_EQ(read_file(dir / "doc.q"), "port speed = 3.2\nnote = 1\n");
    EXPECT_TRUE(s->writer().pending().empty());
}

TEST_F(Ports, ResetDiscardsThePendingRewritesAndReadsTheDisk) {
    open("port a = 1\nport b = 2\n");
    const std::uint64_t loads = s->loader().load_count();
    s->reset_ports();
    EXPECT_EQ(s->loader().load_count(), loads); // nothing pending: nothing at all
    s->commit_ports(writes({{"a", Value::integer(5)}}));
    {
        LogSince log;
        s->reset_ports();
        EXPECT_TRUE(log.has("discarded 1 pending rewrite — the document reads the disk"));
    }
    EXPECT_EQ(port("a"), debug_text(Value::integer(1)));
    s->commit_ports(writes({{"a", Value::integer(5)}, {"b", Value::integer(6)}}));
    LogSince log;
    s->reset_ports();
    EXPECT_TRUE(log.has("discarded 2 pending rewrites — the document reads the disk"));
    EXPECT_TRUE(s->writer().pending().empty());
    EXPECT_EQ(read_file(dir / "doc.q"), "port a = 1\nport b = 2\n");
}

TEST_F(Ports, SetOverridesPortsAndNeverTheText) {
    const std::string doc = "port a = 1\nstate t = 0\nk = 3\n";
    struct Case {
        std::vector<std::string> sets;
        std::string error; // "" for success; a trailing '*' matches a prefix
        std::string a;     // what `a` holds afterwards, when it is checked
    };
    const std::vector<Case> cases = {
        {{}, "", "Int(1)"},
        {{"a=5"}, "", "Int(5)"},
        {{"  a  = 2 + 3"}, "", "Int(5)"},
        {{"a=\"x=y\""}, "", debug_text(Value::str("x=y"))},
        {{"a=1", "a=2"}, "", "Int(2)"},
        {{"t=9"}, "", ""},
        {{"nope"}, "`--set nope`: a port override is `--set name=value`", ""},
        {{"k=1"}, "`k` is not a port — this document declares `a`, `t`", ""},
        {{"a=7", "zz=1"}, "`zz` is not a port — this document declares `a`, `t`", "Int(7)"},
        {{"a= k + 1 "}, "`k + 1`: *", "Int(1)"},
        {{"a=(1"}, "`(1`: *", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sets.empty() ? "(none)" : c.sets.front());
        open(doc, true);
        auto r = s->set_ports(c.sets);
        if (c.error.empty()) {
            EXPECT_TRUE(r.ok()) << r.error();
        } else if (c.error.back() == '*') {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << r.error();
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.error);
        }
        if (!c.a.empty()) {
            EXPECT_EQ(port("a"), c.a);
        }
        EXPECT_TRUE(s->writer().pending().empty());
        EXPECT_EQ(read_file(dir / "doc.q"), doc);
    }
    open("x = 1\n");
    auto r = s->set_ports({"a=1"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "`a` is not a port — this document declares no ports");
}

} // namespace
} // namespace glimmer::session
