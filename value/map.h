#pragma once
// Maps: named entries in insertion order, shared by every copy of a Map value.
//
//   OnceCell    a cell filled at most once, by whichever thread comes first
//   MapSource   the lazy backend of a deferred map (the HDF5 group reader implements it)
//   Member      what an entry is before it is read
//   MapVal      the entries, each with its read-once cell, and the optional source
//   value::     `entry`, the Str subscript of a map
//
// A held map is built with every cell filled. A deferred map reads an entry through its
// source the first time anyone asks, once for the life of the map: the outcome, a failure
// included, stays in the cell and every later reader on any thread sees it. The cells are
// the only state of a map that ever changes.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "value/value.h"

namespace glimmer {

// A value filled at most once and never emptied. Readers of an empty cell that arrive
// while another thread fills it wait for that fill and then see its outcome. Moving is
// for building only: a cell is never moved once other threads can reach it.
//
// A map of a wide table holds a cell per column, so the cell is the value and one byte of
// state, with no lock of its own: the filling thread marks the cell, and others wait on
// the mark.
template <typename T> class OnceCell {
public:
    OnceCell() {}
    explicit OnceCell(T value) {
        new (&slot_.value) T(std::move(value));
        state_.store(READY, std::memory_order_relaxed);
    }
    // Filled with T made from `args` where it lies: a map's entries are made by the million.
    template <typename... A> explicit OnceCell(std::in_place_t, A&&... args) {
        new (&slot_.value) T(std::forward<A>(args)...);
        state_.store(READY, std::memory_order_relaxed);
    }
    OnceCell(OnceCell&& o) noexcept {
        if (o.state_.load(std::memory_order_acquire) == READY) {
            new (&slot_.value) T(std::move(o.slot_.value));
            state_.store(READY, std::memory_order_relaxed);
        }
    }
    OnceCell& operator=(OnceCell&&) = delete;
    ~OnceCell() {
        if (state_.load(std::memory_order_acquire) == READY)
            slot_.value.~T();
    }

    // The outcome when filled; null otherwise. Never blocks.
    const T* get() const { return state_.load(std::memory_order_acquire) == READY ? &slot_.value : nullptr; }

    // The outcome, computed by `fill` when the cell is empty. Other readers wait while `fill`
    // runs, so it must not read this same cell. When `fill` throws, the cell stays empty and
    // the next reader fills it.
    template <typename F> const T& get_or_init(F&& fill) const {
        for (;;) {
            std::uint8_t seen = state_.load(std::memory_order_acquire);
            if (seen == READY)
                return slot_.value;
            if (seen == EMPTY) {
                if (!state_.compare_exchange_strong(seen, FILLING, std::memory_order_acquire))
                    continue;
                try {
                    new (&slot_.value) T(fill());
                } catch (...) {
                    state_.store(EMPTY, std::memory_order_release);
                    state_.notify_all();
                    throw;
                }
                state_.store(READY, std::memory_order_release);
                state_.notify_all();
                return slot_.value;
            }
            state_.wait(FILLING, std::memory_order_acquire);
        }
    }

private:
    static constexpr std::uint8_t EMPTY = 0, FILLING = 1, READY = 2;
    union Slot {
        Slot() {}
        ~Slot() {}
        T value;
    };
    mutable Slot slot_;
    mutable std::atomic<std::uint8_t> state_{EMPTY};
};

// The outcome of reading an entry: its value, or the message of the failed read.
using MapRead = Result<Value, Msg>;

// The lazy backend of a deferred map. Shared between threads: both reads may run on the
// evaluation thread and the main thread at once.
class MapSource {
public:
    virtual ~MapSource() = default;
    // Embedded in the map's debug text.
    virtual std::string debug_text() const = 0;
    // The whole value of an entry the map lists. Called at most once per entry of a map.
    virtual MapRead read(const std::string& key) const = 0;
    // Rows [first, first + count) of a field entry along its leading axis; not kept.
    virtual MapRead read_rows(const std::string& key, uint64_t first, uint64_t count) const = 0;
    // The box of sites [first[i], first[i] + count[i]) on each axis i of a field entry, the
    // result's axes starting at `first`; not kept. None when the source reads no boxes (only
    // an HDF5 group reads a box of a field on every axis alone).
    virtual std::optional<MapRead> read_box(const std::string& key, std::span<const uint64_t> first,
                                            std::span<const uint64_t> count) const {
        (void)key;
        (void)first;
        (void)count;
        return std::nullopt;
    }
    // The whole value of the entry at `index`, called in place of `read` (at most once per
    // entry): a source that keeps its entries by position answers without a search by key.
    virtual MapRead read_at(size_t index, const std::string& key) const {
        (void)index;
        return read(key);
    }
};

// What an entry is before it is read.
struct Member {
    // An array entry whose data has not been read.
    struct Field {
        Elem elem;
        IndexSpace space;
    };
    // A nested map, listed by its keys.
    struct Group {
        std::vector<std::string> keys;
    };
    // An entry whose value is known.
    struct Small {
        Value value;
    };
    // An entry that cannot be read, and why.
    struct Refused {
        std::string reason;
    };

