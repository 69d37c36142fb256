// Data files that other programs write while the window shows them (tests/fixtures/
// data_writers.h): in every frame the window draws, each cell shows one whole state of the
// file, never a torn value nor a failure, and the cells follow the writer. The window runs in
// this process, in an X server of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "session/document.h"
#include "tests/data/fixtures.h"
#include "tests/fixtures/data_writers.h"
#include "tests/window/window_on_document.h"
#include "window/app.h"

namespace glimmer::window {
namespace datafilestest {

using namespace native;

// Every line of text a scene shows, in order.
void texts_of(const paint::WinScene& s, std::vector<const paint::WinScene::Text*>& out) {
    if (const auto* t = std::get_if<paint::WinScene::Text>(&s.v))
        out.push_back(t);
    else if (const auto* b = std::get_if<paint::WinScene::Block>(&s.v))
        for (const auto& row : b->rows)
            for (const paint::WinScene& cell : row)
                texts_of(cell, out);
}

// Each writer's document: a cell that says whether the file's state is whole, and one that
// names the state.
const char* const DOCUMENTS[] = {
    "t = load(\"{}\")\nmain = block { text(abs(t[\"y\"][0] * 10 - t[\"k\"]) < 0.000001), text(t[\"k\"]) }\n",
    "v = load(\"{}\")\nmain = block { text(sum(v[\"p\"] - v[\"t\"]) == 1000 * len(v[\"t\"])), "
    "text(len(v[\"t\"])) }\n",
    "v = load(\"{}\")\nmain = block { text(min(v) == max(v)), text(v[0]) }\n",
};

TEST(DataFiles, EveryFrameShowsOneWholeStateOfAFileBeingWritten) {
    const std::vector<testing::DataWriter> writers = testing::data_writers();
    ASSERT_EQ(writers.size(), std::size(DOCUMENTS));
    for (size_t i = 0; i < writers.size(); ++i) {
        const testing::DataWriter& w = writers[i];
        testing::Scratch data;
        const std::string path = data.path(w.file);
        w.first(path);
        std::string text = DOCUMENTS[i];
        text.replace(text.find("{}"), 2, path);
        wintest::WindowOnDocument win(text, "glimmer-data-files");
        ASSERT_TRUE(win.error.empty()) << win.error;

        // The writer starts once the window shows the file's first state.
        std::optional<testing::WritingInBackground> writing;
        // A wake now and then, so that the loop looks at the clock even when idle.
        WakeSender sender = win.loop->wake_sender();
        std::atomic<bool> stop{false};
        std::thread ticker([&] {
            while (!stop) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                (void)sender.send(1);
            }
        });
        std::set<std::string> states;
        std::vector<std::string> wrong;
        int frames = 0;
        std::optional<std::chrono::steady_clock::time_point> until;
        win.app->watch.after_frame = [&](WinApp& a) {
            std::vector<const paint::WinScene::Text*> lines;
            texts_of(a.win->picture->scene, lines);
            ++frames;
            // Before the first walk lands a cell shows nothing yet.
            if (lines.size() != 2 || (lines[0]->text.empty() && states.empty()))
                return;
            if (lines[0]->failed() || lines[1]->failed() || lines[0]->text != "true")
                wrong.push_back(lines[0]->shown() + " | " + lines[1]->shown());
            else
                states.insert(lines[1]->text);
            if (!writing && !states.empty())
                writing.emplace(w, path);
        };
        win.app->watch.after_turn = [&](WinApp& a) {
            // A second and a half of writing, after at most a minute of waiting for it.
            const auto now = std::chrono::steady_clock::now();
            if (!until)
                until = now + std::chrono::seconds(60);
            if (writing && *until - now > std::chrono::milliseconds(1500))
                until = now + std::chrono::milliseconds(1500);
            if (now >= *until)
                a.closing = true;
        };
        EXPECT_TRUE(win.app->run_loop().ok());
        stop = true;
        ticker.join();
        writing.reset();
        win.app->watch.after_frame = nullptr;
        win.app->watch.after_turn = nullptr;
        EXPECT_TRUE(wrong.empty()) << w.name << ": " << wrong.size() << " of " << frames
                                   << " frames, the first " << (wrong.empty() ? "" : wrong.front());
        EXPECT_GE(states.size(), 3u) << w.name << ": the cells follow the writer (" << frames << " frames)";
    }
}

} // namespace datafilestest
} // namespace glimmer::window
