// Linear algebra site by site: `det`, `trace`, `inv`, `solve`, `pull`, `dot` and `norm`,
// over the two kernels (a determinant by elimination and a Gauss–Jordan solve) and the
// contraction of two fields that `dot` and `norm` share.
#include "eval/builtins/linalg.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "eval/builtins/coerce.h"
#include "eval/builtins/families.h"
#include "eval/builtins/products.h"
#include "eval/ops/operands.h"
#include "eval/ops/ops.h"
#include "value/convert.h"
#include "value/map.h"

namespace glimmer::eval {

namespace {

// Both arrays aligned under `name` (one box, or one side a single value), `step` run on the
// two sides' components at every site in storage order into an array of `fiber`; `step`
// answers the site's components or a refusal, which ends the walk.
template <class Step>
Answer zip_sites(std::string_view name, const ArrayData& left, const ArrayData& right, const Elem& fiber,
                 Step&& step) {
    // Alignment is settled before any site runs, so `step` can take it that both pointers it
    // receives address a whole site.
    auto plan = zip_plan(name, left, right, fiber);
    if (!plan)
        return std::move(plan).error();
    const uint64_t dl = left.elem.dim(), dr = right.elem.dim();
    Components out;
    out.reserve(static_cast<size_t>(plan->count * fiber.dim()));
    for (uint64_t s = 0; s < plan->count; ++s) {
        // A lifted side keeps its pointer on its one value while the other side advances. One 2×2
        // matrix solved against a field of 2-vectors hands `step` matrix offset 0 at every site
        // and vector offsets 0, 2, 4 and so on.
        auto r = step(left.data.data() + (plan->lift_left ? 0 : s * dl),
                      right.data.data() + (plan->lift_right ? 0 : s * dr));
        // Nothing is answered for the sites already done: a single refusing site refuses the whole
        // call.
        if (!r)
            return std::move(r).error();
        out.insert(out.end(), r->begin(), r->end());
    }
    // The plan is moved from here, so this must stay after the last read of its count and lift
    // flags.
    return Value::array(std::move(*plan).field(fiber, std::move(out)));
}

// The row among from..n-1 whose entry in column `col` is largest in magnitude, compared as
// the magnitudes' bit patterns: a NaN beats every number, and a tie goes to the later row.
uint64_t pivot_row(uint64_t n, std::span<const double> a, uint64_t col, uint64_t from) {
    uint64_t best = from;
    // With the sign cleared by fabs, the bits of a double order as unsigned integers the way
    // magnitudes do, with infinity above the finite values and NaN above infinity. So a zero pivot
    // comes back only when every candidate in the column is zero.
    uint64_t best_bits = std::bit_cast<uint64_t>(std::fabs(a[from * n + col]));
    for (uint64_t r = from + 1; r < n; ++r) {
        const uint64_t bits = std::bit_cast<uint64_t>(std::fabs(a[r * n + col]));
        // `>=` rather than `>` is what hands ties to the later row: a column holding 2 and -2
        // picks the second. Changing it would change which rows get swapped, and with them the
        // rounding of the results.
        if (bits >= best_bits) {
            best = r;
            best_bits = bits;
        }
    }
    return best;
}

// `width` is the column count of the matrix passed, so the same routine serves the n-wide A and
// the m-wide B of `gauss_solve`.
void swap_rows(std::span<double> a, uint64_t width, uint64_t i, uint64_t j) {
    for (uint64_t c = 0; c < width; ++c)
        std::swap(a[i * width + c], a[j * width + c]);
}

// One site's packed metric as the full symmetric n×n matrix.
Components expand_metric(uint64_t n, const double* packed) {
    Components full(n * n);
    for (uint64_t i = 0; i < n; ++i)
        for (uint64_t j = 0; j < n; ++j) {
            const uint64_t a = std::min(i, j), b = std::max(i, j);
            // The packed form holds the upper triangle row by row, and row a starts after a(2n + 1
            // - a)/2 entries. For n = 3, entry (2, 1) becomes a = 1, b = 2 and reads index 1·6/2 +
            // 1 = 4, in the order 00, 01, 02, 11, 12, 22.
            full[i * n + j] = packed[a * (2 * n + 1 - a) / 2 + (b - a)];
        }
    return full;
}

Components identity(uint64_t n) {
    Components b(n * n, 0.0);
    for (uint64_t i = 0; i < n; ++i)
        b[i * n + i] = 1.0;
    return b;
}

// The square Mat array that `det` and `trace` read.
Result<const ArrayData*, Msg> square_mat(std::string_view name, const Value& v) {
    const ArrayData* a = v.if_array();
    if (!a)
        return quoted(name) + ": expected a Mat-fibered array, got " + v.type_name();
    // The fiber kind is tested before the shape, since rows and columns are compared only for a
    // Mat.
    if (!a->elem.is(Elem::Kind::Mat))
        return quoted(name) + " reads the Mat fiber, and this fiber is " + a->elem.type_text();
    if (a->elem.rows() != a->elem.cols())
        return quoted(name) + ": a square matrix has one, and this is " + a->elem.type_text();
    return a;
}

// A Real at every site of a square Mat array: f(n, m) of the site's n x n matrix m.
template <class F> Answer per_square_mat(std::string_view name, const Value& v, F f) {
    auto m = square_mat(name, v);
    if (!m)
        return std::move(m).error();
    const ArrayData& a = **m;
    const uint64_t n = a.elem.rows();
    const uint64_t count = a.count();
    Components out;
    out.reserve(static_cast<size_t>(count));
    for (uint64_t s = 0; s < count; ++s)
        out.push_back(f(n, a.data.data() + s * n * n));
    return Value::array(a.like(Elem::real(), std::move(out)));
}

// `det_site` destroys its input, so each site is copied out of the argument's array first. One
// scratch buffer is refilled for all the sites.
Answer det_case(std::string_view name, std::span<const Value> args) {
    Components scratch;
    return per_square_mat(name, args[0], [&](uint64_t n, const double* m) {
        scratch.assign(m, m + n * n);
        return det_site(n, scratch);
    });
}

Answer trace_case(std::string_view name, std::span<const Value> args) {
    return per_square_mat(name, args[0], [](uint64_t n, const double* m) {
        // Negative zero is the exact identity of addition: -0.0 + x is x for every x, -0.0
        // included. Starting from +0.0 would turn the trace of a matrix whose diagonal is all -0.0
        // into +0.0.
        double sum = -0.0;
        for (uint64_t i = 0; i < n; ++i)
            sum += m[i * n + i];
        return sum;
    });
}

// Three ways to an inverse, chosen by fiber: rotations are conjugated, a Mat is solved against the
// identity, and a Metric is unpacked, solved and packed again. Each answer keeps the fiber of its
// argument.
Answer inv_case(std::string_view, std::span<const Value> args) {
    const ArrayData* a = args[0].if_array();
    // Real here only stands for "no array", so that the kind can be tested without reading through
    // a null pointer; the refusal below covers it.
    const Elem::Kind kind = a ? a->elem.kind() : Elem::Kind::Real;
    if (!a || (kind != Elem::Kind::SO2 && kind != Elem::Kind::SO3 && kind != Elem::Kind::Mat &&
               kind != Elem::Kind::Metric))
        return "`inv`: inverts a group-, Mat- or Metric-fibered array, and this is " + args[0].type_name();
    const uint64_t count = a->count();
    Components out;
    if (kind == Elem::Kind::SO2 || kind == Elem::Kind::SO3) {
        // The inverse rotation: the angle's sine, or the quaternion's vector part, negated.
        out = a->data.copy();
        const uint64_t d = a->elem.dim();
        // Component 0, the cosine or the quaternion's w, is kept, so k starts at 1: (w, x, y, z)
        // becomes (w, -x, -y, -z). No norm is divided out, so this is the inverse only for
        // components of unit length.
        for (uint64_t s = 0; s < count; ++s)
            for (uint64_t k = 1; k < d; ++k)
                out[s * d + k] = -out[s * d + k];
        return Value::array(a->like(a->elem, std::move(out)));
    }
    if (kind == Elem::Kind::Mat) {
        if (a->elem.rows() != a->elem.cols())
            return "`inv`: a square matrix inverts, and this is " + a->elem.type_text();
        const uint64_t n = a->elem.rows();
        out.reserve(a->data.size());
        // Scratch for the elimination, refilled at each site; the argument's own data is never
        // written.
        Components m(n * n);
        for (uint64_t s = 0; s < count; ++s) {
            std::copy_n(a->data.begin() + static_cast<ptrdiff_t>(s * n * n), n * n, m.begin());
            Components b = identity(n);
            if (!gauss_solve(n, m, b, n))
                return Msg("`inv`: this matrix is singular — invertibility is data-dependent, so the refusal lives at "
                           "the value rather than in the fiber grammar (R:failure-modes, R:group-fiber)");
            out.insert(out.end(), b.begin(), b.end());
        }
        return Value::array(a->like(a->elem, std::move(out)));
    }
    const uint64_t n = a->elem.dimension();
    const uint64_t d = a->elem.dim();
    out.reserve(a->data.size());
    // Each pass unpacks one metric, solves it against the identity and appends the upper triangle
    // with j starting at i. That is the packed order `expand_metric` reads, for n = 2 the entries
    // 00, 01, 11, so the two must change together.
    for (uint64_t s = 0; s < count; ++s) {
        Components m = expand_metric(n, a->data.data() + s * d);
        Components x = identity(n);
        if (!gauss_solve(n, m, x, n))
            return Msg("`inv`: this metric is degenerate — a Determined failure, as a singular matrix inverse is "
                       "(R:failure-modes, R:group-fiber)");
        // The solution made exactly symmetric, whatever rounding did to its two triangles.
        for (uint64_t i = 0; i < n; ++i)
            for (uint64_t j = i; j < n; ++j)
                out.push_back((x[i * n + j] + x[j * n + i]) * 0.5);
    }
    return Value::array(a->like(a->elem, std::move(out)));
}

// `A` is checked first because its size fixes the only fiber `b` may have, a Vec of n Reals. `b`
// may also be a plain series of n numbers.
Answer solve_case(std::string_view, std::span<const Value> args) {
    const ArrayData* a = args[0].if_array();
    if (!a)
        return "`solve`: `A` is a Mat-fibered array, got " + args[0].type_name();
    if (!a->elem.is(Elem::Kind::Mat))
        return "`solve`: `A` is a Mat-fibered array, and this fiber is " + a->elem.type_text();
    if (a->elem.rows() != a->elem.cols())
        return "`solve`: a square system solves, and this is " + a->elem.type_text();
    const uint64_t n = a->elem.rows();
    const Elem vec_n = Elem::vec_of(Elem::real(), n);
    ArrayPtr b;
    // An array of the right fiber is shared rather than rebuilt. The series branch must build a
    // new array, so `b` is an owning pointer that keeps either one alive through the walk.
    if (const ArrayData* given = args[1].if_array(); given && given->elem == vec_n)
        b = args[1].array_ptr();
    else if (auto xs = value::as_series(args[1]); xs && xs->size() == n)
        // A List is one site of a field, not a single value, so it meets a matrix field only
        // on the box [1].
        b = shared_array(ArrayData{{1}, vec_n, std::move(*xs), {}});
    else
        return "`solve`: `b` is a Vector<Real," + std::to_string(n) + "> channel, and this is " + args[1].type_name();
    Components m(n * n);
    return zip_sites("solve", *a, *b, vec_n, [&](const double* am, const double* bv) -> Result<Components, Msg> {
        // The matrix is copied again at every site, even when one matrix serves them all, because
        // the previous solve has reduced `m`.
        std::copy_n(am, n * n, m.begin());
        // The right-hand side becomes the solution in place: `gauss_solve` takes x as an n×1
        // matrix.
        Components x(bv, bv + n);
        if (!gauss_solve(n, m, x, 1))
            return Msg("`solve`: this system is singular — invertibility is data-dependent, so the refusal lives at "
                                        "the value (R:failure-modes, R:group-fiber)");
        return x;
    });
}

// Computes MᵀGM at each site, for an n-dimensional metric G and an n×k map M. The result is a
// metric on the k-dimensional space the map starts from.
Answer pull_case(std::string_view, std::span<const Value> args) {
    const ArrayData* g = args[0].if_array();
    const ArrayData* m = args[1].if_array();
    if (!g || !m)
        return "`pull`: a Metric pulled along a Mat, got " + args[0].type_name() + " and " + args[1].type_name();
    if (!g->elem.is(Elem::Kind::Metric) || !m->elem.is(Elem::Kind::Mat))
        return "`pull`: a Metric pulled along a Mat, got " + g->elem.type_text() + " and " + m->elem.type_text();
    const uint64_t n = g->elem.dimension();
    // Only the rows must match; the columns are free. A 3-dimensional metric along a 3×2 map gives
    // a 2-dimensional metric with 2·3/2 = 3 packed entries.
    if (m->elem.rows() != n)
        return "`pull`: the map lands in the metric's space, so its rows match — got " + g->elem.type_text() +
               " along " + m->elem.type_text();
    const uint64_t k = m->elem.cols();
    return zip_sites("pull", *g, *m, Elem::metric(k),
                     [&](const double* gp, const double* mp) -> Result<Components, Msg> {
                         const Components full = expand_metric(n, gp);
                         Components out;
                         out.reserve(k * (k + 1) / 2);
                         // The result is symmetric, so only j ≥ i is computed, in packed order.
                         // With G the 2×2 identity and M the column (1, 2), the single entry is
                         // 1·1 + 2·2 = 5.
                         for (uint64_t i = 0; i < k; ++i)
                             for (uint64_t j = i; j < k; ++j) {
                                 double sum = 0.0;
                                 for (uint64_t r = 0; r < n; ++r)
                                     for (uint64_t c = 0; c < n; ++c)
                                         sum += (full[r * n + c] * mp[r * k + i]) * mp[c * k + j];
                                 out.push_back(sum);
                             }
                         return out;
                     });
}

// The square root of the argument contracted with itself: (3, 4) gives 25 and then 5. A Product is
// taken apart first, since its `dot` answers a Map of components and has no single number to take
// a root of.
Answer norm_case(std::string_view name, std::span<const Value> args) {
    const Value& x = args[0];
    if (const ArrayData* a = x.if_array(); a && a->elem.is(Elem::Kind::Product)) {
        const std::vector<Value> parts = product_parts(a->elem.def(), *a);
        return factorwise_map(name, a->elem.def(), parts);
    }
    const Value pair[] = {x, x};
    // The caller's name is passed on, so a refusal from the contraction speaks of `norm` and not
    // of `dot`.
    Answer d = dot_arrays(name, pair);
    if (!d)
        return d;
    if (auto s = value::as_f64(*d); s && (d->if_int() || d->if_real()))
        return Value::real(std::sqrt(*s));
    const ArrayData* a = d->if_array();
    if (!a)
        return quoted(name) + ": the contraction answered " + d->type_name();
    const uint64_t count = a->count();
    const uint64_t dim = a->elem.dim();
    Components out;
    out.reserve(static_cast<size_t>(count));
    // Only the first component of each site is read. For a Complex contraction that is the real
    // part, which holds the whole squared length: 3 + 4i against itself gives 9 + 16 = 25, and its
    // imaginary part cancels to 12 - 12 = 0.
    for (uint64_t s = 0; dim > 0 && s < count; ++s)
        out.push_back(std::sqrt(a->data[s * dim]));
    if (dim == 0)
        out.assign(static_cast<size_t>(count), std::sqrt(0.0));
    return Value::array(a->like(Elem::real(), std::move(out)));
}

// ---- the contraction ----

// The fiber left after contracting one index of each of l and r; none when they state no
// such pairing.
std::optional<Elem> contracted(const Elem& l, const Elem& r) {
    // `err_operand` has already refused a bare Real operand, so the Real cases are reached only
    // through the recursion on Vec elements. A Real scales whatever it meets, so the other side's
    // fiber is what remains.
    if (l.is(Elem::Kind::Real))
        return r;
    if (l.is(Elem::Kind::Complex)) {
        if (r.is(Elem::Kind::Real) || r.is(Elem::Kind::Complex))
            return Elem::complex();
        return std::nullopt;
    }
    if (r.is(Elem::Kind::Real))
        return l;
    // The outer index is summed away and the elements are paired in turn. A Vec of 3 Reals against
    // a Vec of 3 Vecs of 2 Reals leaves a Vec of 2 Reals.
    if (l.is(Elem::Kind::Vec) && r.is(Elem::Kind::Vec) && l.width() == r.width())
        return contracted(l.element(), r.element());
    return std::nullopt;
}

// The refusal of an operand that carries no index to contract; none for one that does.
std::optional<Msg> err_operand(std::string_view name, const Value& v) {
    const ArrayData* a = v.if_array();
    const std::string n = quoted(name);
    if (!a)
        return n + ": expected vector-fibered arrays, got " + v.type_name() + " — build one with `vec`";
    const Elem& e = a->elem;
    const std::string t = e.type_text();
    // Passing here settles one operand alone. Vecs of widths 2 and 3 both pass, and it is
    // `contracted` that refuses them as a pair.
    switch (e.kind()) {
    case Elem::Kind::Vec:
    case Elem::Kind::Complex:
        return std::nullopt;
    case Elem::Kind::Color:
        return n + ": a Color is a fiber with no length and no angle — use `mix` to blend two of them, and a colormap "
                   "to give values colors";
    case Elem::Kind::Site:
        return n + ": a " + t +
               " names a position, and an inner product over ℤ^k wants a stated metric — `i[0]` reads a coordinate "
               "out, and `vec` is the constructor that claims the ℝ-linear structure";
    case Elem::Kind::SO2:
    case Elem::Kind::SO3:
        return n + ": a " + t +
               " carries no inner product — the algebra does: `log` reaches it, and `dot`/`norm` speak there "
               "(R:group-fiber)";
    case Elem::Kind::Mat:
        return n + ": a " + t +
               " multiplies through `*` and acts through `@` — its pairing is stated, never contracted blind "
               "(R:group-fiber)";
    case Elem::Kind::Form:
        return n + ": a " + t +
               " carries no inner product without a metric — pair it against a vector with `@`, or raise it with "
               "`inv(g) @ a` (R:group-fiber)";
    case Elem::Kind::Metric:
        return n + ": a " + t + " is the pairing itself — `g @ a @ b` is the scalar it takes (R:group-fiber)";
    default:
        return n + ": contracts a fiber index, and this argument's fiber is " + t +
               " — scale a Real-fibered array with `*`";
    }
}

// Requires at least one side to be a Product, as `dot_arrays` ensures; that is why the two
// refusals below can read the other side's definition. The answer is a Map with one entry per
// field, never a sum across fields.
Answer dot_products(std::string_view name, const Value& x, const Value& y) {
    const ArrayData* a = x.if_array();
    const ArrayData* b = y.if_array();
    const bool pa = a && a->elem.is(Elem::Kind::Product);
    const bool pb = b && b->elem.is(Elem::Kind::Product);
    if (!pb)
        return err_product_pair(name, a->elem.def().name, y);
    if (!pa)
        return err_product_pair(name, b->elem.def().name, x);
    // Equal definitions are what let the loop below pair the parts by position. The pointer test
    // comes first and spares the full comparison when both sides share one definition.
    if (!(a->elem.def_ptr() == b->elem.def_ptr() || a->elem.def() == b->elem.def()))
        return quoted(name) + " between " + product_named(a->elem.def_ptr()) + " and " + product_named(b->elem.def_ptr()) +
               " — a fiber is its components, and these state different ones (R:product-fiber)";
    const ProductDef& def = a->elem.def();
    const std::vector<Value> left = product_parts(def, *a);
    const std::vector<Value> right = product_parts(def, *b);
    std::vector<std::pair<std::string, Value>> entries;
    entries.reserve(def.fields.size());
    for (size_t i = 0; i < def.fields.size(); ++i) {
        const auto& [field, fiber] = def.fields[i];
        // Real and Int components carry no index to contract and `dot_arrays` would refuse them,
        // so they are multiplied. The rest go back through `dot_arrays`, which returns here for a
        // nested Product.
        Answer r = fiber.is(Elem::Kind::Real) || fiber.is(Elem::Kind::Int)
                       ? binop(BinOp::Mul, left[i], right[i])
                       : dot_arrays(name, std::vector<Value>{left[i], right[i]});
        if (!r)
            return err_component(name, def.name, field, r.error());
        entries.emplace_back(field, std::move(*r));
    }
    return Value::map(std::make_shared<const MapVal>(MapVal::held(std::move(entries))));
}

} // namespace

// Eliminates below the diagonal and multiplies the pivots, flipping the sign at each row swap. For
// rows (1, 2) and (3, 4), the swap makes the factor -1, the pivots are 3 and 2/3, and the result
// is -2. With n = 0 the loop never runs and the answer is 1.
double det_site(uint64_t n, std::span<double> a) {
    double factor = 1.0;
    for (uint64_t j = 0; j < n; ++j) {
        const uint64_t p = pivot_row(n, a, j, j);
        // The pivot is the largest magnitude left in the column, so zero means the rest of the
        // column is zero and the determinant is too. A NaN pivot does not equal zero and carries
        // on into the product.
        if (a[p * n + j] == 0.0)
            return 0.0;
        if (p != j) {
            swap_rows(a, n, p, j);
            factor = -factor;
        }
        for (uint64_t k = j + 1; k < n; ++k) {
            const double f = a[k * n + j] / a[j * n + j];
            // Skipping leaves the row untouched; subtracting 0 times an infinite entry would turn
            // it into NaN.
            if (f == 0.0)
                continue;
            // Columns left of j are not read again, so the update can start at j.
            for (uint64_t c = j; c < n; ++c)
                a[k * n + c] -= f * a[j * n + c];
        }
        factor *= a[j * n + j];
    }
    return factor;
}

// Each column is cleared above the pivot as well as below it, so A ends as the identity and no
// back substitution is needed. For A with rows (0, 2) and (4, 0) and B = (6, 8), the swap gives B
// = (8, 6), and dividing by the pivots 4 and 2 leaves X = (2, 3).
bool gauss_solve(uint64_t n, std::span<double> a, std::span<double> b, uint64_t m) {
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t p = pivot_row(n, a, i, i);
        if (a[p * n + i] == 0.0)
            return false;
        if (p != i) {
            // A row of A and the same row of B are one equation, so they move together. The
            // unknowns follow the columns, which never move, so no permutation has to be undone at
            // the end.
            swap_rows(a, n, p, i);
            swap_rows(b, m, p, i);
        }
        // Taken as a copy because the division below overwrites this very entry with 1 partway
        // along the row.
        const double pivot = a[i * n + i];
        for (uint64_t c = 0; c < n; ++c)
            a[i * n + c] /= pivot;
        for (uint64_t c = 0; c < m; ++c)
            b[i * m + c] /= pivot;
        for (uint64_t k = 0; k < n; ++k) {
            if (k == i)
                continue;
            // Copied for the same reason as the pivot: the update of A sets this entry to zero at
            // c = i, and both that loop and the one over B still need its value.
            const double d = a[k * n + i];
            if (d == 0.0)
                continue;
            for (uint64_t c = 0; c < n; ++c)
                a[k * n + c] -= d * a[i * n + c];
            for (uint64_t c = 0; c < m; ++c)
                b[k * m + c] -= d * b[i * m + c];
        }
    }
    return true;
}

