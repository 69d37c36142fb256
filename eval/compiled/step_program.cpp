// A fold's guard and step made once into a program (see step_program.h).
//
// Sections: settling the cells; running a loop; computing a cell.
#include "eval/compiled/step_program.h"

#include <algorithm>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "base/checked.h"
#include "elab/graph.h"
#include "eval/entries.h"
#include "eval/interp_entries.h"
#include "eval/interp_kinds.h"
#include "eval/reuse.h"
#include "eval/subscript.h"
#include "value/map.h"

namespace glimmer::eval {

// ---- Settling the cells ------------------------------------------------------------------

namespace {

// Beyond these the step runs in the interpreter: a program this large gains nothing a
// step's own work would not hide, and its settling recurses one level per node.
constexpr std::size_t MOST_CELLS = 4096;
constexpr std::uint32_t MOST_LEVELS = 200;
// Frames are told apart by one bit each.
constexpr std::uint64_t MOST_DEPTH = 63;
// A program's cells are found through a table by node id when their ids lie this close
// together: at most this many entries a cell, beyond a few.
constexpr std::size_t TABLE_PER_CELL = 16;
constexpr std::size_t TABLE_SLACK = 256;

std::uint64_t bit(std::uint64_t depth) { return std::uint64_t(1) << depth; }

using Kind = StepProgram::Kind;
using Cell = StepProgram::Cell;

// What each node of the step reads, and the cells it becomes.
class Settle {
public:
    Settle(const Graph& g, std::uint64_t depth, std::optional<std::uint64_t> counted)
        : g_(g), depth_(depth), counted_(counted) {}

    bool ok() const { return ok_; }

    // The frames the node's cone reads and does not bind itself, one bit per depth.
    std::uint64_t frames_read(NodeId n, std::uint32_t level = 0) {
        if (!g_.open_depth(n))
            return 0;
        if (auto it = read_.find(n); it != read_.end())
            return it->second;
        if (level > MOST_LEVELS) {
            ok_ = false;
            return 0;
        }
        const Op& op = g_.node(n);
        std::uint64_t frames = 0;
        if (const auto* s = op.as<Op::SlotRead>()) {
            if (s->depth > MOST_DEPTH)
                ok_ = false;
            else
                frames = bit(s->depth);
        }
        graph::for_each_child(op, [&](NodeId c) { frames |= frames_read(c, level + 1); });
        // A loop binds its own frame, and every frame of the loops inside it.
        std::optional<std::uint64_t> binds;
        if (const auto* f = op.as<Op::Fold>())
            binds = f->depth;
        else if (const auto* f = op.as<Op::For>())
            binds = f->depth;
        if (binds) {
            // A loop inside the step at the step's own depth (or shallower) would change the
            // frame the program's cells read: such a step is left to the interpreter.
            if (*binds <= depth_ || *binds > MOST_DEPTH)
                ok_ = false;
            else
                frames &= bit(*binds) - 1;
        }
        read_.emplace(n, frames);
        return frames;
    }

