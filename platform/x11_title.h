#pragma once
// The window's name as X window managers read it. SDL writes WM_NAME with the title's UTF-8
// bytes typed as STRING, which the conventions define as Latin-1, so a manager that reads
// WM_NAME shows "glimmerview Â· name". Kept apart from the window layer: Xlib's headers
// define names (`Status`, `None`, `Bool`) that the rest of the program uses.

#include <string>

struct SDL_Window;

namespace glimmer::native {

// On an X11 window: WM_NAME as STRING in Latin-1 (a character outside Latin-1 becomes '?'),
// and _NET_WM_NAME as UTF8_STRING. Does nothing on any other video driver.
void set_x11_title(SDL_Window* window, const std::string& utf8);

} // namespace glimmer::native
