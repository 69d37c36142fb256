// The node interpreter: operand order, ports and state, slot reads, ranges, conditionals,
// map entries and the forms of subscript selectors.
#include "eval/interp_entries.h"
#include "tests/eval/eval_fixture.h"
#include "tests/eval/evaluator_probe.h"
#include "value/map.h"

namespace glimmer::eval {
namespace {

using testing::G;
using testing::text_of;

// A binary node evaluates its left operand, then its right, and the first failure met becomes the
// node's own answer. The two halves pin both sides of that rule: a `false` on the left of `and`
// does not stop the right from being read, while a failure on the left does.
TEST(Interp, BinaryOperandsLeftToRightWithoutShortCircuit) {
    G t;
    // `false and missing`: the right side is evaluated all the same, and its failure is the answer.
    NodeId and_ = t.bin(BinOp::And, t.b(false), t.port("missing"));
    Evaluator ev;
    EvalResult r = ev.eval(t.g, and_);
    ASSERT_TRUE(r.is_error());
    EXPECT_EQ(r.error().message, "port `missing` has no value (unseeded)");
    // The origin is the operand that failed, not the `and` above it. Asking the builder for
    // `missing` a second time has to give the id it gave at first, or this comparison could not
    // hold.
    EXPECT_EQ(r.error().origin, t.port("missing"));
    // A failing left side ends the node before the right side is read.
    NodeId left_fails = t.bin(BinOp::Add, t.add(Op::Invalid{}), t.port("r"));
    r = ev.eval(t.g, left_fails);
    EXPECT_EQ(r.error().message, "this expression did not elaborate");
    EXPECT_EQ(r.error().origin, t.add(Op::Invalid{}));
    // Its kind travels with it to the dependant, which the standing problems pass over.
    EXPECT_EQ(r.error().kind, ErrorKind::NotElaborated);
    // The read set is the evidence here: had the right operand been evaluated, `r` would be in it,
    // even with no value to give.
    EXPECT_FALSE(ev.reads_of(left_fails)->contains("r"));
}

TEST(Interp, PortReads) {
    G t;
    NodeId p = t.port("p");
    Evaluator ev;
    EvalResult r = ev.eval(t.g, p);
    EXPECT_EQ(r.error().message, "port `p` has no value (unseeded)");
    // A failed read still counts as a read, so the port is recorded although it held nothing.
    EXPECT_TRUE(ev.reads_of(p)->contains("p"));
    // A stored port error is answered whole, its own origin and limit flag included.
    EvalError stored = step_ceiling_failure(10);
    // An id that belongs to no node of this small graph, so the whole-error comparison below fails
    // if the read stamps its own node over the stored origin.
    stored.origin = 77;
    NodeId q = t.port("q");
    EvaluatorProbe::tables(ev).port_errors["q"] = stored;
    EXPECT_EQ(ev.eval(t.g, q).error(), stored);
}

TEST(Interp, StateReadSeedsItsInstanceOnce) {
    G t;
    // The 2 is what the instance port is named by, `#state:2:`. No walk encloses this node, so
    // nothing follows the last colon.
    NodeId st = t.add(Op::State{2, 0, t.list({t.port("init")})});
    Evaluator ev;
    EXPECT_EQ(ev.eval(t.g, st).error().message, "port `init` has no value (unseeded)");
    // A failed init must leave no instance behind, otherwise the read after the commit would find
    // one already there and not take the new value of `init`.
    EXPECT_FALSE(EvaluatorProbe::tables(ev).ports.contains("#state:2:"));
    // The memo is not cleared by hand here: the commit alone has to make the node that failed
    // evaluate again.
    ASSERT_TRUE(ev.commit({{"init", Value::integer(1)}}).ok());
    EXPECT_EQ(text_of(ev.eval(t.g, st)), "Value(List([Int(1)]))");
    EXPECT_TRUE(ev.reads_of(st)->contains("#state:2:"));
    // Later reads answer the instance without evaluating init again.
    EvaluatorProbe::tables(ev).ports.erase("init");
    // Both tables must be emptied for the check to mean anything. With the memo left in place the
    // old answer could come from there, and with `init` still seeded a second evaluation of it
    // would go unnoticed.
    EvaluatorProbe::tables(ev).memo.clear();
    EXPECT_EQ(text_of(ev.eval(t.g, st)), "Value(List([Int(1)]))");
}

// An instance name is the state's number followed by one bracketed key for each walk frame below
// the given depth, outermost first. Folds add nothing to it.
TEST(Interp, InstanceNamesKeyEachEnclosingWalk) {
    Evaluator ev;
    EXPECT_EQ(Interp::instance_name(ev, 3, 0), "#state:3:");
    // The item is held by value, so the key is made from the 10 and the occurrence 1, giving
    // `[i10;@1]`. The site {2, 5} does not appear in it.
    EvaluatorProbe::work(ev).frames[0] = Frame{Frame::Walk{{2, 5}, {SiteElem{Value::integer(10)}}, 1}};
    EvaluatorProbe::work(ev).frames[1] = Frame{Frame::Fold{Value::integer(0), std::nullopt}};
    EvaluatorProbe::work(ev).frames[2] =
        Frame{Frame::Walk{{2, 5}, {SiteElem{SiteElem::Site{}}, SiteElem{Value::str("ab")}}, 0}};
    // The fold at depth 1 is passed over. In the walk at depth 2 the site item writes its
    // coordinates, `2,5,;`, and the string writes its length before its text, `s2:ab;`.
    EXPECT_EQ(Interp::instance_name(ev, 3, 3), "#state:3:[i10;@1][2,5,;s2:ab;@0]");
    // Depth 1 takes in frame 0 only, though two deeper frames are still open.
    EXPECT_EQ(Interp::instance_name(ev, 3, 1), "#state:3:[i10;@1]");
    const std::vector<SiteElem> items{SiteElem{Value::real(0.5)}, SiteElem{Value::boolean(true)},
                                      SiteElem{Value::none()}, SiteElem{Value::real(0.0)}};
    // Reals are keyed by their bits in hex without leading zeros: 0.5 is 3fe0000000000000 and 0.0
    // is plain 0. Distinct values thus stay distinct without any decimal rounding.
    EXPECT_EQ(frame_key(std::vector<std::int64_t>{}, items), "r3fe0000000000000;b1;n;r0;");
}

TEST(Interp, SlotReads) {
    G t;
    struct Case {
        const char* name;
        // Empty means that no frame is opened at the slot's depth.
        std::optional<Frame> frame;
        SlotKind kind;
        std::string want;
    };
    auto walk = [](std::vector<std::int64_t> site, std::vector<SiteElem> items) {
        return Frame{Frame::Walk{std::move(site), std::move(items), 0}};
    };
    ArrayData vec;
    vec.elem = Elem::vec_of(Elem::real(), 2);
    // Fractions of both signs, to show that a coordinate read cuts toward zero: -3.9 is answered
    // as -3, where rounding down would give -4.
    vec.data = {2.9, -3.9};
    const Value element = Value::array(vec);
    // An Index item answers the walk's coordinate, a Site item the whole site as one array, and
    // any other item its held value. The refusals fall into kinds: no frame at that depth, a frame
    // of the other sort, a fold without an element, and an item or coordinate the walk does not
    // have.
    const std::vector<Case> cases{
        {"accumulator", Frame{Frame::Fold{Value::integer(4), Value::str("e")}}, SlotKind::acc(), "Value(Int(4))"},
        {"element", Frame{Frame::Fold{Value::integer(4), Value::str("e")}}, SlotKind::elem(), "Value(Str(\"e\"))"},
        {"driverless", Frame{Frame::Fold{Value::integer(4), std::nullopt}}, SlotKind::elem(),
         "Error(`fold`: a driverless fold binds no element)"},
        {"no frame", std::nullopt, SlotKind::acc(), "Error(a slot read outside its binding header)"},
        {"acc of a walk", walk({1}, {SiteElem{SiteElem::Index{}}}), SlotKind::acc(),
         "Error(a slot read against the wrong header's frame)"},
        {"item of a fold", Frame{Frame::Fold{Value::integer(4), std::nullopt}}, SlotKind::item(0),
         "Error(a slot read against the wrong header's frame)"},
        {"index item", walk({7}, {SiteElem{SiteElem::Index{}}}), SlotKind::item(0), "Value(Int(7))"},
        {"site item", walk({7, 8}, {SiteElem{SiteElem::Site{}}}), SlotKind::item(0),
         "Value(Array(ArrayData { shape: [], elem: Site(2), data: [7.0, 8.0], start: [] }))"},
        {"value item", walk({0}, {SiteElem{SiteElem::Index{}}, SiteElem{Value::str("b")}}), SlotKind::item(1),
         "Value(Str(\"b\"))"},
        {"site coordinate", walk({7, 8}, {SiteElem{SiteElem::Site{}}}), SlotKind::coord(1), "Value(Int(8))"},
        {"element coordinate", walk({0}, {SiteElem{element}}), SlotKind::coord(1), "Value(Int(-3))"},
        {"item past the frame", walk({7}, {SiteElem{SiteElem::Index{}}}), SlotKind::item(1),
         "Error(`for`: a binder read outside its comprehension)"},
        {"coordinate past the site", walk({7}, {SiteElem{SiteElem::Site{}}}), SlotKind::coord(1),
         "Error(`for`: a binder read outside its comprehension)"},
        {"coordinate of a non-array", walk({7}, {SiteElem{Value::str("x")}}), SlotKind::coord(0),
         "Error(`for`: a binder read outside its comprehension)"},
        {"no items", walk({7}, {}), SlotKind::coord(0), "Error(`for`: a binder read outside its comprehension)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Several rows build the same slot node in the shared graph, so each needs an evaluator of
        // its own; a memo kept from one row could answer the next.
        Evaluator ev;
        // The frame goes in at depth 1, the depth the slot below is built with. The two must agree
        // or the slot finds no frame.
        if (c.frame)
            EvaluatorProbe::work(ev).frames.emplace(1, *c.frame);
        NodeId slot = t.slot(c.kind, 1);
        EvalResult r = ev.eval(t.g, slot);
        if (r.is_error()) {
            // Whatever the reason for the refusal, it is the slot itself that is named as the
            // origin.
            EXPECT_EQ(r.error().origin, slot);
        }
        std::string got = text_of(r);
        EXPECT_EQ(got, c.want);
    }
}

TEST(Interp, RangesAndConditionals) {
    G t;
    struct Case {
        NodeId node;
        std::string want;
    };
    ArrayData truths;
    truths.shape = {2};
    truths.elem = Elem::boolean();
    // Truths are stored as numbers, 1 for true and 0 for false.
    truths.data = {1, 0};
    Evaluator ev;
    EvaluatorProbe::tables(ev).ports["field"] = Value::array(truths);
    // A range keeps its ends as written, so 5..2 is a value and no failure. A condition has to be
    // a single Bool: the Int 1 does not pass for true, and an array of Bool is refused with advice
    // of its own.
    const std::vector<Case> cases{
        {t.add(Op::Range{t.i(5), t.i(2), false}), "Value(Range { start: 5, end: 2, inclusive: false })"},
        {t.add(Op::Range{t.i(0), t.i(3), true}), "Value(Range { start: 0, end: 3, inclusive: true })"},
        {t.add(Op::Range{t.i(0), t.r(2.5), false}),
         "Error(a range runs over the integers, and this one runs from Int to Real — a run of Real samples is "
         "stated over a counted range: `for i in 0..n { lo + (hi - lo) / (n - 1) * i }`)"},
        {t.if_(t.b(false), t.s("a"), t.s("b")), "Value(Str(\"b\"))"},
        // The untaken branch is never read when the taken value has no fiber.
        {t.if_(t.b(true), t.s("a"), t.port("unset")), "Value(Str(\"a\"))"},
        {t.if_(t.i(1), t.s("a"), t.s("b")), "Error(`if` condition must be Bool, got Int)"},
        {t.if_(t.port("field"), t.s("a"), t.s("b")),
         "Error(`if` reads one truth, and this is a field of them, Array<Bool, 1> (2) — a field selects site by "
         "site, inside a comprehension whose body reads one site's Bool: `for h in hot { if h then a else b }`)"},
        {t.add(Op::Mark{1}), "Error(a derivative's mark slot survived elaboration)"},
        {t.add(Op::Absent{}), "Value(Absent)"},
        {t.add(Op::None{}), "Value(None)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(text_of(ev.eval(t.g, c.node)), c.want);
    // Index 4 is the row whose untaken branch is `unset`, so a row inserted above it moves this
    // check to another node.
    EXPECT_FALSE(ev.reads_of(cases[4].node)->contains("unset"));
}

TEST(Interp, SubscriptSelectors) {
    G t;
    ArrayData site;
    site.elem = Elem::site(2);
    site.data = {1, 2};
    Evaluator ev;
    EvaluatorProbe::tables(ev).ports["site"] = Value::array(site);
    // A single entry, so the message for a missing key can list all the keys the Map holds.
    EvaluatorProbe::tables(ev).ports["map"] =
        Value::map(std::make_shared<const MapVal>(MapVal::held({{"a", Value::integer(1)}})));
    auto sub = [&](NodeId base, std::vector<SelOp> sels) { return t.add(Op::Subscript{base, std::move(sels)}); };
    auto at = [](NodeId n) { return SelOp{SelOp::Index{n}}; };
    auto range = [](std::optional<NodeId> lo, std::optional<NodeId> hi) { return SelOp{SelOp::Range{lo, hi, false}}; };
    NodeId list = t.list({t.i(1), t.i(2)});
    NodeId s = t.port("site");
    NodeId m = t.port("map");
    struct Case {
        NodeId node;
        std::string want;
    };
    // A Map takes exactly one selector, a Str key: a range or a second key is refused for the
    // axis, an Int for its type. On the List, a site is refused as soon as another selector stands
    // beside it, and a range endpoint is checked for Int just as a coordinate is.
    const std::vector<Case> cases{
        {sub(m, {at(t.s("a"))}), "Value(Int(1))"},
        {sub(m, {at(t.s("b"))}), "Error(no key `b` — this Map holds `a`)"},
        {sub(m, {at(t.i(0))}), "Error(a Map is indexed by the name of an entry, and this is Int)"},
        {sub(m, {range(std::nullopt, std::nullopt)}), "Error(a Map has one axis: its entries, by name)"},
        {sub(m, {at(t.s("a")), at(t.s("a"))}), "Error(a Map has one axis: its entries, by name)"},
        {sub(list, {at(s), at(t.i(0))}),
         "Error(a site names every axis of the field's box at once, so it stands alone in the brackets — a "
         "restriction beside it would state an axis twice)"},
        {sub(t.s("text"), {at(s)}), "Error(cannot index Str)"},
        {sub(list, {at(t.r(1.5))}),
         "Error(a subscript selector is an Int coordinate, a site naming them all, a range restriction, or a "
         "`rel` mark, got Real)"},
        {sub(list, {range(t.i(0), t.s("end"))}), "Error(a range subscript's endpoint is an Int, got Str)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(text_of(ev.eval(t.g, c.node)), c.want);
}

TEST(Interp, InvalidFailsEveryTime) {
    G t;
    NodeId bad = t.add(Op::Invalid{});
    Evaluator ev;
    EXPECT_EQ(ev.eval(t.g, bad).error().message, "this expression did not elaborate");
    ASSERT_TRUE(ev.commit({}).ok());
    // Without this the last check could be met by the remembered failure instead of a fresh
    // evaluation.
    EvaluatorProbe::tables(ev).memo.clear();
    EXPECT_EQ(ev.eval(t.g, bad).error().message, "this expression did not elaborate");
}

} // namespace
} // namespace glimmer::eval
