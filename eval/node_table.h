#pragma once
// Tables keyed by node id. Ids are dense indices into one graph, so a table is a vector of
// chunks of ids: a lookup is a few indices, and a memo entry costs its own size rather than
// a hash node's. Copies share the chunks until written.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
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

// A value shared by copies of its holder until one of them changes it: `edit` gives the
// holder a copy of its own first when another holder shares it. The count is atomic, so
// holders may live on different threads; a shared value is never written, so reading it
// needs no lock. (A shared_ptr's `use_count` is read without ordering, which cannot tell
// that another thread's last reads of the value are over before this one writes it.)
template <typename T> class Cow {
public:
    Cow() = default;
    Cow(const Cow& o) : box_(o.box_) {
        if (box_)
            box_->refs.fetch_add(1, std::memory_order_relaxed);
    }
    Cow(Cow&& o) noexcept : box_(std::exchange(o.box_, nullptr)) {}
    Cow& operator=(const Cow& o) {
        Cow(o).swap(*this);
        return *this;
    }
    Cow& operator=(Cow&& o) noexcept {
        Cow(std::move(o)).swap(*this);
        return *this;
    }
    ~Cow() { drop(); }
    void swap(Cow& o) noexcept { std::swap(box_, o.box_); }

    explicit operator bool() const { return box_ != nullptr; }
    // Whether this holder holds a value no other holder shares: `edit` would copy nothing.
    bool alone() const { return box_ && box_->refs.load(std::memory_order_acquire) == 1; }
    // Valid while this holder holds it unchanged.
    const T& get() const { return box_->value; }
    // The value, made first (default) when there is none, and copied first when shared.
    T& edit() {
        if (!box_)
            box_ = new Box();
        else if (box_->refs.load(std::memory_order_acquire) != 1) {
            Box* own = new Box(box_->value);
            drop();
            box_ = own;
        }
        return box_->value;
    }

private:
    struct Box {
        Box() = default;
        explicit Box(const T& v) : value(v) {}
        std::atomic<std::uint32_t> refs{1};
        T value;
    };
    void drop() noexcept {
        if (box_ && box_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete box_;
        box_ = nullptr;
    }
    Box* box_ = nullptr;
};

// The entries are kept in chunks of CHUNK ids, each shared by copies of the table until one
// of them writes into it: a copy costs a pointer per chunk, not an entry per node, and
// each copy pays for the chunks it changes. The evaluation thread's walks start from such
// a copy of the session's tables, which grow with the graph.
//
// A chunk holds only the entries present, in the order they were stored, and for each of
// its ids the place of its entry (a byte). So a chunk costs what it holds and a byte per id:
// a document's memos skip its literals, about every other id, which a slot per id would
// leave half empty. A lookup is two loads, and an entry stored in any order is appended.
// (Entries packed in id order and found by counting the bits below an id would save the
// bytes, but this build's baseline instruction set has no bit count: each lookup would call
// a library routine, and an entry stored out of order would move those after it.)
template <typename T> class NodeTable {
public:
    static constexpr std::size_t CHUNK = 128;

    const T* find(NodeId id) const {
        const std::size_t c = std::size_t(id) / CHUNK;
        if (c >= chunks_.size() || !chunks_[c])
            return nullptr;
        const Chunk& chunk = chunks_[c].get();
        const std::uint8_t at = chunk.place[std::size_t(id) % CHUNK];
        return at ? &chunk.entries[at - 1] : nullptr;
    }
    // The entry, to be changed in place; its chunk becomes this table's own first. Valid
    // until the next insertion or edit.
    T* edit(NodeId id) {
        const std::size_t c = std::size_t(id) / CHUNK;
        const std::size_t i = std::size_t(id) % CHUNK;
        if (c >= chunks_.size() || !chunks_[c] || !chunks_[c].get().place[i])
            return nullptr;
        Chunk& chunk = chunks_[c].edit();
        return &chunk.entries[chunk.place[i] - 1];
    }
    bool contains(NodeId id) const { return find(id) != nullptr; }

    // Stores the entry; valid until the next insertion or edit.
    T& set(NodeId id, T value) {
        const std::size_t c = std::size_t(id) / CHUNK;
        const std::size_t i = std::size_t(id) % CHUNK;
        if (c >= chunks_.size())
            chunks_.resize(grown_slots(NodeId(c), chunks_.size()));
        Chunk& chunk = chunks_[c].edit();
        if (const std::uint8_t at = chunk.place[i])
            return chunk.entries[at - 1] = std::move(value);
        std::vector<T>& e = chunk.entries;
        if (e.empty()) {
            // A new chunk is made the size of the one before it, which holds by now what it
            // will hold (ids are mostly stored in ascending order) and gives back its spare
            // room: a document's chunks hold about as many entries each.
            std::size_t room = 8;
            if (c > 0 && chunks_[c - 1]) {
                settle(c - 1);
                room = std::max(room, chunks_[c - 1].get().entries.size());
            }
            e.reserve(room);
        } else if (e.size() == e.capacity()) {
            // Grown by half rather than doubled: a chunk that outgrows its guess (stored out
            // of order, or changed after a copy was made to measure) keeps little spare room.
            e.reserve(std::min(CHUNK, std::max<std::size_t>(8, e.size() + e.size() / 2)));
        }
        e.push_back(std::move(value));
        chunk.place[i] = static_cast<std::uint8_t>(e.size());
        ++count_;
        return e.back();
    }
    bool erase(NodeId id) {
        if (!contains(id))
            return false;
        const std::size_t c = std::size_t(id) / CHUNK;
        const std::size_t i = std::size_t(id) % CHUNK;
        --count_;
        // A chunk left empty goes, shared or not.
        if (chunks_[c].get().entries.size() == 1) {
            chunks_[c] = {};
            return true;
        }
        // The last entry moves into the place this one leaves.
        Chunk& chunk = chunks_[c].edit();
        const std::uint8_t hole = chunk.place[i];
        const auto last = static_cast<std::uint8_t>(chunk.entries.size());
        if (hole != last) {
            chunk.entries[hole - 1] = std::move(chunk.entries.back());
            *std::find(chunk.place.begin(), chunk.place.end(), last) = hole;
        }
        chunk.entries.pop_back();
        chunk.place[i] = 0;
        return true;
    }
    // Makes room for the ids of a graph of `nodes` nodes at once.
    void reserve_ids(std::size_t nodes) {
        const std::size_t chunks = (nodes + CHUNK - 1) / CHUNK;
        if (chunks > chunks_.size())
            chunks_.resize(chunks);
    }
    void clear() {
        chunks_.clear();
        count_ = 0;
    }

    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // Bytes held by the chunks and their entries themselves (not by what the entries own),
    // shared or not.
    std::size_t slot_bytes() const {
        std::size_t bytes = chunks_.capacity() * sizeof(Cow<Chunk>);
        for (const Cow<Chunk>& c : chunks_)
            if (c)
                bytes += sizeof(Chunk) + c.get().entries.capacity() * sizeof(T);
        return bytes;
    }

    // f(id, entry) for every entry, in increasing id order.
    template <typename F> void for_each(F&& f) const {
        for (std::size_t c = 0; c < chunks_.size(); ++c) {
            if (!chunks_[c])
                continue;
            const Chunk& chunk = chunks_[c].get();
            for (std::size_t i = 0; i < CHUNK; ++i)
                if (const std::uint8_t at = chunk.place[i])
                    f(static_cast<NodeId>(c * CHUNK + i), chunk.entries[at - 1]);
        }
    }

private:
    static_assert(CHUNK <= 255, "a place is a byte, zero for none");

    // Gives back the spare room of a chunk this table alone holds (a shared chunk has none:
    // a copy is made to measure).
    void settle(std::size_t c) {
        if (chunks_[c].alone() && chunks_[c].get().entries.capacity() > chunks_[c].get().entries.size())
            chunks_[c].edit().entries.shrink_to_fit();
    }

    struct Chunk {
        // For each id of the chunk, one more than the place of its entry; zero for none.
        std::array<std::uint8_t, CHUNK> place{};
        // The entries present, in the order they were stored.
        std::vector<T> entries;
    };
    std::vector<Cow<Chunk>> chunks_;
    std::size_t count_ = 0;
};

// The memo: a node table that also knows which entries hold limit failures, so that a
// commit drops them without walking every entry.
class MemoTable {
public:
    const Memo* find(NodeId id) const { return table_.find(id); }
    // The entry, to be changed in place (see `NodeTable::edit`).
    Memo* edit(NodeId id) { return table_.edit(id); }
    bool contains(NodeId id) const { return table_.contains(id); }

    Memo& set(NodeId id, Memo memo);
    bool erase(NodeId id) { return table_.erase(id); }
    void reserve_ids(std::size_t nodes) { table_.reserve_ids(nodes); }
    void clear() {
        table_.clear();
        literals_ = {};
        limits_.clear();
        limits_kept_ = 0;
    }
    // Whether a literal has been counted as a computation since the table was made or
    // cleared, memoised or read beneath a node without an entry (see
    // `Evaluator::read_literal`); and the mark that it has.
    bool literal_counted(NodeId id) const {
        const std::size_t word = std::size_t(id) / 64;
        return literals_ && word < literals_.get().size() && (literals_.get()[word] >> (id % 64) & 1u);
    }
    void count_literal(NodeId id);
    // Removes every entry whose result is a failure with its limit flag set; with `keep`,
    // only those of the nodes it answers false for.
    void erase_limit_failures(const std::function<bool(NodeId)>& keep = nullptr);
    // Whether an entry holds a failure with its limit flag set; costs the entries that held
    // one since the last `erase_limit_failures`, not the whole table.
    bool holds_limit_failure() const;

    std::size_t size() const { return table_.size(); }
    std::size_t slot_bytes() const { return table_.slot_bytes(); }
    template <typename F> void for_each(F&& f) const { table_.for_each(std::forward<F>(f)); }

private:
    NodeTable<Memo> table_;
    // A bit per literal counted, shared by copies until one of them marks a new one: a
    // literal costs a step of the budget the first time these tables read it, as it did
    // when it was memoised, and nothing after.
    Cow<std::vector<std::uint64_t>> literals_;
    // Entries that held a limit failure when stored; some may have been replaced since, and
    // some listed twice. Filtered once it has grown to twice what the last filter left.
    std::vector<NodeId> limits_;
    std::size_t limits_kept_ = 0;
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
        readers_ = {};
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

    using ReaderMap = std::unordered_map<std::string, Readers, Hash, std::equal_to<>>;
    NodeTable<ReadSet> table_;
    // Shared by copies of the table until one of them adds a reader.
    Cow<ReaderMap> readers_;
};

// The results of open nodes under the current frames of running loops. A loop clears it at
// every step, so it is filled and emptied once per site of a comprehension: a slot per id
// (as NodeTable) and the list of the ids set since the last clear, so that a clear costs what
// the step stored, and a step allocates nothing once the slots have grown.
class OpenResults {
public:
    const EvalResult* find(NodeId id) const { return id < slots_.size() && slots_[id] ? &*slots_[id] : nullptr; }
    // Copied into its slot, where the caller keeps its own to return.
    void insert_or_assign(NodeId id, const EvalResult& r);
    // Forgets one result, so that the node is computed again if asked before the next step.
    void erase(NodeId id) {
        if (id < slots_.size())
            slots_[id].reset();
    }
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
