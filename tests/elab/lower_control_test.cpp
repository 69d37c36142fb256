/*
 * Runs small programs through `elab` and checks how controls lower and when a with-chain is
 * refused. The tests read messages from `diags()`, take a symbol's node with `op`, and follow
 * operand ids with `at`. A control keeps its writes in its own `args`, while the view it is
 * attached to keeps the control in `payload`. Nodes are interned, so equal ids mean the same node,
 * and several checks rest on that.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "elab/lower.h"
#include "tests/fixtures/elab.h"

namespace glimmer {
namespace {

using testing::elab;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(LowerControl, WritesAreFlatTargetValuePairs) {
    auto r = elab("port p = 0.0\nport q = 0.0\nt = tap: {hint: \"go\"} { p <- 1.0, q <- p }\n"
                  "k = key(\"a\") { q <- 2.0 }\n");
    EXPECT_THAT(r->diags(), IsEmpty());
    const auto* t = r->op("t").as<Op::View>();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->name, "tap");
    ASSERT_EQ(t->args.size(), 4u);
    EXPECT_EQ(r->at(t->args[0]), Op{Op::Port{"p"}});
    EXPECT_EQ(r->at(t->args[1]), Op{Op::Real{1.0}});
    EXPECT_EQ(r->at(t->args[2]), Op{Op::Port{"q"}});
    // Index 3 is the value of the second write, `q <- p`. Reading `p` there gives the same node as
    // naming it as a target at index 0.
    EXPECT_EQ(t->args[3], t->args[0]);
    ASSERT_EQ(t->config.size(), 1u);
    EXPECT_EQ(t->config[0].first, "hint");
    const auto* k = r->op("k").as<Op::View>();
    ASSERT_NE(k, nullptr);
    ASSERT_EQ(k->config.size(), 1u);
    // The positional argument of `key` is stored in `config` under `name`, so `args` holds nothing
    // but target and value pairs for both kinds of control.
    EXPECT_EQ(k->config[0].first, "name");
    EXPECT_EQ(r->at(k->config[0].second), Op{Op::Str{"a"}});
}

TEST(LowerControl, BodyLocalStatesAreTargetsByTheirSerial) {
    auto r = elab("v = canvas2d(frame([0, 1]), frame([0, 1])) { state t := 0, line([0.0], [1.0]) } "
                  "with tap { t <- 1, t <- 2 }\n");
    // A body-local state has no document name to print, so the message spells it by its serial, 0
    // for the first state.
    EXPECT_THAT(r->diags(),
                ElementsAre("line 1: a batch writes a port at most once — `#state:0` appears twice (A3)"));
    const auto* v = r->op("v").as<Op::View>();
    ASSERT_TRUE(v && v->payload.size() == 1);
    const auto* tap = r->at(v->payload[0]).as<Op::View>();
    // The duplicate write is reported but not removed: the tap still reaches the payload with both
    // pairs, 2 * 2 = 4 operands.
    ASSERT_TRUE(tap && tap->args.size() == 4);
    EXPECT_TRUE(r->at(tap->args[0]).is<Op::State>());
    EXPECT_EQ(tap->args[0], tap->args[2]);
}

TEST(LowerControl, AttachmentRules) {
    const std::string prelude = "port p = 0.0\nport q = 0.0\nport f = frame([0, 1])\nport cam = camera([0.0, "
                                "0.0, 0.0], orbit(30.0, 20.0), 5.0)\n"
                                "v = canvas1d(f) { }\nw = canvas3d { }\n";
    struct Case {
        const char* line;
        std::vector<std::string> diags;
    };
    // One control can belong to two gesture classes: `scrub` clashes with `tap` as a tap and with
    // `pull` as both tap and drag, which gives two messages. Shared ports are named in the order
    // the later control writes them, so `p, q` followed by `q, p` reads `q`, `p`.
    const Case cases[] = {
        {"a = v with scrub(p, \"x\") with tap { q <- 0.0 }", {}},
        {"a = v with scrub(p, \"x\") with tap { p <- 0.0 }",
         {"`canvas1d`: two tap controls both write `p` — within one gesture class the controls' ports are "
          "disjoint"}},
        {"a = v with scrub(p, \"x\") with pull(p, \"x\")",
         {"`canvas1d`: two tap controls both write `p` — within one gesture class the controls' ports are "
          "disjoint",
          "`canvas1d`: two drag controls both write `p` — within one gesture class the controls' ports are "
          "disjoint"}},
        {"a = v with tap { p <- 1.0, q <- 1.0 } with tap { q <- 2.0, p <- 2.0 }",
         {"`canvas1d`: two tap controls both write `q`, `p` — within one gesture class the controls' ports "
          "are "
          "disjoint"}},
        // Keys are held by the claim rule, never by port disjointness.
        {"a = v with key(\"a\") { p <- 1.0 } with key(\"b\") { p <- 2.0 }", {}},
        {"a = w with key(\"left\") { p <- 1.0 } with nav(cam)",
         {"`canvas3d`: \"left\" is claimed twice — by `key(\"left\")` and by `nav`, whose arrow handling is "
          "its "
          "claim — and one control claims each key on a host; the same key on another view coexists, since "
          "focus "
          "routes"}},
        {"a = [v with key(\"a\") { p <- 1.0 }, w with key(\"a\") { p <- 1.0 }]", {}},
        {"a = v with 3", {"`canvas1d`: a with-chain holds controls, and this one holds something else"}},
        // A control refused where it stands is said once, and not again as a stranger in the chain.
        {"a = v with scrub(p * 2.0, \"x\") with tap { q <- 0.0 }",
         {"`scrub`: `port` names the port this control writes — give it a name declared with `port` or "
          "`state`"}},
        {"a = v with [scrub(p, \"w\"), 3]",
         {"`scrub`: `axis` is one of \"x\" | \"y\", and \"w\" is none of them",
          "`canvas1d`: a with-chain holds controls, and this one holds something else"}},
        {"a = scrub(p, \"x\") with tap { p <- 1.0 }",
         {"`scrub`: a control is attached to a view, never to another control"}},
        {"a = 3 with tap { p <- 1.0 }", {"`with` attaches a control to a view, and this is not one"}},
    };
    for (const Case& c : cases) {
        auto r = elab(prelude + c.line + "\n");
        std::vector<std::string> want;
        for (const std::string& d : c.diags)
            want.push_back("line 7: " + d);
        // Compares the whole list, so an empty `diags` demands silence and the order of messages
        // counts.
        EXPECT_EQ(r->diags(), want) << c.line;
    }
}

TEST(LowerControl, LaterAttachmentsAreHeldWithEarlierOnes) {
    auto r = elab(
        "port p = 0.0\nv = canvas1d(frame([0, 1])) { } with scrub(p, \"x\")\nu = v with tap { p <- 1.0 }\n");
    EXPECT_THAT(r->diags(),
                ElementsAre("line 3: `canvas1d`: two tap controls both write `p` — within one gesture "
                            "class the controls' ports are disjoint"));
    const auto* v = r->op("v").as<Op::View>();
    const auto* u = r->op("u").as<Op::View>();
    ASSERT_TRUE(v && u);
    // Attaching to `v` makes a new view and leaves `v` with its one control. `u` lists the
    // inherited control first, as the same node.
    EXPECT_EQ(v->payload.size(), 1u);
    ASSERT_EQ(u->payload.size(), 2u);
    EXPECT_EQ(u->payload[0], v->payload[0]);
}

// Every pair of a long list of one repeated control overlaps; the finding is one.
TEST(LowerControl, RepeatedFindingsAreReportedOnce) {
    std::string list;
    // The 300 taps alone form 300 * 299 / 2 = 44850 overlapping pairs, all with the same text on
    // the same line.
    for (int i = 0; i < 300; ++i)
        list += (i ? ", " : "") + std::string("tap { p <- 1.0 }, key(\"a\") { p <- 1.0 }, 3");
    auto r = elab("port p = 0.0\nv = canvas1d(frame([0, 1])) { } with [" + list + "]\n");
    EXPECT_THAT(
        r->diags(),
        ElementsAre("line 2: `canvas1d`: a with-chain holds controls, and this one holds something else",
                    "line 2: `canvas1d`: two tap controls both write `p` — within one gesture class the "
                    "controls' ports are disjoint",
                    "line 2: `canvas1d`: \"a\" is claimed twice — by `key(\"a\")` and by `key(\"a\")` — "
                    "and one control claims each key on a host; the same key on another view coexists, "
                    "since focus routes"));
    const auto* v = r->op("v").as<Op::View>();
    ASSERT_NE(v, nullptr);
    // Only messages are merged. The payload keeps 300 * 3 = 900 entries, the refused `3`s
    // included.
    EXPECT_EQ(v->payload.size(), 900u);
}

} // namespace
} // namespace glimmer
