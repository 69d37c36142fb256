/*
 * Checks symbolic differentiation on an interned expression graph, from the small folding builders
 * up to whole elaborated documents. Equal operations intern to the same `NodeId`, so an
 * expectation builds the wanted node in the same graph and compares ids. The first tests call the
 * builders, `Deriv::tangent`, `graph::substitute` and `graph::differentiate` directly, with a
 * `Mark` node standing for the variable. Later ones build syntax trees by hand and lower them
 * through `Doc`, and the last ones elaborate source text. An expected node therefore fixes operand
 * order and the exact amount of folding, not just the mathematical value.
 */
#include "elab/derive.h"

#include <gtest/gtest.h>

#include "syntax/ast.h"
#include "elab/elaborate.h"
#include "elab/lower.h"
#include "syntax/parser.h"
#include "tests/fixtures/elab.h"

#include <cstdint>
#include <limits>
#include <string>

namespace glimmer {
namespace {

using graph::d_add;
using graph::d_div;
using graph::d_mul;
using graph::d_neg;
using graph::d_sub;

// These constants are casts from plain numbers, so they compile whatever the enumerator order is.
// If `BinOp` is reordered, they silently name other operators and must be renumbered. The lowering
// tests further down use the enumerators by name instead.
const BinOp ADD = static_cast<BinOp>(0);
const BinOp SUB = static_cast<BinOp>(1);
const BinOp MUL = static_cast<BinOp>(2);
const BinOp DIV = static_cast<BinOp>(3);
const BinOp POW = static_cast<BinOp>(4);
const BinOp AT = static_cast<BinOp>(5);
const BinOp LT = static_cast<BinOp>(8);

// A graph with one mark and a few handy nodes.
struct Fx {
    // Has to stay the first member: the initialisers below run in declaration order and intern
    // into it.
    Graph g;
    NodeId m = g.intern(Op::Mark{0});
    NodeId y = g.intern(Op::Port{"y"});
    // The real 0.0 is the node the rules give for "no change". The integer 0 is a different node,
    // so expectations have to say which of the two they mean.
    NodeId zero = g.intern(Op::Real{0.0});
    NodeId one = g.intern(Op::Real{1.0});

    NodeId real(double x) { return g.intern(Op::Real{x}); }
    NodeId integer(std::int64_t x) { return g.intern(Op::Int{x}); }
    NodeId bin(BinOp op, NodeId a, NodeId b) { return g.intern(Op::Bin{op, a, b}); }
    NodeId call(std::string name, std::vector<NodeId> args) {
        return g.intern(Op::Call{std::move(name), args});
    }
    NodeId neg(NodeId a) { return g.intern(Op::Neg{a}); }

