// Held values and disclosure: the running mark on a clock the test steps by hand, holds
// made by writes that reach a canvas's options and children, and the scene's reads.
#include "eval/evaluator.h"
#include "session/exchange.h"
#include "session/held.h"
#include "session/loader.h"
#include "session/session.h"

#include "tests/eval/evaluator_probe.h"
#include "tests/session/fixture.h"
#include "tests/session/parts_probe.h"

namespace glimmer::session {
namespace {

using namespace std::chrono_literals;
using testing::DocDir;
using testing::node_of;
using testing::opened;

// The holds of a bare evaluator on a clock the test moves, and an open document whose walk
// exchange the scene reads.
class Held : public ::testing::Test {
protected:
    void SetUp() override {
        d = opened(dir.write("doc.q", "port x = 1\nport y = 1\na = x + 1\nb = y + 1\n"));
        ASSERT_TRUE(d);
        s = &d->session();
    }
    // One build of the view at `ms` after the start.
    bool at(int ms, NodeId view, bool pending, bool missing = false) { return at(holds, ms, view, pending, missing); }
    bool at(Holds& h, int ms, NodeId view, bool pending, bool missing = false) {
        now = start + std::chrono::milliseconds(ms);
        return h.disclose(view, {}, {}, pending, missing);
    }
    eval::Evaluator ev;
    Instant start = std::chrono::steady_clock::now();
    Instant now = start;
    std::function<Instant()> clock = [this] { return now; };
    Holds holds{ev, clock, 200ms};
    DocDir dir;
    std::unique_ptr<Driver> d;
    Session* s = nullptr;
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
    Holds patient(ev, clock, std::chrono::seconds(86400));
    EXPECT_FALSE(at(patient, 0, 4, true));
    EXPECT_FALSE(at(patient, 3600 * 1000, 4, true));
}

TEST_F(Held, TheNextDisclosureIsTheEarliestMarkDue) {
    EXPECT_FALSE(holds.next_disclosure_due());
    at(0, 1, false);
    EXPECT_FALSE(holds.next_disclosure_due());
    at(50, 1, true);  // due at 250
    at(100, 2, true); // due at 300
    EXPECT_EQ(holds.next_disclosure_due(), start + 250ms);
    at(300, 1, true); // view 1 marked; view 2 still due at 300
    EXPECT_EQ(holds.next_disclosure_due(), start + 300ms);
    at(310, 2, true);
    at(320, 1, false); // view 1 settled: its mark goes at 520
    EXPECT_EQ(holds.next_disclosure_due(), start + 520ms);
}

TEST_F(Held, AWriteReachingACanvasFramesAndElementsHoldsWhatWasOnScreen) {
    const NodeId view = 100, frame = 101, e1 = 102, e2 = 103;
    eval::EvaluatorProbe::tables(ev).reads.set(frame, eval::ReadSet{"x"});
    eval::EvaluatorProbe::tables(ev).reads.set(e1, eval::ReadSet{"x"});
    eval::EvaluatorProbe::tables(ev).reads.set(e2, eval::ReadSet{"y"});
    std::unordered_map<NodeId, EvalResult> known;
    known.insert_or_assign(e1, EvalResult(Value::integer(1)));
    known.insert_or_assign(e2, EvalResult(Value::integer(2)));
    holds.disclose(view, {frame}, {e1, e2}, false, false);
    holds.keep(view, frame, Value::real(0.5));

    // A write of y alone reaches only an element: no hold.
    holds.classify({"y"}, known);
    EXPECT_FALSE(holds.hold_of(view));

    // A burst of writes of x and then y: the results of before the first stay.
    holds.classify({"x"}, known);
    ASSERT_TRUE(holds.hold_of(view));
    known.insert_or_assign(e1, EvalResult(Value::integer(10)));
    holds.classify({"x"}, known);
    holds.classify({"y"}, known);
    const Hold& h = *holds.hold_of(view);
    EXPECT_EQ(h.nodes, (std::set<NodeId>{e1, e2}));
    EXPECT_EQ(eval::debug_text(h.results.at(e1)), "Value(Int(1))");
    EXPECT_EQ(eval::debug_text(h.results.at(e2)), "Value(Int(2))");
    EXPECT_EQ(h.values.at(frame), Value::real(0.5));

    // Held while a frozen child is not current; released once every one still shown is.
    const NodeId kids[] = {e1, e2};
    EXPECT_TRUE(holds.view_hold(view, kids));
    const Revision r = ev.revision();
    eval::EvaluatorProbe::tables(ev).memo.set(e1, eval::Memo{EvalResult(Value::integer(10)), r, r});
    EXPECT_TRUE(holds.view_hold(view, kids));
    // e2 left the view: it no longer keeps the hold.
    const NodeId only_e1[] = {e1};
    EXPECT_FALSE(holds.view_hold(view, only_e1));
    EXPECT_FALSE(holds.hold_of(view));
}

TEST_F(Held, TextsAndBlocksNeverHold) {
    const NodeId view = 200, value = 201;
    eval::EvaluatorProbe::tables(ev).reads.set(value, eval::ReadSet{"x"});
    std::unordered_map<NodeId, EvalResult> known;
    known.insert_or_assign(value, EvalResult(Value::integer(1)));
    holds.disclose(view, {}, {value}, false, false);
    holds.classify({"x"}, known);
    EXPECT_FALSE(holds.hold_of(view));
}

TEST_F(Held, TheSceneReadsCurrentResultsOrTheLastKnownOneHeld) {
    const NodeId a = node_of(*s, "a");
    SessionProbe::exchange(*s).start_scene();
    auto [current, held] = SessionProbe::exchange(*s).resolve_held(a, false);
    ASSERT_TRUE(current);
    EXPECT_FALSE(held);
    EXPECT_EQ(eval::debug_text(*current), "Value(Int(2))");

    ASSERT_TRUE(SessionProbe::eval(*s).commit({{"x", Value::integer(5)}}).ok());
    ASSERT_FALSE(s->exchange().walk_wanted());
    auto [last, held_now] = SessionProbe::exchange(*s).resolve_held(a, false);
    EXPECT_TRUE(held_now);
    ASSERT_TRUE(last);
    EXPECT_EQ(eval::debug_text(*last), "Value(Int(2))");
    EXPECT_TRUE(s->exchange().walk_wanted());
    // Never computed: nothing to show, held.
    const NodeId b = node_of(*s, "b");
    SessionProbe::eval(*s).forget(b);
    ExchangeProbe::forget_result(SessionProbe::exchange(*s), b);
    auto [nothing, held_missing] = SessionProbe::exchange(*s).resolve_held(b, true);
    EXPECT_FALSE(nothing);
    EXPECT_TRUE(held_missing);
    EXPECT_EQ(s->exchange().wanted(), std::vector<NodeId>{a});
    EXPECT_EQ(s->exchange().wanted_last(), std::vector<NodeId>{b});

    // The walk of the wanted roots brings the fresh value.
    ASSERT_TRUE(d->land().ok());
    auto [fresh, held_after] = SessionProbe::exchange(*s).resolve_held(a, false);
    EXPECT_FALSE(held_after);
    EXPECT_EQ(eval::debug_text(*fresh), "Value(Int(6))");
}

} // namespace
} // namespace glimmer::session
