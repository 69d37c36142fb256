#pragma once
// How a builtin call reaches the code that runs it: the seam between the call frame and the
// builtin families.
//
// The frame (eval/builtins/call.cpp) takes a call by its row of the builtin table
// (elab/builtins.h), checks the argument count against the row (and the worded counts of
// `.`, `metric` and `rot`), and then runs the row's case: a plain function over the
// builtin's name and its arguments. The cases come from the families. Each family is one
// file, `eval/builtins/<family>.cpp`, that defines exactly one function of this header,
// `<family>_cases()`, listing one `BuiltinCase` per builtin of its family, by the row's id
// (`builtins::id`), so that a family naming a builtin the table lacks does not compile. The
// frame puts every list into one table indexed by `BuiltinId` the first time a builtin is
// called, so a call finds its case without comparing text. The sources are globbed; a row
// that no list names, a row listed twice, or one listed by a family other than its row's, is
// reported by `case_faults` (tested in tests/eval/call_test.cpp).
//
// What a case may rely on, and must keep:
//   - the count is already checked: `args.size()` lies in the row's range (so args[0] up to
//     args[min - 1] exist), `metric` has 1 or a triangle number of 3..36 arguments, `rot`
//     exactly 1. A case never checks its count again; a helper of a family that takes an
//     argument list of its own checks it with `eval::arity` (eval/builtins/coerce.h).
//   - `name` is the row's name, for messages. Rows that share an algorithm share it through
//     a small wrapper per row rather than by comparing the name on every call:
//         const BuiltinCase MATH[] = {
//             {builtins::id::Sin,
//              [](std::string_view n, std::span<const Value> a) { return unary(n, a, sin_kernel); }},
//             …};
//         std::span<const BuiltinCase> math_cases() { return MATH; }
//   - arguments are borrowed and never changed; they are read through the coercions of
//     eval/builtins/coerce.h, in order, and the first refusal is the answer.
//   - the answer is a `Value` or one complete refusal text, as a rule "`{name}`: …"; a case
//     never declines, keeps nothing between calls and touches no shared state.
//
// Run by the frame and its neighbours rather than a family list: `.` (of the Arrays rows,
// in eval/builtins/projection.cpp), `load` and `merge` (the Maps family, eval/builtins/maps.cpp).
// The Arrays list therefore names every Arrays row except `.`.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "eval/entries.h"

namespace glimmer::eval {

// One builtin of a family: the row's id and the function that runs it.
struct BuiltinCase {
    using Run = Answer (*)(std::string_view name, std::span<const Value> args);
    builtins::BuiltinId id;
    Run run;
};

// One function per family, each defined by its family's file.
std::span<const BuiltinCase> arrays_cases();     // Arrays: array, concat, append, reshape, …, len
std::span<const BuiltinCase> fibers_cases();     // Fibers: vec, mat, diag, covec, metric, complex, re, …
std::span<const BuiltinCase> spaces_cases();     // Spaces: site, space, start, upper, shift, …, rel, rebase
std::span<const BuiltinCase> linalg_cases();     // Linalg: det, trace, solve, pull, dot, norm, inv
std::span<const BuiltinCase> reductions_cases(); // Reductions: sum, mean, min, max, extent, x/y/zextent
std::span<const BuiltinCase> geometry_cases();   // Geometry: rot, orbit, camera, ray, origin, direction
std::span<const BuiltinCase> intervals_cases();  // Intervals: pad, width, center
std::span<const BuiltinCase> math_cases();       // Math: sin, cos, …, sqrt, abs, clamp
std::span<const BuiltinCase> axes_cases();       // Axes: ticks, frame
std::span<const BuiltinCase> text_cases();       // Text: fmt, refuse, join, split, slice, …
std::span<const BuiltinCase> maps_cases();       // Maps: load, merge
std::span<const BuiltinCase> colour_cases();     // Colour: rgb, oklch, hex, mix, interp, step, viridis
std::span<const BuiltinCase> elements_cases();   // Elements: line, area, points, marks, …, edges

// `.`, the projection `e.name` of a product-fibered array (run by the frame itself).
Answer project(std::string_view name, std::span<const Value> args);

// What is wrong with the lists: a row listed twice or without a function, a case listed
// under a family other than its row's, a row no list names. Empty when the lists are sound.
std::vector<std::string> case_faults();

} // namespace glimmer::eval