    // Uses a fresh `Deriv` per call, so remembered tangents do not carry over between
    // expectations; just the graph is shared.
    Result<NodeId, Msg> d(NodeId n) {
        Deriv dv;
        dv.mark = m;
        return dv.tangent(g, n);
    }
    // A refusal is recorded as a failure with its message, and an invalid node comes back so that
    // the calling test can go on comparing.
    NodeId ok(NodeId n) {
        auto r = d(n);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
        return r.ok() ? *r : g.intern(Op::Invalid{});
    }
    // An unexpected success yields an empty string, because `error()` belongs to a failed result.
    // The caller's prefix check then fails as well.
    std::string refused(NodeId n) {
        auto r = d(n);
        EXPECT_FALSE(r.ok());
        return r.ok() ? std::string() : r.error();
    }
};

// The builders look at constant operands and nothing deeper. Folding keeps derivative graphs
// small, and later expectations are written in the folded form, so a change here shows up in
// nearly all the rule tests below.
TEST(Derive, BuildersFoldZeroAndOne) {
    Fx f;
    NodeId x = f.y, i0 = f.integer(0), i1 = f.integer(1), nz = f.real(-0.0);
    EXPECT_EQ(d_add(f.g, f.zero, x), x);
    EXPECT_EQ(d_add(f.g, x, i0), x);
    // `f.zero` folds in the same position two lines up, so the two zeros must also intern as
    // different nodes.
    EXPECT_EQ(d_add(f.g, nz, x), f.bin(ADD, nz, x)); // −0.0 is not zero
    EXPECT_EQ(d_sub(f.g, x, f.zero), x);
    EXPECT_EQ(d_sub(f.g, i0, x), f.neg(x));
    // Equal operands are not cancelled; the difference is kept as a node.
    EXPECT_EQ(d_sub(f.g, x, x), f.bin(SUB, x, x));
    EXPECT_EQ(d_mul(f.g, i0, x), f.zero); // any zero folds to the real zero
    EXPECT_EQ(d_mul(f.g, x, f.zero), f.zero);
    EXPECT_EQ(d_mul(f.g, i1, x), x);
    EXPECT_EQ(d_mul(f.g, x, f.one), x);
    EXPECT_EQ(d_mul(f.g, x, f.real(2.0)), f.bin(MUL, x, f.real(2.0)));
    EXPECT_EQ(d_div(f.g, i0, x), i0); // the zero numerator itself
    EXPECT_EQ(d_div(f.g, x, i1), x);
    EXPECT_EQ(d_div(f.g, x, f.zero), f.bin(DIV, x, f.zero)); // a zero divisor stands
    EXPECT_EQ(d_neg(f.g, f.zero), f.zero);
    EXPECT_EQ(d_neg(f.g, x), f.neg(x));
}

// Each expectation is the general rule after folding. For `x + y` the tangents are 1.0 and 0.0,
// and adding a zero gives back the other operand, so the sum is just 1.0.
TEST(Derive, ArithmeticRulesFoldToTheExpectedNodes) {
    Fx f;
    NodeId m = f.m, y = f.y;
    // x * x: 1.0 * x and x * 1.0 fold to the mark, their sum is m + m.
    EXPECT_EQ(f.ok(f.bin(MUL, m, m)), f.bin(ADD, m, m));
    EXPECT_EQ(f.ok(f.bin(ADD, m, y)), f.one);
    // 0.0 - 1.0 becomes a negation of 1.0, not the constant -1.0: the builders do no arithmetic on
    // literals.
    EXPECT_EQ(f.ok(f.bin(SUB, y, m)), f.neg(f.one));
    EXPECT_EQ(f.ok(y), f.zero); // a body that ignores the variable
    EXPECT_EQ(f.ok(f.neg(m)), f.neg(f.one));
    // Quotients: a constant divisor keeps the short rule.
    EXPECT_EQ(f.ok(f.bin(DIV, m, y)), f.bin(DIV, f.one, y));
    // The full quotient rule is (ta * b - a * tb) / (b * b). With a = y and b = x, ta is 0.0 and
    // tb is 1.0, so the numerator is 0.0 - y, which folds to the negation of y.
    NodeId q = f.ok(f.bin(DIV, y, m));
    EXPECT_EQ(q, f.bin(DIV, f.neg(y), f.bin(MUL, m, m)));
    // Matrix products stay in written order.
    EXPECT_EQ(f.ok(f.bin(AT, m, y)), f.bin(AT, f.one, y));
    // The side whose tangent is zero drops out, but a tangent of 1.0 stays as an operand: `AT` is
    // not folded by one the way `MUL` is.
    EXPECT_EQ(f.ok(f.bin(AT, y, m)), f.bin(AT, y, f.one));
    // Comparisons, `not` and truth operators carry no tangent.
    EXPECT_EQ(f.ok(f.bin(LT, m, y)), f.zero);
    EXPECT_EQ(f.ok(f.g.intern(Op::Not{m})), f.zero);
}

// A literal exponent uses the short rule n * x^(n-1), with the new exponent computed as a literal.
// Other exponents go through the general form, which reuses the power node itself.
TEST(Derive, PowerRules) {
    Fx f;
    NodeId m = f.m;
    // x^3 → 3 * x^2; x^2 → 2 * x; x^1 → 1.0.
    EXPECT_EQ(f.ok(f.bin(POW, m, f.integer(3))), f.bin(MUL, f.integer(3), f.bin(POW, m, f.integer(2))));
    // The reduced exponent is 1 here, and x^1 is written as x itself rather than as a power node.
    EXPECT_EQ(f.ok(f.bin(POW, m, f.integer(2))), f.bin(MUL, f.integer(2), m));
    EXPECT_EQ(f.ok(f.bin(POW, m, f.integer(1))), f.one);
    EXPECT_EQ(f.ok(f.bin(POW, m, f.real(2.5))), f.bin(MUL, f.real(2.5), f.bin(POW, m, f.real(1.5))));
    // A constant exponent of another kind, and the integer with no predecessor.
    NodeId p = f.bin(POW, m, f.y);
    // With a still exponent b = y, the general form loses its log term because tb is 0.0. What is
    // left is p * (y * 1.0 / x), and the factor 1.0 folds away.
    EXPECT_EQ(f.ok(p), f.bin(MUL, p, f.bin(DIV, f.y, m)));
    // Subtracting 1 from the smallest 64-bit integer would overflow, so this exponent has to take
    // the general form instead of the short rule.
    NodeId lowest = f.integer(std::numeric_limits<std::int64_t>::min());
    NodeId pl = f.bin(POW, m, lowest);
    EXPECT_EQ(f.ok(pl), f.bin(MUL, pl, f.bin(DIV, lowest, m)));
    // A moving exponent: n * (tb * log(a) + b * ta / a).
    NodeId e = f.bin(POW, f.y, m);
    // Here a = y does not move, so b * ta / a folds to 0.0, and tb = 1.0 leaves log(y) alone in
    // the bracket.
    EXPECT_EQ(f.ok(e), f.bin(MUL, e, f.call("log", {f.y})));
}

// The argument is usually the bare mark, whose tangent 1.0 folds out of the chain-rule product, so
// these expectations show the outer derivative by itself.
TEST(Derive, CallRules) {
    Fx f;
    NodeId m = f.m, y = f.y;
    EXPECT_EQ(f.ok(f.call("sin", {m})), f.call("cos", {m}));
    EXPECT_EQ(f.ok(f.call("cos", {m})), f.neg(f.call("sin", {m})));
    NodeId ex = f.call("exp", {m});
    EXPECT_EQ(f.ok(ex), ex); // exp uses the call's own node
    NodeId sq = f.call("sqrt", {m});
    // The square root in the denominator is the original call node, so it is shared rather than
    // built again.
    EXPECT_EQ(f.ok(sq), f.bin(DIV, f.one, f.bin(MUL, f.real(2.0), sq)));
    EXPECT_EQ(f.ok(f.call("log", {m})), f.bin(DIV, f.one, m));
    // log(10.0) stays a call in the graph; it is not evaluated to a number.
    EXPECT_EQ(f.ok(f.call("log10", {m})), f.bin(DIV, f.one, f.bin(MUL, m, f.call("log", {f.real(10.0)}))));
    NodeId ab = f.call("abs", {m});
    // The sign of x is written as x / abs(x), again reusing the call's own node.
    EXPECT_EQ(f.ok(ab), f.bin(DIV, m, ab));
    EXPECT_EQ(f.ok(f.call("atan", {m})), f.bin(DIV, f.one, f.bin(ADD, f.one, f.bin(MUL, m, m))));
    EXPECT_EQ(f.ok(f.call("acos", {m})),
              f.bin(DIV, f.neg(f.one), f.call("sqrt", {f.bin(SUB, f.one, f.bin(MUL, m, m))})));
    // Chain rule through an inner tangent: sin(2 * x) → cos(2x) * 2.
    NodeId inner = f.bin(MUL, f.real(2.0), m);
    EXPECT_EQ(f.ok(f.call("sin", {inner})), f.bin(MUL, f.call("cos", {inner}), f.real(2.0)));
    // Two-argument rules take both tangents.
    EXPECT_EQ(f.ok(f.call("dot", {m, y})), f.call("dot", {f.one, y}));
    // From (ta * b - a * tb) / (b * b + a * a) with a = x and b = y: the numerator folds to y. The
    // square of the second argument comes first in the denominator, and the comparison depends on
    // that order.
    EXPECT_EQ(f.ok(f.call("atan2", {m, y})), f.bin(DIV, y, f.bin(ADD, f.bin(MUL, y, y), f.bin(MUL, m, m))));
    NodeId nm = f.call("norm", {m});
    // The rule is dot(x, tx) / norm(x), with the norm node itself as divisor.
    EXPECT_EQ(f.ok(nm), f.bin(DIV, f.call("dot", {m, f.one}), nm));
    // Shape-keeping calls wrap the tangent; reshape keeps its shape argument.
    EXPECT_EQ(f.ok(f.call("sum", {f.bin(MUL, y, m)})), f.call("sum", {y}));
    EXPECT_EQ(f.ok(f.call("reshape", {m, y})), f.call("reshape", {f.one, y}));
    EXPECT_EQ(f.ok(f.call(".", {m, f.g.intern(Op::Str{"a"})})),
              f.call(".", {f.one, f.g.intern(Op::Str{"a"})}));
    // The expected tangent is the original call, not a new call wrapped around 1.0 as `reshape`
    // gives.
    NodeId rf = f.call("refuse", {m});
    EXPECT_EQ(f.ok(rf), rf);
    // clamp: ((s(lo) − s(hi)) / 2) * t with s(c) = (x − c) / abs(x − c).
    NodeId cl = f.ok(f.call("clamp", {m, y}));
    // Builds s(c) for one bound, where bound k is read as y[k]: index 0 is the lower one and 1 the
    // upper. With bounds 0 and 1, x = 0.5 gives s(lo) = 1 and s(hi) = -1, so (1 + 1) / 2 = 1 and
    // the sample's tangent passes. At x = 2 both are 1 and the result is 0.
    auto side = [&](std::int64_t k) {
        NodeId dif = f.bin(SUB, m, f.g.intern(Op::Subscript{y, {SelOp{SelOp::Index{f.integer(k)}}}}));
        return f.bin(DIV, dif, f.call("abs", {dif}));
    };
    // The trailing factor t is 1.0 for the bare mark, so it has folded away.
    EXPECT_EQ(cl, f.bin(DIV, f.bin(SUB, side(0), side(1)), f.real(2.0)));
}

// Inside a packed value, a still entry beside a moving one becomes 0.0 * entry instead of a bare
// 0.0, so the zero keeps that entry's shape. The whole pack collapses to the real zero when no
// entry moves.
TEST(Derive, StructureRulesPackAndKeepShape) {
    Fx f;
    NodeId m = f.m, y = f.y;
    // [x, 1.0] → [1.0, 0.0 * 1.0]; a list that ignores the variable is the real zero.
    EXPECT_EQ(f.ok(f.g.intern(Op::List{{m, f.one}})),
              f.g.intern(Op::List{{f.one, f.bin(MUL, f.zero, f.one)}}));
    EXPECT_EQ(f.ok(f.g.intern(Op::List{{y, f.one}})), f.zero);
    EXPECT_EQ(f.ok(f.call("vec", {y, m})), f.call("vec", {f.bin(MUL, f.zero, y), f.one}));
    // A declared fiber's constructor packs like vec.
    ProductDef def{"P", "P", {{"a", Elem::real()}, {"b", Elem::real()}}};
    // The fiber has to be declared in the graph before the tangent is taken, since that is what
    // makes `P` a constructor and not an unknown call.
    ASSERT_TRUE(f.g.declare_fiber(def).ok());
    EXPECT_EQ(f.ok(f.call("P", {m, m})), f.call("P", {f.one, f.one}));
    // if: the condition keeps; two zero branches give the then-branch's zero.
    NodeId c = f.bin(LT, m, y);
    // The condition reads the mark too, yet it is carried over undifferentiated; just the branches
    // turn into 1.0 and 0.0.
    EXPECT_EQ(f.ok(f.g.intern(Op::If{c, m, f.real(2.0)})), f.g.intern(Op::If{c, f.one, f.zero}));
    EXPECT_EQ(f.ok(f.g.intern(Op::If{c, y, f.real(2.0)})), f.zero);
    // A subscript differentiates its base with the same selectors.
    SelOp sel{SelOp::Index{f.integer(0)}};
    // The base y * x has tangent y, so the result subscripts y directly.
    EXPECT_EQ(f.ok(f.g.intern(Op::Subscript{f.bin(MUL, y, m), {sel}})), f.g.intern(Op::Subscript{y, {sel}}));
}

// Every case puts the mark somewhere the rules cannot follow. The message has to open with the
// reason for that construct and close with the text of `deriv_roster()`; the wording in between is
// left free.
TEST(Derive, RefusalsNameTheirReasonAndEndWithTheRoster) {
    Fx f;
    NodeId m = f.m, y = f.y;
    // The fold nodes below need an iteration limit among their children. It is a plain constant,
    // so it cannot be the cause of a refusal.
    NodeId imax = f.integer(100000);
    struct Case {
        NodeId node;
        std::string starts;
    };
    const Case cases[] = {
        {f.g.intern(Op::Map{{"k"}, {m}}), "a Map carries no derivative — "},
        {f.g.intern(Op::Range{f.integer(0), m, false}), "a range states an index space"},
        {f.g.intern(Op::View{"canvas2d", {m}, {}, {}}), "`canvas2d` is a view constructor"},
        {f.g.intern(Op::Fold{FoldKind::Fold, 0, m, std::nullopt, y, y, imax}),
         "a fold's derivative is a fold"},
        {f.g.intern(Op::Fold{FoldKind::Reduce, 0, m, std::nullopt, y, y, imax}), "a reduce keeps no history"},
        {f.g.intern(Op::For{0, m, y, {BinderShape::whole()}}), "a comprehension's adjoint"},
        {f.g.intern(Op::State{0, 0, m}), "instance state carries no derivative"},
        {f.call("min", {m, y}), "`min`'s derivative follows the winning sample"},
        {f.call("max", {m}), "`max`'s derivative follows the winning sample"},
        {f.call("re", {m}), "`re` is a real projection of ℂ"},
        {f.call("load", {m, y}), "a mark on `load`'s own slot"},
        {f.call("shape", {m}), "`shape` carries no derivative rule"},
        {f.call("(a, b)", {m, y}), "`(a, b)` carries no derivative rule"},
        {f.call("clamp", {m, f.g.intern(Op::List{{m, y}})}), "`clamp` differentiates through its sample"},
        // One-argument forms of the rules that read a second argument.
        {f.call("atan2", {m}), "`atan2` is called with 1 argument(s), and its derivative reads 2"},
        {f.call("dot", {m}), "`dot` is called with 1 argument(s)"},
        {f.call("clamp", {m}), "`clamp` is called with 1 argument(s)"},
        {f.call("reshape", {m}), "`reshape` is called with 1 argument(s)"},
        // A refusal deep inside is passed up unchanged.
        {f.bin(ADD, y, f.call("sin", {f.call("min", {m})})), "`min`'s derivative"},
    };
    for (const Case& c : cases) {
        std::string msg = f.refused(c.node);
        // `rfind` with position 0 can match at the start alone, which makes this a starts-with
        // check.
        EXPECT_EQ(msg.rfind(c.starts, 0), 0u) << msg;
        std::string tail = " — " + std::string(deriv_roster());
        // The strict size comparison runs first, so the unsigned subtraction cannot wrap, and it
        // also requires some text before the roster.
        EXPECT_TRUE(msg.size() > tail.size() && msg.compare(msg.size() - tail.size(), tail.size(), tail) == 0)
            << msg;
    }
    // The same constructs away from the mark contribute zero, as does an invalid node.
    EXPECT_EQ(f.ok(f.bin(ADD, m, f.call("min", {y}))), f.one);
    // 1.0 + 0.0 folds to 1.0, which shows that the invalid operand contributed a zero and raised
    // no refusal.
    EXPECT_EQ(f.ok(f.bin(ADD, m, f.g.intern(Op::Invalid{}))), f.one);
    // A refusal is not remembered as a tangent.
    Deriv dv;
    dv.mark = m;
    NodeId bad = f.call("max", {m});
    EXPECT_FALSE(dv.tangent(f.g, bad).ok());
    // The `tangents` map holds results by node. An entry for a refused node would make a later
    // lookup look like a success.
    EXPECT_EQ(dv.tangents.count(bad), 0u);
}

// Each entry of `nodes` has the mark in one child position, so a position that the rewrite skips
// makes its own entry fail. A new kind of node, or a new child slot, needs an entry here.
TEST(Derive, SubstituteRewritesEveryKindOfChild) {
    Fx f;
    NodeId m = f.m, y = f.y, two = f.integer(2);
    // Serves as the step or body where the entry is about some other child. It does not contain
    // the mark, so it must come through unchanged.
    NodeId sl = f.g.intern(Op::SlotRead{SlotKind::acc(), 0});
    const NodeId nodes[] = {
        f.g.intern(Op::List{{m, two}}),
        f.g.intern(Op::Map{{"a"}, {m}}),
        f.neg(m),
        f.g.intern(Op::Not{m}),
        f.bin(ADD, two, m),
        f.g.intern(Op::Range{m, two, true}),
        f.g.intern(Op::If{m, two, two}),
        f.g.intern(Op::If{two, two, m}),
        f.call("f", {two, m}),
        f.g.intern(Op::Subscript{two, {SelOp{SelOp::Index{m}}}}),
        f.g.intern(Op::Subscript{two, {SelOp{SelOp::Range{std::nullopt, m, false}}}}),
        f.g.intern(Op::View{"v", {two}, {{"k", m}}, {}}),
        f.g.intern(Op::View{"v", {}, {}, {m}}),
        f.g.intern(Op::Fold{FoldKind::Fold, 0, two, m, std::nullopt, sl, two}),
        f.g.intern(Op::Fold{FoldKind::Reduce, 0, two, std::nullopt, m, sl, two}),
        f.g.intern(Op::Fold{FoldKind::Fold, 0, two, std::nullopt, std::nullopt, sl, m}),
        f.g.intern(Op::For{0, m, sl, {BinderShape::coords(2)}}),
        f.g.intern(Op::State{3, 0, m}),
    };
    std::unordered_map<NodeId, NodeId> rep{{m, y}};
    for (NodeId n : nodes) {
        // A new memo per node makes each rewrite stand on its own. Below, one memo is shared
        // across several calls with the same replacements.
        std::unordered_map<NodeId, NodeId> memo;
        NodeId out = graph::substitute(f.g, n, rep, memo);
        EXPECT_NE(out, n);
        // The same tag and the same child list, with the mark swapped for y in place, show that no
        // child was dropped, added or reordered.
        EXPECT_EQ(f.g.node(out).tag(), f.g.node(n).tag());
        auto want = graph::children(f.g.node(n));
        for (NodeId& c : want)
            if (c == m)
                c = y;
        EXPECT_EQ(graph::children(f.g.node(out)), want);
    }
    // A cone without the mark interns to itself; nested rewriting reaches the leaves.
    std::unordered_map<NodeId, NodeId> memo;
    NodeId plain = f.bin(ADD, two, sl);
    EXPECT_EQ(graph::substitute(f.g, plain, rep, memo), plain);
    NodeId deep = f.call("sin", {f.bin(MUL, m, f.neg(m))});
    EXPECT_EQ(graph::substitute(f.g, deep, rep, memo), f.call("sin", {f.bin(MUL, y, f.neg(y))}));
    // Serials, kinds and binder shapes stay as they were.
    NodeId st = graph::substitute(f.g, nodes[17], rep, memo);
    // A serial is not a child, so the comparison of children above cannot see it. Index 17 is the
    // last entry, the `State` node with serial 3; inserting an entry before it shifts that index.
    EXPECT_EQ(f.g.node(st).as<Op::State>()->serial, 3u);
}

// An entry is a mark, the node to put in its place, and how many times to differentiate by it.
// Replacement has to wait until the last derivative is taken: once a mark is gone, the body no
// longer appears to depend on that variable.
TEST(Derive, DifferentiateTakesEntriesInTurnThenSubstitutes) {
    Fx f;
    NodeId a = f.m, b = f.g.intern(Op::Mark{1});
    NodeId u = f.g.intern(Op::Port{"u"}), v = f.g.intern(Op::Port{"v"});
    // ∂/∂b ∂/∂a (a * a * b) = 2a, at a = u.
    NodeId body = f.bin(MUL, f.bin(MUL, a, a), b);
    // By a, (a * a) * b gives (a + a) * b; by b, that gives (a + a) * 1.0, which folds to a + a.
    // Replacing a by u leaves u + u.
    auto r = graph::differentiate(f.g, body, {{a, u, 1}, {b, v, 1}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, f.bin(ADD, u, u));
    // Second derivative of a^3 at u: 3 * (2 * a) → 3 * (2 * u).
    auto r2 = graph::differentiate(f.g, f.bin(POW, a, f.integer(3)), {{a, u, 2}});
    ASSERT_TRUE(r2.ok());
    // The first pass gives 3 * a^2. In the second, the term from the still factor 3 folds to zero
    // and a^2 becomes 2 * a.
    EXPECT_EQ(*r2, f.bin(MUL, f.integer(3), f.bin(MUL, f.integer(2), u)));
    // f'(y) with f(x) = x * x is y + y; a variable the body ignores gives 0.0.
    auto r3 = graph::differentiate(f.g, f.bin(MUL, a, a), {{a, f.y, 1}});
    ASSERT_TRUE(r3.ok());
    EXPECT_EQ(*r3, f.bin(ADD, f.y, f.y));
    auto r4 = graph::differentiate(f.g, f.bin(MUL, a, a), {{a, u, 1}, {b, v, 1}});
    ASSERT_TRUE(r4.ok());
    // After the first entry the body is a + a, which does not read b, so the second entry gives
    // zero.
    EXPECT_EQ(*r4, f.zero);
    // Marks never survive a success.
    auto r5 = graph::differentiate(f.g, f.call("sin", {a}), {{a, u, 3}});
    ASSERT_TRUE(r5.ok());
    // Three passes over sin(a) run cos(a), then -sin(a), then -cos(a), with the negation as an
    // outer node.
    EXPECT_EQ(*r5, f.neg(f.call("cos", {u})));
}

// Covers two kinds of size: depth, which has to work without native recursion, and growth, which
// has to end in an error rather than exhaust memory.
TEST(Derive, DeepBodiesDifferentiateAndSwellingOnesAreRefusedWithTheLimit) {
    Fx f;
    // A chain far deeper than any native stack would take in recursion.
    NodeId chain = f.m;
    for (int i = 0; i < 20000; ++i)
        chain = f.call("sin", {chain});
    auto r0 = graph::differentiate(f.g, chain, {{f.m, f.y, 1}});
    ASSERT_TRUE(r0.ok()) << r0.error();
    const auto* top = f.g.node(*r0).as<Op::Bin>();
    ASSERT_NE(top, nullptr);
    // The outermost step of the chain rule is cos(inner) * t, so the top node is a product with a
    // cosine on its left.
    EXPECT_EQ(top->op, MUL);
    EXPECT_EQ(f.g.node(top->lhs).as<Op::Call>()->name, "cos");
    Deriv probe;
    probe.mark = f.m;
    // `reads` asks whether the result still depends on the mark. After a successful substitution
    // it must not, even at the bottom of the chain.
    EXPECT_FALSE(probe.reads(f.g, *r0));
    // A refusal at the bottom of a deep chain reaches the top unchanged.
    NodeId bad = f.call("min", {f.m});
    for (int i = 0; i < 20000; ++i)
        bad = f.call("sin", {bad});
    EXPECT_EQ(f.refused(bad).rfind("`min`'s derivative", 0), 0u);

    // Repeated differentiation of a product of many factors swells past the node limit.
    NodeId prod = f.m;
    for (int i = 1; i < 12; ++i)
        prod = f.bin(MUL, prod, f.call("sin", {f.bin(MUL, f.real(i), f.m)}));
    // The product has twelve factors, x and sin(1x) to sin(11x). Each differentiation by the
    // product rule multiplies the terms, so 40 rounds run into the limit long before they finish.
    auto r = graph::differentiate(f.g, prod, {{f.m, f.y, 40}});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("grows the graph past its limit (" + std::to_string(DERIV_NODE_LIMIT)),
              std::string::npos)
        << r.error();
}

// ---- Lowering headers and derivative calls, over hand-built trees ----------------------

Expr int_expr(std::int64_t v) {
    return Expr::Int{v};
}
Expr name_expr(std::string path) {
    return Expr::Name{std::move(path)};
}
Expr B(BinOp op, Expr a, Expr b) {
    return Expr::Binary{op, Box<Expr>(std::move(a)), Box<Expr>(std::move(b))};
}
// Builds a call with a single argument; the argument is moved into a vector because `Expr::Call`
// takes a list.
Expr C(std::string name, Expr a) {
    std::vector<Expr> args;
    args.push_back(std::move(a));
    return Expr::Call{std::move(name), std::move(args)};
}
Expr upto(Expr hi) {
    return Expr::Range{Box<Expr>(int_expr(0)), Box<Expr>(std::move(hi)), false};
}
Body one(Expr v) {
    Body b;
    b.values.push_back(std::move(v));
    return b;
}
Expr comp(std::vector<Binder> binders, Expr coll, Expr value) {
    ForAst f;
    f.binders = std::move(binders);
    f.coll = std::move(coll);
    f.body = one(std::move(value));
    return Expr::For{Box<ForAst>(std::move(f))};
}
Binder whole(std::string n) {
    return Binder{Binder::Element{std::move(n)}};
}
Binder coords(std::vector<std::string> ns) {
    return Binder{Binder::Coords{std::move(ns)}};
}
// `kind` is the raw number of the syntax tree: 0 lowers to `FoldKind::Fold` and 1 to
// `FoldKind::Reduce`. Driver and guard are separately optional, so a header without either can be
// built on purpose.
Expr fold(std::uint8_t kind, std::string acc, Expr init, std::optional<NamedExpr> driver,
          std::optional<Expr> guard, Expr next) {
    FoldAst a;
    a.kind = kind;
    a.acc = std::move(acc);
    a.init = std::move(init);
    a.driver = std::move(driver);
    a.guard = std::move(guard);
    a.body = one(std::move(next));
    return Expr::Fold{Box<FoldAst>(std::move(a))};
}
// (marks, argument) pairs; `order` primes.
Expr diff(std::string name, std::size_t order, std::vector<std::pair<std::size_t, std::string>> args) {
    // Both spellings come from here: order 1 with {0, "y"} stands for sq'(y), and order 0 with {1,
    // "y"} for sq(:y). Arguments are plain names, which have to be in scope when the tree is
    // lowered.
    std::vector<MarkedArg> xs;
    for (auto& [marks, name_] : args)
        xs.emplace_back(marks, name_expr(name_));
    return Expr::Diff{Box<DiffAst>(DiffAst{order, std::move(name), std::move(xs)})};
}
// `line` is the line reported for diagnostics raised inside this function's body, as opposed to
// the line of the call.
Item function(std::string name, std::vector<std::string> params, Expr body, std::size_t line) {
    Item item;
    item.name = std::move(name);
    ItemKind::Function fn;
    for (auto& p : params)
        fn.params.emplace_back(std::move(p), std::nullopt);
    item.kind = ItemKind{std::move(fn)};
    item.expr = std::move(body);
    item.line = line;
    return item;
}

// A lowerer over hand-built items, with a few ports in scope.
struct Doc : testing::Lowering {
    Scope scope;

