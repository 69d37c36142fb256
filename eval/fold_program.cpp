// Fold steps without the node interpreter: compiled steps of numbers, and texts joined in
// place. Sections: what a step reads; compiled steps; texts.
//
// Why a compiled run answers what the interpreter answers: it starts after the interpreter
// took the first step, so the accumulator's layout is that of a step's answer, and the
// nodes a step reads outside the fold are memoised already; a program is admitted only when
// its answer has that same layout, so every step passes the `fold` row checks the
// interpreter makes; each step runs in the loop's own order (the cancel flag, the driver's
// end, the guard, the cap); and a step a program cannot finish (a read outside its field, in
// the step or the guard) is handed back to the interpreter, which takes it and every step
// after it.
#include "eval/fold_program.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <utility>
#include <variant>

#include "base/budget.h"
#include "base/checked.h"
#include "elab/graph.h"
#include "eval/block_program.h"
#include "eval/comprehension_sites.h"
#include "eval/entries.h"
#include "eval/fold.h"
#include "eval/loop_frame.h"
#include "eval/ops/strings.h"
#include "value/elem.h"

namespace glimmer::eval {

// ---- What a step reads ---------------------------------------------------------------------

namespace {

// Whether a node's cone reads the accumulator of the fold at `depth`. A cone nested too deep
// to tell is taken to read it.
bool reads_acc(const Graph& g, NodeId n, std::uint64_t depth, std::unordered_map<NodeId, bool>& seen,
               std::uint32_t nesting = 0) {
    const std::optional<std::uint64_t> open = g.open_depth(n);
    if (!open || *open > depth)
        return false;
    if (auto it = seen.find(n); it != seen.end())
        return it->second;
    bool reads = false;
    if (const auto* s = g.node(n).as<Op::SlotRead>()) {
        reads = s->depth == depth && s->kind.tag == SlotKind::Tag::Acc;
    } else if (nesting >= 200) {
        reads = true;
    } else {
        for (NodeId c : graph::children(g.node(n)))
            if (reads_acc(g, c, depth, seen, nesting + 1)) {
                reads = true;
                break;
            }
    }
    seen.emplace(n, reads);
    return reads;
}

// The driver's element i as the numbers a compiled step reads: a Range's Ints, or the values
// of a rank-1 field of Int, Real or Bool.
struct ElemSource {
    std::optional<Elem::Kind> kind;
    std::int64_t start = 0;
    const double* data = nullptr;

    explicit ElemSource(const Value* driver) {
        if (!driver)
            return;
        if (const auto* r = driver->if_range()) {
            kind = Elem::Kind::Int;
            start = r->start;
        } else if (const ArrayData* a = driver->if_array(); a && a->rank() == 1) {
            const Elem& e = a->elem;
            if (e.is(Elem::Kind::Int) || e.is(Elem::Kind::Real) || e.is(Elem::Kind::Bool)) {
                kind = e.kind();
                data = a->data.data();
            }
        }
    }
    // As the element's value reads: an Int saturated from its stored number, a truth that
    // is not 0 (NaN too).
    void at(std::uint64_t i, double& x, std::int64_t& n) const {
        if (!data) {
            n = static_cast<std::int64_t>(static_cast<std::uint64_t>(start) + i);
            x = static_cast<double>(n);
        } else {
            x = data[i];
            n = checked::saturating_i64(x);
        }
    }
};

// The accumulator as a compiled step holds it: its slots' layout, and its numbers.
struct AccState {
    BlockProgram::FoldSlots slots;
    Components numbers;       // a number (Bool as 1 or 0) or a vector's components
    std::int64_t integer = 0; // an Int, exactly
    ArrayData layout;         // a vector or field accumulator's fiber, shape and start

    bool of(const Value& v, std::uint64_t depth) {
        slots.depth = depth;
        if (const auto* i = v.if_int()) {
            slots.acc = BlockProgram::FoldSlots::Acc::Int;
            integer = *i;
            numbers = {static_cast<double>(*i)};
            return true;
        }
        if (const auto* x = v.if_real()) {
            slots.acc = BlockProgram::FoldSlots::Acc::Real;
            numbers = {*x};
            return true;
        }
        if (const auto* b = v.if_bool()) {
            slots.acc = BlockProgram::FoldSlots::Acc::Bool;
            numbers = {*b ? 1.0 : 0.0};
            return true;
        }
        const ArrayData* a = v.if_array();
        if (!a)
            return false;
        const Elem& e = a->elem;
        if (a->rank() == 0 && e.is(Elem::Kind::Vec) && e.element().is(Elem::Kind::Real) &&
            e.element().dim() == 1 && !a->data.empty()) {
            slots.acc = BlockProgram::FoldSlots::Acc::Vector;
            slots.width = a->data.size();
            numbers = a->data;
            layout = *a;
            return true;
        }
        if (a->rank() == 0 && e.is(Elem::Kind::Product) && is_numbers(e.def()) &&
            a->data.size() == e.def().fields.size()) {
            slots.acc = BlockProgram::FoldSlots::Acc::Product;
            slots.width = a->data.size();
            slots.product = e.def_ptr();
            numbers = a->data;
            layout = *a;
            return true;
        }
        if (a->rank() > 0 && (e.is(Elem::Kind::Int) || e.is(Elem::Kind::Real) || e.is(Elem::Kind::Bool))) {
            slots.acc = BlockProgram::FoldSlots::Acc::Field;
            layout = *a;
            slots.field = &layout;
            return true;
        }
        return false;
    }

