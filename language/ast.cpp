#include "language/ast.h"

#include "base/utf8.h"

namespace glimmer {

namespace {

bool is_leaf(const Expr& e) {
    return e.kind() <= ExprKind::Name;
}

} // namespace

// A tree can be deeper than the stack (a long `a + b + …` chain is built by a loop), so the
// children are moved onto a work list and released one at a time instead of recursively.
Expr::~Expr() {
    if (is_leaf(*this))
        return;
    std::vector<Expr> work;
    auto take = [&work](Expr& child) {
        if (is_leaf(child))
            return;
        work.push_back(std::move(child));
        child.node.emplace<None>();
    };
    ast::each_child(*this, take);
    while (!work.empty()) {
        Expr e = std::move(work.back());
        work.pop_back();
        ast::each_child(e, take);
    }
}

std::optional<Src> Src::quote(std::string_view text, std::size_t n) {
    if (n == 0)
        return std::nullopt;
    std::size_t start = 0;
    for (std::size_t i = 1; i < n; ++i) {
        auto lf = text.find('\n', start);
        if (lf == std::string_view::npos)
            return std::nullopt;
        start = lf + 1;
    }
    if (start >= text.size())
        return std::nullopt;
    auto lf = text.find('\n', start);
    std::string_view line =
        text.substr(start, lf == std::string_view::npos ? text.size() - start : lf - start);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r')
        line.remove_suffix(1);

    Src out;
    out.line = n;
    std::size_t column = 0;
    std::size_t i = 0;
    while (i < line.size()) {
        if (line[i] == '\t') {
            std::size_t spaces = 4 - column % 4;
            out.text.append(spaces, ' ');
            column += spaces;
            ++i;
            continue;
        }
        auto d = utf8::decode(line, i);
        out.text.append(line.substr(i, d.len));
        i += d.len;
        ++column;
    }
    return out;
}

namespace ast {

std::size_t height(const Expr& root) {
    std::vector<std::pair<const Expr*, std::size_t>> work{{&root, 1}};
    std::size_t best = 0;
    while (!work.empty()) {
        auto [e, depth] = work.back();
        work.pop_back();
        if (depth > best)
            best = depth;
        each_child(const_cast<Expr&>(*e), [&](Expr& child) { work.emplace_back(&child, depth + 1); });
    }
    return best;
}

} // namespace ast

} // namespace glimmer
