/*
 * Keeps lists of ids beside the chunked tables, so that limit failures and the readers of a port
 * are found without scanning every entry. A listed id may be stale or repeated, so it is looked up
 * in its table again before it counts. `ReadTable::set` appends to the lists, and `compact`
 * filters them through `collect`, the test lookups use.
 */
#include "eval/node_table.h"

#include <algorithm>

namespace glimmer::eval {

void MemoTable::erase_limit_failures(const std::function<bool(NodeId)>& keep) {
    std::vector<NodeId> kept;
    for (NodeId id : limits_) {
        // A repeat of an id already erased in this loop finds no entry and is skipped.
        const Memo* m = table_.find(id);
        if (!m || !m->result.is_limit_failure())
            continue;
        if (keep && keep(id))
            kept.push_back(id);
        else
            table_.erase(id);
    }
    limits_ = std::move(kept);
    limits_kept_ = limits_.size();
}

void MemoTable::count_literal(NodeId id) {
    std::vector<std::uint64_t>& words = literals_.edit();
    const std::size_t word = std::size_t(id) / 64;
    // Id 300 is bit 44 of word 4: with 4 words held, the vector grows to 8.
    if (word >= words.size())
        words.resize(grown_slots(NodeId(word), words.size()));
    words[word] |= std::uint64_t(1) << (id % 64);
}

bool MemoTable::holds_limit_failure() const {
    for (NodeId id : limits_) {
        const Memo* m = table_.find(id);
        if (m && m->result.is_limit_failure())
            return true;
    }
    return false;
}

void ReadTable::set(NodeId id, ReadSet rs) {
    ReadSet before;
    if (const ReadSet* old = table_.find(id))
        before = *old;
    const ReadSet& now = table_.set(id, std::move(rs));
    // A recomputation over the same ports (the common case) holds the very same set.
    if (before.shares(now))
        return;
    // Both sets must iterate in ascending order. From {a, c} to {b, c} only b gains the id; a's
    // list keeps it until compacted.
    auto prev = before.begin();
    for (const std::string& name : now) {
        while (prev != before.end() && *prev < name)
            ++prev;
        if (prev != before.end() && *prev == name)
            continue;
        ReaderMap& map = readers_.edit();
        auto at = map.find(std::string_view(name));
        if (at == map.end())
            at = map.emplace(name, Readers{}).first;
        Readers& r = at->second;
        r.ids.push_back(id);
        // With none kept, the 17th id triggers this. The new id survives because `table_` already
        // holds its set.
        if (r.ids.size() > 2 * r.kept + 16)
            compact(name, r);
    }
}

void ReadTable::collect(std::string_view name, std::vector<NodeId>& out) const {
    if (!readers_)
        return;
    auto at = readers_.get().find(name);
    if (at == readers_.get().end())
        return;
    for (NodeId id : at->second.ids)
        if (const ReadSet* rs = table_.find(id); rs && rs->contains(name))
            out.push_back(id);
}

void ReadTable::compact(std::string_view name, Readers& r) {
    // `collect` reads the list `r` holds, so survivors gather in a separate vector.
    std::vector<NodeId> live;
    collect(name, live);
    std::sort(live.begin(), live.end());
    live.erase(std::unique(live.begin(), live.end()), live.end());
    r.ids = std::move(live);
    r.kept = r.ids.size();
}

std::size_t ReadTable::slot_bytes() const {
    std::size_t bytes = table_.slot_bytes();
    if (readers_)
        for (const auto& [name, r] : readers_.get())
            bytes += r.ids.capacity() * sizeof(NodeId);
    return bytes;
}

void ReadTable::sort_unique(std::vector<NodeId>& ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

} // namespace glimmer::eval
