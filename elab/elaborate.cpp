#include "elab/elaborate.h"

// graph::elaborate: its steps in order, and those it takes itself: the root's main,
// symbols, agents and loads. The other steps each lie in a file of their own
// (elab/elaborate_steps.h).

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_set>

#include "base/heap.h"
#include "elab/elaborate_steps.h"
#include "elab/gather.h"
#include "elab/lower.h"
#include "elab/reuse.h"
#include "syntax/bodies.h"

namespace glimmer {
namespace graph {

namespace {

// The early list, then the later one, each (line, message) once.
std::vector<Diag> ordered_diags(std::vector<Diag> early, std::vector<Diag> later) {
    early.insert(early.end(), std::make_move_iterator(later.begin()), std::make_move_iterator(later.end()));
    std::unordered_set<std::string> seen;
    std::vector<Diag> out;
    out.reserve(early.size());
    for (Diag& d : early) {
        std::string key = std::to_string(d.line) + '\n' + d.msg;
        if (seen.insert(std::move(key)).second)
            out.push_back(std::move(d));
    }
    return out;
}

} // namespace

Elaborated elaborate(const Workspace& ws, Graph& g, Reuse* reuse) {
    // 1. SyntaxTree contexts; their refusals form the early list.
    std::vector<Diag> early;
    std::vector<RootItem> root_items;
    // Sized once and filled in place: a context's move may throw (its name table owns a
    // deque), so a vector that grows would copy every context where it could not move it.
    std::vector<DocCtx> contexts(ws.docs.size());
    std::optional<ReuseRun> run;
    if (reuse)
        run.emplace(*reuse, ws.docs.front().doc, g);
    // The root's context may be the last elaboration's, when its items are the same.
    if (!run || !run->take_root_context(ws.docs.front(), contexts[0], early, root_items))
        contexts[0] = make_context(ws.docs.front(), true, early, root_items);
    // The root's refusals come first; they are kept with its context.
    std::vector<Diag> root_early;
    if (run)
        root_early = early;
    const std::size_t root_names = contexts[0].names.size();
    for (std::size_t i = 1; i < ws.docs.size(); ++i)
        contexts[i] = make_context(ws.docs[i], false, early, root_items);

    // 2. One lowerer for the whole workspace: its serials run across every document.
    parser::Bodies bodies(ws.root_text, ws.docs.front().doc);
    Lowerer lw(std::move(contexts));
    lw.bodies = &bodies;
    if (run) {
        lw.reuse = &*run;
        lw.docs[0].names.watch = &*run;
    }

    // 3. Only the root's `main` is read.
    for (std::size_t d = 1; d < lw.docs.size(); ++d)
        if (const Item* m = lw.docs[d].first("main"))
            lw.diag(m->line,
                    lw.docs[d].label + " binds `main` — the host reads the root document's `main` alone");

    // The plainest declarations (`b = a + 1`: the sum, its literal shared) add one node
    // each; half as much again is reserved at once, so that a long plain document is not
    // moved, old and new copy held together, for the few nodes past one a line. Richer
    // documents grow as they go. A graph that already holds about as many nodes has most
    // likely seen this document before: a load adds few.
    std::size_t decls = 0;
    for (const WsDoc& d : ws.docs)
        decls += d.doc.items.size() + d.doc.agents.size();
    std::size_t expected = decls + decls / 2;
    g.reserve_more(expected - std::min(expected, g.size()));

    // 4. Fibers, used documents first, each document's in line order.
    declare_fibers(lw, g);

    // 5. Symbols.
    Elaborated out;
    if (reuse)
        out.symbols = reuse->take_symbols();
    heap::reserve_huge(out.symbols, root_items.size());
    const SyntaxTree& root = ws.docs.front().doc;
    out.doc = root.doc;
    // Each root item's symbol, by the item's place in the document.
    constexpr auto NO_SYMBOL = ~std::size_t(0);
    std::vector<std::size_t> symbol_of(root.items.size(), NO_SYMBOL);
    for (std::size_t k = 0; k < root_items.size(); ++k) {
        // The syntax of the declarations a few places ahead is fetched level by level
        // while this one lowers, so that walking a large document's tree waits on memory
        // less.
        // Not while records are taken: most of those trees are never read.
        if (!run || !run->taking())
            ast::prefetch_ahead(root_items, k, [](const RootItem& r) -> const Expr& { return r.item->expr; });
        const Item* item = root_items[k].item;
        const std::size_t before = out.symbols.size();
        switch (item_tag(*item)) {
        case ItemTag::Port:
        case ItemTag::State: {
            // Recorded before the initial value is lowered, so every later mention of
            // the name, the initial value's own included, reads the port.
            NodeId p = g.intern(Op{Op::Port{item->name}});
            lw.docs[0].names.set_done(root_items[k].entry, p);
            NodeId init = lw.lower(g, item->expr, Scope{}, item->line);
            out.symbols.push_back(
                Symbol{item->name, PortRec{item_tag(*item) == ItemTag::State, init}, p, item->line});
            break;
        }
        case ItemTag::Binding: {
            NodeId b = lw.resolve_entry(g, root_items[k].entry, item->name, item->line);
            out.symbols.push_back(Symbol{item->name, std::nullopt, b, item->line});
            break;
        }
        case ItemTag::Function:
        case ItemTag::Fiber:
            break;
        }
        if (out.symbols.size() > before)
            symbol_of[static_cast<std::size_t>(item - root.items.data())] = before;
    }

    // 6. Agents. A target names the first symbol of its name; a dotted target names none.
    // The first item of a name is its only symbol: only functions declare a name twice.
    auto symbol_named = [&](const std::string& name) -> const Symbol* {
        const Item* item = lw.docs[0].first(name);
        if (!item)
            return nullptr;
        std::size_t s = symbol_of[static_cast<std::size_t>(item - root.items.data())];
        return s < out.symbols.size() ? &out.symbols[s] : nullptr;
    };
    out.agents.reserve(root.agents.size());
    for (std::size_t k = 0; k < root.agents.size(); ++k) {
        ast::prefetch_ahead(root.agents, k, [](const AgentAst& a) -> const AgentAst& { return a; });
        const AgentAst& agent = root.agents[k];
        std::size_t line = agent.line;
        NodeId period = lw.lower(g, agent.period, Scope{}, line);
        std::optional<NodeId> guard;
        if (agent.guard)
            guard = lw.lower(g, *agent.guard, Scope{}, line);
        bool refused = false;
        AgentDef def;
        for (const auto& write : agent.writes) {
            const std::string& target = write.first;
            const Symbol* sym = symbol_named(target);
            if (!sym) {
                lw.diag(line, "agent target `" + target + "` is not declared");
                refused = true;
            } else if (!sym->port) {
                lw.diag(line, "agent target `" + target + "` is derived — only ports can be written (A1)");
                refused = true;
            } else if (std::any_of(def.writes.begin(), def.writes.end(),
                                   [&](const auto& w) { return w.first == target; })) {
                lw.diag(line, "a batch writes a port at most once — `" + target + "` appears twice (A3)");
                refused = true;
            }
            NodeId value = lw.lower(g, write.second, Scope{}, line);
            def.writes.emplace_back(target, value);
        }
        if (refused)
            continue;
        for (const auto& w : def.writes) {
            if (!def.identity.empty())
                def.identity += ",";
            def.identity += w.first;
        }
        def.guard = guard;
        def.period = period;
        def.line = line;
        out.agents.push_back(std::move(def));
    }

    // 7. Load ports, each file once, in the order lowering met them.
    std::unordered_set<std::string> kept;
    for (LoadDecl& decl : lw.loads) {
        if (!kept.insert(decl.path + '\n' + decl.name).second)
            continue;
        NodeId p = g.intern(Op{Op::Port{decl.name}});
        NodeId zero = g.intern(Op{Op::Int{0}});
        out.symbols.push_back(Symbol{decl.name, PortRec{true, zero}, p, 0});
        out.loads.push_back(std::move(decl));
    }

    // 8. The initial system must be acyclic; its order is the seeding order.
    std::vector<Diag> cycles;
    out.names = seeding_order(g, out.symbols, cycles);
    for (Diag& cycle : cycles)
        lw.diag(cycle.line, std::move(cycle.msg));

    // 9. Diagnostics: the early list, then the lowering's, each (line, message) once.
    out.diags = ordered_diags(std::move(early), std::move(lw.diags));
    if (lw.unlisted > 0)
        out.diags.push_back(unlisted_diag(lw.unlisted, lw.unlisted_line));
    if (run) {
        run->keep_root_context(ws.docs.front(), std::move(lw.docs[0]), root_names, std::move(root_early),
                               std::move(root_items));
        run->finish();
    }
    return out;
}

} // namespace graph
} // namespace glimmer
