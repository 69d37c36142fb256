#include "session/value_alone.h"

// A text gathered, elaborated and evaluated outside the loaded document: in a graph of its
// own, by a fresh evaluator under the document's limits: it reads none of its ports.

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
