/*
 * Decides which host has the focus and which of its controls a key fires. A host can be focused
 * when one of its controls takes the key gesture class. A key press is first turned into a name,
 * which is then compared with the first state value of the focused host's key controls, and a
 * match yields that control's batch of requests.
 */
#include "window/focus.h"

#include <algorithm>

namespace glimmer::window {

const std::vector<std::string>& doc_key_names() {
    static const std::vector<std::string> NAMES = [] {
        std::vector<std::string> n{"left", "right", "up", "down", "space", "enter", "escape"};
        for (char c = 'a'; c <= 'z'; ++c)
            n.emplace_back(1, c);
        for (char c = '0'; c <= '9'; ++c)
            n.emplace_back(1, c);
        return n;
    }();
    return NAMES;
}

std::vector<size_t> focusable_hosts(const std::vector<CtrlRect>& ctrls) {
    std::vector<size_t> hosts;
    for (const CtrlRect& c : ctrls)
        if (has_class(c.control.kind, GestureClass::Keys) &&
            std::find(hosts.begin(), hosts.end(), c.host) == hosts.end())
            hosts.push_back(c.host);
    return hosts;
}

std::optional<size_t> press_focus(const std::vector<CtrlRect>& ctrls, std::optional<size_t> focus, double x,
                                  double y) {
    // Rectangles that take no keys are passed over, so unlike `topmost` this can reach a host that
    // lies beneath another one.
    for (auto it = ctrls.rbegin(); it != ctrls.rend(); ++it)
        if (contains(it->rect, x, y) && has_class(it->control.kind, GestureClass::Keys))
            return it->host;
    return focus;
}

std::optional<size_t> cycled_focus(const std::vector<size_t>& hosts, std::optional<size_t> focus, bool backwards) {
    size_t n = hosts.size();
    if (n == 0)
        return std::nullopt;
    auto at = focus ? std::find(hosts.begin(), hosts.end(), *focus) : hosts.end();
    size_t i;
    // Reached without a focus and also when the focused host is no longer in the list; Tab then
    // starts at the first host, Shift+Tab at the last.
    if (at == hosts.end()) {
        i = backwards ? n - 1 : 0;
    } else {
        size_t p = static_cast<size_t>(at - hosts.begin());
        // Adding n before taking 1 away keeps the unsigned sum from wrapping below zero: with 3
        // hosts, backwards from 0 gives (0 + 3 - 1) % 3 = 2.
        i = backwards ? (p + n - 1) % n : (p + 1) % n;
    }
    return hosts[i];
}

std::optional<std::string> doc_key_name(const native::Key& key) {
    if (key.named) {
        switch (*key.named) {
        case native::NamedKey::Enter:
            return "enter";
        case native::NamedKey::Space:
            return "space";
        case native::NamedKey::ArrowDown:
            return "down";
        case native::NamedKey::ArrowLeft:
            return "left";
        case native::NamedKey::ArrowRight:
            return "right";
        case native::NamedKey::ArrowUp:
            return "up";
        case native::NamedKey::Escape:
            return "escape";
        default:
            return std::nullopt; // Tab, Home, End and the pages produce no name's text
        }
    }
    const auto& names = doc_key_names();
    // The text has to match exactly, so "a" is a name but "A" is not.
    if (std::find(names.begin(), names.end(), key.text) != names.end())
        return key.text;
    return std::nullopt;
}

std::vector<Request> fire_keys(const std::vector<CtrlRect>& ctrls, std::optional<size_t> focus,
                               std::string_view name) {
    std::vector<Request> out;
    for (const CtrlRect& c : keys_of_focus(ctrls, focus)) {
        // Other kinds can take keys as well and are left out here. If several controls listen for
        // the name, all of them fire.
        if (c.control.kind != ControlKind::Key || c.control.state.empty())
            continue;
        const auto key = c.control.state.front().if_str();
        if (!key || *key != name)
            continue;
        append_requests(out, batch(c));
    }
    return out;
}

} // namespace glimmer::window
