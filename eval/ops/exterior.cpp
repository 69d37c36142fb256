// The exterior product: two Form fields wedged site by site. The sign and target of every
// pair of basis forms are worked out once per call; each site then costs one multiply-add
// per pair that survives.
//
//   subsets        the basis order of Form components
//   the table      disjoint basis pairs with the sign of their shuffle and their target
//   wedge          the refusals, the table, and the walk over the sites
#include "eval/ops/exterior.h"

#include <algorithm>
#include <span>

#include "base/checked.h"
#include "eval/ops/ops.h"

namespace glimmer::eval {

namespace {

// What one wedge may pair while it builds its table: the basis pairs (each may become one
// entry), and those weighted by the indexes that listing and comparing them reads. Forms
// of a handful of dimensions pair a few thousand; a document can state forms whose
// pairing would take hours and gigabytes, and that is refused before the table is built.
constexpr uint64_t MAX_WEDGE_PAIRS = uint64_t(1) << 22;
constexpr uint64_t MAX_WEDGE_WORK = uint64_t(1) << 24;

// C(n, k); the callers only ask for coefficients no larger than a fiber's dimension.
uint64_t choose(uint64_t n, uint64_t k) {
    return Elem::form(k, n).dim();
}

// The position of an increasing k-subset of 0 .. n - 1 in lexicographic order: the subsets
// after it number the sum of C(n - 1 - s_i, k - i).
uint64_t subset_rank(std::span<const uint64_t> s, uint64_t n) {
    const uint64_t k = s.size();
    uint64_t after = 0;
    for (uint64_t i = 0; i < k; ++i)
        after += choose(n - 1 - s[i], k - i);
    return choose(n, k) - 1 - after;
}

// Sorting a short union by insertion keeps the common degrees cheap; long ones take the
// general sort.
void sort_union(std::vector<uint64_t>& u) {
    if (u.size() > 20) {
        std::sort(u.begin(), u.end());
        return;
    }
    for (size_t i = 1; i < u.size(); ++i)
        for (size_t j = i; j > 0 && u[j - 1] > u[j]; --j)
            std::swap(u[j - 1], u[j]);
}

struct Term {
    uint32_t a; // left component
    uint32_t b; // right component
    uint32_t c; // result component
    double sign;
};

// Every disjoint pair (I, J) in left-then-right order, with the parity of the pairs
// j < i (the shuffle that sorts I followed by J) and the position of I ∪ J among the
// (k1 + k2)-subsets.
std::vector<Term> wedge_table(uint64_t n, uint64_t k1, uint64_t k2) {
    const auto left = subsets(n, k1);
    const auto right = subsets(n, k2);
    std::vector<Term> table;
    std::vector<uint64_t> both;
    for (size_t a = 0; a < left.size(); ++a) {
        const auto& I = left[a];
        for (size_t b = 0; b < right.size(); ++b) {
            const auto& J = right[b];
            bool shared = false;
            uint64_t inversions = 0;
            for (uint64_t i : I)
                for (uint64_t j : J) {
                    shared = shared || i == j;
                    inversions += j < i;
                }
            if (shared)
                continue;
            both.assign(I.begin(), I.end());
            both.insert(both.end(), J.begin(), J.end());
            sort_union(both);
            table.push_back(Term{static_cast<uint32_t>(a), static_cast<uint32_t>(b),
                                 static_cast<uint32_t>(subset_rank(both, n)), inversions % 2 ? -1.0 : 1.0});
        }
    }
    return table;
}

} // namespace

// The depth-first walk, unrolled: from each list the next one raises the last index that
// can still rise and restarts every index after it just above its neighbour.
std::vector<std::vector<uint64_t>> subsets(uint64_t n, uint64_t k) {
    std::vector<std::vector<uint64_t>> out;
    if (k > n)
        return out;
    std::vector<uint64_t> chosen(k);
    for (uint64_t i = 0; i < k; ++i)
        chosen[i] = i;
    for (;;) {
        out.push_back(chosen);
        uint64_t i = k;
        while (i > 0 && chosen[i - 1] == n - k + (i - 1))
            --i;
        if (i == 0)
            return out;
        ++chosen[i - 1];
        for (uint64_t j = i; j < k; ++j)
            chosen[j] = chosen[j - 1] + 1;
    }
}

Answer wedge(const ArrayData& left, const ArrayData& right) {
    using K = Elem::Kind;
    if (!left.elem.is(K::Form) || !right.elem.is(K::Form))
        return Msg("internal error: entered unreachable code: dispatched on Form fibers");
    const uint64_t n = left.elem.dimension();
    if (right.elem.dimension() != n)
        return "`^`: the wedge lives on one dimension, got " + left.elem.type_text() + " and " +
               right.elem.type_text();
    const uint64_t k1 = left.elem.degree(), k2 = right.elem.degree();
    const auto k = checked::add<uint64_t>(k1, k2);
    if (!k || *k > n)
        return "`^`: a " + (k ? std::to_string(*k) : std::to_string(k1) + " + " + std::to_string(k2)) +
               "-form on " + std::to_string(n) +
               " dimensions vanishes identically — the wedge stops at the dimension (R:group-fiber)";
    const auto pairs = checked::mul<uint64_t>(left.elem.dim(), right.elem.dim());
    const auto weight = checked::mul<uint64_t>(std::max(k1 + 1, k1), std::max(k2 + 1, k2));
    const auto work = pairs && weight ? checked::mul<uint64_t>(*pairs, *weight) : std::nullopt;
    if (!work || *pairs > MAX_WEDGE_PAIRS || *work > MAX_WEDGE_WORK)
        return "`^`: the wedge of a " + left.elem.type_text() + " and a " + right.elem.type_text() +
               " pairs " + (pairs ? std::to_string(*pairs) : std::string("more than 2^64")) +
               " basis forms, more than one wedge works through";
    Elem fiber = Elem::form(*k, n);
    auto plan = zip_plan("^", left, right, fiber);
    if (!plan)
        return std::move(plan).error();

    Components data(static_cast<size_t>(plan->count * fiber.dim()), 0.0);
    if (!data.empty()) {
        const std::vector<Term> table = wedge_table(n, k1, k2);
        const size_t dim_l = static_cast<size_t>(left.elem.dim()),
                     dim_r = static_cast<size_t>(right.elem.dim());
        const size_t dim = static_cast<size_t>(fiber.dim());
        for (size_t site = 0; site < plan->count; ++site) {
            const double* l = left.data.data() + (plan->lift_left ? 0 : site * dim_l);
            const double* r = right.data.data() + (plan->lift_right ? 0 : site * dim_r);
            double* out = data.data() + site * dim;
            for (const Term& t : table)
                out[t.c] = (t.sign * l[t.a]) * r[t.b] + out[t.c];
        }
    }
    return Value::array(std::move(*plan).field(std::move(fiber), std::move(data)));
}

} // namespace glimmer::eval
