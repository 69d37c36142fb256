/*
 * Feeds source texts to the parser and compares what comes back with exact expected strings.
 * Single expressions go through px, which turns a tree into an S-expression and a failure into one
 * line of text, so a table row can expect either. Whole documents go through parse_document, and
 * problems flattens their diagnostics into one string, empty when there are none. Error wording
 * and line numbers are part of what is compared, so a reworded message in the parser needs the
 * same edit here. The later tests build very long or very deep texts to pin the bounds on nesting,
 * on stored diagnostics and on how long lists are held.
 */
#include "syntax/parser.h"

#include <gtest/gtest.h>

#include "tests/tools/sexpr.h"

namespace glimmer {
namespace {

// An expression's S-expression, or "error N: message".
std::string px(std::string_view text) {
    // parse_expr gives either a tree or one error, so a text with several mistakes shows a single
    // one here. Tests that need the whole list of problems go through parse_document.
    auto r = parser::parse_expr(text);
    if (!r)
        return "error " + std::to_string(r.error().line) + ": " + r.error().msg;
    return sexpr::text(*r);
}

// A document's problems as "N: message" joined by " | ".
std::string problems(const SyntaxTree& doc) {
    // Problems are joined in the order in which the document stores them, with no sorting by line.
    // A document without problems gives an empty string, which is what tests of valid texts
    // compare with.
    std::string out;
    for (const auto& d : doc.diags)
        out += (out.empty() ? "" : " | ") + std::to_string(d.line) + ": " + d.msg;
    return out;
}

// Rows are filled by position, text first and expected result second. Both members are strings, so
// swapping them would still compile.
struct ParseCase {
    std::string text;
    std::string want;
};

// EXPECT_EQ lets the remaining rows run after a mismatch. A failure is reported at the line inside
// this helper for every table, so the printed text is what identifies the row.
void check(const ParseCase* cases, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        EXPECT_EQ(px(cases[i].text), cases[i].want) << "text: " << cases[i].text;
}
// Needs the array itself: std::size takes the length from the array type and does not compile for
// a pointer. The name check is looked up where the macro is used, so a local of that name would be
// picked instead of the function above.
#define CHECK_CASES(cases) check(cases, std::size(cases))

// Kept in one place because several comprehension rows expect this same message, whether the body
// is missing altogether or opens with `(` or an operator.
const std::string BARE_BODY =
    "a comprehension states its body, braced or bare — and a bare body may not open with `(`, `[` or an "
    "operator, "
    "since juxtaposition there reads as a call or a subscript on the box: brace it, as `for i in … { … }`";

// Each row pins how tightly two forms bind. Unary minus sits between `^` and `*`: `-2 ^ 2` negates
// the power, while `-a * b` negates only `a`. `^` groups to the right and `-` to the left.
// Comparisons and ranges do not chain, and a range's ends may be sums, so `0..n+1` ends at `n+1`.
TEST(ParseExpr, Precedence) {
    // `<-` is the write arrow only where a write is expected. Inside an expression it reads as
    // less-than followed by a minus, and that minus takes just the next operand: `x <- 1 * 2 + 3`
    // becomes `x < ((-1 * 2) + 3)`. `if` and `not` are refused as the right operand of `+` and
    // `*`.
    const ParseCase cases[] = {
        {"1 + 2 * 3", "(+ 1 (* 2 3))"},
        {"2 ^ 3 ^ 2", "(^ 2 (^ 3 2))"},
        {"-2 ^ 2", "(neg (^ 2 2))"},
        {"a ^ -b", "(^ a (neg b))"},
        {"-a * b", "(* (neg a) b)"},
        {"-3", "(neg 3)"},
        {"a - b - c", "(- (- a b) c)"},
        {"a / b * c", "(* (/ a b) c)"},
        {"a @ b", "(@ a b)"},
        {"a < b < c", "error 1: unexpected Lt after an expression"},
        {"x<-1", "(< x (neg 1))"},
        {"x <- 1 * 2 + 3", "(< x (+ (* (neg 1) 2) 3))"},
        {"not a == b", "(not (== a b))"},
        {"not not a", "(not (not a))"},
        {"not a and b", "(and (not a) b)"},
        {"a or b and c", "(or a (and b c))"},
        {"a != b", "(!= a b)"},
        {"a >= b + 1", "(>= a (+ b 1))"},
        {"0..n+1", "(.. 0 (+ n 1))"},
        {"0..=n", "(..= 0 n)"},
        {"a..b..c",
         "error 1: a range states two endpoints — write `a..b`, and parenthesize where a range is an "
         "endpoint of its own"},
        {"..b", "error 1: unexpected DotDot in expression"},
        {"if c then 1 else if d then 2 else 3", "(if c 1 (if d 2 3))"},
        {"if c then 1", "error 1: expected `else`"},
        {"if c 1", "error 1: expected `then`"},
        {"1 + if c then a else b", "error 1: unexpected If in expression"},
        {"a * not b", "error 1: unexpected Not in expression"},
    };
    CHECK_CASES(cases);
}

// Inside brackets a line end separates items just as a comma does, and repeated or trailing
// separators collapse, so `[1,, 2]` and `[1\n 2]` both hold two items. Parens differ in one point:
// a comma after the first value announces a site, which makes `(1,)` an error, whereas the leading
// comma in `(, 1)` is skipped.
TEST(ParseExpr, Primaries) {
    // Outside brackets a line end finishes the expression: `1\n2` yields `1` and the second line
    // is not a problem. A triple-quoted string loses its first line end and the common indent, so
    // `\n  doc\n` becomes `doc\n`. A character the lexer rejects fails the whole expression, even
    // when the text after it would parse.
    const ParseCase cases[] = {
        {"42", "42"},
        {"2.5", "2.5"},
        {"\"hi\"", "\"hi\""},
        {"\"\"\"\n  doc\n\"\"\"", "\"doc\\n\""},
        {"true", "true"},
        {"none", "none"},
        {"(1, 2)", "(call site 1 2)"},
        {"(1, 2, 3)", "(call site 1 2 3)"},
        {"(1)", "1"},
        {"(1,)",
         "error 1: a comma inside parens builds a site, and the literal names two coordinates at least — "
         "drop the comma and the parens group the number, or write `site(3)` for the one-wide site"},
        {"(, 1)", "1"},
        {"(1\n)", "1"},
        {"()", "error 1: unexpected RParen in expression"},
        {"(1 2)", "error 1: expected `)`"},
        {"[]", "[]"},
        {"[1, 2,]", "[1 2]"},
        {"[1,, 2]", "[1 2]"},
        {"[1\n 2]", "[1 2]"},
        {"[1 2]", "error 1: expected a separator or a close in a list"},
        {"a.b.c", "a.b.c"},
        {"a.1", "error 1: expected identifier, found Int(1)"},
        {"1 2", "error 1: unexpected Int(2) after an expression"},
        {"1\n2", "1"},
        {"f(", "error 1: unexpected Eof in expression"},
        {"1 +", "error 1: unexpected Eof in expression"},
        {"x = 1", "error 1: unexpected Eq after an expression"},
        {"\"open", "error 1: unterminated string"},
        {"!x + 1", "error 1: unexpected character `!`"},
    };
    CHECK_CASES(cases);
}

// The number after `diff` is the count of primes. A `:` or `::` mark on an argument is enough to
// make a call a `diff` with no prime at all, hence `diff 0` for `f(:a, b)`. Parens around a lone
// name vanish, so `(f)(x)` is a call of `f`, but the result of a call cannot be called again.
TEST(ParseExpr, CallsAndSuffixes) {
    // A brace after a call is read by its content: `target <- value` entries give `writes`,
    // anything else a `payload` body. That is why `view(x) {a: 1}` complains about configuration:
    // in a body, `a: 1` means `a` configured with `1`. `with` binds tighter than `+` and needs
    // parens inside an argument list. Index brackets, unlike list brackets, do not take a bare
    // line end as a separator, only one that follows a comma.
    const ParseCase cases[] = {
        {"f()", "(call f)"},
        {"f(1, x)", "(call f 1 x)"},
        {"f(\n1,\n x,\n)", "(call f 1 x)"},
        {"a.b(x)", "(call a.b x)"},
        {"f(:a, b)", "(diff 0 f :a b)"},
        {"f(::a)", "(diff 0 f ::a)"},
        {"f''(x)", "(diff 2 f x)"},
        {"f'(:x)", "(diff 1 f :x)"},
        {"f'", "error 1: `f'` is a call — write `f'(x)`"},
        {"a.b'", "error 1: `a.b'` is a call — write `a.b'(x)`"},
        {"f(x = 1)",
         "error 1: `f`: `x =` names a parameter, and the parens fill in order — configuration rides "
         "after `:`"},
        {"f(x)(y)", "error 1: only named functions can be called"},
        {"f(x)'", "error 1: a prime differentiates a call head — write `f'(x)`"},
        {"(f)(x)", "(call f x)"},
        {"(f)'(x)", "(diff 1 f x)"},
        {"f(x).y", "(. (call f x) y)"},
        {"m[0].y", "(. (index m 0) y)"},
        {"p?", "(? p)"},
        {"f(x)?.y", "(. (? (call f x)) y)"},
        {"m[1, 2]", "(index m 1 2)"},
        {"m[1 2]", "error 1: expected `]` after index"},
        {"m[1\n2]", "error 1: expected `]` after index"},
        {"m[1,\n2]", "(index m 1 2)"},
        {"h with c1 with c2", "(with (with h c1) c2)"},
        {"h with c(1): {k: 2}", "(with h (config (call c 1) (map k: 2)))"},
        {"a + b with c", "(+ a (with b c))"},
        {"h with c(x with y)", "error 1: expected a separator or a close in an argument list"},
        {"h with c((x with y))", "(with h (call c (with x y)))"},
        {"key(k) { p <- 1 }", "(writes (call key k) p <- 1)"},
        {"key(k) {\n a.b <- 1\n c <- 2 }", "(writes (call key k) a.b <- 1 c <- 2)"},
        {"view(x) { a, b }", "(payload (call view x) (body a b))"},
        {"view(x) {}", "(payload (call view x) (body))"},
        {"view(x) { y := 1, y }", "(payload (call view x) (body y := 1 | y))"},
        {"view(x) {a: 1}",
         "error 1: configuration is a Map, a name bound to one, or a parenthesized selection "
         "among them — found Int(1)"},
        {"f(x): {a: 1}: g", "(config (config (call f x) (map a: 1)) g)"},
        {"f(x): {a: 1}.y", "(. (config (call f x) (map a: 1)) y)"},
        {"key(k) { p <- 1 ", "error 1: expected a separator or a close in the writes"},
        {"key(k) { p 1 }", "error 1: expected a separator or a close in a brace"},
    };
    CHECK_CASES(cases);
}

// Past a handful of keys the duplicate check changes its method; both must agree.
TEST(ParseExpr, ManyKeys) {
    // Writes n distinct keys and then `last` as one more entry, so the Map has n + 1 entries. For
    // n = 2 and `z` the text is `{k0: 0, k1: 1, z: 0}`. Passing an existing key as `last` makes
    // exactly one duplicate, found at the very end.
    auto map = [](int n, const std::string& last) {
        std::string out = "{";
        for (int i = 0; i < n; ++i)
            out += "k" + std::to_string(i) + ": " + std::to_string(i) + ", ";
        return out + last + ": 0}";
    };
    // The sizes give Maps of 16, 17, 18 and 41 entries, so both small and clearly larger ones are
    // covered. If the size at which the check switches is changed, these numbers should still lie
    // on both sides of it.
    for (int n : {15, 16, 17, 40}) {
        // Thirteen characters reach just past `k1`, enough to show that the Map was accepted and
        // kept its first keys in order. An error text would differ from the first character.
        EXPECT_EQ(px(map(n, "z")).substr(0, 13), "(map k0: 0 k1") << n;
        // The repeated key is the first, the middle or the last of the numbered ones; for n = 15
        // these are k0, k7 and k14. A lookup that misses one end of the keys would fail here.
        for (int dup : {0, n / 2, n - 1})
            EXPECT_EQ(px(map(n, "k" + std::to_string(dup))),
                      "error 1: `k" + std::to_string(dup) + "` is stated twice in one Map")
                << n << " " << dup;
    }
}

// The first entry decides what a brace is: `k: v` makes it a Map, and a later bare item is then an
// error; otherwise it is a body. Locals declared with `:=` do not count as the body's value, so
// `{x := 1}` states 0 values. The empty brace depends on its place: an empty Map after `f:`, a
// body lacking its value when it stands alone.
TEST(ParseExpr, BracesAndConfiguration) {
    const ParseCase cases[] = {
        {"{a: 1, b: 2}", "(map a: 1 b: 2)"},
        {"{\n a: 1\n b: 2\n}", "(map a: 1 b: 2)"},
        {"{a: 1, a: 2}", "error 1: `a` is stated twice in one Map"},
        {"{a: 1, 2}", "error 1: a Map's entries are all 'k: v'"},
        {"{a: 1 2}", "error 1: expected a separator or a close in a Map"},
        {"{x := 2, x * x}", "(body x := 2 | (* x x))"},
        {"{state n := 0, n}", "(body state n := 0 | n)"},
        {"{state n = 0, n}", "error 1: a local declares with `:=` — write `state n := <expr>`"},
        {"{port p = 1}",
         "error 1: a local port cannot be durable — a body's line stands for many instances, and "
         "a durable write rewrites one declaring line; write `state <name> := <expr>` (A7)"},
        {"{1, 2}", "error 1: a body states one value, and this one states 2"},
        {"{}", "error 1: a body states one value, and this one states 0"},
        {"{x := 1}", "error 1: a body states one value, and this one states 0"},
        {"f: {}", "(config f (map))"},
        {"f: {1}", "error 1: a configuration Map holds 'k: v' entries, and this brace holds items"},
        {"f: 3",
         "error 1: configuration is a Map, a name bound to one, or a parenthesized selection among them "
         "— found Int(3)"},
        {"f: (a)", "(config f a)"},
        {"f: (a", "error 1: expected `)`"},
        {"f: g(1)[0]", "(config f (index (call g 1) 0))"},
        {"f: g[0](1)", "error 1: only named functions can be called"},
        {"f: g(:x)", "(config f (diff 0 g :x))"},
        {"f: g[0", "error 1: expected `]` after index"},
        {"f: a.b", "(config f a.b)"},
    };
    CHECK_CASES(cases);
}

// A range with both ends stated is an ordinary range expression inside the index, while one with
// an open end gets the bracketed form, as in `[2..]`. `..=` includes its end and therefore must
// have one. Naming components in an index takes an inner pair of parens, because `m[a: b]` is
// refused.
TEST(ParseExpr, Selectors) {
    const ParseCase cases[] = {
        {"m[..]", "(index m [..])"},
        {"m[..3]", "(index m [..3])"},
        {"m[..=3]", "(index m [..=3])"},
        {"m[2..]", "(index m [2..])"},
        {"m[2..5]", "(index m (.. 2 5))"},
        {"m[2..=5]", "(index m (..= 2 5))"},
        {"m[.., 0]", "(index m [..] 0)"},
        {"m[..=]", "error 1: `..=` reaches a stated end — write it, or run to the box's end with `..`"},
        {"m[2..=]", "error 1: `..=` reaches a stated end — write it, or run to the box's end with `a..`"},
        {"m[if c then 0 else 1]", "(index m (if c 0 1))"},
        {"m[a: b]", "error 1: expected `]` after index"},
        {"m[(a: 1, b: 2)]", "(index m (product a: 1 b: 2))"},
        {"m[i][j]", "(index (index m i) j)"},
    };
    CHECK_CASES(cases);
}

// A name followed by `:` right after the opening paren is what makes a product. So `(a: 1, b 2)`
// gets the message about components, while `(a 1)` is still a plain group that lacks its closing
// paren. A line end separates components as a comma does.
TEST(ParseExpr, Products) {
    const ParseCase cases[] = {
        {"(a: 1.0, b: 2.0)", "(product a: 1.0 b: 2.0)"},
        {"(a: 1\n b: f(x): {k: 1})", "(product a: 1 b: (config (call f x) (map k: 1)))"},
        {"(a: 1)",
         "error 1: a product states two components at least, and this one states 1 — `fiber P = { … }` "
         "declares a product of one and `P(x)` builds it"},
        {"(a: 1, a: 2)", "error 1: component `a` is stated twice"},
        {"(a: 1, b 2)", "error 1: `b`: a component states its value after `:` — write `(a: 1.0, b: 2.0)`"},
        {"(a 1)", "error 1: expected `)`"},
    };
    CHECK_CASES(cases);
}

// The heads are read in a fixed order: seed, `for` drivers, `while` guard, configurations, then
// the body. Configurations may be repeated, each after its own `:`, and are shown in the order
// written. A `tap` must open its brace on the same line, since a line end finishes its head.
TEST(ParseExpr, FoldsComprehensionsTaps) {
    // A comprehension may leave out the braces, and its body is then shown as `body` all the same,
    // so both spellings give one tree. A comprehension can itself be the bare body of another.
    // Whether a bare body is possible depends on how the collection ends: after `[1, 2]`, a
    // following `(` would be a call and is refused, while a plain name starts the body.
    const ParseCase cases[] = {
        {"tap { p <- 1 }", "(tap p <- 1)"},
        {"tap: {k: 1} { p <- 1 }", "(tap :(map k: 1) p <- 1)"},
        {"tap: a: b { p <- 1, q.r <- 2 }", "(tap :a :b p <- 1 q.r <- 2)"},
        {"tap {}", "error 1: a tap writes at least one port"},
        {"tap\n{ p <- 1 }", "error 1: expected `{` — a tap states `port <- expr`"},
        {"tap { p = 1 }", "error 1: expected `<-` after target `p`"},
        {"fold s = 0 for i in 0..n { s + i }", "(fold s = 0 for i in (.. 0 n) (body (+ s i)))"},
        {"reduce s = 1 while s < 100 { s * 2 }", "(reduce s = 1 while (< s 100) (body (* s 2)))"},
        {"fold s = 0 for x in xs while s < 9: {k: 1}: c { t := s + x, t }",
         "(fold s = 0 for x in xs while (< s 9) :(map k: 1) :c (body t := (+ s x) | t))"},
        {"fold s 0 { s }", "error 1: a fold seeds its accumulator: `fold u = u0 …`"},
        {"reduce s 0 { s }", "error 1: a reduce seeds its accumulator: `reduce u = u0 …`"},
        {"fold s = 0 { s, 1 }",
         "error 1: a fold's body states one bare item, the next accumulator — this one states 2"},
        {"fold s = 0 for x xs { s }", "error 1: expected `in` — write the driver as `for x in seq`"},
        {"fold s = 0 s", "error 1: expected `{` — a fold holds a body"},
        {"for i in 0..n i * 2", "(for i in (.. 0 n) (body (* i 2)))"},
        {"for i in 0..n { i * 2 }", "(for i in (.. 0 n) (body (* i 2)))"},
        {"for (i, j) in m { i + j }", "(for (i j) in m (body (+ i j)))"},
        {"for (i) in m { i }", "(for (i) in m (body i))"},
        {"for [a, b] in [xs, ys] { a + b }", "(for a b in [xs ys] (body (+ a b)))"},
        {"for [a] in xs { a }",
         "error 1: a lockstep binder list walks several collections, and one collection "
         "takes a bare name: `for a in A`"},
        {"for [a, (i, j)] in xs { a }",
         "error 1: a lockstep binder takes its collection's element whole, and `(…)` destructures one "
         "element — "
         "bind the site with one name here, or state the destructuring over a single collection"},
        {"for [a, b in xs { a }", "error 1: expected `]` after the lockstep binder list"},
        {"for (i, j in m { i }", "error 1: expected `)` after the site pattern"},
        {"for i in xs", "error 1: " + BARE_BODY},
        {"for i 0..n { i }", "error 1: a comprehension states its collection: `for i in 0..n { … }`"},
        {"for x in [1, 2] (x, 1)", "error 1: " + BARE_BODY},
        {"for i in xs -i", "error 1: " + BARE_BODY},
        {"for i in xs { i }", "(for i in xs (body i))"},
        {"for i in xs { i, i }",
         "error 1: a comprehension's body states one bare item, the site's value — this one states 2"},
        // The collection ends in a bare name, so `(` reads as its call and no body is left.
        {"for i in f (i)", "error 1: " + BARE_BODY},
        {"for i in [f(x): {a: 1}] i", "(for i in [(config (call f x) (map a: 1))] (body i))"},
        {"for i in xs for j in ys i + j", "(for i in xs (body (for j in ys (body (+ i j)))))"},
    };
    CHECK_CASES(cases);
}

TEST(ParseExpr, LinesOfProblems) {
    EXPECT_EQ(px("f(\n  1,\n  2 3)"), "error 3: expected a separator or a close in an argument list");
    EXPECT_EQ(px("(a: 1\n)"), "error 1: a product states two components at least, and this one states 1 — "
                              "`fiber P = { … }` declares a product of one and `P(x)` builds it");
    EXPECT_EQ(px("fold s = 0 {\n s\n 1 }"),
              "error 1: a fold's body states one bare item, the next accumulator — this one states 2");
    EXPECT_EQ(px("for i in xs {\n i,\n i\n}"),
              "error 1: a comprehension's body states one bare item, the site's value — this one states 2");
}

// Deep nesting is refused with a problem, never by exhausting the stack.
TEST(ParseExpr, NestingIsBounded) {
    // Two separate bounds are tested below: 256 for constructs the parser enters recursively, and
    // 1024 for the height of the finished tree. The variable is given the second message further
    // down.
    std::string limit = "nesting deeper than 256 levels — bind inner parts of the expression to names";
    // None of these brackets is closed. The depth error must come first, before the parser could
    // reach the end of the text and complain about the missing value.
    EXPECT_EQ(px(std::string(100'000, '(')), "error 1: " + limit);
    EXPECT_EQ(px(std::string(100'000, '[')), "error 1: " + limit);
    EXPECT_EQ(px(std::string(100'000, '-') + "1"), "error 1: " + limit);
    std::string nots;
    for (int i = 0; i < 50'000; ++i)
        nots += "not ";
    EXPECT_EQ(px(nots + "a"), "error 1: " + limit);
    std::string ifs;
    for (int i = 0; i < 50'000; ++i)
        ifs += "if a then ";
    EXPECT_EQ(px(ifs), "error 1: " + limit);
    std::string pows = "a";
    for (int i = 0; i < 50'000; ++i)
        pows += "^a";
    // `^` groups to the right, so each further operator goes one level deeper. That is why this
    // chain meets the 256 bound, while the chains of `+` below meet the 1024 one.
    EXPECT_EQ(px(pows), "error 1: " + limit);
    std::string subs = "a";
    for (int i = 0; i < 50'000; ++i)
        subs += "[a";
    EXPECT_EQ(px(subs), "error 1: " + limit);
    std::string fields = "{x: {x: {x: 1}}}";
    EXPECT_EQ(px(fields), "(map x: (map x: (map x: 1)))");

    // 200 levels are fine.
    EXPECT_EQ(px(std::string(200, '(') + "1" + std::string(200, ')')), "1");

    // Long chains are loops, not recursion; a tree taller than later stages may walk is refused.
    std::string sum = "a";
    // 1,000 operators make a tree 1,001 levels high, still under 1024. The loop after it appends
    // to the same string and brings it to 101,000 operators.
    for (int i = 0; i < 1000; ++i)
        sum += " + a";
    EXPECT_EQ(px(sum).substr(0, 4), "(+ (");
    for (int i = 0; i < 100'000; ++i)
        sum += " + a";
    EXPECT_EQ(px(sum),
              "error 1: nesting deeper than 1024 levels — bind inner parts of the expression to names");
    // The substr leaves a single `a`, so the text is one name followed by 100,000 `?` suffixes.
    // Suffixes are read in a loop too and are stopped only by the height of the tree.
    EXPECT_EQ(px(std::string(100'000, 'a').substr(0, 1) + std::string(100'000, '?')),
              "error 1: nesting deeper than 1024 levels — bind inner parts of the expression to names");

    // The bound is exact: 1,023 operators make 1,024 levels, one more is refused, also for
    // a declaration and under `<-`, which makes two levels of one token.
    limit = "nesting deeper than 1024 levels — bind inner parts of the expression to names";
    auto chain = [](int n, const char* op) {
        std::string out = "a";
        for (int i = 0; i < n; ++i)
            out += op;
        return out;
    };
    EXPECT_EQ(px(chain(1023, " + a")).substr(0, 4), "(+ (");
    EXPECT_EQ(px(chain(1024, " + a")), "error 1: " + limit);
    EXPECT_EQ(px(chain(1023, "?")).substr(0, 4), "(? (");
    EXPECT_EQ(px(chain(1024, "?")), "error 1: " + limit);
    // The binding adds no level of its own, so a declaration accepts the same 1,023 suffixes as a
    // bare expression.
    EXPECT_EQ(problems(parser::parse_document("x = " + chain(1023, "?"))), "");
    EXPECT_EQ(problems(parser::parse_document("\n\nx = " + chain(1024, "?"))), "3: " + limit);
    // 1,021 operators make 1,022 levels, the parens add none, and the minus and the less-than that
    // `<-` splits into bring the total to 1,024. One operator more is refused.
    EXPECT_EQ(px("a<-(" + chain(1021, " + a") + ")").substr(0, 4), "(< a");
    EXPECT_EQ(px("a<-(" + chain(1022, " + a") + ")"), "error 1: " + limit);
}

TEST(ParseDocument, Declarations) {
    SyntaxTree doc = parser::parse_document("\"\"\"\n  The doc.\n\"\"\"\n"
                                          "use \"lib.qrl\" as L\n"
                                          "use \"other.qrl\"\n"
                                          "port p = 1\n"
                                          "state s = 0\n"
                                          "fiber P = { a: Real, b: Vector<Real, 3>, c: { d: Int } }\n"
                                          "x = p + 1\n"
                                          "f(a, b = 1): {k: 2} = a + b\n"
                                          "g() = 1\n"
                                          "every 1 while t < 5 { t <- t + 1 }\n");
    EXPECT_EQ(problems(doc), "");
    ASSERT_TRUE(doc.doc);
    EXPECT_EQ(*doc.doc, "The doc.\n");
    ASSERT_EQ(doc.uses.size(), 2u);
    EXPECT_EQ(doc.uses[0].path, "lib.qrl");
    EXPECT_EQ(doc.uses[0].alias, "L");
    EXPECT_EQ(doc.uses[0].line, 4u);
    EXPECT_FALSE(doc.uses[1].alias);
    // Ports, states, fibers, bindings and functions share one list in source order, while uses and
    // agents have lists of their own. The size is asserted because the lines below index up to 5
    // without a check.
    ASSERT_EQ(doc.items.size(), 6u);
    EXPECT_TRUE(std::holds_alternative<ItemKind::Port>(doc.items[0].kind.v));
    EXPECT_EQ(doc.items[0].line, 6u);
    EXPECT_TRUE(std::holds_alternative<ItemKind::State>(doc.items[1].kind.v));
    const auto& fiber = doc.items[2].kind.fiber();
    ASSERT_EQ(fiber.components.size(), 3u);
    EXPECT_EQ(sexpr::text(fiber.components[1].second), "Vector<Real, 3>");
    EXPECT_EQ(sexpr::text(fiber.components[2].second), "{d: Int}");
    // A fiber carries its components in its kind and leaves the expression empty, so code that
    // walks item expressions has to accept ExprKind::None.
    EXPECT_EQ(doc.items[2].expr.kind(), ExprKind::None);
    EXPECT_TRUE(std::holds_alternative<ItemKind::Binding>(doc.items[3].kind.v));
    const auto& f = doc.items[4].kind.function();
    ASSERT_EQ(f.params.size(), 2u);
    // The second member of a parameter is its optional default: unset for `a`, the expression `1`
    // for `b`. It has to be tested before it is dereferenced.
    EXPECT_FALSE(f.params[0].second);
    EXPECT_EQ(sexpr::text(*f.params[1].second), "1");
    ASSERT_EQ(f.config.size(), 1u);
    EXPECT_EQ(f.config[0].first, "k");
    EXPECT_EQ(sexpr::text(doc.items[4].expr), "(+ a b)");
    // The empty parens alone separate `g() = 1`, a function without parameters, from a binding
    // such as `x = p + 1`.
    EXPECT_TRUE(doc.items[5].kind.function().params.empty());
    ASSERT_EQ(doc.agents.size(), 1u);
    EXPECT_EQ(sexpr::text(*doc.agents[0].guard), "(< t 5)");
    EXPECT_EQ(doc.agents[0].writes[0].first, "t");
    EXPECT_EQ(doc.agents[0].line, 12u);
}

TEST(ParseDocument, Problems) {
    const ParseCase cases[] = {
        {"", ""},
        {"# c\n\n", ""},
        {"x = 1\n\"\"\"late\"\"\"", "2: a doc string stands as the document's first item — move it above the "
                                    "declarations, or bind it to a name to hold it as a value"},
        {"\"\"\"doc\"\"\" x", "1: unexpected Ident(\"x\") after a doc string"},
        {"\"plain\"", "1: expected identifier, found Str(\"plain\")"},
        {"port p", "1: `p`: every port carries an initial value — write `port p = <expr>`"},
        {"state s", "1: `s`: every port carries an initial value — write `state s = <expr>`"},
        {"use lib", "1: expected a file string after `use`, found Ident(\"lib\")"},
        {"use \"\"\"x\"\"\"", "1: expected a file string after `use`, found TripleStr(\"x\")"},
        {"use \"a\" as", "1: expected identifier, found Eof"},
        {"use \"a\" b", "1: unexpected Ident(\"b\") after use"},
        {"fiber P = {}",
         "1: `P`: a fiber states at least one component — write `fiber P = { a: Real, b: Real }`"},
        {"fiber P = { a: Real, a: Int }", "1: `P`: component `a` is declared twice"},
        {"fiber P { a: Real }",
         "1: `P`: a fiber states its components — write `fiber P = { a: Real, b: Real }`"},
        {"fiber P = { a Real }",
         "1: `P`: `a` states its type after `:` — write `fiber P = { a: Real, b: Real }`"},
        {"fiber P = { a: Vector<Real 3> }", "1: expected `,` or `>` in `Vector<…>`"},
        {"fiber P = { a: Vector<+> }", "1: expected a type or a width in `Vector<…>`, found Plus"},
        {"fiber P = { a: {} }",
         "1: a fiber: a fiber states at least one component — write `{ a: Real, b: Real }`"},
        {"fiber P = { a: Real } x", "1: unexpected Ident(\"x\") after `P`"},
        {"every 1 {}", "1: an agent must write at least one port"},
        {"every 1 { t <- 1 } x", "1: unexpected Ident(\"x\") after agent"},
        {"every 1 t <- 1", "1: expected `{` — an agent states `port <- expr`"},
        {"f(a = 1, b) = a + b",
         "1: `f`: `b` follows a defaulted parameter — only a trailing run may declare defaults"},
        {"x: {k: 1} = 2", "1: `x`: a binding has no configuration — only a call form does"},
        {"f(x): {} = x", "1: `f`: the declaration's configuration is a Map of names and their defaults"},
        {"f(x): {1} = x", "1: `f`: the declaration's configuration is a Map of names and their defaults"},
        {"f(x) x", "1: function `f`: expected `=` and a body"},
        {"x 5", "1: `x`: expected `=` and an expression"},
        {"x = 1 2", "1: unexpected Int(2) after `x`"},
        {"1 + 2", "1: expected identifier, found Int(1)"},
        {"f(a b) = 1", "1: expected a separator or a close in a parameter list"},
        {"x = 1)\ny = 2", "1: unexpected RParen after `x`"},
        {"x = (1 +\n 2 3\n 4)\ny = )",
         "2: expected `)` | 3: expected identifier, found Int(4) | 4: unexpected RParen in expression"},
        {"! = 1\nx = \"a\n", "1: unexpected character `!` | 2: unterminated string | 1: expected identifier, "
                             "found Eq"},
    };
    // CHECK_CASES does not fit here, because it goes through px and would parse each text as a
    // single expression.
    for (const auto& c : cases)
        EXPECT_EQ(problems(parser::parse_document(c.text)), c.want) << "text: " << c.text;
}

TEST(ParseDocument, RecoveryResumesAfterClosedBrackets) {
    SyntaxTree doc = parser::parse_document("a = f(1,\n  2 3,\n  4)\nb = 2\nc = 1)\nd = 3\ne = [\n");
    EXPECT_EQ(problems(doc), "2: expected a separator or a close in an argument list | 5: unexpected RParen "
                             "after `c` | 8: unexpected Eof in expression");
    // Only `b` and `d` are left. A declaration with an error adds no item, not even `c`, whose
    // value was complete before the stray paren.
    ASSERT_EQ(doc.items.size(), 2u);
    EXPECT_EQ(doc.items[0].name, "b");
    EXPECT_EQ(doc.items[0].line, 4u);
    EXPECT_EQ(doc.items[1].name, "d");

    // The first-item flag clears on a failed declaration too.
    SyntaxTree late = parser::parse_document("x 1\n\"\"\"doc\"\"\"\n");
    // One problem is for `x 1` and one for the doc string, which comes too late even though no
    // declaration before it succeeded.
    EXPECT_EQ(late.diags.size(), 2u);
    EXPECT_FALSE(late.doc);
}

TEST(ParseDocument, DeepNestingIsOneProblem) {
    SyntaxTree doc = parser::parse_document("x = " + std::string(100'000, '(') + "\ny = 1\n");
    EXPECT_EQ(problems(doc),
              "1: nesting deeper than 256 levels — bind inner parts of the expression to names");
    ASSERT_EQ(doc.items.size(), 0u); // the brackets never close, so the rest of the text is skipped
    // Types nest as well: each step opens another record type inside a component. They obey the
    // same bound as expressions, and the unclosed braces swallow `q = 1` without a second problem.
    std::string nested = "fiber P = ";
    for (int i = 0; i < 100'000; ++i)
        nested += "{ a: ";
    SyntaxTree types = parser::parse_document(nested + "\nq = 1");
    EXPECT_EQ(problems(types),
              "1: nesting deeper than 256 levels — bind inner parts of the expression to names");
}

} // namespace
} // namespace glimmer

namespace glimmer {
namespace {

// A hostile text can hold a problem in every byte or on every line: the document keeps the
// first ones in order and one closing line that counts the rest.
TEST(ParseDocument, StoredProblemsAreBounded) {
    // One text with the totals worked out by hand. The expected closing entry is computed from
    // these two numbers, so they have to be right for any permitted value of MAX_DOC_DIAGS.
    struct Hostile {
        std::string name;
        std::string text;
        std::size_t problems; // found in all
        // The closing entry carries the line of the first problem that was dropped, so a reader
        // knows where the listing stops.
        std::size_t first_unlisted_line;
    };
    // Every line holds one parser problem, so problem k of this text stands on line k, which the
    // line numbers below rely on.
    std::string bad_lines;
    for (int i = 1; i <= 1000; ++i)
        bad_lines += "x = )\n";
    const std::vector<Hostile> cases = {
        // Lexer problems, one per invalid byte, and the parser's for the missing value.
        {"bytes", "x = " + std::string(50000, '\xff') + "\n", 50001, 1},
        // Parser problems: one per declaration.
        {"lines", bad_lines, 1000, MAX_DOC_DIAGS + 1},
        // Both: the lexer's come first and the parser's are counted after them.
        {"both", std::string(MAX_DOC_DIAGS, '\xff') + "\n" + bad_lines, MAX_DOC_DIAGS + 1000, 2},
        // Fewer of the lexer's than the bound: the parser's fill the rest, in order.
        {"mixed", std::string(100, '\xff') + "\n" + bad_lines, 1100, 2 + MAX_DOC_DIAGS - 100},
        // The lexer's only problem is found after all of the parser's, yet listed first.
        {"late", bad_lines + "\xff", 1001, MAX_DOC_DIAGS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SyntaxTree doc = parser::parse_document(c.text);
        ASSERT_EQ(doc.diags.size(), MAX_DOC_DIAGS + 1);
        const Diag& last = doc.diags.back();
        EXPECT_EQ(last.msg, "…and " + std::to_string(c.problems - MAX_DOC_DIAGS) +
                                " more problems in this document, not listed — mend the ones above first");
        EXPECT_EQ(last.line, c.first_unlisted_line);
    }
    // Under the bound nothing is added.
    SyntaxTree few = parser::parse_document(std::string(MAX_DOC_DIAGS, '\xff'));
    EXPECT_EQ(few.diags.size(), MAX_DOC_DIAGS);
    // The expected bytes are the UTF-8 form of U+FFFD, the replacement character: an invalid byte
    // is not copied raw into the message.
    EXPECT_EQ(few.diags.back().msg, "unexpected character `\xef\xbf\xbd`");
}

// Long lists: the outermost one reserves room for the rest of the text at its rate so far,
// and a later list, shorter or nested, reads through the same stack. Every item lands in its
// own list, in order.
TEST(ParseDocument, LongListsKeepEveryItem) {
    // Counts upward from `from`, so list(3, 7) is `[7, 8, 9]`. Consecutive values make a lost,
    // doubled or misplaced item visible, and the different starts tell the lists apart.
    auto list = [](std::size_t n, std::size_t from) {
        std::string s = "[";
        for (std::size_t i = 0; i < n; ++i)
            s += (i ? ", " : "") + std::to_string(from + i);
        return s + "]";
    };
    const std::size_t big = 150000, small = 70000, inner = 66000;
    std::string text =
        "a = " + list(big, 0) + "\nb = " + list(small, 7) + "\nc = [" + list(inner, 3) + ", 1]\n";
    SyntaxTree doc = parser::parse_document(text);
    ASSERT_TRUE(doc.diags.empty());
    ASSERT_EQ(doc.items.size(), 3u);
    // Returns a reference into the tree, so doc must outlive it. std::get throws if the expression
    // is not a list.
    auto items = [](const Expr& e) -> const Expr::List& { return std::get<Expr::List>(e.node); };
    // Reads through item(i) instead of the items vector, which is empty when a list is held as
    // numbers. ASSERT ends this lambda at the first wrong item, so a shifted list does not print a
    // failure for each of its many entries.
    auto check = [&](const Expr::List& xs, std::size_t n, std::int64_t from) {
        ASSERT_EQ(xs.size(), n);
        for (std::size_t i = 0; i < n; ++i)
            ASSERT_EQ(std::get<Expr::Int>(xs.item(i).node).value, from + static_cast<std::int64_t>(i)) << i;
    };
    check(items(doc.items[0].expr), big, 0);
    check(items(doc.items[1].expr), small, 7);
    // The outer list contains a list, so it holds nodes and its items vector can be indexed
    // directly. The inner one goes through check.
    const auto& c = items(doc.items[2].expr);
    ASSERT_EQ(c.size(), 2u);
    check(items(c.items[0]), inner, 3);
    EXPECT_EQ(std::get<Expr::Int>(c.items[1].node).value, 1);
}

// A long list of number literals is held as numbers, and reads back as the literals it was
// written as; a list with anything else among them, or a short one, holds nodes.
TEST(ParseDocument, LongNumberListsAreHeldAsNumbers) {
    // Mixes signs, fractions and line ends: the text starts `[0,` and, on the next line, `1.5, -2,
    // 3, 4.5, 5, 6, -7.5,`. `last` comes on top, so the list has n + 1 items and its final one
    // decides what the row tests.
    auto numbers = [](std::size_t n, const std::string& last) {
        std::string s = "[";
        for (std::size_t i = 0; i < n; ++i)
            s += (i % 5 == 2 ? "-" : "") + std::to_string(i) + (i % 3 == 1 ? ".5" : "") +
                 (i % 7 == 0 ? ",\n" : ", ");
        return s + last + "]";
    };
    const std::size_t n = NUMBER_LIST_FROM + 10;
    struct Row {
        std::string text;
        bool held_as_numbers;
    };
    // The second row has NUMBER_LIST_FROM - 1 items, one too few. A single minus still counts as
    // part of a literal, while `--1`, `-1^2` and `1 + 2` are expressions, and one of them turns
    // the whole list into nodes. The last row puts the odd item first instead of last.
    const Row rows[] = {
        {"x = " + numbers(n, "1e300"), true},
        {"x = " + numbers(NUMBER_LIST_FROM - 2, "0"), false},
        {"x = " + numbers(n, "a"), false},
        {"x = " + numbers(n, "-1"), true},
        {"x = " + numbers(n, "--1"), false},
        {"x = " + numbers(n, "-1^2"), false},
        {"x = " + numbers(n, "1 + 2"), false},
        {"x = " + numbers(n, "[1]"), false},
        {"x = [a, " + numbers(n, "1").substr(1), false},
    };
    for (const Row& row : rows) {
        // The end of the text is where most rows differ, and the whole text would be too long to
        // print.
        SCOPED_TRACE(row.text.substr(row.text.size() - 12));
        SyntaxTree doc = parser::parse_document(row.text);
        ASSERT_EQ(doc.diags.size(), 0u) << problems(doc);
        const auto& list = doc.items.at(0).expr.as<Expr::List>();
        // The two forms exclude each other: either numbers is set and items is empty, or the
        // reverse. Code that reads items alone would see a long number list as empty.
        EXPECT_EQ(bool(list.numbers), row.held_as_numbers);
        EXPECT_EQ(list.items.empty(), row.held_as_numbers);
        // The same list with each item parsed on its own.
        std::string text = row.text.substr(row.text.find('[') + 1);
        // With the outer brackets gone, the loop below splits at every comma. That works because
        // no item contains a comma; a row ending in `[1, 2]` would be cut in the wrong places.
        text.pop_back();
        std::size_t i = 0;
        // The last item has no comma after it, so end becomes the text's size and at moves one
        // past it, which ends the loop.
        for (std::size_t at = 0; at <= text.size(); ++i) {
            std::size_t end = text.find(',', at);
            if (end == std::string::npos)
                end = text.size();
            std::string item = text.substr(at, end - at);
            ASSERT_LT(i, list.size());
            // An item that follows a line break starts with that line end, and px reads it
            // regardless.
            EXPECT_EQ(sexpr::text(list.item(i)), px(item)) << item;
            at = end + 1;
        }
        // The loop has only shown that each written item is present; this shows that the list
        // holds no more than those.
        EXPECT_EQ(i, list.size());
    }
    // At the nesting bound an item is refused as any other item is; a negated one a level
    // sooner (the first, `-2`, stands on line 2).
    for (auto [outer, line] :
         {std::pair{parser::MAX_NESTING - 1, 1}, std::pair{parser::MAX_NESTING - 2, 2}}) {
        std::string deep = "x = " + std::string(outer, '[') + numbers(n, "1");
        deep += std::string(outer, ']');
        EXPECT_EQ(problems(parser::parse_document(deep)),
                  std::to_string(line) +
                      ": nesting deeper than 256 levels — bind inner parts of the expression to names");
    }
    // The three levels left over are for the list, the item and its minus, so this is the deepest
    // nesting at which negated numbers still fit.
    std::string fits = "x = " + std::string(parser::MAX_NESTING - 3, '[') + numbers(n, "1");
    fits += std::string(parser::MAX_NESTING - 3, ']');
    EXPECT_EQ(problems(parser::parse_document(fits)), "");
}

} // namespace
} // namespace glimmer

namespace glimmer {
namespace {

// The parser holds only a stretch of the tokens at a time. A document of many copies of one
// block, with lines that brackets join, line ends taken back before a closer, strings the
// lexer rewrites and problems to recover from, reads as the block alone does, copy by copy.
TEST(ParseDocument, ALongDocumentReadsAsEachOfItsPartsDoes) {
    // The block must end with a line end, or the last line of one copy would run into the first of
    // the next. It yields three problems: the lexer's for the byte on its last line, and the
    // parser's for the value missing in `bad` and for `named = 1` in the call.
    const std::string block = "f(x, k = 2): {scale: 1} = x ^ k *\n"
                              "    scale\n"
                              "pt = (a: 1.0, b: [1,\n 2,\n 3\n])\n"
                              "s = \"a\\\"b\\n\" + \"\"\"\n  two\n  lines\"\"\"\n"
                              "# a comment\n"
                              "\n"
                              "bad = (1 +\n"
                              "  )\n"
                              "total = fold s = 0 for x in xs while s < 100: {limit: 10} { s + x }\n"
                              "main = block() {\n"
                              "    canvas2d(line(xs)): {aspect: 1} with scrub(speed) { speed <- 1.5 }\n"
                              "    text(\"total: \", total, named = 1)\n"
                              "}\n"
                              "every 0.1 while t < 5 { t <- t + 1 }\n"
                              "fiber P = { a: Real, b: Vector<Real, 3> }\n"
                              "d = f'(x) + g(:a, b)? \xff\n";
    auto text_of = [](const SyntaxTree& doc, std::size_t line_offset, std::size_t first, std::size_t count) {
        std::string out;
        for (std::size_t i = first; i < first + count; ++i) {
            const Item& item = doc.items[i];
            out += std::to_string(item.line - line_offset) + " " + item.name + " " + sexpr::text(item.expr) +
                   "\n";
        }
        return out;
    };
    SyntaxTree one = parser::parse_document(block);
    const std::size_t lines = static_cast<std::size_t>(std::count(block.begin(), block.end(), '\n'));
    // Must stay above MAX_DOC_DIAGS: the checks at the end expect the lexer's problems, one per
    // copy, to fill the whole listing.
    const std::size_t copies = 400;
    std::string text;
    for (std::size_t i = 0; i < copies; ++i)
        text += block;
    SyntaxTree all = parser::parse_document(text);
    // Guards the test itself: a block without problems would no longer exercise recovery.
    ASSERT_FALSE(one.diags.empty());
    // Repeating a name is no problem to the parser, so every copy adds its full set of items. The
    // sizes are asserted first because text_of indexes without a check.
    ASSERT_EQ(all.items.size(), copies * one.items.size());
    ASSERT_EQ(all.agents.size(), copies * one.agents.size());
    const std::string want = text_of(one, 0, 0, one.items.size());
    for (std::size_t c = 0; c < copies; ++c)
        ASSERT_EQ(text_of(all, c * lines, c * one.items.size(), one.items.size()), want) << "copy " << c;
    // The lexer's problems (one a copy, on its last line) come first, then the parser's.
    ASSERT_EQ(one.diags.size(), 3u) << problems(one); // the lexer's, then two of the parser's
    ASSERT_EQ(one.diags[0].line, lines);
    const std::string& lexer_msg = one.diags[0].msg;
    ASSERT_EQ(all.diags.size(), MAX_DOC_DIAGS + 1);
    for (std::size_t i = 0; i < MAX_DOC_DIAGS; ++i) {
        EXPECT_EQ(all.diags[i].msg, lexer_msg) << i;
        EXPECT_EQ(all.diags[i].line, (i + 1) * lines) << i;
    }
    // The first problem dropped is again one of the lexer's, from the copy after the last one
    // listed. The total behind the count is three per copy, 1,200 in all.
    EXPECT_EQ(all.diags.back().line, (MAX_DOC_DIAGS + 1) * lines);
    EXPECT_EQ(all.diags.back().msg,
              "…and " + std::to_string(3 * copies - MAX_DOC_DIAGS) +
                  " more problems in this document, not listed — mend the ones above first");
}

} // namespace
} // namespace glimmer
