#pragma once
// View and control values as the evaluator builds them, and what a built view tells about
// the failures inside it.
//
//   VIEW_NESTING_LIMIT, nesting      how deep views may hold views
//   control_view                     a control node's value (control_values.cpp)
//   contained                        the failures shown inside a block (view_failures.cpp)
//
// `Interp::view`, `want_elements` and `child_of` (views.cpp) are entries of the interpreter
// (eval/interp_entries.h).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "eval/evaluator.h"
#include "value/view_value.h"

namespace glimmer::eval {

// The most levels of views one view may hold, itself included. Everything that later walks
// a view (the scene, the painter, releasing a value) descends one native level per view;
// a document that nests views without end (a chain of blocks built by a fold, or a chain
// of bindings) is refused at this depth rather than overflowing a stack.
inline constexpr std::uint32_t VIEW_NESTING_LIMIT = 256;

// The deepest view `v` holds, counting through lists and the already-read entries of maps
// (never reading an entry); 0 for a value that holds no view.
std::uint32_t nesting(const Value& v);

// A control node's value: a View value whose view is the control, an EvalError carrying its
// message, or cancelled. `name` is one of the six control names.
EvalResult control_view(Evaluator& ev, const Graph& g, const std::string& name, std::span<const NodeId> args,
                        std::span<const std::pair<std::string, NodeId>> config, ReadSet& reads);

// The texts of the failures inside a block, in row order and child order: failed children
// and the current memoised failures of child nodes, through nested blocks down to 8 levels
// below `value`. Reads the memo and nothing else; evaluates nothing. Given the graph, a child
// memo of an older revision counts as current when no port it read was written since (a
// walk would only confirm it): the walk after an edit passes over the definitions the edit
// did not reach, and the children of such a `main` are not made current again.
std::vector<std::string> contained(const Evaluator& ev, const Value& value, unsigned depth,
                                   const Graph* g = nullptr);

// The `with` configuration of a view or control call: its entries as written, name and node.
using Config = std::span<const std::pair<std::string, NodeId>>;

// The node of the configuration entry with this name; null when the call states none.
inline const NodeId* entry(Config config, std::string_view name) {
    for (const auto& kv : config)
        if (kv.first == name)
            return &kv.second;
    return nullptr;
}

// A name in backticks, as messages quote the language's own names.
inline std::string ticked(std::string_view name) { return "`" + std::string(name) + "`"; }

} // namespace glimmer::eval
