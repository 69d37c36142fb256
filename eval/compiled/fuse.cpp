// Fused elementwise evaluation: making a node's plan, settling the result kind of every
// step from the operands' values as the operators decide it, and the pass over the sites a
// block at a time, into a new field or into a reduction.
#include "eval/compiled/fuse.h"

#include <algorithm>
#include <unordered_map>

#include "eval/builtins/math.h"
#include "eval/builtins/reductions.h"
#include "eval/entries.h"
#include "eval/evaluator.h"
#include "eval/interp_entries.h"
#include "eval/ops/operands.h"
#include "eval/ops/ops.h"

namespace glimmer::eval {

namespace {

// Sites per block: every step's block of results stays in the first-level cache while the
// steps above it read it.
constexpr std::size_t BLOCK = 1024;
static_assert(kernels::PIECE % BLOCK == 0, "a piece of a split pass is whole blocks");
// Sites per block of a reduction's pass. A sum adds one sample after another, so its time is
// the latency of its additions, and the blocks of the chain are computed in their shadow
// only when a block's additions are few enough for the processor to look past them to the
// next block's independent work.
constexpr std::size_t REDUCE_BLOCK = 64;

bool is_arith(BinOp op) {
    return op == BinOp::Add || op == BinOp::Sub || op == BinOp::Mul || op == BinOp::Div || op == BinOp::Pow;
}

// The step a node would be if it were fused, without its operands; none for a node that
// is not an elementwise operator.
std::optional<FuseStep> step_of(const Op& op, NodeId node) {
    FuseStep s;
    s.node = node;
    if (const auto* b = op.as<Op::Bin>()) {
        if (!is_arith(b->op) && !is_comparison(b->op))
            return std::nullopt;
        s.kind = FuseStep::Kind::Bin;
        s.op = b->op;
        return s;
    }
    if (op.is<Op::Neg>()) {
        s.kind = FuseStep::Kind::Neg;
        return s;
    }
    if (const auto* c = op.as<Op::Call>()) {
        if (!c->builtin || c->args.size() != 1)
            return std::nullopt;
        s.builtin = *c->builtin;
        // The fusion list is the builtin table's `real` column.
        if (auto fn = builtins::row(*c->builtin).real) {
            s.kind = FuseStep::Kind::Math;
            s.fn = *fn;
            return s;
        }
        if (BlockReduction::of(*c->builtin)) {
            s.kind = FuseStep::Kind::Reduce;
            return s;
        }
        if (*c->builtin == builtins::id::Flatten) {
            s.kind = FuseStep::Kind::Flatten;
            return s;
        }
    }
    return std::nullopt;
}

class PlanBuilder {
public:
    PlanBuilder(const Graph& g, const std::function<bool(NodeId)>& settled) : g_(g), settled_(settled) {}

    std::uint16_t add(NodeId node, bool root) {
        if (auto it = index_.find(node); it != index_.end())
            return it->second;
        const Op& op = g_.node(node);
        std::optional<FuseStep> s = step_of(op, node);
        // Past the most operators one plan holds, a deeper operator is read as a leaf; this
        // also bounds the descent, whose steps are only pushed on the way back. A reduction
        // below the node gives a number, and a flattening one field of its own: leaves.
        const bool ends = s && (s->kind == FuseStep::Kind::Reduce || s->kind == FuseStep::Kind::Flatten);
        if (!s || (!root && (ends || operators_ >= FUSE_OPERATORS ||
                             (settled_ && settled_(node))))) {
            FuseStep leaf;
            leaf.node = node;
            return push(leaf);
        }
        ++operators_;
        if (const auto* b = op.as<Op::Bin>()) {
            s->lhs = add(b->lhs, false);
            s->rhs = add(b->rhs, false);
        } else if (const auto* n = op.as<Op::Neg>()) {
            s->lhs = add(n->operand, false);
        } else {
            s->lhs = add(op.as<Op::Call>()->args[0], false);
        }
        return push(*s);
    }

