/*
 * Checks reparsing after an edit against parsing the edited text from nothing: the two must agree
 * on every problem, line number and expression. Both trees are written out as text by one function
 * and the texts are compared, so a mismatch shows up as a readable difference. A second check
 * takes the reparse at its word about which items it carried over and compares each with the item
 * it names in the previous tree. The inputs are a hand-written list of edits to one small
 * document, a document of 3000 lines, and chains of random edits in which each reparse starts from
 * the result of the one before.
 */
#include "syntax/reparse.h"

#include <gtest/gtest.h>

#include <random>

#include "syntax/parser.h"
#include "tests/tools/sexpr.h"

namespace glimmer {
namespace {

// Everything a parse answers, one line each: problems, doc string, uses, items (with their
// kinds, parameters and components), agents.
std::string whole(const SyntaxTree& doc) {
    // Line numbers go into the text along with the content, so a tree whose items are right but
    // still stand at their old lines compares as different. The kept_from list is left out,
    // because a plain parse and a reparse may differ there; expect_kept looks at it instead.
    std::string out;
    for (const Diag& d : doc.diags)
        out += "problem " + std::to_string(d.line) + ": " + d.msg + "\n";
    if (doc.doc)
        out += "doc " + lexer::str_debug(*doc.doc) + "\n";
    for (const UseAst& u : doc.uses)
        out += std::to_string(u.line) + " use " + u.path + (u.alias ? " as " + *u.alias : "") + "\n";
    for (const Item& item : doc.items) {
        out += std::to_string(item.line) + " " + item.name;
        std::visit(
            [&](const auto& k) {
                using K = std::decay_t<decltype(k)>;
                // The last branch has no test of its own: a kind that is none of the four named
                // ones is printed as a fiber and must have components to compile. A new item kind
                // therefore needs its own branch before it.
                if constexpr (std::is_same_v<K, ItemKind::Port>)
                    out += " port";
                else if constexpr (std::is_same_v<K, ItemKind::State>)
                    out += " state";
                else if constexpr (std::is_same_v<K, ItemKind::Binding>)
                    out += " binding";
                else if constexpr (std::is_same_v<K, Box<ItemKind::Function>>) {
                    out += " function";
                    // A parameter with a default is written with it and one without stands bare,
                    // so for f(x, k = 2) the x appears alone and the k is followed by an equals
                    // sign and the text of its default. Gaining or losing a default thus changes
                    // the text.
                    for (const auto& [p, def] : k->params)
                        out += " " + p + (def ? "=" + sexpr::text(*def) : "");
                    for (const auto& [key, value] : k->config)
                        out += " " + key + ":" + sexpr::text(value);
                } else {
                    out += " fiber";
                    for (const auto& [name, type] : k->components)
                        out += " " + name + ":" + sexpr::text(type);
                }
            },
            item.kind.v);
        // The expression is common to all kinds, so it is written once after the visit and ends
        // the item's line.
        out += " = " + sexpr::text(item.expr) + "\n";
    }
    for (const AgentAst& a : doc.agents) {
        out += std::to_string(a.line) + " every " + sexpr::text(a.period);
        if (a.guard)
            out += " while " + sexpr::text(*a.guard);
        for (const auto& [target, value] : a.writes)
            out += " " + target + " <- " + sexpr::text(value);
        out += "\n";
    }
    return out;
}

// The reparse of `after` from the parse of `before` against a parse of `after` alone.
// Each item the reparse says it kept is the last parse's item of that index, at its new line.
void expect_kept(const SyntaxTree& last, const SyntaxTree& reparsed, const std::string& what) {
    // An empty list makes no claim about kept items, so there is nothing to check. The comparison
    // of the whole texts in the caller still covers such a tree.
    if (reparsed.kept_from.empty())
        return;
    // The loop below indexes kept_from by item, so the lengths must agree first. A failed ASSERT
    // leaves only this function, and the caller goes on.
    ASSERT_EQ(reparsed.kept_from.size(), reparsed.items.size()) << what;
    for (std::size_t i = 0; i < reparsed.items.size(); ++i) {
        const std::uint32_t k = reparsed.kept_from[i];
        if (k == SyntaxTree::NOT_KEPT)
            continue;
        ASSERT_LT(k, last.items.size()) << what;
        // Each item is put alone into an empty tree so that whole can write it. The old item takes
        // the new line number first: with one line inserted above b2, b2 is kept but stands one
        // line lower, and that shift must not count as a difference. Whether the new line itself
        // is right is for the comparison with the full parse to tell.
        SyntaxTree a, b;
        a.items.push_back(last.items[k]);
        a.items.back().line = reparsed.items[i].line;
        b.items.push_back(reparsed.items[i]);
        EXPECT_EQ(whole(a), whole(b)) << what << ": item " << i << " kept from " << k;
    }
}

// The reparse of `after` from the parse of `before` against a parse of `after` alone.
void expect_same(const std::string& before, const std::string& after, const std::string& what) {
    // The old tree is const here, so the reparse cannot take it apart, and expect_kept can still
    // read it afterwards. The random test moves its tree in instead, which exercises the other way
    // of calling.
    const SyntaxTree last = parser::parse_document(before);
    SyntaxTree reparsed = parser::reparse_document(after, before, last);
    EXPECT_EQ(whole(reparsed), whole(parser::parse_document(after))) << what << "\n--- before:\n"
                                                                      << before << "--- after:\n"
                                                                      << after;
    // The comparison above is an EXPECT, so this check runs even after a mismatch and can point to
    // the kept item that caused it.
    expect_kept(last, reparsed, what);
}

// Holds every item kind that whole tells apart, an agent, comments, a blank line and a declaration
// spread over four lines. The cases below find their place by searching for fragments such as "b1
// = b0 + 1", so a change here must keep those fragments and keep the intended one first in the
// text.
const std::string BASE = "port a = 1.0\n"
                         "n = 100\n"
                         "# the data\n"
                         "xs = for i in 0..n { i / n }\n"
                         "\n"
                         "ys = sin(a * xs)\n"
                         "f(x, k = 2) = x * k\n"
                         "state count = 0\n"
                         "fiber P = { u: Real, v: Real }\n"
                         "main = block {\n"
                         "  canvas2d([0, 1], [-1, 1]) { line(xs, ys) },\n"
                         "  canvas1d([0, 10]) { } with scrub(a, \"x\")\n"
                         "}: {pad: 12, gap: 8}\n"
                         "every 0.5 while count < 10 { count <- count + 1 }\n"
                         "b0 = 0.5 * 2\n"
                         "b1 = b0 + 1\n"
                         "b2 = 2.5 * 2 # halved\n"
                         "b3 = b2 + f(3)\n";

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    // Only the first occurrence is replaced, so "1.0" in the base text means the value of port a.
    const std::size_t at = text.find(from);
    // ASSERT cannot be used in a function that returns a value, so the failure is noted here. The
    // replace that follows then throws std::out_of_range for npos, which ends the test instead of
    // letting it run on an unedited text.
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

TEST(Reparse, EditsParseAsTheWholeTextDoes) {
    struct Case {
        const char* what;
        std::string after;
    };
    // Several cases change how lines that were not edited must be read: a trailing operator, an
    // open bracket, or a triple quote that turns b0 and b1 into the contents of a string. Reusing
    // items merely because their own lines are equal would fail there. In nested calls the inner
    // replacement happens first, so the moved declaration is removed from its old place before it
    // is put in front of b3.
    const std::vector<Case> cases = {
        {"unchanged", BASE},
        {"one value, and the first line", replaced(replaced(BASE, "b1 = b0 + 1", "b1 = b0 + 7"), "1.0", "2.0")},
        {"a declaration inserted", replaced(BASE, "b1 = b0 + 1\n", "b1 = b0 + 1\nc = b1 * 3\n")},
        {"a declaration deleted", replaced(BASE, "b1 = b0 + 1\n", "")},
        {"the first declaration deleted", replaced(BASE, "port a = 1.0\n", "")},
        {"the last declaration deleted", replaced(BASE, "b3 = b2 + f(3)\n", "")},
        {"appended after the last", BASE + "b4 = b3 * 2\n"},
        {"appended without a line end", BASE + "b4 = b3 * 2"},
        {"a comment added between", replaced(BASE, "b1 = b0 + 1\n", "b1 = b0 + 1\n# note\n\n")},
        {"a comment removed", replaced(BASE, "# the data\n", "")},
        {"a trailing comment changed", replaced(BASE, "# halved", "# doubled")},
        {"inside a declaration of several lines", replaced(BASE, "gap: 8", "gap: 9")},
        {"a line that continues the one above", replaced(BASE, "b0 = 0.5 * 2\n", "b0 = 0.5 * 2\n  : {x: 1}\n")},
        {"`with` continuing the line above", replaced(BASE, "b1 = b0 + 1\n", "b1 = b0 + 1\nwith scrub(a)\n")},
        {"`else` on the next line", replaced(BASE, "b1 = b0 + 1\n", "b1 = if a > 1 then 2\nelse 3\n")},
        {"a line ending in an operator before unchanged ones",
         replaced(BASE, "b1 = b0 + 1\n", "b1 = b0 +\n")},
        {"an unclosed bracket before unchanged lines", replaced(BASE, "b1 = b0 + 1\n", "b1 = f(b0,\n")},
        {"a problem in a changed line", replaced(BASE, "b1 = b0 + 1", "b1 = b0 + + )")},
        {"an unexpected character", replaced(BASE, "b1 = b0 + 1", "b1 = b0 + 1 $")},
        {"a doc string added first", "\"\"\"About.\"\"\"\n" + BASE},
        {"a doc string after a declaration", replaced(BASE, "n = 100\n", "n = 100\n\"\"\"About.\"\"\"\n")},
        {"declarations wrapped in a string", replaced(replaced(BASE, "b0 = ", "s = \"\"\"\nb0 = "), "b2 = ",
                                                      "\"\"\"\nb2 = ")},
        {"a use and an agent edited", replaced(replaced(BASE, "every 0.5", "every 0.25"), "n = 100\n",
                                               "n = 100\nuse \"other.qrl\" as o\n")},
        {"an item becomes a function", replaced(BASE, "b0 = 0.5 * 2", "b0(x) = x * 2")},
        {"indented declarations", replaced(BASE, "b1 = b0 + 1\nb2", "  b1 = b0 + 1\n  b2")},
        {"Windows line ends", replaced(BASE, "b1 = b0 + 1\n", "b1 = b0 + 1\r\nb9 = 1\r\n")},
        {"a declaration moved", replaced(replaced(BASE, "b0 = 0.5 * 2\n", ""), "b3 = b2", "b0 = 0.5 * 2\nb3 = b2")},
        {"everything replaced", "x = 1\ny = x + 1\n"},
        {"emptied", ""},
    };
    for (const Case& c : cases)
        expect_same(BASE, c.after, c.what);
    // From a text with a problem, and from an empty one.
    expect_same(replaced(BASE, "b1 = b0 + 1", "b1 = b0 +"), BASE, "from a problem");
    // With no text before, there is no old item to keep; the "emptied" case above goes the
    // opposite way.
    expect_same("", BASE, "from nothing");
    // A text whose last declaration has no line end, edited after it.
    expect_same("a = 1\nb = 2", "a = 1\nb = 2\nc = 3\n", "after a last line without its end");
}

TEST(Reparse, LargeDocumentsWithFarAndScatteredEditsParseAsTheWholeTextDoes) {
    std::string before;
    // Every tenth line refers to the one before it, as in "b9 = b8 + 1", and the other nine share
    // the expression "0.5 * 2". Those lines differ only by name, so a reparse that matched them by
    // expression would pair the wrong ones.
    for (int i = 0; i < 3000; ++i)
        before += "b" + std::to_string(i) + " = " + (i % 10 == 9 ? "b" + std::to_string(i - 1) + " + 1" : "0.5 * 2") +
                  "\n";
    // A block longer than the distance unchanged lines are looked for, inserted and deleted.
    std::string block;
    for (int i = 0; i < 200; ++i)
        block += "new" + std::to_string(i) + " = " + std::to_string(i) + "\n";
    // The position is the start of the line of b1500, so the block goes in between two whole
    // declarations. The calls below insert into copies, since all three comparisons need the
    // original text.
    const std::size_t middle = before.find("b1500 =");
    expect_same(before, std::string(before).insert(middle, block), "a long block inserted");
    expect_same(std::string(before).insert(middle, block), before, "a long block deleted");
    // Every tenth declaration changed: more changed runs than are looked between.
    std::string scattered = before;
    // Makes 300 edits, at b0, b10 and so on to b2990, with nine unchanged lines between
    // neighbours. These indices never end in 9, so each of the lines has the "0.5 * 2" form that
    // the search expects.
    for (int i = 0; i < 3000; i += 10) {
        // The leading b and the space after the number make the match exact: "b1 =" is not found
        // inside "b10 =" or "b11 =".
        const std::string from = "b" + std::to_string(i) + " = 0.5 * 2\n";
        scattered = replaced(scattered, from, "b" + std::to_string(i) + " = 1.5 * 2\n");
    }
    expect_same(before, scattered, "scattered edits");
}

// Random edits of lines drawn from declarations, continuations, brackets, comments and
// strings: every reparse must read as the whole text does, problems included.
TEST(Reparse, RandomEditsParseAsTheWholeTextDoes) {
    // Many entries are only half of something, such as a call left open, a closing bracket, or the
    // start or end of a triple-quoted string. Drawn in random order they often give broken text,
    // which is wanted, as problems must agree too.
    const std::vector<std::string> pool = {
        "a = 1\n",          "b = a + 2\n",       "c = f(a,\n",         "  b)\n",
        "d = [1, 2,\n",     "  3]\n",            "# comment\n",        "\n",
        "port p = 0.5\n",   "state s = 1\n",     "e = p +\n",          "  : {k: 1}\n",
        "with scrub(p)\n",  "else 2\n",          "g = if p then 1\n",  "h(x) = x * 2\n",
        "\"\"\"doc\n",      "end\"\"\"\n",       "every 1 { s <- s + 1 }\n",
        "use \"u.qrl\"\n",  "k = )\n",           "m = \"str\" # c\n",  "  n = 3\n",
        "fiber F = { x: Real }\n", "o = a'\n",   "q = 1\r\n",          "r = $\n",
    };
    // The fixed seed repeats the same run, so the round and step in a failure message lead back to
    // the same texts. The standard leaves the algorithm of uniform_int_distribution open, so
    // another standard library may draw other edits.
    std::mt19937 rng(20261216);
    // Gives an index from 0 to n - 1. The n must be at least 1, as n - 1 would wrap round for 0;
    // this is why the edit position below is drawn from the size plus one, which also holds for an
    // emptied document.
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    for (int round = 0; round < 300; ++round) {
        std::vector<std::string> lines;
        // Between 5 and 44 lines, about a third of them from the pool and the rest plain values
        // named after their position.
        const std::size_t count = 5 + pick(40);
        for (std::size_t i = 0; i < count; ++i)
            lines.push_back(pick(3) == 0 ? pool[pick(pool.size())] : "v" + std::to_string(i) + " = " +
                                                                          std::to_string(pick(9)) + "\n");
        auto join = [](const std::vector<std::string>& ls) {
            std::string t;
            for (const std::string& l : ls)
                t += l;
            return t;
        };
        std::string text = join(lines);
        // Several edits in a row, each reparsed from the one before.
        SyntaxTree last = parser::parse_document(text);
        for (int step = 0; step < 4; ++step) {
            std::vector<std::string> edited = lines;
            const std::size_t edits = 1 + pick(3);
            for (std::size_t e = 0; e < edits; ++e) {
                // The position may be one past the last line, which lets an insertion append.
                // Deleting or overwriting there does nothing, so a step can also leave the lines
                // as they were and test a reparse without a change.
                const std::size_t at = pick(edited.size() + 1);
                switch (pick(3)) {
                case 0:
                    edited.insert(edited.begin() + static_cast<std::ptrdiff_t>(at), pool[pick(pool.size())]);
                    break;
                case 1:
                    if (at < edited.size())
                        edited.erase(edited.begin() + static_cast<std::ptrdiff_t>(at));
                    break;
                default:
                    if (at < edited.size())
                        edited[at] = "w" + std::to_string(pick(99)) + " = " + std::to_string(pick(9)) + "\n";
                }
            }
            // The final newline is dropped from the joined text only, while the edited lines keep
            // theirs. The next step therefore usually puts it back, which tests a line end
            // appearing as well as vanishing.
            std::string next = join(edited);
            if (pick(4) == 0 && !next.empty())
                next.pop_back(); // no line end after the last line
            // The tree is moved into the reparse on the next line, so a copy is taken first for
            // expect_kept to compare with.
            const SyntaxTree was = last;
            SyntaxTree reparsed = parser::reparse_document(next, text, std::move(last));
            // ASSERT ends the test at the first mismatch, because the later steps would build on a
            // tree already known to be wrong.
            ASSERT_EQ(whole(reparsed), whole(parser::parse_document(next)))
                << "round " << round << " step " << step << "\n--- before:\n"
                << text << "--- after:\n"
                << next;
            expect_kept(was, reparsed, "round " + std::to_string(round) + " step " + std::to_string(step));
            // Tree, text and lines move on together: the next reparse needs the tree that belongs
            // to exactly the text it is given as the old one.
            last = std::move(reparsed);
            text = std::move(next);
            lines = std::move(edited);
        }
    }
}

} // namespace
} // namespace glimmer
