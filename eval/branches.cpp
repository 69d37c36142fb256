// The meeting of an `if`'s branches: a numeric `if` answers at one fiber whichever branch is
// taken, so the taken value is lifted along Int ↪ Real ↪ Complex to where the other branch's
// fiber meets it.
#include "eval/entries.h"
#include "eval/evaluator.h"
#include "eval/interp_entries.h"
#include "eval/reuse.h"

namespace glimmer::eval {

EvalResult Interp::branches_meet(Evaluator& ev, const Graph& g, Value taken, NodeId other,
                                 ReadSet& reads) {
    std::optional<ArrayPtr> mine = fibered(taken);
    if (!mine || lends_no_fiber(g, other, taken))
        return taken;
    EvalResult theirs = Interp::child(ev, g, other, reads);
    if (theirs.is_cancelled())
        return theirs;
    // The other branch only lends its fiber: its failure is not this node's.
    if (!theirs.is_value())
        return taken;
    std::optional<ArrayPtr> other_view = fibered(theirs.value());
    if (!other_view)
        return taken;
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
