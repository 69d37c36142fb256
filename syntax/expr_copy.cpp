/*
 * Copies Expr and TypeAst trees by value, and builds the Expr for one list element on request,
 * from a NumberList's stored bits when `numbers` is set and from `items` otherwise.
 */
#include "syntax/ast.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>

// Deep copies of syntax trees.

namespace glimmer {

Expr::Expr(const Expr&) = default;
Expr& Expr::operator=(const Expr& other) {
    // The copy is finished before the old value is replaced, so a tree can be assigned one of its
    // own subtrees.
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
