#pragma once
// Text: the string stage of the operator router (strings_of, join_strings, declared in
// eval/ops/ops.h) and the text helpers the string builtins share. Positions and lengths
// count characters (Unicode scalar values), never bytes.
//
//   char_count, char_slice     lengths and cuts by character
//   map_strings                a text function over a Str or over a run of them
//   MAX_TEXT_BYTES             the largest text a builtin or `+` builds

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "eval/entries.h"
#include "eval/ops/operands.h"

namespace glimmer::eval {

// A document can ask for texts far beyond memory (`lpad("x", 10^12)`, a long separator
// between many texts); such a text is refused before it is built.
inline constexpr std::uint64_t MAX_TEXT_BYTES = MAX_RESULT_COMPONENTS;

// An empty text with room for `bytes`, about to be filled. A long one asks for huge pages
// first: writing a text of hundreds of megabytes then costs its copying, not a page fault per
// four kilobytes (which on a virtual machine takes longer than the copying).
std::string text_room(std::uint64_t bytes);

// How many `+`s of two texts `two_texts` has answered on this thread: for the tests that see
// that route taken.
std::uint64_t two_texts_joined();

// The number of characters of a text (an invalid byte counts as one).
std::uint64_t char_count(std::string_view text);

// The characters from start up to, not including, stop; a negative position counts from
// the end, and both are clamped to the text.
std::string char_slice(std::string_view text, std::int64_t start, std::optional<std::int64_t> stop);

// `f` over a Str (giving a Str) or over every item of a string run that is a List (giving
// a List of Strs); anything else is refused naming `name`.
template <class F> Answer map_strings(std::string_view name, const Value& v, F f);

Msg err_map_strings(std::string_view name, const Value& v);

template <class F> Answer map_strings(std::string_view name, const Value& v, F f) {
    if (const auto s = v.if_str())
        return Value::str(f(std::string_view(*s)));
    if (const Value::List* items = v.if_list(); items && !items->empty()) {
        for (const Value& item : *items)
            if (!item.if_str())
                return err_map_strings(name, v);
        Value::List out;
        out.reserve(items->size());
        for (const Value& item : *items)
            out.push_back(Value::str(f(std::string_view(*item.if_str()))));
        return Value::list(std::move(out));
    }
    return err_map_strings(name, v);
}

} // namespace glimmer::eval
