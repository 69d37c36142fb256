// The chains of a `reduce` (fold_chains.h). Sections: what a step reads; a run's checks;
// texts; series; Lists.
//
// Both chains keep one rule at the memory budget's edge: a step whose growth the budget may
// not have room for is handed back to the operation itself (`+`, `concat`) with the
// accumulator as a value, so that the refusal is that operation's own, in its words, and no
// chain imitates how the interpreter would have held its values.
#include "eval/compiled/fold_chains.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <utility>
#include <variant>

#include "base/budget.h"
#include "base/checked.h"
#include "base/heap.h"
#include "elab/graph.h"
#include "eval/compiled/fold_elems.h"
#include "eval/compiled/fold_program.h"
#include "eval/entries.h"
#include "eval/interp_entries.h"
#include "eval/ops/strings.h"
#include "eval/reuse.h"
#include "eval/value_limits.h"
#include "value/elem.h"

namespace glimmer::eval {

// ---- What a step reads ---------------------------------------------------------------------

namespace {

// Whether a node's cone reads the accumulator of the fold at `depth`.
bool reads_acc(const Graph& g, NodeId n, std::uint64_t depth, std::unordered_map<NodeId, bool>& seen) {
    auto acc = [&](const Op::SlotRead& s) { return s.depth == depth && s.kind.tag == SlotKind::Tag::Acc; };
    return cone_reads(g, n, depth, acc, seen);
}

// The element or a number of it read as x (a Real or Bool) and n (an Int), as a value of
// fiber `kind`.
Value number_value(Elem::Kind kind, double x, std::int64_t n) {
    return kind == Elem::Kind::Int    ? Value::integer(n)
           : kind == Elem::Kind::Bool ? Value::boolean(x != 0.0)
                                      : Value::real(x);
}

// What the program of a number answers at the element read as x and n; none when it cannot
// finish.
std::optional<Value> number_at(BlockProgram& p, double x, std::int64_t n) {
    p.set_elem(x, n);
    double out = 0;
    std::int64_t whole = 0;
    if (!p.step(&out, whole))
        return std::nullopt;
    return number_value(p.elem().kind(), out, whole);
}

// ---- A run's steps -------------------------------------------------------------------------

// Steps `from`, from + 1, … of a chain's run, each after the checks the loop makes before a
// step, in its order: the cancel flag, the driver's end (which finishes the loop, handing back
// `acc`), the cap. `take(i, x, n)`, with the driver's element i read into x and n, answers
// whether the chain took step i; a step it did not take (having changed nothing) is handed
// back to the interpreter, with `acc`.
template <typename Take>
FoldRun run_steps(const Evaluator& ev, const Value* driver, std::optional<std::uint64_t> length, std::int64_t cap,
                  std::uint64_t from, Value& acc, Take&& take) {
    const ElemSource elems(driver);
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
        if (!take(i, x, n))
            return FoldRun{std::nullopt, std::move(acc), i, false};
    }
}

// The operands a `+` chain `a + b + …` joins, left to right: `n` alone when it is no `+`.
std::vector<NodeId> joined_operands(const Graph& g, NodeId n) {
    std::vector<NodeId> leaves;
    for (const Op::Bin* b; (b = g.node(n).as<Op::Bin>()) && b->op == BinOp::Add; n = b->lhs)
        leaves.push_back(b->rhs);
    leaves.push_back(n);
    std::reverse(leaves.begin(), leaves.end());
    return leaves;
}

} // namespace

// ---- Texts ---------------------------------------------------------------------------------

std::optional<TextChain> TextChain::of(const Graph& g, NodeId node) {
    const Op::Fold& op = *g.node(node).as<Op::Fold>();
    TextChain chain;
    chain.operands_ = joined_operands(g, op.step);
    if (chain.operands_.size() < 2 || !is_fold_slot(g, chain.operands_.front(), SlotKind::Tag::Acc, op.depth))
        return std::nullopt;
    chain.operands_.erase(chain.operands_.begin());
    std::unordered_map<NodeId, bool> seen;
    for (NodeId rhs : chain.operands_)
        if (reads_acc(g, rhs, op.depth, seen))
            return std::nullopt;
    chain.depth_ = op.depth;
    return std::optional<TextChain>(std::move(chain));
}