    // The base start has to run before the ports are interned and bound. Tests that need functions
    // push them into `items` before calling this.
    void start() {
        Lowering::start();
        for (const char* n : {"xs", "ys", "m", "t", "y"})
            scope[n] = g.intern(Op::Port{n});
    }
    // Tests that check a diagnostic's line pass their own number; the default just fills the
    // argument.
    NodeId lower(const Expr& e, std::size_t line = 7) { return Lowering::lower(e, scope, line); }
    NodeId port(const char* n) { return scope.at(n); }
};

// A slot read names its binder by kind and position together with the depth of the frame that
// binds it, so bound names do not appear in the graph.
TEST(DeriveLowering, ComprehensionsBindSlotsAtTheirDepth) {
    Doc d;
    d.start();
    // for (i, j) in m { for k in 0..i { i + j * k } }
    Expr inner = comp({whole("k")}, upto(name_expr("i")), B(BinOp::Add, name_expr("i"), B(BinOp::Mul, name_expr("j"), name_expr("k"))));
    NodeId n = d.lower(comp({coords({"i", "j"})}, name_expr("m"), std::move(inner)));
    EXPECT_EQ(d.lw->depth, 0u);
    const auto* outer = d.g.node(n).as<Op::For>();
    ASSERT_TRUE(outer);
    EXPECT_EQ(outer->depth, 0u);
    EXPECT_EQ(outer->coll, d.port("m"));
    EXPECT_EQ(outer->binders, std::vector<BinderShape>{BinderShape::coords(2)});
    // Nothing in the finished comprehension refers to an enclosing frame, so it counts as closed.
    EXPECT_FALSE(d.g.open_depth(n));
    const auto* in = d.g.node(outer->body).as<Op::For>();
    ASSERT_TRUE(in);
    EXPECT_EQ(in->depth, 1u);
    // i and j are coordinates 0 and 1 of the outer frame at depth 0, while k is the first
    // whole-item binder of the inner frame at depth 1.
    NodeId i = d.g.intern(Op::SlotRead{SlotKind::coord(0), 0});
    NodeId j = d.g.intern(Op::SlotRead{SlotKind::coord(1), 0});
    NodeId k = d.g.intern(Op::SlotRead{SlotKind::item(0), 1});
    EXPECT_EQ(in->body, d.g.intern(Op::Bin{BinOp::Add, i, d.g.intern(Op::Bin{BinOp::Mul, j, k})}));
    EXPECT_EQ(d.g.open_depth(outer->body), std::optional<std::uint64_t>(0)); // reads the outer frame

    // Lockstep binders count every binder; a repeated name is refused before anything lowers.
    NodeId ls = d.lower(comp({whole("a"), whole("b")}, name_expr("xs"), B(BinOp::Add, name_expr("a"), name_expr("b"))));
    const auto* lock = d.g.node(ls).as<Op::For>();
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->body, d.g.intern(Op::Bin{BinOp::Add, d.g.intern(Op::SlotRead{SlotKind::item(0), 0}),
                                             d.g.intern(Op::SlotRead{SlotKind::item(1), 0})}));
    // The refused header may add one node at most, room for the invalid result. `nowhere` is not
    // in scope, so lowering the collection first would also have reported a second diagnostic.
    std::size_t before = d.g.size();
    NodeId bad = d.lower(comp({whole("a"), coords({"b", "a"})}, name_expr("nowhere"), name_expr("a")), 4);
    EXPECT_TRUE(d.g.node(bad).is<Op::Invalid>());
    EXPECT_EQ(d.lw->diags.size(), 1u);
    EXPECT_EQ(d.last(), "a comprehension binds distinct names, and `a` is stated twice");
    EXPECT_LE(d.g.size(), before + 1);
    // The collection sees the outer name, not the binder; depth is back after a refusal inside.
    NodeId shadow = d.lower(comp({whole("t")}, upto(name_expr("t")), comp({coords({"q", "q"})}, name_expr("m"), name_expr("q"))));
    // The range ends at the port `t`, because the collection is lowered before the binder of the
    // same name takes effect.
    EXPECT_EQ(d.g.node(shadow).as<Op::For>()->coll,
              d.g.intern(Op::Range{d.g.intern(Op::Int{0}), d.port("t"), false}));
    EXPECT_EQ(d.lw->depth, 0u);
}

TEST(DeriveLowering, FoldsCheckTheirHeaderAndShareEqualNodes) {
    Doc d;
    d.start();
    // Builds a new tree per call, so the equal ids below come from interning and not from lowering
    // one tree twice.
    auto total = [] {
        return fold(0, "s", int_expr(0), NamedExpr{"x", name_expr("xs")}, std::nullopt, B(BinOp::Add, name_expr("s"), name_expr("x")));
    };
    NodeId a = d.lower(total());
    EXPECT_EQ(d.lower(total()), a);
    const auto* f = d.g.node(a).as<Op::Fold>();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, FoldKind::Fold);
    EXPECT_EQ(f->driver, std::optional<NodeId>(d.port("xs")));
    // The header states no iteration limit, so this default is filled in as an ordinary integer
    // node.
    EXPECT_EQ(f->max_iter, d.g.intern(Op::Int{100000}));
    EXPECT_EQ(f->step, d.g.intern(Op::Bin{BinOp::Add, d.g.intern(Op::SlotRead{SlotKind::acc(), 0}),
                                          d.g.intern(Op::SlotRead{SlotKind::elem(), 0})}));
    // reduce with a guard alone; the guard reads the accumulator.
    NodeId r =
        d.lower(fold(1, "s", int_expr(1), std::nullopt, B(BinOp::Lt, name_expr("s"), int_expr(100)), B(BinOp::Mul, name_expr("s"), int_expr(2))));
    const auto* rd = d.g.node(r).as<Op::Fold>();
    ASSERT_TRUE(rd);
    EXPECT_EQ(rd->kind, FoldKind::Reduce);
    EXPECT_FALSE(rd->driver);
    ASSERT_TRUE(rd->guard);
    EXPECT_EQ(d.g.node(*rd->guard).as<Op::Bin>()->lhs, d.g.intern(Op::SlotRead{SlotKind::acc(), 0}));
    EXPECT_TRUE(d.lw->diags.empty());

