// View construction: option checks, child slots, canvas elements, controls, the failures
// a block shows inside, and how deep views may nest.
#include <optional>

#include "eval/interp_entries.h"
#include "eval/views.h"
#include "tests/eval/eval_fixture.h"
#include "tests/eval/evaluator_probe.h"
#include "value/camera.h"

namespace glimmer::eval {
namespace {

using testing::Doc;
using testing::G;
using testing::text_of;
using Config = std::vector<std::pair<std::string, NodeId>>;

// ---- Values the tests place in ports ---------------------------------------------------------

Column column(Elem elem, std::vector<std::uint64_t> shape, Components data) {
    // The shape and the flat component list have to agree: a shape of {1} over a three-component
    // vector takes three numbers. The last member of the array is left empty.
    return Column(std::make_shared<const ArrayData>(ArrayData{std::move(shape), elem, std::move(data), {}}));
}

// Wraps an element as a finished view value, so a test can put it in a port without evaluating any
// constructor for it.
Value view_of(ElemVal e) {
    return Value::view(std::make_shared<const ViewVal>(ViewVal{ViewVal::Elem{std::move(e)}}));
}

Value line() {
    // One two-site column serves as all three data columns of the line, which keeps their lengths
    // equal.
    Column ys = column(Elem::real(), {2}, {0.0, 1.0});
    return view_of(ElemVal{ElemVal::Line{std::nullopt, ys, ys, ys, false}});
}

Value marks() {
    Column at = column(Elem::real(), {1}, {0.5});
    return view_of(ElemVal{ElemVal::Marks{at, at, at, at, at}});
}

// Faces over vertices of `dim` components.
Value faces(std::uint64_t dim) {
    // A single vertex of `dim` components takes `dim` zeros, so `faces(2)` lies in the plane and
    // `faces(3)` in the world. That width is what the canvases accept or refuse.
    Column verts = column(Elem::vec_of(Elem::real(), dim), {1}, Components(dim, 0.0));
    Column color = column(Elem::integer(), {3}, {0, 0, 0});
    IndexTable idx;
    // The three indexes are all 0 because the mesh has one vertex, and 0 is the only index within
    // it.
    idx.data.assign(3, 0);
    return view_of(
        ElemVal{ElemVal::Faces{verts, IdIndexes(shared_indexes(std::move(idx))), color, MeshPer::Prim}});
}

Value cloud() {
    Column at = column(Elem::vec_of(Elem::real(), 3), {1}, {0, 0, 0});
    return view_of(ElemVal{ElemVal::Cloud{at, at, at}});
}

// A graph of host nodes whose option and element values come from ports of a fresh
// evaluator, so that each case sets exactly the values it is about.
struct Hosts : G {
    Evaluator ev;

    NodeId put(const std::string& name, Value v) {
        // The value goes straight into the port table with no commit, so the revision does not
        // move. Putting the same name again replaces the value.
        EvaluatorProbe::tables(ev).ports[name] = std::move(v);
        return port(name);
    }
    NodeId view(std::string name, std::vector<NodeId> args, Config config, std::vector<NodeId> with = {}) {
        // The node is added exactly as described, unchecked, which lets a test build an unknown
        // constructor or a malformed configuration and see evaluation refuse it.
        return add(Op::View{std::move(name), std::move(args), std::move(config), std::move(with)});
    }
    Config block_config(Config over = {}) {
        // The order of these entries matters: a test cuts the list to its first four to get a
        // block without `width` and `height`.
        Config c{{"gap", i(0)},
                 {"pad", i(0)},
                 {"color", add(Op::Absent{})},
                 {"border", add(Op::Absent{})},
                 {"width", add(Op::Absent{})},
                 {"height", add(Op::Absent{})}};
        // An override replaces the node under its key and leaves the order alone. A key that is
        // not among the defaults is dropped silently, so a misspelt option leaves the default in
        // force.
        for (auto& [k, n] : over)
            for (auto& kv : c)
                if (kv.first == k)
                    kv.second = n;
        return c;
    }
    NodeId block(std::vector<NodeId> rows, Config over = {}) {
        // The rows are wrapped in one List literal. A test that wants rows from some other kind of
        // node has to call `view` itself.
        return view("block", {list(std::move(rows))}, block_config(std::move(over)));
    }
    NodeId canvas1d(NodeId frame, std::vector<NodeId> items, Config over = {}) {
        Config c{{"thickness", r(32.0)}, {"along", s("x")}};
        // As in `block_config`, overrides apply only to the keys listed here.
        for (auto& [k, n] : over)
            for (auto& kv : c)
                if (kv.first == k)
                    kv.second = n;
        return view("canvas1d", {frame, list(std::move(items))}, c);
    }
    NodeId canvas2d(NodeId x, NodeId y, std::vector<NodeId> items, std::optional<NodeId> aspect = {}) {
        // Without an `aspect` argument the option is the literal \"free\", so the option is
        // present in the configuration either way.
        return view("canvas2d", {x, y, list(std::move(items))}, {{"aspect", aspect ? *aspect : s("free")}});
    }
    NodeId canvas3d(std::vector<NodeId> items, std::optional<NodeId> camera = {}) {
        // An omitted camera becomes an Absent node under the `camera` key; the entry itself is not
        // left out.
        return view("canvas3d", {list(std::move(items))}, {{"camera", camera ? *camera : add(Op::Absent{})}});
    }
    NodeId text(NodeId value) { return view("text", {value}, {}); }
    NodeId frame01() { return list({i(0), i(1)}); }

