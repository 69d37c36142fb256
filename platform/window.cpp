#include "platform/window.h"

#include <SDL.h>

#include "base/fd.h"
#include "platform/x11_connection.h"
#include "platform/x11_title.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>

namespace glimmer::native {

namespace {

// One loop at a time: SDL's state is process-wide.
std::atomic<bool> LOOP_ALIVE{false};

std::string sdl_reason() {
    const char* e = SDL_GetError();
    return (e && *e) ? std::string(e) : std::string("unknown platform failure");
}

std::optional<NamedKey> named_key(SDL_Keycode sym) {
    switch (sym) {
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
        return NamedKey::Enter;
    case SDLK_TAB:
        return NamedKey::Tab;
    case SDLK_SPACE:
        return NamedKey::Space;
    case SDLK_LEFT:
        return NamedKey::ArrowLeft;
    case SDLK_RIGHT:
        return NamedKey::ArrowRight;
    case SDLK_UP:
        return NamedKey::ArrowUp;
    case SDLK_DOWN:
        return NamedKey::ArrowDown;
    case SDLK_ESCAPE:
        return NamedKey::Escape;
    case SDLK_END:
        return NamedKey::End;
    case SDLK_HOME:
        return NamedKey::Home;
    case SDLK_PAGEUP:
        return NamedKey::PageUp;
    case SDLK_PAGEDOWN:
        return NamedKey::PageDown;
    default:
        return std::nullopt;
    }
}

Modifiers modifiers_of(uint16_t mod) {
    Modifiers m;
    m.shift = (mod & KMOD_SHIFT) != 0;
    m.ctrl = (mod & KMOD_CTRL) != 0;
    m.alt = (mod & KMOD_ALT) != 0;
    m.super = (mod & KMOD_GUI) != 0;
    return m;
}

Button button_of(uint8_t b) {
    switch (b) {
    case SDL_BUTTON_LEFT:
        return Button::Left;
    case SDL_BUTTON_MIDDLE:
        return Button::Middle;
    case SDL_BUTTON_RIGHT:
        return Button::Right;
    default:
        return Button::Other;
    }
}

} // namespace

struct WakeSender::State {
    // Held while posting, and by the loop while it shuts SDL down, so that no post reaches
    // an event queue that is going away.
    std::mutex mutex;
    bool open = true;
    uint32_t event_type = 0;
    // An eventfd, written after each post: the loop waits on it in the kernel, where SDL's
    // queue cannot wake it.
    int fd = -1;
};

bool WakeSender::send(uint32_t code) const {
    std::lock_guard lock(state_->mutex);
    if (!state_->open)
        return false;
    SDL_Event e{};
    e.type = state_->event_type;
    e.user.code = static_cast<Sint32>(code);
    if (SDL_PushEvent(&e) != 1)
        return false;
    // A write fails only when the counter would overflow, and then it is readable anyway.
    const uint64_t one = 1;
    (void)!::write(state_->fd, &one, sizeof one);
    return true;
}

struct EventLoop::Impl {
    std::shared_ptr<WakeSender::State> wake = std::make_shared<WakeSender::State>();
    uint32_t redraw_type = 0;
    std::atomic<bool> redraw_posted{false};
    bool video = false;
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    SDL_Texture* texture = nullptr;
    int tex_w = 0, tex_h = 0;
    SDL_Cursor* arrow = nullptr;
    SDL_Cursor* hand = nullptr;
    Modifiers mods;
    std::deque<Event> queue; // one SDL event may give several of ours
    // The window's X connection, waited on beside the wake counter; none before the window
    // and on other video drivers, where SDL's own wait serves.
    std::optional<X11Connection> x11;
    // Something may have come since SDL's queue was last read.
    bool look = true;
    // SDL was called for more than its queue since Xlib last flushed, and may have left
    // requests in Xlib's buffer or read events into its queue. An idle wake calls nothing,
    // and a flush would read the socket twice for nothing.
    bool unsent = true;

