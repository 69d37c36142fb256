#pragma once
// The messages Debian's libraries would print on standard error by themselves (SDL, GLib and
// the libraries that log through it, such as Pango; the Wayland client library that SDL
// loads), handed to one sink instead, so that they reach the program log with its prefix and
// its levels. Installed once, early in the process, before any of those libraries speaks.
// A fatal message of GLib's (after which it would stop the process with a breakpoint trap,
// SIGTRAP) goes to the sink as an error, and then the process ends with status 1.

#include <functional>
#include <string>

namespace glimmer::library_log {

// How grave a library judges its message.
enum class Severity { Debug, Info, Warning, Error };

// `library` names who spoke ("SDL", "GLib-GObject", "Wayland"); `text` has no trailing newline.
using Sink = std::function<void(Severity severity, const std::string& library, const std::string& text)>;

// Routes the libraries' messages to `sink` from now on; a second call replaces the sink.
// Callable from any thread; the sink is called on whichever thread the library spoke.
void route(Sink sink);

} // namespace glimmer::library_log
