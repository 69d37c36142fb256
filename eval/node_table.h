#pragma once
// Tables keyed by node id. Ids are dense indices into one graph, so a table is a vector
// with a slot per id up to the highest one stored: a lookup is one index, and a memo entry
// costs its own size rather than a hash node's.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/heap.h"
#include "eval/outcome.h"
#include "value/node_id.h"

namespace glimmer::eval {

// The slots a table holds once `id` is stored: at least twice as many as before, so that
// storing ids in ascending order moves the slots a logarithmic number of times.
inline std::size_t grown_slots(NodeId id, std::size_t slots) {
    const std::size_t need = std::size_t(id) + 1;
    return need > slots * 2 ? need : slots * 2;
}

template <typename T> class NodeTable {
public:
    const T* find(NodeId id) const { return id < slots_.size() && slots_[id] ? &*slots_[id] : nullptr; }
    // Valid until the next insertion, which may move every entry.
    T* find(NodeId id) { return id < slots_.size() && slots_[id] ? &*slots_[id] : nullptr; }
    bool contains(NodeId id) const { return find(id) != nullptr; }

    T& set(NodeId id, T value) {
        if (id >= slots_.size())
            slots_.resize(grown_slots(id, slots_.size()));
        if (!slots_[id])
            ++count_;
        slots_[id] = std::move(value);
        return *slots_[id];
    }
    bool erase(NodeId id) {
        if (id >= slots_.size() || !slots_[id])
            return false;
        slots_[id].reset();
        --count_;
        return true;
    }
    // Makes room for the ids of a graph of `nodes` nodes at once.
    void reserve_ids(std::size_t nodes) {
        if (nodes <= slots_.size())
            return;
        heap::reserve_huge(slots_, nodes);
        slots_.resize(nodes);
    }
    void clear() {
        slots_.clear();
        count_ = 0;
    }

    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // Bytes held by the slots themselves (not by what the entries own).
    std::size_t slot_bytes() const { return slots_.capacity() * sizeof(std::optional<T>); }

    // f(id, entry) for every entry, in increasing id order.
    template <typename F> void for_each(F&& f) const {
        for (std::size_t i = 0; i < slots_.size(); ++i)
            if (slots_[i])
                f(static_cast<NodeId>(i), *slots_[i]);
    }

private:
    std::vector<std::optional<T>> slots_;
    std::size_t count_ = 0;
};

// The memo: a node table that also knows which entries hold limit failures, so that a
// commit drops them without walking every entry.
class MemoTable {
public:
    const Memo* find(NodeId id) const { return table_.find(id); }
    // Valid until the next insertion.
    Memo* find(NodeId id) { return table_.find(id); }
    bool contains(NodeId id) const { return table_.contains(id); }

    Memo& set(NodeId id, Memo memo);
    bool erase(NodeId id) { return table_.erase(id); }
    void reserve_ids(std::size_t nodes) { table_.reserve_ids(nodes); }
    void clear() {
        table_.clear();
        limits_.clear();
    }
    // Removes every entry whose result is a failure with its limit flag set.
    void erase_limit_failures();

    std::size_t size() const { return table_.size(); }
    std::size_t slot_bytes() const { return table_.slot_bytes(); }
    template <typename F> void for_each(F&& f) const { table_.for_each(std::forward<F>(f)); }

private:
    NodeTable<Memo> table_;
    // Entries that held a limit failure when stored; some may have been replaced since.
    std::vector<NodeId> limits_;
};

// The read sets, and for each port name the nodes whose read set holds it: what a write of
// that port can reach is found without a walk over every entry.
//
// The readers of a name are kept as a list of ids that may hold ids whose read set has
// dropped the name since, and repeats; lookups filter those out, and a list is compacted
// once it has grown to twice what its last compaction left, so it stays within a small
// factor of its live readers however often read sets change.
class ReadTable {
public:
    const ReadSet* find(NodeId id) const { return table_.find(id); }
    bool contains(NodeId id) const { return table_.contains(id); }

    // Replaces the node's read set; the node joins the readers of each name it adds.
    void set(NodeId id, ReadSet rs);
    void reserve_ids(std::size_t nodes) { table_.reserve_ids(nodes); }
    void clear() {
        table_.clear();
        readers_.clear();
    }

    // The nodes whose read set holds any of `names`, in increasing id order.
    template <typename Names>
    requires(!std::is_convertible_v<const Names&, std::string_view>) std::vector<NodeId> readers(
        const Names& names)
    const {
        std::vector<NodeId> out;
        for (const auto& name : names)
            collect(name, out);
        sort_unique(out);
        return out;
    }
    std::vector<NodeId> readers(std::string_view name) const {
        return readers(std::initializer_list<std::string_view>{name});
    }

    std::size_t size() const { return table_.size(); }
    // Bytes held by the slots and the reader lists (not by the names or the sets).
    std::size_t slot_bytes() const;
    template <typename F> void for_each(F&& f) const { table_.for_each(std::forward<F>(f)); }

private:
    struct Readers {
        std::vector<NodeId> ids;
        // Entries the last compaction left.
        std::size_t kept = 0;
    };
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    // Appends the live readers of one name, unsorted, possibly repeated.
    void collect(std::string_view name, std::vector<NodeId>& out) const;
    static void sort_unique(std::vector<NodeId>& ids);
    void compact(std::string_view name, Readers& r);

    NodeTable<ReadSet> table_;
    std::unordered_map<std::string, Readers, Hash, std::equal_to<>> readers_;
};

// The results of open nodes under the current frames of running loops. A loop clears it at
// every step, so it is filled and emptied once per site of a comprehension: a slot per id
// (as NodeTable) and the list of the ids set since the last clear, so that a clear costs what
// the step stored, and a step allocates nothing once the slots have grown.
class OpenResults {
public:
    const EvalResult* find(NodeId id) const { return id < slots_.size() && slots_[id] ? &*slots_[id] : nullptr; }
    void insert_or_assign(NodeId id, EvalResult r);
    void clear() {
        for (NodeId id : set_)
            slots_[id].reset();
        set_.clear();
    }
    bool empty() const { return set_.empty(); }

private:
    std::vector<std::optional<EvalResult>> slots_;
    std::vector<NodeId> set_;
};

} // namespace glimmer::eval
