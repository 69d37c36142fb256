// The operator and builtin families that are not built yet answer with a refusal that says
// so; each family's own file replaces its entry here as it lands.
#include "eval/entries.h"

namespace glimmer::eval {

namespace {
std::string_view op_text(BinOp op) {
    static constexpr std::string_view TEXT[] = {"+", "-", "*", "/", "^", "@", "==", "!=", "<", "<=", ">", ">=", "and", "or"};
    auto i = static_cast<size_t>(op);
    return i < std::size(TEXT) ? TEXT[i] : "?";
}

Answer pending(std::string_view what) {
    return Answer::fail("`" + std::string(what) + "`: not available in this build");
}
} // namespace

Answer binop(BinOp op, const Value&, const Value&) { return pending(op_text(op)); }
Answer neg(const Value&) { return pending("-"); }
Answer logical_not(const Value&) { return pending("not"); }
Answer call_builtin(std::string_view name, std::span<const Value>) { return pending(name); }
Answer product_ctor(const ProductDef& def, std::span<const Value>) { return pending(def.name); }
Answer product_stated(std::span<const std::string>, std::span<const Value>) { return pending("product"); }
std::optional<ArrayPtr> fibered(const Value&) { return std::nullopt; }
std::pair<ArrayPtr, ArrayPtr> promoted(const ArrayPtr& left, const ArrayPtr& right) { return {left, right}; }

} // namespace glimmer::eval
