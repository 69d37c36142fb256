// Agents: one step (guard, writes, one commit) and the period, with their failure texts.
#include "eval/agents.h"

#include "tests/eval/eval_fixture.h"
#include "tests/eval/evaluator_probe.h"

namespace glimmer::eval {
namespace {

using testing::Doc;

// The reference points into the Doc, so the Doc must outlive it. Each document in these tests
// declares exactly one agent, which lets the helpers take the first without a choice.
const AgentDef& only_agent(const Doc& d) {
    EXPECT_EQ(d.e.agents.size(), 1u);
    return d.e.agents.front();
}

// Runs a single step on the Doc's own state. Nothing is reset between calls, so a second call on
// the same Doc starts from the ports and the revision the first one left.
Result<Stepped, Msg> step(Doc& d) { return step_agent(d.g, d.ev, only_agent(d)); }

TEST(StepAgent, WithoutAGuardEveryStepFiresOneRevision) {
    Doc d("port x = 0\nevery 1 { x <- x + 1 }\n");
    ASSERT_TRUE(d.e.diags.empty());
    // Each pass reads the x that the previous one committed, so x goes 0, 1, 2, 3 and the revision
    // rises with it by exactly one per step.
    for (int k = 1; k <= 3; ++k) {
        auto r = step(d);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, Stepped::Fired);
        EXPECT_EQ(EvaluatorProbe::tables(d.ev).ports.at("x"), Value::integer(k));
        EXPECT_EQ(d.ev.revision(), Revision(k));
    }
    EXPECT_TRUE(d.ev.outputs().written.contains("x"));
    EXPECT_FALSE(EvaluatorProbe::work(d.ev).budget) << "a capped evaluation leaves no budget behind";
}

// With x = 1 at the start, y must receive 1 and not 2: both right-hand sides are evaluated before
// either write lands. The revision of 1 shows that the two writes share one commit.
TEST(StepAgent, WritesSeeThePortsAsTheyWereBeforeTheStep) {
    Doc d("port x = 1\nport y = 0\nevery 1 { x <- x + 1, y <- x }\n");
    ASSERT_TRUE(step(d));
    EXPECT_EQ(EvaluatorProbe::tables(d.ev).ports.at("x"), Value::integer(2));
    EXPECT_EQ(EvaluatorProbe::tables(d.ev).ports.at("y"), Value::integer(1));
    EXPECT_EQ(d.ev.revision(), 1u);
}

TEST(StepAgent, AFalseGuardSkipsAndWritesNothing) {
    Doc d("port x = 0\nport on = false\nevery 1 while on { x <- x + 1 }\n");
    auto r = step(d);
    ASSERT_TRUE(r) << r.error();
    // A false guard is a successful result with its own value, not an error, and it leaves the
    // revision at 0.
    EXPECT_EQ(*r, Stepped::Skipped);
    EXPECT_EQ(d.ev.revision(), 0u);
    // The guard is read afresh at each step, so turning the port on from outside is enough for the
    // same agent to fire next time.
    ASSERT_TRUE(d.ev.commit({{"on", Value::boolean(true)}}));
    EXPECT_EQ(*step(d), Stepped::Fired);
    EXPECT_EQ(EvaluatorProbe::tables(d.ev).ports.at("x"), Value::integer(1));
}

// Failed steps commit nothing: the revision and every port stay as they were.
TEST(StepAgent, FailuresBeginWithTheLineAndCommitNothing) {
    struct Case {
        const char* doc;
        const char* message;
    } cases[] = {
        {"port x = 0\nport g = 1\n\nevery 1 while g { x <- 5 }\n", "line 4: guard must be Bool, got Int"},
        {"port x = 0\nport g = \"a\"\nevery 1 while g == 1 { x <- 5 }\n",
         "line 3: guard: cannot compare Str and Int (the port `g` holds the text \"a\")"},
        {"port x = 0\nport y = 0\nport s = true\nevery 1 { x <- 5, y <- s + 1 }\n", "line 4: `+` over Bool — truth carries no arithmetic: `and`, `or` and `not` combine two truths, `if` selects a value from one, and one answer over a whole field of them is the `reduce` that states what one truth adds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.doc);
        Doc d(c.doc);
        auto r = step(d);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.message);
        EXPECT_EQ(d.ev.revision(), 0u);
        EXPECT_EQ(EvaluatorProbe::tables(d.ev).ports.at("x"), Value::integer(0));
        EXPECT_FALSE(d.ev.has_written());
    }
}

TEST(StepAgent, ASpentBudgetFailsTheStepAndTheNextCommitTriesAgain) {
    Doc d("port x = 0\nport y = 0\nevery 1 { x <- (y + 1) * 2 + 3 }\n");
    // A ceiling of 1 is too low for the three operations on the right-hand side, so the step fails
    // while evaluating the write.
    EvaluatorProbe::limits(d.ev).ceiling = 1;
    auto r = step(d);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "line 3: " + step_ceiling_failure(1).display());
    // The normal ceiling must be back before the retry. With y = 1 the write then gives (1 + 1) *
    // 2 + 3 = 7.
    EvaluatorProbe::limits(d.ev).ceiling = STEP_CEILING;
    ASSERT_TRUE(d.ev.commit({{"y", Value::integer(1)}}));
    ASSERT_TRUE(step(d));
    EXPECT_EQ(EvaluatorProbe::tables(d.ev).ports.at("x"), Value::integer(7));
}