    // The cell of `n`, made with the cells of its operands; none for a node read in a
    // frame deeper than the step's (it belongs to a loop inside the step).
    std::optional<std::uint32_t> cell(NodeId n, std::uint32_t level = 0) {
        if (auto it = made_.find(n); it != made_.end())
            return it->second;
        if (!ok_ || level > MOST_LEVELS || cells.size() >= MOST_CELLS) {
            ok_ = false;
            return std::nullopt;
        }
        const std::uint64_t frames = frames_read(n);
        if (frames & ~(bit(depth_ + 1) - 1)) {
            // Its cells are those of the step it sits in that read no frame of their own.
            // Walked once, however many nodes read it: a shared inner cone is walked in
            // the time of its nodes, not of its paths.
            if (walked_.insert(n).second)
                graph::for_each_child(g_.node(n), [&](NodeId c) { read(cell(c, level + 1)); });
            return std::nullopt;
        }
        const auto k = static_cast<std::uint32_t>(cells.size());
        made_.emplace(n, k);
        cells.push_back(Cell{n, Kind::Once});
        readers.push_back(0);
        parents.emplace_back();
        if (!(frames & bit(depth_)))
            return k;
        const Op& op = g_.node(n);
        Kind kind = Kind::Other;
        builtins::BuiltinId builtin = StepProgram::NO_BUILTIN;
        BinOp bin{};
        bool one_index = false;
        if (const auto* s = op.as<Op::SlotRead>()) {
            if (s->kind.tag == SlotKind::Tag::Acc)
                kind = Kind::Acc;
            else if (s->kind.tag == SlotKind::Tag::Elem)
                kind = Kind::Elem;
        } else if (const auto* b = op.as<Op::Bin>()) {
            // A `+` that may join a text to a place of the accumulator, not add a range's element: a plan may take it.
            const Op& left = g_.node(b->lhs);
            const auto* slot = left.as<Op::SlotRead>();
            kind = may_join_text(g_, n, counted_) &&
                           ((slot && slot->kind.tag == SlotKind::Tag::Acc) || left.as<Op::Subscript>())
                       ? Kind::Join
                       : Kind::Bin;
            bin = b->op;
        } else if (op.as<Op::Neg>()) {
            kind = Kind::Neg;
        } else if (op.as<Op::Not>()) {
            kind = Kind::Not;
        } else if (op.as<Op::If>()) {
            kind = Kind::If;
        } else if (const auto* c = op.as<Op::Call>()) {
            kind = Kind::Call;
            if (c->builtin && !(g_.declares_fibers() && g_.fiber(c->name)))
                builtin = *c->builtin;
        } else if (const auto* sub = op.as<Op::Subscript>()) {
            kind = Kind::Subscript;
            one_index = sub->sels.size() == 1 && std::holds_alternative<SelOp::Index>(sub->sels.front().v);
        } else if (op.as<Op::List>()) {
            kind = Kind::List;
        } else if (op.as<Op::Map>()) {
            kind = Kind::Map;
        }
        // Its operands in the interpreter's order (a subscript's base, then each selector's
        // values); the interpreter's own kinds read from the frames, served nothing here.
        std::vector<std::uint32_t> own;
        graph::for_each_child(op, [&](NodeId c) {
            const std::optional<std::uint32_t> at = cell(c, level + 1);
            if (kind == Kind::Other)
                read(at);
            else if (at)
                own.push_back(*at);
            else
                ok_ = false;
        });
        if (!ok_)
            return std::nullopt;
        cells[k].kind = kind;
        cells[k].builtin = builtin;
        cells[k].bin = bin;
        cells[k].one_index = one_index;
        cells[k].first = static_cast<std::uint32_t>(operands.size());
        cells[k].count = static_cast<std::uint32_t>(own.size());
        operands.insert(operands.end(), own.begin(), own.end());
        for (std::uint32_t in : own) {
            ++readers[in];
            parents[in].push_back(k);
        }
        return k;
    }

    // Counts one more reader of the cell, if it is one.
    void read(std::optional<std::uint32_t> k) {
        if (k) {
            ++readers[*k];
            parents[*k].push_back(NO_PARENT);
        }
    }

    // Whether no step reads cell `k` more than once: its readers are cells that lie in the two
    // branches of `if`s which never evaluate their other branch (each answers no fiber, see
    // `answers_no_fiber`). Its one reader may then take its value out of the slot.
    bool read_once_a_step(std::uint32_t k) const {
        const std::vector<std::uint32_t>& ps = parents[k];
        for (std::size_t a = 0; a < ps.size(); ++a)
            for (std::size_t b = a + 1; b < ps.size(); ++b)
                if (!apart(k, ps[a], ps[b]))
                    return false;
        return true;
    }

    std::vector<Cell> cells;
    std::vector<std::uint32_t> operands;
    // How many places read each cell: operands of other cells, the interpreter's reads for
    // the kinds it computes and for the loops inside the step, and the guard and the step.
    std::vector<std::uint32_t> readers;
    // Which cells read each cell, `NO_PARENT` for the reads of the interpreter, the guard and
    // the step.
    static constexpr std::uint32_t NO_PARENT = ~std::uint32_t(0);
    std::vector<std::vector<std::uint32_t>> parents;

private:
    // The `if` branches every way to cell `r` through its reader `p` passes through: each
    // `if`'s cell with its branch's, walked up while a cell has one reader. `r` read as a
    // branch of an `if` lies in that branch itself.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> branches_above(std::uint32_t r, std::uint32_t p) const {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
        for (std::uint32_t at = r, steps = 0; steps < MOST_LEVELS; ++steps) {
            if (p != NO_PARENT && cells[p].kind == Kind::If && operands[cells[p].first] != at)
                out.emplace_back(p, at);
            if (p == NO_PARENT || parents[p].size() != 1)
                break;
            at = p;
            p = parents[at][0];
        }
        return out;
    }

    // Whether the reads of cell `k` by cells `a` and `b` lie in the two branches of one `if`
    // that evaluates only the branch it takes.
    bool apart(std::uint32_t k, std::uint32_t a, std::uint32_t b) const {
        if (a == NO_PARENT || b == NO_PARENT || a == b)
            return false;
        const auto above_a = branches_above(k, a);
        const auto above_b = branches_above(k, b);
        for (const auto& [ia, branch_a] : above_a)
            for (const auto& [ib, branch_b] : above_b) {
                if (ia != ib || branch_a == branch_b)
                    continue;
                const NodeId then = g_.node(cells[ia].node).as<Op::If>()->then;
                const NodeId other = g_.node(cells[ia].node).as<Op::If>()->else_;
                if (then != other && answers_no_fiber(g_, then) && answers_no_fiber(g_, other))
                    return true;
            }
        return false;
    }

