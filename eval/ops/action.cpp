// `@`, the action a fiber declares: rotations on vectors (and on rotations of their own
// group), matrices on vectors, covectors paired with vectors, and metrics lowering a vector
// or applying themselves to a covector. Every other pairing is refused.
//
//   act_sites      the walker the per-site pairings share
//   the pairings   the arithmetic of one site each
//   action_binop   the dispatch on the two fibers
#include "eval/ops/operands.h"
#include "eval/ops/ops.h"
#include "eval/ops/rotations.h"

namespace glimmer::eval {

namespace {

using K = Elem::Kind;

// The pairings walk two aligned fields into one result buffer, sized once: a step reads
// one site of each side and writes the result fiber's components of that site. (The
// builtins' `zip_sites` lets a step refuse and hands back a vector per site; no pairing
// here can fail once the fibers match, so this walker writes in place.)
template <class Step>
Answer act_sites(const ArrayData& left, const ArrayData& right, const Elem& fiber, Step step) {
    auto plan = zip_plan("@", left, right, fiber);
    if (!plan)
        return std::move(plan).error();
    const uint64_t dl = left.elem.dim(), dr = right.elem.dim(), d = fiber.dim();
    Components out(static_cast<size_t>(plan->count * d));
    for (uint64_t s = 0; s < plan->count; ++s)
        step(left.data.data() + (plan->lift_left ? 0 : s * dl),
             right.data.data() + (plan->lift_right ? 0 : s * dr), out.data() + s * d);
    return Value::array(std::move(*plan).field(fiber, std::move(out)));
}

// A vector fiber of width k over exactly Real elements.
bool real_vector(const Elem& e, uint64_t k) {
    return e.is(K::Vec) && e.width() == k && e.element().is(K::Real);
}

// Counter-clockwise by θ, with ℓ = (cos θ, sin θ).
void rotate_so2(const double* l, const double* v, double* out) {
    out[0] = l[0] * v[0] - l[1] * v[1];
    out[1] = l[1] * v[0] + l[0] * v[1];
}

// v + w·t + q × t with t = 2 (q × v): the rotation p v p⁻¹ for a unit p, computed from the
// stored quaternion as it is, without normalising.
void rotate_so3(const double* l, const double* v, double* out) {
    const double w = l[0], qx = l[1], qy = l[2], qz = l[3];
    const double tx = 2.0 * (qy * v[2] - qz * v[1]);
    const double ty = 2.0 * (qz * v[0] - qx * v[2]);
    const double tz = 2.0 * (qx * v[1] - qy * v[0]);
    out[0] = v[0] + w * tx + (qy * tz - qz * ty);
    out[1] = v[1] + w * ty + (qz * tx - qx * tz);
    out[2] = v[2] + w * tz + (qx * ty - qy * tx);
}

// Entry (i, j) of a metric stored as its upper triangle, row by row.
uint64_t packed(uint64_t n, uint64_t i, uint64_t j) {
    const uint64_t m = i < j ? i : j;
    const uint64_t gap = i < j ? j - i : i - j;
    return m * (2 * n + 1 - m) / 2 + gap;
}

Msg err_action(const std::string& left, const std::string& right) {
    return "`@` is the action a fiber declares, and " + left + " against " + right +
           " declares none (R:group-fiber)";
}

} // namespace

Answer action_binop(const Value& a, const Value& b) {
    const ArrayData* l = a.if_array();
    const ArrayData* r = b.if_array();
    if (!l || !r)
        return err_action(a.type_name(), b.type_name());
    const Elem& le = l->elem;
    const Elem& re = r->elem;
    switch (le.kind()) {
    case K::SO2:
        if (re.is(K::SO2))
            return compose_group(*l, *r);
        if (real_vector(re, 2))
            return act_sites(*l, *r, re, rotate_so2);
        break;
    case K::SO3:
        if (re.is(K::SO3))
            return compose_group(*l, *r);
        if (real_vector(re, 3))
            return act_sites(*l, *r, re, rotate_so3);
        break;
    case K::Mat: {
        const uint64_t rows = le.rows(), cols = le.cols();
        if (!real_vector(re, cols))
            break;
        return act_sites(*l, *r, Elem::vec_of(Elem::real(), rows),
                         [rows, cols](const double* m, const double* v, double* out) {
                             for (uint64_t i = 0; i < rows; ++i) {
                                 double sum = -0.0;
                                 for (uint64_t j = 0; j < cols; ++j)
                                     sum += m[i * cols + j] * v[j];
                                 out[i] = sum;
                             }
                         });
    }
    case K::Form: {
        const uint64_t n = le.dimension();
        if (le.degree() != 1 || !real_vector(re, n))
            break;
        return act_sites(*l, *r, Elem::real(), [n](const double* c, const double* v, double* out) {
            double sum = -0.0;
            for (uint64_t k = 0; k < n; ++k)
                sum += c[k] * v[k];
            out[0] = sum;
        });
    }
    case K::Metric: {
        // Lowering a vector and applying the metric to a covector are the same numbers;
        // only the fiber of the result tells them apart.
        const uint64_t n = le.dimension();
        Elem fiber;
        if (real_vector(re, n))
            fiber = Elem::covector(n);
        else if (re.is(K::Form) && re.degree() == 1 && re.dimension() == n)
            fiber = Elem::vec_of(Elem::real(), n);
        else
            break;
        return act_sites(*l, *r, fiber, [n](const double* g, const double* x, double* out) {
            for (uint64_t i = 0; i < n; ++i) {
                double sum = -0.0;
                for (uint64_t j = 0; j < n; ++j)
                    sum += g[packed(n, i, j)] * x[j];
                out[i] = sum;
            }
        });
    }
    default:
        break;
    }
    return err_action(le.type_text(), re.type_text());
}

} // namespace glimmer::eval
