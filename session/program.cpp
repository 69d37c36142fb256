#include "session/program.h"

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace glimmer::session {

Program::Index Program::index(const std::vector<Symbol>& symbols, std::size_t graph_size) {
    // Two passes over the symbols, each doing all it can: a large document's symbol list is
    // far larger than the caches, and each pass reads it from memory.
    Index ix;
    std::unordered_set<std::string_view> port_names;
    // The lengths and first bytes of the port names: a large document's other names are
    // told apart by these mostly, without hashing each.
    std::uint64_t lengths = 0;
    std::bitset<256> firsts;
    auto sketch = [](std::string_view name) {
        return std::pair{name.size() % 64, name.empty() ? 0 : std::uint8_t(name[0])};
    };
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        const Symbol& s = symbols[i];
        if (s.port) {
            ix.port_slots.push_back(i);
            port_names.insert(s.name);
            const auto [length, first] = sketch(s.name);
            lengths |= std::uint64_t(1) << length;
            firsts.set(first);
        }
        if (!ix.main_at && s.name == "main")
            ix.main_at = i;
        else if (!ix.theme_at && s.name == "theme")
            ix.theme_at = i;
    }
    ix.first_symbol.assign(graph_size, 0);
    ix.next_symbol.assign(symbols.size(), 0);
    for (std::size_t i = symbols.size(); i-- > 0;) {
        const Symbol& s = symbols[i];
        if (s.node < ix.first_symbol.size()) {
            ix.next_symbol[i] = ix.first_symbol[s.node];
            ix.first_symbol[s.node] = std::uint32_t(i + 1);
        }
        if (!port_names.empty()) {
            const auto [length, first] = sketch(s.name);
            if ((lengths >> length & 1) && firsts.test(first) && port_names.count(s.name))
                ix.port_named_slots.push_back(i);
        }
    }
    std::reverse(ix.port_named_slots.begin(), ix.port_named_slots.end());
    return ix;
}

const Symbol* Program::port_symbol(std::string_view name) const {
    // Every symbol that shares a port's name is among these slots, in order: the first met
    // is the first of its name in the whole program.
    for (std::size_t i : ix_.port_named_slots)
        if (symbols[i].name == name)
            return symbols[i].port ? &symbols[i] : nullptr;
    return nullptr;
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
