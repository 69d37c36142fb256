// The name table of one document (NameTable in elab/lower.h).

#include "elab/lower.h"

#include <new>

#include "base/heap.h"

namespace glimmer {

namespace {

// Keeps the low 32 bits of the text hash. Two names can share a value, so `lookup` also compares
// the text.
std::uint32_t name_hash(std::string_view name) {
    return static_cast<std::uint32_t>(graph::hash_text(name));
}

} // namespace

void NameTable::reserve(std::size_t names) {
    heap::reserve_huge(entries_, names);
    if (!slots_.fits(names))
        grow(names);
}

// Rebuilds the slots from `entries_`. Entries keep their positions, so an index handed out earlier
// still names the same entry, but a `hole` found before the rebuild is void.
void NameTable::grow(std::size_t names) {
    slots_.reset(graph::TagSlots::capacity_for(names));
    for (std::size_t i = 0; i < entries_.size(); ++i)
        slots_.add(name_hash(entries_[i].name), static_cast<std::uint32_t>(i));
}

// On a miss, `hole` receives the free place for this hash, which `insert` can fill without probing
// again.
std::optional<std::size_t> NameTable::lookup(std::string_view name, std::uint32_t hash,
                                             std::size_t& hole) const {
    if (slots_.capacity() == 0) {
        hole = 0;
        return std::nullopt;
    }
    std::uint32_t at = slots_.find(
        hash, [&](std::uint32_t i) { return entries_[i].name == name; }, hole);
    if (at == graph::TagSlots::NONE)
        return std::nullopt;
    return at;
}

// Expects a `lookup` of the same name and hash that has just missed, with nothing entered since.
std::size_t NameTable::insert(std::string_view name, std::uint32_t hash, std::size_t hole) {
    // Indices are 32 bits; a document with that many names has exhausted memory first.
    if (entries_.size() >= graph::TagSlots::NONE - 1)
        throw std::bad_alloc();
    std::size_t at = entries_.size();
    entries_.push_back(Entry{name});
    if (!slots_.fits(entries_.size())) {
        // Growing places every entry again, this one included.
        grow(entries_.size() * 2);
        return at;
    }
    slots_.place(hole, hash, static_cast<std::uint32_t>(at));
    return at;
}

// Finds or makes the entry for the item's name but does not record the item itself; that is
// `declare_at`'s work, on the position returned here.
std::size_t NameTable::enter(const Item& item) {
    std::uint32_t hash = name_hash(item.name);
    std::size_t hole = 0;
    auto found = lookup(item.name, hash, hole);
    return found ? *found : insert(item.name, hash, hole);
}

// The span points into the table's own storage, for a single item at the entry's `first` field, so
// it must not be held while names are entered or items declared.
std::span<const Item* const> NameTable::items_at(std::size_t at) const {
    const Entry& e = entries_[at];
    if (!e.first)
        return {};
    if (e.more != NONE)
        return more_[e.more];
    return std::span<const Item* const>(&e.first, 1);
}

// One item sits in the entry itself. The second opens a list in `more_` that starts with the
// first, so declaration order is kept and later items are appended.
void NameTable::declare_at(std::size_t at, const Item& item) {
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

void NameTable::forget_resolutions() {
    for (Entry& e : entries_) {
        e.state = State::Unresolved;
        e.node = 0;
    }
}

// Reports misses to `watch` too, with a null item, count 0 and an all-ones position. A name that
// was entered but never declared reports its real position with a null item.
std::optional<std::size_t> NameTable::find(std::string_view name) const {
    std::size_t hole = 0;
    auto at = lookup(name, name_hash(name), hole);
    if (watch) {
        const Item* first = at ? entries_[*at].first : nullptr;
        watch->looked_up(name, first, first ? items_at(*at).size() : 0, at ? *at : ~std::size_t(0));
    }
    return at;
}

std::size_t NameTable::add(std::string_view name) {
    std::uint32_t hash = name_hash(name);
    std::size_t hole = 0;
    if (auto found = lookup(name, hash, hole))
        return *found;
    // A name no item declares is seldom met (undefined names, registry refusals): its
    // text is copied, as the caller's may not live as long as the table.
    const std::string& kept = owned_.emplace_back(name);
    return insert(kept, hash, hole);
}

// Null means either that the name is not in the table or that no item declares it.
const Item* NameTable::first(std::string_view name) const {
    auto at = find(name);
    return at ? entries_[*at].first : nullptr;
}

std::span<const Item* const> NameTable::items(std::string_view name) const {
    auto at = find(name);
    return at ? items_at(*at) : std::span<const Item* const>();
}

} // namespace glimmer
