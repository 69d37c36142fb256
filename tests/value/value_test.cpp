#include "value/value.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <span>
#include <thread>
#include <vector>

#include "base/budget.h"
#include "base/utf8.h"

#include "tests/fixtures/heap.h"
#include "tests/fixtures/numbers.h"
#include "value/map.h"
#include "value/view_value.h"

namespace glimmer {
namespace {

using glimmer::testing::NaN;
using glimmer::testing::INF;

Value scalar_array(Elem e, double x) {
    return Value::array(ArrayData{{}, std::move(e), {x}, {}});
}

TEST(Value, VariantOrderIsFixed) {
    const Value values[] = {
        Value::integer(1),
        Value::real(1),
        Value::boolean(true),
        Value::str("a"),
        Value::series({1}),
        Value::range(0, 1, false),
        Value::space(IndexSpace::with_shape({1})),
        Value::rel(Rel::site(0)),
        Value::list({}),
        Value::frame(0, 1, Scale::Linear),
        Value::ray({}, {}),
        Value::map(std::make_shared<const MapVal>()),
        Value::view(std::make_shared<const ViewVal>()),
        Value::absent(),
        Value::none(),
    };
    for (size_t i = 0; i < std::size(values); ++i) {
        EXPECT_EQ(static_cast<size_t>(values[i].kind()), i);
        EXPECT_EQ(values[i].variant().index(), i);
    }
    EXPECT_TRUE(Value().is_absent());
}

// Numbers and other plain payloads are copied by their place, shared payloads through the
// variant (onto a plain value, made in its storage): every pairing of the two, in either
// direction, by copy and by move, and a copy onto itself.
TEST(Value, CopiesAndMovesCarryEveryKindOntoEveryKind) {
    const Value values[] = {
        Value::integer(-7),
        Value::real(2.5),
        Value::boolean(true),
        Value::str("a text longer than the inline limit of fifteen"),
        Value::str("auto"),
        Value::series({1, 2}),
        Value::range(0, 3, true),
        Value::space(IndexSpace::with_shape({2, 3})),
        Value::rel(Rel::site(1)),
        Value::list({Value::real(1), Value::str("x")}),
        Value::frame(0, 1, Scale::Log),
        Value::ray({1, 2, 3}, {0, 0, 1}),
        Value::map(std::make_shared<const MapVal>()),
        Value::view(std::make_shared<const ViewVal>()),
        Value::absent(),
        Value::none(),
    };
    for (const Value& from : values) {
        for (const Value& onto : values) {
            SCOPED_TRACE(from.type_name() + " onto " + onto.type_name());
            Value copied = onto;
            copied = from;
            EXPECT_EQ(copied, from);
            Value moved = onto;
            Value source = from;
            moved = std::move(source);
            EXPECT_EQ(moved, from);
        }
        Value made(from);
        EXPECT_EQ(made, from);
        Value taken(std::move(made));
        EXPECT_EQ(taken, from);
        Value& same = taken;
        taken = same;
        EXPECT_EQ(taken, from);
    }
}

// A plain value is copied as its variant's bytes: each way of copying or moving one, onto
// each plain value and onto a text, a List and itself, leaves what the variant's own copy
// leaves, bit for bit (a NaN's and a negative zero's bits included), the source unchanged.
TEST(Value, PlainValuesCopyAsTheVariantCopiesThem) {
    const Value plains[] = {
        Value::integer(std::numeric_limits<int64_t>::min()),
        Value::integer(0),
        Value::real(NaN),
        Value::real(-0.0),
        Value::real(-INF),
        Value::boolean(false),
        Value::boolean(true),
        Value::range(-4, 9, true),
        Value::range(0, 0, false),
        Value::rel(Rel::site(-1)),
        Value::rel(Rel::span(2, 5, true)),
        Value::rel(Rel::span(std::numeric_limits<int64_t>::min(), -1, false)),
        Value::frame(NaN, 1, Scale::Log),
        Value::absent(),
        Value::none(),
    };
    // The index, the debug text, and a Real's bits: equality alone misses a NaN.
    const auto same = [](const Value& a, const Value::Variant& b) {
        EXPECT_EQ(a.variant().index(), b.index());
        EXPECT_EQ(debug_text(a), debug_text(Value(b)));
        if (const double* x = std::get_if<double>(&b)) {
            ASSERT_NE(a.if_real(), nullptr);
            EXPECT_EQ(std::bit_cast<uint64_t>(*a.if_real()), std::bit_cast<uint64_t>(*x));
        }
    };
    std::vector<Value> ontos(std::begin(plains), std::end(plains));
    ontos.push_back(Value::str("a text longer than the inline limit of fifteen"));
    ontos.push_back(Value::list({Value::integer(1)}));
    for (const Value& from : plains) {
        SCOPED_TRACE(debug_text(from));
        const Value::Variant own(from.variant()); // the variant's own copy
        Value made(from);
        same(made, own);
        Value taken(std::move(made));
        same(taken, own);
        same(made, own); // a plain value moved from keeps its bytes
        for (const Value& onto : ontos) {
            SCOPED_TRACE("onto " + debug_text(onto));
            Value copied = onto;
            copied = from;
            same(copied, own);
            Value moved = onto;
            Value source = from;
            moved = std::move(source);
            same(moved, own);
            same(source, own);
        }
        Value& alias = taken;
        taken = alias;
        same(taken, own);
        taken = std::move(alias);
        same(taken, own);
        same(from, own);
    }
}

TEST(Value, CopiesShareThePayloadAndLetItGo) {
    const Value array = Value::series({1, 2, 3});
    const auto payload = array.array_ptr();
    const long before = payload.use_count();
    {
        std::vector<Value> copies(5, array);
        Value plain = Value::real(1);
        plain = copies[0];
        copies[1] = Value::integer(3);
        EXPECT_EQ(plain.if_array(), array.if_array());
        EXPECT_EQ(payload.use_count(), before + 5);
    }
    EXPECT_EQ(payload.use_count(), before);
}

// A List's nesting and weight are read inline, a Map's and a view's from their records out of
// line: every kind answers what its record holds (1 and 0 where it has none).
TEST(Value, NestingAndWeightReadEachKindsRecord) {
    auto view = std::make_shared<ViewVal>();
    view->depth = 4;
    auto map = std::make_shared<MapVal>(MapVal::held({{"x", Value::list({Value::integer(1), Value::integer(2)})}}));
    const Value values[] = {
        Value::integer(1),
        Value::real(1),
        Value::str("a"),
        Value::series({1, 2}),
        Value::range(0, 1, false),
        Value::space(IndexSpace::with_shape({1})),
        Value::list({}),
        Value::list({Value::list({Value::integer(1)}), Value::str("x")}),
        Value::map(map),
        Value::list({Value::map(map), Value::integer(3)}),
        Value::view(view),
        Value::absent(),
        Value::none(),
    };
    for (const Value& v : values) {
        SCOPED_TRACE(debug_text(v));
        uint32_t nesting = 0;
        uint64_t weight = 1;
        if (const ListVal* l = v.if_list_val()) {
            nesting = l->nesting;
            weight = l->weight;
        } else if (const MapVal* m = v.if_map()) {
            nesting = m->nesting;
            weight = m->weight;
        } else if (const ViewVal* w = v.if_view()) {
            nesting = w->depth;
        }
        EXPECT_EQ(v.nesting(), nesting);
        EXPECT_EQ(v.weight(), weight);
    }
    EXPECT_EQ(values[7].nesting(), 2u);
    EXPECT_EQ(values[7].weight(), 4u);
    EXPECT_EQ(values[9].nesting(), values[8].nesting() + 1);
    EXPECT_EQ(Value::view(view).nesting(), 4u);
}

TEST(Value, EqualityIsStructuralAndNumeric) {
    const struct {
        Value a, b;
        bool equal;
    } cases[] = {
        {Value::real(NaN), Value::real(NaN), false},
        {Value::list({Value::real(NaN)}), Value::list({Value::real(NaN)}), false},
        {Value::real(0.0), Value::real(-0.0), true},
        {Value::integer(1), Value::real(1.0), false},
        {Value::absent(), Value::none(), false},
        {Value::none(), Value::none(), true},
        {Value::str("a"), Value::str("a"), true},
        {Value::str("a"), Value::str("A"), false},
        {Value::range(0, 3, false), Value::range(0, 3, true), false},
        {Value::space(IndexSpace{{0}, {3}}), Value::space(IndexSpace{{1}, {3}}), false},
        {Value::rel(Rel::span(1, -1, true)), Value::rel(Rel::span(1, -1, true)), true},
        {Value::list({Value::integer(1)}), Value::list({Value::integer(1), Value::integer(2)}), false},
        {Value::frame(0, 1, Scale::Linear), Value::frame(0, 1, Scale::Log), false},
        {Value::frame(NaN, 1, Scale::Linear), Value::frame(NaN, 1, Scale::Linear), false},
        {Value::frame(-0.0, 1, Scale::Log), Value::frame(0.0, 1, Scale::Log), true},
        {Value::ray({0, 0, 0}, {0, 0, 1}), Value::ray({0, 0, 0}, {0, 0, 1}), true},
        {Value::ray({0, 0, 0}, {0, 0, NaN}), Value::ray({0, 0, 0}, {0, 0, NaN}), false},
        {Value::color(1, 0, 0), Value::color(1, 0, 0), true},
        {Value::complex(1, 2), Value::color(1, 2, 0), false},
        {Value::series({1, 2}), Value::series({1, 2}), true},
        {Value::series({1, 2}), Value::series({1, 2, 3}), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.a == c.b, c.equal) << debug_text(c.a) << " vs " << debug_text(c.b);
}

TEST(Value, SharedPayloadsGetNoIdentityShortcut) {
    const Value a = Value::series({1.0, NaN});
    const Value b = a;
    EXPECT_EQ(a.array_ptr(), b.array_ptr()); // the copy shares the payload
    EXPECT_NE(a, b);
    EXPECT_NE(a, a);

    auto m = std::make_shared<const MapVal>(MapVal::held({{"x", Value::real(NaN)}}));
    EXPECT_NE(Value::map(m), Value::map(m));
    auto ok = std::make_shared<const MapVal>(MapVal::held({{"x", Value::real(1)}}));
    EXPECT_EQ(Value::map(ok),
              Value::map(std::make_shared<const MapVal>(MapVal::held({{"x", Value::real(1)}}))));
    EXPECT_NE(Value::map(ok),
              Value::map(std::make_shared<const MapVal>(MapVal::held({{"y", Value::real(1)}}))));
}

TEST(Value, ListsShareTheirItemsAndRecordTheirNesting) {
    Value inner = Value::list({Value::integer(1), Value::str("a")});
    Value outer = Value::list({inner, Value::real(2.0), Value::list({})});
    Value copy = outer;
    // A copy shares the items rather than copying them.
    EXPECT_EQ(copy.if_list(), outer.if_list());
    EXPECT_EQ((*outer.if_list())[0].if_list(), inner.if_list());
    EXPECT_EQ(Value::integer(3).nesting(), 0u);
    EXPECT_EQ(inner.nesting(), 1u);
    EXPECT_EQ(outer.nesting(), 2u);
    Value in_map = Value::map(std::make_shared<const MapVal>(MapVal::from_iter({{"k", outer}, {"j", Value()}})));
    EXPECT_EQ(in_map.nesting(), 3u);
    EXPECT_EQ(Value::list({in_map}).nesting(), 4u);
    // Weights count every value reached, a shared one at each place it is held.
    EXPECT_EQ(Value::integer(3).weight(), 1u);
    EXPECT_EQ(inner.weight(), 3u);
    EXPECT_EQ(outer.weight(), 6u);
    EXPECT_EQ(in_map.weight(), 8u);
    Value doubled = Value::list({outer, outer});
    EXPECT_EQ(doubled.weight(), 13u);
}

// Lists large enough that joining them keeps the parts and lays the items out when read.
TEST(Value, JoinedListsReadAsTheirItemsInOrder) {
    Value::List base_items;
    for (int i = 0; i < int(ListVal::JOIN_FROM); ++i)
        base_items.push_back(Value::integer(i));
    base_items.push_back(Value::list({Value::str("deep")}));
    const Value base = Value::list(base_items);

    // Joined with itself step after step, as a doubling fold does, then appended to past the
    // depth at which a chain is laid out instead: read back, each equals the List built whole,
    // in order, with the same count, weight and nesting.
    Value joined = base;
    Value::List expected = base_items;
    for (int step = 0; step < 3; ++step) {
        joined = Value::joined(joined, joined);
        const Value::List half = expected;
        expected.insert(expected.end(), half.begin(), half.end());
    }
    std::vector<Value> chain{joined};
    for (int i = 0; i < int(2 * ListVal::JOIN_DEPTH + 3); ++i) {
        chain.push_back(Value::joined(chain.back(), Value::list({Value::integer(-i)})));
        expected.push_back(Value::integer(-i));
        // One part laid out partway, so later joins read it from its items.
        if (i == 70) {
            EXPECT_EQ(chain.back().if_list()->size(), expected.size());
        }
    }
    const Value whole = Value::list(expected);
    const Value& last = chain.back();
    EXPECT_EQ(last.if_list_val()->size(), expected.size());
    EXPECT_EQ(last.weight(), whole.weight());
    EXPECT_EQ(last.nesting(), whole.nesting());
    Value::List runs;
    last.if_list_val()->each_run(
        [&](std::span<const Value> run) { runs.insert(runs.end(), run.begin(), run.end()); });
    EXPECT_TRUE(Value::list(std::move(runs)) == whole);
    EXPECT_TRUE(last == whole);
    EXPECT_EQ(Value::joined(joined, Value::list({})).if_list_val(), joined.if_list_val());

    // Threads reading one joined List at once all get the one laid-out copy.
    const Value fresh = Value::joined(joined, base);
    std::vector<const Value::List*> seen(4);
    std::vector<std::thread> readers;
    for (std::size_t t = 0; t < seen.size(); ++t)
        readers.emplace_back([&, t] { seen[t] = fresh.if_list(); });
    for (std::thread& r : readers)
        r.join();
    for (const Value::List* items : seen)
        EXPECT_EQ(items, seen.front());
    EXPECT_EQ(seen.front()->size(), joined.if_list_val()->size() + base_items.size());
    EXPECT_EQ(seen.front()->back(), base_items.back());

    // Laying out inside an evaluation asks the memory budget first, and can be asked again.
    const Value later = Value::joined(base, joined);
    {
        budget::Scope tight(1024);
        EXPECT_THROW(later.if_list(), budget::Exceeded);
    }
    EXPECT_EQ(later.if_list()->size(), base_items.size() + joined.if_list_val()->size());
}

// The one holder of a List grows it by items another List gives up: moved in, in order, with
// the weight and nesting a List built whole records; all of them or, without room, none.
TEST(Value, AnOwnedListAdoptsItemsMovedIn) {
    const std::string long_text(40, 't');
    Value grown = Value::list({Value::integer(0)});
    Value::List given{Value::str(long_text), Value::list({Value::integer(1)}), Value::integer(2)};
    auto* owned = const_cast<ListVal*>(grown.if_list_val());
    ASSERT_TRUE(owned->owned_adopt(given));
    const Value whole = Value::list(
        {Value::integer(0), Value::str(long_text), Value::list({Value::integer(1)}), Value::integer(2)});
    EXPECT_TRUE(grown == whole);
    EXPECT_EQ(grown.weight(), whole.weight());
    EXPECT_EQ(grown.nesting(), whole.nesting());
    // Moved, not copied: the shared ones are left none behind.
    EXPECT_TRUE(given[0].is_none());
    EXPECT_TRUE(given[1].is_none());

    Value::List many(64, Value::str(long_text));
    {
        budget::Scope tight(256);
        EXPECT_FALSE(owned->owned_adopt(many));
    }
    EXPECT_TRUE(grown == whole);
    EXPECT_EQ(*many.back().if_str(), long_text);
}

TEST(Value, LongTextsAreSharedAndCountedWhileHeld) {
    // A short text lives in the value; a long one is one storage for every copy.
    Value short_text = Value::str("fifteen bytes!!");
    Value short_copy = short_text;
    EXPECT_NE(short_copy.if_str()->data(), short_text.if_str()->data());
    EXPECT_EQ(*short_copy.if_str(), *short_text.if_str());
    Value long_text = Value::str(std::string(100, 'x'));
    Value long_copy = long_text;
    EXPECT_EQ(long_copy.if_str()->data(), long_text.if_str()->data());
    EXPECT_EQ(long_copy, long_text);
    EXPECT_EQ(Value::str(std::string(100, 'x')), long_text);
    EXPECT_FALSE(Value::str(std::string(99, 'x') + "y") == long_text);
    EXPECT_EQ(Value::str(""), Value::str(""));

    // A text of the budget's counted size is held against it until its last copy goes; under
    // a budget it cannot fit, it is refused as a bad_alloc before any value holds it.
    const std::uint64_t before = budget::held();
    std::optional<Value> big = Value::str(std::string(budget::COUNTED_FROM, 'y'));
    EXPECT_GE(budget::held(), before + budget::COUNTED_FROM);
    std::optional<Value> big_copy = big;
    big.reset();
    EXPECT_GE(budget::held(), before + budget::COUNTED_FROM);
    big_copy.reset();
    EXPECT_EQ(budget::held(), before);
    {
        budget::Scope tight(budget::COUNTED_FROM / 2);
        EXPECT_THROW(Value::str(std::string(budget::COUNTED_FROM, 'z')), budget::Exceeded);
    }
    EXPECT_EQ(budget::held(), before);
}

// The payload its one holder may change is handed out only while no other value shares it:
// a copy, wherever it is, makes each holder answer none, and the copy keeps its contents.
TEST(Value, APayloadIsHandedToItsHolderOnlyWhileHeldOnce) {
    Value list = Value::list({Value::integer(1)});
    Value map = Value::map(std::make_shared<const MapVal>(MapVal::held({{"a", Value::integer(1)}})));
    Value series = Value::series({1.0, 2.0});
    Value text = Value::str(std::string(40, 't'));
    EXPECT_NE(list.list_held_once(), nullptr);
    EXPECT_NE(map.map_held_once(), nullptr);
    EXPECT_NE(series.array_held_once(), nullptr);
    EXPECT_NE(text.text_held_once(), nullptr);
    for (Value* v : {&list, &map, &series, &text}) {
        EXPECT_TRUE(v->held_once());
        const Value copy = *v;
        EXPECT_FALSE(v->held_once());
        EXPECT_EQ(v->list_held_once(), nullptr);
        EXPECT_EQ(v->map_held_once(), nullptr);
        EXPECT_EQ(v->array_held_once(), nullptr);
        EXPECT_EQ(v->text_held_once(), nullptr);
    }
    // Of another kind, or a short text that lives inside its value: none to hand out.
    Value n = Value::integer(3), short_text = Value::str("short");
    EXPECT_EQ(n.list_held_once(), nullptr);
    EXPECT_FALSE(short_text.held_once());
    // Held once again when the copies are gone, it is grown where it lies.
    ASSERT_NE(list.list_held_once(), nullptr);
    ASSERT_TRUE(list.list_held_once()->owned_push(Value::integer(2)));
    EXPECT_EQ(list.if_list()->size(), 2u);
}

// A long text its one holder joins to grows in its own storage, its count of characters kept
// up; a short one, one held twice (whose other holder keeps its characters) or one whose
// larger storage the budget has no room for is left as it was. The storage counts against
// the budget by its room, before and after, and none of it once the text goes.
TEST(Value, ALongTextHeldOnceIsJoinedInPlace) {
    const std::uint64_t before = budget::held();
    const std::string start = "ünïcode text, longer than its inline room";
    {
        Text text(start);
        EXPECT_EQ(text.length(), utf8::length(start));
        std::string want = start;
        for (const char* more : {"", "a", "é→", "a longer piece of text", "ß"}) {
            ASSERT_TRUE(text.join_alone(more)) << more;
            want += more;
            EXPECT_EQ(text.str(), want);
            EXPECT_EQ(text.length(), utf8::length(want));
        }
        // A text never asked its length counts it afresh after joins.
        Text fresh(start);
        ASSERT_TRUE(fresh.join_alone("é"));
        EXPECT_EQ(fresh.length(), utf8::length(start + "é"));
        // A counted storage is counted by its new room once it grows.
        Text counted(std::string(budget::COUNTED_FROM, 'c'));
        ASSERT_TRUE(counted.join_alone("d"));
        EXPECT_GE(budget::held(), before + budget::COUNTED_FROM + 1);

        Text copy = text;
        EXPECT_FALSE(text.join_alone("x"));
        EXPECT_EQ(copy.str(), want);
        EXPECT_EQ(text.str(), want);

        Text short_text(std::string("short"));
        EXPECT_FALSE(short_text.join_alone("x"));
        EXPECT_EQ(short_text.str(), "short");
    }
    EXPECT_EQ(budget::held(), before);
    {
        budget::Scope tight(budget::COUNTED_FROM * 3);
        Text big(std::string(budget::COUNTED_FROM, 'y'));
        const std::uint64_t held = budget::held();
        EXPECT_FALSE(big.join_alone(std::string(budget::COUNTED_FROM * 2, 'z')));
        EXPECT_EQ(big.str(), std::string(budget::COUNTED_FROM, 'y'));
        EXPECT_EQ(budget::held(), held);
    }
    EXPECT_EQ(budget::held(), before);
    {
        // Where the budget has room for the joined text beside the old storage but not for
        // double it, the storage grows once to all the room there is (4 slices beside 4,
        // then 5); joins within it need nothing more, and one past it is refused, the text
        // unchanged.
        const std::size_t slice = budget::COUNTED_FROM;
        Text big(std::string(slice * 4, 'y'));
        budget::Scope near(budget::held() + slice * 5);
        ASSERT_TRUE(big.join_alone("z"));
        ASSERT_TRUE(big.join_alone(std::string(slice - 2, 'z')));
        EXPECT_EQ(big.str(), std::string(slice * 4, 'y') + std::string(slice - 1, 'z'));
        EXPECT_FALSE(big.join_alone("zz"));
        EXPECT_EQ(big.str().size(), slice * 5 - 1);
    }
    EXPECT_EQ(budget::held(), before);
}

// A short text's move copies its inline room whole: every length up to the inline limit and
// past it, made from strings that held their characters in an allocation of their own or
// not, carries exactly its characters through moves, assignments and copies, leaving the
// moved-from value none.
TEST(Value, TextsOfEveryLengthMoveWhole) {
    ASSERT_EQ(std::string().capacity(), Text::INLINE_BYTES); // the library's inline room
    std::vector<std::string> texts;
    for (std::size_t n = 0; n <= Text::INLINE_BYTES + 2; ++n)
        texts.push_back(std::string(n, char('a' + n % 26)));
    texts.push_back("é—ü"); // multi-byte characters, 8 bytes
    texts.push_back(std::string("a\0b", 3));
    texts.push_back(std::string(200, 'q'));
    for (const std::string& text : texts) {
        SCOPED_TRACE("text of " + std::to_string(text.size()) + " bytes");
        for (bool allocated : {false, true}) {
            std::string from = text;
            if (allocated)
                from.reserve(64); // the characters held in an allocation, however few
            Value v = Value::str(from);
            Value moved(std::move(v));
            EXPECT_TRUE(v.is_none());
            ASSERT_TRUE(moved.if_str());
            EXPECT_EQ(*moved.if_str(), text);
            Value onto = Value::str("something else");
            onto = std::move(moved);
            EXPECT_TRUE(moved.is_none());
            EXPECT_EQ(*onto.if_str(), text);
            Value numbered = Value::integer(4);
            numbered = std::move(onto);
            EXPECT_EQ(*numbered.if_str(), text);
            std::vector<Value> grown;
            for (int i = 0; i < 40; ++i) // the vector's growth moves every text again
                grown.push_back(i % 2 ? numbered : Value::str(text));
            for (const Value& g : grown)
                EXPECT_EQ(*g.if_str(), text);
            Value copy = grown.back();
            Text t(text);
            Text t_moved(std::move(t));
            EXPECT_EQ(t_moved.str(), text);
            Text t_assigned("x");
            t_assigned = std::move(t_moved);
            EXPECT_EQ(t_assigned.str(), text);
            EXPECT_TRUE(t_moved.holds_nothing());
            // Copies, a copy onto itself, and a copy onto a text that is let go of.
            Text t_copy(t_assigned);
            const Text& same = t_copy;
            t_copy = same;
            Text t_onto(std::string(40, 'o'));
            t_onto = t_copy;
            EXPECT_EQ(t_copy.str(), text);
            EXPECT_EQ(t_onto.str(), text);
            EXPECT_EQ(t_onto.shares(t_assigned), text.size() > Text::INLINE_BYTES);
            EXPECT_EQ(copy, Value::str(text));
        }
    }
}

// A shared payload is moved as its pointer's bytes, a text by its own move: each way, by
// construction, by assignment onto a number, a text and a payload, and a vector's growth,
// leaves the same payload with the same count of holders as the variant's move does, and the
// moved-from value none.
TEST(Value, SharedPayloadsMoveAsTheVariantMovesThem) {
    const Value payloads[] = {
        Value::series({1, 2}),
        Value::list({Value::real(1), Value::str("x")}),
        Value::map(std::make_shared<const MapVal>()),
        Value::view(std::make_shared<const ViewVal>()),
        Value::space(IndexSpace::with_shape({2, 3})),
        Value::ray({1, 2, 3}, {0, -0.0, 1}),
        Value::str("a text longer than the inline limit of fifteen"),
    };
    // The holders of the payload, counted through a copy that is let go again.
    const auto holders = [](const Value& v) {
        return std::visit(
            [](const auto& p) -> long {
                if constexpr (requires { p.use_count(); })
                    return p.use_count();
                else
                    return 0;
            },
            v.variant());
    };
    for (const Value& payload : payloads) {
        SCOPED_TRACE(payload.type_name());
        Value::Variant plain_from(payload.variant());
        const Value::Variant plain(std::move(plain_from)); // the variant's own move
        const long held = holders(payload); // none counted for a text
        const long expected = held ? held + 1 : 0; // with the moved value
        const std::string text = debug_text(payload);
        {
            Value source = payload;
            Value moved(std::move(source));
            EXPECT_TRUE(source.is_none());
            EXPECT_EQ(moved.variant().index(), plain.index());
            EXPECT_EQ(debug_text(moved), text);
            EXPECT_EQ(holders(moved), expected);
        }
        for (int k = 0; k < 3; ++k) {
            Value onto = k == 0 ? Value::integer(3) : k == 1 ? Value::str("short") : Value::series({4});
            SCOPED_TRACE("onto " + onto.type_name());
            Value source = payload;
            onto = std::move(source);
            EXPECT_TRUE(source.is_none());
            EXPECT_EQ(debug_text(onto), text);
            EXPECT_EQ(holders(onto), expected);
        }
        {
            std::vector<Value> grown;
            for (int i = 0; i < 40; ++i) // the vector's growth moves every value again
                grown.push_back(payload);
            EXPECT_EQ(holders(payload), held ? held + 40 : 0);
            for (const Value& g : grown)
                EXPECT_EQ(debug_text(g), text);
        }
        EXPECT_EQ(holders(payload), held);
    }
}

TEST(Value, ManySmallArraysCountWhatTheyHold) {
    if (!testing::HEAP_MEASURED)
        GTEST_SKIP() << "measured in the normal build";
    // Each array of two numbers holds its header, its numbers and its shape, each a small
    // allocation; an index space its record and its starts and extents; a ray its record: the
    // budget counts nearly all the heap they take.
    const struct {
        const char* name;
        Value (*make)(std::size_t i);
    } cases[] = {
        {"array", [](std::size_t i) { return Value::series({double(i), 1.0}); }},
        {"space", [](std::size_t i) { return Value::space(IndexSpace{{int64_t(i), 0}, {2, 3}}); }},
        {"ray", [](std::size_t i) { return Value::ray({double(i), 0, 0}, {0, 0, 1}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        constexpr std::size_t N = 20000;
        std::vector<Value> values;
        values.reserve(N);
        const std::uint64_t heap = testing::heap_bytes();
        const std::uint64_t held = budget::held();
        for (std::size_t i = 0; i < N; ++i)
            values.push_back(c.make(i));
        const double took = double(testing::heap_bytes() - heap);
        const double counted = double(budget::held() - held);
        EXPECT_GT(counted, 0.93 * took) << "counted " << counted << " of " << took << " bytes";
        values.clear();
        EXPECT_LE(budget::held(), held + budget::COUNTED_FROM);
    }
}

TEST(Value, RankZeroScalarArraysFold) {
    constexpr int64_t IMAX = std::numeric_limits<int64_t>::max();
    constexpr int64_t IMIN = std::numeric_limits<int64_t>::min();
    const struct {
        Elem elem;
        double x;
        Value want;
    } cases[] = {
        {Elem::integer(), 3.9, Value::integer(3)},
        {Elem::integer(), -3.9, Value::integer(-3)},
        {Elem::integer(), NaN, Value::integer(0)},
        {Elem::integer(), 1e300, Value::integer(IMAX)},
        {Elem::integer(), 9223372036854775808.0, Value::integer(IMAX)},
        {Elem::integer(), -1e300, Value::integer(IMIN)},
        {Elem::integer(), -INF, Value::integer(IMIN)},
        {Elem::integer(), -9223372036854775808.0, Value::integer(IMIN)},
        {Elem::boolean(), NaN, Value::boolean(true)},
        {Elem::boolean(), -0.0, Value::boolean(false)},
        {Elem::boolean(), 0.25, Value::boolean(true)},
        {Elem::real(), 2.5, Value::real(2.5)},
    };
    for (const auto& c : cases) {
        const Value v = scalar_array(c.elem, c.x);
        EXPECT_EQ(v.kind(), c.want.kind()) << debug_text(v);
        EXPECT_EQ(debug_text(v), debug_text(c.want));
    }
    // Other fibers, and any rank above 0, stay arrays.
    EXPECT_TRUE(Value::color(1, 0, 0).if_array());
    EXPECT_TRUE(scalar_array(Elem::site(1), 2).if_array());
    EXPECT_TRUE(Value::array(ArrayData{{1}, Elem::integer(), {2}, {}}).if_array());
    const Value empty = Value::series({});
    ASSERT_TRUE(empty.if_array());
    EXPECT_EQ(empty.if_array()->shape, std::vector<uint64_t>{0});
    // A shared rank-0 scalar array folds too.
    EXPECT_EQ(Value::array(std::make_shared<const ArrayData>(ArrayData{{}, Elem::integer(), {7}, {}})),
              Value::integer(7));
}

TEST(Value, ArrayConstructors) {
    const Value cv = Value::complex(1.5, -2);
    const ArrayData& c = *cv.if_array();
    EXPECT_TRUE(c.shape.empty());
    EXPECT_EQ(c.elem, Elem::complex());
    EXPECT_EQ(c.data, (Components{1.5, -2}));
    const Value rgbv = Value::color({0.1, 0.2, 0.3});
    const ArrayData& rgb = *rgbv.if_array();
    EXPECT_EQ(rgb.elem, Elem::color());
    EXPECT_EQ(rgb.data, (Components{0.1, 0.2, 0.3}));
    EXPECT_TRUE(Value::series({1, 2, 3}).if_array()->is_series());
}

TEST(Value, AsF64) {
    EXPECT_EQ(value::as_f64(Value::integer(-4)), -4.0);
    EXPECT_EQ(value::as_f64(Value::integer((1LL << 53) + 1)), 9007199254740992.0);
    EXPECT_EQ(value::as_f64(Value::real(0.5)), 0.5);
    EXPECT_FALSE(value::as_f64(Value::boolean(true)));
    EXPECT_FALSE(value::as_f64(scalar_array(Elem::site(1), 2)));
    EXPECT_FALSE(value::as_f64(Value::none()));
}

TEST(Scale, ParsesExactTexts) {
    EXPECT_EQ(Scale::parse("linear"), Scale::Linear);
    EXPECT_EQ(Scale::parse("log"), Scale::Log);
    EXPECT_FALSE(Scale::parse("Log"));
    EXPECT_FALSE(Scale::parse("log "));
    EXPECT_FALSE(Scale::parse(""));
    EXPECT_EQ(Scale(Scale::Log).text(), "log");
    EXPECT_EQ(debug_text(Scale::Linear), "Linear");
}

TEST(DebugText, RealsAtTheNotationBoundaries) {
    const struct {
        double x;
        const char* text;
    } cases[] = {
        {1.0, "1.0"},
        {0.5, "0.5"},
        {100.0, "100.0"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {0.0001, "0.0001"},
        {0.00001, "1e-5"},
        {0.000099999, "9.9999e-5"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {1e300, "1e300"},
        {-2.5e-7, "-2.5e-7"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {123.456, "123.456"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {NaN, "NaN"},
        {INF, "inf"},
        {-INF, "-inf"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(value::debug_f64(c.x), c.text);
}

TEST(DebugText, TextEscapes) {
    const struct {
        std::string text;
        const char* debug;
    } cases[] = {
        {"plain 'single'", R"("plain 'single'")"},
        {"q\"b\\", R"("q\"b\\")"},
        {"\t\r\n", R"("\t\r\n")"},
        {std::string("a\0b", 3), R"("a\0b")"},
        {"\x01\x7f", R"("\u{1}\u{7f}")"},
        {"e\xcc\x81", R"("e\u{301}")"},                       // combining acute accent
        {"\xc3\xa9\xe2\x82\xac", "\"\xc3\xa9\xe2\x82\xac\""}, // é € unchanged
        {"\xe2\x80\xa8", R"("\u{2028}")"},                    // line separator
        {"\xc2\xa0", R"("\u{a0}")"},                          // no-break space
        {"\xff", R"("\x{ff}")"},                              // not UTF-8
    };
    for (const auto& c : cases)
        EXPECT_EQ(value::debug_str(c.text), c.debug);
}

TEST(DebugText, EveryVariant) {
    auto map = std::make_shared<const MapVal>(MapVal::held({{"a", Value::integer(1)}}));
    const struct {
        Value v;
        const char* debug;
    } cases[] = {
        {Value::integer(-3), "Int(-3)"},
        {Value::real(2.5), "Real(2.5)"},
        {Value::boolean(true), "Bool(true)"},
        {Value::str("a\"b"), R"(Str("a\"b"))"},
        {Value::series({1, 0.5}), "Array(ArrayData { shape: [2], elem: Real, data: [1.0, 0.5], start: [] })"},
        {Value::range(0, 10, false), "Range { start: 0, end: 10, inclusive: false }"},
        {Value::space(IndexSpace{{-1}, {3}}), "Space(IndexSpace { start: [-1], shape: [3] })"},
        {Value::rel(Rel::site(-1)), "Rel(Site(-1))"},
        {Value::rel(Rel::span(1, -1, false)), "Rel(Span { lo: 1, hi: -1, inclusive: false })"},
        {Value::list({Value::integer(1), Value::real(2.0)}), "List([Int(1), Real(2.0)])"},
        {Value::list({}), "List([])"},
        {Value::frame(0, 1, Scale::Linear), "Frame { lo: 0.0, hi: 1.0, scale: Linear }"},
        {Value::ray({0, 0, 0}, {0, 0, 1}), "Ray { origin: [0.0, 0.0, 0.0], direction: [0.0, 0.0, 1.0] }"},
        {Value::map(map),
         R"(Map(MapVal { entries: [MapEntry { key: "a", what: Small(Int(1)), held: Ok(Int(1)) }], source: None }))"},
        {Value::absent(), "Absent"},
        {Value::none(), "None"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(debug_text(c.v), c.debug);
}

} // namespace
} // namespace glimmer
