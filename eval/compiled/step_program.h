#pragma once
// A fold's guard and step made once into a program for its whole loop, so that a step the
// compiled plans do not take costs little more than its operations.
//
// The interpreter evaluates each node of a step through the evaluator's core: it asks which
// frame the node reads, looks for the node among the step's results so far, computes it
// through the dispatch on its kind, and copies the answer into the step's results; an operand
// that reads no frame of the loop is looked up in the memo at every step. A `StepProgram`
// settles all of that once, when the fold is first met:
//
//   - Each node of the step that reads the loop's frame is a cell with a slot, and holds the
//     slots of its operands, so an operand is found by its index, not by a table.
//   - A node that reads no frame of the loop (a literal, a binding, a read of an outer loop's
//     frame) is evaluated where the interpreter first evaluates it (by the step around the
//     loop, where that holds it), then kept for the loop, which changes nothing it reads.
//   - The common kinds (the accumulator and element reads, operators, `if`, builtin calls,
//     subscripts, Lists and Maps) are computed in the program from their operands' slots; any
//     other kind (an inner loop, a view, a range) by the interpreter from the loop's frames,
//     as without a program: the core never asks the program for a node (an inner loop after
//     a call that takes the accumulator is a conflict, eval/reuse.h; a read after one is the
//     program's own, `read_early`).
//   - What most steps ask at every step is answered without the interpreter's routers and
//     their wrapping, by the functions those routers end in: an operator on two numbers,
//     `len` of a List or text, one item of a List, array or Map, `fmt` of one number. The
//     accumulator and the element are lent to their readers where the loop's frame holds
//     them, not copied into the step; a List or Map literal that a call growing its place in
//     place reads alone is written into the place, never built (step_literal.cpp).
//   - A numeric sub-expression (`sin(i * 0.7) > 0.3`) is one cell (`Numbers`), counted as the
//     nodes it stands for.
//
// What it answers is what the interpreter answers: the same operations in the same order,
// the same failures with the same origin, and a step ended as soon as a cancel flag is up.
// Each node of the step is counted computed once a step, as the interpreter counts it; a node
// that reads only the frame of a loop around this one is computed once for the loop, where
// the interpreter computes it again at each step (and so meets the depth limit only where it
// is first asked). A value with one reader a step is made where that reader takes it, never
// held; the others are held in their slots, forgotten when the next step begins (so the
// accumulator taken in place is held once), and all of them when the loop ends. A step whose
// nodes another loop inside it reads at its own depth, or whose cone is too large or deep to
// settle, has no program and runs in the interpreter.

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "elab/builtins.h"
#include "eval/compiled/flat_step.h"
#include "syntax/binop.h"
#include "eval/evaluator.h"
#include "eval/interp_entries.h"
#include "eval/outcome.h"
#include "eval/reuse.h"
#include "value/node_id.h"

namespace glimmer {
class Graph;
}

namespace glimmer::eval {

class StepProgram final : public StepNodes {
public:
    // The program of `fold`'s guard and step; null when it has none (see above).
    static std::shared_ptr<StepProgram> of(const Graph& g, NodeId fold);

    // The result of `root` (the guard or the step) in the current step; with `take`, taken
    // out of its slot (the step's answer, which nothing in the step reads again).
    EvalResult run(Evaluator& ev, const Graph& g, NodeId root, ReadSet& reads, bool take);
    // Drops the current step's result of `node`, so that the frame holds the value it read
    // alone (a call that changes it in place is about to take it).
    void forget(NodeId node) override {
        if (const std::optional<std::uint32_t> k = cell_of(node))
            forget_cell(*k);
    }
    // For a program of a loop inside the step (see `computed_once`).
    const EvalResult* result_of(Evaluator& ev, const Graph& g, NodeId node, ReadSet& reads) override {
        const std::optional<std::uint32_t> k = cell_of(node);
        return k ? &at(ev, g, *k, reads) : nullptr;
    }
    // The same for the node of cell `k`, found once by `cell_of` by a caller that forgets it
    // at every step.
    void forget_cell(std::uint32_t k) {
        lent_[k] = 0; // a loan of it, if any, ends
        if (held_[k] && cells_[k].kind != Kind::Once)
            release(k);
    }
    // The cell of `node` in this program; none for a node it does not hold.
    std::optional<std::uint32_t> cell_of(NodeId node) const {
        // Unsigned: an id below the table's first wraps past its end.
        const std::uint32_t at = node - table_first_;
        if (at >= table_.size())
            return indexed_cell_of(node);
        if (table_[at] == NO_CELL)
            return std::nullopt;
        return table_[at];
    }

