// The evaluation thread, run for real: news per root and Done, the seen set, cancellation
// between roots and inside one, a thousand jobs in a row, and the ends of the thread.
#include "eval/walk.h"

#include <chrono>
#include <thread>

#include "tests/eval/eval_fixture.h"

namespace glimmer::eval {
namespace {

using namespace std::chrono_literals;
using testing::Doc;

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
template <typename F> bool eventually(F done) {
    const auto end = std::chrono::steady_clock::now() + PATIENCE;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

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
            d.ev.memo.set(m.node, m.memo);
            d.ev.reads.set(m.node, m.reads);
        }
    ASSERT_TRUE(d.ev.current(d.sym("v")));
    EXPECT_EQ(*d.ev.current(d.sym("v")), EvalResult(Value::integer(14)));
    const std::uint64_t computed = d.ev.stats.computed;
    EXPECT_EQ(d.eval("u"), EvalResult(Value::integer(13)));
    EXPECT_EQ(d.ev.stats.computed, computed);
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
    session.ports["p"] = Value::integer(5);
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
            ASSERT_EQ(u.revision, d.ev.revision);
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
    session.ports["p"] = Value::integer(5);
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

TEST(Walker, AJobEndsAtTheFirstNewsNobodyReceives) {
    Doc d(SHARED);
    auto [tx, rx] = channel<WalkNews>();
    int wakes = 0;
    std::function<void()> wake = [&] { ++wakes; };
    { auto gone = std::move(rx); }
    EXPECT_FALSE(run_walk_job(WalkJob::of(d.ev, d.g.snapshot(), {d.sym("u"), d.sym("v")}), tx, wake));
    EXPECT_EQ(wakes, 0);
}

} // namespace
} // namespace glimmer::eval
