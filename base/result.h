#pragma once
// Result<T>: a value or an error, for fallible plumbing. Failures are values in this
// code base; exceptions are kept for the process edges.

#include <cassert>
#include <string>
#include <utility>
#include <variant>

#include "base/error.h"

namespace glimmer {

template <typename T, typename E = Error> class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}
    // A value made where it lies, without the move the by-value constructor adds.
    template <typename... A> explicit Result(std::in_place_t, A&&... args) : v_(std::in_place_index<0>, std::forward<A>(args)...) {}

    static Result fail(E error) { return Result(std::move(error)); }

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(v_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(v_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(v_));
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const E& error() const& {
        assert(!ok());
        return std::get<1>(v_);
    }
    E&& error() && {
        assert(!ok());
        return std::get<1>(std::move(v_));
    }

    // Adds context to a failure; a success passes through.
    Result&& context(std::string outer) && {
        if constexpr (std::is_same_v<E, Error>) {
            if (!ok())
                std::get<1>(v_).context(std::move(outer));
        }
        return std::move(*this);
    }

private:
    std::variant<T, E> v_;
};

// A success carrying nothing.
struct Unit {
    friend bool operator==(Unit, Unit) = default;
};
template <typename E = Error> using Status = Result<Unit, E>;

// An owned message: the failure type of the value model, operators and readers.
using Msg = std::string;

// Tags a message as a failure where T is itself a string.
struct Fail {
    std::string message;
};

} // namespace glimmer
