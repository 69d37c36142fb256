// Standing problems: the four runs (diagnostics, seeding failures, failing definitions,
// failing agents), their texts and quoted lines, and what stands before any walk.
#include <functional>
#include <thread>

#include "eval/evaluator.h"
#include "eval/views.h"
#include "session/agents.h"
#include "session/exchange.h"
#include "session/loader.h"
#include "session/session.h"

#include "tests/fixtures/eventually.h"
#include "tests/session/fixture.h"
#include "tests/session/parts_probe.h"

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

    LoaderProbe::diags(SessionProbe::loader(s)).push_back(Diag{"a problem of no line", 0});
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

    ASSERT_EQ(s.agents().size(), 1u);
    AgentsProbe::fail(SessionProbe::agents(s), 0, AgentFailure::guard_false());
    EXPECT_EQ(s.standing().size(), 1u);
    AgentsProbe::fail(SessionProbe::agents(s), 0, AgentFailure::failed("line 4: boom"));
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


// Two cells of `main` that read one failing fold fail alike: problems of equal line and text
// are one problem, which stands and is logged once.
TEST(Standing, ProblemsOfEqualLineAndTextAreOne) {
    DocDir dir;
    testing::LogSince log;
    auto d = opened(dir.write("doc.q", "r = reduce s = 0 for x in 0..4: {max_iter: 3} { s + x }\n"
                                       "main = block { [text(r), text(r * 2)] }\n"));
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->land().ok());
    const std::vector<std::string> problems = d->session().problems();
    ASSERT_EQ(problems.size(), 2u) << ::testing::PrintToString(problems);
    EXPECT_TRUE(problems[0].starts_with("r: ")) << problems[0];
    EXPECT_TRUE(problems[1].starts_with("main: ")) << problems[1];
    EXPECT_EQ(d->session().announced().size(), 2u);
    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), problems[1]), 1) << ::testing::PrintToString(lines);
}

// The definitions' problems as a pass over every definition finds them, in order.
std::vector<std::string> scanned(const Session& s) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < s.loader().program().symbols.size(); ++i) {
        const eval::EvalResult* landed = s.exchange().landed(i);
        if (!landed)
            continue;
        const Symbol& sym = s.loader().program().symbols[i];
        const eval::EvalResult& r = *landed;
        if (r.is_error() && r.error().kind != eval::ErrorKind::NotElaborated)
            out.push_back(sym.name + ": " + r.error().display());
        else if (r.is_value() && sym.name == "main")
            for (const std::string& f : eval::contained(s.eval(), r.value(), 0, &s.loader().program().graph))
                out.push_back(sym.name + ": " + f);
    }
    return out;
}

// Whether a pass over every memo entry and port error finds a failure that met a limit.
bool scanned_retry(const Session& s) {
    bool any = false;
    for (const auto& [name, e] : s.eval().tables().port_errors)
        any = any || e.limit();
    s.eval().tables().memo.for_each(
        [&](NodeId, const eval::Memo& m) { any = any || m.result.is_limit_failure(); });
    return any;
}

