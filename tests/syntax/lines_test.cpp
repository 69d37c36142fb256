// The lines of a text, read every way the system reads them: each way gives the same lines
// as a plain split of the text at its line feeds.
#include "syntax/lines.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace glimmer::lines {
namespace {

// The lines as one would write them down: cut at each line feed, a carriage return just
// before it dropped, nothing after a final line feed.
std::vector<std::string> plain_lines(const std::string& text) {
    std::vector<std::string> out;
    std::string line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n') {
            line += text[i];
            continue;
        }
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        out.push_back(line);
        line.clear();
    }
    if (!text.empty() && text.back() != '\n')
        out.push_back(line);
    return out;
}

TEST(Lines, EdgesOfAText) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"", {}},
        {"\n", {""}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\n\n", {"a", ""}},
        {"a\r\nb", {"a", "b"}},
        {"a\r", {"a\r"}},     // only a carriage return before a line feed is a line end
        {"a\r\r\n", {"a\r"}}, // and only the one just before it
        {"\r\n\r\n", {"", ""}},
        {"a\nb\r", {"a", "b\r"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text));
        std::vector<std::string> got;
        for (const Line& l : split(c.text))
            got.emplace_back(l.view);
        EXPECT_EQ(got, c.lines);
        EXPECT_EQ(nth(c.text, 0), std::nullopt);
        EXPECT_EQ(nth(c.text, c.lines.size() + 1), std::nullopt);
        EXPECT_EQ(start_of(c.text, c.lines.size() + 1), std::nullopt);
    }
}

// Every way to reach a line agrees with the plain split, for texts of line feeds, carriage
// returns and letters in any order, and for lines asked in any order of a cursor.
TEST(Lines, EveryWayToALineAgrees) {
    const char alphabet[] = "\n\r\nab";
    std::mt19937 rng(5);
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        for (int n = std::uniform_int_distribution<int>(0, 40)(rng); n > 0; --n)
            text += alphabet[rng() % (sizeof alphabet - 1)];
        SCOPED_TRACE(::testing::PrintToString(text));
        const std::vector<std::string> want = plain_lines(text);
        const std::vector<Line> all = split(text);
        const std::vector<std::uint32_t> offsets = starts(text);
        ASSERT_EQ(all.size(), want.size());
        // The starts hold the end of the text too when it ends with a line feed.
        ASSERT_EQ(offsets.size(), want.size() + (text.empty() || text.back() == '\n' ? 1 : 0));
        Cursor cursor(text);
        for (std::size_t n = 1; n <= want.size(); ++n) {
            ASSERT_EQ(nth(text, n), want[n - 1]);
            ASSERT_EQ(start_of(text, n), all[n - 1].start);
            ASSERT_EQ(offsets[n - 1], all[n - 1].start);
            ASSERT_EQ(at(text, all[n - 1].start).view, want[n - 1]);
            const std::size_t next = n < want.size() ? all[n].start : text.size();
            ASSERT_EQ(next_start(text, all[n - 1].start), next);
        }
        for (int ask = 0; ask < 8; ++ask) {
            const std::size_t n = 1 + rng() % (want.size() + 2);
            const std::size_t want_start = n - 1 < offsets.size() ? offsets[n - 1] : text.size();
            ASSERT_EQ(cursor.start_of(n), want_start) << "line " << n;
        }
    }
}

} // namespace
} // namespace glimmer::lines