    const Graph& g_;
    std::uint64_t depth_;
    std::optional<std::uint64_t> counted_; // the loop's depth when it runs over a range of integers
    bool ok_ = true;
    std::unordered_map<NodeId, std::uint64_t> read_;
    std::unordered_map<NodeId, std::uint32_t> made_;
    std::unordered_set<NodeId> walked_;
};

} // namespace

std::shared_ptr<StepProgram> StepProgram::of(const Graph& g, NodeId fold) {
    const auto& f = *g.node(fold).as<Op::Fold>();
    if (f.depth > MOST_DEPTH)
        return nullptr;
    Settle settle(g, f.depth, f.driver && g.node(*f.driver).as<Op::Range>() ? std::optional(f.depth) : std::nullopt);
    if (f.guard)
        settle.read(settle.cell(*f.guard));
    settle.read(settle.cell(f.step));
    if (!settle.ok() || settle.cells.empty())
        return nullptr;
    // A cell read in branches of `if`s that never both run is read once a step.
    for (std::uint32_t k = 0; k < settle.cells.size(); ++k)
        if (settle.readers[k] > 1 && settle.cells[k].kind != Kind::Once && settle.read_once_a_step(k))
            settle.readers[k] = 1;
    auto p = std::make_shared<StepProgram>();
    p->depth_ = f.depth;
    p->cells_ = std::move(settle.cells);
    p->operands_ = std::move(settle.operands);
    for (std::uint32_t k = 0; k < p->cells_.size(); ++k) {
        Cell& c = p->cells_[k];
        if (c.kind == Kind::Acc)
            p->acc_ = k;
        c.taken = settle.readers[k] == 1 && c.kind != Kind::Once;
    }
    p->find_numbers(settle.parents);
    p->unbuilt_.assign(p->cells_.size(), 0);
    for (const Cell& c : p->cells_) {
        if (c.kind != Kind::Call || c.count != 2)
            continue;
        const std::uint32_t arg = p->operands_[c.first + 1];
        const Cell& literal = p->cells_[arg];
        if (!literal.taken || (literal.kind != Kind::List && literal.kind != Kind::Map))
            continue;
        bool distinct = true;
        if (literal.kind == Kind::Map) {
            std::vector<std::string> keys = g.node(literal.node).as<Op::Map>()->keys;
            std::sort(keys.begin(), keys.end());
            distinct = keys.size() == literal.count && std::adjacent_find(keys.begin(), keys.end()) == keys.end();
        }
        p->unbuilt_[arg] = distinct ? 1 : 0;
    }
    // The cells by node id, for the interpreter's reads of them and the step's asks by id.
    // The nodes that read this loop's frame are made together, so their ids lie close: a
    // table over their span answers in one load. Cells read once a loop (a literal, a
    // binding) may lie anywhere; those outside the span are searched in the sorted index.
    NodeId lowest = ~NodeId(0), highest = 0;
    for (const Cell& c : p->cells_)
        if (c.kind != Kind::Once) {
            lowest = std::min(lowest, c.node);
            highest = std::max(highest, c.node);
        }
    const std::size_t span = lowest <= highest ? std::size_t(highest - lowest) + 1 : 0;
    if (span > 0 && span <= TABLE_PER_CELL * p->cells_.size() + TABLE_SLACK) {
        p->table_first_ = lowest;
        p->table_.assign(span, NO_CELL);
    }
    for (std::size_t k = 0; k < p->cells_.size(); ++k) {
        const NodeId n = p->cells_[k].node;
        if (!p->table_.empty() && n >= lowest && n <= highest)
            p->table_[n - lowest] = static_cast<std::uint32_t>(k);
        else
            p->index_.emplace_back(n, static_cast<std::uint32_t>(k));
    }
    std::sort(p->index_.begin(), p->index_.end());
    p->results_.resize(p->cells_.size(), EvalResult::cancelled());
    p->held_.assign(p->cells_.size(), 0);
    p->lent_.assign(p->cells_.size(), 0);
    // Room for each cell once, which is all a step lists unless it computes a cell again.
    p->step_held_.reserve(p->cells_.size());
    p->loop_held_.reserve(p->cells_.size());
    return p;
}

std::optional<std::uint32_t> StepProgram::indexed_cell_of(NodeId node) const {
    auto it = std::lower_bound(index_.begin(), index_.end(), std::pair<NodeId, std::uint32_t>(node, 0));
    if (it == index_.end() || it->first != node)
        return std::nullopt;
    return it->second;
}

// ---- Running a loop ----------------------------------------------------------------------

void StepProgram::forget_step() {
    for (std::uint32_t k : step_held_) {
        if (held_[k])
            release(k);
        lent_[k] = 0;
    }
    step_held_.clear();
    if (acc_)
        lent_[*acc_] = 0;
}

void StepProgram::forget_all() {
    forget_step();
    for (Numbers& x : numbers_)
        x.loaded = false;
    for (std::uint32_t k : loop_held_)
        release(k);
    loop_held_.clear();
}

