#pragma once
// Values a fold's step changes in place because nothing else holds them.
//
// A `reduce` hands each step's answer on as the next accumulator, and a step that grows it
// (`append(s, x)`, `concat(p[0], [i])`, `merge(m, {n: m["n"] + 1})`, `t + fmt(i)`) would copy
// what it grows at every step. The rule: a place (the accumulator, or a List item or Map
// entry at a fixed place inside it) may be grown in place exactly when nothing reads its old
// contents afterwards. Such a call takes the place out of the loop's frame and grows it
// through `Value::list_held_once` and its kin (value/value.h), which hand out the storage
// only while nothing else holds it; held anywhere else (a binding, a `fold`'s history, a value
// built earlier in the step), it is copied as before, so the other holder keeps its old
// contents.
//
// `ReusePlan::of` decides it once a fold, from the step's reads, followed in the
// interpreter's order of evaluation (operands in order, an `if`'s condition, then the branch
// taken, then the other branch for the fiber it lends):
//   - A read after the call of the place, or of anything around it, for an answer that does
//     not hold it (`len(p[0])`), met wherever the call is met, is made just before the
//     call takes: the step is pure, so only the order of the reads changes. One met after
//     the call on the ways through one branch of an `if` alone (the graph keeps one node for
//     `s + fmt(i)` wherever it is written) is made first in the steps that take that branch.
//   - The other branch of an `if` is evaluated only when the taken one lends a fiber; a
//     branch that answers none in the steps where the call takes (a text joined by `+`,
//     `merge`, a literal, the call's own List, an `if` whose branch holding the call answers
//     none) frees the other branch's reads, however it is written. An `append` or `concat`
//     so freed takes only where it answers a List (`Taker::lists`); a series it copies.
//   - An `if`'s other branch that is the place itself (or a place around it), or grows it as
//     `append` or `concat` does, read for its fiber alone, finds a husk of the same fiber in
//     the frame.
// Any other read after the call keeps the call from its place. Inner loops are read whole and
// take nothing of the outer accumulator.
//
// The same rule holds for a value the step makes afresh (a taker's answer, `s + fmt(i)` in
// `s + fmt(i) + ","`): a call or `+` that grows its first operand grows it in place when
// nothing else in the fold reads that operand, or only readers in the other branch of an
// `if` that never evaluates both (`ReusePlan::alone`).
//
// The builtins' refusals are their own: a call the in-place form would not answer exactly as
// the builtin does (another kind of value, a limit met, the budget without room) is handed to
// the builtin, having changed nothing.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "elab/builtins.h"
#include "eval/evaluator.h"
#include "eval/outcome.h"
#include "value/node_id.h"

namespace glimmer {
class Graph;
}

namespace glimmer::eval {

struct ReusePlan {
    // One step from a place to a place inside it: a List's item or a Map's entry.
    struct Step {
        NodeId node = 0; // the subscript that reads it
        bool is_key = false;
        std::int64_t index = 0;
        std::string key;
    };
    // A call that takes the value at `steps` from the accumulator (its first argument).
    struct Taker {
        NodeId call = 0;
        std::vector<Step> steps;
        // Whether an `if`'s other branch may read the place afterwards for its fiber.
        bool husk = false;
        // Whether another taker of the step may take before it, having let go of the
        // accumulator's slots already.
        bool shared_step = false;
        // Whether it takes only where it answers a List (an `append` to a List, a `concat` of
        // two): an `if`'s other branch is then never evaluated for a fiber after it.
        bool lists = false;
        // A node that reads the place after the call, evaluated just before it takes (see
        // `read_before_taking`): in every step, or, reached after the call on some of its ways
        // alone, in the steps whose `if` `cond` (met on every way to the call) chose `then`.
        struct Early {
            NodeId node = 0;
            std::optional<NodeId> cond;
            bool then = false;
            bool operator==(NodeId n) const { return node == n; }
        };
        std::vector<Early> early;
    };

    std::uint64_t depth = 0; // the fold header's
    NodeId acc = 0;          // the step's read of the accumulator
    std::vector<Taker> takers;
    // The calls and `+`s that grow their first operand as a taker grows its place, where
    // that operand is a node of the step read by nothing else in the fold (`concat(concat(l,
    // b), [0])`: the inner call's answer): nothing reads its old contents afterwards, so
    // the call grows it in place where the step made it afresh and holds it nowhere else.
    std::vector<NodeId> alone;

    const Taker* taker(NodeId call) const {
        for (const Taker& t : takers)
            if (t.call == call)
                return &t;
        return nullptr;
    }

