// Text: `+` over strings, and the string builtins with their refusals. Positions and widths
// count characters, so the multi-byte cases matter.
#include "eval/ops/strings.h"

#include "base/budget.h"
#include "tests/eval/eval_fixture.h"
#include "tests/eval/ops_fixture.h"

namespace glimmer::eval {
namespace {
using namespace opstest;

Value strs(std::vector<std::string> texts) {
    Value::List out;
    for (auto& t : texts)
        out.push_back(S(t));
    return Value::list(std::move(out));
}

TEST(Strings, PlusJoinsTextsAndRuns) {
    EXPECT_TRUE(same(ok(binop(BinOp::Add, S("a"), S("b"))), S("ab")));
    EXPECT_TRUE(same(ok(binop(BinOp::Add, strs({"x", "y"}), S("!"))), strs({"x!", "y!"})));
    EXPECT_TRUE(same(ok(binop(BinOp::Add, S("a"), strs({"x", "y"}))), strs({"ax", "ay"})));
    EXPECT_TRUE(same(ok(binop(BinOp::Add, strs({"a", "b"}), strs({"x", "y"}))), strs({"ax", "by"})));
    EXPECT_TRUE(same(ok(binop(BinOp::Add, strs({"a"}), S("b"))), strs({"ab"})));
    EXPECT_EQ(err(binop(BinOp::Add, strs({"a", "b"}), strs({"x", "y", "z"}))),
              "`+` joins one string to each of a run, or a run to a run of the same length, and these are 2 and 3");
    EXPECT_EQ(err(binop(BinOp::Add, S("a"), I(1))),
              "`+` joins strings, and this is Str and Int — turn a number into text with `fmt`, as in "
              "`\"n = \" + fmt(n)`");
    EXPECT_EQ(err(binop(BinOp::Sub, S("a"), S("b"))),
              "`-` over strings, and `+` is the one operator they take — it joins them");
    EXPECT_TRUE(starts(err(binop(BinOp::Add, Value::list({}), S("b"))), "`+` joins strings, and this is List (n=0)"));
}

// Two texts are joined without the runs' vectors: each answers what a run of one joined to the
// other answers (its one item), and refuses a budget without room in the same words.
TEST(Strings, TwoTextsJoinAsARunOfOneDoes) {
    const std::string long_text(40, 'l');
    const std::pair<std::string, std::string> CASES[] = {
        {"", ""}, {"k", ""}, {"", "7.0"}, {"k", "12345.0"}, {"ünï", "cödé"}, {long_text, "x"}, {"w", long_text},
    };
    for (const auto& [a, b] : CASES) {
        const Value joined = ok(binop(BinOp::Add, S(a), S(b)));
        EXPECT_TRUE(same(joined, S(a + b))) << a << " + " << b;
        EXPECT_TRUE(same(Value::list({joined}), ok(binop(BinOp::Add, strs({a}), S(b))))) << a << " + " << b;
    }
    const Value text = S(long_text), run = strs({long_text});
    budget::Scope tight(64);
    const std::string refused = err(binop(BinOp::Add, text, text));
    EXPECT_TRUE(starts(refused, "`+`: the joined text")) << refused;
    EXPECT_EQ(refused, err(binop(BinOp::Add, run, text)));
}

// `+` of two texts is answered before the router's stages: it answers what the run-by-run join
// answers for every operator and pair of texts it takes (short, at the inline limit, past it,
// multi-byte), declines every other, and leaves a join the budget refuses to the router.
TEST(Strings, TwoTextsAnswerAsTheRouterDoes) {
    const std::string texts[] = {"", "w", "k", "12345.0", "ünï", std::string(7, 'a'), std::string(8, 'b'),
                                 std::string(15, 'c'), std::string(16, 'd'), std::string(40, 'e')};
    const BinOp ops[] = {BinOp::Add, BinOp::Sub, BinOp::Mul, BinOp::Eq, BinOp::Lt, BinOp::And};
    for (BinOp op : ops) {
        for (const std::string& a : texts) {
            for (const std::string& b : texts) {
                SCOPED_TRACE("\"" + a + "\" " + std::string(op_sym(op)) + " \"" + b + "\"");
                const std::uint64_t before = two_texts_joined();
                const auto fast = two_texts(op, S(a), S(b));
                EXPECT_EQ(fast.has_value(), op == BinOp::Add);
                EXPECT_EQ(two_texts_joined(), before + (fast ? 1 : 0));
                if (fast) {
                    EXPECT_EQ(*fast, ok(join_strings(op, S(a), S(b))));
                    EXPECT_EQ(*fast->if_str(), a + b);
                }
                // The router answers as it did without the route: its value or its words.
                const Answer routed = binop(op, S(a), S(b));
                const Answer plain = op == BinOp::Add || op == BinOp::Sub || op == BinOp::Mul
                                         ? join_strings(op, S(a), S(b))
                                         : routed;
                ASSERT_EQ(routed.ok(), plain.ok());
                if (routed.ok())
                    EXPECT_TRUE(same(routed.value(), plain.value()));
                else
                    EXPECT_EQ(routed.error(), plain.error());
            }
        }
    }
    // Not two texts: declined, whatever the operator.
    for (const Value& other : {I(1), R(2.5), strs({"x"}), Value::none(), Value::absent()}) {
        EXPECT_FALSE(two_texts(BinOp::Add, S("a"), other));
        EXPECT_FALSE(two_texts(BinOp::Add, other, S("a")));
    }
    // A join the budget has no room for is the router's to word.
    const Value text = S(std::string(40, 'l'));
    budget::Scope tight(64);
    EXPECT_FALSE(two_texts(BinOp::Add, text, text));
    EXPECT_TRUE(starts(err(binop(BinOp::Add, text, text)), "`+`: the joined text"));
}

TEST(Strings, PlusRefusesARepeatPastTheTextBound) {
    // One long text joined to each of a long run would be copied once per item.
    Value::List many(4096, S("x"));
    std::string long_text(1 << 20, 'a');
    EXPECT_TRUE(starts(err(binop(BinOp::Add, S(long_text), Value::list(many))), "`+`: the joined texts"));
}

TEST(Strings, CharSliceCountsCharacters) {
    struct Case {
        std::string text;
        int64_t start;
        std::optional<int64_t> stop;
        std::string want;
    };
    const Case cases[] = {
        {"hello", 1, 3, "el"},  {"hello", -3, {}, "llo"}, {"hello", 2, -1, "ll"},   {"hello", 10, {}, ""},
        {"hello", 3, 1, ""},    {"", 0, {}, ""},          {"héllö", 1, 4, "éll"},   {"日本語", -1, {}, "語"},
        {"hello", I64_MIN, I64_MAX, "hello"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(char_slice(c.text, c.start, c.stop), c.want) << c.text << " " << c.start;
}

TEST(TextBuiltins, Fmt) {
    EXPECT_TRUE(same(ok(call("fmt", {I(3)})), ok(call("fmt", {R(3.0)}))));
    EXPECT_TRUE(same(ok(call("fmt", {R(1.5), I(2)})), S("1.50")));
    EXPECT_TRUE(same(ok(call("fmt", {R(1.5), Value::absent(), S("fixed")})), ok(call("fmt", {R(1.5), Value()}))));
    Value grid = F(Elem::real(), {2, 3}, {1, 2, 3, 4, 5, 6});
    const Value texts = ok(call("fmt", {grid}));
    const Value::List* six = texts.if_list();
    ASSERT_TRUE(six);
    EXPECT_EQ(six->size(), 6u);
    EXPECT_TRUE(same((*six)[5], S("6.0")));
    EXPECT_TRUE(same(ok(call("fmt", {ints({1, 2})})), strs({"1.0", "2.0"})));
    EXPECT_TRUE(same(ok(call("fmt", {Value::complex(1, -2)})), strs({"1.0-2.0i"})));
    EXPECT_TRUE(same(ok(call("fmt", {Value::none()})), S("none")));
    EXPECT_TRUE(same(ok(call("fmt", {Value::range(0, 10, false)})), S("0..10")));
    const std::string digits = "`fmt`: `digits` is how many decimals the number is written to, 0 through 17, and this is ";
    EXPECT_EQ(err(call("fmt", {R(1), I(18)})), digits + "Int");
    EXPECT_EQ(err(call("fmt", {R(1), I(-1)})), digits + "Int");
    EXPECT_EQ(err(call("fmt", {R(1), R(2)})), digits + "Real");
    EXPECT_EQ(err(call("fmt", {R(1), I(2), S("wide")})),
              "`fmt`: `notation` is \"auto\" | \"fixed\" | \"sci\" | \"eng\", and \"wide\" is none of them");
    EXPECT_EQ(err(call("fmt", {R(1), I(2), I(3)})),
              "`fmt`: `notation` is \"auto\" | \"fixed\" | \"sci\" | \"eng\", and this is Int");
    // Digits are read before the notation, and both before the value.
    EXPECT_EQ(err(call("fmt", {B(true), I(99), I(3)})), digits + "Int");
    const std::string value = "`fmt`: expected a number, or an Array or List of them, got ";
    EXPECT_EQ(err(call("fmt", {B(true)})), value + "Bool");
    EXPECT_EQ(err(call("fmt", {Value::list({I(1), S("x")})})), value + "Str");
    EXPECT_EQ(err(call("fmt", {bools({1})})), value + bools({1}).type_name());
}

// `fmt` of one number without options is answered without the builtin's frame: over Int and
// Real edge values, and every way a call states no options, it answers what the builtin
// answers; a call with options, or of anything but a number, is declined.
TEST(TextBuiltins, FmtOfOneNumberAnswersAsTheBuiltin) {
    const Value numbers[] = {
        I(0), I(1), I(-1), I(7), I(42), I(999999), I(-999999), I(1000000), I(-1000000), I(123456789),
        I(I64_MAX), I(I64_MIN), I((int64_t(1) << 53) + 1), R(0.0), R(-0.0), R(0.5), R(-2.5), R(3.0),
        R(999999.0), R(1e6), R(-1e6), R(123456.789), R(1e-4), R(9.99e-5), R(1e-300), R(1e300), R(NaN), R(INF),
        R(-INF), R(std::numeric_limits<double>::denorm_min()), R(std::numeric_limits<double>::max()),
    };
    for (const Value& x : numbers) {
        const std::vector<std::vector<Value>> calls = {
            {x}, {x, Value::absent()}, {x, Value::absent(), Value::absent()}, {x, Value::absent(), S("auto")}};
        for (const std::vector<Value>& args : calls) {
            SCOPED_TRACE(debug_text(x) + " with " + std::to_string(args.size()) + " arguments");
            const auto fast = fmt_number(args);
            ASSERT_TRUE(fast);
            EXPECT_EQ(*fast, ok(call_builtin(builtins::id::Fmt, args)));
        }
        // Options stated, a bad notation, too many arguments: the builtin's to answer.
        const std::vector<std::vector<Value>> declined = {
            {x, I(2)}, {x, Value::absent(), S("fixed")}, {x, Value::absent(), S("sci")},
            {x, Value::absent(), S("Auto")}, {x, Value::absent(), I(3)}, {x, Value::none()},
            {x, Value::absent(), S("auto"), Value::absent()}};
        for (const std::vector<Value>& args : declined)
            EXPECT_FALSE(fmt_number(args)) << debug_text(x) << " with " << args.size() << " arguments";
    }
    for (const Value& other : {B(true), S("3"), ints({1, 2}), Value::list({I(1)}), Value::none(),
                               Value::range(0, 3, false), Value::absent()})
        EXPECT_FALSE(fmt_number(std::vector<Value>{other})) << debug_text(other);
    EXPECT_FALSE(fmt_number({}));
}

// A document's `fmt(i)` and `"w" + fmt(i)` in a fold's step take those routes, and a call with
// options does not; the texts are the builtin's.
TEST(TextBuiltins, FmtAndJoinInAStepAreSeenTaken) {
    const std::pair<const char*, const char*> CASES[] = {
        {"reduce p = [[], []] for i in 0..4: {max_iter: 4} { [concat(p[0], [i]), concat(p[1], [\"w\" + fmt(i)])] }",
         "[[0, 1, 2, 3], [\"w0.0\", \"w1.0\", \"w2.0\", \"w3.0\"]]"},
        {"reduce m = {last: \"\", n: 0} for i in 0..4: {max_iter: 4} { merge(m, {last: fmt(i * 0.5), n: m[\"n\"] + 1}) }",
         "{last: \"1.5\", n: 4}"},
        {"reduce m = {last: \"\", n: 0} for i in 0..4: {max_iter: 4} { merge(m, {last: fmt(i): {digits: 2}, n: 1}) }",
         "{last: \"3.00\", n: 1}"},
    };
    for (const auto& [body, want] : CASES) {
        SCOPED_TRACE(body);
        glimmer::testing::Doc d(std::string("out = ") + body + "\nwant = " + want + "\n");
        const std::uint64_t joined = two_texts_joined();
        const eval::EvalResult out = d.eval("out");
        ASSERT_TRUE(out.is_value()) << debug_text(out);
        EXPECT_EQ(out.value(), d.eval("want").value());
        const std::string_view b = body;
        EXPECT_EQ(d.ev.outputs().stats.numbers_formatted > 0, b.find("digits") == std::string_view::npos);
        EXPECT_EQ(two_texts_joined() > joined, b.find("\" +") != std::string_view::npos);
    }
}

TEST(TextBuiltins, FmtWritesAFieldsDifferentNumbersApart) {
    // Without `digits`, a field whose default texts read a number back nearer another of its
    // numbers is written with the fewest decimals that part them all.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        std::vector<double> field;
        std::vector<std::string> texts;
    };
    const Row rows[] = {
        // Ticks 0.00005 apart: 0.00015 and 0.0001 read alike at four decimals.
        {{0, 5e-5, 1e-4, 1.5e-4, 2e-4, 2.5e-4, 3e-4},
         {"0.0", "5.0e-5", "0.0001", "0.00015", "0.0002", "0.00025", "0.0003"}},
        // Fields that read apart, and one number alone, are written as always.
        {{0, 2, 4, 6, 8, 10}, {"0.0", "2.0", "4.0", "6.0", "8.0", "10.0"}},
        {{1.5e-4}, {"0.0001"}},
        {{0.1, 0.35, 1e7}, {"0.1", "0.35", "1.0e7"}},
        // Unsorted, with a repeat and a NaN: equal numbers still read alike.
        {{3.5e-4, nan, 3e-4, 3e-4}, {"0.00035", "NaN", "0.0003", "0.0003"}},
        // Rounding to more places can join what fewer parted: four decimals are not enough.
        {{4.9e-4, 5.1e-4}, {"0.00049", "0.00051"}},
        // Exponent form takes the same count of decimals, and so do plain numbers beside it.
        {{12345678, 12345679, 0.5}, {"1.2345678e7", "1.2345679e7", "0.5"}},
        // Neighbouring doubles part at the seventeenth decimal at most.
        {{1.0, std::nextafter(1.0, 2.0)}, {"1.0", "1.0000000000000002"}},
        // Where seventeen decimals do not part them, the exponent form's digits do.
        {{0.001, 0.0010000000000000002}, {"1.0e-3", "1.0000000000000002e-3"}},
        // Texts that differ yet read back as the same number, across the plain range's ends.
        {{0.0001, 0.0000999999999}, {"0.0001", "9.99999999e-5"}},
        {{1e6, 999999.99999}, {"1.0e6", "999999.99999"}},
        {{-999999.9999999995, -1e6}, {"-999999.9999999995", "-1.0e6"}},
    };
    for (const Row& row : rows) {
        Value field = F(Elem::real(), {row.field.size()}, Components(row.field.begin(), row.field.end()));
        EXPECT_TRUE(same(ok(call("fmt", {field})), strs(row.texts))) << row.texts[0] << " …";
    }
    EXPECT_TRUE(same(ok(call("fmt", {ints({1000000, 1000001})})), strs({"1.0e6", "1.000001e6"})));
    // A stated count is the document's own choice, and stands; a stated notation without
    // one parts its numbers as the default form does.
    Value close = F(Elem::real(), {2}, {1e-4, 1.5e-4});
    EXPECT_TRUE(same(ok(call("fmt", {close, I(4)})), strs({"0.0001", "0.0001"})));
    EXPECT_TRUE(same(ok(call("fmt", {close, Value::absent(), S("fixed")})), strs({"0.0001", "0.00015"})));
    Value steps = F(Elem::real(), {3}, {1.00001, 1.00002, 1.00003});
    EXPECT_TRUE(same(ok(call("fmt", {steps, Value::absent(), S("sci")})),
                     strs({"1.00001e0", "1.00002e0", "1.00003e0"})));
    EXPECT_TRUE(same(ok(call("fmt", {steps, I(3), S("sci")})), strs({"1.000e0", "1.000e0", "1.000e0"})));
}

TEST(TextBuiltins, JoinAndSplit) {
    EXPECT_TRUE(same(ok(call("join", {strs({"a", "b", "c"}), S(", ")})), S("a, b, c")));
    EXPECT_TRUE(same(ok(call("join", {S("solo"), S(", ")})), S("solo")));
    EXPECT_EQ(err(call("join", {Value::list({}), S(",")})),
              "`join`: `strings` is a Str or a List of them — what `fmt` answers with over an array — and this is "
              "List (n=0)");
    EXPECT_EQ(err(call("join", {S("a"), I(1)})), "`join`: `separator` is the Str that falls between them, and this is Int");
    EXPECT_TRUE(same(ok(call("split", {S("a,,b"), S(",")})), strs({"a", "", "b"})));
    EXPECT_TRUE(same(ok(call("split", {S(",a,"), S(",")})), strs({"", "a", ""})));
    EXPECT_TRUE(same(ok(call("split", {S(""), S(",")})), strs({""})));
    EXPECT_TRUE(same(ok(call("split", {S("abc"), S(",")})), strs({"abc"})));
    EXPECT_TRUE(same(ok(call("split", {S("aaa"), S("aa")})), strs({"", "a"})));
    EXPECT_EQ(err(call("split", {S("abc"), S("")})),
              "`split`: `separator` is what falls between the pieces, and an empty one falls between every "
              "character — say what the pieces are divided by");
    EXPECT_EQ(err(call("split", {I(1), S(",")})), "`split`: the string taken apart is one Str, and this is Int");
    EXPECT_EQ(err(call("split", {S("a"), I(1)})), "`split`: `separator` is the Str it comes apart at, and this is Int");
}

TEST(TextBuiltins, SliceMapsOverRuns) {
    EXPECT_TRUE(same(ok(call("slice", {S("hello"), I(1), I(3)})), S("el")));
    EXPECT_TRUE(same(ok(call("slice", {S("hello"), I(-3), Value::absent()})), S("llo")));
    EXPECT_TRUE(same(ok(call("slice", {strs({"abc", "xyz"}), I(1)})), strs({"bc", "yz"})));
    EXPECT_EQ(err(call("slice", {reals({1}), I(0)})),
              "`slice` cuts text — cut an array with `a[start..stop]`, the syntax a value with axes carries");
    EXPECT_EQ(err(call("slice", {S("x"), R(1.5)})), "`slice`: start is an Int character position, and this is Real");
    EXPECT_EQ(err(call("slice", {S("x"), I(0), S("2")})), "`slice`: stop is an Int character position, and this is Str");
    EXPECT_EQ(err(call("slice", {I(4), I(0)})),
              "`slice`: expected a Str, or a List of them as `fmt` answers with over an array, got Int");
}

TEST(TextBuiltins, Padding) {
    EXPECT_TRUE(same(ok(call("lpad", {S("7"), I(3), S("0")})), S("007")));
    EXPECT_TRUE(same(ok(call("rpad", {S("ab"), I(4)})), S("ab  ")));
    EXPECT_TRUE(same(ok(call("lpad", {S("long"), I(2)})), S("long")));
    EXPECT_TRUE(same(ok(call("lpad", {S("é"), I(3), S("·")})), S("··é")));
    EXPECT_TRUE(same(ok(call("lpad", {strs({"1", "22"}), I(2)})), strs({" 1", "22"})));
    EXPECT_EQ(err(call("lpad", {S("x"), I(3), S("ab")})), "`lpad`: fill is one character, and \"ab\" is 2");
    EXPECT_EQ(err(call("rpad", {S("x"), I(3), S("")})), "`rpad`: fill is one character, and \"\" is 0");
    const std::string width = "width is how many characters the result holds at least, so it is a non-negative Int, "
                              "and this is ";
    EXPECT_EQ(err(call("lpad", {S("x"), I(-1)})), "`lpad`: " + width + "Int");
    // Width before fill, both before the text.
    EXPECT_EQ(err(call("rpad", {I(1), R(2), S("ab")})), "`rpad`: " + width + "Real");
    EXPECT_EQ(err(call("rpad", {I(1), I(2), S("ab")})), "`rpad`: fill is one character, and \"ab\" is 2");
    // A width the document states past any memory is refused before anything is built.
    EXPECT_TRUE(starts(err(call("lpad", {S("x"), I(1'000'000'000'000)})), "`lpad`: a width of 1000000000000 makes"));
    EXPECT_TRUE(starts(err(call("rpad", {S("x"), I(I64_MAX), S("語")})), "`rpad`: a width of"));
    Value::List many(2048, S("x"));
    EXPECT_TRUE(starts(err(call("lpad", {Value::list(many), I(2'000'000)})), "`lpad`: a width of"));
}

TEST(TextBuiltins, TrimAndTests) {
    EXPECT_TRUE(same(ok(call("trim", {S(" \t a b\n ")})), S("a b")));
    EXPECT_TRUE(same(ok(call("trim", {S("\u3000x\u00a0")})), S("x")));
    EXPECT_TRUE(same(ok(call("trim", {S(" \n")})), S("")));
    EXPECT_TRUE(same(ok(call("trim", {strs({" a", "b "})})), strs({"a", "b"})));
    EXPECT_TRUE(same(ok(call("contains", {S("hello"), S("ell")})), B(true)));
    EXPECT_TRUE(same(ok(call("contains", {S("hello"), S("")})), B(true)));
    EXPECT_TRUE(same(ok(call("contains", {S(""), S("")})), B(true)));
    EXPECT_TRUE(same(ok(call("starts_with", {S("he"), S("hello")})), B(false)));
    EXPECT_TRUE(same(ok(call("ends_with", {S("hello"), S("llo")})), B(true)));
    EXPECT_TRUE(same(ok(call("ends_with", {S("lo"), S("hello")})), B(false)));
    EXPECT_EQ(err(call("starts_with", {I(1), S("a")})), "`starts_with`: the string tested is one Str, and this is Int");
    EXPECT_EQ(err(call("ends_with", {S("a"), I(1)})), "`ends_with`: the text looked for is a Str, and this is Int");
    // Membership in an index space.
    Value box = Value::space(IndexSpace{{0, 0}, {3, 3}});
    EXPECT_TRUE(same(ok(call("contains", {box, Value::list({I(1), I(2)})})), B(true)));
    EXPECT_TRUE(same(ok(call("contains", {box, Value::list({I(1), I(3)})})), B(false)));
    EXPECT_TRUE(same(ok(call("contains", {Value::range(2, 5, false), I(2)})), B(true)));
    EXPECT_EQ(err(call("contains", {box, I(1)})),
              "`contains`: this space has rank 2, and a site is one Int coordinate per axis — this states 1");
    EXPECT_TRUE(starts(err(call("contains", {F(Elem::site(2), {}, {1, 2}), I(1)})), "`contains`: a site names a position"));
    EXPECT_EQ(err(call("contains", {S("a"), S("b"), S("c")})), "`contains`: expected 2..2 argument(s), got 3");
}

TEST(TextBuiltins, Refuse) {
    EXPECT_EQ(err(call("refuse", {S("the table is empty")})), "the table is empty");
    EXPECT_EQ(err(call("refuse", {I(3)})),
              "`refuse`: the message is a Str — the sentence displayed where the value would be, with `fmt` and `+` "
              "composing the particulars into it — and this is Int");
}

} // namespace
} // namespace glimmer::eval
