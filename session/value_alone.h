#pragma once
// A text evaluated as a value on its own, apart from any document: the `--set` overrides are
// read this way, under the open document's limits.

#include <string>
#include <string_view>

#include "base/result.h"

namespace glimmer {
class Value;
}

namespace glimmer::eval {
class Evaluator;
}

namespace glimmer::session {

// `text` as a value on its own, in a workspace and graph of its own: it sees the builtins,
// never a document's names, and is evaluated within the limits of `like`. The failure is the
// message to show, naming the text `shown`.
Result<Value, std::string> value_alone(std::string_view text, std::string_view shown,
                                       const eval::Evaluator& like);

} // namespace glimmer::session
