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
#include <memory>
#include <mutex>
#include <optional>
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
template <typename T> class OnceCell {
public:
    OnceCell() = default;
    explicit OnceCell(T value) : value_(std::move(value)), ready_(true) {}
    OnceCell(OnceCell&& o) noexcept : value_(std::move(o.value_)), ready_(o.ready_.load()) {}
    OnceCell& operator=(OnceCell&&) = delete;

    // The outcome when filled; null otherwise. Never blocks.
    const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

    // The outcome, computed by `fill` when the cell is empty. `fill` runs under the cell's
    // lock, so it must not read this same cell.
    template <typename F> const T& get_or_init(F&& fill) const {
        if (const T* v = get())
            return *v;
        std::lock_guard<std::mutex> lock(mu_);
        if (!ready_.load(std::memory_order_relaxed)) {
            value_.emplace(fill());
            ready_.store(true, std::memory_order_release);
        }
        return *value_;
    }

private:
    mutable std::mutex mu_;
    mutable std::optional<T> value_;
    mutable std::atomic<bool> ready_{false};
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

struct MapEntry {
    std::string key;
    Member what;
    OnceCell<MapRead> held;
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
    // The same, for a map literal's keys paired with its values in written order.
    static MapVal from_iter(std::vector<std::pair<std::string, Value>> pairs) {
        return held(std::move(pairs));
    }
    // A map read through `source`; cells start empty, except that a Small member's cell
    // holds a copy of its value and a Refused member's cell holds its reason as the failure.
    static MapVal deferred(std::vector<std::pair<std::string, Member>> members,
                           std::shared_ptr<const MapSource> source);

    size_t size() const { return entries.size(); }

    // Entry i's outcome, reading it first when its cell is empty. i < size().
    const MapRead& at(size_t i) const;
    // The first entry with exactly this key, read if needed; null when no entry has it.
    const MapRead* get(std::string_view key) const;
    std::optional<size_t> position(std::string_view key) const;
    std::vector<std::string> keys() const;
    // Rows of a field entry through the source (also after its whole read failed), leaving
    // the entry as it is; none when the entry is missing, not a field, read whole, or the map
    // has no source (the caller then reads the whole entry and takes its rows itself).
    std::optional<MapRead> rows(std::string_view key, uint64_t first, uint64_t count) const;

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

// The Str subscript of a map: the first entry with exactly this key, read once for the
// life of the map; a worded refusal for a value that is not a map or lacks the key.
Result<Value, Msg> entry(const Value& v, std::string_view key);

} // namespace value
} // namespace glimmer
