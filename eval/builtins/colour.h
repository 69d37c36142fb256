#pragma once
// Colours and blends: the pieces of the Colour family that its tests reach directly. The
// family's cases themselves (rgb, oklch, hex, viridis, mix, interp, step) are listed by
// `colour_cases()` (eval/builtins/families.h).

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "eval/entries.h"

namespace glimmer::eval {

// Appends to `out` the blend of site i of `a` and site j of `b` at t, `fiber.dim()`
// components: colours in Oklab, SO2 the short way round, SO3 by slerp, any other fiber
// component by component. t is never clamped. Both arrays have this fiber and the sites.
void fiber_blend(const Elem& fiber, const ArrayData& a, uint64_t i, const ArrayData& b, uint64_t j, double t,
                 Components& out);
// The same blend of two sites' components, written to out[0 .. x0.size()).
void blend_sites(const Elem& fiber, std::span<const double> x0, std::span<const double> x1, double t,
                 double* out) noexcept;

// Finds a query's place among a table's ordered, finite stops: the last stop not above it,
// or the first when none is (or the query is NaN). Stops spaced evenly, as a ramp's usually
// are, are entered by arithmetic and the guess corrected against the stops themselves, so
// the answer is the search's wherever the guess lands; other stops are searched.
class StopFinder {
public:
    // `stops` outlives the finder.
    explicit StopFinder(std::span<const double> stops);
    size_t below(double x) const noexcept;
    // Whether `below` enters by arithmetic.
    bool by_arithmetic() const { return step_ > 0.0; }

private:
    std::span<const double> stops_;
    double step_ = 0.0; // the even spacing, or 0 where the stops are searched
    double inverse_ = 0.0;
};
// The plain search `StopFinder` answers as.
size_t stop_searched(std::span<const double> stops, double x) noexcept;

// Written here so that a loop over queries inlines it.
inline size_t StopFinder::below(double x) const noexcept {
    if (step_ == 0.0)
        return stop_searched(stops_, x);
    const size_t last = stops_.size() - 1;
    // NaN and anything below the first stop guess 0, anything past the last guesses the last.
    const double t = (x - stops_[0]) * inverse_;
    size_t k = 0;
    if (t >= static_cast<double>(last))
        k = last;
    else if (t > 0.0)
        k = static_cast<size_t>(t);
    // The guess may sit a stop off where rounding or uneven stops move a boundary: the answer
    // is the stop whose next lies above x and which itself does not (NaN moves neither way).
    while (k < last && stops_[k + 1] <= x)
        ++k;
    while (k > 0 && stops_[k] > x)
        --k;
    return k;
}

// How many tables `interp` and `step` have read on this thread entering their stops by
// arithmetic, and by search; for the tests that see the shortcut taken.
struct TableReads {
    uint64_t by_arithmetic = 0;
    uint64_t searched = 0;
};
TableReads table_reads();

// A list of numbers: one Int or Real, or what `value::as_series` reads; otherwise
// "`{name}`: {label} is a number or a Series1D, and this one is {type}".
Result<Components, Msg> color_component(std::string_view name, std::string_view label, const Value& v);

// "`{name}`: the values are {fiber}, which no blend stays inside — `step` selects without blending".
Msg blend_refusal(std::string_view name, const Elem& fiber);

} // namespace glimmer::eval