EvalResult StepProgram::run(Evaluator& ev, const Graph& g, NodeId root, ReadSet& reads, bool take) {
    const std::optional<std::uint32_t> k = cell_of(root);
    if (!k)
        return Interp::child(ev, g, root, reads);
    ++Interp::outputs(ev).stats.program_steps;
    // A step that answers a List may rebuild the accumulator's own (see `rebuilt_accumulator`).
    answering_ = take ? *k : NO_CELL;
    // Nothing reads the step's answer after it: it is made where the loop takes it, rather
    // than held and copied, so that the next accumulator is held once.
    if (take && !held_[*k] && taken_by_reader(*k)) {
        Value v;
        const EvalResult* failed = fresh(ev, g, *k, reads, v);
        answering_ = NO_CELL;
        if (failed)
            return *failed;
        return EvalResult(std::move(v));
    }
    const EvalResult& r = at(ev, g, *k, reads);
    answering_ = NO_CELL;
    if (!take || cells_[*k].kind == Kind::Once || !held_[*k] || &r != &results_[*k])
        return r;
    // The step's answer, which nothing reads again: taken out of its slot, which lets it go.
    EvalResult answer = std::move(results_[*k]);
    release(*k);
    return answer;
}

void StepProgram::read_each_early(Evaluator& ev, const Graph& g, const ReusePlan::Taker& t, ReadSet& reads) {
    // Each result is held for the step, where its reader finds it; a failure among them is
    // its reader's to meet, after the taking, as it would have been.
    // A result the program does not hold is the interpreter's, memoised for the step there.
    auto takes_way = [&](NodeId cond, bool then) {
        std::optional<EvalResult> own;
        const std::optional<std::uint32_t> k = cell_of(cond);
        const EvalResult& c = k ? at(ev, g, *k, reads) : own.emplace(Interp::child(ev, g, cond, reads));
        const bool* holds = c.is_value() ? c.value().if_bool() : nullptr;
        return holds && *holds == then;
    };
    for (const ReusePlan::Taker::Early& x : t.early) {
        // A read made on one way to the call alone: its condition, met before the call
        // wherever it is met, says whether this step goes that way.
        if (x.cond && !takes_way(*x.cond, x.then))
            continue;
        if (const std::optional<std::uint32_t> k = cell_of(x.node))
            (void)at(ev, g, *k, reads);
        else
            (void)Interp::child(ev, g, x.node, reads);
    }
}

// ---- Computing a cell --------------------------------------------------------------------

const EvalResult& StepProgram::computed_once(Evaluator& ev, const Graph& g, std::uint32_t k, ReadSet& reads) {
    // Evaluated as the interpreter first evaluates it, where only the loops around this one
    // answer their own nodes: the step this loop sits in computes its own (`x` of `x := sin(i),
    // reduce q = … for y in s { … x < y … }`) once a step, not at each meeting of this loop.
    StepNodes*& step = Interp::work(ev).step;
    StepNodes* const here = std::exchange(step, outer_);
    const EvalResult* around = outer_ ? outer_->result_of(ev, g, cells_[k].node, reads) : nullptr;
    EvalResult r = around ? *around : Interp::child(ev, g, cells_[k].node, reads);
    step = here;
    Interp::outputs(ev).stats.read_around += around != nullptr;
    if (r.is_cancelled())
        return cancelled_;
    loop_held_.push_back(k);
    results_[k] = std::move(r);
    held_[k] = 1;
    return results_[k];
}

const EvalResult& StepProgram::too_deep(std::uint32_t k) {
    EvalError e = open_too_deep();
    e.origin = cells_[k].node;
    results_[k] = EvalResult(std::move(e));
    return results_[k]; // not held: asked again, it fails again
}

const EvalResult& StepProgram::computed(Evaluator& ev, const Graph& g, std::uint32_t k, ReadSet& reads) {
    // The first ask of a once-a-loop cell and a step too deep are met rarely: kept out of
    // the path every cell of every step takes.
    const Cell& c = cells_[k];
    if (c.kind == Kind::Once)
        return computed_once(ev, g, k, reads);
    // As the evaluator's core computes an open node.
    if (ev.cancelled_now())
        return cancelled_;
    std::uint32_t& level = Interp::level(ev);
    if (level >= OPEN_DEPTH_LIMIT)
        return too_deep(k);
    // The answer is made in its slot rather than moved there: the slot holds nothing now,
    // and holds a result again however the computing ends.
    EvalResult& r = results_[k];
    r.reset();
    made_into(ev, g, k, reads, level, r);
    return hold(k);
}