    EXPECT_TRUE(d.g.node(d.lower(fold(0, "s", int_expr(0), std::nullopt, std::nullopt, name_expr("s")))).is<Op::Invalid>());
    EXPECT_EQ(d.last(),
              "a fold states a bound — a driver (`for x in seq`), a pre-test guard (`while g`), or both "
              "(R:fold-header); this one states neither");
    EXPECT_TRUE(d.g.node(d.lower(fold(1, "x", int_expr(0), NamedExpr{"x", name_expr("xs")}, std::nullopt, name_expr("x"))))
                    .is<Op::Invalid>());
    EXPECT_EQ(d.last(), "a reduce binds two names, and `x` is both of them");
    // Depth must be restored on the refusing paths as well, or later slot reads would name the
    // wrong frame.
    EXPECT_EQ(d.lw->depth, 0u);
}

// Lowering a derivative call puts marks in place of the parameters, inlines the body,
// differentiates, and then substitutes the arguments. The prime and colon spellings must reach the
// same node.
TEST(DeriveLowering, DerivativeCallsInlineOverMarksAndLeaveNoMark) {
    Doc d;
    d.items.push_back(function("sq", {"x"}, B(BinOp::Mul, name_expr("x"), name_expr("x")), 2));
    d.items.push_back(function("two", {"a", "b"}, B(BinOp::Mul, B(BinOp::Mul, name_expr("a"), name_expr("a")), name_expr("b")), 3));
    d.items.push_back(function("rec", {"x"}, diff("rec", 1, {{0, "x"}}), 4));
    // Twenty functions, each the derivative of the one before: f0 = sin, f20 = sin's 20th.
    d.items.push_back(function("f0", {"x"}, C("sin", name_expr("x")), 5));
    for (int k = 1; k <= 20; ++k)
        d.items.push_back(
            function("f" + std::to_string(k), {"x"}, diff("f" + std::to_string(k - 1), 1, {{0, "x"}}), 5));
    // Comes after the functions are pushed, since they have to be in `items` when lowering starts.
    d.start();
    NodeId y = d.port("y"), t = d.port("t");

    NodeId p = d.lower(diff("sq", 1, {{0, "y"}}));
    EXPECT_EQ(p, d.g.intern(Op::Bin{BinOp::Add, y, y}));
    EXPECT_EQ(d.lower(diff("sq", 0, {{1, "y"}})), p);
    EXPECT_EQ(d.lower(diff("sq", 2, {{0, "y"}})), d.lower(diff("sq", 0, {{2, "y"}})));
    // ∂b ∂a (a·a·b) = a + a, at a = t.
    EXPECT_EQ(d.lower(diff("two", 0, {{1, "t"}, {1, "y"}})), d.g.intern(Op::Bin{BinOp::Add, t, t}));
    // A built-in call can be differentiated directly, without a user function around it.
    EXPECT_EQ(d.lower(diff("sin", 1, {{0, "t"}})), d.g.intern(Op::Call{"cos", {t}}));
    // sin's 21st derivative is cos under ten negations (the builders fold no double sign).
    NodeId cos21 = d.g.intern(Op::Call{"cos", {t}});
    // From cos, two more derivatives go to -sin and then -cos, adding one negation per pair. The
    // first derivative gives cos, so the remaining 20 add ten.
    for (int k = 0; k < 10; ++k)
        cos21 = d.g.intern(Op::Neg{cos21});
    EXPECT_EQ(d.lower(diff("f20", 1, {{0, "t"}})), cos21);
    EXPECT_TRUE(d.lw->diags.empty());
    // `expanding` tracks the functions being inlined and serves to detect recursion. A name left
    // behind would make a later, harmless call look recursive, so it is checked after successes
    // and refusals alike.
    EXPECT_TRUE(d.lw->expanding.empty());

    struct Refused {
        Expr e;
        std::string msg;
    };
    Refused cases[] = {
        {diff("sq", 1, {{1, "t"}}),
         "`sq'`: the prime is the colon form's sugar — state the derivative one way, "
         "`sq(:a)` (R:diff-roster)"},
        {diff("sq", 1, {{0, "t"}, {0, "t"}}),
         "`sq'`: the prime reads a univariate head — a wider head states its "
         "slot with the colon form, `sq(:a, b)` for ∂₁ (R:diff-roster)"},
        {diff("two", 1, {{0, "t"}}),
         "`two'`: the prime reads a univariate head, and `two` takes 2 — state the "
         "slot with the colon form, `two(:a, b)` for ∂₁ (R:diff-roster)"},
        {diff("t", 1, {{0, "y"}}), "`t` is a parameter, not a function — functions are not values (A9)"},
        {diff("nope", 1, {{0, "y"}}), "unknown function `nope`"},
        {diff("sq", 0, {{1, "t"}, {0, "y"}}), "`sq`: expected 1 argument(s), got 2"},
        {diff("atan2", 0, {{1, "t"}}),
         "`atan2`: `atan2` is called with 1 argument(s), and its derivative reads 2 — " +
             std::string(deriv_roster())},
    };
    for (const Refused& c : cases) {
        // The first diagnostic added by this case is the one compared; a case may add more after
        // it.
        std::size_t n = d.lw->diags.size();
        EXPECT_TRUE(d.g.node(d.lower(c.e, 8)).is<Op::Invalid>()) << c.msg;
        ASSERT_GT(d.lw->diags.size(), n) << c.msg;
        EXPECT_EQ(d.lw->diags[n].msg, c.msg);
        EXPECT_EQ(d.lw->diags[n].line, 8u);
    }
    EXPECT_TRUE(d.lw->expanding.empty());

    // Recursion is refused inside the body, at the function's line; the refused part is an
    // invalid node, whose tangent is zero without a second diagnostic.
    std::size_t n = d.lw->diags.size();
    EXPECT_EQ(d.lower(diff("rec", 1, {{0, "y"}}), 8), d.g.intern(Op::Real{0.0}));
    ASSERT_EQ(d.lw->diags.size(), n + 1);
    EXPECT_EQ(d.lw->diags[n],
              (Diag{"recursion in `rec` — expressions cannot recurse (A9): iteration in time is an "
                    "agent (`every`), iteration over structure is array arithmetic",
                    4}));
    EXPECT_TRUE(d.lw->expanding.empty());
}