    // How many cells it holds: nodes read once a step, and nodes read once a loop.
    std::size_t size() const { return cells_.size(); }
    // How many of its cells are found by a table of node ids rather than by search.
    std::size_t cells_in_table() const { return cells_.size() - index_.size(); }

    // The loop running this program: its steps begin with `next_step`, and its end forgets
    // every result, so that the program holds no value past its loop.
    class Loop {
    public:
        // Nothing is held when a loop begins: the last one's end forgot every result, and
        // nothing computes a cell outside a loop. The loop's frame, `f`, is in place already:
        // its entry stays where it is while the loop runs (a loop inside the step puts it back
        // as it found it), so the program reads the accumulator and the element there without
        // looking the frame up.
        Loop(Evaluator& ev, StepProgram& p, Frame::Fold& f) : step_(Interp::work(ev).step), p_(p) {
            p_.running_ = true;
            p_.fold_ = &f;
        }
        ~Loop() {
            p_.forget_all();
            p_.running_ = false;
            p_.fold_ = nullptr;
            p_.takers_of_ = nullptr;
        }
        Loop(const Loop&) = delete;
        Loop& operator=(const Loop&) = delete;
        void next_step() { p_.forget_step(); }
        // The program made the innermost running one while the guard or step evaluates.
        class Active {
        public:
            explicit Active(Loop& l) : l_(l) {
                l_.p_.outer_ = l_.step_;
                l_.step_ = &l_.p_;
            }
            ~Active() { l_.step_ = l_.p_.outer_; }
            Active(const Active&) = delete;
            Active& operator=(const Active&) = delete;

        private:
            Loop& l_;
        };

    private:
        // The evaluation's innermost running program.
        StepNodes*& step_;
        StepProgram& p_;
    };

    // Whether a loop runs it now: a fold met again inside its own step runs in the interpreter.
    bool running() const { return running_; }

