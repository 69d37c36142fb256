#include "session/pending.h"

#include "eval/evaluator.h"
#include "syntax/literal.h"

namespace glimmer::session {

const Symbol* find_symbol(const std::vector<Symbol>& symbols, std::string_view name) {
    for (const Symbol& s : symbols)
        if (s.name == name)
            return &s;
    return nullptr;
}

bool is_durable(const Symbol& s) {
    return s.port && !s.port->state && !eval::is_instance_port(s.name);
}

Recheck recheck_pending(PendingMap& pending, const std::vector<Symbol>& symbols, std::string_view text) {
    Recheck out;
    if (pending.empty())
        return out;
    // The first symbol of each pending name, keyed by those names alone: a large document's
    // every definition is looked at once, against a table of a few ports. (Copies of the
    // names: the loop below erases the pending entries whose names a view would point into.)
    std::unordered_map<std::string, const Symbol*> by_name;
    by_name.reserve(pending.size());
    for (const auto& [name, w] : pending)
        by_name.emplace(name, nullptr);
    for (const Symbol& s : symbols)
        if (auto at = by_name.find(s.name); at != by_name.end() && !at->second)
            at->second = &s;
    for (auto it = pending.begin(); it != pending.end();) {
        const Symbol* s = by_name.at(it->first);
        std::optional<std::string> now;
        if (s && is_durable(*s))
            now = declaration_text(text, s->line);
        if (now && *now == it->second.line) {
            out.kept.emplace_back(it->first, it->second.value);
            ++it;
            continue;
        }
        out.dropped.push_back(it->first);
        out.removed.insert_or_assign(it->first, std::move(it->second));
        it = pending.erase(it);
    }
    return out;
}

std::vector<Rewrite> flush_rewrites(const PendingMap& taken, const std::vector<Symbol>& symbols) {
    std::vector<Rewrite> out;
    for (const auto& [name, write] : taken) {
        const Symbol* s = find_symbol(symbols, name);
        if (!s)
            continue;
        if (auto lit = literal::value_literal(write.value))
            out.push_back({s->line, std::move(*lit)});
    }
    return out;
}

std::vector<std::string> pending_ports(const PendingMap& pending, const std::vector<Symbol>& symbols) {
    std::vector<std::string> out;
    for (const Symbol& s : symbols) {
        if (pending.count(s.name))
            out.push_back(s.name);
    }
    return out;
}

std::vector<std::string> ports_declared(const std::vector<Symbol>& symbols) {
    std::vector<std::string> out;
    for (const Symbol& s : symbols) {
        if (s.port && !Symbol::is_synthetic(s))
            out.push_back("`" + s.name + "`");
    }
    return out;
}

} // namespace glimmer::session
