// The matrix product: two Mat fields multiplied site by site, each result entry summed over
// the inner dimension in order from its first product (no starting zero, so an identity
// factor leaves finite entries bit for bit unchanged).
#include "eval/ops/ops.h"

#include <vector>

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
    // An empty inner dimension makes a result from operands that hold nothing, so its size
    // is checked before anything is allocated.
    Elem fiber = Elem::mat(rows, cols);
    auto plan = zip_plan("*", left, right, fiber);
    if (!plan)
        return std::move(plan).error();

    const size_t r = static_cast<size_t>(rows), k = static_cast<size_t>(inner), c = static_cast<size_t>(cols);
    const size_t left_dim = r * k, right_dim = k * c;
    const size_t count = static_cast<size_t>(plan->count);
    const size_t size = count * r * c;
    // Each entry is written once, straight after its sum; zeroing the storage first would
    // touch every page of a large result twice.
    Components data;
    if (k == 0)
        data.assign(size, -0.0);
    else
        data.reserve(size);
    for (size_t site = 0; k > 0 && site < count; ++site) {
        const double* A = left.data.data() + (plan->lift_left ? 0 : site * left_dim);
        const double* B = right.data.data() + (plan->lift_right ? 0 : site * right_dim);
        for (size_t i = 0; i < r; ++i, A += k)
            for (size_t j = 0; j < c; ++j) {
                double sum = A[0] * B[j];
                for (size_t m = 1; m < k; ++m)
                    sum += A[m] * B[m * c + j];
                data.push_back(sum);
            }
    }
    return Value::array(std::move(*plan).field(std::move(fiber), std::move(data)));
}

} // namespace glimmer::eval
