#pragma once
// The steps of `graph::elaborate`, one file each:
//   elaborate_contexts.cpp   document contexts (definitions, use purity, duplicates)
//   elaborate_fibers.cpp     the fibers every document declares
//   elaborate.cpp            the root's main, symbols, agents and loads, and the order of
//                            the diagnostics
//   elaborate_seeding.cpp    the initial-value check and seeding order (graph::ConeCache)

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "syntax/diag.h"
#include "value/node_id.h"

namespace glimmer {

class Graph;
class Lowerer;
struct DocCtx;
struct Item;
struct Symbol;
struct WsDoc;

// A declaration of the root document and the entry of its name in the root's name table.
struct RootItem {
    const Item* item;
    std::size_t entry;
};

namespace graph {

// Builds one document's context; refusals go to `early` at the line of the item or agent.
// The root's declarations that define a name go to `root_items` in document order.
DocCtx make_context(const WsDoc& d, bool root, std::vector<Diag>& early, std::vector<RootItem>& root_items);

// Declares the fibers of every document of `lw`, used documents first, each document's in
// line order; refusals go to the lowerer's diagnostics.
void declare_fibers(Lowerer& lw, Graph& g);

// The ports of the initial system in seeding order, each after the ports its initial
// value reads; every port that closes a cycle is reported once, in `cycles`, in the order
// found.
std::vector<std::string> seeding_order(const Graph& g, const std::vector<Symbol>& symbols,
                                       std::vector<Diag>& cycles);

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
