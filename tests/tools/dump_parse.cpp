// The parse stage: the document's problems as "line N: MESSAGE", then its doc string, uses,
// declarations and agents, one a line, each with its line and its trees as S-expressions.
#include "syntax/parser.h"
#include "tests/tools/sexpr.h"
#include "tests/tools/stages.h"

namespace glimmer::dump {

namespace {

// Builds one item's line without its newline or escaping; `parse` adds both.
std::string item_text(const Item& item) {
    std::string out = std::to_string(item.line) + " ";
    // The lambda is compiled once per alternative of the variant, so the tests must be `if
    // constexpr`: `*boxed` and fields such as `params` exist for some kinds and not for others.
    std::visit(
        [&](const auto& boxed) {
            using K = std::decay_t<decltype(boxed)>;
            if constexpr (std::is_same_v<K, ItemKind::Port>) {
                out += "port " + item.name + " = " + sexpr::text(item.expr);
            } else if constexpr (std::is_same_v<K, ItemKind::State>) {
                out += "state " + item.name + " = " + sexpr::text(item.expr);
            } else if constexpr (std::is_same_v<K, ItemKind::Binding>) {
                out += "binding " + item.name + " = " + sexpr::text(item.expr);
            } else if constexpr (std::is_same_v<K, Box<ItemKind::Function>>) {
                // Functions and fibers sit in a `Box`, hence the dereference before their fields
                // can be read.
                const ItemKind::Function& k = *boxed;
                out += "function " + item.name + "(";
                for (std::size_t i = 0; i < k.params.size(); ++i) {
                    // The separator goes before each entry but the first: parameters `a` and `b`,
                    // the second with a default, give "(a, b = TREE)".
                    out += (i ? ", " : "") + k.params[i].first;
                    if (k.params[i].second)
                        out += " = " + sexpr::text(*k.params[i].second);
                }
                out += ")";
                // An empty config leaves out its braces altogether, whereas a fiber without
                // components still prints "{}".
                if (!k.config.empty()) {
                    out += " {";
                    for (std::size_t i = 0; i < k.config.size(); ++i)
                        out += (i ? ", " : "") + k.config[i].first + ": " + sexpr::text(k.config[i].second);
                    out += "}";
                }
                out += " = " + sexpr::text(item.expr);
            } else {
                // The last branch takes whatever is left as a fiber, so a new item kind needs its
                // own branch above. `item.expr` is not printed here.
                const ItemKind::Fiber& k = *boxed;
                out += "fiber " + item.name + " {";
                for (std::size_t i = 0; i < k.components.size(); ++i)
                    out +=
                        (i ? ", " : "") + k.components[i].first + ": " + sexpr::text(k.components[i].second);
                out += "}";
            }
        },
        item.kind.v);
    return out;
}

} // namespace

// Appends to `out`. Problems do not end the dump: whatever the tree holds is still printed after
// them, grouped by kind rather than in line order.
void parse(std::string_view text, std::string& out) {
    SyntaxTree doc = parser::parse_document(text);
    for (const auto& d : doc.diags)
        out += "line " + std::to_string(d.line) + ": " + printable(d.msg) + "\n";
    if (doc.doc)
        out += "doc " + lexer::str_debug(*doc.doc) + "\n";
    for (const auto& u : doc.uses) {
        out += std::to_string(u.line) + " use " + lexer::str_debug(u.path);
        if (u.alias)
            out += " as " + *u.alias;
        out += "\n";
    }
    for (const auto& item : doc.items)
        out += printable(item_text(item)) + "\n";
    for (const auto& a : doc.agents) {
        std::string line = std::to_string(a.line) + " agent every " + sexpr::text(a.period);
        // The guard is optional, and without one " while " is left out too.
        if (a.guard)
            line += " while " + sexpr::text(*a.guard);
        line += " {";
        for (std::size_t i = 0; i < a.writes.size(); ++i)
            line += (i ? ", " : "") + a.writes[i].first + " <- " + sexpr::text(a.writes[i].second);
        out += printable(line) + "}\n";
    }
}

} // namespace glimmer::dump
