#pragma once
// Error values with a chain of context. An `Error` is a cause plus the contexts that
// callers put in front of it; it prints as one line: each context, ": ", its cause.

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace glimmer {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : cause_(std::move(message)) {}

    // An error from an operating-system error number, worded by the system.
    static Error from_errno(int code);

    // Adds an outer context: Error("no such file").context("reading a.qrl") prints
    // "reading a.qrl: no such file".
    Error&& context(std::string outer) &&;
    Error& context(std::string outer) &;

    const std::string& cause() const { return cause_; }
    // Contexts, outermost first.
    const std::vector<std::string>& contexts() const { return contexts_; }
    std::string text() const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::string cause_;
    std::vector<std::string> contexts_;
};

} // namespace glimmer
