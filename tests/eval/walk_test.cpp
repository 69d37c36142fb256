// The evaluation thread, run for real: news per root and Done, the seen set, cancellation
// between roots and inside one, a thousand jobs in a row, and the ends of the thread.
#include "eval/walk.h"

#include <chrono>
#include <functional>
#include <map>
#include <tuple>
#include <thread>

#include "tests/eval/eval_fixture.h"
#include "tests/eval/evaluator_probe.h"
#include "tests/fixtures/eventually.h"

namespace glimmer::eval {
namespace {

using namespace std::chrono_literals;
using testing::Doc;
using testing::text_of;

// Long enough for a loaded machine, short enough that a lost message fails the run.
constexpr auto PATIENCE = 60s;

WalkNews next(Walker& w) {
    std::optional<WalkNews> n = w.news().recv_for(PATIENCE);
    if (!n) {
        ADD_FAILURE() << "no news within the patience";
        return WalkNews{WalkNews::Done{}};
    }
    return std::move(*n);
}

WalkNews::Root next_root(Walker& w) {
    WalkNews n = next(w);
    EXPECT_TRUE(n.if_root()) << "expected a Root message";
    return n.if_root() ? *n.if_root() : WalkNews::Root{};
}

WalkNews::Done next_done(Walker& w) {
    WalkNews n = next(w);
    EXPECT_TRUE(n.if_done()) << "expected Done";
    return n.if_done() ? *n.if_done() : WalkNews::Done{};
}

// Polls `done` until it holds or the patience runs out.
template <typename F> bool eventually(F done) { return testing::eventually(done, PATIENCE); }

std::set<NodeId> ids_of(const std::vector<WalkMemo>& memos) {
    std::set<NodeId> out;
    for (const WalkMemo& m : memos)
        out.insert(m.node);
    return out;
}

// A wake callable that counts its calls and lets a test see when the thread that owns it
// has ended (the callable is destroyed with the thread).
struct Wakes {
    std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
    std::weak_ptr<std::atomic<int>> alive = count;

