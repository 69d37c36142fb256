#include "elab/builtins.h"

#include <array>
#include <cassert>

#include "elab/graph.h"
#include "elab/graph_slots.h"

namespace glimmer::builtins {

namespace {

using F = Family;
using D = Deriv;
using R = RealFn;

constexpr Builtin ROWS[] = {
    {".", 2, 2, F::Arrays, D::Field, false, {}, {7, 1}},
    {"array", 1, 1, F::Arrays, D::None},
    {"concat", 2, 2, F::Arrays, D::Packing, true, {}, {8, 5}},
    {"append", 2, 2, F::Arrays, D::Packing, true, {}, {8, 6}},
    {"reshape", 2, 2, F::Arrays, D::Reshape, true, {}, {8, 1}},
    {"flatten", 1, 1, F::Arrays, D::ShapeKeeping, true, {}, {8, 2}},
    {"transpose", 1, 1, F::Arrays, D::ShapeKeeping, true, {}, {8, 3}},
    {"swapaxes", 1, 1, F::Arrays, D::ShapeKeeping, true, {}, {8, 4}},
    {"shape", 1, 1, F::Arrays, D::None},
    {"vec", 2, 8, F::Fibers, D::Packing, true, {}, {6, 1}},
    {"site", 1, 8, F::Spaces, D::None},
    {"space", 1, 1, F::Spaces, D::None},
    {"start", 1, 1, F::Spaces, D::None},
    {"upper", 1, 1, F::Spaces, D::None},
    {"shift", 2, 2, F::Spaces, D::None},
    {"interior", 2, 2, F::Spaces, D::None},
    {"exterior", 2, 2, F::Spaces, D::None},
    {"partition", 4, 4, F::Spaces, D::None},
    {"tile", 3, 3, F::Spaces, D::None},
    {"rel", 1, 2, F::Spaces, D::None},
    {"rebase", 1, 1, F::Spaces, D::None},
    {"mat", 2, 8, F::Fibers, D::None},
    {"diag", 1, 1, F::Fibers, D::None},
    {"det", 1, 1, F::Linalg, D::None},
    {"trace", 1, 1, F::Linalg, D::None},
    {"solve", 2, 2, F::Linalg, D::None},
    {"covec", 2, 8, F::Fibers, D::None},
    {"metric", 1, 36, F::Fibers, D::None},
    {"pull", 2, 2, F::Linalg, D::None},
    {"dot", 2, 2, F::Linalg, D::Dot, true, {}, {5, 1}},
    {"norm", 1, 1, F::Linalg, D::Norm, true, {}, {5, 2}},
    {"xextent", 1, 1, F::Reductions, D::None},
    {"yextent", 1, 1, F::Reductions, D::None},
    {"zextent", 1, 1, F::Reductions, D::None},
    {"complex", 2, 2, F::Fibers, D::Packing, true, {}, {6, 2}},
    {"re", 1, 1, F::Fibers, D::Projection},
    {"im", 1, 1, F::Fibers, D::Projection},
    {"conj", 1, 1, F::Fibers, D::Projection},
    {"arg", 1, 1, F::Fibers, D::Projection},
    {"rot", 1, 1, F::Geometry, D::None},
    {"orbit", 2, 2, F::Geometry, D::None},
    {"inv", 1, 1, F::Linalg, D::None},
    {"extent", 1, 1, F::Reductions, D::None},
    {"pad", 2, 2, F::Intervals, D::None},
    {"width", 1, 1, F::Intervals, D::None},
    {"center", 1, 1, F::Intervals, D::None},
    {"sin", 1, 1, F::Math, D::Sin, true, R::Sin, {1, 1}},
    {"cos", 1, 1, F::Math, D::Cos, true, R::Cos, {1, 2}},
    {"tan", 1, 1, F::Math, D::Tan, true, R::Tan, {1, 3}},
    {"asin", 1, 1, F::Math, D::Asin, true, R::Asin, {1, 4}},
    {"acos", 1, 1, F::Math, D::Acos, true, R::Acos, {1, 5}},
    {"atan", 1, 1, F::Math, D::Atan, true, R::Atan, {1, 6}},
    {"atan2", 2, 2, F::Math, D::Atan2, true, {}, {1, 7}},
    {"exp", 1, 1, F::Math, D::Exp, true, R::Exp, {2, 1}},
    {"log", 1, 1, F::Math, D::Log, true, R::Log, {2, 2}},
    {"log10", 1, 1, F::Math, D::Log10, true, R::Log10, {2, 3}},
    {"sqrt", 1, 1, F::Math, D::Sqrt, true, R::Sqrt, {2, 4}},
    {"abs", 1, 1, F::Math, D::Abs, true, R::Abs, {3, 1}},
    {"clamp", 2, 2, F::Math, D::Clamp, true, {}, {3, 2}},
    {"sum", 1, 1, F::Reductions, D::ShapeKeeping, true, {}, {4, 1}},
    {"mean", 1, 1, F::Reductions, D::ShapeKeeping, true, {}, {4, 2}},
    {"min", 1, 1, F::Reductions, D::Tie},
    {"max", 1, 1, F::Reductions, D::Tie},
    {"len", 1, 1, F::Arrays, D::None},
    {"ticks", 2, 2, F::Axes, D::None},
    {"fmt", 1, 3, F::Text, D::None},
    {"frame", 2, 2, F::Axes, D::None},
    {"camera", 3, 3, F::Geometry, D::None},
    {"ray", 2, 2, F::Geometry, D::None},
    {"origin", 1, 1, F::Geometry, D::None},
    {"direction", 1, 1, F::Geometry, D::None},
    {"load", 2, 2, F::Maps, D::Path},
    {"merge", 2, 2, F::Maps, D::None},
    {"refuse", 1, 1, F::Text, D::Passthrough},
    {"join", 2, 2, F::Text, D::None},
    {"split", 2, 2, F::Text, D::None},
    {"slice", 2, 3, F::Text, D::None},
    {"trim", 1, 1, F::Text, D::None},
    {"lpad", 2, 3, F::Text, D::None},
    {"rpad", 2, 3, F::Text, D::None},
    {"contains", 2, 2, F::Text, D::None},
    {"starts_with", 2, 2, F::Text, D::None},
    {"ends_with", 2, 2, F::Text, D::None},
    {"rgb", 3, 3, F::Colour, D::None},
    {"oklch", 3, 3, F::Colour, D::None},
    {"hex", 1, 1, F::Colour, D::None},
    {"mix", 3, 3, F::Colour, D::None},
    {"interp", 3, 3, F::Colour, D::None},
    {"step", 3, 3, F::Colour, D::None},
    {"viridis", 0, 0, F::Colour, D::None},
    {"line", 3, 5, F::Elements, D::None},
    {"area", 5, 5, F::Elements, D::None},
    {"points", 4, 5, F::Elements, D::None},
    {"marks", 6, 6, F::Elements, D::None},
    {"segments", 4, 4, F::Elements, D::None},
    {"span", 3, 3, F::Elements, D::None},
    {"labels", 5, 5, F::Elements, D::None},
    {"faces", 4, 5, F::Elements, D::None},
    {"edges", 4, 5, F::Elements, D::None},
};
static_assert(std::size(ROWS) < 256, "a BuiltinId holds every row");

// The rows by name, built once: every call of a name the document does not define asks here.
class Index {
public:
    Index() {
        slots_.reset(graph::TagSlots::capacity_for(std::size(ROWS)));
        for (std::size_t i = 0; i < std::size(ROWS); ++i)
            slots_.add(hash(ROWS[i].name), static_cast<std::uint32_t>(i));
    }
    std::optional<BuiltinId> find(std::string_view name) const {
        std::size_t hole = 0;
        std::uint32_t at = slots_.find(
            hash(name), [&](std::uint32_t i) { return ROWS[i].name == name; }, hole);
        if (at == graph::TagSlots::NONE)
            return std::nullopt;
        return static_cast<BuiltinId>(at);
    }

private:
    static std::uint32_t hash(std::string_view name) {
        return static_cast<std::uint32_t>(graph::hash_text(name));
    }
    graph::TagSlots slots_;
};

const Index& index() {
    static const Index INDEX;
    return INDEX;
}

} // namespace

std::span<const Builtin> table() {
    return ROWS;
}

std::optional<BuiltinId> find(std::string_view name) {
    return index().find(name);
}

const Builtin& row(BuiltinId id) {
    assert(id < std::size(ROWS));
    return ROWS[id];
}

bool forms_tangent(Deriv rule) {
    switch (rule) {
    case Deriv::None:
    case Deriv::Projection:
    case Deriv::Passthrough:
    case Deriv::Path:
    case Deriv::Tie:
        return false;
    case Deriv::Field:
    case Deriv::ShapeKeeping:
    case Deriv::Packing:
    case Deriv::Clamp:
    case Deriv::Reshape:
    case Deriv::Atan2:
    case Deriv::Dot:
    case Deriv::Sin:
    case Deriv::Cos:
    case Deriv::Tan:
    case Deriv::Exp:
    case Deriv::Log:
    case Deriv::Log10:
    case Deriv::Sqrt:
    case Deriv::Abs:
    case Deriv::Asin:
    case Deriv::Acos:
    case Deriv::Atan:
    case Deriv::Norm:
        return true;
    }
    return false;
}

bool is_written(std::string_view name) {
    auto id = find(name);
    return id && ROWS[*id].written;
}

} // namespace glimmer::builtins