    double scale() const {
        if (!window)
            return 1.0;
        int ww = 0, wh = 0, dw = 0, dh = 0;
        SDL_GetWindowSize(window, &ww, &wh);
        if (renderer)
            SDL_GetRendererOutputSize(renderer, &dw, &dh);
        else
            SDL_GetWindowSizeInPixels(window, &dw, &dh);
        if (ww <= 0 || dw <= 0)
            return 1.0;
        return static_cast<double>(dw) / ww;
    }

    std::pair<uint32_t, uint32_t> drawable() const {
        if (!window)
            return {0, 0};
        int dw = 0, dh = 0;
        if (renderer)
            SDL_GetRendererOutputSize(renderer, &dw, &dh);
        else
            SDL_GetWindowSizeInPixels(window, &dw, &dh);
        return {static_cast<uint32_t>(std::max(dw, 1)), static_cast<uint32_t>(std::max(dh, 1))};
    }

    bool ours(uint32_t window_id) const { return window && window_id == SDL_GetWindowID(window); }

    void note_modifiers(uint16_t mod) {
        Modifiers m = modifiers_of(mod);
        if (m != mods) {
            mods = m;
            queue.push_back(Event{Event::ModifiersChanged{m}});
        }
    }

    void translate(const SDL_Event& e) {
        if (e.type == wake->event_type) {
            queue.push_back(Event{Event::Woken{static_cast<uint32_t>(e.user.code)}});
            return;
        }
        if (e.type == redraw_type) {
            redraw_posted = false;
            if (window)
                queue.push_back(Event{Event::RedrawRequested{}});
            return;
        }
        switch (e.type) {
        case SDL_WINDOWEVENT:
            if (!ours(e.window.windowID))
                return;
            switch (e.window.event) {
            case SDL_WINDOWEVENT_SIZE_CHANGED: {
                auto [w, h] = drawable();
                queue.push_back(Event{Event::Resized{w, h}});
                break;
            }
            case SDL_WINDOWEVENT_CLOSE:
                queue.push_back(Event{Event::CloseRequested{}});
                break;
            case SDL_WINDOWEVENT_FOCUS_GAINED:
                queue.push_back(Event{Event::Focused{true}});
                break;
            case SDL_WINDOWEVENT_FOCUS_LOST:
                queue.push_back(Event{Event::Focused{false}});
                break;
            case SDL_WINDOWEVENT_ENTER:
                queue.push_back(Event{Event::CursorEntered{}});
                break;
            case SDL_WINDOWEVENT_LEAVE:
                queue.push_back(Event{Event::CursorLeft{}});
                break;
            case SDL_WINDOWEVENT_EXPOSED:
                queue.push_back(Event{Event::RedrawRequested{}});
                break;
            default:
                break;
            }
            return;
        case SDL_KEYDOWN:
        case SDL_KEYUP: {
            if (!ours(e.key.windowID))
                return;
            note_modifiers(e.key.keysym.mod);
            if (auto k = named_key(e.key.keysym.sym))
                queue.push_back(Event{Event::KeyInput{Key::of(*k), e.type == SDL_KEYDOWN}});
            // Text keys come as SDL_TEXTINPUT, which carries what the key produces.
            return;
        }
        case SDL_TEXTINPUT: {
            if (!ours(e.text.windowID))
                return;
            std::string text(e.text.text);
            // The space bar arrived as its named key already.
            if (text.empty() || text == " ")
                return;
            queue.push_back(Event{Event::KeyInput{Key::of(std::move(text)), true}});
            return;
        }
        case SDL_MOUSEMOTION: {
            if (!ours(e.motion.windowID))
                return;
            double s = scale();
            queue.push_back(Event{Event::CursorMoved{e.motion.x * s, e.motion.y * s}});
            return;
        }
        case SDL_MOUSEWHEEL: {
            if (!ours(e.wheel.windowID))
                return;
            double x = e.wheel.preciseX, y = e.wheel.preciseY;
            if (e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) {
                x = -x;
                y = -y;
            }
            queue.push_back(Event{Event::Wheel{x, y}});
            return;
        }
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
            if (!ours(e.button.windowID))
                return;
            queue.push_back(Event{Event::MouseInput{button_of(e.button.button), e.type == SDL_MOUSEBUTTONDOWN}});
            return;
        case SDL_MULTIGESTURE:
            if (window && std::isfinite(e.mgesture.dDist) && e.mgesture.dDist != 0.0f)
                queue.push_back(Event{Event::Pinch{e.mgesture.dDist}});
            return;
        default:
            return;
        }
    }

