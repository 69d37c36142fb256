#pragma once

#include <cstdint>

namespace glimmer {

// The id of a node of the dataflow graph. View and control values name the nodes they were
// built from, so the value model holds the type and the graph uses it.
using NodeId = std::uint32_t;

} // namespace glimmer
