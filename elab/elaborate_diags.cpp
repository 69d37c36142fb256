// The order of an elaboration's diagnostics.

#include "elab/elaborate_steps.h"

#include <iterator>
#include <string>
#include <unordered_set>

namespace glimmer::graph {

// Joins the two lists and drops repeats, keeping each diagnostic at its first place rather than
// sorting by line.
std::vector<Diag> ordered_diags(std::vector<Diag> early, std::vector<Diag> later) {
    early.insert(early.end(), std::make_move_iterator(later.begin()), std::make_move_iterator(later.end()));
    std::unordered_set<std::string> seen;
    std::vector<Diag> out;
    out.reserve(early.size());
    for (Diag& d : early) {
        std::string key = std::to_string(d.line) + '\n' + d.msg;
        if (seen.insert(std::move(key)).second)
            out.push_back(std::move(d));
    }
    return out;
}

} // namespace glimmer::graph
