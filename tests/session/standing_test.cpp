// Standing problems: the four runs (diagnostics, seeding failures, failing definitions,
// failing agents), their texts and quoted lines, and what stands before any walk.
#include "session/agents.h"
#include "session/loader.h"
#include "session/session.h"

#include "tests/session/fixture.h"

namespace glimmer::session {
namespace {

using testing::DocDir;
using testing::opened;

TEST(Standing, DiagnosticsStandWithTheirLineQuotedOrBare) {
    DocDir dir;
    auto d = opened(dir.write("doc.q", "x = 1\ny = 2\nz = 3\nw = 1 ) 2\nv = 1\n"));
    ASSERT_TRUE(d);
    Session& s = d->session();
    auto list = s.standing();
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0].level, log::Level::Error);
    EXPECT_EQ(list[0].line, 4u);
    EXPECT_TRUE(list[0].text.starts_with("line 4: ")) << list[0].text;
    ASSERT_TRUE(list[0].src);
    EXPECT_EQ(list[0].src->text, "w = 1 ) 2");

    s.loader.diags.push_back(Diag{"a problem of no line", 0});
    list = s.standing();
    EXPECT_EQ(list.back().text, "a problem of no line");
    EXPECT_FALSE(list.back().src);
    EXPECT_EQ(list.back().line, 0u);
}

TEST(Standing, EachKindOfProblemStandsOnce) {
    DocDir dir;
    auto d = opened(dir.write("doc.q", "port p = \"a\" + 1\n"
                                       "x = 1 / \"b\"\n"
                                       "u = nope\n"
                                       "ok = 2\n"
                                       "every 1.0 while false { ok2 <- 1 }\n"));
    ASSERT_TRUE(d);
    Session& s = d->session();
    auto problems = s.problems();
    ASSERT_GE(problems.size(), 3u) << ::testing::PrintToString(problems);
    // The binding that did not elaborate stands through its diagnostic alone.
    EXPECT_EQ(std::count_if(problems.begin(), problems.end(),
                            [](const std::string& t) { return t.find("nope") != std::string::npos; }),
              1);
    EXPECT_EQ(std::count_if(problems.begin(), problems.end(),
                            [](const std::string& t) { return t.starts_with("u: "); }),
              0);
    // The port whose initial failed: once, from seeding, with no quoted line.
    auto list = s.standing();
    auto seeded = std::find_if(list.begin(), list.end(), [](const log::Standing& p) {
        return p.text.starts_with("line 1: initial for `p`: ");
    });
    ASSERT_NE(seeded, list.end());
    EXPECT_FALSE(seeded->src);
    EXPECT_EQ(seeded->line, 0u);
    // The failing binding, quoting its line.
    auto x = std::find_if(list.begin(), list.end(),
                          [](const log::Standing& p) { return p.text.starts_with("x: "); });
    ASSERT_NE(x, list.end());
    EXPECT_EQ(x->line, 2u);
    ASSERT_TRUE(x->src);
    EXPECT_EQ(x->src->text, "x = 1 / \"b\"");
}

TEST(Standing, MainListsTheFailuresInsideItAndAgentsTheirOwn) {
    DocDir dir;
    auto d = opened(dir.write("doc.q", "port s = \"a\"\n"
                                       "port q = 0\n"
                                       "main = block { [text(1), if s then 1 else 2] }\n"
                                       "every 1.0 { q <- q + 1 }\n"));
    ASSERT_TRUE(d);
    Session& s = d->session();
    auto list = s.standing();
    ASSERT_EQ(list.size(), 1u) << ::testing::PrintToString(s.problems());
    EXPECT_TRUE(list[0].text.starts_with("main: ")) << list[0].text;
    EXPECT_EQ(list[0].line, 3u);

    ASSERT_EQ(s.agents.size(), 1u);
    s.agents[0].failure = AgentFailure::guard_false();
    EXPECT_EQ(s.standing().size(), 1u);
    s.agents[0].failure = AgentFailure::failed("line 4: boom");
    auto with_agent = s.standing();
    ASSERT_EQ(with_agent.size(), 2u);
    EXPECT_EQ(with_agent[1].text, "agent q: line 4: boom");
    EXPECT_FALSE(with_agent[1].src);

    // A main that is itself an error stands as one problem.
    s.load("main = 1 / \"c\"\n");
    ASSERT_TRUE(d->land().ok());
    auto problems = s.problems();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_TRUE(problems[0].starts_with("main: ")) << problems[0];
}

TEST(Standing, BeforeAnyWalkOnlyDiagnosticsAndSeedingStand) {
    DocDir dir;
    auto path = dir.write("doc.q", "port p = 1 + \"a\"\nx = 1 / \"b\"\ny = 1 ) 2\n");
    Waker quiet = std::make_shared<const std::function<void(Wake)>>([](Wake) {});
    auto s = Session::open(path, quiet);
    ASSERT_TRUE(s.ok());
    auto problems = (*s)->problems();
    ASSERT_EQ(problems.size(), 2u) << ::testing::PrintToString(problems);
    EXPECT_TRUE(problems[0].starts_with("line 3: "));
    EXPECT_TRUE(problems[1].starts_with("line 1: initial for `p`: "));

    auto clean = opened(dir.write("clean.q", "x = 1\n"));
    ASSERT_TRUE(clean);
    EXPECT_TRUE(clean->session().standing().empty());
    EXPECT_TRUE(clean->session().problems().empty());
}

} // namespace
} // namespace glimmer::session
