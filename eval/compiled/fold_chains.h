#pragma once
// The chains of a `reduce` that grows its accumulator in place while the loop alone holds it:
// a text joined by `+` (TextChain), a series grown by `concat` or `append` (SeriesChain), a
// List grown by `append` (ListChain). compute_fold (eval/fold.cpp) runs the first step through the
// interpreter, and the steps after it are the chain's: its own run where the fold's plan is one
// (eval/compiled/fold_program.h), else the interpreter's loop calling its `step`.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "eval/compiled/block_program.h"
#include "eval/compiled/fold_program.h"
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
    // The element's fiber the arguments were compiled for.
    Elem::Kind elem() const { return elem_; }
    // The call at the element read as x (a Real or Bool) and n (an Int); none when an argument
    // has to be evaluated by the interpreter. A failure without an origin is given `call`'s.
    std::optional<EvalResult> apply(double x, std::int64_t n);

private:
    NumberCall() = default;
    NodeId call_ = 0;
    std::optional<builtins::BuiltinId> builtin_; // or, for a builtin found by name, `name_`
    std::string name_;
    std::vector<std::optional<BlockProgram>> args_; // none: a closed argument, its value in `fixed_`
    std::vector<Value> fixed_;
    Elem::Kind elem_ = Elem::Kind::Real;
};

// The text joins of a `reduce` step `acc + a + b + …`, its right operands read by nothing
// that reads the accumulator (nor is the guard): the loop alone then holds the accumulator,
// and while it is a text the chain keeps it as characters that grow in place (doubling, so
// that a text built step by step costs time linear in its length), counted against the
// memory budget as the text's own storage would be. Its room grows only as far as the budget
// has room for beside the old room, which is alive while the text is copied: a step beyond
// that is the interpreter's, and refused (or not) by `+` itself.
class TextChain {
public:
    static std::optional<TextChain> of(const Graph& g, NodeId node);
    TextChain(TextChain&&) noexcept;
    TextChain& operator=(TextChain&&) = delete;
    TextChain(const TextChain&) = delete;
    ~TextChain();

    // Whether the step of an accumulator `acc` runs here: while the chain holds the text,
    // or when `acc` is a text it takes over.
    bool takes(const Value& acc) const { return building_ || acc.if_str(); }
    // A step on `acc` (the loop's accumulator: none while the chain holds the text), joined
    // in place, answering none; or cancelled; or, having changed nothing, no result: the step
    // is the interpreter's (an operand that fails or is not a text, a joined text past its
    // limit or the budget's room), which takes it node by node with `value(acc)` in its frame.
    std::optional<EvalResult> step(Evaluator& ev, const Graph& g, Value& acc, ReadSet& reads);
    // Whether the steps after the first can run here without the interpreter: every right
    // operand is closed, or a builtin applied to compiled numbers of the driver's elements.
    bool runs(const Value* driver) const;
    // Steps `from`, from + 1, … (of a `reduce` without a guard, when `runs`): the driver and
    // its length as the loop found them. A step whose operand fails or is not a text is
    // handed back to the interpreter, as `next`, having changed nothing; so is a step whose
    // joined text the budget has no room for.
    FoldRun run(Evaluator& ev, const Value* driver, std::optional<std::uint64_t> length, std::int64_t cap,
                std::uint64_t from, Value acc);
    // The accumulator as a value: the text the chain holds, or `acc` as the step left it.
    Value value(Value acc);

private:
    TextChain() = default;
    void count();
    bool join_all(Value& acc);
    bool grow(const std::string& from, std::uint64_t total);

    std::vector<std::pair<NodeId, NodeId>> joins_; // (the `+` node, its right operand), innermost first
    // The texts of right operands that read no loop's frame: one value for the whole loop,
    // read once (the memo would answer the same at every step).
    std::vector<std::optional<std::string>> closed_;
    std::vector<bool> is_closed_;
    // A right operand that is a builtin applied to numbers of the step, as `fmt(i)`, by join;
    // applied to the element read from the frame when it is of the fiber it was compiled for.
    std::optional<EvalResult> apply(Evaluator& ev, std::size_t k);
    void compile_applied(Evaluator& ev, const Graph& g, std::size_t k, ReadSet& reads);
    std::uint64_t depth_ = 0;
    std::vector<std::optional<NumberCall>> applied_;
    std::vector<bool> tried_;
    bool building_ = false;
    std::string chars_;
    std::size_t counted_ = 0;                     // of chars_'s capacity, what the memory budget counts
    std::vector<std::optional<EvalResult>> made_; // a step's operands that are not closed
};

// The step `concat(acc, b)` or `append(acc, x)` of a `reduce`, b or x read by nothing that
// reads the accumulator (nor is the guard): while the accumulator and each b are series
// (rank-1 Real fields), or each x a number, the chain keeps the accumulator's samples in one
// buffer that grows in place (doubling, counted against the memory budget as a field's
// storage is), so that a series built step by step costs time linear in its length. A step it
// cannot take as the builtin would take it (another kind of value, a limit met, the budget
// near its end) is handed to `concat` itself, or to the interpreter's step of `append` (which
// asks for its storage as it builds it), with the accumulator as a value, and answers in their
// words.
class SeriesChain {
public:
    static std::optional<SeriesChain> of(const Graph& g, NodeId node);

