#include "elab/derive.h"

// Sections: the roster text and refusals; folding builders; reading the mark; tangents of
// nodes, binary operators and calls; packing; substitution; differentiating mark entries.
// Lowering the derivative calls of the syntax is the lowerer's, in lower_deriv.cpp: the
// rules here read the graph alone.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/checked.h"
#include "elab/builtins.h"
#include "syntax/binop.h"

namespace glimmer {

namespace {

// The roster: the operators, then the builtins whose rule forms a tangent by the table's
// roster column, group by group and in each group by its order, then what the tangent rules
// of other nodes read. `if` closes the group of the piecewise functions, whose kinks it
// shares.
constexpr std::uint8_t PIECEWISE_GROUP = 3;

std::string make_roster() {
    std::string s = "the roster: + - * / ^";
    std::vector<const builtins::Builtin*> named;
    for (const builtins::Builtin& b : builtins::table())
        if (b.roster.group > 0)
            named.push_back(&b);
    std::stable_sort(named.begin(), named.end(), [](const builtins::Builtin* a, const builtins::Builtin* b) {
        return std::pair(a->roster.group, a->roster.order) < std::pair(b->roster.group, b->roster.order);
    });
    std::uint8_t group = 0;
    for (const builtins::Builtin* b : named) {
        if (b->roster.group != group) {
            if (group == PIECEWISE_GROUP)
                s += " if";
            group = b->roster.group;
            s += ", ";
        } else {
            s += " ";
        }
        // The projection is never written as a call: the roster names the form that is.
        s += b->deriv == builtins::Deriv::Field ? "product components `p.name`" : std::string(b->name);
    }
    s += ", lists and slicing; a comparison decides a Bool and carries no tangent, and a loaded value "
         "inside a marked body contributes zero by the mark-free rule";
    return s;
}

} // namespace

std::string_view deriv_roster() {
    static const std::string ROSTER = make_roster();
    return ROSTER;
}

namespace {

constexpr BinOp ADD = BinOp::Add;
constexpr BinOp SUB = BinOp::Sub;
constexpr BinOp MUL = BinOp::Mul;
constexpr BinOp DIV = BinOp::Div;
constexpr BinOp POW = BinOp::Pow;
constexpr BinOp AT = BinOp::At;

Msg refusal(std::string text) {
    text += " — ";
    text += deriv_roster();
    return text;
}

Msg ticked(std::string_view name, std::string_view rest) {
    std::string s = "`";
    s += name;
    s += "`";
    s += rest;
    return refusal(std::move(s));
}

NodeId real(Graph& g, double x) {
    return g.intern(Op::Real{x});
}
NodeId zero(Graph& g) {
    return real(g, 0.0);
}
NodeId mk_bin(Graph& g, BinOp op, NodeId a, NodeId b) {
    return g.intern(Op::Bin{op, a, b});
}
NodeId mk_call(Graph& g, std::string name, std::vector<NodeId> args) {
    return g.intern(Op::Call{std::move(name), std::move(args)});
}

// A refusal for a rule that reads more arguments than the call states; the lowering
// accepts any count for a builtin, and only the evaluator would object.
Msg too_few(std::string_view name, std::size_t stated, std::size_t needed) {
    return ticked(name, " is called with " + std::to_string(stated) +
                            " argument(s), and its derivative reads " + std::to_string(needed));
}

} // namespace

// ---- Folding builders -----------------------------------------------------------------

namespace graph {

bool is_zero(const Graph& g, NodeId n) {
    const Op& op = g.node(n);
    if (const auto* i = op.as<Op::Int>())
        return i->value == 0;
    if (const auto* r = op.as<Op::Real>())
        return std::bit_cast<std::uint64_t>(r->value) == 0;
    return false;
}

bool is_one(const Graph& g, NodeId n) {
    const Op& op = g.node(n);
    if (const auto* i = op.as<Op::Int>())
        return i->value == 1;
    if (const auto* r = op.as<Op::Real>())
        return r->value == 1.0;
    return false;
}

NodeId d_add(Graph& g, NodeId a, NodeId b) {
    if (is_zero(g, a))
        return b;
    if (is_zero(g, b))
        return a;
    return mk_bin(g, ADD, a, b);
}

NodeId d_sub(Graph& g, NodeId a, NodeId b) {
    if (is_zero(g, b))
        return a;
    if (is_zero(g, a))
        return g.intern(Op::Neg{b});
    return mk_bin(g, SUB, a, b);
}

NodeId d_mul(Graph& g, NodeId a, NodeId b) {
    if (is_zero(g, a) || is_zero(g, b))
        return zero(g);
    if (is_one(g, a))
        return b;
    if (is_one(g, b))
        return a;
    return mk_bin(g, MUL, a, b);
}

// A zero divisor is left standing: the division is the evaluator's to refuse or answer.
NodeId d_div(Graph& g, NodeId a, NodeId b) {
    if (is_zero(g, a) || is_one(g, b))
        return a;
    return mk_bin(g, DIV, a, b);
}

NodeId d_neg(Graph& g, NodeId a) {
    if (is_zero(g, a))
        return a;
    return g.intern(Op::Neg{a});
}

} // namespace graph

using graph::d_add;
using graph::d_div;
using graph::d_mul;
using graph::d_neg;
using graph::d_sub;
using graph::is_zero;

// ---- Reading the mark -----------------------------------------------------------------

// Walked with an explicit stack: a body may be a long chain of nodes. Children have
// smaller ids than their parents, so nothing older than the mark can read it.
bool Deriv::reads(const Graph& g, NodeId n) {
    if (n == mark)
        return true;
    if (n < mark)
        return false;
    if (auto it = readers.find(n); it != readers.end())
        return it->second;

    struct Frame {
        NodeId id;
        std::vector<NodeId> kids;
        std::size_t next = 0;
    };
    std::vector<Frame> stack;
    readers[n] = false;
    stack.push_back({n, graph::children(g.node(n))});
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.kids.size()) {
            stack.pop_back();
            continue;
        }
        NodeId c = top.kids[top.next++];
        bool hit = c == mark;
        if (!hit && c > mark) {
            if (auto it = readers.find(c); it != readers.end()) {
                hit = it->second;
            } else {
                readers[c] = false;
                stack.push_back({c, graph::children(g.node(c))});
                continue;
            }
        }
        if (hit) {
            // Every node on the stack reaches the mark through the path just walked.
            for (const Frame& f : stack)
                readers[f.id] = true;
            return true;
        }
    }
    return false;
}

