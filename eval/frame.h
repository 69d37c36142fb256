#pragma once
// The frames that running folds and comprehensions install in the evaluator, by header
// depth, and that slot reads consult. A loop replaces the frame at its depth while it runs
// and puts back what it found when it ends, whatever the outcome.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "value/value.h"

namespace glimmer::eval {

// One item of a walk frame, one per lockstep collection in binder order.
struct SiteElem {
    // The walk's current site, read as a site value (a walk over an index space).
    struct Site {
        friend bool operator==(const Site&, const Site&) = default;
    };
    // The walk's current site on a one-axis range, read as an Int.
    struct Index {
        friend bool operator==(const Index&, const Index&) = default;
    };
    // The current element of a field or list collection.
    std::variant<Value, Site, Index> v;
};

struct Frame {
    struct Fold {
        Value acc;
        // The driver's current element; none in a fold without a driver.
        std::optional<Value> elem;
    };
    struct Walk {
        std::vector<std::int64_t> site;
        std::vector<SiteElem> items;
        // Earlier sites of this walk with the same frame key (0 unless the body holds state).
        std::uint64_t occurrence = 0;
    };
    std::variant<Fold, Walk> v;

    const Fold* if_fold() const { return std::get_if<Fold>(&v); }
    const Walk* if_walk() const { return std::get_if<Walk>(&v); }
};

// The frames of the running loops, by header depth, read as a map from depth to frame. A
// depth's entry stays allocated when its loop ends: a loop met at every step of another
// puts its frame in and takes it out each time, and neither allocates nor searches a tree.
// An entry's address holds while the table lives, present or not.
class FrameTable {
public:
    using value_type = std::pair<const std::uint64_t, Frame>;

    template <bool Const> class Iter {
    public:
        using Table = std::conditional_t<Const, const FrameTable, FrameTable>;
        using Entry = std::conditional_t<Const, const value_type, value_type>;
        Iter(Table* t, std::size_t at) : t_(t), at_(at) { skip(); }
        Entry& operator*() const { return *t_->slots_[at_].entry; }
        Entry* operator->() const { return t_->slots_[at_].entry.get(); }
        Iter& operator++() {
            ++at_;
            skip();
            return *this;
        }
        friend bool operator==(const Iter& a, const Iter& b) { return a.at_ == b.at_; }

    private:
        void skip() {
            while (at_ < t_->slots_.size() && !t_->slots_[at_].present)
                ++at_;
        }
        Table* t_;
        std::size_t at_;
    };
    using iterator = Iter<false>;
    using const_iterator = Iter<true>;

    FrameTable() = default;
    FrameTable(const FrameTable& o) { *this = o; }
    FrameTable& operator=(const FrameTable& o) {
        if (this != &o) {
            clear();
            for (const auto& [d, f] : o)
                insert_or_assign(d, f);
        }
        return *this;
    }
    FrameTable(FrameTable&&) noexcept = default;
    FrameTable& operator=(FrameTable&&) noexcept = default;

    bool empty() const { return present_ == 0; }
    std::size_t size() const { return present_; }
    std::size_t count(std::uint64_t depth) const { return has(depth) ? 1 : 0; }

    iterator begin() { return iterator(this, 0); }
    iterator end() { return iterator(this, slots_.size()); }
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, slots_.size()); }
    iterator find(std::uint64_t depth) { return has(depth) ? iterator(this, depth) : end(); }
    const_iterator find(std::uint64_t depth) const { return has(depth) ? const_iterator(this, depth) : end(); }

    // The frame at a depth, null where none is; what a loop asks when it begins.
    Frame* get(std::uint64_t depth) { return has(depth) ? &slots_[depth].entry->second : nullptr; }
    Frame& at(std::uint64_t depth) {
        if (!has(depth))
            throw std::out_of_range("no frame at this depth");
        return slots_[depth].entry->second;
    }
    const Frame& at(std::uint64_t depth) const {
        if (!has(depth))
            throw std::out_of_range("no frame at this depth");
        return slots_[depth].entry->second;
    }
    Frame& operator[](std::uint64_t depth) {
        if (!has(depth))
            place(depth, Frame{});
        return slots_[depth].entry->second;
    }
    std::pair<iterator, bool> emplace(std::uint64_t depth, Frame f) {
        if (has(depth))
            return {find(depth), false};
        place(depth, std::move(f));
        return {find(depth), true};
    }
    std::pair<iterator, bool> insert_or_assign(std::uint64_t depth, Frame f) {
        const bool was = has(depth);
        place(depth, std::move(f));
        return {find(depth), !was};
    }
    // What the frame held goes now; its entry stays, an empty fold frame, for the next
    // frame at this depth.
    std::size_t erase(std::uint64_t depth) {
        if (!has(depth))
            return 0;
        Frame& f = slots_[depth].entry->second;
        if (Frame::Fold* fold = std::get_if<Frame::Fold>(&f.v)) {
            // Made empty in place: a loop met at every step of another ends here each time.
            std::destroy_at(&fold->acc);
            std::construct_at(&fold->acc);
            fold->elem.reset();
        } else {
            f = Frame{};
        }
        slots_[depth].present = false;
        --present_;
        return 1;
    }
    // Puts in an empty fold frame at a depth that has none, for a fold to write in place.
    Frame::Fold& install_fold(std::uint64_t depth) {
        if (depth < slots_.size() && slots_[depth].entry && !slots_[depth].present) {
            slots_[depth].present = true;
            ++present_;
        } else {
            place(depth, Frame{});
        }
        return std::get<Frame::Fold>(slots_[depth].entry->second.v);
    }
    void clear() {
        for (std::size_t d = 0; d < slots_.size(); ++d)
            erase(d);
    }

private:
    bool has(std::uint64_t depth) const { return depth < slots_.size() && slots_[depth].present; }
    void place(std::uint64_t depth, Frame f) {
        if (depth >= slots_.size())
            slots_.resize(depth + 1);
        Slot& s = slots_[depth];
        if (!s.entry)
            s.entry = std::make_unique<value_type>(depth, std::move(f));
        else
            s.entry->second = std::move(f);
        if (!s.present) {
            s.present = true;
            ++present_;
        }
    }

    struct Slot {
        std::unique_ptr<value_type> entry;
        bool present = false;
    };
    std::vector<Slot> slots_;
    std::size_t present_ = 0;
};

// The key that tells the instances of a body-local state apart at one walk site: one token
// per item (by its value, or the site's coordinates for a site item), each ended by ";".
std::string frame_key(std::span<const std::int64_t> site, std::span<const SiteElem> items);

} // namespace glimmer::eval
