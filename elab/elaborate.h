#pragma once
// Elaboration of a gathered workspace into the session's graph: the root document's
// symbols, agents, data-file declarations, seeding order and diagnostics.
//
// `graph::elaborate` keeps nothing between calls but the nodes and fiber declarations it
// adds to the graph, so an unchanged definition lowers to the same node at every load, and,
// when the caller hands it a `Reuse`, the records by which the next elaboration into the
// same graph takes the nodes of unchanged bindings instead of lowering them (elab/reuse.h).

#include "elab/elaborated.h"

namespace glimmer {

class Graph;
struct Workspace;

namespace graph {

class Reuse;

// Lowers the workspace into `g`. Never fails: every problem is a diagnostic. With `reuse`,
// the root's bindings that the reparse kept unchanged take what the last elaboration into
// `g` with the same `reuse` made of them when it still holds, and this elaboration's
// records replace the last ones; the result is the same as without.
Elaborated elaborate(const Workspace& ws, Graph& g, Reuse* reuse = nullptr);

} // namespace graph
} // namespace glimmer