// ---- Tangents -------------------------------------------------------------------------

// The cone is walked with an explicit stack, children first, in the order the rules take
// their operands; each rule then finds its operands' tangents ready, so the native stack
// stays shallow however deep the body is, and the first refusal met is the one a plain
// recursive walk would meet.
Result<NodeId, Msg> Deriv::tangent(Graph& g, NodeId n) {
    if (n == mark)
        return real(g, 1.0);
    if (!reads(g, n))
        return zero(g);
    if (auto it = tangents.find(n); it != tangents.end())
        return it->second;

    struct Frame {
        NodeId id;
        std::vector<NodeId> kids;
        std::size_t next = 0;
    };
    std::vector<Frame> stack;
    stack.push_back({n, operands(g, n)});
    while (!stack.empty()) {
        if (steps_left) {
            if (*steps_left == 0)
                return graph::walks_past();
            --*steps_left;
        }
        Frame& top = stack.back();
        if (top.next < top.kids.size()) {
            NodeId c = top.kids[top.next++];
            if (c != mark && reads(g, c) && !tangents.count(c))
                stack.push_back({c, operands(g, c)});
            else
                (void)tangent(g, c); // settled at once, as the rule will find it
            continue;
        }
        NodeId id = top.id;
        stack.pop_back();
        if (g.size() > node_ceiling)
            return graph::grows_past();
        auto r = rule(g, id);
        if (!r.ok())
            return r; // a refusal is passed up unchanged and never remembered
        tangents.emplace(id, *r);
    }
    return tangents.at(n);
}

