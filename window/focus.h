#pragma once
// Focus and document keys: which hosts take keys, how a press and Tab move the focus, the
// names a key press can have, and which `key` controls of the focused host a name fires.
// Pure over the control rectangles of the last painted frame.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window.h"
#include "window/controls.h"

namespace glimmer::window {

// The 43 key names a `key` control can listen for, in their order.
const std::vector<std::string>& doc_key_names();

// Host numbers that take keys, each once, in the order of their first rectangle.
std::vector<size_t> focusable_hosts(const std::vector<CtrlRect>& ctrls);

// The focus a press at the point gives: the topmost rectangle that contains it and takes
// keys gives its host; otherwise the focus stays as it was.
std::optional<size_t> press_focus(const std::vector<CtrlRect>& ctrls, std::optional<size_t> focus, double x,
                                  double y);

// The host Tab (or Shift+Tab) moves the focus to; none when nothing is focusable.
std::optional<size_t> cycled_focus(const std::vector<size_t>& hosts, std::optional<size_t> focus, bool backwards);

// The document's name of a key, or none.
std::optional<std::string> doc_key_name(const native::Key& key);

// The requests of the focused host's `key` controls that listen for the name, in paint
// order; empty when none fires (the key then goes on to the window's own keys).
std::vector<Request> fire_keys(const std::vector<CtrlRect>& ctrls, std::optional<size_t> focus,
                               std::string_view name);

} // namespace glimmer::window
