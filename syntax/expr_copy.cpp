#include "syntax/ast.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>

// Deep copies of syntax trees, apart from the rest of the tree's members: a copy of a node
// compiles a copy of every alternative and of everything they box, as much code again as
// building, moving and dropping nodes.

namespace glimmer {

Expr::Expr(const Expr&) = default;
// A copy assigned is a copy moved in: the variant's own copy assignment would compile a
// second copy of every alternative, assignment by assignment, for no gain.
Expr& Expr::operator=(const Expr& other) {
    if (this != &other)
        *this = Expr(other);
    return *this;
}
Expr NumberList::item(std::size_t i) const {
    Expr literal = real[i] ? Expr(Expr::Real{std::bit_cast<double>(bits[i])})
                           : Expr(Expr::Int{static_cast<std::int64_t>(bits[i])});
    if (negated[i])
        return Expr::Neg{std::move(literal)};
    return literal;
}
Expr Expr::List::item(std::size_t i) const {
    return numbers ? numbers->item(i) : items[i];
}
Expr Expr::clone() const {
    return *this;
}

TypeAst::TypeAst(const TypeAst&) = default;
TypeAst& TypeAst::operator=(const TypeAst& other) {
    if (this != &other)
        *this = TypeAst(other);
    return *this;
}

} // namespace glimmer
