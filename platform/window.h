#pragma once
// The native window and its event loop (SDL2 behind this header; nothing above it sees an
// SDL type).
//
//   NamedKey, Key, Modifiers   keys as the window program reads them: a named key or a text
//   Cursor                     the two pointer shapes the window shows
//   Event                      one event of the loop, translated into our own types
//   WakeSender                 posts a wake-up into the loop from any thread
//   EventLoop                  the loop, its one window and the presenting of RGBA frames
//
// All positions and sizes in events are physical pixels of the window's drawable, y growing
// downwards; the loop converts SDL's window coordinates by the drawable's scale.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "base/result.h"

namespace glimmer::native {

// The named keys the window program tells apart; every other key arrives as its text.
enum class NamedKey : uint8_t {
    Enter,
    Tab,
    Space,
    ArrowLeft,
    ArrowRight,
    ArrowUp,
    ArrowDown,
    Escape,
    End,
    Home,
    PageUp,
    PageDown,
};

// A key of a key event: a named key, or the text the key produces ("a", "A", "+", "é").
struct Key {
    std::optional<NamedKey> named;
    std::string text;

    static Key of(NamedKey k) { return Key{k, {}}; }
    static Key of(std::string t) { return Key{std::nullopt, std::move(t)}; }
    friend bool operator==(const Key&, const Key&) = default;
};

struct Modifiers {
    bool shift = false;
    bool ctrl = false;
    bool alt = false;
    bool super = false;
    friend bool operator==(const Modifiers&, const Modifiers&) = default;
};

enum class Cursor : uint8_t { Default, Hand };

enum class Button : uint8_t { Left, Middle, Right, Other };

// One event of the loop. The window's events carry no window id: the loop has at most one
// window, and events of any other window are dropped here.
struct Event {
    struct Resized {
        uint32_t width = 0, height = 0; // physical pixels
    };
    struct CloseRequested {};
    struct Focused {
        bool gained = false;
    };
    struct ModifiersChanged {
        Modifiers state;
    };
    // Text keys arrive once, pressed, with the text they produce; named keys arrive pressed
    // (repeats included) and released.
    struct KeyInput {
        Key key;
        bool pressed = true;
    };
    struct CursorMoved {
        double x = 0.0, y = 0.0;
    };
    struct CursorEntered {};
    struct CursorLeft {};
    // Steps in lines, positive away from the user (up) and to the right.
    struct Wheel {
        double x = 0.0, y = 0.0;
    };
    struct MouseInput {
        Button button = Button::Left;
        bool pressed = false;
    };
    // A pinch's change of magnification, where the platform reports one (touch screens).
    struct Pinch {
        double delta = 0.0;
    };
    // The window's contents are wanted: after `request_redraw` (several requests before the
    // event is taken give one event) and when the system exposes the window.
    struct RedrawRequested {};
    // A wake-up sent through a `WakeSender`, with the code it was sent with.
    struct Woken {
        uint32_t code = 0;
    };

    using Kind = std::variant<Resized, CloseRequested, Focused, ModifiersChanged, KeyInput, CursorMoved,
                              CursorEntered, CursorLeft, Wheel, MouseInput, Pinch, RedrawRequested, Woken>;
    Kind kind;
};

// Posts a wake-up into the loop; copyable and callable from any thread. The send fails
// (answers false) only when the loop has ended.
class WakeSender {
public:
    struct State;
    explicit WakeSender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    bool send(uint32_t code) const;

private:
    std::shared_ptr<State> state_;
};

// The event loop of the process and its one window. Only one loop may exist at a time; it
// and everything it returns live on the thread that created it, except `WakeSender`.
class EventLoop {
public:
    // Starts the platform's event handling (no display is needed yet). Refuses while
    // another loop exists.
    static Result<std::unique_ptr<EventLoop>> create();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    WakeSender wake_sender() const;

    // Opens the window with the title at the logical size, with its renderer. A failure (no
    // display, no video driver, no renderer) reads "could not open a window: {}" with the
    // platform's reason. The window is made once; a second call changes nothing.
    Status<> open_window(const std::string& title, uint32_t logical_width, uint32_t logical_height);
    // Reaches the display that windows open on, once; `open_window` does it when it was not
    // done before. A machine without one fails here with "could not open a window: {}".
    Status<> connect_display();
    bool has_window() const;

    // The drawable's size in physical pixels, each side at least 1; (0, 0) without a window.
    std::pair<uint32_t, uint32_t> drawable_size() const;
    // Physical pixels per logical pixel; 1 without a window.
    double scale() const;

    // Shows a width × height RGBA frame (rows top to bottom, no padding) scaled to the
    // drawable. The texture it streams through is kept while the size stays. Refuses a
    // frame whose length does not match its size; a platform failure answers its reason.
    Status<> present(std::span<const uint8_t> rgba, uint32_t width, uint32_t height);

    void set_cursor(Cursor cursor);
    void focus_window();
    // Asks for one `RedrawRequested`; requests before it is taken merge into it.
    void request_redraw();

    // The next event, waiting for it at most until the deadline (no deadline: as long as it
    // takes; a deadline in the past: not at all). None when the deadline passed first; a
    // wait that failed answers the platform's reason.
    Result<std::optional<Event>> next(std::optional<std::chrono::steady_clock::time_point> deadline);

    struct Impl;

private:
    explicit EventLoop(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace glimmer::native
