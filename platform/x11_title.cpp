/*
 * Writes one title to an X11 window as two properties, first re-encoded as Latin-1, then as the
 * UTF-8 bytes unchanged.
 */
#include "platform/x11_title.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "base/utf8.h"

namespace glimmer::native {

void set_x11_title(SDL_Window* window, const std::string& utf8) {
    if (!window)
        return;
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11)
        return;
    Display* display = info.info.x11.display;
    ::Window xw = info.info.x11.window;
    std::string latin1;
    for (size_t pos = 0; pos < utf8.size();) {
        utf8::Decoded d = utf8::decode(utf8, pos);
        // Latin-1 bytes equal the first 256 code points: "é" (U+00E9, two bytes in UTF-8) becomes
        // the byte 0xE9, while "€" (U+20AC) becomes '?'.
        latin1 += d.cp <= 0xFF ? static_cast<char>(d.cp) : '?';
        pos += d.len;
    }
    XChangeProperty(display, xw, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(latin1.data()), static_cast<int>(latin1.size()));
    Atom utf8_string = XInternAtom(display, "UTF8_STRING", False);
    Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
    XChangeProperty(display, xw, net_name, utf8_string, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(utf8.data()), static_cast<int>(utf8.size()));
    // Property changes only enter Xlib's output buffer; without the flush the new title could wait
    // there until some later call.
    XFlush(display);
}

} // namespace glimmer::native
