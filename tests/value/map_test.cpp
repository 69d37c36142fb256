/*
 * Tests a map of named values whose entries are either held outright or read from a source the
 * first time they are asked for. The deferred cases give FakeSource fixed outcomes, build the map
 * over it, and then read the call counters to show when a read took place and that its outcome,
 * good or bad, stays in the entry's cell. Reading fills that cell, so the order of calls within a
 * test matters: a check on an unread entry has to come before whatever reads it. Other cases cover
 * key lookup, equality, error messages and debug text.
 */
#include "value/map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <thread>

#include "value/typename.h"

namespace glimmer {
namespace {

// A source over fixed outcomes that counts its calls; a read can be made slow so that
// readers on other threads arrive while it runs.
class FakeSource : public MapSource {
public:
    // Fill this before other threads start, as read() looks keys up without a lock. A key with no
    // answer here reads as a failure.
    std::map<std::string, MapRead> answers;
    std::chrono::milliseconds delay{0};
    // Mutable since the read calls are const, and atomic since OneReadAcrossThreads may run them
    // on several threads at once.
    mutable std::atomic<int> reads{0};
    mutable std::atomic<int> row_reads{0};

    std::string debug_text() const override { return "FakeSource"; }
    MapRead read(const std::string& key) const override {
        ++reads;
        if (delay.count())
            std::this_thread::sleep_for(delay);
        auto it = answers.find(key);
        return it == answers.end() ? MapRead(Msg("no such entry")) : it->second;
    }
    // Looks at no answers and encodes its arguments in the result, so first 1 and count 2 of key f
    // give "f:1+2" and show what the map passed on.
    MapRead read_rows(const std::string& key, uint64_t first, uint64_t count) const override {
        ++row_reads;
        return MapRead(Value::str(key + ":" + std::to_string(first) + "+" + std::to_string(count)));
    }
};

Member field(uint64_t n) {
    return Member{Member::Field{Elem::real(), IndexSpace::with_shape({n})}};
}

// The map gets its own reference to src, so a test keeps one for reading the counters after the
// map is built.
std::shared_ptr<const MapVal> deferred(std::shared_ptr<FakeSource> src,
                                       std::vector<std::pair<std::string, Member>> members) {
    return std::make_shared<const MapVal>(MapVal::deferred(std::move(members), std::move(src)));
}

TEST(Map, HeldMapAnswersInOrderAndFirstKeyWins) {
    MapVal m = MapVal::held({{"a", Value::integer(1)}, {"b", Value::real(2.5)}, {"a", Value::integer(3)}});
    EXPECT_EQ(m.keys(), (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_EQ(m.position("b"), 1u);
    EXPECT_FALSE(m.position("c"));
    EXPECT_FALSE(m.get("c"));
    ASSERT_TRUE(m.get("a"));
    EXPECT_EQ(m.get("a")->value(), Value::integer(1));
    // Index access reaches the repeated entry that lookup by key hides: at(2) is 3 while get("a")
    // is 1.
    EXPECT_EQ(m.at(2).value(), Value::integer(3));
    // Held maps have no source, so rows always falls back to the caller.
    EXPECT_FALSE(m.rows("a", 0, 1));
}

// A key is found by its length, last character and the rest: keys alike in all but one of
// those, the empty key, a character NUL, and a repeated key (the first wins) answer as a plain
// comparison of whole keys does.
TEST(Map, PositionTellsApartKeysAlikeInAllButOnePart) {
    using namespace std::string_literals;
    // The s suffix keeps the bytes after the NUL; without it the key would end there and be just
    // "a".
    const std::vector<std::string> keys = {"ab", "", "a", "ba", "abc", "axc", "abd", "a\0c"s, "cb", "ab", "b"};
    // Each value is its key's index, so a value read back tells which of two equal keys answered.
    std::vector<std::pair<std::string, Value>> pairs;
    for (size_t i = 0; i < keys.size(); ++i)
        pairs.emplace_back(keys[i], Value::integer(static_cast<int64_t>(i)));
    const MapVal m = MapVal::held(std::move(pairs));
    const std::vector<std::string> asked = {"ab", "", "a", "ba", "abc", "axc", "abd", "a\0c"s, "a\0d"s,
                                            "cb", "b", "bb", "x", "abcd", "xbc", "c"};
    for (const std::string& key : asked) {
        // Plain scan for the expected answer; it ends at the first match and stays empty for a key
        // such as "bb" that is not held.
        std::optional<size_t> want;
        for (size_t i = 0; i < keys.size() && !want; ++i)
            if (keys[i] == key)
                want = i;
        EXPECT_EQ(m.position(key), want) << key;
        const MapRead* read = m.get(key);
        ASSERT_EQ(read != nullptr, want.has_value()) << key;
        if (read) {
            EXPECT_EQ(read->value(), Value::integer(static_cast<int64_t>(*want))) << key;
        }
    }
}

TEST(Map, MemberOfAValue) {
    Value series = Value::series({1, 2, 3});
    Member f = Member::of(series);
    ASSERT_TRUE(std::holds_alternative<Member::Field>(f.v));
    EXPECT_EQ(std::get<Member::Field>(f.v).space, IndexSpace::with_shape({3}));
    EXPECT_EQ(std::get<Member::Field>(f.v).elem, Elem::real());

    EXPECT_TRUE(std::holds_alternative<Member::Small>(Member::of(Value::color(1, 0, 0)).v));
    EXPECT_TRUE(std::holds_alternative<Member::Small>(Member::of(Value::str("x")).v));

    auto inner = std::make_shared<const MapVal>(MapVal::held({{"x", Value::none()}, {"y", Value::none()}}));
    Member g = Member::of(Value::map(inner));
    ASSERT_TRUE(std::holds_alternative<Member::Group>(g.v));
    EXPECT_EQ(std::get<Member::Group>(g.v).keys, (std::vector<std::string>{"x", "y"}));
}

TEST(Map, DeferredEntryIsReadOnceAndFailuresStay) {
    auto src = std::make_shared<FakeSource>();
    src->answers.emplace("a", MapRead(Value::series({1, 2})));
    src->answers.emplace("bad", MapRead(Msg("dataset is compressed")));
    // k and r have no answer in the source; had it been asked, they would come back as "no such
    // entry" and raise the count.
    auto m = deferred(src, {{"a", field(2)},
                            {"bad", field(4)},
                            {"k", Member{Member::Small{Value::integer(7)}}},
                            {"r", Member{Member::Refused{"unsupported type"}}}});

    // A Small member answers without the source, and so does a Refused one, with its reason.
    EXPECT_EQ(m->get("k")->value(), Value::integer(7));
    EXPECT_EQ(m->get("r")->error(), "unsupported type");
    EXPECT_EQ(value::entry(Value::map(m), "r").error(), "unsupported type");
    EXPECT_EQ(src->reads, 0);

    // Three rounds ask for a once and for bad twice each, nine calls in all, yet the source sees
    // two: a failure fills the cell just as a value does.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(m->get("a")->value(), Value::series({1, 2}));
        ASSERT_FALSE(m->get("bad")->ok());
        EXPECT_EQ(m->get("bad")->error(), "dataset is compressed");
    }
    EXPECT_EQ(src->reads, 2);

    // Another copy of the value shares the cells.
    Value copy = Value::map(m);
    EXPECT_EQ(value::entry(copy, "a").value(), Value::series({1, 2}));
    EXPECT_EQ(src->reads, 2);
}

TEST(Map, RowsReadUnreadFieldsOnlyAndLeaveThemUnread) {
    auto src = std::make_shared<FakeSource>();
    src->answers.emplace("f", MapRead(Value::series({1, 2, 3})));
    src->answers.emplace("g", MapRead(Value::series({4, 5})));
    src->answers.emplace("grp", MapRead(Value::none()));
    auto m = deferred(src, {{"f", field(3)}, {"g", field(2)}, {"grp", Member{Member::Group{{"x"}}}}});

    auto rows = m->rows("f", 1, 2);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->value(), Value::str("f:1+2"));
    EXPECT_TRUE(m->rows("f", 0, 1)); // not kept: asked again, read again
    EXPECT_EQ(src->row_reads, 2);
    EXPECT_EQ(src->reads, 0);
    // rows() went round the cell: it is still empty, so a later whole read would go to the source.
    EXPECT_EQ(m->entries[0].held.get(), nullptr);

    // Neither a Group nor an unknown key gets as far as read_rows, so the count stays at 2 to the
    // end.
    EXPECT_FALSE(m->rows("grp", 0, 1));
    EXPECT_FALSE(m->rows("missing", 0, 1));
    (void)m->at(1);
    EXPECT_FALSE(m->rows("g", 0, 1)); // already read: the caller cuts the rows itself
    EXPECT_EQ(src->row_reads, 2);
}

TEST(Map, IterSkipsFailedEntriesAndReadsLazily) {
    auto src = std::make_shared<FakeSource>();
    src->answers.emplace("a", MapRead(Value::integer(1)));
    src->answers.emplace("c", MapRead(Value::integer(3)));
    auto m = deferred(src, {{"a", field(1)}, {"b", field(1)}, {"c", field(1)}});

    auto range = m->iter();
    auto it = range.begin();
    EXPECT_EQ(src->reads, 1); // only the first entry has been reached
    std::vector<std::pair<std::string, Value>> seen;
    for (; it != range.end(); ++it)
        seen.emplace_back((*it).first, (*it).second);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, "a");
    EXPECT_EQ(seen[1].first, "c");
    EXPECT_EQ(seen[1].second, Value::integer(3));
    // Stepping past b took a read too: one at begin(), then b and c on the first increment, none
    // on reaching the end.
    EXPECT_EQ(src->reads, 3);
}

TEST(Map, EqualityReadsInOrderAndStopsAtTheFirstDifference) {
    auto src1 = std::make_shared<FakeSource>();
    src1->answers.emplace("a", MapRead(Msg("one failure")));
    auto src2 = std::make_shared<FakeSource>();
    src2->answers.emplace("a", MapRead(Msg("another failure")));
    auto m1 = deferred(src1, {{"a", field(1)}, {"b", field(1)}});
    auto m2 = deferred(src2, {{"a", field(1)}, {"b", field(2)}});
    // Failed reads count as equal whatever their messages; members take no part.
    EXPECT_EQ(*m1, *m2);

    auto m3 = deferred(src1, {{"b", field(1)}, {"a", field(1)}});
    EXPECT_FALSE(*m1 == *m3);

    auto src3 = std::make_shared<FakeSource>();
    src3->answers.emplace("x", MapRead(Value::integer(1)));
    auto lhs = deferred(src3, {{"x", field(1)}, {"y", field(1)}});
    MapVal rhs = MapVal::held({{"x", Value::integer(2)}, {"y", Value::none()}});
    EXPECT_FALSE(*lhs == rhs);
    EXPECT_EQ(src3->reads, 1); // y never read

    // There is no shortcut for comparing an object with itself: NaN differs from NaN, so the map
    // does too.
    MapVal nan = MapVal::held({{"x", Value::real(std::nan(""))}});
    EXPECT_FALSE(nan == nan);
    EXPECT_FALSE(MapVal::held({}) == MapVal::held({{"x", Value::none()}}));
    EXPECT_EQ(MapVal::held({}), MapVal::held({}));
}

TEST(Map, OneReadAcrossThreads) {
    auto src = std::make_shared<FakeSource>();
    src->answers.emplace("big", MapRead(Value::series({1, 2, 3})));
    src->answers.emplace("bad", MapRead(Msg("broken")));
    // Long enough that the other threads ask while the first read is still running; each must then
    // wait for its outcome rather than start another.
    src->delay = std::chrono::milliseconds(50);
    auto m = deferred(src, {{"big", field(3)}, {"bad", field(3)}});

    constexpr int THREADS = 8;
    std::atomic<int> ready{0};
    // Sized up front and indexed by t, so each thread writes its own slot and no lock is needed.
    std::vector<const Value*> got(THREADS, nullptr);
    std::vector<std::string> failures(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            Value copy = Value::map(m); // each thread reads through its own copy
            ++ready;
            // Spin until every thread is here, so that their first reads coincide.
            while (ready.load() < THREADS) {
            }
            const MapRead& r = copy.if_map()->at(0);
            // The pointer outlives copy because m shares the same cells and lives to the end of
            // the test.
            got[t] = &r.value();
            failures[t] = value::entry(copy, "bad").error();
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(src->reads, 2);
    for (int t = 0; t < THREADS; ++t) {
        EXPECT_EQ(got[t], got[0]); // the one outcome in the one cell
        EXPECT_EQ(*got[t], Value::series({1, 2, 3}));
        EXPECT_EQ(failures[t], "broken");
    }
}

TEST(Map, EntryMessages) {
    auto src = std::make_shared<FakeSource>();
    auto m = Value::map(deferred(src, {{"a", field(1)}, {"b c", field(1)}}));
    // A failure from the source passes through unchanged; the messages with key lists are for keys
    // the map lacks.
    EXPECT_EQ(value::entry(m, "a").error(), "no such entry");
    EXPECT_EQ(value::entry(m, "z").error(), "no key `z` — this Map holds `a`, `b c`");
    EXPECT_EQ(value::entry(Value::map(std::make_shared<const MapVal>(MapVal::held({}))), "z").error(),
              "no key `z` — this Map holds ");
    EXPECT_EQ(value::entry(Value::list({}), "a").error(),
              "a Str index reads an entry of a Map, and this is List (n=0)");
    EXPECT_EQ(value::entry(Value::integer(2), "a").error(),
              "a Str index reads an entry of a Map, and this is Int");
    // A wide map lists its first keys and counts the rest.
    std::vector<std::pair<std::string, Value>> wide;
    for (int i = 0; i < 1000; ++i)
        wide.emplace_back("k" + std::to_string(i), Value::integer(i));
    std::string listed;
    // Builds k0, k1 and so on in backquotes, with a comma before all but the first; 1000 keys less
    // the 950 counted leaves 50 listed.
    for (size_t i = 0; i < value::ENTRY_KEYS_SHOWN; ++i)
        listed += (i ? ", `k" : "`k") + std::to_string(i) + "`";
    EXPECT_EQ(value::entry(Value::map(std::make_shared<const MapVal>(MapVal::held(std::move(wide)))), "z").error(),
              "no key `z` — this Map holds " + listed + ", … and 950 more");
    // The same answers through the value itself.
    EXPECT_EQ(m.entry("z").error(), "no key `z` — this Map holds `a`, `b c`");
    EXPECT_EQ(Value::str("k").entry("a").error(), "a Str index reads an entry of a Map, and this is Str");

    // A map built by hand with an empty cell and no source.
    MapVal bare;
    // A Field has to be read from somewhere, so at() reports an error naming the key when there is
    // no source.
    bare.entries.push_back(MapEntry{"k", field(1), OnceCell<MapRead>()});
    EXPECT_EQ(bare.at(0).error(), "`k` is held by no source");
}

TEST(Map, DebugTextShowsMembersOutcomesAndSource) {
    MapVal held = MapVal::held({{"a", Value::integer(1)}});
    EXPECT_EQ(
        debug_text(held),
        "MapVal { entries: [MapEntry { key: \"a\", what: Small(Int(1)), held: Ok(Int(1)) }], source: None }");
    auto src = std::make_shared<FakeSource>();
    auto m = deferred(src, {{"f", field(2)}, {"r", Member{Member::Refused{"odd"}}}});
    // Nothing has read f yet, and its text still shows an outcome: printing a deferred map reads
    // the entries it prints.
    EXPECT_EQ(
        debug_text(*m),
        "MapVal { entries: [MapEntry { key: \"f\", what: Field { elem: Real, space: IndexSpace { start: [0], "
        "shape: [2] } }, held: Err(\"no such entry\") }, MapEntry { key: \"r\", what: Refused(\"odd\"), "
        "held: "
        "Err(\"odd\") }], source: Some(FakeSource) }");
    EXPECT_EQ(debug_text(Member{Member::Group{{"x", "y"}}}), "Group([\"x\", \"y\"])");
    EXPECT_EQ(debug_text(Value::map(std::make_shared<const MapVal>(MapVal::held({})))),
              "Map(MapVal { entries: [], source: None })");
}

} // namespace
} // namespace glimmer