    std::variant<Field, Group, Small, Refused> v;

    // An Array of rank 1 or more gives Field, a Map its keys as Group, anything else Small.
    static Member of(const Value& value);
};

// One entry. A held map's entries are their values from the start, and what such an entry is
// is read off its value; only a deferred map's entries keep what they were listed as, apart
// (most entries of a wide HDF5 group are read whole, and then keep nothing beside their
// value). An unlisted entry of a map with a source (a wide table's column, `push_unread`) is
// what its value is once read, and says nothing before: an empty Refused.
struct MapEntry {
    std::string key;
    std::unique_ptr<const Member> listed; // a deferred map's entries only
    OnceCell<MapRead> held;

    MapEntry(std::string k, OnceCell<MapRead> cell) : key(std::move(k)), held(std::move(cell)) {}
    // A held entry, its cell filled with `value`.
    MapEntry(std::string&& k, Value&& value) : key(std::move(k)), held(std::in_place, std::in_place, std::move(value)) {}
    MapEntry(std::string k, Member what, OnceCell<MapRead> cell)
        : key(std::move(k)), listed(std::make_unique<const Member>(std::move(what))), held(std::move(cell)) {}

    // What the entry is before it is read: as listed, or what its value is (`Member::of`).
    Member what() const;
    // The listed field's space, when the entry was listed as a field; null otherwise.
    const IndexSpace* listed_field() const;
};

struct MapVal {
    std::vector<MapEntry> entries;
    std::shared_ptr<const MapSource> source; // present exactly for deferred maps
    // The deepest nesting among the values known when the map is built, plus one (see
    // `Value::nesting`); what a source reads later is data, one level of its own.
    uint32_t nesting = 1;
    // The same for `Value::weight`.
    uint64_t weight = 1;

    // A map without a source; every cell starts filled with its value.
    static MapVal held(std::vector<std::pair<std::string, Value>> pairs);
    // Appends a filled entry to a map without a source (a reader that builds a wide map
    // entry by entry, without a list of pairs beside it).
    void push_held(std::string key, Value value);
    // The same, for a map literal's keys paired with its values in written order.
    static MapVal from_iter(std::vector<std::pair<std::string, Value>> pairs) {
        return held(std::move(pairs));
    }
    // A map read through `source`; cells start empty, except that a Small member's cell
    // holds a copy of its value and a Refused member's cell holds its reason as the failure.
    static MapVal deferred(std::vector<std::pair<std::string, Member>> members,
                           std::shared_ptr<const MapSource> source);
    // Appends an entry with an empty cell and no listing, read through the source's `read_at`
    // the first time it is needed: the lightest entry there is, for a source that keeps its
    // values by position and answers every read.
    void push_unread(std::string key);

    size_t size() const { return entries.size(); }

    // Entry i's value, for the one holder of a held map (`Value::map_held_once`) to change
    // where it lies: no reader can be waiting on a cell of a map no one else holds. Null when
    // the entry's read failed. Inline: a fold's `merge` in place asks it at every step.
    Value* owned_value(size_t i) {
        const MapRead* read = entries[i].held.get();
        return read && read->ok() ? const_cast<Value*>(&read->value()) : nullptr;
    }