const EvalResult* StepProgram::fresh(Evaluator& ev, const Graph& g, std::uint32_t k, ReadSet& reads, Value& out) {
    // What `computed` and `hand` do together, without the slot between them.
    if (ev.cancelled_now())
        return &cancelled_;
    std::uint32_t& level = Interp::level(ev);
    if (level >= OPEN_DEPTH_LIMIT)
        return &too_deep(k);
    EvalResult r = EvalResult::cancelled();
    made_into(ev, g, k, reads, level, r);
    if (r.is_value()) {
        // Made in the reader's place, which most often holds nothing yet.
        std::destroy_at(&out);
        std::construct_at(&out, std::move(r).take_value());
        return nullptr;
    }
    if (r.is_cancelled())
        return &cancelled_;
    results_[k] = std::move(r);
    return &hold(k);
}

void StepProgram::made_into(Evaluator& ev, const Graph& g, std::uint32_t k, ReadSet& reads, std::uint32_t& level,
                            EvalResult& r) {
    const Cell& c = cells_[k];
    ++level;
    // A cell lent to a reader this step was counted then, as computing it is.
    if (lent_[k]) {
        lent_[k] = 0;
    } else {
        ++Interp::outputs(ev).stats.computed;
        if (ev.settings().before_compute)
            ev.settings().before_compute(c.node);
    }
    bool placed = false;
    try {
        ::new (static_cast<void*>(&r)) EvalResult(compute(ev, g, c, reads));
        placed = true;
        // Some answers were held to the limits when they were made: the frame's accumulator
        // and element (the step or seed before, the driver, whose items weigh and nest less
        // than it), the branch an `if` takes, which a fiber it lifts to makes no List or Map,
        // and the interpreter's.
        if (c.kind != Kind::Acc && c.kind != Kind::Elem && c.kind != Kind::If && c.kind != Kind::Other)
            Interp::hold_to_value_limits(r);
    } catch (const std::bad_alloc& e) {
        if (!placed)
            ::new (static_cast<void*>(&r)) EvalResult(EvalResult::cancelled());
        r = out_of_memory(e);
    } catch (...) {
        if (!placed)
            ::new (static_cast<void*>(&r)) EvalResult(EvalResult::cancelled());
        throw;
    }
    --level;
}

void StepProgram::name_failure(std::uint32_t k) {
    EvalError e = results_[k].error();
    e.origin = cells_[k].node;
    results_[k] = EvalResult(std::move(e));
}

// Inlined into `compute`; its copy out of line serves `joined` (step_join.cpp).
[[gnu::always_inline]] EvalResult StepProgram::binary_cell(Evaluator& ev, const Graph& g, const Cell& c,
                                                           ReadSet& reads) {
    const std::uint32_t* in = operands_.data() + c.first;
    // Held here: the right operand may be a call that takes the left one in place.
    Value lhs;
    if (const EvalResult* failed = operand(ev, g, in[0], reads, lhs))
        return *failed;
    const Value* rhs = lent_element(ev, in[1]);
    Value own_rhs;
    if (!rhs) {
        // Made here for this reader alone, or read where it is held.
        if (!held_[in[1]] && taken_by_reader(in[1])) {
            if (const EvalResult* failed = fresh(ev, g, in[1], reads, own_rhs))
                return *failed;
            rhs = &own_rhs;
        } else {
            const EvalResult& held = at(ev, g, in[1], reads);
            if (!held.is_value())
                return held;
            rhs = &held.value();
        }
    }
    // Two numbers are answered by `two_numbers`, which answers what the operator router
    // answers for them, without the router's stages and its wrapping of an answer that
    // cannot fail.
    if (std::optional<Value> v = two_numbers(c.bin, lhs, *rhs)) {
        ++Interp::outputs(ev).stats.program_direct;
        return std::move(*v);
    }
    // A text the step made and hands on to this `+` alone (`t + fmt(i) + ","`, the taker's
    // answer joined again) is joined where it lies rather than copied.
    if (c.bin == BinOp::Add && joined_in_place(lhs, *rhs)) {
        ++Interp::outputs(ev).stats.grown_alone;
        return lhs;
    }
    return binary_with(g, *g.node(c.node).as<Op::Bin>(), lhs, *rhs);
}

