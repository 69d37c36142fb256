#pragma once
// Seeding: the ports of a document take the values of their initial expressions, after
// every load and again when the session resets state or retries.
//
// Seeding reconciles rather than rebuilds: ports the document no longer declares go, a
// `state` port keeps a value of the same kind as its new initial value, and only ports whose
// value changes drop the memos that read them. It never makes a revision.

#include <set>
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
// expression, in seeding order. `changed`, when given, receives the name of every port whose
// value or failure a reader would now find otherwise: those given another value or failure,
// and those removed. (Seeding makes no revision, so whoever holds results computed before it
// tells them apart by these names.)
std::vector<std::string> seed_ports(const Graph& g, std::span<const Symbol> symbols,
                                    std::span<const std::string> names, Evaluator& ev,
                                    std::set<std::string>* changed = nullptr);

// Seeds only the ports that hold no value.
std::vector<std::string> seed_missing_ports(const Graph& g, std::span<const Symbol> symbols,
                                            std::span<const std::string> names, Evaluator& ev);

} // namespace glimmer::eval
