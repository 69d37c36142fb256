/*
 * Checks source-line quoting and the ownership rules of the syntax tree. Two small builders, one
 * for a name leaf and one for an addition, supply most of the trees; the tests then copy, move,
 * measure or drop them and look at what remains. Long chains test that depth costs no stack. The
 * threaded tests hand trees over through variables captured by reference, so a join has to come
 * before the other side reads them.
 */
#include "syntax/ast.h"
#include "syntax/src.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace glimmer {
namespace {

TEST(Src, Quote) {
    struct {
        const char* text;
        std::size_t line;
        std::optional<std::string> want;
    } cases[] = {
        {"a\nb\n", 0, std::nullopt},
        {"a\nb\n", 3, std::nullopt},
        {"a\nb\n", 2, "b"},
        {"", 1, std::nullopt},
        {"x = 1\r\ny = 2", 1, "x = 1"},
        {"x = 1\r\ny = 2", 2, "y = 2"},
        {"a\r", 1, "a\r"},
        {"a\n\nb", 2, ""},
        {"\tx", 1, "    x"},
        {"ab\tc", 1, "ab  c"},
        {"abcd\te", 1, "abcd    e"},
        {"é\tx", 1, "é   x"},
        {"a\tb\tc", 1, "a   b   c"},
    };
    for (const auto& c : cases) {
        auto got = Src::quote(c.text, c.line);
        if (!c.want) {
            EXPECT_FALSE(got) << c.text << " line " << c.line;
            continue;
        }
        // Must be an ASSERT, since the lines below dereference the result; a failure ends the
        // whole test, not just this case.
        ASSERT_TRUE(got) << c.text << " line " << c.line;
        EXPECT_EQ(got->text, *c.want);
        EXPECT_EQ(got->line, c.line);
    }
}

Expr name(std::string s) {
    return Expr::Name{std::move(s)};
}

// Operands come by value and are moved into their boxes, so a loop that passes std::move(e) grows
// a chain without copying it at each step.
Expr add(Expr a, Expr b) {
    return Expr::Binary{BinOp::Add, Box<Expr>(std::move(a)), Box<Expr>(std::move(b))};
}

TEST(Expr, KindsInOrder) {
    EXPECT_EQ(Expr().kind(), ExprKind::None);
    EXPECT_EQ(Expr(Expr::Fold{}).kind(), ExprKind::Fold);
    EXPECT_EQ(Expr(Expr::Body{}).kind(), ExprKind::Body);
}

// A copied fold shares nothing with its source: dropping the source leaves the copy whole.
TEST(Expr, DeepCopyIsIndependent) {
    FoldAst f;
    f.acc = "s";
    f.init = Expr::Int{0};
    f.driver = NamedExpr{"x", name("xs")};
    f.guard = Expr::Bool{true};
    f.config.push_back(Expr::Map{{{"k", Expr::Real{1.5}}}});
    f.body.locals.push_back(Local{"t", add(name("s"), name("x")), true});
    f.body.values.push_back(name("t"));
    auto original = std::make_unique<Expr>(Expr::Fold{Box<FoldAst>(std::move(f))});

    Expr copy = original->clone();
    // Changing the source before dropping it matters: a copy that merely shared ownership would
    // survive the reset but show "changed".
    original->as<Expr::Fold>().fold->acc = "changed";
    original->as<Expr::Fold>().fold->body.locals[0].name = "changed";
    original.reset();

    const FoldAst& c = *copy.as<Expr::Fold>().fold;
    EXPECT_EQ(c.acc, "s");
    EXPECT_EQ(c.init.as<Expr::Int>().value, 0);
    EXPECT_EQ(c.driver->first, "x");
    EXPECT_EQ(c.driver->second.as<Expr::Name>().path, "xs");
    EXPECT_TRUE(c.guard->as<Expr::Bool>().value);
    EXPECT_EQ(c.config[0].as<Expr::Map>().entries[0].second.as<Expr::Real>().value, 1.5);
    ASSERT_EQ(c.body.locals.size(), 1u);
    EXPECT_EQ(c.body.locals[0].name, "t");
    EXPECT_TRUE(c.body.locals[0].state);
    EXPECT_EQ(c.body.locals[0].expr.as<Expr::Binary>().rhs->as<Expr::Name>().path, "x");
    EXPECT_EQ(c.body.values[0].as<Expr::Name>().path, "t");
}

TEST(Expr, CopiesOfEveryContainerAreDeep) {
    Slice open{Slice::Range{Expr::Int{1}, std::nullopt, false}};
    Expr ix = Expr::Index{Box<Expr>(name("m")), {Slice{Slice::Index{name("i")}}, open}};
    ForAst fa{{Binder{Binder::Coords{{"i", "j"}}}}, name("m"), Body{{}, {add(name("i"), name("j"))}}};
    Expr comp = Expr::For{Box<ForAst>(std::move(fa))};
    Expr list = Expr::List{{ix, comp, Expr::Payload{Box<Expr>(name("block")), Body{{}, {ix}}}}, {}};

    Expr copy = list;
    list.as<Expr::List>().items.clear();
    const auto& items = copy.as<Expr::List>().items;
    ASSERT_EQ(items.size(), 3u);
    const auto& slices = items[0].as<Expr::Index>().slices;
    ASSERT_EQ(slices.size(), 2u);
    EXPECT_EQ(std::get<Slice::Index>(slices[0].v).expr.as<Expr::Name>().path, "i");
    EXPECT_EQ(std::get<Slice::Range>(slices[1].v).lo->as<Expr::Int>().value, 1);
    const ForAst& f = *items[1].as<Expr::For>().comprehension;
    EXPECT_EQ(std::get<Binder::Coords>(f.binders[0].v).names[1], "j");
    // Three levels: the payload, the index expression in its body, and that expression's leaves.
    EXPECT_EQ(ast::height(items[2]), 3u);
}

// A left-leaning chain far deeper than the stack is measured and dropped without recursion.
TEST(Expr, DeepChainsDropWithoutRecursion) {
    Expr e = name("a");
    for (int i = 0; i < 300'000; ++i)
        e = add(std::move(e), Expr::Int{i});
    // A leaf has height 1 and each addition puts one level on top, hence 300,000 + 1.
    EXPECT_EQ(ast::height(e), 300'001u);
    Expr nested = name("x");
    for (int i = 0; i < 100'000; ++i) {
        Expr::List list;
        list.items.push_back(std::move(nested));
        nested = std::move(list);
    }
    EXPECT_EQ(ast::height(nested), 100'001u);
    // A node that keeps its parts out of line is visited after its parts have moved on.
    Expr derived = name("y");
    for (int i = 0; i < 1'000; ++i) {
        std::vector<MarkedArg> args;
        args.emplace_back(0, std::move(derived));
        derived = Expr::Diff{Box<DiffAst>(DiffAst{1, "f", std::move(args)})};
    }
    EXPECT_EQ(ast::height(derived), 1'001u);
}

// Nodes may be built on one thread and dropped on another, also after the building thread
// has ended; both threads keep working trees.
TEST(Expr, TreesCrossThreads) {
    auto build = [](int n) {
        Expr e = name("a");
        for (int i = 0; i < n; ++i)
            e = add(std::move(e), Expr::Int{i});
        return e;
    };
    Expr made_elsewhere;
    std::thread worker([&] {
        // Dropped on the worker itself as it finishes, while the tree assigned to the outer
        // variable outlives the thread.
        Expr local = build(1000);
        made_elsewhere = build(2000);
    });
    worker.join();
    EXPECT_EQ(ast::height(made_elsewhere), 2001u);
    Expr here = build(500);
    made_elsewhere = Expr();
    // The assignment inside the lambda makes the drop happen on this thread; mutable is needed
    // because it changes the capture.
    std::thread dropper([moved = std::move(here)]() mutable { moved = Expr(); });
    dropper.join();
    EXPECT_EQ(ast::height(build(10)), 11u);
}

// Whether `e` is still the chain `a + 0 + 1 + … + (n-1)`: freed cells handed on to other
// threads must never be handed out twice.
bool intact_chain(const Expr& e, int n) {
    // Walks from the root down in a loop, so depth uses no stack. The outermost addition holds the
    // last number, so i counts down: for n = 2 it expects 1, then 0, then the leaf "a".
    const Expr* at = &e;
    for (int i = n - 1; i >= 0; --i) {
        const auto* b = at->get<Expr::Binary>();
        if (!b || b->op != BinOp::Add || !b->rhs->is<Expr::Int>() || b->rhs->as<Expr::Int>().value != i)
            return false;
        at = b->lhs.get();
    }
    return at->is<Expr::Name>() && at->as<Expr::Name>().path == "a";
}

// Node cells travel: a thread that only drops nodes passes its surplus on, a thread that
// ends passes on all it holds, and nodes dropped during a thread's exit are not lost.
// Chains of many nodes each make every one of those paths run.
TEST(Expr, CellsPassBetweenThreads) {
    auto build = [](int n) {
        Expr e = name("a");
        for (int i = 0; i < n; ++i)
            e = add(std::move(e), Expr::Int{i});
        return e;
    };
    constexpr int N = 150'000;
    std::vector<Expr> made;
    std::thread maker([&] {
        for (int k = 0; k < 3; ++k)
            made.push_back(build(N));
    });
    maker.join();
    std::thread dropper([&] {
        // Destroyed only when the thread exits, after the lambda has returned, so this chain's
        // nodes are freed during exit, whereas the other two go in the clear below.
        thread_local Expr held_to_exit;
        held_to_exit = std::move(made.back());
        made.pop_back();
        made.clear();
    });
    dropper.join();
    std::vector<Expr> fresh;
    std::vector<std::thread> builders;
    std::mutex lock;
    for (int t = 0; t < 4; ++t)
        builders.emplace_back([&] {
            // Built outside the lock so that the four builders allocate at the same time; the
            // mutex guards only the shared vector.
            Expr e = build(N / 2);
            std::lock_guard<std::mutex> g(lock);
            fresh.push_back(std::move(e));
        });
    for (auto& b : builders)
        b.join();
    // Added after the joins, so the full-length chain is last and the loop below can stop short of
    // it. Four chains of 75,000 additions plus this one of 150,000 equal the 450,000 built by the
    // maker.
    fresh.push_back(build(N));
    for (std::size_t i = 0; i + 1 < fresh.size(); ++i)
        EXPECT_TRUE(intact_chain(fresh[i], N / 2)) << i;
    EXPECT_TRUE(intact_chain(fresh.back(), N));
}

TEST(Item, FiberAndEmptyFunction) {
    Item fiber{"P", ItemKind::Fiber{{{"a", TypeAst{TypeAst::Named{"Real", {}}}}}}, Expr(), 3};
    EXPECT_EQ(fiber.expr.kind(), ExprKind::None);
    Item f{"f", ItemKind::Function{}, Expr::Int{1}, 1};
    EXPECT_TRUE(std::holds_alternative<Box<ItemKind::Function>>(f.kind.v));
    EXPECT_TRUE(f.kind.function().params.empty());

    TypeAst vec{TypeAst::Named{"Vector", {}}};
    std::get<TypeAst::Named>(vec.v).args.push_back(
        TypeArg{TypeArg::Type{Box<TypeAst>(TypeAst{TypeAst::Named{"Real", {}}})}});
    std::get<TypeAst::Named>(vec.v).args.push_back(TypeArg{TypeArg::Width{3}});
    TypeAst copy = vec;
    // Emptying the source shows that the copy owns its own arguments, including the boxed nested
    // type.
    std::get<TypeAst::Named>(vec.v).args.clear();
    ASSERT_EQ(std::get<TypeAst::Named>(copy.v).args.size(), 2u);
    EXPECT_EQ(std::get<TypeArg::Width>(std::get<TypeAst::Named>(copy.v).args[1].v).value, 3u);
}

} // namespace
} // namespace glimmer
