// The evaluator's own families that are not built yet answer with a refusal that says so;
// each family's file replaces its entries here as it lands.
#include "eval/evaluator.h"
#include "eval/subscript.h"

namespace glimmer::eval {

namespace {
std::string pending(std::string_view what) { return "`" + std::string(what) + "`: not available in this build"; }
} // namespace

Answer subscript_value(const Value&, std::span<const SelVal>) { return Answer::fail(pending("[]")); }
Answer member_rows(std::span<const Value>) { return Answer::fail(pending("[]")); }
Result<std::vector<std::int64_t>, Msg> site_coords(std::string_view, std::string_view, const ArrayData&, std::size_t) {
    return Result<std::vector<std::int64_t>, Msg>::fail(pending("site"));
}

EvalResult Evaluator::view(const Graph&, const std::string& name, std::span<const NodeId>,
                           std::span<const std::pair<std::string, NodeId>>, std::span<const NodeId>, ReadSet&) {
    return fail(pending(name));
}

} // namespace glimmer::eval
