// Values a fold's step changes in place (see reuse.h).
//
// Sections: places; the plan; taking a place; the calls in place.
#include "eval/reuse.h"

#include <algorithm>
#include <array>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "base/checked.h"
#include "elab/graph.h"
#include "eval/entries.h"
#include "eval/interp_entries.h"
#include "eval/interp_kinds.h"
#include "eval/ops/operands.h"
#include "eval/ops/strings.h"
#include "eval/value_limits.h"
#include "value/map.h"

namespace glimmer::eval {

namespace {

using Taker = ReusePlan::Taker;
using Step = ReusePlan::Step;

// ---- Places ------------------------------------------------------------------------------

bool is_taking_builtin(const Op::Call& c) {
    return c.args.size() == 2 && c.builtin &&
           (*c.builtin == builtins::id::Append || *c.builtin == builtins::id::Concat ||
            *c.builtin == builtins::id::Merge);
}

// The builtin a call node calls, when no fiber of the document takes its name.
std::optional<builtins::BuiltinId> builtin_of(const Graph& g, NodeId n) {
    const auto* c = g.node(n).as<Op::Call>();
    if (!c || !c->builtin || (g.declares_fibers() && g.fiber(c->name)))
        return std::nullopt;
    return *c->builtin;
}

// Whether the node answers a text, a List of texts or a failure (see `answers_no_fiber`): a
// text literal, `fmt`, the `+` taker (it takes only a text, see `joins_text`), or a `+` with
// such an operand, which the string family answers (a product's array beside it refuses).
bool answers_text(const Graph& g, NodeId n, NodeId taker, std::uint32_t level) {
    const Op& op = g.node(n);
    if (op.as<Op::Str>() || (n == taker && op.as<Op::Bin>()) || builtin_of(g, n) == builtins::id::Fmt)
        return true;
    const auto* b = op.as<Op::Bin>();
    return b && b->op == BinOp::Add && level <= 16 &&
           (answers_text(g, b->lhs, taker, level + 1) || answers_text(g, b->rhs, taker, level + 1));
}

// Whether the taking builtin grows a List or series (`append`, `concat`), whose answer's fiber
// is its place's met with its other argument's.
bool builtin_grows_series(builtins::BuiltinId b) {
    return b == builtins::id::Append || b == builtins::id::Concat;
}

// Whether the node answers no text whenever it answers: a number or truth literal, an
// operator other than `+`, a `+` of two such, or the element of the loop at depth `counted`
// (one over a range, whose elements are integers).
bool never_text(const Graph& g, NodeId n, std::optional<std::uint64_t> counted, std::uint32_t depth = 0) {
    const Op& op = g.node(n);
    if (op.as<Op::Int>() || op.as<Op::Real>() || op.as<Op::Bool>() || op.as<Op::Neg>() || op.as<Op::Not>())
        return true;
    if (const auto* s = op.as<Op::SlotRead>())
        return counted && s->depth == *counted && s->kind.tag == SlotKind::Tag::Elem;
    const auto* b = op.as<Op::Bin>();
    if (!b || depth > 16)
        return false;
    return b->op != BinOp::Add ||
           (never_text(g, b->lhs, counted, depth + 1) && never_text(g, b->rhs, counted, depth + 1));
}

// The operand a taker takes its place from: a taking call's first argument, or the left
// operand of a `+` that may join a text to the place's text (not one that adds a number,
// `m["n"] + 1`, or a range's element, `m["t"] + i`); none for any other node.
std::optional<NodeId> taken_operand(const Graph& g, NodeId n, std::optional<std::uint64_t> counted = std::nullopt) {
    const Op& op = g.node(n);
    if (const auto* c = op.as<Op::Call>(); c && is_taking_builtin(*c))
        return c->args[0];
    if (may_join_text(g, n, counted))
        return op.as<Op::Bin>()->lhs;
    return std::nullopt;
}

// What the plan reads of a step: which nodes read the accumulator, and the places (the
// accumulator, or a List item or Map entry at a fixed place inside it) that nodes are.
class Reader {
public:
    Reader(const Graph& g, const Op::Fold& f, NodeId acc)
        : g_(g), depth_(f.depth), acc_(acc),
          counted_(f.driver && g.node(*f.driver).as<Op::Range>() ? std::optional(f.depth) : std::nullopt) {}

    // Whether `n` reads the accumulator (at any depth below it). Too deep a cone to follow
    // reads it, as far as the plan knows.
    bool reaches(NodeId n, std::uint32_t level = 0) {
        if (n == acc_)
            return true;
        const auto open = g_.open_depth(n);
        if (!open || *open > depth_)
            return false;
        if (auto it = reaches_.find(n); it != reaches_.end())
            return it->second;
        if (level > 512)
            return true;
        bool found = false;
        graph::for_each_child(g_.node(n), [&](NodeId c) { found = found || reaches(c, level + 1); });
        reaches_.emplace(n, found);
        return found;
    }

    // The place `n` reads, when it is one: none for any other node.
    std::optional<std::vector<Step>> place(NodeId n, std::uint32_t level = 0) const {
        if (n == acc_)
            return std::vector<Step>{};
        const auto* sub = g_.node(n).as<Op::Subscript>();
        if (!sub || sub->sels.size() != 1 || level > 16)
            return std::nullopt;
        const auto* ix = std::get_if<SelOp::Index>(&sub->sels.front().v);
        if (!ix)
            return std::nullopt;
        Step step;
        step.node = n;
        const Op& at = g_.node(ix->at);
        if (const auto* i = at.as<Op::Int>(); i && i->value >= 0) {
            step.index = i->value;
        } else if (const auto* s = at.as<Op::Str>()) {
            step.is_key = true;
            step.key = s->text;
        } else {
            return std::nullopt;
        }
        auto base = place(sub->base, level + 1);
        if (!base)
            return std::nullopt;
        base->push_back(std::move(step));
        return base;
    }

