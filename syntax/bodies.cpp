/*
 * Recovers single binding expressions by index: a lookup tries the cache, then a parse of the
 * binding's own lines, then one parse of the whole text. Once the whole tree exists, later misses
 * go straight to it. Bodies found are moved into the cache, and `take` moves them out again.
 */
#include "syntax/bodies.h"

#include <cstring>

#include "syntax/parser.h"

namespace glimmer::parser {

const Expr* Bodies::of(std::size_t k) {
    if (auto it = read_.find(k); it != read_.end())
        return &it->second;
    // Also guards the unchecked indexing by `k` in `alone` and `from_whole`.
    if (k >= doc_.items.size())
        return nullptr;
    std::optional<Expr> e;
    if (!whole_ && !whole_failed_ && alone_ < READ_ALONE_AT_MOST)
        e = alone(k);
    if (!e)
        e = from_whole(k);
    if (!e)
        return nullptr;
    // Map nodes stay put, so the pointer survives later reads, until `take` removes that entry.
    return &read_.emplace(k, std::move(*e)).first->second;
}

const Expr* Bodies::of(const Item& item) {
    const Item* base = doc_.items.data();
    if (&item < base || &item >= base + doc_.items.size())
        return nullptr;
    return of(static_cast<std::size_t>(&item - base));
}

std::optional<Expr> Bodies::take(std::size_t k) {
    if (!of(k))
        return std::nullopt;
    auto node = read_.extract(k);
    return std::move(node.mapped());
}

std::optional<Expr> Bodies::alone(std::size_t k) {
    const Item& item = doc_.items[k];
    const std::optional<std::size_t> next = next_declaration_line(doc_, k);
    const std::size_t from = lines_.start_of(item.line);
    const std::size_t to = next ? lines_.start_of(*next) : text_.size();
    // Counted before the checks, so failed attempts use up the limit too.
    ++alone_;
    if (from >= to)
        return std::nullopt;
    SyntaxTree part = parse_document(text_.substr(from, to - from));
    if (!part.diags.empty() || part.items.size() != 1 || !part.uses.empty() || !part.agents.empty() ||
        part.doc)
        return std::nullopt;
    Item& got = part.items.front();
    if (got.name != item.name || got.line != 1 || !std::holds_alternative<ItemKind::Binding>(got.kind.v))
        return std::nullopt;
    return std::move(got.expr);
}

std::optional<Expr> Bodies::from_whole(std::size_t k) {
    if (!whole_ && !whole_failed_) {
        whole_ = parse_document(text_);
        // The tree the bodies were let go from is this text's: the same items, one for one.
        bool same = whole_->diags.empty() && whole_->items.size() == doc_.items.size();
        for (std::size_t i = 0; same && i < doc_.items.size(); ++i)
            same = whole_->items[i].name == doc_.items[i].name && whole_->items[i].line == doc_.items[i].line;
        if (!same) {
            whole_.reset();
            // From here neither parse is tried again; only bodies already cached are still
            // answered.
            whole_failed_ = true;
        }
    }
    if (!whole_)
        return std::nullopt;
    Item& got = whole_->items[k];
    if (body_let_go(got))
        return std::nullopt;
    Expr e = std::move(got.expr);
    // Marks the moved-from body as gone, so the check above answers none if it is asked for again.
    let_go_of_body(got);
    return e;
}

} // namespace glimmer::parser