    using Deadline = std::optional<std::chrono::steady_clock::time_point>;

    // What a wait ended with: something to look at (an event, or a look that found none and
    // leaves the caller to wait again), the deadline, or a failure with its reason.
    struct Waited {
        enum class End : uint8_t { Looked, Deadline, Failed } end = End::Looked;
        std::string reason;
    };

    // SDL's wait: one event, translated.
    Waited wait_in_sdl(Deadline deadline) {
        using clock = std::chrono::steady_clock;
        SDL_Event e;
        int got = 0;
        if (!deadline) {
            got = SDL_WaitEvent(&e);
            if (!got)
                return {Waited::End::Failed, "the platform's event queue failed: " + sdl_reason()};
        } else {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - clock::now()).count();
            // SDL's timed wait answers 0 alike when its time ran out and when its queue
            // failed: before the deadline the caller waits again, after it the deadline passed.
            if (left <= 0)
                got = SDL_PollEvent(&e);
            else
                got = SDL_WaitEventTimeout(&e, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
            if (!got && clock::now() >= *deadline)
                return {Waited::End::Deadline, {}};
        }
        if (got)
            translate(e);
        return {};
    }

    // Blocks in the kernel on the wake counter and the X connection, and lets SDL read its
    // queue only once one of them has news: SDL's own wait reads the connection a dozen
    // times around each wake-up, which made most of the cost of an idle window's wake.
    Waited wait_in_kernel(Deadline deadline) {
        using clock = std::chrono::steady_clock;
        for (;;) {
            if (look) {
                look = false;
                unsent = true;
                SDL_Event e;
                while (SDL_PollEvent(&e))
                    translate(e);
                if (!queue.empty())
                    return {};
            }
            // Events that SDL or Xlib hold already never show on the descriptors: a redraw
            // this thread asked for, or events read by a call that waited for its reply (or
            // by the flush). Xlib reads only inside such calls, so with none made since the
            // last look its queue is as empty as that look left it.
            bool held = SDL_HasEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
            if (!held && x11 && unsent) {
                unsent = false;
                x11_flush(*x11);
                held = x11_queued(*x11);
            }
            if (held) {
                look = true;
                continue;
            }
            int timeout = -1;
            if (deadline) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - clock::now()).count();
                timeout = static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
            }
            pollfd fds[2] = {{wake->fd, POLLIN, 0}, {x11 ? x11->fd : -1, POLLIN, 0}};
            int n = ::poll(fds, x11 ? 2 : 1, timeout);
            if (n < 0 && errno != EINTR)
                return {Waited::End::Failed,
                        std::string("waiting for events failed: ") + os_text(errno)};
            if (n > 0) {
                if (fds[0].revents & POLLIN) {
                    uint64_t count;
                    (void)!::read(wake->fd, &count, sizeof count);
                }
                // A connection that hung up stays readable: SDL's wait takes over, and
                // meets the failure as it would have.
                if (x11 && (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)))
                    x11.reset();
                look = true;
                continue;
            }
            if (deadline && clock::now() >= *deadline)
                return {Waited::End::Deadline, {}};
        }
    }

    ~Impl() {
        {
            std::lock_guard lock(wake->mutex);
            wake->open = false;
            if (wake->fd >= 0)
                ::close(wake->fd);
            wake->fd = -1;
        }
        if (texture)
            SDL_DestroyTexture(texture);
        if (renderer)
            SDL_DestroyRenderer(renderer);
        if (window)
            SDL_DestroyWindow(window);
        if (arrow)
            SDL_FreeCursor(arrow);
        if (hand)
            SDL_FreeCursor(hand);
        SDL_Quit();
    }
};

