// The walk exchange with the real evaluation thread: the filter that keeps results of old
// port values out, walks that outlive loads, abandoned walks, announcements of standing
// problems, state reset, retry, and a walk whose evaluation throws.
#include "eval/evaluator.h"
#include "session/exchange.h"
#include "session/loader.h"
#include "session/session.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "eval/walk.h"
#include "tests/fixtures/failing_map.h"
#include "tests/fixtures/eventually.h"
#include "tests/session/parts_probe.h"
#include "tests/session/fixture.h"
#include "value/map.h"

namespace glimmer::session {
namespace {

using namespace std::chrono_literals;
using testing::DocDir;
using testing::LogSince;
using testing::named;
using testing::opened;

// The next news message of the walk in flight, waiting for it.
eval::WalkNews next_news(Session& s) {
    auto n = SessionProbe::exchange(s).next_news(60s);
    EXPECT_TRUE(n.has_value()) << "no news within the patience";
    return n ? std::move(*n) : eval::WalkNews{eval::WalkNews::Done{}};
}

TEST(WalkExchange, WritesDuringAWalkLetItLandAndWantOneMoreWalk) {
    DocDir dir;
    auto d = opened(dir.write("doc.q", "port p = 1\na = p + 1\nb = 3\n"));
    ASSERT_TRUE(d);
    Session& s = d->session();
    ExchangeProbe::forget_named(SessionProbe::exchange(s));
    // A write first, so that no root is current and the walk below evaluates them all.
    ASSERT_TRUE(SessionProbe::eval(s).commit({{"p", Value::integer(2)}}).ok());
    s.absorb_writes();
    // a (which reads the port just written) and b are shown; b lands before the writes.
    for (const char* name : {"b", "a"})
        for (const Symbol& sym : s.loader().program().symbols)
            if (sym.name == name)
                SessionProbe::exchange(s).want(sym.node, false);
    SessionProbe::exchange(s).want_walk();
    s.pump();
    ASSERT_TRUE(s.exchange().in_flight());
    const auto flag = s.exchange().in_flight()->cancel;
    while (named(*d, "b") == "absent" && s.exchange().in_flight())
        SessionProbe::exchange(s).apply_news(next_news(s));
    ASSERT_EQ(named(*d, "b"), "Value(Int(3))");

    // Two gestures while the walk runs: it goes on.
    ASSERT_TRUE(SessionProbe::eval(s).commit({{"p", Value::integer(5)}}).ok());
    s.absorb_writes();
    ASSERT_TRUE(SessionProbe::eval(s).commit({{"p", Value::integer(7)}}).ok());
    s.absorb_writes();
    EXPECT_FALSE(flag->load());
    EXPECT_EQ(s.exchange().in_flight()->written, std::set<std::string>{"p"});
    EXPECT_EQ(s.exchange().in_flight()->state, InFlight::State::Running);

    while (s.exchange().in_flight())
        SessionProbe::exchange(s).apply_news(next_news(s));
    // What read p landed as its last known result, of the value p had when the walk began,
    // and is not current; what did not read it landed current.
    EXPECT_EQ(named(*d, "a"), "Value(Int(3))");
    EXPECT_EQ(named(*d, "b"), "Value(Int(3))");
    for (const Symbol& sym : s.loader().program().symbols)
        if (sym.name == "a") {
            EXPECT_FALSE(s.eval().current(sym.node));
        }
    EXPECT_TRUE(s.exchange().walk_wanted());

    // The root the writes reached goes again, first.
    s.pump();
    ASSERT_TRUE(s.exchange().in_flight());
    EXPECT_EQ(s.exchange().in_flight()->revision, s.eval().revision());
    EXPECT_FALSE(s.exchange().walk_wanted());
    ASSERT_TRUE(d->land().ok());
    EXPECT_EQ(named(*d, "a"), "Value(Int(8))");
}

// p is read by a (shown) and by c (not shown); q by b (shown); nothing reads r.
constexpr const char* READERS = "port p = 1\nport q = 1\nport r = 1\na = p + 1\nb = q + 1\nc = p * 2\nd = r\n";

NodeId sym(const Session& s, const std::string& name) {
    for (const Symbol& x : s.loader().program().symbols)
        if (x.name == name)
            return x.node;
    ADD_FAILURE() << "no symbol " << name;
    return 0;
}

std::size_t place(const InFlight& f, NodeId n) {
    return std::size_t(std::find(f.roots.begin(), f.roots.end(), n) - f.roots.begin());
}

TEST(WalkExchange, AWriteCutsOnlyTheRootsItReachesThatNobodyIsShown) {
    DocDir dir;
    auto d = opened(dir.write("doc.q", READERS));
    ASSERT_TRUE(d);
    Session& s = d->session();
    // Every root stale, a and b shown.
    ASSERT_TRUE(SessionProbe::eval(s)
                    .commit({{"p", Value::integer(2)}, {"q", Value::integer(2)}, {"r", Value::integer(2)}})
                    .ok());
    s.absorb_writes();
    SessionProbe::exchange(s).start_scene();
    SessionProbe::exchange(s).want(sym(s, "a"), false);
    SessionProbe::exchange(s).want(sym(s, "b"), false);
    s.pump();
    ASSERT_TRUE(s.exchange().in_flight());
    const InFlight& f = *s.exchange().in_flight();
    ASSERT_EQ(f.shown, 2u);

    ASSERT_TRUE(SessionProbe::eval(s).commit({{"p", Value::integer(3)}}).ok());
    s.absorb_writes();
    EXPECT_FALSE(f.cancel->load());
    EXPECT_FALSE(f.cuts->is_cut(place(f, sym(s, "a")))); // reached, but shown
    EXPECT_FALSE(f.cuts->is_cut(place(f, sym(s, "b")))); // not reached
    EXPECT_TRUE(f.cuts->is_cut(place(f, sym(s, "c"))));  // reached, nobody shows it
    EXPECT_FALSE(f.cuts->is_cut(place(f, sym(s, "d"))));
    ASSERT_TRUE(d->land().ok());
    EXPECT_EQ(named(*d, "a"), "Value(Int(4))");
    EXPECT_EQ(named(*d, "c"), "Value(Int(6))");
    EXPECT_EQ(named(*d, "d"), "Value(Int(2))");
}

TEST(WalkExchange, TheViewsThatReadWhatWasWrittenGoFirst) {
    DocDir dir;
    auto d = opened(dir.write("doc.q", READERS));
    ASSERT_TRUE(d);
    Session& s = d->session();
    // e is new and never computed; b reads the port written next.
    s.load(std::string(READERS) + "e = 10\n");
    ASSERT_TRUE(SessionProbe::eval(s).commit({{"q", Value::integer(5)}}).ok());
    s.absorb_writes();
    SessionProbe::exchange(s).start_scene();
    SessionProbe::exchange(s).want(sym(s, "e"), false);
    SessionProbe::exchange(s).want(sym(s, "b"), false);
    s.pump();
    ASSERT_TRUE(s.exchange().in_flight());
    ASSERT_GE(s.exchange().in_flight()->roots.size(), 2u);
    EXPECT_EQ(s.exchange().in_flight()->roots[0], sym(s, "b"));
    EXPECT_EQ(s.exchange().in_flight()->roots[1], sym(s, "e"));
    EXPECT_EQ(s.exchange().in_flight()->shown, 2u);
    ASSERT_TRUE(d->land().ok());
    EXPECT_EQ(named(*d, "b"), "Value(Int(6))");
}

TEST(WalkExchange, TheQuickLaneLandsAShownRootWhileTheFirstLaneIsBusy) {
    DocDir dir;
    auto d = opened(dir.write("doc.q", READERS));
    ASSERT_TRUE(d);
    Session& s = d->session();
    // b has landed once (so its cost is known) and is shown.
    SessionProbe::exchange(s).start_scene();
    SessionProbe::exchange(s).want(sym(s, "b"), false);
    ASSERT_TRUE(SessionProbe::eval(s).commit({{"q", Value::integer(2)}}).ok());
    s.absorb_writes();
    s.pump();
    ASSERT_TRUE(d->land().ok());
    EXPECT_EQ(named(*d, "b"), "Value(Int(3))");

    // A walk that never ends holds the first lane, as a heavy view would, with b queued in
    // it; a write then leaves b stale.
    InFlight busy;
    busy.cancel = std::make_shared<std::atomic<bool>>(false);
    busy.cuts = std::make_shared<eval::RootCuts>(1);
    busy.roots = {sym(s, "b")};
    busy.shown = 1;
    busy.revision = s.eval().revision();
    ExchangeProbe::in_flight(SessionProbe::exchange(s)) = busy;
    ASSERT_TRUE(SessionProbe::eval(s).commit({{"q", Value::integer(5)}}).ok());
    s.absorb_writes();
    SessionProbe::exchange(s).start_scene();
    SessionProbe::exchange(s).want(sym(s, "b"), false);
    s.pump();
    ASSERT_TRUE(s.exchange().quick_flight());
    EXPECT_TRUE(busy.cuts->is_cut(0)); // the first lane would compute it at the old value
    // The first lane stays busy; the quick one lands b.
    testing::eventually([&] { return !s.exchange().quick_flight(); }, [&] { s.pump(); }, 60s);
    EXPECT_FALSE(s.exchange().quick_flight());
    EXPECT_EQ(named(*d, "b"), "Value(Int(6))");
    EXPECT_TRUE(s.eval().current(sym(s, "b")));
    ExchangeProbe::in_flight(SessionProbe::exchange(s)).reset();
}

TEST(WalkExchange, NewsOfManyRootsNobodyIsShownTravelsInBatches) {
    std::string text = "port p = 0\n";
    for (int i = 0; i < 400; ++i)
        text += "x" + std::to_string(i) + " = p + " + std::to_string(i) + "\n";
    DocDir dir;
    auto d = opened(dir.write("doc.q", text));
    ASSERT_TRUE(d);
    Session& s = d->session();
    ASSERT_TRUE(SessionProbe::eval(s).commit({{"p", Value::integer(1)}}).ok());
    s.absorb_writes();
    s.pump();
    ASSERT_TRUE(s.exchange().in_flight());
    std::size_t messages = 0, roots = 0;
    while (s.exchange().in_flight()) {
        eval::WalkNews n = next_news(s);
        ++messages;
        if (eval::WalkNews::Batch* b = n.if_batch())
            roots += b->roots.size();
        else if (n.if_root())
            ++roots;
        SessionProbe::exchange(s).apply_news(std::move(n));
    }
    EXPECT_EQ(roots, 401u); // the port's own node is a root too
    EXPECT_LT(messages, 100u);
    EXPECT_EQ(named(*d, "x0"), "Value(Int(1))");
    EXPECT_EQ(named(*d, "x399"), "Value(Int(400))");
}

TEST(WalkExchange, AWalkInFlightDuringALoadLandsNothingTheEditChanged) {
    DocDir dir;
    auto d = opened(dir.write("doc.q", "x = 1\n"));
    ASSERT_TRUE(d);
    Session& s = d->session();
    // Forgotten, so that the walk computes it rather than answer it from the memo.
    const NodeId old_x = sym(s, "x");
    SessionProbe::eval(s).forget(old_x);
    SessionProbe::exchange(s).restart_walk();
    s.pump();
    ASSERT_TRUE(s.exchange().in_flight());
    s.load("x = 2\ny = 3\n");
    // The walk goes on, without the old x, which nothing of the new text reads.
    const InFlight& f = *s.exchange().in_flight();
    EXPECT_EQ(f.state, InFlight::State::Running);
    EXPECT_TRUE(f.outlived_load);
    EXPECT_FALSE(f.cancel->load());
    ASSERT_LT(place(f, old_x), f.roots.size());
    EXPECT_TRUE(f.cuts->is_cut(place(f, old_x)));
    // None of its news lands for a definition of the new text; its end ends it.
    while (s.exchange().in_flight()) {
        SessionProbe::exchange(s).apply_news(next_news(s));
        for (std::size_t i = 0; i < s.loader().program().symbols.size(); ++i)
            EXPECT_EQ(s.exchange().landed(i), nullptr);
    }
    ASSERT_TRUE(d->land().ok());
    EXPECT_EQ(named(*d, "x"), "Value(Int(2))");
    EXPECT_EQ(named(*d, "y"), "Value(Int(3))");
}

// Holds the evaluation thread as it is about to compute one node until the test lets it go,
// and counts the node's computations. Made after the session it serves, so that it opens
// before the session joins the thread.
class HeldNode {
public:
    HeldNode() = default;
    HeldNode(const HeldNode&) = delete;
    HeldNode& operator=(const HeldNode&) = delete;
    ~HeldNode() { open(); }

