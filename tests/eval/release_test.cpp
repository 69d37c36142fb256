// Releasing memos that nothing will ask for again: the same values as an evaluator that
// keeps every memo, only the intermediates whose every reader reads no port released, the
// reader counts over a growing graph, and a walk that releases as it goes.
#include "eval/release.h"

#include "eval/agents.h"
#include "eval/walk.h"
#include "tests/eval/evaluator_probe.h"
#include "tests/eval/eval_fixture.h"

namespace glimmer::eval {
namespace {

using testing::Doc;
using testing::text_of;

// A heat-map-like chain: fields read once by a reader that reads no port (released), a field
// read by a reader of the port `k` (kept), a field shown by a view (kept), and fields read
// twice (released once both readers are memoised).
constexpr const char* RELEASE_CHAIN = R"(port k = 1
m = 30
f = for (i, j) in [m, m] { i * 0.5 + j }
a = flatten((f - 1) * 2)
b = sum(flatten(f + 1) * k)
twice = f * 3
c = [twice + 1, twice + 2]
main = block { text(flatten(f * 4)) }
)";

const char* const RELEASE_NAMES[] = {"k", "m", "f", "a", "b", "twice", "c", "main"};

// The first operand of a symbol's node.
NodeId operand(const Doc& d, std::string_view name, std::size_t i = 0) {
    return graph::children(d.g.node(d.sym(name)))[i];
}

// An evaluator that releases, keeping the document's symbols as a walk keeps its roots.
void releasing(Doc& d) {
    Release r;
    r.from_bytes = 1;
    for (const Symbol& s : d.e.symbols) {
        if (r.kept.size() <= s.node)
            r.kept.resize(std::size_t(s.node) + 1);
        r.kept[s.node] = true;
    }
    d.ev.settings().release = std::move(r);
}

TEST(Release, GivesTheValuesOfAnEvaluatorThatKeepsEverything) {
    Doc plain(RELEASE_CHAIN), lean(RELEASE_CHAIN);
    releasing(lean);
    for (const char* name : RELEASE_NAMES)
        EXPECT_EQ(text_of(lean.eval(name)), text_of(plain.eval(name))) << name;
    EXPECT_EQ(plain.ev.outputs().stats.released, 0u);
    EXPECT_GT(lean.ev.outputs().stats.released, 0u);
    // The same computations: nothing released was asked for again.
    EXPECT_EQ(lean.ev.outputs().stats.computed, plain.ev.outputs().stats.computed);

    // After a write, the readers of the port compute again from what was kept, and the
    // rest is confirmed without computing.
    for (Doc* d : {&plain, &lean})
        ASSERT_TRUE(d->ev.commit({{"k", Value::integer(3)}}));
    const std::uint64_t plain_before = plain.ev.outputs().stats.computed,
                        lean_before = lean.ev.outputs().stats.computed;
    for (const char* name : RELEASE_NAMES)
        EXPECT_EQ(text_of(lean.eval(name)), text_of(plain.eval(name))) << name;
    EXPECT_EQ(lean.ev.outputs().stats.computed - lean_before,
              plain.ev.outputs().stats.computed - plain_before);
}

TEST(Release, DropsOnlyWhatEveryReaderHasReadWithoutAPort) {
    Doc d(RELEASE_CHAIN);
    releasing(d);
    for (const char* name : RELEASE_NAMES)
        ASSERT_TRUE(d.eval(name).is_value()) << name;
    const NodeId a_field = operand(d, "a");                        // (f - 1) * 2, read by flatten alone
    const NodeId b_product = operand(d, "b");                      // flatten(f + 1) * k
    const NodeId b_flat = graph::children(d.g.node(b_product))[0]; // flatten(f + 1)
    const NodeId b_field = graph::children(d.g.node(b_flat))[0];   // f + 1, read by flatten alone
    const auto c_items = graph::children(d.g.node(d.sym("c")));    // twice + 1, twice + 2
    EXPECT_FALSE(d.ev.memo_of(a_field));
    EXPECT_FALSE(d.ev.memo_of(b_field));
    EXPECT_TRUE(d.ev.memo_of(b_flat)); // its reader reads the port
    for (NodeId item : c_items)
        EXPECT_FALSE(d.ev.memo_of(item));
    // The document's names stay, and so does what a view shows: the scene reads it.
    for (const char* name : RELEASE_NAMES)
        EXPECT_TRUE(d.ev.memo_of(d.sym(name))) << name;
    const NodeId text = graph::children(d.g.node(d.sym("main")))[0];
    const NodeId shown = graph::children(d.g.node(text))[0];
    EXPECT_TRUE(d.ev.memo_of(shown));
    // The fields that a `flatten` reads alone are written flat in its own pass and never
    // built: of what was built, only c's items go.
    EXPECT_EQ(d.ev.outputs().stats.released, c_items.size());

    // Small values stay: below the size a release is worth, nothing goes.
    Doc small(RELEASE_CHAIN);
    releasing(small);
    small.ev.settings().release->from_bytes = RELEASE_FROM_BYTES;
    for (const char* name : RELEASE_NAMES)
        ASSERT_TRUE(small.eval(name).is_value()) << name;
    EXPECT_EQ(small.ev.outputs().stats.released, 0u);
}

TEST(Release, ReaderCountsFollowAGrowingGraph) {
    Doc d("a = [1, 2]\nb = a\nc = [a, a]\n");
    ReaderCounts counts;
    counts.cover(d.g);
    const NodeId a = d.sym("a");
    EXPECT_EQ(counts.of(a), 2u); // twice by c (b is a itself)
    EXPECT_EQ(counts.of(d.sym("c")), 0u);
    // A reload appends readers: they are counted on top, nodes counted before are not again.
    d.load("a = [1, 2]\nb = a\nc = [a, a]\nd = [a, c]\n");
    const std::size_t before = counts.counted;
    counts.cover(d.g);
    EXPECT_GT(counts.counted, before);
    EXPECT_EQ(counts.of(a), 3u);
    EXPECT_EQ(counts.of(d.sym("c")), 1u);
    // Another graph is counted afresh.
    Doc other("x = [1]\ny = [x, x, x]\n");
    counts.cover(other.g);
    EXPECT_EQ(counts.lineage, other.g.lineage());
    EXPECT_EQ(counts.of(other.sym("x")), 3u);
}

TEST(Release, AWalkReleasesAndSendsOnlyWhatItKept) {
    // Fields large enough to be released under the walk's own threshold.
    std::string text = RELEASE_CHAIN;
    text.replace(text.find("m = 30"), 6, "m = 400");
    Doc d(text);
    std::vector<NodeId> roots;
    for (const char* name : RELEASE_NAMES)
        roots.push_back(d.sym(name));
    auto [tx, rx] = channel<WalkNews>();
    WalkCarry carry;
    ASSERT_TRUE(run_walk_job(WalkJob::of(d.ev, d.g.snapshot(), roots), tx, {}, &carry));
    std::set<NodeId> sent;
    std::size_t results = 0;
    while (std::optional<WalkNews> n = rx.try_recv()) {
        auto take = [&](const WalkNews::Root& r) {
            EXPECT_TRUE(r.result.is_value());
            ++results;
            for (const WalkMemo& m : r.memos)
                sent.insert(m.node);
        };
        if (const WalkNews::Root* r = n->if_root())
            take(*r);
        else if (WalkNews::Batch* b = n->if_batch())
            for (const WalkNews::Root& r : b->roots)
                take(r);
    }
    EXPECT_EQ(results, roots.size());
    for (NodeId root : roots)
        EXPECT_TRUE(sent.contains(root));
    EXPECT_FALSE(sent.contains(operand(d, "a")));
    // The counts go on to the next job.
    ASSERT_TRUE(carry.readers);
    EXPECT_EQ(carry.readers->counted, d.g.size());
}

// `flatten` of a comprehension that nothing else reads builds it flat where an evaluator
// that releases would drop it: the same value as building it and then flattening it, the
// comprehension never memoised; a comprehension read twice, or that is a document's name,
// is built and memoised as any other, and a failing one still names itself as the origin.
TEST(Release, AComprehensionReadOnlyByFlattenIsBuiltFlat) {
    constexpr const char* FLAT = R"(m = 20
at = flatten(for (i, j) in [m + 1, m + 1] { vec(j, i) })
corner = flatten(for (i, j) in [m, m] { i * (m + 1) + j })
located = flatten(for i in 3..90 { i * 0.5 })
shared = for i in 0..50 { i * 2 }
again = flatten(shared)
both = [flatten(for i in 0..40 { i + 0.25 }), for i in 0..40 { i + 0.25 } * 2]
labelled = flatten(for k in 0..3 { text("a") })
failing = flatten(for i in 0..5 { [1, 2][i] })
)";
    const char* const names[] = {"at", "corner", "located", "again", "both", "labelled", "failing"};
    Doc plain(FLAT), lean(FLAT);
    releasing(lean);
    for (const char* name : names) {
        const auto got = lean.eval(name), want = plain.eval(name);
        EXPECT_EQ(text_of(got), text_of(want)) << name;
        if (got.is_error() && want.is_error()) {
            EXPECT_EQ(got.error().origin, want.error().origin) << name;
        }
    }
    EXPECT_EQ(plain.ev.outputs().stats.built_flat, 0u);
    // at, corner, located and the views' List; `failing` goes node by node.
    EXPECT_EQ(lean.ev.outputs().stats.built_flat, 4u);
    for (const char* name : {"at", "corner", "located"})
        EXPECT_FALSE(lean.ev.memo_of(operand(lean, name))) << name;
    EXPECT_TRUE(lean.ev.memo_of(lean.sym("shared")));
    EXPECT_TRUE(plain.ev.memo_of(operand(plain, "at")));
}

