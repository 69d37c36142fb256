#pragma once
// What elaboration answers for one workspace: the root document's symbols, agents,
// data-file declarations, seeding order and problems. Plain data: the elaboration that
// makes it is elab/elaborate.h.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "syntax/diag.h"
#include "value/node_id.h"

namespace glimmer {

// One data file read through `load`: its resolved path and its synthetic port name.
struct LoadDecl {
    std::string path;
    std::string name;
    friend bool operator==(const LoadDecl&, const LoadDecl&) = default;
};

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

} // namespace glimmer