    std::function<void(NodeId)> hook() const {
        return [st = st_](NodeId n) {
            std::unique_lock l(st->m);
            if (n != st->at)
                return;
            ++st->computed;
            st->reached = true;
            st->cv.notify_all();
            st->cv.wait_for(l, 60s, [&] { return !st->closed; });
        };
    }
    void hold_at(NodeId n) {
        std::lock_guard l(st_->m);
        st_->at = n;
    }
    void close() {
        std::lock_guard l(st_->m);
        st_->closed = true;
        st_->reached = false;
    }
    void open() {
        std::lock_guard l(st_->m);
        st_->closed = false;
        st_->cv.notify_all();
    }
    bool reached() {
        std::unique_lock l(st_->m);
        return st_->cv.wait_for(l, 60s, [&] { return st_->reached; });
    }
    int computed() {
        std::lock_guard l(st_->m);
        return st_->computed;
    }

private:
    struct State {
        std::mutex m;
        std::condition_variable cv;
        NodeId at = NodeId(~0u);
        bool closed = true;
        bool reached = false;
        int computed = 0;
    };
    std::shared_ptr<State> st_ = std::make_shared<State>();
};

// `out` stands for a slow definition (held at the gate while edits come); `main` shows it
// beside `gain`, which it does not read.
constexpr const char* SLOW_BESIDE = "port k = 0.5\ngain = 0.5\n"
                                    "out = reduce s = 0 for i in 0..2000 { s + i * k }\n"
                                    "main = block { text(out), text(gain) }\n";

std::string slow_beside_with(const std::string& from, const std::string& to) {
    std::string t = SLOW_BESIDE;
    t.replace(t.find(from), from.size(), to);
    return t;
}

// An edit of what `main` shows while the walk of a slow definition that `main` does not read
// runs: the new `main` goes out beside that walk and lands while it is still held; with the
// switch off it waits for that walk to end. So too when `main` keeps its node and reads a port
// whose initial the edit changed: its result landed at the same revision, for a load moves
// none, yet it is no answer to the document that is.
TEST(WalkExchange, AnEditsShownViewsGoOutBesideTheWalkItOutlived) {
    const std::string doc = "port k = 0.5\nport g = 0.5\nout = reduce s = 0 for i in 0..2000 { s + i * k }\n";
    const std::vector<std::pair<const char*, std::string>> edits = {
        {"main edited", doc + "main = text(g * 2)\n"},
        {"the initial of a port main reads changed", "port k = 0.5\nport g = 1.0\nout = reduce s = 0 for i in 0..2000 { s + i * k }\nmain = text(g)\n"},
    };
    for (const auto& [what, edit] : edits)
        for (bool beside : {true, false}) {
            SCOPED_TRACE(std::string(what) + (beside ? ", beside" : ", after"));
            DocDir dir;
            auto d = opened(dir.write("doc.q", "gain = 0.5\n"));
            ASSERT_TRUE(d);
            HeldNode gate;
            Session& s = d->session();
            SessionProbe::switches(s).shown_beside_kept = beside;
            SessionProbe::seams(s).before_compute = gate.hook();
            s.load(doc + "main = text(g)\n");
            gate.hold_at(sym(s, "out"));
            auto shown = [&] {
                const Turn t = d->turn();
                const auto* text = t.picture ? std::get_if<paint::WinScene::Text>(&t.picture->scene.v) : nullptr;
                return text ? text->text : std::string();
            };
            // Turns until the picture shows `want`, for at most `span`.
            auto until = [&](const std::string& want, std::chrono::milliseconds span) {
                std::string now = shown();
                for (auto end = std::chrono::steady_clock::now() + span;
                     now != want && std::chrono::steady_clock::now() < end;)
                    now = shown();
                return now;
            };
            d->turn();
            ASSERT_TRUE(gate.reached());
            ASSERT_EQ(until("0.5", 20s), "0.5");

            s.load(edit);
            EXPECT_EQ(shown(), "0.5") << "the old text stands in, never a blank";
            const std::string now = until("1.0", beside ? 20s : 300ms);
            EXPECT_EQ(now == "1.0", beside) << now;
            EXPECT_EQ(s.counters().shown_beside_kept != 0, beside);
            ASSERT_TRUE(SessionProbe::exchange(s).in_flight()) << "the walk it outlived is still held";
            gate.open();
            ASSERT_TRUE(d->land().ok());
            EXPECT_EQ(shown(), "1.0");
        }
}

// An edit of a slow definition and of a text beside it: while the slow one computes again,
// the block stands in with its old value and the text shows the edit.
TEST(WalkExchange, AnEditedViewThatReadsNoSlowDefinitionLandsBeforeOneThatDoes) {
    auto doc = [](int k) {
        return "k = " + std::to_string(k) + "\nslow = reduce s = 0 for i in 0..2000 { s + i * k }\n" +
               "main = block { text(slow), text(\"v" + std::to_string(k) + "\") }\n";
    };
    DocDir dir;
    auto d = opened(dir.write("doc.q", doc(1)));
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->land().ok());
    HeldNode gate;
    Session& s = d->session();
    SessionProbe::seams(s).before_compute = gate.hook();
    auto cells = [&] {
        const Turn t = d->turn();
        std::vector<std::string> out;
        if (const auto* b = t.picture ? std::get_if<paint::WinScene::Block>(&t.picture->scene.v) : nullptr)
            for (const auto& row : b->rows)
                for (const auto& c : row)
                    if (const auto* text = std::get_if<paint::WinScene::Text>(&c.v))
                        out.push_back(text->text);
        return out;
    };
    ASSERT_EQ(cells(), (std::vector<std::string>{"1999000", "v1"}));