// An agent's writes are nodes its owner asks for by id, read by no node of the graph: a walk
// told of them keeps one it computes below a root, so that the agent's capped step finds it
// memoised rather than computing the field again under the step ceiling.
TEST(Release, AWalkKeepsTheNodesItsOwnerAsksForById) {
    Doc d("port buf = 0\nm = 400\ntotal = sum(flatten(for (i, j) in [m, m] { i * 0.5 + j } * 2))\n"
          "every 1 { buf <- for (i, j) in [m, m] { i * 0.5 + j } * 2 }\n");
    ASSERT_TRUE(d.e.diags.empty());
    ASSERT_EQ(d.e.agents.size(), 1u);
    const NodeId written = d.e.agents[0].writes[0].second;
    auto [tx, rx] = channel<WalkNews>();
    WalkJob job = WalkJob::of(d.ev, d.g.snapshot(), {d.sym("total")});
    job.kept = std::make_shared<const std::vector<NodeId>>(std::vector<NodeId>{written});
    ASSERT_TRUE(run_walk_job(std::move(job), tx, {}));
    while (std::optional<WalkNews> n = rx.try_recv()) {
        if (const WalkNews::Root* r = n->if_root())
            d.ev.merge_walk(r->memos, false);
        else if (WalkNews::Batch* b = n->if_batch())
            for (const WalkNews::Root& r : b->roots)
                d.ev.merge_walk(r.memos, false);
    }
    ASSERT_TRUE(d.ev.current(d.sym("total")));
    EXPECT_TRUE(d.ev.current(written));
    // Far below what computing the field node by node takes.
    EvaluatorProbe::limits(d.ev).ceiling = 1000;
    auto stepped = step_agent(d.g, d.ev, d.e.agents[0]);
    ASSERT_TRUE(stepped) << stepped.error();
    EXPECT_EQ(*stepped, Stepped::Fired);
}

} // namespace
} // namespace glimmer::eval
