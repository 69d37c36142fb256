// SyntaxTree contexts: definitions, use purity, duplicates.

#include "elab/elaborate_steps.h"

#include <algorithm>
#include <filesystem>
#include <string>

#include "base/heap.h"
#include "base/utf8.h"
#include "elab/gather.h"
#include "elab/lower.h"

namespace glimmer {

namespace {

// Turns one parsed document into the context that lowering works from. The items are walked once
// in document order: a used document's ports are refused first, then duplicates, and only what
// passes both checks is declared. A refusal is appended to `early` and the walk goes on, so one
// bad item does not hide later ones. The context keeps pointers into the `WsDoc`, which must
// outlive it and stay in place.
std::string label_of(const WsDoc& d, bool root) {
    if (root)
        return "this document";
    std::string name = std::filesystem::path(d.path).filename().string();
    if (name.empty() || !utf8::valid(name))
        return "a used document";
    return name;
}

// Requires a function item; the overload check tests the tag first and relies on `&&` to stop
// there.
std::size_t param_count(const Item& item) {
    return item_function(item).params.size();
}

} // namespace

namespace graph {

DocCtx make_context(const WsDoc& d, bool root, std::vector<Diag>& early, std::vector<RootItem>& root_items) {
    DocCtx ctx;
    ctx.label = label_of(d, root);
    ctx.uses = &d.uses;
    ctx.refused = &d.refused;
    ctx.dir = d.dir.native();
    // Sized up front, so the table is built once rather than rebuilt as it grows.
    ctx.names.reserve(d.doc.items.size());
    if (root)
        heap::reserve_huge(root_items, d.doc.items.size());
    for (const Item& item : d.doc.items) {
        ItemTag tag = item_tag(item);
        if (!root && (tag == ItemTag::Port || tag == ItemTag::State)) {
            early.push_back(
                Diag{ctx.label + ": '" + item.name +
                         "' declares a port — a used document declares no ports and no agents "
                         "(R:use-purity); a figure function takes the ports it writes as parameters",
                     item.line});
            continue;
        }
        // One entry serves the duplicate check, the declaration and the root's `RootItem`.
        const std::size_t entry = ctx.names.enter(item);
        auto prior_items = ctx.names.items_at(entry);
        if (!prior_items.empty()) {
            // Functions overload by their number of parameters; anything else is a
            // second definition of the name.
            bool overload =
                tag == ItemTag::Function &&
                std::all_of(prior_items.begin(), prior_items.end(), [&](const Item* prior) {
                    // With f(x) and f(x, y) declared, f(a, b, c) joins them, while f(a) matches
                    // the one-parameter form and is refused.
                    return item_tag(*prior) == ItemTag::Function && param_count(*prior) != param_count(item);
                });
            if (!overload) {
                early.push_back(Diag{(root ? std::string() : ctx.label + ": ") + "duplicate definition of '" +
                                         item.name + "' (first wins)",
                                     item.line});
                // Leaving before `declare_at` keeps the first definition in force; a refused fiber
                // also stays out of `ctx.fibers`.
                continue;
            }
        }
        ctx.names.declare_at(entry, item);
        if (tag == ItemTag::Fiber)
            ctx.fibers.push_back(&item);
        if (root)
            root_items.push_back(RootItem{&item, entry});
    }
    if (!root) {
        for (const AgentAst& agent : d.doc.agents)
            early.push_back(Diag{ctx.label + ": a used document declares no agents (R:use-purity) — the root "
                                             "document holds the drivers",
                                 agent.line});
    }
    return ctx;
}

} // namespace graph
} // namespace glimmer
