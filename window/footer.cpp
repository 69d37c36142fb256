/*
 * Builds the footer in two steps: first its content as plain data, then the painting of it. The
 * content holds either a status text or a line of hints, along with the counts and flags that
 * decide which badges appear. Painting sets the badges from the right edge inwards and the file
 * name at the left, then fits the status or the hints into the room between. It returns the badge
 * rectangles, which the caller needs for finding presses and, when it builds the next content, the
 * hovered badge.
 */
#include "window/footer.h"

#include <algorithm>

#include "paint/canvas.h"
#include "paint/chrome.h"

namespace glimmer::window {

namespace {

using MaybePoint = std::optional<std::pair<double, double>>;

// A word already in the group with the same role is dropped, so two scrub controls under the
// pointer show "drag" once.
void add_word(std::vector<Hint>& group, std::string text, HintRole role) {
    Hint h{std::move(text), role};
    if (std::find(group.begin(), group.end(), h) == group.end())
        group.push_back(std::move(h));
}

// An empty group adds nothing, not even its bar, so the line never starts or ends with one. The
// groups {drag, wheel} and {= −} become "drag · wheel  |  = −".
void append_group(std::vector<Hint>& line, const std::vector<Hint>& group) {
    if (group.empty())
        return;
    if (!line.empty())
        line.push_back({"  |  ", HintRole::Separator});
    for (size_t i = 0; i < group.size(); ++i) {
        if (i > 0)
            line.push_back({" · ", HintRole::Separator});
        line.push_back(group[i]);
    }
}

// Names without a glyph, such as letters and digits, are shown as they are.
std::string key_glyph(const std::string& name) {
    static const std::pair<const char*, const char*> GLYPHS[] = {
        {"up", "↑"}, {"down", "↓"}, {"left", "←"}, {"right", "→"}, {"space", "␣"}, {"enter", "⏎"}, {"escape", "esc"},
    };
    for (auto& [n, g] : GLYPHS)
        if (name == n)
            return g;
    return name;
}

// With no names the line is the `none` text, so that hovering the badge still explains itself.
// Separators are hints of their own, which lets the painter colour them apart from the names.
std::vector<Hint> names_line(const std::vector<std::string>& names, const char* none) {
    std::vector<Hint> line;
    if (names.empty()) {
        line.push_back({none, HintRole::Text});
        return line;
    }
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            line.push_back({" · ", HintRole::Separator});
        line.push_back({names[i], HintRole::Text});
    }
    return line;
}

} // namespace

