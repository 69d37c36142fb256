// The Reductions family: `sum`, `mean`, `min` and `max` of all the samples a value holds,
// `extent`, the span of the finite ones, and `xextent`, `yextent`, `zextent`, the span of a
// plot element along one axis.
//
// A reduction reads every component of an array whatever its shape: a whole field reduces
// to one value. Sums add one sample at a time in storage order, so a sum is the same to the
// last bit however it is run; minima and maxima skip NaN.
#include "eval/builtins/reductions.h"

#include <cmath>
#include <limits>
#include <string>

#include "eval/builtins/coerce.h"
#include "eval/builtins/families.h"
#include "eval/ops/operands.h"
#include "eval/ops/wide.h"
#include "value/convert.h"
#include "value/view_value.h"

namespace glimmer::eval {

namespace {
using K = Elem::Kind;

constexpr double INF = std::numeric_limits<double>::infinity();

// ---- the scalar reductions of a non-empty run of samples ----

using Scalar = double (*)(std::span<const double>);

// A sum that is NaN is this one NaN, whatever NaNs it met. Which of two NaNs an addition
// keeps is the processor's rule for its operand order, and the compiler swaps the operands of
// an addition freely (a sum of numbers does not depend on it), so without this one build's
// sum kept the first NaN and another's the last, and a sum computed in one pass beside its
// operator gave other bits than the same sum over the operator's field.
double one_nan(double s) { return std::isnan(s) ? std::numeric_limits<double>::quiet_NaN() : s; }

// From negative zero, so the sum of a single −0 is −0.
double scalar_sum(std::span<const double> v) {
    double s = -0.0;
    for (double x : v)
        s += x;
    return one_nan(s);
}
double scalar_mean(std::span<const double> v) { return scalar_sum(v) / static_cast<double>(v.size()); }
// A zero found by a scan stands for the first sample equal to zero: that is the one a scan
// from the first sample to the last keeps, as no later zero compares below (or above) it,
// and the wide scans (eval/ops/wide.h) keep whichever zero their own lanes met first.
double first_zero(std::span<const double> v, double found) {
    if (found != 0.0)
        return found;
    for (double x : v)
        if (x == 0.0)
            return x;
    return found;
}

// From +infinity (−infinity for the maximum); a NaN never compares below or above, so NaN
// samples are skipped and a run of NaN alone leaves the start.
double scalar_min(std::span<const double> v) { return first_zero(v, kernels::least(v.data(), v.size())); }
double scalar_max(std::span<const double> v) { return first_zero(v, kernels::greatest(v.data(), v.size())); }

// An Int from a reduced Real: toward zero, saturating, NaN giving 0 (as a rank-0 Int array
// becomes a value).
Value as_int(double x) { return Value::array(ArrayData{{}, Elem::integer(), {x}, {}}); }

bool is_int_array(const Value& v) {
    const ArrayData* a = v.if_array();
    return a && a->elem.is(K::Int);
}

// Every value reduce reads, one at a time: a number, a Real or Int array, a numeric List.
Answer reduce(std::string_view name, const Value& v, Scalar f) {
    if (auto x = value::as_f64(v))
        return Value::real(f(std::span<const double>(&*x, 1)));
    if (const ArrayData* a = v.if_array()) {
        const Elem& e = a->elem;
        if (e.is(K::Real) || e.is(K::Int)) {
            if (a->data.empty())
                return tick(name) + "empty array";
            return Value::real(f(a->data));
        }
        if (e.leaf().is(K::Complex))
            return tick(name) + "orders the samples it reads, and ℂ states no order — use `abs` for the modulus, "
                                "whose order is what this reduction reads";
        if (e.is(K::Site))
            return tick(name) + "reduces the samples it reads, and a " + e.type_text() +
                   " names a position — `for i in I { i[0] }` reads a coordinate out, and its reduction is the one "
                   "this answers";
        if (e.is(K::Bool))
            return tick(name) + "reads the numbers a field holds, and a Bool field holds truth — count one with the "
                                "recurrence that says what a truth adds: `reduce c = 0 for h in hot { if h then c + "
                                "1 else c }`";
        return tick(name) + "needs a Real-fibered array, got fiber " + e.type_text();
    }
    if (auto series = value::as_series(v))
        return Value::real(f(*series));
    return tick(name) + "expected an array or numeric List, got " + v.type_name();
}

enum class Mode { Sum, Mean };

// Sums of every site's n components, each from 0; divided by the site count for a mean.
Components site_sums(const ArrayData& a, size_t n, Mode mode) {
    Components sums(n, 0.0);
    const size_t sites = a.data.size() / n;
    for (size_t s = 0; s < sites; ++s)
        for (size_t k = 0; k < n; ++k)
            sums[k] += a.data[s * n + k];
    for (double& x : sums)
        x = one_nan(x);
    if (mode == Mode::Mean)
        for (double& x : sums)
            x /= static_cast<double>(sites);
    return sums;
}

Answer linear_reduce(std::string_view name, const Value& v, Mode mode) {
    const Scalar f = mode == Mode::Sum ? scalar_sum : scalar_mean;
    const ArrayData* a = v.if_array();
    if (!a)
        return reduce(name, v, f);
    const Elem& e = a->elem;
    switch (e.kind()) {
    case K::SO2:
    case K::SO3:
        if (mode == Mode::Sum)
            return "`sum` over a " + e.type_text() + " — rotations compose: `fold` the trajectory with `*` "
                                                     "(R:group-fiber)";
        return "`mean` over a " + e.type_text() +
               " — `mix` blends two rotations along the geodesic; the Fréchet mean of many is a stated later "
               "addition (R:group-fiber)";
    case K::Product: {
        const auto& def = e.def_ptr();
        std::vector<Value> parts = product_parts(*def, *a);
        for (size_t i = 0; i < parts.size(); ++i) {
            Answer part = linear_reduce(name, parts[i], mode);
            if (!part)
                return "`" + std::string(name) + "` over " + def->name + ": component `" +
                       def->fields[i].first + "`: " + part.error();
            parts[i] = std::move(*part);
        }
        return product_join(name, def, std::move(parts));
    }
    case K::Complex: {
        if (a->count() == 0 || a->data.size() < 2)
            return tick(name) + "empty array";
        Components sums = site_sums(*a, 2, mode);
        return Value::complex(sums[0], sums[1]);
    }
    case K::Vec:
        if (e.element().is(K::Real)) {
            const size_t n = static_cast<size_t>(e.width());
            if (a->count() == 0)
                return tick(name) + "empty array";
            // A vector of no components sums to the empty vector.
            Components sums = n == 0 ? Components{} : site_sums(*a, n, mode);
            return Value::array(ArrayData{{}, e, std::move(sums), {}});
        }
        break;
    default:
        break;
    }
    return reduce(name, v, f);
}

// ---- spans ----

struct Span {
    double lo = INF;
    double hi = -INF;

