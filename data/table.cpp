#include "data/table.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>

#include "base/budget.h"
#include "base/checked.h"
#include "base/heap.h"
#include "base/parallel.h"
#include "base/utf8.h"
#include "data/chars.h"
#include "value/map.h"

namespace glimmer::data {

namespace {

// The most columns a header may name. Every column costs a name and a series, so a header
// line of millions of commas is refused before it is split into that many.
constexpr uint64_t MAX_COLUMNS = uint64_t(1) << 20;

// From this many columns on, a table's columns wait in their source and each becomes a series
// the first time it is read. A held series costs some 220 bytes beside its numbers (the array
// record, its shape, the allocation), which a table of a few columns never notices and a table
// of a million columns of one row each pays many times over for numbers it may never read.
constexpr size_t WIDE_COLUMNS = 4096;

// What a column costs beside its numbers, as the budget is told before the columns are made:
// the map entry and, once it is read, its series. A small array is not counted when it is
// allocated, so a wide table states its columns all at once.
constexpr uint64_t COLUMN_BYTES = 352;

// The columns of a wide table, each handed over whole the one time its entry is read.
class Columns final : public MapSource {
public:
    explicit Columns(std::vector<Components> columns) : columns_(std::move(columns)) {}
    std::string debug_text() const override { return "Columns(" + std::to_string(columns_.size()) + ")"; }
    MapRead read(const std::string& key) const override {
        return MapRead("`" + key + "`: a table's columns are read by position");
    }
    MapRead read_rows(const std::string& key, uint64_t, uint64_t) const override { return read(key); }
    // The map reads each entry once, so the column is moved out rather than copied; entries
    // read on two threads at once move two different columns. Everything that can fail is
    // allocated before the move, so a read that runs out of memory leaves the column here for
    // the next reader.
    MapRead read_at(size_t index, const std::string&) const override {
        auto array = std::make_shared<ArrayData>(ArrayData::series({}));
        array->shape = {columns_[index].size()};
        array->data = std::move(columns_[index]);
        return Value::array(std::shared_ptr<const ArrayData>(std::move(array)));
    }

private:
    mutable std::vector<Components> columns_;
};

struct Line {
    std::string_view text;
    uint64_t number = 0; // from 1
    size_t next = 0;     // offset of the line after it
};

// The line before `line` in `text`, if any.
std::optional<Line> line_before(std::string_view text, const Line& line) {
    size_t start = static_cast<size_t>(line.text.data() - text.data());
    if (start == 0)
        return std::nullopt;
    size_t end = start - 1; // its line feed
    size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    size_t from = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view t = text.substr(from, end - from);
    if (!t.empty() && t.back() == '\r')
        t.remove_suffix(1);
    return Line{t, line.number - 1, start};
}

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

// Where the comment of a line begins: at its first "#", except one that begins a field
// reading "#N/A", the mark spreadsheets write for a missing number.
size_t comment_at(std::string_view line, size_t from = 0) {
    for (size_t at = line.find('#', from); at != std::string_view::npos; at = line.find('#', at + 1)) {
        std::string_view rest = line.substr(at);
        if (!rest.starts_with("#N/A"))
            return at;
        const bool starts = at == 0 || line[at - 1] == ',' || ascii_space(static_cast<unsigned char>(line[at - 1]));
        const bool ends = rest.size() == 4 || rest[4] == ',' || ascii_space(static_cast<unsigned char>(rest[4]));
        if (!starts || !ends)
            return at;
    }
    return std::string_view::npos;
}

std::string_view data_clean(std::string_view line) {
    return line.substr(0, comment_at(line));
}

std::string_view header_clean(std::string_view line) {
    line = trim_start(line);
    if (!line.empty() && line[0] == '#' && comment_at(line) == 0)
        line.remove_prefix(1);
    return line.substr(0, comment_at(line));
}

// The words data tools write where a number is missing; such a field, or an empty one,
// reads as not-a-number.
bool missing(std::string_view field) {
    static constexpr std::string_view MARKS[] = {"",    "NA",   "N/A",  "n/a",  "#N/A",
                                                 "NaN", "nan",  "NULL", "null", "None"};
    return std::find(std::begin(MARKS), std::end(MARKS), field) != std::end(MARKS);
}

// A field of a row: a number, or a missing one as not-a-number.
bool row_field(std::string_view field, double& out) {
    if (parse_number(field, out))
        return true;
    if (!missing(field))
        return false;
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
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

// Whether a line reads as a row of data: every field a number or missing, and at least one
// a number (a line of missing marks alone may as well be a header naming them).
bool row_of_numbers(std::string_view line, bool comma) {
    bool ok = true, number = false;
    double x;
    each_field(line, comma, [&](std::string_view field) {
        if (parse_number(field, x))
            number = true;
        else
            ok = missing(field);
        return ok;
    });
    return ok && number;
}

// Whether a line reads as a row whose every field is missing, under a header of `width`
// fields: the rows a logger writes before its first measurement.
bool row_of_missing(std::string_view line, bool comma, size_t width) {
    size_t n = 0;
    bool ok = true;
    each_field(line, comma, [&](std::string_view field) {
        ok = missing(field) && ++n <= width;
        return ok;
    });
    return ok && n == width;
}

// Whether a header line reads as a row instead: some field of it a number or missing.
bool looks_like_row(std::string_view head, bool comma) {
    bool row = false;
    double x;
    each_field(head, comma, [&](std::string_view field) {
        row = parse_number(field, x) || missing(field);
        return !row;
    });
    return row;
}

size_t count_fields(std::string_view line, bool comma) {
    size_t n = 0;
    each_field(line, comma, [&](std::string_view) {
        ++n;
        return true;
    });
    return n;
}

Msg at_line(uint64_t n, const std::string& rest) { return "line " + std::to_string(n) + ": " + rest; }

// The rows of one stretch of the text, which begins at a line's start and ends after a line
// feed or at the end of the text. They are written straight into the table's columns, from
// `into[c]` on in column c, where `room` rows are set aside for them.
struct Rows {
    double* const* columns = nullptr; // the table's columns
    uint64_t offset = 0;              // where this stretch's room begins in every column
    uint64_t room = 0;
    uint64_t rows = 0;  // rows written
    uint64_t lines = 0; // lines gone through: all of them, unless the stretch failed
    std::optional<std::pair<uint64_t, std::string>> failure; // line within the stretch (from 1), why

    void put(const double* row, size_t ncols) {
        for (size_t c = 0; c < ncols; ++c)
            columns[c][offset + rows] = row[c];
        ++rows;
    }
};

// The line feeds in the text, counted eight bytes at a time: a byte of the word XORed with
// "\n" is zero exactly at a line feed, and adding 0x7f to its low seven bits sets its top bit
// unless it is zero (with no carry into the next byte). The marks are summed bytewise, at
// most 255 words at a time so that no byte's sum overflows, then added up.
uint64_t count_line_feeds(std::string_view s) {
    constexpr uint64_t LOW7 = 0x7f7f7f7f7f7f7f7full;
    constexpr uint64_t FEEDS = 0x0a0a0a0a0a0a0a0aull;
    constexpr uint64_t ONES = 0x0101010101010101ull;
    const char* p = s.data();
    const size_t words = s.size() / 8;
    uint64_t count = 0;
    for (size_t w = 0; w < words;) {
        size_t end = std::min(words, w + 255);
        uint64_t sums = 0;
        for (; w < end; ++w) {
            uint64_t word;
            std::memcpy(&word, p + 8 * w, 8);
            uint64_t x = word ^ FEEDS;
            sums += (~(((x & LOW7) + LOW7) | x) >> 7) & ONES;
        }
        constexpr uint64_t BYTE_PAIRS = 0x00ff00ff00ff00ffull;
        uint64_t pairs = (sums & BYTE_PAIRS) + ((sums >> 8) & BYTE_PAIRS); // four sums below 2^16
        count += (pairs * 0x0001000100010001ull) >> 48;
    }
    for (size_t i = 8 * words; i < s.size(); ++i)
        count += p[i] == '\n';
    return count;
}

// The most rows a stretch can hold: one per line, and a row of n fields takes at least
// 2n - 1 bytes.
uint64_t row_room(std::string_view s, size_t ncols) {
    uint64_t lines = count_line_feeds(s);
    if (!s.empty() && s.back() != '\n')
        ++lines;
    uint64_t widest = ncols == 0 ? 1 : s.size() / (2 * ncols - 1) + 1;
    return std::min(lines, widest);
}

bool scan_decimal(const char*& p, const char* e, double& out);

// One row read in a single pass from `p`: numbers of the plain decimal form, separated as
// the header says, ending at a line feed (which is consumed) or at the end of the text. True
// leaves `p` on the next line and the row in `row`; false (any other text, a comment, a count
// of fields other than the header's, a blank line) sends the line to the general reading,
// which words what is wrong with it.
bool quick_row(const char*& p, const char* e, bool comma, size_t ncols, double* row) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    const char* q = p;
    size_t i = 0;
    if (comma) {
        while (true) {
            while (q != e && blank(*q))
                ++q;
            if (i == ncols || !scan_decimal(q, e, row[i]))
                return false;
            ++i;
            while (q != e && blank(*q))
                ++q;
            if (q != e && *q == ',') {
                ++q;
                continue;
            }
            if (q != e && *q != '\n')
                return false;
            break;
        }
    } else {
        while (true) {
            while (q != e && blank(*q))
                ++q;
            if (q == e || *q == '\n')
                break;
            if (i == ncols || !scan_decimal(q, e, row[i]))
                return false;
            ++i;
            if (q != e && !blank(*q) && *q != '\n')
                return false;
        }
        if (i == 0)
            return false;
    }
    if (i != ncols)
        return false;
    p = q == e ? q : q + 1;
    return true;
}

// One line read field by field, with every reason a line may fail: false with the failure
// set, or true with the row appended (or nothing, for a blank or comment line).
bool general_row(std::string_view line, uint64_t number, bool comma, const std::vector<std::string_view>& names,
                 std::vector<double>& row, Rows& out) {
    size_t ncols = names.size();
    std::string_view d = data_clean(line);
    if (is_blank(d))
        return true;
    uint64_t fields = 0;
    std::optional<std::string_view> bad;
    size_t bad_column = 0;
    each_field(d, comma, [&](std::string_view field) {
        if (fields < ncols && !bad && !row_field(field, row[fields])) {
            bad = field;
            bad_column = fields;
        }
        ++fields;
        return true;
    });
    if (fields != ncols) {
        out.failure.emplace(number, std::to_string(fields) + " field(s) where the header names " +
                                        std::to_string(ncols));
        return false;
    }
    if (bad) {
        out.failure.emplace(number, "column `" + std::string(names[bad_column]) + "` holds `" + std::string(*bad) +
                                        "`, which is not a number");
        return false;
    }
    if (out.rows == out.room) { // cannot happen (see row_room); refused rather than overrun
        out.failure.emplace(number, "more rows than the text can hold");
        return false;
    }
    out.put(row.data(), ncols);
    return true;
}

void read_stretch(std::string_view text, bool comma, const std::vector<std::string_view>& names, Rows& out) {
    size_t ncols = names.size();
    std::vector<double> row(std::max<size_t>(ncols, 1));
    const char* p = text.data();
    const char* e = p + text.size();
    uint64_t number = 0;
    while (p != e) {
        ++number;
        out.lines = number;
        if (out.rows < out.room && quick_row(p, e, comma, ncols, row.data())) {
            out.put(row.data(), ncols);
            continue;
        }
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(e - p)));
        std::string_view line(p, static_cast<size_t>((nl ? nl : e) - p));
        if (nl && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        p = nl ? nl + 1 : e;
        if (!general_row(line, number, comma, names, row, out))
            return;
    }
}

// Tables this large are read in stretches on several threads (see read_rows): a few
// stretches per thread, so that a thread the machine sets aside for a while holds up one
// stretch, not a fixed share of the table.
constexpr size_t PARALLEL_BYTES = size_t(4) << 20;
constexpr size_t STRETCH_BYTES = size_t(1) << 20;
constexpr unsigned MAX_THREADS = 8;
constexpr size_t STRETCHES_PER_THREAD = 4;

// The table's rows, read in stretches: each stretch writes its rows into the room set aside
// for it in every column, and the rooms are closed up afterwards where a stretch held blank
// or comment lines. The first failure in the text is the one reported.
struct Table {
    std::vector<Components> columns;
    std::vector<Rows> parts;
};

Table read_rows(std::string_view text, bool comma, const std::vector<std::string_view>& names) {
    size_t threads = 1, k = 1;
    if (text.size() >= PARALLEL_BYTES) {
        threads = std::min<size_t>(parallel::threads_for(MAX_THREADS), text.size() / STRETCH_BYTES);
        k = std::min(threads * STRETCHES_PER_THREAD, text.size() / STRETCH_BYTES);
    }
    // Cut after the line feed nearest past each even share.
    std::vector<std::string_view> stretches;
    size_t at = 0;
    for (size_t i = 1; i <= k && at < text.size(); ++i) {
        size_t cut = i == k ? text.size() : std::max(at, text.size() / k * i);
        if (cut < text.size()) {
            size_t nl = text.find('\n', cut);
            cut = nl == std::string_view::npos ? text.size() : nl + 1;
        }
        stretches.push_back(text.substr(at, cut - at));
        at = cut;
    }
    if (stretches.empty())
        stretches.push_back(text);

    const size_t ncols = names.size();
    Table t;
    t.parts.resize(stretches.size());
    parallel::on_threads(stretches.size(), threads,
                         [&](size_t i, size_t) { t.parts[i].room = row_room(stretches[i], ncols); });
    uint64_t room = 0;
    for (Rows& part : t.parts) {
        part.offset = room;
        room += part.room;
    }
    // The columns are allocated here, so that their memory comes from (and goes back to) this
    // thread's heap. Sizing them writes nothing: the threads' rows are the first to touch their
    // pages, which are asked to be huge before that.
    t.columns.resize(ncols);
    for (auto& column : t.columns) {
        column.reserve(room);
        heap::prefer_huge_pages(column.data(), room * sizeof(double));
        column.resize(room);
    }
    std::vector<double*> columns(ncols);
    for (size_t c = 0; c < ncols; ++c)
        columns[c] = t.columns[c].data();
    for (Rows& part : t.parts)
        part.columns = columns.data();
    parallel::on_threads(stretches.size(), threads,
                         [&](size_t i, size_t) { read_stretch(stretches[i], comma, names, t.parts[i]); });

    // Close up the rooms.
    uint64_t rows = 0;
    for (const Rows& part : t.parts) {
        if (part.offset != rows)
            for (auto& column : t.columns)
                std::memmove(column.data() + rows, column.data() + part.offset, part.rows * sizeof(double));
        rows += part.rows;
    }
    for (auto& column : t.columns) {
        column.resize(rows);
        if (column.capacity() / 2 > rows) // mostly blank or comment lines: give the room back
            column.shrink_to_fit();
    }
    return t;
}

} // namespace

