#include "elab/graph.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace glimmer {
namespace {

using graph::children;
using graph::list_items;
using graph::payload_items;
using Ids = std::vector<NodeId>;

TEST(Graph, InterningFindsEqualNodesByWholeValue) {
    Graph g;
    NodeId one = g.intern(Op::Int{1});
    NodeId x = g.intern(Op::Port{"x"});
    EXPECT_EQ(g.intern(Op::Int{1}), one);
    EXPECT_EQ(g.size(), 2u);

    // Reals by bit pattern: signed zeros differ, one NaN pattern is one node.
    NodeId pz = g.intern(Op::Real{0.0});
    NodeId nz = g.intern(Op::Real{-0.0});
    EXPECT_NE(pz, nz);
    double nan = std::numeric_limits<double>::quiet_NaN();
    NodeId n1 = g.intern(Op::Real{nan});
    EXPECT_EQ(g.intern(Op::Real{nan}), n1);
    EXPECT_NE(g.intern(Op::Real{-nan}), n1);
    EXPECT_NE(g.intern(Op::Int{0}), pz); // the kind takes part

    // Argument order takes part.
    NodeId fx1 = g.intern(Op::Call{"f", {x, one}});
    EXPECT_EQ(g.intern(Op::Call{"f", {x, one}}), fx1);
    EXPECT_NE(g.intern(Op::Call{"f", {one, x}}), fx1);
    EXPECT_NE(g.intern(Op::Call{"g", {x, one}}), fx1);

    // Optional fields by presence, then value; texts by content.
    NodeId r1 = g.intern(Op::Subscript{x, {SelOp{SelOp::Range{std::nullopt, one, false}}}});
    EXPECT_NE(g.intern(Op::Subscript{x, {SelOp{SelOp::Range{one, std::nullopt, false}}}}), r1);
    EXPECT_NE(g.intern(Op::Subscript{x, {SelOp{SelOp::Range{std::nullopt, one, true}}}}), r1);
    EXPECT_NE(g.intern(Op::Subscript{x, {SelOp{SelOp::Index{one}}}}), r1);
    NodeId m = g.intern(Op::Map{{"a", "b"}, {one, x}});
    EXPECT_EQ(g.intern(Op::Map{{"a", "b"}, {one, x}}), m);
    EXPECT_NE(g.intern(Op::Map{{"a", "c"}, {one, x}}), m);
    NodeId v = g.intern(Op::View{"text", {x}, {{"k", one}}, {}});
    EXPECT_NE(g.intern(Op::View{"text", {x}, {{"j", one}}, {}}), v);
    EXPECT_NE(g.intern(Op::View{"text", {x}, {}, {one}}), v);
    EXPECT_EQ(g.intern(Op::None{}), g.intern(Op::None{}));
    EXPECT_NE(g.intern(Op::None{}), g.intern(Op::Absent{}));

    // Ids count up from 0 and every entry maps back to itself.
    for (NodeId id = 0; id < g.size(); ++id)
        EXPECT_EQ(g.intern(g.node(id)), id);
}

TEST(Graph, ManyNodesKeepTheirIds) {
    // Enough nodes to grow the intern table several times.
    Graph g;
    std::vector<NodeId> ids;
    for (int i = 0; i < 5000; ++i)
        ids.push_back(g.intern(Op::Bin{BinOp::Add, g.intern(Op::Int{i}), g.intern(Op::Real{double(i)})}));
    EXPECT_EQ(g.size(), 15000u);
    for (int i = 0; i < 5000; ++i)
        EXPECT_EQ(g.intern(Op::Bin{BinOp::Add, g.intern(Op::Int{i}), g.intern(Op::Real{double(i)})}), ids[i]);
    EXPECT_EQ(g.size(), 15000u);
}

TEST(Graph, AnInternTableLetGoIsBuiltAgainByTheNextIntern) {
    Graph g;
    std::vector<NodeId> ids;
    for (int i = 0; i < 3000; ++i)
        ids.push_back(g.intern(Op::Bin{BinOp::Mul, g.intern(Op::Real{i + 0.5}), g.intern(Op::Int{2})}));
    const NodeId deep = g.intern(Op::SlotRead{SlotKind::acc(), 7});
    const std::size_t size = g.size();
    (void)g.take_intern_table();
    EXPECT_FALSE(g.holds_intern_table());
    // Nodes and depths read as before; equal nodes, asked for in any order, keep their ids.
    EXPECT_EQ(g.open_depth(deep), 7u);
    EXPECT_EQ(g.intern(Op::Real{1000.5}), g.node(ids[1000]).as<Op::Bin>()->lhs);
    EXPECT_TRUE(g.holds_intern_table());
    for (int i = 2999; i >= 0; i -= 7)
        EXPECT_EQ(g.intern(Op::Bin{BinOp::Mul, g.intern(Op::Real{i + 0.5}), g.intern(Op::Int{2})}), ids[i]);
    EXPECT_EQ(g.size(), size);
    // A snapshot's copy, which holds no table either, interns the same way.
    Graph copy(*g.snapshot());
    EXPECT_EQ(copy.intern(Op::Real{17.5}), g.node(ids[17]).as<Op::Bin>()->lhs);
    EXPECT_EQ(copy.intern(Op::Real{-1.0}), NodeId(size));
}

// A copy of a snapshot given the table taken from the graph interns as one that builds its
// own: the same ids for the nodes it holds, new ones after them. A table is taken only by a
// graph whose nodes it indexes.
TEST(Graph, AnInternTableTakenOutServesACopyOfTheSameNodes) {
    Graph g;
    std::vector<NodeId> ids;
    for (int i = 0; i < 3000; ++i)
        ids.push_back(g.intern(Op::Bin{BinOp::Sub, g.intern(Op::Real{i + 0.25}), g.intern(Op::Int{i % 7})}));
    const std::size_t size = g.size();
    const std::shared_ptr<const Graph> snap = g.snapshot();
    Graph::InternTable table = g.take_intern_table();
    EXPECT_FALSE(g.holds_intern_table());

    Graph given(*snap), built(*snap);
    ASSERT_TRUE(given.adopt_intern_table(std::move(table)));
    EXPECT_TRUE(given.holds_intern_table());
    EXPECT_FALSE(built.holds_intern_table());
    for (int i = 2999; i >= 0; i -= 3) {
        const Op op = Op::Bin{BinOp::Sub, given.intern(Op::Real{i + 0.25}), given.intern(Op::Int{i % 7})};
        EXPECT_EQ(given.intern(op), ids[i]);
        EXPECT_EQ(built.intern(op), ids[i]);
    }
    for (int i = 0; i < 500; ++i) {
        const NodeId a = given.intern(Op::Int{i}), b = given.intern(Op::Real{i + 0.25});
        EXPECT_EQ(built.intern(Op::Int{i}), a);
        EXPECT_EQ(built.intern(Op::Real{i + 0.25}), b);
        EXPECT_EQ(given.intern(Op::Bin{BinOp::Add, a, b}), built.intern(Op::Bin{BinOp::Add, a, b}));
    }
    EXPECT_EQ(given.size(), built.size());
    EXPECT_GT(given.size(), size);

    // Not a table of these nodes: another lineage, or a graph of this one that has grown
    // (the table misses its newer nodes).
    Graph other;
    other.intern(Op::Int{1});
    EXPECT_FALSE(other.adopt_intern_table(given.take_intern_table()));
    Graph grown(*snap);
    grown.intern(Op::Int{-1});
    Graph before(*snap);
    EXPECT_EQ(before.intern(Op::Real{0.25}), g.node(ids[0]).as<Op::Bin>()->lhs); // builds its table
    Graph::InternTable stale = before.take_intern_table();
    EXPECT_EQ(stale.size, size);
    EXPECT_FALSE(grown.adopt_intern_table(std::move(stale)));
    EXPECT_EQ(grown.intern(Op::Real{5.25}), g.node(ids[5]).as<Op::Bin>()->lhs);
}

TEST(Graph, OpenDepths) {
    Graph g;
    NodeId c = g.intern(Op::Real{1.0});
    NodeId p = g.intern(Op::Port{"p"});
    NodeId acc1 = g.intern(Op::SlotRead{SlotKind::acc(), 1});
    NodeId acc0 = g.intern(Op::SlotRead{SlotKind::acc(), 0});
    NodeId lim = g.intern(Op::Int{100});
    EXPECT_EQ(g.open_depth(acc1), 1u);

    // A read of the fold's own depth is closed by the fold; a shallower read stays open.
    NodeId step1 = g.intern(Op::Bin{BinOp::Add, acc1, c});
    EXPECT_EQ(g.open_depth(step1), 1u);
    NodeId fold1 = g.intern(Op::Fold{FoldKind::Fold, 1, c, std::nullopt, std::nullopt, step1, lim});
    EXPECT_EQ(g.open_depth(fold1), std::nullopt);
    NodeId step0 = g.intern(Op::Bin{BinOp::Add, acc1, acc0});
    EXPECT_EQ(g.open_depth(step0), 0u);
    NodeId fold0 = g.intern(Op::Fold{FoldKind::Fold, 1, c, std::nullopt, std::nullopt, step0, lim});
    EXPECT_EQ(g.open_depth(fold0), 0u);
    // The driver and the guard count as well.
    NodeId guarded = g.intern(Op::Fold{FoldKind::Reduce, 1, c, p, acc0, step1, lim});
    EXPECT_EQ(g.open_depth(guarded), 0u);

    // A comprehension of depth 0 reading only its own coordinates is closed.
    NodeId coord = g.intern(Op::SlotRead{SlotKind::coord(0), 0});
    NodeId body = g.intern(Op::Call{"sin", {coord}});
    NodeId range = g.intern(Op::Range{g.intern(Op::Int{0}), g.intern(Op::Int{4}), false});
    NodeId comp = g.intern(Op::For{0, range, body, {BinderShape::coords(1)}});
    EXPECT_EQ(g.open_depth(body), 0u);
    EXPECT_EQ(g.open_depth(comp), std::nullopt);
    // One nested at depth 1 reading the outer coordinate stays open at 0.
    NodeId inner = g.intern(Op::For{1, range, coord, {BinderShape::whole()}});
    EXPECT_EQ(g.open_depth(inner), 0u);

    // Body-local state: depth 0 with a constant init is closed; any deeper is open at 0.
    EXPECT_EQ(g.open_depth(g.intern(Op::State{0, 0, c})), std::nullopt);
    EXPECT_EQ(g.open_depth(g.intern(Op::State{1, 2, c})), 0u);
    EXPECT_EQ(g.open_depth(g.intern(Op::State{2, 0, acc1})), 1u);

    // Constants, ports and calls never open.
    NodeId call = g.intern(Op::Call{"f", {c, p, g.intern(Op::List{{c, p}})}});
    EXPECT_EQ(g.open_depth(call), std::nullopt);
    // The shallowest read wins across children of any kind.
    NodeId sub = g.intern(Op::Subscript{p, {SelOp{SelOp::Range{std::nullopt, acc0, false}}}});
    EXPECT_EQ(g.open_depth(sub), 0u);
    NodeId view = g.intern(Op::View{"text", {c}, {{"k", acc1}}, {}});
    EXPECT_EQ(g.open_depth(view), 1u);
}

TEST(Graph, ChildrenInFieldOrder) {
    Graph g;
    NodeId a = g.intern(Op::Int{1}), b = g.intern(Op::Int{2}), c = g.intern(Op::Int{3}),
           d = g.intern(Op::Int{4}), e = g.intern(Op::Int{5});
    EXPECT_EQ(
        children(Op::Subscript{a, {SelOp{SelOp::Index{b}}, SelOp{SelOp::Range{std::nullopt, c, false}}}}),
        (Ids{a, b, c}));
    EXPECT_EQ(children(Op::View{"v", {a}, {{"x", b}, {"y", c}}, {d}}), (Ids{a, b, c, d}));
    EXPECT_EQ(children(Op::Fold{FoldKind::Fold, 0, a, b, c, d, e}), (Ids{a, d, e, b, c}));
    EXPECT_EQ(children(Op::Fold{FoldKind::Fold, 0, a, std::nullopt, c, d, e}), (Ids{a, d, e, c}));
    EXPECT_EQ(children(Op::If{a, b, c}), (Ids{a, b, c}));
    EXPECT_EQ(children(Op::Map{{"k", "l"}, {b, a}}), (Ids{b, a}));
    EXPECT_EQ(children(Op::For{0, a, b, {}}), (Ids{a, b}));
    EXPECT_EQ(children(Op::State{0, 0, e}), (Ids{e}));
    EXPECT_TRUE(children(Op::SlotRead{SlotKind::item(2), 1}).empty());
    EXPECT_TRUE(children(Op::Port{"p"}).empty());
}

TEST(Graph, ListAndPayloadItems) {
    Graph g;
    NodeId a = g.intern(Op::Str{"a"}), b = g.intern(Op::Str{"b"}), c = g.intern(Op::Str{"c"}),
           d = g.intern(Op::Str{"d"});
    EXPECT_EQ(list_items(g, a), (Ids{a}));
    EXPECT_EQ(list_items(g, g.intern(Op::List{})), (Ids{}));
    NodeId bc = g.intern(Op::List{{b, c}});
    NodeId outer = g.intern(Op::List{{a, bc, d}});
    EXPECT_EQ(list_items(g, outer), (Ids{a, bc, d}));
    EXPECT_EQ(payload_items(g, outer), (Ids{a, b, c, d}));
    NodeId la = g.intern(Op::List{{a}});
    NodeId lla = g.intern(Op::List{{la}});
    EXPECT_EQ(payload_items(g, g.intern(Op::List{{lla}})), (Ids{la}));
    EXPECT_EQ(payload_items(g, a), (Ids{a}));
}

TEST(Graph, SnapshotIsUnchangedByLaterInterning) {
    Graph g;
    NodeId one = g.intern(Op::Int{1});
    std::shared_ptr<const Graph> snap = g.snapshot();
    NodeId two = g.intern(Op::Int{2});
    EXPECT_EQ(snap->size(), 1u);
    EXPECT_EQ(g.size(), 2u);
    EXPECT_EQ(snap->node(one), Op(Op::Int{1}));
    // The live graph still interns onto its old ids after the copy.
    EXPECT_EQ(g.intern(Op::Int{1}), one);
    EXPECT_EQ(g.intern(Op::Int{2}), two);
}

TEST(Graph, SnapshotsShareTheNodesTheyHoldInCommon) {
    // Three chunks and a little: a snapshot shares every chunk rather than copying it, and
    // what is interned after it goes into the live graph's own copy of the last chunk alone.
    Graph g;
    const std::size_t n = 3 * Graph::CHUNK + 5;
    for (std::size_t i = 0; i < n; ++i)
        g.intern(Op::Int{std::int64_t(i)});
    std::shared_ptr<const Graph> snap = g.snapshot();
    EXPECT_EQ(g.shared_chunks(*snap), 4u);
    NodeId more = g.intern(Op::Int{-1});
    EXPECT_EQ(g.shared_chunks(*snap), 3u);
    EXPECT_EQ(snap->size(), n);
    EXPECT_EQ(g.size(), n + 1);
    for (std::size_t i = 0; i < n; i += 997)
        EXPECT_EQ(snap->node(NodeId(i)), g.node(NodeId(i)));
    EXPECT_EQ(snap->node(NodeId(n - 1)), Op(Op::Int{std::int64_t(n - 1)}));
    EXPECT_EQ(g.node(more), Op(Op::Int{-1}));
    // A second snapshot shares the copy, and the first still reads what it held.
    std::shared_ptr<const Graph> again = g.snapshot();
    EXPECT_EQ(again->shared_chunks(g), 4u);
    EXPECT_EQ(again->shared_chunks(*snap), 3u);
    // The live graph still interns onto its old ids, and so does a copy of a snapshot.
    EXPECT_EQ(g.intern(Op::Int{7}), NodeId(7));
    EXPECT_EQ(g.intern(Op::Int{std::int64_t(n - 1)}), NodeId(n - 1));
    Graph copy = *snap;
    EXPECT_EQ(copy.intern(Op::Int{7}), NodeId(7));
    EXPECT_EQ(copy.intern(Op::Int{-2}), NodeId(n));
    EXPECT_EQ(snap->size(), n);
    EXPECT_EQ(g.node(NodeId(n)), Op(Op::Int{-1}));
}

ProductDef def(std::string name, std::vector<std::pair<std::string, Elem>> fields) {
    return ProductDef{name, name, std::move(fields)};
}

TEST(Graph, FibersKeepTheirFirstLayout) {
    Graph g;
    auto first = g.declare_fiber(def("P", {{"x", Elem::real()}, {"y", Elem::vec_of(Elem::real(), 2)}}));
    ASSERT_TRUE(first.ok());
    // The same fields again, whatever the constructor: the one shared definition.
    auto again = g.declare_fiber(
        ProductDef{"P", "other", {{"x", Elem::real()}, {"y", Elem::vec_of(Elem::real(), 2)}}});
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(first->get(), again->get());
    auto reordered = g.declare_fiber(def("P", {{"y", Elem::vec_of(Elem::real(), 2)}, {"x", Elem::real()}}));
    ASSERT_FALSE(reordered.ok());
    EXPECT_EQ(
        reordered.error(),
        "`P` is declared twice with different components — one declaration per fiber name (R:product-fiber)");
    EXPECT_EQ(g.fiber("P").get(), first->get());
    EXPECT_EQ(g.fiber("P")->fields[0].first, "x");
    EXPECT_EQ(g.fiber("Q"), nullptr);
    // Walk jobs share the definitions.
    EXPECT_EQ(g.snapshot()->fiber("P").get(), first->get());
}

TEST(Graph, FibersResolveOnlyForTheLoadThatDeclaresThem) {
    Graph g;
    g.begin_load();
    ASSERT_TRUE(g.declare_fiber(def("A", {{"a", Elem::real()}})).ok());
    ASSERT_TRUE(g.declare_fiber(def("B", {{"b", Elem::integer()}})).ok());
    auto a = g.fiber("A");

    // The next load: nothing resolves until it is declared again, so a fiber that reads
    // B before B's declaration sees the same "not yet" on every load.
    g.begin_load();
    EXPECT_EQ(g.fiber("B"), nullptr);
    ASSERT_TRUE(g.declare_fiber(def("A", {{"a", Elem::real()}})).ok());
    EXPECT_EQ(g.fiber("A").get(), a.get());
    // B was deleted from the text: it no longer resolves, and the snapshot agrees.
    EXPECT_EQ(g.fiber("B"), nullptr);
    EXPECT_EQ(g.snapshot()->fiber("B"), nullptr);

    // A load that declares A with other fields replaces it, and says so; a second
    // declaration in that load with the first fields is refused.
    g.begin_load();
    EXPECT_EQ(g.fiber_replacements(), 0u);
    ASSERT_TRUE(g.declare_fiber(def("A", {{"z", Elem::real()}})).ok());
    EXPECT_EQ(g.fiber("A")->fields[0].first, "z");
    EXPECT_EQ(g.fiber_replacements(), 1u);
    EXPECT_FALSE(g.declare_fiber(def("A", {{"a", Elem::real()}})).ok());
    EXPECT_EQ(g.fiber("A")->fields[0].first, "z");
    EXPECT_EQ(g.fiber_replacements(), 1u);

    // A graph that never begins a load resolves what it has declared.
    Graph fresh;
    ASSERT_TRUE(fresh.declare_fiber(def("C", {{"c", Elem::real()}})).ok());
    EXPECT_NE(fresh.fiber("C"), nullptr);
}

} // namespace
} // namespace glimmer
