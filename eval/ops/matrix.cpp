// The matrix product: two Mat fields multiplied site by site, each result entry summed over
// the inner dimension in order from its first product (no starting zero, so an identity
// factor leaves finite entries bit for bit unchanged).
#include "eval/ops/ops.h"

#include "eval/ops/kernels.h"

namespace glimmer::eval {

Answer mat_product(const ArrayData& left, const ArrayData& right) {
    using K = Elem::Kind;
    if (!left.elem.is(K::Mat) || !right.elem.is(K::Mat))
        return Msg("internal error: entered unreachable code: dispatched on Mat fibers");
    const uint64_t rows = left.elem.rows();
    const uint64_t inner = left.elem.cols();
    const uint64_t cols = right.elem.cols();
    if (right.elem.rows() != inner)
        return "`*`: the matrix product needs agreeing inner dimensions, got " + left.elem.type_text() +
               " and " + right.elem.type_text();
    auto plan = zip_plan("*", left, right);
    if (!plan)
        return std::move(plan).error();
    Elem fiber = Elem::mat(rows, cols);
    // An empty inner dimension makes a result from operands that hold nothing, so its size
    // is checked before anything is allocated.
    auto size = result_size("*", plan->count, fiber);
    if (!size)
        return std::move(size).error();

    const size_t r = static_cast<size_t>(rows), k = static_cast<size_t>(inner), c = static_cast<size_t>(cols);
    const size_t left_dim = r * k, right_dim = k * c, out_dim = r * c;
    const double* a = left.data.data();
    const double* b = right.data.data();
    const bool lift_a = plan->lift_left, lift_b = plan->lift_right;
    auto data = kernels::generated(static_cast<size_t>(*size), [=](size_t n) noexcept {
        if (k == 0)
            return -0.0;
        const size_t site = n / out_dim, at = n % out_dim;
        const size_t i = at / c, j = at % c;
        const double* A = a + (lift_a ? 0 : site * left_dim) + i * k;
        const double* B = b + (lift_b ? 0 : site * right_dim) + j;
        double sum = A[0] * B[0];
        for (size_t m = 1; m < k; ++m)
            sum += A[m] * B[m * c];
        return sum;
    });
    return Value::array(std::move(*plan).field(std::move(fiber), std::move(data)));
}

} // namespace glimmer::eval
