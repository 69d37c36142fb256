// The meeting of an `if`'s branches: a numeric `if` answers at one fiber whichever branch is
// taken, so the taken value is lifted along Int ↪ Real ↪ Complex to where the other branch's
// fiber meets it.
#include "eval/entries.h"
#include "eval/evaluator.h"
#include "eval/interp_entries.h"
#include "eval/interp_kinds.h"
#include "eval/reuse.h"

namespace glimmer::eval {

namespace {

// The fiber a number or an array brings to the meeting; none for any other value. Asked at
// every `if` of a step, most often of a List, a Map or a text, which meet no fibers made once.
const Elem* fiber_brought(const Value& v) {
    if (const ArrayData* a = v.if_array())
        return &a->elem;
    if (!v.if_int() && !v.if_real())
        return nullptr;
    static const Elem INT = Elem::integer();
    static const Elem REAL = Elem::real();
    return v.if_int() ? &INT : &REAL;
}

} // namespace

EvalResult Interp::branches_meet(Evaluator& ev, const Graph& g, Value taken, NodeId other,
                                 ReadSet& reads) {
    if (!meets_other_branch(g, taken, other))
        return taken;
    return branches_met(std::move(taken), Interp::child(ev, g, other, reads));
}

bool meets_other_branch(const Graph& g, const Value& taken, NodeId other) {
    return fiber_brought(taken) && !lends_no_fiber(g, other, taken);
}

bool meet_as_taken(const Value& taken, const Value& theirs) {
    const Elem* brought = fiber_brought(taken);
    const Elem* lent = fiber_brought(theirs);
    return !brought || !lent || *brought == *lent;
}

EvalResult branches_met(Value taken, const EvalResult& theirs) {
    const Elem* brought = fiber_brought(taken);
    if (!brought)
        return taken;
    if (theirs.is_cancelled())
        return theirs;
    // The other branch only lends its fiber: its failure is not this node's.
    if (!theirs.is_value())
        return taken;
    const Elem* lent = fiber_brought(theirs.value());
    // Branches of one fiber meet where they stand, with nothing to lift.
    if (!lent || *brought == *lent)
        return taken;
    std::optional<ArrayPtr> mine = fibered(taken);
    std::optional<ArrayPtr> other_view = fibered(theirs.value());
    auto [lifted, lifted_other] = promoted(*mine, *other_view);
    if (!(lifted->elem == lifted_other->elem))
        return fail("`if`'s branches meet at one fiber — this one answers " + (*mine)->elem.type_text() +
                    " and that one " + (*other_view)->elem.type_text() +
                    ", and the meeting is the lattice ℤ ↪ ℝ ↪ ℂ; state the branch that stands out at the fiber "
                    "the other one carries");
    if (lifted->elem == (*mine)->elem)
        return taken;
    return Value::array(lifted);
}

} // namespace glimmer::eval
