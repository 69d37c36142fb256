#include "data/table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "base/budget.h"

#include "value/map.h"

namespace glimmer {
namespace {

// The table as text: "t=[0, 1] x=[1, 4]", columns in map order.
std::string columns(const Value& v) {
    const MapVal* m = v.if_map();
    if (!m)
        return "not a map";
    std::string out;
    for (size_t i = 0; i < m->size(); ++i) {
        const ArrayData* a = m->at(i).value().if_array();
        if (!a || !a->is_series())
            return "not a series";
        out += (i ? " " : "") + m->entries[i].key + "=[";
        for (size_t j = 0; j < a->data.size(); ++j)
            out += (j ? ", " : "") + value::debug_f64(a->data[j]);
        out += "]";
    }
    return out;
}

struct Case {
    const char* name;
    std::string text;
    std::string want; // columns, or the message
};

TEST(Table, FindsTheHeaderAndReadsTheColumns) {
    const Case cases[] = {
        {"comment line as header", "# t, x\n0, 1\n1, 4\n", "t=[0.0, 1.0] x=[1.0, 4.0]"},
        {"comments inside the data", "time value\n0 1.5\n# a note\n1 2.5 # trailing\n",
         "time=[0.0, 1.0] value=[1.5, 2.5]"},
        {"title, blank, header", "My measurements\n\na b\n1 2\n3 4\n", "a=[1.0, 3.0] b=[2.0, 4.0]"},
        {"blank lines between header and data", "a,b\n\n\n1,2\n", "a=[1.0] b=[2.0]"},
        {"header without rows", "a, b, c\n", "a=[] b=[] c=[]"},
        {"carriage returns", "a,b\r\n1,2\r\n3,4\r\n", "a=[1.0, 3.0] b=[2.0, 4.0]"},
        {"lone carriage returns", "a,b\r1,2\r3,4\r", "a=[1.0, 3.0] b=[2.0, 4.0]"},
        {"lone carriage returns, whitespace", "a b\r1 2\r3 4", "a=[1.0, 3.0] b=[2.0, 4.0]"},
        {"line ends mixed", "# t, x\r\n0, 1\r1, 4\n\r2, 9\r\r\n", "t=[0.0, 1.0, 2.0] x=[1.0, 4.0, 9.0]"},
        {"lone carriage returns count lines", "a,b\r1,2\r\rx,4\r",
         "line 4: column `a` holds `x`, which is not a number"},
        {"byte-order mark", "\xEF\xBB\xBFtime,speed\n0,1\n", "time=[0.0] speed=[1.0]"},
        {"byte-order mark, whitespace", "\xEF\xBB\xBFtime speed\r\n0 1\r\n", "time=[0.0] speed=[1.0]"},
        {"byte-order mark on a comment header", "\xEF\xBB\xBF# t\n1\n", "t=[1.0]"},
        {"byte-order mark alone", "\xEF\xBB\xBF",
         "the file holds no lines — a table names its columns on the first"},
        {"byte-order mark before numbers", "\xEF\xBB\xBF" "1 2\n",
         "the first line is already data — a table names its columns above them"},
        {"a second mark is text", "\xEF\xBB\xBF" "\xEF\xBB\xBF" "a\n1\n", "\xEF\xBB\xBF" "a=[1.0]"},
        {"no final line feed", "a\n1\n2", "a=[1.0, 2.0]"},
        {"number words and signs", "a b c\n+1 -inf nan\n1e3 Infinity .5\n",
         "a=[1.0, 1000.0] b=[-inf, inf] c=[NaN, 0.5]"},
        {"tabs and unicode spaces", "a\tb\xc2\xa0" "c\n1\t2\xc2\xa0" "3\n", "a=[1.0] b=[2.0] c=[3.0]"},
        {"empty text", "", "the file holds no lines — a table names its columns on the first"},
        {"blank and comment lines only", "\n  \n#\n", "the file holds no lines — a table names its columns on the first"},
        {"only numbers", "1 2\n3 4\n", "the first line is already data — a table names its columns above them"},
        {"numbers under a bare comment", "#\n1 2\n",
         "the first line is already data — a table names its columns above them"},
        {"trailing comma names nothing", "a, b,\n1, 2, 3\n", "line 1: column 3 has no name"},
        {"two columns alike", "# x y x\n1 2 3\n", "line 1: two columns are named `x`"},
        {"empty middle field", "a,b,c\n1,,2\n", "a=[1.0] b=[NaN] c=[2.0]"},
        {"whitespace row under commas", "a,b\n1,2\n3 4\n", "line 3: 1 field(s) where the header names 2"},
        {"count is checked before numbers", "a b\n1 2\nx y z\n", "line 3: 3 field(s) where the header names 2"},
        {"a word in the data", "a b\n1 2\n\n3 four\n", "line 4: column `b` holds `four`, which is not a number"},
        {"no line is all numbers", "name value\nalpha 1\n", "line 2: column `name` holds `alpha`, which is not a number"},
    };
    for (const auto& c : cases) {
        auto got = data::read_table(c.text);
        EXPECT_EQ(got ? columns(*got) : got.error(), c.want) << c.name;
    }
}

// Data tools mark a missing number with a word or leave its field empty. Such a field reads
// as not-a-number, so missing values at the top of a column no longer push the header down
// onto a row; a column that holds other words is refused at the line and column that hold
// one, the lines above never dropped unseen; and a table that read before reads the same.
TEST(Table, MissingNumbersReadAsNotANumber) {
    const Case cases[] = {
        {"marks at the top", "year,spain,france\n2005,NA,3\n2006,NA,4\n2007,NA,\n2008,5,6\n",
         "year=[2005.0, 2006.0, 2007.0, 2008.0] spain=[NaN, NaN, NaN, 5.0] france=[3.0, 4.0, NaN, 6.0]"},
        {"empty fields at the top", "a,b,c,d,e\n1,2,3,4,\n5,6,7,8,\n9,10,11,12,13\n",
         "a=[1.0, 5.0, 9.0] b=[2.0, 6.0, 10.0] c=[3.0, 7.0, 11.0] d=[4.0, 8.0, 12.0] e=[NaN, NaN, 13.0]"},
        {"marks in the middle", "x,y\n1,2\n3,NA\n5,\n7,8\n", "x=[1.0, 3.0, 5.0, 7.0] y=[2.0, NaN, NaN, 8.0]"},
        {"every mark, whitespace",
         "a b\n1 NA\n2 N/A\n3 n/a\n4 #N/A\n5 NaN\n6 nan\n7 NULL\n8 null\n9 None\n",
         "a=[1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0] b=[NaN, NaN, NaN, NaN, NaN, NaN, NaN, NaN, NaN]"},
        {"#N/A is a field, a later # a comment", "a, b\n#N/A, 1 # first\n2,#N/A\n",
         "a=[NaN, 2.0] b=[1.0, NaN]"},
        {"a row of marks at the top", "a,b\nNA,NA\n1,2\n", "a=[NaN, 1.0] b=[NaN, 2.0]"},
        {"one column, its first missing", "value\nNA\n3\n", "value=[NaN, 3.0]"},
        {"a title above a header over marks", "Unemployment\n\nyear,rate\n2001,NA\n2002,4.5\n",
         "year=[2001.0, 2002.0] rate=[NaN, 4.5]"},
        // Words that mark nothing.
        {"a text column", "country,year,value\nSpain,2005,NA\nFrance,2005,3\n",
         "line 2: column `country` holds `Spain`, which is not a number"},
        {"a mark of the file's own at the top", "year,value\n2001,-\n2002,-\n2003,5\n",
         "line 2: column `value` holds `-`, which is not a number"},
        {"labels in the first rows", "Sales\n\nid,value\na1,3\na2,4\n5,6\n",
         "line 4: column `id` holds `a1`, which is not a number"},
        {"a word further down", "x,y\n1,2\n3,missing\n", "line 3: column `y` holds `missing`, which is not a number"},
        // Tables that read before read the same.
        {"a header named by a mark", "None\n1\n2\n", "None=[1.0, 2.0]"},
        {"years as names", "id,2005,2006\n1,3,4\n", "id=[1.0] 2005=[3.0] 2006=[4.0]"},
        {"a title of another shape over years", "Results\nt,2005\n1,2\n", "t=[1.0] 2005=[2.0]"},
        {"a units line as the header", "time,temp\ns,C\n0,20\n", "s=[0.0] C=[20.0]"},
        {"a comment that is not a mark", "a b\n1 2 #NA\n", "a=[1.0] b=[2.0]"},
    };
    for (const auto& c : cases) {
        auto got = data::read_table(c.text);
        EXPECT_EQ(got ? columns(*got) : got.error(), c.want) << c.name;
    }
}

// A logger's first samples may all be missing: the rows so far hold no number, and the lines
// above the header (a title, a comment) are still skipped, the header being the line of as
// many names right above the first row.
TEST(Table, RowsAllMissingSoFarReadUnderTheirHeader) {
    const Case cases[] = {
        {"a title above", "Station 4\nt,p\n,\nNA,NA\n", "t=[NaN, NaN] p=[NaN, NaN]"},
        {"a comment of two words above", "# my log\nt,p\nNA,\n", "t=[NaN] p=[NaN]"},
        {"a title, a blank line, whitespace fields", "Run 3 of 5\n\nt p q\nNA nan None\n",
         "t=[NaN] p=[NaN] q=[NaN]"},
        {"numbers come later", "Station 4\nt,p\n,\n1,2\n", "t=[NaN, 1.0] p=[NaN, 2.0]"},
        {"no title", "t,p\n,\n", "t=[NaN] p=[NaN]"},
        // A row of another width than the line above is not taken for a row of it.
        {"a title over marks of another width", "title\nNA,NA\n", "line 2: column `title` holds `NA,NA`, which is not a number"},
        {"a word among the marks", "title\nt,p\nx,\n", "line 2: column `title` holds `t,p`, which is not a number"},
    };
    for (const auto& c : cases) {
        auto got = data::read_table(c.text);
        EXPECT_EQ(got ? columns(*got) : got.error(), c.want) << c.name;
    }
}

TEST(Table, LongLinesCostAPassAndNoMore) {
    // A data line of millions of fields under a two-name header is counted, not collected.
    std::string text = "a,b\n";
    text.reserve(6'000'010);
    for (int i = 0; i < 3'000'000; ++i)
        text += "1,";
    text += "1\n";
    auto got = data::read_table(text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "line 2: 3000001 field(s) where the header names 2");

    // A header of more columns than a table may have is refused before it is split.
    std::string wide;
    for (int i = 0; i < (1 << 20) + 1; ++i)
        wide += "c,";
    wide += "\n";
    got = data::read_table(wide);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "line 1: the header names more than 1048576 columns, which is more than this reads");
}

TEST(Table, LargeTablesReadInStretchesAsOne) {
    // Large enough to be read on several threads; comments, blank lines and carriage
    // returns fall anywhere, stretches included.
    std::string text = "# a big table\nn, half, sq\n";
    const int rows = 400'000;
    for (int i = 0; i < rows; ++i) {
        text += std::to_string(i) + ", " + std::to_string(i) + ".5, " + std::to_string(int64_t(i) * i) + "\r\n";
        if (i % 1000 == 7)
            text += "\n# note\n";
    }
    ASSERT_GT(text.size(), size_t(8) << 20);
    auto got = data::read_table(text);
    ASSERT_TRUE(got) << got.error();
    const MapVal& m = *got->if_map();
    ASSERT_EQ(m.size(), 3u);
    for (size_t c = 0; c < 3; ++c) {
        const auto& d = m.at(c).value().if_array()->data;
        ASSERT_EQ(d.size(), size_t(rows));
        for (int i = 0; i < rows; i += 997)
            EXPECT_EQ(d[i], c == 0 ? i : c == 1 ? i + 0.5 : double(int64_t(i) * i)) << c << " " << i;
    }

    // The same table with lone carriage returns for line ends reads the same.
    std::string mac;
    for (size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            mac += text[i] == '\n' ? '\r' : text[i];
    auto got_mac = data::read_table(mac);
    ASSERT_TRUE(got_mac) << got_mac.error();
    EXPECT_EQ(*got_mac->if_map(), m);

    // Failures in two stretches: the one earlier in the text is told, with its own line.
    std::string broken = text;
    size_t late = broken.rfind("\n", broken.size() - 100);
    broken.insert(late + 1, "1, 2\n");
    std::string again = broken;
    size_t early = again.find("\n", again.size() / 3);
    again.insert(early + 1, "1, 2, x\n");
    auto lines_before = [](const std::string& t, size_t at) { return std::count(t.begin(), t.begin() + at, '\n'); };
    EXPECT_EQ(data::read_table(broken).error(),
              "line " + std::to_string(lines_before(broken, late + 1) + 1) + ": 2 field(s) where the header names 3");
    EXPECT_EQ(data::read_table(again).error(), "line " + std::to_string(lines_before(again, early + 1) + 1) +
                                                   ": column `sq` holds `x`, which is not a number");
}

TEST(Table, WideTablesMakeEachColumnWhenItIsRead) {
    // 5,000 columns of three rows: each column's series is made the first time it is read,
    // and reads as a narrow table's column does, whichever thread gets there first.
    const int ncols = 5000;
    std::string text;
    for (int c = 0; c < ncols; ++c)
        text += (c ? "," : "") + std::string("c") + std::to_string(c);
    text += "\n";
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < ncols; ++c)
            text += (c ? "," : "") + std::to_string(c * 10 + r);
        text += "\n";
    }
    auto got = data::read_table(text);
    ASSERT_TRUE(got) << got.error();
    const MapVal& m = *got->if_map();
    ASSERT_EQ(m.size(), size_t(ncols));
    EXPECT_EQ(got->nesting(), 2u);
    EXPECT_EQ(got->weight(), uint64_t(ncols) + 1);
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t)
        readers.emplace_back([&m, t] {
            for (int c = t ? ncols - 1 : 0; c >= 0 && c < ncols; c += t ? -1 : 1)
                (void)m.at(size_t(c));
        });
    for (auto& r : readers)
        r.join();
    for (int c : {0, 1, 2718, ncols - 1}) {
        const MapRead* read = m.get("c" + std::to_string(c));
        ASSERT_TRUE(read && read->ok()) << c;
        const ArrayData* a = read->value().if_array();
        ASSERT_TRUE(a && a->is_series());
        EXPECT_EQ(std::vector<double>(a->data.begin(), a->data.end()),
                  (std::vector<double>{c * 10.0, c * 10.0 + 1, c * 10.0 + 2}));
    }
    EXPECT_FALSE(m.rows("c7", 0, 1)) << "no listing: a range reads the whole column and cuts it";

    // The columns are stated to the budget before any is made.
    budget::Scope small(uint64_t(1) << 20);
    auto refused = data::read_table(text);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().rfind("the table's columns would take 2 MB, and the document's values may hold 1 MB", 0), 0u)
        << refused.error();
}

