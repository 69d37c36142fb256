/*
 * Holds the fixed table of builtin functions and answers questions about it by id, by name or by
 * derivative rule. A caller starting from text goes through find, which hashes the name into a
 * lazily built index and gets back a row number; row then turns that number into the full entry by
 * plain array access. Both steps rest on a row's position being equal to its id, which is proved
 * at compile time. The table is constant and the index is not changed once built, so there is no
 * setup call to make first.
 */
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

// Columns are positional: id, name, fewest and most arguments, family, derivative rule, then
// written, real and roster, which may be left off. A row that needs a roster place but has no real
// function must still spell out the two before it, as atan2 does with true, {}, {1, 7}: callable
// by name, no real function, seventh in group 1. Left off, they mean callable, no real function
// and group 0, which is outside the roster.
constexpr Builtin ROWS[] = {
    {id::Project, ".", 2, 2, F::Arrays, D::Field, false, {}, {7, 1}},
    {id::Array, "array", 1, 1, F::Arrays, D::None},
    {id::Concat, "concat", 2, 2, F::Arrays, D::Packing, true, {}, {8, 5}},
    {id::Append, "append", 2, 2, F::Arrays, D::Packing, true, {}, {8, 6}},
    {id::Reshape, "reshape", 2, 2, F::Arrays, D::Reshape, true, {}, {8, 1}},
    {id::Flatten, "flatten", 1, 1, F::Arrays, D::ShapeKeeping, true, {}, {8, 2}},
    {id::Transpose, "transpose", 1, 1, F::Arrays, D::ShapeKeeping, true, {}, {8, 3}},
    {id::Swapaxes, "swapaxes", 1, 1, F::Arrays, D::ShapeKeeping, true, {}, {8, 4}},
    {id::Shape, "shape", 1, 1, F::Arrays, D::None},
    {id::Vec, "vec", 2, 8, F::Fibers, D::Packing, true, {}, {6, 1}},
    {id::Site, "site", 1, 8, F::Spaces, D::None},
    {id::Space, "space", 1, 1, F::Spaces, D::None},
    {id::Start, "start", 1, 1, F::Spaces, D::None},
    {id::Upper, "upper", 1, 1, F::Spaces, D::None},
    {id::Shift, "shift", 2, 2, F::Spaces, D::None},
    {id::Interior, "interior", 2, 2, F::Spaces, D::None},
    {id::Exterior, "exterior", 2, 2, F::Spaces, D::None},
    {id::Partition, "partition", 4, 4, F::Spaces, D::None},
    {id::Tile, "tile", 3, 3, F::Spaces, D::None},
    {id::Rel, "rel", 1, 2, F::Spaces, D::None},
    {id::Rebase, "rebase", 1, 1, F::Spaces, D::None},
    {id::Mat, "mat", 2, 8, F::Fibers, D::None},
    {id::Diag, "diag", 1, 1, F::Fibers, D::None},
    {id::Det, "det", 1, 1, F::Linalg, D::None},
    {id::Trace, "trace", 1, 1, F::Linalg, D::None},
    {id::Solve, "solve", 2, 2, F::Linalg, D::None},
    {id::Covec, "covec", 2, 8, F::Fibers, D::None},
    {id::Metric, "metric", 1, 36, F::Fibers, D::None},
    {id::Pull, "pull", 2, 2, F::Linalg, D::None},
    {id::Dot, "dot", 2, 2, F::Linalg, D::Dot, true, {}, {5, 1}},
    {id::Norm, "norm", 1, 1, F::Linalg, D::Norm, true, {}, {5, 2}},
    {id::Xextent, "xextent", 1, 1, F::Reductions, D::None},
    {id::Yextent, "yextent", 1, 1, F::Reductions, D::None},
    {id::Zextent, "zextent", 1, 1, F::Reductions, D::None},
    {id::Complex, "complex", 2, 2, F::Fibers, D::Packing, true, {}, {6, 2}},
    {id::Re, "re", 1, 1, F::Fibers, D::Projection},
    {id::Im, "im", 1, 1, F::Fibers, D::Projection},
    {id::Conj, "conj", 1, 1, F::Fibers, D::Projection},
    {id::Arg, "arg", 1, 1, F::Fibers, D::Projection},
    {id::Rot, "rot", 1, 1, F::Geometry, D::None},
    {id::Orbit, "orbit", 2, 2, F::Geometry, D::None},
    {id::Inv, "inv", 1, 1, F::Linalg, D::None},
    {id::Extent, "extent", 1, 1, F::Reductions, D::None},
    {id::Pad, "pad", 2, 2, F::Intervals, D::None},
    {id::Width, "width", 1, 1, F::Intervals, D::None},
    {id::Center, "center", 1, 1, F::Intervals, D::None},
    {id::Sin, "sin", 1, 1, F::Math, D::Sin, true, R::Sin, {1, 1}},
    {id::Cos, "cos", 1, 1, F::Math, D::Cos, true, R::Cos, {1, 2}},
    {id::Tan, "tan", 1, 1, F::Math, D::Tan, true, R::Tan, {1, 3}},
    {id::Asin, "asin", 1, 1, F::Math, D::Asin, true, R::Asin, {1, 4}},
    {id::Acos, "acos", 1, 1, F::Math, D::Acos, true, R::Acos, {1, 5}},
    {id::Atan, "atan", 1, 1, F::Math, D::Atan, true, R::Atan, {1, 6}},
    {id::Atan2, "atan2", 2, 2, F::Math, D::Atan2, true, {}, {1, 7}},
    {id::Exp, "exp", 1, 1, F::Math, D::Exp, true, R::Exp, {2, 1}},
    {id::Log, "log", 1, 1, F::Math, D::Log, true, R::Log, {2, 2}},
    {id::Log10, "log10", 1, 1, F::Math, D::Log10, true, R::Log10, {2, 3}},
    {id::Sqrt, "sqrt", 1, 1, F::Math, D::Sqrt, true, R::Sqrt, {2, 4}},
    {id::Abs, "abs", 1, 1, F::Math, D::Abs, true, R::Abs, {3, 1}},
    {id::Clamp, "clamp", 2, 2, F::Math, D::Clamp, true, {}, {3, 2}},
    {id::Sum, "sum", 1, 1, F::Reductions, D::ShapeKeeping, true, {}, {4, 1}},
    {id::Mean, "mean", 1, 1, F::Reductions, D::ShapeKeeping, true, {}, {4, 2}},
    {id::Min, "min", 1, 1, F::Reductions, D::Tie},
    {id::Max, "max", 1, 1, F::Reductions, D::Tie},
    {id::Len, "len", 1, 1, F::Arrays, D::None},
    {id::Ticks, "ticks", 2, 2, F::Axes, D::None},
    {id::Fmt, "fmt", 1, 3, F::Text, D::None},
    {id::Frame, "frame", 2, 2, F::Axes, D::None},
    {id::Camera, "camera", 3, 3, F::Geometry, D::None},
    {id::Ray, "ray", 2, 2, F::Geometry, D::None},
    {id::Origin, "origin", 1, 1, F::Geometry, D::None},
    {id::Direction, "direction", 1, 1, F::Geometry, D::None},
    {id::Load, "load", 2, 2, F::Maps, D::Path},
    {id::Merge, "merge", 2, 2, F::Maps, D::None},
    {id::Refuse, "refuse", 1, 1, F::Text, D::Passthrough},
    {id::Join, "join", 2, 2, F::Text, D::None},
    {id::Split, "split", 2, 2, F::Text, D::None},
    {id::Slice, "slice", 2, 3, F::Text, D::None},
    {id::Trim, "trim", 1, 1, F::Text, D::None},
    {id::Lpad, "lpad", 2, 3, F::Text, D::None},
    {id::Rpad, "rpad", 2, 3, F::Text, D::None},
    {id::Contains, "contains", 2, 2, F::Text, D::None},
    {id::StartsWith, "starts_with", 2, 2, F::Text, D::None},
    {id::EndsWith, "ends_with", 2, 2, F::Text, D::None},
    {id::Rgb, "rgb", 3, 3, F::Colour, D::None},
    {id::Oklch, "oklch", 3, 3, F::Colour, D::None},
    {id::Hex, "hex", 1, 1, F::Colour, D::None},
    {id::Mix, "mix", 3, 3, F::Colour, D::None},
    {id::Interp, "interp", 3, 3, F::Colour, D::None},
    {id::Step, "step", 3, 3, F::Colour, D::None},
    {id::Viridis, "viridis", 0, 0, F::Colour, D::None},
    {id::Line, "line", 3, 5, F::Elements, D::None},
    {id::Area, "area", 5, 5, F::Elements, D::None},
    {id::Points, "points", 4, 5, F::Elements, D::None},
    {id::Marks, "marks", 6, 6, F::Elements, D::None},
    {id::Segments, "segments", 4, 4, F::Elements, D::None},
    {id::Span, "span", 3, 3, F::Elements, D::None},
    {id::Labels, "labels", 5, 5, F::Elements, D::None},
    {id::Faces, "faces", 4, 5, F::Elements, D::None},
    {id::Edges, "edges", 4, 5, F::Elements, D::None},
};
// The array takes its length from its rows, so an id added without a row, or a row without an id,
// stops the build here. The count alone would miss two rows swapped, which the next check catches.
static_assert(std::size(ROWS) == id::COUNT, "every id names a row");

