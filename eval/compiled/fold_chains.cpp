// The chains of a `reduce` that grows its accumulator in place: a text joined by `+`, a
// series grown by `concat` or `append`, a List grown by `append`. Sections: what a step reads;
// the budget's room; a run's checks; texts; series; Lists.
//
// Both chains keep one rule at the memory budget's edge: a step whose growth the budget may
// not have room for is handed back to the operation itself (`+`, `concat`) with the
// accumulator as a value, so that the refusal is that operation's own, in its words, and no
// chain imitates how the interpreter would have held its values.
#include "eval/compiled/fold_chains.h"

#include <algorithm>
#include <array>
#include <iterator>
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
#include "eval/fold.h"
#include "eval/interp_entries.h"
#include "eval/ops/strings.h"
#include "eval/value_limits.h"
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

// The largest storage, up to `want` bytes, that the memory budget has room for now.
std::uint64_t room_left(std::uint64_t want) {
    auto limit = budget::current();
    if (!limit)
        return want;
    const std::uint64_t held = budget::held();
    return std::min(want, *limit > held ? *limit - held : 0);
}

// ---- A run's checks ------------------------------------------------------------------------

// What ends a chain's run before step i, checked in the loop's order: the cancel flag, the
// driver's end (which finishes the loop, handing back `acc`), the cap. None when step i is
// to be taken.
[[gnu::always_inline]] inline std::optional<FoldRun> chain_run_ends(const Evaluator& ev,
                                                                    std::optional<std::uint64_t> length,
                                                                    std::int64_t cap, std::uint64_t i,
                                                                    Value& acc) {
    if (ev.cancelled_now())
        return FoldRun{EvalResult::cancelled(), {}, 0, false};
    if (length && i == *length)
        return FoldRun{std::nullopt, std::move(acc), i, true};
    if (i == static_cast<std::uint64_t>(cap))
        return FoldRun{EvalResult(fold_cap_failure("reduce", cap)), {}, 0, false};
    return std::nullopt;
}

} // namespace

// ---- Texts ---------------------------------------------------------------------------------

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
      counted_(std::exchange(other.counted_, 0)), made_(std::move(other.made_)) {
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
    a.call_ = call;
    a.builtin_ = c->builtin;
    a.name_ = c->name;
    a.elem_ = elem.value_or(Elem::Kind::Real);
    for (NodeId arg : c->args) {
        // A closed argument (an option left out is one) is one value for the whole loop.
        if (!g.open_depth(arg)) {
            EvalResult v = Interp::child(ev, g, arg, reads);
            if (!v.is_value())
                return std::nullopt;
            a.args_.emplace_back();
            a.fixed_.push_back(std::move(v).take_value());
            continue;
        }
        auto compiled = BlockProgram::compile_step(ev, g, arg, slots, reads);
        auto* p = std::get_if<BlockProgram>(&compiled);
        if (!p || p->elem().dim() != 1 || p->elem().is(Elem::Kind::Color) || (!slots.elem && p->reads_elem()))
            return std::nullopt;
        a.args_.emplace_back(std::move(*p));
        a.fixed_.emplace_back();
    }
    return std::optional<NumberCall>(std::move(a));
}

std::optional<EvalResult> NumberCall::apply(double x, std::int64_t n) {
    std::array<Value, 4> few;
    std::vector<Value> many;
    if (args_.size() > few.size())
        many.resize(args_.size());
    Value* args = args_.size() > few.size() ? many.data() : few.data();
    for (std::size_t j = 0; j < args_.size(); ++j) {
        if (!args_[j]) {
            args[j] = fixed_[j];
            continue;
        }
        BlockProgram& p = *args_[j];
        p.set_elem(x, n);
        double out = 0;
        std::int64_t out_int = 0;
        if (!p.step(&out, out_int))
            return std::nullopt;
        args[j] = p.elem().is(Elem::Kind::Int)    ? Value::integer(out_int)
                  : p.elem().is(Elem::Kind::Bool) ? Value::boolean(out != 0.0)
                                                  : Value::real(out);
    }
    const std::span<const Value> given(args, args_.size());
    EvalResult r = answered(builtin_ ? call_builtin(*builtin_, given) : call_builtin(name_, given));
    if (r.is_error() && !r.error().origin) {
        EvalError e = r.error();
        e.origin = call_;
        r = EvalResult(std::move(e));
    }
    return r;
}

