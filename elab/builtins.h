#pragma once
// The builtin functions: one row per builtin with what every stage needs to know of it.
// Lowering accepts a call by its row, derivatives take the row's rule, the view registry
// checks its element and constructor rows against it, and the evaluator runs the row's
// family. A builtin is added here and nowhere else (its algorithm aside).
//
// Read from its columns rather than listed again elsewhere: the evaluator's cases of the
// elementwise functions and its fusion list (the `real` column), their complex routines (keyed
// by that column), and the derivative roster's text (the `deriv` column, elab/derive.cpp).
//
// The table is immutable; rows live for the whole run and any thread may read them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "elab/builtins_real.h"

namespace glimmer::builtins {

// The group of builtins one evaluator file runs.
enum class Family : std::uint8_t {
    Arrays,     // `.`, array, concat, reshape, shape, len, …
    Fibers,     // vec, mat, covec, metric, complex and its projections
    Spaces,     // index spaces: site, space, shift, partition, …
    Linalg,     // det, solve, dot, norm, inv, …
    Reductions, // sum, mean, min, max and the extents
    Geometry,   // rotations, orbits, cameras and rays
    Intervals,  // pad, width, center
    Math,       // elementwise functions
    Axes,       // ticks and frames
    Text,       // string functions, `fmt` and `refuse`
    Maps,       // load and merge
    Colour,     // colour constructors and maps
    Elements,   // plot element builders
};

// How the derivative of a call is formed (see elab/derive.cpp).
enum class Deriv : std::uint8_t {
    None,         // carries no derivative rule: refused
    Field,        // the projection `.`: the tangent of the product, projected
    ShapeKeeping, // linear in its one argument: the same call over the tangent
    Projection,   // a real projection of ℂ: refused
    Packing,      // linear in every argument: the same call over all tangents
    Passthrough,  // `refuse`: the call itself
    Path,         // `load`: a path is discrete, refused
    Tie,          // min and max: a tie names no winner, refused
    Clamp,
    Reshape,
    Atan2,
    Dot,
    Sin,
    Cos,
    Tan,
    Exp,
    Log,
    Log10,
    Sqrt,
    Abs,
    Asin,
    Acos,
    Atan,
    Norm,
};

// A row's place in the table: resolved once, so that evaluating a call compares no text.
using BuiltinId = std::uint8_t;

// Every row's id, in the table's order (elab/builtins.cpp checks that each row sits at its
// id): code that means one builtin names it by its id, so that naming one the table lacks
// does not compile. `Project` is the field projection `.`.
namespace id {
enum : BuiltinId {
    Project,
    Array,
    Concat,
    Append,
    Reshape,
    Flatten,
    Transpose,
    Swapaxes,
    Shape,
    Vec,
    Site,
    Space,
    Start,
    Upper,
    Shift,
    Interior,
    Exterior,
    Partition,
    Tile,
    Rel,
    Rebase,
    Mat,
    Diag,
    Det,
    Trace,
    Solve,
    Covec,
    Metric,
    Pull,
    Dot,
    Norm,
    Xextent,
    Yextent,
    Zextent,
    Complex,
    Re,
    Im,
    Conj,
    Arg,
    Rot,
    Orbit,
    Inv,
    Extent,
    Pad,
    Width,
    Center,
    Sin,
    Cos,
    Tan,
    Asin,
    Acos,
    Atan,
    Atan2,
    Exp,
    Log,
    Log10,
    Sqrt,
    Abs,
    Clamp,
    Sum,
    Mean,
    Min,
    Max,
    Len,
    Ticks,
    Fmt,
    Frame,
    Camera,
    Ray,
    Origin,
    Direction,
    Load,
    Merge,
    Refuse,
    Join,
    Split,
    Slice,
    Trim,
    Lpad,
    Rpad,
    Contains,
    StartsWith,
    EndsWith,
    Rgb,
    Oklch,
    Hex,
    Mix,
    Interp,
    Step,
    Viridis,
    Line,
    Area,
    Points,
    Marks,
    Segments,
    Span,
    Labels,
    Faces,
    Edges,
    COUNT,
};
} // namespace id

struct Builtin {
    BuiltinId id;
    std::string_view name;
    // The accepted argument counts, both included. `metric` takes 1 or a triangle number of
    // 3 to 36 and checks that itself; `load` counts the port argument elaboration adds.
    std::uint8_t min_args;
    std::uint8_t max_args;
    Family family;
    Deriv deriv;
    // Whether a document may call it by name: false for `.`, which only a field
    // projection produces.
    bool written = true;
    // For an elementwise function of one argument: the real function it applies to a
    // number and to every component of a Real or Int field. Such a call fuses with the
    // elementwise operators around it.
    std::optional<RealFn> real{};
    // Where the derivative roster names it: its group (1 on, in the roster's order; 0 for a
    // row the roster does not name) and its place in that group. The groups follow the way
    // a reader looks for a function (trigonometry, growth, pieces, reductions, metric,
    // packing, projection, shapes), not the families of the evaluator.
    struct Roster {
        std::uint8_t group = 0;
        std::uint8_t order = 0;
    } roster{};
};

// Whether a rule forms a tangent (the roster of derivatives lists exactly the rows whose rule
// does); the others refuse, or pass the call through unchanged (`refuse`).
bool forms_tangent(Deriv rule);

// Every row, `.` first.
std::span<const Builtin> table();

// The row named exactly `name` (case and bytes), or none.
std::optional<BuiltinId> find(std::string_view name);

const Builtin& row(BuiltinId id);

// Whether a document's call of `name` reaches a builtin: a written row names it.
bool is_written(std::string_view name);

} // namespace glimmer::builtins
