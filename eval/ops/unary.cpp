// The prefix operators: `-` (neg) and `not` (logical_not).
#include "eval/ops/ops.h"

#include "eval/ops/kernels.h"

namespace glimmer::eval {

namespace {
using K = Elem::Kind;

// Negates an array by its fiber. It and `neg` call each other: a product's parts go back through
// `neg`, so nested products unwind one level at a time.
Answer neg_array(const ArrayData& a) {
    switch (a.elem.kind()) {
    case K::SO2:
    case K::SO3:
        return "cannot negate a " + a.elem.type_text() + " — `inv` is a rotation's inverse (R:group-fiber)";
    case K::Product: {
        const auto& def = a.elem.def_ptr();
        std::vector<Value> parts = product_parts(*def, a);
        // Each part is replaced in place by its negation. One component that cannot be negated,
        // such as a rotation or a truth field, refuses the whole product, and the message names
        // it.
        for (size_t i = 0; i < parts.size(); ++i) {
            auto negated = neg(parts[i]);
            if (!negated)
                return "`-` over " + def->name + ": component `" + def->fields[i].first + "`: " + negated.error();
            parts[i] = std::move(*negated);
        }
        return product_join("-", def, std::move(parts));
    }
    // Truth needs its own case because it is stored as numbers: the default branch would turn a
    // stored 1 into -1, which still reads as true.
    case K::Bool:
        return Msg("cannot negate a field of truth — truth carries no arithmetic, and the complement of one is `not`, "
               "stated site by site: `for h in hot { not h }`");
    default: {
        // Every other fiber negates component by component: a complex number both parts,
        // a site every coordinate.
        const double* x = a.data.data();
        // This flips the sign rather than subtracting from zero, so a stored 0.0 becomes -0.0.
        auto data = kernels::generated(a.data.size(), [x](size_t i) noexcept { return -x[i]; });
        return Value::array(a.like(a.elem, std::move(data)));
    }
    }
}
} // namespace

// Tries each kind of value in turn. An Int stays an Int and wraps, so the most negative one comes
// back unchanged; lists, `none` and truths get refusals of their own before the general one at the
// end.
Answer neg(const Value& v) {
    if (const int64_t* n = v.if_int())
        return Value::integer(scalar::neg_int(*n));
    if (const double* x = v.if_real())
        return Value::real(-*x);
    if (v.if_bool())
        return Msg("cannot negate a Bool — truth carries no arithmetic, and the complement of one is `not`");
    if (const ArrayData* a = v.if_array())
        return neg_array(*a);
    if (v.if_list())
        return err_list_arith();
    if (v.is_none())
        return err_absence("-");
    return "cannot negate " + v.type_name();
}

Answer logical_not(const Value& v) {
    if (const bool* t = v.if_bool())
        return Answer(std::in_place, truth_value(!*t));
    if (v.is_none())
        return Msg("`not` met `none` — absence answers `==` and `!=` alone; ask presence with `m != none`, or mark "
               "the argument absence flows through (`f(x?, y)`) (R:absence-value, R:absence-flow)");
    // Only an array with the Bool fiber is complemented; an array of numbers falls through to the
    // refusal at the end, even if it holds just 0 and 1.
    if (const ArrayData* a = v.if_array(); a && a->elem.is(K::Bool)) {
        const double* x = a->data.data();
        // Comparing with zero always yields exactly 1 or 0: a stored 0 gives 1, while 1, 3 or NaN
        // gives 0.
        auto data = kernels::generated(a->data.size(), [x](size_t i) noexcept { return x[i] == 0.0 ? 1.0 : 0.0; });
        return Value::array(a->like(a->elem, std::move(data)));
    }
    return "`not` negates truth, got " + v.type_name() +
           " — the fiber it reads is `Bool`, which a comparison decides: `a > b` states one at every site of a "
           "field";
}

} // namespace glimmer::eval
