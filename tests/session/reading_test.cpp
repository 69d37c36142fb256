// Loading aside: a changed document is read, gathered and elaborated on the reading thread
// while turns go on with the last program, and the program it prepared is installed by a
// later turn, the gestures made meanwhile carried into it.
//
// The reading thread is held in its read by a document missing for a moment (an editor that
// saves by moving the old file aside): the session's disk holds its wait at a gate for as long
// as the test needs a reload to be under way, whatever the machine's speed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>

#include "session/exchange.h"
#include "session/loader.h"
#include "session/writer.h"
#include "tests/fixtures/eventually.h"
#include "tests/session/disk.h"
#include "tests/session/fixture.h"

namespace glimmer::session {
namespace readingtest {

using namespace std::chrono_literals;
using glimmer::testing::DocDir;
using glimmer::testing::eventually;
using glimmer::testing::LogSince;
using glimmer::testing::read_file;
using glimmer::testing::shown;

// A gate the reading thread waits at, opened by the test.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int waits = 0;
    void wait() {
        std::unique_lock lock(mu);
        ++waits;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    bool is_open() {
        std::lock_guard lock(mu);
        return open;
    }
    bool wait_for_waiter() {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 10s, [&] { return waits > 0; });
    }
    void let_through() {
        std::lock_guard lock(mu);
        open = true;
        cv.notify_all();
    }
};

// `n` filler definitions after the lines a test reads, so that a load has something to do.
std::string doc(const std::string& head, int n) {
    std::string t = head;
    for (int i = 0; i < n; ++i)
        t += "f" + std::to_string(i) + " = " + std::to_string(i) + " * 2\n";
    return t;
}

struct Opened {
    DocDir dir;
    std::filesystem::path path;
    // Outlive the session, whose reading thread may wait at the gate, through the disk, until
    // the session ends.
    Gate gate;
    testing::TestDisk disk;
    std::unique_ptr<Driver> d;

    // Opened with `eager`, durable values are written into the text at once, as under
    // `--eager-write`.
    explicit Opened(const std::string& text, bool eager = false) {
        path = dir.write("doc.q", text);
        Options options;
        options.live = false;
        options.load_aside = true;
        options.eager = eager;
        options.disk = &disk;
        auto made = Driver::open(path, options);
        EXPECT_TRUE(made.ok());
        if (!made.ok())
            return;
        d = std::move(made).value();
        EXPECT_TRUE(d->land().ok());
        // The writer judges the text as soon as it is read: no quiet period to wait for.
        SessionProbe::seams(d->session()).quiet_for = 0ms;
    }

    // A program holds the document open for writing from now on, its saves written in place
    // (`save_held`), until it lets go: a read waits for it at the gate.
    void hold_unsettled() {
        holder = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        EXPECT_GE(holder, 0);
        hold_at_gate();
    }
    // From now on the reads wait at the gate while it is shut, and as the system's once open.
    void hold_at_gate() {
        disk.hold_waits([this](std::chrono::nanoseconds) {
            if (gate.is_open())
                return false;
            gate.wait();
            return true;
        });
    }
    void save_held(const std::string& text) { dir.write("doc.q", text); }
    void let_go() {
        if (holder >= 0)
            ::close(std::exchange(holder, -1));
    }
    ~Opened() { let_go(); }
    int holder = -1;

    // The session is told the document changed: the turn starts a read.
    void told_of_save() {
        d->session().loader().disk_changed()->store(true);
        (void)d->document().turn(std::chrono::steady_clock::now());
    }

    // How many loads the log tells of after `log` began.
    static int reloads(const LogSince& log) {
        int n = 0;
        for (const std::string& line : log.lines())
            n += line.rfind("reloaded", 0) == 0;
        return n;
    }

    // The document goes missing and the session is told it changed: the turn starts a read,
    // which waits at the gate for the document to come back.
    void start_held_reload(Turn& t) {
        std::filesystem::rename(path, dir / "doc.q~");
        hold_at_gate();
        d->session().loader().disk_changed()->store(true);
        t = d->document().turn(std::chrono::steady_clock::now());
        gate.wait_for_waiter();
    }