    const Graph& graph() const { return g_; }
    // The loop's depth when it runs over a range (its element an integer), for `never_text`.
    std::optional<std::uint64_t> counted() const { return counted_; }

private:
    const Graph& g_;
    std::uint64_t depth_;
    NodeId acc_;
    std::optional<std::uint64_t> counted_;
    std::unordered_map<NodeId, bool> reaches_;
};

// The kinds the plan follows into: each evaluates its operands once, in the order
// `graph::for_each_child` gives. Any other kind (an inner loop, a view, state) is read whole.
bool followed(Op::Tag tag) {
    switch (tag) {
    case Op::Tag::If:
    case Op::Tag::Call:
    case Op::Tag::Subscript:
    case Op::Tag::Bin:
    case Op::Tag::Neg:
    case Op::Tag::Not:
    case Op::Tag::List:
    case Op::Tag::Map:
    case Op::Tag::Range:
        return true;
    default:
        return false;
    }
}

// Whether one place is the other or lies inside it (either way round).
bool overlap(const std::vector<Step>& a, const std::vector<Step>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        if (a[i].is_key != b[i].is_key || a[i].index != b[i].index || a[i].key != b[i].key)
            return false;
    return true;
}

// ---- The plan ----------------------------------------------------------------------------

// The branches of `if`s a way from the step to a node passes through: each `if` with
// whether its `then` was taken.
using Way = std::vector<std::pair<NodeId, bool>>;

// Every way from `n` to `target` through the kinds the plan follows; none when there are too
// many to follow.
class Ways {
public:
    Ways(Reader& r, NodeId target) : r_(r), target_(target) {}

    std::optional<std::vector<Way>> from(NodeId n) {
        walk(n);
        if (too_many_)
            return std::nullopt;
        return std::move(found_);
    }

private:
    void walk(NodeId n) {
        if (too_many_ || !r_.reaches(n))
            return;
        if (++visits_ > 20000 || found_.size() > 8) {
            too_many_ = true;
            return;
        }
        if (n == target_) {
            found_.push_back(way_);
            return;
        }
        const Op& op = r_.graph().node(n);
        if (const auto* f = op.as<Op::If>()) {
            walk(f->cond);
            for (bool then : {true, false}) {
                way_.emplace_back(n, then);
                walk(then ? f->then : f->else_);
                way_.pop_back();
            }
            return;
        }
        if (followed(op.tag()))
            graph::for_each_child(op, [&](NodeId c) { walk(c); });
    }

    Reader& r_;
    NodeId target_;
    Way way_;
    std::vector<Way> found_;
    std::uint64_t visits_ = 0;
    bool too_many_ = false;
};

std::optional<std::vector<Way>> ways_to(Reader& r, NodeId step, NodeId target) {
    return Ways(r, target).from(step);
}


// The step followed in the interpreter's order for one candidate taker: whether anything
// after its taking reads what it took.
class Follow {
public:
    // `lists`: whether the taker is taken only where it answers a List (see `Taker::lists`).
    Follow(Reader& r, const Taker& t, const std::vector<NodeId>& candidates, bool lists)
        : r_(r), g_(r.graph()), t_(t), candidates_(candidates), lists_(lists) {}

    // False when a read after the taking conflicts with it (or the step is too large to follow).
    // The reads after it that the taker reads first are given in `early`.
    bool admits(NodeId step, bool& husk, std::vector<Taker::Early>& early) {
        step_ = step;
        visit(step, false);
        husk = husk_;
        early = std::move(early_);
        return !conflict_;
    }

private:
    void visit(NodeId n, bool fiber_only) {
        if (conflict_)
            return;
        if (++visits_ > VISITS) {
            conflict_ = true;
            return;
        }
        if (!r_.reaches(n))
            return;
        if (n == t_.call) {
            // Met again, it answers what it answered (the open results hold it), or, never
            // evaluated, takes now.
            if (!taken_) {
                if (const auto* b = g_.node(n).as<Op::Bin>()) {
                    visit(b->rhs, false);
                } else {
                    const auto& c = *g_.node(n).as<Op::Call>();
                    for (std::size_t k = 1; k < c.args.size(); ++k)
                        visit(c.args[k], false);
                }
                taken_ = true;
            }
            return;
        }
        if (auto p = r_.place(n)) {
            if (taken_ && overlap(*p, t_.steps)) {
                // Read for its fiber alone, the place itself or one around it finds a husk of
                // the fiber it had (or the place around it, whose fiber is none).
                if (fiber_only && p->size() <= t_.steps.size())
                    husk_ = true;
                else if (!read_first(path_.empty() ? n : path_.back()))
                    conflict_ = true;
            }
            return;
        }
        path_.push_back(n);
        struct Pop {
            std::vector<NodeId>& path;
            ~Pop() { path.pop_back(); }
        } pop{path_};
        const Op& op = g_.node(n);
        switch (op.tag()) {
        case Op::Tag::If: {
            const auto& f = *op.as<Op::If>();
            visit(f.cond, false);
            const bool before = taken_;
            bool after = false;
            for (auto [first, second] : {std::pair{f.then, f.else_}, std::pair{f.else_, f.then}}) {
                taken_ = before;
                visit(first, false);
                if (!answers_no_fiber_taken(first, before))
                    other_branch(second);
                after = after || taken_;
            }
            taken_ = after;
            return;
        }
        case Op::Tag::Bin: {
            const auto& b = *op.as<Op::Bin>();
            // A taker evaluates its right operand first and takes its place last.
            const bool taker = std::find(candidates_.begin(), candidates_.end(), n) != candidates_.end();
            visit(taker ? b.rhs : b.lhs, false);
            visit(taker ? b.lhs : b.rhs, false);
            return;
        }
        case Op::Tag::Call: {
            const auto& c = *op.as<Op::Call>();
            // A taker evaluates its other arguments first and takes its place last.
            const bool taker = std::find(candidates_.begin(), candidates_.end(), n) != candidates_.end();
            for (std::size_t k = taker ? 1 : 0; k < c.args.size(); ++k)
                visit(c.args[k], false);
            if (taker && !(taken_ && writes_anew(c)))
                visit(c.args[0], false);
            return;
        }
        default:
            if (followed(op.tag())) {
                graph::for_each_child(op, [&](NodeId c) { visit(c, false); });
                return;
            }
            // An inner loop, a view or state: read whole, after the taking a conflict. What
            // a view evaluates inside may be the taker itself, which takes there.
            if (taken_)
                conflict_ = true;
            else if (holds(n, t_.call))
                taken_ = true;
            return;
        }
    }

    bool answers_no_fiber(NodeId branch) const { return eval::answers_no_fiber(g_, branch, t_.call); }

