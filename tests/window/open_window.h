#pragma once
// A window in this process on a document, as the window program opens one: the event loop the
// caller drives and the app on it, the session's wakes sent to the loop.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "session/document.h"
#include "window/app.h"

namespace glimmer::window::wintest {

struct OpenWindow {
    std::unique_ptr<native::EventLoop> loop;
    std::unique_ptr<WinApp> app;
};

// `before`, when given, sees the document before the window's first turn.
inline Result<OpenWindow> open_window(const std::filesystem::path& path, const session::Options& options,
                                      const std::function<void(session::Document&)>& before = {}) {
    auto made = native::EventLoop::create();
    if (!made.ok())
        return std::move(made).error();
    OpenWindow w;
    w.loop = std::move(made).value();
    native::WakeSender sender = w.loop->wake_sender();
    auto waker = std::make_shared<const std::function<void(session::Wake)>>(
        [sender](session::Wake wake) { (void)sender.send(wake == session::Wake::Changed ? 0 : 1); });
    auto s = session::Document::open(path, waker, options);
    if (!s.ok())
        return std::move(s).error();
    if (before)
        before(**s);
    w.app = std::make_unique<WinApp>(std::move(s).value(), *w.loop);
    if (auto ok = w.app->resumed(); !ok.ok())
        return std::move(ok).error();
    return w;
}

} // namespace glimmer::window::wintest