    s.load(doc(2));
    gate.hold_at(sym(s, "slow"));
    std::vector<std::string> now = cells();
    EXPECT_EQ(now, (std::vector<std::string>{"1999000", "v1"})) << "the old block stands in";
    for (auto end = std::chrono::steady_clock::now() + 20s; now.size() == 2 && now[1] != "v2" &&
                                                             std::chrono::steady_clock::now() < end;)
        now = cells();
    EXPECT_EQ(now, (std::vector<std::string>{"1999000", "v2"}));
    EXPECT_TRUE(gate.reached()) << "`slow` is still computed";
    gate.open();
    ASSERT_TRUE(d->land().ok());
    EXPECT_EQ(cells(), (std::vector<std::string>{"3998000", "v2"}));
}

// A slow definition's walk goes on through edits that cannot reach it, and lands what a fresh
// start lands; an edit that reaches it cuts it, and it is computed again.
TEST(WalkExchange, ASlowDefinitionsWalkOutlivesEditsItDoesNotRead) {
    struct Case {
        const char* what;
        // Written, and its walk held at `out`, after `out` first landed; else `out` is held
        // in its first computation.
        std::optional<double> write;
        std::vector<std::string> edits;
        // Whether `out`'s root in the held walk is cut by the edits, and the root held
        // computing it.
        bool cut;
        // Computations of the `out` held, from its first to the end.
        int computed;
    };
    const std::vector<Case> cases = {
        {"another definition edited three times",
         std::nullopt,
         {slow_beside_with("gain = 0.5", "gain = 0.6"), slow_beside_with("gain = 0.5", "gain = 0.7"),
          slow_beside_with("gain = 0.5", "gain = 0.8")},
         false,
         1},
        {"a definition inserted above it, then a failing one below",
         std::nullopt,
         {std::string("z = 1\n") + SLOW_BESIDE, std::string("z = 1\n") + SLOW_BESIDE + "bad = \"a\" + 1\n"},
         false,
         1},
        {"the slow definition itself edited",
         std::nullopt,
         {slow_beside_with("0..2000", "0..2001")},
         true,
         1},
        // Known to read it only once it landed: it lands, is dropped, and is computed again.
        {"the initial of a port it reads changed in its first computation",
         std::nullopt,
         {slow_beside_with("port k = 0.5", "port k = 0.7")},
         false,
         2},
        // The load seeds the written port again: its known readers are cut.
        {"another definition edited while it computes after a write to a port it reads",
         0.9,
         {slow_beside_with("gain = 0.5", "gain = 0.6")},
         true,
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DocDir dir;
        auto d = opened(dir.write("doc.q", "gain = 0.5\n"));
        ASSERT_TRUE(d);
        HeldNode gate;
        Session& s = d->session();
        Exchange& x = SessionProbe::exchange(s);
        SessionProbe::seams(s).before_compute = gate.hook();
        s.load(SLOW_BESIDE);
        const NodeId out = sym(s, "out");
        gate.hold_at(out);
        if (c.write) {
            gate.open();
            ASSERT_TRUE(d->land().ok());
            gate.close();
            ASSERT_TRUE(SessionProbe::eval(s).commit({{"k", Value::real(*c.write)}}).ok());
        }
        d->turn();
        ASSERT_TRUE(gate.reached());
        ASSERT_TRUE(x.in_flight());
        const std::shared_ptr<std::atomic<bool>> cancel = x.in_flight()->cancel;
        for (const std::string& edit : c.edits) {
            s.load(edit);
            d->turn();
        }
        // The walk held at `out` is still the one in flight.
        ASSERT_TRUE(x.in_flight());
        const InFlight& f = *x.in_flight();
        EXPECT_EQ(f.cancel, cancel);
        EXPECT_FALSE(cancel->load());
        EXPECT_EQ(f.state, InFlight::State::Running);
        ASSERT_LT(place(f, out), f.roots.size());
        EXPECT_EQ(f.cuts->is_cut(place(f, out)), c.cut);
        // So is the root held computing it (which may be a view the edit replaced).
        ASSERT_NE(f.cuts->running(), eval::RootCuts::NO_ROOT);
        EXPECT_EQ(f.cuts->is_cut(f.cuts->running()), c.cut);
        gate.open();
        ASSERT_TRUE(d->land().ok());
        EXPECT_EQ(gate.computed(), c.computed);

        // What a fresh start on the last text shows and says.
        DocDir fresh_dir;
        auto fresh = opened(fresh_dir.write("doc.q", c.edits.back()));
        ASSERT_TRUE(fresh);
        for (const Symbol& sy : fresh->session().loader().program().symbols)
            if (sy.name != "main") {
                EXPECT_EQ(named(*d, sy.name), named(*fresh, sy.name)) << sy.name;
            }
        EXPECT_EQ(s.problems(), fresh->session().problems());
        EXPECT_FALSE(s.standing_due());
        EXPECT_EQ(s.announced().size(), fresh->session().announced().size());
        const Turn mine = d->turn();
        const Turn theirs = fresh->turn();
        ASSERT_TRUE(mine.picture && theirs.picture);
        EXPECT_TRUE(paint::WinScene::eq(mine.picture->scene, theirs.picture->scene));
    }
}

// The switch that keeps a walk over a load, on and off: an edit that cannot reach the slow
// definition leaves its walk running, and `out` is computed once; with the switch off the load
// abandons that walk and `out` is computed again. Both land what a fresh start shows.
TEST(WalkExchange, AWalkKeptOverALoadLandsWhatAnAbandonedOneComputesAgain) {
    const std::string edited = slow_beside_with("gain = 0.5", "gain = 0.6");
    DocDir fresh_dir;
    auto fresh = opened(fresh_dir.write("doc.q", edited));
    ASSERT_TRUE(fresh);
    for (const bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "kept over loads" : "abandoned by loads");
        DocDir dir;
        auto d = opened(dir.write("doc.q", "gain = 0.5\n"));
        ASSERT_TRUE(d);
        HeldNode gate;
        Session& s = d->session();
        Exchange& x = SessionProbe::exchange(s);
        SessionProbe::switches(s).keep_over_loads = keep;
        // What is shown after the load would otherwise go out beside the kept walk, and may
        // compute `out` again before the kept walk's answer lands: this test is of the kept
        // walk alone (the lane beside it has tests of its own).
        SessionProbe::switches(s).shown_beside_kept = false;
        SessionProbe::seams(s).before_compute = gate.hook();
        s.load(SLOW_BESIDE);
        gate.hold_at(sym(s, "out"));
        d->turn();
        ASSERT_TRUE(gate.reached());
        ASSERT_TRUE(x.in_flight());
        const std::shared_ptr<std::atomic<bool>> cancel = x.in_flight()->cancel;
        s.load(edited);
        ASSERT_TRUE(x.in_flight());
        EXPECT_EQ(x.in_flight()->cancel, cancel);
        EXPECT_EQ(cancel->load(), !keep);
        EXPECT_EQ(x.in_flight()->state, keep ? InFlight::State::Running : InFlight::State::Abandoned);
        EXPECT_EQ(x.in_flight()->outlived_load, keep);
        gate.open();
        ASSERT_TRUE(d->land().ok());
        EXPECT_EQ(gate.computed(), keep ? 1 : 2);
        for (const Symbol& sy : fresh->session().loader().program().symbols)
            if (sy.name != "main") {
                EXPECT_EQ(named(*d, sy.name), named(*fresh, sy.name)) << sy.name;
            }
        const Turn mine = d->turn();
        const Turn theirs = fresh->turn();
        ASSERT_TRUE(mine.picture && theirs.picture);
        EXPECT_TRUE(paint::WinScene::eq(mine.picture->scene, theirs.picture->scene));
    }
}

// A replaced fiber gives its constructor calls other values under the same nodes: the load
// forgets every memo, and the walk in flight is thrown away with them.
TEST(WalkExchange, ALoadThatReplacesAFiberAbandonsTheWalk) {
    const std::string fiber = "fiber P = { a: Real, b: Real }\npb = P(1, 2).b\n";
    const std::string swapped = "fiber P = { b: Real, a: Real }\npb = P(1, 2).b\n";
    DocDir dir;
    auto d = opened(dir.write("doc.q", "gain = 0.5\n"));
    ASSERT_TRUE(d);
    HeldNode gate;
    Session& s = d->session();
    Exchange& x = SessionProbe::exchange(s);
    SessionProbe::seams(s).before_compute = gate.hook();
    s.load(fiber + SLOW_BESIDE);
    gate.hold_at(sym(s, "out"));
    d->turn();
    ASSERT_TRUE(gate.reached());
    ASSERT_TRUE(x.in_flight());
    s.load(swapped + SLOW_BESIDE);
    EXPECT_EQ(x.in_flight()->state, InFlight::State::Abandoned);
    EXPECT_TRUE(x.in_flight()->cancel->load());
    gate.open();
    ASSERT_TRUE(d->land().ok());
    EXPECT_EQ(gate.computed(), 2);
    EXPECT_EQ(named(*d, "pb"), "Value(Real(1.0))");
    DocDir fresh_dir;
    auto fresh = opened(fresh_dir.write("doc.q", swapped + SLOW_BESIDE));
    ASSERT_TRUE(fresh);
    for (const char* name : {"pb", "out"})
        EXPECT_EQ(named(*d, name), named(*fresh, name)) << name;
}

TEST(WalkExchange, AnEditWalksWhatItReachedAndKeepsTheCurrentResultsAtOnce) {
    DocDir dir;
    auto d = opened(dir.write("doc.q", "a = 1\nb = a + 1\nc = 10\n"));
    ASSERT_TRUE(d);
    Session& s = d->session();
    s.load("a = 2\nb = a + 1\nc = 10\n");
    s.pump();
    ASSERT_TRUE(s.exchange().in_flight());
    // c is as it was, current at this revision: its result is there before any news.
    EXPECT_EQ(named(*d, "c"), "Value(Int(10))");
    EXPECT_EQ(named(*d, "a"), "absent");
    EXPECT_EQ(named(*d, "b"), "absent");
    ASSERT_TRUE(d->land().ok());
    EXPECT_EQ(named(*d, "a"), "Value(Int(2))");
    EXPECT_EQ(named(*d, "b"), "Value(Int(3))");
    EXPECT_EQ(named(*d, "c"), "Value(Int(10))");
}

// A node the evaluator keeps no memo of (one inside a loop, evaluated outside it) is never
// current: once a walk of this revision has landed it, what landed is final, and no walk
// after walk is wanted for it.
TEST(WalkExchange, ANodeThatLandsWithoutAMemoIsWalkedOnceARevision) {
    DocDir dir;
    auto d = opened(dir.write("doc.q", "xs = for j in 0..3 { j * 2 }\n"));
    ASSERT_TRUE(d);
    Session& s = d->session();
    Exchange& ex = SessionProbe::exchange(s);
    const Graph& g = s.loader().program().graph;
    std::optional<NodeId> inside;
    for (NodeId id = 0; id < g.size() && !inside; ++id)
        if (g.open_depth(id))
            inside = id;
    ASSERT_TRUE(inside);
    auto wants_a_walk = [&] {
        ex.start_scene();
        auto [r, held] = ex.resolve_held(*inside, false);
        return std::pair(held, ex.walk_wanted());
    };
    EXPECT_EQ(wants_a_walk(), std::pair(true, true));
    s.pump();
    ASSERT_TRUE(ex.in_flight());
    ASSERT_TRUE(d->land().ok());
    // Landed at this revision: final, though no memo holds it.
    EXPECT_FALSE(s.eval().current(*inside));
    ex.start_scene();
    auto [r, held] = ex.resolve_held(*inside, false);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_error());
    EXPECT_FALSE(held);
    EXPECT_FALSE(ex.walk_wanted());
    EXPECT_TRUE(ex.shown_current());
    s.pump();
    EXPECT_TRUE(ex.idle());
    // A write makes a new revision, whose walk lands it again.
    ASSERT_TRUE(SessionProbe::eval(s).commit({}).ok());
    EXPECT_EQ(wants_a_walk(), std::pair(true, true));
}