    // Whether `n` answers no fiber in every step where the taker took before it answered
    // (`before`: already when `n` is met). Only the answer of such a step tells whether an
    // `if` evaluates its other branch after the taking: the taker's own answer is a text, a
    // Map or, taken only where it is one, a List; an `if` holding the taker answers from its
    // branch that holds it; `append` of such an answer, or `concat` of two, answers a List
    // or fails. Anything else answers no fiber as `answers_no_fiber` finds.
    bool answers_no_fiber_taken(NodeId n, bool before, std::uint32_t level = 0) {
        if (n == t_.call)
            return lists_ || answers_no_fiber(n);
        // A place around the taken one is a List or Map wherever the taker takes, and the
        // place itself, for a taker that takes only a text or a List, is one.
        if (auto p = r_.place(n); p && overlap(*p, t_.steps) && p->size() <= t_.steps.size())
            return p->size() < t_.steps.size() || lists_ || g_.node(t_.call).as<Op::Bin>();
        if (level > 16 || (!before && !holds(n, t_.call)))
            return answers_no_fiber(n);
        if (const auto* f = g_.node(n).as<Op::If>()) {
            const bool cond = before || holds(f->cond, t_.call);
            const NodeId branches[] = {f->then, f->else_};
            return std::all_of(std::begin(branches), std::end(branches), [&](NodeId b) {
                return (!cond && !holds(b, t_.call)) || answers_no_fiber_taken(b, cond, level + 1);
            });
        }
        const auto grows = builtin_of(g_, n);
        const auto* c = g_.node(n).as<Op::Call>();
        if (grows && builtin_grows_series(*grows) && c->args.size() == 2)
            return answers_no_fiber_taken(c->args[0], before, level + 1) &&
                   (*grows == builtins::id::Append ||
                    answers_no_fiber_taken(c->args[1], before || holds(c->args[0], t_.call), level + 1));
        return answers_no_fiber(n);
    }

    // An `if`'s other branch, evaluated for its fiber when the taken one answers a number or
    // a field. A call that grows the taken place as the taker does (the same builtin, or
    // `append` and `concat`, whose fiber is the place's met with their other argument's)
    // answers from the husk a value of the fiber it would have answered; the place itself is
    // the husk. An `if` of such branches chooses as it would have: a read of the taken place
    // in its condition is met where the taker is not, and conflicts.
    void other_branch(NodeId n, std::uint32_t level = 0) {
        ++other_;
        struct Leave {
            std::uint32_t& other;
            ~Leave() { --other; }
        } leave{other_};
        if (taken_) {
            if (const auto* f = g_.node(n).as<Op::If>(); f && level < 16) {
                visit(f->cond, false);
                other_branch(f->then, level + 1);
                other_branch(f->else_, level + 1);
                return;
            }
            const auto* c = g_.node(n).as<Op::Call>();
            const auto* mine = g_.node(t_.call).as<Op::Call>();
            if (c && mine && is_taking_builtin(*c) &&
                (c->builtin == mine->builtin ||
                 (builtin_grows_series(*c->builtin) && builtin_grows_series(*mine->builtin)))) {
                auto p = r_.place(c->args[0]);
                if (p && p->size() == t_.steps.size() && overlap(*p, t_.steps) && !r_.reaches(c->args[1])) {
                    husk_ = true;
                    return;
                }
            }
        }
        visit(n, true);
    }

    // Whether `merge(place, {…})` takes a place around the taken one and writes the entry the
    // taken place lies in anew from its Map literal: the entry's old value, which the taking
    // left a husk, is then never read (`merge(m, {xs: append(m["xs"], i)})`).
    bool writes_anew(const Op::Call& c) const {
        if (c.builtin != builtins::id::Merge)
            return false;
        const auto* literal = g_.node(c.args[1]).as<Op::Map>();
        auto around = r_.place(c.args[0]);
        if (!literal || !around || around->size() >= t_.steps.size() || !overlap(*around, t_.steps))
            return false;
        const Step& entry = t_.steps[around->size()];
        return entry.is_key && std::find(literal->keys.begin(), literal->keys.end(), entry.key) != literal->keys.end();
    }

    // Whether the node `x` that reads the taken place after the taking may be read before it
    // instead: the step is pure, so only the order of the reads changes. It answers from
    // the place's old contents (`len(p[0])`, `s[0][rel(-1)]`), not the place itself (a
    // literal or an `if` would hold it); it does not hold the taker, nor take itself; and the
    // step meets it wherever it meets the taker (through no `if` branch the taker's way does
    // not take), so that reading it first reads nothing the step would not. Whether it still
    // holds the place once read is the taking's to see: the place is then copied.
    bool read_first(NodeId x) {
        switch (g_.node(x).tag()) {
        case Op::Tag::Call:
        case Op::Tag::Subscript:
        case Op::Tag::Bin:
        case Op::Tag::Neg:
        case Op::Tag::Not:
            break;
        default:
            return false;
        }
        if (x == step_ || std::find(candidates_.begin(), candidates_.end(), x) != candidates_.end() ||
            holds(x, t_.call))
            return false;
        if (std::find(early_.begin(), early_.end(), x) != early_.end())
            return true;
        if (!taker_ways_)
            taker_ways_ = ways_to(r_, step_, t_.call);
        const auto mine = ways_to(r_, step_, x);
        if (!mine || !*taker_ways_ || early_.size() >= 8)
            return false;
        if (met_with(**taker_ways_, *mine)) {
            early_.push_back({x, std::nullopt, false});
            return true;
        }
        return other_ == 0 && deciding_if(**taker_ways_, *mine, x);
    }

    // Whether an `if` met on every way to the taker decides whether `x` is met after it: `x`
    // lies only under one branch, met wherever the taker is met through that branch. `x` is
    // then made first in the steps whose condition chose that branch. Both branches must
    // answer no fiber where the taker takes, so that neither is evaluated after the other,
    // where the taker would be met whatever the condition chose.
    bool deciding_if(const std::vector<Way>& mine, const std::vector<Way>& theirs, NodeId x) {
        const auto has = [](const Way& w, std::pair<NodeId, bool> b) {
            return std::find(w.begin(), w.end(), b) != w.end();
        };
        for (const auto& [d, unused] : mine.front())
            for (bool then : {true, false}) {
                const std::pair<NodeId, bool> b{d, then}, not_b{d, !then};
                std::vector<Way> through;
                for (const Way& w : mine) {
                    if (!has(w, b) && !has(w, not_b))
                        return false; // not met on every way
                    if (has(w, b))
                        through.push_back(w);
                }
                const auto& f = *g_.node(d).as<Op::If>();
                if (through.empty() || !std::all_of(theirs.begin(), theirs.end(), [&](const Way& w) { return has(w, b); }) ||
                    !met_with(through, theirs) || !answers_no_fiber_taken(f.then, true) ||
                    !answers_no_fiber_taken(f.else_, true))
                    continue;
                early_.push_back({x, f.cond, then});
                return true;
            }
        return false;
    }