std::optional<NumberCall> NumberCall::compile(Evaluator& ev, const Graph& g, NodeId call, std::uint64_t depth,
                                              std::optional<Elem::Kind> elem, ReadSet& reads) {
    static const builtins::BuiltinId LOAD = *builtins::find("load");
    static const builtins::BuiltinId DOT = *builtins::find(".");
    const auto* c = g.node(call).as<Op::Call>();
    // The calls compute_call answers through the builtin library alone: not `load`, not a
    // product's constructor, nor one of the internal names (which begin with "(" or are ".").
    if (!g.open_depth(call) || !c || c->name.starts_with('(') || g.fiber(c->name) ||
        value::product_head_names(c->name))
        return std::nullopt;
    if (c->builtin && (*c->builtin == LOAD || *c->builtin == DOT || builtins::row(*c->builtin).real))
        return std::nullopt;
    BlockProgram::FoldSlots slots;
    slots.depth = depth;
    slots.elem = elem;
    NumberCall a;
    a.builtin_ = c->builtin;
    a.name_ = c->name;
    for (NodeId arg : c->args) {
        // A closed argument (an option left out is one) is one value for the whole loop.
        if (!g.open_depth(arg)) {
            EvalResult v = Interp::child(ev, g, arg, reads);
            if (!v.is_value())
                return std::nullopt;
            a.args_.emplace_back();
            a.fixed_.push_back(std::move(v).take_value());
            a.elem_args_.push_back(false);
            continue;
        }
        std::optional<EvalResult> cancelled; // met again by the step that reads it
        auto p = BlockProgram::compile_step(ev, g, arg, slots, reads, cancelled);
        if (!p || p->elem().dim() != 1 || p->elem().is(Elem::Kind::Color) || (!slots.elem && p->reads_elem()))
            return std::nullopt;
        a.elem_args_.push_back(slots.elem && is_fold_slot(g, arg, SlotKind::Tag::Elem, depth));
        a.args_.emplace_back(std::move(*p));
        a.fixed_.emplace_back();
    }
    // `fmt` of the number alone: its options are read once, and a call with them answers
    // (a number of any fiber the argument may have) as the builtin does, or they are refused
    // at every step, in the builtin's words, by the call itself.
    if (c->builtin && *c->builtin == builtins::id::Fmt && !a.args_.empty() && a.args_[0]) {
        bool closed = true;
        for (std::size_t j = 1; j < a.args_.size(); ++j)
            closed = closed && !a.args_[j];
        std::vector<Value> probe = a.fixed_;
        probe[0] = Value::real(0.0);
        if (closed && call_builtin(builtins::id::Fmt, probe).ok())
            if (auto form = fmt_options(probe); form.ok())
                a.form_ = form.value();
    }
    return std::optional<NumberCall>(std::move(a));
}

std::optional<Value> NumberCall::arg_at(std::size_t j, double x, std::int64_t n) {
    if (!args_[j])
        return fixed_[j];
    // The element itself is what its program would answer: n for an Int, x otherwise.
    return elem_args_[j] ? number_value(args_[j]->elem().kind(), x, n) : number_at(*args_[j], x, n);
}

std::optional<Value> NumberCall::written(Evaluator& ev, double x, std::int64_t n) {
    auto v = arg_at(0, x, n);
    if (!v)
        return std::nullopt;
    const auto number = value::as_f64(*v);
    if (!number)
        return std::nullopt;
    ++Interp::outputs(ev).stats.numbers_written;
    return Value::str(fmt::fmt_num(form_->notation, form_->digits, *number));
}

std::optional<Value> NumberCall::value_at(Evaluator& ev, double x, std::int64_t n) {
    if (form_)
        if (auto text = written(ev, x, n))
            return text;
    std::array<Value, 4> few;
    std::vector<Value> many;
    if (args_.size() > few.size())
        many.resize(args_.size());
    Value* args = args_.size() > few.size() ? many.data() : few.data();
    for (std::size_t j = 0; j < args_.size(); ++j) {
        auto v = arg_at(j, x, n);
        if (!v)
            return std::nullopt;
        args[j] = std::move(*v);
    }
    const std::span<const Value> given(args, args_.size());
    EvalResult r = answered(builtin_ ? call_builtin(*builtin_, given) : call_builtin(name_, given));
    if (!r.is_value())
        return std::nullopt;
    return std::move(r).take_value();
}

