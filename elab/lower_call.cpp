// Calls: the order in which a call's name is resolved, the choice among the overloads of a
// user function, and the inlining of a user function at its call site.
//
// Sections:
//   Lowerer::lower_call and `load`
//   graph::select_overload
//   Lowerer::expand, with the bound on inlining work

#include "elab/lower.h"

#include <algorithm>
#include <filesystem>
#include <string_view>

#include "base/utf8.h"
#include "elab/builtins.h"

namespace glimmer {

namespace {

bool is_port_or_state(const Item& item) {
    return item_tag(item) == ItemTag::Port || item_tag(item) == ItemTag::State;
}

bool has_list_default(const std::pair<std::string, std::optional<Expr>>& param) {
    return param.second && param.second->is<Expr::List>();
}

} // namespace

// --- Lowerer::lower_call ---------------------------------------------------------------

NodeId Lowerer::lower_call(Graph& g, const std::string& name, const std::vector<Expr>& args,
                           const std::vector<const Expr*>& zones, const Body* payload, const Scope* shared,
                           const Scope& scope, std::size_t line) {
    // Functions are not values, so a local can never be called, whatever it shadows.
    if (scope.find(name) != scope.end())
        return refuse(g, line,
                      "`" + name + "` is a parameter, not a function — functions are not values (A9)");

    std::size_t defining = cur;
    std::string local = name;
    if (name.find('.') != std::string::npos) {
        // Used documents are gathered afresh at each load.
        taint();
        auto found = walk(docs, cur, name);
        if (!found)
            return unbound(g, line, name);
        if (!docs[found->first].defines(found->second))
            return refuse(g, line, "`" + found->second + "` is not defined by " + docs[found->first].label);
        defining = found->first;
        local = found->second;
    }

    // A document's own definitions shadow `load`, the registry and the builtins.
    if (auto items = docs[defining].names.items(local); !items.empty()) {
        const Item& first = *items.front();
        switch (item_tag(first)) {
        case ItemTag::Function: {
            auto chosen = graph::select_overload(local, items, args.size(), payload != nullptr);
            if (!chosen)
                return refuse(g, line, chosen.error());
            return expand(g, local, defining, **chosen, args, zones, payload, scope, line);
        }
        case ItemTag::Fiber:
            return construct(g, local, first, args, zones.size(), payload, scope, line);
        default:
            return refuse(g, std::min(line, first.line),
                          "`" + name + "` is not a function and cannot be called");
        }
    }

    if (name == "load" && zones.empty() && !payload) {
        if (args.size() != 1)
            return refuse(g, line, "`load`: expected 1 argument(s) — write `load(path)`");
        const auto* lit = args.front().get<Expr::Str>();
        if (!lit)
            return refuse(
                g, line,
                "`load`: the path is a string literal — the file a document reads is a property of the "
                "document, and the watcher is set up from the text");
        std::filesystem::path p(lit->text);
        if (!p.is_absolute())
            p = std::filesystem::path(doc().dir) / p;
        std::string path = utf8::lossy(p.native());
        std::string port = "#load:" + path;
        taint();
        loads.push_back(LoadDecl{path, port});
        NodeId str = g.intern(Op{Op::Str{path}});
        NodeId read = g.intern(Op{Op::Port{port}});
        return g.intern(Op{Op::Call{"load", {str, read}}});
    }

    // `pull` over a port or state of the document is the control; otherwise the builtin.
    bool registry = true;
    if (name == "pull") {
        registry = false;
        if (!args.empty())
            if (const auto* n = args.front().get<Expr::Name>())
                if (const Item* item = doc().first(n->path))
                    registry = is_port_or_state(*item);
    }
    if (registry)
        if (const ViewSig* sig = views::view_sig_at(name, args.size(), payload != nullptr))
            return lower_sig(g, *sig, args, zones, payload, shared, scope, line);

    if (!zones.empty() || payload)
        return refuse(
            g, line,
            "`" + name +
                "`: a builtin's arguments are positional — it has no keyword parameters and takes no "
                "payload");
    // Builtins take positional arguments only, in any number: what each computes, and how
    // many arguments it reads, is the evaluator's business.
    if (!builtins::is_written(name))
        return refuse(g, line, "unknown function `" + name + "`");
    std::vector<NodeId> nodes;
    nodes.reserve(args.size());
    for (const Expr& a : args)
        nodes.push_back(lower(g, a, scope, line));
    return g.intern(Op{Op::Call{name, std::move(nodes)}});
}

// --- graph::select_overload --------------------------------------------------------------

namespace graph {

Result<const Item*, Msg> select_overload(const std::string& name, std::span<const Item* const> items,
                                         std::size_t n, bool payload) {
    // A lone item is taken untested: the inlining words a wrong count against it.
    if (items.size() == 1)
        return items.front();
    const Item* best = nullptr;
    std::size_t best_k = 0;
    for (const Item* item : items) {
        if (item_tag(*item) != ItemTag::Function)
            continue;
        const auto& params = item_function(*item).params;
        std::size_t k = params.size();
        bool fits;
        if (!payload) {
            fits = n <= k;
            for (std::size_t i = n; fits && i < k; ++i)
                fits = params[i].second.has_value();
        } else {
            fits = n < k;
            for (std::size_t i = n; fits && i + 1 < k; ++i)
                fits = params[i].second.has_value();
            fits = fits && has_list_default(params.back());
        }
        if (fits && (!best || k < best_k)) {
            best = item;
            best_k = k;
        }
    }
    if (best)
        return best;
    std::vector<std::size_t> counts;
    counts.reserve(items.size());
    for (const Item* item : items)
        counts.push_back(item_tag(*item) == ItemTag::Function ? item_function(*item).params.size() : 0);
    std::sort(counts.begin(), counts.end());
    std::string joined;
    for (std::size_t i = 0; i < counts.size(); ++i)
        joined += (i ? " or " : "") + std::to_string(counts[i]);
    return Msg("`" + name + "` takes " + joined + " argument(s) — this call fills " +
               std::to_string(n + (payload ? 1 : 0)));
}

} // namespace graph

// --- Lowerer::expand -------------------------------------------------------------------

NodeId Lowerer::expand(Graph& g, const std::string& name, std::size_t defining, const Item& fn,
                       const std::vector<Expr>& args, const std::vector<const Expr*>& zones,
                       const Body* payload, const Scope& scope, std::size_t line) {
    // Inlining spends the elaboration's budgets, and the body may lie in a used document.
    taint();
    const auto& params = item_function(fn).params;
    const auto& keys = item_function(fn).config;
    std::size_t k = params.size();
    // A name and its number of parameters pick one item of one document.
    if (std::find(expanding.begin(), expanding.end(), &fn) != expanding.end())
        return refuse(g, line,
                      "recursion in `" + name +
                          "` — expressions cannot recurse (A9): iteration in time is an agent (`every`), "
                          "iteration over structure is array arithmetic");

    // Every chain of inlinings is finite, but functions that call each other several times
    // over make a tree whose size grows exponentially with its depth; hash-consing saves
    // the nodes, not the work. The budget covers one outermost call and all it inlines.
    const bool root = inline_active_ == 0;
    if (auto spent = spend_inline(g, name, line))
        return *spent;
    InlineGuard active(inline_active_);

    std::vector<NodeId> argn;
    argn.reserve(args.size());
    for (const Expr& a : args)
        argn.push_back(lower(g, a, scope, line));
    if (args.size() > k)
        return refuse(g, line,
                      "`" + name + "`: expected " + std::to_string(k) + " argument(s), got " +
                          std::to_string(args.size()));

    std::optional<NodeId> payload_list;
    if (payload) {
        if (k == 0 || !has_list_default(params.back()))
            return refuse(
                g, line,
                "`" + name +
                    "`: a payload fills a trailing List parameter, and this function declares none — "
                    "give its last parameter a List default");
        if (args.size() > k - 1)
            return refuse(g, line,
                          "`" + name + "`: `" + params.back().first +
                              "` is given twice — the payload fills it");
        Scope inner = locals(g, *payload, scope, line);
        std::vector<NodeId> values;
        values.reserve(payload->values.size());
        for (const Expr& v : payload->values)
            values.push_back(lower(g, v, inner, line));
        payload_list = g.intern(Op{Op::List{std::move(values)}});
    }

    // The body sees its parameters and keys only: the caller's locals stay outside.
    const std::size_t saved = cur;
    auto in_defining = [&](const Expr& e, const Scope& s) {
        cur = defining;
        NodeId n = lower(g, e, s, fn.line);
        cur = saved;
        return n;
    };
    Scope body_scope;
    for (std::size_t i = 0; i < k; ++i) {
        NodeId node;
        if (i < argn.size())
            node = argn[i];
        else if (payload_list && i + 1 == k)
            node = *payload_list;
        else if (params[i].second)
            node = in_defining(*params[i].second, body_scope);
        else
            return refuse(g, line, "`" + name + "`: `" + params[i].first + "` is required");
        body_scope[params[i].first] = node;
    }

    std::vector<std::optional<NodeId>> slots(keys.size());
    for (const Expr* z : zones) {
        NodeId zone = lower(g, *z, scope, line);
        auto filled = decl_slots(g, name, keys, body_scope, defining, fn.line, zone, line);
        for (std::size_t j = 0; j < slots.size(); ++j)
            if (filled[j])
                slots[j] = filled[j];
    }
    std::vector<NodeId> key_nodes;
    key_nodes.reserve(keys.size());
    for (std::size_t j = 0; j < keys.size(); ++j)
        key_nodes.push_back(slots[j] ? *slots[j] : in_defining(keys[j].second, body_scope));
    for (std::size_t j = 0; j < keys.size(); ++j)
        body_scope[keys[j].first] = key_nodes[j];

    expanding.push_back(&fn);
    NodeId out = in_defining(fn.expr, body_scope);
    expanding.pop_back();
    // A call whose inlining ran out of budget stands refused as a whole.
    if (root && inline_spent_)
        return g.intern(Op{Op::Invalid{}});
    return out;
}

std::optional<NodeId> Lowerer::spend_inline(Graph& g, const std::string& name, std::size_t line) {
    if (inline_active_ == 0) {
        inline_count_ = 0;
        inline_spent_ = false;
        inline_root_ = name;
        inline_line_ = line;
        reset_deriv_budget(g);
    }
    if (inline_spent_ || inline_doc_spent_)
        return g.intern(Op{Op::Invalid{}});
    if (++inline_total_ > doc_inline_limit) {
        inline_spent_ = true;
        inline_doc_spent_ = true;
        return refuse(g, inline_line_,
                      "`" + inline_root_ + "`: the calls of this document inline more than " +
                          std::to_string(doc_inline_limit) +
                          " function bodies in all, so this call and every later one are refused — functions "
                          "that call each other several times over grow exponentially; bind a shared result "
                          "to a name, or compute over arrays");
    }
    if (++inline_count_ > inline_limit) {
        inline_spent_ = true;
        return refuse(g, inline_line_,
                      "`" + inline_root_ + "`: this call inlines more than " + std::to_string(inline_limit) +
                          " function bodies — functions that call each other several times over grow "
                          "exponentially; bind a shared result to a name, or compute over arrays");
    }
    return std::nullopt;
}

} // namespace glimmer