EventLoop::EventLoop(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

EventLoop::~EventLoop() {
    impl_.reset();
    LOOP_ALIVE = false;
}

Result<std::unique_ptr<EventLoop>> EventLoop::create() {
    if (LOOP_ALIVE.exchange(true))
        return Error("an event loop is running already");
    // The process's signals stay the program's own, and the click that focuses the window
    // also acts in it.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    if (SDL_Init(SDL_INIT_EVENTS) != 0) {
        LOOP_ALIVE = false;
        return Error("could not start the event loop: " + sdl_reason());
    }
    Uint32 first = SDL_RegisterEvents(2);
    if (first == static_cast<Uint32>(-1)) {
        SDL_Quit();
        LOOP_ALIVE = false;
        return Error("could not start the event loop: no user events left");
    }
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        std::string reason = os_text(errno);
        SDL_Quit();
        LOOP_ALIVE = false;
        return Error("could not start the event loop: " + reason);
    }
    auto impl = std::make_unique<Impl>();
    impl->wake->fd = fd;
    impl->wake->event_type = first;
    impl->redraw_type = first + 1;
    return std::unique_ptr<EventLoop>(new EventLoop(std::move(impl)));
}

WakeSender EventLoop::wake_sender() const { return WakeSender(impl_->wake); }

Status<> EventLoop::connect_display() {
    Impl& m = *impl_;
    if (m.video)
        return Unit{};
    // Only drivers that show a window: left to itself SDL falls back to its offscreen
    // driver, and the program would run on with a window nobody can see. A driver named
    // in the environment (SDL's own setting, as the tests use it) still wins.
    if (!SDL_GetHint(SDL_HINT_VIDEODRIVER))
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11,wayland,KMSDRM");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0)
        return Error("could not open a window: " + sdl_reason());
    m.video = true;
    return Unit{};
}

Status<> EventLoop::open_window(const std::string& title, uint32_t logical_width, uint32_t logical_height) {
    Impl& m = *impl_;
    if (m.window)
        return Unit{};
    auto fail = [](std::string reason) { return Error("could not open a window: " + std::move(reason)); };
    if (Status<> connected = connect_display(); !connected.ok())
        return connected;
    int w = static_cast<int>(std::clamp<uint32_t>(logical_width, 1, 16384));
    int h = static_cast<int>(std::clamp<uint32_t>(logical_height, 1, 16384));
    // Made hidden and shown once its names are right: a window manager reads them when the
    // window is mapped.
    m.window = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, w, h,
                                SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_HIDDEN);
    if (!m.window)
        return fail(sdl_reason());
    // Frames are painted on the CPU, so presenting is one copy of the frame to the window:
    // SDL's software renderer does that without a GL context. On a machine without a GPU the
    // GL renderer would be software GL behind GLX, whose context creation can wait for ever
    // on a server that another client holds grabbed (a screenshot tool does).
    // The software renderer draws into the window's surface, which SDL backs by a GL texture
    // unless told not to: loading and starting software GL took three quarters of the time
    // to the first frame. The surface is then the X server's shared image, as a frame
    // painted on the CPU wants. SDL's own setting in the environment still wins.
    if (!SDL_GetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION))
        SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    m.renderer = SDL_CreateRenderer(m.window, -1, SDL_RENDERER_SOFTWARE);
    if (!m.renderer)
        m.renderer = SDL_CreateRenderer(m.window, -1, SDL_RENDERER_PRESENTVSYNC);
    if (!m.renderer) {
        std::string reason = sdl_reason();
        SDL_DestroyWindow(m.window);
        m.window = nullptr;
        return fail(reason);
    }
    // After the renderer, which may make the window again and with it SDL's own names.
    set_x11_title(m.window, title);
    SDL_ShowWindow(m.window);
    m.x11 = x11_connection(m.window);
    m.look = true;
    m.unsent = true;
    return Unit{};
}

