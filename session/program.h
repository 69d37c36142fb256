#pragma once
// The loaded program: the one graph every load elaborates into and the symbols of the last
// load, with the lookups the session's parts make in them. The parts that only read what was
// loaded (the walk exchange, the scene, the agents) take this, not the loader, and so read
// nothing of files, stamps or the watcher's thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "elab/elaborated.h"
#include "elab/graph.h"
#include "value/node_id.h"

namespace glimmer::session {

class Program {
public:
    // Every load elaborates into this one graph; it is never reset, so equal nodes keep
    // their ids across loads.
    Graph graph;
    std::vector<Symbol> symbols;

    // The lookups below, made from a load's symbols and the size of the graph it elaborated
    // into: a pure function, so that a load prepared on another thread makes them there.
    struct Index {
        std::optional<std::size_t> main_at;
        std::optional<std::size_t> theme_at;
        std::vector<std::size_t> port_slots;
        std::vector<std::size_t> port_named_slots;
        std::vector<std::uint32_t> first_symbol;
        std::vector<std::uint32_t> next_symbol;
    };
    static Index index(const std::vector<Symbol>& symbols, std::size_t graph_size);

    // Takes the symbols of a load (after it elaborated into `graph`) and indexes them, or
    // takes the index made of them.
    void set_symbols(std::vector<Symbol> loaded);
    void set_symbols(std::vector<Symbol> loaded, Index made);

    // The first symbols named `main` and `theme` of the last load; null when none.
    const Symbol* main() const { return ix_.main_at ? &symbols[*ix_.main_at] : nullptr; }
    const Symbol* theme() const { return ix_.theme_at ? &symbols[*ix_.theme_at] : nullptr; }
    // The indices of the symbols that declare ports (state included), in order: the
    // footer's facts read them every turn that builds them, and a large document's other
    // definitions are no part of them.
    const std::vector<std::size_t>& port_slots() const { return ix_.port_slots; }
    // The indices of the symbols named as some port is (the ports, and any definition that
    // shares a port's name), in order: where pending rewrites are looked up.
    const std::vector<std::size_t>& port_named_slots() const { return ix_.port_named_slots; }
    // The port a name stands for: the first symbol of that name (the declaration that wins
    // when a name is declared twice) when it declares a port; null when it declares anything
    // else, or nothing has the name. Every lookup of a port by name asks this: a gesture's
    // write, `--set`, and the pending rewrites a load or a flush judges. Looked for among
    // `port_named_slots` alone: a drag writes at every turn, and a large document's other
    // definitions are not looked through.
    const Symbol* port_symbol(std::string_view name) const;
    // Calls `f` with the index of each symbol whose value node is `node`.
    template <class F> void each_symbol_of(NodeId node, F&& f) const {
        if (node < ix_.first_symbol.size())
            for (std::uint32_t i = ix_.first_symbol[node]; i != 0; i = ix_.next_symbol[i - 1])
                f(std::size_t(i - 1));
    }

private:
    // The symbols named `main` and `theme` (the first of each), found at load; the port
    // slots; and the symbols whose value node is each node, from the last load: a walk of a
    // large document brings news of every symbol, and each finds its slots by node here. Per
    // node id, one more than the index of the first such symbol (0: none); per symbol, one
    // more than the index of the next symbol of the same node (0: the last).
    Index ix_;
};

} // namespace glimmer::session
