/*
 * Exercises merging two Maps and loading a file into one, comparing whole result values on success
 * and exact error texts on refusal. The helpers build two kinds of Map: one that holds its values
 * outright, and one whose entries are read through a source when needed. That source answers one
 * key and fails on another, so a merge over it has to report the failed read. The loading test
 * writes its own scratch file first and then calls the builtin with a plain argument array.
 */
#include "eval/builtins/maps.h"

#include <gtest/gtest.h>

#include "tests/data/fixtures.h"
#include "value/map.h"

namespace glimmer {
namespace {

Value map(std::vector<std::pair<std::string, Value>> pairs) {
    return Value::map(std::make_shared<const MapVal>(MapVal::held(std::move(pairs))));
}

// One entry that reads and one that does not.
class HalfSource : public MapSource {
public:
    std::string debug_text() const override { return "HalfSource"; }
    // The text returned for `bad` reappears word for word after `cannot be read:` in the merge
    // refusals, so the two must change together.
    MapRead read(const std::string& key) const override {
        if (key == "bad")
            return Msg("dataset `/bad`: its data does not read");
        return Value::integer(5);
    }
    MapRead read_rows(const std::string&, uint64_t, uint64_t) const override { return Msg("no rows"); }
};

// Both entries share one unread description, a Real field of shape {2}; only the key passed to the
// source decides which of them reads.
Value lazy() {
    Member unread{Member::Field{Elem::real(), IndexSpace::with_shape({2})}};
    return Value::map(std::make_shared<const MapVal>(
        MapVal::deferred({{"good", unread}, {"bad", unread}}, std::make_shared<const HalfSource>())));
}

TEST(Merge, LaterValuesWinAndNewKeysFollow) {
    // `b` stands in both Maps: it keeps its second place and takes 3 from the later Map, while `c`
    // is appended at the end.
    auto got = eval::merge(map({{"a", Value::integer(1)}, {"b", Value::integer(2)}}),
                           map({{"b", Value::integer(3)}, {"c", Value::integer(4)}}));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, map({{"a", Value::integer(1)}, {"b", Value::integer(3)}, {"c", Value::integer(4)}}));
    // The merged Map holds its values itself, with no source left to read from.
    EXPECT_FALSE(got->if_map()->source);
}

TEST(Merge, RefusesWhatItCannotMerge) {
    EXPECT_EQ(eval::merge(map({}), Value::real(1)).error(),
              "`merge`: both arguments are Maps, and these are Map (n=0) and Real");
    // An unreadable entry is named with its reason, never dropped without a word.
    EXPECT_EQ(eval::merge(lazy(), map({})).error(),
              "`merge`: `bad` of the first Map cannot be read: dataset `/bad`: its data does not read");
    // The first Map also has a `bad`, a plain 1 that reads, so the message must blame the second
    // Map and not just the key.
    EXPECT_EQ(eval::merge(map({{"bad", Value::integer(1)}}), lazy()).error(),
              "`merge`: `bad` of the second Map cannot be read: dataset `/bad`: its data does not read");
}

TEST(Load, ReadsTheFileOrSaysWhyNot) {
    testing::Scratch scratch;
    std::string csv = scratch.write("t.csv", "x\n1\n2\n");
    Value args[] = {Value::str(csv), Value::integer(0)};
    auto got = eval::load_builtin(nullptr, args);
    ASSERT_TRUE(got) << got.error();
    // The header `x` becomes the key and the rows 1 and 2 its series.
    EXPECT_EQ(*got, map({{"x", Value::series({1, 2})}}));

    std::string missing = scratch.path("none.npy");
    Value gone[] = {Value::str(missing), Value::integer(0)};
    EXPECT_EQ(eval::load_builtin(nullptr, gone).error(), "`load`: " + missing + ": No such file or directory");
    Value number[] = {Value::real(1), Value::integer(0)};
    EXPECT_EQ(eval::load_builtin(nullptr, number).error(), "`load`: the path is a Str, and this is Real");
    // The one argument left is the valid path from above, so only the count can be refused.
    EXPECT_EQ(eval::load_builtin(nullptr, std::span(args, 1)).error(), "`load`: expected 2..2 argument(s), got 1");
}

} // namespace
} // namespace glimmer