// Follows the cases of `contracted`, and `out` must have the size of the fiber that one gives. It
// accumulates and never clears, so the caller supplies zeros.
void contract_add(const Elem& l, std::span<const double> p, const Elem& r, std::span<const double> q,
                  std::span<double> out) {
    const bool l_real = l.is(Elem::Kind::Real), r_real = r.is(Elem::Kind::Real);
    if (l_real && r_real) {
        out[0] += p[0] * q[0];
    } else if (l_real) {
        for (size_t i = 0; i < q.size() && i < out.size(); ++i)
            out[i] += q[i] * p[0];
    } else if (l.is(Elem::Kind::Complex) && r.is(Elem::Kind::Complex)) {
        // conj(a)·b: the left operand is conjugated, the right one never.
        out[0] += p[1] * q[1] + p[0] * q[0];
        // The imaginary part of conj(p)·q, so swapping the operands flips its sign. For p = 1 + 2i
        // and q = 3 + 4i the site gains 3 + 8 = 11 and 4 - 6 = -2.
        out[1] += p[0] * q[1] - q[0] * p[1];
    } else if (l.is(Elem::Kind::Vec) && r.is(Elem::Kind::Vec)) {
        // Every element pair adds into the same `out`, and that is what sums over the index. The
        // strides differ when one side's elements are Reals and the other's are wider.
        const uint64_t dl = l.element().dim(), dr = r.element().dim();
        for (uint64_t t = 0; t < l.width() && t < r.width(); ++t)
            contract_add(l.element(), p.subspan(t * dl, dl), r.element(), q.subspan(t * dr, dr), out);
    } else if (r_real) {
        // The left side is conjugated here too: with complex leaves the components alternate real
        // and imaginary, so the odd ones change sign before being scaled.
        const bool complex_leaf = l.leaf().is(Elem::Kind::Complex);
        for (size_t i = 0; i < p.size() && i < out.size(); ++i)
            out[i] += (complex_leaf && i % 2 == 1 ? -p[i] : p[i]) * q[0];
    }
}