    // Whether the step of an accumulator `acc` runs here: while the chain holds the series,
    // or when `acc` is a series it takes over.
    bool takes(const Value& acc) const;
    // A step on `acc`: the answer (none while the chain holds the series), or the failure
    // of the operand or of the builtin, as the interpreter would give it.
    EvalResult step(Evaluator& ev, const Graph& g, Value acc, ReadSet& reads);
    // Whether the steps after the first can run here without the interpreter: an `append`
    // chain that holds the series, its appended number compiled (here, once) from the
    // driver's element. The cancellation of a node the compilation evaluated is left in
    // `cancelled`.
    bool compile_run(Evaluator& ev, const Graph& g, const Value* driver, ReadSet& reads,
                     std::optional<EvalResult>& cancelled);
    // Steps `from`, from + 1, … (of a `reduce` without a guard, once `compile_run` said so). A
    // step whose number the program cannot finish, or that the budget has no room for, is
    // handed back as `next`, the chain still holding the series.
    FoldRun run(Evaluator& ev, const Value* driver, std::optional<std::uint64_t> length, std::int64_t cap,
                std::uint64_t from);
    // The accumulator as a value: the series the chain holds, or `acc` as the step left it.
    Value value(Value acc);

private:
    SeriesChain(NodeId call, NodeId rhs, builtins::BuiltinId id, bool appends, std::uint64_t depth)
        : call_(call), rhs_(rhs), builtin_(id), appends_(appends), depth_(depth) {}
    // Appends `n` samples when the builtin would add them without a failure and the budget has
    // room for the interpreter's copy; false, having changed nothing, otherwise.
    bool append(const double* more, std::size_t n);
    // Takes over the series `acc` the loop held.
    void take_over(Value& acc);

    NodeId call_;
    NodeId rhs_;
    builtins::BuiltinId builtin_;
    bool appends_;        // `append` of a number (which keeps the series' start), else `concat`
    std::uint64_t depth_; // the fold header's
    bool building_ = false;
    std::optional<BlockProgram> number_;
    Components samples_;
    std::vector<std::int64_t> start_;
};

// The step `append(acc, x)` of a `reduce`, x read by nothing that reads the accumulator (nor is
// the guard): while the accumulator is a List, the chain keeps its items in one buffer that
// grows in place (doubling, counted against the memory budget as a List's items are), so that
// a List built item by item costs time linear in its length. A step whose List `append` would
// refuse, or that would hold Lists too deep, is the interpreter's, node by node, with the
// accumulator as a value in its frame: the refusal is its own.
class ListChain {
public:
    static std::optional<ListChain> of(const Graph& g, NodeId node);
    ListChain(ListChain&&) noexcept;
    ListChain& operator=(ListChain&&) = delete;
    ListChain(const ListChain&) = delete;
    ~ListChain();

    bool takes(const Value& acc) const { return building_ || acc.if_list_val(); }
    // A step on `acc` (the loop's accumulator: none while the chain holds the items): none
    // while the chain holds them, or the operand's failure or cancellation; or, having
    // changed nothing, no result: the step is the interpreter's, which takes it node by node
    // with `value(acc)` in its frame (the operand it evaluated is that step's already).
    std::optional<EvalResult> step(Evaluator& ev, const Graph& g, Value& acc, ReadSet& reads);
    // Whether the steps after the first can run here without the interpreter: a chain that
    // holds the items, each item made of parts compiled (here, once): the element itself, a
    // number of it, a builtin applied to numbers of it (`fmt(i)`), or texts of those and
    // closed ones joined by `+` (`"p" + fmt(i)`). A cancellation met while compiling is left
    // in `cancelled`.
    bool compile_run(Evaluator& ev, const Graph& g, const Value* driver, ReadSet& reads,
                     std::optional<EvalResult>& cancelled);
    // Steps `from`, from + 1, … (of a `reduce` without a guard, once `compile_run` said so). A
    // step whose item cannot be made here is handed back as `next`, the chain still holding
    // the items.
    FoldRun run(Evaluator& ev, const Value* driver, std::optional<std::uint64_t> length, std::int64_t cap,
                std::uint64_t from);
    Value value(Value acc);

private:
    ListChain(NodeId rhs, std::uint64_t depth) : rhs_(rhs), depth_(depth) {}
    bool push(Value& acc, Value item);
    void count();
    // One part of the item: a closed value, the element, a number of it, or a call of numbers.
    struct Part {
        std::optional<Value> fixed;
        bool elem = false;
        std::optional<BlockProgram> number;
        std::optional<NumberCall> call;
    };
    bool compile(Evaluator& ev, const Graph& g, const Value* driver, ReadSet& reads);
    std::optional<Value> made(const Value::List* items, std::uint64_t i, double x, std::int64_t n);

    NodeId rhs_;
    std::uint64_t depth_;            // the fold header's
    std::optional<Elem::Kind> elem_; // the element's fiber the parts were compiled for
    std::vector<Part> parts_;        // none: not compiled; several: texts joined by `+`
    bool building_ = false;
    Value::List items_;
    std::uint64_t weight_ = 0; // the List's weight (`Value::weight`) as `append` counts it
    std::size_t counted_ = 0;  // of items_'s capacity, what the memory budget counts
};

// The chains that may grow a `reduce`'s accumulator in place, as its step's form admits them.
// At most one takes a given accumulator: a text is grown by a join, and the two grown by a
// call of `append` take a series and a List apart.
struct FoldChains {
    std::optional<TextChain> text;
    std::optional<SeriesChain> series;
    std::optional<ListChain> list;

    static FoldChains of(const Graph& g, NodeId node) {
        return FoldChains{TextChain::of(g, node), SeriesChain::of(g, node), ListChain::of(g, node)};
    }
};

} // namespace glimmer::eval