std::vector<NodeId> Deriv::operands(const Graph& g, NodeId n) {
    const Op& op = g.node(n);
    switch (op.tag()) {
    case Op::Tag::List:
        return op.as<Op::List>()->items;
    case Op::Tag::Neg:
        return {op.as<Op::Neg>()->operand};
    case Op::Tag::Bin: {
        const auto& x = *op.as<Op::Bin>();
        if (static_cast<std::uint8_t>(x.op) > static_cast<std::uint8_t>(AT))
            return {};
        return {x.lhs, x.rhs};
    }
    case Op::Tag::If:
        return {op.as<Op::If>()->then, op.as<Op::If>()->else_};
    case Op::Tag::Subscript:
        return {op.as<Op::Subscript>()->base};
    case Op::Tag::Call:
        break;
    default:
        return {};
    }
    // The same order of tests as the rule for calls.
    const Op::Call& c = *op.as<Op::Call>();
    const std::string& name = c.name;
    const std::vector<NodeId>& xs = c.args;
    const bool two = xs.size() >= 2;
    if (xs.empty())
        return {};
    using R = builtins::Deriv;
    auto id = builtins::find(name);
    const R rule = id ? builtins::row(*id).deriv : R::None;
    if (rule == R::Field)
        return two ? std::vector<NodeId>{xs[0]} : std::vector<NodeId>{};
    if (rule == R::ShapeKeeping)
        return {xs[0]};
    if (g.fiber(name))
        return xs;
    switch (rule) {
    case R::Projection:
    case R::Passthrough:
    case R::Path:
    case R::Tie:
    case R::None:
        return {};
    case R::Packing:
        return xs;
    case R::Clamp:
        return !two || reads(g, xs[1]) ? std::vector<NodeId>{} : std::vector<NodeId>{xs[0]};
    case R::Reshape:
        return two ? std::vector<NodeId>{xs[0]} : std::vector<NodeId>{};
    case R::Atan2:
    case R::Dot:
        return two ? std::vector<NodeId>{xs[0], xs[1]} : std::vector<NodeId>{};
    default:
        return {xs[0]}; // the one-argument rules
    }
}

Result<NodeId, Msg> Deriv::rule(Graph& g, NodeId n) {
    // Copied: interning may move the node list.
    const Op op = g.node(n);
    switch (op.tag()) {
    case Op::Tag::List: {
        auto packed = pack(g, op.as<Op::List>()->items);
        if (!packed.ok())
            return std::move(packed).error();
        if (!*packed)
            return zero(g);
        return g.intern(Op::List{std::move(**packed)});
    }
    case Op::Tag::Map:
        return refusal("a Map carries no derivative");
    case Op::Tag::Neg: {
        auto t = tangent(g, op.as<Op::Neg>()->operand);
        if (!t.ok())
            return t;
        return d_neg(g, *t);
    }
    case Op::Tag::Not:
        return zero(g);
    case Op::Tag::Bin:
        return bin(g, n);
    case Op::Tag::Range:
        return refusal("a range states an index space and carries no derivative");
    case Op::Tag::If: {
        const auto& x = *op.as<Op::If>();
        auto t = tangent(g, x.then);
        if (!t.ok())
            return t;
        auto e = tangent(g, x.else_);
        if (!e.ok())
            return e;
        if (is_zero(g, *t) && is_zero(g, *e))
            return t;
        return g.intern(Op::If{x.cond, *t, *e});
    }
    case Op::Tag::Call:
        return call(g, n);
    case Op::Tag::Subscript: {
        const auto& x = *op.as<Op::Subscript>();
        auto t = tangent(g, x.base);
        if (!t.ok() || is_zero(g, *t))
            return t;
        return g.intern(Op::Subscript{*t, x.sels});
    }
    case Op::Tag::View:
        return ticked(op.as<Op::View>()->name, " is a view constructor and carries no derivative");
    case Op::Tag::Fold:
        if (op.as<Op::Fold>()->kind == FoldKind::Fold)
            return refusal("a fold's derivative is a fold over its reversed history (R:diff-roster), which "
                           "the language does not build — carry the tangent in the accumulator, "
                           "differentiating the step with the colon form");
        return refusal(
            "a reduce keeps no history, and the adjoint of a recurrence rides one — write the walk "
            "as a `fold` and read `traj[rel(-1)]` for the destination (R:reduce-header; the "
            "language builds no fold adjoint: carry the tangent in the accumulator)");
    case Op::Tag::For:
        return refusal("a comprehension's adjoint is a comprehension over the same space (R:located-field), "
                       "which the language does not build — take the derivative inside the body, "
                       "`for x in xs { f'(x) }`");
    case Op::Tag::State:
        return refusal("instance state carries no derivative — its value is written rather than computed "
                       "(R:instance-state)");
    default:
        // A node without children is the mark or reads none; both are settled before here.
        return zero(g);
    }
}

