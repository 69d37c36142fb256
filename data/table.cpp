#include "data/table.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "base/checked.h"
#include "base/heap.h"
#include "data/chars.h"
#include "value/map.h"

namespace glimmer::data {

namespace {

// The most columns a header may name. Every column costs a name and a series, so a header
// line of millions of commas is refused before it is split into that many.
constexpr uint64_t MAX_COLUMNS = uint64_t(1) << 20;

struct Line {
    std::string_view text;
    uint64_t number = 0; // from 1
    size_t next = 0;     // offset of the line after it
};

// The lines from `at`: each ends at a line feed, a carriage return before it dropped.
class Lines {
public:
    Lines(std::string_view text, size_t at, uint64_t number) : text_(text), at_(at), number_(number) {}
    bool next(Line& out) {
        if (at_ >= text_.size())
            return false;
        const char* base = text_.data() + at_;
        const void* nl = std::memchr(base, '\n', text_.size() - at_);
        size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - text_.data()) : text_.size();
        std::string_view line = text_.substr(at_, end - at_);
        if (nl && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        out = Line{line, ++number_, nl ? end + 1 : end};
        at_ = out.next;
        return true;
    }

private:
    std::string_view text_;
    size_t at_;
    uint64_t number_;
};

std::string_view data_clean(std::string_view line) {
    return line.substr(0, line.find('#'));
}

std::string_view header_clean(std::string_view line) {
    line = trim_start(line);
    if (!line.empty() && line[0] == '#')
        line.remove_prefix(1);
    return line.substr(0, line.find('#'));
}

bool has_comma(std::string_view s) { return s.find(',') != std::string_view::npos; }

// Calls `f` with each field of the line in order until it answers false.
template <typename F> void each_field(std::string_view line, bool comma, F&& f) {
    if (comma) {
        while (true) {
            size_t c = line.find(',');
            if (!f(trim(line.substr(0, c))) || c == std::string_view::npos)
                return;
            line.remove_prefix(c + 1);
        }
    }
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size()) {
            size_t n = space_at(line, i);
            if (!n)
                break;
            i += n;
        }
        if (i == line.size())
            return;
        size_t start = i;
        while (i < line.size() && !space_at(line, i))
            ++i;
        if (!f(line.substr(start, i - start)))
            return;
    }
}

bool all_numbers(std::string_view line, bool comma) {
    bool ok = true;
    double x;
    each_field(line, comma, [&](std::string_view field) { return ok = parse_number(field, x); });
    return ok;
}

Msg at_line(uint64_t n, const std::string& rest) { return "line " + std::to_string(n) + ": " + rest; }

} // namespace

bool parse_number(std::string_view s, double& out) {
    const char* b = s.data();
    const char* e = b + s.size();
    if (b != e && *b == '+') {
        ++b;
        if (b != e && (*b == '-' || *b == '+'))
            return false;
    }
    if (b == e)
        return false;
    auto [p, ec] = std::from_chars(b, e, out);
    if (p != e)
        return false;
    if (ec == std::errc())
        return true;
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves the value alone out of range; strtod rounds it to an infinity or
        // towards zero, as reading a float does.
        std::string copy(b, e);
        out = std::strtod(copy.c_str(), nullptr);
        return true;
    }
    return false;
}

std::vector<std::string_view> split(std::string_view line, bool comma) {
    std::vector<std::string_view> out;
    each_field(line, comma, [&](std::string_view field) {
        out.push_back(field);
        return true;
    });
    return out;
}

