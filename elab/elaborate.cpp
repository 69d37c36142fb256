#include "elab/elaborate.h"

// Sections:
//   Document contexts (definitions, use purity, duplicates)
//   graph::elaborate: main, fibers, symbols, agents, loads
//   Initial-value check and seeding order (graph::ConeCache)
//   Diagnostic order

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <limits>
#include <new>
#include <unordered_set>

#include "base/heap.h"
#include "base/utf8.h"
#include "elab/gather.h"
#include "elab/lower.h"

namespace glimmer {

namespace {

std::string label_of(const WsDoc& d, bool root) {
    if (root)
        return "this document";
    std::string name = std::filesystem::path(d.path).filename().string();
    if (name.empty() || !utf8::valid(name))
        return "a used document";
    return name;
}

std::size_t param_count(const Item& item) {
    return item_function(item).params.size();
}

// A declaration of the root document and the entry of its name in the root's name table.
struct RootItem {
    const Item* item;
    std::size_t entry;
};

// Builds one document's context; refusals go to `early` at the line of the item or agent.
DocCtx make_context(const WsDoc& d, bool root, std::vector<Diag>& early, std::vector<RootItem>& root_items) {
    DocCtx ctx;
    ctx.label = label_of(d, root);
    ctx.uses = &d.uses;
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
        const std::size_t entry = ctx.names.enter(item);
        auto prior_items = ctx.names.items_at(entry);
        if (!prior_items.empty()) {
            // Functions overload by their number of parameters; anything else is a
            // second definition of the name.
            bool overload =
                tag == ItemTag::Function &&
                std::all_of(prior_items.begin(), prior_items.end(), [&](const Item* prior) {
                    return item_tag(*prior) == ItemTag::Function && param_count(*prior) != param_count(item);
                });
            if (!overload) {
                early.push_back(Diag{(root ? std::string() : ctx.label + ": ") + "duplicate definition of '" +
                                         item.name + "' (first wins)",
                                     item.line});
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

void declare_fibers(Lowerer& lw, Graph& g) {
    // Which fibers resolve belongs to this load alone.
    g.begin_load();
    for (std::size_t d = lw.docs.size(); d-- > 0;) {
        lw.cur = d;
        std::vector<const Item*> fibers = lw.docs[d].fibers;
        std::stable_sort(fibers.begin(), fibers.end(),
                         [](const Item* a, const Item* b) { return a->line < b->line; });
        for (const Item* item : fibers) {
            const auto& comps = item_fiber(*item).components;
            std::vector<std::pair<std::string, Elem>> fields;
            bool ok = true;
            for (const auto& [cname, cty] : comps) {
                auto r = lw.resolve_type(g, cty);
                if (!r) {
                    lw.diag(item->line, "`" + item->name + "`: component `" + cname + "`: " + r.error());
                    ok = false;
                    break;
                }
                fields.emplace_back(cname, std::move(r).value());
            }
            if (!ok || fields.empty())
                continue;
            // Widths are bounded but nesting is not: a site must still have a countable
            // number of components before any array can be built over the fiber.
            ProductDef def{item->name, item->name, std::move(fields)};
            if (!Elem::product(std::make_shared<const ProductDef>(def)).checked_dim()) {
                lw.diag(item->line, "`" + item->name +
                                        "`: a site of this fiber holds more components than can be counted — "
                                        "state fewer or narrower components");
                continue;
            }
            auto declared = g.declare_fiber(std::move(def));
            if (!declared)
                lw.diag(item->line, declared.error());
        }
    }
    lw.cur = 0;
}

// The ports of the initial system in seeding order, each after the ports its initial
// value reads; every port that closes a cycle is reported once.
std::vector<std::string> seeding_order(const Graph& g, const std::vector<Symbol>& symbols, Lowerer& lw) {
    constexpr auto NONE = ~std::uint32_t(0);
    // Each port symbol by the node that reads it (a port's name is its node's identity),
    // and its place among the port symbols in byte order of their names: a cone's ports
    // are visited in that order.
    std::vector<std::uint32_t> sym_of(g.size(), NONE);
    std::vector<std::uint32_t> by_name;
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        if (!symbols[i].port || sym_of[symbols[i].node] != NONE)
            continue;
        sym_of[symbols[i].node] = static_cast<std::uint32_t>(i);
        by_name.push_back(static_cast<std::uint32_t>(i));
    }
    std::sort(by_name.begin(), by_name.end(),
              [&](std::uint32_t a, std::uint32_t b) { return symbols[a].name < symbols[b].name; });
    std::vector<std::uint32_t> rank(symbols.size(), 0);
    for (std::size_t r = 0; r < by_name.size(); ++r)
        rank[by_name[r]] = static_cast<std::uint32_t>(r);

    graph::ConeCache cache;
    std::vector<std::uint8_t> mark(symbols.size(), 0); // 0 unvisited, 1 in progress, 2 done
    std::vector<std::string> names;
    names.reserve(by_name.size());

    // Depth-first with an explicit stack: a chain of ports may be as long as the document.
    // Each frame's port symbols, in visiting order, lie in `pending` above its parent's.
    struct Frame {
        std::size_t sym;
        std::size_t begin, end;
        std::size_t next;
    };
    std::vector<Frame> stack;
    std::vector<std::uint32_t> pending;
    auto enter = [&](std::size_t s) {
        mark[s] = 1;
        std::size_t begin = pending.size();
        for (NodeId port : cache.ports(g, symbols[s].port->init))
            if (std::uint32_t q = sym_of[port]; q != NONE)
                pending.push_back(q);
        std::sort(pending.begin() + begin, pending.end(),
                  [&](std::uint32_t a, std::uint32_t b) { return rank[a] < rank[b]; });
        stack.push_back(Frame{s, begin, pending.size(), begin});
    };
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        if (!symbols[i].port || mark[i])
            continue;
        enter(i);
        while (!stack.empty()) {
            Frame& top = stack.back();
            if (top.next < top.end) {
                std::size_t qs = pending[top.next++];
                const Symbol& p = symbols[top.sym];
                if (qs == top.sym || mark[qs] == 1) {
                    lw.diag(p.line, "initial-value cycle involving `" + p.name +
                                        "` — the initial system must be acyclic (A2)");
                } else if (mark[qs] == 0) {
                    enter(qs);
                }
                continue;
            }
            mark[top.sym] = 2;
            names.push_back(symbols[top.sym].name);
            pending.resize(top.begin);
            stack.pop_back();
        }
    }
    return names;
}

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

namespace graph {

std::span<const NodeId> ConeCache::ports(const Graph& g, NodeId node) {
    if (set_of_.size() < g.size())
        set_of_.resize(g.size(), 0);
    if (sets_.empty())
        sets_.push_back(Set{0, 0}); // the empty set
    // Post-order over the nodes not yet known, with an explicit stack.
    stack_.clear();
    if (set_of_[node] == 0)
        stack_.emplace_back(node, false);
    while (!stack_.empty()) {
        auto [n, expanded] = stack_.back();
        if (set_of_[n] != 0) {
            stack_.pop_back();
            continue;
        }
        const Op& op = g.node(n);
        if (op.is<Op::Port>()) {
            set_of_[n] = add_set(std::span<const NodeId>(&n, 1));
            stack_.pop_back();
            continue;
        }
        if (!expanded) {
            stack_.back().second = true;
            graph::each_child(op, [&](NodeId k) {
                if (set_of_[k] == 0)
                    stack_.emplace_back(k, false);
            });
            continue;
        }
        // Most nodes read the ports of one child alone, or sets that one of them holds
        // whole: those share the child's set instead of copying it.
        std::uint32_t acc = EMPTY_SET;
        graph::each_child(op, [&](NodeId k) {
            std::uint32_t s = set_of_[k];
            if (s == EMPTY_SET || s == acc)
                return;
            if (acc == EMPTY_SET) {
                acc = s;
                return;
            }
            auto a = set(acc), b = set(s);
            if (std::includes(a.begin(), a.end(), b.begin(), b.end()))
                return;
            if (std::includes(b.begin(), b.end(), a.begin(), a.end())) {
                acc = s;
                return;
            }
            scratch_.clear();
            std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(scratch_));
            acc = add_set(scratch_);
        });
        set_of_[n] = acc;
        stack_.pop_back();
    }
    return set(set_of_[node]);
}

std::uint32_t ConeCache::add_set(std::span<const NodeId> ids) {
    // Set numbers count from 1, so that 0 marks a node not yet known.
    if (sets_.size() >= std::numeric_limits<std::uint32_t>::max())
        throw std::bad_alloc();
    sets_.push_back(Set{pool_.size(), ids.size()});
    pool_.insert(pool_.end(), ids.begin(), ids.end());
    return static_cast<std::uint32_t>(sets_.size());
}

std::span<const NodeId> ConeCache::set(std::uint32_t s) const {
    const Set& at = sets_[s - 1];
    return std::span<const NodeId>(pool_).subspan(at.begin, at.size);
}

Elaborated elaborate(const Workspace& ws, Graph& g) {
    // 1. Document contexts; their refusals form the early list.
    std::vector<Diag> early;
    std::vector<RootItem> root_items;
    // Sized once and filled in place: a context's move may throw (its name table owns a
    // deque), so a vector that grows would compile a copy of every context for its moves.
    std::vector<DocCtx> contexts(ws.docs.size());
    for (std::size_t i = 0; i < ws.docs.size(); ++i)
        contexts[i] = make_context(ws.docs[i], i == 0, early, root_items);

    // 2. One lowerer for the whole workspace: its serials run across every document.
    Lowerer lw(std::move(contexts));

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
    heap::reserve_huge(out.symbols, root_items.size());
    const Document& root = ws.docs.front().doc;
    out.doc = root.doc;
    // Each root item's symbol, by the item's place in the document.
    constexpr auto NO_SYMBOL = ~std::size_t(0);
    std::vector<std::size_t> symbol_of(root.items.size(), NO_SYMBOL);
    for (std::size_t k = 0; k < root_items.size(); ++k) {
        // The syntax of the declarations a few places ahead is fetched level by level
        // while this one lowers, so that walking a large document's tree waits on memory
        // less.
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
    out.names = seeding_order(g, out.symbols, lw);

    // 9. Diagnostics: the early list, then the lowering's, each (line, message) once.
    out.diags = ordered_diags(std::move(early), std::move(lw.diags));
    if (lw.unlisted > 0)
        out.diags.push_back(unlisted_diag(lw.unlisted, lw.unlisted_line));
    return out;
}

} // namespace graph
} // namespace glimmer