Result<NodeId, Msg> Deriv::bin(Graph& g, NodeId n) {
    const Op::Bin x = *g.node(n).as<Op::Bin>();
    const auto code = static_cast<std::uint8_t>(x.op);
    if (code > static_cast<std::uint8_t>(AT))
        return zero(g); // comparisons and truth operators decide a Bool
    auto ta_r = tangent(g, x.lhs);
    if (!ta_r.ok())
        return ta_r;
    auto tb_r = tangent(g, x.rhs);
    if (!tb_r.ok())
        return tb_r;
    const NodeId a = x.lhs, b = x.rhs, ta = *ta_r, tb = *tb_r;
    if (x.op == ADD)
        return d_add(g, ta, tb);
    if (x.op == SUB)
        return d_sub(g, ta, tb);
    if (x.op == MUL) {
        NodeId l = d_mul(g, ta, b);
        return d_add(g, l, d_mul(g, a, tb));
    }
    if (x.op == DIV) {
        if (is_zero(g, tb))
            return d_div(g, ta, b);
        NodeId l = d_mul(g, ta, b);
        NodeId num = d_sub(g, l, d_mul(g, a, tb));
        return d_div(g, num, d_mul(g, b, b));
    }
    if (x.op == POW) {
        if (!is_zero(g, tb)) {
            NodeId l = d_mul(g, tb, mk_call(g, "log", {a}));
            NodeId r = d_div(g, d_mul(g, b, ta), a);
            return d_mul(g, n, d_add(g, l, r));
        }
        std::optional<NodeId> c;
        if (const auto* i = g.node(b).as<Op::Int>()) {
            // The smallest integer has no predecessor; it takes the general rule below.
            if (auto less = checked::sub<std::int64_t>(i->value, 1))
                c = g.intern(Op::Int{*less});
        } else if (const auto* r = g.node(b).as<Op::Real>()) {
            c = real(g, r->value + -1.0);
        }
        if (!c)
            return d_mul(g, n, d_div(g, d_mul(g, b, ta), a));
        NodeId p = graph::is_one(g, *c) ? a : is_zero(g, *c) ? real(g, 1.0) : mk_bin(g, POW, a, *c);
        return d_mul(g, d_mul(g, b, p), ta);
    }
    // `@`: both products keep their written order.
    NodeId e = is_zero(g, ta) ? ta : mk_bin(g, AT, ta, b);
    NodeId f = is_zero(g, tb) ? tb : mk_bin(g, AT, a, tb);
    return d_add(g, e, f);
}