    // `Join`: a `+` that may join a text to a place of the accumulator (see `joined`).
    enum class Kind : std::uint8_t { Once, Acc, Elem, Bin, Join, Neg, Not, If, Call, Subscript, List, Map, Other };
    // No builtin the program answers itself (see `Cell::builtin`).
    static constexpr builtins::BuiltinId NO_BUILTIN = 0xff;
    static_assert(builtins::id::COUNT < NO_BUILTIN);
    // A cell that is the root of no numeric sub-expression (see `Numbers`).
    static constexpr std::uint32_t NO_NUMBERS = ~std::uint32_t(0);
    struct Cell {
        NodeId node = 0;
        Kind kind = Kind::Other;
        // A call's builtin, when no fiber of the graph lifts its name (`NO_BUILTIN`
        // otherwise): found when the program is made, not asked of the graph at every step.
        builtins::BuiltinId builtin = NO_BUILTIN;
        // A binary operator's operator, and whether a subscript picks by one index: kept for
        // the same reason.
        BinOp bin{};
        bool one_index = false;
        // Whether its one reader takes its value out of the slot (see `hand`), rather than it
        // be held twice until the step ends: read once a step, and not once a loop. A List the
        // step grows is then held once when the next step takes it.
        bool taken = false;
        std::uint32_t first = 0; // its operands' cells: `operands_[first, first + count)`
        std::uint32_t count = 0;
        // The numeric sub-expression it is the root of (`numbers_`), or `NO_NUMBERS`.
        std::uint32_t numbers = NO_NUMBERS;
    };

private:
    // A numeric sub-expression of the step (`sin(i * 0.7) > 0.3`): operators, negations and
    // real functions of one number, each cell inside it but its root read by the next one up
    // alone. Computed as one cell, its root's, by the flat operations of a compiled fold step
    // (flat_step.h), lowered at the step that first meets its leaves' fibers; otherwise, and
    // at every step whose leaves have other fibers, cell by cell (step_numbers.cpp,
    // `stats.numbers_as_one`).
    struct Numbers {
        struct Leaf {
            std::uint32_t cell;
            std::uint32_t depth; // below the root, where node by node first reads it
            bool once;           // read once a loop: its value stays while the loop runs
        };
        std::vector<std::uint32_t> inside; // the cells it stands for, its root first
        std::vector<Leaf> leaves;          // the cells it reads, each once, in the order first read
        std::uint32_t depth = 0;           // of its deepest cell inside, below the root
        // Lowered for the fibers its leaves had then: per leaf its fiber and register's place.
        std::optional<FlatStep> flat;
        std::vector<block::Reg> places;
        block::Reg answer{};
        std::vector<double> reals;
        std::vector<std::int64_t> ints;
        std::uint32_t lowerings = 0;
        // Whether the leaves read once a loop are in their registers for the running loop.
        bool loaded = false;
    };
    struct Lowering;
    // Which cells may lie inside a numeric sub-expression.
    static bool numeric(const Cell& c);
    // Finds the step's numeric sub-expressions of two cells or more, given which cells read
    // each cell (`parents`, a reader that is no cell as ~0).
    void find_numbers(const std::vector<std::vector<std::uint32_t>>& parents);
    // The value of numeric cell `c`'s sub-expression computed as one cell; none where it is
    // computed cell by cell (see the .cpp).
    [[gnu::noinline]] std::optional<Value> numbers_of(Evaluator& ev, const Graph& g, const Cell& c, ReadSet& reads);
    // The leaves of `x` read into its registers: false at the first that fails or has
    // another fiber than it was lowered for, `differs` telling which.
    bool leaves_read(Evaluator& ev, const Graph& g, Numbers& x, ReadSet& reads, bool& differs);
    // The value of leaf `l`; null where it fails (its failure held in its slot) or is cancelled.
    const Value* leaf_at(Evaluator& ev, const Graph& g, const Numbers::Leaf& l, ReadSet& reads);
    std::optional<std::uint32_t> lowered(Evaluator& ev, const Graph& g, Numbers& x, Lowering& w, std::uint32_t k,
                                         ReadSet& reads);

    // The values of a cell's operands or a literal's items: most hold a few, kept here
    // without an allocation per step, and only as many made (and dropped) as are asked for.
    // Many may throw `std::bad_alloc`.
    class OperandValues {
    public:
        explicit OperandValues(std::size_t n) : n_(n) {
            if (n <= FEW)
                std::uninitialized_default_construct_n(few(), n);
            else
                many_.resize(n);
        }
        ~OperandValues() {
            if (n_ <= FEW)
                std::destroy_n(few(), n_);
        }
        OperandValues(const OperandValues&) = delete;
        OperandValues& operator=(const OperandValues&) = delete;
        std::span<Value> all() { return n_ <= FEW ? std::span<Value>(few(), n_) : std::span<Value>(many_); }

    private:
        static constexpr std::size_t FEW = 4;
        Value* few() { return std::launder(reinterpret_cast<Value*>(room_)); }
        alignas(Value) unsigned char room_[FEW * sizeof(Value)];
        std::vector<Value> many_;
        std::size_t n_;
    };

