#include "base/budget.h"
#include "base/checked.h"
#include "base/components.h"
#include "base/error.h"
#include "base/numbers.h"
#include "base/result.h"
#include "base/unset.h"
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace glimmer {
namespace {

// Entries sized with (n) that nothing writes: in the sanitizer builds each holds the mark,
// a signalling NaN, so that a loop or a library that writes only part of its storage is seen
// by the tests; entries written, or initialised with a value, never read as the mark.
TEST(Components, EntriesNothingWroteAreMarked) {
    Components partial(5);
    for (int i = 0; i < 3; ++i)
        partial[i] = i;
    partial.resize(8);
    const Components zeros(4, 0.0);
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(is_unwritten(partial[i])) << i;
    for (double z : zeros)
        EXPECT_FALSE(is_unwritten(z));
    EXPECT_FALSE(is_unwritten(std::nan("")));
    if (!MARK_UNWRITTEN)
        GTEST_SKIP() << "new entries are marked in the sanitizer builds only";
    for (size_t i = 3; i < partial.size(); ++i) {
        EXPECT_TRUE(is_unwritten(partial[i])) << i;
        EXPECT_TRUE(std::isnan(partial[i]));
        // Signalling: the quiet bit is clear.
        EXPECT_EQ(std::bit_cast<uint64_t>(partial[i]) & (uint64_t(1) << 51), 0u);
    }
}

// Numbers viewed from another value's: read where they are, shared by copies and moves, and
// written only after a copy of their own, which leaves the owner as it was; the owner lives
// as long as a view of it, and no longer.
TEST(Numbers, AViewIsReadInPlaceAndCopiedOnWrite) {
    auto owner = std::make_shared<const Components>(Components{1.0, 2.0, 3.0});
    const double* at = owner->data();
    auto view = [&] { return Numbers::view(owner, at, 3); };
    std::weak_ptr<const Components> seen = owner;
    {
        Numbers a = view();
        EXPECT_TRUE(a.is_view());
        EXPECT_EQ(a.data(), at);
        EXPECT_EQ(a, (Numbers{1.0, 2.0, 3.0}));
        // Copied, moved and assigned, it stays a view: nothing is copied yet.
        Numbers copy = a;
        Numbers moved = std::move(copy);
        Numbers assigned{7.0};
        assigned = moved;
        for (const Numbers* n : {&a, &moved, &assigned})
            EXPECT_EQ(n->data(), at);
        EXPECT_EQ(owner.use_count(), 4);
        // Written, a view first copies: the owner keeps its 1 and is let go by that view.
        moved.write()[0] = 9.0;
        EXPECT_FALSE(moved.is_view());
        EXPECT_NE(moved.data(), at);
        EXPECT_EQ(moved, (Numbers{9.0, 2.0, 3.0}));
        EXPECT_EQ((*owner)[0], 1.0);
        EXPECT_EQ(a[0], 1.0);
        EXPECT_EQ(owner.use_count(), 3);
        // Whatever a vector's own operations do to what it was given, the owner is not reached.
        Components taken = std::move(assigned).take();
        taken.assign({5.0, 5.0, 5.0});
        Numbers given = view();
        given = Numbers{6.0, 6.0, 6.0};
        EXPECT_EQ(*owner, (Components{1.0, 2.0, 3.0}));
        // Own numbers copy as a vector does.
        Numbers own{4.0, 5.0};
        Numbers own_copy = own;
        EXPECT_NE(own_copy.data(), own.data());
        EXPECT_FALSE(own_copy.is_view());
        owner.reset();
        EXPECT_FALSE(seen.expired()); // the view keeps what it reads alive
        EXPECT_EQ(a[2], 3.0);
    }
    EXPECT_TRUE(seen.expired());
    EXPECT_FALSE(Numbers::view(std::make_shared<int>(0), nullptr, 0).is_view()); // nothing to view
}

// An Unset vector is a vector but for what `resize(n)` writes: growth keeps every entry,
// sizes with a value hold it, and in the sanitizer builds entries nothing wrote read as NaN.
TEST(Unset, GrowsAsAVectorAndLeavesOnlySizedEntriesUnwritten) {
    struct Rec {
        double x, y;
    };
    Unset<Rec> v;
    for (int i = 0; i < 1000; ++i) // several moves to larger storage
        v.push_back({double(i), -double(i)});
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(v[i].x == i && v[i].y == -i) << i;
    Unset<Rec> copy = v;
    EXPECT_EQ(copy[999].y, -999.0);
    v.resize(1010, Rec{7, 8});
    EXPECT_EQ(v[1009].y, 8.0);
    v.resize(1020);
    EXPECT_EQ(v.size(), 1020u);
    EXPECT_EQ(v[1000].x, 7.0);
    if (!MARK_UNWRITTEN)
        GTEST_SKIP() << "new entries are marked in the sanitizer builds only";
    EXPECT_TRUE(std::isnan(v[1010].x));
    EXPECT_TRUE(std::isnan(v[1019].y));
}

// `fits` is the refusal's question without its words: the two agree at every size, with no
// budget installed, inside one, and at its edge.
TEST(Budget, FitsWhereRefuseAnswersNone) {
    const std::uint64_t sizes[] = {0, 1, 4096, std::uint64_t(1) << 20, std::uint64_t(1) << 40, UINT64_MAX};
    for (std::uint64_t b : sizes)
        EXPECT_TRUE(budget::fits(b)) << b;
    budget::Scope within(std::uint64_t(64) << 20);
    const std::uint64_t held = budget::held();
    const std::uint64_t limit = std::uint64_t(64) << 20;
    const std::uint64_t room = limit > held ? limit - held : 0;
    for (std::uint64_t b : sizes)
        EXPECT_EQ(budget::fits(b), !budget::refuse(b, "x").has_value()) << b;
    for (std::uint64_t b : {room - 1, room, room + 1})
        EXPECT_EQ(budget::fits(b), !budget::refuse(b, "x").has_value()) << b;
    EXPECT_FALSE(budget::fits(UINT64_MAX));
}

TEST(Error, ChainsContextsOutermostFirst) {
    Error e("no such file");
    e.context("reading b.qrl").context("opening a.qrl");
    EXPECT_EQ(e.text(), "opening a.qrl: reading b.qrl: no such file");
    EXPECT_EQ(Error::from_errno(ENOENT).text(), "No such file or directory");
}

TEST(Result, CarriesValueOrErrorWithContext) {
    Result<int> good = 4;
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 4);
    Result<int> bad = Result<int>::fail(Error("bad"));
    auto chained = std::move(bad).context("step");
    ASSERT_FALSE(chained.ok());
    EXPECT_EQ(chained.error().text(), "step: bad");
}

TEST(Checked, RefusesOverflowInsteadOfWrapping) {
    constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
    constexpr int64_t MIN = std::numeric_limits<int64_t>::min();
    EXPECT_FALSE(checked::add<int64_t>(MAX, 1));
    EXPECT_FALSE(checked::sub<int64_t>(MIN, 1));
    EXPECT_FALSE(checked::mul<int64_t>(1LL << 32, 1LL << 32));
    EXPECT_FALSE(checked::neg<int64_t>(MIN));
    EXPECT_EQ(checked::add<int64_t>(MAX - 1, 1), MAX);
    const uint64_t big[] = {1ULL << 40, 1ULL << 30};
    EXPECT_FALSE(checked::product<uint64_t>(big));
    const uint64_t small[] = {3, 4, 0};
    EXPECT_EQ(checked::product<uint64_t>(small), 0u);
    EXPECT_FALSE((checked::narrow<uint32_t, int64_t>(-1)));
    EXPECT_FALSE((checked::narrow<int32_t, uint64_t>(1ULL << 31)));
    EXPECT_EQ((checked::narrow<int32_t, int64_t>(-5)), -5);
}

TEST(Checked, SaturatingFloatToInt) {
    struct Case {
        double x;
        int64_t want;
    } cases[] = {
        {3.9, 3},
        {-3.9, -3},
        {NAN, 0},
        {1e300, std::numeric_limits<int64_t>::max()},
        {-1e300, std::numeric_limits<int64_t>::min()},
        {9223372036854775808.0, std::numeric_limits<int64_t>::max()},
        {INFINITY, std::numeric_limits<int64_t>::max()},
    };
    for (auto c : cases)
        EXPECT_EQ(checked::saturating_i64(c.x), c.want) << c.x;
    EXPECT_FALSE(checked::exact_i64(2.5));
    EXPECT_FALSE(checked::exact_i64(9223372036854775808.0));
    EXPECT_EQ(checked::exact_i64(-9223372036854775808.0), std::numeric_limits<int64_t>::min());
}

TEST(Utf8, DecodesAndRejectsMalformedSequences) {
    EXPECT_TRUE(utf8::valid("h\xC3\xA9llo \xF0\x9F\x98\x80"));
    struct Case {
        const char* bytes;
        size_t bad_at;
    } bad[] = {
        {"a\x80", 1},             // lone continuation
        {"\xC0\xAF", 0},          // overlong
        {"ab\xED\xA0\x80", 2},    // surrogate
        {"\xF4\x90\x80\x80", 0},  // above U+10FFFF
        {"xy\xE2\x82", 2},        // truncated at the end
    };
    for (auto c : bad)
        EXPECT_EQ(utf8::first_invalid(c.bytes), c.bad_at) << c.bytes;
    // Characters of one byte and of several side by side; a byte no character begins with,
    // or a sequence cut short, counts as one.
    const std::pair<std::string_view, size_t> lengths[] = {
        {"", 0}, {"h\xC3\xA9", 2}, {"a\xE2\x82\xAC" "b\xF0\x9F\x98\x80", 4}, {"a\xFF" "b", 3}, {"\xC3", 1}, {"x\xE2\x82", 3}};
    for (const auto& [text, n] : lengths)
        EXPECT_EQ(utf8::length(text), n) << text;
    EXPECT_EQ(utf8::lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf8::encode(0x1F600), "\xF0\x9F\x98\x80");
}

// A document saved as UTF-16 is told by its byte-order mark, or without one by the zero
// beside each ASCII character; UTF-8 text, and a rare NUL in it, is not taken for one.
TEST(Utf8, TellsUtf16Text) {
    auto utf16 = [](std::string_view ascii, bool little) {
        std::string out;
        for (char c : ascii)
            out += little ? std::string{c, '\0'} : std::string{'\0', c};
        return out;
    };
    const std::string doc = "main = text(\"hello\")\n";
    struct Case {
        const char* what;
        std::string bytes;
        bool utf16;
    } cases[] = {
        {"little-endian with a mark", "\xFF\xFE" + utf16(doc, true), true},
        {"big-endian with a mark", "\xFE\xFF" + utf16(doc, false), true},
        {"little-endian without a mark", utf16(doc, true), true},
        {"big-endian without a mark", utf16(doc, false), true},
        {"one character", utf16("x", true), true},
        {"UTF-8", doc, false},
        {"UTF-8 with its mark", "\xEF\xBB\xBF" + doc, false},
        {"a NUL or two in UTF-8", "a = 1\n" + std::string(2, '\0') + "b = 2\n", false},
        {"empty", "", false},
        {"one byte", "a", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(utf8::looks_utf16(c.bytes), c.utf16) << c.what;
}

// The check passes ASCII eight bytes at a time: it answers as a decode of every code point
// does, wherever a sequence stands against those eight-byte steps.
TEST(Utf8, FirstInvalidAnswersAsDecodingEveryCodePoint) {
    auto by_decoding = [](std::string_view s) -> std::optional<size_t> {
        for (size_t i = 0; i < s.size();) {
            const utf8::Decoded d = utf8::decode(s, i);
            if (!d.valid)
                return i;
            i += d.len;
        }
        return std::nullopt;
    };
    const std::string pieces[] = {"a",    "bcdefgh", "\xC3\xA9",     "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                  "\x80", "\xC3",    "\xED\xA0\x80", "\xFF",         "0123456789abcdef"};
    std::uint64_t state = 88172645463325252ull;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (int trial = 0; trial < 3000; ++trial) {
        std::string s;
        const size_t count = next() % 12;
        for (size_t k = 0; k < count; ++k)
            s += pieces[next() % std::size(pieces)];
        EXPECT_EQ(utf8::first_invalid(s), by_decoding(s)) << s;
    }
    // A long text that is valid, and the same with a bad byte at each place of a word.
    std::string text(1000, 'x');
    EXPECT_EQ(utf8::first_invalid(text), std::nullopt);
    for (size_t at = 990; at < 1000; ++at) {
        std::string bad = text;
        bad[at] = '\x80';
        EXPECT_EQ(utf8::first_invalid(bad), at);
    }
}

// White space is the Unicode property: the ASCII controls tab to carriage return, next line,
// and the space, line and paragraph separators; the zero-width characters are not.
TEST(Utf8, WhiteSpaceIsTheUnicodeProperty) {
    for (char32_t c : {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', char32_t{0x85}, char32_t{0xA0}, char32_t{0x2007},
                       char32_t{0x2028}, char32_t{0x2029}, char32_t{0x3000}})
        EXPECT_TRUE(utf8::is_white_space(c)) << std::hex << static_cast<uint32_t>(c);
    for (char32_t c : {U'a', U'0', char32_t{0x08}, char32_t{0x1C}, char32_t{0x7F}, char32_t{0x200B},
                       char32_t{0xFEFF}, char32_t{0x180E}, utf8::REPLACEMENT})
        EXPECT_FALSE(utf8::is_white_space(c)) << std::hex << static_cast<uint32_t>(c);
}

} // namespace
} // namespace glimmer
