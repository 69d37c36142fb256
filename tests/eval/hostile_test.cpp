// Documents built to exhaust evaluation: each binding that asks for too much must fail alone,
// in words and quickly, while the bindings beside it still evaluate. The memory budget is set
// small, so that modest sizes show each fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "base/budget.h"
#include "tests/eval/eval_fixture.h"
#include "tests/fixtures/heap.h"
#include "tests/fixtures/words.h"

namespace glimmer {
namespace {

constexpr std::uint64_t BUDGET = std::uint64_t(16) << 20;

TEST(Hostile, ABindingPastTheMemoryBudgetFailsAloneInWords) {
    // Each refused binding names the budget; `before` and `after` still evaluate.
    testing::Doc d("before = 1 + 2\n"
                   "field = for i in 0..5000000 { i * 1.0 }\n"
                   "texts = fmt(for i in 0..250000 { i * 1.0 })\n"
                   "padded = lpad(\"x\", 25000000)\n"
                   "pieces = split(lpad(\"\", 1000000, \",\"), \",\")\n"
                   "joined = join(split(lpad(\"\", 50000, \",\"), \",\"), lpad(\"\", 1000, \"-\"))\n"
                   "doubling = reduce s = \"ab\" for x in 0..40 { s + s }\n"
                   "big = for i in 0..250000 { i * 1.0 }\n"
                   "history = fold s = [{a: big}] for x in 0..100 { [{a: big + x}] }\n"
                   "wide = for i in 0..1250000 { i * 1.0 }\n"
                   "twice = concat(wide, wide)\n"
                   "lists = reduce s = [1] for x in 0..40 { concat(s, s) }\n"
                   "views = for i in 0..2000000 { text(\"x\") }\n"
                   "after = before * 2\n");
    d.ev.set_memory_budget(BUDGET);
    static constexpr const char* words = "may hold 16 MB in all";
    struct Case {
        const char* name;
        const char* holds; // a piece of the failure, or the value's debug text
    };
    const Case cases[] = {
        {"before", "Int(3)"},
        {"field", "`for`: the field over 0..5000000 would take 39 MB"},
        {"texts", "`fmt`: the List of texts would take"},
        {"padded", "`lpad`: the padded text would take"},
        {"pieces", "`split`: the List of pieces would take"},
        {"joined", "`join`: the joined text would take"},
        {"doubling", "`+`: the joined text would take"},
        {"history", words},
        {"lists", "`concat`: the joined List would take"},
        {"views", "`for`: the List of views over 0..2000000 would take"},
        {"after", "Int(6)"},
    };
    for (const Case& c : cases) {
        const std::string got = testing::text_of(d.eval(c.name));
        EXPECT_TRUE(testing::has_text(got, c.holds)) << c.name;
        if (std::string_view(c.holds).find("would take") != std::string_view::npos) {
            EXPECT_TRUE(testing::has_text(got, words)) << c.name;
        }
    }
    // A field inside the budget is held; twice it is not, beside the one held.
    EXPECT_TRUE(d.eval("wide").is_value());
    const eval::EvalResult twice = d.eval("twice");
    ASSERT_TRUE(twice.is_error());
    EXPECT_TRUE(testing::has_text(twice.error().display(), "the joined field would take"));
    EXPECT_TRUE(testing::has_text(twice.error().display(), words));
    // Nothing refused stays counted.
    EXPECT_LT(budget::held(), BUDGET);
}

TEST(Hostile, AValueThatRanOutOfMemoryIsTriedAgainLikeEveryLimit) {
    // The fold's history outgrows the budget deep inside the fold: the node fails as a
    // memory limit, and once the budget is raised the next commit lets it be computed again.
    testing::Doc d("big = for i in 0..250000 { i * 1.0 }\n"
                   "history = fold s = [{a: big}] for x in 0..100 { [{a: big + x}] }\n"
                   "n = len(history)\n");
    d.ev.set_memory_budget(BUDGET);
    const eval::EvalResult failed = d.eval("n");
    ASSERT_TRUE(failed.is_error()) << testing::text_of(failed);
    EXPECT_EQ(failed.error().kind, eval::ErrorKind::Memory);
    EXPECT_TRUE(failed.is_limit_failure());
    d.ev.set_memory_budget(BUDGET * 64);
    EXPECT_TRUE(d.eval("n").is_error()); // memoised until a commit
    ASSERT_TRUE(d.ev.commit({}).ok());
    EXPECT_EQ(testing::text_of(d.eval("n")), "Value(Int(101))");
}

TEST(Hostile, SmallPartsOfAValueCountAgainstTheMemoryBudget) {
    // Each of these holds 20 MB and more in small pieces: fields of 200 and 1,000 sites, short
    // texts, small Lists in a fold's history, each far below what one allocation counts from.
    // Counted piece by piece, each is refused against a budget of 16 MB; the same shapes at a
    // hundredth of the size still evaluate.
    testing::Doc d("lines = len(for i in 0..100000 { line(for j in 0..200 { j * 1.0 + i }) })\n"
                   "fields = len(reduce s = [for j in 0..1000 { j * 1.0 }] for x in 0..20000 {"
                   " concat(s, [for j in 0..1000 { j * 1.0 + x }]) })\n"
                   "texts = len(reduce s = [\"t\"] for x in 0..20000 { concat(s, [lpad(fmt(x), 1000)]) })\n"
                   "history = len(fold s = [1, 2, 3] for x in 0..60000 { [x, x + 1, x + 2] })\n"
                   "few_lines = len(for i in 0..1000 { line(for j in 0..200 { j * 1.0 + i }) })\n"
                   "few_fields = len(reduce s = [for j in 0..1000 { j * 1.0 }] for x in 0..200 {"
                   " concat(s, [for j in 0..1000 { j * 1.0 + x }]) })\n"
                   "few_texts = len(reduce s = [\"t\"] for x in 0..200 { concat(s, [lpad(fmt(x), 1000)]) })\n"
                   "short_history = len(fold s = [1, 2, 3] for x in 0..1000 { [x, x + 1, x + 2] })\n");
    d.ev.set_memory_budget(BUDGET);
    const std::uint64_t before = budget::held();
    for (const char* name : {"lines", "fields", "texts", "history"}) {
        const std::string got = testing::text_of(d.eval(name));
        EXPECT_TRUE(testing::has_text(got, "16 MB in all")) << name << ": " << got;
    }
    struct Fits {
        const char* name;
        std::int64_t items;
    };
    for (const Fits& f : {Fits{"few_lines", 1000}, Fits{"few_fields", 201}, Fits{"few_texts", 201},
                          Fits{"short_history", 1001}}) {
        const eval::EvalResult r = d.eval(f.name);
        ASSERT_TRUE(r.is_value()) << f.name << ": " << testing::text_of(r);
        EXPECT_EQ(r.value().if_int() ? *r.value().if_int() : -1, f.items) << f.name;
    }
    // What was refused was given back: what stays is the 4 MB the evaluations that fit hold
    // in their memos.
    EXPECT_LT(budget::held(), before + BUDGET / 2);
}

TEST(Hostile, ManySmallValuesAreRefusedBeforeTheHeapPassesTheBudget) {
    if (!testing::HEAP_MEASURED)
        GTEST_SKIP() << "measured in the normal build";
    // Each builds a List of many small values, every one far below what one allocation
    // counts from: the room the List is collected in, and the arrays' own shapes, count from
    // the moment they are taken, so the heap never holds much more than the budget.
    struct Case {
        const char* name;
        const char* doc;
    };
    const Case cases[] = {
        {"views", "xs = len(for i in 0..150000 { text(i) })\n"},
        {"lines", "xs = len(for i in 0..150000 { line(for j in 0..2 { j * 1.0 + i }) })\n"},
    };
    for (const Case& c : cases) {
        testing::Doc d(c.doc);
        d.ev.set_memory_budget(BUDGET);
        const std::uint64_t before = testing::heap_bytes();
        std::uint64_t peak = before;
        d.ev.settings().before_compute = [&](NodeId) { peak = std::max(peak, testing::heap_bytes()); };
        const std::string got = testing::text_of(d.eval("xs"));
        EXPECT_TRUE(testing::has_text(got, "16 MB in all")) << c.name << ": " << got;
        // What the budget does not count (the evaluator's own tables, a batch of small
        // storage not yet handed over, the allocator's rounding) is a small part of it.
        EXPECT_LT(peak - before, BUDGET + BUDGET / 8) << c.name << ": the heap grew by " << ((peak - before) >> 20)
                                                       << " MB";
    }
}

TEST(Hostile, AListPastTheItemLimitIsRefusedBeforeItIsBuilt) {
    // Two items that each hold the List before: small in memory, and past the limit on what
    // a value may hold after 24 steps, refused by `concat` before the List is made.
    testing::Doc d("n = len(reduce s = [1] for x in 0..40 { concat([s], [s]) })\n");
    EXPECT_TRUE(testing::has_text(testing::text_of(d.eval("n")),
                                  "`concat`: the joined List: this value holds more than"));
}

TEST(Hostile, ACancelEndsLongLoopsAtOnce) {
    // Each runs far longer than any test, in bounded memory: nested comprehensions (each site
    // of one a comprehension of its own), a fold whose steps each walk a box, and eight nested
    // reductions of twenty steps (20^8 steps).
    struct Case {
        const char* name;
        const char* doc;
    };
    const Case cases[] = {
        {"comprehensions",
         "long = for i in 0..4000 { sum(for j in 0..4000 { sum(for k in 0..4000 { k * 1.0 + j + i }) }) }\n"},
        {"fold", "long = fold s = 0.0 for x in 0..50000 { s + sum(for k in 0..100000 { k * 1.0 + x }) }\n"},
        {"reductions",
         "long = reduce a = 0 for i in 0..20 { reduce b = a for j in 0..20 { reduce c = b for k in 0..20 {"
         " reduce e = c for l in 0..20 { reduce f = e for m in 0..20 { reduce h = f for n in 0..20 {"
         " reduce p = h for o in 0..20 { reduce q = p for r in 0..20 { q + 1 } } } } } } } }\n"},
    };
    for (const Case& c : cases) {
        testing::Doc d(c.doc);
        d.ev.settings().cancel = std::make_shared<std::atomic<bool>>(false);
        // The flag goes up once a loop runs: as the first node inside a loop's body is
        // computed. Left to themselves the loops would run for hours.
        bool raised = false;
        d.ev.settings().before_compute = [&](NodeId n) {
            if (!raised && d.g.open_depth(n)) {
                raised = true;
                d.ev.settings().cancel->store(true);
            }
        };
        const eval::EvalResult r = d.eval("long");
        EXPECT_TRUE(raised) << c.name;
        EXPECT_TRUE(r.is_cancelled()) << c.name << ": " << testing::text_of(r);
    }
}

} // namespace
} // namespace glimmer
