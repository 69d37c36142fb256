#include "session/program.h"

#include <string_view>
#include <unordered_set>
#include <utility>

namespace glimmer::session {

void Program::set_symbols(std::vector<Symbol> loaded) {
    symbols = std::move(loaded);
    first_symbol_.assign(graph.size(), 0);
    next_symbol_.assign(symbols.size(), 0);
    for (std::size_t i = symbols.size(); i-- > 0;) {
        const NodeId node = symbols[i].node;
        if (node < first_symbol_.size()) {
            next_symbol_[i] = first_symbol_[node];
            first_symbol_[node] = std::uint32_t(i + 1);
        }
    }
    port_slots_.clear();
    port_named_slots_.clear();
    std::unordered_set<std::string_view> port_names;
    for (std::size_t i = 0; i < symbols.size(); ++i)
        if (symbols[i].port) {
            port_slots_.push_back(i);
            port_names.insert(symbols[i].name);
        }
    if (!port_names.empty())
        for (std::size_t i = 0; i < symbols.size(); ++i)
            if (port_names.count(symbols[i].name))
                port_named_slots_.push_back(i);
    main_at_.reset();
    theme_at_.reset();
    for (std::size_t i = 0; i < symbols.size() && !(main_at_ && theme_at_); ++i) {
        if (!main_at_ && symbols[i].name == "main")
            main_at_ = i;
        else if (!theme_at_ && symbols[i].name == "theme")
            theme_at_ = i;
    }
}

} // namespace glimmer::session