// An empty `seconds` selects the refusal branch, and `message` is read only there. The smallest
// accepted case, 1e-320, is subnormal yet still above zero, while negative zero, infinities and
// NaN are all refused. A value of the wrong type and an expression that itself fails get different
// texts.
TEST(AgentPeriod, NumbersArePeriodsAndTheRestIsRefused) {
    struct Case {
        const char* period;
        std::optional<double> seconds;
        const char* message;
    } cases[] = {
        {"2", 2.0, ""},
        {"0.25", 0.25, ""},
        {"1e-320", 1e-320, ""},
        {"0", std::nullopt, "agent period must be positive, got 0"},
        {"-1.5", std::nullopt, "agent period must be positive, got -1.5"},
        {"-0.0", std::nullopt, "agent period must be positive, got -0"},
        {"1.0 / 0.0", std::nullopt, "agent period must be positive, got inf"},
        {"-1.0 / 0.0", std::nullopt, "agent period must be positive, got -inf"},
        {"0.0 / 0.0", std::nullopt, "agent period must be positive, got NaN"},
        {"\"soon\"", std::nullopt, "agent period must be a number, got Str"},
        {"true", std::nullopt, "agent period must be a number, got Bool"},
        {"true + 1", std::nullopt, "agent period: `+` over Bool — truth carries no arithmetic: `and`, `or` and `not` combine two truths, `if` selects a value from one, and one answer over a whole field of them is the `reduce` that states what one truth adds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.period);
        // The period text is spliced in as source, so it is parsed and evaluated as an expression,
        // which is how cases such as 1.0 / 0.0 arise.
        Doc d(std::string("port x = 0\nevery ") + c.period + " { x <- 1 }\n");
        auto p = agent_period(d.g, d.ev, only_agent(d));
        if (c.seconds) {
            ASSERT_TRUE(p) << p.error();
            EXPECT_EQ(*p, *c.seconds);
        } else {
            ASSERT_FALSE(p);
            EXPECT_EQ(p.error(), c.message);
        }
    }
}

TEST(AgentPeriod, PlainDecimalHasNoExponent) {
    EXPECT_EQ(plain_decimal(2.0), "2");
    EXPECT_EQ(plain_decimal(-0.5), "-0.5");
    EXPECT_EQ(plain_decimal(-1e-5), "-0.00001");
    EXPECT_EQ(plain_decimal(-1e20), "-100000000000000000000");
    // The smallest positive double has its first nonzero digit in the 324th decimal place, hence
    // 323 zeros before the 5.
    EXPECT_EQ(plain_decimal(-5e-324), "-0." + std::string(323, '0') + "5");
    // The largest double has 309 digits before the point, and the minus sign makes 310 characters.
    EXPECT_EQ(plain_decimal(-1.7976931348623157e308).size(), 310u);
}

} // namespace
} // namespace glimmer::eval
