// The operand families of the later stages that are not built yet. A family that can
// decline declines, so its operands go on to the stages after it; one that always answers
// says it is not available. Each family's own file replaces its entries here as it lands.
#include "eval/ops/ops.h"

namespace glimmer::eval {

namespace {
Answer pending(std::string_view what) {
    return "`" + std::string(what) + "`: not available in this build";
}
} // namespace

Claim site_binop(BinOp, const Value&, const Value&) { return std::nullopt; }
std::optional<std::pair<ArrayPtr, ArrayPtr>> complex_operands(const Value&, const Value&) { return std::nullopt; }
Answer complex_binop(BinOp op, const ArrayData&, const ArrayData&) { return pending(op_sym(op)); }
Answer mat_product(const ArrayData&, const ArrayData&) { return pending("*"); }
Answer wedge(const ArrayData&, const ArrayData&) { return pending("^"); }

} // namespace glimmer::eval
