// The Text family: numbers written as text (`fmt`), texts joined, split, cut, padded,
// trimmed and tested, and `refuse`, a document's own failure. Positions and widths count
// characters; tests compare bytes exactly.
//
// Sections: fmt; joining and splitting; cutting and padding; tests; refuse; the case list.

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/budget.h"
#include "base/checked.h"
#include "base/utf8.h"
#include "eval/builtins/coerce.h"
#include "eval/builtins/families.h"
#include "eval/ops/ops.h"
#include "eval/ops/strings.h"
#include "eval/value_limits.h"
#include "value/display.h"
#include "value/fmt.h"

namespace glimmer::eval {

namespace {

bool given(std::span<const Value> args, std::size_t i) { return args.size() > i && !args[i].is_absent(); }

// ---- fmt -----------------------------------------------------------------------------------

constexpr std::uint32_t MAX_DIGITS = 17;
// The bytes a number's text is reckoned to take beyond a Value's own room: 17 decimals, a
// sign, a point and an exponent. Fixed notation of a very large number takes more.
constexpr std::uint64_t WIDEST = 32;
constexpr std::string_view NOTATIONS = "\"auto\" | \"fixed\" | \"sci\" | \"eng\"";

// The texts of a field written without a digit count, `out[i]` that of `xs[i]`: each reads
// back nearest its own number among the field's. An axis whose ticks lie closer than the
// default decimals would otherwise label different places alike; such a field is written
// every number alike, at the form that parts them all.
void field_texts(Notation notation, std::span<const double> xs, Value::List& out) {
    fmt::FieldForm form{notation, std::nullopt, false};
    if (xs.size() >= 2) {
        // The different finite numbers in ascending order: a text nearer another number is
        // nearer a neighbour there. Ticks and most axes come sorted already.
        std::vector<double> sorted;
        sorted.reserve(xs.size());
        for (double x : xs)
            if (std::isfinite(x))
                sorted.push_back(x);
        if (!std::is_sorted(sorted.begin(), sorted.end()))
            std::sort(sorted.begin(), sorted.end());
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        form = fmt::field_form(notation, sorted);
    }
    out.reserve(xs.size());
    for (double x : xs)
        out.push_back(Value::str(fmt::field_text(form, x)));
}

} // namespace

Result<NumberForm, Msg> fmt_options(std::span<const Value> args) {
    NumberForm form;
    if (given(args, 1)) {
        const std::int64_t* d = args[1].if_int();
        if (!d || *d < 0 || *d > MAX_DIGITS)
            return "`fmt`: `digits` is how many decimals the number is written to, 0 through " +
                   std::to_string(MAX_DIGITS) + ", and this is " + args[1].type_name();
        form.digits = static_cast<std::uint32_t>(*d);
    }
    if (given(args, 2)) {
        const auto s = args[2].if_str();
        if (!s)
            return "`fmt`: `notation` is " + std::string(NOTATIONS) + ", and this is " + args[2].type_name();
        auto parsed = Notation::parse(*s);
        if (!parsed)
            return "`fmt`: `notation` is " + std::string(NOTATIONS) + ", and \"" + std::string(*s) + "\" is none of them";
        form.notation = *parsed;
    }
    return form;
}

std::optional<Value> fmt_number(std::span<const Value> args) {
    if (args.empty() || args.size() > builtins::row(builtins::id::Fmt).max_args || given(args, 1))
        return std::nullopt;
    // A call that states no notation is handed the automatic one.
    if (given(args, 2)) {
        const auto notation = args[2].if_str();
        if (!notation || Notation::parse(*notation) != Notation::Auto)
            return std::nullopt;
    }
    // The automatic notation without a digit count writes every number, finite or not, in
    // its default form, which is `fmt_f64`'s.
    if (const std::int64_t* i = args[0].if_int()) {
        // Below a million an Int is its own nearest double, written as a whole number is.
        fmt::WholeRoom room;
        if (auto n = fmt::whole_text(*i, room))
            return Value::str(room, *n);
        return Value::str(fmt::fmt_f64(static_cast<double>(*i)));
    }
    if (const double* x = args[0].if_real())
        return Value::str(fmt::fmt_f64(*x));
    return std::nullopt;
}

namespace {

Answer fmt_builtin(std::string_view, std::span<const Value> args) {
    auto options = fmt_options(args);
    if (!options.ok())
        return std::move(options).error();
    const NumberForm form = options.value();
    auto text = [&](double x) { return fmt::fmt_num(form.notation, form.digits, x); };
    const Value& v = args[0];
    auto refused = [](const Value& what) {
        return Msg("`fmt`: expected a number, or an Array or List of them, got " + what.type_name());
    };
    if (auto x = value::as_f64(v); x && !v.if_list())
        return Value::str(text(*x));
    // One text per number: the List is bounded before any is written. No text of a number
    // is longer than WIDEST; most fit in a Value's own room.
    auto bounded = [](std::uint64_t n) -> std::optional<Msg> {
        if (n > VALUE_WEIGHT_LIMIT)
            return Msg("`fmt`: a List of " + std::to_string(n) + " texts, more than the " +
                       std::to_string(VALUE_WEIGHT_LIMIT) + " items a List may hold — write the numbers a part at a "
                       "time, or show the field itself");
        return budget::refuse(n * (sizeof(Value) + WIDEST), "`fmt`: the List of texts");
    };
    if (const ArrayData* a = v.if_array()) {
        if (auto refused = bounded(a->elem.is(Elem::Kind::Complex) ? a->data.size() / 2 : a->data.size()))
            return std::move(*refused);
        Value::List out;
        if (a->elem.is(Elem::Kind::Real) || a->elem.is(Elem::Kind::Int)) {
            if (!form.digits) {
                field_texts(form.notation, a->data, out);
                return Value::list(std::move(out));
            }
            out.reserve(a->data.size());
            for (double x : a->data)
                out.push_back(Value::str(text(x)));
            return Value::list(std::move(out));
        }
        if (a->elem.is(Elem::Kind::Complex)) {
            const SiteRead read = a->read();
            const std::uint64_t n = a->data.size() / 2;
            out.reserve(n);
            for (std::uint64_t i = 0; i < n; ++i) {
                auto [re, im] = ArrayData::complex_at(read.at(i));
                out.push_back(Value::str(value::complex_text_in(text, re, im)));
            }
            return Value::list(std::move(out));
        }
        return refused(v);
    }
    if (const Value::List* items = v.if_list()) {
        if (auto refused = bounded(items->size()))
            return std::move(*refused);
        Value::List out;
        out.reserve(items->size());
        for (const Value& item : *items) {
            auto x = (item.if_int() || item.if_real()) ? value::as_f64(item) : std::nullopt;
            if (!x)
                return refused(item);
            out.push_back(Value::str(text(*x)));
        }
        return Value::list(std::move(out));
    }
    if (v.if_range() || v.if_space())
        return Value::str(value::display(v));
    if (v.is_none())
        return Value::str("none");
    return refused(v);
}

// ---- joining and splitting -----------------------------------------------------------------

Answer join_builtin(std::string_view, std::span<const Value> args) {
    auto texts = strings_of(args[0]);
    if (!texts)
        return "`join`: `strings` is a Str or a List of them — what `fmt` answers with over an array — and this is " +
               args[0].type_name();
    const auto sep = args[1].if_str();
    if (!sep)
        return "`join`: `separator` is the Str that falls between them, and this is " + args[1].type_name();
    // Many texts with a long separator between them: bound the result before building it.
    auto total = checked::mul<std::uint64_t>(texts->size() - 1, sep->size());
    for (std::string_view t : *texts)
        total = total ? checked::add<std::uint64_t>(*total, t.size()) : total;
    if (!total || *total > MAX_TEXT_BYTES)
        return "`join`: the joined text would hold more than the " + std::to_string(MAX_TEXT_BYTES) +
               " bytes one text may hold";
    if (auto refused = budget::refuse(*total, "`join`: the joined text"))
        return std::move(*refused);
    std::string out = text_room(*total);
    for (std::size_t i = 0; i < texts->size(); ++i) {
        if (i)
            out += *sep;
        out += (*texts)[i];
    }
    return Value::str(std::move(out));
}

Answer split_builtin(std::string_view name, std::span<const Value> args) {
    auto text = want_str(name, "the string taken apart is one Str", args[0]);
    if (!text)
        return std::move(text).error();
    auto sep = want_str(name, "`separator` is the Str it comes apart at", args[1]);
    if (!sep)
        return std::move(sep).error();
    if (sep->empty())
        return Msg("`split`: `separator` is what falls between the pieces, and an empty one falls between every "
               "character — say what the pieces are divided by");
    // The pieces are counted first: a long text of separators makes a List far larger
    // than the text itself, one value per piece.
    std::uint64_t pieces = 1;
    for (std::size_t at = text->find(*sep); at != std::string_view::npos; at = text->find(*sep, at + sep->size()))
        ++pieces;
    if (pieces > VALUE_WEIGHT_LIMIT)
        return Msg("`split`: the text comes apart into " + std::to_string(pieces) + " pieces, more than the " +
                   std::to_string(VALUE_WEIGHT_LIMIT) + " items a List may hold");
    if (auto refused = budget::refuse(pieces * sizeof(Value) + text->size(), "`split`: the List of pieces"))
        return std::move(*refused);
    Value::List out;
    out.reserve(pieces);
    std::size_t from = 0;
    for (;;) {
        std::size_t at = text->find(*sep, from);
        if (at == std::string_view::npos) {
            out.push_back(Value::str(std::string(text->substr(from))));
            break;
        }
        out.push_back(Value::str(std::string(text->substr(from, at - from))));
        from = at + sep->size();
    }
    return Value::list(std::move(out));
}

// ---- cutting and padding -------------------------------------------------------------------

Answer slice_builtin(std::string_view, std::span<const Value> args) {
    if (args[0].if_array())
        return Msg("`slice` cuts text — cut an array with `a[start..stop]`, the syntax a value with axes carries");
    auto position = [&](std::size_t i, std::string_view what) -> Result<std::int64_t, Msg> {
        if (const std::int64_t* p = args[i].if_int())
            return *p;
        return Msg("`slice`: " + std::string(what) + " is an Int character position, and this is " +
                   args[i].type_name());
    };
    auto start = position(1, "start");
    if (!start)
        return std::move(start).error();
    std::optional<std::int64_t> stop;
    if (given(args, 2)) {
        auto s = position(2, "stop");
        if (!s)
            return std::move(s).error();
        stop = *s;
    }
    return map_strings("slice", args[0], [&](std::string_view t) { return char_slice(t, *start, stop); });
}

Answer pad(std::string_view name, std::span<const Value> args, bool left) {
    const std::int64_t* w = args[1].if_int();
    if (!w || *w < 0)
        return tick(name) + "width is how many characters the result holds at least, so it is a non-negative Int, "
                            "and this is " +
               args[1].type_name();
    const std::uint64_t width = static_cast<std::uint64_t>(*w);
    std::string_view fill = " ";
    if (given(args, 2)) {
        auto f = want_str(name, "`fill` is the Str each empty place holds", args[2]);
        if (!f)
            return std::move(f).error();
        fill = *f;
    }
    if (std::uint64_t n = char_count(fill); n != 1)
        return tick(name) + "fill is one character, and \"" + std::string(fill) + "\" is " + std::to_string(n);
    // The width comes from the document: bound every padded text before building any.
    if (auto texts = strings_of(args[0])) {
        std::optional<std::uint64_t> total = 0;
        for (std::string_view t : *texts) {
            std::uint64_t c = char_count(t);
            std::uint64_t places = c < width ? width - c : 0;
            auto grown = checked::mul<std::uint64_t>(places, fill.size());
            grown = grown ? checked::add<std::uint64_t>(*grown, t.size()) : grown;
            total = grown && total ? checked::add<std::uint64_t>(*total, *grown) : std::nullopt;
            if (!total || *total > MAX_TEXT_BYTES)
                return tick(name) + "a width of " + std::to_string(width) + " makes more than the " +
                       std::to_string(MAX_TEXT_BYTES) + " bytes that texts may hold";
        }
        if (auto refused = budget::refuse(*total, tick(name) + "the padded text"))
            return std::move(*refused);
    }
    return map_strings(name, args[0], [&](std::string_view t) {
        std::uint64_t c = char_count(t);
        if (c >= width)
            return std::string(t);
        std::uint64_t places = width - c;
        std::string out = text_room(t.size() + places * fill.size());
        if (!left)
            out += t;
        if (fill.size() == 1)
            out.append(places, fill.front());
        else
            for (std::uint64_t i = 0; i < places; ++i)
                out += fill;
        if (left)
            out += t;
        return out;
    });
}

Answer lpad_builtin(std::string_view name, std::span<const Value> args) { return pad(name, args, true); }
Answer rpad_builtin(std::string_view name, std::span<const Value> args) { return pad(name, args, false); }

std::string trimmed(std::string_view t) {
    std::size_t begin = t.size(), end = 0, pos = 0;
    while (pos < t.size()) {
        utf8::Decoded d = utf8::decode(t, pos);
        if (!d.valid || !utf8::is_white_space(d.cp)) {
            begin = std::min(begin, pos);
            end = pos + d.len;
        }
        pos += d.len;
    }
    return begin < end ? std::string(t.substr(begin, end - begin)) : std::string();
}

Answer trim_builtin(std::string_view name, std::span<const Value> args) {
    return map_strings(name, args[0], trimmed);
}

// ---- tests ---------------------------------------------------------------------------------

// How `contains`, `starts_with` and `ends_with` test a text; `contains` also tests a site
// against a space.
enum class TextTest : std::uint8_t { Contains, StartsWith, EndsWith };

Answer text_test(std::string_view name, std::span<const Value> args, TextTest test) {
    const Value& first = args[0];
    const ArrayData* a = first.if_array();
    if (test == TextTest::Contains &&
        (first.if_range() || first.if_space() || (a && a->rank() == 0 && a->elem.is(Elem::Kind::Site)))) {
        auto space = want_space(name, first);
        if (!space)
            return std::move(space).error();
        auto at = want_index(name, "a site is one Int coordinate per axis", args[1], space->rank());
        if (!at)
            return std::move(at).error();
        return Value::boolean(space->contains(*at));
    }
    auto text = want_str(name, "the string tested is one Str", first);
    if (!text)
        return std::move(text).error();
    auto part = want_str(name, "the text looked for is a Str", args[1]);
    if (!part)
        return std::move(part).error();
    switch (test) {
    case TextTest::Contains:
        return Value::boolean(text->find(*part) != std::string_view::npos);
    case TextTest::StartsWith:
        return Value::boolean(text->starts_with(*part));
    case TextTest::EndsWith:
        return Value::boolean(text->ends_with(*part));
    }
    return Value::boolean(false);
}

Answer contains_builtin(std::string_view name, std::span<const Value> args) {
    return text_test(name, args, TextTest::Contains);
}
Answer starts_with_builtin(std::string_view name, std::span<const Value> args) {
    return text_test(name, args, TextTest::StartsWith);
}
Answer ends_with_builtin(std::string_view name, std::span<const Value> args) {
    return text_test(name, args, TextTest::EndsWith);
}

// ---- refuse --------------------------------------------------------------------------------

Answer refuse_builtin(std::string_view, std::span<const Value> args) {
    if (const auto s = args[0].if_str())
        return Msg(*s);
    return "`refuse`: the message is a Str — the sentence displayed where the value would be, with `fmt` and `+` "
           "composing the particulars into it — and this is " +
           args[0].type_name();
}

const BuiltinCase TEXT_CASES[] = {
    {builtins::id::Fmt, &fmt_builtin},
    {builtins::id::Refuse, &refuse_builtin},
    {builtins::id::Join, &join_builtin},
    {builtins::id::Split, &split_builtin},
    {builtins::id::Slice, &slice_builtin},
    {builtins::id::Trim, &trim_builtin},
    {builtins::id::Lpad, &lpad_builtin},
    {builtins::id::Rpad, &rpad_builtin},
    {builtins::id::Contains, &contains_builtin},
    {builtins::id::StartsWith, &starts_with_builtin},
    {builtins::id::EndsWith, &ends_with_builtin},
};

} // namespace

std::span<const BuiltinCase> text_cases() { return TEXT_CASES; }

} // namespace glimmer::eval