    // Turns until `main` shows `want`, for at most ten seconds.
    Turn turn_until_shown(const std::string& want, Gestures g = {}) {
        Turn t = d->document().turn(std::chrono::steady_clock::now(), std::move(g));
        eventually([&] { return shown(t) == want; },
                   [&] {
                       (void)SessionProbe::exchange(d->session()).take_news(100ms);
                       t = d->document().turn(std::chrono::steady_clock::now());
                   },
                   10s);
        return t;
    }
};

Gestures drag(const std::string& port, double v) {
    Gestures g;
    g.requests.emplace_back(port, Ask::value(Value::real(v)));
    return g;
}

// While a reload is under way the document answers a gesture with the program it has: the
// picture shows the dragged value. The value dragged then is the one the new program shows,
// and the one written back into the new text; a flush asked for while the text on disk is
// not yet read writes nothing over it, and is carried out when the load lands.
TEST(LoadAside, AGestureDuringAReloadIsAnsweredAndCarriedIntoTheNewProgram) {
    const std::string head = "port a = 1.0\nshown = a * 2\nmain = text(shown)\n";
    Opened o(doc(head + "edited = 1\n", 2000));
    ASSERT_TRUE(o.d);
    EXPECT_EQ(shown(o.d->document().last()), "2.0");

    Turn t;
    o.start_held_reload(t);
    Session& s = o.d->session();
    ASSERT_TRUE(s.reading());
    EXPECT_FALSE(t.settled);
    EXPECT_EQ(s.loader().load_count(), 1u);

    // The user drags while the reload is under way: answered at once, by the old program.
    Turn dragged = o.turn_until_shown("7.0", drag("a", 3.5));
    EXPECT_EQ(shown(dragged), "7.0");
    EXPECT_TRUE(s.reading());
    EXPECT_FALSE(dragged.settled);
    EXPECT_EQ(s.loader().load_count(), 1u);

    // The edited text comes back at the name; a flush now would write over a text not yet
    // read, and waits for the load.
    const std::string edited = doc(head + "edited = 2\n", 2000);
    o.dir.save("doc.q", edited);
    LogSince log;
    o.d->document().flush();
    EXPECT_TRUE(log.has("the document changed on disk — its rewrites wait for the next load"));
    EXPECT_EQ(read_file(o.path), edited);

    o.gate.let_through();
    Result<Turn> landed = o.d->document().wait(Until::Everything, 20s);
    ASSERT_TRUE(landed.ok()) << landed.error().text();
    EXPECT_FALSE(s.reading());
    EXPECT_EQ(s.loader().load_count(), 2u);
    EXPECT_TRUE(log.has("reloaded doc.q (load 2)"));
    EXPECT_EQ(shown(*landed), "7.0");
    EXPECT_EQ(testing::named(*o.d, "edited"), "Value(Int(2))");
    ASSERT_TRUE(o.d->document().port("a"));
    EXPECT_EQ(*o.d->document().port("a"), Value::real(3.5));

    // The flush asked for during the reload was made once it landed, into the edited text.
    const std::string written = doc("port a = 3.5\nshown = a * 2\nmain = text(shown)\nedited = 2\n", 2000);
    EXPECT_EQ(s.loader().text(), written);
    EXPECT_EQ(read_file(o.path), written);
    EXPECT_TRUE(s.writer().pending_ports().empty());
    o.d->document().flush();
    EXPECT_EQ(read_file(o.path), written);
}

// An edit of the dragged port's own declaration, read after the drag, wins over the drag, as
// it wins over any pending rewrite.
TEST(LoadAside, AnEditOfTheDraggedDeclarationWinsOverTheDrag) {
    Opened o("port a = 1.0\nmain = text(a)\n");
    ASSERT_TRUE(o.d);
    Turn t;
    o.start_held_reload(t);
    EXPECT_EQ(shown(o.turn_until_shown("3.5", drag("a", 3.5))), "3.5");
    o.dir.save("doc.q", "port a = 9.0\nmain = text(a)\n");
    LogSince log;
    o.gate.let_through();
    Result<Turn> landed = o.d->document().wait(Until::Everything, 20s);
    ASSERT_TRUE(landed.ok()) << landed.error().text();
    EXPECT_TRUE(log.has("the file's edit to 'a' supersedes its pending rewrite"));
    EXPECT_EQ(shown(*landed), "9.0");
}

// A hover's write while a reload is under way is carried into the new program as a drag's
// is, and never reaches the text; one whose declaration the edit changed goes without a word.
TEST(LoadAside, AHoverDuringAReloadIsCarriedAndNeverWritten) {
    Opened o("port a = 1.0\nport b = 1.0\nmain = text(a + b)\n");
    ASSERT_TRUE(o.d);
    Turn t;
    o.start_held_reload(t);
    Gestures hover;
    hover.requests.emplace_back("a", Ask::value(Value::real(4.0)));
    hover.requests.back().second.passing = true;
    hover.requests.emplace_back("b", Ask::value(Value::real(5.0)));
    hover.requests.back().second.passing = true;
    EXPECT_EQ(shown(o.turn_until_shown("9.0", std::move(hover))), "9.0");
    const std::string edited = "port a = 1.0\nport b = 2.0\nmain = text(a + b)\nc = 1\n";
    o.dir.save("doc.q", edited);
    LogSince log;
    o.gate.let_through();
    Result<Turn> landed = o.d->document().wait(Until::Everything, 20s);
    ASSERT_TRUE(landed.ok()) << landed.error().text();
    EXPECT_EQ(shown(*landed), "6.0");
    EXPECT_FALSE(log.has("the file's edit to 'b' supersedes its pending rewrite"));
    EXPECT_TRUE(o.d->session().writer().pending_ports().empty());
    o.d->document().flush();
    EXPECT_EQ(read_file(o.path), edited);
}

// Write-back's looks at the disk wait for a read under way to land rather than for the read
// itself: a rewrite left undecided by a text not yet settled does not stop the turns while
// the next save is read.
TEST(LoadAside, WriteBackLooksWaitForTheReadUnderWayToLand) {
    Opened o("port a = 1.0\nmain = text(a)\n");
    ASSERT_TRUE(o.d);
    Session& s = o.d->session();
    EXPECT_EQ(shown(o.turn_until_shown("3.5", drag("a", 3.5))), "3.5");
    // A program holds the document open for writing: the text on disk may be half saved.
    o.holder = ::open(o.path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(o.holder, 0);
    o.save_held("port a = 2.0\nmain = text(a)\n");
    // Loaded in place: a load read aside waits for the text to settle, and judges it then.
    s.reload_if_changed();
    ASSERT_TRUE(o.d->document().wait(Until::Everything, 20s).ok());
    ASSERT_TRUE(s.writer().undecided());

    Turn t;
    o.start_held_reload(t);
    ASSERT_TRUE(s.reading());
    // Were the looks to wait for the read, they would end only once the gate opens: the gate
    // opens once they are over, or when patience runs out, so that such a fault fails the test
    // rather than hanging it.
    std::atomic<bool> looked{false};
    std::thread opener([&] {
        eventually([&] { return looked.load(); });
        o.gate.let_through();
    });
    o.disk.clock([later = std::chrono::steady_clock::now() + std::chrono::hours(1)] { return later; });
    s.settle_writes();
    EXPECT_TRUE(s.reading());
    looked = true;
    opener.join();
    o.dir.save("doc.q", "port a = 2.0\nmain = text(a)\n");
    EXPECT_TRUE(o.d->document().wait(Until::Everything, 20s).ok());
}

// A change told while a read is under way is read after it: the last text on disk is the one
// loaded, each text read loaded at most once, in order.
TEST(LoadAside, AChangeDuringAReadIsReadAfterIt) {
    Opened o("x = 1\nmain = text(x)\n");
    ASSERT_TRUE(o.d);
    Turn t;
    o.start_held_reload(t);
    o.dir.save("doc.q", "x = 2\nmain = text(x)\n");
    // Told again while the first read waits: it may have read before this save.
    o.d->session().loader().disk_changed()->store(true);
    (void)o.d->document().turn(std::chrono::steady_clock::now());
    LogSince log;
    o.gate.let_through();
    // The first read lands "x = 2"; a second, if the watcher's word does not show the first
    // read that save, finds the same text and loads nothing. Then a third save comes in the same
    // way and is read too.
    Result<Turn> landed = o.d->document().wait(Until::Everything, 20s);
    ASSERT_TRUE(landed.ok()) << landed.error().text();
    EXPECT_EQ(shown(*landed), "2");
    EXPECT_EQ(o.d->session().loader().load_count(), 2u);
    o.dir.save("doc.q", "x = 3\nmain = text(x)\n");
    o.d->session().loader().disk_changed()->store(true);
    landed = o.d->document().wait(Until::Everything, 20s);
    ASSERT_TRUE(landed.ok()) << landed.error().text();
    EXPECT_EQ(shown(*landed), "3");
    EXPECT_EQ(o.d->session().loader().load_count(), 3u);
    std::vector<std::string> loads;
    for (const std::string& line : log.lines())
        if (line.rfind("reloaded", 0) == 0)
            loads.push_back(line);
    EXPECT_EQ(loads, (std::vector<std::string>{"reloaded doc.q (load 2)", "reloaded doc.q (load 3)"}));
}

// A change told while a read waits is read after it only when the read may have missed it: a
// read that found the file as its writer left it, by the watcher's word (moved in, or closed
// after writing), is the read of that save, and the file is not read a second time for it. A
// word ended since (changes went unseen) has the file read again.
TEST(LoadAside, AReadOfTheSaveItsWriterLeftIsNotMadeAgain) {
    const std::string saved = "x = 2\nmain = text(x)\n";
    for (bool word_ended : {false, true}) {
        SCOPED_TRACE(word_ended ? "the word ended" : "the writer's word stands");
        Opened o("x = 1\nmain = text(x)\n");
        ASSERT_TRUE(o.d);
        Turn t;
        o.start_held_reload(t);
        o.dir.save("doc.q", saved);
        const std::shared_ptr<Told>& told = o.d->session().loader().told();
        ASSERT_TRUE(told);
        EXPECT_TRUE(eventually([&] {
            const std::optional<Stamp> now = disk::stamp_at(o.disk, o.path, disk::Links::Not);
            return now && told->said_done(*now);
        }));
        if (word_ended)
            told->heard(watch::Event::What::Other);
        // Told while the read waits: it may have read before this save.
        o.d->session().loader().disk_changed()->store(true);
        (void)o.d->document().turn(std::chrono::steady_clock::now());
        const long read_before = o.disk.bytes_read;
        o.gate.let_through();
        Result<Turn> landed = o.d->document().wait(Until::Everything, 20s);
        ASSERT_TRUE(landed.ok()) << landed.error().text();
        EXPECT_EQ(shown(*landed), "2");
        EXPECT_EQ(o.d->session().loader().load_count(), 2u);
        // The read under way found the document missing as it began, and reads it twice; a
        // read for the change told meanwhile is a third.
        EXPECT_EQ(o.disk.bytes_read - read_before, long(saved.size()) * (word_ended ? 3 : 2));
    }
}

// A load prepared aside gives the program a load made in place gives: the same symbols,
// diagnostics, graph and results, for a text with problems and a used document.
TEST(LoadAside, ALoadPreparedAsideIsTheLoadMadeInPlace) {
    const std::string first = "use \"lib.q\"\nport p = 2\ny = lib.k * p\nbad = 1 +\nmain = text(y)\n";
    const std::string second = "use \"lib.q\"\nport p = 2\ny = lib.k * p + 1\nz = nope\nmain = text(y)\n";
    std::vector<std::string> seen[2];
    for (int aside = 0; aside < 2; ++aside) {
        DocDir dir;
        dir.write("lib.q", "k = 21\n");
        auto path = dir.write("doc.q", first);
        std::unique_ptr<Driver> d = opened(path, false, aside == 1);
        ASSERT_TRUE(d);
        dir.save("doc.q", second);
        d->session().loader().disk_changed()->store(true);
        LogSince log;
        Result<Turn> landed = d->document().wait(Until::Everything, 20s);
        ASSERT_TRUE(landed.ok()) << landed.error().text();
        std::vector<std::string>& out = seen[aside];
        out = log.lines();
        out.push_back(shown(*landed));
        for (const Diag& g : d->session().loader().diags())
            out.push_back("line " + std::to_string(g.line) + ": " + g.msg);
        for (const Symbol& sym : d->session().loader().program().symbols)
            out.push_back(sym.name + " " + std::to_string(sym.node) + " " + std::to_string(sym.line));
        out.push_back(std::to_string(d->session().loader().program().graph.size()));
        out.push_back(std::to_string(d->session().exchange().published()->size()));
        out.push_back(testing::named(*d, "z"));
    }
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[1].size() > 8, true);
}

// A reload read aside takes what the last elaboration kept for its unchanged bindings, as a
// load made in place does; and a read of the same text, which loads nothing, keeps those
// records for the next edit.
TEST(LoadAside, AReloadAsideTakesWhatTheUnchangedBindingsMadeLastTime) {
    std::string text = "port p = 2\n";
    for (int i = 0; i < 20; ++i)
        text += "b" + std::to_string(i) + " = p * " + std::to_string(i) + "\n";
    text += "main = text(b3)\n";
    std::string edited = text;
    edited.replace(edited.find("p * 5\n"), 5, "p * 50");
    for (int aside = 0; aside < 2; ++aside) {
        SCOPED_TRACE(aside == 1 ? "read aside" : "in place");
        DocDir dir;
        auto path = dir.write("doc.q", text);
        std::unique_ptr<Driver> d = opened(path, false, aside == 1);
        ASSERT_TRUE(d);
        for (const std::string* t : {&text, &edited}) {
            dir.save("doc.q", *t);
            d->session().loader().disk_changed()->store(true);
            Result<Turn> landed = d->document().wait(Until::Everything, 20s);
            ASSERT_TRUE(landed.ok()) << landed.error().text();
        }
        // The watcher may have told of the last save after the wait and started a read of
        // the same text, which holds the records until it lands.
        d->session().finish_read();
        EXPECT_EQ(d->session().loader().load_count(), 2u);
        EXPECT_GE(d->session().loader().reuse().taken(), 19u);
        EXPECT_EQ(testing::named(*d, "b5"), "Value(Int(100))");
    }
}

// The program a load read aside installs lets its intern table go (the next load aside
// interns into a copy of the published graph); a load made in place after it builds the table
// again, and the unchanged declarations keep their nodes.
// The intern table of a load's graph waits with the loader for the next load, aside or in
// place, which takes it back rather than inserting every node again.
TEST(LoadAside, TheNextLoadTakesTheInternTableAndALoadInPlaceStillFindsItsNodes) {
    const std::string text = "port p = 2\na = p * 3\nb = a + 1\nmain = text(b)\n";
    DocDir dir;
    auto path = dir.write("doc.q", text);
    std::unique_ptr<Driver> d = opened(path, false, true);
    ASSERT_TRUE(d);
    const Program& program = d->session().loader().program();
    const Loader& loader = d->session().loader();
    EXPECT_FALSE(program.graph.holds_intern_table());
    EXPECT_TRUE(loader.reuse().holds_intern_table()) << "the first load is made in place";
    dir.save("doc.q", text + "c = b * 2\n");
    d->session().loader().disk_changed()->store(true);
    ASSERT_TRUE(d->document().wait(Until::Everything, 20s).ok());
    ASSERT_EQ(d->session().loader().load_count(), 2u);
    EXPECT_FALSE(program.graph.holds_intern_table());
    EXPECT_TRUE(loader.reuse().holds_intern_table()) << "the load aside took it and left its own";
    std::vector<std::pair<std::string, NodeId>> aside;
    for (const Symbol& sym : program.symbols)
        aside.emplace_back(sym.name, sym.node);
    const std::size_t size = program.graph.size();

    // The watcher may still tell of the save above and have the document read again: the
    // disk holds what is loaded in place, so that read finds the same text.
    const std::string third = text + "c = b * 2\nd = c - 1\n";
    dir.save("doc.q", third);
    d->session().load(third);
    EXPECT_TRUE(loader.reuse().holds_intern_table());
    EXPECT_EQ(program.graph.size(), size + 1) << "only the difference of `d` is new";
    for (std::size_t i = 0; i < aside.size(); ++i) {
        EXPECT_EQ(program.symbols[i].name, aside[i].first);
        EXPECT_EQ(program.symbols[i].node, aside[i].second) << aside[i].first;
    }
    ASSERT_TRUE(d->land().ok());
    EXPECT_EQ(testing::named(*d, "d"), "Value(Int(13))");
}

// A load in place after a load aside interns into the graph the load aside made, with the
// table that load left. A declaration whose many new nodes outgrow the table before it asks
// for nodes the graph already holds finds those nodes: the graph never holds two equal nodes.
TEST(LoadAside, ALoadInPlaceThatOutgrowsTheInternTableFindsTheNodesBeforeIt) {
    const std::string text = "port p = 2\na = p * 3\nb = a + 1\nmain = text(b)\n";
    DocDir dir;
    auto path = dir.write("doc.q", text);
    std::unique_ptr<Driver> d = opened(path, false, true);
    ASSERT_TRUE(d);
    dir.save("doc.q", text + "c = b * 2\n");
    SessionProbe::loader(d->session()).disk_changed()->store(true);
    ASSERT_TRUE(d->document().wait(Until::Everything, 20s).ok());
    ASSERT_EQ(SessionProbe::loader(d->session()).load_count(), 2u);

    // Hundreds of new numbers first, then every expression the document had already.
    std::string list = "e = [";
    for (int i = 0; i < 400; ++i)
        list += std::to_string(1000 + i) + ", ";
    list += "2, 3, 1, p, p * 3, a + 1, b * 2, text(b)]\n";
    const std::string third = text + "c = b * 2\n" + list;
    dir.save("doc.q", third);
    d->session().load(third);
    const Graph& g = SessionProbe::loader(d->session()).program().graph;
    std::unordered_map<std::uint64_t, std::vector<NodeId>> by_hash;
    for (std::size_t id = 0; id < g.size(); ++id) {
        const Op& op = g.node(NodeId(id));
        std::vector<NodeId>& same_hash = by_hash[hash_op(op)];
        for (NodeId other : same_hash)
            EXPECT_FALSE(g.node(other) == op) << "nodes " << other << " and " << id << " are equal";
        same_hash.push_back(NodeId(id));
    }
    ASSERT_TRUE(d->land().ok());
    EXPECT_EQ(testing::named(*d, "b"), "Value(Int(7))");
}

// A gesture made after the user saved an edit of its port's own declaration, while the read
// of that edit waits for it to settle: the edit came first, so the gesture wins. A drag is
// written into the edited text (at once under `--eager-write`, else at the flush), with no
// word of the edit superseding it; a hover is carried into the new program and never written.
TEST(LoadAside, AGestureAfterTheEditOfItsPortWinsOverTheEdit) {
    enum class Kind { Drag, EagerDrag, Hover };
    const std::pair<Kind, const char*> cases[] = {
        {Kind::Drag, "a drag, pending until the flush"},
        {Kind::EagerDrag, "a drag under --eager-write"},
        {Kind::Hover, "a hover"},
    };
    for (const auto& [kind, name] : cases) {
        SCOPED_TRACE(name);
        const std::string rest = "shown = speed * 2\nmain = text(shown)\n";
        Opened o("port speed = 1.0\n" + rest, kind == Kind::EagerDrag);
        ASSERT_TRUE(o.d);
        Session& s = o.d->session();
        o.hold_unsettled();
        const std::string edited = "port speed = 2.0\n" + rest;
        o.save_held(edited);
        o.told_of_save();
        ASSERT_TRUE(o.gate.wait_for_waiter()) << "the read does not wait for the save to settle";
        ASSERT_TRUE(s.reading());

        LogSince log;
        Gestures g = drag("speed", 3.5);
        g.requests.back().second.passing = kind == Kind::Hover;
        EXPECT_EQ(shown(o.turn_until_shown("7.0", std::move(g))), "7.0");
        o.let_go();
        o.gate.let_through();
        Result<Turn> landed = o.d->document().wait(Until::Everything, 20s);
        ASSERT_TRUE(landed.ok()) << landed.error().text();
        EXPECT_EQ(s.loader().load_count(), 2u);
        EXPECT_FALSE(log.has("the file's edit to 'speed' supersedes its pending rewrite"));
        EXPECT_EQ(shown(*landed), "7.0");
        ASSERT_TRUE(o.d->document().port("speed"));
        EXPECT_EQ(*o.d->document().port("speed"), Value::real(3.5));
        switch (kind) {
        case Kind::Drag:
            EXPECT_EQ(s.writer().pending_ports(), std::vector<std::string>{"speed"});
            EXPECT_EQ(read_file(o.path), edited);
            o.d->document().flush();
            [[fallthrough]];
        case Kind::EagerDrag:
            EXPECT_EQ(read_file(o.path), "port speed = 3.5\n" + rest);
            break;
        case Kind::Hover:
            EXPECT_TRUE(s.writer().pending_ports().empty());
            o.d->document().flush();
            EXPECT_EQ(read_file(o.path), edited);
            break;
        }
    }
}

// Under `--eager-write` a drag while a reload is under way, over a document saved with a text
// not yet loaded, waits for that load (said once) and is written when it lands, into the new
// text.
TEST(LoadAside, AnEagerDragDuringAReloadIsWrittenWhenItLands) {
    const std::string head = "port a = 1.0\nshown = a * 2\nmain = text(shown)\n";
    Opened o(head + "edited = 1\n", true);
    ASSERT_TRUE(o.d);
    Session& s = o.d->session();
    Turn t;
    o.start_held_reload(t);
    ASSERT_TRUE(s.reading());
    LogSince log;
    EXPECT_EQ(shown(o.turn_until_shown("6.0", drag("a", 3.0))), "6.0");
    EXPECT_EQ(shown(o.turn_until_shown("7.0", drag("a", 3.5))), "7.0");
    // Said once, however often the drag writes before the load.
    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "the document changed on disk — its rewrites wait for the next load"), 1);
    const std::string edited = head + "edited = 2\n";
    o.dir.save("doc.q", edited);
    EXPECT_EQ(read_file(o.path), edited);

    o.gate.let_through();
    Result<Turn> landed = o.d->document().wait(Until::Everything, 20s);
    ASSERT_TRUE(landed.ok()) << landed.error().text();
    const std::string written = "port a = 3.5\nshown = a * 2\nmain = text(shown)\nedited = 2\n";
    EXPECT_EQ(s.loader().text(), written);
    EXPECT_EQ(read_file(o.path), written);
    EXPECT_TRUE(s.writer().pending_ports().empty());
    EXPECT_EQ(testing::named(*o.d, "edited"), "Value(Int(2))");
}