    // None when the fold's step has no call that may take.
    static std::shared_ptr<const ReusePlan> of(const Graph& g, NodeId fold);
};

// The reads of `t`'s place that the step makes after the call (`len(p[0])` in
// `[p[0] + "abc", len(p[0])]`), made before it takes: the step is pure, so their answers are
// those they would have had, and the place is then held by the frame alone. Every route calls
// it before it takes the place.
void read_before_taking(Evaluator& ev, const Graph& g, const ReusePlan::Taker& t, ReadSet& reads);

// The plan of `fold` (remembered for the evaluation's working state), or null.
const ReusePlan* reuse_plan(Evaluator& ev, const Graph& g, NodeId fold);

// The call or `+` `node` of the running fold's plan, its place taken from the frame and
// changed in place when held once (a `+` joining a text to the text there); none when `node`
// is no taker of that plan.
std::optional<EvalResult> reused(Evaluator& ev, const Graph& g, NodeId node, ReadSet& reads);

// The call or `+` `node` of the running fold's plan that grows its first operand, which
// nothing else reads (`ReusePlan::alone`): grown in place where nothing else holds it; none
// when `node` is no such node of that plan or the operator's own answer differs (a refusal,
// another kind), which then reads both operands where the step holds them.
std::optional<EvalResult> grown_alone(Evaluator& ev, const Graph& g, NodeId node, ReadSet& reads);

// The same, for the taker `t` of `plan` whose other argument gave `other`: the place taken
// from the loop's frame and changed in place when held once, or the builtin's answer over it,
// made in `out` (cancelled when asked, and answered by the caller as its one local, so that it
// is moved no further); false when the frame holds no such place. What `other` holds alone it
// may give up to the place; it is left as it was, and `out` too, when the answer is false.
bool reused_with(Evaluator& ev, const ReusePlan& plan, const ReusePlan::Taker& t, builtins::BuiltinId builtin,
                 Value&& other, EvalResult& out);

// `builtin` (`append`, `concat` or `merge`) of `a` and `other` grown in `a`'s own storage,
// which nothing else holds (a value the step made for this call alone): false, having
// changed neither, where the builtin would answer otherwise (a refusal, another kind of
// value) or `a` is held elsewhere, and the builtin is then called.
bool grown_in_place(builtins::BuiltinId builtin, Value& a, Value&& other);

// `a + b` of two texts written into `a`'s storage, which nothing else holds: false, having
// changed nothing, where `+` would refuse (its words are its own), `a` is held elsewhere, or
// the storage cannot grow.
bool joined_in_place(Value& a, const Value& b);

// No node: what `answers_no_fiber` is given for a step without a `+` taker.
inline constexpr NodeId NO_TAKER = ~NodeId(0);

// Whether the node answers a value of no fiber (a List, Map, text or truth) or fails, whenever
// it answers in a step where `taker` (a `+` taker of the step's plan, or none) took: as an
// `if`'s branch, its other branch is then never evaluated (see `Interp::branches_meet`),
// whatever it reads. Found from what the node's kind answers: literals, `merge`, `fmt`, `+`
// joining a text, and `if`s of such branches.
bool answers_no_fiber(const Graph& g, NodeId n, NodeId taker = NO_TAKER, std::uint32_t level = 0);

// Whether the node is a `+` that may join a text to its left operand: its right one may
// answer a text (it is not a number literal, nor an operator that answers none, nor the
// element of the loop at depth `counted`, one over a range).
bool may_join_text(const Graph& g, NodeId node, std::optional<std::uint64_t> counted = std::nullopt);

// Whether the place the `+` taker `t` takes holds a text now: a `+` of numbers at the same
// place is the operator's alone, never taken.
bool joins_text(Evaluator& ev, const ReusePlan& plan, const ReusePlan::Taker& t);

// The same as `reused_with` for the `+` taker `t` whose right operand gave `other`: the text
// at its place joined in place when held once, or `+`'s answer over it.
bool joined_with(Evaluator& ev, const Graph& g, const ReusePlan& plan, const ReusePlan::Taker& t, const Value& other,
                 EvalResult& out);

// The same for a `concat` or `merge` whose other argument is a List or Map literal that was
// never built (`concat(p[0], [i])`, `merge(m, {n: m["n"] + 1})`): its `items` (and for a Map
// its `keys`, in written order, none repeated) written straight into the place, as the call
// in place writes the literal's, made in `out` as `reused_with` makes it. False, having
// changed neither the place, `items` nor `out`, when the literal would meet the value limits,
// the frame holds no such place, it is held elsewhere or of another kind, or the budget has
// no room: the caller then builds the literal (which fails where it meets the limits) and
// asks `reused_with`.
bool grown_by_items(Evaluator& ev, const ReusePlan& plan, const ReusePlan::Taker& t, builtins::BuiltinId builtin,
                    std::span<Value> items, std::span<const std::string> keys, EvalResult& out);

// Whether the List `list`, held once, now holds `items` (taken from it, whatever it held):
// a step that rebuilds its accumulator's List of the same length, `[concat(p[0], [i]), …]`,
// writes into the storage the accumulator leaves. False, having changed nothing, for a value
// held elsewhere or of another length.
bool rebuilt_in_place(Value& list, std::span<Value> items);

// Whether an `if` whose taken branch answered a number or field of fiber `taken` may skip
// evaluating its other branch `other` for its fiber: `append`, which answers a List, a Real
// series or a failure, lends no fiber that would lift a Real or Complex one.
bool lends_no_fiber(const Graph& g, NodeId other, const Value& taken);

} // namespace glimmer::eval
