#include "session/pending.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

namespace glimmer::session {
namespace {

Symbol port(std::string name, std::uint64_t line, bool state = false) {
    return Symbol{std::move(name), PortRec{state, 0}, 0, line};
}
Symbol binding(std::string name, std::uint64_t line) {
    return Symbol{std::move(name), std::nullopt, 0, line};
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

const char* const LOADED = "port a = 1\nstate s = 0\nport l = [\n  1,\n  2]\nb = a\nport c = 3\n";

PendingMap pending_of_loaded() {
    PendingMap p;
    p["a"] = {*declaration_text(LOADED, 1), Value::integer(5)};
    p["s"] = {*declaration_text(LOADED, 2), Value::integer(1)};
    p["l"] = {*declaration_text(LOADED, 3), Value::list({Value::real(0.5), Value::real(1.5)})};
    p["c"] = {*declaration_text(LOADED, 7), Value::integer(9)};
    return p;
}

TEST(RecheckPending, AnEditedDeclarationWinsOverTheGesture) {
    // A line inserted above moves the declarations; `a` reads as before, the continuation of
    // `l` was edited, `s` is state, `c` is no longer declared.
    std::string text = "# a new first line\nport a = 1\nstate s = 0\nport l = [\n  1,\n  3]\nb = a\n";
    std::vector<Symbol> symbols = {port("a", 2), port("s", 3, true), port("l", 4), binding("b", 7)};
    PendingMap pending = pending_of_loaded();
    Recheck r = recheck_pending(pending, symbols, text);
    ASSERT_EQ(r.kept.size(), 1u);
    EXPECT_EQ(r.kept[0].first, "a");
    EXPECT_EQ(r.kept[0].second, Value::integer(5));
    EXPECT_EQ(sorted(r.dropped), (std::vector<std::string>{"c", "l", "s"}));
    EXPECT_EQ(pending.size(), 1u);
    EXPECT_TRUE(pending.count("a"));
}

TEST(RecheckPending, CarriageReturnsAndMovedLinesCompareAsBefore) {
    std::string text = "\r\nport a = 1\r\nstate s = 0\r\nport l = [\r\n  1,\r\n  2]\r\n";
    std::vector<Symbol> symbols = {port("a", 2), port("l", 4)};
    PendingMap pending = pending_of_loaded();
    pending.erase("s");
    pending.erase("c");
    Recheck r = recheck_pending(pending, symbols, text);
    EXPECT_EQ(r.kept.size(), 2u);
    EXPECT_TRUE(r.dropped.empty());
    // A declaration whose symbol now stands past the text's end is dropped.
    Recheck past = recheck_pending(pending, {port("a", 40), port("l", 4)}, text);
    EXPECT_EQ(past.dropped, (std::vector<std::string>{"a"}));
}

TEST(PendingLists, FlushPortsAndDeclared) {
    std::vector<Symbol> symbols = {port("a", 1),    port("s", 2, true), port("l", 3),
                                   binding("b", 6), port("c", 7),       port("#load:x.npy", 0, true)};
    PendingMap pending = pending_of_loaded();
    pending["b"] = {"b = a", Value::none()};
    pending["gone"] = {"port gone = 1", Value::integer(1)};
    pending["c"].value = Value::real(std::numeric_limits<double>::infinity()); // no literal form
    EXPECT_EQ(pending_ports(pending, symbols), (std::vector<std::string>{"a", "s", "l", "b", "c"}));
    std::vector<Rewrite> rewrites = flush_rewrites(pending, symbols);
    std::sort(rewrites.begin(), rewrites.end(), [](auto& x, auto& y) { return x.line < y.line; });
    ASSERT_EQ(rewrites.size(), 4u);
    EXPECT_EQ(rewrites[0].line, 1u);
    EXPECT_EQ(rewrites[0].literal, "5");
    EXPECT_EQ(rewrites[2].literal, "[0.5, 1.5]");
    EXPECT_EQ(rewrites[3].line, 6u);
    EXPECT_EQ(ports_declared(symbols), (std::vector<std::string>{"`a`", "`s`", "`l`", "`c`"}));
    EXPECT_TRUE(ports_declared({binding("b", 1)}).empty());
}

} // namespace
} // namespace glimmer::session
