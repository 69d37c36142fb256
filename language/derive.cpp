/*
 * Builds the derivative of a graph expression as new nodes of the same graph: a node's tangent is
 * made from the tangents of its children, starting from 1.0 at the mark. The work is done once for
 * each order of each mark entry, one result feeding the next, and only then are the marks replaced
 * by the entries' arguments. Within one pass, constant parts are settled first, results are
 * remembered per node, and rules are chosen by node kind, operator or call name. A literal 0.0
 * means "does not move", and the folding builders drop it from sums and products as they go.
 */
#include "language/derive.h"

// Sections: the roster text and refusals; folding builders; reading the mark; tangents of
// nodes, binary operators and calls; packing; substitution; differentiating mark entries.

#include <utility>

#include "base/checked.h"

namespace glimmer {

// Refusals end with this text, so a rule added to or taken from bin or call needs the same change
// here, or the message names the wrong set.
const std::string_view DERIV_ROSTER =
    "the roster (§9): + - * / ^, sin cos tan asin acos atan atan2, exp log log10 sqrt, abs clamp if, "
    "sum mean, dot norm, vec complex, product components `p.name`, reshape flatten transpose swapaxes "
    "concat append, lists and slicing; a comparison decides a Bool and carries no tangent, and a loaded "
    "value inside a marked body contributes zero by the mark-free rule";

namespace {

// The operator codes of the syntax tree, as the graph's binary node carries them.
constexpr BinOp ADD = static_cast<BinOp>(0);
constexpr BinOp SUB = static_cast<BinOp>(1);
constexpr BinOp MUL = static_cast<BinOp>(2);
constexpr BinOp DIV = static_cast<BinOp>(3);
constexpr BinOp POW = static_cast<BinOp>(4);
// AT has to stay the highest arithmetic code: bin gives any code above 5 a zero tangent as a
// comparison or truth operator, so an arithmetic operator numbered past it would silently
// differentiate to zero.
constexpr BinOp AT = static_cast<BinOp>(5);

Msg refusal(std::string text) {
    text += " — ";
    text += DERIV_ROSTER;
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

// Looks only at the literal node and works nothing out, so the product 0.0 * x does not count as
// zero here, and the shaped zeros of pack survive later folding. A Real is compared by its bits:
// 0.0 matches, while -0.0 does not and stays an ordinary number.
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

// Zero is tested before one, and the answer is the scalar 0.0 whatever the shape or value of the
// other factor, which then takes no part in evaluation. A caller that needs a zero of an item's
// own shape has to build the product with mk_bin, as pack does.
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
    // The numerator is looked at first: 0 / b folds to 0 without reading b, while a / 0 with any
    // other numerator becomes a division node.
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
    // Both answers are cached, and they hold for this mark alone, so a Deriv whose mark was
    // changed after use would give stale results.
    if (auto it = readers.find(n); it != readers.end())
        return it->second;

    struct Frame {
        NodeId id;
        std::vector<NodeId> kids;
        std::size_t next = 0;
    };
    std::vector<Frame> stack;
    // False is provisional: it stands if the walk runs out of children and is overwritten once a
    // path to the mark is found. A node cannot turn up again below itself, since children have
    // smaller ids, so the provisional answer is not read while its node is still on the stack.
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
                // Pushing may move the frames and leave `top` dangling, so the loop starts over
                // and fetches it again.
                stack.push_back({c, graph::children(g.node(c))});
                continue;
            }
        }
        // Say the mark is 3, node 9 reads 7 and 8, 7 reads 1, and 8 reads 3. Node 7 runs out of
        // children and is popped as false; under 8 the mark is hit while 9 and 8 are on the stack,
        // and both become true.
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

Result<NodeId, Msg> Deriv::tangent(Graph& g, NodeId n) {
    if (n == mark)
        return real(g, 1.0);
    // Whatever cannot reach the mark is constant and settled before any rule is tried. A Map, a
    // fold or a call without a rule is therefore refused only when it reads the mark.
    if (!reads(g, n))
        return zero(g);
    if (auto it = tangents.find(n); it != tangents.end())
        return it->second;
    // The tangent rules call one another on the native stack, unlike reads and substitute, so
    // their depth is bounded here. The count is of tangents in progress, not of all made; constant
    // and remembered nodes return above without meeting the limit.
    if (nesting_ >= DERIV_DEPTH_LIMIT)
        return Msg("the derivative nests deeper than " + std::to_string(DERIV_DEPTH_LIMIT) +
                   " operations, the limit of one differentiation — name parts of the body as functions "
                   "of their own and differentiate those");
    // Tested before a node's rule runs, so the graph can still pass the ceiling by what the rules
    // already under way add.
    if (g.size() > node_ceiling)
        return Msg("the derivative grows past " + std::to_string(DERIV_NODE_LIMIT) +
                   " graph nodes, the limit of one derivative — differentiate fewer times, or a smaller "
                   "expression");
    ++nesting_;
    auto r = tangent_of(g, n);
    --nesting_;
    // Remembering the tangent keeps shared nodes cheap: in a chain of thirty nodes that each
    // multiply the one before by itself, the lowest would otherwise be differentiated 2^30 times.
    // A failure is not stored; it travels up and ends the whole differentiation.
    if (r.ok())
        tangents.emplace(n, *r);
    return r;
}

Result<NodeId, Msg> Deriv::tangent_of(Graph& g, NodeId n) {
    // Copied: interning may move the node list.
    const Op op = g.node(n);
    switch (op.tag()) {
    case Op::Tag::List: {
        auto packed = pack(g, op.as<Op::List>()->items);
        if (!packed.ok())
            return std::move(packed).error();
        // When no item moves, the answer is the scalar 0.0 rather than a list of zeros, so the
        // enclosing rules recognise it and fold it away.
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
        // The condition is reused as it stands and adds nothing of its own, so the derivative is
        // that of the branch taken. If only one branch moves, the If is kept with the other
        // branch's 0.0 in place.
        if (is_zero(g, *t) && is_zero(g, *e))
            return t;
        return g.intern(Op::If{x.cond, *t, *e});
    }
    case Op::Tag::Call:
        return call(g, n);
    case Op::Tag::Subscript: {
        const auto& x = *op.as<Op::Subscript>();
        auto t = tangent(g, x.base);
        // A zero tangent is a bare scalar with nothing to select from, so it is returned before a
        // Subscript is built on it. Otherwise the same selectors are applied to the tangent of the
        // base.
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
    // Copied for the same reason as in tangent_of: the tangents taken below intern nodes. The id n
    // stays valid, and the power rule uses it as the value of the whole expression.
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
        // The first product gets a statement of its own because C++ leaves the order of evaluating
        // arguments open: with both inside the d_add call, the compiler would choose which node is
        // interned first. The quotient and atan2 rules keep to the same pattern.
        NodeId l = d_mul(g, ta, b);
        return d_add(g, l, d_mul(g, a, tb));
    }
    if (x.op == DIV) {
        // A constant divisor needs no quotient rule: x / 4 gives 1.0 / 4, where the form below
        // would build 4 / (4 * 4).
        if (is_zero(g, tb))
            return d_div(g, ta, b);
        NodeId l = d_mul(g, ta, b);
        NodeId num = d_sub(g, l, d_mul(g, a, tb));
        return d_div(g, num, d_mul(g, b, b));
    }
    if (x.op == POW) {
        // With a moving exponent the rule is n * (tb * log(a) + b * ta / a). For x ^ x this builds
        // x ^ x * (log(x) + x / x), which at x = 2 is 4 * (0.693 + 1), about 6.77.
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
        // The exponent is constant but not a literal that can be lowered by one here, so the power
        // itself is reused as n * (b * ta / a). This form divides by the base, which the literal
        // rule below avoids.
        if (!c)
            return d_mul(g, n, d_div(g, d_mul(g, b, ta), a));
        // For x ^ 3, c is 2 and the result is 3 * x ^ 2. For x ^ 2, c is 1 and p is x itself,
        // giving 2 * x; for x ^ 1, c is 0 and p is 1.0, so the result folds to 1.0. An exponent of
        // 0 folds to zero in the product with b.
        NodeId p = graph::is_one(g, *c) ? a : is_zero(g, *c) ? real(g, 1.0) : mk_bin(g, POW, a, *c);
        return d_mul(g, d_mul(g, b, p), ta);
    }
    // `@`: both products keep their written order.
    NodeId e = is_zero(g, ta) ? ta : mk_bin(g, AT, ta, b);
    // A zero tangent is a scalar whatever its operand's shape, so it is kept out of the matrix
    // product and left for d_add to drop.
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
    auto is = [&](std::initializer_list<std::string_view> names) {
        for (std::string_view s : names)
            if (name == s)
                return true;
        return false;
    };
    // Rebuilds the same call over the tangents of all its arguments, which is right only for calls
    // that are linear in their arguments taken together, such as constructors and joins.
    auto packed_call = [&]() -> Result<NodeId, Msg> {
        auto p = pack(g, xs);
        if (!p.ok())
            return std::move(p).error();
        if (!*p)
            return zero(g);
        return mk_call(g, name, std::move(**p));
    };

    if (name == ".") {
        if (xs.size() < 2)
            return too_few(name, xs.size(), 2);
        auto t = first();
        if (!t.ok() || is_zero(g, *t))
            return t;
        return mk_call(g, name, {*t, xs[1]});
    }
    if (is({"sum", "mean", "flatten", "swapaxes", "transpose"})) {
        auto t = first();
        if (!t.ok() || is_zero(g, *t))
            return t;
        return mk_call(g, name, {*t});
    }
    // Tested ahead of the built-in names below, so a fiber that shares a name with one of them is
    // rebuilt from its packed tangents.
    if (g.fiber(name))
        return packed_call();
    if (is({"re", "im", "arg", "conj"}))
        return ticked(name,
                      " is a real projection of ℂ and carries no ℂ-derivative (R:diff-roster; Wirtinger "
                      "calculus waits on a stated want)");
    if (is({"vec", "complex", "concat", "append"}))
        return packed_call();
    // The call is its own tangent, so evaluating the derivative there still meets the refusal.
    if (name == "refuse")
        return n;
    if (name == "load")
        return refusal(
            "a mark on `load`'s own slot: a path is discrete, and a derivative varies a real slot");
    if (name == "min" || name == "max")
        return ticked(name,
                      "'s derivative follows the winning sample, and a tie at the seam names no winner");

    if (name == "clamp") {
        if (xs.size() < 2)
            return too_few(name, xs.size(), 2);
        const NodeId band = xs[1];
        if (reads(g, band))
            return refusal("`clamp` differentiates through its sample with the band held constant, and this "
                           "band moves with the differentiation variable");
        auto t = first();
        if (!t.ok())
            return t;
        // Gives the sign of x0 minus one band edge, as diff / abs(diff). With the band 0 to 1, a
        // sample of 0.5 has signs 1 and -1, and (1 - -1) / 2 lets the tangent through whole; a
        // sample of 3 has 1 and 1, which gives 0. Exactly on an edge the quotient is 0 / 0, left
        // to the evaluator.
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
    if (name == "reshape") {
        if (xs.size() < 2)
            return too_few(name, xs.size(), 2);
        auto t = first();
        if (!t.ok() || is_zero(g, *t))
            return t;
        return mk_call(g, name, {*t, xs[1]});
    }
    if (name == "atan2" || name == "dot") {
        if (xs.size() < 2)
            return too_few(name, xs.size(), 2);
        auto t0 = first();
        if (!t0.ok())
            return t0;
        auto t1 = tangent(g, xs[1]);
        if (!t1.ok())
            return t1;
        if (name == "dot") {
            // As with `@`, a zero tangent is a scalar and must not become an operand of dot, so
            // each half of the product rule is built only when its side moves.
            NodeId l = is_zero(g, *t0) ? *t0 : mk_call(g, "dot", {*t0, xs[1]});
            NodeId r = is_zero(g, *t1) ? *t1 : mk_call(g, "dot", {x0, *t1});
            return d_add(g, l, r);
        }
        // The rule is (x * ty - y * tx) / (x * x + y * y). With y = 1, x = 2 and only y moving,
        // that is 2 / 5 = 0.4.
        const NodeId y = x0, x = xs[1], ty = *t0, tx = *t1;
        NodeId l = d_mul(g, x, ty);
        NodeId num = d_sub(g, l, d_mul(g, y, tx));
        NodeId xx = d_mul(g, x, x);
        return d_div(g, num, d_add(g, xx, d_mul(g, y, y)));
    }

    // The one-argument rules; a further argument carries no tangent.
    if (!is({"sin", "cos", "tan", "exp", "log", "log10", "sqrt", "abs", "asin", "acos", "atan", "norm"}))
        return ticked(name, " carries no derivative rule");
    auto t_r = first();
    if (!t_r.ok())
        return t_r;
    const NodeId t = *t_r;
    auto sq = [&]() { return d_mul(g, x0, x0); };
    if (name == "sin")
        return d_mul(g, mk_call(g, "cos", {x0}), t);
    if (name == "cos")
        return d_mul(g, g.intern(Op::Neg{mk_call(g, "sin", {x0})}), t);
    if (name == "tan") {
        NodeId cs = mk_call(g, "cos", {x0});
        return d_div(g, t, d_mul(g, cs, cs));
    }
    // The call's own node is the value of exp(x0), so it is reused instead of built again; sqrt
    // and abs use n the same way.
    if (name == "exp")
        return d_mul(g, n, t);
    if (name == "log")
        return d_div(g, t, x0);
    // Here log is the natural logarithm, as its own rule t / x0 shows, so the factor for base 10
    // is log(10.0), left as a call for the evaluator.
    if (name == "log10")
        return d_div(g, t, d_mul(g, x0, mk_call(g, "log", {real(g, 10.0)})));
    if (name == "sqrt")
        return d_div(g, t, d_mul(g, real(g, 2.0), n));
    // The quotient x0 / abs(x0) is the sign: -3 / 3 gives -1. At zero it is 0 / 0, which is not
    // folded away here.
    if (name == "abs")
        return d_mul(g, d_div(g, x0, n), t);
    // The two differ only in sign. For asin at 0.6 with tangent 1 the result is 1 / sqrt(1 - 0.36)
    // = 1.25, and acos gives -1.25.
    if (name == "asin" || name == "acos") {
        NodeId num = name == "asin" ? t : d_neg(g, t);
        NodeId one = real(g, 1.0);
        return d_div(g, num, mk_call(g, "sqrt", {d_sub(g, one, sq())}));
    }
    if (name == "atan") {
        NodeId one = real(g, 1.0);
        return d_div(g, t, d_add(g, one, sq()));
    }
    // norm
    return d_div(g, mk_call(g, "dot", {x0, t}), n);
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
    // An empty optional tells the caller that nothing moves, which lets it answer with a scalar
    // zero. Otherwise each item needs an entry: vec(x, y) differentiated by x becomes vec(1.0, 0.0
    // * y). The padding below uses mk_bin because d_mul would fold it straight back to a scalar.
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
    // The ids visited here must be among those graph::children lists: substitute settles only the
    // latter and then dereferences known(c) for each id met here, so an extra one would read an
    // empty optional. Kinds not named below are returned unchanged.
    std::visit(
        [&](auto& x) {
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
        },
        op.v);
    return op;
}

} // namespace

// Walked with an explicit stack, children before parents, so a deep cone cannot exhaust
// the native stack.
NodeId substitute(Graph& g, NodeId n, const std::unordered_map<NodeId, NodeId>& replacements,
                  std::unordered_map<NodeId, NodeId>& memo) {
    // Replacements come before the memo, and a replacement is neither walked nor substituted
    // again. All marks are thus replaced at once: mapping a to b and b to a swaps them. The memo
    // fits one set of replacements and must not be reused with another.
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
        // A node without children, an empty list included, keeps its id and is not interned again.
        // The flag and the id are read before the pop, which destroys the frame.
        bool leaf = top.kids.empty();
        stack.pop_back();
        NodeId out = leaf ? id : g.intern(map_children(g.node(id), [&](NodeId c) { return *known(c); }));
        memo.emplace(id, out);
    }
    // n is in the memo by now: it was not among the replacements, or the first test would have
    // returned, and its frame is the last to be popped.
    return memo.at(n);
}

// ---- Differentiating mark entries -----------------------------------------------------

Result<NodeId, Msg> differentiate(Graph& g, NodeId n, const std::vector<MarkEntry>& entries) {
    // The ceiling is fixed once from the starting size, so all entries and orders share a single
    // budget of new nodes.
    std::size_t ceiling = g.size() + DERIV_NODE_LIMIT;
    for (const MarkEntry& e : entries) {
        for (std::size_t k = 0; k < e.order; ++k) {
            // A new Deriv for each pass gives each mark caches of its own. For x ^ 3 with order 2,
            // the first pass yields 3 * x ^ 2 and the second 3 * (2 * x).
            Deriv d;
            d.mark = e.mark;
            d.node_ceiling = ceiling;
            auto t = d.tangent(g, n);
            if (!t.ok())
                return t;
            n = *t;
        }
    }
    // Arguments go in only after the last pass, since the marks have to stay in the expression to
    // be differentiated: 3 * (2 * x) with argument 2 then becomes 3 * (2 * 2) = 12. An entry of
    // order 0 is still substituted, and if a mark is listed twice, emplace keeps its first
    // argument.
    std::unordered_map<NodeId, NodeId> replacements;
    for (const MarkEntry& e : entries)
        replacements.emplace(e.mark, e.arg);
    std::unordered_map<NodeId, NodeId> memo;
    return substitute(g, n, replacements, memo);
}

} // namespace graph
} // namespace glimmer
