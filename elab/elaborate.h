#pragma once
// Elaboration of a gathered workspace into the session's graph: the root document's
// symbols, agents, data-file declarations, seeding order and diagnostics.
//
// `graph::elaborate` keeps nothing between calls but the nodes and fiber declarations it
// adds to the graph, so an unchanged definition lowers to the same node at every load.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "syntax/ast.h"
#include "elab/gather.h"
#include "elab/graph.h"
#include "elab/lower.h"

namespace glimmer {

// A port's record: present for `port` and `state` declarations and for load ports.
struct PortRec {
    // True for `state` declarations and load ports.
    bool state = false;
    // The initial value's node.
    NodeId init = 0;
    friend bool operator==(const PortRec&, const PortRec&) = default;
};

// One named entry of the root document, or a synthetic load port ("#load:" + path).
struct Symbol {
    std::string name;
    std::optional<PortRec> port;
    // For a port the node reading it; for a binding the node of its definition.
    NodeId node = 0;
    // The declaring line in the root document; 0 for a load port.
    std::uint64_t line = 0;

    static bool is_synthetic(const Symbol& s) { return !s.name.empty() && s.name.front() == '#'; }
    friend bool operator==(const Symbol&, const Symbol&) = default;
};

// One `every` block of the root document.
struct AgentDef {
    std::optional<NodeId> guard;
    std::vector<std::pair<std::string, NodeId>> writes;
    // The written port names joined by ","; keys the agent's run-time state across loads.
    std::string identity;
    NodeId period = 0;
    std::uint64_t line = 0;
    friend bool operator==(const AgentDef&, const AgentDef&) = default;
};

struct Elaborated {
    std::optional<std::string> doc;
    // Ports, states and bindings in document order, then the load ports.
    std::vector<Symbol> symbols;
    std::vector<AgentDef> agents;
    // Every port name once, each after the ports its initial value reads.
    std::vector<std::string> names;
    std::vector<LoadDecl> loads;
    std::vector<Diag> diags;
    friend bool operator==(const Elaborated&, const Elaborated&) = default;
};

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