Result<NodeId, Msg> Deriv::call(Graph& g, NodeId n) {
    const Op::Call c = *g.node(n).as<Op::Call>();
    const std::string& name = c.name;
    const std::vector<NodeId>& xs = c.args;
    // A call reaches here only when one of its arguments reads the mark, so it has one.
    if (xs.empty())
        return zero(g);
    const NodeId x0 = xs[0];
    auto first = [&]() { return tangent(g, x0); };
    auto packed_call = [&]() -> Result<NodeId, Msg> {
        auto p = pack(g, xs);
        if (!p.ok())
            return std::move(p).error();
        if (!*p)
            return zero(g);
        return mk_call(g, name, std::move(**p));
    };
    // The tangent of a call linear in its first argument: the same call over the tangent,
    // with the first `kept` arguments (the others held).
    auto linear_in_first = [&](std::size_t kept) -> Result<NodeId, Msg> {
        auto t = first();
        if (!t.ok() || is_zero(g, *t))
            return t;
        std::vector<NodeId> args(xs.begin(), xs.begin() + static_cast<std::ptrdiff_t>(kept));
        args[0] = *t;
        return mk_call(g, name, std::move(args));
    };

    // Other calls (fiber constructors, member rows, product heads) carry no rule of a row.
    auto id = builtins::find(name);
    const builtins::Deriv rule = id ? builtins::row(*id).deriv : builtins::Deriv::None;
    using R = builtins::Deriv;
    // The projection and the shape-keeping rules come before a fiber's constructor.
    if (rule == R::Field) {
        if (xs.size() < 2)
            return too_few(name, xs.size(), 2);
        return linear_in_first(2);
    }
    if (rule == R::ShapeKeeping)
        return linear_in_first(1);
    if (g.fiber(name))
        return packed_call();

    switch (rule) {
    case R::Field:
    case R::ShapeKeeping:
        break; // answered above
    case R::Projection:
        return ticked(name,
                      " is a real projection of ℂ and carries no ℂ-derivative (R:diff-roster; Wirtinger "
                      "calculus waits on a stated want)");
    case R::Packing:
        return packed_call();
    case R::Passthrough:
        return n;
    case R::Path:
        return refusal(
            "a mark on `load`'s own slot: a path is discrete, and a derivative varies a real slot");
    case R::Tie:
        return ticked(name,
                      "'s derivative follows the winning sample, and a tie at the seam names no winner");
    case R::Clamp: {
        if (xs.size() < 2)
            return too_few(name, xs.size(), 2);
        const NodeId band = xs[1];
        if (reads(g, band))
            return refusal("`clamp` differentiates through its sample with the band held constant, and this "
                           "band moves with the differentiation variable");
        auto t = first();
        if (!t.ok())
            return t;
        auto side = [&](std::int64_t k) {
            NodeId at = g.intern(Op::Int{k});
            NodeId edge = g.intern(Op::Subscript{band, {SelOp{SelOp::Index{at}}}});
            NodeId diff = mk_bin(g, SUB, x0, edge);
            return mk_bin(g, DIV, diff, mk_call(g, "abs", {diff}));
        };
        NodeId lo = side(0);
        NodeId hi = side(1);
        return d_mul(g, d_div(g, d_sub(g, lo, hi), real(g, 2.0)), *t);
    }
    case R::Reshape:
        if (xs.size() < 2)
            return too_few(name, xs.size(), 2);
        return linear_in_first(2);
    case R::Atan2:
    case R::Dot: {
        if (xs.size() < 2)
            return too_few(name, xs.size(), 2);
        auto t0 = first();
        if (!t0.ok())
            return t0;
        auto t1 = tangent(g, xs[1]);
        if (!t1.ok())
            return t1;
        if (rule == R::Dot) {
            NodeId l = is_zero(g, *t0) ? *t0 : mk_call(g, "dot", {*t0, xs[1]});
            NodeId r = is_zero(g, *t1) ? *t1 : mk_call(g, "dot", {x0, *t1});
            return d_add(g, l, r);
        }
        const NodeId y = x0, x = xs[1], ty = *t0, tx = *t1;
        NodeId l = d_mul(g, x, ty);
        NodeId num = d_sub(g, l, d_mul(g, y, tx));
        NodeId xx = d_mul(g, x, x);
        return d_div(g, num, d_add(g, xx, d_mul(g, y, y)));
    }
    case R::None:
        return ticked(name, " carries no derivative rule");
    default:
        break; // the one-argument rules below
    }

    // The one-argument rules; a further argument carries no tangent.
    auto t_r = first();
    if (!t_r.ok())
        return t_r;
    const NodeId t = *t_r;
    auto sq = [&]() { return d_mul(g, x0, x0); };
    switch (rule) {
    case R::Sin:
        return d_mul(g, mk_call(g, "cos", {x0}), t);
    case R::Cos:
        return d_mul(g, g.intern(Op::Neg{mk_call(g, "sin", {x0})}), t);
    case R::Tan: {
        NodeId cs = mk_call(g, "cos", {x0});
        return d_div(g, t, d_mul(g, cs, cs));
    }
    case R::Exp:
        return d_mul(g, n, t);
    case R::Log:
        return d_div(g, t, x0);
    case R::Log10:
        return d_div(g, t, d_mul(g, x0, mk_call(g, "log", {real(g, 10.0)})));
    case R::Sqrt:
        return d_div(g, t, d_mul(g, real(g, 2.0), n));
    case R::Abs:
        return d_mul(g, d_div(g, x0, n), t);
    case R::Asin:
    case R::Acos: {
        NodeId num = rule == R::Asin ? t : d_neg(g, t);
        NodeId one = real(g, 1.0);
        return d_div(g, num, mk_call(g, "sqrt", {d_sub(g, one, sq())}));
    }
    case R::Atan: {
        NodeId one = real(g, 1.0);
        return d_div(g, t, d_add(g, one, sq()));
    }
    case R::Norm:
        return d_div(g, mk_call(g, "dot", {x0, t}), n);
    default:
        return ticked(name, " carries no derivative rule");
    }
}