Result<Value, Msg> read_table(std::string_view text) {
    static const Msg NO_LINES = "the file holds no lines — a table names its columns on the first";

    // Find the first line that is all numbers, noting the header candidates on the way.
    Lines lines(text, 0, 0);
    Line line;
    bool any = false;
    std::optional<Line> first_data;
    std::optional<Line> first_named, last_named;
    while (lines.next(line)) {
        any = true;
        std::string_view d = data_clean(line.text);
        if (!is_blank(d) && all_numbers(d, has_comma(d))) {
            first_data = line;
            break;
        }
        if (!is_blank(header_clean(line.text))) {
            if (!first_named)
                first_named = line;
            last_named = line;
        }
    }
    if (!any)
        return NO_LINES;

    Line header;
    size_t rows_at = 0;
    uint64_t rows_number = 0; // the number of the line before the first row
    if (first_data) {
        if (!last_named)
            return Msg("the first line is already data — a table names its columns above them");
        header = *last_named;
        rows_number = first_data->number - 1;
    } else {
        if (!first_named)
            return NO_LINES;
        header = *first_named;
        rows_number = header.number;
    }

    // The header's names, capped before they are collected.
    std::string_view head = header_clean(header.text);
    bool comma = has_comma(head);
    std::vector<std::string_view> names;
    bool too_many = false;
    each_field(head, comma, [&](std::string_view name) {
        if (names.size() == MAX_COLUMNS) {
            too_many = true;
            return false;
        }
        names.push_back(name);
        return true;
    });
    if (too_many)
        return at_line(header.number, "the header names more than " + std::to_string(MAX_COLUMNS) +
                                          " columns, which is more than this reads");
    std::unordered_set<std::string_view> seen;
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i].empty())
            return at_line(header.number, "column " + std::to_string(i + 1) + " has no name");
        if (!seen.insert(names[i]).second)
            return at_line(header.number, "two columns are named `" + std::string(names[i]) + "`");
    }

    // Where the rows begin: the first data line itself, or the line after the header.
    if (first_data) {
        // Lines hands out views into the text, so the offset of a line is where its view starts.
        rows_at = static_cast<size_t>(first_data->text.data() - text.data());
    } else {
        rows_at = header.next;
    }

    // Room for the rows the rest of the text could hold: a row of n fields takes at least
    // 2n - 1 bytes, so the reservation never outgrows the text.
    size_t ncols = names.size();
    std::string_view rest = text.substr(rows_at);
    uint64_t newlines = 0;
    for (const char* p = rest.data(); (p = static_cast<const char*>(
                                           std::memchr(p, '\n', rest.data() + rest.size() - p)));
         ++p)
        ++newlines;
    uint64_t estimate = std::min<uint64_t>(newlines + 1, rest.size() / std::max<uint64_t>(2 * ncols - 1, 1) + 1);
    std::vector<std::vector<double>> columns(ncols);
    for (auto& c : columns) {
        c.reserve(estimate);
        heap::prefer_huge_pages(c.data(), estimate * sizeof(double));
    }

    std::vector<double> row(ncols);
    Lines body(text, rows_at, rows_number);
    while (body.next(line)) {
        std::string_view d = data_clean(line.text);
        if (is_blank(d))
            continue;
        uint64_t fields = 0;
        std::optional<std::string_view> bad;
        size_t bad_column = 0;
        each_field(d, comma, [&](std::string_view field) {
            if (fields < ncols && !bad && !parse_number(field, row[fields])) {
                bad = field;
                bad_column = fields;
            }
            ++fields;
            return true;
        });
        if (fields != ncols)
            return at_line(line.number, std::to_string(fields) + " field(s) where the header names " +
                                            std::to_string(ncols));
        if (bad)
            return at_line(line.number, "column `" + std::string(names[bad_column]) + "` holds `" +
                                            std::string(*bad) + "`, which is not a number");
        for (size_t i = 0; i < ncols; ++i)
            columns[i].push_back(row[i]);
    }

    std::vector<std::pair<std::string, Value>> pairs;
    pairs.reserve(ncols);
    for (size_t i = 0; i < ncols; ++i)
        pairs.emplace_back(std::string(names[i]), Value::series(std::move(columns[i])));
    return Value::map(std::make_shared<const MapVal>(MapVal::held(std::move(pairs))));
}

} // namespace glimmer::data