    // A product a step keeps in registers: one or more fields, each an Int, Real or Bool.
    static bool is_numbers(const ProductDef& def) {
        if (def.fields.empty())
            return false;
        for (const auto& [name, fiber] : def.fields)
            if (!(fiber.is(Elem::Kind::Int) || fiber.is(Elem::Kind::Real) || fiber.is(Elem::Kind::Bool)))
                return false;
        return true;
    }

    // The answer's fiber a program must have to carry this accumulator on.
    Elem elem() const {
        switch (slots.acc) {
        case BlockProgram::FoldSlots::Acc::Int:
            return Elem::integer();
        case BlockProgram::FoldSlots::Acc::Real:
            return Elem::real();
        case BlockProgram::FoldSlots::Acc::Bool:
            return Elem::boolean();
        case BlockProgram::FoldSlots::Acc::Vector:
        case BlockProgram::FoldSlots::Acc::Field:
        case BlockProgram::FoldSlots::Acc::Product:
            break;
        }
        return layout.elem;
    }

    Value value() {
        switch (slots.acc) {
        case BlockProgram::FoldSlots::Acc::Int:
            return Value::integer(integer);
        case BlockProgram::FoldSlots::Acc::Real:
            return Value::real(numbers[0]);
        case BlockProgram::FoldSlots::Acc::Bool:
            return Value::boolean(numbers[0] != 0.0);
        case BlockProgram::FoldSlots::Acc::Vector:
        case BlockProgram::FoldSlots::Acc::Product:
            layout.data = numbers;
            return Value::array(layout);
        case BlockProgram::FoldSlots::Acc::Field:
            break;
        }
        return Value::array(layout);
    }
};

// ---- Compiled steps ------------------------------------------------------------------------

// A comprehension step `for … in coll { … }` over a collection of the whole fold, its body
// compiled once with the fold's slots; the accumulator the field it answers.
struct WalkStep {
    BlockProgram program;
    std::uint64_t count = 0;
};

// Walks beyond this many sites per step are left to the comprehension's own compiled walk,
// which splits long walks across threads.
constexpr std::uint64_t WALK_SITES = std::uint64_t(1) << 16;

std::optional<std::variant<WalkStep, EvalResult>> compile_walk(Evaluator& ev, const Graph& g, NodeId step,
                                                               const AccState& acc, ReadSet& reads) {
    const auto* op = g.node(step).as<Op::For>();
    if (!op || acc.slots.acc != BlockProgram::FoldSlots::Acc::Field || op->binders.size() != 1 ||
        g.open_depth(op->coll) || ev.cone_has_state(g, op->body))
        return std::nullopt;
    // The collection is memoised: the first step read it.
    EvalResult coll = ev.child(g, op->coll, reads);
    if (coll.is_cancelled())
        return coll;
    if (!coll.is_value())
        return std::nullopt;
    auto elems = comprehension::elements_of(coll.value());
    if (!elems.ok())
        return std::nullopt;
    const IndexSpace& box = elems->box;
    const std::optional<std::uint64_t> count = box.count();
    if (!count || *count == 0 || *count > WALK_SITES)
        return std::nullopt;
    std::vector<std::int64_t> start = box.start;
    start.resize(box.rank(), 0);
    // The accumulator is the field the walk answers: of its box and start.
    ArrayData probe;
    probe.shape = box.shape;
    probe = std::move(probe).located(start);
    if (acc.layout.shape != probe.shape || acc.layout.start != probe.start)
        return std::nullopt;
    const BlockProgram::Item item = elems->kind == comprehension::Elems::Kind::Field
                                        ? BlockProgram::Item{BlockProgram::Item::Kind::Field, elems->field}
                                    : elems->kind == comprehension::Elems::Kind::Range
                                        ? BlockProgram::Item{BlockProgram::Item::Kind::Index, nullptr}
                                        : BlockProgram::Item{BlockProgram::Item::Kind::Site, nullptr};
    auto compiled = BlockProgram::compile(ev, g, op->body, op->depth, IndexSpace{start, box.shape}, *count,
                                          {item}, reads, acc.slots);
    if (auto* cancelled = std::get_if<EvalResult>(&compiled))
        return std::move(*cancelled);
    auto* p = std::get_if<BlockProgram>(&compiled);
    if (!p || !(p->elem() == acc.layout.elem))
        return std::nullopt;
    // One block, run from its first site at every step: what reads nothing of the fold is
    // computed at the first step alone.
    if (*count <= BlockProgram::BLOCK)
        p->hoist_invariants();
    return WalkStep{std::move(*p), *count};
}

} // namespace

std::optional<FoldRun> run_compiled_fold(Evaluator& ev, const Graph& g, NodeId node, const Value* driver,
                                         std::optional<std::uint64_t> length, std::int64_t cap,
                                         std::uint64_t from, const Value& acc_value, ReadSet& reads,
                                         const RecordRow& record) {
    const Op::Fold& op = *g.node(node).as<Op::Fold>();
    const std::string_view header = op.kind == FoldKind::Fold ? "fold" : "reduce";
    if (!ev.compile_bodies || ev.budget || ev.cone_has_state(g, op.step) ||
        (op.guard && ev.cone_has_state(g, *op.guard)))
        return std::nullopt;
    AccState acc;
    if (!acc.of(acc_value, op.depth))
        return std::nullopt;
    const ElemSource elems(driver);
    acc.slots.elem = elems.kind;

    // One program: the step itself over one site, or the comprehension the step is.
    std::optional<BlockProgram> direct;
    std::optional<WalkStep> walk;
    if (acc.slots.acc == BlockProgram::FoldSlots::Acc::Field) {
        auto w = compile_walk(ev, g, op.step, acc, reads);
        if (!w)
            return std::nullopt;
        if (auto* cancelled = std::get_if<EvalResult>(&*w))
            return FoldRun{std::move(*cancelled), {}, 0, false};
        walk = std::move(std::get<WalkStep>(*w));
    } else {
        auto compiled = BlockProgram::compile_step(ev, g, op.step, acc.slots, reads);
        if (auto* cancelled = std::get_if<EvalResult>(&compiled))
            return FoldRun{std::move(*cancelled), {}, 0, false};
        auto* p = std::get_if<BlockProgram>(&compiled);
        if (!p || !(p->elem() == acc.elem()) ||
            (acc.slots.acc == BlockProgram::FoldSlots::Acc::Int) != p->answers_int())
            return std::nullopt;
        direct = std::move(*p);
    }
    BlockProgram& program = direct ? *direct : walk->program;

    // The guard, a truth of the same slots over one site: the interpreter tested it before
    // the first step, so what it reads outside the fold is memoised.
    std::optional<BlockProgram> guard;
    if (op.guard) {
        auto compiled = BlockProgram::compile_step(ev, g, *op.guard, acc.slots, reads);
        if (auto* cancelled = std::get_if<EvalResult>(&compiled))
            return FoldRun{std::move(*cancelled), {}, 0, false};
        auto* p = std::get_if<BlockProgram>(&compiled);
        if (!p || !(p->elem() == Elem::boolean()))
            return std::nullopt;
        guard = std::move(*p);
    }

    // A field accumulator lives in two buffers: the walk reads one and writes the other,
    // and they change places after each step, so a step never allocates; a walk that
    // changes a run of sites per step changes them in place (BlockProgram::plan_runs).
    const std::size_t width = direct ? acc.numbers.size() : acc.layout.data.size();
    Components next(width);
    std::int64_t next_int = 0;
    Components rows; // a block of a `fold`'s rows, before they are recorded
    const std::size_t d = program.elem().dim();
    std::uint64_t ahead_from = 0, ahead_end = 0; // the steps whose runs are found
    const bool real_field = elems.data && elems.kind == Elem::Kind::Real && length;
    for (std::uint64_t i = from;; ++i) {
        if (ev.cancelled_now())
            return FoldRun{EvalResult::cancelled(), {}, 0, false};
        if (length && i == *length)
            return FoldRun{std::nullopt, acc.value(), i, true};
        double x = 0;
        std::int64_t n = 0;
        if (program.reads_elem() || (guard && guard->reads_elem()))
            elems.at(i, x, n);
        if (guard) {
            // A guard the program cannot finish is the interpreter's, with this step.
            guard->set_elem(x, n);
            if (direct)
                guard->set_acc(acc.numbers.data(), acc.integer);
            else
                guard->set_acc_field(&acc.layout);
            double holds = 0;
            std::int64_t unused = 0;
            if (!guard->step(&holds, unused))
                return FoldRun{std::nullopt, acc.value(), i, false};
            if (holds == 0.0)
                return FoldRun{std::nullopt, acc.value(), i, true};
        }
        if (i == static_cast<std::uint64_t>(cap))
            return FoldRun{EvalResult(fold_cap_failure(header, cap)), {}, 0, false};
        // A `reduce` whose runs follow from its elements alone: the steps of a block of them
        // at once, each after the flag is read (the driver's end and the cap lie past them).
        if (!guard && !record && real_field && program.runs_alone()) {
            if (i >= ahead_end) {
                ahead_from = i;
                ahead_end = i + std::min<std::uint64_t>(BlockProgram::BLOCK, *length - i);
                program.find_runs(elems.data + i, static_cast<std::size_t>(ahead_end - i));
            }
            const std::uint64_t stop = std::min(ahead_end, static_cast<std::uint64_t>(cap));
            program.set_acc_field(&acc.layout);
            bool whole = true;
            const auto k = static_cast<std::size_t>(i - ahead_from);
            const std::size_t took = program.steps_in_place(acc.layout.data.data(), k,
                                                            static_cast<std::size_t>(stop - i), ev, whole);
            if (!whole)
                return FoldRun{std::nullopt, acc.value(), i + took, false};
            i += took - 1;
            continue;
        }
        // A flat step without a guard: the steps up to the driver's end or the cap at once,
        // each after the flag is read; a `fold`'s in rows of a block, each block's rows
        // recorded together.
        if (direct && program.flat() && !guard) {
            std::uint64_t steps = static_cast<std::uint64_t>(cap) - i;
            if (length)
                steps = std::min(steps, *length - i);
            if (record) {
                steps = std::min<std::uint64_t>(steps, BlockProgram::BLOCK);
                rows.resize(static_cast<std::size_t>(steps) * width);
            }
            const std::size_t took =
                program.advance_over(acc.numbers.data(), acc.integer, i > from, elems.data, elems.start, i,
                                     static_cast<std::size_t>(steps), ev, record ? rows.data() : nullptr);
            if (record)
                if (auto refused = record(rows.data(), width, took, i + 1))
                    return FoldRun{EvalResult(std::move(*refused)), {}, 0, false};
            i += took - 1;
            continue;
        }
        program.set_elem(x, n);
        bool whole = true;
        if (direct && program.flat()) {
            // The program's registers hold the accumulator its last step left; a flat step
            // always finishes.
            program.advance(acc.numbers.data(), acc.integer, i > from);
        } else if (direct) {
            program.set_acc(acc.numbers.data(), acc.integer);
            whole = program.step(next.data(), next_int);
            if (whole) {
                std::copy(next.begin(), next.end(), acc.numbers.begin());
                acc.integer = next_int;
            }
        } else if (program.planned()) {
            // The sites the step changes, in the accumulator's own numbers: the loop alone
            // holds them until it hands them back as a value. Runs that follow from the
            // elements alone are found a block of steps ahead.
            program.set_acc_field(&acc.layout);
            if (program.runs_ahead() && real_field) {
                if (i >= ahead_end) {
                    ahead_from = i;
                    ahead_end = i + std::min<std::uint64_t>(BlockProgram::BLOCK, *length - i);
                    program.find_runs(elems.data + i, static_cast<std::size_t>(ahead_end - i));
                }
                const auto k = static_cast<std::size_t>(i - ahead_from);
                whole = program.step_in_place(acc.layout.data.data(), k);
            } else {
                whole = program.step_in_place(acc.layout.data.data());
            }
        } else {
            program.set_acc_field(&acc.layout);
            for (std::uint64_t k = 0; whole && k < walk->count; k += BlockProgram::BLOCK) {
                const std::size_t n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(BlockProgram::BLOCK, walk->count - k));
                whole = program.run(k, n, next.data() + k * d);
            }
            if (whole) {
                acc.layout.data.swap(next);
                // After the first step of a hoisted walk, its sites' numbers are known.
                if (i == from && walk->count <= BlockProgram::BLOCK)
                    program.plan_runs();
            }
        }
        // A step the program cannot finish is the interpreter's, from here on.
        if (!whole)
            return FoldRun{std::nullopt, acc.value(), i, false};
        if (record) {
            const double* row = direct ? acc.numbers.data() : acc.layout.data.data();
            if (auto refused = record(row, width, 1, i + 1))
                return FoldRun{EvalResult(std::move(*refused)), {}, 0, false};
        }
    }
}

