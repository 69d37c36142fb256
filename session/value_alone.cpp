#include "session/value_alone.h"

// The only part of the session that gathers, elaborates and evaluates a text outside the
// loaded document: kept apart so that the loader's files parse neither the evaluator nor the
// syntax tree for it.

#include <algorithm>

#include "elab/elaborate.h"
#include "elab/gather.h"
#include "elab/graph.h"
#include "eval/evaluator.h"

namespace glimmer::session {

Result<Value, std::string> value_alone(std::string_view text, std::string_view shown,
                                       const eval::Evaluator& like) {
    Graph g;
    Workspace ws = graph::gather("<--set>", "_set = " + std::string(text) + "\n");
    Elaborated el = graph::elaborate(ws, g);
    if (!ws.diags.empty() || !el.diags.empty())
        return "`" + std::string(shown) + "`: " + (ws.diags.empty() ? el.diags : ws.diags).front().msg;
    auto set =
        std::find_if(el.symbols.begin(), el.symbols.end(), [](const Symbol& s) { return s.name == "_set"; });
    if (set == el.symbols.end())
        return std::string("no value");
    eval::Evaluator fresh(like.limits(), {});
    eval::EvalResult r = fresh.eval(g, set->node);
    if (!r.is_value())
        return "`" + std::string(shown) +
               "`: " + (r.is_error() ? r.error().display() : std::string("cancelled"));
    return std::move(r).take_value();
}

} // namespace glimmer::session
