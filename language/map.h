#pragma once
// Maps: named entries in insertion order, shared by every copy of a Map value.
//
// This is the minimal held form that Value needs to carry, compare and print maps; the
// deferred entries with read-once cells and lazy sources replace it.

#include <string>
#include <utility>
#include <vector>

#include "language/value.h"

namespace glimmer {

struct MapVal {
    std::vector<std::pair<std::string, Value>> entries;

    // A map whose entries are already known, in the pairs' order.
    static MapVal held(std::vector<std::pair<std::string, Value>> pairs);
    size_t size() const { return entries.size(); }
};

// Entry by entry: equal keys (bytes) and equal values.
bool operator==(const MapVal& a, const MapVal& b);
std::string debug_text(const MapVal& m);

} // namespace glimmer
