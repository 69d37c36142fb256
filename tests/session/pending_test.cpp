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

const TextReads WHOLE{true, true};

// A load's program of these symbols.
Program program(std::vector<Symbol> symbols) {
    Program p;
    p.set_symbols(std::move(symbols));
    return p;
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
    // `l` was edited, `c` is no longer declared, and `s`, whose line stands word for word, is
    // a state port now.
    std::string text = "# a new first line\nport a = 1\nstate s = 0\nport l = [\n  1,\n  3]\nb = a\n";
    std::vector<Symbol> symbols = {port("a", 2), port("s", 3, true), port("l", 4), binding("b", 7)};
    PendingMap pending = pending_of_loaded();
    Recheck r = recheck_pending(pending, program(symbols), text, WHOLE);
    ASSERT_EQ(r.kept.size(), 1u);
    EXPECT_EQ(r.kept[0].first, "a");
    EXPECT_EQ(r.kept[0].second, Value::integer(5));
    EXPECT_EQ(r.dropped, (std::vector<std::string>{"l"}));
    EXPECT_EQ(sorted(r.undeclared), (std::vector<std::string>{"c", "s"}));
    EXPECT_TRUE(r.waiting.empty());
    EXPECT_EQ(r.removed.size(), 3u);
    EXPECT_EQ(pending.size(), 1u);
    EXPECT_TRUE(pending.count("a"));
}

// A text that does not parse judges nothing; one that parses but does not elaborate judges
// only the declarations it no longer holds.
TEST(RecheckPending, ABrokenTextDropsOnlyWhatItEdited) {
    // Line 1 swallows what follows it: no symbol is left of `a` or `l`.
    std::string text = "x = 1 +\nport a = 1\nport l = [\n  1,\n  3]\n";
    for (TextReads reads : {TextReads{false, false}, TextReads{true, false}}) {
        SCOPED_TRACE(reads.parses);
        PendingMap pending = pending_of_loaded();
        pending.erase("s");
        Recheck r = recheck_pending(pending, program({}), text, reads);
        EXPECT_TRUE(r.kept.empty());
        if (reads.parses) {
            EXPECT_EQ(sorted(r.waiting), (std::vector<std::string>{"a"}));
            EXPECT_EQ(sorted(r.undeclared), (std::vector<std::string>{"c", "l"}));
        } else {
            EXPECT_EQ(sorted(r.waiting), (std::vector<std::string>{"a", "c", "l"}));
            EXPECT_TRUE(r.undeclared.empty());
        }
        EXPECT_TRUE(r.dropped.empty());
        EXPECT_EQ(pending.size(), r.waiting.size());
    }
}

