// A result's copies, moves and destruction over its three kinds, and reading it as the
// wrong kind.
#include <variant>

#include <gtest/gtest.h>

#include "eval/outcome.h"

namespace glimmer::eval {
namespace {

// Assignment runs over all sixteen pairs of source and target, a kind onto itself included,
// because the target has to give up what it held whatever it was.
TEST(Outcome, CopiesAndMovesCarryEveryKindOntoEveryKind) {
    const EvalResult results[] = {
        EvalResult(Value::real(2.5)),
        EvalResult(Value::series({1, 2, 3})),
        EvalResult(fail("no such thing")),
        EvalResult::cancelled(),
    };
    for (const EvalResult& from : results) {
        for (const EvalResult& onto : results) {
            SCOPED_TRACE(debug_text(from) + " onto " + debug_text(onto));
            EvalResult copied = onto;
            copied = from;
            EXPECT_EQ(copied, from);
            EvalResult moved = onto;
            // The move empties a separate copy, so from stays whole for the comparison.
            EvalResult source = from;
            moved = std::move(source);
            EXPECT_EQ(moved, from);
        }
        EvalResult made(from);
        EXPECT_EQ(made, from);
        EvalResult taken(std::move(made));
        EXPECT_EQ(taken, from);
        // The reference names taken itself, so both assignments are onto self and must leave the
        // content intact.
        EvalResult& same = taken;
        taken = same;
        EXPECT_EQ(taken, from);
        taken = std::move(same);
        EXPECT_EQ(taken, from);
    }
}

TEST(Outcome, CopiesShareTheirPayloadAndLetItGo) {
    const Value array = Value::series({1, 2, 3});
    const auto payload = array.array_ptr();
    const long before = payload.use_count();
    {
        const EvalResult result(array);
        EvalResult copy = result;
        EvalResult replaced(fail("first"));
        replaced = copy;
        EXPECT_EQ(copy.value().if_array(), array.if_array());
        // result, copy and replaced hold one handle each. The count stands at before + 2 once
        // replaced is overwritten, and falls back to before when the scope ends; a leaked handle
        // would keep it higher.
        EXPECT_EQ(payload.use_count(), before + 3);
        replaced = EvalResult::cancelled();
        EXPECT_EQ(payload.use_count(), before + 2);
        EXPECT_EQ(std::move(copy).take_value().if_array(), array.if_array());
    }
    EXPECT_EQ(payload.use_count(), before);
}

// The wrong accessor throws, as std::get does on a variant, and a cancelled result has no value to
// read either.
TEST(Outcome, ReadingAnotherKindThrows) {
    const EvalResult value(Value::integer(1));
    const EvalResult error(fail("refused"));
    EXPECT_THROW((void)value.error(), std::bad_variant_access);
    EXPECT_THROW((void)error.value(), std::bad_variant_access);
    EXPECT_THROW((void)EvalResult::cancelled().value(), std::bad_variant_access);
    EXPECT_EQ(error.error().message, "refused");
}

} // namespace
} // namespace glimmer::eval