    FusePlan plan;

private:
    std::uint16_t push(const FuseStep& s) {
        const auto at = static_cast<std::uint16_t>(plan.steps.size());
        plan.steps.push_back(s);
        index_.emplace(s.node, at);
        return at;
    }

    const Graph& g_;
    const std::function<bool(NodeId)>& settled_;
    std::unordered_map<NodeId, std::uint16_t> index_;
    std::size_t operators_ = 0;
};

// ---- the kinds of the steps' results ----

// What a step gives: a number (kept as the value the operators gave), or a field over the
// common box whose components are Int, Real or Bool.
struct Held {
    enum class Kind : std::uint8_t { Number, IntField, RealField, BoolField };
    Kind kind = Kind::Number;
    Value number;                  // Number
    const double* data = nullptr;  // a leaf field's components; null for a computed one
    double scalar = 0;             // Number, as a 64-bit float
    bool field() const { return kind != Kind::Number; }
    bool numeric_field() const { return kind == Kind::IntField || kind == Kind::RealField; }
};

Elem fiber_of(Held::Kind k) {
    switch (k) {
    case Held::Kind::IntField:
        return Elem::integer();
    case Held::Kind::BoolField:
        return Elem::boolean();
    default:
        return Elem::real();
    }
}

// A number's or a numeric field's fiber, as the operators read it.
Elem operand_fiber(const Held& h) {
    if (h.kind == Held::Kind::Number)
        return h.number.if_int() ? Elem::integer() : Elem::real();
    return fiber_of(h.kind);
}

Held::Kind kind_of(const Elem& fiber) {
    return fiber.is(Elem::Kind::Int)    ? Held::Kind::IntField
           : fiber.is(Elem::Kind::Bool) ? Held::Kind::BoolField
                                        : Held::Kind::RealField;
}

// The result kind of an operator step over at least one field, asked of the operators
// (`numeric_fiber`); none where the fused pass does not follow them, and where the fiber is
// a fact of the data (an Int field of exponents): the operators then answer node by node.
std::optional<Held::Kind> bin_kind(BinOp op, const Held& a, const Held& b) {
    if (a.kind == Held::Kind::BoolField || b.kind == Held::Kind::BoolField)
        return std::nullopt;
    std::optional<bool> nonnegative;
    if (b.kind == Held::Kind::Number)
        nonnegative = b.number.if_int() ? *b.number.if_int() >= 0 : true;
    auto fiber = numeric_fiber(op, operand_fiber(a), operand_fiber(b), nonnegative);
    if (!fiber)
        return std::nullopt;
    return kind_of(*fiber);
}

// ---- the pass ----

template <class F> void zip_runs(const double* a, const double* b, double* __restrict o, std::size_t n, F f) {
    for (std::size_t i = 0; i < n; ++i)
        o[i] = f(a[i], b[i]);
}
template <class F> void run_by_number(const double* a, double s, double* __restrict o, std::size_t n, F f) {
    for (std::size_t i = 0; i < n; ++i)
        o[i] = f(a[i], s);
}
template <class F> void number_by_run(double s, const double* b, double* __restrict o, std::size_t n, F f) {
    for (std::size_t i = 0; i < n; ++i)
        o[i] = f(s, b[i]);
}

// One operand of a step within the current block: a run of components or one number.
struct Operand {
    const double* run = nullptr;
    double scalar = 0;
};

void run_bin(BinOp op, Operand a, Operand b, double* o, std::size_t n) {
    if (a.run && b.run)
        return kernels::with_binary(op, [&](auto f) { zip_runs(a.run, b.run, o, n, f); });
    if (a.run && op == BinOp::Pow)
        return kernels::with_power(b.scalar, [&](auto f) {
            for (std::size_t i = 0; i < n; ++i)
                o[i] = f(a.run[i]);
        });
    if (a.run)
        return kernels::with_binary(op, [&](auto f) { run_by_number(a.run, b.scalar, o, n, f); });
    kernels::with_binary(op, [&](auto f) { number_by_run(a.scalar, b.run, o, n, f); });
}

// A sum's next n components, each `a op b` (an arithmetic operator other than the power),
// added as it is computed.
void sum_of(BlockReduction& sum, BinOp op, Operand a, Operand b, std::size_t n) {
    kernels::with_arith(op, [&](auto f) {
        if (a.run && b.run)
            sum.add_each(n, [&](std::size_t i) noexcept { return f(a.run[i], b.run[i]); });
        else if (a.run)
            sum.add_each(n, [&](std::size_t i) noexcept { return f(a.run[i], b.scalar); });
        else
            sum.add_each(n, [&](std::size_t i) noexcept { return f(a.scalar, b.run[i]); });
    });
}

void run_neg(const double* a, double* __restrict o, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        o[i] = -a[i];
}

// Components rounded to the nearest integer, as a `^` into an Int fiber leaves them.
void round_all(double* o, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        o[i] = std::round(o[i]);
}

} // namespace

std::optional<FusePlan> fuse_plan(const Graph& g, NodeId node, const std::function<bool(NodeId)>& settled) {
    if (g.open_depth(node) || !step_of(g.node(node), node))
        return std::nullopt;
    PlanBuilder b(g, settled);
    b.add(node, true);
    FusePlan plan = std::move(b.plan);
    const bool fuses = std::any_of(plan.steps.begin(), plan.steps.end() - 1,
                                   [](const FuseStep& s) { return s.kind != FuseStep::Kind::Leaf; });
    if (!fuses)
        return std::nullopt;
    return plan;
}

namespace {

// Whether an operator inside the plan (not the node itself) is settled on its own.
template <class Settled> bool settled_inside(const FusePlan& plan, const Settled& settled) {
    const std::size_t last = plan.steps.size() - 1;
    for (std::size_t k = 0; k < last; ++k)
        if (plan.steps[k].kind != FuseStep::Kind::Leaf && settled(plan.steps[k].node))
            return true;
    return false;
}

// Whether a node is computed and memoised on its own rather than inside a pass: it has a
// memo, or the walk's owner asks for it by id (an agent's write, `Release::kept`), which
// then must find it memoised.
bool settled_alone(const Evaluator& ev, const Tables& tables, NodeId n) {
    if (tables.memo.contains(n))
        return true;
    const std::optional<Release>& release = ev.settings().release;
    return release && n < release->kept.size() && release->kept[n];
}

} // namespace

std::optional<EvalResult> Interp::fused(Evaluator& ev, const Graph& g, NodeId node, ReadSet& reads) {
    // Nodes that read a loop's frame are computed once per step of the loop, mostly over
    // numbers: they are never fused, and are told apart before any table is read.
    if (work(ev).budget || g.open_depth(node))
        return std::nullopt;
    const std::shared_ptr<const FusePlan>* known = fuse_plans(ev).find(node);
    // A plan is made the first time, and again when an operator inside it has since got a
    // memo of its own (another node read it) or is asked for by id: that operator is then a
    // leaf, computed and reused through its memo, and what lies above it still fuses.
    auto settled = [&](NodeId n) { return settled_alone(ev, tables(ev), n); };
    if (!known || (*known && settled_inside(**known, settled))) {
        auto plan = fuse_plan(g, node, settled);
        known =
            &fuse_plans(ev).set(node, plan ? std::make_shared<const FusePlan>(std::move(*plan)) : nullptr);
    }
    if (!*known)
        return std::nullopt;
    // The plan is shared: computing the operands may add plans to the table and move it.
    const std::shared_ptr<const FusePlan> plan = *known;
    return fused(ev, g, *plan, reads);
}

std::optional<EvalResult> Interp::fused(Evaluator& ev, const Graph& g, const FusePlan& plan, ReadSet& reads) {
    // A capped evaluation counts every node it computes, so it goes node by node; and an
    // operator that is settled alone is reused through its memo rather than computed again
    // (the plan of a node is made again around it, see above).
    if (work(ev).budget || settled_inside(plan, [&](NodeId n) { return settled_alone(ev, tables(ev), n); }))
        return std::nullopt;
    const std::size_t last = plan.steps.size() - 1;
    const bool reduces = plan.steps[last].kind == FuseStep::Kind::Reduce;
    const bool flattens = plan.steps[last].kind == FuseStep::Kind::Flatten;
    // The step whose field the pass computes: the node's own, or the reduced or flattened
    // operand's.
    const std::size_t top = reduces || flattens ? plan.steps[last].lhs : last;

    // Leaves are evaluated, and each step's kind settled, in the order node-by-node
    // evaluation meets them; where that would end the node with a refusal or a failure,
    // this gives up before evaluating anything node-by-node evaluation would not.
    std::vector<Held> held(plan.steps.size());
    std::vector<Value> keep; // the leaf values whose components are read in place
    keep.reserve(plan.steps.size());
    const ArrayData* box = nullptr;
    for (std::size_t k = 0; k <= top; ++k) {
        const FuseStep& s = plan.steps[k];
        Held& h = held[k];
        if (s.kind == FuseStep::Kind::Leaf) {
            EvalResult r = Interp::child(ev, g, s.node, reads);
            if (!r.is_value())
                return r;
            const Value& v = r.value();
            if (v.if_int() || v.if_real()) {
                h.number = v;
                h.scalar = *value::as_f64(v);
                continue;
            }
            const ArrayData* a = v.if_array();
            if (!a || !(a->elem.is(Elem::Kind::Real) || a->elem.is(Elem::Kind::Int)) ||
                a->data.size() > MAX_RESULT_COMPONENTS)
                return std::nullopt;
            if (box && !same_box(*box, *a))
                return std::nullopt;
            box = box ? box : a;
            h.kind = a->elem.is(Elem::Kind::Int) ? Held::Kind::IntField : Held::Kind::RealField;
            h.data = a->data.data();
            keep.push_back(std::move(r).take_value());
            continue;
        }
        const Held& a = held[s.lhs];
        const Held& b = held[s.kind == FuseStep::Kind::Bin ? s.rhs : s.lhs];
        if (s.kind == FuseStep::Kind::Math && g.fiber(g.node(s.node).as<Op::Call>()->name))
            return std::nullopt; // a declared fiber's constructor, not the builtin
        if (!a.field() && !b.field() && k != last) {
            // An operator over numbers alone is no part of the pass: it is evaluated, and
            // memoised, as a node of its own, its operands being current already.
            EvalResult r = Interp::child(ev, g, s.node, reads);
            if (!r.is_value())
                return r;
            if (!(r.value().if_int() || r.value().if_real()))
                return std::nullopt;
            h.number = std::move(r).take_value();
            h.scalar = *value::as_f64(h.number);
            continue;
        }
        if (!a.field() && !b.field()) {
            // Numbers alone at the node itself: the operator answers.
            Answer r = s.kind == FuseStep::Kind::Bin   ? binop(s.op, a.number, b.number)
                       : s.kind == FuseStep::Kind::Neg ? neg(a.number)
                                                       : call_builtin(s.builtin, std::span<const Value>(&a.number, 1));
            if (!r || !(r->if_int() || r->if_real()))
                return std::nullopt;
            h.number = std::move(*r);
            h.scalar = *value::as_f64(h.number);
            continue;
        }
        if (s.kind == FuseStep::Kind::Bin) {
            auto kind = bin_kind(s.op, a, b);
            if (!kind)
                return std::nullopt;
            h.kind = *kind;
        } else if (!a.numeric_field()) {
            return std::nullopt;
        } else if (s.kind == FuseStep::Kind::Neg) {
            h.kind = a.kind;
        } else {
            h.kind = kind_of(real_fn_fiber(s.fn, fiber_of(a.kind)));
        }
    }

    std::optional<BlockReduction> reduction;
    if (reduces || flattens) {
        const FuseStep& r = plan.steps[last];
        if (g.fiber(g.node(r.node).as<Op::Call>()->name))
            return std::nullopt; // a declared fiber's constructor, not the builtin
        if (!held[top].field()) // the reduction or flattening of a number: the builtin answers
            return answered(call_builtin(r.builtin, std::span<const Value>(&held[top].number, 1)));
        if (reduces && !held[top].numeric_field()) // a truth field: the builtin's refusal, node by node
            return std::nullopt;
        if (reduces)
            reduction = BlockReduction::of(r.builtin);
    } else if (!held[last].field()) {
        return std::move(held[last].number);
    }

    // The pass: every computed field step below the top writes its block into a buffer of
    // its own, which the steps above read while it is still in the cache; the top writes
    // straight into the result, or into a buffer of its own that the reduction then reads.
    // A long field is passed over in pieces of whole blocks on a few threads
    // (kernels::in_pieces), each with buffers of its own; the leaves and the steps' kinds are
    // only read, and a piece writes only its own sites of the result. A reduction takes its
    // blocks one after another in storage order, on this thread alone.
    const std::size_t n = box->data.size();
    std::vector<std::size_t> slot(plan.steps.size(), 0);
    std::size_t buffers = 0;
    for (std::size_t k = 0; k <= top; ++k)
        if (plan.steps[k].kind != FuseStep::Kind::Leaf && held[k].field() && (k != top || reduces))
            slot[k] = buffers++;
    // A sum whose operand is an arithmetic operator adds each component as that operator
    // computes it; a power is left to its own loop, which picks its form by the exponent.
    const FuseStep& top_step = plan.steps[top];
    const bool folded = reduction && reduction->sums() && top_step.kind == FuseStep::Kind::Bin &&
                        is_arith(top_step.op) && top_step.op != BinOp::Pow;
    // A sum that computes all its components itself has no block of the chain to hide: its
    // blocks are long, so that a block's setup is paid less often (a tenth of `sum(x * k)`).
    const std::size_t block = reduces && !(folded && buffers == 1) ? REDUCE_BLOCK : BLOCK;
    const std::size_t room = std::max<std::size_t>(buffers, 1) * block;
    const std::size_t seats = reduces ? 1 : kernels::split_threads(n);
    std::vector<double> scratch(seats * room);
    Components out(reduces ? 0 : n);
    auto pass = [&](std::size_t from, std::size_t count, std::size_t seat) noexcept {
        double* buffer = scratch.data() + seat * room;
        for (std::size_t at = from; at < from + count; at += block) {
            const std::size_t len = std::min(block, from + count - at);
            auto operand = [&](std::size_t k) {
                const Held& h = held[k];
                if (!h.field())
                    return Operand{nullptr, h.scalar};
                if (h.data)
                    return Operand{h.data + at, 0};
                return Operand{buffer + slot[k] * block, 0};
            };
            for (std::size_t k = 0; k <= top; ++k) {
                const FuseStep& s = plan.steps[k];
                if (s.kind == FuseStep::Kind::Leaf || !held[k].field())
                    continue;
                const Operand a = operand(s.lhs);
                if (k == top && folded) {
                    sum_of(*reduction, s.op, a, operand(s.rhs), len);
                    break;
                }
                double* o = k == top && !reduces ? out.data() + at : buffer + slot[k] * block;
                switch (s.kind) {
                case FuseStep::Kind::Bin:
                    run_bin(s.op, a, operand(s.rhs), o, len);
                    if (s.op == BinOp::Pow && held[k].kind == Held::Kind::IntField)
                        round_all(o, len);
                    break;
                case FuseStep::Kind::Neg:
                    run_neg(a.run, o, len);
                    break;
                default:
                    kernels::apply_real(s.fn, a.run, o, len);
                    break;
                }
            }
            if (reduction && !folded)
                reduction->add(operand(top).run, len);
        }
    };
    if (reduces) {
        pass(0, n, 0);
        return answered(reduction->finish(fiber_of(held[top].kind)));
    }
    kernels::in_pieces(n, pass);
    if (flattens)
        return Value::array(ArrayData{{box->count()}, fiber_of(held[top].kind), std::move(out), {}});
    return Value::array(box->like(fiber_of(held[last].kind), std::move(out)));
}

} // namespace glimmer::eval