EvalResult StepProgram::compute(Evaluator& ev, const Graph& g, const Cell& c, ReadSet& reads) {
    if (c.numbers != NO_NUMBERS) [[unlikely]]
        if (std::optional<Value> v = numbers_of(ev, g, c, reads))
            return std::move(*v);
    const std::uint32_t* in = operands_.data() + c.first;
    switch (c.kind) {
    case Kind::Acc:
    case Kind::Elem:
        return read_fold_slot(*fold_, c.kind == Kind::Acc ? SlotKind::Tag::Acc : SlotKind::Tag::Elem);
    case Kind::Bin:
        return binary_cell(ev, g, c, reads);
    case Kind::Join:
        return joined(ev, g, c, reads);
    case Kind::Neg: {
        const EvalResult& v = at(ev, g, in[0], reads);
        if (!v.is_value())
            return v;
        const NodeId operand = g.node(c.node).as<Op::Neg>()->operand;
        return naming_port_text(answered(neg(v.value())), g, std::span<const NodeId>(&operand, 1),
                                std::span<const Value>(&v.value(), 1));
    }
    case Kind::Not: {
        const EvalResult& v = at(ev, g, in[0], reads);
        if (!v.is_value())
            return v;
        return answered(logical_not(v.value()));
    }
    case Kind::If: {
        Value cond;
        if (const EvalResult* failed = operand(ev, g, in[0], reads, cond))
            return *failed;
        const bool* b = cond.if_bool();
        if (!b)
            return if_condition_failure(cond);
        const auto& op = *g.node(c.node).as<Op::If>();
        const bool then = *b;
        const std::uint32_t branch = then ? in[1] : in[2];
        // The branch taken by the `if` that answers the step answers it in turn.
        if (answering_ == static_cast<std::uint32_t>(&c - cells_.data()))
            answering_ = branch;
        // The other branch, when its fiber is asked for, is read in its slot, not copied out.
        Value v;
        if (const EvalResult* failed = operand(ev, g, branch, reads, v))
            return *failed;
        if (!meets_other_branch(g, v, then ? op.else_ : op.then))
            return v;
        const std::uint32_t other = then ? in[2] : in[1];
        // A series grown in place under an `if` meets the accumulator it was taken from: its
        // fiber is read off the frame (what the accumulator's cell would read, the husk the
        // taking left), not copied into the cell and out again.
        if (!held_[other] && cells_[other].kind == Kind::Acc)
            if (meet_as_taken(v, fold_->acc)) {
                ++Interp::outputs(ev).stats.branches_met_in_place;
                return v;
            }
        return branches_met(std::move(v), at(ev, g, other, reads));
    }
    case Kind::Call:
        return compute_call(ev, g, c, reads);
    case Kind::Subscript:
        return compute_subscript(ev, g, c, reads);
    case Kind::List:
    case Kind::Map:
        return compute_literal(ev, g, c, reads);
    case Kind::Once:
    case Kind::Other:
        break;
    }
    return Interp::compute(ev, g, c.node, reads);
}

EvalResult StepProgram::compute_literal(Evaluator& ev, const Graph& g, const Cell& c, ReadSet& reads) {
    // The items are gathered where the cell is computed, not into storage of their own: a
    // step that rebuilds its accumulator's List writes them into that List's storage.
    OperandValues items(c.count);
    if (const EvalResult* failed = gather(ev, g, c, items.all(), reads))
        return *failed;
    if (c.kind == Kind::List && answering_ == static_cast<std::uint32_t>(&c - cells_.data()))
        if (Value* rebuilt = rebuilt_accumulator(ev, items.all()))
            return EvalResult(std::exchange(*rebuilt, Value::none()));
    return built(g, c, items.all());
}

Value StepProgram::built(const Graph& g, const Cell& c, std::span<Value> items) {
    if (c.kind == Kind::List)
        return Value::list(Value::List(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end())));
    const auto& keys = g.node(c.node).as<Op::Map>()->keys;
    std::vector<std::pair<std::string, Value>> pairs;
    pairs.reserve(keys.size());
    for (std::size_t j = 0; j < keys.size() && j < items.size(); ++j)
        pairs.emplace_back(keys[j], std::move(items[j]));
    return Value::map(std::make_shared<const MapVal>(MapVal::from_iter(std::move(pairs))));
}

bool StepProgram::counted_as_computed(Evaluator& ev, std::uint32_t k) {
    // Where computing the cell would refuse, the cell is computed and refuses.
    if (ev.cancelled_now() || Interp::level(ev) >= OPEN_DEPTH_LIMIT)
        return false;
    ++Interp::outputs(ev).stats.computed;
    if (ev.settings().before_compute)
        ev.settings().before_compute(cells_[k].node);
    return true;
}

Value* StepProgram::rebuilt_accumulator(Evaluator& ev, std::span<Value> items) {
    // The step's answer is the next accumulator: a List of the same length as the one the
    // frame holds once is written into that one's storage, which nothing reads again.
    if (!ev.settings().reuse_unique || !acc_)
        return nullptr;
    Value* acc = &fold_->acc;
    // The step's read of the accumulator holds it no longer: the frame is its one holder,
    // unless a value the step built holds it too.
    forget_cell(*acc_);
    Interp::work(ev).open_results.erase(cells_[*acc_].node);
    if (!rebuilt_in_place(*acc, items))
        return nullptr;
    ++Interp::outputs(ev).stats.reused;
    return acc;
}

namespace {

// What `len` answers of a List or a text, read where it is held; none for any other value,
// which the builtin answers.
std::optional<std::uint64_t> count_of(const Value& v) {
    if (const ListVal* l = v.if_list_val())
        return l->size();
    return v.if_str_length();
}

} // namespace

