// Controls: `tap` and `key` with their writes, and attachment to views with `with`.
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

NodeId Lowerer::attach(Graph& g, NodeId, const std::vector<NodeId>&, std::size_t line) {
    return refuse(g, line, not_yet("controls attached with `with`"));
}

NodeId Lowerer::lower_tap(Graph& g, const Expr&, const Scope&, std::size_t line) {
    return refuse(g, line, not_yet("`tap` controls"));
}

NodeId Lowerer::lower_key(Graph& g, const Expr&, const Scope&, std::size_t line) {
    return refuse(g, line, not_yet("`key` controls"));
}

} // namespace glimmer