// ---- Texts ---------------------------------------------------------------------------------

namespace {

// For as long as it lives, the memory budget counts `instead` bytes where it counts `held`:
// what another holder would hold, for words that say what they would have said.
class Recounted {
public:
    Recounted(std::uint64_t held, std::uint64_t instead) : held_(held), instead_(instead) {
        if (instead_ > held_)
            budget::recount(instead_ - held_);
        else
            budget::give(held_ - instead_);
    }
    ~Recounted() {
        if (instead_ > held_)
            budget::give(instead_ - held_);
        else
            budget::recount(held_ - instead_);
    }
    Recounted(const Recounted&) = delete;
    Recounted& operator=(const Recounted&) = delete;

private:
    std::uint64_t held_;
    std::uint64_t instead_;
};

// The largest storage, up to `want` bytes, that the memory budget has room for now.
std::uint64_t room_left(std::uint64_t want) {
    auto limit = budget::current();
    if (!limit)
        return want;
    const std::uint64_t held = budget::held();
    return std::min(want, *limit > held ? *limit - held : 0);
}

} // namespace

std::optional<TextChain> TextChain::of(const Graph& g, NodeId node) {
    const Op::Fold& op = *g.node(node).as<Op::Fold>();
    if (op.kind != FoldKind::Reduce)
        return std::nullopt;
    TextChain chain;
    NodeId at = op.step;
    while (const auto* b = g.node(at).as<Op::Bin>()) {
        if (b->op != BinOp::Add)
            return std::nullopt;
        chain.joins_.emplace_back(at, b->rhs);
        at = b->lhs;
    }
    const auto* s = g.node(at).as<Op::SlotRead>();
    if (chain.joins_.empty() || !s || s->depth != op.depth || s->kind.tag != SlotKind::Tag::Acc)
        return std::nullopt;
    std::reverse(chain.joins_.begin(), chain.joins_.end());
    std::unordered_map<NodeId, bool> seen;
    for (const auto& [join, rhs] : chain.joins_)
        if (reads_acc(g, rhs, op.depth, seen))
            return std::nullopt;
    if (op.guard && reads_acc(g, *op.guard, op.depth, seen))
        return std::nullopt;
    chain.depth_ = op.depth;
    chain.applied_.resize(chain.joins_.size());
    chain.tried_.resize(chain.joins_.size());
    chain.closed_.resize(chain.joins_.size());
    for (const auto& [join, rhs] : chain.joins_)
        chain.is_closed_.push_back(!g.open_depth(rhs));
    return std::optional<TextChain>(std::move(chain));
}

