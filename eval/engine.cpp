#include "eval/evaluator.h"

// Sections: the outermost calls (taking out nodes that stand too deep); eval and eval_open;
// verification; operands and the current memo.

#include <algorithm>
#include <array>
#include <cassert>

#include "elab/graph.h"
#include "eval/interp_entries.h"

namespace glimmer::eval {
namespace {

// One native level of evaluation, for as long as it lives.
class Level {
public:
    explicit Level(std::uint32_t& depth) : depth_(depth) { ++depth_; }
    ~Level() { --depth_; }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;

private:
    std::uint32_t& depth_;
};

// Shows the node of one memoised computation in `at` for as long as it runs, however it
// ends, and then the computation it interrupted again; nothing when `at` is null.
class Computing {
public:
    Computing(std::atomic<NodeId>* at, NodeId node) : at_(at) {
        if (at_) {
            before_ = at_->load(std::memory_order_relaxed);
            at_->store(node, std::memory_order_relaxed);
        }
    }
    ~Computing() {
        if (at_)
            at_->store(before_, std::memory_order_relaxed);
    }
    Computing(const Computing&) = delete;
    Computing& operator=(const Computing&) = delete;

private:
    std::atomic<NodeId>* at_;
    NodeId before_ = NodeId(~0u);
};

// Whether a node is a literal constant that is read rather than memoised beneath another
// node: computing it reads the graph and nothing else, never fails, and its value never
// changes (equal literals share one node). A text is not among them: a long text's memo
// holds the one storage every read of it shares, where a read from the graph would copy it.
bool is_literal(const Op& op) {
    switch (op.tag()) {
    case Op::Tag::Int:
    case Op::Tag::Real:
    case Op::Tag::Bool:
    case Op::Tag::None:
    case Op::Tag::Absent:
        return true;
    default:
        return false;
    }
}

} // namespace

EvalError open_too_deep() {
    return fail("evaluation nests deeper than " + std::to_string(OPEN_DEPTH_LIMIT) +
                    " levels inside one step of a comprehension or fold — bind the inner parts of the "
                    "body's chain to names outside the header",
                ErrorKind::NestingLimit);
}

Evaluator::Evaluator() = default;
Evaluator::Evaluator(const Limits& limits, Tables tables) : limits_(limits), tables_(std::move(tables)) {}
Evaluator::Evaluator(Evaluator&&) noexcept = default;
Evaluator& Evaluator::operator=(Evaluator&&) noexcept = default;
Evaluator::~Evaluator() = default;

// The tables' stores are defined beside `store` and `eval_open`, which call them for every
// node computed and every open result, so that the core inlines them.
Memo& MemoTable::set(NodeId id, Memo memo) {
    if (memo.result.is_limit_failure()) {
        limits_.push_back(id);
        // Entries replaced since they were listed, and repeats, go once they are as many
        // as those the last filter left (so the list stays within twice the failures held).
        if (limits_.size() > 2 * limits_kept_ + 16) {
            std::sort(limits_.begin(), limits_.end());
            limits_.erase(std::unique(limits_.begin(), limits_.end()), limits_.end());
            std::erase_if(limits_, [&](NodeId n) {
                const Memo* m = n == id ? nullptr : table_.find(n);
                return n != id && !(m && m->result.is_limit_failure());
            });
            limits_kept_ = limits_.size();
        }
    }
    return table_.set(id, std::move(memo));
}

void OpenResults::insert_or_assign(NodeId id, const EvalResult& r) {
    if (id >= slots_.size())
        slots_.resize(grown_slots(id, slots_.size()));
    if (!slots_[id]) {
        set_.push_back(id);
        slots_[id].emplace(r);
    } else {
        *slots_[id] = r;
    }
}

void Evaluator::restart() {
    work_ = Work{};
    scratch_ = Scratch{};
}

// ---- The outermost calls -----------------------------------------------------------------
//
// A nested evaluation that reaches DEPTH_LIMIT levels at a node it would have to verify or
// compute sets `scratch_.unwind` to that node and answers Cancelled, which every level passes up
// unchanged and memoises nowhere. The outermost call then evaluates that node first, from
// level zero, and tries again; the node is current by then, so the retry passes it without
// going deeper. Results the memo does not keep (a spent budget) are remembered in
// `scratch_.settled` for the rest of the outermost call, so the retry meets them too.

EvalResult Evaluator::eval(const Graph& g, NodeId node) {
    if (scratch_.depth > 0)
        return eval_nested(g, node);
    // A node current at this revision is answered at once, as `eval_nested` would answer
    // it, without setting up an outermost call: the scene asks this of every option of
    // every view each turn, and most are current.
    if (!cancelled_now() && !g.open_depth(node))
        if (const Memo* m = tables_.memo.find(node); m && m->verified_at == tables_.revision)
            return m->result;
    return eval_from_top(g, node);
}

EvalResult Evaluator::eval_from_top(const Graph& g, NodeId root) {
    glimmer::budget::Scope within(limits_.memory_budget);
    ++work_.outermost_calls;
    EvalResult r = EvalResult::cancelled();
    try {
        r = drive(g, root);
    } catch (const std::bad_alloc& e) {
        // Memory ran out outside any one node's computation (a memo or a table growing):
        // the evaluation of this root fails, and the evaluator stays usable.
        r = out_of_memory(e);
    }
    scratch_.settled.clear();
    return r;
}

EvalResult Evaluator::drive(const Graph& g, NodeId root) {
    tables_.memo.reserve_ids(g.size());
    tables_.reads.reserve_ids(g.size());
    scratch_.fuse_plans.reserve_ids(g.size());
    // Most evaluations never unwind: the list of pending nodes is made only when one does.
    EvalResult first = eval_nested(g, root);
    if (!(first.is_cancelled() && scratch_.unwind))
        return first;
    std::vector<NodeId> pending{root};
    std::optional<EvalResult> ready(std::move(first));
    for (;;) {
        const NodeId node = pending.back();
        EvalResult r = ready ? std::move(*ready) : eval_nested(g, node);
        ready.reset();
        if (r.is_cancelled() && scratch_.unwind) {
            pending.push_back(*scratch_.unwind);
            scratch_.unwind.reset();
            ++outputs_.stats.unwound;
            // Open results made under the frames of loops that the unwinding ended belong
            // to steps that will run again.
            work_.open_results.clear();
            continue;
        }
        pending.pop_back();
        if (pending.empty() || r.is_cancelled())
            return r;
        scratch_.settled.insert_or_assign(node, std::move(r));
    }
}

Verified Evaluator::verify(const Graph& g, NodeId node, bool deep) {
    // A deep verification evaluates its operands through `eval`, which takes out deep nodes
    // itself; a shallow one computes nothing, so it takes out what it meets here.
    if (deep || scratch_.depth > 0)
        return verify_nested(g, node, deep);
    std::vector<NodeId> pending{node};
    for (;;) {
        const NodeId at = pending.back();
        Verified v = verify_nested(g, at, false);
        if (v.tag == Verified::Tag::Cancelled && scratch_.unwind) {
            pending.push_back(*scratch_.unwind);
            scratch_.unwind.reset();
            ++outputs_.stats.unwound;
            continue;
        }
        pending.pop_back();
        if (pending.empty() || v.tag == Verified::Tag::Cancelled) {
            scratch_.stale.clear();
            return v;
        }
        if (v.tag == Verified::Tag::Stale)
            scratch_.stale.insert(at);
    }
}

// ---- eval and eval_open ------------------------------------------------------------------

EvalResult Evaluator::eval_nested(const Graph& g, NodeId node) {
    if (cancelled_now())
        return EvalResult::cancelled();
    if (g.open_depth(node)) {
        ReadSet rs;
        return eval_open_nested(g, node, rs);
    }
    if (const Memo* m = tables_.memo.find(node)) {
        if (m->verified_at == tables_.revision)
            return m->result;
    } else if (scratch_.depth > 0 && settings_.read_literals && !scratch_.keep_literals &&
               is_literal(g.node(node))) {
        // A literal that has a memo (a root, a view's operand) is confirmed through it, as
        // a deep verification of its readers expects.
        return read_literal(g, node);
    }
    if (scratch_.depth >= DEPTH_LIMIT) {
        if (auto it = scratch_.settled.find(node); it != scratch_.settled.end())
            return it->second;
        scratch_.unwind = node;
        return EvalResult::cancelled();
    }
    Level level(scratch_.depth);
    if (tables_.memo.contains(node)) {
        Verified v = verify_nested(g, node, true);
        if (v.tag == Verified::Tag::Current)
            return std::move(*v.result);
        if (v.tag == Verified::Tag::Cancelled)
            return EvalResult::cancelled();
    }
    const Op& op = g.node(node);
    if (!charge(node, is_literal(op)))
        return step_ceiling_failure(limits_.ceiling);
    ReadSet rs;
    EvalResult r = [&] {
        Computing shown(settings_.computing.get(), node);
        return Interp::compute(*this, g, node, rs);
    }();
    if (r.is_cancelled()) {
        charge_refund();
        return r;
    }
    if (settings_.cut_after && settings_.cut && settings_.cut_after->load(std::memory_order_relaxed) == node)
        settings_.cut->store(true, std::memory_order_relaxed);
    EvalResult stored = store(node, std::move(r), std::move(rs));
    if (settings_.release)
        release_read(g, node);
    return stored;
}

// Counts one computation of the node and charges it to the budget; false when the budget
// is spent. A literal is counted once for as long as the memo table is kept, whether it was
// read beneath a node or memoised (see `read_literal`).
bool Evaluator::charge(NodeId node, bool literal) {
    if (literal && tables_.memo.literal_counted(node))
        return true;
    if (work_.budget) {
        if (*work_.budget == 0)
            return false;
        --*work_.budget;
    }
    if (literal)
        tables_.memo.count_literal(node);
    ++outputs_.stats.computed;
    if (settings_.before_compute)
        settings_.before_compute(node);
    return true;
}

// A computation that unwound will run again from the outermost call: its charge is given
// back so that the budget counts each completed computation once.
void Evaluator::charge_refund() {
    if (scratch_.unwind && work_.budget)
        ++*work_.budget;
}

// A literal beneath another node is read from the graph each time its reader computes,
// and memoised nowhere: its memo would serve nothing (it reads no port, never changes, and
// reading it costs what finding its memo costs), while a document's literals are about
// half of its nodes. Its first read is counted as a computation, and charged to the
// budget, as its memo's making was, so a cone costs what it cost when literals were
// memoised; later reads cost nothing, as a memo hit did. A root, and a literal beneath a
// view, whose operands the scene reads by id from the memo, are memoised as any other node.
EvalResult Evaluator::read_literal(const Graph& g, NodeId node) {
    if (!charge(node, true))
        return step_ceiling_failure(limits_.ceiling);
    // A number, a truth or none: no failure, nor any limit on values, to check.
    ReadSet none;
    return Interp::compute_op(*this, g, node, none);
}

EvalResult Evaluator::store(NodeId node, EvalResult r, ReadSet&& rs) {
    if (r.is_error() && !r.error().origin) {
        EvalError e = r.error();
        e.origin = node;
        r = EvalResult(std::move(e));
    }
    tables_.reads.set(node, std::move(rs));
    if (settings_.list_made_current)
        outputs_.made_current.push_back(node);
    // Early cut-off: the same scalar keeps its old stamp, so dependants are confirmed.
    const Memo* old = tables_.memo.find(node);
    if (old && old->result.is_value() && r.is_value() && same_scalar(old->result.value(), r.value())) {
        Memo* own = tables_.memo.edit(node);
        own->verified_at = tables_.revision;
        return own->result;
    }
    return tables_.memo.set(node, Memo{std::move(r), tables_.revision, tables_.revision}).result;
}

EvalResult Evaluator::eval_open(const Graph& g, NodeId node, ReadSet& rs) {
    if (scratch_.depth > 0)
        return eval_open_nested(g, node, rs);
    // Called from outside any evaluation: nodes that stand too deep below it are taken out
    // as `eval` takes them out, and the open node is tried again under the same frames.
    ++work_.outermost_calls;
    for (;;) {
        ReadSet attempt = rs;
        EvalResult r = eval_open_nested(g, node, attempt);
        if (r.is_cancelled() && scratch_.unwind) {
            const NodeId deep = *scratch_.unwind;
            scratch_.unwind.reset();
            ++outputs_.stats.unwound;
            work_.open_results.clear();
            EvalResult taken = drive(g, deep);
            if (taken.is_cancelled()) {
                scratch_.settled.clear();
                return taken;
            }
            scratch_.settled.insert_or_assign(deep, std::move(taken));
            continue;
        }
        scratch_.settled.clear();
        rs = std::move(attempt);
        return r;
    }
}

EvalResult Evaluator::eval_open_nested(const Graph& g, NodeId node, ReadSet& rs) {
    if (cancelled_now())
        return EvalResult::cancelled();
    if (const EvalResult* known = work_.open_results.find(node))
        return *known;
    if (scratch_.depth >= OPEN_DEPTH_LIMIT) {
        EvalError e = open_too_deep();
        e.origin = node;
        return e;
    }
    if (work_.budget) {
        if (*work_.budget == 0)
            return step_ceiling_failure(limits_.ceiling);
        --*work_.budget;
    }
    Level level(scratch_.depth);
    ++outputs_.stats.computed;
    if (settings_.before_compute)
        settings_.before_compute(node);
    EvalResult r = Interp::compute(*this, g, node, rs);
    if (r.is_cancelled()) {
        charge_refund();
        return r;
    }
    if (r.is_error() && !r.error().origin) {
        EvalError e = r.error();
        e.origin = node;
        r = EvalResult(std::move(e));
    }
    work_.open_results.insert_or_assign(node, r);
    return r;
}

EvalResult Evaluator::eval_capped(const Graph& g, NodeId node) {
    work_.budget = limits_.ceiling;
    EvalResult r = eval(g, node);
    work_.budget.reset();
    return r;
}

// ---- Verification ------------------------------------------------------------------------

namespace {

// A node's operands in the order `graph::for_each_child` gives. Most nodes have a few, listed
// without an allocation. Both of verification's walks list operands through this one type.
class Operands {
public:
    explicit Operands(const Op& op) {
        graph::for_each_child(op, [this](NodeId c) {
            if (count_ < few_.size())
                few_[count_] = c;
            else
                many_.push_back(c);
            ++count_;
        });
        if (count_ > few_.size())
            many_.insert(many_.begin(), few_.begin(), few_.end());
    }
    std::span<const NodeId> ids() const {
        if (count_ > few_.size())
            return many_;
        return {few_.data(), count_};
    }

private:
    std::array<NodeId, 8> few_;
    std::vector<NodeId> many_;
    std::size_t count_ = 0;
};

bool changed_after(const std::unordered_map<std::string, Revision>& revs, const std::string& name,
                   Revision at) {
    auto it = revs.find(name);
    return it != revs.end() && it->second > at;
}

} // namespace

Verified Evaluator::verify_nested(const Graph& g, NodeId node, bool deep) {
    const Memo* m = tables_.memo.find(node);
    assert(m && "verify needs a memo");
    if (m->verified_at == tables_.revision)
        return Verified::current(m->result);
    const Revision at = m->verified_at;
    const Op& op = g.node(node);
    if (const auto* port = op.as<Op::Port>()) {
        if (changed_after(tables_.port_revs, port->name, at))
            return Verified::stale();
    } else if (const ReadSet* rs = tables_.reads.find(node);
               rs && std::any_of(rs->begin(), rs->end(), [&](const std::string& name) {
                   return changed_after(tables_.port_revs, name, at);
               })) {
        if (op.is<Op::State>())
            return Verified::stale();
        if (!deep && scratch_.depth >= DEPTH_LIMIT) {
            if (scratch_.stale.contains(node))
                return Verified::stale();
            scratch_.unwind = node;
            return Verified::cancelled();
        }
        std::optional<Level> level;
        if (!deep)
            level.emplace(scratch_.depth);
        const Operands kids(op);
        switch (inputs_since(g, kids.ids(), at, deep)) {
        case Inputs::Unchanged:
            break;
        case Inputs::Changed:
            return Verified::stale();
        case Inputs::Cancelled:
            return Verified::cancelled();
        }
    }
    Memo* again = tables_.memo.edit(node);
    assert(again);
    again->verified_at = tables_.revision;
    ++outputs_.stats.confirmed;
    if (settings_.list_made_current)
        outputs_.made_current.push_back(node);
    return Verified::current(again->result);
}

Inputs Evaluator::inputs_since(const Graph& g, std::span<const NodeId> nodes, Revision since, bool deep) {
    // Nodes without a memo are asked through their own operands. The descent is kept on a
    // stack of its own, first operand on top, and asks each (node, memoised) pair once: a
    // second answer would be the same, and a shared cone would otherwise be walked once
    // per path through it. Until the first descent the nodes are the caller's list, asked in
    // order with neither stack nor set.
    std::vector<NodeId> stack;
    std::unordered_set<std::uint64_t> seen;
    std::size_t next = 0;
    for (;;) {
        NodeId node;
        if (next < nodes.size()) {
            node = nodes[next++];
        } else if (!stack.empty()) {
            node = stack.back();
            stack.pop_back();
        } else {
            break;
        }
        const bool memoised = !g.open_depth(node) && tables_.memo.contains(node);
        // A literal without a memo never changes, and has no operands to descend into.
        if (!memoised && is_literal(g.node(node)))
            continue;
        if (!seen.empty() && !seen.insert(std::uint64_t(node) << 1 | (memoised ? 1u : 0u)).second)
            continue;
        const Op& op = g.node(node);
        if (!memoised) {
            if (seen.empty()) {
                // The first descent: from here on each node is asked once.
                for (std::size_t k = 0; k < next; ++k) {
                    const bool m = !g.open_depth(nodes[k]) && tables_.memo.contains(nodes[k]);
                    seen.insert(std::uint64_t(nodes[k]) << 1 | (m ? 1u : 0u));
                }
                // The caller's remaining nodes come after this node's descent.
                for (std::size_t k = nodes.size(); k > next; --k)
                    stack.push_back(nodes[k - 1]);
                next = nodes.size();
            }
            if (const auto* s = op.as<Op::State>()) {
                const std::string prefix = "#state:" + std::to_string(s->serial) + ":";
                for (const auto& [name, rev] : tables_.port_revs)
                    if (rev > since && name.starts_with(prefix))
                        return Inputs::Changed;
            }
            const Operands kids(op);
            const std::span<const NodeId> ids = kids.ids();
            stack.insert(stack.end(), ids.rbegin(), ids.rend());
            continue;
        }
        if (deep) {
            if (eval(g, node).is_cancelled())
                return Inputs::Cancelled;
        } else {
            Verified v = verify(g, node, false);
            if (v.tag == Verified::Tag::Stale)
                return Inputs::Changed;
            if (v.tag == Verified::Tag::Cancelled)
                return Inputs::Cancelled;
        }
        // An operand that could not be brought up to date (a spent budget leaves its old
        // memo in place) has changed as far as its dependants can tell: confirming them over
        // it would keep a result that was never checked.
        const Memo* m = tables_.memo.find(node);
        if (!m || m->verified_at != tables_.revision || m->changed_at > since)
            return Inputs::Changed;
    }
    return Inputs::Unchanged;
}

// ---- Operands and the current memo -------------------------------------------------------

EvalResult Evaluator::child(const Graph& g, NodeId node, ReadSet& rs) {
    if (g.open_depth(node))
        return scratch_.depth > 0 ? eval_open_nested(g, node, rs) : eval_open(g, node, rs);
    EvalResult r = eval(g, node);
    if (const ReadSet* own = tables_.reads.find(node))
        rs.merge(*own);
    return r;
}

const EvalResult* Evaluator::current(NodeId node) const {
    const Memo* m = tables_.memo.find(node);
    return m && m->verified_at == tables_.revision ? &m->result : nullptr;
}

std::optional<EvalResult> Evaluator::verify_current(const Graph& g, NodeId node) {
    if (!tables_.memo.contains(node))
        return std::nullopt;
    Verified v = verify(g, node, false);
    if (v.tag == Verified::Tag::Current)
        return std::move(v.result);
    return std::nullopt;
}

} // namespace glimmer::eval