TEST(WalkExchange, AWalkWithNoRootsIsSubmittedAndEnds) {
    DocDir dir;
    auto d = opened(dir.write("doc.q", "# nothing\n"));
    ASSERT_TRUE(d);
    Session& s = d->session();
    EXPECT_TRUE(s.loader().program().symbols.empty());
    SessionProbe::exchange(s).want_walk();
    s.pump();
    ASSERT_TRUE(s.exchange().in_flight());
    ASSERT_TRUE(d->land().ok());
    EXPECT_FALSE(s.exchange().in_flight());
}

TEST(WalkExchange, LoadsAnnounceProblemsThatAppearAndClear) {
    DocDir dir;
    auto d = opened(dir.write("doc.q", "x = 1\ny = 2\n"));
    ASSERT_TRUE(d);
    Session& s = d->session();

    LogSince appeared;
    s.load("x = 1\ny = \"a\" + 1\n");
    ASSERT_TRUE(d->land().ok());
    auto recs = appeared.records();
    ASSERT_EQ(s.announced().size(), 1u);
    const std::string text = s.announced()[0].text;
    EXPECT_TRUE(text.starts_with("y: ")) << text;
    auto it = std::find_if(recs.begin(), recs.end(), [&](const log::Record& r) { return r.msg == text; });
    ASSERT_NE(it, recs.end());
    EXPECT_EQ(it->level, log::Level::Error);
    ASSERT_TRUE(it->src);
    EXPECT_EQ(it->src->text, "y = \"a\" + 1");
    EXPECT_FALSE(appeared.has("1 problem cleared"));

    LogSince unchanged;
    s.load("x = 1\ny = \"a\" + 1\n");
    ASSERT_TRUE(d->land().ok());
    for (const std::string& l : unchanged.lines())
        EXPECT_TRUE(l.starts_with("reloaded")) << l;

    LogSince cleared;
    s.load("x = 1\ny = 2\n");
    ASSERT_TRUE(d->land().ok());
    EXPECT_TRUE(cleared.has("1 problem cleared"));
    EXPECT_TRUE(s.announced().empty());
}