bool TextChain::compile_run(Evaluator& ev, const Graph& g, const Value* driver, ReadSet& reads,
                            std::optional<EvalResult>& cancelled) {
    // The first step was the step program's or the interpreter's: what the operands read
    // outside the fold is memoised, and reading it again here counts and charges nothing.
    operand_ = StepItem::compile(ev, g, operands_, true, depth_, driver, reads);
    if (ev.cancelled_now()) {
        cancelled = EvalResult::cancelled();
        return false;
    }
    return operand_.has_value();
}

FoldRun TextChain::run(Evaluator& ev, const Value* driver, std::optional<std::uint64_t> length,
                       std::int64_t cap, std::uint64_t from, Value acc) {
    const Value::List* elems = ElemSource(driver).items;
    return run_steps(ev, driver, length, cap, from, acc, [&](std::uint64_t i, double x, std::int64_t n) {
        // The step's operands are joined before they join the text, so that a step refused
        // changes nothing: an operand that fails or is not a text leaves the step to the
        // interpreter, which words its failure where it meets it.
        step_.clear();
        return operand_->text_at(ev, elems, i, x, n, step_) && join_step(acc, step_);
    });
}

// Joins the step's operands onto the accumulator: in its own storage while the loop alone
// holds it, as `+` joins a text held alone (`Text::join_alone`), else into a new text as `+`
// joins two. False, having changed nothing, when the joined text would pass the limit `+`
// holds texts to or the budget has no room for it: the interpreter then takes the step, and
// refuses it (or not) in its own words at its own join.
bool TextChain::join_step(Value& acc, std::string_view more) {
    const std::optional<std::string_view> s = acc.if_str();
    if (!s || std::uint64_t(s->size()) + more.size() > MAX_TEXT_BYTES)
        return false;
    if (Text* text = acc.text_held_once())
        return text->join_alone(more);
    std::optional<Value> joined = two_texts(BinOp::Add, acc, Value::str(std::string(more)));
    if (!joined)
        return false;
    acc = std::move(*joined);
    return true;
}

// ---- A step that grows ------------------------------------------------------------------

namespace {

// The leaf `at` of the call `n`, which grows the accumulator by `operand`. An item chosen by an
// `if` whose branches lend no fiber (`append(l, if c then "ab" else "cd")`) answers the taken
// branch's value as it is, the other never evaluated: the leaf is then that `if`, down to a
// leaf of the same call for each branch, as though the `if` were written around the call.
std::size_t appended(const Graph& g, NodeId n, GrowthStep::Leaf leaf, NodeId operand, GrowthStep& step,
                     std::size_t at, std::uint32_t nesting) {
    const auto* i = g.node(operand).as<Op::If>();
    if (leaf == GrowthStep::Leaf::Append && i && nesting < 64 && answers_no_fiber(g, i->then) &&
        answers_no_fiber(g, i->else_)) {
        step.nodes[at].cond = i->cond;
        step.nodes.push_back(GrowthStep::Node{n});
        step.nodes[at].then = appended(g, n, leaf, i->then, step, step.nodes.size() - 1, nesting + 1);
        step.nodes.push_back(GrowthStep::Node{n});
        step.nodes[at].otherwise = appended(g, n, leaf, i->else_, step, step.nodes.size() - 1, nesting + 1);
        return at;
    }
    step.nodes[at].leaf = leaf;
    step.nodes[at].operand = operand;
    return at;
}

// The tree's node for `n` and its subtree, appended to `step`; none when `n` is not of the
// form (or reads the accumulator outside a leaf's own read of it).
std::optional<std::size_t> growth_node(const Graph& g, NodeId n, GrowthStep& step,
                                       std::unordered_map<NodeId, bool>& seen, std::uint32_t nesting = 0) {
    if (nesting >= 64)
        return std::nullopt;
    const std::size_t at = step.nodes.size();
    step.nodes.push_back(GrowthStep::Node{n});
    if (const auto* i = g.node(n).as<Op::If>()) {
        if (reads_acc(g, i->cond, step.depth, seen))
            return std::nullopt;
        auto then = growth_node(g, i->then, step, seen, nesting + 1);
        if (!then)
            return std::nullopt;
        auto otherwise = growth_node(g, i->else_, step, seen, nesting + 1);
        if (!otherwise)
            return std::nullopt;
        step.nodes[at].cond = i->cond;
        step.nodes[at].then = *then;
        step.nodes[at].otherwise = *otherwise;
        return at;
    }
    auto is_acc = [&](NodeId a) { return is_fold_slot(g, a, SlotKind::Tag::Acc, step.depth); };
    if (is_acc(n))
        return at; // the accumulator as it is
    const auto* c = g.node(n).as<Op::Call>();
    if (!c || !(c->builtin == builtins::id::Append || c->builtin == builtins::id::Concat) || c->args.size() != 2 ||
        g.fiber(c->name) || !is_acc(c->args[0]) || reads_acc(g, c->args[1], step.depth, seen))
        return std::nullopt;
    const auto leaf = c->builtin == builtins::id::Append ? GrowthStep::Leaf::Append : GrowthStep::Leaf::Concat;
    return appended(g, n, leaf, c->args[1], step, at, nesting);
}

} // namespace

