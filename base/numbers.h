#pragma once
// The numbers of an array: either its own (`Components`), or a view over numbers that another
// value owns and never changes. An array whose shape alone changes (`flatten`, `reshape`)
// views the numbers of the one it was made from, so that a field and its flattened self are
// held once.
//
// A view is read as the numbers are, in place, and keeps their owner alive for as long as it
// or a copy of it lives. It hands out only `const double*`: the one way to change the numbers
// is `write()`, which first copies a view's numbers into storage of its own, so no write ever
// reaches the owner. Own numbers are copied with the value, as a vector's are.

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <span>
#include <utility>

#include "base/components.h"

namespace glimmer {

class Numbers {
public:
    Numbers() noexcept = default;
    Numbers(Components own) noexcept : own_(std::move(own)) {}
    Numbers(std::initializer_list<double> xs) : own_(xs) {}

    // A view of the `n` numbers at `at`, which `owner` holds unchanged while it lives.
    static Numbers view(std::shared_ptr<const void> owner, const double* at, std::size_t n) {
        Numbers v;
        if (n == 0)
            return v;
        v.owner_ = std::move(owner);
        v.at_ = at;
        v.n_ = n;
        return v;
    }

    std::size_t size() const noexcept { return owner_ ? n_ : own_.size(); }
    bool empty() const noexcept { return size() == 0; }
    const double* data() const noexcept { return owner_ ? at_ : own_.data(); }
    const double* begin() const noexcept { return data(); }
    const double* end() const noexcept { return data() + size(); }
    const double& operator[](std::size_t i) const noexcept { return data()[i]; }
    const double& front() const noexcept { return data()[0]; }
    const double& back() const noexcept { return data()[size() - 1]; }
    operator std::span<const double>() const noexcept { return {data(), size()}; }

    // What the numbers hold in memory, in numbers: a view keeps its owner's alive.
    std::size_t capacity() const noexcept { return owner_ ? n_ : own_.capacity(); }
    // A vector of their own with the same numbers.
    Components copy() const { return Components(begin(), end()); }

    // Whether these numbers are a view over another value's.
    bool is_view() const noexcept { return owner_ != nullptr; }

    // The numbers, to be changed in place: a view's are first copied into storage of their
    // own, and the owner let go.
    Components& write() {
        if (owner_) {
            own_.assign(at_, at_ + n_);
            owner_.reset();
        }
        return own_;
    }
    // The numbers as a vector of their own: moved out when they are, copied when a view.
    Components take() && {
        write();
        return std::move(own_);
    }

    // Element by element, as the vectors compare.
    friend bool operator==(const Numbers& a, const Numbers& b) noexcept {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    Components own_;                    // empty while a view
    std::shared_ptr<const void> owner_; // the owner of the numbers viewed; none for own numbers
    const double* at_ = nullptr;
    std::size_t n_ = 0;
};

} // namespace glimmer