    // The result's message, or "ok" for a view value.
    std::string outcome(NodeId node) {
        // Evaluation goes through the evaluator, so a closed node leaves a memo behind that
        // `view_at` can read afterwards.
        EvalResult r = ev.eval(g, node);
        if (r.is_error())
            return r.error().message;
        if (r.is_value() && r.value().if_view())
            return "ok";
        // A result that is neither an error nor a view is spelled out, so a failed comparison
        // shows what came back.
        return text_of(r);
    }
    const ViewVal& view_at(NodeId node) {
        // This looks up the current memo and evaluates nothing, so `outcome` or `eval` has to run
        // on the node first. An open node has no memo and cannot be read this way.
        const EvalResult* r = ev.current(node);
        EXPECT_TRUE(r && r->is_value() && r->value().if_view()) << (r ? text_of(*r) : "no memo");
        static const ViewVal none;
        return r && r->is_value() && r->value().if_view() ? *r->value().if_view() : none;
    }
};

// ---- Option checks -----------------------------------------------------------------------------

TEST(Views, OptionChecks) {
    Hosts t;
    const NodeId word = t.put("word", Value::str("tall"));
    const NodeId three = t.put("three", Value::integer(3));
    const NodeId pair = t.put("pair", Value::list({Value::integer(1), Value::integer(2)}));
    const NodeId half = t.put("half", Value::real(0.5));
    const NodeId hex = t.put("hex", Value::str("#102030"));
    // An empty List is the colour case that is neither text nor a number; its refusal reports
    // `n=0`.
    const NodeId nohex = t.put("nohex", Value::list({}));
    const NodeId cam = t.put("cam", Camera{}.to_value());
    const NodeId x = t.put("x", Value::str("x"));
    const NodeId equal = t.put("equal", Value::str("equal"));
    const NodeId frame = t.put("frame", Value::frame(0, 1, Scale::Log));
    // Two sites are enough for a frame, even in descending order; the three-site series is the one
    // refused.
    const NodeId series2 = t.put("series2", Value::series({2.0, 1.0}));
    const NodeId series3 = t.put("series3", Value::series({1.0, 2.0, 3.0}));
    const NodeId cell = t.text(t.i(1));
    // `want` is either the word `ok` or the complete message, so a change of wording in an option
    // check shows up here.
    struct Case {
        const char* name;
        NodeId node;
        std::string want;
    };
    // The nodes share one graph and one evaluator. Where a case sets two bad options, the expected
    // message shows which check runs first.
    const Case cases[] = {
        {"gap Real", t.block({cell}, {{"gap", half}}), "ok"},
        {"gap Str", t.block({cell}, {{"gap", word}}), "`block`: `gap` must conform to Scalar, got Str"},
        {"pad List", t.block({cell}, {{"pad", pair}}),
         "`block`: `pad` must conform to Scalar, got List (n=2)"},
        {"color hex", t.block({cell}, {{"color", hex}, {"border", hex}}), "ok"},
        {"color Int", t.block({cell}, {{"color", three}}), "`block`: `color` must conform to Color, got Int"},
        {"color no colour", t.block({cell}, {{"color", nohex}}),
         "`block`: `color` must conform to Color, got List (n=0)"},
        {"border Str not hex", t.block({cell}, {{"border", word}}),
         "`block`: `border` must conform to Color, got the text \"tall\", which is no color — colors are written "
         "\"#rrggbb\" (or \"#rgb\"), with no alpha, and names such as \"red\" are not colors"},
        {"width Real", t.block({cell}, {{"width", half}, {"height", three}}), "ok"},
        {"width Str", t.block({cell}, {{"width", word}}), "`block`: `width` must conform to Scalar, got Str"},
        {"height List", t.block({cell}, {{"height", pair}}),
         "`block`: `height` must conform to Scalar, got List (n=2)"},
        // The first failing option is the one reported.
        {"gap before pad", t.block({cell}, {{"gap", word}, {"pad", word}}),
         "`block`: `gap` must conform to Scalar, got Str"},
        {"thickness Int", t.canvas1d(t.frame01(), {}, {{"thickness", three}, {"along", t.s("y")}}), "ok"},
        {"thickness Str", t.canvas1d(t.frame01(), {}, {{"thickness", word}}),
         "`canvas1d`: `thickness` must conform to Scalar, got Str"},
        {"along x", t.canvas1d(t.frame01(), {}, {{"along", x}}), "ok"},
        {"along Str", t.canvas1d(t.frame01(), {}, {{"along", word}}),
         "`canvas1d`: `along` must conform to \"x\" \"y\", got Str"},
        {"along Int", t.canvas1d(t.frame01(), {}, {{"along", three}}),
         "`canvas1d`: `along` must conform to \"x\" \"y\", got Int"},
        {"frame Frame", t.canvas1d(frame, {}), "ok"},
        {"frame series", t.canvas1d(series2, {}), "ok"},
        {"frame three sites", t.canvas1d(series3, {}),
         "`canvas1d`: `frame` must conform to Frame, got Array<Real, 1> (3)"},
        {"frame Str", t.canvas1d(word, {}), "`canvas1d`: `frame` must conform to Frame, got Str"},
        // The options come before the frame.
        {"along before frame", t.canvas1d(word, {}, {{"along", word}}),
         "`canvas1d`: `along` must conform to \"x\" \"y\", got Str"},
        {"x Int", t.canvas2d(three, t.frame01(), {}), "`canvas2d`: `x` must conform to Frame, got Int"},
        {"y Str", t.canvas2d(t.frame01(), word, {}), "`canvas2d`: `y` must conform to Frame, got Str"},
        {"x before y", t.canvas2d(three, word, {}), "`canvas2d`: `x` must conform to Frame, got Int"},
        {"aspect equal", t.canvas2d(t.frame01(), t.frame01(), {}, equal), "ok"},
        {"aspect Str", t.canvas2d(t.frame01(), t.frame01(), {}, word),
         "`canvas2d`: `aspect` must conform to \"free\" \"equal\", got Str"},
        {"frames before aspect", t.canvas2d(word, t.frame01(), {}, word),
         "`canvas2d`: `x` must conform to Frame, got Str"},
        {"camera absent", t.canvas3d({}), "ok"},
        {"camera", t.canvas3d({}, cam), "ok"},
        {"camera Int", t.canvas3d({}, three), "`canvas3d`: `camera` must conform to Camera, got Int"},
        {"unknown", t.view("panel", {}, {}), "unknown view constructor `panel`"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(t.outcome(c.node), c.want) << c.name;
}

TEST(Views, HostsHoldTheirOptionNodes) {
    Hosts t;
    const NodeId gap = t.put("gap", Value::integer(4));
    const NodeId b = t.block({t.text(t.i(1))}, {{"gap", gap}});
    ASSERT_EQ(t.outcome(b), "ok");
    const auto& block = std::get<ViewVal::Block>(t.view_at(b).v);
    // The block keeps the option's node and not the 4 it evaluated to.
    EXPECT_EQ(block.gap, gap);
    // An Absent `width` is still a node and is held as one. The comparison relies on the graph
    // giving equal operations the same id, since `add` is called afresh here.
    EXPECT_EQ(block.width, std::optional<NodeId>(t.add(Op::Absent{})));
    // The view's read set covers what its options read.
    EXPECT_TRUE(t.ev.reads_of(b)->contains("gap"));
    // A configuration without width and height holds none for them.
    Config c = t.block_config();
    // The first four entries are `gap`, `pad`, `color` and `border`, so the cut removes `width`
    // and `height` altogether.
    c.resize(4);
    const NodeId bare = t.view("block", {t.list({})}, c);
    ASSERT_EQ(t.outcome(bare), "ok");
    EXPECT_EQ(std::get<ViewVal::Block>(t.view_at(bare).v).width, std::nullopt);

    const NodeId c2 = t.canvas2d(t.frame01(), t.list({t.i(0), t.i(2)}), {});
    ASSERT_EQ(t.outcome(c2), "ok");
    const auto& plane = std::get<ViewVal::Canvas2D>(t.view_at(c2).v);
    // Calling `frame01` again has to yield the id used when the canvas was built, so this too
    // rests on equal nodes sharing an id.
    EXPECT_EQ(plane.x, t.frame01());
    EXPECT_EQ(plane.aspect, t.s("free"));
}

// ---- Block rows and child slots -------------------------------------------------------------------

TEST(Views, BlockRowsCellsAndFailedCells) {
    Hosts t;
    const NodeId one = t.text(t.i(1));
    // No value is ever stored for this port, so evaluating it fails. The block around it must
    // still succeed.
    const NodeId bad = t.port("unseeded");
    const NodeId none = t.add(Op::None{});
    // rows: [one, bad], one alone, [none, none] (left out), none (left out)
    const NodeId b = t.block({t.list({one, bad}), one, t.list({none, none}), none});
    ASSERT_EQ(t.outcome(b), "ok");
    const auto& rows = std::get<ViewVal::Block>(t.view_at(b).v).rows;
    // Four rows go in and two remain: the pair of `none` cells and the lone `none` leave no empty
    // row behind.
    ASSERT_EQ(rows.size(), 2u);
    ASSERT_EQ(rows[0].size(), 2u);
    EXPECT_EQ(rows[0][0], Child{Child::Node{one}});
    // A failing cell of a memoised node is a node child: its failure stays in the memo.
    EXPECT_EQ(rows[0][1], Child{Child::Node{bad}});
    EXPECT_EQ(rows[1], std::vector<Child>{Child{Child::Node{one}}});

    // Rows that are not a List literal are one row of one cell holding the whole value.
    const NodeId held = t.put("rows", Value::list({Value::integer(1), Value::integer(2)}));
    // The `block` helper would wrap `held` in a List literal, so the view is built directly to
    // make the port itself the rows argument.
    const NodeId whole = t.view("block", {held}, t.block_config());
    ASSERT_EQ(t.outcome(whole), "ok");
    const auto& one_row = std::get<ViewVal::Block>(t.view_at(whole).v).rows;
    ASSERT_EQ(one_row.size(), 1u);
    EXPECT_EQ(one_row[0], std::vector<Child>{Child{Child::Node{held}}});
}

TEST(Views, ChildSlotsOfOpenNodesAndComprehensions) {
    Hosts t;
    // Both slots read from the frame at level 0, so they have a value only while such a frame is
    // in place. That makes them open nodes.
    const NodeId acc = t.slot(SlotKind::acc(), 0);
    const NodeId elem = t.slot(SlotKind::elem(), 0);
    const NodeId b = t.block({t.list({acc, elem})});
    // An open node has no memo: its value or its failure travels in the slot.
    EvaluatorProbe::work(t.ev).frames[0] = Frame{Frame::Fold{Value::integer(7), std::nullopt}};
    // The result is kept in `r` and read from there, because a block with open cells leaves no
    // memo for `view_at` to find.
    EvalResult r = t.ev.eval(t.g, b);
    ASSERT_TRUE(r.is_value()) << text_of(r);
    const auto& row = std::get<ViewVal::Block>(r.value().if_view()->v).rows.at(0);
    ASSERT_EQ(row.size(), 2u);
    EXPECT_EQ(row[0], (Child{Child::Val{acc, Value::integer(7)}}));
    // The failure stays in its own slot with its text, next to a cell that succeeded, and the view
    // as a whole is still a value.
    EXPECT_EQ(row[1], (Child{Child::Failed{elem, "`fold`: a driverless fold binds no element"}}));

    // A comprehension's items travel as a walk; an empty one is a walk of nothing.
    const NodeId items = t.add(Op::For{0, t.i(3), t.i(4), {BinderShape::whole()}});
    const NodeId empty = t.add(Op::For{0, t.i(0), t.i(4), {BinderShape::whole()}});
    const NodeId other = t.add(Op::For{0, t.i(1), t.i(4), {BinderShape::whole()}});
    Evaluator& ev = t.ev;
    ArrayData none_left{{0}, Elem::real(), {}, {}};
    // The memos are planted, not computed, so `child_of` can be shown each kind of result
    // directly: a List, an empty array and a filled series.
    EvaluatorProbe::tables(ev).memo.set(items,
                                        Memo{Value::list({Value::integer(4), Value::integer(4)}), 0, 0});
    EvaluatorProbe::tables(ev).memo.set(empty, Memo{Value::array(none_left), 0, 0});
    EvaluatorProbe::tables(ev).memo.set(other, Memo{Value::series({1.0}), 0, 0});
    EXPECT_EQ(Interp::child_of(ev, t.g, items, ev.memo_of(items)->result),
              (Child{Child::Walk{items, {Value::integer(4), Value::integer(4)}}}));
    EXPECT_EQ(Interp::child_of(ev, t.g, empty, ev.memo_of(empty)->result), (Child{Child::Walk{empty, {}}}));
    // A series with a site in it is a value of its own and stays a node child. Only the List and
    // the empty array become walks here.
    EXPECT_EQ(Interp::child_of(ev, t.g, other, ev.memo_of(other)->result), (Child{Child::Node{other}}));
    // A cancelled result has neither a value nor a failure to carry, so even this open slot falls
    // back to a plain node child.
    EXPECT_EQ(Interp::child_of(ev, t.g, acc, EvalResult::cancelled()), (Child{Child::Node{acc}}));
}

TEST(Views, OptionsOfOpenNodesTravelInTheView) {
    // An option read from a loop's frame has no memo to be read from once the loop has
    // moved on: each view carries the value it was built with. Other options are nodes only.
    Hosts t;
    const NodeId acc = t.slot(SlotKind::acc(), 0);
    const NodeId elem = t.slot(SlotKind::elem(), 0);
    const NodeId fill = t.s("#000000");
    // The frame supplies a colour text as the accumulator and 3 as the element, values that the
    // options reading them accept.
    EvaluatorProbe::work(t.ev).frames[0] =
        Frame{Frame::Fold{Value::str("#ff0000"), std::optional<Value>(Value::integer(3))}};
    // `pad` and `width` both read `elem`, `color` reads `acc`, and `border` is a closed literal,
    // so one block covers a shared option node, a separate one and one that needs no carrying.
    const NodeId b = t.block({t.i(1)}, {{"color", acc}, {"border", fill}, {"pad", elem}, {"width", elem}});
    EvalResult r = t.ev.eval(t.g, b);
    ASSERT_TRUE(r.is_value()) << text_of(r);
    const ViewVal& v = *r.value().if_view();
    // In the order the options are checked: gap, pad, color, border, width, height.
    const std::vector<ViewVal::Carried> carried{{elem, Value::integer(3)}, {acc, Value::str("#ff0000")}};
    EXPECT_EQ(std::get<ViewVal::Block>(v.v).carried, carried);
    // Carrying the value does not replace the option: the field still names the node, and the
    // value is looked up by that node.
    EXPECT_EQ(std::get<ViewVal::Block>(v.v).color, acc);
    // A closed option is not carried, so the lookup comes back empty and a reader has to turn to
    // the memo.
    EXPECT_FALSE(v.carried_value(fill));

    // The frame set above is still in place, so `elem` is 3 here as well. A canvas has to carry
    // open options in the same way as a block.
    const NodeId band = t.canvas1d(t.frame01(), {}, {{"thickness", elem}});
    EvalResult c = t.ev.eval(t.g, band);
    ASSERT_TRUE(c.is_value()) << text_of(c);
    EXPECT_EQ(std::get<ViewVal::Canvas1D>(c.value().if_view()->v).carried,
              (std::vector<ViewVal::Carried>{{elem, Value::integer(3)}}));
    EXPECT_EQ(*c.value().if_view()->carried_value(elem), Value::integer(3));

    // With closed options and closed rows the whole block is closed, which is why `view_at` can
    // read it from the memo this time.
    const NodeId closed = t.block({t.i(1)}, {{"color", fill}});
    ASSERT_TRUE(t.ev.eval(t.g, closed).is_value());
    EXPECT_TRUE(std::get<ViewVal::Block>(t.view_at(closed).v).carried.empty());
}

TEST(Views, TextTakesItsValuesFailure) {
    Hosts t;
    // A block holds a failing cell and succeeds, but a text view has a single value and fails with
    // it, passing the message on unchanged.
    EXPECT_EQ(t.outcome(t.text(t.port("gone"))), "port `gone` has no value (unseeded)");
    const NodeId shown = t.text(t.i(5));
    ASSERT_EQ(t.outcome(shown), "ok");
    EXPECT_EQ(std::get<ViewVal::Text>(t.view_at(shown).v).value, Child{Child::Node{t.i(5)}});
}

// ---- Canvas elements -----------------------------------------------------------------------------

TEST(Views, CanvasElements) {
    Hosts t;
    const NodeId ln = t.put("line", line());
    const NodeId mk = t.put("marks", marks());
    const NodeId f2 = t.put("faces2", faces(2));
    const NodeId f3 = t.put("faces3", faces(3));
    const NodeId cl = t.put("cloud", cloud());
    const NodeId empty = t.put("empty", Value::series({}));
    const NodeId none = t.add(Op::None{});
    // A text view is a view but not a canvas element, which is what the `host as item` case needs.
    const NodeId txt = t.text(t.i(1));
    const NodeId f01 = t.frame01();
    struct Case {
        const char* name;
        NodeId node;
        std::string want;
    };
    // Positions in the messages count from 1 and include skipped entries. In {none, nums} the List
    // is item 2 although `none` takes no slot, and its Real, which follows a `none`, is entry 2.
    const Case cases[] = {
        {"plane elements", t.canvas2d(f01, f01, {none, ln, f2, t.list({none, ln})}), "ok"},
        {"world mesh on a plane", t.canvas2d(f01, f01, {ln, f3}),
         "`canvas2d`: payload item 2 is a faces of world vertices — the vertex fiber states the space, and "
         "this "
         "canvas draws plane meshes; the document states its own projection: `for p in v { vec(p[0], p[1]) "
         "}` "
         "drops z"},
        {"plane mesh in a world", t.canvas3d({f2}),
         "`canvas3d`: payload item 1 is a faces of plane vertices — the vertex fiber states the space, and "
         "this "
         "canvas draws world meshes; the document states its own embedding: `for p in v { vec(p[0], p[1], "
         "0.0) "
         "}` lifts the plane to z = 0"},
        {"world elements", t.canvas3d({cl, f3}), "ok"},
        {"mesh walked", t.canvas2d(f01, f01, {t.put("walk", Value::list({faces(3)}))}),
         "`canvas2d`: payload item 1 walks a faces at entry 1 — this canvas holds line, area, points, "
         "segments, "
         "labels, and meshes of plane vertices"},
        {"line on a band", t.canvas1d(f01, {ln}),
         "`canvas1d`: payload item 1 is a line — this canvas holds marks, span, labels"},
        {"band elements", t.canvas1d(f01, {mk, t.list({mk, none})}), "ok"},
        {"host as item", t.canvas3d({txt}),
         "`canvas3d`: payload item 1 is a text — this canvas holds meshes of "
         "world vertices"},
        {"value in a walk",
         t.canvas1d(f01, {none, t.put("nums", Value::list({Value::none(), Value::real(2)}))}),
         "`canvas1d`: payload item 2 walks Real at entry 2, not an element"},
        {"empty array", t.canvas2d(f01, f01, {empty}),
         "`canvas2d`: payload item 1 is Array<Real, 1> (0), not an element"},
        {"failing item", t.canvas2d(f01, f01, {t.port("gone")}), "port `gone` has no value (unseeded)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(t.outcome(c.node), c.want) << c.name;

    // Nested payload lists are spliced one level; `none` items take no slot.
    const NodeId spliced = t.canvas2d(f01, f01, {none, ln});
    ASSERT_EQ(t.outcome(spliced), "ok");
    EXPECT_EQ(std::get<ViewVal::Canvas2D>(t.view_at(spliced).v).elements,
              std::vector<Child>{Child{Child::Node{ln}}});
}

TEST(Views, EmptyComprehensionIsNoElement) {
    Hosts t;
    // The same empty array is refused when it comes from a port, as the `empty array` case above
    // shows. Coming from a comprehension it means that there was nothing to draw.
    const NodeId items = t.add(Op::For{0, t.i(0), t.i(4), {BinderShape::whole()}});
    ArrayData none_left{{0}, Elem::real(), {}, {}};
    // The memo is planted under the comprehension's own id, so the canvas meets this empty array
    // as that node's result.
    EvaluatorProbe::tables(t.ev).memo.set(items, Memo{Value::array(none_left), 0, 0});
    const NodeId c = t.canvas2d(t.frame01(), t.frame01(), {items});
    ASSERT_EQ(t.outcome(c), "ok");
    EXPECT_TRUE(std::get<ViewVal::Canvas2D>(t.view_at(c).v).elements.empty());
}

// ---- with ----------------------------------------------------------------------------------------

TEST(Views, WithAttachesControlsFirst) {
    Hosts t;
    const NodeId p = t.put("p", Value::real(0.5));
    const NodeId scrub = t.view("scrub", {}, {{"port", p}, {"axis", t.s("x")}});
    const NodeId plane = t.canvas2d(t.frame01(), t.frame01(), {});
    // Without controls the same text view succeeds, so the refusal that follows can only come from
    // the `with` list.
    EXPECT_EQ(t.outcome(t.text(t.i(1))), "ok");
    // The valid scrub comes first and the canvas second, so one good control does not spare the
    // later entries from the check.
    EXPECT_EQ(t.outcome(t.view("text", {t.i(1)}, {}, {scrub, plane})),
              "`text`: `with` attaches a control, and this is a canvas2d");
    EXPECT_EQ(t.outcome(t.view("block", {t.list({})}, t.block_config(), {t.i(3)})),
              "`block`: `with` attaches a control, and this is Int");
    // A failing control is reported before an unknown name.
    const NodeId bad_hint = t.view("scrub", {}, {{"port", p}, {"hint", t.i(3)}});
    EXPECT_EQ(t.outcome(t.view("panel", {}, {}, {bad_hint})),
              "`scrub`: `hint` holds the footer's words, a Str — got Int");
    // The same control node is attached twice and both entries are kept, as controls are not
    // reduced to distinct ones.
    const NodeId host = t.view("text", {t.i(1)}, {}, {scrub, scrub});
    ASSERT_EQ(t.outcome(host), "ok");
    const auto& controls = std::get<ViewVal::Text>(t.view_at(host).v).controls;
    ASSERT_EQ(controls.size(), 2u);
    EXPECT_EQ(controls[0].kind, ControlKind::Scrub);
    EXPECT_EQ(controls[0].axis, Dir::X);
}

TEST(Views, CancelledChildCancelsTheView) {
    Hosts t;
    const NodeId b = t.block({t.list({t.i(1)})});
    // The operation is taken out of its node so that `Interp::view` can be called directly, with
    // the read set supplied by the caller.
    const auto& op = *t.g.node(b).as<Op::View>();
    // The flag is already true before any child is evaluated, so the first evaluation that checks
    // it stops and the view has to pass that on.
    t.ev.settings().cancel = std::make_shared<std::atomic<bool>>(true);
    ReadSet reads;
    EXPECT_TRUE(Interp::view(t.ev, t.g, op.name, op.args, op.config, op.payload, reads).is_cancelled());
    // An Int is no canvas element, yet the outcome is a cancellation and not a refusal: an item
    // that was never evaluated must not be judged.
    const NodeId c = t.canvas2d(t.frame01(), t.frame01(), {t.i(1)});
    const auto& cop = *t.g.node(c).as<Op::View>();
    EXPECT_TRUE(Interp::view(t.ev, t.g, cop.name, cop.args, cop.config, cop.payload, reads).is_cancelled());
}

// ---- Controls ------------------------------------------------------------------------------------

TEST(Controls, Refusals) {
    Hosts t;
    const NodeId p = t.port("p");
    EvaluatorProbe::tables(t.ev).ports["p"] = Value::real(0.0);
    const NodeId word = t.put("word", Value::str("left"));
    const NodeId three = t.put("three", Value::integer(3));
    // A sum evaluates to a value but cannot be written to, so it serves as a target that is
    // neither a port nor state.
    const NodeId computed = t.bin(BinOp::Add, t.i(1), t.i(2));
    struct Case {
        const char* name;
        NodeId node;
        std::string want;
    };
    // The arguments of `tap` and `key` go in pairs of target and value, and messages count pairs:
    // the third argument of the computed case belongs to write 2. For `nav` the axis decides what
    // its port must hold, a Frame when an axis is given and a Camera when not.
    const Case cases[] = {
        {"axis z", t.view("scrub", {}, {{"port", p}, {"axis", t.s("z")}}),
         "`scrub`: axis names a screen direction (\"x\" \"y\"), got \"z\""},
        {"axis Int", t.view("scrub", {}, {{"port", p}, {"axis", three}}),
         "`scrub`: axis names a screen direction (\"x\" \"y\"), got Int"},
        {"hint Int", t.view("hover", {}, {{"port", p}, {"hint", three}}),
         "`hover`: `hint` holds the footer's words, a Str — got Int"},
        {"lone port", t.view("tap", {p, t.r(1.0), p}, {}),
         "`tap`: each port is followed by the value it takes"},
        {"computed target", t.view("tap", {p, t.r(1.0), computed, t.r(2.0)}, {}),
         "`tap`: write 2 names no port"},
        {"key unnamed", t.view("key", {p, t.r(1.0)}, {}), "`key`: the key it claims is required"},
        {"key name Int", t.view("key", {}, {{"name", three}}), "`key`: `name` is a Str, got Int"},
        {"pull no port", t.view("pull", {}, {{"axis", t.s("x")}}), "`pull`: port is required"},
        {"pull Str", t.view("pull", {}, {{"port", word}, {"axis", t.s("x")}}),
         "`pull`: port must conform to Interval, got Str"},
        {"nav frame Int", t.view("nav", {}, {{"port", three}, {"axis", t.s("y")}}),
         "`nav`: port must conform to Frame, got Int"},
        {"nav camera Str", t.view("nav", {}, {{"port", word}}),
         "`nav`: port must conform to Camera, got Str"},
        // Hint comes before the axis, the axis before the port.
        {"hint first", t.view("pull", {}, {{"port", word}, {"axis", three}, {"hint", three}}),
         "`pull`: `hint` holds the footer's words, a Str — got Int"},
        {"axis before port", t.view("pull", {}, {{"port", word}, {"axis", three}}),
         "`pull`: axis names a screen direction (\"x\" \"y\"), got Int"},
        {"failing port", t.view("nav", {}, {{"port", t.port("gone")}}),
         "port `gone` has no value (unseeded)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(t.outcome(c.node), c.want) << c.name;
}

const ControlVal& control_at(Hosts& t, NodeId node) {
    // The node must have been evaluated first, since this reads its memo. `std::get` throws if the
    // view there is not a control.
    return std::get<ViewVal::Control>(t.view_at(node).v).control;
}

TEST(Controls, PortsStateWritesAndHints) {
    Hosts t;
    const NodeId p = t.put("p", Value::real(0.0));
    const NodeId q = t.put("q", Value::real(0.0));
    // The bounds are given in descending order and as Ints, so the states below show both the
    // reordering and the change to Real.
    const NodeId span = t.put("span", Value::list({Value::integer(3), Value::integer(1)}));
    const NodeId cam = t.put("cam", Camera{}.to_value());

    const NodeId scrub = t.view("scrub", {}, {{"port", p}, {"axis", t.s("y")}, {"hint", t.s("drag")}});
    ASSERT_EQ(t.outcome(scrub), "ok");
    const ControlVal& s = control_at(t, scrub);
    EXPECT_EQ(s.axis, Dir::Y);
    // The first half of the pair is the role the target plays in the control, the second the name
    // of the port it writes.
    EXPECT_EQ(s.ports, std::vector<Written>{Written("port", "p")});
    EXPECT_TRUE(s.state.empty());
    EXPECT_EQ(s.hint, std::optional<std::string>("drag"));
    // A scrub reads neither its port nor anything else but hint and axis.
    EXPECT_FALSE(t.ev.reads_of(scrub)->contains("p"));

    const NodeId pull = t.view("pull", {}, {{"port", span}, {"axis", t.s("x")}});
    ASSERT_EQ(t.outcome(pull), "ok");
    // The pair 3, 1 is stored as 1.0, 3.0. The value is taken when the view is built, which is why
    // `span` must be in the read set.
    EXPECT_EQ(control_at(t, pull).state, (std::vector<Value>{Value::real(1), Value::real(3)}));
    EXPECT_EQ(control_at(t, pull).hint, std::nullopt);
    EXPECT_TRUE(t.ev.reads_of(pull)->contains("span"));

    const NodeId zoom = t.view("nav", {}, {{"port", span}, {"axis", t.s("x")}});
    ASSERT_EQ(t.outcome(zoom), "ok");
    // The same port yields a linear Frame from 1 to 3 here, where `pull` kept two separate
    // numbers.
    EXPECT_EQ(control_at(t, zoom).state, std::vector<Value>{Value::frame(1, 3, Scale::Linear)});
    const NodeId turn = t.view("nav", {}, {{"port", cam}});
    ASSERT_EQ(t.outcome(turn), "ok");
    // Without an axis `nav` works on a camera: its axis stays empty and its one state entry is the
    // whole camera value.
    EXPECT_EQ(control_at(t, turn).axis, std::nullopt);
    EXPECT_EQ(control_at(t, turn).state, std::vector<Value>{Camera{}.to_value()});

    const NodeId tap = t.view("tap", {p, t.r(1.0), q, t.r(2.0)}, {{"hint", t.s("reset")}});
    ASSERT_EQ(t.outcome(tap), "ok");
    const ControlVal& tc = control_at(t, tap);
    // Targets of a `tap` are labelled by the number of their pair, counted from 1, where the
    // controls with a `port` option use the word `port`.
    EXPECT_EQ(tc.ports, (std::vector<Written>{Written("1", "p"), Written("2", "q")}));
    // The values to write are held as nodes in pair order, so entry 0 belongs to the target
    // labelled 1. The two lists have to stay aligned.
    EXPECT_EQ(tc.writes, (std::vector<NodeId>{t.r(1.0), t.r(2.0)}));
    EXPECT_EQ(tc.axis, std::nullopt);

    // A key's ports are its writes alone; its one state entry is the key's name.
    const NodeId key = t.view("key", {q, t.r(5.0)}, {{"name", t.s("a")}, {"hint", t.s("next")}, {"port", p}});
    ASSERT_EQ(t.outcome(key), "ok");
    const ControlVal& kc = control_at(t, key);
    EXPECT_EQ(kc.ports, std::vector<Written>{Written("1", "q")});
    EXPECT_EQ(kc.state, std::vector<Value>{Value::str("a")});
    EXPECT_EQ(kc.writes, std::vector<NodeId>{t.r(5.0)});
}

TEST(Controls, StateTargetsNameTheInstanceOfTheCurrentItem) {
    Hosts t;
    // The target is a state cell and not a port, and the value written to it is the current item.
    const NodeId local = t.add(Op::State{4, 1, t.r(0.0)});
    const NodeId item = t.slot(SlotKind::item(0), 0);
    const NodeId tap = t.view("tap", {local, item}, {});
    // Two items run through the same `tap` node. Its target name has to follow the item, giving
    // `[i2;@0]` first and `[i9;@0]` second.
    for (std::int64_t k : {2, 9}) {
        EvaluatorProbe::work(t.ev).frames[0] = Frame{Frame::Walk{{k}, {SiteElem{Value::integer(k)}}, 0}};
        // The test swaps the frame by hand, so it also drops the results that open nodes left
        // under the previous one. Otherwise the second round could be answered with the name made
        // for item 2.
        EvaluatorProbe::work(t.ev).open_results.clear();
        EvalResult r = t.ev.eval(t.g, tap);
        ASSERT_TRUE(r.is_value()) << text_of(r);
        const ControlVal& c = std::get<ViewVal::Control>(r.value().if_view()->v).control;
        EXPECT_EQ(c.ports, std::vector<Written>{Written("1", "#state:4:[i" + std::to_string(k) + ";@0]")});
    }
}

// ---- Failures inside a view -----------------------------------------------------------------------

TEST(ViewFailures, Contained) {
    Hosts t;
    const NodeId one = t.text(t.i(1));
    const NodeId gone = t.port("gone");
    const NodeId undone = t.add(Op::Invalid{});
    // The failing port sits one block further in, so it is reported only if the search follows
    // node children into their own views.
    const NodeId inner = t.block({t.list({one, gone})});
    const NodeId b = t.block({t.list({one, undone}), inner});
    EvalResult r = t.ev.eval(t.g, b);
    ASSERT_TRUE(r.is_value()) << text_of(r);
    // The inner block's failure is listed, but the Invalid cell in the outer row adds no entry
    // even though it has no value either.
    EXPECT_EQ(contained(t.ev, r.value(), 0), std::vector<std::string>{"port `gone` has no value (unseeded)"});

    // Slots carried inline: a failed one's text, and what a walked or carried view holds.
    auto block_of = [](std::vector<std::vector<Child>> rows) {
        ViewVal::Block bl;
        bl.rows = std::move(rows);
        return Value::view(std::make_shared<const ViewVal>(ViewVal{std::move(bl)}));
    };
    // The first row is a text view that evaluated well and adds nothing; the second contributes
    // its stored text.
    const Value failed = block_of({{Child{Child::Node{one}}}, {Child{Child::Failed{7, "t"}}}});
    EXPECT_EQ(contained(t.ev, failed, 0), std::vector<std::string>{"t"});
    const Value carried = block_of(
        {{Child{Child::Val{8, failed}}, Child{Child::Walk{9, {failed, Value::integer(1), failed}}}}});
    // One \"t\" comes through the carried value and two through the walk, whose Int between them
    // adds nothing. Repeated messages are kept, not merged.
    EXPECT_EQ(contained(t.ev, carried, 0), (std::vector<std::string>{"t", "t", "t"}));

    // A memo of an older revision, or none, adds nothing.
    const Value stale = block_of({{Child{Child::Node{gone}}, Child{Child::Node{t.i(99)}}}});
    // The commit writes an unrelated port. It moves the revision on, and so ages the memo of
    // `gone`, without touching anything that memo read.
    ASSERT_TRUE(t.ev.commit({{"other", Value::integer(1)}}).ok());
    EXPECT_TRUE(contained(t.ev, stale, 0).empty());
    // Given the graph, an older memo that no write since reached is the child's result now;
    // once a port it read is written, it is not.
    EXPECT_EQ(contained(t.ev, stale, 0, &t.g), std::vector<std::string>{"port `gone` has no value (unseeded)"});
    // Now the port that the old memo did read is written. Its failure no longer describes the
    // child, and passing the graph cannot bring it back.
    ASSERT_TRUE(t.ev.commit({{"gone", Value::integer(1)}}).ok());
    EXPECT_TRUE(contained(t.ev, stale, 0, &t.g).empty());

    // A canvas or a text view yields nothing, whatever its children.
    ViewVal::Text tx{Child{Child::Failed{7, "t"}}, {}};
    EXPECT_TRUE(contained(t.ev, Value::view(std::make_shared<const ViewVal>(ViewVal{tx})), 0).empty());

    // Nine levels of blocks are looked into, the tenth is not.
    Value deep = failed;
    for (int level = 0; level < 8; ++level)
        deep = block_of({{Child{Child::Val{8, deep}}}});
    EXPECT_EQ(contained(t.ev, deep, 0), std::vector<std::string>{"t"});
    deep = block_of({{Child{Child::Val{8, deep}}}});
    EXPECT_TRUE(contained(t.ev, deep, 0).empty());
}

// ---- Nesting --------------------------------------------------------------------------------------

// A fold that wraps its accumulator in a block at every step: each view carries the last
// one inline, so the values themselves nest; construction refuses past the limit.
TEST(Views, ViewsCarriedInlineNestOnlySoDeep) {
    Hosts t;
    const NodeId acc = t.slot(SlotKind::acc(), 0);
    // One node is built once and evaluated over and over. What changes between rounds is the
    // accumulator in the frame, not the graph.
    const NodeId step = t.block({acc});
    Value held = Value::integer(0);
    std::uint32_t built = 0;
    EvalResult last = held;
    // The bound only keeps the loop finite should no refusal come; the loop is expected to leave
    // by the `break` long before.
    for (int k = 0; k < 100000; ++k) {
        EvaluatorProbe::work(t.ev).frames[0] = Frame{Frame::Fold{held, std::nullopt}};
        // The same open node is evaluated again, so its result under the last frame must be
        // dropped or the round could return the previous view.
        EvaluatorProbe::work(t.ev).open_results.clear();
        last = t.ev.eval(t.g, step);
        // Leaving before the assignment keeps `held` at the last view that was accepted, and the
        // checks after the loop rely on that.
        if (!last.is_value())
            break;
        held = last.value();
        ++built;
    }
    // The Int at the start has no depth, so round 1 gives depth 1 and round 256 gives depth 256.
    // Round 257 is refused and not counted.
    EXPECT_EQ(built, VIEW_NESTING_LIMIT);
    EXPECT_EQ(held.if_view()->depth, VIEW_NESTING_LIMIT);
    ASSERT_TRUE(last.is_error());
    EXPECT_EQ(last.error().message,
              "`block`: views nest more than 256 levels deep here — no window shows a layout "
              "that deep; lay the inner views out side by side in the rows of one block");
    // Views inside lists and map entries count too.
    EXPECT_EQ(nesting(Value::list({Value::integer(1), Value::list({held})})), VIEW_NESTING_LIMIT);
    // Without a view inside, the nesting is 0 however the Lists are stacked.
    EXPECT_EQ(nesting(Value::list({Value::list({}), Value::str("x")})), 0u);
}

// A long chain of bindings (10^5 in an optimised build), each a block holding the one before: evaluation takes the chain
// out in pieces, nesting is refused where it passes the limit, and each refusal ends the
// nesting there as a failed child, so no view nests past the limit.
TEST(Views, LongChainOfBlocks) {
#ifdef GLIMMER_SANITIZED
    // A sanitized build uses a quarter of the length, still far beyond the nesting limit.
    constexpr int N = 25000;
#else
    constexpr int N = 100000;
#endif
    // The document reads `b0 = text(0)`, then `b1 = block { b0 }`, and so on, so each name depends
    // on the one just before it.
    std::string text = "b0 = text(0)\n";
    for (int k = 1; k <= N; ++k)
        text += "b" + std::to_string(k) + " = block { b" + std::to_string(k - 1) + " }\n";
    Doc d(text);
    // The last name is asked for first, while nothing below it has a memo, so a single call has to
    // work through the whole chain.
    EvalResult top = d.eval("b" + std::to_string(N));
    // The top is a value only because its place in the chain is not a refused one. Refusals fall
    // on b256, b513 and every 257th name from there, as the block after a refusal starts again at
    // depth 1. A new N must not leave remainder 256 when divided by 257.
    ASSERT_TRUE(top.is_value()) << text_of(top);
    EXPECT_LE(top.value().if_view()->depth, VIEW_NESTING_LIMIT);
    // The text view b0 already has depth 1, so b255 has depth 256 and b256 is the first block over
    // the limit.
    EvalResult first_refused = d.eval("b" + std::to_string(VIEW_NESTING_LIMIT));
    ASSERT_TRUE(first_refused.is_error()) << text_of(first_refused);
    EXPECT_NE(first_refused.error().message.find("views nest more than 256 levels"), std::string::npos);
    // The name just below the first refusal has to succeed, which pins the limit from both sides.
    EXPECT_TRUE(d.eval("b" + std::to_string(VIEW_NESTING_LIMIT - 1)).is_value());
}

} // namespace
} // namespace glimmer::eval
