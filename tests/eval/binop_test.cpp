// The router: absence, the List message, index spaces, the order of the stages and the
// operands no stage claims.
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>

#include "tests/eval/ops_fixture.h"

namespace glimmer::eval {
namespace {
using namespace opstest;

// The wording names neither the operator nor the side the List stood on, so one constant can be
// compared whole against a refusal from `==`, `<`, `*` or `+` alike.
const std::string LIST_MSG = "a List where an array belongs — arithmetic and comparison run over arrays: "
                             "`array([…])` makes one of a List of numbers, a comprehension "
                             "`for i in 0..n { … }` makes one of a formula, and `reshape` gives one another "
                             "shape";

// The loop casts 0 to 13 straight to BinOp, so the enumerators must stay contiguous and in the
// order of this table. Inserting an operator in the middle shifts each later text by one, and the
// literal 14 here and in the two-number sweep below has to grow with the enum.
TEST(OpSym, EveryOperatorHasItsText) {
    const char* texts[] = {"+", "-", "*", "/", "^", "@", "==", "!=", "<", "<=", ">", ">=", "and", "or"};
    for (int i = 0; i < 14; ++i)
        EXPECT_EQ(op_sym(static_cast<BinOp>(i)), texts[i]);
}

// `none` equals only itself. Against a present value `==` answers false and `!=` answers true,
// whichever side the absence stands on, while an operator that needs a value is refused.
TEST(Binop, AbsenceAnswersOnlyEquality) {
    Value none = Value::none();
    EXPECT_TRUE(same(ok(binop(BinOp::Eq, none, none)), B(true)));
    EXPECT_TRUE(same(ok(binop(BinOp::Ne, none, none)), B(false)));
    EXPECT_TRUE(same(ok(binop(BinOp::Eq, none, I(0))), B(false)));
    EXPECT_TRUE(same(ok(binop(BinOp::Eq, I(0), none)), B(false)));
    EXPECT_TRUE(same(ok(binop(BinOp::Ne, none, I(0))), B(true)));
    // The array is not compared element by element here: the answer is one Bool for the whole
    // value, not an array of them.
    EXPECT_TRUE(same(ok(binop(BinOp::Eq, reals({1}), none)), B(false)));
    EXPECT_EQ(err(binop(BinOp::Lt, none, I(1))),
              "`<` met `none` — absence answers `==` and `!=` alone; guard the read with `== none`, mark the "
              "argument absence flows through (`f(x?, y)`), or state it in a container slot, where it draws "
              "nothing (R:absence-value, R:absence-flow)");
    // `rfind(prefix, 0) == 0` is a starts-with test, enough here because the full wording is
    // checked above. The Bool on the right is a fair operand for `and` and a faulty one for `+`,
    // and in both cases the absence is what gets reported.
    for (BinOp op : {BinOp::Add, BinOp::And, BinOp::At})
        EXPECT_EQ(err(binop(op, none, B(true))).rfind("`" + std::string(op_sym(op)) + "` met `none` —", 0), 0u);
}

// The refusal holds on either side, against a number, an array or another List, and for `==` as
// well as for arithmetic. Two identical Lists are therefore not equal under this operator; they
// are refused.
TEST(Binop, ListsWhereArraysBelong) {
    Value list = Value::list({I(1), I(2)});
    EXPECT_EQ(err(binop(BinOp::Eq, list, list)), LIST_MSG);
    EXPECT_EQ(err(binop(BinOp::Lt, list, I(3))), LIST_MSG);
    EXPECT_EQ(err(binop(BinOp::Gt, R(3), list)), LIST_MSG);
    EXPECT_EQ(err(binop(BinOp::Mul, I(3), list)), LIST_MSG);
    EXPECT_EQ(err(binop(BinOp::Add, list, reals({1, 2}))), LIST_MSG);
    EXPECT_EQ(err(binop(BinOp::Add, reals({1, 2}), list)), LIST_MSG);
    // The message talks about numbers, but it does not depend on the entries: a List of Bool draws
    // it too, and not the truth-arithmetic refusal.
    EXPECT_EQ(err(binop(BinOp::Add, Value::list({B(true)}), I(1))), LIST_MSG);
    // A List against a Str reaches the value comparison.
    EXPECT_EQ(err(binop(BinOp::Eq, list, S("a"))), "cannot compare List (n=2) and Str");
}

// The refusal describes the index-space operand wherever it stands: the range on the left of `+`,
// the rank-2 space on the right of `*`. The space prints its rank, 2 for the shape {2, 3}.
TEST(Binop, IndexSpacesAreNotArithmetic) {
    Value range = Value::range(0, 3, false);
    EXPECT_EQ(err(binop(BinOp::Add, range, I(1))),
              "`+` is arithmetic, and Range states an index space — `shape`, `len`, `start`, `upper`, `shift`, "
              "`interior` and `exterior` are what read one");
    // Only the opening is matched, since the rest repeats the sentence checked in full above. The
    // cut falls inside the word "states", so the prefix still proves that the kind is followed by
    // the verb.
    EXPECT_PRED2(starts, err(binop(BinOp::Mul, I(2), Value::space(IndexSpace::with_shape({2, 3})))),
              "`*` is arithmetic, and IndexSpace (rank 2) st");
    // `@` meets the index-space refusal before the group action.
    EXPECT_PRED2(starts, err(binop(BinOp::At, range, reals({1}))), "`@` is arithmetic, and Range s");
    // Comparisons come first.
    EXPECT_TRUE(same(ok(binop(BinOp::Eq, range, Value::range(0, 3, false))), B(true)));
}

// The operand that holds truth is the one named, so `1 * true` reports Bool and not Int, and an
// array of truths is named with its element kind, rank and shape.
TEST(Binop, TruthArithmeticComesBeforeNumbers) {
    const std::string tail = " — truth carries no arithmetic: `and`, `or` and `not` combine two truths, `if` selects "
                             "a value from one, and one answer over a whole field of them is the `reduce` that "
                             "states what one truth adds";
    EXPECT_EQ(err(binop(BinOp::Add, B(true), I(1))), "`+` over Bool" + tail);
    EXPECT_EQ(err(binop(BinOp::Mul, I(1), B(true))), "`*` over Bool" + tail);
    EXPECT_EQ(err(binop(BinOp::Sub, reals({1}), bools({1, 0}))), "`-` over Array<Bool, 1> (2)" + tail);
    // With no truth on either side the stage gives back an empty optional, which tells its caller
    // to try the next one. An error in its place would stop ordinary arithmetic.
    EXPECT_FALSE(bool_arith(BinOp::Add, I(1), reals({1})).has_value());
}

// The last refusal names both operands in the order they were written and leaves out the operator.
// Two values of one kind are no exception: a Ray minus a Ray ends here as well.
TEST(Binop, OperandsNoStageClaims) {
    Value frame = Value::frame(0, 1, Scale::Linear);
    Value ray = Value::ray({0, 0, 0}, {1, 0, 0});
    EXPECT_EQ(err(binop(BinOp::Add, frame, I(1))), "unsupported operands: Frame (Linear) and Int");
    EXPECT_EQ(err(binop(BinOp::Sub, ray, ray)), "unsupported operands: Ray and Ray");
    EXPECT_EQ(err(binop(BinOp::Mul, reals({1}), Value::rel(Rel::site(1)))),
              "unsupported operands: Array<Real, 1> (1) and Rel");
    // Absent is not `none`: it skips the absence message tested above and falls through to the
    // general refusal.
    EXPECT_EQ(err(binop(BinOp::Div, Value::absent(), reals({1}))), "unsupported operands: Absent and Array<Real, 1> (1)");
    EXPECT_EQ(err(binop(BinOp::Pow, Value::absent(), I(1))), "unsupported operands: Absent and Int");
}

// Two Ints stay Int, through `^` too, so 2 ^ 10 is Int 1024 and not Real 1024.0. One Real operand
// is enough to make the sum Real.
TEST(Binop, ScalarsStayScalars) {
    EXPECT_TRUE(same(ok(binop(BinOp::Add, I(1), I(2))), I(3)));
    EXPECT_TRUE(same(ok(binop(BinOp::Add, I(1), R(2.0))), R(3.0)));
    EXPECT_TRUE(same(ok(binop(BinOp::Pow, I(2), I(10))), I(1024)));
    // A rank-0 Real array plus a number is a number again.
    EXPECT_TRUE(same(ok(binop(BinOp::Add, F(Elem::real(), {}, {1.5}), I(1))), R(2.5)));
}

// Two numbers answered without the router answer what the router answers, bit for bit and
// kind for kind, over every operator and the numbers at the edges (wrapping, NaN, signed
// zeros, division by zero, negative and huge powers); anything else is left to the router.
// The router now asks `two_numbers` for two numbers itself; NumberArithmetic and
// ValueCompare state the values.
TEST(Binop, TwoNumbersAnswerWhatTheRouterAnswers) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The last Int is 2^53 + 1, which a double cannot hold, and the last Real is exactly 2^53.
    // Converting that Int to double would make the pair look equal, so it tells an exact
    // comparison from a rounded one.
    const Value numbers[] = {I(0), I(1), I(-7), I(3), I(62), I(INT64_MAX), I(INT64_MIN), I((int64_t(1) << 53) + 1),
                             R(0.0), R(-0.0), R(2.5), R(-3.0), R(nan), R(inf), R(-inf), R(9007199254740992.0)};
    // Pairs without a direct answer are skipped inside the loop, so the count is what keeps the
    // test from passing when `two_numbers` answers too little.
    int answered = 0;
    for (int o = 0; o < 14; ++o) {
        const auto op = static_cast<BinOp>(o);
        for (const Value& a : numbers)
            for (const Value& b : numbers) {
                const std::optional<Value> direct = two_numbers(op, a, b);
                const Answer routed = binop(op, a, b);
                if (!direct)
                    continue;
                ++answered;
                // This has to be an ASSERT, because the lines after it dereference `routed`.
                ASSERT_TRUE(routed.ok()) << op_sym(op);
                EXPECT_EQ(direct->kind(), routed->kind()) << op_sym(op);
                const std::string what = debug_text(a) + " " + std::string(op_sym(op)) + " " + debug_text(b);
                EXPECT_EQ(debug_text(*direct), debug_text(*routed)) << what;
                // The bits are compared because `==` on doubles would fail for NaN against NaN and
                // would let -0.0 pass for 0.0.
                if (direct->if_real() && routed->if_real()) {
                    EXPECT_EQ(std::bit_cast<std::uint64_t>(*direct->if_real()), std::bit_cast<std::uint64_t>(*routed->if_real()))
                        << what;
                }
            }
    }
    // 11 operators over 16 by 16 ordered pairs make 2816 answers, so a single number pair left
    // unanswered by one of them fails here.
    EXPECT_EQ(answered, 11 * 16 * 16); // every operator but `@`, `and`, `or`
    for (BinOp op : {BinOp::At, BinOp::And, BinOp::Or})
        EXPECT_FALSE(two_numbers(op, I(1), I(2)));
    // Each value is tried once on the left of `+` and once on the right of `<`, so a check that
    // looks at only one operand is caught. A Bool, a numeric text and a one-element array do not
    // count as numbers.
    const Value others[] = {B(true), Value::str("1"), Value::none(), Value::list({I(1)}), reals({1})};
    for (const Value& v : others) {
        EXPECT_FALSE(two_numbers(BinOp::Add, v, I(1)));
        EXPECT_FALSE(two_numbers(BinOp::Lt, R(1), v));
    }
}

} // namespace
} // namespace glimmer::eval
