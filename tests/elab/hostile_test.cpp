// Documents built to blow elaboration up: each must end in a worded refusal, quickly and in
// little memory, rather than in a crash, a stack overflow or a stall. The generators keep
// the sizes just large enough to show the fault.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "elab/derive.h"
#include "elab/lower.h"
#include "syntax/parser.h"
#include "tests/fixtures/elab.h"

namespace glimmer {
namespace {

using ::testing::HasSubstr;

std::string n(std::size_t i) {
    return std::to_string(i);
}

// Functions that call the next one twice, `levels` deep: each call of f0 inlines
// 2^(levels + 1) - 1 bodies.
std::string doubling(std::size_t levels) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i)
        text += "f" + n(i) + "(x) = f" + n(i + 1) + "(x) + f" + n(i + 1) + "(x + 1)\n";
    text += "f" + n(levels) + "(x) = x * 2\n";
    return text;
}

TEST(Hostile, InliningHasADocumentBudget) {
    // Each call stays under the bound of one call; together they pass the document's. The
    // bounds are lowered so that a small document shows it.
    const std::size_t per_call = (std::size_t{1} << 6) - 1;
    const std::size_t call_limit = 100, doc_limit = 300;
    const std::size_t calls = doc_limit / per_call + 2;
    std::string text = doubling(5);
    for (std::size_t i = 0; i < calls; ++i)
        text += "b" + n(i) + " = f0(" + n(i) + ")\n";
    testing::Lowering l;
    l.items = parser::parse_document(text).items;
    l.start();
    l.lw->inline_limit = call_limit;
    l.lw->doc_inline_limit = doc_limit;
    std::vector<NodeId> bound;
    for (const Item& item : l.items)
        if (item.name.starts_with("b"))
            bound.push_back(l.lower(item.expr, {}, item.line));
    ASSERT_EQ(l.lw->diags.size(), 1u) << ::testing::PrintToString(l.messages());
    EXPECT_THAT(l.last(), HasSubstr("`f0`: the calls of this document inline more than " + n(doc_limit) +
                                    " function bodies in all"));
    // The call that ran out and every later one are refused; the earlier ones stand.
    EXPECT_EQ(l.g.node(bound.front()).tag(), Op::Tag::Bin);
    EXPECT_EQ(l.g.node(bound.back()).tag(), Op::Tag::Invalid);
    EXPECT_LT(l.g.size(), 4 * doc_limit);
    // The bounds a document meets by default are far above these.
    EXPECT_LT(doc_limit, DOC_INLINE_LIMIT);
    EXPECT_LT(call_limit, INLINE_LIMIT);
}

TEST(Hostile, DeepCallChainsAreRefusedBeforeTheStackRunsOut) {
    // Every function calls the next: lowering, calls and inlining nest once per function.
    for (std::size_t depth : {800u, 3000u}) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i)
            text += "f" + n(i) + "(x) = f" + n(i + 1) + "(x) + 1\n";
        text += "f" + n(depth) + "(x) = x\ntop = f0(1)\n";
        auto r = testing::elab(text);
        if (depth == 3000u || !r->e.diags.empty()) {
            ASSERT_FALSE(r->e.diags.empty());
            EXPECT_THAT(r->e.diags[0].msg, HasSubstr("expressions nest deeper than"));
        }
    }
}

TEST(Hostile, FiberWidthsAreSummedOnce) {
    // Each fiber holds two of the one before: widths double, and a walk of every path
    // through the shared definitions would take 2^depth steps.
    std::string text = "fiber F0 = { a: Real }\n";
    for (std::size_t i = 1; i <= 70; ++i)
        text += "fiber F" + n(i) + " = { a: F" + n(i - 1) + ", b: F" + n(i - 1) + " }\n";
    text += "w = 1\n";
    auto r = testing::elab(text);
    // 2^64 and wider cannot be counted; everything below is declared.
    ASSERT_FALSE(r->e.diags.empty());
    EXPECT_THAT(r->e.diags[0].msg, HasSubstr("`F64`: a site of this fiber holds more components than can be "
                                             "counted"));
    auto f63 = r->g.fiber("F63");
    ASSERT_TRUE(f63);
    EXPECT_EQ(Elem::product(f63).checked_dim(), std::uint64_t{1} << 63);
}

TEST(Hostile, DerivativeOrdersHaveABudget) {
    // Every order re-walks the result of the one before.
    std::string colons(1600, ':');
    auto one = testing::elab("x = 1.0\ny = sin(" + colons + "x)\n");
    ASSERT_EQ(one->e.diags.size(), 1u) << ::testing::PrintToString(one->diags());
    EXPECT_THAT(one->e.diags[0].msg, HasSubstr("`sin`: the derivative takes more steps than its limit"));
    EXPECT_EQ(one->op("y").tag(), Op::Tag::Invalid);
}

