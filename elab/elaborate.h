#pragma once
// Elaboration of a gathered workspace into the session's graph: the root document's
// symbols, agents, data-file declarations, seeding order and diagnostics.
//
// `graph::elaborate` keeps nothing between calls but the nodes and fiber declarations it
// adds to the graph, so an unchanged definition lowers to the same node at every load.

#include <cstdint>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "elab/elaborated.h"
#include "value/node_id.h"

namespace glimmer {

class Graph;
struct Workspace;

namespace graph {

// Lowers the workspace into `g`. Never fails: every problem is a diagnostic.
Elaborated elaborate(const Workspace& ws, Graph& g);

// The ports each node of one graph reads, for one check: a node's ports are found once and
// shared by every node that reads it, and nodes reading the same ports share one set.
class ConeCache {
public:
    // The `Op::Port` nodes reachable from `node` through `children` without going through
    // other ports, in increasing id order; valid until the next call.
    std::span<const NodeId> ports(const Graph& g, NodeId node);

private:
    static constexpr std::uint32_t EMPTY_SET = 1;
    struct Set {
        std::size_t begin, size;
    };
    std::uint32_t add_set(std::span<const NodeId> ids);
    std::span<const NodeId> set(std::uint32_t s) const;

    // Per node: its set's number, 0 while unknown.
    std::vector<std::uint32_t> set_of_;
    std::vector<Set> sets_;
    std::vector<NodeId> pool_;
    std::vector<std::pair<NodeId, bool>> stack_;
    std::vector<NodeId> scratch_;
};

} // namespace graph
} // namespace glimmer
