/*
 * Checks the text that values are written as: numbers, angles, strings and whole nested values.
 * Fixed tables pin the exact wording and which values have no text at all. Seeded random inputs
 * then go the other way: the text is read back with std::from_chars, the lexer or the parser and
 * compared with what it came from. Small builders put together arrays, maps and products, both for
 * the tables and for the random generator, which must keep to values that do have a text. A new
 * rule about what can be written therefore has to be reflected in the tables and in the generator
 * alike.
 */
#include "syntax/literal.h"

#include <gtest/gtest.h>

#include "syntax/lexer.h"
#include "syntax/parser.h"
#include "tests/fixtures/failing_map.h"
#include "value/camera.h"
#include "value/map.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace glimmer {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// The rows sit on both sides of each switch of form: 1e15 is still written out and 1e16 takes an
// exponent, 0.0001 is written out and 0.00009999 becomes 9.999e-5. A whole number gets ".0" in the
// written-out form, so that it stays a real, while the exponent form needs none.
TEST(LiteralReal, ShortestTextInTheTwoForms) {
    const std::pair<double, const char*> cases[] = {
        {0.1, "0.1"},
        {3.0, "3.0"},
        {1e-5, "1e-5"},
        {2e16, "2e16"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {0.25, "0.25"},
        {123456.789, "123456.789"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {2.5e16, "2.5e16"},
        {-3e300, "-3e300"},
        {0.0001, "0.0001"},
        {0.00009999, "9.999e-5"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {-1234.5, "-1234.5"},
    };
    for (auto [x, want] : cases)
        EXPECT_EQ(literal::real(x), want);
    EXPECT_FALSE(literal::real(NaN));
    EXPECT_FALSE(literal::real(INF));
    EXPECT_FALSE(literal::real(-INF));
}

TEST(LiteralReal, EveryFiniteFloatReadsBackExactly) {
    std::mt19937_64 rng(7);
    // Random bit patterns reach every size of number, subnormals included. About one in 2048 has
    // the exponent of an infinity or NaN, so some ten of the 20000 take the branch for values
    // without text.
    for (int i = 0; i < 20000; ++i) {
        uint64_t bits = rng();
        double x;
        std::memcpy(&x, &bits, sizeof x);
        auto text = literal::real(x);
        if (!std::isfinite(x)) {
            EXPECT_FALSE(text);
            continue;
        }
        ASSERT_TRUE(text);
        double back = 0;
        auto r = std::from_chars(text->data(), text->data() + text->size(), back);
        ASSERT_EQ(r.ec, std::errc()) << *text;
        // Comparing the bytes also tells -0.0 from 0.0, which == would take as equal.
        EXPECT_EQ(std::memcmp(&back, &x, sizeof x), 0) << *text;
        // Exponents carry no plus sign: 2e16, not 2e+16.
        EXPECT_EQ(text->find('+'), std::string::npos) << *text;
    }
}

// At a resolution of 1 the rows keep four decimals, with one more for each tenfold finer and one
// fewer for each tenfold coarser: 0.01 gives six, so 0.123457, and 10 gives three, so 1234.568. A
// value small beside the resolution keeps four significant digits instead: 0.000123456 by 1 gives
// 0.0001235, not 0.0001. Digits before the point stay, even at a resolution of 1e6.
TEST(LiteralRoundDisplay, KeepsTheDigitsTheResolutionMakesMeaningful) {
    struct LiteralCase {
        double v, s, want;
    };
    const LiteralCase cases[] = {
        {0.123456789, 0.01, 0.123457}, {12.34567, 1, 12.3457},      {0.785398163, 6.283185307179586, 0.7854},
        {1234.5678, 10, 1234.568},     {0.000123456, 1, 0.0001235}, {0, 0.001, 0},
        {1.23456789e-20, 1, 0.0},      {-2.71828, 1, -2.7183},      {123456789.123, 1e6, 123456789.0},
    };
    // The comparison is exact, so the result has to be the very double that the short decimal
    // names; one a last bit away would print as a long text.
    for (auto c : cases)
        EXPECT_EQ(literal::round_display(c.v, c.s), c.want) << c.v << " by " << c.s;
    // Unchanged: any v with s = 0 or s not finite, and a v that is not finite.
    EXPECT_EQ(literal::round_display(0.123456789, 0), 0.123456789);
    EXPECT_EQ(literal::round_display(0.123456789, INF), 0.123456789);
    EXPECT_EQ(literal::round_display(0.123456789, NaN), 0.123456789);
    EXPECT_EQ(literal::round_display(INF, 1), INF);
    // NaN is unequal to itself, so EXPECT_EQ could not check this one.
    EXPECT_TRUE(std::isnan(literal::round_display(NaN, 1)));
    // 15 decimals at most, even for a tiny resolution.
    EXPECT_EQ(literal::round_display(0.1234567890123456789, 1e-30), 0.123456789012346);
}

// The resolution is a whole turn, about 6.28, which leaves four decimals: pi/4 = 0.785398... gives
// 0.7854. A tiny angle keeps its leading digits instead of becoming 0.0, as 1e-9 shows.
TEST(LiteralTurn, RoundsAnglesByAWholeTurn) {
    EXPECT_EQ(literal::turn(M_PI / 4), "0.7854");
    EXPECT_EQ(literal::turn(0), "0.0");
    EXPECT_EQ(literal::turn(-M_PI), "-3.1416");
    EXPECT_EQ(literal::turn(1e-9), "1e-9");
}

using testing::failing_map;

// An empty shape makes a single element. The data is one flat run of numbers, element after
// element, so shape {2} of 2-vectors takes four. The caller has to supply the matching count, as
// nothing is checked here.
Value arr(std::vector<uint64_t> shape, Elem e, Components data, std::vector<int64_t> start = {}) {
    return Value::array(ArrayData{std::move(shape), std::move(e), std::move(data), std::move(start)});
}

// Entries are handed on in the given order with repeated keys left in, which the row for a key
// stated twice relies on.
Value map(std::vector<std::pair<std::string, Value>> entries) {
    return Value::map(std::make_shared<const MapVal>(MapVal::held(std::move(entries))));
}

// An empty ctor makes an unnamed product. The data holds the components of the fields end to end
// in field order, with integers and booleans as doubles too: 1 for a boolean field reads as true.
Value product(std::string ctor, std::vector<std::pair<std::string, Elem>> fields, Components data) {
    auto def = std::make_shared<const ProductDef>(ProductDef{"", std::move(ctor), std::move(fields)});
    return arr({}, Elem::product(def), std::move(data));
}

// Wraps the integer 1 in depth lists: nested(2) is [[1]], and nested(0) is the bare integer.
Value nested(int depth) {
    Value v = Value::integer(1);
    for (int i = 0; i < depth; ++i)
        v = Value::list({v});
    return v;
}

// An empty want means that the value must have no literal; what names the row when it fails.
struct LiteralCase {
    const char* what;
    Value v;
    std::optional<std::string> want;
};

// The smallest integer has no literal: a minus sign is read as a negation of the digits after it,
// and 9223372036854775808 alone is one more than the largest int64.
constexpr int64_t I64_MIN = std::numeric_limits<int64_t>::min();
const std::optional<std::string> NONE;

// Many rows without a literal stand next to one that has one, to mark the limit: vectors of width
// 1 and 9 are refused, and unnamed products need at least two fields with distinct names. A
// container has no literal as soon as one item in it has none. Rotations come out rounded to
// display digits, so their text does not give back the exact components.
TEST(ValueLiteral, ByVariant) {
    const Elem vec2 = Elem::vec_of(Elem::real(), 2);
    const LiteralCase cases[] = {
        {"int", Value::integer(-7), "-7"},
        {"largest int", Value::integer(std::numeric_limits<int64_t>::max()), "9223372036854775807"},
        {"smallest int", Value::integer(I64_MIN), NONE},
        {"real", Value::real(0.1), "0.1"},
        {"NaN", Value::real(NaN), NONE},
        {"bool", Value::boolean(true), "true"},
        {"none", Value::none(), "none"},
        {"absent", Value::absent(), NONE},
        {"space", Value::space(IndexSpace::with_shape({3})), NONE},
        {"range", Value::range(-3, 5, false), "-3..5"},
        {"inclusive range", Value::range(1, -1, true), "1..=-1"},
        {"range from the smallest int", Value::range(I64_MIN, 0, false), NONE},
        {"rel", Value::rel(Rel::site(-1)), "rel(-1)"},
        {"rel span", Value::rel(Rel::span(1, 3, false)), "rel(1..3)"},
        {"inclusive rel span", Value::rel(Rel::span(1, 3, true)), "rel(1..=3)"},
        {"rel of the smallest int", Value::rel(Rel::span(0, I64_MIN, false)), NONE},
        {"list", Value::list({Value::real(1), Value::str("a")}), "[1.0, \"a\"]"},
        {"empty list", Value::list({}), "[]"},
        {"list holding a space", Value::list({Value::real(1), Value::space(IndexSpace::with_shape({3}))}),
         NONE},
        {"frame", Value::frame(0, 1, Scale::Linear), "frame([0.0, 1.0], \"linear\")"},
        {"log frame", Value::frame(1e-5, 1e20, Scale::Log), "frame([1e-5, 1e20], \"log\")"},
        {"unbounded frame", Value::frame(0, INF, Scale::Linear), NONE},
        {"ray", Value::ray({0, 0, 1}, {1, 0, 0}), "ray([0.0, 0.0, 1.0], [1.0, 0.0, 0.0])"},
        {"ray with NaN", Value::ray({0, 0, 1}, {NaN, 0, 0}), NONE},
        {"map", map({{"a", Value::real(1)}, {"b_2", Value::str("x")}}), "{a: 1.0, b_2: \"x\"}"},
        {"empty map", map({}), NONE},
        {"map key with a space", map({{"two words", Value::real(1)}}), NONE},
        {"map key that is a keyword", map({{"if", Value::real(1)}}), NONE},
        {"dotted map key", map({{"a.b", Value::real(1)}}), NONE},
        {"map key stated twice", map({{"a", Value::real(1)}, {"a", Value::real(2)}}), NONE},
        {"map holding an absent value", map({{"a", Value::absent()}}), NONE},
        {"vec", arr({}, vec2, {1, 2}), "vec(1.0, 2.0)"},
        {"vec of 9", arr({}, Elem::vec_of(Elem::real(), 9), Components(9, 1)), NONE},
        {"vec of 1", arr({}, Elem::vec_of(Elem::real(), 1), {1}), NONE},
        {"int vec", arr({}, Elem::vec_of(Elem::integer(), 2), {1, 2}), NONE},
        {"vec with inf", arr({}, vec2, {1, INF}), NONE},
        {"complex", Value::complex(1, -2), "complex(1.0, -2.0)"},
        {"site", arr({}, Elem::site(1), {3}), "site(3)"},
        {"site pair", arr({}, Elem::site(2), {3, -4}), "(3, -4)"},
        {"site with a fraction", arr({}, Elem::site(2), {3.5, 4}), NONE},
        {"site beyond the integers", arr({}, Elem::site(1), {-9223372036854775808.0}), NONE},
        {"site of no coordinates", arr({}, Elem::site(0), {}), NONE},
        {"planar rotation", arr({}, Elem::so2(), {std::cos(M_PI / 4), std::sin(M_PI / 4)}), "rot(0.7854)"},
        {"identity rotation", arr({}, Elem::so3(), {1, 0, 0, 0}), "rot([0.0, 0.0, 0.0])"},
        {"camera", Camera{Quat::identity(), {1.5, -2, 0.25}, 5}.to_value(),
         "camera(vec(1.5, -2.0, 0.25), rot([0.0, 0.0, 0.0]), 5.0)"},
        {"turntable camera", Camera{Camera::turntable(), {0, 0, 0}, 5}.to_value(),
         "camera(vec(0.0, 0.0, 0.0), rot([-0.2739, -0.4744, -1.0223]), 5.0)"},
        {"unnamed product", product("", {{"a", Elem::real()}, {"b", Elem::integer()}}, {1, 2}),
         "(a: 1.0, b: 2)"},
        {"unnamed product of one", product("", {{"a", Elem::real()}}, {1}), NONE},
        {"unnamed product of none", product("", {}, {}), NONE},
        {"unnamed product, repeated name", product("", {{"a", Elem::real()}, {"a", Elem::real()}}, {1, 2}),
         NONE},
        {"named product of one", product("P", {{"a", Elem::real()}}, {1}), "P(1.0)"},
        {"product of a used document", product("geo.P", {{"a", Elem::boolean()}}, {1}), "geo.P(true)"},
        {"product with a colour", product("P", {{"a", Elem::real()}, {"c", Elem::color()}}, {1, 0, 0, 0}),
         NONE},
        {"colour", Value::color(1, 0, 0), NONE},
        {"matrix", arr({}, Elem::mat(2, 2), {1, 0, 0, 1}), NONE},
        {"vector array", arr({2}, vec2, {0, 1, 2, 3}), "array([vec(0.0, 1.0), vec(2.0, 3.0)])"},
        {"complex array", arr({2}, Elem::complex(), {0, 1, 2, -3}),
         "array([complex(0.0, 1.0), complex(2.0, -3.0)])"},
        {"empty vector array", arr({0}, vec2, {}), NONE},
        {"located vector array", arr({2}, vec2, {0, 1, 2, 3}, {1}), NONE},
        {"vector array with NaN", arr({1}, vec2, {0, NaN}), NONE},
        {"series", Value::series({1, 2}), NONE},
        {"int series", arr({2}, Elem::integer(), {1, 2}), NONE},
        {"grid", arr({1, 1}, vec2, {0, 1}), NONE},
        {"nested as deep as allowed", nested(int(literal::MAX_DEPTH)),
         std::string(literal::MAX_DEPTH, '[') + "1" + std::string(literal::MAX_DEPTH, ']')},
        {"nested too deep", nested(int(literal::MAX_DEPTH) + 1), NONE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(literal::value_literal(c.v), c.want) << c.what;
}

// What the lexer reads back from a string literal: one Str or TripleStr token's text.
std::optional<std::string> lex_back(const std::string& literal) {
    // A lone string literal lexes to two tokens with the string first; any other count means that
    // the text broke apart or ran on. The result is copied out because the token belongs to the
    // local lexed.
    Lexed lexed = lexer::lex(literal);
    if (!lexed.diags.empty() || lexed.tokens.size() != 2)
        return std::nullopt;
    const Tok& t = lexed.tokens[0].tok;
    if (t.kind != TokKind::Str && t.kind != TokKind::TripleStr)
        return std::nullopt;
    return std::string(t.text());
}

// A text with a line feed takes the triple-quoted form, whose first line feed is not part of the
// text. It falls back to one escaped line when its lines are all indented, when it ends in a quote
// or when it holds three quotes in a row. A tab stays as it is in a one-line text but is escaped
// in that fallback.
TEST(StrLiteral, FormsAndReadBack) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "\"plain\""},
        {"", "\"\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"tab\tstays", "\"tab\tstays\""},
        {"two\nlines", "\"\"\"\ntwo\nlines\"\"\""},
        {"  two\n  indented", "\"  two\\n  indented\""},
        {"ends\nwith \"", "\"ends\\nwith \\\"\""},
        {"holds\n\"\"\" three", "\"holds\\n\\\"\\\"\\\" three\""},
        {"\tx\n\ty", "\"\\tx\\n\\ty\""},
    };
    for (const auto& [text, want] : cases) {
        auto got = literal::str(text);
        ASSERT_TRUE(got) << text;
        EXPECT_EQ(*got, want);
        EXPECT_EQ(lex_back(*got), text) << *got;
    }
    // The byte 0xff cannot occur in UTF-8, and such a text gets no literal.
    EXPECT_FALSE(literal::str("bad \xff byte"));
}

TEST(StrLiteral, GeneratedTextsLexBackUnchanged) {
    // The pieces are chosen to collide once joined: one and two quotes make three in a row, and a
    // backslash followed by the letter n must not come back as a line feed.
    const std::string pieces[] = {"a",    " ",  "  ",  "\t", "\n",  "\r", "\"",
                                  "\"\"", "\\", "\\n", "é",  "x y", "#"};
    std::mt19937 rng(11);
    for (int i = 0; i < 5000; ++i) {
        std::string text;
        size_t n = rng() % 9;
        for (size_t k = 0; k < n; ++k)
            text += pieces[rng() % std::size(pieces)];
        auto got = literal::str(text);
        ASSERT_TRUE(got);
        EXPECT_EQ(lex_back(*got), text) << "literal " << *got;
    }
}

TEST(ValueLiteral, AMapWithAnEntryThatFailsToReadHasNone) {
    // The display leaves the failed entry out; writing that text back would drop it.
    EXPECT_FALSE(literal::value_literal(failing_map()));
}

// ---- read-back through the parser ----

// Random values of every kind that has a literal form.
class Gen {
public:
    // The fixed seed makes a failing value come up again on the next run.
    explicit Gen(uint64_t seed) : rng_(seed) {}

    // Every value returned must have a literal, because the test using it asserts one. The ranges
    // below therefore stay inside the limits that the table of variants marks.
    Value value(int depth = 0) {
        // Cases 13 to 15, the lists, maps and products, are drawn only below depth 3. From there
        // on only the first 13 cases remain, none of which calls value again, so the recursion
        // ends.
        switch (pick(depth < 3 ? 16 : 13)) {
        case 0:
            return Value::integer(integer());
        case 1:
            return Value::real(real());
        case 2:
            return Value::boolean(pick(2) == 0);
        case 3:
            return Value::str(text());
        case 4:
            return Value::range(integer(), integer(), pick(2) == 0);
        case 5:
            return Value::rel(pick(2) ? Rel::site(integer()) : Rel::span(integer(), integer(), pick(2) == 0));
        case 6: {
            // Both ends are finite, as an unbounded frame has no literal, and they are sorted so
            // that the lower one comes first.
            double lo = real(), hi = real();
            return Value::frame(std::min(lo, hi), std::max(lo, hi), pick(2) ? Scale::Linear : Scale::Log);
        }
        case 7:
            return Value::ray({real(), real(), real()}, {real(), real(), real()});
        case 8:
            return Value::none();
        case 9: {
            // Widths run from 2 to 8, those that have a vec form.
            uint64_t w = 2 + pick(7);
            return arr({}, Elem::vec_of(Elem::real(), w), reals(w));
        }
        case 10: {
            if (pick(2))
                return Value::complex(real(), real());
            // At least one element, since an empty array has no literal; each complex takes two
            // numbers, so n = 3 draws six.
            uint64_t n = 1 + pick(4);
            return arr({n}, Elem::complex(), reals(2 * n));
        }
        case 11: {
            uint64_t w = 1 + pick(4);
            Components c;
            // Shifting by at least one bit keeps the coordinate within 2^62 after the conversion
            // to double. Unshifted, the largest int64 would round up to 2^63, which is no longer
            // an int64 and so has no literal.
            for (uint64_t i = 0; i < w; ++i)
                c.push_back(static_cast<double>(integer() >> (1 + pick(60))));
            return arr({}, Elem::site(w), c);
        }
        case 12:
            switch (pick(4)) {
            case 0:
                return arr({}, Elem::so2(), {std::cos(real()), std::sin(real())});
            case 1:
                return arr({}, Elem::so3(), {real(), real(), real(), real()});
            case 2:
                // The last camera argument is at least 1, so it is neither zero nor negative.
                return Camera{Quat::orbit_deg(real(), real()), {real(), real(), real()}, std::abs(real()) + 1}
                    .to_value();
            default: {
                uint64_t n = 1 + pick(5), w = 2 + pick(7);
                return arr({n}, Elem::vec_of(Elem::real(), w), reals(n * w));
            }
            }
        case 13: {
            Value::List items;
            // Zero items are allowed here, unlike for maps, because an empty list is written as
            // [].
            for (size_t i = pick(5); i > 0; --i)
                items.push_back(value(depth + 1));
            return Value::list(std::move(items));
        }
        case 14: {
            std::vector<std::pair<std::string, Value>> entries;
            // Starts at one entry, as an empty map has no literal. The counter in each key keeps
            // the keys distinct, and the suffix tries a letter outside ASCII.
            for (size_t i = 1 + pick(4); i > 0; --i)
                entries.emplace_back("k" + std::to_string(i) + (pick(2) ? "_é" : ""), value(depth + 1));
            return map(std::move(entries));
        }
        default:
            return product_value();
        }
    }

private:
    // Gives 0 to n - 1; n must not be zero.
    uint64_t pick(uint64_t n) { return rng_() % n; }
    // A quarter of the draws lie in -10..10 and a quarter at each end of the range. The lower end
    // begins one above the smallest integer, which has no literal.
    int64_t integer() {
        switch (pick(4)) {
        case 0:
            return static_cast<int64_t>(pick(21)) - 10;
        case 1:
            return std::numeric_limits<int64_t>::max() - static_cast<int64_t>(pick(3));
        case 2:
            return std::numeric_limits<int64_t>::min() + 1 + static_cast<int64_t>(pick(3));
        default:
            return static_cast<int64_t>(rng_());
        }
    }
    // Draws again until the number is finite, as NaN and the infinities have no literal.
    double real() {
        for (;;) {
            uint64_t bits = rng_();
            double x;
            std::memcpy(&x, &bits, sizeof x);
            // Raw bits are nearly always very large or very small, so a third of the draws are
            // eighths from -125 to 125 instead: 1001 picked gives 0.125, and 1000 gives 0.0.
            if (pick(3) == 0)
                x = static_cast<double>(static_cast<int64_t>(pick(2001)) - 1000) / 8;
            if (std::isfinite(x))
                return x;
        }
    }
    Components reals(uint64_t n) {
        Components out;
        for (uint64_t i = 0; i < n; ++i)
            out.push_back(real());
        return out;
    }
    // Joins up to seven pieces, some needing an escape and some, such as # or {, that mean
    // something outside a string.
    std::string text() {
        static const std::string pieces[] = {"a",  " ", "\t", "\n", "\r", "\"",
                                             "\\", "é", "#",  "{",  "(",  "x = 1"};
        std::string out;
        for (size_t n = pick(8); n > 0; --n)
            out += pieces[pick(std::size(pieces))];
        return out;
    }
    Value product_value() {
        std::vector<std::pair<std::string, Elem>> fields;
        const Elem kinds[] = {
            Elem::real(), Elem::integer(), Elem::boolean(), Elem::complex(), Elem::vec_of(Elem::real(), 3),
            Elem::so3(),  Elem::site(2)};
        // Two to four fields with numbered, distinct names, so that the unnamed form is possible
        // too.
        for (size_t n = 2 + pick(3); n > 0; --n)
            fields.emplace_back("f" + std::to_string(n), kinds[pick(std::size(kinds))]);
        // Half of the products are unnamed, a quarter have a plain name and a quarter a dotted
        // one.
        std::string ctor = pick(2) ? "" : pick(2) ? "P" : "lib.P";
        auto def = std::make_shared<const ProductDef>(ProductDef{"", ctor, fields});
        Elem e = Elem::product(def);
        // Each field adds as many numbers as it has components, in field order. Integers and sites
        // get whole numbers from -50 to 49, since a fraction would leave a site without a literal,
        // and booleans get 0 or 1.
        Components data;
        for (const auto& [name, fe] : fields)
            for (uint64_t i = 0; i < fe.dim(); ++i)
                data.push_back(fe.is(Elem::Kind::Int) || fe.is(Elem::Kind::Site)
                                   ? static_cast<double>(pick(100)) - 50
                               : fe.is(Elem::Kind::Bool) ? static_cast<double>(pick(2))
                                                         : real());
        return arr({}, e, data);
    }

    // All draws advance this one state, so adding or removing a draw changes every value generated
    // after it.
    std::mt19937_64 rng_;
};

// The number an expression spells: a Real or an Int literal, possibly negated.
std::optional<double> number_of(const Expr& e) {
    if (auto* r = e.get<Expr::Real>())
        return r->value;
    if (auto* i = e.get<Expr::Int>())
        return static_cast<double>(i->value);
    // A minus sign parses as a negation around the number, so -1234.5 arrives as Neg over Real.
    // Negating 0.0 gives -0.0, which keeps the sign of zero.
    if (auto* n = e.get<Expr::Neg>())
        if (auto x = number_of(*n->operand))
            return -*x;
    return std::nullopt;
}

// Every generated value must have a text that parses. Only reals, strings and integers are also
// compared with the value they came from; for the other kinds parsing is the whole check.
TEST(ValueLiteral, GeneratedLiteralsParseBack) {
    Gen gen(2024);
    for (int i = 0; i < 4000; ++i) {
        Value v = gen.value();
        auto text = literal::value_literal(v);
        ASSERT_TRUE(text) << debug_text(v);
        auto parsed = parser::parse_expr(*text);
        // The streamed message is evaluated only when the assertion fails, so error() is not
        // called on a successful parse.
        ASSERT_TRUE(parsed.ok()) << *text << "\n" << parsed.error().msg;
        // Scalars read back exactly already at the syntax level.
        if (auto* x = v.if_real()) {
            auto back = number_of(*parsed);
            ASSERT_TRUE(back) << *text;
            // The sign is compared separately because -0.0 == 0.0 holds.
            EXPECT_EQ(std::signbit(*back), std::signbit(*x)) << *text;
            EXPECT_EQ(*back, *x) << *text;
        } else if (auto s = v.if_str()) {
            auto* back = parsed->get<Expr::Str>();
            ASSERT_TRUE(back) << *text;
            EXPECT_EQ(back->text, *s);
        } else if (auto* n = v.if_int()) {
            // Peels off the one negation that a negative integer parses to, then puts the sign
            // back for the comparison: -7 is Neg over 7.
            const Expr* e = &*parsed;
            bool neg = false;
            if (auto* ng = e->get<Expr::Neg>()) {
                neg = true;
                e = &*ng->operand;
            }
            auto* back = e->get<Expr::Int>();
            ASSERT_TRUE(back) << *text;
            EXPECT_EQ(neg ? -back->value : back->value, *n);
        }
    }
}

TEST(ValueLiteral, DeepestLiteralParsesBack) {
    Value v = Camera{Camera::turntable(), {-1, 2, 3}, 5}.to_value();
    // Lists and maps in turn, with the camera's fields at the deepest level allowed.
    for (size_t i = 0; i + 1 < literal::MAX_DEPTH; ++i)
        v = i % 2 ? Value::list({v}) : map({{"k", v}});
    auto text = literal::value_literal(v);
    ASSERT_TRUE(text);
    auto parsed = parser::parse_expr(*text);
    EXPECT_TRUE(parsed.ok()) << *text << "\n" << parsed.error().msg;
    // One more list around the same value passes the limit, which shows that the text above was at
    // the deepest level.
    EXPECT_FALSE(literal::value_literal(Value::list({v})));
}

} // namespace
} // namespace glimmer