EvalResult StepProgram::compute_call(Evaluator& ev, const Graph& g, const Cell& c, ReadSet& reads) {
    // A step asks `len` of a List or a text at every step (a condition on the accumulator's
    // length, a count beside a join): it is read where the value is held, as `len` reads it,
    // with no copy of the value to hand.
    if (c.builtin == builtins::id::Len && c.count == 1) {
        const std::uint32_t arg = operands_[c.first];
        const Value* v = lent_accumulator(ev, arg);
        const bool lent = v != nullptr;
        // An item of the accumulator (`len(p[0])`) is read through where the frame holds it,
        // not copied into its cell, where it would be held against the call that grows it.
        std::optional<Value> made;
        const bool through = !lent && (v = read_through(ev, arg, made));
        if (!v) {
            const EvalResult& r = at(ev, g, arg, reads);
            if (!r.is_value())
                return r;
            v = &r.value();
        }
        // Any other value is gathered from its cell or its slot, as any call's argument.
        if (const std::optional<std::uint64_t> count = count_of(*v)) {
            // Its one reader done with it: the loan ends, or the slot lets it go.
            if (cells_[arg].taken && lent)
                lent_[arg] = 0;
            else if (cells_[arg].taken && !through)
                release(arg);
            ++Interp::outputs(ev).stats.program_direct;
            return Value::integer(static_cast<std::int64_t>(*count));
        }
    }
    // The call as the interpreter makes it, its answer made where the caller's lies.
    auto plain = [&]() __attribute__((always_inline)) -> EvalResult {
        OperandValues args(c.count);
        if (const EvalResult* failed = gather(ev, g, c, args.all(), reads))
            return *failed;
        // A value the step made and hands to this call alone (`concat(concat(l, b), [0])`, a
        // taker's answer grown again) is grown where it lies rather than copied.
        if (c.count == 2 && cells_[operands_[c.first]].taken && ev.settings().reuse_unique &&
            grown_in_place(c.builtin, args.all()[0], std::move(args.all()[1]))) {
            ++Interp::outputs(ev).stats.grown_alone;
            return std::move(args.all()[0]);
        }
        // A label made at every step, `fmt(i)`, is answered by the function `call_with` ends in
        // for it, without the builtin's routing around it.
        if (c.builtin == builtins::id::Fmt)
            if (std::optional<Value> text = fmt_number(args.all())) {
                ++Interp::outputs(ev).stats.numbers_formatted;
                return std::move(*text);
            }
        return call_with(ev, g, *g.node(c.node).as<Op::Call>(), args.all());
    };
    // A call that takes the accumulator in place (eval/reuse.h) holds its other argument
    // itself: the taking forgets the slots that hold the place. The taken value is made in
    // one local that every path answers, where the caller's answer lies.
    const ReusePlan* plan = nullptr;
    if (c.builtin != NO_BUILTIN)
        if (const ReusePlan::Taker* t = taker_at(ev, static_cast<std::uint32_t>(&c - cells_.data()), plan))
            return [&] {
                EvalResult r = EvalResult::cancelled();
                const std::uint32_t arg = operands_[c.first + 1];
                if (unbuilt_[arg] && !held_[arg])
                    if (grown_unbuilt(ev, g, *plan, *t, c, arg, reads, r))
                        return r;
                Value other;
                if (const EvalResult* failed = operand(ev, g, arg, reads, other)) {
                    r = *failed;
                    return r;
                }
                read_early(ev, g, *t, reads);
                if (reused_with(ev, *plan, *t, c.builtin, std::move(other), r))
                    return r;
                // Not taken (and `other` left whole): the call gathers its arguments as the
                // interpreter does, and the other one, computed already, goes back to its slot
                // rather than be computed again.
                if (!held_[arg])
                    restore(arg, std::move(other));
                r = plain();
                return r;
            }();
    return plain();
}

namespace {

// What a one-place subscript of a List, an array or a Map picks, by the subscript's own
// functions over the one selector (an Int, or a `rel` mark) built here rather than gathered:
// the item where the List or Map holds it, or, read off a field's site, made into `made`.
// None for any other base or selector, and for a place they refuse (whose words the general
// path writes). Made part of its two callers, which a step's subscripts run at every step.
[[gnu::always_inline]] inline const Value* picked(const Value& base, const Value& key,
                                                  std::optional<Value>& made) {
    if (const MapVal* m = base.if_map()) {
        // As `Value::entry` reads it, out of the entry that holds it.
        if (const auto name = key.if_str())
            if (const MapRead* read = m->get(*name); read && read->ok())
                return &read->value();
        return nullptr;
    }
    if (!base.if_list_val() && !base.if_array())
        return nullptr;
    SelVal sel{SelVal::Int{}};
    if (const std::int64_t* i = key.if_int())
        sel.v = SelVal::Int{*i};
    else if (const Rel* r = key.if_rel())
        sel.v = SelVal::Rel{*r};
    else
        return nullptr;
    if (const Value::List* items = base.if_list())
        if (const std::optional<std::uint64_t> at = point_at(base, sel))
            return &(*items)[*at];
    if (std::optional<Value> item = point_item(base, sel))
        return &made.emplace(std::move(*item));
    Answer item = subscript_resolved(base, std::span<const SelVal>(&sel, 1));
    if (!item.ok())
        return nullptr;
    return &made.emplace(std::move(item).value());
}

} // namespace

