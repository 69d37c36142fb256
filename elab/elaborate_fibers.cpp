// The fibers every document declares, resolved into the graph before any symbol lowers.

#include "elab/elaborate_steps.h"

#include <algorithm>
#include <memory>

#include "elab/lower.h"

namespace glimmer::graph {

void declare_fibers(Lowerer& lw, Graph& g) {
    // Which fibers resolve belongs to this load alone.
    g.begin_load();
    for (std::size_t d = lw.docs.size(); d-- > 0;) {
        lw.cur = d;
        std::vector<const Item*> fibers = lw.docs[d].fibers;
        std::stable_sort(fibers.begin(), fibers.end(),
                         [](const Item* a, const Item* b) { return a->line < b->line; });
        for (const Item* item : fibers) {
            const auto& comps = item_fiber(*item).components;
            std::vector<std::pair<std::string, Elem>> fields;
            bool ok = true;
            for (const auto& [cname, cty] : comps) {
                auto r = lw.resolve_type(g, cty);
                if (!r) {
                    lw.diag(item->line, "`" + item->name + "`: component `" + cname + "`: " + r.error());
                    ok = false;
                    break;
                }
                fields.emplace_back(cname, std::move(r).value());
            }
            if (!ok || fields.empty())
                continue;
            // Widths are bounded but nesting is not: a site must still have a countable
            // number of components before any array can be built over the fiber.
            ProductDef def{item->name, item->name, std::move(fields)};
            if (!Elem::product(std::make_shared<const ProductDef>(def)).checked_dim()) {
                lw.diag(item->line, "`" + item->name +
                                        "`: a site of this fiber holds more components than can be counted — "
                                        "state fewer or narrower components");
                continue;
            }
            auto declared = g.declare_fiber(std::move(def));
            if (!declared)
                lw.diag(item->line, declared.error());
        }
    }
    lw.cur = 0;
}

} // namespace glimmer::graph
