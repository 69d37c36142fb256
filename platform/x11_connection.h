#pragma once
// The X connection behind the window, so that the event loop can wait on its socket in the
// kernel together with its own wake-ups. Kept apart from the window layer for the reason
// platform/x11_title.h gives: Xlib's names stay out of the rest of the program.

#include <optional>

struct SDL_Window;

namespace glimmer::native {

// Borrowed from SDL, which owns the connection for as long as its video subsystem runs.
struct X11Connection {
    void* display = nullptr; // Xlib's Display
    int fd = -1;
};

// The connection of an X11 window; none on any other video driver.
std::optional<X11Connection> x11_connection(SDL_Window* window);

// Sends the requests Xlib still holds. Xlib reads the socket too while it flushes (two reads
// that find nothing, on an idle connection), so a loop flushes only after calls that may have
// made requests.
void x11_flush(const X11Connection& connection);

// Whether events that Xlib has read off the socket already wait in its queue: a call that
// waited for a reply reads the events before it too, and the socket then says nothing about
// them. Reads nothing.
bool x11_queued(const X11Connection& connection);

} // namespace glimmer::native