TEST(WalkExchange, ResettingStateReseedsEveryStatePortAndSaysHowMany) {
    DocDir dir;
    auto d =
        opened(dir.write("doc.q", "state a = 1\nstate b = 2\nstate c = 3\nport p = 0\nsum = a + b + c\n"));
    ASSERT_TRUE(d);
    Session& s = d->session();
    EXPECT_FALSE(!s.written_state().empty());
    ASSERT_TRUE(SessionProbe::eval(s).commit({{"b", Value::integer(20)}, {"p", Value::integer(1)}}).ok());
    ASSERT_TRUE(d->land().ok());
    EXPECT_EQ(named(*d, "sum"), "Value(Int(24))");
    EXPECT_TRUE(!s.written_state().empty());
    EXPECT_EQ(s.written_state(), std::vector<std::string_view>{"b"});

    LogSince log;
    s.reset_state();
    EXPECT_TRUE(log.has("reset 3 state ports — state reads its initials"));
    ASSERT_TRUE(d->land().ok());
    EXPECT_EQ(named(*d, "sum"), "Value(Int(6))");
    EXPECT_FALSE(!s.written_state().empty());

    // Nothing written: nothing happens.
    LogSince quiet;
    s.reset_state();
    EXPECT_TRUE(quiet.lines().empty());
}

