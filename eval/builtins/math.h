#pragma once
// The elementwise math of the Math family, shared with its tests: the one-argument engine
// over numbers and numeric, complex and product fields, and the complex routines behind it.
// Each routine takes one complex number (re, im) and returns one; none tests for poles or
// branch points, so a domain error is a value (NaN, an infinity), never a refusal.

#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "eval/entries.h"
#include "eval/ops/wide.h"

namespace glimmer::eval {

// Each answers (re, im).
std::pair<double, double> cx_sin(double x, double y);
std::pair<double, double> cx_cos(double x, double y);
std::pair<double, double> cx_tan(double x, double y);
std::pair<double, double> cx_exp(double x, double y);
std::pair<double, double> cx_log(double x, double y);
std::pair<double, double> cx_sqrt(double x, double y);
std::pair<double, double> cx_asin(double x, double y);
std::pair<double, double> cx_acos(double x, double y);
std::pair<double, double> cx_atan(double x, double y);

using CxRoutine = std::pair<double, double> (*)(double, double);

// The complex routine of an elementwise builtin's real function: none for `abs`, whose
// complex case is the modulus, and for a function that refuses a Complex field.
CxRoutine complex_routine(kernels::RealFn f);

// The fiber of a real function's result over a Real or Int field: `abs` keeps the operand's
// fiber, every other function gives Real. The fused pass (eval/compiled/fuse.cpp) reads it too.
Elem real_fn_fiber(kernels::RealFn f, const Elem& operand);

// A real function of the table applied to one number, as its builtin answers it: `abs`
// keeps an Int an Int (the most negative Int stays itself), every other function answers a
// Real of the same bits as a field's run; none for anything but an Int or a Real.
std::optional<Value> real_of_number(kernels::RealFn f, const Value& v);

// `f` applied to one argument: an Int, a Real, or every component of a Real, Int or
// product field; a Complex field goes through the complex routine `name` chooses.
Answer elementwise(std::string_view name, std::span<const Value> args, double (*f)(double));

} // namespace glimmer::eval