TextChain::TextChain(TextChain&& other) noexcept
    : joins_(std::move(other.joins_)), closed_(std::move(other.closed_)),
      is_closed_(std::move(other.is_closed_)), depth_(other.depth_), applied_(std::move(other.applied_)),
      tried_(std::move(other.tried_)), building_(other.building_), chars_(std::move(other.chars_)),
      counted_(std::exchange(other.counted_, 0)) {
    other.building_ = false;
}

TextChain::~TextChain() {
    if (counted_)
        budget::give(counted_);
}

// The budget counts the characters' storage from the size a text's own is counted from, as
// it would count a text of that capacity.
void TextChain::count() {
    const std::size_t now = chars_.capacity() >= budget::COUNTED_FROM ? chars_.capacity() : 0;
    if (now > counted_)
        budget::take(now - counted_);
    else if (now < counted_)
        budget::give(counted_ - now);
    counted_ = now;
}

void TextChain::compile_applied(Evaluator& ev, const Graph& g, std::size_t k, ReadSet& reads) {
    static const builtins::BuiltinId LOAD = *builtins::find("load");
    static const builtins::BuiltinId DOT = *builtins::find(".");
    const NodeId rhs = joins_[k].second;
    const auto* c = g.node(rhs).as<Op::Call>();
    // The calls compute_call answers through the builtin library alone: not `load`, not a
    // product's constructor, nor one of the internal names (which begin with "(" or are ".").
    if (is_closed_[k] || !c || c->name.starts_with('(') || g.fiber(c->name) ||
        value::product_head_names(c->name))
        return;
    if (c->builtin && (*c->builtin == LOAD || *c->builtin == DOT || builtins::row(*c->builtin).real))
        return;
    const Frame::Fold* frame = ev.frames.count(depth_) ? ev.frames.at(depth_).if_fold() : nullptr;
    const Value* elem = frame && frame->elem ? &*frame->elem : nullptr;
    BlockProgram::FoldSlots slots;
    slots.depth = depth_;
    if (elem && elem->if_int())
        slots.elem = Elem::Kind::Int;
    else if (elem && elem->if_real())
        slots.elem = Elem::Kind::Real;
    else if (elem && elem->if_bool())
        slots.elem = Elem::Kind::Bool;
    Applied a{c->builtin, c->name, {}, {}, slots.elem.value_or(Elem::Kind::Real)};
    for (NodeId arg : c->args) {
        // A closed argument (an option left out is one) is one value for the whole loop.
        if (!g.open_depth(arg)) {
            EvalResult v = ev.child(g, arg, reads);
            if (!v.is_value())
                return;
            a.args.emplace_back();
            a.fixed.push_back(std::move(v).take_value());
            continue;
        }
        auto compiled = BlockProgram::compile_step(ev, g, arg, slots, reads);
        auto* p = std::get_if<BlockProgram>(&compiled);
        if (!p || p->elem().dim() != 1 || p->elem().is(Elem::Kind::Color) || (!slots.elem && p->reads_elem()))
            return;
        a.args.emplace_back(std::move(*p));
        a.fixed.emplace_back();
    }
    applied_[k] = std::move(a);
}

