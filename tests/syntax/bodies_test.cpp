// Expressions a kept tree let go of, read back from the text: each the same as the parse of
// the whole text gave it.
#include "syntax/bodies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "syntax/parser.h"
#include "tests/tools/sexpr.h"

namespace glimmer {
namespace {

bool is_binding(const Item& item) {
    return std::holds_alternative<ItemKind::Binding>(item.kind.v);
}

// The tree of `text` with every binding's expression let go of.
SyntaxTree let_go_of_all(const SyntaxTree& parsed) {
    SyntaxTree doc = parsed;
    for (Item& item : doc.items)
        if (is_binding(item))
            let_go_of_body(item);
    return doc;
}

// Every binding of `text` read back, against the parse of the whole text; how many were.
std::size_t expect_read_back(const std::string& text) {
    const SyntaxTree parsed = parser::parse_document(text);
    EXPECT_TRUE(parsed.diags.empty()) << (parsed.diags.empty() ? "" : parsed.diags[0].msg) << "\n" << text;
    const SyntaxTree doc = let_go_of_all(parsed);
    parser::Bodies bodies(text, doc);
    std::size_t n = 0;
    for (std::size_t k = 0; k < doc.items.size(); ++k) {
        if (!is_binding(doc.items[k]))
            continue;
        EXPECT_TRUE(body_let_go(doc.items[k]));
        const Expr* e = bodies.of(k);
        EXPECT_NE(e, nullptr) << doc.items[k].name << " of\n" << text;
        if (e) {
            EXPECT_EQ(sexpr::text(*e), sexpr::text(parsed.items[k].expr)) << doc.items[k].name << " of\n"
                                                                          << text;
        }
        ++n;
    }
    EXPECT_FALSE(bodies.parsed_whole()) << text;
    EXPECT_EQ(bodies.read_alone(), n) << text;
    return n;
}

TEST(Bodies, EachBindingReadsBackAsTheWholeTextParsedIt) {
    const std::vector<std::string> texts = {
        // Lines of every kind around the bindings.
        "\"\"\"A document.\"\"\"\n"
        "use \"other.qrl\" as o\n"
        "port speed = 2.0\n"
        "m = 40\n"
        "# samples\n"
        "ts = for i in 0..m { i / m }\n"
        "\n"
        "zs = cos(speed * ts)\n"
        "g(x, k = 3) = x + k\n"
        "state steps = 0\n"
        "fiber Q = { p: Real, q: Real }\n"
        "main = block {\n"
        "  canvas2d([0, 1], [-1, 1]) { line(ts, zs) },\n"
        "  canvas1d([0, 5]) { } with scrub(speed, \"v\")\n"
        "}: {pad: 10}\n"
        "every 1 while steps < 3 { steps <- steps + 1 }\n"
        "c0 = g(1)\n"
        "use \"more.qrl\"\n"
        "c1 = if c0 > 1\n"
        "  then c0\n"
        "  else 0 # none\n"
        "\n"
        "# trailing comments\n",
        // The last binding at the end of a text without a final line break.
        "a = 1\nb = [a,\n  2, 3]\nc = { t := b, t[0] }",
        // A long list of numbers, kept packed.
        [] {
            std::string t = "xs = [";
            for (int i = 0; i < 400; ++i)
                t += std::to_string(i) + (i % 3 ? ".5" : "") + ", ";
            return t + "1]\ny = xs[3]\n";
        }(),
    };
    for (const std::string& text : texts)
        EXPECT_GT(expect_read_back(text), 0u);
}

TEST(Bodies, PastManyBindingsTheWholeTextIsParsedOnce) {
    std::string text;
    const std::size_t n = parser::READ_ALONE_AT_MOST + 50;
    for (std::size_t i = 0; i < n; ++i)
        text +=
            "b" + std::to_string(i) + " = " + std::to_string(i) + " * 2 + b" + std::to_string(i / 2) + "\n";
    const SyntaxTree parsed = parser::parse_document(text);
    const SyntaxTree doc = let_go_of_all(parsed);
    parser::Bodies bodies(text, doc);
    for (std::size_t k = 0; k < n; ++k) {
        const std::optional<Expr> e = bodies.take(k);
        ASSERT_TRUE(e) << k;
        ASSERT_EQ(sexpr::text(*e), sexpr::text(parsed.items[k].expr)) << k;
    }
    EXPECT_EQ(bodies.read_alone(), parser::READ_ALONE_AT_MOST);
    EXPECT_TRUE(bodies.parsed_whole());
}

TEST(Bodies, AnotherTextGivesNothing) {
    const SyntaxTree doc = let_go_of_all(parser::parse_document("a = 1\nb = a + 1\nc = 3\n"));
    // Not the tree's text: the names differ, or the text is shorter.
    for (const std::string other : {"a = 1\nz = a + 1\nc = 3\n", "a = 1\n", "", "a = (\n"}) {
        parser::Bodies bodies(other, doc);
        EXPECT_EQ(bodies.of(1), nullptr) << other;
        EXPECT_EQ(bodies.of(7), nullptr) << other;
    }
    // Items of another tree.
    const SyntaxTree elsewhere = parser::parse_document("a = 1\n");
    parser::Bodies bodies("a = 1\nb = a + 1\nc = 3\n", doc);
    EXPECT_EQ(bodies.of(elsewhere.items[0]), nullptr);
    ASSERT_NE(bodies.of(doc.items[1]), nullptr);
    EXPECT_EQ(sexpr::text(*bodies.of(doc.items[1])),
              sexpr::text(parser::parse_document("b = a + 1").items[0].expr));
}

} // namespace
} // namespace glimmer
