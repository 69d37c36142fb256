// Elaboration that takes unchanged bindings from the last one: compared with a whole
// elaboration after every edit (the same symbols, agents, seeding order, loads and
// diagnostics, and the same graph, node for node), and seen taking what it may.
#include "elab/reuse.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "elab/elaborate.h"
#include "elab/gather.h"
#include "elab/graph.h"
#include "syntax/bodies.h"

namespace glimmer {
namespace {

// Two sessions over the same sequence of texts: one reparses and takes records, the other
// parses and elaborates each text whole. Both graphs see the same texts in the same order.
// The first keeps its tree as a session does, without the expressions of the bindings whose
// records hold: a binding lowered again is read back from the text.
struct Twins {
    Graph inc_graph, whole_graph;
    graph::Reuse reuse;
    std::string last_text;
    std::optional<SyntaxTree> last_doc;
    // Bindings taken from records over every load.
    std::uint64_t taken = 0;

    // How many bindings of the kept tree hold no expression.
    std::size_t let_go() const {
        std::size_t n = 0;
        if (last_doc)
            for (const Item& item : last_doc->items)
                n += body_let_go(item) ? 1 : 0;
        return n;
    }

    // Loads `text` into both; false (with the difference reported) when they differ.
    void load(const std::string& text) {
        std::optional<LastParse> last;
        if (last_doc)
            last.emplace(LastParse{last_text, std::move(*last_doc)});
        last_doc.reset();
        Workspace ws = graph::gather("/nowhere/doc.qrl", text, std::move(last));
        Elaborated inc = graph::elaborate(ws, inc_graph, &reuse);
        taken += reuse.taken();
        if (ws.root_parsed_clean) {
            reuse.let_go_of_bodies(ws.docs.front().doc, ws.root_text);
            last_doc = std::move(ws.docs.front().doc);
        }
        last_text = text;

        Workspace whole_ws = graph::gather("/nowhere/doc.qrl", text);
        Elaborated whole = graph::elaborate(whole_ws, whole_graph);

        ASSERT_EQ(inc.symbols, whole.symbols) << text;
        ASSERT_EQ(inc.agents, whole.agents) << text;
        ASSERT_EQ(inc.names, whole.names) << text;
        ASSERT_EQ(inc.loads, whole.loads) << text;
        ASSERT_EQ(inc.diags.size(), whole.diags.size()) << text;
        for (std::size_t i = 0; i < inc.diags.size(); ++i) {
            EXPECT_EQ(inc.diags[i].line, whole.diags[i].line) << text;
            EXPECT_EQ(inc.diags[i].msg, whole.diags[i].msg) << text;
        }
        ASSERT_EQ(inc_graph.size(), whole_graph.size()) << text;
        for (NodeId id = 0; id < inc_graph.size(); ++id)
            ASSERT_EQ(inc_graph.node(id), whole_graph.node(id)) << "node " << id << " of\n" << text;
    }
};

std::string join(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines)
        out += l + "\n";
    return out;
}

// The edits where taking a record could go wrong, each from one text to the next.
TEST(Reuse, EditsElaborateAsAWholeElaborationDoes) {
    const std::vector<std::vector<std::string>> steps = {
        // A number changed: its readers lower again, the rest is taken.
        {"a = 1", "b = a + 1", "c = b * 2", "d = 5", "e = sin(d)"},
        {"a = 2", "b = a + 1", "c = b * 2", "d = 5", "e = sin(d)"},
        // A builtin's name declared: the binding that called it must lower again.
        {"a = 2", "b = a + 1", "c = b * 2", "d = 5", "e = sin(d)", "sin = 4"},
        {"a = 2", "b = a + 1", "c = b * 2", "d = 5", "e = sin(d) + pi"},
        {"a = 2", "b = a + 1", "c = b * 2", "d = 5", "e = sin(d) + pi", "pi = 3"},
        // A name deleted: its readers draw the undefined-symbol problem at their lines.
        {"b = a + 1", "c = b * 2", "d = 5", "e = sin(d)"},
        {"b = a + 1", "c = b * 2", "d = 5", "e = sin(d)", "f = a"},
        // Back, then a cycle through unchanged lines.
        {"a = c", "b = a + 1", "c = b * 2", "d = 5", "e = sin(d)"},
        {"a = 1", "b = a + 1", "c = b * 2", "d = 5", "e = sin(d)"},
        // Forward references, resolved from inside another binding.
        {"x = y + z", "a = 1", "y = a * 3", "z = { t := y, t + 1 }"},
        {"x = y + z", "a = 7", "y = a * 3", "z = { t := y, t + 1 }"},
        // A binding that becomes a function, a port, a duplicate.
        {"x = y + z", "a = 7", "y(q) = q * 3", "z = { t := a, t + 1 }"},
        {"x = y + z", "a = 7", "port y = 2", "z = { t := a, t + 1 }"},
        {"x = y + z", "a = 7", "y = 3", "y = 4", "z = { t := a, t + 1 }"},
        // Body-local states draw serials in lowering order: one added above moves them.
        {"p = { state s := 0, s + 1 }", "q = 2", "r = { state u := q, u }"},
        {"n = { state w := 5, w }", "p = { state s := 0, s + 1 }", "q = 2", "r = { state u := q, u }"},
        {"n = { state w := 5, w }", "p = { state s := 0, s + 1 }", "q = 3", "r = { state u := q, u }"},
        // Functions inline under budgets; loads and agents.
        {"f(x) = x * x", "a = f(2)", "b = a + load(\"d.npy\")", "port p = 1", "every 1 { p <- p + a }"},
        {"f(x) = x + x", "a = f(2)", "b = a + load(\"d.npy\")", "port p = 1", "every 1 { p <- p + a }"},
        {"f(x) = x + x", "a = f(3)", "b = a + 1", "port p = 1", "every 1 { p <- p + a }"},
        // Names too long to stand inside their item, edited in place: the name table is the
        // last one's, its names pointed at the new items' texts.
        {"a_rather_long_binding_name = 1", "another_long_binding_name = a_rather_long_binding_name + 1",
         "dup = 1", "dup = 2", "x = dup"},
        {"a_rather_long_binding_name = 2", "another_long_binding_name = a_rather_long_binding_name + 2",
         "dup = 1", "dup = 3", "x = dup"},
        {"a_rather_long_binding_name = 3", "another_long_binding_name = a_rather_long_binding_name + 2",
         "dup = 5", "dup = 3", "x = dup"},
        // Lines moved by an insertion above: problems follow their lines.
        {"z0 = 0", "", "f(x) = x + x", "a = f(3)", "b = a + 1", "c = undefined_name", "port p = 1"},
        {"f(x) = x + x", "a = f(3)", "b = a + 1", "c = undefined_name", "d = undefined_name", "port p = 1"},
    };
    Twins t;
    for (const auto& step : steps)
        ASSERT_NO_FATAL_FAILURE(t.load(join(step)));
    EXPECT_GT(t.taken, 15u);
}

// Random documents edited at random: bindings reading each other (ahead and behind),
// builtins, locals, states, functions, cycles and undefined names.
TEST(Reuse, RandomEditsElaborateAsAWholeElaborationDoes) {
    std::mt19937 rng(20261216);
    auto pick = [&](std::size_t n) { return std::size_t(rng() % n); };
    const std::size_t NAMES = 24;
    auto name = [&] { return "v" + std::to_string(pick(NAMES)); };
    auto expr = [&]() -> std::string {
        switch (pick(10)) {
        case 0:
            return std::to_string(pick(5));
        case 1:
            return name() + " + " + name();
        case 2:
            return "sin(" + name() + ")";
        case 3:
            return "{ t := " + name() + ", t * 2 }";
        case 4:
            return "{ state s := " + name() + ", s + 1 }";
        case 5:
            return "g(" + name() + ")";
        case 6:
            return "if " + name() + " > 1 then " + name() + " else 0";
        case 7:
            return "[" + name() + ", 2, " + name() + "]";
        case 8:
            return "{lo: " + name() + ", hi: 3}";
        default:
            return name() + " * " + std::to_string(pick(3));
        }
    };
    auto line = [&]() -> std::string {
        switch (pick(12)) {
        case 0:
            return "port " + name() + " = " + std::to_string(pick(4));
        case 1:
            return "g(x) = x + " + std::to_string(pick(3));
        case 2:
            return "# a comment";
        default:
            return name() + " = " + expr();
        }
    };
    std::uint64_t taken = 0;
    for (int doc = 0; doc < 12; ++doc) {
        std::vector<std::string> lines;
        for (std::size_t i = 0; i < 30; ++i)
            lines.push_back(line());
        Twins t;
        ASSERT_NO_FATAL_FAILURE(t.load(join(lines)));
        for (int edit = 0; edit < 15; ++edit) {
            const std::size_t at = pick(lines.size());
            switch (pick(3)) {
            case 0:
                lines[at] = line();
                break;
            case 1:
                lines.insert(lines.begin() + std::ptrdiff_t(at), line());
                break;
            default:
                if (lines.size() > 2)
                    lines.erase(lines.begin() + std::ptrdiff_t(at));
            }
            ASSERT_NO_FATAL_FAILURE(t.load(join(lines)));
        }
        taken += t.taken;
    }
    // The comparison means something only if records were taken.
    EXPECT_GT(taken, 500u);
}

TEST(Reuse, UnchangedBindingsAreTakenAndTheEditedOnesLowered) {
    // A chain of 1000 bindings with every tenth reading the one before; b500 is edited.
    auto text = [](int value) {
        std::string t;
        for (int i = 0; i < 1000; ++i) {
            const std::string k = std::to_string(i);
            if (i == 500)
                t += "b" + k + " = " + std::to_string(value) + " * 2\n";
            else if (i % 10 == 9)
                t += "b" + k + " = b" + std::to_string(i - 1) + " + 1\n";
            else
                t += "b" + k + " = " + k + ".5 * 2\n";
        }
        return t;
    };
    Twins t;
    ASSERT_NO_FATAL_FAILURE(t.load(text(0)));
    EXPECT_EQ(t.reuse.taken(), 0u);
    EXPECT_EQ(t.reuse.records(), 1000u);
    EXPECT_EQ(t.let_go(), 1000u);
    EXPECT_FALSE(t.reuse.context_taken());
    ASSERT_NO_FATAL_FAILURE(t.load(text(1)));
    // The same names where they stood: the name table is the last one's.
    EXPECT_TRUE(t.reuse.context_taken());
    // b500 lowers again (nothing reads it), and so does the last line, which the reparse
    // never takes over: what ends it at the end of the text might not end it before another.
    EXPECT_EQ(t.reuse.taken(), 998u);
    EXPECT_EQ(t.reuse.refused(), 0u);
    EXPECT_EQ(t.reuse.records(), 1000u);

    // b508 edited: b509 reads it, so its record no longer holds.
    Twins u;
    std::string before = text(0), after = before;
    after.replace(after.find("b508 = 508.5"), 12, "b508 = 999.5");
    ASSERT_NO_FATAL_FAILURE(u.load(before));
    // b509 is lowered again from its lines of the text: its tree holds no expression.
    ASSERT_TRUE(body_let_go(u.last_doc->items[509]));
    ASSERT_NO_FATAL_FAILURE(u.load(after));
    EXPECT_EQ(u.reuse.taken(), 997u);
    EXPECT_EQ(u.reuse.refused(), 1u);
    EXPECT_EQ(u.let_go(), 1000u);
    // A line inserted: the items moved, and the table is built again.
    ASSERT_NO_FATAL_FAILURE(u.load("inserted = 1\n" + after));
    EXPECT_FALSE(u.reuse.context_taken());
    EXPECT_EQ(u.reuse.taken(), 999u);
}

// Records forgotten while the kept tree holds no expressions: every binding is read back from
// the text, one at a time, or past that many from one parse of the whole text.
TEST(Reuse, BindingsLetGoOfAreReadBackWhenTheRecordsAreForgotten) {
    auto text = [](std::size_t n, int value) {
        std::string t = "port p = 1\nf(x) = x * 2\n";
        for (std::size_t i = 0; i < n; ++i) {
            const std::string k = std::to_string(i);
            if (i == n / 20 * 10) // read by no other binding
                t += "b" + k + " = " + std::to_string(value) + " * p\n";
            else if (i % 10 == 9)
                t += "b" + k + " = b" + std::to_string(i - 1) + " +\n  # a comment between\n  " + k + "\n\n";
            else
                t += "b" + k + " = f(" + k + ".5)\n";
        }
        return t + "every 1 { p <- p + b1 }\n";
    };
    for (const std::size_t n : {std::size_t(100), parser::READ_ALONE_AT_MOST + 200}) {
        Twins t;
        ASSERT_NO_FATAL_FAILURE(t.load(text(n, 0)));
        // Only the bindings that call no function keep records: every tenth and the edited one.
        EXPECT_EQ(t.let_go(), n / 10 + 1);
        t.reuse.clear();
        ASSERT_NO_FATAL_FAILURE(t.load(text(n, 1)));
        EXPECT_EQ(t.reuse.taken(), 0u);
        EXPECT_EQ(t.let_go(), n / 10 + 1);
        ASSERT_NO_FATAL_FAILURE(t.load(text(n, 2)));
        EXPECT_EQ(t.reuse.taken(), n / 10);
    }
}

TEST(Reuse, NothingIsTakenIntoAnotherGraphOrAfterAWholeParse) {
    const std::string text = "a = 1\nb = a + 1\n";
    Graph g;
    graph::Reuse reuse;
    Workspace ws = graph::gather("/nowhere/doc.qrl", text);
    graph::elaborate(ws, g, &reuse);
    EXPECT_EQ(reuse.records(), 2u);
    // Parsed whole: nothing says which items are unchanged.
    Workspace again = graph::gather("/nowhere/doc.qrl", text);
    graph::elaborate(again, g, &reuse);
    EXPECT_EQ(reuse.taken(), 0u);
    // Another graph: the records' nodes are not its own.
    Graph other;
    Workspace third = graph::gather("/nowhere/doc.qrl", text, LastParse{text, std::move(again.docs.front().doc)});
    graph::elaborate(third, other, &reuse);
    EXPECT_EQ(reuse.taken(), 0u);
}

} // namespace
} // namespace glimmer