// A text caught mid-save is never loaded: while a program holds the file open for writing
// (seen through a lease), or, where the system keeps no leases, until its writer says it is
// done by closing it, the read waits; once the save is done the whole text is loaded, once.
TEST(LoadAside, AHalfSavedTextIsNotLoaded) {
    const std::string first = "x = 1\nmain = text(x)\n";
    const std::string whole = "x = 2\ny = x * 10\nmain = text(y)\n";
    const std::string half = whole.substr(0, whole.find("main"));
    struct Case {
        const char* name;
        // The editor writes the first part, holding the file open; the second when the read
        // waits, and closes it. Where the system keeps leases, or not.
        bool leases;
    };
    for (const Case c : {Case{"held open, no leases: its close tells", false}, Case{"held open for writing", true}}) {
        SCOPED_TRACE(c.name);
        int fd = -1;
        int pauses = 0;
        Opened o(first);
        ASSERT_TRUE(o.d);
        Session& s = o.d->session();
        if (c.leases) {
            // However long ago its last write: the writer that holds it is seen.
            o.disk.ahead = std::chrono::hours(1);
            SessionProbe::seams(s).quiet_for = std::chrono::milliseconds(1000);
        } else {
            o.disk.no_leases = true;
            SessionProbe::seams(s).quiet_for = std::chrono::milliseconds(60000);
        }
        fd = ::open(o.path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, half.data(), half.size()), ssize_t(half.size()));
        // At the read's first wait the editor writes the rest and is done; the waits after it
        // are the system's.
        o.disk.hold_waits([&](std::chrono::nanoseconds) {
            if (pauses++ > 0)
                return false;
            std::string tail = whole.substr(half.size());
            ::lseek(fd, 0, SEEK_END);
            EXPECT_EQ(::write(fd, tail.data(), tail.size()), ssize_t(tail.size()));
            ::close(fd);
            fd = -1;
            return true;
        });
        LogSince log;
        o.told_of_save();
        Result<Turn> landed = o.d->document().wait(Until::Everything, 20s);
        ASSERT_TRUE(landed.ok()) << landed.error().text();
        if (fd >= 0)
            ::close(fd);
        EXPECT_GE(pauses, 1);
        EXPECT_EQ(s.loader().text(), whole);
        EXPECT_EQ(Opened::reloads(log), 1);
        EXPECT_EQ(shown(*landed), "20");
    }
}