void TextChain::compile_applied(Evaluator& ev, const Graph& g, std::size_t k, ReadSet& reads) {
    if (is_closed_[k])
        return;
    const Frame::Fold* frame =
        Interp::work(ev).frames.count(depth_) ? Interp::work(ev).frames.at(depth_).if_fold() : nullptr;
    const Value* elem = frame && frame->elem ? &*frame->elem : nullptr;
    std::optional<Elem::Kind> kind;
    if (elem && elem->if_int())
        kind = Elem::Kind::Int;
    else if (elem && elem->if_real())
        kind = Elem::Kind::Real;
    else if (elem && elem->if_bool())
        kind = Elem::Kind::Bool;
    applied_[k] = NumberCall::compile(ev, g, joins_[k].second, depth_, kind, reads);
}

std::optional<EvalResult> TextChain::apply(Evaluator& ev, std::size_t k) {
    NumberCall& a = *applied_[k];
    const Frame::Fold* frame = Interp::work(ev).frames.at(depth_).if_fold();
    double x = 0;
    std::int64_t n = 0;
    if (frame->elem) {
        const Value& e = *frame->elem;
        if (const auto* i = e.if_int(); i && a.elem() == Elem::Kind::Int)
            x = static_cast<double>(n = *i);
        else if (const auto* r = e.if_real(); r && a.elem() == Elem::Kind::Real)
            x = *r;
        else if (const auto* b = e.if_bool(); b && a.elem() == Elem::Kind::Bool)
            x = *b ? 1.0 : 0.0;
        else
            return std::nullopt;
    }
    return a.apply(x, n);
}

Value TextChain::value(Value acc) {
    if (!building_)
        return acc;
    building_ = false;
    // The room left for growth is given back: the text holds what a join would have made
    // (when the budget has room for the copy beside the room).
    if (chars_.capacity() - chars_.size() > chars_.size() / 4 &&
        (chars_.size() < budget::COUNTED_FROM || !budget::refuse(chars_.size(), "")))
        chars_.shrink_to_fit();
    std::string chars = std::move(chars_);
    chars_ = {};
    count();
    return Value::str(std::move(chars));
}

std::optional<EvalResult> TextChain::step(Evaluator& ev, const Graph& g, Value& acc, ReadSet& reads) {
    // The operands first, in the interpreter's order: one that fails or is not a text leaves
    // the step to the interpreter, which meets it where the step reaches it (its result is
    // the step's memo of the node).
    made_.resize(joins_.size());
    for (std::size_t k = 0; k < joins_.size(); ++k) {
        if (closed_[k])
            continue;
        std::optional<EvalResult>& r = made_[k];
        r.reset();
        if (applied_[k])
            r = apply(ev, k);
        if (!r)
            r = Interp::child(ev, g, joins_[k].second, reads);
        if (r->is_cancelled())
            return std::move(*r);
        const std::string* t = r->is_value() ? r->value().if_str() : nullptr;
        if (!t)
            return std::nullopt;
        if (is_closed_[k])
            closed_[k] = *t;
        if (!tried_[k]) {
            tried_[k] = true;
            compile_applied(ev, g, k, reads);
            if (ev.cancelled_now())
                return EvalResult::cancelled();
        }
    }
    if (!join_all(acc))
        return std::nullopt;
    return Value::none();
}

bool TextChain::runs(const Value* driver) const {
    const ElemSource elems(driver);
    for (std::size_t k = 0; k < joins_.size(); ++k)
        if (!closed_[k] && !(applied_[k] && (!driver || elems.kind == applied_[k]->elem())))
            return false;
    return true;
}

FoldRun TextChain::run(Evaluator& ev, const Value* driver, std::optional<std::uint64_t> length,
                       std::int64_t cap, std::uint64_t from, Value acc) {
    const ElemSource elems(driver);
    made_.resize(joins_.size());
    for (std::uint64_t i = from;; ++i) {
        if (auto end = chain_run_ends(ev, length, cap, i, acc))
            return std::move(*end);
        double x = 0;
        std::int64_t n = 0;
        if (driver)
            elems.at(i, x, n);
        // The step's operands before its joins: one that fails or is not a text leaves the
        // step to the interpreter, which words its failure where it meets it; and so does a
        // step whose text the budget has no room for.
        for (std::size_t k = 0; k < joins_.size(); ++k) {
            if (closed_[k])
                continue;
            made_[k] = applied_[k]->apply(x, n);
            if (!made_[k] || !made_[k]->is_value() || !made_[k]->value().if_str())
                return FoldRun{std::nullopt, std::move(acc), i, false};
        }
        if (!join_all(acc))
            return FoldRun{std::nullopt, std::move(acc), i, false};
    }
}

