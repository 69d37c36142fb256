#pragma once
// A window in this process on a document in a folder of its own, in an X server of the test's
// own: the loop the test drives, and the app it watches.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "session/document.h"
#include "tests/window/xserver.h"
#include "window/app.h"

namespace glimmer::window::wintest {

struct WindowOnDocument {
    testing::XServer x{testing::XServer::Options{false}};
    std::filesystem::path dir;
    std::unique_ptr<native::EventLoop> loop;
    std::unique_ptr<WinApp> app;
    std::string error;

    // `saved_long_ago`: the document's change time is set far back, so that a write-back does
    // not wait for the document to fall quiet. `delay`: how long a view may wait before it is
    // shown as running.
    WindowOnDocument(const std::string& text, const std::string& folder, bool saved_long_ago = false,
                     session::Duration delay = std::chrono::milliseconds(200)) {
        namespace fs = std::filesystem;
        std::random_device rd;
        dir = fs::temp_directory_path() / (folder + "-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(dir);
        std::ofstream(dir / "doc.qrl", std::ios::binary) << text;
        if (saved_long_ago) {
            struct timespec long_ago[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
            ::utimensat(AT_FDCWD, (dir / "doc.qrl").c_str(), long_ago, 0);
        }
        if (!x.ok()) {
            error = x.error();
            return;
        }
        auto made = native::EventLoop::create();
        if (!made.ok()) {
            error = made.error().text();
            return;
        }
        loop = std::move(made).value();
        native::WakeSender sender = loop->wake_sender();
        auto waker = std::make_shared<const std::function<void(session::Wake)>>(
            [sender](session::Wake w) { (void)sender.send(w == session::Wake::Changed ? 0 : 1); });
        // Reloads run beside the loop, as in the window program.
        session::Options options;
        options.load_aside = true;
        options.disclosure_delay = delay;
        auto s = session::Document::open(dir / "doc.qrl", waker, options);
        if (!s.ok()) {
            error = s.error().text();
            return;
        }
        app = std::make_unique<WinApp>(std::move(s).value(), *loop);
        if (auto ok = app->resumed(); !ok.ok())
            error = ok.error().text();
    }
    ~WindowOnDocument() {
        app.reset();
        loop.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    WindowOnDocument(const WindowOnDocument&) = delete;
    WindowOnDocument& operator=(const WindowOnDocument&) = delete;
};

} // namespace glimmer::window::wintest
