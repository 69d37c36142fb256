#pragma once
// How many readers each node of a graph has: the edges `graph::for_each_child` gives, each
// counted, up to 255 (a node read more often than that is never released). The evaluator's
// memo release (`Release`, eval/evaluator.h) compares these with the readers it has seen
// memoised.
//
// Nodes are only ever appended to a graph and never change, so counts made over one
// snapshot hold for every later snapshot of the same lineage up to the nodes counted: a
// load extends them by what it appended.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "value/node_id.h"

namespace glimmer {
class Graph;
} // namespace glimmer

namespace glimmer::eval {

struct ReaderCounts {
    static constexpr std::uint8_t MANY = 255;

    std::uint64_t lineage = 0;
    // Nodes whose operands have been counted: ids below this.
    std::size_t counted = 0;
    // Per node id, its readers so far (MANY: that many or more).
    std::vector<std::uint8_t> readers;

    // Counts what `g` holds beyond what was counted, starting afresh for another lineage or
    // a graph smaller than the one counted.
    void cover(const Graph& g);
    std::uint8_t of(NodeId id) const { return id < readers.size() ? readers[id] : 0; }
};

} // namespace glimmer::eval
