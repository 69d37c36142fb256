#include "session/program.h"

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace glimmer::session {

void Program::set_symbols(std::vector<Symbol> loaded) {
    symbols = std::move(loaded);
    // Two passes over the symbols, each doing all it can: a large document's symbol list is
    // far larger than the caches, and each pass reads it from memory.
    port_slots_.clear();
    port_named_slots_.clear();
    main_at_.reset();
    theme_at_.reset();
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
            port_slots_.push_back(i);
            port_names.insert(s.name);
            const auto [length, first] = sketch(s.name);
            lengths |= std::uint64_t(1) << length;
            firsts.set(first);
        }
        if (!main_at_ && s.name == "main")
            main_at_ = i;
        else if (!theme_at_ && s.name == "theme")
            theme_at_ = i;
    }
    first_symbol_.assign(graph.size(), 0);
    next_symbol_.assign(symbols.size(), 0);
    for (std::size_t i = symbols.size(); i-- > 0;) {
        const Symbol& s = symbols[i];
        if (s.node < first_symbol_.size()) {
            next_symbol_[i] = first_symbol_[s.node];
            first_symbol_[s.node] = std::uint32_t(i + 1);
        }
        if (!port_names.empty()) {
            const auto [length, first] = sketch(s.name);
            if ((lengths >> length & 1) && firsts.test(first) && port_names.count(s.name))
                port_named_slots_.push_back(i);
        }
    }
    std::reverse(port_named_slots_.begin(), port_named_slots_.end());
}

} // namespace glimmer::session
