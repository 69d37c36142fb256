#include "eval/builtins/maps.h"

#include <memory>
#include <unordered_map>

#include "data/live.h"
#include "eval/builtins/families.h"
#include "value/map.h"

namespace glimmer::eval {

namespace {

using Pairs = std::vector<std::pair<std::string, Value>>;

// Reads every entry of `m` into `pairs`. Entries of the first Map are all kept, repeated
// keys included; an entry of the second replaces the value of the first pair with its key,
// or is added at the end.
Status<Msg> collect(const MapVal& m, bool second, Pairs& pairs, std::unordered_map<std::string, size_t>& first) {
    for (size_t i = 0; i < m.size(); ++i) {
        const std::string& key = m.entries[i].key;
        const MapRead& read = m.at(i);
        if (!read)
            return Msg("`merge`: `" + key + "` of the " + (second ? "second" : "first") +
                       " Map cannot be read: " + read.error());
        auto [it, fresh] = first.try_emplace(key, pairs.size());
        if (fresh || !second)
            pairs.emplace_back(key, read.value());
        else
            pairs[it->second].second = read.value();
    }
    return Unit{};
}

} // namespace

Answer merge(const Value& a, const Value& b) {
    const MapVal* left = a.if_map();
    const MapVal* right = b.if_map();
    if (!left || !right)
        return Answer::fail("`merge`: both arguments are Maps, and these are " + a.type_name() + " and " +
                            b.type_name());
    Pairs pairs;
    std::unordered_map<std::string, size_t> first;
    for (auto [map, second] : {std::pair{left, false}, std::pair{right, true}})
        if (auto done = collect(*map, second, pairs, first); !done)
            return Answer::fail(done.error());
    return Value::map(std::make_shared<const MapVal>(MapVal::held(std::move(pairs))));
}

Answer load_builtin(data::LiveFiles* files, std::span<const Value> args) {
    if (args.size() != 2)
        return Answer::fail("`load`: expected 2..2 argument(s), got " + std::to_string(args.size()));
    const auto path = args[0].if_str();
    if (!path)
        return Answer::fail("`load`: the path is a Str, and this is " + args[0].type_name());
    // The second argument is the load port's value: read only so that the call depends on it.
    // Another program may be writing the file: a read that caught it half-written keeps the
    // last whole value, and the file's watch bumps the port again once it has settled.
    const std::string named(*path);
    auto value = files ? files->read(named) : data::read_once(named);
    if (!value)
        return Answer::fail("`load`: " + value.error());
    return std::move(value).value();
}

namespace {
const BuiltinCase MAPS[] = {
    {builtins::id::Load, [](std::string_view, std::span<const Value> args) { return load_builtin(nullptr, args); }},
    {builtins::id::Merge,
     [](std::string_view, std::span<const Value> args) { return merge(args[0], args[1]); }},
};
} // namespace

std::span<const BuiltinCase> maps_cases() { return MAPS; }

} // namespace glimmer::eval