// The standing problems and the retry fact are kept as results land; after each write and
// edit of a run they are what a pass over every definition and memo entry finds.
TEST(Standing, ProblemsAndRetryStayWhatAFullPassFindsThroughWritesAndEdits) {
    DocDir dir;
    const std::string doc = "port n = 4\nport k = 0\n"
                            "r = reduce s = 0 for x in 0..n: {max_iter: 3} { s + x }\n"
                            "x = [1, 2][k]\nmain = block { [text(x), text(r)] }\n";
    auto d = opened(dir.write("doc.q", doc));
    ASSERT_TRUE(d);
    Session& s = d->session();
    auto problems = [&] {
        std::vector<std::string> out;
        for (const std::string& p : s.problems())
            if (p.find(": ") != std::string::npos && !p.starts_with("line "))
                out.push_back(p);
        return out;
    };
    struct Step {
        const char* what;
        std::function<void()> act;
        bool retry;      // whether a limit failure stands after it
        std::size_t own; // the problems of the definitions, `main` included
    };
    const std::vector<Step> steps = {
        {"opened: the fold meets its cap", [] {}, true, 2},
        {"a write lets the fold end",
         [&] {
             ASSERT_TRUE(SessionProbe::eval(s).commit({{"n", Value::integer(2)}}).ok());
         },
         false, 0},
        {"a write puts x out of range",
         [&] {
             ASSERT_TRUE(SessionProbe::eval(s).commit({{"k", Value::integer(7)}}).ok());
         },
         false, 2},
        {"an edit moves the definitions and adds a failing one",
         [&] {
             s.load("port k = 7\ny = 1 / \"a\"\nport n = 9\nx = [1, 2][k]\n"
                    "r = reduce s = 0 for x in 0..n: {max_iter: 3} { s + x }\nmain = text(r)\n");
         },
         true, 4},
        {"an edit removes the failures", [&] { s.load("port k = 0\nx = [1, 2][k]\nmain = text(x)\n"); },
         false, 0},
        {"the first text again", [&] { s.load(doc); }, true, 2},
        {"a retry forgets the fold's failure, which comes back", [&] { s.retry(); }, true, 2},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        ASSERT_TRUE(d->land().ok());
        EXPECT_EQ(problems(), scanned(s));
        EXPECT_EQ(problems().size(), step.own) << ::testing::PrintToString(problems());
        EXPECT_EQ(s.eval().holds_limit_failure(), scanned_retry(s));
        EXPECT_EQ(s.eval().holds_limit_failure(), step.retry);
        EXPECT_EQ(s.facts().retry, step.retry);
    }
}

// The retry fact follows the failures the document now holds: an edit that lets a fold end
// within its cap takes it away, as a fresh start on the edited text shows none, whatever
// failure the replaced definition left memoised; one that keeps the failing definition keeps
// it, with no port written between to clear it.
TEST(Standing, RetryFollowsTheLimitFailuresOfTheDocumentAsItNowStands) {
    auto doc = [](int cap, const char* extra) {
        return "r = reduce s = 0 for x in 0..10: {max_iter: " + std::to_string(cap) +
               "} { s + x }\nmain = text(r)\n" + extra;
    };
    struct Step {
        std::string text;
        bool retry;
    };
    const std::vector<Step> steps = {
        {doc(3, ""), true},
        {doc(100, ""), false},
        {doc(3, ""), true},
        {doc(3, "y = 1\n"), true},
        {doc(100, "y = 1\n"), false},
        {"r = 1\nmain = text(r)\n", false},
    };
    DocDir dir;
    auto d = opened(dir.write("doc.q", steps[0].text));
    ASSERT_TRUE(d);
    Session& s = d->session();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.text);
        s.load(step.text);
        ASSERT_TRUE(d->land().ok());
        EXPECT_EQ(s.facts().retry, step.retry);
        DocDir fresh_dir;
        auto fresh = opened(fresh_dir.write("doc.q", step.text));
        ASSERT_TRUE(fresh);
        EXPECT_EQ(fresh->session().facts().retry, step.retry) << "a fresh start";
    }
}

