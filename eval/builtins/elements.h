#pragma once
// The plot element builders: each turns the evaluated arguments of its registry row
// (positional parameters, then keyword parameters in registry order, defaults filled in by
// elaboration) into a View value holding one `ElemVal` over shared columns, or a refusal.
// The case list that names them is eval/builtins/elements.cpp; the readers they share are
// eval/builtins/channels.h.
//
//   element_value                        an ElemVal as a View value
//   line, area, points, segments         eval/builtins/element_lines.cpp
//   marks, span, labels                  eval/builtins/element_marks.cpp
//   faces, edges, mesh_elem, index_table eval/builtins/element_meshes.cpp

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "eval/builtins/channels.h"
#include "eval/entries.h"

namespace glimmer::eval {

Value element_value(ElemVal e);

Answer line_builtin(std::string_view name, std::span<const Value> args);
Answer area_builtin(std::string_view name, std::span<const Value> args);
Answer points_builtin(std::string_view name, std::span<const Value> args);
Answer segments_builtin(std::string_view name, std::span<const Value> args);

Answer marks_builtin(std::string_view name, std::span<const Value> args);
Answer span_builtin(std::string_view name, std::span<const Value> args);
Answer labels_builtin(std::string_view name, std::span<const Value> args);

Answer faces_builtin(std::string_view name, std::span<const Value> args);
Answer edges_builtin(std::string_view name, std::span<const Value> args);

// An indexed mesh: Faces for arity 3, Edges for arity 2, from (vertices, indexes, color,
// per[, width]). World lines and world segments are built here too, under their own name.
Answer mesh_elem(std::string_view name, std::span<const Value> args, uint64_t arity);
// The indexes argument as one table, `arity` entries per primitive, every entry a position
// below `vertex_count` (at most 2^32).
Result<IdIndexes, Msg> index_table(std::string_view name, const Value& v, uint64_t arity,
                                   uint64_t vertex_count);

// The index run 0, 1, 1, 2, …, n−2, n−1: one pair per consecutive pair of n points.
Components consecutive_pairs(uint64_t n);

} // namespace glimmer::eval