TEST(Table, SplitKeepsEmptyCommaFields) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(data::split("1,,2", true), (V{"1", "", "2"}));
    EXPECT_EQ(data::split(" a , b ", true), (V{"a", "b"}));
    EXPECT_EQ(data::split("  a  b\tc ", false), (V{"a", "b", "c"}));
    EXPECT_EQ(data::split("", false), V{});
}

TEST(Table, NumbersReadAsFloatsDo) {
    struct N {
        const char* text;
        bool ok;
        double want;
    };
    const N cases[] = {
        {"1", true, 1},          {"-2.5", true, -2.5},    {"+3", true, 3},        {"1e5", true, 1e5},
        {".5", true, 0.5},       {"5.", true, 5},         {"1e400", true, INFINITY}, {"-1e400", true, -INFINITY},
        {"1e-400", true, 0},     {"INF", true, INFINITY}, {"", false, 0},         {" 1", false, 0},
        {"1 ", false, 0},        {"+-1", false, 0},       {"0x10", false, 0},     {"1e", false, 0},
        {"abc", false, 0},       {"+", false, 0},         {"1,5", false, 0},
    };
    for (const auto& c : cases) {
        double x = -99;
        EXPECT_EQ(data::parse_number(c.text, x), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(x, c.want) << c.text;
        }
    }
    double x;
    ASSERT_TRUE(data::parse_number("nan", x));
    EXPECT_TRUE(std::isnan(x));

    // Short decimals take a quicker road than the general reader: both round alike.
    std::mt19937_64 rng(7);
    char buf[64];
    for (int i = 0; i < 200'000; ++i) {
        double v = std::ldexp(double(rng() >> 11), int(rng() % 120) - 100) * (rng() & 1 ? -1 : 1);
        int digits = int(rng() % 20);
        std::snprintf(buf, sizeof buf, rng() & 1 ? "%.*g" : "%.*e", digits, v);
        ASSERT_TRUE(data::parse_number(buf, x)) << buf;
        ASSERT_EQ(x, std::strtod(buf, nullptr)) << buf;
    }
}

