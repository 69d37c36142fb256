// Lowering derivative calls: the `Lowerer` members lower_deriv, expand_deriv and deriv_walk,
// which lower a call's syntax and hand the body to the rules of derive.cpp.

#include "elab/lower.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "elab/derive.h"
#include "elab/view_registry.h"
#include "syntax/ast.h"

namespace glimmer {

namespace {

std::string prime_colon(const std::string& n) {
    return "`" + n + "'`: the prime is the colon form's sugar — state the derivative one way, `" + n +
           "(:a)` (R:diff-roster)";
}

std::string prime_wide(const std::string& n) {
    return "`" + n +
           "'`: the prime reads a univariate head — a wider head states its slot with the colon form, `" + n +
           "(:a, b)` for ∂₁ (R:diff-roster)";
}

} // namespace

NodeId Lowerer::lower_deriv(Graph& g, const Expr& e, const Scope& scope, std::size_t line) {
    // Marks draw serials, and the derivative's budget follows the graph's size.
    taint();
    const DiffAst& diff = *std::get<Expr::Diff>(e.node).diff;
    const std::string& name = diff.name;
    if (scope.count(name))
        return refuse(g, line,
                      "`" + name + "` is a parameter, not a function — functions are not values (A9)");

    // `f''(x)` is exactly `f(::x)`.
    std::vector<std::size_t> marks;
    marks.reserve(diff.args.size());
    for (const auto& a : diff.args)
        marks.push_back(a.first);
    if (diff.order > 0) {
        for (std::size_t m : marks)
            if (m > 0)
                return refuse(g, line, prime_colon(name));
        if (diff.args.size() != 1)
            return refuse(g, line, prime_wide(name));
        marks[0] = diff.order;
    }

    std::size_t defining = cur;
    std::string local = name;
    const bool qualified = name.find('.') != std::string::npos;
    if (qualified) {
        taint();
        auto found = walk(docs, cur, name);
        if (!found)
            return unbound(g, line, name);
        defining = found->first;
        local = found->second;
    }
    if (auto items = docs[defining].names.items(local); !items.empty()) {
        const Item& first = *items.front();
        if (item_tag(first) != ItemTag::Function)
            return refuse(g, std::min(line, first.line),
                          "`" + name + "` is not a function and cannot be called");
        auto chosen = graph::select_overload(local, items, diff.args.size(), false);
        if (!chosen)
            return refuse(g, line, chosen.error());
        return expand_deriv(g, local, defining, **chosen, diff.order, diff.args, marks, scope, line);
    }
    if (qualified)
        return refuse(g, line, "`" + local + "` is not defined by " + docs[defining].label);

    if (views::view_sig(name))
        return refuse(g, line,
                      "`" + name + "` is a view constructor and carries no derivative — " +
                          std::string(deriv_roster()));
    if (!builtins::is_written(name))
        return refuse(g, line, "unknown function `" + name + "`");
    std::vector<NodeId> nodes;
    nodes.reserve(diff.args.size());
    for (const auto& a : diff.args)
        nodes.push_back(lower(g, a.second, scope, line));
    std::vector<MarkEntry> entries;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (marks[i] > 0) {
            NodeId m = g.intern(Op::Mark{mark_serial++});
            entries.push_back({m, nodes[i], marks[i]});
            nodes[i] = m;
        }
    }
    NodeId body = g.intern(Op::Call{name, std::move(nodes)});
    return deriv_walk(g, name, body, entries, line);
}

