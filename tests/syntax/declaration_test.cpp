// Declarations of a text: where each ends, its text, and the text rewritten with new values,
// for the declarations a document writes every way, over one line or several.
#include "syntax/declaration.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "syntax/lines.h"
#include "syntax/parser.h"
#include "tests/tools/sexpr.h"

namespace glimmer {
namespace {

// The edge cases of rewriting one declaration, as (old text, line, literal, new text).
TEST(RewriteText, DeclaringLines) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t line;
        std::string literal;
        std::string want;
    };
    const Case cases[] = {
        {"a string holding '=' and '#', then a comment holding quotes",
         "port s = \"a=b#c\"  # say \"hi\" = 2\n", 1, "\"x\"", "port s = \"x\"   # say \"hi\" = 2\n"},
        {"a '#' inside the string is no comment", "port s = \"a # b\"\n", 1, "\"new\"", "port s = \"new\"\n"},
        {"an escaped quote then '=' neither ends the string nor offers its '='",
         "port s = \"q\\\"=x\" # note\n", 1, "2", "port s = 2   # note\n"},
        {"the spacing before '=' is kept, one space after it, three before the comment",
         "port a  =1#c\nport b=2      #   d\n", 2, "3", "port a  =1#c\nport b= 3   #   d\n"},
        {"carriage returns stay throughout", "x = 1\r\nport a = 1\r\ny = 2\r\n", 2, "5",
         "x = 1\r\nport a = 5\r\ny = 2\r\n"},
        {"no final line feed stays without one", "port a = 1\nx = 2", 1, "3", "port a = 3\nx = 2"},
        {"the same literal gives the same text", "port a = 1.5   # c\n", 1, "1.5", "port a = 1.5   # c\n"},
        {"a triple-quoted value is replaced whole",
         "port t = \"\"\"\n  one = 1\n  # two\n  \"\"\"   # the caption\nx = 2\n", 1, "\"short\"",
         "port t = \"short\"   # the caption\nx = 2\n"},
        {"a list over several lines is replaced whole, the first line's comment kept",
         "port r = [   # range\n  0,\n  10,\n]\nport q = 1\n", 1, "[2.5, 7.5]",
         "port r = [2.5, 7.5]   # range\nport q = 1\n"},
        {"a map body over lines keeps the comment inside it and the one after it",
         "port m = {\n  a: 1   # one\n  b: \"}\"\n}  # end\n", 1, "{a: 2, b: \"x\"}",
         "port m = {a: 2, b: \"x\"}   # one   # end\n"},
        {"a value over lines keeps every comment of its lines, in order",
         "port a = (      # a \"(\" comment\n  1.0\n)               # end of a\nb = 2\n", 1, "2.5",
         "port a = 2.5   # a \"(\" comment   # end of a\nb = 2\n"},
        {"a comment line inside the value stays; a '#' inside a text over lines is none",
         "port t = [\n  # the first\n  \"\"\"\n  # text\n  \"\"\",\r\n]  # last\r\n", 1, "[]",
         "port t = []   # the first   # last\r\n"},
        {"a byte-order mark stays in front of a first line rewritten",
         "\xEF\xBB\xBFport a = 1   # c\nx = 2\n", 1, "5", "\xEF\xBB\xBFport a = 5   # c\nx = 2\n"},
        {"after a byte-order mark a first declaration over lines is replaced whole",
         "\xEF\xBB\xBFport r = [\n  1,\n]\nx = 2", 1, "[3]", "\xEF\xBB\xBFport r = [3]\nx = 2"},
        {"a text continued by a backslash line feed", "port s = \"ab\\\ncd\" # c\ny = 1\n", 1, "\"z\"",
         "port s = \"z\"   # c\ny = 1\n"},
        {"an operator at a line end continues the value", "port a = 1 +\n  2\nb = 3\n", 1, "3",
         "port a = 3\nb = 3\n"},
        {"a value over lines at the end of a text without a final line feed, then comments",
         "port t = \"\"\"\nx\n\"\"\"\n\n# tail", 1, "\"y\"", "port t = \"y\"\n\n# tail"},
        {"the new value itself spans lines", "port t = \"a\"   # c\n", 1, "\"\"\"\nl1\nl2\"\"\"",
         "port t = \"\"\"\nl1\nl2\"\"\"   # c\n"},
        {"an unclosed bracket keeps the rest of the text", "port a = [1,\nx = 2\n", 1, "0",
         "port a = 0\nx = 2\n"},
    };
    for (const Case& c : cases) {
        auto out = rewrite_text(c.text, {{c.line, c.literal}});
        ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().message;
        EXPECT_EQ(*out, c.want) << c.name;
        if (std::string_view(c.name).starts_with("an unclosed"))
            continue;
        glimmer::SyntaxTree doc = parser::parse_document(utf8::without_bom(*out));
        EXPECT_TRUE(doc.diags.empty()) << c.name << ": " << (doc.diags.empty() ? "" : doc.diags[0].msg);
    }
}