namespace {

constexpr double POW10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                            1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

bool digit(char c) { return static_cast<unsigned>(c - '0') < 10; }

// A number in the plain form from `p` (an optional "+" first), which is left just past it;
// false when the text there is no such number or not one read exactly this way.
bool scan_decimal(const char*& p, const char* e, double& out) {
    const char* at = p;
    if (at != e && *at == '+') {
        ++at;
        if (at != e && (*at == '+' || *at == '-'))
            return false;
    }
    bool neg = at != e && *at == '-';
    if (neg)
        ++at;
    // Leading zeros count for nothing; then every digit is significant, and more than 19 of
    // them may not fit the mantissa (which then wraps, harmlessly: the text is refused here).
    const char* begin = at;
    while (at != e && *at == '0')
        ++at;
    uint64_t m = 0;
    const char* first = at;
    for (; at != e && digit(*at); ++at)
        m = m * 10 + static_cast<uint64_t>(*at - '0');
    long digits = at - first;
    long exp10 = 0;
    if (at != e && *at == '.') {
        ++at;
        const char* fraction = at;
        if (m == 0)
            while (at != e && *at == '0')
                ++at;
        const char* significant = at;
        for (; at != e && digit(*at); ++at)
            m = m * 10 + static_cast<uint64_t>(*at - '0');
        digits += at - significant;
        exp10 = -(at - fraction);
        if (at - 1 == begin) // "." alone
            return false;
    } else if (at == begin) {
        return false;
    }
    if (digits > 19)
        return false;
    if (at != e && (*at == 'e' || *at == 'E')) {
        ++at;
        bool eneg = at != e && *at == '-';
        if (at != e && (*at == '-' || *at == '+'))
            ++at;
        if (at == e || !digit(*at))
            return false;
        long x = 0;
        for (; at != e && digit(*at); ++at)
            x = x < 10000 ? x * 10 + (*at - '0') : x;
        exp10 += eneg ? -x : x;
    }
    double v;
    if (m == 0)
        v = 0;
    else if (m <= (uint64_t(1) << 53) && exp10 >= -22 && exp10 <= 22)
        v = exp10 < 0 ? double(m) / POW10[-exp10] : double(m) * POW10[exp10];
    else
        return false;
    out = neg ? -v : v;
    p = at;
    return true;
}

// The common short decimal, read exactly: at most 19 significant digits making a mantissa
// below 2^53 and a power of ten up to 22, both exact in a double, so that one multiplication
// or division rounds correctly. False sends the text to the general reader.
bool plain_decimal(const char* p, const char* e, double& out) {
    return scan_decimal(p, e, out) && p == e;
}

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
    if (plain_decimal(b, e, out))
        return true;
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

namespace {

// Whether a carriage return in the text ends a line by itself, with no line feed after it:
// the line ends of classic Mac OS, which some programs still write.
bool has_lone_cr(std::string_view text) {
    for (size_t at = text.find('\r'); at != std::string_view::npos; at = text.find('\r', at + 1))
        if (at + 1 == text.size() || text[at + 1] != '\n')
            return true;
    return false;
}

// The text with every lone carriage return made a line feed; a carriage return before a line
// feed stays, as the lines drop it.
std::string lone_crs_as_line_feeds(std::string_view text) {
    std::string out(text);
    for (size_t i = 0; i < out.size(); ++i)
        if (out[i] == '\r' && (i + 1 == out.size() || out[i + 1] != '\n'))
            out[i] = '\n';
    return out;
}

} // namespace

Result<Value, Msg> read_table(std::string_view text) {
    static const Msg NO_LINES = "the file holds no lines — a table names its columns on the first";

    // A byte-order mark, which spreadsheets and Python's "utf-8-sig" write first, says only
    // that the text is UTF-8: it is no part of the first name.
    text = utf8::without_bom(text);
    // A lone carriage return ends a line as a line feed does. Such a text is read as a copy
    // with line feeds in their place, so that every pass below looks for line feeds alone;
    // the copy has the text's length, so the lines keep their numbers.
    std::string unified;
    if (has_lone_cr(text)) {
        if (auto refused = budget::refuse(text.size(), "the text with its line ends made line feeds"))
            return Msg(std::move(*refused));
        unified = lone_crs_as_line_feeds(text);
        text = unified;
    }

    // Find the first line that is all numbers, noting the header candidates on the way.
    Lines lines(text, 0, 0);
    Line line;
    bool any = false;
    std::optional<Line> first_data;
    std::optional<Line> first_named, last_named;
    // The first line of missing fields alone under a line of as many names, and that line: where
    // a table without a number yet begins, whatever title or comment lines stand above it.
    std::optional<std::pair<Line, Line>> first_missing;
    while (lines.next(line)) {
        any = true;
        std::string_view d = data_clean(line.text);
        if (!is_blank(d) && row_of_numbers(d, has_comma(d))) {
            first_data = line;
            break;
        }
        if (!first_missing && last_named && !is_blank(d)) {
            const std::string_view above = header_clean(last_named->text);
            const bool comma = has_comma(above);
            if (row_of_missing(d, comma, count_fields(above, comma)))
                first_missing.emplace(line, *last_named);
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
    bool missing_only = false; // no row holds a number yet
    if (first_data) {
        if (!last_named)
            return Msg("the first line is already data — a table names its columns above them");
        header = *last_named;
        rows_number = first_data->number - 1;
    } else if (first_missing) {
        missing_only = true;
        first_data = first_missing->first;
        header = first_missing->second;
        rows_number = first_missing->first.number - 1;
    } else {
        if (!first_named)
            return NO_LINES;
        header = *first_named;
        rows_number = header.number;
    }

    std::string_view head = header_clean(header.text);
    bool comma = has_comma(head);
    // A column that holds a word in some rows (a mark of its own for a missing number, a
    // label) keeps those rows from reading as numbers, and the last of them would pass for
    // the header, the lines above it dropped unseen. When the line taken for the header reads
    // as a row and the lines above it have its shape, the header is the nearest of them that
    // does not, or the first; the rows below it then say which line and column hold a word.
    if (first_data && !missing_only && looks_like_row(head, comma)) {
        const size_t width = count_fields(head, comma);
        std::optional<Line> above;
        for (Line at = header; (above = line_before(text, at));) {
            at = *above;
            std::string_view h = header_clean(at.text);
            if (is_blank(h))
                continue;
            if (count_fields(h, comma) != width)
                break;
            header = at;
            if (!looks_like_row(h, comma))
                break;
        }
        if (header.number != last_named->number) {
            head = header_clean(header.text);
            first_data.reset();
            rows_number = header.number;
        }
    }

    // The header's names, capped before they are collected.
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
    {
        // Gone before the columns are read: a wide header's set is as large as its map.
        std::unordered_set<std::string_view> seen;
        seen.reserve(names.size());
        for (size_t i = 0; i < names.size(); ++i) {
            if (names[i].empty())
                return at_line(header.number, "column " + std::to_string(i + 1) + " has no name");
            if (!seen.insert(names[i]).second)
                return at_line(header.number, "two columns are named `" + std::string(names[i]) + "`");
        }
    }

    // Where the rows begin: the first data line itself, or the line after the header.
    if (first_data) {
        // Lines hands out views into the text, so the offset of a line is where its view starts.
        rows_at = static_cast<size_t>(first_data->text.data() - text.data());
    } else {
        rows_at = header.next;
    }

    if (auto refused = budget::refuse(uint64_t(names.size()) * COLUMN_BYTES, "the table's columns"))
        return Msg(std::move(*refused));
    Table table = read_rows(text.substr(rows_at), comma, names);
    uint64_t before = rows_number;
    for (const Rows& part : table.parts) {
        if (part.failure)
            return at_line(before + part.failure->first, part.failure->second);
        before += part.lines;
    }
    size_t ncols = names.size();
    std::vector<Components>& columns = table.columns;

    // Built entry by entry, each column's storage handed on as it goes: a wide table has no
    // second list of its columns beside the map.
    auto map = std::make_shared<MapVal>();
    map->entries.reserve(ncols);
    heap::prefer_huge_pages(map->entries.data(), ncols * sizeof(MapEntry));
    if (ncols >= WIDE_COLUMNS) {
        for (size_t i = 0; i < ncols; ++i)
            map->push_unread(std::string(names[i]));
        map->nesting = 2; // a Map of series
        map->weight = uint64_t(1) + ncols;
        map->source = std::make_shared<const Columns>(std::move(columns));
        return Value::map(std::move(map));
    }
    for (size_t i = 0; i < ncols; ++i)
        map->push_held(std::string(names[i]), Value::series(std::move(columns[i])));
    return Value::map(std::move(map));
}

} // namespace glimmer::data
