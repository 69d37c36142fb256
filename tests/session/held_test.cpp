// Held values and disclosure: the running mark on a clock the test steps by hand, holds
// made by writes that reach a canvas's options and children, and the scene's reads.
#include "eval/evaluator.h"
#include "session/exchange.h"
#include "session/held.h"
#include "session/loader.h"
#include "session/session.h"

#include "tests/session/fixture.h"

namespace glimmer::session {
namespace {

using namespace std::chrono_literals;
using testing::DocDir;
using testing::node_of;
using testing::opened;

class Held : public ::testing::Test {
protected:
    void SetUp() override {
        d = opened(dir.write("doc.q", "port x = 1\nport y = 1\na = x + 1\nb = y + 1\n"));
        ASSERT_TRUE(d);
        s = &d->session();
        s->clock = [this] { return now; };
    }
    // One build of the view at `ms` after the start.
    bool at(int ms, NodeId view, bool pending, bool missing = false) {
        now = start + std::chrono::milliseconds(ms);
        return s->disclose(view, {}, {}, pending, missing);
    }
    DocDir dir;
    std::unique_ptr<Driver> d;
    Session* s = nullptr;
    Instant start = std::chrono::steady_clock::now();
    Instant now = start;
};

TEST_F(Held, ARecomputationShorterThanTheDelayIsNeverMarked) {
    EXPECT_FALSE(at(0, 1, true));
    EXPECT_FALSE(at(100, 1, true));
    EXPECT_FALSE(at(150, 1, false));
    EXPECT_FALSE(at(400, 1, false));
}

TEST_F(Held, ALongOneIsMarkedFromTheDelayUntilTheDelayAfterItLanded) {
    struct Step {
        int ms;
        bool pending;
        bool shown;
    };
    const Step steps[] = {
        {0, true, false},   {199, true, false}, {200, true, true},
        {500, false, true}, {600, true, true}, // pending again 100 ms after settling: no gap
        {650, false, true}, {849, false, true}, {850, false, false},
    };
    for (const Step& st : steps)
        EXPECT_EQ(at(st.ms, 7, st.pending), st.shown) << "at " << st.ms << " ms";
}

TEST_F(Held, AViewWithNothingToShowIsMarkedAtOnceAndTheRenderDelayMarksNothing) {
    EXPECT_TRUE(at(0, 3, false, true));
    s->holds.disclosure_delay = std::chrono::seconds(86400);
    EXPECT_FALSE(at(0, 4, true));
    EXPECT_FALSE(at(3600 * 1000, 4, true));
}

TEST_F(Held, TheNextDisclosureIsTheEarliestMarkDue) {
    EXPECT_FALSE(s->next_disclosure_due());
    at(0, 1, false);
    EXPECT_FALSE(s->next_disclosure_due());
    at(50, 1, true);  // due at 250
    at(100, 2, true); // due at 300
    EXPECT_EQ(s->next_disclosure_due(), start + 250ms);
    at(300, 1, true); // view 1 marked; view 2 still due at 300
    EXPECT_EQ(s->next_disclosure_due(), start + 300ms);
    at(310, 2, true);
    at(320, 1, false); // view 1 settled: its mark goes at 520
    EXPECT_EQ(s->next_disclosure_due(), start + 520ms);
}

TEST_F(Held, AWriteReachingACanvasFramesAndElementsHoldsWhatWasOnScreen) {
    const NodeId view = 100, frame = 101, e1 = 102, e2 = 103;
    s->eval.reads.set(frame, eval::ReadSet{"x"});
    s->eval.reads.set(e1, eval::ReadSet{"x"});
    s->eval.reads.set(e2, eval::ReadSet{"y"});
    s->exchange.node_results.insert_or_assign(e1, EvalResult(Value::integer(1)));
    s->exchange.node_results.insert_or_assign(e2, EvalResult(Value::integer(2)));
    s->disclose(view, {frame}, {e1, e2}, false, false);
    s->holds.view_co[view].kept.insert_or_assign(frame, Value::real(0.5));

    // A write of y alone reaches only an element: no hold.
    s->classify({"y"});
    EXPECT_FALSE(s->holds.view_co[view].hold);

    // A burst of writes of x and then y: the results of before the first stay.
    s->classify({"x"});
    ASSERT_TRUE(s->holds.view_co[view].hold);
    s->exchange.node_results.insert_or_assign(e1, EvalResult(Value::integer(10)));
    s->classify({"x"});
    s->classify({"y"});
    const Hold& h = *s->holds.view_co[view].hold;
    EXPECT_EQ(h.nodes, (std::set<NodeId>{e1, e2}));
    EXPECT_EQ(eval::debug_text(h.results.at(e1)), "Value(Int(1))");
    EXPECT_EQ(eval::debug_text(h.results.at(e2)), "Value(Int(2))");
    EXPECT_EQ(h.values.at(frame), Value::real(0.5));

    // Held while a frozen child is not current; released once every one still shown is.
    const NodeId kids[] = {e1, e2};
    EXPECT_TRUE(s->view_hold(view, kids));
    const Revision r = s->eval.revision;
    s->eval.memo.set(e1, eval::Memo{EvalResult(Value::integer(10)), r, r});
    EXPECT_TRUE(s->view_hold(view, kids));
    // e2 left the view: it no longer keeps the hold.
    const NodeId only_e1[] = {e1};
    EXPECT_FALSE(s->view_hold(view, only_e1));
    EXPECT_FALSE(s->holds.view_co[view].hold);
}

TEST_F(Held, TextsAndBlocksNeverHold) {
    const NodeId view = 200, value = 201;
    s->eval.reads.set(value, eval::ReadSet{"x"});
    s->exchange.node_results.insert_or_assign(value, EvalResult(Value::integer(1)));
    s->disclose(view, {}, {value}, false, false);
    s->classify({"x"});
    EXPECT_FALSE(s->holds.view_co[view].hold);
}

TEST_F(Held, TheSceneReadsCurrentResultsOrTheLastKnownOneHeld) {
    const NodeId a = node_of(*s, "a");
    s->exchange.wanted.clear();
    s->exchange.wanted_last.clear();
    auto [current, held] = s->resolve_held(a, false);
    ASSERT_TRUE(current);
    EXPECT_FALSE(held);
    EXPECT_EQ(eval::debug_text(*current), "Value(Int(2))");

    ASSERT_TRUE(s->eval.commit({{"x", Value::integer(5)}}).ok());
    s->exchange.walk_wanted = false;
    auto [last, held_now] = s->resolve_held(a, false);
    EXPECT_TRUE(held_now);
    ASSERT_TRUE(last);
    EXPECT_EQ(eval::debug_text(*last), "Value(Int(2))");
    EXPECT_TRUE(s->exchange.walk_wanted);
    // Never computed: nothing to show, held.
    const NodeId b = node_of(*s, "b");
    s->eval.memo.erase(b);
    s->exchange.node_results.erase(b);
    auto [nothing, held_missing] = s->resolve_held(b, true);
    EXPECT_FALSE(nothing);
    EXPECT_TRUE(held_missing);
    EXPECT_EQ(s->exchange.wanted, std::vector<NodeId>{a});
    EXPECT_EQ(s->exchange.wanted_last, std::vector<NodeId>{b});

    // The walk of the wanted roots brings the fresh value.
    ASSERT_TRUE(d->land().ok());
    auto [fresh, held_after] = s->resolve_held(a, false);
    EXPECT_FALSE(held_after);
    EXPECT_EQ(eval::debug_text(*fresh), "Value(Int(6))");
}

} // namespace
} // namespace glimmer::session
