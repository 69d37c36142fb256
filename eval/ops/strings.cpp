// The string stage of the operator router: `+` joins texts one to one, or one text to each
// of a run; every other operator over texts is refused. Also the character counting and
// cutting that the text builtins share.
#include "eval/ops/strings.h"

#include <algorithm>

#include "base/budget.h"
#include "base/checked.h"
#include "base/heap.h"
#include "base/utf8.h"
#include "eval/ops/ops.h"

namespace glimmer::eval {

bool is_string_run(const Value& v) {
    if (v.if_str())
        return true;
    const Value::List* items = v.if_list();
    return items && !items->empty() &&
           std::all_of(items->begin(), items->end(), [](const Value& item) { return item.if_str().has_value(); });
}

std::optional<std::vector<std::string_view>> strings_of(const Value& v) {
    if (const auto s = v.if_str())
        return std::vector<std::string_view>{*s};
    const Value::List* items = v.if_list();
    if (!items || items->empty())
        return std::nullopt;
    std::vector<std::string_view> out;
    out.reserve(items->size());
    for (const Value& item : *items) {
        const auto s = item.if_str();
        if (!s)
            return std::nullopt;
        out.push_back(*s);
    }
    return out;
}

namespace {

thread_local std::uint64_t two_texts_count = 0;

// The text of `l` and then `r`, which together hold `total` bytes: a short one written
// straight into the value's own room.
Value joined(std::string_view l, std::string_view r, std::uint64_t total) {
    if (total <= Text::INLINE_BYTES) {
        Text::Room room;
        std::copy(l.begin(), l.end(), room.begin());
        std::copy(r.begin(), r.end(), room.begin() + l.size());
        return Value::str(room, total);
    }
    std::string out = text_room(total);
    out.append(l).append(r);
    return Value::str(std::move(out));
}

// Two texts joined, as the run-by-run join below answers a run of one and one: the same bound,
// the same refusals, without the runs' vectors (a label built per step of a fold is this).
Answer join_two(std::string_view l, std::string_view r) {
    const std::uint64_t total = std::uint64_t(l.size()) + r.size();
    if (total > MAX_TEXT_BYTES)
        return "`+`: the joined texts would hold more than the " + std::to_string(MAX_TEXT_BYTES) +
               " bytes that texts may hold";
    if (auto refused = budget::refuse(total + sizeof(Value), "`+`: the joined text"))
        return std::move(*refused);
    return joined(l, r, total);
}

} // namespace

std::optional<Value> two_texts(BinOp op, const Value& left, const Value& right) {
    if (op != BinOp::Add)
        return std::nullopt;
    const auto l = left.if_str();
    const auto r = right.if_str();
    if (!l || !r)
        return std::nullopt;
    // Where `join_two` would refuse, the router's answer is its refusal.
    const std::uint64_t total = std::uint64_t(l->size()) + r->size();
    if (total > MAX_TEXT_BYTES || !budget::fits(total + sizeof(Value)))
        return std::nullopt;
    ++two_texts_count;
    return joined(*l, *r, total);
}

std::uint64_t two_texts_joined() { return two_texts_count; }

Answer join_strings(BinOp op, const Value& a, const Value& b) {
    if (op != BinOp::Add)
        return "`" + std::string(op_sym(op)) +
               "` over strings, and `+` is the one operator they take — it joins them";
    if (const auto l = a.if_str())
        if (const auto r = b.if_str())
            return join_two(*l, *r);
    auto left = strings_of(a);
    auto right = strings_of(b);
    if (!left || !right)
        return "`+` joins strings, and this is " + a.type_name() + " and " + b.type_name() +
               " — turn a number into text with `fmt`, as in `\"n = \" + fmt(n)`";
    const std::size_t na = left->size();
    const std::size_t nb = right->size();
    std::size_t n = 0;
    if (na == 1)
        n = nb;
    else if (nb == 1)
        n = na;
    else if (na == nb)
        n = na;
    else
        return "`+` joins one string to each of a run, or a run to a run of the same length, and these are " +
               std::to_string(na) + " and " + std::to_string(nb);
    // One short text joined to each of a long run is repeated: bound the whole result first.
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        auto sum = checked::add<std::uint64_t>(total, (*left)[na == 1 ? 0 : i].size());
        sum = sum ? checked::add<std::uint64_t>(*sum, (*right)[nb == 1 ? 0 : i].size()) : sum;
        if (!sum || *sum > MAX_TEXT_BYTES)
            return "`+`: the joined texts would hold more than the " + std::to_string(MAX_TEXT_BYTES) +
                   " bytes that texts may hold";
        total = *sum;
    }
    if (auto refused = budget::refuse(total + n * sizeof(Value), "`+`: the joined text"))
        return std::move(*refused);
    Value::List out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::string_view l = (*left)[na == 1 ? 0 : i];
        const std::string_view r = (*right)[nb == 1 ? 0 : i];
        std::string joined = text_room(l.size() + r.size());
        joined.append(l).append(r);
        out.push_back(Value::str(std::move(joined)));
    }
    if (a.if_str() && b.if_str())
        return std::move(out.front());
    return Value::list(std::move(out));
}

std::string text_room(std::uint64_t bytes) {
    constexpr std::uint64_t HUGE_FROM = std::uint64_t(4) << 20;
    std::string out;
    out.reserve(bytes);
    if (bytes >= HUGE_FROM)
        heap::prefer_huge_pages(out.data(), bytes);
    return out;
}

std::uint64_t char_count(std::string_view text) { return utf8::length(text); }

std::string char_slice(std::string_view text, std::int64_t start, std::optional<std::int64_t> stop) {
    const std::uint64_t n = char_count(text);
    const std::uint64_t from = value::resolve_rel(start, n);
    const std::uint64_t to = stop ? value::resolve_rel(*stop, n) : n;
    if (to <= from)
        return {};
    // Walk the characters once, noting the byte offsets of the two positions.
    std::size_t pos = 0, begin = text.size(), end = text.size();
    for (std::uint64_t c = 0; pos < text.size(); ++c) {
        if (c == from)
            begin = pos;
        if (c == to) {
            end = pos;
            break;
        }
        pos += utf8::decode(text, pos).len;
    }
    return std::string(text.substr(begin, end - begin));
}

Msg err_map_strings(std::string_view name, const Value& v) {
    return "`" + std::string(name) + "`: expected a Str, or a List of them as `fmt` answers with over an array, got " +
           v.type_name();
}

} // namespace glimmer::eval
