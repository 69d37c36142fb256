// Commits: one revision per batch, which writes count as changes, the adaptation of an
// interval to a Frame port, and the two sets of written names.
#include <algorithm>
#include <cmath>
#include <limits>

#include "tests/eval/eval_fixture.h"
#include "tests/eval/evaluator_probe.h"

namespace glimmer::eval {
namespace {

TEST(Commit, WhichWritesMoveThePortStamp) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        Value held, written;
        bool changed;
    };
    const std::vector<Case> cases{
        {"same Int", Value::integer(3), Value::integer(3), false},
        {"Real over Int", Value::integer(3), Value::real(3.0), true},
        {"negative zero", Value::real(0.0), Value::real(-0.0), true},
        {"same NaN pattern", Value::real(nan), Value::real(nan), false},
        {"same Bool", Value::boolean(true), Value::boolean(true), false},
        {"same text", Value::str("a"), Value::str("a"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Evaluator ev;
        ASSERT_TRUE(ev.commit({{"p", c.held}}).ok());
        ASSERT_TRUE(ev.commit({{"p", c.written}}).ok());
        EXPECT_EQ(ev.revision(), 2u);
        EXPECT_EQ(EvaluatorProbe::tables(ev).port_revs.at("p"), c.changed ? 2u : 1u);
    }
}

TEST(Commit, ARepeatedNameRefusesTheWholeBatch) {
    Evaluator ev;
    ASSERT_TRUE(ev.commit({{"x", Value::integer(0)}}).ok());
    (void)ev.take_written();
    auto r = ev.commit({{"x", Value::integer(1)}, {"y", Value::integer(2)}, {"x", Value::integer(3)}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "a batch writes a port at most once — `x` twice");
    EXPECT_EQ(ev.revision(), 1u);
    EXPECT_EQ(EvaluatorProbe::tables(ev).ports.at("x"), Value::integer(0));
    EXPECT_FALSE(EvaluatorProbe::tables(ev).ports.contains("y"));
    EXPECT_TRUE(ev.outputs().written.empty());
}

TEST(Commit, EmptyBatchAdvancesAndDropsLimitFailures) {
    testing::G t;
    NodeId p = t.port("p");
    NodeId ok = t.list({t.i(1)});
    Evaluator ev;
    EvaluatorProbe::tables(ev).port_errors["p"] = step_ceiling_failure(STEP_CEILING);
    ev.eval(t.g, p);
    ev.eval(t.g, ok);
    ASSERT_TRUE(EvaluatorProbe::tables(ev).memo.contains(p));
    ASSERT_TRUE(ev.commit({}).ok());
    EXPECT_EQ(ev.revision(), 1u);
    EXPECT_FALSE(EvaluatorProbe::tables(ev).memo.contains(p));
    EXPECT_TRUE(EvaluatorProbe::tables(ev).memo.contains(ok));
    EXPECT_TRUE(ev.outputs().written.empty());
    EXPECT_TRUE(ev.outputs().committed.empty());
}

TEST(Commit, IntervalsWrittenToAFrameKeepItsScale) {
    Evaluator ev;
    EvaluatorProbe::tables(ev).ports["f"] = Value::frame(0, 10, Scale::Log);
    EvaluatorProbe::tables(ev).ports["l"] = Value::list({Value::integer(0)});
    const Value pair = Value::list({Value::integer(2), Value::integer(1)});
    ASSERT_TRUE(ev.commit({{"f", pair}, {"l", pair}}).ok());
    EXPECT_EQ(EvaluatorProbe::tables(ev).ports.at("f"), Value::frame(1, 2, Scale::Log));
    EXPECT_EQ(EvaluatorProbe::tables(ev).ports.at("l"), pair);
    EXPECT_EQ(ev.outputs().written, (std::set<std::string>{"f", "l"}));
    EXPECT_EQ(ev.outputs().committed, (std::set<std::string>{"f", "l"}));
    // A value that is no interval, or a Frame, is stored as written.
    EXPECT_EQ(ev.adapt_write("f", Value::str("x")), Value::str("x"));
    EXPECT_EQ(ev.adapt_write("f", Value::frame(5, 6, Scale::Linear)), Value::frame(5, 6, Scale::Linear));
}

TEST(Commit, InvalidatePortDropsEveryMemoOfItsCone) {
    testing::G t;
    NodeId p = t.port("p");
    NodeId inner = t.list({p});
    NodeId outer = t.list({inner, t.i(1)});
    NodeId other = t.list({t.i(2)});
    Evaluator ev;
    EvaluatorProbe::tables(ev).ports["p"] = Value::integer(1);
    ev.eval(t.g, outer);
    ev.eval(t.g, other);
    ev.invalidate_port("p");
    EXPECT_FALSE(EvaluatorProbe::tables(ev).memo.contains(p));
    EXPECT_FALSE(EvaluatorProbe::tables(ev).memo.contains(inner));
    EXPECT_FALSE(EvaluatorProbe::tables(ev).memo.contains(outer));
    EXPECT_TRUE(EvaluatorProbe::tables(ev).memo.contains(other));
    EXPECT_TRUE(ev.reads_of(outer)->contains("p"));
}

TEST(Commit, TheReadersOfAPortAreWhatItsWriteReaches) {
    // A commit's written names lead to the nodes they can reach, so that a caller brings
    // up to date only those; a conditional's read set follows the branch it took.
    testing::G t;
    NodeId flag = t.port("flag");
    NodeId p = t.port("p");
    NodeId q = t.port("q");
    NodeId inner = t.list({p});
    NodeId outer = t.list({inner, t.i(1)});
    NodeId pick = t.if_(flag, p, q);
    NodeId other = t.list({q});
    Evaluator ev;
    EvaluatorProbe::tables(ev).ports["flag"] = Value::boolean(true);
    // Texts: a numeric `if` also reads the other branch for its fiber.
    EvaluatorProbe::tables(ev).ports["p"] = Value::str("p");
    EvaluatorProbe::tables(ev).ports["q"] = Value::str("q");
    for (NodeId n : {outer, pick, other})
        ev.eval(t.g, n);
    using Ids = std::vector<NodeId>;
    auto sorted = [](Ids ids) {
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    EXPECT_EQ(EvaluatorProbe::tables(ev).reads.readers("p"), sorted({p, inner, outer, pick}));
    EXPECT_EQ(EvaluatorProbe::tables(ev).reads.readers("q"), sorted({q, other}));
    EXPECT_EQ(EvaluatorProbe::tables(ev).reads.readers(std::set<std::string>{"flag", "q"}),
              sorted({flag, pick, q, other}));
    EXPECT_TRUE(EvaluatorProbe::tables(ev).reads.readers("unread").empty());

    // Taking the other branch moves `pick` from the readers of p to those of q, however
    // often it goes back and forth.
    for (int k = 0; k < 100; ++k) {
        ASSERT_TRUE(ev.commit({{"flag", Value::boolean(k % 2 == 0)}}).ok());
        ev.eval(t.g, pick);
    }
    EXPECT_EQ(EvaluatorProbe::tables(ev).reads.readers("p"), sorted({p, inner, outer}));
    EXPECT_EQ(EvaluatorProbe::tables(ev).reads.readers("q"), sorted({q, pick, other}));
}

} // namespace
} // namespace glimmer::eval