// Each row sits at its id, so that an id names its row.
constexpr bool rows_at_their_ids() {
    for (std::size_t i = 0; i < std::size(ROWS); ++i)
        if (ROWS[i].id != i)
            return false;
    // Evaluated by the compiler only, so the check costs nothing at run time.
    return true;
}
static_assert(rows_at_their_ids(), "the rows are in the order of their ids");

// The rows by name, built once: every call of a name the document does not define asks here.
class Index {
public:
    Index() {
        // Sized for all rows before the first add, since the number of entries is known and does
        // not grow later.
        slots_.reset(graph::TagSlots::capacity_for(std::size(ROWS)));
        // What is stored is the row number, not the name; the text stays in ROWS and is read from
        // there on lookup. Names must be distinct across rows, because nothing in this loop
        // compares them.
        for (std::size_t i = 0; i < std::size(ROWS); ++i)
            slots_.add(hash(ROWS[i].name), static_cast<std::uint32_t>(i));
    }
    std::optional<BuiltinId> find(std::string_view name) const {
        std::size_t hole = 0;
        // Different names can share a 32-bit hash, so the predicate compares the full text before
        // a row is accepted. The hole argument is required by the call, and its value is not used
        // here.
        std::uint32_t at = slots_.find(
            hash(name), [&](std::uint32_t i) { return ROWS[i].name == name; }, hole);
        if (at == graph::TagSlots::NONE)
            return std::nullopt;
        // A row number can be returned as an id only because the rows are in id order: "array" is
        // found at position 1, and id::Array is 1.
        return static_cast<BuiltinId>(at);
    }

private:
    // Adding and looking up both go through this one function; if they hashed or narrowed
    // differently, names present in the table would not be found.
    static std::uint32_t hash(std::string_view name) {
        return static_cast<std::uint32_t>(graph::hash_text(name));
    }
    graph::TagSlots slots_;
};