TEST(WalkExchange, RetryWithoutALimitFailureDoesNothingAtAll) {
    DocDir dir;
    auto d = opened(dir.write("doc.q", "x = 1\ny = \"a\" + 1\n"));
    ASSERT_TRUE(d);
    Session& s = d->session();
    SessionProbe::exchange(s).want_walk();
    s.pump();
    ASSERT_TRUE(s.exchange().in_flight());
    const auto flag = s.exchange().in_flight()->cancel;
    s.retry();
    EXPECT_FALSE(flag->load());
    EXPECT_EQ(s.exchange().in_flight()->state, InFlight::State::Running);
    EXPECT_FALSE(s.standing_due());
    ASSERT_TRUE(d->land().ok());
}

TEST(WalkExchange, SplicingAWalkedList) {
    auto three =
        splice_walked(EvalResult(Value::list({Value::integer(1), Value::integer(2), Value::integer(3)})));
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(eval::debug_text(*three[1]), "Value(Int(2))");
    auto one = splice_walked(EvalResult(Value::integer(4)));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(eval::debug_text(*one[0]), "Value(Int(4))");
    auto none = splice_walked(std::nullopt);
    ASSERT_EQ(none.size(), 1u);
    EXPECT_FALSE(none[0]);
}

// A data source that runs out of memory when its entry "b" is read.
class StarvedSource : public MapSource {
public:
    std::string debug_text() const override { return "starved"; }
    MapRead read(const std::string& key) const override {
        if (key == "b")
            throw std::bad_alloc();
        return MapRead(Value::real(1));
    }
    MapRead read_rows(const std::string&, std::uint64_t, std::uint64_t) const override {
        return MapRead(Msg("no rows"));
    }
};

// A walk whose evaluation throws ends as a worded problem of the definition it was
// evaluating; the thread goes on and the other definitions land.
TEST(WalkExchange, AWalkThatRunsOutOfMemoryEndsAsAStandingProblem) {
    DocDir dir;
    auto path = dir.write("doc.q", "port m = none\nx = m[\"b\"]\ny = 2\n");
    auto d = opened(path);
    ASSERT_TRUE(d);
    Session& s = d->session();
    std::vector<std::pair<std::string, Member>> members;
    for (const char* k : {"a", "b"})
        members.emplace_back(k, Member{Member::Field{Elem::real(), IndexSpace::with_shape({2})}});
    Value starved = Value::map(
        std::make_shared<const MapVal>(MapVal::deferred(members, std::make_shared<StarvedSource>())));
    ASSERT_TRUE(SessionProbe::eval(s).commit({{"m", starved}}).ok());
    ASSERT_TRUE(d->land().ok());
    // The evaluator fails the one node whose value could not be held; the rest lands.
    const std::string starved_text = "this value is larger than the memory there is to hold it";
    EXPECT_EQ(named(*d, "x"), "Error(" + starved_text + ")");
    EXPECT_EQ(named(*d, "y"), "Value(Int(2))");
    ASSERT_EQ(s.problems().size(), 1u);
    EXPECT_EQ(s.problems()[0], "x: " + starved_text);

    // The thread is alive: an edit still lands.
    dir.save("doc.q", "port m = none\nx = 1\ny = 5\n");
    ASSERT_TRUE(d->land_text("port m = none\nx = 1\ny = 5\n").ok());
    EXPECT_EQ(named(*d, "y"), "Value(Int(5))");
    EXPECT_TRUE(s.problems().empty());
    EXPECT_FALSE(s.exchange().walker_ended());
}

// A document of `n` plain bindings, every tenth reading the one before it, after the
// ports and their readers in `head`.
std::string bindings_doc(const std::string& head, int n, int changed = -1) {
    std::string t = head;
    for (int i = 0; i < n; ++i) {
        const std::string k = std::to_string(i);
        if (i == changed)
            t += "b" + k + " = 7 * 3\n";
        else if (i % 10 == 9)
            t += "b" + k + " = b" + std::to_string(i - 1) + " + " + k + "\n";
        else
            t += "b" + k + " = " + k + " * 2\n";
    }
    return t;
}