std::optional<GrowthStep> GrowthStep::of(const Graph& g, NodeId node) {
    const Op::Fold& op = *g.node(node).as<Op::Fold>();
    GrowthStep step;
    step.depth = op.depth;
    std::unordered_map<NodeId, bool> seen;
    if (!growth_node(g, op.step, step, seen))
        return std::nullopt;
    for (const Node& n : step.nodes)
        if (!n.cond && n.leaf != Leaf::Keep)
            return step;
    return std::nullopt;
}

bool GrowthStep::compile_truths(Evaluator& ev, const Graph& g, std::optional<Elem::Kind> elem, ReadSet& reads,
                                std::optional<EvalResult>& cancelled) {
    BlockProgram::FoldSlots slots;
    slots.depth = depth;
    slots.elem = elem;
    truths.clear();
    truths.resize(nodes.size());
    for (std::size_t k = 0; k < nodes.size(); ++k) {
        if (!nodes[k].cond)
            continue;
        auto p = BlockProgram::compile_step(ev, g, *nodes[k].cond, slots, reads, cancelled);
        if (!p || !(p->elem() == Elem::boolean()) || (!elem && p->reads_elem()))
            return false;
        truths[k] = std::move(*p);
    }
    return true;
}

std::optional<std::size_t> GrowthStep::leaf_at(double x, std::int64_t n) {
    std::size_t at = 0;
    while (nodes[at].cond) {
        BlockProgram& truth = *truths[at];
        truth.set_elem(x, n);
        double holds = 0;
        std::int64_t unused = 0;
        if (!truth.step(&holds, unused))
            return std::nullopt;
        at = holds != 0.0 ? nodes[at].then : nodes[at].otherwise;
    }
    return at;
}

// ---- Series ------------------------------------------------------------------------------

namespace {

// The items of `array([a, b, …])` or `[a, b, …]`, which `concat` joins to a series as their
// numbers; none for any other operand.
std::optional<std::span<const NodeId>> literal_items(const Graph& g, NodeId operand) {
    if (const auto* c = g.node(operand).as<Op::Call>()) {
        if (c->builtin != builtins::id::Array || c->args.size() != 1 || g.fiber(c->name))
            return std::nullopt;
        operand = c->args.front();
    }
    if (const auto* l = g.node(operand).as<Op::List>())
        return std::span<const NodeId>(l->items);
    return std::nullopt;
}

} // namespace

bool SeriesChain::append(ArrayData& series, const double* more, std::size_t n) {
    Components& samples = series.data.write();
    const std::uint64_t total = std::uint64_t(samples.size()) + n;
    if (total > MAX_RESULT_COMPONENTS)
        return false;
    // The builtin asks for the joined storage while the accumulator's is held; the series
    // holds room past its samples, which the interpreter would not.
    const std::size_t slack = budget::allocated(samples.capacity() * sizeof(double)) -
                              budget::allocated(samples.size() * sizeof(double));
    const std::uint64_t joined = total * sizeof(double);
    if (!budget::fits(joined > slack ? joined - slack : 0))
        return false;
    if (total > samples.capacity()) {
        // Grown by the rule every grower of a text or a series keeps (`budget::growth`).
        const std::optional<std::uint64_t> room =
            budget::growth(samples.capacity() * sizeof(double), total * sizeof(double));
        if (!room)
            return false;
        try {
            samples.reserve(static_cast<std::size_t>(*room / sizeof(double)));
        } catch (const budget::Exceeded&) {
            return false;
        }
    }
    samples.insert(samples.end(), more, more + n);
    series.shape[0] = samples.size();
    return true;
}

