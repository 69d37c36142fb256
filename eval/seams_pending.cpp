// The evaluator's own families that are not built yet answer with a refusal that says so;
// each family's file replaces its entries here as it lands.
#include "eval/evaluator.h"

namespace glimmer::eval {

namespace {
std::string pending(std::string_view what) { return "`" + std::string(what) + "`: not available in this build"; }
} // namespace

EvalResult Evaluator::compute_for(const Graph&, NodeId, const Op::For&, ReadSet&) { return fail(pending("for")); }
EvalResult Evaluator::compute_fold(const Graph&, NodeId, const Op::Fold& op, ReadSet&) {
    return fail(pending(op.kind == FoldKind::Fold ? "fold" : "reduce"));
}

} // namespace glimmer::eval
