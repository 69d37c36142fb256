/*
 * Looks up the X display and socket beneath an SDL window, then flushes or polls that same display
 * through the untyped pointer.
 */
#include "platform/x11_connection.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>

namespace glimmer::native {

std::optional<X11Connection> x11_connection(SDL_Window* window) {
    if (!window)
        return std::nullopt;
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    // The subsystem is tested before the display because `info.info` is a union, whose x11 member
    // means nothing under another driver.
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11 || !info.info.x11.display)
        return std::nullopt;
    Display* display = info.info.x11.display;
    return X11Connection{display, ConnectionNumber(display)};
}

void x11_flush(const X11Connection& connection) { XFlush(static_cast<Display*>(connection.display)); }

bool x11_queued(const X11Connection& connection) {
    return XEventsQueued(static_cast<Display*>(connection.display), QueuedAlready) > 0;
}

} // namespace glimmer::native