    // Entry i's outcome, reading it first when its cell is empty. i < size().
    const MapRead& at(size_t i) const {
        if (const MapRead* held = entries[i].held.get())
            return *held;
        return read_at(i);
    }
    // The first entry with exactly this key, read if needed; null when no entry has it.
    const MapRead* get(std::string_view key) const {
        auto i = position(key);
        return i ? &at(*i) : nullptr;
    }
    // Inline, and the length and last character told apart before the characters are
    // compared: a step's `m["n"]` and `merge` look their keys up at every step of a fold.
    // The short names most Maps are keyed by are compared here, a character at a time,
    // rather than through a call.
    std::optional<size_t> position(std::string_view key) const {
        const size_t n = key.size();
        for (size_t i = 0; i < entries.size(); ++i) {
            const std::string& k = entries[i].key;
            if (k.size() != n)
                continue;
            if (n == 0)
                return i;
            if (k[n - 1] != key[n - 1])
                continue;
            if (n <= SHORT_KEY ? same_start(k.data(), key.data(), n - 1)
                               : std::memcmp(k.data(), key.data(), n - 1) == 0)
                return i;
        }
        return std::nullopt;
    }
    std::vector<std::string> keys() const;
    static constexpr size_t SHORT_KEY = 16;
    static bool same_start(const char* a, const char* b, size_t n) {
        for (size_t j = 0; j < n; ++j)
            if (a[j] != b[j])
                return false;
        return true;
    }
    // Rows of a field entry through the source (also after its whole read failed), leaving
    // the entry as it is; none when the entry is missing, not a field, read whole, or the map
    // has no source (the caller then reads the whole entry and takes its rows itself).
    std::optional<MapRead> rows(std::string_view key, uint64_t first, uint64_t count) const;
    // A box of a field entry through the source, on the same terms as `rows`; none also when
    // the source reads no boxes. A subscript with a range on every axis of a map's member, or
    // a chain of them, reads only that box through it.
    std::optional<MapRead> box(std::string_view key, std::span<const uint64_t> first,
                               std::span<const uint64_t> count) const;

    // The (key, value) pairs in entry order. Each entry is read when the walk reaches it;
    // entries whose read fails are skipped.
    class Iter {
    public:
        using value_type = std::pair<const std::string&, const Value&>;
        Iter(const MapVal* map, size_t i) : map_(map), i_(i) { settle(); }
        value_type operator*() const { return {map_->entries[i_].key, map_->at(i_).value()}; }
        Iter& operator++() {
            ++i_;
            settle();
            return *this;
        }
        friend bool operator==(const Iter& a, const Iter& b) { return a.i_ == b.i_; }

    private:
        void settle() {
            while (i_ < map_->entries.size() && !map_->at(i_).ok())
                ++i_;
        }
        const MapVal* map_;
        size_t i_;
    };
    struct Range {
        const MapVal* map;
        Iter begin() const { return Iter(map, 0); }
        Iter end() const { return Iter(map, map->entries.size()); }
    };
    Range iter() const { return Range{this}; }

private:
    // Entry i's outcome when its cell is empty: read through the source, once.
    const MapRead& read_at(size_t i) const;
};

// Entry by entry, stopping at the first difference: equal keys, then both reads failed
// (messages not compared) or both succeeded with equal values. Members and sources take
// no part. Reads the deferred entries it reaches.
bool operator==(const MapVal& a, const MapVal& b);

// MapVal { entries: [MapEntry { key: "a", what: Small(Int(1)), held: Ok(Int(1)) }], source: None }.
// Unread cells print as Unread, failed ones as Err("message"), a source as Some(its text).
std::string debug_text(const MapVal& m);
std::string debug_text(const Member& m);

namespace value {

// The keys a missing key's message lists, at most; the rest are counted.
inline constexpr size_t ENTRY_KEYS_SHOWN = 50;

// The Str subscript of a map: the first entry with exactly this key, read once for the
// life of the map; a worded refusal for a value that is not a map or lacks the key.
Result<Value, Msg> entry(const Value& v, std::string_view key);

} // namespace value
} // namespace glimmer