// After an edit the walk considers only what the edit reached; the problems it announces are
// those a fresh start shows, and the log says only what changed. Here `main` holds failing
// cells, and a write (an agent's, a gesture's) lands while the walk after the edit runs: the
// cells' results land from before it, and no walk computes them again.
TEST(Standing, AnEditAnnouncesWhatAFreshStartShowsAndLogsOnlyTheChange) {
    DocDir dir;
    auto doc = [](int k, const char* extra) {
        std::string cells;
        for (int i = 0; i < 40; ++i)
            cells += std::string(i ? ", " : "") + "text(refuse(\"c" + std::to_string(i) + "\"))";
        return "port k = " + std::to_string(k) + "\nport q = 0\nx = k * 2\nmain = block { [" + cells +
               "] }\n" + extra;
    };
    auto d = opened(dir.write("doc.q", doc(1, "")));
    ASSERT_TRUE(d);
    Session& s = d->session();
    ASSERT_EQ(s.announced().size(), 40u) << ::testing::PrintToString(s.problems());

    struct Step {
        const char* what;
        std::string text;
        std::vector<std::string> logged; // the starts of the lines logged, beside "reloaded"
    };
    const std::vector<Step> steps = {
        {"a digit of a port only x reads", doc(2, ""), {}},
        {"another digit", doc(3, ""), {}},
        {"a failing binding added", doc(3, "y = sqrt(\"y\")\n"), {"y: "}},
        {"and taken away", doc(4, ""), {"1 problem cleared"}},
    };
    int written = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        testing::LogSince since;
        s.load(step.text);
        d->turn(); // the walk after the edit goes out
        ASSERT_TRUE(SessionProbe::eval(s).commit({{"q", Value::integer(++written)}}).ok());
        ASSERT_TRUE(d->land().ok());
        std::vector<std::string> logged;
        for (const log::Record& r : since.records())
            if (r.level != log::Level::Note)
                logged.push_back(r.msg);
        ASSERT_EQ(logged.size(), step.logged.size()) << ::testing::PrintToString(logged);
        for (std::size_t i = 0; i < logged.size(); ++i)
            EXPECT_TRUE(logged[i].starts_with(step.logged[i])) << logged[i];

        auto fresh = opened(dir.write("fresh.q", step.text));
        ASSERT_TRUE(fresh);
        std::vector<std::string> now, want;
        for (const log::Standing& p : s.announced())
            now.push_back(p.text);
        for (const log::Standing& p : fresh->session().announced())
            want.push_back(p.text);
        EXPECT_EQ(now, want);
    }
}

// A document that cannot be read as UTF-8 text stands as that failure, first and alone when
// nothing was read before; the log says it once. Once the file is mended, the problem clears;
// broken again, the last document read stays, behind the failure. Loaded where the session
// runs and aside, as the window loads.
TEST(Standing, AnUnreadableDocumentStandsAsItsReadFailure) {
    for (bool aside : {false, true}) {
        SCOPED_TRACE(aside ? "read aside" : "read in place");
        DocDir dir;
        testing::LogSince since;
        auto path = dir.write("doc.q", "main = text(\"caf\xe9\")\n");
        auto d = opened(path, false, aside);
        ASSERT_TRUE(d);
        Session& s = d->session();
        const std::string failure =
            "read error: " + path.string() + ": the file is not UTF-8 text (byte 16 is not)";
        EXPECT_EQ(s.problems(), std::vector<std::string>{failure});
        EXPECT_EQ(d->turn().facts->standing.size(), 1u);
        // The picture says why there is nothing to show, not that the document lacks `main`.
        EXPECT_TRUE(paint::WinScene::eq(d->turn().picture->scene, paint::WinScene::failure(failure)));
        s.reload();
        ASSERT_TRUE(d->land().ok());
        auto said = since.lines();
        EXPECT_EQ(std::count(said.begin(), said.end(), failure), 1) << ::testing::PrintToString(said);

        testing::LogSince mended;
        const std::string good = "main = text(\"café\")\n";
        dir.save("doc.q", good);
        ASSERT_TRUE(d->land_text(good).ok());
        EXPECT_TRUE(s.problems().empty()) << ::testing::PrintToString(s.problems());
        EXPECT_TRUE(mended.has("1 problem cleared")) << ::testing::PrintToString(mended.lines());

        testing::LogSince broken;
        dir.save("doc.q", "main = text(\"caf\xe9!\")\n");
        testing::eventually([&] { return !s.problems().empty(); }, [&] { d->turn(); });
        ASSERT_TRUE(d->land().ok());
        EXPECT_EQ(s.problems(), std::vector<std::string>{failure});
        EXPECT_EQ(s.loader().text(), good);
        EXPECT_EQ(d->turn().facts->standing.size(), 1u);
        EXPECT_TRUE(broken.has(failure)) << ::testing::PrintToString(broken.lines());
    }
}

} // namespace
} // namespace glimmer::session
