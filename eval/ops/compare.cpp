// Comparisons and truth operators.
//
//   array comparison   fiber_compare: site by site, a Bool per site, over the common box
//   value comparison   value_eq, value_compare: two plain values, one Bool
//   refusals           err_compare, err_group_compare, err_fiber_order
//   truth operators    truth_binop
#include "eval/ops/ops.h"

#include "eval/ops/kernels.h"

namespace glimmer::eval {

namespace {

using K = Elem::Kind;

// Separates the four operators that need an order on the fiber from `==` and `!=`, which need only
// equal fibers; the checks and the wording of the refusals below turn on this split.
bool is_ordering(BinOp op) {
    return op == BinOp::Lt || op == BinOp::Le || op == BinOp::Gt || op == BinOp::Ge;
}

// Rotations are kept from every comparison, equality included, so this is asked before the fibers
// are matched.
bool is_rotation(const Elem& e) {
    return e.is(K::SO2) || e.is(K::SO3);
}

// The empty shape and start make a rank-0 array holding one component, so a lone number or Bool
// can go through the same zip plan as a field.
ArrayPtr scalar_array(Elem elem, double x) {
    return shared_array(ArrayData{{}, std::move(elem), {x}, {}});
}

// A comparison operand as an array: numbers read as Real (an Int too), a Bool as a
// rank-0 Bool; none for a value that does not compare with an array.
std::optional<ArrayPtr> comparand(const Value& v) {
    // The cast rounds beyond 2^53: an Int of 9007199254740993 facing an array compares as
    // 9007199254740992.
    if (const int64_t* n = v.if_int())
        return scalar_array(Elem::real(), static_cast<double>(*n));
    if (const double* x = v.if_real())
        return scalar_array(Elem::real(), *x);
    if (const bool* t = v.if_bool())
        return scalar_array(Elem::boolean(), *t ? 1.0 : 0.0);
    // An array of whatever fiber passes here; `fiber_compare` decides afterwards which fibers may
    // meet.
    if (v.if_array())
        return v.array_ptr();
    return std::nullopt;
}

// A Bool as a rank-0 Bool array, a Bool array itself; none for anything else.
std::optional<ArrayPtr> as_truth(const Value& v) {
    if (const bool* t = v.if_bool())
        return scalar_array(Elem::boolean(), *t ? 1.0 : 0.0);
    // Only a Bool fiber counts as truth, so a numeric field of zeros and ones is turned down and
    // has to be compared first.
    if (const ArrayData* a = v.if_array(); a && a->elem.is(K::Bool))
        return v.array_ptr();
    return std::nullopt;
}

// The refusal for a rotation, or a product holding one, under a comparison.
std::optional<Msg> rotation_refusal(BinOp op, const Elem& e) {
    if (is_rotation(e))
        return err_group_compare(op, e);
    // The fields are walked in their declared order, and the first rotation found is the one named
    // in the message.
    if (e.is(K::Product)) {
        const ProductDef& def = e.def();
        for (const auto& [name, fiber] : def.fields)
            if (is_rotation(fiber))
                return "`" + std::string(op_sym(op)) + "` over " + def.name + ": component `" + name +
                       "`: " + err_group_compare(op, fiber);
    }
    return std::nullopt;
}

// Bool sites of the site-by-site comparison of two aligned arrays of one fiber.
Components compare_sites(BinOp op, const ArrayData& l, const ArrayData& r, const ZipPlan& plan,
                                  uint64_t dim) {
    // Runs `f` over one component per site on each side; a lifted side gives its single value to
    // every site.
    auto zip = [&](auto f) {
        return kernels::zip_comps(l.data, plan.lift_left, r.data, plan.lift_right, plan.count, 1, f);
    };
    // The orderings can read one component per site because `fiber_compare` lets them through only
    // when both fibers are numeric. A NaN on either side makes all four give 0.0.
    switch (op) {
    case BinOp::Lt:
        return zip([](double x, double y) noexcept { return x < y ? 1.0 : 0.0; });
    case BinOp::Le:
        return zip([](double x, double y) noexcept { return x <= y ? 1.0 : 0.0; });
    case BinOp::Gt:
        return zip([](double x, double y) noexcept { return x > y ? 1.0 : 0.0; });
    case BinOp::Ge:
        return zip([](double x, double y) noexcept { return x >= y ? 1.0 : 0.0; });
    default:
        break;
    }
    // One value serves both operators: an equal site stores `want` and an unequal one `1.0 -
    // want`. For `==` that is 1.0 and 0.0, for `!=` it is 0.0 and 1.0, so a NaN site reads false
    // under `==` and true under `!=`.
    const double want = op == BinOp::Eq ? 1.0 : 0.0;
    if (dim == 1)
        return zip([want](double x, double y) noexcept { return x == y ? want : 1.0 - want; });
    // A site is equal when every component is; one NaN component makes it unequal.
    const double* x = l.data.data();
    const double* y = r.data.data();
    const size_t d = static_cast<size_t>(dim);
    const bool lift_l = plan.lift_left;
    const bool lift_r = plan.lift_right;
    return kernels::generated(static_cast<size_t>(plan.count), [=](size_t site) noexcept {
        // Components of a site lie together, so with d = 3 site 2 starts at index 6; a lifted side
        // stays at index 0 and is compared with each site in turn.
        const double* p = x + (lift_l ? 0 : site * d);
        const double* q = y + (lift_r ? 0 : site * d);
        bool equal = true;
        // With d = 2, (1, 2) against (1, 3) folds true and then false, so the site is unequal.
        for (size_t j = 0; j < d; ++j)
            equal &= p[j] == q[j];
        return equal ? want : 1.0 - want;
    });
}

} // namespace

// ---- array comparison ----

Answer fiber_compare(BinOp op, const Value& a, const Value& b) {
    // `binop` sends a pair here when at least one side is an array. The other may be a number or a
    // Bool; a value such as a text has no array reading and is refused.
    auto left = comparand(a);
    auto right = comparand(b);
    if (!left || !right)
        return err_compare(op, a, b);
    Promotion p = promotion_of((*left)->elem, (*right)->elem);
    // Only a complex promotion rewrites components; a realified side is read in place.
    if (p.complexify_left)
        left = shared_array(complexify(**left));
    if (p.complexify_right)
        right = shared_array(complexify(**right));
    // From here on the promoted fibers are what count. An array's own `elem` can still say Int
    // where the promotion reads it as Real, so the tests below use `fl` and `fr`.
    const Elem& fl = p.left;
    const Elem& fr = p.right;
    // These refusals come before the equal-fiber test, which two rotations of one kind would pass,
    // and would then be compared component by component.
    if (is_rotation(fl))
        return err_group_compare(op, fl);
    if (is_rotation(fr))
        return err_group_compare(op, fr);
    // Bare rotations on either side have returned by now, so what these two calls can still catch
    // is a product with a rotation among its fields.
    if (auto m = rotation_refusal(op, fl))
        return *m;
    if (auto m = rotation_refusal(op, fr))
        return *m;
    const std::string sym(op_sym(op));
    // Equality asks for the same fiber on both sides, and an ordering for two numeric ones. Either
    // way a single component width fits both operands, which `compare_sites` relies on.
    if (!is_ordering(op)) {
        if (!(fl == fr))
            return "`" + sym + "` needs equal fibers, got " + fl.type_text() + " and " + fr.type_text();
    } else if (fl.is(K::Product) || fr.is(K::Product)) {
        // When both sides are products, the left one is named.
        const ProductDef& def = fl.is(K::Product) ? fl.def() : fr.def();
        return "`" + sym + "` over " + def.name + " — a product declares no order; compare a component, one of " +
               def.names() + " (R:product-fiber)";
    } else if (!is_numeric(fl) || !is_numeric(fr)) {
        return err_fiber_order(op, fl, fr);
    }
    // The plan is made for the Bool result, so it does not carry the operands' width; that is
    // passed separately as `fl.dim()`.
    auto plan = zip_plan(sym, **left, **right, Elem::boolean());
    if (!plan)
        return std::move(plan).error();
    // After `complexify` the components match the promoted width: a Real 3 facing a Complex field
    // is the pair (3, 0), equal to a site (3, 0) and unequal to (3, 1). This must run before the
    // plan is moved into the result.
    auto data = compare_sites(op, **left, **right, *plan, fl.dim());
    return Value::array(std::move(*plan).field(Elem::boolean(), std::move(data)));
}

// ---- value comparison ----

Result<bool, Msg> value_eq(const Value& a, const Value& b) {
    auto refuse = [&] { return Result<bool, Msg>::fail("cannot compare " + a.type_name() + " and " + b.type_name()); };
    // A Bool equals or differs from another Bool, is unequal to `none`, and is refused against
    // everything else, so a Bool against a number is an error and not false.
    if (const bool* x = a.if_bool()) {
        if (const bool* y = b.if_bool())
            return *x == *y;
        return b.is_none() ? Result<bool, Msg>(false) : refuse();
    }
    if (const auto x = a.if_str()) {
        if (const auto y = b.if_str())
            return *x == *y;
        return b.is_none() ? Result<bool, Msg>(false) : refuse();
    }
    // This has to stay ahead of the range and space arms: they would refuse `none` on the left,
    // where the answer is false.
    if (a.is_none())
        return b.is_none();
    // These two arms look at `b` first, so a range or space on the left with some other kind on
    // the right passes them by and is settled further down.
    if (const auto* y = b.if_range()) {
        const auto* x = a.if_range();
        return x ? Result<bool, Msg>(*x == *y) : refuse();
    }
    if (const IndexSpace* y = b.if_space()) {
        const IndexSpace* x = a.if_space();
        return x ? Result<bool, Msg>(*x == *y) : refuse();
    }
    // Whatever is still on the left here is a present value, so it is unequal to `none`.
    if (b.is_none())
        return false;
    // Numbers of either kind meet as doubles, so 1 equals 1.0, and two Ints that round to the same
    // double count as equal.
    auto x = value::as_f64(a);
    auto y = value::as_f64(b);
    if (x && y)
        return *x == *y;
    return refuse();
}

Answer value_compare(BinOp op, const Value& a, const Value& b) {
    // Two numbers compare as 64-bit floats, as `two_numbers` compares them.
    if (std::optional<Value> v = two_numbers(op, a, b))
        return std::move(*v);
    // Numbers have been answered for all six operators by now, so an ordering that gets this far,
    // such as one between two texts, has nothing to order by.
    if (op != BinOp::Eq && op != BinOp::Ne)
        return err_compare(op, a, b);
    // A refusal is returned for `!=` as well as `==`: values of kinds that do not compare are an
    // error, not simply unequal.
    auto eq = value_eq(a, b);
    if (!eq)
        return std::move(eq).error();
    return Answer(std::in_place, truth_value(op == BinOp::Eq ? *eq : !*eq));
}

// ---- refusals ----

Msg err_compare(BinOp op, const Value& a, const Value& b) {
    return std::string("cannot ") + (is_ordering(op) ? "order " : "compare ") + a.type_name() + " and " +
           b.type_name();
}

Msg err_group_compare(BinOp op, const Elem& rotation) {
    const std::string head = "`" + std::string(op_sym(op)) + "` over a " + rotation.type_text();
    // The log of an SO2 is one angle, whose size `abs` gives; the log of an SO3 is a vector, which
    // needs `norm`.
    const std::string fn = rotation.is(K::SO2) ? "abs" : "norm";
    if (!is_ordering(op))
        return head +
               " — a rotation round-trips through its chart within a rounding granule, and a unit quaternion "
               "double-covers the rotation it names, so exact equality decides less than it says: ask how far "
               "apart two rotations are, `" +
               fn + "(log(inv(a) * b)) < tol` (R:group-fiber)";
    return head + " — a group declares no order, and the angle between two rotations is what compares them: `" +
           fn + "(log(inv(a) * b))` (R:group-fiber)";
}

Msg err_fiber_order(BinOp op, const Elem& left, const Elem& right) {
    // Picks the operand to blame. The caller has found at least one side not numeric: 3 against a
    // Vec names the Vec, and when neither side is numeric the left one is named.
    const Elem& e = is_numeric(left) ? right : left;
    const std::string sym = "`" + std::string(op_sym(op)) + "`";
    switch (e.kind()) {
    case K::Bool:
        return sym + " orders two numbers, and this one is a Bool — truth declares no order: ask which truth a "
                     "value holds with `==`, and count the sites that hold it with a `reduce`";
    case K::Vec:
        return sym + " orders two numbers, and this one is a " + e.type_text() +
               " — a vector states no order, so order a component of it, which `v[0]` reads out";
    case K::Complex:
        return sym + " orders its operands, and ℂ states no order — order by modulus with `abs`, which is what "
                     "a comparison over complex data means";
    case K::Site:
        return sym + " over a Site fiber — ℤ^k carries no order of its own, and a lexicographic one would be a "
                     "convention this language never states: compare a coordinate, which `i[0]` reads out";
    // Products and rotations do not arrive here from `fiber_compare`, which answers them earlier
    // with their own messages.
    default:
        return sym + " orders two numbers, and this one is a " + e.type_text() +
               " — a fiber declares no order, and the number a comparison over it means is the one the "
               "document names";
    }
}

// ---- truth operators ----

Answer truth_binop(BinOp op, const Value& a, const Value& b) {
    // Two Bools join as the two rank-0 fields they read as would, without making them.
    const bool* x = a.if_bool();
    const bool* y = b.if_bool();
    // Both operands are already evaluated values, so `&&` and `||` spare no evaluation in the
    // document's own expression.
    if (x && y)
        return Answer(std::in_place, truth_value(op == BinOp::And ? (*x && *y) : (*x || *y)));
    const std::string sym(op_sym(op));
    auto left = as_truth(a);
    auto right = as_truth(b);
    if (!left || !right)
        return "`" + sym + "` joins two truths, got " + a.type_name() + " and " + b.type_name() +
               " — the fiber it reads is `Bool`, which a comparison decides: `a > b` states one at every site "
               "of a field, and `if` selects a value from one";
    // A lone Bool facing a field is rank-0 and can be lifted over its sites; boxes that do not fit
    // are refused by the plan.
    auto plan = zip_plan(sym, **left, **right, Elem::boolean());
    if (!plan)
        return std::move(plan).error();
    auto zip = [&](auto f) {
        return kernels::zip_comps((*left)->data, plan->lift_left, (*right)->data, plan->lift_right, plan->count,
                                  1, f);
    };
    // Any nonzero component reads as true, and the result is written back as exactly 1.0 or 0.0.
    auto data = op == BinOp::And
                    ? zip([](double x, double y) noexcept { return ((x != 0.0) & (y != 0.0)) ? 1.0 : 0.0; })
                    : zip([](double x, double y) noexcept { return ((x != 0.0) | (y != 0.0)) ? 1.0 : 0.0; });
    return Value::array(std::move(*plan).field(Elem::boolean(), std::move(data)));
}

} // namespace glimmer::eval
