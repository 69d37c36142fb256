#pragma once
// The stages qrl-dump can print. Each stage lives in its own file (dump_<stage>.cpp) and
// appends its stable text form of one document to `out`; main.cpp lists them.

#include <string>
#include <string_view>

namespace glimmer::dump {

void lex(std::string_view text, std::string& out);
void parse(std::string_view text, std::string& out);

// A message or text made safe for a line-oriented golden file: control characters
// become \u{…}.
std::string printable(std::string_view s);

// The elab stage also reads the document's path, against which `use` and `load` resolve.
void elab(std::string_view path, std::string_view text, std::string& out);

} // namespace glimmer::dump
