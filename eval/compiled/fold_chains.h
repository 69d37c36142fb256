#pragma once
// The chains of a `reduce` that grows its accumulator in place while the loop alone holds it:
// a text joined by `+` (TextChain), a series grown by `concat` or `append` (SeriesChain), a
// List grown by `append` or `concat` (ListChain), the last two also under `if`s (GrowthStep).
// compute_fold (eval/fold.cpp) runs the first step through the step program or the
// interpreter, and the steps after it are the chain's own compiled run where the fold's plan
// is one (eval/compiled/fold_program.h); a step the run hands back goes back to them with
// the accumulator as a value.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "eval/compiled/block_program.h"
#include "eval/compiled/fold_program.h"
#include "eval/entries.h"
#include "eval/evaluator.h"
#include "eval/outcome.h"
#include "value/node_id.h"
#include "value/value.h"

namespace glimmer {
class Graph;
}

namespace glimmer::eval {

// A builtin applied to numbers of a fold's step, as `fmt(i)`: its arguments compiled once the
// interpreter has evaluated the call at a step (so the nodes they read outside the fold are
// memoised), the builtin applied to them as the interpreter applies it.
class NumberCall {
public:
    // None when `call` is not such a call: not a builtin the library answers alone (`load`,
    // a product's constructor, an internal name), or an argument that does not compile to one
    // number of the step's element of fiber `elem` (none: the step has no element it may read).
    static std::optional<NumberCall> compile(Evaluator& ev, const Graph& g, NodeId call, std::uint64_t depth,
                                             std::optional<Elem::Kind> elem, ReadSet& reads);
    // The call's answer at the element read as x (a Real or Bool) and n (an Int); none when it
    // fails, or an argument has to be evaluated by the interpreter, whose step then words the
    // failure where it meets it.
    std::optional<Value> value_at(Evaluator& ev, double x, std::int64_t n);

private:
    NumberCall() = default;
    // Argument j at the element; none when its program cannot finish.
    std::optional<Value> arg_at(std::size_t j, double x, std::int64_t n);
    // The number `fmt` writes, as the builtin writes it; none when it is no number.
    std::optional<Value> written(Evaluator& ev, double x, std::int64_t n);

    std::optional<builtins::BuiltinId> builtin_; // or, for a builtin found by name, `name_`
    std::string name_;
    std::vector<std::optional<BlockProgram>> args_; // none: a closed argument, its value in `fixed_`
    std::vector<Value> fixed_;
    std::vector<bool> elem_args_; // the element itself, read without running a program
    std::optional<NumberForm> form_;
};

// An item a chain makes at each step without the interpreter, as the interpreter makes it:
// one part, or the texts of parts joined by `+` (`"p" + fmt(i)`), each part compiled once: a
// closed value, the element itself, a number of it, or a builtin applied to numbers of it
// (`fmt(i)`).
class StepItem {
public:
    // The item of the parts `leaves` of a step of the `reduce` at `depth` over `driver`'s
    // elements, texts joined when there are several or when `joined`; none when a part is not
    // of these forms. A closed part is read here, memoised by the step before.
    static std::optional<StepItem> compile(Evaluator& ev, const Graph& g, std::span<const NodeId> leaves,
                                           bool joined, std::uint64_t depth, const Value* driver, ReadSet& reads);
    // The item of step i, its element read as x and n (or item i of the driver's `items`);
    // none when a part has to be the interpreter's (a program that cannot finish, a call that
    // fails, a join of other than texts).
    std::optional<Value> at(Evaluator& ev, const Value::List* items, std::uint64_t i, double x, std::int64_t n);
    // The same for a joined item, its texts added to `out`; false where `at` answers none.
    bool text_at(Evaluator& ev, const Value::List* items, std::uint64_t i, double x, std::int64_t n,
                 std::string& out);

private:
    struct Part {
        std::optional<Value> fixed;
        bool elem = false;
        std::optional<BlockProgram> number;
        std::optional<NumberCall> call;
    };
    std::optional<Value> part_at(Evaluator& ev, Part& p, const Value::List* items, std::uint64_t i, double x,
                                 std::int64_t n);
    std::vector<Part> parts_;
    std::optional<Elem::Kind> elem_; // the element's fiber the parts were compiled for
};

// The text joins of a step `acc + a + b + …` of a `reduce` without a guard, its right operands
// read by nothing that reads the accumulator: the loop alone then holds the accumulator,
// and the text grows in its own storage as a text held alone does (`Text::join_alone`:
// doubling, so that a text built step by step costs time linear in its length, and counted
// against the memory budget as its own). A step whose join the budget has no room for is the
// interpreter's, and refused (or not) by `+` itself.
class TextChain {
public:
    static std::optional<TextChain> of(const Graph& g, NodeId node);

