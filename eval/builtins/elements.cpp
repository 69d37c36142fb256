// The Elements family: the builtins that build plot elements, one case per name. The
// builders live beside it (eval/builtins/elements.h lists where).
#include "eval/builtins/elements.h"

#include "eval/builtins/families.h"

namespace glimmer::eval {

namespace {

const BuiltinCase ELEMENTS[] = {
    {builtins::id::Line, line_builtin},     {builtins::id::Area, area_builtin},
    {builtins::id::Points, points_builtin}, {builtins::id::Segments, segments_builtin},
    {builtins::id::Marks, marks_builtin},   {builtins::id::Span, span_builtin},
    {builtins::id::Labels, labels_builtin}, {builtins::id::Faces, faces_builtin},
    {builtins::id::Edges, edges_builtin},
};

} // namespace

std::span<const BuiltinCase> elements_cases() {
    return ELEMENTS;
}

} // namespace glimmer::eval