const Index& index() {
    // Built on the first lookup; the language guarantees that concurrent first calls construct it
    // once and the others wait.
    static const Index INDEX;
    return INDEX;
}

} // namespace

std::span<const Builtin> table() {
    return ROWS;
}

// Finds unwritten rows too: "." yields id 0. Test the optional itself, since 0 is a valid id.
std::optional<BuiltinId> find(std::string_view name) {
    return index().find(name);
}

const Builtin& row(BuiltinId id) {
    // The id must be below id::COUNT, which is a count and not a row. The assert disappears when
    // NDEBUG is defined, so callers have to keep to this themselves.
    assert(id < std::size(ROWS));
    return ROWS[id];
}

bool forms_tangent(Deriv rule) {
    // There is no default case, so compilers that warn about unhandled enumerators can point here
    // when a rule is added. Moving a rule between the two groups also affects which rows need a
    // roster place: sum has ShapeKeeping and is at {4, 1}, while min has Tie and has none.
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
    // Reached only by a value that is none of the enumerators above.
    return false;
}

bool is_written(std::string_view name) {
    auto id = find(name);
    // The optional is checked before it is used as an index, so an unknown name gives false. "."
    // is found but also gives false, because its row is marked as not written.
    return id && ROWS[*id].written;
}

} // namespace glimmer::builtins