// Joins the step's operands (each closed_ or made_, a text) onto the accumulator in place:
// false, having changed nothing, when the joined text would pass the limit `+` holds texts to
// or the budget has no room for it. The interpreter then takes the step, and refuses it (or
// not) in its own words at its own join.
bool TextChain::join_all(Value& acc) {
    const std::string* s = building_ ? &chars_ : acc.if_str();
    if (!s)
        return false;
    std::uint64_t total = s->size();
    for (std::size_t k = 0; k < joins_.size(); ++k)
        total += closed_[k] ? closed_[k]->size() : made_[k]->value().if_str()->size();
    if (total > MAX_TEXT_BYTES || !grow(*s, total))
        return false;
    if (!building_) {
        building_ = true;
        acc = Value::none(); // the chain alone holds the accumulator from here
    }
    for (std::size_t k = 0; k < joins_.size(); ++k)
        chars_.append(closed_[k] ? *closed_[k] : *made_[k]->value().if_str());
    return true;
}

// Room in chars_ for `total` characters, `from` (chars_ itself, or the accumulator's text the
// chain takes over) kept at its start; false, having changed nothing, when the budget has no
// room for it. The new room is taken while the old is alive, so the budget is asked for the
// whole of it beside everything it holds: the process never holds more than the budget, even
// for the moment of a copy.
bool TextChain::grow(const std::string& from, std::uint64_t total) {
    if (building_ && total <= chars_.capacity())
        return true;
    // Doubled, or as far as the budget has room for: growing by only what a step adds would
    // copy the whole text at every step near the budget.
    std::uint64_t room =
        std::max<std::uint64_t>(total, 2 * std::uint64_t(building_ ? chars_.capacity() : from.size()));
    if (room >= budget::COUNTED_FROM) {
        if (budget::refuse(room, ""))
            room = std::max<std::uint64_t>(total, room_left(room));
        if (budget::refuse(room, ""))
            return false;
    }
    const std::size_t was = chars_.capacity();
    {
        std::string grown;
        grown.reserve(static_cast<std::size_t>(room));
        grown.append(from);
        chars_.swap(grown);
        count();
    }
    // The text has left the heap's sizes for blocks of its own: the blocks it grew through
    // are handed back, not kept resident beside it.
    if (was < heap::MAPPED_ON_ITS_OWN && chars_.capacity() >= heap::MAPPED_ON_ITS_OWN)
        heap::hand_back_freed();
    return true;
}

// ---- Series ------------------------------------------------------------------------------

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

std::optional<SeriesChain> SeriesChain::of(const Graph& g, NodeId node) {
    const Op::Fold& op = *g.node(node).as<Op::Fold>();
    if (op.kind != FoldKind::Reduce)
        return std::nullopt;
    const auto* c = g.node(op.step).as<Op::Call>();
    if (!c || !(c->builtin == builtins::id::Concat || c->builtin == builtins::id::Append) ||
        c->args.size() != 2 || g.fiber(c->name))
        return std::nullopt;
    const auto* s = g.node(c->args[0]).as<Op::SlotRead>();
    if (!s || s->depth != op.depth || s->kind.tag != SlotKind::Tag::Acc)
        return std::nullopt;
    std::unordered_map<NodeId, bool> seen;
    if (reads_acc(g, c->args[1], op.depth, seen) || (op.guard && reads_acc(g, *op.guard, op.depth, seen)))
        return std::nullopt;
    return SeriesChain(op.step, c->args[1], *c->builtin, c->builtin == builtins::id::Append, op.depth);
}

bool SeriesChain::takes(const Value& acc) const {
    return building_ || is_series_value(acc);
}

bool SeriesChain::append(const double* more, std::size_t n) {
    const std::uint64_t total = std::uint64_t(samples_.size()) + n;
    if (total > MAX_RESULT_COMPONENTS)
        return false;
    // The builtin asks for the joined storage while the accumulator's is held; the chain holds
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
    samples_.insert(samples_.end(), more, more + n);
    return true;
}

void SeriesChain::take_over(Value& acc) {
    const ArrayData& a = *acc.if_array();
    samples_ = a.data;
    // `append` keeps the series' start; `concat` answers a series at the origin.
    start_ = appends_ ? a.start : std::vector<std::int64_t>{};
    acc = Value::none(); // the chain alone holds the accumulator from here
    building_ = true;
}

