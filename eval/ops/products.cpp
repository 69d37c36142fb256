// Product arithmetic: a product combines with its own fiber field by field, or with a number
// lifted into every field; each field follows the rules of its own fiber through `binop`.
#include "eval/ops/operands.h"
#include "eval/ops/ops.h"

namespace glimmer::eval {

namespace {
const ArrayData* product_array(const Value& v) {
    const ArrayData* a = v.if_array();
    return a && a->elem.is(Elem::Kind::Product) ? a : nullptr;
}
} // namespace

// Answers with nothing when neither operand is a product array, which leaves the pair unclaimed;
// once either one is, each path ends in a result or a refusal.
Claim product_binop(BinOp op, const Value& a, const Value& b) {
    const ArrayData* pa = product_array(a);
    const ArrayData* pb = product_array(b);
    if (!pa && !pb)
        return std::nullopt;
    const std::string sym(op_sym(op));
    const ArrayData& p = pa ? *pa : *pb;
    const std::shared_ptr<const ProductDef>& def = p.elem.def_ptr();
    std::vector<Value> left, right;
    if (pa && pb) {
        // The pointer comparison settles the common case of one shared definition. Two definitions
        // held separately still combine when they compare equal, and from here on the left one's
        // `def` serves both sides.
        if (!(pa->elem.def_ptr() == pb->elem.def_ptr() || pa->elem.def() == pb->elem.def()))
            return Answer("`" + sym + "` between " + product_named(pa->elem.def_ptr()) + " and " +
                          product_named(pb->elem.def_ptr()) +
                          " — a fiber is its components, and these state different ones (R:product-fiber)");
        left = product_parts(*def, *pa);
        right = product_parts(*def, *pb);
    } else {
        const Value& other = pa ? b : a;
        if (!other.if_int() && !other.if_real())
            return Answer(err_product_pair(sym, def->name, other));
        std::vector<Value> parts = product_parts(*def, p);
        // The number is repeated once per field, so the loop below can pair by index. Operand
        // order is kept because `-`, `/` and `^` depend on it: `2 - p` computes 2 minus each
        // field, not each field minus 2.
        std::vector<Value> lifted(parts.size(), other);
        left = pa ? std::move(parts) : std::move(lifted);
        right = pa ? std::move(lifted) : std::move(parts);
    }
    std::vector<Value> results;
    results.reserve(def->fields.size());
    for (size_t i = 0; i < def->fields.size(); ++i) {
        // Going back through `binop` lets a field that is itself a product land here again. The
        // first field that refuses ends the whole operation, and its error is wrapped with the
        // field's name.
        Answer r = binop(op, left[i], right[i]);
        if (!r)
            return Answer(err_component(sym, def->name, def->fields[i].first, r.error()));
        results.push_back(std::move(*r));
    }
    return product_join(sym, def, std::move(results));
}

} // namespace glimmer::eval
