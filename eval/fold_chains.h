#pragma once
// The chains of a `reduce` that grows its accumulator in place while the loop alone holds it:
// a text joined by `+` (TextChain), a series grown by `concat` (ConcatChain). compute_fold
// (fold.cpp) runs the first step through the interpreter and then the chain's steps.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "eval/block_program.h"
#include "eval/evaluator.h"
#include "eval/fold_program.h"
#include "eval/outcome.h"
#include "value/node_id.h"
#include "value/value.h"

namespace glimmer {
class Graph;
}

namespace glimmer::eval {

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
    // A right operand that is a builtin applied to numbers of the step, as `fmt(i)`: its
    // arguments compiled once the interpreter has evaluated the operand (so the nodes they
    // read outside the fold are memoised), the builtin applied to them as the interpreter
    // applies it.
    struct Applied {
        std::optional<builtins::BuiltinId> builtin; // or, for a builtin found by name, `name`
        std::string name;
        std::vector<std::optional<BlockProgram>> args; // none: a closed argument, its value in `fixed`
        std::vector<Value> fixed;
        Elem::Kind elem; // the element's fiber the arguments were compiled for
    };
    // The operand of join k by its compiled arguments, the step's element read from its frame
    // (apply) or given (apply_at); none when the element is not of the fiber they were
    // compiled for, or an argument has to be evaluated by the interpreter.
    std::optional<EvalResult> apply(Evaluator& ev, std::size_t k);
    std::optional<EvalResult> apply_at(std::size_t k, double x, std::int64_t n);
    void compile_applied(Evaluator& ev, const Graph& g, std::size_t k, ReadSet& reads);
    std::uint64_t depth_ = 0;
    std::vector<std::optional<Applied>> applied_;
    std::vector<bool> tried_;
    bool building_ = false;
    std::string chars_;
    std::size_t counted_ = 0;                     // of chars_'s capacity, what the memory budget counts
    std::vector<std::optional<EvalResult>> made_; // a step's operands that are not closed
};

// The step `concat(acc, b)` of a `reduce`, b read by nothing that reads the accumulator (nor
// is the guard): while the accumulator and each b are series (rank-1 Real fields), the chain
// keeps the accumulator's samples in one buffer that grows in place (doubling, counted
// against the memory budget as a field's storage is), so that a series built step by step
// costs time linear in its length. A step it cannot take as `concat` would take it (another
// kind of value, a limit met, the budget near its end) is handed to `concat` itself, with the
// accumulator as a value, and answers in `concat`'s words.
class ConcatChain {
public:
    static std::optional<ConcatChain> of(const Graph& g, NodeId node);

    // Whether the step of an accumulator `acc` runs here: while the chain holds the series,
    // or when `acc` is a series it takes over.
    bool takes(const Value& acc) const;
    // A step on `acc`: the answer (none while the chain holds the series), or the failure
    // of b or of `concat`, as the interpreter would give it.
    EvalResult step(Evaluator& ev, const Graph& g, Value acc, ReadSet& reads);
    // The accumulator as a value: the series the chain holds, or `acc` as the step left it.
    Value value(Value acc);

private:
    ConcatChain(NodeId call, NodeId rhs, builtins::BuiltinId id) : call_(call), rhs_(rhs), builtin_(id) {}
    // Appends `more` when `concat` would join it without a failure and the budget has room
    // for the interpreter's copy; false, having changed nothing, otherwise.
    bool append(const Components& more);

    NodeId call_;
    NodeId rhs_;
    builtins::BuiltinId builtin_;
    bool building_ = false;
    Components samples_;
};

} // namespace glimmer::eval