TEST(WalkExchange, TheWalkAfterALoadConsidersWhatTheEditCanHaveChanged) {
    const std::string head = "port p = 1\nq = p + 1\n";
    DocDir dir;
    auto d = opened(dir.write("doc.q", bindings_doc(head, 300)));
    ASSERT_TRUE(d);
    Session& s = d->session();
    // The first walk has nothing to go by.
    EXPECT_EQ(s.exchange().considered(), s.loader().program().symbols.size());

    // One binding changed, read by the next one: those two. The port and its reader hold
    // what they held.
    const std::string edited = bindings_doc(head, 300, 148);
    dir.save("doc.q", edited);
    ASSERT_TRUE(d->land_text(edited).ok());
    EXPECT_EQ(s.exchange().considered(), 2u);
    EXPECT_EQ(named(*d, "b148"), "Value(Int(21))");
    EXPECT_EQ(named(*d, "b149"), "Value(Int(170))");
    EXPECT_EQ(named(*d, "b150"), "Value(Int(300))");
    EXPECT_EQ(named(*d, "q"), "Value(Int(2))");

    // The first edit is no different from the next; a changed initial reaches the port's
    // reader, which lands its new value.
    const std::string again = bindings_doc("port p = 5\nq = p + 1\n", 300, 148);
    dir.save("doc.q", again);
    ASSERT_TRUE(d->land_text(again).ok());
    EXPECT_EQ(s.exchange().considered(), 2u);
    EXPECT_EQ(named(*d, "q"), "Value(Int(6))");
    EXPECT_EQ(named(*d, "b148"), "Value(Int(21))");
    EXPECT_EQ(named(*d, "b299"), "Value(Int(895))");
}

