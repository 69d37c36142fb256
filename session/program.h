#pragma once
// The loaded program: the one graph every load elaborates into and the symbols of the last
// load, with the lookups the session's parts make in them. The parts that only read what was
// loaded (the walk exchange, the scene, the agents) take this, not the loader, and so read
// nothing of files, stamps or the watcher's thread.

#include <cstddef>
#include <cstdint>
#include <optional>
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

    // Takes the symbols of a load (after it elaborated into `graph`) and indexes them.
    void set_symbols(std::vector<Symbol> loaded);

    // The first symbols named `main` and `theme` of the last load; null when none.
    const Symbol* main() const { return main_at_ ? &symbols[*main_at_] : nullptr; }
    const Symbol* theme() const { return theme_at_ ? &symbols[*theme_at_] : nullptr; }
    // The indices of the symbols that declare ports (state included), in order: the
    // footer's facts read them every turn that builds them, and a large document's other
    // definitions are no part of them.
    const std::vector<std::size_t>& port_slots() const { return port_slots_; }
    // The indices of the symbols named as some port is (the ports, and any definition that
    // shares a port's name), in order: where pending rewrites are looked up.
    const std::vector<std::size_t>& port_named_slots() const { return port_named_slots_; }
    // Calls `f` with the index of each symbol whose value node is `node`.
    template <class F> void each_symbol_of(NodeId node, F&& f) const {
        if (node < first_symbol_.size())
            for (std::uint32_t i = first_symbol_[node]; i != 0; i = next_symbol_[i - 1])
                f(std::size_t(i - 1));
    }

private:
    // The symbols named `main` and `theme` (the first of each), found at load.
    std::optional<std::size_t> main_at_;
    std::optional<std::size_t> theme_at_;
    std::vector<std::size_t> port_slots_;
    std::vector<std::size_t> port_named_slots_;
    // The symbols whose value node is each node, from the last load: a walk of a large
    // document brings news of every symbol, and each finds its slots by node here. Per node
    // id, one more than the index of the first such symbol (0: none); per symbol, one more
    // than the index of the next symbol of the same node (0: the last).
    std::vector<std::uint32_t> first_symbol_;
    std::vector<std::uint32_t> next_symbol_;
};

} // namespace glimmer::session
