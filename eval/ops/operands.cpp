// Alignment, promotion and the component-wise combination of two arrays.
//
//   alignment      ZipPlan, zip_plan, err_boxes, result_size
//   combination    field_zip, scale_sections
//   promotion      promotion_of, realify, complexify, and the entries fibered and promoted
#include "eval/ops/operands.h"

#include "base/checked.h"
#include "eval/ops/kernels.h"
#include "eval/ops/ops.h"

namespace glimmer::eval {

// ---- alignment ----

ArrayData ZipPlan::field(Elem elem, Components data) && {
    // Moves the shape and start out of the plan, hence the && qualifier: the count and lift flags
    // must be used to compute `data` before this call.
    return ArrayData{std::move(shape), std::move(elem), std::move(data), {}}.located(std::move(start));
}

Msg err_boxes(std::string_view text, const ArrayData& left, const ArrayData& right) {
    return "`" + std::string(text) + "` combines two fields over one box, and these differ — " +
           left.space().text() + " against " + right.space().text() +
           " — a bare number lifts, a range subscript restricts to a sub-box, and any other alignment is "
           "stated site by site: `for i in space(a) { … }` reads both fields at global coordinates "
           "(R:located-field)";
}

bool same_box(const ArrayData& a, const ArrayData& b) {
    if (a.shape != b.shape)
        return false;
    if (a.start == b.start)
        return true;
    // An empty start and a start of explicit zeros differ as stored vectors yet name the same box,
    // so the last word goes to the starts that the index spaces report.
    return a.space().start == b.space().start;
}

Result<ZipPlan, Msg> zip_plan(std::string_view text, const ArrayData& left, const ArrayData& right) {
    // Asked before any rank test, so two rank-0 operands become a plain one-site plan with neither
    // side lifted.
    if (same_box(left, right))
        return ZipPlan{left.shape, left.start, left.count(), false, false};
    if (right.rank() > 0) {
        if (left.rank() > 0)
            return err_boxes(text, left, right);
        return ZipPlan{right.shape, right.start, right.count(), true, false};
    }
    // Only the right side has rank 0 here: shapes [3] and [] give three sites, with the right one
    // read at each.
    return ZipPlan{left.shape, left.start, left.count(), false, true};
}

Result<ZipPlan, Msg> zip_plan(std::string_view text, const ArrayData& left, const ArrayData& right,
                              const Elem& fiber) {
    auto plan = zip_plan(text, left, right);
    if (!plan)
        return plan;
    // Only the refusal matters. The accepted size is dropped, and callers may then multiply
    // plan.count by the fiber's dimension without overflow.
    if (auto size = result_size(text, plan->count, fiber); !size)
        return std::move(size).error();
    return plan;
}

Result<uint64_t, Msg> result_size(std::string_view text, uint64_t count, const Elem& elem) {
    uint64_t dim = elem.dim();
    // A product that overflows 64 bits comes back empty and falls into the same refusal as one
    // past the cap. The cap itself is allowed: 2^30 sites of 2 components pass, of 3 do not.
    auto total = checked::mul<uint64_t>(count, dim);
    if (total && *total <= MAX_RESULT_COMPONENTS)
        return *total;
    return "`" + std::string(text) + "`: the result would hold " + std::to_string(count) + " sites of " +
           std::to_string(dim) + " components each, more than the " + std::to_string(MAX_RESULT_COMPONENTS) +
           " components one array may hold";
}

// ---- combination ----

Result<ArrayData, Msg> field_zip_as(BinOp op, const ArrayData& left, const ArrayData& right, Elem fiber) {
    // The size is checked with the left fiber, and both runs are read with its dimension, so
    // `fiber` must have that same dimension.
    auto plan = zip_plan(op_sym(op), left, right, left.elem);
    if (!plan)
        return std::move(plan).error();
    uint64_t dim = left.elem.dim();
    // `op` must be one of + - * / ^, since with_arith stops the program on any other. The lambda
    // is instantiated once per operator, which keeps the choice out of the loop.
    auto data = kernels::with_arith(op, [&](auto f) {
        return kernels::zip_comps(left.data, plan->lift_left, right.data, plan->lift_right, plan->count, dim, f);
    });
    return std::move(*plan).field(std::move(fiber), std::move(data));
}

Result<ArrayData, Msg> field_zip(BinOp op, const ArrayData& left, const ArrayData& right) {
    return field_zip_as(op, left, right, left.elem);
}

Answer scale_sections_as(BinOp op, const ArrayData& fibered, const ArrayData& scalars, bool scalars_left,
                         Elem fiber) {
    const ArrayData& left = scalars_left ? scalars : fibered;
    const ArrayData& right = scalars_left ? fibered : scalars;
    // The plan is made in the written order so that a refusal names the boxes as the operands
    // stood; the two lift flags are then mapped back to the fibered and scalar roles.
    auto plan = zip_plan(op_sym(op), left, right, fibered.elem);
    if (!plan)
        return std::move(plan).error();
    const bool lift_f = scalars_left ? plan->lift_right : plan->lift_left;
    const bool lift_s = scalars_left ? plan->lift_left : plan->lift_right;
    const size_t dim = static_cast<size_t>(fibered.elem.dim());
    // A site of `scalars` may hold several components; stepping by its full dimension reads the
    // first of each.
    const size_t stride = static_cast<size_t>(scalars.elem.dim());
    const double* x = fibered.data.data();
    const double* s = scalars.data.data();
    auto data = kernels::with_arith(op, [&](auto f) {
        return kernels::generated(static_cast<size_t>(plan->count) * dim, [=](size_t i) noexcept {
            // With dim 3, i = 7 is component 1 of site 2: it reads x[7], or x[1] when the fibered
            // side is lifted, and s[2 * stride]. A dim of 0 makes the run empty, so the division
            // is never reached.
            size_t site = i / dim;
            double sigma = s[lift_s ? 0 : site * stride];
            // The component comes first even when scalars_left is set, which matters for - / and
            // ^: the flag affects the alignment and its messages, not the order of the arguments.
            return f(x[lift_f ? i % dim : i], sigma);
        });
    });
    return Value::array(std::move(*plan).field(std::move(fiber), std::move(data)));
}

Answer scale_sections(BinOp op, const ArrayData& fibered, const ArrayData& scalars, bool scalars_left) {
    return scale_sections_as(op, fibered, scalars, scalars_left, fibered.elem);
}

// ---- promotion ----

Promotion promotion_of(const Elem& left, const Elem& right) {
    using K = Elem::Kind;
    auto kind_l = left.leaf().kind();
    auto kind_r = right.leaf().kind();
    auto number = [](K k) { return k == K::Real || k == K::Int; };
    // The leaves are compared, so the rule reaches fibers built over numbers as well as plain
    // numbers.
    if (kind_l == K::Complex && number(kind_r))
        return {left, right.complexified(), false, true};
    if (kind_r == K::Real && kind_l == K::Int)
        return {left.realified(), right, false, false};
    if (kind_r == K::Int && kind_l == K::Real)
        return {left, right.realified(), false, false};
    if (kind_r == K::Complex && number(kind_l))
        return {left.complexified(), right, true, false};
    // Equal leaves, and pairs that no rule above covers, come back unchanged; this is not a sign
    // that the two fibers agree.
    return {left, right, false, false};
}

ArrayData realify(const ArrayData& a) {
    // Int components are already stored as doubles, so the fiber changes and the numbers do not.
    return a.like(a.elem.realified(), a.data.copy());
}

ArrayData complexify(const ArrayData& a) {
    const double* x = a.data.data();
    // Each number x becomes the pair (x, 0), so [5, 7] turns into [5, 0, 7, 0]: index 2 is even
    // and reads x[1].
    auto data = kernels::generated(a.data.size() * 2,
                                   [x](size_t i) noexcept { return (i & 1) ? 0.0 : x[i >> 1]; });
    return a.like(a.elem.complexified(), std::move(data));
}

std::optional<ArrayPtr> fibered(const Value& v) {
    // A number becomes a rank-0 array, which zip_plan can lift over any box. An Int beyond 2^53
    // may be rounded by the cast to double.
    if (const int64_t* n = v.if_int())
        return shared_array(ArrayData{{}, Elem::integer(), {static_cast<double>(*n)}, {}});
    if (const double* x = v.if_real())
        return shared_array(ArrayData{{}, Elem::real(), {*x}, {}});
    if (v.if_array())
        return v.array_ptr();
    return std::nullopt;
}

std::pair<ArrayPtr, ArrayPtr> promoted(const ArrayPtr& left, const ArrayPtr& right) {
    Promotion p = promotion_of(left->elem, right->elem);
    auto side = [](const ArrayPtr& a, const Elem& fiber, bool complex) -> ArrayPtr {
        // Tested before the fiber comparison, because a complexified fiber also differs from the
        // operand's own and would otherwise be sent to realify.
        if (complex)
            return shared_array(complexify(*a));
        if (!(fiber == a->elem))
            return shared_array(realify(*a));
        // An operand that needs no promotion is shared, not copied, so the result may be the
        // caller's own array.
        return a;
    };
    return {side(left, p.left, p.complexify_left), side(right, p.right, p.complexify_right)};
}

} // namespace glimmer::eval