NodeId Lowerer::expand_deriv(Graph& g, const std::string& name, std::size_t defining, const Item& fn,
                             std::size_t order, const std::vector<MarkedArg>& args,
                             const std::vector<std::size_t>& marks, const Scope& scope, std::size_t line) {
    taint();
    const auto& params = item_function(fn).params;
    const auto& keys = item_function(fn).config;
    const std::size_t k = params.size();
    if (order > 0 && k != 1)
        return refuse(g, line,
                      "`" + name + "'`: the prime reads a univariate head, and `" + name + "` takes " +
                          std::to_string(k) + " — state the slot with the colon form, `" + name +
                          "(:a, b)` for ∂₁ (R:diff-roster)");
    // A name and its number of parameters pick one item of one document.
    if (std::find(expanding.begin(), expanding.end(), &fn) != expanding.end())
        return refuse(
            g, line,
            "recursion in `" + name +
                "` — expressions cannot recurse (A9): iteration in time is an agent (`every`), iteration "
                "over structure is array arithmetic");
    // A derivative inlines its function like a call, and spends the same budget: functions
    // that differentiate each other several times over grow exponentially with their depth.
    const bool root = inline_active_ == 0;
    if (!root && deriv_spent_)
        return g.intern(Op::Invalid{});
    if (auto spent = spend_inline(g, name, line))
        return *spent;
    InlineGuard active(inline_active_);

    std::vector<NodeId> argn;
    argn.reserve(args.size());
    for (const auto& a : args)
        argn.push_back(lower(g, a.second, scope, line));
    if (args.size() > k)
        return refuse(g, line,
                      "`" + name + "`: expected " + std::to_string(k) + " argument(s), got " +
                          std::to_string(args.size()));

    const std::size_t saved = cur;
    Scope body_scope;
    std::vector<MarkEntry> entries;
    for (std::size_t i = 0; i < k; ++i) {
        NodeId node;
        if (i < argn.size()) {
            node = argn[i];
            if (marks[i] > 0) {
                NodeId m = g.intern(Op::Mark{mark_serial++});
                entries.push_back({m, node, marks[i]});
                node = m;
            }
        } else if (params[i].second) {
            cur = defining;
            node = lower(g, *params[i].second, body_scope, fn.line);
            cur = saved;
        } else {
            return refuse(g, line, "`" + name + "`: `" + params[i].first + "` is required");
        }
        body_scope[params[i].first] = node;
    }
    // A derivative has no configuration zones: every key takes its default, seeing the
    // parameters but no other key.
    std::vector<NodeId> key_nodes;
    key_nodes.reserve(keys.size());
    cur = defining;
    for (const auto& kv : keys)
        key_nodes.push_back(lower(g, kv.second, body_scope, fn.line));
    cur = saved;
    for (std::size_t j = 0; j < keys.size(); ++j)
        body_scope[keys[j].first] = key_nodes[j];

    expanding.push_back(&fn);
    cur = defining;
    NodeId body = lower(g, fn.expr, body_scope, fn.line);
    cur = saved;
    expanding.pop_back();
    // A derivative whose inlining ran out of budget stands refused as a whole.
    if (root && (inline_spent_ || deriv_spent_))
        return g.intern(Op::Invalid{});
    return deriv_walk(g, name, body, entries, line);
}

void Lowerer::reset_deriv_budget(const Graph& g) {
    deriv_base_ = g.size();
    deriv_spent_ = false;
}

NodeId Lowerer::deriv_walk(Graph& g, const std::string& name, NodeId node,
                           const std::vector<MarkEntry>& entries, std::size_t line) {
    taint();
    // A derivative outside every inlining is an outermost call of its own.
    const bool nested = inline_active_ > 0;
    if (!nested)
        reset_deriv_budget(g);
    // Once spent, the rest under the same outermost call is refused once, not again.
    if (deriv_spent_)
        return g.intern(Op::Invalid{});
    const std::size_t ceiling = deriv_base_ + DERIV_CALL_NODE_LIMIT;
    // One derivative's steps, taken from what the document has left.
    std::size_t steps = std::min(DERIV_STEP_LIMIT, deriv_steps_left_);
    const std::size_t granted = steps;
    auto r = g.size() > ceiling ? Result<NodeId, Msg>(graph::grows_past())
                                : graph::differentiate(g, node, entries, ceiling, &steps);
    deriv_steps_left_ -= granted - steps;
    if (r.ok())
        return *r;
    if (nested && g.size() > ceiling) {
        // Named after the outermost call, whose whole lowering stands refused.
        deriv_spent_ = true;
        return refuse(g, inline_line_, "`" + inline_root_ + "`: " + r.error());
    }
    return refuse(g, line, "`" + name + "`: " + r.error());
}

} // namespace glimmer