    std::function<void()> callable() {
        return [count = std::move(count)] { ++*count; };
    }
    int calls() const {
        auto c = alive.lock();
        return c ? c->load() : -1;
    }
};

constexpr const char* SHARED = "port p = 2\nbase = p * 3\nu = base + 1\nv = base + 2\nw = [u, v]\n";

TEST(Walker, AJobWithoutRootsSendsOnlyDone) {
    Doc d(SHARED);
    Wakes wakes;
    std::shared_ptr<std::atomic<int>> count = wakes.count;
    Walker w = Walker::start(wakes.callable()).value();
    w.submit(WalkJob::of(d.ev, d.g.snapshot(), {}));
    WalkNews::Done done = next_done(w);
    EXPECT_TRUE(done.instances.empty());
    EXPECT_EQ(done.revision, 0u);
    EXPECT_FALSE(done.cancelled);
    EXPECT_TRUE(eventually([&] { return count->load() == 1; }));
    EXPECT_FALSE(w.news().try_recv());
}

TEST(Walker, NewsPerRootCarriesEachNewMemoOnce) {
    Doc d(SHARED);
    ASSERT_TRUE(d.ev.commit({{"p", Value::integer(4)}}));
    Walker w = Walker::start({}).value();
    w.submit(WalkJob::of(d.ev, d.g.snapshot(), {d.sym("u"), d.sym("v")}));

    WalkNews::Root u = next_root(w);
    EXPECT_EQ(u.node, d.sym("u"));
    EXPECT_EQ(u.result, EvalResult(Value::integer(13)));
    EXPECT_EQ(u.revision, 1u);
    EXPECT_EQ(u.reads, (ReadSet{"p"}));
    EXPECT_TRUE(ids_of(u.memos).contains(d.sym("base")));
    EXPECT_TRUE(ids_of(u.memos).contains(d.sym("u")));
    for (const WalkMemo& m : u.memos) {
        EXPECT_EQ(m.memo.verified_at, 1u);
        EXPECT_FALSE(m.memo.result.is_cancelled());
        if (m.node == d.sym("base")) {
            EXPECT_EQ(m.reads, (ReadSet{"p"}));
            EXPECT_EQ(m.memo.result, EvalResult(Value::integer(12)));
        }
    }

    // The shared cone came with u's news only.
    WalkNews::Root v = next_root(w);
    EXPECT_EQ(v.result, EvalResult(Value::integer(14)));
    EXPECT_TRUE(ids_of(v.memos).contains(d.sym("v")));
    EXPECT_FALSE(ids_of(v.memos).contains(d.sym("base")));
    for (NodeId id : ids_of(v.memos))
        EXPECT_FALSE(ids_of(u.memos).contains(id));
    WalkNews::Done done = next_done(w);
    EXPECT_FALSE(done.cancelled);
    EXPECT_EQ(done.revision, 1u);

    // Merged into the session's evaluator, the news makes its answers current.
    for (const auto* root : {&u, &v})
        for (const WalkMemo& m : root->memos) {
            eval::EvaluatorProbe::tables(d.ev).memo.set(m.node, m.memo);
            eval::EvaluatorProbe::tables(d.ev).reads.set(m.node, m.reads);
        }
    ASSERT_TRUE(d.ev.current(d.sym("v")));
    EXPECT_EQ(*d.ev.current(d.sym("v")), EvalResult(Value::integer(14)));
    const std::uint64_t computed = d.ev.outputs().stats.computed;
    EXPECT_EQ(d.eval("u"), EvalResult(Value::integer(13)));
    EXPECT_EQ(d.ev.outputs().stats.computed, computed);
}

TEST(Walker, ARootTheSessionHoldsAsCurrentCarriesNoMemos) {
    Doc d(SHARED);
    ASSERT_TRUE(d.eval("u").is_value());
    Walker w = Walker::start({}).value();
    w.submit(WalkJob::of(d.ev, d.g.snapshot(), {d.sym("u"), d.sym("w")}));
    WalkNews::Root u = next_root(w);
    EXPECT_EQ(u.result, EvalResult(Value::integer(7)));
    EXPECT_TRUE(u.memos.empty());
    EXPECT_EQ(u.reads, (ReadSet{"p"}));
    // w is new, and so is v below it; base and u were already current.
    WalkNews::Root root = next_root(w);
    std::set<NodeId> ids = ids_of(root.memos);
    EXPECT_TRUE(ids.contains(d.sym("w")) && ids.contains(d.sym("v")));
    EXPECT_FALSE(ids.contains(d.sym("u")) || ids.contains(d.sym("base")));
    next_done(w);
}

TEST(Walker, AJobCancelledBeforeItStartsAnswersCancelledForEveryRoot) {
    Doc d(SHARED);
    Walker w = Walker::start({}).value();
    WalkJob job = WalkJob::of(d.ev, d.g.snapshot(), {d.sym("u"), d.sym("v")});
    job.cancel->store(true);
    w.submit(std::move(job));
    for (const char* name : {"u", "v"}) {
        WalkNews::Root r = next_root(w);
        EXPECT_EQ(r.node, d.sym(name));
        EXPECT_TRUE(r.result.is_cancelled());
        EXPECT_TRUE(r.memos.empty());
    }
    EXPECT_TRUE(next_done(w).cancelled);
}

TEST(Walker, ACancelBetweenRootsEndsTheRestAtOnce) {
    Doc d(SHARED);
    std::shared_ptr<std::atomic<bool>> flag;
    std::atomic<bool>* raise = nullptr;
    WalkJob job = WalkJob::of(d.ev, d.g.snapshot(), {d.sym("u"), d.sym("v"), d.sym("w")});
    flag = job.cancel;
    raise = flag.get();
    // The session raises the flag as the first news arrives: the wake after it.
    Walker w = Walker::start([raise] { raise->store(true); }).value();
    w.submit(std::move(job));
    EXPECT_EQ(next_root(w).result, EvalResult(Value::integer(7)));
    for (int k = 0; k < 2; ++k) {
        WalkNews::Root r = next_root(w);
        EXPECT_TRUE(r.result.is_cancelled());
        EXPECT_TRUE(r.memos.empty());
    }
    EXPECT_TRUE(next_done(w).cancelled);
    EXPECT_FALSE(w.news().try_recv());
}

// x0 = p, x_k = x_{k-1} + k: a chain far deeper than one native level per node allows,
// so the walk also unwinds and takes out deep nodes while the flag goes up.
struct Chain {
    testing::G b;
    std::vector<NodeId> xs;

