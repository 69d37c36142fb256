// The product fibers a graph holds: declared once per name in each load, resolved per
// load; a later load may give a name other fields.

#include "elab/graph.h"

namespace glimmer {

void Graph::begin_load() {
    declared_.clear();
}

Result<std::shared_ptr<const ProductDef>, Msg> Graph::declare_fiber(ProductDef def) {
    const bool earlier_load = declared_.insert(def.name).second;
    auto it = fibers_.find(def.name);
    if (it == fibers_.end()) {
        auto shared = std::make_shared<const ProductDef>(std::move(def));
        fibers_.emplace(shared->name, shared);
        return shared;
    }
    // Equality of definitions compares the fields alone, names and fibers in order.
    if (*it->second == def)
        return it->second;
    // Only a definition of an earlier load is replaced: within one load the name keeps
    // its first declaration and refuses the others.
    if (earlier_load) {
        it->second = std::make_shared<const ProductDef>(std::move(def));
        ++fiber_replacements_;
        return it->second;
    }
    return Msg(
        "`" + def.name +
        "` is declared twice with different components — one declaration per fiber name (R:product-fiber)");
}

std::shared_ptr<const ProductDef> Graph::fiber(std::string_view name) const {
    std::string key(name);
    if (!declared_.count(key))
        return nullptr;
    auto it = fibers_.find(key);
    return it == fibers_.end() ? nullptr : it->second;
}

} // namespace glimmer