std::optional<EvalResult> TextChain::apply(Evaluator& ev, std::size_t k) {
    const Applied& a = *applied_[k];
    const Frame::Fold* frame = ev.frames.at(depth_).if_fold();
    double x = 0;
    std::int64_t n = 0;
    if (frame->elem) {
        const Value& e = *frame->elem;
        if (const auto* i = e.if_int(); i && a.elem == Elem::Kind::Int)
            x = static_cast<double>(n = *i);
        else if (const auto* r = e.if_real(); r && a.elem == Elem::Kind::Real)
            x = *r;
        else if (const auto* b = e.if_bool(); b && a.elem == Elem::Kind::Bool)
            x = *b ? 1.0 : 0.0;
        else
            return std::nullopt;
    }
    return apply_at(k, x, n);
}

std::optional<EvalResult> TextChain::apply_at(std::size_t k, double x, std::int64_t n) {
    Applied& a = *applied_[k];
    std::array<Value, 4> few;
    std::vector<Value> many;
    if (a.args.size() > few.size())
        many.resize(a.args.size());
    Value* args = a.args.size() > few.size() ? many.data() : few.data();
    for (std::size_t j = 0; j < a.args.size(); ++j) {
        if (!a.args[j]) {
            args[j] = a.fixed[j];
            continue;
        }
        BlockProgram& p = *a.args[j];
        p.set_elem(x, n);
        double out = 0;
        std::int64_t out_int = 0;
        if (!p.step(&out, out_int))
            return std::nullopt;
        args[j] = p.elem().is(Elem::Kind::Int)    ? Value::integer(out_int)
                  : p.elem().is(Elem::Kind::Bool) ? Value::boolean(out != 0.0)
                                                  : Value::real(out);
    }
    const std::span<const Value> given(args, a.args.size());
    EvalResult r = answered(a.builtin ? call_builtin(*a.builtin, given) : call_builtin(a.name, given));
    if (r.is_error() && !r.error().origin) {
        EvalError e = r.error();
        e.origin = joins_[k].second;
        r = EvalResult(std::move(e));
    }
    return r;
}