TEST(Hostile, LargeMapsProductsAndBodiesAreCheckedByHash) {
    // Quadratic checks would take seconds at these sizes.
    const std::size_t size = 20000;
    std::string keys, comps, locals;
    for (std::size_t i = 0; i < size; ++i) {
        keys += (i ? ", k" : "k") + n(i) + ": " + n(i);
        comps += (i ? ", c" : "c") + n(i) + ": 1.0";
        locals += "  a" + n(i) + " := " + (i + 1 < size ? "a" + n(i + 1) : std::string("1")) + "\n";
    }
    auto r = testing::elab("m = { " + keys + " }\np = (" + comps + ")\nv = {\n" + locals +
                           "  a0\n}\nw = {\n" + locals + "  a5 := 2\n  a0\n}\n");
    EXPECT_EQ(r->op("m").tag(), Op::Tag::Map);
    EXPECT_EQ(r->op("p").tag(), Op::Tag::Call);
    EXPECT_EQ(r->op("v").tag(), Op::Tag::Int);
    EXPECT_EQ(r->messages(), std::vector<std::string>{"local `a5` is declared twice"});
}

TEST(Hostile, LoweringProblemsAreBoundedAndCounted) {
    // One problem per declaration, and one body inlined with its problem at every call:
    // the first ones are kept in order, a repeated one once, and one line counts the rest.
    const std::size_t bad = MAX_DOC_DIAGS + 300;
    std::string text = "f(x) = x + nowhere\n";
    for (std::size_t i = 0; i < 50; ++i)
        text += "c" + n(i) + " = f(" + n(i) + ")\n";
    for (std::size_t i = 0; i < bad; ++i)
        text += "b" + n(i) + " = missing" + n(i) + "\n";
    auto r = testing::elab(text);
    const auto& diags = r->e.diags;
    ASSERT_EQ(diags.size(), MAX_DOC_DIAGS + 1);
    EXPECT_THAT(diags[0].msg, HasSubstr("`nowhere`"));
    EXPECT_THAT(diags[1].msg, HasSubstr("`missing0`"));
    EXPECT_THAT(diags[MAX_DOC_DIAGS - 1].msg, HasSubstr("`missing" + n(MAX_DOC_DIAGS - 2) + "`"));
    EXPECT_EQ(diags.back().msg,
              "…and " + n(bad - (MAX_DOC_DIAGS - 1)) +
                  " more problems in this document, not listed — mend the ones above first");
    EXPECT_EQ(diags.back().line, 1 + 50 + MAX_DOC_DIAGS);
}

} // namespace
} // namespace glimmer

namespace glimmer {
namespace {

// A long list of number literals, some negated, held by the parser as numbers, lowers as
// the same list of nodes would: one constant a distinct item, shared by equal ones, in order.
TEST(Hostile, LongNumberListsLowerItemByItem) {
    const std::size_t size = NUMBER_LIST_FROM * 3;
    std::string items;
    for (std::size_t i = 0; i < size; ++i)
        items += (i ? ", " : "") + std::string(i % 3 == 1 ? "-" : "") + std::to_string(i % 100) +
                 (i % 2 ? ".5" : "");
    auto r = testing::elab("x = [" + items + "]\ny = [" + items + ", z]\nz = 1\n");
    ASSERT_TRUE(r->messages().empty());
    const auto* x = r->op("x").as<Op::List>();
    const auto* y = r->op("y").as<Op::List>();
    ASSERT_TRUE(x && y);
    ASSERT_EQ(x->items.size(), size);
    ASSERT_EQ(y->items.size(), size + 1);
    for (std::size_t i = 0; i < size; ++i) {
        ASSERT_EQ(x->items[i], y->items[i]) << i;
        const Op* op = &r->g.node(x->items[i]);
        if (i % 3 == 1) {
            ASSERT_EQ(op->tag(), Op::Tag::Neg) << i;
            op = &r->g.node(op->as<Op::Neg>()->operand);
        }
        if (i % 2)
            ASSERT_EQ(*op, Op{Op::Real{static_cast<double>(i % 100) + 0.5}}) << i;
        else
            ASSERT_EQ(*op, Op{Op::Int{static_cast<std::int64_t>(i % 100)}}) << i;
    }
}

} // namespace
} // namespace glimmer