// ---- Packing --------------------------------------------------------------------------

Result<std::optional<std::vector<NodeId>>, Msg> Deriv::pack(Graph& g, const std::vector<NodeId>& xs) {
    std::vector<NodeId> ts;
    ts.reserve(xs.size());
    bool any = false;
    for (NodeId x : xs) {
        auto t = tangent(g, x);
        if (!t.ok())
            return std::move(t).error();
        any = any || !is_zero(g, *t);
        ts.push_back(*t);
    }
    if (!any)
        return std::optional<std::vector<NodeId>>();
    // A zero tangent keeps its item's shape: 0.0 * x is zero of the item's own kind.
    for (std::size_t i = 0; i < xs.size(); ++i)
        if (is_zero(g, ts[i]))
            ts[i] = mk_bin(g, MUL, zero(g), xs[i]);
    return std::optional<std::vector<NodeId>>(std::move(ts));
}

// ---- Substitution ---------------------------------------------------------------------

namespace graph {
namespace {

// A copy of `op` with every child id passed through `f`.
template <typename F> Op map_children(Op op, F&& f) {
    op.visit([&](auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Op::List>) {
            for (NodeId& c : x.items)
                c = f(c);
        } else if constexpr (std::is_same_v<T, Op::Map>) {
            for (NodeId& c : x.values)
                c = f(c);
        } else if constexpr (std::is_same_v<T, Op::Call>) {
            for (NodeId& c : x.args)
                c = f(c);
        } else if constexpr (std::is_same_v<T, Op::Neg> || std::is_same_v<T, Op::Not>) {
            x.operand = f(x.operand);
        } else if constexpr (std::is_same_v<T, Op::Bin>) {
            x.lhs = f(x.lhs);
            x.rhs = f(x.rhs);
        } else if constexpr (std::is_same_v<T, Op::Range>) {
            x.lo = f(x.lo);
            x.hi = f(x.hi);
        } else if constexpr (std::is_same_v<T, Op::If>) {
            x.cond = f(x.cond);
            x.then = f(x.then);
            x.else_ = f(x.else_);
        } else if constexpr (std::is_same_v<T, Op::Subscript>) {
            x.base = f(x.base);
            for (SelOp& s : x.sels) {
                if (auto* ix = std::get_if<SelOp::Index>(&s.v)) {
                    ix->at = f(ix->at);
                } else {
                    auto& r = std::get<SelOp::Range>(s.v);
                    if (r.lo)
                        r.lo = f(*r.lo);
                    if (r.hi)
                        r.hi = f(*r.hi);
                }
            }
        } else if constexpr (std::is_same_v<T, Op::View>) {
            for (NodeId& c : x.args)
                c = f(c);
            for (auto& kv : x.config)
                kv.second = f(kv.second);
            for (NodeId& c : x.payload)
                c = f(c);
        } else if constexpr (std::is_same_v<T, Op::Fold>) {
            x.init = f(x.init);
            if (x.driver)
                x.driver = f(*x.driver);
            if (x.guard)
                x.guard = f(*x.guard);
            x.step = f(x.step);
            x.max_iter = f(x.max_iter);
        } else if constexpr (std::is_same_v<T, Op::For>) {
            x.coll = f(x.coll);
            x.body = f(x.body);
        } else if constexpr (std::is_same_v<T, Op::State>) {
            x.init = f(x.init);
        }
    });
    return op;
}

} // namespace

