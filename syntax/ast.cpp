#include "syntax/ast.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace glimmer {

Diag unlisted_diag(std::size_t count, std::size_t line) {
    return Diag{"…and " + std::to_string(count) + " more problem" + (count == 1 ? "" : "s") +
                    " in this document, not listed — mend the ones above first",
                line};
}

namespace {

bool is_leaf(const Expr& e) {
    return e.kind() <= ExprKind::Name;
}

// How many `Expr` destructors are running on this thread, one inside the other.
thread_local unsigned destroying = 0;

// Releases a tree of any depth with a work list instead of recursion.
[[gnu::noinline]] void release_deep(Expr& root) {
    std::vector<Expr> work;
    auto take = [&work](Expr& child) {
        if (is_leaf(child))
            return;
        work.push_back(std::move(child));
        child.node.emplace<Expr::None>();
    };
    ast::each_child(root, take);
    while (!work.empty()) {
        Expr e = std::move(work.back());
        work.pop_back();
        ast::each_child(e, take);
    }
}

} // namespace

// A node is one cache line: the rare large alternatives are boxed to keep it so.
static_assert(sizeof(Expr) <= 64, "a node outgrew its cache line: box the large alternative");

std::optional<std::size_t> next_declaration_line(const SyntaxTree& doc, std::size_t k) {
    const std::size_t line = doc.items[k].line;
    std::optional<std::size_t> next;
    auto consider = [&](std::size_t l) {
        if (l > line && (!next || l < *next))
            next = l;
    };
    if (k + 1 < doc.items.size())
        consider(doc.items[k + 1].line);
    auto first_after = [&](const auto& decls) {
        auto it = std::upper_bound(decls.begin(), decls.end(), line,
                                   [](std::size_t l, const auto& d) { return l < d.line; });
        if (it != decls.end())
            consider(it->line);
    };
    first_after(doc.uses);
    first_after(doc.agents);
    return next;
}

bool body_let_go(const Item& item) {
    const auto* name = item.expr.get<Expr::Name>();
    return name && name->path.empty();
}

void let_go_of_body(Item& item) {
    item.expr = Expr::Name{};
}

// Trees are dropped in order, each fetched a few items ahead: a document's tree is larger
// than the cache by the time it is dropped, and otherwise each node would be a miss met only
// when its parent is destroyed.
SyntaxTree::~SyntaxTree() {
    for (std::size_t k = 0; k < items.size(); ++k) {
        ast::prefetch_ahead(items, k, [](const Item& i) -> const Expr& { return i.expr; });
        items[k].expr = Expr();
    }
    for (std::size_t k = 0; k < agents.size(); ++k) {
        ast::prefetch_ahead(agents, k, [](const AgentAst& a) -> const AgentAst& { return a; });
        AgentAst& a = agents[k];
        a.period = Expr();
        a.guard.reset();
        a.writes.clear();
    }
}

// Copying a tree is in expr_copy.cpp.
Expr::Expr(Expr&&) noexcept = default;
Expr& Expr::operator=(Expr&&) noexcept = default;
Expr::Expr() : node(None{}) {}

TypeAst::TypeAst() = default;
TypeAst::TypeAst(Named named) : v(std::move(named)) {}
TypeAst::TypeAst(Record record) : v(std::move(record)) {}
TypeAst::TypeAst(TypeAst&&) noexcept = default;
TypeAst& TypeAst::operator=(TypeAst&&) noexcept = default;
TypeAst::~TypeAst() = default;

// A tree can be deeper than the stack (a long `a + b + …` chain is built by a loop). Shallow
// trees are released by ordinary recursion, which is fastest; past a fixed depth the rest
// goes to a work list.
Expr::~Expr() {
    if (is_leaf(*this))
        return;
    if (destroying >= 64) {
        release_deep(*this);
        return;
    }
    ++destroying;
    node.emplace<None>();
    --destroying;
}

namespace ast {

void prefetch_level(const Expr& e, std::size_t level) {
    if (level == 0) {
        // A node held in a vector (list items, call arguments) may straddle two cache
        // lines, and its kind is read from its last bytes.
        __builtin_prefetch(&e);
        __builtin_prefetch(reinterpret_cast<const char*>(&e) + sizeof(Expr) - 1);
        return;
    }
    ast::each_child(const_cast<Expr&>(e), [&](Expr& c) { prefetch_level(c, level - 1); });
}

void prefetch_level(const AgentAst& a, std::size_t level) {
    prefetch_level(a.period, level);
    if (a.guard)
        prefetch_level(*a.guard, level);
    for (const auto& w : a.writes)
        prefetch_level(w.second, level);
}

namespace {

// The height of `e` if it is at most `limit`, else something above `limit`; the recursion
// goes no deeper than `limit`.
// The height of the items of a list held as numbers, which are not nodes of their own: 1
// for literals, 2 once one is negated; 0 for any other node.
std::size_t number_leaves(const Expr& e) {
    const auto* list = e.get<Expr::List>();
    if (!list || !list->numbers || list->numbers->size() == 0)
        return 0;
    return list->numbers->any_negated ? 2 : 1;
}

std::size_t capped_height(const Expr& e, std::size_t limit) {
    if (limit == 0)
        return 1;
    std::size_t best = number_leaves(e);
    each_child(const_cast<Expr&>(e), [&](Expr& child) {
        if (best < limit)
            best = std::max(best, capped_height(child, limit - 1));
    });
    return best + 1;
}

} // namespace

bool taller_than(const Expr& e, std::size_t limit) {
    return capped_height(e, limit) > limit;
}

std::size_t height(const Expr& root) {
    std::vector<std::pair<const Expr*, std::size_t>> work{{&root, 1}};
    std::size_t best = 0;
    while (!work.empty()) {
        const Expr* e = work.back().first;
        std::size_t depth = work.back().second;
        work.pop_back();
        depth += number_leaves(*e);
        if (depth > best)
            best = depth;
        each_child(const_cast<Expr&>(*e), [&](Expr& child) { work.emplace_back(&child, depth + 1); });
    }
    return best;
}

} // namespace ast

} // namespace glimmer