// ---- Whole documents --------------------------------------------------------------------

// Whether any node reachable from a symbol of `a` is a mark.
bool mark_reachable(const testing::Elab& a) {
    // Walks with an explicit stack, so deep graphs do not use up native recursion. `seen` is
    // indexed by node id and keeps shared nodes from being expanded again on each path that leads
    // to them.
    std::vector<NodeId> todo;
    std::vector<bool> seen(a.g.size());
    for (const Symbol& s : a.e.symbols)
        todo.push_back(s.node);
    while (!todo.empty()) {
        NodeId n = todo.back();
        todo.pop_back();
        if (seen[n])
            continue;
        seen[n] = true;
        if (a.g.node(n).is<Op::Mark>())
            return true;
        for (NodeId c : graph::children(a.g.node(n)))
            todo.push_back(c);
    }
    return false;
}

// The text mixes both spellings, second and mixed derivatives, a branch, a comprehension and
// nested derivative calls. `bad` is the one line meant to be refused, hence the single expected
// message.
TEST(DeriveDocument, DerivativesOfEveryFormLeaveNoMarkAndReloadAlike) {
    const char* text = R"(sq(x) = x * x
two(a, b) = a * a * b
knot(x) = if x < 0.0 then -x else x
t = 0.5
y = 2.0
d1 = sq'(y)
d1c = sq(:y)
d2 = sq''(y)
mixed = two(:t, :y)
dsin = sin'(t)
dk = knot'(t)
inner = for i in 0..3 { sq'(i * t) }
nested = sq'(sin'(sq'(t)))
bad = min(:t, 1.0)
)";
    // `owned` keeps the elaboration alive; `a` is just a reference into it.
    auto owned = testing::elab(text);
    testing::Elab& a = *owned;
    EXPECT_EQ(a.sym("d1"), a.sym("d1c"));
    EXPECT_EQ(a.sym("d1"), a.g.intern(Op::Bin{BinOp::Add, a.sym("y"), a.sym("y")}));
    EXPECT_FALSE(mark_reachable(a));
    ASSERT_EQ(a.messages().size(), 1u);
    EXPECT_EQ(a.messages()[0].rfind("`min`: `min`'s derivative follows the winning sample", 0), 0u);
    // Marks are numbered afresh at every elaboration, so a reload finds the same nodes.
    std::size_t nodes = a.g.size();
    // Elaborates the same workspace again into the same graph. An unchanged node count shows that
    // the marks and everything built from them interned to existing nodes.
    Elaborated again = graph::elaborate(a.ws, a.g);
    EXPECT_EQ(again, a.e);
    EXPECT_EQ(a.g.size(), nodes);
}

TEST(DeriveDocument, DerivativesThatDoubleAtEveryLevelSpendOneBudget) {
    // Each level differentiates the one below twice: 2^24 inlinings without a bound.
    std::string text = "f0(x) = sin(x)\n";
    // Level k is f(k-1)'(x) + f(k-1)'(2.0 * x), so the two inner calls differ and one cannot
    // simply reuse the other's result.
    for (int k = 1; k <= 24; ++k)
        text += "f" + std::to_string(k) + "(x) = f" + std::to_string(k - 1) + "'(x) + f" +
                std::to_string(k - 1) + "'(2.0 * x)\n";
    text += "top = f24'(0.5)\nafter = sin'(0.5)\n";
    auto owned = testing::elab(text);
    testing::Elab& a = *owned;
    auto msgs = a.messages();
    // One message for 24 nested levels: running out of budget is reported once, under the
    // outermost function `f24`, and not again at the levels inside it.
    ASSERT_EQ(msgs.size(), 1u) << ::testing::PrintToString(msgs);
    EXPECT_EQ(msgs[0].rfind("`f24`: the derivative grows the graph past its limit", 0), 0u) << msgs[0];
    EXPECT_TRUE(a.g.node(a.sym("top")).is<Op::Invalid>());
    // The bound covers the whole graph, including nodes left over from the refused attempt, so the
    // inner calls must draw on a shared budget instead of starting their own.
    EXPECT_LT(a.g.size(), 2 * DERIV_CALL_NODE_LIMIT);
    EXPECT_EQ(a.g.node(a.sym("after")).as<Op::Call>()->name, "cos"); // the budget is per outermost call
}

} // namespace
} // namespace glimmer
