/*
 * Elaborates element calls and canvases from text and checks that their parameters are filled in,
 * ordered and refused as the signatures ask. An element becomes a call with one operand per
 * parameter, and a canvas becomes a view whose operands are its frames followed by its list of
 * elements. Configuration Maps are resolved into those same operand slots. Tests follow node ids
 * from a symbol through `at`, and compare ids where two spellings must be one node.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "elab/lower.h"
#include "tests/fixtures/elab.h"

namespace glimmer {
namespace {

using testing::elab;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(LowerView, ElementsTakeEveryParameterInOrder) {
    // `strings` defaults to `fmt(at)`, read off the `at` argument; the keyword
    // parameters follow in the row's order.
    auto r = elab("port xs = [1.0, 2.0]\nl = labels(xs)\nm = labels(xs): {color: hex(\"#eaeaf2\")}\n");
    EXPECT_THAT(r->diags(), IsEmpty());
    const auto* l = r->op("l").as<Op::Call>();
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->name, "labels");
    ASSERT_EQ(l->args.size(), 5u);
    EXPECT_EQ(r->at(l->args[0]), Op{Op::Port{"xs"}});
    const auto* strings = r->at(l->args[1]).as<Op::Call>();
    ASSERT_NE(strings, nullptr);
    EXPECT_EQ(strings->name, "fmt");
    // The default is a call too and gets its own defaults filled in, so `fmt(at)` has three
    // operands, with `Absent` for the one that has no value.
    ASSERT_EQ(strings->args.size(), 3u);
    EXPECT_EQ(strings->args[0], l->args[0]);
    EXPECT_TRUE(r->at(strings->args[1]).is<Op::Absent>());
    EXPECT_EQ(r->at(strings->args[2]), Op{Op::Str{"auto"}});
    EXPECT_EQ(r->at(l->args[2]), Op{Op::Str{"c"}});
    EXPECT_EQ(r->at(l->args[3]), Op{Op::Real{0.0}});
    // A default and the same text written out are one node.
    EXPECT_EQ(r->sym("l"), r->sym("m"));
}

TEST(LowerView, LaterArgumentsReadEarlierParameters) {
    auto r = elab("port xs = [1.0]\nx = 7.0\nl = line(xs, x)\n");
    EXPECT_THAT(r->diags(), IsEmpty());
    const auto* l = r->op("l").as<Op::Call>();
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(l->args.size(), 5u);
    // The second argument `x` names the parameter `x`, already bound to `xs`, and not the
    // document's `x = 7.0`. So both operands are the same port.
    EXPECT_EQ(l->args[0], l->args[1]);
}

TEST(LowerView, CanvasFramesDefaultToTheElementsBox) {
    auto r = elab("port xs = [1.0]\nc = canvas2d { line(xs, xs) }\n");
    EXPECT_THAT(r->diags(), IsEmpty());
    const auto* v = r->op("c").as<Op::View>();
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(v->args.size(), 3u);
    const auto* elements = r->at(v->args[2]).as<Op::List>();
    ASSERT_TRUE(elements && elements->items.size() == 1);
    // Each frame is `extent([...])` with one entry per element: for operand 0 the entry is
    // `xextent(e)` and for operand 1 `yextent(e)`, where `e` is the very node held in the elements
    // list.
    const char* extents[] = {"xextent", "yextent"};
    for (std::size_t i = 0; i < 2; ++i) {
        const auto* frame = r->at(v->args[i]).as<Op::Call>();
        ASSERT_TRUE(frame && frame->name == "extent" && frame->args.size() == 1);
        const auto* list = r->at(frame->args[0]).as<Op::List>();
        ASSERT_TRUE(list && list->items.size() == 1);
        EXPECT_EQ(r->at(list->items[0]), (Op{Op::Call{extents[i], {elements->items[0]}}}));
    }
    EXPECT_EQ(v->config.size(), 1u);
    EXPECT_TRUE(v->payload.empty());
}

// Selections among configuration Maps are walked to the Maps they choose among. Each
// level here shares its two sides, so a walk that does not remember the nodes it has
// resolved would take 2^60 steps.
TEST(LowerView, SharedSelectionsResolveOnce) {
    std::string text = "port c = true\nm0 = {across: [0.0, 1.0]}\n";
    for (int i = 1; i <= 60; ++i)
        text += "m" + std::to_string(i) + " = if c then m" + std::to_string(i - 1) + " else m" +
                std::to_string(i - 1) + "\n";
    text += "s = span([0.0, 1.0]): m60\n";
    auto r = elab(text);
    EXPECT_THAT(r->diags(), IsEmpty());
    const auto* s = r->op("s").as<Op::Call>();
    ASSERT_TRUE(s && s->args.size() == 3);
    // The choice moves from the Map to the value: the `across` operand is an `if`, kept even
    // though its two sides are the same.
    EXPECT_TRUE(r->at(s->args[1]).is<Op::If>());
}

TEST(LowerView, DeepSelectionsAreRefused) {
    std::string text = "port c = true\nm0 = {across: [0.0, 1.0]}\n";
    // Ten levels past the limit. Each level has its own `else` Map, so the chain is a real nesting
    // of choices.
    std::size_t levels = CONFIG_NESTING_LIMIT + 10;
    for (std::size_t i = 1; i <= levels; ++i)
        text += "m" + std::to_string(i) + " = if c then m" + std::to_string(i - 1) +
                " else {color: hex(\"#000\")}\n";
    text += "s = span([0.0, 1.0]): m" + std::to_string(levels) + "\n";
    auto r = elab(text);
    auto d = r->diags();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_THAT(d[0], HasSubstr("`span`: configuration selects among Maps more than " +
                                std::to_string(CONFIG_NESTING_LIMIT) + " selections deep"));
    // The refusal concerns the configuration alone, so `s` is still a call and not `Invalid`.
    EXPECT_TRUE(r->op("s").is<Op::Call>());
}

TEST(LowerView, ChoicesAndConfigurationRefusals) {
    struct Case {
        const char* line;
        const char* diag;
        bool invalid; // the whole form is refused
    };
    // A bad choice value, a wrong target or a missing part makes the whole form `Invalid`. A key
    // that no signature takes, a `none`, or a configuration that is not a readable Map is reported
    // and the call survives. `line(xs)` and `line(x, y)` are separate signatures, so `interp` fits
    // one and not the other.
    const Case cases[] = {
        {"a = line(xs, xs): {interp: \"cubic\"}",
         "`line`: `interp` is one of \"linear\" | \"step\", and \"cubic\" is none of them", true},
        {"a = marks(xs): {caps: [\"round\", \"spiral\"]}",
         "`marks`: `caps` is one of \"flat\" | \"round\" | \"square\" | \"arrow\" | \"dot\" | \"bar\", and "
         "\"spiral\" "
         "is none of them",
         true},
        {"a = span(xs): {color: none}",
         "`span`: the keyword parameter `color` reads `none` only where its signature declares `T|None`, and "
         "no "
         "signature does — omit the key to take its default (R:absence-value)",
         false},
        {"a = span(xs): xs",
         "`span`: configuration is a Map whose keys elaboration can enumerate — a Map literal, a name bound "
         "to one, a "
         "selection among them with `if`, or an index into a list of them. A Map read from a port or a file "
         "states "
         "its keys too late to be checked against a signature",
         false},
        {"a = line(xs): {interp: \"step\"}",
         "`line` has no keyword parameter `interp` — note that `line(x, y)` does accept `interp`", false},
        {"a = scrub(d, \"x\")",
         "`scrub`: `port` names the port this control writes — give it a name declared with `port` or "
         "`state`",
         true},
        {"a = key(\"a\")", "a `key` control carries its writes — write `key(\"left\") { p <- e, … }`", true},
        {"a = canvas2d { }",
         "`canvas2d`: `x` defaults to the elements' data box, and this one holds no elements — state a range",
         true},
        {"a = P(1.0)", "`P` takes 2 component(s), `P(a, b)`, and this call states 1", true},
        {"a = P(1.0, 2.0): {a: 1}",
         "`P`: a constructor's arguments are positional — it has no keyword parameters and takes no payload",
         true},
    };
    for (const Case& c : cases) {
        auto r =
            elab(std::string("port xs = [1.0]\nd = 2.0\nfiber P = { a: Real, b: Real }\n") + c.line + "\n");
        // Expects exactly one message per case, so a follow-up error caused by the first one would
        // fail here.
        EXPECT_THAT(r->diags(), ElementsAre(std::string("line 4: ") + c.diag)) << c.line;
        EXPECT_EQ(r->op("a").is<Op::Invalid>(), c.invalid) << c.line;
    }
}

} // namespace
} // namespace glimmer
