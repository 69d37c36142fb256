#pragma once
// The stages qrl-dump can print. Each stage lives in its own file (dump_<stage>.cpp) and
// appends its stable text form of one document to `out`; main.cpp lists them.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace glimmer::dump {

void lex(std::string_view text, std::string& out);
void parse(std::string_view text, std::string& out);

// A message or text made safe for a line-oriented golden file: control characters
// become \u{…}.
std::string printable(std::string_view s);

// Every occurrence of `from` in `s` replaced by `to`; nothing when `from` is empty.
void replace_all(std::string& s, const std::string& from, const std::string& to);

// The elab stage also reads the document's path, against which `use` and `load` resolve.
// It writes to `out` as it goes.
void elab(std::string_view path, std::string_view text, std::ostream& out);

// How the eval stage runs: the simulated time the agents run to first, and the memory
// budget of the document's values in bytes (the evaluator's default when none).
struct EvalOptions {
    std::optional<double> at;
    std::optional<std::uint64_t> memory_budget;
};

// The eval stage: seeds the ports and prints every document-level binding's value, each as
// soon as it is computed (written out by a thread of its own, which gathers what comes while
// it writes), so that a run that ends early has shown what it had.
// With a time, the document's agents run on the simulated clock up to it first. Answers the
// exit status.
int eval(std::string_view path, std::string_view text, const EvalOptions& options, std::ostream& out);

// The scene stage: opens the document as a session, steps the simulated clock to the time
// (0 without one), settles and prints the scene of `main`. Answers the exit status.
int scene(std::string_view path, std::optional<double> at, std::string& out);

} // namespace glimmer::dump
