/*
 * Checks how calls lower into graph nodes: inlining, overload choice, the inlining bound, `load`
 * paths and names inside a used document. Most tests elaborate a short text through the `elab`
 * fixture, then look at its messages and read nodes back by name with `op` or by id with `at`.
 * SelectOverload instead parses a document and asks the chooser directly, without building a
 * graph. Nodes are interned, so comparing ids tells a shared result from a separate one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "elab/lower.h"
#include "syntax/parser.h"
#include "tests/fixtures/elab.h"

namespace glimmer {
namespace {

using testing::elab;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(LowerCall, EqualInliningsShareOneNode) {
    auto r = elab("f(x) = x + 1\ny = f(2) + f(2)\n");
    EXPECT_THAT(r->diags(), IsEmpty());
    const auto* sum = r->op("y").as<Op::Bin>();
    ASSERT_NE(sum, nullptr);
    // Ids are compared here, not contents: both calls put 2 in place of `x`, and interning gives
    // the two equal sums one id.
    EXPECT_EQ(sum->lhs, sum->rhs);
    const auto* inner = r->at(sum->lhs).as<Op::Bin>();
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(r->at(inner->lhs), Op{Op::Int{2}});
    EXPECT_EQ(r->at(inner->rhs), Op{Op::Int{1}});
}

TEST(LowerCall, StateLocalsMakeEveryInliningItsOwn) {
    auto r = elab("f(x) = { state s := x, s }\na = f(1)\nb = f(1)\n");
    EXPECT_THAT(r->diags(), IsEmpty());
    const auto* a = r->op("a").as<Op::State>();
    const auto* b = r->op("b").as<Op::State>();
    ASSERT_TRUE(a && b);
    // Both inits are the same constant node, so the serial alone keeps these nodes apart; with
    // equal serials they would intern as one.
    EXPECT_NE(a->serial, b->serial);
    EXPECT_EQ(a->init, b->init);
}

// The overload chooser, over the items of a parsed document.
TEST(LowerCall, SelectOverload) {
    struct Case {
        const char* doc;
        std::size_t n;
        bool payload;
        int chosen; // index among the items, or -1 for the refusal below
        const char* refusal;
    };
    // An exact parameter count beats one reached through a default, and the earlier item wins a
    // tie. In the refusals a payload counts as one more filled argument, defaulted parameters
    // count towards what `f` takes, and a plain binding such as `f = 3` counts as taking 0.
    const Case cases[] = {
        {"f(x) = 1\nf(x, y) = 2\n", 1, false, 0, ""},
        {"f(x) = 1\nf(x, y) = 2\n", 2, false, 1, ""},
        {"f(x) = 1\nf(x, y) = 2\n", 3, false, -1, "`f` takes 1 or 2 argument(s) — this call fills 3"},
        {"f(x, y = 2) = 1\nf(x) = 2\n", 1, false, 1, ""},
        {"f(x, y = 2) = 1\nf(x, z = 3) = 2\n", 1, false, 0, ""},
        {"f(x) = 1\n", 5, true, 0, ""},
        {"f(x, r = []) = 1\nf(x, y) = 2\n", 1, true, 0, ""},
        {"f(x, r = 1) = 1\nf(x, y) = 2\n", 1, true, -1, "`f` takes 2 or 2 argument(s) — this call fills 2"},
        {"f(x) = 1\nf = 3\nf(x, y, z) = 2\n", 2, false, -1,
         "`f` takes 0 or 1 or 3 argument(s) — this call fills 2"},
    };
    for (const Case& c : cases) {
        SyntaxTree doc = parser::parse_document(c.doc);
        ASSERT_THAT(doc.diags, IsEmpty()) << c.doc;
        std::vector<const Item*> items;
        for (const Item& it : doc.items)
            items.push_back(&it);
        // The result is one of the pointers passed in, so `doc` has to outlive it, and the check
        // below compares identity rather than text.
        auto got = graph::select_overload("f", items, c.n, c.payload);
        if (c.chosen < 0) {
            ASSERT_FALSE(got) << c.doc;
            EXPECT_EQ(got.error(), c.refusal);
        } else {
            ASSERT_TRUE(got) << c.doc;
            EXPECT_EQ(*got, items[static_cast<std::size_t>(c.chosen)]) << c.doc << " n=" << c.n;
        }
    }
}

// Writes deep + 1 lines, each function calling the next `wide` times: (2, 1) gives `f0(x) = f1(x)
// + f1(x)` and `f1(x) = x * 2`. Text appended by a caller therefore starts at line deep + 2.
std::string call_tree(std::size_t wide, std::size_t deep) {
    std::string text;
    for (std::size_t i = 0; i < deep; ++i) {
        text += "f" + std::to_string(i) + "(x) = ";
        for (std::size_t j = 0; j < wide; ++j)
            text += (j ? " + f" : "f") + std::to_string(i + 1) + "(x)";
        text += "\n";
    }
    text += "f" + std::to_string(deep) + "(x) = x * 2\n";
    return text;
}

// Hash-consing keeps the nodes of a wide call tree few, but not the work of inlining it:
// ten calls per level, twenty levels deep, would be 10^20 inlinings.
TEST(LowerCall, WideCallTreeIsRefusedByTheInliningBound) {
    auto r = elab(call_tree(10, 20) + "top = f0(1)\nsmall = f19(1)\nafter = f0(1) + 1\n");
    auto d = r->diags();
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0],
              "line 22: `f0`: this call inlines more than " + std::to_string(INLINE_LIMIT) +
                  " function bodies — functions that call each other several times over grow exponentially; "
                  "bind a shared result to a name, or compute over arrays");
    EXPECT_THAT(d[1], HasSubstr("line 24: `f0`: this call inlines more than"));
    EXPECT_TRUE(r->op("top").is<Op::Invalid>());
    // Every call starts a budget of its own.
    EXPECT_TRUE(r->op("small").is<Op::Bin>());
    EXPECT_LT(r->g.size(), 200u);
}

TEST(LowerCall, CallTreeWithinTheBoundLowers) {
    // 3^0 + … + 3^8 = 9841 inlinings.
    auto r = elab(call_tree(3, 8) + "top = f0(1)\n");
    // This fails if INLINE_LIMIT is ever lowered beneath the count above.
    EXPECT_THAT(r->diags(), IsEmpty());
    EXPECT_TRUE(r->op("top").is<Op::Bin>());
}

TEST(LowerCall, LoadPathsResolveAgainstTheDocument) {
    auto r = elab("a = load(\"data.npy\")\nb = load(\"/abs/x.npy\")\nc = load(\"data.npy\")\n",
                  "/nonexistent/work/doc.qrl");
    EXPECT_THAT(r->diags(), IsEmpty());
    const auto* a = r->op("a").as<Op::Call>();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->name, "load");
    ASSERT_EQ(a->args.size(), 2u);
    EXPECT_EQ(r->at(a->args[0]), Op{Op::Str{"/nonexistent/work/data.npy"}});
    // The port's name carries the resolved path, so `a` and `c` intern to the same call.
    EXPECT_EQ(r->at(a->args[1]), Op{Op::Port{"#load:/nonexistent/work/data.npy"}});
    EXPECT_EQ(r->sym("a"), r->sym("c"));
    std::vector<std::string> paths;
    for (const LoadDecl& l : r->e.loads)
        paths.push_back(l.path);
    // Three calls leave two entries: a repeated path is recorded once, in order of first use.
    EXPECT_THAT(paths, ElementsAre("/nonexistent/work/data.npy", "/abs/x.npy"));
}

TEST(LowerCall, UsedFunctionsResolveTheirNamesInTheirDocument) {
    auto r = elab("use \"lib.qrl\" as lib\noffset = 99\na = lib.f(1)\nb = lib.g(1)\nc = offset\n",
                  "/nonexistent/doc/root.qrl", {{"lib", "offset = 10\nf(x) = x + offset\ng(x) = g(x)\n"}});
    // The recursion is reported at the line of `g` in the used document, which it names;
    // lowering goes on in the root afterwards.
    EXPECT_THAT(r->diags(),
                ElementsAre("line 3: lib.qrl: recursion in `g` — expressions cannot recurse (A9): iteration in "
                            "time is an agent (`every`), iteration over structure is array arithmetic"));
    const auto* a = r->op("a").as<Op::Bin>();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(r->at(a->rhs), Op{Op::Int{10}});
    EXPECT_EQ(r->op("c"), Op{Op::Int{99}});
}

} // namespace
} // namespace glimmer
