// The Elements family: the builtins that build plot elements, one case per name. The
// builders live beside it (eval/builtins/elements.h lists where).
#include "eval/builtins/elements.h"

#include "eval/builtins/families.h"

namespace glimmer::eval {

namespace {

const BuiltinCase ELEMENTS[] = {
    {"line", line_builtin},         {"area", area_builtin},   {"points", points_builtin},
    {"segments", segments_builtin}, {"marks", marks_builtin}, {"span", span_builtin},
    {"labels", labels_builtin},     {"faces", faces_builtin}, {"edges", edges_builtin},
};

} // namespace

std::span<const BuiltinCase> elements_cases() {
    return ELEMENTS;
}

} // namespace glimmer::eval
