// Header forms and derivatives: comprehensions, folds and derivative calls.
//
// Refused with a worded diagnostic and the `Invalid` node until their lowering is built
// out, so a document that uses them still elaborates and says plainly what is missing.

#include "language/lower.h"

namespace glimmer {

namespace {

std::string not_yet(const std::string& what) {
    return what + " are not supported yet";
}

} // namespace

NodeId Lowerer::lower_for(Graph& g, const ForAst&, const Scope&, std::size_t line) {
    return refuse(g, line, not_yet("comprehensions"));
}

NodeId Lowerer::lower_fold(Graph& g, const FoldAst&, const Scope&, std::size_t line) {
    return refuse(g, line, not_yet("folds"));
}

NodeId Lowerer::lower_deriv(Graph& g, const Expr&, const Scope&, std::size_t line) {
    return refuse(g, line, not_yet("derivatives"));
}

} // namespace glimmer