    // The reads a call that takes its place makes first (`ReusePlan::Taker::early`), computed
    // in their cells as the interpreter's `read_before_taking` computes them. Most takers
    // have none, and pay no call.
    void read_early(Evaluator& ev, const Graph& g, const ReusePlan::Taker& t, ReadSet& reads) {
        if (!t.early.empty())
            read_each_early(ev, g, t, reads);
    }
    void read_each_early(Evaluator& ev, const Graph& g, const ReusePlan::Taker& t, ReadSet& reads);
    // The result of cell `k` in the current step, computed on the first ask.
    const EvalResult& at(Evaluator& ev, const Graph& g, std::uint32_t k, ReadSet& reads) {
        return held_[k] ? results_[k] : computed(ev, g, k, reads);
    }
    const EvalResult& computed(Evaluator& ev, const Graph& g, std::uint32_t k, ReadSet& reads);
    // The value of cell `k`, which is not held and whose one reader takes it, made for that
    // reader in `out` rather than held in its slot and handed out of it; its failure, held in
    // its slot as `computed` holds it, otherwise.
    const EvalResult* fresh(Evaluator& ev, const Graph& g, std::uint32_t k, ReadSet& reads, Value& out);
    // What `computed` does between finding the cell may be computed and holding its answer:
    // the answer made in `r`, which holds nothing, one level down, counted as computed.
    [[gnu::always_inline]] void made_into(Evaluator& ev, const Graph& g, std::uint32_t k, ReadSet& reads,
                                          std::uint32_t& level, EvalResult& r);
    [[gnu::cold, gnu::noinline]] const EvalResult& computed_once(Evaluator& ev, const Graph& g, std::uint32_t k,
                                                                 ReadSet& reads);
    [[gnu::cold, gnu::noinline]] const EvalResult& too_deep(std::uint32_t k);
    // Made part of `computed`, its one caller: a cell of a step is then one call deep, not
    // two, for 1-2% of a step's instructions.
    [[gnu::always_inline]] EvalResult compute(Evaluator& ev, const Graph& g, const Cell& c, ReadSet& reads);
    EvalResult compute_call(Evaluator& ev, const Graph& g, const Cell& c, ReadSet& reads);
    // The taker of the running fold's plan (eval/reuse.h) that cell `k` is, with the plan;
    // none when it is none. Found for every cell once a loop (`takers_`), not searched for
    // at every step; the plan of a fold around this one (its guard runs under it) takes none.
    const ReusePlan::Taker* taker_at(Evaluator& ev, std::uint32_t k, const ReusePlan*& plan) {
        plan = Interp::work(ev).reuse;
        if (!plan || plan->depth != depth_)
            return nullptr;
        if (plan != takers_of_)
            settle_takers(*plan);
        return takers_[k];
    }
    void settle_takers(const ReusePlan& plan);
    // A binary operator's cell, as the interpreter computes it.
    EvalResult binary_cell(Evaluator& ev, const Graph& g, const Cell& c, ReadSet& reads);
    // A `Join` cell: taken in place by the running fold's plan (eval/reuse.h) when it is one
    // of its takers and its place holds a text, else a binary operator's cell. Out of
    // `compute`'s way.
    [[gnu::noinline]] EvalResult joined(Evaluator& ev, const Graph& g, const Cell& c, ReadSet& reads);
    // The item that subscript cell `k`, one place of the accumulator, picks, read where the
    // frame holds it for a reader that picks inside it at once (`m["a"]["n"]`, `p[0][rel(-1)]`)
    // rather than copied into the cell, which its other readers would hold against the call
    // that grows it: lent (`lend`), as is the accumulator inside it. Made in `made` off a
    // field's site. Null where the cell is to be computed.
    const Value* read_through(Evaluator& ev, std::uint32_t k, std::optional<Value>& made);
    // A subscript's cell; the item a one-place subscript of a List, array or Map picks is
    // copied out where it is held.
    EvalResult compute_subscript(Evaluator& ev, const Graph& g, const Cell& c, ReadSet& reads);
    // A List or Map literal's cell.
    EvalResult compute_literal(Evaluator& ev, const Graph& g, const Cell& c, ReadSet& reads);
    // The frame's accumulator, rebuilt in place from `items`, for the step's List literal to
    // take out of the frame; null where it cannot be (see the .cpp).
    Value* rebuilt_accumulator(Evaluator& ev, std::span<Value> items);
    // The accumulator where this loop's frame holds it, lent (`lend`) to a reader of cell `k`
    // that copies out what it reads at once, rather than copied into the cell: when `k` is the
    // accumulator's cell and does not hold it. Null where the cell is to be computed.
    const Value* lent_accumulator(Evaluator& ev, std::uint32_t k) {
        return k == acc_ && !held_[k] && lend(ev, k) ? &fold_->acc : nullptr;
    }
    // The loop's element where its frame holds it, lent (`lend`) to a reader of cell `k` that copies it
    // out at once, when `k` is the element's cell and not held (its one reader only counted, unless it may
    // yet compute it: `again`); else null. Asked of every operand, so made where the operand is read.
    [[gnu::always_inline]] const Value* lent_element(Evaluator& ev, std::uint32_t k, bool again = false) {
        if (cells_[k].kind != Kind::Elem || held_[k] || !fold_->elem ||
            !(lent_[k] || (cells_[k].taken && !again ? counted_as_computed(ev, k) : lend(ev, k))))
            return nullptr;
        ++Interp::outputs(ev).stats.elements_lent;
        return &*fold_->elem;
    }
    // Counts cell `k` computed, as `computed` counts it, for a reader lent its value; false,
    // counting nothing, where computing it would refuse (a cancelled or too deep step).
    bool counted_as_computed(Evaluator& ev, std::uint32_t k);
    // Lends cell `k`, which is not held, to its readers: counted computed once while it is
    // lent (`lent_`); the cell's own computing, its forgetting, the step's end, or (for the
    // accumulator read once a step) its one reader done with it ends the loan. False where
    // it cannot be counted.
    [[gnu::always_inline]] bool lend(Evaluator& ev, std::uint32_t k) {
        if (lent_[k])
            return true;
        if (!counted_as_computed(ev, k))
            return false;
        lent_[k] = 1;
        // The accumulator's loan is ended by the step's end itself, unlisted.
        if (k == acc_)
            ++Interp::outputs(ev).stats.accumulators_lent;
        else
            step_held_.push_back(k);
        return true;
    }
    // The value of operand cell `k` for its reader, into `out`: the element lent, the cell's
    // value made for its one reader where it takes it (see `fresh`), or handed over (see
    // `hand`); the cell's failure, held in its slot, otherwise.
    [[gnu::always_inline]] const EvalResult* operand(Evaluator& ev, const Graph& g, std::uint32_t k, ReadSet& reads,
                                                     Value& out) {
        if (!held_[k]) {
            if (const Value* e = lent_element(ev, k)) {
                out = *e;
                return nullptr;
            }
            if (taken_by_reader(k))
                return fresh(ev, g, k, reads, out);
        }
        const EvalResult& r = at(ev, g, k, reads);
        if (!r.is_value())
            return &r;
        hand(k, out);
        return nullptr;
    }
    // The value a List or Map literal cell makes of its items (taken from `items`), as the
    // interpreter makes it.
    static Value built(const Graph& g, const Cell& c, std::span<Value> items);
    // Holds the result just made in slot `k` for the rest of the step, named as failing at
    // its cell's node when it fails; cancelled, and not held, when it was.
    const EvalResult& hold(std::uint32_t k) {
        EvalResult& r = results_[k];
        if (r.is_cancelled())
            return cancelled_;
        if (r.is_error() && !r.error().origin)
            name_failure(k);
        step_held_.push_back(k);
        held_[k] = 1;
        return r;
    }
    void name_failure(std::uint32_t k);
    // The call `c` of `plan`'s taker `t` grown by the items of its literal cell `k`, which are
    // computed as `computed` computes the cell but never built into a value; the literal's
    // failure when it fails, made in `out` (cancelled when asked). False, with the literal
    // built and held in its slot, when the place cannot be taken that way.
    bool grown_unbuilt(Evaluator& ev, const Graph& g, const ReusePlan& plan, const ReusePlan::Taker& t,
                       const Cell& c, std::uint32_t k, ReadSet& reads, EvalResult& out);
    // Copies the values of the cell's operands into `out`, in order; the first result that
    // is not a value, if any.
    const EvalResult* gather(Evaluator& ev, const Graph& g, const Cell& c, std::span<Value> out, ReadSet& reads);
    // The result of held cell `k` moved (or copied, for a cell read again) straight into the
    // reader's place `out`, a taken one let go: a text or a List is then moved once, not into
    // a value of its own first.
    [[gnu::always_inline]] void hand(std::uint32_t k, Value& out) {
        if (!taken_by_reader(k)) {
            out = results_[k].value();
            return;
        }
        out = std::move(results_[k]).take_value();
        release(k);
    }
    // Whether cell `k`'s one reader takes its value out of the slot.
    [[gnu::always_inline]] bool taken_by_reader(std::uint32_t k) const { return cells_[k].taken; }
    // Gives a value handed out of cell `k` back to its slot, so that it is read again there
    // rather than computed again.
    void restore(std::uint32_t k, Value v);
    // Lets the value of held cell `k` go: its one reader has read it.
    [[gnu::always_inline]] void release(std::uint32_t k) {
        results_[k].reset();
        held_[k] = 0;
    }
    std::optional<std::uint32_t> indexed_cell_of(NodeId node) const;
    void forget_step();
    void forget_all();