std::vector<Hint> control_hints(const std::vector<CtrlRect>& ctrls, MaybePoint pointer, std::optional<size_t> focus) {
    std::vector<Hint> pointer_group, focus_group;
    if (pointer) {
        auto [x, y] = *pointer;
        if (const CtrlRect* top = topmost(ctrls, x, y)) {
            // A control that takes several gesture classes turns up in several of the lists below;
            // remembering its index makes it speak once, at the first class it matches.
            std::vector<size_t> handled;
            for (GestureClass g : {GestureClass::Tap, GestureClass::Drag, GestureClass::Hover, GestureClass::Wheel}) {
                for (const CtrlRect& c : ctrls_of_host(ctrls, top->host, x, y, g)) {
                    if (std::find(handled.begin(), handled.end(), c.index) != handled.end())
                        continue;
                    handled.push_back(c.index);
                    // A hint of the control's own replaces the words of its kind instead of adding
                    // to them.
                    if (c.control.hint) {
                        add_word(pointer_group, *c.control.hint, HintRole::Text);
                        continue;
                    }
                    switch (c.control.kind) {
                    case ControlKind::Scrub:
                        add_word(pointer_group, "drag", HintRole::Input);
                        break;
                    case ControlKind::Pull:
                        add_word(pointer_group, "drag ends", HintRole::Input);
                        break;
                    case ControlKind::Nav:
                        add_word(pointer_group, "drag", HintRole::Input);
                        add_word(pointer_group, "wheel", HintRole::Input);
                        break;
                    case ControlKind::Tap:
                        add_word(pointer_group, "click", HintRole::Input);
                        break;
                    default:
                        break;
                    }
                }
            }
        }
    }
    if (focus) {
        for (const CtrlRect& c : keys_of_focus(ctrls, focus)) {
            if (c.control.hint) {
                add_word(focus_group, *c.control.hint, HintRole::Text);
                continue;
            }
            const auto& st = c.control.state;
            if (c.control.kind == ControlKind::Key && !st.empty() && st.front().if_str()) {
                add_word(focus_group, key_glyph(std::string(*st.front().if_str())), HintRole::Input);
            } else if (c.control.kind == ControlKind::Nav) {
                // The same Nav kind answers to different keys depending on its state: arrows when
                // the first value is a camera, zoom keys otherwise.
                bool cam = !st.empty() && value::as_camera(st.front()).has_value();
                add_word(focus_group, cam ? "← → ↑ ↓" : "= −", HintRole::Input);
            }
        }
        if (!focus_group.empty()) {
            // Counting focusable hosts here keeps this file free of the focus module.
            std::vector<size_t> hosts;
            for (const CtrlRect& c : ctrls)
                if (has_class(c.control.kind, GestureClass::Keys) &&
                    std::find(hosts.begin(), hosts.end(), c.host) == hosts.end())
                    hosts.push_back(c.host);
            // With a single host Tab would lead back to the same one, so the word is shown only
            // from two hosts up.
            if (hosts.size() >= 2)
                add_word(focus_group, "tab", HintRole::Input);
        }
    }
    std::vector<Hint> line;
    append_group(line, pointer_group);
    append_group(line, focus_group);
    return line;
}

// The action is returned as a number so that NO_ACTION can share its type; both the content and
// the painter compare against it in that form.
uint8_t hovered_action(const std::vector<FooterButton>& buttons, MaybePoint pointer) {
    if (!pointer)
        return NO_ACTION;
    for (const FooterButton& b : buttons)
        if (contains(b.rect, pointer->first, pointer->second))
            return static_cast<uint8_t>(b.action);
    return NO_ACTION;
}

FooterContent footer_content(const FooterFacts& facts, const std::vector<CtrlRect>& ctrls, MaybePoint hint_pointer,
                             std::optional<size_t> focus, const std::optional<std::string>& toast,
                             uint64_t problem_index, MaybePoint button_pointer, const std::vector<FooterButton>& buttons) {
    FooterContent c;
    size_t n = facts.problems.size();
    // The first case that holds wins: a toast, then the waiting text, then staleness, then the
    // problems. Staleness is named only when no problem is listed, since any problem takes its
    // place here. Only the last two cases are marked as problems, which the painter shows in the
    // error colour.
    if (toast) {
        c.status = *toast;
    } else if (!facts.waiting.empty()) {
        c.status = facts.waiting;
    } else if (n == 0 && !facts.stale.empty()) {
        c.status = "× " + facts.stale;
        c.status_is_problem = true;
    } else if (n == 1) {
        c.status = "× " + facts.problems[0];
        c.status_is_problem = true;
    } else if (n > 1) {
        // The index may run past the list and is wrapped here: with 3 problems, index 7 gives i =
        // 1 and the suffix "(2/3)".
        uint64_t i = problem_index % n;
        c.status = "× " + facts.problems[i] + " (" + std::to_string(i + 1) + "/" + std::to_string(n) + ")";
        c.status_is_problem = true;
    }
    c.hovered = hovered_action(buttons, button_pointer);
    // Hints are built only when there is no status, because the painter shows one or the other. A
    // hovered reset badge lists the names it concerns in place of the control hints.
    if (c.status.empty()) {
        if (c.hovered == static_cast<uint8_t>(FooterAction::ResetPorts))
            c.hints = names_line(facts.pending_ports, "the disk holds every port");
        else if (c.hovered == static_cast<uint8_t>(FooterAction::ResetState))
            c.hints = names_line(facts.written_state, "state stands at its declared initials");
        else
            c.hints = control_hints(ctrls, hint_pointer, focus);
    }
    c.has_ports = facts.has_ports;
    c.has_state = facts.has_state;
    c.state_dirty = facts.state_dirty;
    c.retry = facts.retry;
    // Set whatever the status says, so the mark beside the file name stays while a toast or a
    // problem takes the status.
    c.stale = !facts.stale.empty();
    c.pending = facts.pending_ports.size();
    c.pending_wait = c.pending > 0 && facts.pending_wait;
    c.unseen = facts.unseen;
    c.file = facts.file;
    c.problems = n;
    return c;
}

