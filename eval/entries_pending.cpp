// The operator and builtin families that are not built yet answer with a refusal that says
// so; each family's own file replaces its entry here as it lands.
#include "eval/entries.h"

namespace glimmer::eval {

namespace {
Answer pending(std::string_view what) {
    return Answer::fail("`" + std::string(what) + "`: not available in this build");
}
} // namespace

Answer product_ctor(const ProductDef& def, std::span<const Value>) { return pending(def.name); }
Answer product_stated(std::span<const std::string>, std::span<const Value>) { return pending("product"); }

} // namespace glimmer::eval
