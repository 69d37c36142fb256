// Forms lowered against the registry (views, elements, controls and value constructors),
// product constructors, and the configuration slots of user functions.
//
// Registry forms and product constructors are refused with a worded diagnostic and the
// `Invalid` node until their lowering is built out, so a document that uses them still
// elaborates and says plainly what is missing. The configuration slots of user functions
// are complete: user-function inlining needs them.

#include "language/lower.h"

#include <algorithm>

namespace glimmer {

namespace {

std::string not_yet(const std::string& what) {
    return what + " are not supported yet";
}

std::string backticked_names(const std::vector<std::pair<std::string, Expr>>& keys) {
    std::vector<std::string> names;
    for (const auto& k : keys)
        names.push_back(k.first);
    // A function without keyword parameters has no names to list, so the diagnostic ends in "it
    // declares none".
    if (names.empty())
        return "none";
    return views::backticked(names);
}

} // namespace

NodeId Lowerer::lower_sig(Graph& g, const ViewSig& sig, const std::vector<Expr>&,
                          const std::vector<const Expr*>&, const Body*, const Scope*, const Scope&,
                          std::size_t line) {
    return refuse(g, line,
                  "`" + sig.name + "`: " + not_yet("views, elements, controls and value constructors"));
}

NodeId Lowerer::construct(Graph& g, const std::string& name, const Item&, const std::vector<Expr>&,
                          std::size_t, const Body*, const Scope&, std::size_t line) {
    return refuse(g, line, "`" + name + "`: " + not_yet("product constructors"));
}

// Turns the configuration node `zone` into one slot per entry of `keys`, in the same order. An
// empty slot means the zone does not set that key. A Map fills slots directly; an `if` or an index
// into a List is resolved by recursing into each alternative and rebuilding the choice key by key,
// so the choice moves from the whole Map down to the single value. Any other node is diagnosed and
// leaves each slot empty.
std::vector<std::optional<NodeId>> Lowerer::decl_slots(Graph& g, const std::string& callee,
                                                       const std::vector<std::pair<std::string, Expr>>& keys,
                                                       const Scope& defaults, std::size_t defaults_doc,
                                                       std::size_t defaults_line, NodeId zone,
                                                       std::size_t line) {
    std::vector<std::optional<NodeId>> slots(keys.size());
    // Lowers the default of key j in the scope and at the line of its declaration. `cur` is
    // switched to `defaults_doc` for that one call and then put back, so that the rest of the
    // lowering goes on in the caller's document.
    auto fill_default = [&](std::size_t j) {
        std::size_t saved = cur;
        cur = defaults_doc;
        NodeId n = lower(g, keys[j].second, defaults, defaults_line);
        cur = saved;
        return n;
    };
    const Op& op = g.node(zone);
    if (const auto* map = std::get_if<Op::Map>(&op.v)) {
        // Unknown names are checked before any slot is filled. The first one found is reported and
        // the result is all empty, as if the Map had set nothing.
        for (const std::string& k : map->keys) {
            bool declared =
                std::any_of(keys.begin(), keys.end(), [&](const auto& d) { return d.first == k; });
            if (!declared) {
                diag(line, "`" + callee + "` has no keyword parameter `" + k + "` — it declares " +
                               backticked_names(keys));
                return std::vector<std::optional<NodeId>>(keys.size());
            }
        }
        for (std::size_t j = 0; j < keys.size(); ++j) {
            // `keys` and `values` of a Map node run parallel, so the position of the name gives
            // its value. If a name occurred twice, the first occurrence would count.
            auto at = std::find(map->keys.begin(), map->keys.end(), keys[j].first);
            if (at != map->keys.end())
                slots[j] = map->values[static_cast<std::size_t>(at - map->keys.begin())];
        }
        return slots;
    }
    if (const auto* cond = std::get_if<Op::If>(&op.v)) {
        // Copied before the recursion, because the nested calls and `fill_default` can intern new
        // nodes into `g`; nothing after this reads through `op`.
        Op::If c = *cond;
        auto then_slots = decl_slots(g, callee, keys, defaults, defaults_doc, defaults_line, c.then, line);
        auto else_slots = decl_slots(g, callee, keys, defaults, defaults_doc, defaults_line, c.else_, line);
        // A key set in only one branch takes its default in the other. With keys a and b, `if c`
        // choosing between {a: 1} and {b: 2} gives a = if(c, 1, default a) and b = if(c, default
        // b, 2). A key set in neither branch keeps an empty slot.
        for (std::size_t j = 0; j < keys.size(); ++j) {
            if (!then_slots[j] && !else_slots[j])
                continue;
            NodeId t = then_slots[j] ? *then_slots[j] : fill_default(j);
            NodeId f = else_slots[j] ? *else_slots[j] : fill_default(j);
            slots[j] = g.intern(Op{Op::If{c.cond, t, f}});
        }
        return slots;
    }
    if (const auto* sub = std::get_if<Op::Subscript>(&op.v)) {
        Op::Subscript s = *sub;
        if (const auto* list = std::get_if<Op::List>(&g.node(s.base).v)) {
            // The items are copied for the same reason as the selectors in `s`: lowering each item
            // may add nodes to the graph while the loop runs.
            std::vector<NodeId> items = list->items;
            std::vector<std::vector<std::optional<NodeId>>> per;
            for (NodeId item : items)
                per.push_back(decl_slots(g, callee, keys, defaults, defaults_doc, defaults_line, item, line));
            // Each key gets its own list with one value per item, indexed by the original
            // selectors. For [{a: 1}, {b: 2}][i], a becomes [1, default a][i] and b becomes
            // [default b, 2][i]. The lists keep the length and order of the original, so an index
            // picks the same item as before. An empty list sets no key.
            for (std::size_t j = 0; j < keys.size(); ++j) {
                bool any =
                    std::any_of(per.begin(), per.end(), [&](const auto& p) { return p[j].has_value(); });
                if (!any)
                    continue;
                std::vector<NodeId> nodes;
                for (const auto& p : per)
                    nodes.push_back(p[j] ? *p[j] : fill_default(j));
                NodeId base = g.intern(Op{Op::List{std::move(nodes)}});
                slots[j] = g.intern(Op{Op::Subscript{base, s.sels}});
            }
            return slots;
        }
    }
    // Also reached by a subscript whose base is not a List node. Inside a recursion only that
    // alternative comes back empty, and its siblings still contribute their keys.
    diag(
        line,
        "`" + callee +
            "`: configuration is a Map whose keys elaboration can enumerate — a Map literal, a name bound to "
            "one, a selection among them with `if`, or an index into a list of them. A Map read from a port "
            "or a file states its keys too late to be checked against a signature");
    return slots;
}

} // namespace glimmer