bool SeriesChain::compile_run(Evaluator& ev, const Graph& g, const Value* driver, ReadSet& reads,
                              std::optional<EvalResult>& cancelled) {
    // The conditions and numbers as programs of the step's element: the interpreter took the
    // first step, so what they read outside the fold is memoised. The branches a step passes
    // by need no evaluation here: each appends a number (or fails), and a series meets a
    // series at its own fiber.
    const ElemSource elems(driver);
    if (!tree_.compile_truths(ev, g, elems.kind, reads, cancelled))
        return false;
    BlockProgram::FoldSlots slots;
    slots.depth = tree_.depth;
    slots.elem = elems.kind;
    numbers_.clear();
    numbers_.resize(tree_.nodes.size());
    for (std::size_t k = 0; k < tree_.nodes.size(); ++k) {
        const GrowthStep::Node& node = tree_.nodes[k];
        if (node.cond || node.leaf == GrowthStep::Leaf::Keep)
            continue;
        // An `append` adds its one number; a `concat` the items of a literal it joins, each a
        // number, whose series holds them as Reals whichever of Int and Real each is.
        std::span<const NodeId> items(&node.operand, 1);
        if (node.leaf == GrowthStep::Leaf::Concat) {
            std::optional<std::span<const NodeId>> literal = literal_items(g, node.operand);
            if (!literal || literal->empty())
                return false;
            items = *literal;
        }
        for (const NodeId item : items) {
            auto p = BlockProgram::compile_step(ev, g, item, slots, reads, cancelled);
            if (!p || (!elems.kind && p->reads_elem()) ||
                !((p->elem() == Elem::real() && !p->answers_int()) ||
                  (p->elem() == Elem::integer() && p->answers_int())))
                return false;
            numbers_[k].push_back(std::move(*p));
        }
    }
    return true;
}

FoldRun SeriesChain::run(Evaluator& ev, const Value* driver, std::optional<std::uint64_t> length,
                         std::int64_t cap, std::uint64_t from, Value acc) {
    // The run alone holds the series, and nothing else reaches it while the run lasts: one
    // held elsewhere too (a seed a step kept) is copied first.
    if (const ArrayData* a = acc.if_array(); a && !acc.array_held_once())
        acc = Value::array(ArrayData{a->shape, a->elem, a->data.copy(), a->start});
    ArrayData* series = acc.array_held_once();
    if (!series)
        return FoldRun{std::nullopt, std::move(acc), from, false};
    return run_steps(ev, driver, length, cap, from, acc, [&](std::uint64_t, double x, std::int64_t n) {
        // A number the program cannot finish, or that the budget has no room for, is the
        // interpreter's step, worded where it meets it.
        const auto leaf = tree_.leaf_at(x, n);
        if (!leaf)
            return false;
        std::vector<BlockProgram>& numbers = numbers_[*leaf];
        if (numbers.empty())
            return true; // the accumulator as it is
        auto number_at = [&](BlockProgram& number, double& out) {
            number.set_elem(x, n);
            std::int64_t out_int = 0;
            if (!number.step(&out, out_int))
                return false;
            if (number.answers_int())
                out = static_cast<double>(out_int);
            return true;
        };
        // One number (an `append`'s, at every step of most such loops) is added without the row.
        if (numbers.size() == 1) {
            double out = 0;
            if (!number_at(numbers.front(), out) || !append(*series, &out, 1))
                return false;
        } else {
            row_.clear();
            for (BlockProgram& number : numbers) {
                double out = 0;
                if (!number_at(number, out))
                    return false;
                row_.push_back(out);
            }
            if (!append(*series, row_.data(), row_.size()))
                return false;
        }
        if (tree_.nodes[*leaf].leaf == GrowthStep::Leaf::Concat)
            series->start.clear(); // `concat` answers a series at the origin
        return true;
    });
}

// ---- Lists -------------------------------------------------------------------------------

