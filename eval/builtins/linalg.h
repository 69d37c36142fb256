#pragma once
// Linear algebra over small matrices per site, and the inner product of fields.
//
//   det_site, gauss_solve   the two kernels: a determinant by elimination, Gauss–Jordan
//   dot_arrays              the contraction behind `dot` and `norm`
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "eval/entries.h"

namespace glimmer::eval {

// The determinant of one n×n row-major matrix; `a` is scratch and is overwritten.
double det_site(uint64_t n, std::span<double> a);
// Solves A·X = B in place (A n×n, B n×m, row-major); on true B holds X. False when an
// exactly zero pivot was met; A and B are then partly reduced.
bool gauss_solve(uint64_t n, std::span<double> a, std::span<double> b, uint64_t m);

// The inner product of two arguments site by site, named `name` in every message.
Answer dot_arrays(std::string_view name, std::span<const Value> args);
// Adds one site's contraction of p (fiber l) against q (fiber r) into out.
void contract_add(const Elem& l, std::span<const double> p, const Elem& r, std::span<const double> q,
                  std::span<double> out);

} // namespace glimmer::eval