// The order here is the order from the right edge inwards, as `paint_footer` places them. Log and
// snapshot are present in every footer; the others drop out when their flag is off or their count
// is 0.
std::vector<std::pair<FooterAction, std::string>> footer_badges(const FooterContent& c) {
    std::vector<std::pair<FooterAction, std::string>> out;
    out.push_back({FooterAction::Log, c.unseen > 0 ? "log " + std::to_string(c.unseen) : "log"});
    out.push_back({FooterAction::Snapshot, "png"});
    if (c.has_state)
        out.push_back({FooterAction::ResetState, "state"});
    if (c.has_ports)
        out.push_back({FooterAction::ResetPorts, "port"});
    if (c.pending > 0)
        out.push_back({FooterAction::Flush, std::to_string(c.pending) + (c.pending_wait ? " waiting" : " pending")});
    if (c.problems > 0)
        out.push_back({FooterAction::NextProblem, "× " + std::to_string(c.problems)});
    if (c.retry)
        out.push_back({FooterAction::Retry, "retry"});
    return out;
}

// Text that fits is returned unchanged. Otherwise one character at a time comes off the end and
// the result is measured again together with its ellipsis. When nothing is left the bare " …" is
// returned even if it is wider than the room.
std::string shorten_status(std::string_view text, double room, const std::function<double(std::string_view)>& width) {
    if (width(text) <= room)
        return std::string(text);
    std::string t(text);
    std::string form = t + " …";
    while (width(form) > room && !t.empty()) {
        // Off with the last character, continuation bytes and all.
        size_t cut = t.size() - 1;
        // UTF-8 continuation bytes have the top bits 10. For a final "é", bytes C3 A9, the cut
        // steps back from A9 to C3 and both go, so no half character remains.
        while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80)
            --cut;
        t.resize(cut);
        form = t + " …";
    }
    return form;
}

// Counts the leading items whose sum stays within the room; an exact fit counts. Advances 30, 10
// and 40 in a room of 50 give 2. It stops at the first one too wide, even if a later one would
// fit, so the line is cut only at its end.
size_t hints_that_fit(const std::vector<double>& advances, double room) {
    double sum = 0.0;
    size_t k = 0;
    for (double a : advances) {
        if (sum + a > room)
            break;
        sum += a;
        ++k;
    }
    return k;
}