std::optional<StepItem> StepItem::compile(Evaluator& ev, const Graph& g, std::span<const NodeId> leaves,
                                          bool joined, std::uint64_t depth, const Value* driver, ReadSet& reads) {
    StepItem out;
    out.elem_ = ElemSource(driver).kind;
    const bool values = ElemSource(driver).items != nullptr; // the element is a List's item, not a number
    joined = joined || leaves.size() > 1;
    for (NodeId leaf : leaves) {
        Part part;
        if (!g.open_depth(leaf)) {
            // Read by the first step already, or by the walk of this one: memoised.
            EvalResult v = Interp::child(ev, g, leaf, reads);
            if (!v.is_value() || (joined && !v.value().if_str()))
                return std::nullopt;
            part.fixed = std::move(v).take_value();
        } else if (is_fold_slot(g, leaf, SlotKind::Tag::Elem, depth) && driver &&
                   (values || (out.elem_ && !joined))) {
            part.elem = true;
        } else if (g.node(leaf).as<Op::Call>()) {
            part.call = NumberCall::compile(ev, g, leaf, depth, out.elem_, reads);
            if (!part.call)
                return std::nullopt;
        } else {
            BlockProgram::FoldSlots slots;
            slots.depth = depth;
            slots.elem = out.elem_;
            std::optional<EvalResult> cancelled; // met again by the step that reads it
            auto p = BlockProgram::compile_step(ev, g, leaf, slots, reads, cancelled);
            if (joined || !p || p->elem().dim() != 1 || p->elem().is(Elem::Kind::Color) ||
                (!out.elem_ && p->reads_elem()) || p->elem().is(Elem::Kind::Int) != p->answers_int())
                return std::nullopt;
            part.number = std::move(*p);
        }
        out.parts_.push_back(std::move(part));
    }
    return out;
}

std::optional<Value> StepItem::part_at(Evaluator& ev, Part& p, const Value::List* items, std::uint64_t i, double x,
                                       std::int64_t n) {
    if (p.fixed)
        return *p.fixed;
    if (p.elem)
        return items ? (*items)[i] : number_value(*elem_, x, n);
    if (p.call)
        return p.call->value_at(ev, x, n);
    return number_at(*p.number, x, n);
}

bool StepItem::text_at(Evaluator& ev, const Value::List* items, std::uint64_t i, double x, std::int64_t n,
                       std::string& out) {
    for (Part& p : parts_) {
        if (p.fixed) {
            out += *p.fixed->if_str();
            continue;
        }
        const std::optional<Value> v = part_at(ev, p, items, i, x, n);
        const auto t = v ? v->if_str() : std::nullopt;
        if (!t)
            return false;
        out += *t;
    }
    return true;
}

std::optional<Value> StepItem::at(Evaluator& ev, const Value::List* items, std::uint64_t i, double x,
                                  std::int64_t n) {
    if (parts_.size() == 1)
        return part_at(ev, parts_.front(), items, i, x, n);
    std::string text;
    // A long text is joined by `+` itself, which holds it to its limits.
    if (!text_at(ev, items, i, x, n, text) || text.size() > budget::COUNTED_FROM)
        return std::nullopt;
    return Value::str(std::move(text));
}

bool ListChain::compile_run(Evaluator& ev, const Graph& g, const Value* driver, ReadSet& reads,
                            std::optional<EvalResult>& cancelled) {
    adds_.clear();
    bool compiled = tree_.compile_truths(ev, g, ElemSource(driver).kind, reads, cancelled);
    // An item of the operand `node`: its parts the texts its `+`s join, or itself.
    auto item_of = [&](NodeId node) {
        return StepItem::compile(ev, g, joined_operands(g, node), false, tree_.depth, driver, reads);
    };
    if (compiled)
        adds_.resize(tree_.nodes.size());
    for (std::size_t k = 0; compiled && k < tree_.nodes.size(); ++k) {
        const GrowthStep::Node& node = tree_.nodes[k];
        if (node.cond || node.leaf == GrowthStep::Leaf::Keep)
            continue;
        Adds& adds = adds_[k].emplace();
        if (node.leaf == GrowthStep::Leaf::Append) {
            auto item = item_of(node.operand);
            compiled = item.has_value();
            if (compiled)
                adds.items.push_back(std::move(*item));
        } else if (const auto* literal = g.node(node.operand).as<Op::List>(); literal && g.open_depth(node.operand)) {
            // `concat(acc, [x, …])`: the literal's items made here.
            for (NodeId at : literal->items) {
                auto item = item_of(at);
                if (!(compiled = item.has_value()))
                    break;
                adds.items.push_back(std::move(*item));
            }
        } else if (!g.open_depth(node.operand)) {
            // A List closed to the loop: one value, read once (memoised).
            EvalResult v = Interp::child(ev, g, node.operand, reads);
            compiled = v.is_value() && v.value().if_list_val();
            if (compiled)
                adds.list = std::move(v).take_value();
        } else {
            compiled = false;
        }
    }
    if (!compiled)
        adds_.clear();
    if (ev.cancelled_now()) {
        cancelled = EvalResult::cancelled();
        return false;
    }
    return !adds_.empty() && !cancelled;
}