Value SeriesChain::value(Value acc) {
    if (!building_)
        return acc;
    building_ = false;
    // The room left for growth is given back: the series holds what the builtin would have made.
    if (samples_.capacity() - samples_.size() > samples_.size() / 4)
        samples_.shrink_to_fit();
    if (start_.empty())
        return Value::series(std::exchange(samples_, Components{}));
    const std::uint64_t n = samples_.size();
    return Value::array(
        ArrayData{{n}, Elem::real(), std::exchange(samples_, Components{}), std::move(start_)});
}

EvalResult SeriesChain::step(Evaluator& ev, const Graph& g, Value acc, ReadSet& reads) {
    EvalResult more = Interp::child(ev, g, rhs_, reads);
    if (!more.is_value())
        return more;
    const Value& x = more.value();
    double number = 0;
    const double* samples = nullptr;
    std::size_t n = 0;
    if (!appends_) {
        if (const ArrayData* b = x.if_array(); b && b->is_series()) {
            samples = b->data.data();
            n = b->data.size();
        }
    } else if (const auto* i = x.if_int()) {
        number = static_cast<double>(*i);
        samples = &number;
        n = 1;
    } else if (const auto* r = x.if_real()) {
        number = *r;
        samples = &number;
        n = 1;
    }
    if (samples) {
        if (!building_)
            take_over(acc);
        if (append(samples, n))
            return Value::none();
    }
    // The builtin answers with the memory budget counting what the interpreter's accumulator
    // would hold: the room the chain kept for growth is not counted while it runs (and is
    // counted again once the accumulator's storage is given back), so that a refusal says
    // what it would have said.
    Uncounted slack(budget::allocated(samples_.capacity() * sizeof(double)) -
                    budget::allocated(samples_.size() * sizeof(double)));
    if (appends_) {
        // `append` asks for its storage as it builds it: the step is the interpreter's, node
        // by node with the series in its frame (the operand is this step's already), so that
        // a refusal is met where it would be met.
        std::get<Frame::Fold>(Interp::work(ev).frames.at(depth_).v).acc = value(std::move(acc));
        return Interp::child(ev, g, call_, reads);
    }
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

bool SeriesChain::compile_run(Evaluator& ev, const Graph& g, const Value* driver, ReadSet& reads,
                              std::optional<EvalResult>& cancelled) {
    if (!appends_ || !building_)
        return false;
    // The number as a program of the step's element: the interpreter took the first step, so
    // what it reads outside the fold is memoised.
    const ElemSource elems(driver);
    BlockProgram::FoldSlots slots;
    slots.depth = depth_;
    slots.elem = elems.kind;
    auto compiled = BlockProgram::compile_step(ev, g, rhs_, slots, reads);
    if (auto* c = std::get_if<EvalResult>(&compiled)) {
        cancelled = std::move(*c);
        return false;
    }
    auto* p = std::get_if<BlockProgram>(&compiled);
    if (p && (!elems.kind && p->reads_elem()))
        p = nullptr;
    if (p && ((p->elem() == Elem::real() && !p->answers_int()) ||
              (p->elem() == Elem::integer() && p->answers_int())))
        number_ = std::move(*p);
    return number_.has_value();
}

FoldRun SeriesChain::run(Evaluator& ev, const Value* driver, std::optional<std::uint64_t> length,
                         std::int64_t cap, std::uint64_t from) {
    const ElemSource elems(driver);
    BlockProgram& number = *number_;
    const bool whole = number.answers_int();
    // While the chain holds the accumulator, the loop's is none.
    Value held = Value::none();
    for (std::uint64_t i = from;; ++i) {
        if (auto end = chain_run_ends(ev, length, cap, i, held))
            return std::move(*end);
        double x = 0;
        std::int64_t n = 0;
        if (driver)
            elems.at(i, x, n);
        number.set_elem(x, n);
        double out = 0;
        std::int64_t out_int = 0;
        // A number the program cannot finish, or that the budget has no room for, is the
        // interpreter's step (the chain still holding the series), worded where it meets it.
        if (!number.step(&out, out_int))
            return FoldRun{std::nullopt, Value::none(), i, false};
        if (whole)
            out = static_cast<double>(out_int);
        if (!append(&out, 1))
            return FoldRun{std::nullopt, Value::none(), i, false};
    }
}

// ---- Lists -------------------------------------------------------------------------------

std::optional<ListChain> ListChain::of(const Graph& g, NodeId node) {
    const Op::Fold& op = *g.node(node).as<Op::Fold>();
    if (op.kind != FoldKind::Reduce)
        return std::nullopt;
    const auto* c = g.node(op.step).as<Op::Call>();
    if (!c || c->builtin != builtins::id::Append || c->args.size() != 2 || g.fiber(c->name))
        return std::nullopt;
    const auto* s = g.node(c->args[0]).as<Op::SlotRead>();
    if (!s || s->depth != op.depth || s->kind.tag != SlotKind::Tag::Acc)
        return std::nullopt;
    std::unordered_map<NodeId, bool> seen;
    if (reads_acc(g, c->args[1], op.depth, seen) || (op.guard && reads_acc(g, *op.guard, op.depth, seen)))
        return std::nullopt;
    return ListChain(c->args[1], op.depth);
}

ListChain::ListChain(ListChain&& other) noexcept
    : rhs_(other.rhs_), depth_(other.depth_), elem_(other.elem_), parts_(std::move(other.parts_)),
      building_(std::exchange(other.building_, false)), items_(std::move(other.items_)),
      weight_(other.weight_), counted_(std::exchange(other.counted_, 0)) {}

ListChain::~ListChain() {
    if (counted_)
        budget::give(counted_);
}

// The budget counts the items' storage as a List's own is counted.
void ListChain::count() {
    const std::size_t now = items_.capacity() ? budget::allocated(items_.capacity() * sizeof(Value)) : 0;
    if (now > counted_)
        budget::recount(now - counted_);
    else if (now < counted_)
        budget::give(counted_ - now);
    counted_ = now;
}

Value ListChain::value(Value acc) {
    if (!building_)
        return acc;
    building_ = false;
    Value::List items = std::exchange(items_, Value::List{});
    if (items.capacity() - items.size() > items.size() / 4)
        items.shrink_to_fit();
    count(); // given back before the List counts its own
    return Value::list(std::move(items));
}

std::optional<EvalResult> ListChain::step(Evaluator& ev, const Graph& g, Value& acc, ReadSet& reads) {
    EvalResult item = Interp::child(ev, g, rhs_, reads);
    if (!item.is_value())
        return item;
    if (!push(acc, std::move(item).take_value()))
        return std::nullopt;
    return Value::none();
}

// Adds `item` at the end when `append` would without a refusal, and the node would hold its
// answer; false, having changed nothing, otherwise.
bool ListChain::push(Value& acc, Value item) {
    const ListVal* held = building_ ? nullptr : acc.if_list_val();
    const std::uint64_t size = building_ ? items_.size() : held->size();
    const std::uint64_t weight = checked::saturating_add(building_ ? weight_ : acc.weight(), item.weight());
    if (weight > VALUE_WEIGHT_LIMIT || item.nesting() >= VALUE_NESTING_LIMIT)
        return false;
    // `append` asks for the items beside what is held; the chain holds room past them, which
    // the interpreter would not.
    const std::size_t slack = budget::allocated(items_.capacity() * sizeof(Value)) -
                              budget::allocated(items_.size() * sizeof(Value));
    const std::uint64_t want = (size + 1) * sizeof(Value);
    if (want > slack && budget::refuse(want - slack, ""))
        return false;
    if (!building_ || items_.size() == items_.capacity()) {
        // Doubled, or as far as the budget has room for beside the old storage.
        const std::uint64_t room = std::max<std::uint64_t>(
            size + 1, room_left(std::max<std::uint64_t>(2 * (size + 1), 16) * sizeof(Value)) / sizeof(Value));
        if (budget::refuse(room * sizeof(Value), ""))
            return false;
        Value::List grown;
        grown.reserve(static_cast<std::size_t>(room));
        if (building_)
            std::move(items_.begin(), items_.end(), std::back_inserter(grown));
        else
            held->copy_items_to(grown);
        items_.swap(grown);
        grown = {};
        count();
        if (!building_) {
            weight_ = acc.weight();
            building_ = true;
            acc = Value::none(); // the chain alone holds the accumulator from here
        }
    }
    items_.push_back(std::move(item));
    weight_ = weight;
    return true;
}

bool ListChain::compile(Evaluator& ev, const Graph& g, const Value* driver, ReadSet& reads) {
    const ElemSource elems(driver);
    elem_ = elems.kind;
    const bool values = elems.items != nullptr; // the element is a List's item, not a number
    std::vector<NodeId> leaves;
    NodeId at = rhs_;
    while (const auto* b = g.node(at).as<Op::Bin>()) {
        if (b->op != BinOp::Add)
            break;
        leaves.push_back(b->rhs);
        at = b->lhs;
    }
    leaves.push_back(at);
    std::reverse(leaves.begin(), leaves.end());
    const bool joined = leaves.size() > 1;
    for (NodeId leaf : leaves) {
        Part part;
        const auto* s = g.node(leaf).as<Op::SlotRead>();
        if (!g.open_depth(leaf)) {
            // Read by the first step already: memoised.
            EvalResult v = Interp::child(ev, g, leaf, reads);
            if (!v.is_value() || (joined && !v.value().if_str()))
                return false;
            part.fixed = std::move(v).take_value();
        } else if (s && s->depth == depth_ && s->kind.tag == SlotKind::Tag::Elem && driver &&
                   (values || (elem_ && !joined))) {
            part.elem = true;
        } else if (g.node(leaf).as<Op::Call>()) {
            part.call = NumberCall::compile(ev, g, leaf, depth_, elem_, reads);
            if (!part.call)
                return false;
        } else {
            BlockProgram::FoldSlots slots;
            slots.depth = depth_;
            slots.elem = elem_;
            auto compiled = BlockProgram::compile_step(ev, g, leaf, slots, reads);
            auto* p = std::get_if<BlockProgram>(&compiled);
            if (joined || !p || p->elem().dim() != 1 || p->elem().is(Elem::Kind::Color) ||
                (!elem_ && p->reads_elem()) || p->elem().is(Elem::Kind::Int) != p->answers_int())
                return false;
            part.number = std::move(*p);
        }
        parts_.push_back(std::move(part));
    }
    return true;
}

// The item of step i, made as the interpreter makes it; none when a part has to be the
// interpreter's (a program that cannot finish, a call that fails, a join of other than texts).
std::optional<Value> ListChain::made(const Value::List* items, std::uint64_t i, double x, std::int64_t n) {
    auto part_value = [&](Part& p) -> std::optional<Value> {
        if (p.fixed)
            return *p.fixed;
        if (p.elem) {
            if (items)
                return (*items)[i];
            return *elem_ == Elem::Kind::Int    ? Value::integer(n)
                   : *elem_ == Elem::Kind::Bool ? Value::boolean(x != 0.0)
                                                : Value::real(x);
        }
        if (p.call) {
            auto r = p.call->apply(x, n);
            if (!r || !r->is_value())
                return std::nullopt;
            return std::move(*r).take_value();
        }
        BlockProgram& number = *p.number;
        number.set_elem(x, n);
        double out = 0;
        std::int64_t out_int = 0;
        if (!number.step(&out, out_int))
            return std::nullopt;
        return number.elem().is(Elem::Kind::Int)    ? Value::integer(out_int)
               : number.elem().is(Elem::Kind::Bool) ? Value::boolean(out != 0.0)
                                                    : Value::real(out);
    };
    if (parts_.size() == 1)
        return part_value(parts_.front());
    std::string joined;
    for (Part& p : parts_) {
        auto v = part_value(p);
        const std::string* t = v ? v->if_str() : nullptr;
        // A long text is joined by `+` itself, which holds it to its limits.
        if (!t || joined.size() + t->size() > budget::COUNTED_FROM)
            return std::nullopt;
        joined += *t;
    }
    return Value::str(std::move(joined));
}

bool ListChain::compile_run(Evaluator& ev, const Graph& g, const Value* driver, ReadSet& reads,
                            std::optional<EvalResult>& cancelled) {
    if (!building_)
        return false;
    if (!compile(ev, g, driver, reads))
        parts_.clear();
    if (ev.cancelled_now()) {
        cancelled = EvalResult::cancelled();
        return false;
    }
    return !parts_.empty();
}

FoldRun ListChain::run(Evaluator& ev, const Value* driver, std::optional<std::uint64_t> length,
                       std::int64_t cap, std::uint64_t from) {
    const ElemSource elems(driver);
    // While the chain holds the accumulator, the loop's is none.
    Value held = Value::none();
    for (std::uint64_t i = from;; ++i) {
        if (auto end = chain_run_ends(ev, length, cap, i, held))
            return std::move(*end);
        double x = 0;
        std::int64_t n = 0;
        if (driver)
            elems.at(i, x, n);
        auto item = made(elems.items, i, x, n);
        // An item made otherwise, or one the List may not take, is the interpreter's step.
        if (!item || !push(held, std::move(*item)))
            return FoldRun{std::nullopt, Value::none(), i, false};
    }
}

} // namespace glimmer::eval
