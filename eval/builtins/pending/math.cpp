// Placeholder until the math family is built: it lists no case, so each of its builtins
// answers that it is not available in this build (after its count check). The family's
// own file, eval/builtins/math.cpp, replaces this one (see eval/builtins/families.h).
#include "eval/builtins/families.h"

namespace glimmer::eval {

std::span<const Case> math_cases() {
    return {};
}

} // namespace glimmer::eval