const Value* StepProgram::read_through(Evaluator& ev, std::uint32_t k, std::optional<Value>& made) {
    // Only an item of the accumulator lent, by a selector settled already, at a level where
    // neither it nor the accumulator would be too deep; and only where it picks something,
    // so that nothing is counted for a read the general path then makes.
    const Cell& c = cells_[k];
    if (c.kind != Kind::Subscript || !c.one_index || c.count != 2 || held_[k] || !acc_ || held_[*acc_])
        return nullptr;
    const std::uint32_t key_at = operands_[c.first + 1];
    if (operands_[c.first] != *acc_ || !held_[key_at] || !results_[key_at].is_value())
        return nullptr;
    std::uint32_t& level = Interp::level(ev);
    if (level + 2 >= OPEN_DEPTH_LIMIT)
        return nullptr;
    const Value* item = picked(fold_->acc, results_[key_at].value(), made);
    if (!item || lent_[k])
        return item;
    // Counted as the cell's computing counts it: the cell, then the accumulator inside it.
    if (!lend(ev, k))
        return nullptr;
    ++level;
    const bool counted = lend(ev, *acc_);
    --level;
    // Only a flag raised by the hook stops it: the step is cancelled, and the cell, asked
    // again, answers so without being counted twice.
    return counted ? item : nullptr;
}

EvalResult StepProgram::compute_subscript(Evaluator& ev, const Graph& g, const Cell& c, ReadSet& reads) {
    EvalResult r = EvalResult::cancelled();
    // `s[rel(-1)]`, `p[0]` and `m["n"]` are read at every step of many folds: the item is
    // copied out of the List, array or Map where it is held, once, into the answer.
    if (c.count == 2 && c.one_index) {
        const std::uint32_t base_at = operands_[c.first];
        const std::uint32_t key_at = operands_[c.first + 1];
        // Computing the selector might take the base in place (a call on the accumulator): the
        // base is read where it is held (the frame's accumulator lent, or its cell) only when the
        // selector is settled already or reads no frame of this loop; otherwise it is held here,
        // as the general path holds it.
        const bool settled = held_[key_at] || cells_[key_at].kind == Kind::Once;
        std::optional<Value> made_base;
        const Value* base = nullptr;
        if (settled && !(base = lent_accumulator(ev, base_at)))
            base = read_through(ev, base_at, made_base);
        std::optional<Value> own;
        if (!base) {
            const EvalResult& held = at(ev, g, base_at, reads);
            if (!held.is_value()) {
                r = held;
                return r;
            }
            if (!settled)
                hand(base_at, own.emplace());
            base = own ? &*own : &held.value();
        }
        const EvalResult& key = at(ev, g, key_at, reads);
        if (!key.is_value()) {
            if (own && !held_[base_at])
                restore(base_at, std::move(*own));
            r = key;
            return r;
        }
        std::optional<Value> made;
        const Value* item = picked(*base, key.value(), made);
        if (item) {
            // Copied before the base is let go: the item may live in it. Made in `r`'s room, which
            // holds nothing yet (cancelled), rather than made and moved in.
            std::destroy_at(&r);
            std::construct_at(&r, *item);
            if (base_at == acc_ && cells_[base_at].taken)
                lent_[base_at] = 0;
            for (std::uint32_t k : {base_at, key_at})
                if (held_[k] && taken_by_reader(k))
                    release(k);
            ++Interp::outputs(ev).stats.program_direct;
            return r;
        }
        // The base is gathered again from its slot (or its cell computed), not computed twice.
        if (own && !held_[base_at])
            restore(base_at, std::move(*own));
    }
    OperandValues vals(c.count);
    if (const EvalResult* failed = gather(ev, g, c, vals.all(), reads))
        r = *failed;
    else
        r = subscript_with(vals.all()[0], g.node(c.node).as<Op::Subscript>()->sels, vals.all());
    return r;
}

const EvalResult* StepProgram::gather(Evaluator& ev, const Graph& g, const Cell& c, std::span<Value> out,
                                      ReadSet& reads) {
    const std::uint32_t* in = operands_.data() + c.first;
    for (std::uint32_t j = 0; j < c.count; ++j)
        if (const EvalResult* failed = operand(ev, g, in[j], reads, out[j]))
            return failed;
    return nullptr;
}

void StepProgram::restore(std::uint32_t k, Value v) {
    results_[k] = EvalResult(std::move(v));
    // Made for its reader alone, it was never listed: the step's end lets it go.
    step_held_.push_back(k);
    held_[k] = 1;
}

} // namespace glimmer::eval
