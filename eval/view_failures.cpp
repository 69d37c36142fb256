// The failures a view shows inside itself: a block keeps a failed child as a failure slot
// and evaluates all the same, so the session lists those slots among the standing problems.
// Only blocks are looked into: a canvas or a text view fails whole when a child fails.
#include "eval/views.h"

#include "eval/evaluator.h"

namespace glimmer::eval {
namespace {

// Blocks below the starting value that are still looked into.
constexpr unsigned DEEPEST = 8;

// The child's result at the current revision; see `contained` for `g`.
const EvalResult* result_now(const Evaluator& ev, const Graph* g, NodeId node) {
    if (const EvalResult* r = ev.current(node))
        return r;
    // Instance state is swept by what a walk touched: such a memo is not taken as standing.
    if (!g || ev.holds_instance_ports())
        return nullptr;
    const Memo* m = ev.memo_of(node);
    return m && ev.unwritten_since(*g, node, *m) ? &m->result : nullptr;
}

void gather_into(const Evaluator& ev, const Graph* g, const Value& value, unsigned depth,
                 std::vector<std::string>& out) {
    const ViewVal* view = value.if_view();
    if (!view || depth > DEEPEST)
        return;
    const auto* block = std::get_if<ViewVal::Block>(&view->v);
    if (!block)
        return;
    for (const std::vector<Child>& row : block->rows) {
        for (const Child& child : row) {
            if (const auto* val = std::get_if<Child::Val>(&child.v)) {
                gather_into(ev, g, val->value, depth + 1, out);
            } else if (const auto* node = std::get_if<Child::Node>(&child.v)) {
                const EvalResult* r = result_now(ev, g, node->id);
                if (!r)
                    continue;
                // A node that did not elaborate already stands as a diagnostic of the document.
                if (r->is_value())
                    gather_into(ev, g, r->value(), depth + 1, out);
                else if (r->is_error() && r->error().kind != ErrorKind::NotElaborated)
                    out.push_back(r->error().display());
            } else if (const auto* failed = std::get_if<Child::Failed>(&child.v)) {
                out.push_back(failed->message);
            } else {
                for (const Value& v : std::get<Child::Walk>(child.v).values)
                    gather_into(ev, g, v, depth + 1, out);
            }
        }
    }
}

} // namespace

std::vector<std::string> contained(const Evaluator& ev, const Value& value, unsigned depth, const Graph* g) {
    std::vector<std::string> out;
    gather_into(ev, g, value, depth, out);
    return out;
}

} // namespace glimmer::eval
