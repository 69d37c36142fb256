#include "session/program.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace glimmer::session {
namespace {

Symbol named(std::string name, NodeId node) {
    Symbol s;
    s.name = std::move(name);
    s.node = node;
    return s;
}

// The symbols `each_symbol_of(node)` calls back with, in the order it calls them.
std::vector<std::size_t> symbols_of(const Program& p, NodeId node) {
    std::vector<std::size_t> out;
    p.each_symbol_of(node, [&](std::size_t i) { out.push_back(i); });
    return out;
}

// A program whose graph holds `nodes` nodes.
void grow(Program& p, int nodes) {
    for (int i = 0; i < nodes; ++i)
        p.graph.intern(Op::Int{i});
}

TEST(Program, SymbolsAreFoundByTheirNodeInDeclarationOrder) {
    Program p;
    grow(p, 4);
    // Node 1 is three symbols' value, node 3 one's, nodes 0 and 2 none's; node 9 is past the
    // graph (a symbol whose node the graph does not hold is never found, and never faults).
    p.set_symbols({named("a", 1), named("b", 3), named("c", 1), named("d", 9), named("e", 1)});

    struct Case {
        NodeId node;
        std::vector<std::size_t> want;
    };
    const Case cases[] = {
        {0, {}}, {1, {0, 2, 4}}, {2, {}}, {3, {1}}, {4, {}}, {9, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(symbols_of(p, c.node), c.want) << "node " << c.node;
}

TEST(Program, MainAndThemeAreTheFirstOfTheirNames) {
    struct Case {
        const char* what;
        std::vector<Symbol> symbols;
        int main_at; // -1: none
        int theme_at;
    };
    const Case cases[] = {
        {"none", {named("x", 0)}, -1, -1},
        {"main only", {named("x", 0), named("main", 1)}, 1, -1},
        {"theme only", {named("theme", 2)}, -1, 0},
        {"both, first of each",
         {named("theme", 0), named("main", 1), named("main", 2), named("theme", 3)},
         1,
         0},
        {"names are matched whole", {named("mains", 0), named("Main", 1), named("theme_", 2)}, -1, -1},
    };
    for (const Case& c : cases) {
        Program p;
        grow(p, 4);
        p.set_symbols(c.symbols);
        EXPECT_EQ(p.main(), c.main_at < 0 ? nullptr : &p.symbols[std::size_t(c.main_at)]) << c.what;
        EXPECT_EQ(p.theme(), c.theme_at < 0 ? nullptr : &p.symbols[std::size_t(c.theme_at)]) << c.what;
    }
}

// A port is found by its name as the document binds the name: by the first declaration of
// it, which is the port's only when that one declares a port.
TEST(Program, APortIsTheFirstSymbolOfItsNameWhenThatDeclaresOne) {
    auto port = [](std::string name, bool state = false) {
        Symbol s = named(std::move(name), 0);
        s.port = PortRec{state, 0};
        return s;
    };
    struct Case {
        const char* what;
        std::vector<Symbol> symbols;
        const char* name;
        int want; // -1: none
    };
    const Case cases[] = {
        {"a port", {named("x", 0), port("speed")}, "speed", 1},
        {"a state port", {port("count", true)}, "count", 0},
        {"a binding", {named("x", 0), port("speed")}, "x", -1},
        {"a binding that shares a port's name, declared first", {named("speed", 0), port("speed")}, "speed", -1},
        {"a port declared first, then a binding of its name", {port("speed"), named("speed", 0)}, "speed", 0},
        {"a port declared twice: the first", {port("speed"), named("x", 0), port("speed")}, "speed", 0},
        {"names are matched whole", {port("speed"), port("speed_")}, "spee", -1},
        {"nothing has the name", {port("speed")}, "gain", -1},
        {"no symbols", {}, "speed", -1},
    };
    for (const Case& c : cases) {
        Program p;
        p.set_symbols(c.symbols);
        EXPECT_EQ(p.port_symbol(c.name), c.want < 0 ? nullptr : &p.symbols[std::size_t(c.want)]) << c.what;
    }
}

TEST(Program, ALoadReplacesEveryLookupOfTheLastOne) {
    Program p;
    grow(p, 3);
    p.set_symbols({named("main", 0), named("theme", 1), named("a", 2), named("b", 2)});
    p.set_symbols({named("a", 1)});
    EXPECT_EQ(p.main(), nullptr);
    EXPECT_EQ(p.theme(), nullptr);
    EXPECT_EQ(symbols_of(p, 0), std::vector<std::size_t>{});
    EXPECT_EQ(symbols_of(p, 1), std::vector<std::size_t>{0});
    EXPECT_EQ(symbols_of(p, 2), std::vector<std::size_t>{});
}

} // namespace
} // namespace glimmer::session
