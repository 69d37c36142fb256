#pragma once
// A window in this process on a document in a folder of its own, in an X server of the test's
// own: the loop the test drives, and the app it watches.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "session/document.h"
#include "session/session.h"
#include "tests/window/open_window.h"
#include "tests/window/xserver.h"
#include "window/app.h"

namespace glimmer::window::wintest {

struct WindowOnDocument {
    testing::XServer x;
    std::filesystem::path dir;
    std::unique_ptr<native::EventLoop> loop;
    std::unique_ptr<WinApp> app;
    std::string error;

    // `saved_long_ago`: the document's change time is set far back, so that a write-back does
    // not wait for the document to fall quiet. `delay`: how long a view may wait before it is
    // shown as running. `disk`, when given, is what the document reaches files, its clock and
    // its waits through; it outlives the window. `window_manager`: the server runs one, which
    // gives the focus to the window pressed, as a desktop does. `before`, when given, sees the
    // document before the window's first turn sends its first walk.
    WindowOnDocument(const std::string& text, const std::string& folder, bool saved_long_ago = false,
                     session::Duration delay = std::chrono::milliseconds(200), disk::Disk* disk = nullptr,
                     bool window_manager = false, const std::function<void(session::Document&)>& before = {})
        : x(testing::XServer::Options{window_manager}) {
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
        session::Options options;
        // Reloads run beside the loop, as in the window program.
        options.load_aside = true;
        options.disclosure_delay = delay;
        if (disk)
            options.disk = disk;
        auto opened = open_window(dir / "doc.qrl", options, before);
        if (!opened.ok()) {
            error = opened.error().text();
            return;
        }
        loop = std::move(opened->loop);
        app = std::move(opened->app);
    }

    // Runs the loop until `done` holds after a turn, for at most `span`; false when it never
    // did. A wake every few milliseconds lets the loop look again while nothing happens.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds span = std::chrono::seconds(60)) {
        const auto end = std::chrono::steady_clock::now() + span;
        native::WakeSender sender = loop->wake_sender();
        std::atomic<bool> stop{false};
        std::thread ticker([&] {
            while (!stop) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                (void)sender.send(1);
            }
        });
        bool met = false;
        app->watch.after_turn = [&](WinApp& a) {
            met = done();
            if (met || std::chrono::steady_clock::now() >= end)
                a.closing = true;
        };
        app->closing = false;
        EXPECT_TRUE(app->run_loop().ok());
        app->watch.after_turn = nullptr;
        stop = true;
        ticker.join();
        return met;
    }
    // Nothing left to show, write or go to.
    bool quiet() const {
        return app->doc->last().settled && app->write_queue.empty() && app->nav_queue.empty() && !app->win->dirty;
    }
    session::Session& session() { return app->doc->internals(); }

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
