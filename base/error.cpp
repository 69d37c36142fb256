/*
 * Puts each added context in front, so `text` reads the list once, outermost first, and ends with
 * the cause.
 */
#include "base/error.h"

#include "base/fd.h"

namespace glimmer {

Error Error::from_errno(int code) {
    return Error(os_text(code));
}

Error&& Error::context(std::string outer) && {
    contexts_.insert(contexts_.begin(), std::move(outer));
    // Still the same object, so a temporary must be used before its full expression ends.
    return std::move(*this);
}

Error& Error::context(std::string outer) & {
    contexts_.insert(contexts_.begin(), std::move(outer));
    return *this;
}

std::string Error::text() const {
    std::string out;
    for (const auto& c : contexts_) {
        out += c;
        out += ": ";
    }
    out += cause_;
    return out;
}

} // namespace glimmer
