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

Answer action_binop(const Value&, const Value&) { return pending("@"); }
Claim group_binop(BinOp, const Value&, const Value&) { return std::nullopt; }

} // namespace glimmer::eval
