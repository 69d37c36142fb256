#include "session/program.h"

#include <string_view>
#include <unordered_set>
#include <utility>

namespace glimmer::session {

Program::Index Program::index(const std::vector<Symbol>& symbols, std::size_t graph_size) {
    Index ix;
    ix.first_symbol.assign(graph_size, 0);
    ix.next_symbol.assign(symbols.size(), 0);
    for (std::size_t i = symbols.size(); i-- > 0;) {
        const NodeId node = symbols[i].node;
        if (node < ix.first_symbol.size()) {
            ix.next_symbol[i] = ix.first_symbol[node];
            ix.first_symbol[node] = std::uint32_t(i + 1);
        }
    }
    std::unordered_set<std::string_view> port_names;
    for (std::size_t i = 0; i < symbols.size(); ++i)
        if (symbols[i].port) {
            ix.port_slots.push_back(i);
            port_names.insert(symbols[i].name);
        }
    if (!port_names.empty())
        for (std::size_t i = 0; i < symbols.size(); ++i)
            if (port_names.count(symbols[i].name))
                ix.port_named_slots.push_back(i);
    for (std::size_t i = 0; i < symbols.size() && !(ix.main_at && ix.theme_at); ++i) {
        if (!ix.main_at && symbols[i].name == "main")
            ix.main_at = i;
        else if (!ix.theme_at && symbols[i].name == "theme")
            ix.theme_at = i;
    }
    return ix;
}

void Program::set_symbols(std::vector<Symbol> loaded) {
    Index made = index(loaded, graph.size());
    set_symbols(std::move(loaded), std::move(made));
}

void Program::set_symbols(std::vector<Symbol> loaded, Index made) {
    symbols = std::move(loaded);
    ix_ = std::move(made);
}

} // namespace glimmer::session
