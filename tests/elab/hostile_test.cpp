// Documents built to blow elaboration up: each must end in a worded refusal, quickly and in
// little memory, rather than in a crash, a stack overflow or a stall. The generators keep
// the sizes just large enough to show the fault.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "elab/derive.h"
#include "elab/lower.h"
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
    // Each call stays under the bound of one call; together they pass the document's.
    const std::size_t per_call = (std::size_t{1} << 14) - 1;
    ASSERT_LT(per_call, INLINE_LIMIT);
    std::string text = doubling(13);
    const std::size_t calls = DOC_INLINE_LIMIT / per_call + 2;
    for (std::size_t i = 0; i < calls; ++i)
        text += "b" + n(i) + " = f0(" + n(i) + ")\n";
    auto r = testing::elab(text);
    ASSERT_EQ(r->e.diags.size(), 1u) << ::testing::PrintToString(r->diags());
    EXPECT_THAT(r->e.diags[0].msg,
                HasSubstr("`f0`: the calls of this document inline more than " + n(DOC_INLINE_LIMIT) +
                          " function bodies in all"));
    // The call that ran out and every later one are refused; the earlier ones stand.
    EXPECT_EQ(r->op("b0").tag(), Op::Tag::Bin);
    EXPECT_EQ(r->op("b" + n(calls - 1)).tag(), Op::Tag::Invalid);
    EXPECT_LT(r->g.size(), 4 * DOC_INLINE_LIMIT);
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
    auto r = testing::elab("m = { " + keys + " }\np = (" + comps + ")\nv = {\n" + locals + "  a0\n}\nw = {\n" +
                           locals + "  a5 := 2\n  a0\n}\n");
    EXPECT_EQ(r->op("m").tag(), Op::Tag::Map);
    EXPECT_EQ(r->op("p").tag(), Op::Tag::Call);
    EXPECT_EQ(r->op("v").tag(), Op::Tag::Int);
    EXPECT_EQ(r->messages(), std::vector<std::string>{"local `a5` is declared twice"});
}

} // namespace
} // namespace glimmer