Value TextChain::value(Value acc) {
    if (!building_)
        return acc;
    building_ = false;
    std::string chars = std::move(chars_);
    chars_ = {};
    count();
    // The room left for growth is given back: the text holds what a join would have made.
    if (chars.capacity() - chars.size() > chars.size() / 4)
        chars.shrink_to_fit();
    return Value::str(std::move(chars));
}

EvalResult TextChain::step(Evaluator& ev, const Graph& g, Value acc, ReadSet& reads) {
    // The accumulator as the step found it: the interpreter holds it through the whole step,
    // and from the second join on the text the joins before made as well.
    const std::string* first = building_ ? &chars_ : acc.if_str();
    const std::uint64_t start = first ? first->size() : 0;
    for (std::size_t k = 0; k < joins_.size(); ++k) {
        const NodeId rhs = joins_[k].second;
        // A closed text read before: its value, and its reads joined already.
        std::optional<EvalResult> r;
        const std::string* t = nullptr;
        if (closed_[k]) {
            t = &*closed_[k];
        } else {
            if (applied_[k])
                r = apply(ev, k);
            if (!r)
                r = ev.child(g, rhs, reads);
            if (!r->is_value())
                return std::move(*r);
            t = r->value().if_str();
            if (t && is_closed_[k])
                closed_[k] = *t;
            if (t && !tried_[k]) {
                tried_[k] = true;
                compile_applied(ev, g, k, reads);
                if (ev.cancelled_now())
                    return EvalResult::cancelled();
            }
        }
        if (auto failed = join(k, t, r ? &r->value() : nullptr, start, acc))
            return std::move(*failed);
    }
    return acc;
}