std::vector<FooterButton> paint_footer(paint::Canvas& canvas, const paint::Chrome& chrome, const FooterContent& c,
                                       double width, double height) {
    using vector::Affine;
    using vector::FillRule;
    using vector::Path;
    // Width and height are in scaled pixels, so each fixed length below is multiplied by the
    // scale.
    double s = canvas.scale;
    double top = height - FOOTER_HEIGHT * s;
    double mid = (top + height) / 2.0;
    auto fill = [&](paint::PaintColor col, Path p) {
        canvas.scene.fill(FillRule::NonZero, Affine::identity(), col, std::move(p));
    };
    fill(chrome.fg4, Path::rect(0, top, width, height));
    fill(chrome.fg14, Path::rect(0, top, width, top + s));

    std::vector<FooterButton> buttons;
    double right = width - 10.0 * s;
    double leftmost = right + 8.0 * s; // x0 of the leftmost badge drawn
    for (auto& [action, text] : footer_badges(c)) {
        auto layout = canvas.layout_mono(text, 11.0f);
        // The 18 is 9 of padding on each side of the text. At scale 1 and width 800, a first badge
        // with text 22 wide runs from 750 to 790, and the next one ends at 742.
        Rect r{right - layout.width() - 18.0 * s, top + 3.0 * s, right, height - 3.0 * s};
        bool hovered = c.hovered == static_cast<uint8_t>(action);
        // Two badges use the error colours: the log while it has unseen entries, and the problem
        // count, which exists only when there are problems.
        bool alarm = (action == FooterAction::Log && c.unseen > 0) || action == FooterAction::NextProblem;
        paint::PaintColor bg = alarm ? (hovered ? chrome.err24 : chrome.err14) : (hovered ? chrome.fg19 : chrome.fg9);
        paint::PaintColor fg = alarm ? chrome.err : chrome.fg;
        // A reset badge with nothing to reset is drawn in another text colour, but it stays in the
        // returned list and can still be pressed.
        if (action == FooterAction::ResetState && !c.state_dirty)
            fg = chrome.fg61;
        if (action == FooterAction::ResetPorts && c.pending == 0)
            fg = chrome.fg61;
        double radius = std::min(r.height() / 2.0, std::min(r.width(), r.height()) / 2.0);
        fill(bg, Path::rounded_rect(r.x0, r.y0, r.x1, r.y1, radius));
        paint::Canvas::encode(canvas.scene, layout, fg, r.x0 + 9.0 * s, mid - layout.height() / 2.0);
        buttons.push_back({r, action});
        leftmost = r.x0;
        right = r.x0 - 8.0 * s;
    }

    double x = 10.0 * s;
    // A picture kept up over a save that failed whole is marked beside the name it is of.
    const std::string name = c.stale ? (c.file.empty() ? std::string("stale") : c.file + " · stale") : c.file;
    if (!name.empty()) {
        auto layout = canvas.layout_mono(name, 11.0f);
        paint::Canvas::encode(canvas.scene, layout, c.stale ? chrome.err : chrome.fg61, x,
                              mid - layout.height() / 2.0);
        x = 10.0 * s + layout.width() + 12.0 * s;
    }
    // What lies between the name and the leftmost badge, less a gap at the badge and 10 more. At
    // scale 1, with that badge at 600 and x at 100, it is 482. In a narrow window it drops to zero
    // or below, and neither status nor hints are drawn.
    double room = leftmost - 8.0 * s - x - 10.0 * s;
    if (!c.status.empty() && room > 0) {
        // Measures with the same font and size as the drawing below, so a text found to fit is
        // drawn at that width.
        auto measure = [&](std::string_view t) { return canvas.layout(t, std::nullopt, 11.0f).width(); };
        std::string shown = shorten_status(c.status, room, measure);
        auto layout = canvas.layout(shown, std::nullopt, 11.0f);
        paint::Canvas::encode(canvas.scene, layout, c.status_is_problem ? chrome.err : chrome.fg, x,
                              mid - layout.height() / 2.0);
    } else if (c.status.empty() && !c.hints.empty() && room > 0) {
        std::vector<paint::TextLayout> layouts;
        std::vector<double> advances;
        for (auto& [text, role] : c.hints) {
            layouts.push_back(canvas.layout(text, std::nullopt, 11.0f));
            advances.push_back(layouts.back().full_width());
        }
        // Each hint is laid out once, and the layout serves both measuring and drawing. Hints are
        // drawn whole or not at all.
        size_t k = hints_that_fit(advances, room);
        for (size_t i = 0; i < k; ++i) {
            HintRole role = c.hints[i].second;
            paint::PaintColor col = role == HintRole::Input ? chrome.accent
                                    : role == HintRole::Separator ? chrome.rule
                                                                  : chrome.fg;
            paint::Canvas::encode(canvas.scene, layouts[i], col, x, mid - layouts[i].height() / 2.0);
            x += advances[i];
        }
        // Marks that hints were left out. It stands right after the last one drawn, or alone when
        // not even the first fits, and its own width is not part of the measured sum.
        if (k < c.hints.size())
            canvas.run("…", chrome.fg61, 11.0f, x, mid, 0.0, 0.5);
    }
    return buttons;
}

} // namespace glimmer::window
