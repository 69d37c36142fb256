// The lowerer over hand-built trees: literals and marks, names and cycles, fiber types,
// body locals, zones and free names; the driver over a hand-built workspace. Documents
// written as text are tested in elaborate_test.cpp.
#include "elab/lower.h"

#include "elab/elaborate.h"
#include "tests/fixtures/elab.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace glimmer {
namespace {

using ::testing::ElementsAre;

Expr I(std::int64_t v) {
    return Expr::Int{v};
}
Expr N(std::string path) {
    return Expr::Name{std::move(path)};
}
Expr S(std::string text) {
    return Expr::Str{std::move(text)};
}
// An expression cannot contain another one by value, so the operands go through `Box`. The other
// builders with child expressions do the same.
Expr bin(BinOp op, Expr a, Expr b) {
    return Expr::Binary{op, Box<Expr>(std::move(a)), Box<Expr>(std::move(b))};
}
Expr call(std::string name, std::vector<Expr> args) {
    return Expr::Call{std::move(name), std::move(args)};
}
Expr maybe(Expr e) {
    return Expr::Maybe{Box<Expr>(std::move(e))};
}
Expr none() {
    return Expr::None{};
}
Expr cond(Expr c, Expr t, Expr f) {
    return Expr::If{Box<Expr>(std::move(c)), Box<Expr>(std::move(t)), Box<Expr>(std::move(f))};
}
// Takes the slices by value and moves them into the tree, so a test that needs the same subscript
// in two trees builds two vectors.
Expr index(Expr base, std::vector<Slice> slices) {
    return Expr::Index{Box<Expr>(std::move(base)), std::move(slices)};
}
Slice at(Expr e) {
    return Slice{Slice::Index{std::move(e)}};
}
// A missing bound is an open end, so two `nullopt`s make `..`. This is the slice form of a range;
// an index whose expression is an `Expr::Range` is a different tree, and the tests below use both.
Slice range(std::optional<Expr> lo, std::optional<Expr> hi, bool inclusive = false) {
    return Slice{Slice::Range{std::move(lo), std::move(hi), inclusive}};
}
// With `state` set this is `state name := e`, which lowers to a state node of its own; otherwise
// the name just stands for the lowered value.
Local local(std::string name, Expr e, bool state = false) {
    return Local{std::move(name), std::move(e), state};
}
Expr body(std::vector<Local> locals, Expr value) {
    Body b;
    b.locals = std::move(locals);
    b.values.push_back(std::move(value));
    return Expr::Body{std::move(b)};
}

// `line` is what a diagnostic about this item reports, so tests give each item its own number.
Item binding(std::string name, Expr e, std::size_t line) {
    Item item;
    item.name = std::move(name);
    item.kind = ItemKind{ItemKind::Binding{}};
    item.expr = std::move(e);
    item.line = line;
    return item;
}
// Leaves `expr` unset: the tests need only the name and the line of a declared fiber.
Item fiber(std::string name, std::size_t line) {
    Item item;
    item.name = std::move(name);
    item.kind = ItemKind::Fiber{};
    item.line = line;
    return item;
}

TypeAst named(std::string name, std::vector<TypeArg> args = {}) {
    return TypeAst{TypeAst::Named{std::move(name), std::move(args)}};
}
TypeArg ty(TypeAst t) {
    return TypeArg{TypeArg::Type{Box<TypeAst>(std::move(t))}};
}
TypeArg width(std::uint64_t w) {
    return TypeArg{TypeArg::Width{w}};
}

using Fixture = testing::Lowering;

TEST(Lower, RepeatedMapKeysAndProductComponentsAreRefused) {
    // The parser refuses these too; the lowering holds the rule for any tree it is given.
    Fixture f;
    f.start();
    // Builds a fresh vector for each call because both trees consume their entries.
    auto entries = [] {
        std::vector<NamedExpr> e;
        e.emplace_back("a", I(1));
        e.emplace_back("a", I(2));
        return e;
    };
    // The last argument is the line that the diagnostic carries, which tells the Map's report from
    // the product's.
    EXPECT_TRUE(f.g.node(f.lower(Expr::Map{entries()}, {}, 4)).is<Op::Invalid>());
    EXPECT_TRUE(f.g.node(f.lower(Expr::Product{entries()}, {}, 5)).is<Op::Invalid>());
    EXPECT_THAT(f.lw->diags, ElementsAre(Diag{"a Map states each key once — `a` twice", 4},
                                         Diag{"a product states each component once — `a` twice", 5}));
    // The value lowered before the refusal stays interned.
    EXPECT_EQ(f.g.node(0), Op{Op::Int{1}});

    std::vector<NamedExpr> ok;
    ok.emplace_back("a", I(1));
    ok.emplace_back("b", I(2));
    const auto* head = f.g.node(f.lower(Expr::Product{ok})).as<Op::Call>();
    ASSERT_TRUE(head);
    // An accepted product becomes a call whose name is spelled from its component names in order,
    // so `a` and `b` give `(a, b)`.
    EXPECT_EQ(head->name, "(a, b)");
}

// A marked argument `x?` lowers as `if x == none then none else` the same expression without the
// mark. Each check lowers the marked tree and the guard written by hand, then compares ids, which
// works because equal trees are interned as one node.
TEST(Lower, MaybeMarksBecomeGuards) {
    Fixture f;
    f.start();
    // Binds the three names straight to port nodes, so they resolve through the scope and the
    // document can stay empty.
    Scope s{
        {"x", f.g.intern(Op::Port{"x"})}, {"y", f.g.intern(Op::Port{"y"})}, {"m", f.g.intern(Op::Port{"m"})}};
    // Here `x` is used only for the test against `none`. The caller must repeat the unmarked name
    // inside `rest`.
    auto guard = [](Expr x, Expr rest) {
        return cond(bin(BinOp::Eq, std::move(x), none()), none(), std::move(rest));
    };
    EXPECT_EQ(f.lower(call("atan2",
                           [] {
                               std::vector<Expr> a;
                               a.push_back(maybe(N("x")));
                               a.push_back(N("y"));
                               return a;
                           }()),
                      s),
              f.lower(guard(N("x"), call("atan2",
                                         [] {
                                             std::vector<Expr> a;
                                             a.push_back(N("x"));
                                             a.push_back(N("y"));
                                             return a;
                                         }())),
                      s));
    std::vector<Slice> zero;
    zero.push_back(at(I(0)));
    std::vector<Slice> zero2;
    zero2.push_back(at(I(0)));
    // The mark on a subscript's target guards the whole subscript, so `m?[0]` is `none` when `m`
    // is.
    EXPECT_EQ(f.lower(index(maybe(N("m")), std::move(zero)), s),
              f.lower(guard(N("m"), index(N("m"), std::move(zero2))), s));
    // Two marks: the first argument's guard stands outside.
    std::vector<Expr> both;
    both.push_back(maybe(N("x")));
    both.push_back(maybe(N("y")));
    std::vector<Expr> plain;
    plain.push_back(N("x"));
    plain.push_back(N("y"));
    EXPECT_EQ(f.lower(call("atan2", std::move(both)), s),
              f.lower(guard(N("x"), guard(N("y"), call("atan2", std::move(plain)))), s));
    EXPECT_TRUE(f.messages().empty());

    f.lower(maybe(N("x")), s);
    f.lower(bin(BinOp::Add, maybe(N("x")), I(1)), s, 10);
    EXPECT_EQ(f.messages().size(), 2u);
    EXPECT_THAT(f.messages()[0], ::testing::StartsWith("`?` marks a call argument or a subscript's target"));
}

// The form is a member picked by a string, then a closed range for the rows, with or without a
// trailing `..`. It collapses into one `(rows)` call instead of nested subscripts.
TEST(Lower, MemberRowsAreRecognisedOnlyInTheirOneForm) {
    Fixture f;
    f.start();
    Scope s{{"m", f.g.intern(Op::Port{"m"})}};
    auto member = [] {
        std::vector<Slice> sl;
        sl.push_back(at(S("temp")));
        return index(N("m"), std::move(sl));
    };
    std::vector<Slice> rows;
    rows.push_back(range(I(0), I(10)));
    rows.push_back(range(std::nullopt, std::nullopt));
    const auto* call_op = f.g.node(f.lower(index(member(), std::move(rows)), s)).as<Op::Call>();
    ASSERT_TRUE(call_op);
    EXPECT_EQ(call_op->name, "(rows)");
    ASSERT_EQ(call_op->args.size(), 4u);
    // The first operand is `m` itself and the second the member's name, so the inner subscript
    // `m["temp"]` is folded away.
    EXPECT_EQ(call_op->args[0], s.at("m"));
    EXPECT_EQ(f.g.node(call_op->args[1]), Op{Op::Str{"temp"}});

    // `a..b` as the parser hands it over, an index over a closed range, is the same form.
    std::vector<Slice> closed;
    closed.push_back(at(Expr::Range{Box<Expr>(I(0)), Box<Expr>(I(10)), false}));
    EXPECT_TRUE(f.g.node(f.lower(index(member(), std::move(closed)), s)).is<Op::Call>());

    // Near misses that must stay ordinary subscripts: an inclusive upper bound, a missing lower
    // bound, and a point on the second axis where `..` is required.
    std::vector<std::vector<Slice>> plain(3);
    plain[0].push_back(range(I(0), I(10), true));
    plain[1].push_back(range(std::nullopt, I(10)));
    plain[2].push_back(range(I(0), I(10)));
    plain[2].push_back(at(I(3)));
    for (auto& sl : plain)
        EXPECT_TRUE(f.g.node(f.lower(index(member(), std::move(sl)), s)).is<Op::Subscript>());
}

// A box of a member: ranges on several axes, or a chain of range subscripts, is one call that
// carries the selectors' forms and their values in order; a point among them, or one range
// alone, is not.
TEST(Lower, MemberBoxesAreRecognisedWhenEverySelectorIsARange) {
    Fixture f;
    f.start();
    Scope s{{"m", f.g.intern(Op::Port{"m"})}};
    auto member = [] {
        std::vector<Slice> sl;
        sl.push_back(at(S("temp")));
        return index(N("m"), std::move(sl));
    };
    auto closed = [](int lo, int hi) { return at(Expr::Range{Box<Expr>(I(lo)), Box<Expr>(I(hi)), false}); };
    // Sums up a box call as text. Operands 0 and 1 are the source and the member name, operand 2
    // is the string of selector forms, and the rest are values. The size check must come first,
    // because the code reads `args[2]` and subtracts 3 from an unsigned size.
    auto forms = [&](NodeId n) {
        const auto* c = f.g.node(n).as<Op::Call>();
        if (!c || c->name != "(box)" || c->args.size() < 3)
            return std::string("not a box");
        const auto* text = f.g.node(c->args[2]).as<Op::Str>();
        return (text ? text->text : "?") + " with " + std::to_string(c->args.size() - 3) + " value(s)";
    };

    std::vector<Slice> two;
    two.push_back(closed(0, 2));
    two.push_back(closed(1, 3));
    NodeId both = f.lower(index(member(), std::move(two)), s);
    // Each closed range given as an index adds one `x` to the forms and one value to the operands.
    EXPECT_EQ(forms(both), "xx with 2 value(s)");
    const auto* c = f.g.node(both).as<Op::Call>();
    EXPECT_EQ(c->args[0], s.at("m"));
    EXPECT_EQ(f.g.node(c->args[1]), Op{Op::Str{"temp"}});
    // Such a range travels as a single `Range` operand, not as two separate bounds.
    EXPECT_TRUE(f.g.node(c->args[3]).is<Op::Range>());

    // m["temp"][0..2, ..][.., 1..][..=4, 0..=1]
    std::vector<Slice> first, second, third;
    first.push_back(closed(0, 2));
    first.push_back(range(std::nullopt, std::nullopt));
    second.push_back(range(std::nullopt, std::nullopt));
    second.push_back(range(I(1), std::nullopt));
    third.push_back(range(std::nullopt, I(4), true));
    third.push_back(at(Expr::Range{Box<Expr>(I(0)), Box<Expr>(I(1)), true}));
    Expr chain = index(index(index(member(), std::move(first)), std::move(second)), std::move(third));
    // `;` separates the chained subscripts. `0..2, ..` gives `xr`; `.., 1..` gives `r` and `rl`;
    // `..=4, 0..=1` gives `rhi` and `x`. An `r` is followed by `l` for a lower bound, `h` for an
    // upper one and `i` if inclusive. The values are the range 0..2, then 1, then 4, then the
    // range 0..=1, four in all.
    EXPECT_EQ(forms(f.lower(chain, s)), "xr;rrl;rhix with 4 value(s)");

    std::vector<std::vector<Slice>> plain(2);
    plain[0].push_back(closed(0, 2));
    plain[0].push_back(at(I(3)));
    plain[1].push_back(range(I(0), I(10), true));
    for (auto& sl : plain)
        EXPECT_TRUE(f.g.node(f.lower(index(member(), std::move(sl)), s)).is<Op::Subscript>());
}

// Resolving `a` enters `b`, which asks for `a` again while it is still open. That second entry is
// reported at the line of `a` and answered with a port node, so the lowering ends.
TEST(Resolve, DefinitionCycleIsReportedOnceAtTheReenteredDefinition) {
    Fixture f;
    f.items.push_back(binding("a", bin(BinOp::Add, N("b"), I(1)), 1));
    f.items.push_back(binding("b", bin(BinOp::Mul, N("a"), I(2)), 2));
    f.start();
    NodeId a = f.lw->resolve_symbol(f.g, "a", 1);
    // `b` was already resolved on the way through `a`, so this call returns the stored node and
    // adds no second report.
    NodeId b = f.lw->resolve_symbol(f.g, "b", 2);
    EXPECT_THAT(f.lw->diags, ElementsAre(Diag{"definition cycle involving `a`", 1}));
    const auto* mul = f.g.node(b).as<Op::Bin>();
    ASSERT_TRUE(mul);
    EXPECT_EQ(f.g.node(mul->lhs), Op{Op::Port{"a"}});
    EXPECT_EQ(f.g.node(a).as<Op::Bin>()->lhs, b);
}

TEST(Resolve, UndefinedNamesAreMemoisedAndPiIsBuiltIn) {
    Fixture f;
    f.start();
    f.lower(N("nope"), {}, 3);
    f.lower(N("nope"), {}, 4);
    EXPECT_THAT(f.lw->diags, ElementsAre(Diag{"undefined symbol `nope`", 3}));
    EXPECT_EQ(f.g.node(f.lower(N("pi"))), Op{Op::Real{3.141592653589793}});
    // A bare control name gets its own message, while `line`, though callable, is simply undefined
    // when it is not called.
    f.lower(N("scrub"), {}, 5);
    f.lower(N("line"), {}, 6);
    EXPECT_THAT(f.messages(),
                ElementsAre("undefined symbol `nope`",
                            "`scrub` is a control — it names the ports it writes, and a bare name names none",
                            "undefined symbol `line`"));
    // For a dotted path the part before the dot is looked up as a namespace first, so the message
    // names `lib` and not `x`.
    f.lower(N("lib.x"), {}, 7);
    EXPECT_EQ(f.messages().back(), "undefined namespace `lib` — bind one with `use \"file.qrl\" as lib`");
}

TEST(Resolve, FiberTypes) {
    Fixture f;
    f.items.push_back(fiber("Late", 9));
    f.start();
    struct Case {
        TypeAst type;
        std::string error; // empty: accepted
    };
    std::vector<Case> cases;
    // Widths are tried at their edges: a `Vector` takes 2 to 8, so 1 and 9 fail, and a `Site`
    // takes 1 to 8, so 0 fails and 8 passes. The Int rule looks at the leaf, which lets a `Vector`
    // of Real vectors through. Arguments in the wrong order are reported as no fiber type at all.
    cases.push_back({named("Vector", {ty(named("Int")), width(3)}),
                     "`Vector<Int, 3>`: a vector's components are Real- or Complex-leafed (R:int-fiber)"});
    cases.push_back({named("Vector", {ty(named("Vector", {ty(named("Real")), width(2)})), width(3)}), ""});
    cases.push_back({named("Vector", {ty(named("Real")), width(9)}), "`Vector` takes a width from 2 to 8"});
    cases.push_back({named("Vector", {ty(named("Real")), width(1)}), "`Vector` takes a width from 2 to 8"});
    cases.push_back({named("Vector", {width(3), ty(named("Real"))}),
                     "`Vector` is not a fiber type"});
    cases.push_back({named("Site", {width(0)}), "`Site` takes a width from 1 to 8"});
    cases.push_back({named("Site", {width(8)}), ""});
    cases.push_back({named("Real", {width(2)}), "`Real` takes 0 argument(s) in `<…>`"});
    cases.push_back({named("Mat", {width(0), width(2)}), "`Mat` takes two positive widths"});
    cases.push_back({named("Mat", {width(2)}), "`Mat` takes 2 argument(s) in `<…>`"});
    cases.push_back({named("Covector", {ty(named("Int")), width(3)}), ""});
    cases.push_back({named("Metric", {ty(named("Real"))}),
                     "`Metric` is not a fiber type"});
    cases.push_back({named("Late"),
                     "`Late` is declared below this fiber — a component's fiber stands before the "
                     "declaration that reads it"});
    cases.push_back({named("Nope"), "`Nope` is not a fiber type"});
    TypeAst::Record rec;
    rec.components.emplace_back("a", named("Real"));
    // The inner error is passed on unchanged behind the component's name, so the reader learns
    // which component is wrong.
    rec.components.emplace_back("b", named("Vector", {ty(named("Int")), width(2)}));
    cases.push_back(
        {TypeAst(std::move(rec)),
         "component `b`: `Vector<Int, 2>`: a vector's components are Real- or Complex-leafed (R:int-fiber)"});
    // Reads `error()` only from a failed result: the text streamed after `EXPECT_TRUE` is
    // evaluated only if that check fails, and the middle branch adds its failure without asking
    // for an error.
    for (const Case& c : cases) {
        auto r = f.lw->resolve_type(f.g, c.type);
        if (c.error.empty())
            EXPECT_TRUE(r.ok()) << r.error();
        else if (r.ok())
            ADD_FAILURE() << "accepted, expected: " << c.error;
        else
            EXPECT_EQ(r.error(), c.error);
    }
    auto cov = f.lw->resolve_type(f.g, named("Covector", {ty(named("Int")), width(3)}));
    ASSERT_TRUE(cov.ok());
    // `Covector<Int, 3>` equals the element built from the width alone, although the same Int leaf
    // is refused in a `Vector`.
    EXPECT_EQ(*cov, Elem::covector(3));
}

TEST(Resolve, LocalsAreOrderedByDependency) {
    Fixture f;
    f.items.push_back(binding("d", I(0), 1));
    f.start();
    // { b := c + 1, c := 2, b }: c lowers first.
    const auto* sum =
        f.g.node(f.lower(body({local("b", bin(BinOp::Add, N("c"), I(1))), local("c", I(2))}, N("b"))))
            .as<Op::Bin>();
    ASSERT_TRUE(sum);
    // The result is the sum itself with `2` as its left side: locals leave no node of their own,
    // and their values are put in where they are read.
    EXPECT_EQ(f.g.node(sum->lhs), Op{Op::Int{2}});
    EXPECT_TRUE(f.messages().empty());

    // { x := y, y := x, x }: one cycle report; y lowers first and reads x from outside.
    f.lower(body({local("x", N("y")), local("y", N("x"))}, N("x")), {}, 2);
    // While `y` lowers, `x` is not bound yet, so the lookup goes on to the document and finds
    // nothing there. That is the second message.
    EXPECT_THAT(f.lw->diags,
                ElementsAre(Diag{"local `x` depends on itself", 2}, Diag{"undefined symbol `x`", 2}));

    // Shadowing a document name or a scope name, and a name declared twice.
    f.lw->diags.clear();
    // `p` is visible through the scope and `d` through the document, so the two shadowing messages
    // cover both sources.
    Scope s{{"p", f.g.intern(Op::Int{7})}};
    f.lower(body({local("d", I(1)), local("p", I(1)), local("t", I(1)), local("t", I(2))}, N("t")), s, 3);
    // The second report of `t` on the same line is the same problem, kept once.
    EXPECT_THAT(f.messages(), ElementsAre("local `d` shadows a visible name", "local `p` shadows a visible name",
                                          "local `t` is declared twice"));
}

// Two bodies with the same text must give two states. The serial is part of the node; without it
// interning would merge them, and writing one would change the other.
TEST(Resolve, StateLocalsTakeSerialsAndTheCurrentDepth) {
    Fixture f;
    f.start();
    NodeId a = f.lower(body({local("n", I(0), true)}, N("n")));
    // Sets the nesting depth by hand and puts it back afterwards. The second state records the 2,
    // while its initial value is still the shared `0` node.
    f.lw->depth = 2;
    NodeId b = f.lower(body({local("n", I(0), true)}, N("n")));
    f.lw->depth = 0;
    EXPECT_EQ(f.g.node(a), (Op{Op::State{0, 0, f.g.intern(Op::Int{0})}}));
    EXPECT_EQ(f.g.node(b), (Op{Op::State{1, 2, f.g.intern(Op::Int{0})}}));
    // The counter holds the next free serial, so after serials 0 and 1 it reads 2.
    EXPECT_EQ(f.lw->state_serial, 2u);
}

Item port(std::string name, Expr e, std::size_t line, bool state = false) {
    Item item;
    item.name = std::move(name);
    // Both arms are spelled as `ItemKind` because a conditional expression needs one common type.
    item.kind = state ? ItemKind{ItemKind::State{}} : ItemKind{ItemKind::Port{}};
    item.expr = std::move(e);
    item.line = line;
    return item;
}

// Elaborates a document with a forward reference, a duplicate name and two agents, one of which
// writes something that is not a port. The errors are collected and the rest of the document still
// elaborates.
TEST(Elaborate, HandBuiltWorkspace) {
    Workspace ws;
    ws.docs.emplace_back();
    SyntaxTree& d = ws.docs[0].doc;
    d.doc = "about";
    // `a` reads `b`, which is declared on the next line, so definitions do not depend on document
    // order.
    d.items.push_back(port("a", bin(BinOp::Add, N("b"), I(1)), 1));
    d.items.push_back(port("b", I(2), 2, true));
    d.items.push_back(binding("c", N("a"), 3));
    d.items.push_back(binding("c", I(9), 4));
    AgentAst agent;
    agent.period = Expr{Expr::Real{1.0}};
    agent.writes.emplace_back("b", I(3));
    agent.writes.emplace_back("a", N("c"));
    agent.line = 5;
    d.agents.push_back(std::move(agent));
    AgentAst bad;
    bad.period = Expr{Expr::Real{1.0}};
    bad.writes.emplace_back("c", I(3));
    bad.line = 6;
    d.agents.push_back(std::move(bad));

    Graph g;
    Elaborated e = graph::elaborate(ws, g);
    EXPECT_EQ(e.doc, std::optional<std::string>("about"));
    // Four items give three symbols, since the second `c` is reported and skipped.
    ASSERT_EQ(e.symbols.size(), 3u);
    EXPECT_EQ(e.symbols[2].node, e.symbols[0].node); // c reads the port a
    EXPECT_TRUE(e.symbols[1].port->state);
    EXPECT_THAT(e.names, ElementsAre("b", "a"));
    ASSERT_EQ(e.agents.size(), 1u);
    // An agent's identity is its targets joined in the order they are written, `b` before `a`.
    EXPECT_EQ(e.agents[0].identity, "b,a");
    EXPECT_THAT(e.diags,
                ElementsAre(Diag{"duplicate definition of 'c' (first wins)", 4},
                            Diag{"agent target `c` is derived — only ports can be written (A1)", 6}));

    std::size_t nodes = g.size();
    // A second run over the same graph must give an equal result and add no nodes. Any state
    // carried over from the first run, or any node that fails to intern, would show here.
    EXPECT_EQ(graph::elaborate(ws, g), e);
    EXPECT_EQ(g.size(), nodes);
}

// The outermost node is the `with k2`, so going down from the root meets `k2` before `k1` and `c2`
// before `c1`. The lists come out the other way round, in the order the source states them.
TEST(Graph, PeelListsZonesAndControlsInnermostFirst) {
    // ((h(): c1): c2 { p }) with k1 with k2
    Expr head = call("h", {});
    Expr z1 = Expr::Config{Box<Expr>(std::move(head)), Box<Expr>(N("c1"))};
    Expr z2 = Expr::Config{Box<Expr>(std::move(z1)), Box<Expr>(N("c2"))};
    Body b;
    b.values.push_back(N("p"));
    Expr pay = Expr::Payload{Box<Expr>(std::move(z2)), std::move(b)};
    Expr w1 = Expr::With{Box<Expr>(std::move(pay)), Box<Expr>(N("k1"))};
    Expr w2 = Expr::With{Box<Expr>(std::move(w1)), Box<Expr>(N("k2"))};
    Zone z = graph::peel(w2);
    ASSERT_EQ(z.configs.size(), 2u);
    EXPECT_EQ(z.configs[0]->as<Expr::Name>().path, "c1");
    EXPECT_EQ(z.configs[1]->as<Expr::Name>().path, "c2");
    ASSERT_EQ(z.controls.size(), 2u);
    EXPECT_EQ(z.controls[0]->as<Expr::Name>().path, "k1");
    EXPECT_EQ(z.controls[1]->as<Expr::Name>().path, "k2");
    EXPECT_EQ(z.head->as<Expr::Call>().name, "h");
    // The payload is held apart from the two lists, and it is found even though it sits between
    // the controls and the configurations.
    ASSERT_TRUE(z.payload);
    EXPECT_EQ(z.payload->values.size(), 1u);
}

TEST(Graph, FreeNamesFollowTheWalkOrder) {
    // f(a, b.c) + [d][e] + { l := m, l + n }
    std::vector<Expr> args;
    args.push_back(N("a"));
    args.push_back(N("b.c"));
    std::vector<Expr> items;
    items.push_back(N("d"));
    std::vector<Slice> sl;
    sl.push_back(at(N("e")));
    Expr e =
        bin(BinOp::Add,
            bin(BinOp::Add, call("f", std::move(args)), index(Expr::List{std::move(items), {}}, std::move(sl))),
            body({local("l", N("m"))}, bin(BinOp::Add, N("l"), N("n"))));
    std::vector<std::string> names;
    graph::free_names(e, names);
    // The callee `f` counts as a name and `b.c` stays one path. A local's initialiser is walked
    // before the body's value, so `m` precedes `l`, and `l` is listed although the body binds it.
    EXPECT_THAT(names, ElementsAre("f", "a", "b.c", "d", "e", "m", "l", "n"));
}

} // namespace
} // namespace glimmer