bool TextChain::runs(const Value* driver) const {
    const ElemSource elems(driver);
    for (std::size_t k = 0; k < joins_.size(); ++k)
        if (!closed_[k] && !(applied_[k] && (!driver || elems.kind == applied_[k]->elem)))
            return false;
    return true;
}

FoldRun TextChain::run(Evaluator& ev, const Value* driver, std::optional<std::uint64_t> length, std::int64_t cap,
                       std::uint64_t from, Value acc) {
    const ElemSource elems(driver);
    std::vector<std::optional<EvalResult>> made(joins_.size());
    for (std::uint64_t i = from;; ++i) {
        if (ev.cancelled_now())
            return FoldRun{EvalResult::cancelled(), {}, 0, false};
        if (length && i == *length)
            return FoldRun{std::nullopt, std::move(acc), i, true};
        if (i == static_cast<std::uint64_t>(cap))
            return FoldRun{EvalResult(fold_cap_failure("reduce", cap)), {}, 0, false};
        double x = 0;
        std::int64_t n = 0;
        if (driver)
            elems.at(i, x, n);
        // The step's operands before its joins: one that fails or is not a text leaves the
        // step to the interpreter, which words its failure where it meets it.
        for (std::size_t k = 0; k < joins_.size(); ++k) {
            if (closed_[k])
                continue;
            made[k] = apply_at(k, x, n);
            if (!made[k] || !made[k]->is_value() || !made[k]->value().if_str())
                return FoldRun{std::nullopt, std::move(acc), i, false};
        }
        const std::string* first = building_ ? &chars_ : acc.if_str();
        const std::uint64_t start = first ? first->size() : 0;
        for (std::size_t k = 0; k < joins_.size(); ++k) {
            const std::string* t = closed_[k] ? &*closed_[k] : made[k]->value().if_str();
            if (auto failed = join(k, t, nullptr, start, acc))
                return FoldRun{std::move(*failed), {}, 0, false};
        }
    }
}

// Joins the operand `t` (a text; or the value `r`, when it is not one) at join k onto the
// accumulator, in place while the chain may hold the text, as `+` joins them otherwise; the
// failure of the join. `start` is the accumulator's length as the step found it.
std::optional<EvalResult> TextChain::join(std::size_t k, const std::string* t, const Value* r, std::uint64_t start,
                                          Value& acc) {
    const NodeId join = joins_[k].first;
    // A text joined to a text that fits grows in place, after the checks `+` makes
    // (the same total against the same limits). Everything else (a run of texts, a
    // refusal) is joined as `+` joins, with its words.
    const std::string* s = building_ ? &chars_ : acc.if_str();
    if (s && t) {
        const std::uint64_t total = std::uint64_t(s->size()) + t->size();
        // `+` asks for the joined text while what the interpreter holds at this join is
        // held; the budget counts the chain's own room instead (or the accumulator's
        // value, before the chain takes it over).
        const std::uint64_t interp = start + (k > 0 ? s->size() + sizeof(Value) : 0);
        const std::uint64_t chain = building_ ? counted_ : start;
        const std::uint64_t need = total + sizeof(Value) + interp;
        static const std::string JOINED = "`+`: the joined text";
        if (total <= MAX_TEXT_BYTES && budget::refuse(need > chain ? need - chain : 0, "")) {
            // Refused where the interpreter refuses, in its words: the budget counts what
            // the interpreter would hold here while the words are made.
            std::optional<std::string> words;
            {
                Recounted as(chain, interp);
                words = budget::refuse(total + sizeof(Value), JOINED);
            }
            if (words) {
                EvalError e = answered(Result<Value, Msg>(Msg(std::move(*words)))).error();
                e.origin = join;
                return EvalResult(std::move(e));
            }
        } else if (total <= MAX_TEXT_BYTES) {
            if (!building_) {
                chars_ = *s;
                building_ = true;
                acc = Value::none();
            }
            if (total > chars_.capacity()) {
                // Doubled, or as far as the budget has room for beside the old room:
                // growing by only what a step adds would copy the whole text at every
                // step near the budget.
                std::size_t room = std::max<std::size_t>(total, 2 * chars_.capacity());
                if (room > total && room >= budget::COUNTED_FROM && budget::refuse(room - counted_, ""))
                    room = std::max<std::uint64_t>(total, counted_ + room_left(room - counted_));
                chars_.reserve(room);
                count();
            }
            chars_.append(*t);
            return std::nullopt;
        }
    }
    acc = value(std::move(acc));
    EvalResult joined = answered(binop(BinOp::Add, acc, r ? *r : Value::str(*t)));
    if (joined.is_error() && !joined.error().origin) {
        EvalError e = joined.error();
        e.origin = join;
        joined = EvalResult(std::move(e));
    }
    if (!joined.is_value())
        return joined;
    acc = std::move(joined).take_value();
    return std::nullopt;
}