bool EventLoop::has_window() const { return impl_->window != nullptr; }

std::pair<uint32_t, uint32_t> EventLoop::drawable_size() const {
    impl_->unsent = true;
    return impl_->drawable();
}

double EventLoop::scale() const {
    impl_->unsent = true;
    return impl_->scale();
}

Status<> EventLoop::present(std::span<const uint8_t> rgba, uint32_t width, uint32_t height) {
    Impl& m = *impl_;
    m.unsent = true;
    if (!m.window)
        return Error("no window to present to");
    if (width == 0 || height == 0 || width > 32767 || height > 32767 ||
        rgba.size() != uint64_t{width} * height * 4)
        return Error("a frame of " + std::to_string(rgba.size()) + " bytes is not " + std::to_string(width) +
                     "×" + std::to_string(height) + " RGBA pixels");
    int w = static_cast<int>(width), h = static_cast<int>(height);
    if (!m.texture || m.tex_w != w || m.tex_h != h) {
        if (m.texture)
            SDL_DestroyTexture(m.texture);
        m.texture = SDL_CreateTexture(m.renderer, SDL_PIXELFORMAT_RGBA32, SDL_TEXTUREACCESS_STREAMING, w, h);
        m.tex_w = m.tex_h = 0;
        if (!m.texture)
            return Error(sdl_reason());
        SDL_SetTextureBlendMode(m.texture, SDL_BLENDMODE_NONE);
        m.tex_w = w;
        m.tex_h = h;
    }
    if (SDL_UpdateTexture(m.texture, nullptr, rgba.data(), w * 4) != 0)
        return Error(sdl_reason());
    if (SDL_RenderCopy(m.renderer, m.texture, nullptr, nullptr) != 0)
        return Error(sdl_reason());
    SDL_RenderPresent(m.renderer);
    return Unit{};
}

void EventLoop::set_cursor(Cursor cursor) {
    Impl& m = *impl_;
    m.unsent = true;
    if (!m.video)
        return;
    SDL_Cursor*& c = cursor == Cursor::Hand ? m.hand : m.arrow;
    if (!c)
        c = SDL_CreateSystemCursor(cursor == Cursor::Hand ? SDL_SYSTEM_CURSOR_HAND : SDL_SYSTEM_CURSOR_ARROW);
    if (c)
        SDL_SetCursor(c);
}

void EventLoop::focus_window() {
    impl_->unsent = true;
    if (impl_->window)
        SDL_RaiseWindow(impl_->window);
}

void EventLoop::request_redraw() {
    Impl& m = *impl_;
    if (m.redraw_posted.exchange(true))
        return;
    SDL_Event e{};
    e.type = m.redraw_type;
    if (SDL_PushEvent(&e) != 1)
        m.redraw_posted = false;
}

Result<std::optional<Event>> EventLoop::next(std::optional<std::chrono::steady_clock::time_point> deadline) {
    Impl& m = *impl_;
    while (m.queue.empty()) {
        // A window on a driver other than X11 has no descriptor to wait on here.
        const bool kernel = !m.window || m.x11;
        Impl::Waited w = kernel ? m.wait_in_kernel(deadline) : m.wait_in_sdl(deadline);
        if (w.end == Impl::Waited::End::Deadline)
            return std::optional<Event>();
        if (w.end == Impl::Waited::End::Failed)
            return Error(std::move(w.reason));
    }
    Event ev = std::move(m.queue.front());
    m.queue.pop_front();
    return std::optional<Event>(std::move(ev));
}

} // namespace glimmer::native