    // Whether the steps after the first can run here without the interpreter, the accumulator
    // being a text: the right operands joined as one item (`StepItem`) of texts. A
    // cancellation met while compiling is left in `cancelled`.
    bool compile_run(Evaluator& ev, const Graph& g, const Value* driver, ReadSet& reads,
                     std::optional<EvalResult>& cancelled);
    // Steps `from`, from + 1, … (of a `reduce` without a guard, once `compile_run` said so), the
    // driver and its length as the loop found them. A step whose operand fails or is not a
    // text, or whose joined text the budget has no room for, is handed back as `next`, having
    // changed nothing.
    FoldRun run(Evaluator& ev, const Value* driver, std::optional<std::uint64_t> length, std::int64_t cap,
                std::uint64_t from, Value acc);

private:
    TextChain() = default;
    bool join_step(Value& acc, std::string_view more);

    std::vector<NodeId> operands_; // the right operands of the joins, innermost first
    std::uint64_t depth_ = 0;
    std::optional<StepItem> operand_; // what they join, compiled for the run
    std::string step_;                // what a step joins, before it joins the text
};

// The step of a `reduce` that grows its accumulator, as a tree: `if`s whose conditions read
// nothing that reads the accumulator, down to leaves that are `append(acc, x)`, `concat(acc,
// y)` (x and y read nothing that reads it either) or the accumulator itself. Each branch
// reads the accumulator only in its leaf, so the loop alone holds it, and the leaf a step
// takes grows it in place. A step without an `if` is one leaf.
struct GrowthStep {
    enum class Leaf : std::uint8_t { Keep, Append, Concat };
    struct Node {
        NodeId node = 0;            // the `if`, the call, or the accumulator's read
        std::optional<NodeId> cond{}; // an `if`'s condition; none for a leaf
        std::size_t then = 0, otherwise = 0;
        Leaf leaf = Leaf::Keep;
        NodeId operand = 0; // the x or y of a leaf that grows
    };
    std::vector<Node> nodes; // the root first
    std::uint64_t depth = 0; // the fold header's
    // Compiled, for a run of steps without the interpreter: each `if`'s condition as a truth
    // over the driver's element (none for a leaf).
    std::vector<std::optional<BlockProgram>> truths;

    // None when the step of `node`, a `reduce` without a guard, is not of this form, or no leaf
    // grows.
    static std::optional<GrowthStep> of(const Graph& g, NodeId node);