    // Whether a node reached by `theirs` is met in every step that meets one reached by
    // `mine`: each of `mine` takes every branch of one of `theirs` (a node the step reads
    // twice, or also where the taker is not met, is met wherever the taker is).
    static bool met_with(const std::vector<Way>& mine, const std::vector<Way>& theirs) {
        return std::all_of(mine.begin(), mine.end(), [&](const auto& way) {
            return std::any_of(theirs.begin(), theirs.end(), [&](const auto& other) {
                return std::all_of(other.begin(), other.end(), [&](const auto& branch) {
                    return std::find(way.begin(), way.end(), branch) != way.end();
                });
            });
        });
    }

    // Whether `target` lies in the cone of `n` (as far as the walk's budget follows it).
    bool holds(NodeId n, NodeId target) {
        if (n == target)
            return true;
        if (++visits_ > VISITS || !r_.reaches(n))
            return visits_ > VISITS;
        bool found = false;
        graph::for_each_child(g_.node(n), [&](NodeId c) { found = found || holds(c, target); });
        return found;
    }

    static constexpr std::uint64_t VISITS = 20000;
    Reader& r_;
    const Graph& g_;
    const Taker& t_;
    const std::vector<NodeId>& candidates_;
    bool lists_ = false;
    bool taken_ = false;
    bool conflict_ = false;
    bool husk_ = false;
    std::uint64_t visits_ = 0;
    NodeId step_ = 0;
    // The nodes the walk is inside, the innermost last.
    std::vector<NodeId> path_;
    std::vector<Taker::Early> early_;
    // Within an `if`'s other branch evaluated for its fiber, whose `if` chose the branch
    // not taken: a read there is met whatever the condition chose.
    std::uint32_t other_ = 0;
    std::optional<std::optional<std::vector<Way>>> taker_ways_;
};

// The calls of the step that take a place of the accumulator as their first argument,
// outside any inner loop.
void gather_candidates(Reader& r, NodeId n, std::vector<NodeId>& out, std::vector<NodeId>& seen,
                       std::uint32_t level = 0) {
    if (out.size() >= 16 || level > 512 || !r.reaches(n) || r.place(n))
        return;
    if (std::find(seen.begin(), seen.end(), n) != seen.end())
        return;
    seen.push_back(n);
    const Op& op = r.graph().node(n);
    if (const std::optional<NodeId> place = taken_operand(r.graph(), n, r.counted()); place && r.place(*place))
        if (std::find(out.begin(), out.end(), n) == out.end())
            out.push_back(n);
    if (followed(op.tag()))
        graph::for_each_child(op, [&](NodeId c) { gather_candidates(r, c, out, seen, level + 1); });
}

// Whether every way to one node and every way to the other part at some `if`: given `g`, one
// that evaluates only the branch it takes (each answers no fiber), so the two are never both
// evaluated.
bool apart(const std::optional<std::vector<Way>>& a, const std::optional<std::vector<Way>>& b,
           const Graph* g = nullptr) {
    if (!a || !b)
        return false;
    for (const Way& x : *a)
        for (const Way& y : *b) {
            bool parted = false;
            for (const auto& [node, then] : x)
                for (const auto& [other, other_then] : y)
                    parted = parted || (node == other && then != other_then &&
                                        (!g || (answers_no_fiber(*g, g->node(node).as<Op::If>()->then) &&
                                                answers_no_fiber(*g, g->node(node).as<Op::If>()->else_))));
            if (!parted)
                return false;
        }
    return true;
}

// The ways from the step to its node `x` through its reader `p`: an `if` reading it as a
// branch adds that branch to the ways to the `if`. None when too many to follow.
std::optional<std::vector<Way>> ways_through(Reader& r, NodeId step, NodeId p, NodeId x) {
    auto ways = ways_to(r, step, p);
    const auto* f = r.graph().node(p).as<Op::If>();
    if (ways && f && f->cond != x && f->then != f->else_)
        for (Way& w : *ways)
            w.emplace_back(p, x == f->then);
    return ways;
}

// The nodes of the step that grow their first operand where nothing else in the fold reads
// it (see `ReusePlan::alone`): the readers of each node of the fold's step and guard, inner
// loops included, and the operand a node of this step read once, or by readers in branches
// of `if`s that never both run.
std::vector<NodeId> grown_alone_in(Reader& r, const Op::Fold& f) {
    const Graph& g = r.graph();
    std::unordered_map<NodeId, std::vector<NodeId>> readers;
    std::vector<NodeId> stack{f.step}, growers;
    if (f.guard)
        stack.push_back(*f.guard);
    std::unordered_set<NodeId> seen;
    while (!stack.empty()) {
        const NodeId n = stack.back();
        stack.pop_back();
        // A reader of a node that reads the accumulator reads a frame as deep.
        const auto open = g.open_depth(n);
        if (!open || *open < f.depth || !seen.insert(n).second)
            continue;
        if (seen.size() > 20000)
            return {};
        const Op& op = g.node(n);
        const auto* c = op.as<Op::Call>();
        if (((c && is_taking_builtin(*c) && builtin_of(g, n)) || may_join_text(g, n)) && growers.size() < 64)
            growers.push_back(n);
        graph::for_each_child(op, [&](NodeId k) {
            readers[k].push_back(n);
            stack.push_back(k);
        });
    }
    // Only where the step follows: an inner loop's own steps clear what the step holds. A
    // `+` grows only a text.
    std::vector<NodeId> out;
    for (NodeId n : growers) {
        const NodeId first = *taken_operand(g, n);
        if (r.place(first) || !r.reaches(first) || (!g.node(n).as<Op::Call>() && never_text(g, first, r.counted())))
            continue;
        const std::vector<NodeId>& ps = readers[first];
        std::vector<std::optional<std::vector<Way>>> ways;
        for (NodeId p : ps)
            ways.push_back(ways_through(r, f.step, p, first));
        bool alone = ways.size() <= 8;
        for (std::size_t a = 0; alone && a < ways.size(); ++a) {
            alone = ways[a] && !ways[a]->empty();
            for (std::size_t b = a + 1; alone && b < ways.size(); ++b)
                alone = ps[a] != ps[b] && apart(ways[a], ways[b], &g);
        }
        if (alone)
            out.push_back(n);
    }
    return out;
}

} // namespace

std::shared_ptr<const ReusePlan> ReusePlan::of(const Graph& g, NodeId fold) {
    const auto& f = *g.node(fold).as<Op::Fold>();
    // The step's read of the accumulator is one node: the graph keeps one node per content.
    std::optional<NodeId> acc;
    std::vector<NodeId> stack{f.step};
    std::vector<NodeId> seen;
    while (!stack.empty() && !acc && seen.size() < 20000) {
        const NodeId n = stack.back();
        stack.pop_back();
        const auto open = g.open_depth(n);
        if (!open || *open > f.depth || std::find(seen.begin(), seen.end(), n) != seen.end())
            continue;
        seen.push_back(n);
        if (const auto* s = g.node(n).as<Op::SlotRead>(); s && s->depth == f.depth && s->kind.tag == SlotKind::Tag::Acc)
            acc = n;
        graph::for_each_child(g.node(n), [&](NodeId c) { stack.push_back(c); });
    }
    if (!acc)
        return nullptr;
    Reader reader(g, f, *acc);
    std::vector<NodeId> candidates;
    seen.clear();
    gather_candidates(reader, f.step, candidates, seen);
    auto plan = std::make_shared<ReusePlan>();
    plan->depth = f.depth;
    plan->acc = *acc;
    for (NodeId call : candidates) {
        Taker t;
        t.call = call;
        t.steps = *reader.place(*taken_operand(g, call));
        // A List's `append` or `concat` that an `if`'s other branch would read after, were it
        // to answer a series, may still take where it answers a List.
        bool admitted = Follow(reader, t, candidates, false).admits(f.step, t.husk, t.early);
        const auto* c = g.node(call).as<Op::Call>();
        if (!admitted && c && builtin_grows_series(*c->builtin))
            admitted = t.lists = Follow(reader, t, candidates, true).admits(f.step, t.husk, t.early);
        if (admitted)
            plan->takers.push_back(std::move(t));
    }
    if (plan->takers.empty())
        return nullptr;
    plan->alone = grown_alone_in(reader, f);
    // Takers in the two branches of one `if` never both take in a step.
    std::vector<std::optional<std::vector<Way>>> ways;
    for (const Taker& t : plan->takers)
        ways.push_back(ways_to(reader, f.step, t.call));
    for (std::size_t i = 0; i < plan->takers.size(); ++i)
        for (std::size_t j = 0; j < plan->takers.size(); ++j)
            if (i != j && !apart(ways[i], ways[j]))
                plan->takers[i].shared_step = true;
    return plan;
}

bool answers_no_fiber(const Graph& g, NodeId n, NodeId taker, std::uint32_t level) {
    const Op& op = g.node(n);
    if (op.as<Op::List>() || op.as<Op::Map>() || op.as<Op::Str>() || op.as<Op::Bool>())
        return true;
    if (level > 16)
        return false;
    if (const auto* f = op.as<Op::If>())
        return answers_no_fiber(g, f->then, taker, level + 1) && answers_no_fiber(g, f->else_, taker, level + 1);
    if (builtin_of(g, n) == builtins::id::Merge)
        return true; // a Map, or a failure
    return answers_text(g, n, taker, level);
}

bool may_join_text(const Graph& g, NodeId node, std::optional<std::uint64_t> counted) {
    const auto* b = g.node(node).as<Op::Bin>();
    return b && b->op == BinOp::Add && !never_text(g, b->rhs, counted);
}

const ReusePlan* reuse_plan(Evaluator& ev, const Graph& g, NodeId fold) {
    auto& plans = Interp::work(ev).reuse_plans;
    auto it = plans.find(fold);
    if (it == plans.end())
        it = plans.emplace(fold, ReusePlan::of(g, fold)).first;
    return it->second.get();
}

namespace {

// ---- Taking a place ----------------------------------------------------------------------

// What the frame holds in place of a value taken from it: for an array, one of its fiber
// without sites (an `if`'s other branch may read it for its fiber); nothing otherwise, which
// the taking leaves without being asked.
Value husk_of(const Value& v) {
    if (const ArrayData* a = v.if_array()) {
        // A Real series leaves the same husk at every step of its loop: one is kept, shared
        // and never changed (held twice, nothing takes it in place), not made anew each step.
        if (a->elem.is(Elem::Kind::Real)) {
            static const Value real_husk = Value::array(ArrayData{{0}, Elem::real(), {}, {}});
            return real_husk;
        }
        return Value::array(ArrayData{{0}, a->elem, {}, {}});
    }
    return Value::none();
}

// The weights of the Lists and Maps around a place, which a value taken from it no longer adds
// to; a place lies at most 17 steps inside the accumulator (see `Reader::place`).
struct Holders {
    std::array<std::uint64_t*, 18> weights; // the first `count` are set
    std::size_t count = 0;
    void add(std::uint64_t* w) { weights[count++] = w; }
};

// The place `steps` inside `root`, reached through Lists and Maps that nothing else holds;
// null when a step is not such a List's item or Map's entry, or lies too deep.
[[gnu::always_inline]] inline Value* reach(Value& root, const std::vector<Step>& steps, Holders& holders) {
    if (steps.size() > holders.weights.size())
        return nullptr;
    Value* at = &root;
    for (const Step& s : steps) {
        if (s.is_key) {
            MapVal* m = at->map_held_once();
            if (!m)
                return nullptr;
            holders.add(&m->weight);
            auto i = m->position(s.key);
            if (!i || !(at = m->owned_value(*i)))
                return nullptr;
        } else {
            ListVal* l = at->list_held_once();
            if (!l || static_cast<std::uint64_t>(s.index) >= l->size())
                return nullptr;
            holders.add(&l->weight);
            at = &l->owned_item(static_cast<std::uint64_t>(s.index));
        }
    }
    return at;
}

// ---- The calls in place ------------------------------------------------------------------

// Room in a series' own numbers for `total` of them, grown as a text held alone grows
// (`budget::growth`), so that what fits the budget does not depend on the step's shape; false
// where not even `total` fits beside the old, and `concat` refuses in its own words.
bool series_room(Components& xs, std::size_t total) {
    if (total <= xs.capacity())
        return true;
    const std::optional<std::uint64_t> want = budget::growth(xs.capacity() * sizeof(double), total * sizeof(double));
    if (!want)
        return false;
    try {
        xs.reserve(static_cast<std::size_t>(*want / sizeof(double)));
    } catch (const budget::Exceeded&) {
        return false;
    }
    return true;
}

// `append` of `item` to `a`, which nothing else holds: `item` moved in when `a` grows, and
// left as it was when it does not.
bool append_in_place(Value& a, Value& item) {
    if (ListVal* l = a.list_held_once()) {
        // The List's own weight is `a`'s: read where the List lies, without asking `a` its kind.
        if (list_refused(l->size() + 1, checked::saturating_add(l->weight, item.weight()), "`append`: the List"))
            return false;
        if (!l->owned_push(std::move(item)))
            return false;
        return true;
    }
    if (ArrayData* x = a.array_held_once(); x && x->is_series()) {
        // What `append` asks of a series and a number, asked on its one axis of one
        // component a site, without building the words of a refusal it does not make.
        double number = 0.0;
        if (const double* r = item.if_real())
            number = *r;
        else if (const std::int64_t* i = item.if_int())
            number = static_cast<double>(*i);
        else
            return false;
        if (x->shape[0] >= MAX_RESULT_COMPONENTS)
            return false;
        // Grown as `concat` and the series chain grow it: the room a vector's doubling would
        // ask for near the budget refused a series that fits there when written another way.
        auto& xs = x->data.write();
        if (!series_room(xs, xs.size() + 1))
            return false;
        xs.push_back(number);
        x->shape[0] += 1;
        return true;
    }
    return false;
}

bool concat_in_place(Value& a, Value&& b) {
    if (const ListVal* y = b.if_list_val()) {
        ListVal* x = a.list_held_once();
        if (!x || list_refused(x->size() + y->size(), x->weight + y->weight - 1, "`concat`: the joined List"))
            return false;
        // A List nothing else holds (the step's own `[i]`) gives its items up rather than be
        // copied: all of them when `a` grows, none when it does not.
        if (ListVal* given = b.list_held_once())
            return x->owned_adopt(given->owned_items());
        return x->owned_append(y->items());
    }
    ArrayData* x = a.array_held_once();
    const ArrayData* y = b.if_array();
    if (!x || !y || !x->is_series() || !y->is_series())
        return false;
    if (budget::refuse((x->data.size() + y->data.size()) * sizeof(double), "`concat`: the joined field") ||
        !result_size("concat", x->data.size() + y->data.size(), Elem::real()))
        return false;
    // `concat` answers a series from the origin.
    // Numbers lent from another value are copied first: only the array's own are grown.
    auto& xs = x->data.write();
    if (!series_room(xs, xs.size() + y->data.size()))
        return false;
    xs.insert(xs.end(), y->data.begin(), y->data.end());
    x->shape[0] = x->data.size();
    x->start.clear();
    return true;
}

// The entries `key(j)`, `value(j)` for j < `count` written into the Map `m` as `merge` writes
// them: a key `m` holds takes the new value at its first entry, any other is added at the end.
// Values `given` are moved in, others copied.
//
// The Map's weight and nesting follow each entry changed rather than being counted again:
// the entries are walked only when the deepest may have gone, and that is when a value no
// deeper than the Map's others replaces one that was as deep, or replaces a husk (none, which
// a value taken from the entry left, and whose depth the Map still counts).
template <class Key, class Val>
void merge_entries(MapVal* m, std::size_t count, const Key& key_at, const Val& value_at, bool given) {
    bool shallower = false;
    for (std::size_t j = 0; j < count; ++j) {
        auto&& v = value_at(j);
        const std::string& key = key_at(j);
        auto i = m->position(key);
        if (!i) {
            m->push_held(key, given ? std::move(v) : Value(v));
            continue;
        }
        // The one holder of a held Map may change a filled cell: no reader can be waiting on it.
        MapEntry& e = m->entries[*i];
        Value* old = m->owned_value(*i);
        const std::uint32_t deep = v.nesting() + 1;
        if (old) {
            m->weight = m->weight - old->weight();
            if (deep < m->nesting && (old->is_none() || old->nesting() + 1 == m->nesting))
                shallower = true;
        }
        m->weight = checked::saturating_add(m->weight, v.weight());
        m->nesting = std::max(m->nesting, deep);
        if (old && given && old->is_none()) {
            // Nothing to let go of: made where the old value lay, as a List moves, inline.
            std::destroy_at(old);
            std::construct_at(old, std::move(v));
        } else if (old) {
            if (given)
                *old = std::move(v);
            else
                *old = v;
        } else {
            e.held.~OnceCell<MapRead>();
            new (&e.held) OnceCell<MapRead>(std::in_place, std::in_place, given ? std::move(v) : Value(v));
        }
    }
    if (shallower) {
        std::uint32_t deepest = 0;
        for (const MapEntry& e : m->entries)
            if (const MapRead* r = e.held.get(); r && r->ok())
                deepest = std::max(deepest, r->value().nesting());
        m->nesting = deepest + 1;
    }
}

// The entries of `b` written into the Map `a` as `merge` writes them. A Map `b` that nothing
// else holds (a Map the step built) gives its values up rather than be copied; `b` is left
// as it was when `a` does not grow.
bool merge_in_place(Value& a, Value&& b) {
    MapVal* m = a.map_held_once();
    const MapVal* n = b.if_map();
    if (!m || !n)
        return false;
    for (std::size_t j = 0; j < n->size(); ++j)
        if (!n->at(j).ok())
            return false;
    // Every entry was read above.
    const auto key = [&](std::size_t j) -> const std::string& { return n->entries[j].key; };
    if (MapVal* given = b.map_held_once())
        merge_entries(m, n->size(), key, [&](std::size_t j) -> Value& { return *given->owned_value(j); }, true);
    else
        merge_entries(m, n->size(), key, [&](std::size_t j) -> const Value& { return n->at(j).value(); }, false);
    return true;
}

// What `concat_in_place` does with a List literal's items that were never made a List, of
// `weight` (the List they would have made): the same refusal by what the joined List would
// hold, the items moved in.
bool concat_items_in_place(Value& a, std::span<Value> items, std::uint64_t weight) {
    ListVal* x = a.list_held_once();
    if (!x)
        return false;
    if (list_refused(x->size() + items.size(), x->weight + weight - 1, "`concat`: the joined List"))
        return false;
    return x->owned_adopt(items);
}

// The taker's place inside the running fold's accumulator, which the slots of the step that
// hold it and the places around it let go of first: the frame is then their one holder,
// unless a value built earlier holds one of them. Null when the frame holds no such place.
//
// Only slots that still hold the place are asked to let go. A taker before this one in the
// step may have let the accumulator's read go (the second of a step's `concat`s of a pair, a
// `merge` after the `append` of its entry): the accumulator is then held once. And a place
// held once once the accumulator's read lets go is held by no read of the places around it
// either: those reads, never made or let go, are not looked up.
//
// Made part of `grown_taken`, which a step that grows in place runs at every step.
[[gnu::always_inline]] inline Value* place_of(Evaluator& ev, const ReusePlan& plan, const Taker& t, Holders& holders) {
    Work& work = Interp::work(ev);
    auto frame = work.frames.find(plan.depth);
    Frame::Fold* f = frame == work.frames.end() ? nullptr : std::get_if<Frame::Fold>(&frame->second.v);
    if (!f)
        return nullptr;
    // A lone taker finds the accumulator's read holding it still, and lets go at once.
    const bool acc_let_go = !t.shared_step || !f->acc.held_once();
    if (acc_let_go) {
        if (!work.open_results.empty())
            work.open_results.erase(plan.acc);
        if (work.step)
            work.step->forget(plan.acc);
    }
    Value* at = reach(f->acc, t.steps, holders);
    // The accumulator itself, found held once above, is not asked again.
    if (at && ((!acc_let_go && t.steps.empty()) || at->held_once())) {
        if (!acc_let_go || !t.steps.empty())
            ++Interp::outputs(ev).stats.places_held_once;
        return at;
    }
    if (!t.steps.empty()) {
        holders.count = 0;
        if (!work.open_results.empty())
            for (const Step& s : t.steps)
                work.open_results.erase(s.node);
        if (work.step)
            for (const Step& s : t.steps)
                work.step->forget(s.node);
        at = reach(f->acc, t.steps, holders);
    }
    // An empty List that something else holds too (the seed `[]`, which the memo keeps) is
    // as good as a new one: the place is given its own, so that a fold seeded with it grows in
    // place from its first step rather than copy it through the builtin.
    if (at)
        if (const ListVal* l = at->if_list_val(); l && l->size() == 0 && !at->list_held_once())
            *at = Value::list({});
    return at;
}

// The value at `place` taken out into the call's answer, its husk left there when `husk`
// (see `husk_of`), none otherwise. What holds the place weighs what it holds now (`weighed`
// before, the husk's after): a merge that writes the entry anew then adds the new value's
// weight to the husk's, not to the old value's. Made where the answer lies, the value is moved
// once; a List, Map or array moved out leaves none behind already.
// Made in `out` (cancelled until now), which the caller answers with as its one local, so
// that it is not moved again there.
[[gnu::always_inline]] inline void taken_out(Value& place, bool husk, std::uint64_t weighed, Holders& holders,
                                             EvalResult& out) {
    // A cancelled result holds nothing: the value is made in its room, not moved in twice.
    std::destroy_at(&out);
    std::construct_at(&out, std::move(place));
    if (husk && out.value().if_array()) {
        // The array moved out left none, plain bytes: the husk is made where it lay.
        std::destroy_at(&place);
        std::construct_at(&place, husk_of(out.value()));
    } else if (!place.is_none()) {
        place = Value::none();
    }
    if (holders.count > 0) {
        const std::uint64_t gone = weighed - std::min(weighed, place.weight());
        for (std::size_t k = 0; k < holders.count; ++k)
            *holders.weights[k] -= std::min(*holders.weights[k], gone);
    }
}

// `Kept`: not grown, but taken out for the caller's plain call; `Refused`: left where it lies.
enum class Growth : std::uint8_t { Refused, Kept, Grown };

// The taker's place grown by `grow` where the frame holds it, its one holder, then taken out.
template <class Grow>
[[gnu::always_inline]] inline Growth grown_taken(Evaluator& ev, const ReusePlan& plan, const Taker& t, EvalResult& out,
                                                 Grow&& grow) {
    Holders holders;
    Value* at = place_of(ev, plan, t, holders);
    if (!at)
        return Growth::Refused;
    // Only Lists and Maps around the place are reweighed; the accumulator itself has none.
    const std::uint64_t before = holders.count > 0 ? at->weight() : 0;
    const Growth grown = grow(*at);
    if (grown == Growth::Refused)
        return grown;
    if (grown == Growth::Grown)
        ++Interp::outputs(ev).stats.reused;
    taken_out(*at, t.husk, before, holders, out);
    return grown;
}

} // namespace

bool grown_in_place(builtins::BuiltinId builtin, Value& a, Value&& other) {
    if (builtin == builtins::id::Append)
        return append_in_place(a, other);
    if (builtin == builtins::id::Concat)
        return concat_in_place(a, std::move(other));
    return builtin == builtins::id::Merge && merge_in_place(a, std::move(other));
}

bool joined_in_place(Value& a, const Value& b) {
    Text* text = a.text_held_once();
    const std::optional<std::string_view> more = b.if_str();
    if (!text || !more)
        return false;
    const std::uint64_t total = std::uint64_t(text->str().size()) + more->size();
    // The budget is the text's own to keep: it asks for room only when its storage grows,
    // whatever the step's shape, not for a copy's worth at every join.
    if (total > MAX_TEXT_BYTES)
        return false;
    return text->join_alone(*more);
}

void read_before_taking(Evaluator& ev, const Graph& g, const ReusePlan::Taker& t, ReadSet& reads) {
    // Each result is kept for the step, where its reader finds it; a failure among them is
    // its reader's to meet, after the taking, as it would have been.
    for (const ReusePlan::Taker::Early& x : t.early) {
        // The condition, met before the call wherever it is met, is read from the step.
        if (x.cond) {
            const EvalResult c = Interp::child(ev, g, *x.cond, reads);
            const bool* then = c.is_value() ? c.value().if_bool() : nullptr;
            if (!then || *then != x.then)
                continue;
        }
        (void)Interp::child(ev, g, x.node, reads);
    }
}

std::optional<EvalResult> reused(Evaluator& ev, const Graph& g, NodeId node, ReadSet& reads) {
    const ReusePlan* plan = Interp::work(ev).reuse;
    const Taker* t = plan ? plan->taker(node) : nullptr;
    if (!t)
        return grown_alone(ev, g, node, reads);
    const auto* call = g.node(node).as<Op::Call>();
    // One optional, answered from every path, is made where the caller's answer lies.
    std::optional<EvalResult> out;
    // A fiber of the document's that takes the builtin's name is its constructor; a `+` of
    // numbers at the place is the operator's alone.
    if (call ? g.declares_fibers() && g.fiber(call->name) : !joins_text(ev, *plan, *t))
        return out;
    EvalResult other = Interp::child(ev, g, call ? call->args[1] : g.node(node).as<Op::Bin>()->rhs, reads);
    if (!other.is_value()) {
        out.emplace(std::move(other));
        return out;
    }
    read_before_taking(ev, g, *t, reads);
    out.emplace(EvalResult::cancelled());
    const bool taken = call ? reused_with(ev, *plan, *t, *call->builtin, std::move(other).take_value(), *out)
                            : joined_with(ev, g, *plan, *t, other.value(), *out);
    if (!taken)
        out.reset();
    return out;
}

std::optional<EvalResult> grown_alone(Evaluator& ev, const Graph& g, NodeId node, ReadSet& reads) {
    const ReusePlan* plan = Interp::work(ev).reuse;
    std::optional<EvalResult> out;
    if (!plan || std::find(plan->alone.begin(), plan->alone.end(), node) == plan->alone.end())
        return out;
    const Op& op = g.node(node);
    const auto* c = op.as<Op::Call>();
    const NodeId first = c ? c->args[0] : op.as<Op::Bin>()->lhs;
    const NodeId second = c ? c->args[1] : op.as<Op::Bin>()->rhs;
    // Read in the operator's order; a failure is the operator's to answer, from where the
    // step holds it.
    EvalResult a = Interp::child(ev, g, first, reads);
    if (!a.is_value())
        return out;
    EvalResult b = Interp::child(ev, g, second, reads);
    if (!b.is_value())
        return out;
    // Nothing reads the first operand again this step: the step lets go of it, and the
    // answer here is its one holder when the step made it afresh.
    OpenResults& open = Interp::work(ev).open_results;
    open.erase(first);
    Value v = std::move(a).take_value();
    const bool grown = c ? grown_in_place(*c->builtin, v, std::move(b).take_value()) : joined_in_place(v, b.value());
    if (!grown) {
        open.insert_or_assign(first, EvalResult(std::move(v)));
        return out;
    }
    ++Interp::outputs(ev).stats.grown_alone;
    out.emplace(std::move(v));
    return out;
}

bool reused_with(Evaluator& ev, const ReusePlan& plan, const ReusePlan::Taker& t, builtins::BuiltinId builtin,
                 Value&& other, EvalResult& out) {
    const Growth grown = grown_taken(ev, plan, t, out, [&](Value& at) {
        if (t.lists && !(at.if_list_val() && (builtin == builtins::id::Append || other.if_list_val())))
            return Growth::Refused;
        return grown_in_place(builtin, at, std::move(other)) ? Growth::Grown : Growth::Kept;
    });
    if (grown == Growth::Kept) {
        const Value args[2] = {std::move(out).take_value(), other};
        // A copy refused for memory is worded here, while the value it copies is held still,
        // as the plain path words it ("would take …"), not after that value has gone.
        try {
            out = answered(call_builtin(builtin, args));
        } catch (const std::bad_alloc& e) {
            out = out_of_memory(e);
        }
    }
    return grown != Growth::Refused;
}

bool joins_text(Evaluator& ev, const ReusePlan& plan, const Taker& t) {
    const Work& work = Interp::work(ev);
    auto frame = work.frames.find(plan.depth);
    const Frame::Fold* f = frame == work.frames.end() ? nullptr : std::get_if<Frame::Fold>(&frame->second.v);
    // Read without taking: the Lists and Maps on the way may be held by the step's reads yet.
    const Value* at = f ? &f->acc : nullptr;
    for (const Step& s : t.steps) {
        if (!at)
            return false;
        if (s.is_key) {
            const MapVal* m = at->if_map();
            const auto i = m ? m->position(s.key) : std::nullopt;
            const MapRead* read = i ? m->entries[*i].held.get() : nullptr;
            at = read && read->ok() ? &read->value() : nullptr;
        } else {
            const ListVal* l = at->if_list_val();
            at = l && l->joins() == 0 && static_cast<std::uint64_t>(s.index) < l->size()
                     ? &l->items()[static_cast<std::size_t>(s.index)]
                     : nullptr;
        }
    }
    return at && at->kind() == Value::Kind::Str;
}

bool joined_with(Evaluator& ev, const Graph& g, const ReusePlan& plan, const ReusePlan::Taker& t, const Value& other,
                 EvalResult& out) {
    const Growth grown = grown_taken(ev, plan, t, out, [&](Value& at) {
        return joined_in_place(at, other) ? Growth::Grown : Growth::Kept;
    });
    if (grown == Growth::Kept) {
        const Value taken = std::move(out).take_value();
        out = binary_with(g, *g.node(t.call).as<Op::Bin>(), taken, other);
    }
    return grown != Growth::Refused;
}

bool grown_by_items(Evaluator& ev, const ReusePlan& plan, const ReusePlan::Taker& t, builtins::BuiltinId builtin,
                    std::span<Value> items, std::span<const std::string> keys, EvalResult& out) {
    const bool merge = builtin == builtins::id::Merge;
    if (merge ? keys.size() != items.size() : builtin != builtins::id::Concat || !keys.empty())
        return false;
    // The literal the items would make fails where it meets the value limits: left to the
    // caller, which builds it.
    std::uint32_t deepest = 0;
    std::uint64_t weight = 1;
    for (const Value& v : items) {
        deepest = std::max(deepest, v.nesting());
        weight = checked::saturating_add(weight, v.weight());
    }
    if (deepest + 1 > VALUE_NESTING_LIMIT || weight > VALUE_WEIGHT_LIMIT)
        return false;
    return grown_taken(ev, plan, t, out, [&](Value& at) {
        if (!merge)
            return concat_items_in_place(at, items, weight) ? Growth::Grown : Growth::Refused;
        MapVal* m = at.map_held_once();
        if (!m)
            return Growth::Refused;
        merge_entries(
            m, items.size(), [&](std::size_t j) -> const std::string& { return keys[j]; },
            [&](std::size_t j) -> Value& { return items[j]; }, true);
        return Growth::Grown;
    }) == Growth::Grown;
}

bool rebuilt_in_place(Value& list, std::span<Value> items) {
    ListVal* l = list.list_held_once();
    if (!l || l->size() != items.size())
        return false;
    std::uint32_t nesting = 1;
    std::uint64_t weight = 1;
    // The List's items lie side by side: laid out once, then written in turn.
    Value* slots = items.empty() ? nullptr : &l->owned_item(0);
    for (std::size_t k = 0; k < items.size(); ++k) {
        nesting = std::max(nesting, items[k].nesting() + 1);
        weight = checked::saturating_add(weight, items[k].weight());
        slots[k] = std::move(items[k]);
    }
    l->nesting = nesting;
    l->weight = weight;
    return true;
}

bool lends_no_fiber(const Graph& g, NodeId other, const Value& taken) {
    const auto* c = g.node(other).as<Op::Call>();
    if (!c || c->builtin != builtins::id::Append || (g.declares_fibers() && g.fiber(c->name)))
        return false;
    if (taken.if_real())
        return true;
    const ArrayData* a = taken.if_array();
    return a && (a->elem.is(Elem::Kind::Real) || a->elem.is(Elem::Kind::Complex));
}

} // namespace glimmer::eval
