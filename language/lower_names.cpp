// The name table of one document (NameTable in language/lower.h).

#include "language/lower.h"

namespace glimmer {

void NameTable::reserve(std::size_t names) {
    entries_.reserve(names);
    grow(names);
}

void NameTable::grow(std::size_t names) {
    // At most three quarters full: probes stay short, and eight-byte slots keep the
    // table small enough to stay in cache beside the graph.
    std::size_t want = 16;
    while (want * 3 < (names + 1) * 4)
        want *= 2;
    if (want <= slots_.size())
        return;
    slots_.assign(want, Slot{});
    std::size_t mask = want - 1;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        auto h = static_cast<std::uint32_t>(graph::hash_text(entries_[i].name));
        std::size_t s = h & mask;
        while (slots_[s].at != NONE)
            s = (s + 1) & mask;
        slots_[s] = Slot{h, static_cast<std::uint32_t>(i)};
    }
}

std::optional<std::size_t> NameTable::lookup(std::string_view name, std::uint32_t hash,
                                             std::size_t& slot) const {
    if (slots_.empty()) {
        slot = 0;
        return std::nullopt;
    }
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot& s = slots_[i];
        if (s.at == NONE) {
            slot = i;
            return std::nullopt;
        }
        if (s.hash == hash && entries_[s.at].name == name)
            return s.at;
    }
}

std::size_t NameTable::insert(std::string_view name, std::uint32_t hash, std::size_t slot) {
    // Indices are 32 bits; a document with that many names has exhausted memory first.
    if (entries_.size() >= NONE - 1)
        throw std::bad_alloc();
    std::size_t at = entries_.size();
    entries_.push_back(Entry{name});
    if ((entries_.size() + 1) * 4 > slots_.size() * 3) {
        // Growing places every entry again, this one included.
        grow(entries_.size());
        return at;
    }
    slots_[slot] = Slot{hash, static_cast<std::uint32_t>(at)};
    return at;
}

void NameTable::declare(const Item& item) {
    auto hash = static_cast<std::uint32_t>(graph::hash_text(item.name));
    std::size_t slot = 0;
    auto found = lookup(item.name, hash, slot);
    std::size_t at = found ? *found : insert(item.name, hash, slot);
    Entry& e = entries_[at];
    if (!e.first) {
        e.first = &item;
        return;
    }
    if (e.more == NONE) {
        if (more_.size() >= NONE)
            throw std::bad_alloc();
        e.more = static_cast<std::uint32_t>(more_.size());
        more_.push_back({e.first});
    }
    more_[e.more].push_back(&item);
}

std::optional<std::size_t> NameTable::find(std::string_view name) const {
    std::size_t slot = 0;
    return lookup(name, static_cast<std::uint32_t>(graph::hash_text(name)), slot);
}

std::size_t NameTable::add(std::string_view name) {
    auto hash = static_cast<std::uint32_t>(graph::hash_text(name));
    std::size_t slot = 0;
    if (auto found = lookup(name, hash, slot))
        return *found;
    // A name no item declares is seldom met (undefined names, registry refusals): its
    // text is copied, as the caller's may not live as long as the table.
    const std::string& kept = owned_.emplace_back(name);
    return insert(kept, hash, slot);
}

const Item* NameTable::first(std::string_view name) const {
    auto at = find(name);
    return at ? entries_[*at].first : nullptr;
}

std::span<const Item* const> NameTable::items(std::string_view name) const {
    auto at = find(name);
    if (!at || !entries_[*at].first)
        return {};
    const Entry& e = entries_[*at];
    if (e.more != NONE)
        return more_[e.more];
    return std::span<const Item* const>(&e.first, 1);
}

} // namespace glimmer
