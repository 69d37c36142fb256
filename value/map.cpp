#include "value/map.h"

#include <algorithm>

#include "base/checked.h"
#include "value/typename.h"

namespace glimmer {

Member Member::of(const Value& value) {
    if (const ArrayData* a = value.if_array(); a && a->rank() > 0)
        return Member{Field{a->elem, a->space()}};
    if (const MapVal* m = value.if_map())
        return Member{Group{m->keys()}};
    return Member{Small{value}};
}

Member MapEntry::what() const {
    if (listed)
        return *listed;
    const MapRead* read = held.get();
    return read && read->ok() ? Member::of(read->value()) : Member{Member::Refused{read ? read->error() : Msg()}};
}

const IndexSpace* MapEntry::listed_field() const {
    const auto* field = listed ? std::get_if<Member::Field>(&listed->v) : nullptr;
    return field ? &field->space : nullptr;
}

void MapVal::push_held(std::string key, Value value) {
    nesting = std::max(nesting, value.nesting() + 1);
    weight = checked::saturating_add(weight, value.weight());
    entries.emplace_back(std::move(key), std::move(value));
}

void MapVal::push_unread(std::string key) {
    entries.emplace_back(std::move(key), OnceCell<MapRead>());
}

MapVal MapVal::held(std::vector<std::pair<std::string, Value>> pairs) {
    MapVal m;
    m.entries.reserve(pairs.size());
    for (auto& [key, value] : pairs) {
        m.nesting = std::max(m.nesting, value.nesting() + 1);
        m.weight = checked::saturating_add(m.weight, value.weight());
        m.entries.emplace_back(std::move(key), std::move(value));
    }
    return m;
}

MapVal MapVal::deferred(std::vector<std::pair<std::string, Member>> members,
                        std::shared_ptr<const MapSource> source) {
    MapVal m;
    m.source = std::move(source);
    m.entries.reserve(members.size());
    // A Small member is known and a Refused one has already failed: both cells start filled,
    // so the source is never asked again for an entry whose reading it has already refused,
    // and the refusal's own words are what a reader sees.
    for (auto& [key, what] : members) {
        if (auto* small = std::get_if<Member::Small>(&what.v)) {
            m.nesting = std::max(m.nesting, small->value.nesting() + 1);
            m.weight = checked::saturating_add(m.weight, small->value.weight());
            MapRead known(small->value);
            m.entries.emplace_back(std::move(key), std::move(what), OnceCell<MapRead>(std::move(known)));
        } else if (auto* refused = std::get_if<Member::Refused>(&what.v)) {
            MapRead failed(Msg(refused->reason));
            m.entries.emplace_back(std::move(key), std::move(what), OnceCell<MapRead>(std::move(failed)));
        } else {
            m.entries.emplace_back(std::move(key), std::move(what), OnceCell<MapRead>());
        }
    }
    return m;
}

const MapRead& MapVal::read_at(size_t i) const {
    const MapEntry& e = entries[i];
    return e.held.get_or_init([&]() -> MapRead {
        if (source)
            return source->read_at(i, e.key);
        return MapRead("`" + e.key + "` is held by no source");
    });
}

std::vector<std::string> MapVal::keys() const {
    std::vector<std::string> out;
    out.reserve(entries.size());
    for (const auto& e : entries)
        out.push_back(e.key);
    return out;
}

namespace {

// The entry whose part `rows` or `box` reads through the map's source: a listed field whose
// whole value is not held. A whole value already held gives its parts itself; a whole read
// that failed (a field too large to hold at once) says nothing of its parts, which are read
// as if it had never been tried: the answer must not depend on what else read the map first.
const MapEntry* part_to_read(const MapVal& map, std::string_view key) {
    auto i = map.position(key);
    if (!i || !map.source)
        return nullptr;
    const MapEntry& e = map.entries[*i];
    if (!e.listed_field())
        return nullptr;
    if (const MapRead* held = e.held.get(); held && held->ok())
        return nullptr;
    return &e;
}

} // namespace

std::optional<MapRead> MapVal::rows(std::string_view key, uint64_t first, uint64_t count) const {
    const MapEntry* e = part_to_read(*this, key);
    if (!e)
        return std::nullopt;
    return source->read_rows(e->key, first, count);
}

std::optional<MapRead> MapVal::box(std::string_view key, std::span<const uint64_t> first,
                                   std::span<const uint64_t> count) const {
    const MapEntry* e = part_to_read(*this, key);
    if (!e)
        return std::nullopt;
    return source->read_box(e->key, first, count);
}

bool operator==(const MapVal& a, const MapVal& b) {
    if (a.entries.size() != b.entries.size())
        return false;
    for (size_t i = 0; i < a.entries.size(); ++i) {
        if (a.entries[i].key != b.entries[i].key)
            return false;
        const MapRead& left = a.at(i);
        const MapRead& right = b.at(i);
        if (left.ok() != right.ok())
            return false;
        if (left.ok() && !(left.value() == right.value()))
            return false;
    }
    return true;
}

namespace {

void append_keys(std::string& out, const std::vector<std::string>& keys) {
    out += '[';
    for (size_t i = 0; i < keys.size(); ++i) {
        if (i)
            out += ", ";
        value::append_debug_str(out, keys[i]);
    }
    out += ']';
}

void append_member(std::string& out, const Member& m) {
    if (auto* f = std::get_if<Member::Field>(&m.v)) {
        out += "Field { elem: " + debug_text(f->elem) + ", space: " + debug_text(f->space) + " }";
    } else if (auto* g = std::get_if<Member::Group>(&m.v)) {
        out += "Group(";
        append_keys(out, g->keys);
        out += ')';
    } else if (auto* s = std::get_if<Member::Small>(&m.v)) {
        out += "Small(";
        append_debug_text(out, s->value);
        out += ')';
    } else {
        out += "Refused(";
        value::append_debug_str(out, std::get<Member::Refused>(m.v).reason);
        out += ')';
    }
}

} // namespace

std::string debug_text(const Member& m) {
    std::string out;
    append_member(out, m);
    return out;
}

std::string debug_text(const MapVal& m) {
    // Reads every entry, so the text shows each outcome rather than which ones happened
    // to be read before.
    std::string out = "MapVal { entries: [";
    for (size_t i = 0; i < m.entries.size(); ++i) {
        const MapEntry& e = m.entries[i];
        const MapRead& read = m.at(i);
        if (i)
            out += ", ";
        out += "MapEntry { key: ";
        value::append_debug_str(out, e.key);
        out += ", what: ";
        append_member(out, e.what());
        out += ", held: ";
        if (read.ok()) {
            out += "Ok(";
            append_debug_text(out, read.value());
            out += ')';
        } else {
            out += "Err(";
            value::append_debug_str(out, read.error());
            out += ')';
        }
        out += " }";
    }
    out += "], source: ";
    if (m.source)
        out += "Some(" + m.source->debug_text() + ")";
    else
        out += "None";
    return out + " }";
}

namespace value {

Result<Value, Msg> entry(const Value& v, std::string_view key) {
    const MapVal* m = v.if_map();
    if (!m)
        return Msg("a Str index reads an entry of a Map, and this is " + type_name(v));
    if (const MapRead* read = m->get(key))
        return *read;
    // Every key, up to a point: a table of a million columns would otherwise answer a
    // mistyped name with a message of megabytes, kept and shown wherever the failure is.
    std::string held;
    for (size_t i = 0; i < m->entries.size(); ++i) {
        if (i == ENTRY_KEYS_SHOWN) {
            held += ", … and " + std::to_string(m->entries.size() - i) + " more";
            break;
        }
        if (i)
            held += ", ";
        held += "`" + m->entries[i].key + "`";
    }
    return Msg("no key `" + std::string(key) + "` — this Map holds " + held);
}

} // namespace value

Result<Value, Msg> Value::entry(std::string_view key) const {
    return value::entry(*this, key);
}

} // namespace glimmer