// A text with no line feed at its end may be a save cut short: a port it lacks, or whose
// declaration it ends inside, waits; an edit it makes elsewhere in the declaration does not.
TEST(RecheckPending, ATextCutShortJudgesNothingItMayStillGet) {
    struct Case {
        std::string text;
        std::vector<Symbol> symbols;
        bool waits;
    };
    const Case cases[] = {
        {"x = 1\n# more", {}, true},
        {"x = 1\nport a = 1", {port("a", 2)}, true},
        {"x = 1\nport a = 1.", {port("a", 2)}, true},
        {"x = 1\nport a = 2", {port("a", 2)}, false},
        {"port a = 7\nx = 1", {port("a", 1)}, false},
        {"x = 1\n", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        PendingMap pending;
        pending["a"] = {"port a = 1.5", Value::integer(5)};
        Recheck r = recheck_pending(pending, program(c.symbols), c.text, WHOLE);
        EXPECT_EQ(r.waiting.size(), c.waits ? 1u : 0u);
        EXPECT_EQ(pending.size(), c.waits ? 1u : 0u);
    }
}

TEST(RecheckPending, CarriageReturnsAndMovedLinesCompareAsBefore) {
    std::string text = "\r\nport a = 1\r\nstate s = 0\r\nport l = [\r\n  1,\r\n  2]\r\n";
    std::vector<Symbol> symbols = {port("a", 2), port("l", 4)};
    PendingMap pending = pending_of_loaded();
    pending.erase("s");
    pending.erase("c");
    Recheck r = recheck_pending(pending, program(symbols), text, WHOLE);
    EXPECT_EQ(r.kept.size(), 2u);
    EXPECT_TRUE(r.dropped.empty());
    // A declaration whose symbol now stands past the text's end is dropped.
    Recheck past = recheck_pending(pending, program({port("a", 40), port("l", 4)}), text, WHOLE);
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
    FlushPlan plan = flush_rewrites(pending, program(symbols), LOADED, WHOLE);
    std::vector<Rewrite>& rewrites = plan.rewrites;
    std::sort(rewrites.begin(), rewrites.end(), [](auto& x, auto& y) { return x.line < y.line; });
    ASSERT_EQ(rewrites.size(), 2u);
    EXPECT_EQ(rewrites[0].line, 1u);
    EXPECT_EQ(rewrites[0].literal, "5");
    EXPECT_EQ(rewrites[1].line, 3u);
    EXPECT_EQ(rewrites[1].literal, "[0.5, 1.5]");
    EXPECT_EQ(plan.written.size(), 2u);
    // What is no durable port of this text waits; a value with no literal form is dropped.
    std::vector<std::string> waiting;
    for (const auto& [name, w] : plan.waiting)
        waiting.push_back(name);
    EXPECT_EQ(sorted(waiting), (std::vector<std::string>{"b", "gone", "s"}));
    EXPECT_EQ(ports_declared(symbols), (std::vector<std::string>{"`a`", "`s`", "`l`", "`c`"}));
    EXPECT_TRUE(ports_declared({binding("b", 1)}).empty());
}

// In a text that does not elaborate the port's symbol may be missing or stand elsewhere: a
// rewrite goes where its declaration stands word for word, and only where it stands once.
TEST(PendingLists, ABrokenTextIsWrittenWhereTheDeclarationStandsOnce) {
    PendingMap pending;
    pending["a"] = {"port a = 1", Value::integer(5)};
    pending["l"] = {"port l = [\n  1,\n  2]", Value::integer(6)};
    pending["d"] = {"port d = 0", Value::integer(7)};
    const std::string text = "x = (\nport a = 1\nport d = 0\nport l = [\n  1,\n  2]\nport d = 0\n";
    FlushPlan broken = flush_rewrites(pending, program({port("a", 9)}), text, TextReads{false, false});
    std::sort(broken.rewrites.begin(), broken.rewrites.end(),
              [](auto& x, auto& y) { return x.line < y.line; });
    ASSERT_EQ(broken.rewrites.size(), 2u);
    EXPECT_EQ(broken.rewrites[0].line, 2u);
    EXPECT_EQ(broken.rewrites[1].line, 4u);
    EXPECT_EQ(broken.waiting.size(), 1u);
    EXPECT_TRUE(broken.waiting.count("d"));
    // A whole text's symbols are believed.
    FlushPlan whole = flush_rewrites(pending, program({port("a", 9)}), text, WHOLE);
    EXPECT_TRUE(whole.rewrites.empty());
    EXPECT_EQ(whole.waiting.size(), 3u);
    EXPECT_EQ(find_declaration(text, "port d = 0", 5), (std::vector<std::size_t>{3, 7}));
    EXPECT_EQ(find_declaration("port l = [\n  1,\n  3]\n", "port l = [\n  1,\n  2]"),
              std::vector<std::size_t>{});
}

// A port declared a second time above its declaration shadows it (the first wins): the text
// does not elaborate, and a rewrite of the stored line would change nothing the document
// shows. It waits until the port is declared once.
TEST(PendingLists, APortDeclaredTwiceKeepsItsRewritePending) {
    PendingMap pending;
    pending["speed"] = {"port speed = 1.0", Value::real(2.5)};
    const std::string text = "port speed = 5.0\nport speed = 1.0\nb = speed\n";
    FlushPlan plan = flush_rewrites(pending, program({port("speed", 1)}), text, TextReads{true, false});
    EXPECT_TRUE(plan.rewrites.empty());
    EXPECT_TRUE(plan.waiting.count("speed"));
    // Declared once again, the rewrite is placed.
    plan = flush_rewrites(pending, program({port("speed", 1)}), "port speed = 1.0\nb = speed\n", WHOLE);
    ASSERT_EQ(plan.rewrites.size(), 1u);
    EXPECT_EQ(plan.rewrites[0].line, 1u);
}

} // namespace
} // namespace glimmer::session