Answer dot_arrays(std::string_view name, std::span<const Value> args) {
    if (auto count = arity(name, args.size(), 2, 2); !count)
        return std::move(count).error();
    const ArrayData* a = args[0].if_array();
    const ArrayData* b = args[1].if_array();
    // Products are sent off before the operand check, whose default case would refuse them.
    if ((a && a->elem.is(Elem::Kind::Product)) || (b && b->elem.is(Elem::Kind::Product)))
        return dot_products(name, args[0], args[1]);
    // The left operand's refusal is reported first. Past this loop both arguments are known to be
    // arrays, which the dereferences below rely on.
    for (const Value& v : args)
        if (auto refusal = err_operand(name, v))
            return std::move(*refusal);
    auto fiber = contracted(a->elem, b->elem);
    if (!fiber)
        return quoted(name) + ": contracts one index of each fiber, and " + a->elem.type_text() + " against " +
               b->elem.type_text() + " states no such pairing";
    auto plan = zip_plan(name, *a, *b, *fiber);
    if (!plan)
        return std::move(plan).error();
    const uint64_t dl = a->elem.dim(), dr = b->elem.dim(), d = fiber->dim();
    // The zeros are the starting sums that `contract_add` builds on, and also the answer when a
    // Vec has no elements.
    Components out(static_cast<size_t>(plan->count * d), 0.0);
    std::span<const double> ad(a->data), bd(b->data);
    for (uint64_t s = 0; s < plan->count; ++s)
        contract_add(a->elem, ad.subspan(plan->lift_left ? 0 : s * dl, dl), b->elem,
                     bd.subspan(plan->lift_right ? 0 : s * dr, dr), std::span<double>(out).subspan(s * d, d));
    return Value::array(std::move(*plan).field(std::move(*fiber), std::move(out)));
}

// `dot_arrays` serves directly as the case of `dot` and checks its own argument count. The other
// cases index their arguments at once, so the count must be settled before they are called.
std::span<const BuiltinCase> linalg_cases() {
    static const BuiltinCase cases[] = {
        {builtins::id::Det, det_case},     {builtins::id::Trace, trace_case}, {builtins::id::Inv, inv_case},
        {builtins::id::Solve, solve_case}, {builtins::id::Pull, pull_case},   {builtins::id::Dot, dot_arrays},
        {builtins::id::Norm, norm_case},
    };
    return cases;
}

} // namespace glimmer::eval
