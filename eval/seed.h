#pragma once
// Seeding: the ports of a document take the values of their initial expressions, after
// every load and again when the session resets state or retries.
//
// Seeding reconciles rather than rebuilds: ports the document no longer declares go, a
// `state` port keeps a value of the same kind as its new initial value, and only ports whose
// value changes drop the memos that read them. It never makes a revision.

#include <span>
#include <string>
#include <vector>

#include "elab/elaborated.h"

namespace glimmer {
class Graph;
}

namespace glimmer::eval {

class Evaluator;

// Seeds every port in `names` (the elaborated seeding order: each port after the ports its
// initial expression reads). Answers one "line {}: initial for `{}`: {}" per failed initial
// expression, in seeding order.
std::vector<std::string> seed_ports(const Graph& g, std::span<const Symbol> symbols,
                                    std::span<const std::string> names, Evaluator& ev);

// Seeds only the ports that hold no value.
std::vector<std::string> seed_missing_ports(const Graph& g, std::span<const Symbol> symbols,
                                            std::span<const std::string> names, Evaluator& ev);

} // namespace glimmer::eval