bool ListChain::held_alone(Value& acc, std::optional<std::uint64_t> length, std::uint64_t from) {
    const ListVal* l = acc.if_list_val();
    if (!l)
        return false;
    std::uint64_t most = 0;
    for (const auto& adds : adds_)
        if (adds)
            most = std::max<std::uint64_t>(most, adds->list ? adds->list->if_list_val()->size() : adds->items.size());
    std::uint64_t want = l->size();
    if (length && *length > from)
        want = checked::saturating_add<std::uint64_t>(
            want, checked::mul<std::uint64_t>(*length - from, most).value_or(UINT64_MAX));
    // Room for all of the run's items only where the budget has room for it beside the List:
    // near its end, the List grows step by step as it would without the run.
    if (want > (std::uint64_t(1) << 40) / sizeof(Value) || budget::refuse(budget::allocated(want * sizeof(Value)), ""))
        want = l->size();
    if (want == l->size() && acc.list_held_once())
        return true;
    if (budget::refuse(budget::allocated(want * sizeof(Value)), ""))
        return false;
    Value::List items;
    heap::reserve_huge(items, static_cast<std::size_t>(want));
    l->copy_items_to(items);
    acc = Value::list(std::move(items));
    return true;
}

FoldRun ListChain::run(Evaluator& ev, const Value* driver, std::optional<std::uint64_t> length,
                       std::int64_t cap, std::uint64_t from, Value acc) {
    const Value::List* elems = ElemSource(driver).items;
    if (!held_alone(acc, length ? std::optional(std::min<std::uint64_t>(*length, static_cast<std::uint64_t>(cap)))
                                : std::nullopt,
                    from))
        return FoldRun{std::nullopt, std::move(acc), from, false};
    return run_steps(ev, driver, length, cap, from, acc, [&](std::uint64_t i, double x, std::int64_t n) {
        // Items made otherwise, or that the List may not take, are the interpreter's step.
        const auto leaf = tree_.leaf_at(x, n);
        if (!leaf)
            return false;
        if (!adds_[*leaf])
            return true; // the accumulator as it is
        ListVal* l = acc.list_held_once();
        if (!l)
            return false;
        // Whether the List may hold items as deep as `nesting` and of `weight` in all: one past
        // the value limits is refused by the builtin, in its words.
        auto takes = [&](std::uint32_t nesting, std::uint64_t weight) {
            return nesting < VALUE_NESTING_LIMIT && checked::saturating_add(l->weight, weight) <= VALUE_WEIGHT_LIMIT;
        };
        Adds& adds = *adds_[*leaf];
        if (adds.list) {
            const ListVal& more = *adds.list->if_list_val();
            return takes(more.nesting - 1, more.weight - 1) && l->owned_append(more.items());
        }
        if (adds.items.size() == 1) {
            // One item (an `append`'s): made, then moved into its place.
            auto made_item = adds.items.front().at(ev, elems, i, x, n);
            return made_item && takes(made_item->nesting(), made_item->weight()) &&
                   l->owned_push(std::move(*made_item));
        }
        scratch_.clear();
        std::uint64_t weight = 0;
        std::uint32_t nesting = 0;
        for (StepItem& item : adds.items) {
            auto made_item = item.at(ev, elems, i, x, n);
            if (!made_item)
                return false;
            weight = checked::saturating_add(weight, made_item->weight());
            nesting = std::max(nesting, made_item->nesting());
            scratch_.push_back(std::move(*made_item));
        }
        return takes(nesting, weight) && l->owned_adopt(scratch_);
    });
}

} // namespace glimmer::eval