// Documents made of declarations written every way the language allows over one or several
// lines: rewriting any set of their ports changes exactly those values, and the document
// still parses into the same declarations.
TEST(RewriteText, AnyPortsOfAnyDocumentAreReplacedWhole) {
    const char* const blocks[] = {
        "port @ = 1.5   # c",
        "port @ = [\n  1,\n  2,\n]  # tail",
        "port @ = \"\"\"\n  a = \"b\"\n  # not a comment\n  \"\"\"",
        "port @ = \"x # y\" # z \"q\"",
        "port @ = {a: 1,\n  b: [2,\n3]}",
        "port @ = 1 +\n  2",
        "port @ = \"ab\\\ncd\"",
        "port @ = (x: 1,\n  y: 2)   # a point",
        "state @ = 0",
        "@ = 3 * 4",
        "# a comment = with an equals sign",
        "",
    };
    const char* const literals[] = {"42", "\"s = # \\\"\"", "[1.5, -2.0]", "\"\"\"\nl1\nl2\"\"\"", "none"};
    std::mt19937 rng(39);
    for (int round = 0; round < 200; ++round) {
        std::string text;
        int count = std::uniform_int_distribution<int>(1, 20)(rng);
        const char* eol = rng() % 4 == 0 ? "\r\n" : "\n";
        for (int i = 0; i < count; ++i) {
            std::string block = blocks[rng() % std::size(blocks)];
            for (auto at = block.find('@'); at != std::string::npos; at = block.find('@'))
                block.replace(at, 1, "p" + std::to_string(i));
            for (auto at = block.find('\n'); at != std::string::npos; at = block.find('\n', at + 2)) {
                if (at == 0 || block[at - 1] != '\\') // a backslash escapes the line feed alone
                    block.replace(at, 1, eol);
            }
            text += block;
            if (i + 1 < count || rng() % 2)
                text += eol;
        }
        // The line ends stay as they are, inside a triple-quoted text that is not rewritten
        // too: the values to expect are those of the text itself.
        glimmer::SyntaxTree before = parser::parse_document(text);
        ASSERT_TRUE(before.diags.empty()) << text;
        std::vector<Rewrite> rewrites;
        std::map<std::string, std::string> want;
        for (const Item& item : before.items) {
            want[item.name] = sexpr::text(item.expr);
            if (!std::holds_alternative<ItemKind::Port>(item.kind.v) || rng() % 2)
                continue;
            const char* lit = literals[rng() % std::size(literals)];
            rewrites.push_back({item.line, lit});
            want[item.name] = sexpr::text(*parser::parse_expr(lit));
        }
        auto out = rewrite_text(text, rewrites);
        ASSERT_TRUE(out.ok()) << out.error().message << "\n" << text;
        glimmer::SyntaxTree after = parser::parse_document(*out);
        ASSERT_TRUE(after.diags.empty()) << after.diags[0].msg << "\n" << text << "\n---\n" << *out;
        ASSERT_EQ(after.items.size(), before.items.size()) << text << "\n---\n" << *out;
        for (const Item& item : after.items)
            EXPECT_EQ(sexpr::text(item.expr), want[item.name]) << item.name << " in\n"
                                                               << text << "\n---\n"
                                                               << *out;
    }
}