    // The depth of the fold's frame: a reuse plan of another fold takes none of its cells.
    std::uint64_t depth_ = 0;
    std::vector<Cell> cells_;
    std::vector<std::uint32_t> operands_;
    std::vector<Numbers> numbers_;
    // The List and Map literals that one call alone reads as its second argument, their keys
    // told apart: a call that grows its place in place may take their items unbuilt.
    std::vector<std::uint8_t> unbuilt_;
    // Each cell by its node's id: a table from `table_first_` on over the span of the cells
    // that read the loop's frame, when that span is close (`NO_CELL` where a node is no
    // cell), and the index, in the order of node ids, of every cell outside it.
    static constexpr std::uint32_t NO_CELL = ~std::uint32_t(0);
    std::vector<std::uint32_t> table_;
    NodeId table_first_ = 0;
    std::vector<std::pair<NodeId, std::uint32_t>> index_;

    // Results: the current step's (listed in `step_held_`) and the loop's (`loop_held_`).
    std::vector<EvalResult> results_;
    std::vector<std::uint8_t> held_;
    // Cells counted computed this step though not held, lent to their readers (see `lend`),
    // listed in `step_held_` but for the accumulator's.
    std::vector<std::uint8_t> lent_;
    std::vector<std::uint32_t> step_held_;
    std::vector<std::uint32_t> loop_held_;
    EvalResult cancelled_ = EvalResult::cancelled();

    // The cell of the step's read of the accumulator (the graph holds one such node).
    std::optional<std::uint32_t> acc_;
    // The cell whose value is the step's answer, while the step is computed to be the next
    // accumulator: the step's own, then the branch each `if` on the way takes, once its
    // condition is met. A List literal made there may rebuild the accumulator's own List
    // (`rebuilt_accumulator`): nothing in the step is computed after it. `NO_CELL` otherwise.
    std::uint32_t answering_ = NO_CELL;
    StepNodes* outer_ = nullptr;
    bool running_ = false;
    // The running loop's frame (see `Loop`); null outside a loop.
    Frame::Fold* fold_ = nullptr;
    // The plan whose takers `takers_` holds by cell, for the running loop (see `taker_at`).
    const ReusePlan* takers_of_ = nullptr;
    std::vector<const ReusePlan::Taker*> takers_;
};

} // namespace glimmer::eval