    // Only a finite sample moves an end: a NaN compares below and above nothing, +infinity
    // is never below the low end nor -infinity above the high one, and the other two are
    // excluded by name.
    void widen(double s) {
        lo = s < lo && s != -INF ? s : lo;
        hi = s > hi && s != INF ? s : hi;
    }
    void widen(std::span<const double> run) {
        const double lo_before = lo, hi_before = hi;
        kernels::widen_span(run.data(), run.size(), lo, hi);
        // An end that this run moved to a zero is the run's first zero, as one sample
        // after another keeps it; an end that was a zero already stays that one.
        if (lo == 0.0 && lo_before != 0.0)
            lo = first_zero(run, lo);
        if (hi == 0.0 && hi_before != 0.0)
            hi = first_zero(run, hi);
    }
    bool seen() const { return lo <= hi; }
    Value value() const { return Value::list({Value::real(lo), Value::real(hi)}); }
};

// Widens the span by every finite sample of a value.
Status<Msg> walk(const Value& v, Span& span) {
    if (auto x = value::as_f64(v)) {
        span.widen(*x);
        return Unit{};
    }
    if (const ArrayData* a = v.if_array()) {
        if (a->elem.is(K::Bool))
            return Msg("`extent`: reports the span of the samples it reads, and a Bool field holds truth — the field "
                       "a span is wanted of is the one the comparison was over");
        if (a->elem.is(K::Product)) {
            const ProductDef& def = a->elem.def();
            const std::string first = def.fields.empty() ? std::string() : def.fields[0].first;
            return "`extent` over " + def.name + ": a span is one component's — `extent(u." + first + ")`, one of " +
                   def.names() + " (R:product-fiber)";
        }
        // Every component is a sample: a vector field all its components, a complex field its
        // real and imaginary parts.
        span.widen(a->data);
        return Unit{};
    }
    if (const Value::List* items = v.if_list()) {
        for (const Value& item : *items)
            if (auto walked = walk(item, span); !walked)
                return walked;
        return Unit{};
    }
    return "`extent`: expected numeric samples, got " + v.type_name();
}

// Component k of every vertex (of `dim` components) of a column.
void widen_component(Span& span, const ArrayData& column, size_t dim, size_t k) {
    for (size_t i = k; dim > 0 && i < column.data.size(); i += dim)
        span.widen(column.data[i]);
}

Answer elem_extent(std::string_view name, const Value& v, size_t axis) {
    const ViewVal* view = v.if_view();
    if (!view)
        return tick(name) + "expected an element, got " + v.type_name() +
               " — use `extent` to report an array's own span";
    const auto* bare = std::get_if<ViewVal::Elem>(&view->v);
    if (!bare)
        return tick(name) + "expected an element, got a view";
    const Msg flat = tick(name) + "this element draws in two coordinates, so z is an axis it does not occupy";
    Span span;
    bool refused = false;
    auto columns = [&](std::initializer_list<const IdColumn*> xs, std::initializer_list<const IdColumn*> ys) {
        for (const IdColumn* c : axis == 0 ? xs : ys)
            span.widen((*c)->data);
    };
    auto vertices = [&](const IdColumn& verts) {
        const size_t dim = static_cast<size_t>(verts->elem.dim());
        if (axis == 2 && dim != 3)
            refused = true;
        else
            widen_component(span, *verts, dim, axis);
    };
    using E = ElemVal;
    const E& el = bare->elem;
    if (const auto* s = std::get_if<E::Span>(&el.v)) {
        if (axis == 2)
            return flat;
        // As the numbers stand, with no finiteness test: one NaN end gives the other at both.
        return Value::list({Value::real(std::fmin(s->lo, s->hi)), Value::real(std::fmax(s->lo, s->hi))});
    }
    if (const auto* f = std::get_if<E::Faces>(&el.v))
        vertices(f->verts);
    else if (const auto* g = std::get_if<E::Edges>(&el.v))
        vertices(g->verts);
    else if (const auto* c = std::get_if<E::Cloud>(&el.v))
        widen_component(span, *c->at, 3, axis);
    else if (axis == 2) // every other element draws in two coordinates
        refused = true;
    else if (const auto* l = std::get_if<E::Line>(&el.v)) {
        if (axis == 1)
            span.widen(l->y->data);
        else if (l->x)
            span.widen((*l->x)->data);
        else if (!l->y->data.empty()) { // drawn against its indices
            span.widen(0.0);
            span.widen(static_cast<double>(l->y->data.size() - 1));
        }
    } else if (const auto* ar = std::get_if<E::Area>(&el.v))
        columns({&ar->x}, {&ar->y0, &ar->y1});
    else if (const auto* p = std::get_if<E::Points>(&el.v))
        columns({&p->x}, {&p->y});
    else if (const auto* t = std::get_if<E::Labels2D>(&el.v))
        columns({&t->x}, {&t->y});
    else if (const auto* sg = std::get_if<E::Segments>(&el.v))
        columns({&sg->x0, &sg->x1}, {&sg->y0, &sg->y1});
    else if (const auto* m = std::get_if<E::Marks>(&el.v))
        columns({&m->at}, {&m->at});
    else if (const auto* lb = std::get_if<E::Labels>(&el.v))
        columns({&lb->at}, {&lb->at});
    if (refused)
        return flat;
    if (!span.seen())
        return tick(name) + "this element has no finite samples";
    return span.value();
}

// ---- the cases ----

Answer run_sum(std::string_view name, std::span<const Value> args) {
    Answer r = linear_reduce(name, args[0], Mode::Sum);
    if (r && r->if_real() && is_int_array(args[0]))
        return as_int(*r->if_real());
    return r;
}

Answer run_mean(std::string_view name, std::span<const Value> args) {
    return linear_reduce(name, args[0], Mode::Mean);
}

Answer ordered(std::string_view name, const Value& v, Scalar f) {
    Answer r = reduce(name, v, f);
    if (r && r->if_real() && is_int_array(v))
        return as_int(*r->if_real());
    return r;
}

Answer run_min(std::string_view name, std::span<const Value> args) { return ordered(name, args[0], scalar_min); }
Answer run_max(std::string_view name, std::span<const Value> args) { return ordered(name, args[0], scalar_max); }

Answer run_extent(std::string_view, std::span<const Value> args) {
    Span span;
    if (auto walked = walk(args[0], span); !walked)
        return walked.error();
    if (!span.seen())
        return Msg("`extent`: no finite samples");
    return span.value();
}

Answer run_xextent(std::string_view name, std::span<const Value> args) { return elem_extent(name, args[0], 0); }
Answer run_yextent(std::string_view name, std::span<const Value> args) { return elem_extent(name, args[0], 1); }
Answer run_zextent(std::string_view name, std::span<const Value> args) { return elem_extent(name, args[0], 2); }

constexpr BuiltinCase REDUCTIONS_CASES[] = {
    {builtins::id::Sum, run_sum},         {builtins::id::Mean, run_mean},
    {builtins::id::Min, run_min},         {builtins::id::Max, run_max},
    {builtins::id::Extent, run_extent},   {builtins::id::Xextent, run_xextent},
    {builtins::id::Yextent, run_yextent}, {builtins::id::Zextent, run_zextent},
};

} // namespace

std::span<const BuiltinCase> reductions_cases() { return REDUCTIONS_CASES; }

// ---- blocks of a field that is never built ----

std::optional<BlockReduction> BlockReduction::of(builtins::BuiltinId id) {
    using Kind = BlockReduction::Kind;
    switch (id) {
    case builtins::id::Sum:
        return BlockReduction(id, Kind::Sum);
    case builtins::id::Mean:
        return BlockReduction(id, Kind::Mean);
    case builtins::id::Min:
        return BlockReduction(id, Kind::Min);
    case builtins::id::Max:
        return BlockReduction(id, Kind::Max);
    case builtins::id::Extent:
        return BlockReduction(id, Kind::Extent);
    default:
        return std::nullopt;
    }
}

BlockReduction::BlockReduction(builtins::BuiltinId id, Kind kind)
    : id_(id), kind_(kind), acc_(kind == Kind::Min ? INF : kind == Kind::Max ? -INF : -0.0), lo_(INF), hi_(-INF) {}

void BlockReduction::add(const double* run, std::size_t n) noexcept {
    count_ += n;
    const std::span<const double> block(run, n);
    switch (kind_) {
    case Kind::Sum:
    case Kind::Mean: {
        // One sample after another, as scalar_sum adds them over the whole field.
        double s = acc_;
        for (std::size_t i = 0; i < n; ++i)
            s += run[i];
        acc_ = s;
        return;
    }
    case Kind::Min:
    case Kind::Max: {
        // A block's zero is its first; a later block's equal zero never replaces an earlier
        // one, so the answer is the field's first zero, as scalar_min gives it.
        const double m = kind_ == Kind::Min ? scalar_min(block) : scalar_max(block);
        acc_ = kind_ == Kind::Min ? (m < acc_ ? m : acc_) : (m > acc_ ? m : acc_);
        return;
    }
    case Kind::Extent: {
        Span span{lo_, hi_};
        span.widen(block);
        lo_ = span.lo;
        hi_ = span.hi;
        return;
    }
    }
}

Answer BlockReduction::finish(const Elem& fiber) const {
    const std::string_view name = builtins::row(id_).name;
    const bool int_field = fiber.is(K::Int);
    if (kind_ == Kind::Extent) {
        const Span span{lo_, hi_};
        if (!span.seen())
            return Msg("`extent`: no finite samples");
        return span.value();
    }
    if (count_ == 0)
        return tick(name) + "empty array";
    switch (kind_) {
    case Kind::Sum:
        return int_field ? as_int(one_nan(acc_)) : Value::real(one_nan(acc_));
    case Kind::Mean:
        return Value::real(one_nan(acc_) / static_cast<double>(count_));
    default:
        return int_field ? as_int(acc_) : Value::real(acc_);
    }
}

} // namespace glimmer::eval