// Any text, however broken, is rewritten or refused with a worded failure, and never grows
// by more than the new lines.
TEST(RewriteText, ArbitraryTextsAreRewrittenOrRefused) {
    const char alphabet[] = "\"\\\n\r#=[]{}() a,+\"\"";
    std::mt19937 rng(7);
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        for (int n = std::uniform_int_distribution<int>(0, 60)(rng); n > 0; --n)
            text += alphabet[rng() % (sizeof alphabet - 1)];
        std::size_t lines = std::count(text.begin(), text.end(), '\n') + 1;
        std::vector<Rewrite> rewrites;
        for (int k = rng() % 3; k >= 0; --k)
            rewrites.push_back({rng() % (lines + 1), "1"});
        auto out = rewrite_text(text, rewrites);
        if (!out.ok())
            continue;
        EXPECT_LE(std::count(out->begin(), out->end(), '\n'), std::count(text.begin(), text.end(), '\n'));
        for (std::size_t n = 1; n <= lines; ++n) {
            (void)declaration_end(text, n);
            (void)declaration_text(text, n);
        }
    }
}

// A rewrite writes the declaration's own bytes and no other: whatever the value holds (quotes
// and '#' inside a triple-quoted text or a string, comments between its lines), the text
// before and after the declaration, the line end that ends it included, stays byte for byte,
// with line feeds, carriage returns and line feeds, or both mixed.
TEST(RewriteText, WritesOnlyTheDeclarationsBytes) {
    struct Shape {
        const char* what;
        // The declaration, its lines joined by "\n".
        std::string decl;
        // The line it becomes with the value 5.
        std::string want;
    };
    const Shape shapes[] = {
        {"a one-line triple-quoted text holding a quote and '#'", R"(port t = """x"#y"""   # c)",
         "port t = 5   # c"},
        {"the same without a comment", R"(port t = """x"#y""")", "port t = 5"},
        {"an empty triple-quoted text against a comment", R"(port t=""""""#c)", "port t= 5   #c"},
        {"a string holding '#'", R"(port t = "a#b")", "port t = 5"},
        {"a string holding an escaped quote and '#', a comment holding quotes",
         R"(port t = "a\"#b" # c "d")", R"(port t = 5   # c "d")"},
        {"an empty string, then a comment holding '#' in quotes", R"(port t = ""   # one "#" two)",
         R"(port t = 5   # one "#" two)"},
        {"a triple-quoted text over lines holding quotes and '#'",
         "port t = \"\"\"\n  \"#\n  # not a comment\n  \"\"\"   # c", "port t = 5   # c"},
        {"a list over lines with comments between its lines",
         "port t = [  # first\n  \"#\",\n  \"\"\"]#\"\"\"  # second\n]  # third",
         "port t = 5   # first   # second   # third"},
        {"a number with no comment", "port t = 1", "port t = 5"},
    };
    struct Ends {
        const char* what;
        // The line end after line k of the document.
        std::function<std::string(std::size_t)> eol;
    };
    const Ends ends[] = {
        {"line feeds", [](std::size_t) { return std::string("\n"); }},
        {"carriage returns and line feeds", [](std::size_t) { return std::string("\r\n"); }},
        {"mixed", [](std::size_t k) { return std::string(k % 2 ? "\r\n" : "\n"); }},
    };
    for (const Shape& shape : shapes)
        for (const Ends& e : ends)
            // Followed by more lines, last with its line end, last without one.
            for (int place : {0, 1, 2}) {
                const bool last = place > 0;
                SCOPED_TRACE(std::string(shape.what) + ", " + e.what + (last ? ", last" : ""));
                std::size_t k = 0;
                auto lines_of = [&](std::string_view block) {
                    std::string out;
                    for (std::size_t from = 0;;) {
                        std::size_t lf = block.find('\n', from);
                        out.append(block.substr(from, lf - from));
                        if (lf == std::string_view::npos)
                            return out;
                        out += e.eol(k++);
                        from = lf + 1;
                    }
                };
                const std::string before = lines_of("\"\"\"\n  about \"#\n\"\"\"\n# note\nx = 1   # one\n");
                const std::size_t line = k + 1;
                const std::string decl = lines_of(shape.decl);
                // When not last, a comment line and a triple-quoted text follow.
                const std::string end = place == 2 ? "" : e.eol(k);
                ++k;
                const std::string after = last ? "" : lines_of("# after\ny = \"\"\"\n\"#\n\"\"\"\n");
                const std::string text = before + decl + end + after;
                auto out = rewrite_text(text, {{line, "5"}});
                ASSERT_TRUE(out.ok()) << out.error().message;
                EXPECT_EQ(*out, before + shape.want + end + after) << ::testing::PrintToString(text);
                glimmer::SyntaxTree doc = parser::parse_document(*out);
                ASSERT_TRUE(doc.diags.empty()) << doc.diags[0].msg;
            }
}

TEST(RewriteText, SeveralDeclarationsNumberTheOldLines) {
    std::string text = "port a = [\n  1,\n  2]\nport b = 0\nport c = \"\"\"\nx\n\"\"\"\nport d = 4\n";
    auto out = rewrite_text(text, {{8, "40"}, {1, "[3, 4]"}, {5, "\"y\""}, {4, "9"}, {4, "10"}});
    ASSERT_TRUE(out.ok()) << out.error().message;
    EXPECT_EQ(*out, "port a = [3, 4]\nport b = 10\nport c = \"y\"\nport d = 40\n");
}

TEST(RewriteText, FailuresInListOrder) {
    std::string text = "port a = 1\n# no equals here\nport b = 2\n";
    struct Case {
        std::vector<Rewrite> rewrites;
        const char* want;
    };
    const Case cases[] = {
        {{{0, "1"}}, "bad line number"},
        {{{4, "1"}}, "declaration line out of range"},
        {{{2, "1"}}, "no '=' on the declaring line"},
        {{{3, "5"}, {9, "1"}, {0, "1"}}, "declaration line out of range"},
        {{{1, "5"}, {2, "1"}, {0, "1"}}, "no '=' on the declaring line"},
    };
    for (const Case& c : cases) {
        auto out = rewrite_text(text, c.rewrites);
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error().message, c.want);
    }
    EXPECT_EQ(rewrite_text("", {{1, "1"}}).error().message, "declaration line out of range");
    EXPECT_EQ(rewrite_text("port a = [\n1,\nb = 2]\n", {{1, "0"}, {3, "1"}}).error().message,
              "the declaring line 3 lies inside another declaration");
}

TEST(Declarations, ExtentAndText) {
    std::string text =
        "port a = 1   # one\r\nport t = \"\"\"\r\n  x\r\n  \"\"\"\r\n\r\nport l = [\n1,\n2]\n# end\n";
    EXPECT_EQ(declaration_end(text, 1), 1u);
    EXPECT_EQ(declaration_end(text, 2), 4u);
    EXPECT_EQ(declaration_end(text, 5), 5u); // a blank line stands alone
    EXPECT_EQ(declaration_end(text, 6), 8u);
    EXPECT_EQ(declaration_end(text, 10), std::nullopt);
    EXPECT_EQ(declaration_end(text, 0), std::nullopt);
    EXPECT_EQ(declaration_text(text, 1), "port a = 1   # one");
    EXPECT_EQ(declaration_text(text, 2), "port t = \"\"\"\n  x\n  \"\"\"");
    EXPECT_EQ(declaration_text(text, 6), "port l = [\n1,\n2]");
    EXPECT_EQ(lines::nth(text, 3), "  x");
    EXPECT_EQ(lines::nth(text, 9), "# end");
    EXPECT_EQ(lines::nth(text, 10), std::nullopt);
    EXPECT_EQ(lines::nth("a\r", 1), "a\r"); // only a carriage return before a line feed is a line end
    // A byte-order mark in front of the text belongs to no declaration.
    EXPECT_EQ(declaration_text("\xEF\xBB\xBFport a = [1,\n2]\n", 1), "port a = [1,\n2]");
}

// A declaration ends where the parser ends it, wherever it stands: the blank and comment lines
// after it are none of its lines (the tree's span carries them up to the next declaration),
// and one at the end of the text ends as it would if another followed. Each case is checked
// against the parse, and rewritten: a rewrite replaces the whole value and nothing after it.
TEST(Declarations, EndWhereTheParserEndsThem) {
    struct Case {
        const char* what;
        std::string text;
        std::size_t line;
        std::size_t end;
    };
    const Case cases[] = {
        {"comment and blank lines after it go with the next", "port a = 1   # one\n# about b\n\nport b = 2\n", 1, 1},
        {"an options tail on a later line, past a comment", "b = 0.5 * 2\n# why\n  : {x: 1}\nc = 1\n", 1, 3},
        {"`then` and `else` lines", "x = if true\n  then 1\n  else 2\ny = 0\n", 1, 3},
        {"a blank line inside brackets", "port l = [\n\n  1]\nx = 2\n", 1, 3},
        {"last, without a final line feed", "x = 0\nport a = [1,\n  2]", 2, 3},
        {"last, with blank and comment lines after it", "port a = [1,\n  2]\n\n# end\n", 1, 2},
        {"last, a text over lines whose last line reads like a comment", "port t = \"\"\"\n  a\n# b\"\"\"", 1, 3},
        {"the same, with a comment after it", "port t = \"\"\"\n  a\n# b\"\"\"\n# c\n", 1, 3},
        {"last, a string continued by a backslash line feed onto a line that reads like a comment",
         "port s = \"ab\\\n# cd\"\n", 1, 2},
        {"first and last after a byte-order mark", "\xEF\xBB\xBFport t = \"\"\"\n# x\"\"\"", 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(declaration_end(c.text, c.line), c.end);
        const std::string_view text = utf8::without_bom(c.text);
        glimmer::SyntaxTree doc = parser::parse_document(text);
        ASSERT_TRUE(doc.diags.empty()) << doc.diags[0].msg;
        std::size_t k = 0;
        while (k < doc.items.size() && doc.items[k].line != c.line)
            ++k;
        ASSERT_LT(k, doc.items.size());
        // Its lines parse alone to it; the rest of its span to nothing.
        std::size_t count = 0;
        while (lines::nth(text, count + 1))
            ++count;
        const std::size_t span_end = next_declaration_line(doc, k).value_or(count + 1) - 1;
        std::string own, after;
        for (std::size_t l = c.line; l <= span_end; ++l)
            (l <= c.end ? own : after) += std::string(*lines::nth(text, l)) + "\n";
        glimmer::SyntaxTree alone = parser::parse_document(own);
        ASSERT_EQ(alone.items.size(), 1u) << own;
        EXPECT_EQ(sexpr::text(alone.items[0].expr), sexpr::text(doc.items[k].expr));
        glimmer::SyntaxTree rest = parser::parse_document(after);
        EXPECT_TRUE(rest.items.empty() && rest.diags.empty()) << after;
        auto out = rewrite_text(c.text, {{c.line, "0"}});
        ASSERT_TRUE(out.ok()) << out.error().message;
        glimmer::SyntaxTree written = parser::parse_document(utf8::without_bom(*out));
        ASSERT_TRUE(written.diags.empty()) << *out;
        ASSERT_EQ(written.items.size(), doc.items.size()) << *out;
        EXPECT_EQ(sexpr::text(written.items[k].expr), "0") << *out;
    }
}

// A declaration is found by reading the text only up to its last line: what it answers is
// what the text's lines say, for any text, line and line ends (a byte-order mark in front,
// carriage returns, no final line feed, a declaration that runs to the end).
TEST(Declarations, TheTextOfADeclarationIsItsLinesAsTheTextSplitsThem) {
    const char alphabet[] = "\"\\\n\r#=[]{}() a,+\"\"";
    std::mt19937 rng(11);
    for (int round = 0; round < 2000; ++round) {
        std::string text = round % 5 == 0 ? "\xEF\xBB\xBF" : "";
        for (int n = std::uniform_int_distribution<int>(0, 60)(rng); n > 0; --n)
            text += alphabet[rng() % (sizeof alphabet - 1)];
        std::size_t count = 0;
        while (lines::nth(text, count + 1))
            ++count;
        for (std::size_t n = 0; n <= count + 1; ++n) {
            SCOPED_TRACE(::testing::Message() << "line " << n << " of " << ::testing::PrintToString(text));
            const std::optional<std::size_t> end = declaration_end(text, n);
            const std::optional<std::string> decl = declaration_text(text, n);
            ASSERT_EQ(end.has_value(), n >= 1 && n <= count);
            ASSERT_EQ(decl.has_value(), end.has_value());
            if (!end)
                continue;
            ASSERT_GE(*end, n);
            ASSERT_LE(*end, count);
            std::string joined(*lines::nth(text, n));
            if (n == 1 && joined.starts_with("\xEF\xBB\xBF"))
                joined.erase(0, 3);
            for (std::size_t k = n + 1; k <= *end; ++k)
                joined += "\n" + std::string(*lines::nth(text, k));
            EXPECT_EQ(*decl, joined);
        }
    }
}

} // namespace
} // namespace glimmer