    explicit Chain(std::size_t n) {
        xs.push_back(b.port("p"));
        for (std::size_t k = 1; k <= n; ++k)
            xs.push_back(b.bin(BinOp::Add, xs.back(), b.i(std::int64_t(k))));
    }
    static std::int64_t value(std::size_t k, std::int64_t p) { return p + std::int64_t(k * (k + 1) / 2); }
};

TEST(Walker, ACancelInsideALongRootAnswersPromptlyAndSendsOnlyWhatIsTrue) {
    Chain chain(200000);
    Evaluator session;
    eval::EvaluatorProbe::tables(session).ports["p"] = Value::integer(5);
    auto graph = chain.b.g.snapshot();
    const NodeId top = chain.xs.back();
    WalkJob job = WalkJob::of(session, graph, {chain.xs[10], top, chain.xs[20]});
    // The flag goes up half-way through the long root, as the session raises it: just before
    // the walk computes node 100000 of the chain. Every computation after that is counted.
    std::atomic<bool>* raise = job.cancel.get();
    std::shared_ptr<std::atomic<bool>> keep = job.cancel;
    const NodeId half = chain.xs[100000];
    std::atomic<bool> raised{false};
    std::atomic<std::size_t> after{0};
    job.before_compute = [&, half](NodeId n) {
        if (raised.load()) {
            ++after;
        } else if (n == half) {
            raised = true;
            raise->store(true);
        }
    };
    Walker w = Walker::start({}).value();
    w.submit(std::move(job));
    WalkNews::Root first = next_root(w);
    EXPECT_EQ(first.result, EvalResult(Value::integer(Chain::value(10, 5))));

    WalkNews::Root long_root = next_root(w);
    WalkNews::Root last = next_root(w);
    WalkNews::Done done = next_done(w);
    ASSERT_TRUE(raised.load());
    // The node the flag went up before is the last the walk computes.
    EXPECT_EQ(after.load(), 0u);
    EXPECT_TRUE(long_root.result.is_cancelled()) << debug_text(long_root.result);
    EXPECT_TRUE(last.result.is_cancelled());
    EXPECT_TRUE(last.memos.empty());
    EXPECT_TRUE(done.cancelled);
    // Whatever was memoised before the flag went up is sent, and every entry is true.
    std::unordered_map<NodeId, std::size_t> index;
    for (std::size_t k = 0; k < chain.xs.size(); ++k)
        index.emplace(chain.xs[k], k);
    for (const WalkMemo& m : long_root.memos) {
        ASSERT_TRUE(m.memo.result.is_value());
        if (auto it = index.find(m.node); it != index.end() && it->second > 0) {
            EXPECT_EQ(m.memo.result, EvalResult(Value::integer(Chain::value(it->second, 5))));
        }
    }
    EXPECT_FALSE(w.news().try_recv());
}

TEST(Walker, AThousandJobsInARowLeaveNothingBehind) {
    Doc d(SHARED);
    auto graph = d.g.snapshot();
    std::weak_ptr<const Graph> graph_seen = graph;
    Wakes wakes;
    {
        Walker w = Walker::start(wakes.callable()).value();
        for (int k = 0; k < 1000; ++k) {
            ASSERT_TRUE(d.ev.commit({{"p", Value::integer(k)}}));
            w.submit(WalkJob::of(d.ev, graph, {d.sym("u"), d.sym("w")}));
            WalkNews::Root u = next_root(w);
            ASSERT_EQ(u.result, EvalResult(Value::integer(3 * k + 1)));
            ASSERT_EQ(u.revision, d.ev.revision());
            WalkNews::Root root = next_root(w);
            ASSERT_EQ(root.node, d.sym("w"));
            ASSERT_FALSE(next_done(w).cancelled);
        }
    }
    // Dropping the Walker joins the thread, which let go of the wake callable and of the
    // last job's graph.
    EXPECT_TRUE(wakes.alive.expired());
    graph.reset();
    EXPECT_TRUE(graph_seen.expired());
}

TEST(Walker, DroppingTheWalkerJoinsTheThreadWhetherItWaitsOrWalks) {
    Wakes wakes;
    {
        Walker w = Walker::start(wakes.callable()).value();
        EXPECT_EQ(wakes.calls(), 0);
    }
    EXPECT_TRUE(wakes.alive.expired());

    // A long root whose cancel flag goes up before the drop: the join waits only for the
    // step in flight, and the news nobody takes is dropped with the thread.
    Chain chain(200000);
    Evaluator session;
    eval::EvaluatorProbe::tables(session).ports["p"] = Value::integer(5);
    WalkJob job = WalkJob::of(session, chain.b.g.snapshot(), {chain.xs.back()});
    std::shared_ptr<std::atomic<bool>> cancel = job.cancel;
    Wakes walking;
    {
        Walker w = Walker::start(walking.callable()).value();
        w.submit(std::move(job));
        cancel->store(true);
    }
    EXPECT_TRUE(walking.alive.expired());
}

TEST(Walker, OnlyNewsThatFindsNoneWaitingWakesTheReceiver) {
    Doc d(SHARED);
    auto [tx, rx] = channel<WalkNews>();
    int wakes = 0;
    std::function<void()> wake = [&] { ++wakes; };
    // Nobody takes the news while the job runs: the first message wakes, the rest queue
    // behind it.
    EXPECT_TRUE(run_walk_job(WalkJob::of(d.ev, d.g.snapshot(), {d.sym("u"), d.sym("v")}), tx, wake));
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(rx.take_all().size(), 3u);
    // Taken, the queue is empty again, and the next job's first message wakes once more.
    EXPECT_TRUE(run_walk_job(WalkJob::of(d.ev, d.g.snapshot(), {}), tx, wake));
    EXPECT_EQ(wakes, 2);
}

// What the thread's hand-back of freed heap goes by: the memo entries the job's news carried.
TEST(Walker, TheCarryCountsTheMemoEntriesAJobSent) {
    Doc d(SHARED);
    auto [tx, rx] = channel<WalkNews>();
    WalkCarry carry;
    ASSERT_TRUE(run_walk_job(WalkJob::of(d.ev, d.g.snapshot(), {d.sym("u"), d.sym("v")}), tx, {}, &carry));
    std::size_t sent = 0;
    for (WalkNews& n : rx.take_all())
        if (const WalkNews::Root* root = n.if_root())
            sent += root->memos.size();
    EXPECT_GT(sent, 2u);
    EXPECT_EQ(carry.memos_sent, sent);
    // The count is the last job's: one of no roots sent none.
    ASSERT_TRUE(run_walk_job(WalkJob::of(d.ev, d.g.snapshot(), {}), tx, {}, &carry));
    EXPECT_EQ(carry.memos_sent, 0u);
}

TEST(Walker, AJobEndsAtTheFirstNewsNobodyReceives) {
    Doc d(SHARED);
    auto [tx, rx] = channel<WalkNews>();
    int wakes = 0;
    std::function<void()> wake = [&] { ++wakes; };
    { auto gone = std::move(rx); }
    EXPECT_FALSE(run_walk_job(WalkJob::of(d.ev, d.g.snapshot(), {d.sym("u"), d.sym("v")}), tx, wake));
    EXPECT_EQ(wakes, 0);
}


// Every memo entry as text, in id order.
std::vector<std::tuple<NodeId, std::string, Revision, Revision>> entries_of(const MemoTable& t) {
    std::vector<std::tuple<NodeId, std::string, Revision, Revision>> out;
    t.for_each([&](NodeId id, const Memo& m) { out.emplace_back(id, text_of(m.result), m.verified_at, m.changed_at); });
    return out;
}

// ---- Tables a job shares with the session ----------------------------------------------

// Every entry of a node table, in id order.
template <typename T> std::vector<std::pair<NodeId, T>> entries(const NodeTable<T>& t) {
    std::vector<std::pair<NodeId, T>> out;
    t.for_each([&](NodeId id, const T& v) { out.emplace_back(id, v); });
    return out;
}

TEST(NodeTable, CopiesShareEntriesUntilEitherSideChangesThem) {
    // Ids over several chunks, with chunks left empty between them.
    const std::vector<NodeId> ids = {0, 1, 255, 256, 700, 2000, 2001};
    NodeTable<int> a;
    for (NodeId id : ids)
        a.set(id, int(id));
    const auto before = entries(a);

    struct Case {
        const char* what;
        std::function<void(NodeTable<int>&)> change;
    };
    const std::vector<Case> cases = {
        {"set over an entry", [](NodeTable<int>& t) { t.set(256, -1); }},
        {"set into an empty slot of a held chunk", [](NodeTable<int>& t) { t.set(257, -1); }},
        {"set into a chunk nobody held", [](NodeTable<int>& t) { t.set(1200, -1); }},
        {"set past the end", [](NodeTable<int>& t) { t.set(90000, -1); }},
        {"erase", [](NodeTable<int>& t) { t.erase(700); }},
        {"edit in place", [](NodeTable<int>& t) { *t.edit(2000) = -1; }},
        {"clear", [](NodeTable<int>& t) { t.clear(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The copy changes; the original does not.
        NodeTable<int> b = a;
        c.change(b);
        EXPECT_EQ(entries(a), before);
        EXPECT_EQ(a.size(), ids.size());
        // The original changes; a copy made before does not.
        NodeTable<int> kept = a;
        NodeTable<int> changed = a;
        c.change(changed);
        EXPECT_EQ(entries(kept), before);
        EXPECT_EQ(entries(changed), entries(b));
        EXPECT_EQ(changed.size(), b.size());
    }
    EXPECT_EQ(a.edit(3), nullptr);
    EXPECT_EQ(a.find(90000), nullptr);
}

TEST(NodeTable, EntriesThatLookEmptyAreKeptAsAnyOther) {
    // An entry at revision 0 and an empty read set are entries all the same, through sets,
    // erasures, edits and copies.
    NodeTable<Memo> memos;
    NodeTable<ReadSet> reads;
    for (NodeId id : {NodeId(0), NodeId(5), NodeId(300)}) {
        memos.set(id, Memo{EvalResult::cancelled(), 0, 0});
        reads.set(id, ReadSet{});
    }
    reads.set(5, ReadSet{"p"});
    auto ids = [](const auto& t) {
        std::vector<NodeId> out;
        t.for_each([&](NodeId id, const auto&) { out.push_back(id); });
        return out;
    };
    const std::vector<NodeId> all = {0, 5, 300};
    EXPECT_EQ(ids(memos), all);
    EXPECT_EQ(ids(reads), all);
    EXPECT_EQ(memos.size(), 3u);
    EXPECT_EQ(reads.size(), 3u);
    ASSERT_NE(reads.find(0), nullptr);
    EXPECT_TRUE(reads.find(0)->empty());
    EXPECT_EQ(memos.find(1), nullptr);
    EXPECT_EQ(reads.find(299), nullptr);

    NodeTable<Memo> kept = memos;
    EXPECT_TRUE(memos.erase(5));
    EXPECT_FALSE(memos.erase(5));
    EXPECT_EQ(memos.find(5), nullptr);
    EXPECT_EQ(memos.size(), 2u);
    EXPECT_EQ(ids(kept), all);
    memos.edit(300)->verified_at = 7;
    EXPECT_EQ(memos.find(300)->verified_at, 7u);
    EXPECT_EQ(kept.find(300)->verified_at, 0u);
    memos.set(5, Memo{EvalResult(Value::integer(1)), 1, 1});
    EXPECT_EQ(ids(memos), all);
    EXPECT_EQ(memos.size(), 3u);
    NodeTable<ReadSet> read_copy = reads;
    read_copy.erase(0);
    EXPECT_EQ(ids(read_copy), (std::vector<NodeId>{5, 300}));
    EXPECT_EQ(ids(reads), all);
}

// Sets, erasures and edits in an order that is not the ids' (descending, scattered, and
// back into chunks emptied), on a table and on copies taken along the way: each answers
// what a map given the same changes answers, in id order, and no copy sees another's.
TEST(NodeTable, ChunksAnswerAsAMapInAnyOrderOfChanges) {
    NodeTable<std::string> table;
    std::map<NodeId, std::string> model;
    std::vector<std::pair<NodeTable<std::string>, std::map<NodeId, std::string>>> copies;
    auto same = [](const NodeTable<std::string>& t, const std::map<NodeId, std::string>& m) {
        const std::vector<std::pair<NodeId, std::string>> want(m.begin(), m.end());
        EXPECT_EQ(entries(t), want);
        EXPECT_EQ(t.size(), m.size());
        for (NodeId id = 0; id < 1100; id += 7) {
            const std::string* found = t.find(id);
            auto it = m.find(id);
            ASSERT_EQ(found != nullptr, it != m.end()) << id;
            if (found) {
                EXPECT_EQ(*found, it->second) << id;
            }
        }
    };
    std::uint32_t seed = 7;
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    for (int step = 0; step < 3000; ++step) {
        // Descending through the first chunks, then scattered over five.
        const NodeId id = step < 600 ? NodeId(599 - step) : NodeId(next() % 1100);
        const std::string v = "v" + std::to_string(step);
        switch (step < 600 ? 0 : next() % 4) {
        case 0:
        case 1:
            table.set(id, v);
            model[id] = v;
            break;
        case 2:
            EXPECT_EQ(table.erase(id), model.erase(id) == 1) << id;
            break;
        case 3:
            if (std::string* e = table.edit(id)) {
                *e += "!";
                model[id] += "!";
            } else {
                EXPECT_FALSE(model.count(id)) << id;
            }
            break;
        }
        if (step % 500 == 0)
            copies.emplace_back(table, model);
    }
    same(table, model);
    for (const auto& [t, m] : copies)
        same(t, m);
    // A chunk emptied by erasures goes, and can be filled again.
    for (NodeId id = 256; id < 512; ++id) {
        table.erase(id);
        model.erase(id);
    }
    same(table, model);
    table.set(300, "back");
    model[300] = "back";
    same(table, model);
}

// A chunk holds only its entries: every other id stored costs half of what every id costs.
TEST(NodeTable, AChunkCostsTheEntriesItHolds) {
    NodeTable<Memo> all, half;
    for (NodeId id = 0; id < 4096; ++id) {
        all.set(id, Memo{EvalResult(Value::integer(id)), 1, 1});
        if (id % 2 == 1)
            half.set(id, Memo{EvalResult(Value::integer(id)), 1, 1});
    }
    EXPECT_GE(all.slot_bytes(), 4096 * sizeof(Memo));
    EXPECT_LE(half.slot_bytes(), all.slot_bytes() * 6 / 10);
    // A copy changes its own chunk, not the one it shared.
    NodeTable<Memo> copy = half;
    copy.set(1, Memo{EvalResult(Value::integer(-1)), 2, 2});
    EXPECT_EQ(copy.find(1)->verified_at, 2u);
    EXPECT_EQ(half.find(1)->verified_at, 1u);
}

TEST(NodeTable, AMemoTableCopyKeepsItsLimitFailuresApart) {
    MemoTable a;
    EvalError limit = fail("over the step ceiling", ErrorKind::StepCeiling);
    a.set(3, Memo{EvalResult(Value::integer(1)), 1, 1});
    EXPECT_FALSE(a.holds_limit_failure());
    MemoTable b = a;
    b.set(300, Memo{EvalResult(limit), 1, 1});
    EXPECT_TRUE(b.holds_limit_failure());
    EXPECT_FALSE(a.holds_limit_failure());
    // Replaced by a value, the failure no longer stands; erased, neither does it.
    MemoTable c = b;
    c.set(300, Memo{EvalResult(Value::integer(2)), 2, 2});
    EXPECT_FALSE(c.holds_limit_failure());
    b.erase_limit_failures();
    EXPECT_FALSE(b.holds_limit_failure());
    EXPECT_FALSE(b.contains(300));
    // Many failures replaced one after another leave the list short and the answer right.
    MemoTable d;
    for (int round = 0; round < 200; ++round) {
        d.set(NodeId(round % 7), Memo{EvalResult(limit), 1, 1});
        d.set(NodeId(round % 7), Memo{EvalResult(Value::integer(round)), 1, 1});
    }
    EXPECT_FALSE(d.holds_limit_failure());
    d.set(5, Memo{EvalResult(limit), 1, 1});
    EXPECT_TRUE(d.holds_limit_failure());
}

// A document whose definitions spread over many chunks of the tables: chains reading a port,
// and others that do not.
std::string spread(int n) {
    std::string t = "port p = 2\nport q = 1\n";
    for (int i = 0; i < n; ++i) {
        const std::string k = std::to_string(i);
        if (i % 3 == 0)
            t += "c" + k + " = p * " + k + " + 1\n";
        else if (i % 3 == 1)
            t += "c" + k + " = c" + std::to_string(i - 1) + " + q\n";
        else
            t += "c" + k + " = " + k + ".25 * 4\n";
    }
    return t;
}

// What a job's news said, in a form two jobs can be compared by.
struct Heard {
    std::vector<std::tuple<NodeId, std::string, std::vector<NodeId>>> roots;
    std::map<NodeId, std::tuple<std::string, Revision, Revision, ReadSet>> memos;
    bool operator==(const Heard&) const = default;
};

Heard hear(Walker& w) {
    Heard h;
    for (;;) {
        WalkNews n = next(w);
        std::vector<WalkNews::Root> roots;
        if (n.if_done())
            return h;
        if (const WalkNews::Root* r = n.if_root())
            roots.push_back(*r);
        else if (WalkNews::Batch* b = n.if_batch())
            roots = b->roots;
        for (const WalkNews::Root& r : roots) {
            std::vector<NodeId> ids;
            for (const WalkMemo& m : r.memos) {
                ids.push_back(m.node);
                h.memos[m.node] = {text_of(m.memo.result), m.memo.verified_at, m.memo.changed_at, m.reads};
            }
            h.roots.emplace_back(r.node, text_of(r.result), ids);
        }
    }
}

// Tables made entry by entry: nothing in them is shared with the evaluator's.
Tables fresh_copy(const Evaluator& ev) {
    Tables t;
    eval::EvaluatorProbe::tables(ev).memo.for_each([&](NodeId id, const Memo& m) { t.memo.set(id, m); });
    eval::EvaluatorProbe::tables(ev).reads.for_each(
        [&](NodeId id, const ReadSet& rs) { t.reads.set(id, rs); });
    t.ports = eval::EvaluatorProbe::tables(ev).ports;
    t.port_revs = eval::EvaluatorProbe::tables(ev).port_revs;
    t.port_errors = eval::EvaluatorProbe::tables(ev).port_errors;
    t.revision = ev.revision();
    return t;
}

TEST(Walker, AJobOverSharedTablesHearsWhatAJobOverAFreshCopyHears) {
    Doc d(spread(3000));
    // Half the definitions current, then a write that leaves those reading `p` stale.
    for (int i = 0; i < 3000; i += 2)
        ASSERT_FALSE(d.eval("c" + std::to_string(i)).is_cancelled());
    ASSERT_TRUE(d.ev.commit({{"p", Value::integer(5)}}));
    std::vector<NodeId> roots;
    for (const Symbol& s : d.e.symbols)
        roots.push_back(s.node);
    auto snapshot = [&] {
        return std::make_pair(entries_of(eval::EvaluatorProbe::tables(d.ev).memo),
                              eval::EvaluatorProbe::tables(d.ev).reads.size());
    };
    const auto held = snapshot();

    Walker w = Walker::start({}).value();
    WalkJob copied = WalkJob::of(d.ev, d.g.snapshot(), roots);
    copied.tables = fresh_copy(d.ev);
    w.submit(std::move(copied));
    const Heard from_copy = hear(w);

    WalkJob shared = WalkJob::of(d.ev, d.g.snapshot(), roots);
    w.submit(std::move(shared));
    // Meanwhile the session's evaluator changes its own tables: another write, and
    // evaluations over the entries the job holds too.
    ASSERT_TRUE(d.ev.commit({{"q", Value::integer(7)}}));
    for (int i = 1; i < 3000; i += 3)
        ASSERT_FALSE(d.eval("c" + std::to_string(i)).is_cancelled());
    const Heard from_shared = hear(w);

    EXPECT_EQ(from_shared, from_copy);
    EXPECT_FALSE(from_copy.memos.empty());
    // The job changed nothing of the session's tables but what the session did itself.
    Doc again(spread(3000));
    for (int i = 0; i < 3000; i += 2)
        ASSERT_FALSE(again.eval("c" + std::to_string(i)).is_cancelled());
    ASSERT_TRUE(again.ev.commit({{"p", Value::integer(5)}}));
    EXPECT_EQ(entries_of(eval::EvaluatorProbe::tables(again.ev).memo), held.first);
    ASSERT_TRUE(again.ev.commit({{"q", Value::integer(7)}}));
    for (int i = 1; i < 3000; i += 3)
        ASSERT_FALSE(again.eval("c" + std::to_string(i)).is_cancelled());
    EXPECT_EQ(entries_of(eval::EvaluatorProbe::tables(d.ev).memo),
              entries_of(eval::EvaluatorProbe::tables(again.ev).memo));
}
} // namespace
} // namespace glimmer::eval
