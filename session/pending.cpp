#include "session/pending.h"

#include "eval/evaluator.h"
#include "syntax/lines.h"
#include "syntax/literal.h"

namespace glimmer::session {

bool is_durable(const Symbol& s) {
    return s.port && !s.port->state && !eval::is_instance_port(s.name);
}

std::vector<std::size_t> find_declaration(std::string_view text, std::string_view stored, std::size_t most) {
    std::vector<std::size_t> out;
    const std::string_view first = stored.substr(0, stored.find('\n'));
    std::size_t n = 1;
    for (std::size_t start = 0; start < text.size() && out.size() < most;
         start = lines::next_start(text, start), ++n) {
        // Only a line that begins the declaration is measured whole.
        if (lines::at(text, start).view != first)
            continue;
        if (first.size() == stored.size())
            out.push_back(n);
        else if (auto whole = declaration_text(text, n); whole && *whole == stored)
            out.push_back(n);
    }
    return out;
}

namespace {

// The words of a declaration before its '=', without the blanks around them: "port speed".
std::string_view declared_as(std::string_view decl) {
    std::optional<DeclarationParts> parts = declaration_parts(decl);
    if (!parts)
        return {};
    decl = decl.substr(0, parts->eq);
    while (!decl.empty() && (decl.front() == ' ' || decl.front() == '\t'))
        decl.remove_prefix(1);
    while (!decl.empty() && (decl.back() == ' ' || decl.back() == '\t'))
        decl.remove_suffix(1);
    return decl;
}

// Whether the port's symbol stands on another declaration of the same port than the stored
// one: the port is declared twice, the first declaration wins and the stored one is the
// shadowed one, where a rewrite would change nothing the document shows.
bool declared_again(std::string_view text, const Symbol* s, std::string_view stored) {
    if (!s || !is_durable(*s))
        return false;
    std::optional<std::string> there = declaration_text(text, s->line);
    return there && *there != stored && !declared_as(stored).empty() &&
           declared_as(*there) == declared_as(stored);
}

} // namespace

Recheck recheck_pending(PendingMap& pending, const Program& program, std::string_view text, TextReads reads) {
    Recheck out;
    for (auto it = pending.begin(); it != pending.end();) {
        const Symbol* s = program.port_symbol(it->first);
        const bool durable = s && is_durable(*s);
        std::optional<std::string> now;
        if (durable)
            now = declaration_text(text, s->line);
        if (now && *now == it->second.line) {
            out.kept.emplace_back(it->first, it->second.value);
            ++it;
            continue;
        }
        // Not the port's declaration as stored: an edit of the user's only when the text reads
        // whole enough to say so.
        const std::string& stored = it->second.line;
        const bool stands = !find_declaration(text, stored, 1).empty();
        const bool cut_short = !text.empty() && text.back() != '\n' &&
                               (!durable || (now && stored.starts_with(*now) && text.ends_with(*now)));
        if (stands ? !reads.elaborates : (!reads.parses || cut_short)) {
            out.waiting.push_back(it->first);
            ++it;
            continue;
        }
        (durable ? out.dropped : out.undeclared).push_back(it->first);
        out.removed.insert_or_assign(it->first, std::move(it->second));
        it = pending.erase(it);
    }
    return out;
}

FlushPlan flush_rewrites(const PendingMap& taken, const Program& program, std::string_view text, TextReads reads) {
    FlushPlan out;
    for (const auto& [name, write] : taken) {
        std::optional<std::string> lit = literal::value_literal(write.value);
        if (!lit)
            continue;
        std::optional<std::size_t> at;
        const Symbol* s = program.port_symbol(name);
        if (s && is_durable(*s) && declaration_text(text, s->line) == write.line)
            at = s->line;
        else if (!reads.elaborates && !declared_again(text, s, write.line))
            // A broken text's symbols may miss the port or misplace it: its declaration is
            // found by its words, and only where they stand once.
            if (std::vector<std::size_t> places = find_declaration(text, write.line); places.size() == 1)
                at = places.front();
        if (!at) {
            out.waiting.insert_or_assign(name, write);
            continue;
        }
        out.rewrites.push_back({*at, std::move(*lit)});
        out.written.insert_or_assign(name, write);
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
