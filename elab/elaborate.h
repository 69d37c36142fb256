#pragma once
// Elaboration of a gathered workspace into the session's graph: the root document's
// symbols, agents, data-file declarations, seeding order and diagnostics.
//
// `graph::elaborate` keeps nothing between calls but the nodes and fiber declarations it
// adds to the graph, so an unchanged definition lowers to the same node at every load.

#include "elab/elaborated.h"

namespace glimmer {

class Graph;
struct Workspace;

namespace graph {

// Lowers the workspace into `g`. Never fails: every problem is a diagnostic.
Elaborated elaborate(const Workspace& ws, Graph& g);

} // namespace graph
} // namespace glimmer