TEST(Table, RowsReadInOnePassAsFieldByField) {
    // Rows of the plain form are read in one pass; every other field takes the general reader.
    // Either way a column holds exactly what parse_number makes of the field's text.
    const std::vector<std::string> fields = {
        "0", "-0", "+1.5", ".5", "1.", "007", "0.000", "-500", "1e5", "1E-5", "2.5e+3", "123456789012345678",
        "1234567890123456789012", "0.1234567890123456789012", "9007199254740993", "1e23", "1e-300", "inf",
        "-Infinity", "nan", "4.9e-324", "0.30000000000000004", "000000000000000000000001.5"};
    for (bool comma : {true, false}) {
        std::string text = comma ? "a, b\n" : "a b\n";
        for (size_t i = 0; i < fields.size(); ++i)
            text += fields[i] + (comma ? (i % 2 ? " ,\t" : ",") : (i % 2 ? " \t " : " ")) +
                    fields[(i * 7 + 3) % fields.size()] + (i % 3 ? "\n" : "\r\n");
        auto got = data::read_table(text);
        ASSERT_TRUE(got) << got.error();
        const MapVal& m = *got->if_map();
        for (size_t c = 0; c < 2; ++c) {
            const auto& d = m.at(c).value().if_array()->data;
            ASSERT_EQ(d.size(), fields.size());
            for (size_t i = 0; i < fields.size(); ++i) {
                double want = 0;
                const std::string& field = fields[c == 0 ? i : (i * 7 + 3) % fields.size()];
                ASSERT_TRUE(data::parse_number(field, want)) << field;
                if (std::isnan(want))
                    EXPECT_TRUE(std::isnan(d[i])) << field;
                else
                    EXPECT_EQ(std::memcmp(&d[i], &want, sizeof want), 0) << field << " read as " << d[i];
            }
        }
    }
    // Near misses of the plain form are refused with the field's own text.
    for (const char* bad : {"1.5.2", "1e", "--1", "+-1", ".", "-", "1e+", "0x10", "1,5"})
        EXPECT_EQ(data::read_table(std::string("a\n1\n") + bad + "\n").error(),
                  "line 3: column `a` holds `" + std::string(bad) + "`, which is not a number")
            << bad;
}