// ---- a series grown by `concat` ----

namespace {

// Room an accumulator holds for its growth, left uncounted by the memory budget while the
// interpreter's own operation takes a step (so that a refusal says what it would have said had
// the interpreter held the accumulator), and counted again after.
class Uncounted {
public:
    explicit Uncounted(std::size_t bytes) : bytes_(bytes) { budget::give(bytes_); }
    ~Uncounted() { budget::recount(bytes_); }
    Uncounted(const Uncounted&) = delete;
    Uncounted& operator=(const Uncounted&) = delete;

private:
    std::size_t bytes_;
};

bool is_series_value(const Value& v) {
    const ArrayData* a = v.if_array();
    return a && a->is_series();
}

} // namespace

std::optional<ConcatChain> ConcatChain::of(const Graph& g, NodeId node) {
    static const builtins::BuiltinId CONCAT = *builtins::find("concat");
    const Op::Fold& op = *g.node(node).as<Op::Fold>();
    if (op.kind != FoldKind::Reduce)
        return std::nullopt;
    const auto* c = g.node(op.step).as<Op::Call>();
    if (!c || c->builtin != CONCAT || c->args.size() != 2)
        return std::nullopt;
    const auto* s = g.node(c->args[0]).as<Op::SlotRead>();
    if (!s || s->depth != op.depth || s->kind.tag != SlotKind::Tag::Acc)
        return std::nullopt;
    std::unordered_map<NodeId, bool> seen;
    if (reads_acc(g, c->args[1], op.depth, seen) || (op.guard && reads_acc(g, *op.guard, op.depth, seen)))
        return std::nullopt;
    return ConcatChain(op.step, c->args[1], CONCAT);
}

bool ConcatChain::takes(const Value& acc) const {
    return building_ || is_series_value(acc);
}

bool ConcatChain::append(const Components& more) {
    const std::uint64_t total = std::uint64_t(samples_.size()) + more.size();
    if (total > MAX_RESULT_COMPONENTS)
        return false;
    // `concat` asks for the joined storage while the accumulator's is held; the chain holds
    // room past the accumulator's samples, which the interpreter would not.
    const std::size_t slack = budget::allocated(samples_.capacity() * sizeof(double)) -
                              budget::allocated(samples_.size() * sizeof(double));
    const std::uint64_t joined = total * sizeof(double);
    if (budget::refuse(joined > slack ? joined - slack : 0, ""))
        return false;
    if (total > samples_.capacity()) {
        // Doubled, or as far as the budget has room for beside the old storage: growing by
        // only what a step adds would copy the whole series at every step near the budget.
        const std::uint64_t room = std::max(
            total, room_left(std::max<std::uint64_t>(total, 2 * samples_.capacity()) * sizeof(double)) /
                       sizeof(double));
        try {
            samples_.reserve(room);
        } catch (const budget::Exceeded&) {
            return false;
        }
    }
    samples_.insert(samples_.end(), more.begin(), more.end());
    return true;
}

Value ConcatChain::value(Value acc) {
    if (!building_)
        return acc;
    building_ = false;
    // The room left for growth is given back: the series holds what `concat` would have made.
    if (samples_.capacity() - samples_.size() > samples_.size() / 4)
        samples_.shrink_to_fit();
    return Value::series(std::exchange(samples_, Components{}));
}

EvalResult ConcatChain::step(Evaluator& ev, const Graph& g, Value acc, ReadSet& reads) {
    EvalResult more = ev.child(g, rhs_, reads);
    if (!more.is_value())
        return more;
    if (const ArrayData* b = more.value().if_array(); b && b->is_series()) {
        if (!building_) {
            samples_ = acc.if_array()->data;
            acc = Value::none(); // the chain alone holds the accumulator from here
            building_ = true;
        }
        if (append(b->data))
            return Value::none();
    }
    // `concat` answers with the memory budget counting what the interpreter's accumulator
    // would hold: the room the chain kept for growth is not counted while it runs (and is
    // counted again once the accumulator's storage is given back), so that a refusal says
    // what it would have said.
    Uncounted slack(budget::allocated(samples_.capacity() * sizeof(double)) -
                    budget::allocated(samples_.size() * sizeof(double)));
    EvalResult joined = [&] {
        const Value args[2] = {value(std::move(acc)), std::move(more).take_value()};
        return answered(call_builtin(builtin_, args));
    }();
    if (joined.is_error() && !joined.error().origin) {
        EvalError e = joined.error();
        e.origin = call_;
        joined = EvalResult(std::move(e));
    }
    return joined;
}

} // namespace glimmer::eval