// Walked with an explicit stack, children before parents, so a deep cone cannot exhaust
// the native stack.
NodeId substitute(Graph& g, NodeId n, const std::unordered_map<NodeId, NodeId>& replacements,
                  std::unordered_map<NodeId, NodeId>& memo) {
    auto known = [&](NodeId id) -> std::optional<NodeId> {
        if (auto it = replacements.find(id); it != replacements.end())
            return it->second;
        if (auto it = memo.find(id); it != memo.end())
            return it->second;
        return std::nullopt;
    };
    if (auto k = known(n))
        return *k;

    struct Frame {
        NodeId id;
        std::vector<NodeId> kids;
        std::size_t next = 0;
    };
    std::vector<Frame> stack;
    stack.push_back({n, children(g.node(n))});
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next < top.kids.size()) {
            NodeId c = top.kids[top.next++];
            if (!known(c))
                stack.push_back({c, children(g.node(c))});
            continue;
        }
        // Every child is settled now; a leaf has none and maps to itself.
        NodeId id = top.id;
        bool leaf = top.kids.empty();
        stack.pop_back();
        NodeId out = leaf ? id : g.intern(map_children(g.node(id), [&](NodeId c) { return *known(c); }));
        memo.emplace(id, out);
    }
    return memo.at(n);
}

// ---- Differentiating mark entries -----------------------------------------------------

Msg grows_past() {
    return "the derivative grows the graph past its limit (" + std::to_string(DERIV_NODE_LIMIT) +
           " nodes for one derivative, " + std::to_string(DERIV_CALL_NODE_LIMIT) +
           " for one outermost call) — differentiate fewer times or a smaller expression; functions that "
           "differentiate each other several times over grow exponentially, so bind a shared result to a "
           "name";
}

Msg walks_past() {
    return "the derivative takes more steps than its limit (" + std::to_string(DERIV_STEP_LIMIT) +
           " for one derivative, " + std::to_string(DOC_DERIV_STEP_LIMIT) +
           " for all the derivatives of a document) — differentiate fewer times or a smaller expression; "
           "every order walks the whole result of the one before";
}

Result<NodeId, Msg> differentiate(Graph& g, NodeId n, const std::vector<MarkEntry>& entries,
                                  std::size_t ceiling, std::size_t* steps_left) {
    ceiling = std::min(ceiling, g.size() + DERIV_NODE_LIMIT);
    for (const MarkEntry& e : entries) {
        for (std::size_t k = 0; k < e.order; ++k) {
            Deriv d;
            d.mark = e.mark;
            d.node_ceiling = ceiling;
            d.steps_left = steps_left;
            auto t = d.tangent(g, n);
            if (!t.ok())
                return t;
            n = *t;
        }
    }
    std::unordered_map<NodeId, NodeId> replacements;
    for (const MarkEntry& e : entries)
        replacements.emplace(e.mark, e.arg);
    std::unordered_map<NodeId, NodeId> memo;
    return substitute(g, n, replacements, memo);
}

} // namespace graph

} // namespace glimmer
