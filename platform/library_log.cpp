#include "platform/library_log.h"

#include <SDL.h>
#include <dlfcn.h>
#include <glib.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace glimmer::library_log {

namespace {

std::mutex MU;
std::shared_ptr<const Sink> SINK; // behind MU; copied out before it is called

void say(Severity s, const std::string& library, std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    if (text.empty())
        return;
    std::shared_ptr<const Sink> sink;
    {
        std::lock_guard lock(MU);
        sink = SINK;
    }
    if (sink && *sink)
        (*sink)(s, library, text);
}

std::string vformat(const char* fmt, va_list args) {
    va_list again;
    va_copy(again, args);
    char small[512];
    int n = std::vsnprintf(small, sizeof small, fmt, args);
    std::string out;
    if (n < 0) {
        out = fmt;
    } else if (static_cast<size_t>(n) < sizeof small) {
        out.assign(small, static_cast<size_t>(n));
    } else {
        out.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, again);
        out.resize(static_cast<size_t>(n));
    }
    va_end(again);
    return out;
}

void from_sdl(void*, int, SDL_LogPriority priority, const char* message) {
    Severity s = priority >= SDL_LOG_PRIORITY_ERROR  ? Severity::Error
                 : priority >= SDL_LOG_PRIORITY_WARN ? Severity::Warning
                 : priority >= SDL_LOG_PRIORITY_INFO ? Severity::Info
                                                     : Severity::Debug;
    say(s, "SDL", message ? message : "");
}

GLogWriterOutput from_glib(GLogLevelFlags level, const GLogField* fields, gsize n_fields, gpointer) {
    std::string domain = "GLib", message;
    for (gsize i = 0; i < n_fields; ++i) {
        const GLogField& f = fields[i];
        if (!f.value)
            continue;
        std::string value = f.length < 0 ? std::string(static_cast<const char*>(f.value))
                                         : std::string(static_cast<const char*>(f.value), static_cast<size_t>(f.length));
        if (std::string_view(f.key) == "GLIB_DOMAIN")
            domain = value;
        else if (std::string_view(f.key) == "MESSAGE")
            message = value;
    }
    Severity s = (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) ? Severity::Error
                 : (level & G_LOG_LEVEL_WARNING)                      ? Severity::Warning
                 : (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) ? Severity::Info
                                                                       : Severity::Debug;
    // Debug messages stay off, as GLib keeps them unless asked for.
    if (s != Severity::Debug)
        say(s, domain, message);
    // GLib stops the process after a fatal message with a breakpoint trap (SIGTRAP), as it
    // does when a library cannot start a thread it needs under a limit on processes: the
    // process ends here instead, having said why, with the status of any other failure.
    if (level & (G_LOG_FLAG_FATAL | G_LOG_LEVEL_ERROR)) {
        say(Severity::Error, domain, "the program cannot go on after that, and ends");
        std::fflush(nullptr);
        std::_Exit(1);
    }
    return G_LOG_WRITER_HANDLED;
}

// The Wayland client library prints its own lines ("error: XDG_RUNTIME_DIR is invalid or
// not set in the environment.") unless given a handler; SDL loads it at run time, and the
// handler set here belongs to that same loaded copy.
void from_wayland(const char* fmt, va_list args) {
    say(Severity::Warning, "Wayland", vformat(fmt, args));
}

void hook_wayland() {
    void* lib = dlopen("libwayland-client.so.0", RTLD_NOW | RTLD_GLOBAL);
    if (!lib)
        return; // no Wayland on this machine: nothing of it will speak
    using SetHandler = void (*)(void (*)(const char*, va_list));
    if (auto set = reinterpret_cast<SetHandler>(dlsym(lib, "wl_log_set_handler_client")))
        set(&from_wayland);
    // The library stays loaded for the process, as SDL would keep it.
}

} // namespace

void route(Sink sink) {
    {
        std::lock_guard lock(MU);
        SINK = std::make_shared<const Sink>(std::move(sink));
    }
    static std::once_flag once;
    std::call_once(once, [] {
        SDL_LogSetOutputFunction(&from_sdl, nullptr);
        g_log_set_writer_func(&from_glib, nullptr, nullptr);
        hook_wayland();
    });
}

} // namespace glimmer::library_log