TEST(Table, HardDecimalsRoundCorrectlyEitherWay) {
    // Decimals at the edges of the quick reading: more digits than a double holds, halfway
    // cases, the largest and smallest magnitudes, subnormals, and the bounds of the exact
    // products. Whether a field is read as a row or by parse_number, it rounds as strtod does.
    const char* hard[] = {
        "0.30000000000000004", "9007199254740992", "9007199254740993", "9007199254740994", "9007199254740995",
        "9007199254740993.0000000001", "-9007199254740993", "1.00000000000000011102230246251565404236316680908203125",
        "1.00000000000000011102230246251565404236316680908203126", "123456789012345678901234567890",
        "12345678901234567890", "1234567890123456789", "18446744073709551615", "18446744073709551616",
        "1.7976931348623157e308", "1.7976931348623158e308", "1.7976931348623159e308", "-1.7976931348623159e308",
        "2.2250738585072014e-308", "2.2250738585072011e-308", "4.9406564584124654e-324", "2.4703282292062327e-324",
        "2.4703282292062328e-324", "1e-324", "1e308", "1e-307", "1e22", "1e23", "1e-22", "1e-23",
        "9007199254740992e22", "9007199254740993e-22", "9007199254740991e-22", "4503599627370497.5", "0.1", "-0.0",
        "0.000000000000000000000000000001", "000000000000000000000.000000000000000000001e21", "123456789012345678e-5",
        "7.2057594037927933e16", "3.4028235677973366e38", "5e-324", "1e99999", "1e-99999", "0.5e-22", "100000e-27"};
    std::string text = "x\n";
    for (const char* h : hard)
        text += std::string(h) + "\n";
    auto got = data::read_table(text);
    ASSERT_TRUE(got) << got.error();
    const auto& column = got->if_map()->at(0).value().if_array()->data;
    ASSERT_EQ(column.size(), std::size(hard));
    for (size_t i = 0; i < std::size(hard); ++i) {
        double want = std::strtod(hard[i], nullptr), x = -1;
        ASSERT_TRUE(data::parse_number(hard[i], x)) << hard[i];
        EXPECT_EQ(std::memcmp(&x, &want, sizeof x), 0) << hard[i] << " read as " << x;
        EXPECT_EQ(std::memcmp(&column[i], &want, sizeof want), 0) << hard[i] << " read in a row as " << column[i];
    }
}

TEST(Table, EveryLineOfADenseTableIsARow) {
    // Rows of two bytes each, a line feed in every other byte: the room set aside for the rows
    // is counted from the line feeds, and must hold every one of them.
    std::string text = "a\n";
    const int rows = 300'000;
    for (int i = 0; i < rows; ++i)
        text += char('0' + i % 10), text += '\n';
    auto got = data::read_table(text);
    ASSERT_TRUE(got) << got.error();
    const auto& d = got->if_map()->at(0).value().if_array()->data;
    ASSERT_EQ(d.size(), size_t(rows));
    for (int i = 0; i < rows; i += 1237)
        EXPECT_EQ(d[i], i % 10);
}

} // namespace
} // namespace glimmer