    // Compiles the truths: false when one does not compile (its cancellation left in
    // `cancelled`).
    bool compile_truths(Evaluator& ev, const Graph& g, std::optional<Elem::Kind> elem, ReadSet& reads,
                        std::optional<EvalResult>& cancelled);
    // The leaf the compiled truths lead to at the element (x, n); none when one cannot finish.
    std::optional<std::size_t> leaf_at(double x, std::int64_t n);
};

// The step of a `reduce` that grows a series (a rank-1 Real field) by `concat(acc, b)` or
// `append(acc, x)`, or a tree of `if`s down to such leaves (GrowthStep): while the accumulator
// and each b are series, or each x a number, the run alone holds the accumulator, and its
// samples grow in their own storage (doubling, counted against the memory budget as a field's
// storage is), so that a series built step by step costs time linear in its length. A step
// it cannot take as the builtin would take it (a limit met, the budget near its end) is
// handed back, and answers in the builtin's words.
class SeriesChain {
public:
    // The chain of a step of that form (`GrowthStep::of`).
    explicit SeriesChain(GrowthStep tree) : tree_(std::move(tree)) {}
    // Whether the steps after the first can run here without the interpreter: a chain whose
    // `concat` leaves join literals of numbers (`array([x])`, `[x, y]`), its conditions and
    // the numbers each leaf adds compiled (here, once) from the driver's element. The
    // cancellation of a node the compilation evaluated is left in `cancelled`.
    bool compile_run(Evaluator& ev, const Graph& g, const Value* driver, ReadSet& reads,
                     std::optional<EvalResult>& cancelled);
    // Steps `from`, from + 1, … as TextChain::run takes them, growing the series `acc`; a step
    // whose number the program cannot finish, or that the budget has no room for, is handed back.
    FoldRun run(Evaluator& ev, const Value* driver, std::optional<std::uint64_t> length, std::int64_t cap,
                std::uint64_t from, Value acc);

private:
    // Appends `n` samples to `series` when the builtin would add them without a failure and
    // the budget has room for the interpreter's copy; false, having changed nothing, otherwise.
    static bool append(ArrayData& series, const double* more, std::size_t n);

    GrowthStep tree_;
    // Compiled: the numbers each leaf that grows adds: an `append`'s one, or the items of a
    // `concat`'s `array([…])` or `[…]` literal (none for a leaf that keeps the accumulator).
    std::vector<std::vector<BlockProgram>> numbers_;
    Components row_; // a step's numbers, before they join the samples
};

// The step of a `reduce` that grows a List by `append(acc, x)` or `concat(acc, l)`, or a tree
// of `if`s down to such leaves (GrowthStep): while the accumulator is a List (and each l a
// List), the run alone holds it, and the List grows in its own room as a List held alone
// does (`ListVal::owned_push`: doubling, counted against the memory budget as a List's items
// are, and asking the budget only when the room grows), so that a List built item by item
// costs time linear in its length. A step whose List the builtin would refuse, or that would
// hold Lists too deep, is handed back: the refusal is the builtin's own.
class ListChain {
public:
    // The chain of a step of that form (`GrowthStep::of`).
    explicit ListChain(GrowthStep tree) : tree_(std::move(tree)) {}

    // Whether the steps after the first can run here without the interpreter: its conditions
    // compiled and each item compiled (here, once) as a `StepItem`; a List joined on is
    // closed, or a List literal of such items. A cancellation met while compiling is left in
    // `cancelled`.
    bool compile_run(Evaluator& ev, const Graph& g, const Value* driver, ReadSet& reads,
                     std::optional<EvalResult>& cancelled);
    // Steps `from`, from + 1, … as TextChain::run takes them, growing the List `acc` in place as
    // `append` and `concat` grow a List held alone; a step whose items cannot be made here, or
    // that the List may not take, is handed back.
    FoldRun run(Evaluator& ev, const Value* driver, std::optional<std::uint64_t> length, std::int64_t cap,
                std::uint64_t from, Value acc);

private:
    // What a leaf adds, compiled: the items (an `append`'s one), or a closed List's.
    struct Adds {
        std::vector<StepItem> items;
        std::optional<Value> list;
    };
    // Whether the run alone holds the List `acc`: laid out anew where another holds it too (a
    // seed a step kept), or in room for the items of steps `from` to the driver's end where
    // the budget has room for all of it, so that a run of known length grows its storage once.
    bool held_alone(Value& acc, std::optional<std::uint64_t> length, std::uint64_t from);

    GrowthStep tree_;
    std::vector<std::optional<Adds>> adds_; // per leaf that grows; empty: not compiled
    std::vector<Value> scratch_;            // a step's items, before the List takes them
};

} // namespace glimmer::eval