// A newer save makes the text a read has not installed yet stale: the latest text is loaded
// and the ones between are not, whether the saves come while the read waits for the first to
// settle or after it prepared its load.
TEST(LoadAside, TheLatestSaveIsLoadedAndTheOnesBetweenAreNot) {
    auto text = [](int v) { return "v = " + std::to_string(v) + "\nw = v + 100\nmain = text(w)\n"; };
    {
        SCOPED_TRACE("saved again while the read waits for the first save to settle");
        Opened o(text(1));
        ASSERT_TRUE(o.d);
        o.hold_unsettled();
        LogSince log;
        o.save_held(text(2));
        o.told_of_save();
        ASSERT_TRUE(o.gate.wait_for_waiter()) << "the read does not wait for the save to settle";
        o.save_held(text(3));
        o.save_held(text(4));
        o.told_of_save();
        o.let_go();
        o.gate.let_through();
        Result<Turn> landed = o.d->document().wait(Until::Everything, 20s);
        ASSERT_TRUE(landed.ok()) << landed.error().text();
        o.d->session().finish_read();
        EXPECT_EQ(o.d->session().loader().text(), text(4));
        EXPECT_EQ(Opened::reloads(log), 1);
        EXPECT_EQ(shown(*landed), "104");
    }
    {
        SCOPED_TRACE("saved again after the read prepared its load");
        Opened o(text(1));
        ASSERT_TRUE(o.d);
        Session& s = o.d->session();
        LogSince log;
        o.dir.save("doc.q", text(2));
        o.told_of_save();
        ASSERT_TRUE(eventually([&] { return s.read_landing(); }));
        o.dir.save("doc.q", text(3));
        Result<Turn> landed = o.d->document().wait(Until::Everything, 20s);
        ASSERT_TRUE(landed.ok()) << landed.error().text();
        s.finish_read();
        EXPECT_EQ(s.loader().text(), text(3));
        EXPECT_EQ(Opened::reloads(log), 1);
        EXPECT_EQ(testing::named(*o.d, "w"), "Value(Int(103))");
    }
}

// The close does not wait for a save that never settles: the read under way stops waiting,
// and what it read is loaded before the close's write-back judges the document.
TEST(LoadAside, TheCloseHurriesAReadWaitingForTheDocumentToSettle) {
    Opened o("x = 1\nmain = text(x)\n");
    ASSERT_TRUE(o.d);
    Session& s = o.d->session();
    // A program holds the document open for writing all along.
    const int fd = ::open(o.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string more = "y = 2\n";
    ASSERT_EQ(::write(fd, more.data(), more.size()), ssize_t(more.size()));
    o.told_of_save();
    EXPECT_TRUE(s.reading());
    EXPECT_TRUE(o.d->document().close());
    EXPECT_FALSE(s.reading());
    EXPECT_EQ(s.loader().text(), "x = 1\nmain = text(x)\ny = 2\n");
    ::close(fd);
}

} // namespace readingtest
} // namespace glimmer::session