// Edits the walk after a load must answer as a walk of every definition does: the roots it
// walks, in their order, and every definition's result and the standing problems after it.
TEST(WalkExchange, TheWalkAfterALoadAnswersAsAWalkOfEveryDefinition) {
    const std::string base = bindings_doc("port p = 1\nstate t = 0\nq = p + 1\nr = q * b3\n", 40);
    struct Case {
        const char* what;
        std::string after;
        // A port written before the edit.
        std::optional<std::pair<std::string, Value>> write;
        // Whether the walk after the write lands before the edit, or runs on through it.
        bool landed = true;
    };
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string t = base;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    const std::vector<Case> cases = {
        {"one binding changed", replaced("b3 = 3 * 2\n", "b3 = 4 * 2\n"), std::nullopt},
        {"a binding inserted before the others", "z = 1\n" + base, std::nullopt},
        {"a binding removed", replaced("b5 = 5 * 2\n", ""), std::nullopt},
        {"a port's initial changed", replaced("port p = 1\n", "port p = 2\n"), std::nullopt},
        {"a read port removed", replaced("port p = 1\n", ""), std::nullopt},
        {"a read binding fails", replaced("b8 = 8 * 2\n", "b8 = nothing + 1\n"), std::nullopt},
        {"a failure mended", base, std::nullopt},
        {"a binding renamed", replaced("b3 = 3 * 2\n", "c3 = 3 * 2\n"), std::nullopt},
        {"a binding renamed main", replaced("b7 = 7 * 2\n", "main = 7 * 2\n"), std::nullopt},
        {"bindings swapped", replaced("b1 = 1 * 2\nb2 = 2 * 2\n", "b2 = 2 * 2\nb1 = 1 * 2\n"), std::nullopt},
        {"an edit after a write", replaced("b3 = 3 * 2\n", "b3 = 5 * 2\n"), std::pair{std::string("p"), Value::integer(9)}},
        {"a state written, then its initial changed", replaced("state t = 0\n", "state t = 4\n"),
         std::pair{std::string("t"), Value::integer(3)}},
        {"an edit while the walk after a write runs", replaced("b3 = 3 * 2\n", "b3 = 5 * 2\n"),
         std::pair{std::string("p"), Value::integer(9)}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The case "a failure mended" starts from a failing document.
        const std::string before = std::string(c.what) == "a failure mended"
                                       ? replaced("b8 = 8 * 2\n", "b8 = nothing + 1\n")
                                       : base;
        DocDir dir;
        auto narrow = opened(dir.write("narrow.q", before));
        auto whole = opened(dir.write("whole.q", before));
        ASSERT_TRUE(narrow && whole);
        SessionProbe::switches(whole->session()).narrow_reloads = false;
        std::vector<std::vector<NodeId>> walked;
        std::vector<std::vector<std::string>> problems;
        for (session::Driver* d : {narrow.get(), whole.get()}) {
            Session& s = d->session();
            if (c.write) {
                ASSERT_TRUE(SessionProbe::eval(s).commit({*c.write}).ok());
                s.absorb_writes();
                if (c.landed)
                    ASSERT_TRUE(d->land().ok());
                else
                    s.pump();
            }
            s.load(c.after);
            // The walk the load outlived ends first, or the next is not submitted yet.
            while (s.exchange().in_flight())
                SessionProbe::exchange(s).apply_news(next_news(s));
            s.pump();
            ASSERT_TRUE(s.exchange().in_flight());
            walked.push_back(s.exchange().in_flight()->roots);
            ASSERT_TRUE(d->land().ok());
            problems.push_back(s.problems());
        }
        EXPECT_EQ(walked[0], walked[1]);
        EXPECT_EQ(problems[0], problems[1]);
        EXPECT_LT(narrow->session().exchange().considered(), whole->session().exchange().considered());
        for (const Symbol& sym : narrow->session().loader().program().symbols)
            EXPECT_EQ(named(*narrow, sym.name), named(*whole, sym.name)) << sym.name;
    }
}

TEST(WalkExchange, TheWalkAfterAWriteConsidersWhatTheWriteReaches) {
    const std::string head = "port p = 1\nq = p + 1\nport k = 0\n";
    DocDir dir;
    auto d = opened(dir.write("doc.q", bindings_doc(head, 300)));
    ASSERT_TRUE(d);
    Session& s = d->session();
    Exchange& x = SessionProbe::exchange(s);
    const std::size_t every = s.loader().program().symbols.size();
    auto write = [&](const char* port, std::int64_t v) {
        ASSERT_TRUE(SessionProbe::eval(s).commit({{port, Value::integer(v)}}).ok());
        s.absorb_writes();
        ASSERT_TRUE(d->land().ok());
    };
    // The port and its reader; a port nobody reads, itself alone.
    for (std::int64_t v : {2, 3}) {
        write("p", v);
        EXPECT_EQ(x.considered(), 2u);
        EXPECT_EQ(named(*d, "q"), "Value(Int(" + std::to_string(v + 1) + "))");
    }
    write("k", 4);
    EXPECT_EQ(x.considered(), 1u);

    // After an edit too; a walk that considered every definition is needed again only when
    // the exchange could not follow what changed (here: a state reset).
    const std::string edited = bindings_doc(head, 300, 148);
    dir.save("doc.q", edited);
    ASSERT_TRUE(d->land_text(edited).ok());
    write("p", 5);
    EXPECT_EQ(x.considered(), 2u);
    EXPECT_EQ(named(*d, "b149"), "Value(Int(170))");
    x.restart_walk();
    ASSERT_TRUE(d->land().ok());
    EXPECT_EQ(x.considered(), every);
    write("p", 6);
    EXPECT_EQ(x.considered(), 2u);
    EXPECT_EQ(named(*d, "q"), "Value(Int(7))");
}

// Writes the walk after them must answer as a walk of every definition does: the roots it
// walks, in their order, and every definition's result and the standing problems after it.
// (A limit failure reads no port, yet every write forgets it and it is walked again; one that
// lands while a write waits is not kept.)
TEST(WalkExchange, TheWalkAfterWritesAnswersAsAWalkOfEveryDefinition) {
    const std::string base = bindings_doc("port p = 1\nport k = 0\nport a = 10\nport b = 20\nstate t = 0\n"
                                          "q = p + 1\nr = q * b3\nsel = if k > 0 then a else b\n"
                                          "pick = [1, 2, 3][p]\nw = t + p\nlate = sel + 1\n"
                                          "capped = reduce s = 0 for x in 0..4: {max_iter: 3} { s + x }\n"
                                          "f(x) = x * a + 1\nviaf = f(2)\n"
                                          "viafold = reduce s = 0 for x in 0..3 { s + x * b }\n",
                                          40);
    struct Step {
        // Written in one batch; none: the document is loaded with `text` instead.
        std::vector<std::pair<std::string, Value>> writes;
        std::string text;
        // Whether its walk lands before the next step, or runs while the next is made.
        bool landed = true;
    };
    auto write = [](std::vector<std::pair<std::string, Value>> w, bool landed = true) {
        return Step{std::move(w), "", landed};
    };
    auto one = [&](const char* port, std::int64_t v, bool landed = true) {
        return write({{port, Value::integer(v)}}, landed);
    };
    std::string edited = base;
    edited.replace(edited.find("b3 = 3 * 2\n"), 11, "b3 = 5 * 2\n");
    // An edit that turns a definition to read another port, and one that mends a failure.
    std::string turned = base;
    turned.replace(turned.find("late = sel + 1\n"), 15, "late = k + 1\n");
    std::string mended = base;
    mended.replace(mended.find("pick = [1, 2, 3][p]\n"), 20, "pick = [1, 2, 3][0]\n");
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"writes reach their readers", {one("p", 2), one("p", 0)}},
        {"a write makes a reader fail, the next mends it", {one("p", 7), one("p", 2)}},
        {"a reader turns to read another port, which is written",
         {one("k", 1), one("a", 11), one("b", 21), one("k", 0), one("b", 22)}},
        {"writes while the walk after one runs", {one("p", 2, false), one("p", 0, false), one("a", 3)}},
        {"a state written", {one("t", 5), one("t", 6)}},
        {"two ports in one batch", {write({{"p", Value::integer(0)}, {"b", Value::integer(30)}})}},
        {"an edit between writes", {one("p", 2), Step{{}, edited}, one("p", 0), one("b", 5)}},
        {"an edit while the walk after a write runs", {one("p", 2, false), Step{{}, edited}, one("p", 7)}},
        {"ports read through a function and a fold", {one("a", 4), one("b", 7), one("a", 5, false), one("b", 1)}},
        {"an edit turns a definition to read another port", {one("k", 1), Step{{}, turned}, one("k", 2), one("b", 3)}},
        {"a failure an edit mends, then writes", {one("p", 7), Step{{}, mended}, one("p", 8), one("p", 1)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DocDir dir;
        auto narrow = opened(dir.write("narrow.q", base));
        auto whole = opened(dir.write("whole.q", base));
        ASSERT_TRUE(narrow && whole);
        SessionProbe::switches(whole->session()).narrow_writes = false;
        // Per session, the roots of each walk submitted after a step whose walk lands.
        std::vector<std::vector<std::vector<NodeId>>> walked(2);
        std::vector<std::size_t> considered(2, 0);
        for (std::size_t k = 0; k < 2; ++k) {
            session::Driver& d = k == 0 ? *narrow : *whole;
            Session& s = d.session();
            Exchange& x = SessionProbe::exchange(s);
            for (const Step& step : c.steps) {
                if (step.writes.empty()) {
                    s.load(step.text);
                    ASSERT_TRUE(d.land().ok());
                    continue;
                }
                ASSERT_TRUE(SessionProbe::eval(s).commit(step.writes).ok());
                s.absorb_writes();
                // A walk goes out when none is in flight; one in flight is left running, its
                // news unread, whatever its thread has done meanwhile.
                if (!step.landed) {
                    if (!x.in_flight())
                        s.pump();
                    continue;
                }
                // The walk still running from a step before ends first.
                while (x.in_flight())
                    x.apply_news(next_news(s));
                s.pump();
                ASSERT_TRUE(x.in_flight());
                walked[k].push_back(x.in_flight()->roots);
                considered[k] += x.considered();
                ASSERT_TRUE(d.land().ok());
            }
        }
        EXPECT_EQ(walked[0], walked[1]);
        EXPECT_EQ(narrow->session().problems(), whole->session().problems());
        EXPECT_LT(considered[0], considered[1]);
        for (const Symbol& sym : narrow->session().loader().program().symbols)
            EXPECT_EQ(named(*narrow, sym.name), named(*whole, sym.name)) << sym.name;
    }
}

} // namespace
} // namespace glimmer::session
