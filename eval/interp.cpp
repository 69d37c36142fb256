// The node interpreter: what one node computes, by its kind.
//
// Sections: answers of the families; constants, ports and state; slot reads; lists, maps,
// operators and ranges; conditionals; dispatch. Calls and subscripts are in
// eval/interp_calls.cpp.
//
// Each kind with more than a line of work has a function of its own, so that a deep cone
// holds only the frame of the kind being computed at each level. Operands are evaluated
// through `Evaluator::child` in the order the kind fixes; the first that is not a value
// ends the node with that operand's result unchanged.
#include <cassert>

#include "base/checked.h"
#include "elab/graph.h"
#include "eval/entries.h"
#include "eval/interp_entries.h"
#include "eval/interp_kinds.h"
#include "eval/reuse.h"
#include "value/map.h"
#include "value/typename.h"

namespace glimmer::eval {

namespace {

// Shared by `list_refusal`, which is asked with a weight in hand, and
// `hold_nested_to_value_limits`, which looks at a finished value, so both refuse in the same
// words.
std::string weight_refusal() {
    return "this value holds more than " + std::to_string(VALUE_WEIGHT_LIMIT) +
           " items in all, counting a List or Map held in several places once for each — "
           "a field holds many numbers far more compactly";
}

} // namespace

// Answers nothing when a list of `items` entries with this total weight is acceptable, otherwise
// the refusal text. The weight is tested first, so a list that breaks both limits is refused for
// its weight. `what` opens the weight message and is handed to the budget for its own.
std::optional<std::string> list_refusal(std::uint64_t items, std::uint64_t weight, std::string_view what) {
    if (weight > VALUE_WEIGHT_LIMIT)
        return std::string(what) + ": " + weight_refusal();
    // A product too large for 64 bits counts as UINT64_MAX instead of wrapping. With 16-byte
    // values, for instance, 2^60 items would wrap to 0 bytes and seem to fit.
    const std::uint64_t bytes = checked::mul<std::uint64_t>(items, sizeof(Value)).value_or(UINT64_MAX);
    if (glimmer::budget::fits(bytes))
        return std::nullopt;
    return glimmer::budget::refuse(bytes, what);
}
namespace {

// ---- Constants, ports and state ----------------------------------------------------------

EvalResult read_port(Evaluator& ev, const Op::Port& op, ReadSet& reads) {
    // First, so that a read that fails now runs again once the port has a value.
    reads.insert(op.name);
    // A stored value wins over a stored error of the same name; the error table is consulted only
    // when the port has no value.
    if (auto it = Interp::tables(ev).ports.find(op.name); it != Interp::tables(ev).ports.end())
        return it->second;
    if (auto it = Interp::tables(ev).port_errors.find(op.name); it != Interp::tables(ev).port_errors.end())
        return it->second;
    return fail("port `" + op.name + "` has no value (unseeded)");
}

// State instances live in the same `ports` table as the ports, under a name made from the serial
// and depth. The first read evaluates `init` and stores the result; later reads find the entry and
// never evaluate `init`, until something else removes it.
EvalResult read_state(Evaluator& ev, const Graph& g, const Op::State& op, ReadSet& reads) {
    std::string name = Interp::instance_name(ev, op.serial, op.depth);
    reads.insert(name);
    // Recorded before the lookup, so the instance is listed under its serial whether it was found,
    // seeded just now, or its init failed.
    Interp::outputs(ev).instances[op.serial].insert(name);
    if (auto it = Interp::tables(ev).ports.find(name); it != Interp::tables(ev).ports.end())
        return it->second;
    // Evaluating the init can run other nodes that write to `ports`, so the iterator from the
    // lookup is not used past this point; the store below searches by name again.
    EvalResult init = Interp::child(ev, g, op.init, reads);
    // A failed init stores nothing, so the next evaluation seeds the instance again.
    if (init.is_value())
        Interp::tables(ev).ports.insert_or_assign(std::move(name), init.value());
    return init;
}

// ---- Slot reads --------------------------------------------------------------------------

EvalResult outside_comprehension() { return fail("`for`: a binder read outside its comprehension"); }

// The current site as a value: a rank-0 Site array of its coordinates.
Value site_value(const std::vector<std::int64_t>& site) {
    // The number of axes goes into the element type and the coordinates into the data, while the
    // shape is left as it was made. Site {2, 5} becomes element `site(2)` with data 2.0, 5.0.
    ArrayData a;
    a.elem = Elem::site(site.size());
    Components& data = a.data.write();
    data.reserve(site.size());
    for (std::int64_t c : site)
        data.push_back(static_cast<double>(c));
    return Value::array(std::move(a));
}

// A Coord slot reads axis `index` of the first item, and an Item slot reads the whole item at
// `index` among the lockstep collections. Every index is checked against what the frame holds, and
// one out of range gives the same failure as a read outside the comprehension.
EvalResult read_walk_slot(const Frame::Walk& w, SlotKind kind) {
    const std::uint64_t i = kind.index;
    if (kind.tag == SlotKind::Tag::Coord) {
        if (w.items.empty())
            return outside_comprehension();
        const SiteElem& first = w.items.front();
        // When the first collection yields values, the coordinates come from the element itself,
        // not from the walk's position. If the element is the site (3, 7), Coord 1 answers 7 even
        // where `w.site` is {4}. An element that is not an array has no coordinates and fails.
        if (const Value* v = std::get_if<Value>(&first.v)) {
            const ArrayData* a = v->if_array();
            if (!a || i >= a->data.size())
                return outside_comprehension();
            // Array components are stored as floating-point numbers, so the coordinate is
            // converted back to an Int here, clamped at the 64-bit ends.
            return Value::integer(checked::saturating_i64(a->data[i]));
        }
        if (i >= w.site.size())
            return outside_comprehension();
        return Value::integer(w.site[i]);
    }
    // Item(i)
    if (i >= w.items.size())
        return outside_comprehension();
    const SiteElem& item = w.items[i];
    if (const Value* v = std::get_if<Value>(&item.v))
        return *v;
    if (std::holds_alternative<SiteElem::Site>(item.v))
        return site_value(w.site);
    // Only the Index alternative is left here. It reads the walk's single axis, so an empty site
    // has nothing to answer with.
    if (w.site.empty())
        return outside_comprehension();
    return Value::integer(w.site.front());
}

} // namespace

// Any tag other than Acc is treated as Elem, so callers must have sorted out Coord and Item first,
// as `read_slot` does.
EvalResult read_fold_slot(const Frame::Fold& f, SlotKind::Tag tag) {
    if (tag == SlotKind::Tag::Acc)
        return f.acc;
    if (!f.elem)
        return fail("`fold`: a driverless fold binds no element");
    return *f.elem;
}

// Takes no ReadSet, so a slot read records no dependency of its own. The depth picks the frame and
// the tag then says which kind it must be: Acc and Elem need a fold, Coord and Item a walk. A
// frame of the other kind is a failure, not a fallback.
EvalResult read_slot(const Evaluator& ev, const Op::SlotRead& op) {
    auto it = Interp::work(ev).frames.find(op.depth);
    if (it == Interp::work(ev).frames.end())
        return fail("a slot read outside its binding header");
    const Frame& frame = it->second;
    switch (op.kind.tag) {
    case SlotKind::Tag::Acc:
    case SlotKind::Tag::Elem: {
        const Frame::Fold* f = frame.if_fold();
        if (!f)
            return fail("a slot read against the wrong header's frame");
        return read_fold_slot(*f, op.kind.tag);
    }
    case SlotKind::Tag::Coord:
    case SlotKind::Tag::Item: {
        const Frame::Walk* w = frame.if_walk();
        if (!w)
            return fail("a slot read against the wrong header's frame");
        return read_walk_slot(*w, op.kind);
    }
    }
    return fail("a slot read outside its binding header");
}

namespace {

// ---- Lists, maps, operators and ranges ---------------------------------------------------

EvalResult make_list(Evaluator& ev, const Graph& g, const Op::List& op, ReadSet& reads) {
    auto items = Interp::gather(ev, g, op.items, reads);
    // The error side of `gather` is itself an EvalResult, so the failing item's result passes
    // through without being wrapped.
    if (!items.ok())
        return std::move(items).error();
    return Value::list(std::move(items).value());
}

EvalResult make_map(Evaluator& ev, const Graph& g, const Op::Map& op, ReadSet& reads) {
    auto values = Interp::gather(ev, g, op.values, reads);
    if (!values.ok())
        return std::move(values).error();
    std::vector<std::pair<std::string, Value>> pairs;
    pairs.reserve(op.keys.size());
    // Key i belongs to value i, and the shorter of the two sequences ends the pairing. Values are
    // moved out, so `values` must not be read after this loop.
    for (std::size_t i = 0; i < op.keys.size() && i < values->size(); ++i)
        pairs.emplace_back(op.keys[i], std::move((*values)[i]));
    return Value::map(std::make_shared<const MapVal>(MapVal::from_iter(std::move(pairs))));
}

// `f` receives the operand's value only once the operand has succeeded, and `answered` turns what
// it returns into the node's result.
template <typename F> EvalResult unary(Evaluator& ev, const Graph& g, NodeId operand, ReadSet& reads, F&& f) {
    EvalResult r = Interp::child(ev, g, operand, reads);
    if (!r.is_value())
        return r;
    return answered(f(r.value()));
}

// Only the evaluation order is settled here, left before right. The operation itself is in
// `binary_with`, which works on values already computed.
EvalResult binary(Evaluator& ev, const Graph& g, const Op::Bin& op, ReadSet& reads) {
    // No short circuit: `and` and `or` evaluate both sides too.
    EvalResult lhs = Interp::child(ev, g, op.lhs, reads);
    if (!lhs.is_value())
        return lhs;
    EvalResult rhs = Interp::child(ev, g, op.rhs, reads);
    if (!rhs.is_value())
        return rhs;
    return binary_with(g, op, lhs.value(), rhs.value());
}

EvalResult make_range(Evaluator& ev, const Graph& g, const Op::Range& op, ReadSet& reads) {
    const NodeId ends[] = {op.lo, op.hi};
    auto vals = Interp::gather(ev, g, ends, reads);
    if (!vals.ok())
        return std::move(vals).error();
    // `gather` succeeds only with one value per node, so both indexes exist here.
    const Value& lo = (*vals)[0];
    const Value& hi = (*vals)[1];
    // No conversion is tried: 0..2.5 is refused even though one end is an Int, and the message
    // names the types of both ends.
    if (lo.if_int() && hi.if_int())
        return Value::range(*lo.if_int(), *hi.if_int(), op.inclusive);
    return fail("a range runs over the integers, and this one runs from " + lo.type_name() + " to " +
                hi.type_name() +
                " — a run of Real samples is stated over a counted range: `for i in 0..n { lo + (hi - lo) "
                "/ (n - 1) * i }`");
}

// ---- Conditionals ------------------------------------------------------------------------

EvalResult conditional(Evaluator& ev, const Graph& g, const Op::If& op, ReadSet& reads) {
    // The condition is evaluated first, then the branch it picks. The other branch is not
    // evaluated here; its node id goes to `branches_meet` with the value already obtained, and
    // only when the taken branch succeeded.
    EvalResult cond = Interp::child(ev, g, op.cond, reads);
    if (!cond.is_value())
        return cond;
    const Value& c = cond.value();
    if (const bool* b = c.if_bool()) {
        const NodeId taken = *b ? op.then : op.else_;
        const NodeId other = *b ? op.else_ : op.then;
        EvalResult value = Interp::child(ev, g, taken, reads);
        if (!value.is_value())
            return value;
        return Interp::branches_meet(ev, g, std::move(value).take_value(), other, reads);
    }
    return if_condition_failure(c);
}

} // namespace

EvalResult binary_with(const Graph& g, const Op::Bin& op, const Value& lhs, const Value& rhs) {
    // The two-text case gets the first say. When it has an answer, success or failure, `binop` is
    // not called and no port text is added to the message.
    if (auto text = two_texts(op.op, lhs, rhs))
        return std::move(*text);
    EvalResult r = answered(binop(op.op, lhs, rhs));
    if (r.is_value())
        return r;
    // Reached only on failure, so the copies of both values cost nothing on the usual path. If an
    // operand node is itself a port holding a text, the message gains it: a port `n` holding "abc"
    // adds that the port `n` holds the text "abc".
    const NodeId operands[] = {op.lhs, op.rhs};
    const Value values[] = {lhs, rhs};
    return naming_port_text(std::move(r), g, operands, values);
}

// A field of Bools gets its own message, which points to a comprehension; any other type,
// including a field of numbers, gets the plain one.
EvalError if_condition_failure(const Value& c) {
    if (const ArrayData* a = c.if_array(); a && a->elem.is(Elem::Kind::Bool))
        return fail("`if` reads one truth, and this is a field of them, " + c.type_name() +
                    " — a field selects site by site, inside a comprehension whose body reads one site's "
                    "Bool: `for h in hot { if h then a else b }`");
    return fail("`if` condition must be Bool, got " + c.type_name());
}

// ---- Dispatch ----------------------------------------------------------------------------

EvalResult Interp::compute(Evaluator& ev, const Graph& g, NodeId node, ReadSet& reads) {
    // A value beyond the memory budget, or beyond the machine's memory, fails the node that
    // asked for it; the nodes that do not need it go on.
    // The result is made in the caller's place, not moved there from a cancelled one.
    try {
        EvalResult r = compute_op(ev, g, node, reads);
        hold_to_value_limits(r);
        return r;
    } catch (const std::bad_alloc& e) {
        // Only allocation failures become an answer here; other exceptions pass on to the caller.
        return out_of_memory(e);
    }
}

// The caller must pass a result that holds a value, since it is read without a check. A value over
// a limit is replaced in place by a failure.
void Interp::hold_nested_to_value_limits(EvalResult& r) {
    // A Map, which a step that merges into its accumulator answers at every step, is read
    // from its record here, where its type is seen.
    if (const MapVal* m = r.value().if_map(); m && m->nesting <= VALUE_NESTING_LIMIT && m->weight <= VALUE_WEIGHT_LIMIT)
        return;
    // Nesting is tested before weight, so a value over both limits is reported as too deep. The
    // `else` also matters: once `r` has become a failure it has no value left to weigh.
    if (r.value().nesting() > VALUE_NESTING_LIMIT)
        r = fail("this value holds Lists and Maps more than " + std::to_string(VALUE_NESTING_LIMIT) +
                 " levels deep — each step here wraps the one before; keep such chains flat, as a "
                 "List of items or a field");
    else if (r.value().weight() > VALUE_WEIGHT_LIMIT)
        r = fail(weight_refusal());
}

EvalResult Interp::compute_op(Evaluator& ev, const Graph& g, NodeId node, ReadSet& reads) {
    const Op& op = g.node(node);
    switch (op.tag()) {
    case Op::Tag::Int:
        return Value::integer(op.as<Op::Int>()->value);
    case Op::Tag::Real:
        return Value::real(op.as<Op::Real>()->value);
    case Op::Tag::Bool:
        return Value::boolean(op.as<Op::Bool>()->value);
    case Op::Tag::Str:
        return Value::str(op.as<Op::Str>()->text);
    case Op::Tag::None:
        return Value::none();
    case Op::Tag::Absent:
        return Value::absent();
    case Op::Tag::Port:
        return read_port(ev, *op.as<Op::Port>(), reads);
    case Op::Tag::List:
        return make_list(ev, g, *op.as<Op::List>(), reads);
    case Op::Tag::Map:
        return make_map(ev, g, *op.as<Op::Map>(), reads);
    case Op::Tag::Neg: {
        // The fused path is tried before the operand is touched. If it answers, the operand is not
        // evaluated here; if it gives nothing, the ordinary evaluation follows.
        if (auto r = fused(ev, g, node, reads))
            return std::move(*r);
        const NodeId operand = op.as<Op::Neg>()->operand;
        EvalResult v = Interp::child(ev, g, operand, reads);
        if (!v.is_value())
            return v;
        // The spans of one point at the locals `operand` and `v`, which outlive the call.
        return naming_port_text(answered(neg(v.value())), g, std::span<const NodeId>(&operand, 1),
                                std::span<const Value>(&v.value(), 1));
    }
    case Op::Tag::Not:
        return unary(ev, g, op.as<Op::Not>()->operand, reads, [](const Value& v) { return logical_not(v); });
    case Op::Tag::Range:
        return make_range(ev, g, *op.as<Op::Range>(), reads);
    case Op::Tag::If:
        return conditional(ev, g, *op.as<Op::If>(), reads);
    case Op::Tag::Bin:
    case Op::Tag::Call:
        // Operators and calls share these attempts, each of which either answers the node or gives
        // nothing and lets the next one try: reuse when the evaluator has it on, then fusion, then
        // for calls alone flattening, and last the plain evaluation.
        if (work(ev).reuse)
            if (auto r = reused(ev, g, node, reads))
                return std::move(*r);
        if (auto r = fused(ev, g, node, reads))
            return std::move(*r);
        // `as` gives null for another kind, so every Bin node leaves here and what follows deals
        // with a Call alone.
        if (const auto* b = op.as<Op::Bin>())
            return binary(ev, g, *b, reads);
        if (auto r = flattened_for(ev, g, node, reads))
            return std::move(*r);
        return compute_call(ev, g, *op.as<Op::Call>(), reads);
    case Op::Tag::Subscript:
        return compute_subscript(ev, g, *op.as<Op::Subscript>(), reads);
    case Op::Tag::View: {
        const auto& v = *op.as<Op::View>();
        return view(ev, g, v.name, v.args, v.config, v.payload, reads);
    }
    case Op::Tag::SlotRead:
        return read_slot(ev, *op.as<Op::SlotRead>());
    case Op::Tag::Fold:
        return compute_fold(ev, g, node, reads);
    case Op::Tag::For:
        return compute_for(ev, g, node, reads);
    case Op::Tag::Mark:
        return fail("a derivative's mark slot survived elaboration");
    case Op::Tag::State:
        return read_state(ev, g, *op.as<Op::State>(), reads);
    case Op::Tag::Invalid:
        // Breaks out to the failure after the switch, whose kind is NotElaborated.
        // `naming_port_text` leaves that kind unchanged, as it extends only Failed errors.
        break;
    }
    return fail("this expression did not elaborate", ErrorKind::NotElaborated);
}

// On success the vector has exactly one value per node, in node order, which callers rely on when
// they index it. The first result that is not a value is returned as the error, and later nodes
// are not evaluated. No nodes gives an empty vector, not a failure.
Result<std::vector<Value>, EvalResult> Interp::gather(Evaluator& ev, const Graph& g,
                                                      std::span<const NodeId> nodes, ReadSet& reads) {
    std::vector<Value> out;
    out.reserve(nodes.size());
    for (NodeId n : nodes) {
        EvalResult r = Interp::child(ev, g, n, reads);
        if (!r.is_value())
            return r;
        out.push_back(std::move(r).take_value());
    }
    return out;
}

} // namespace glimmer::eval
