// A document the window's document uses, saved by an editor that holds it open for writing
// between two writes: in a real window, every frame drawn while the editor holds it shows the
// last picture, the footer names the document the window waits for, and the whole save shows
// once the editor lets it go. The window runs in this process, in an X server of the test's
// own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "paint/frame_target.h"
#include "platform/settle.h"
#include "tests/data/fixtures.h"
#include "tests/window/window_on_document.h"
#include "window/app.h"

namespace glimmer::window {
namespace usedsavetest {

using namespace std::chrono_literals;

// The text of the block's one cell, or "" before it shows one.
std::string cell_text(const WinApp& a) {
    const auto* block = std::get_if<paint::WinScene::Block>(&a.win->picture->scene.v);
    if (!block || block->rows.empty() || block->rows[0].empty())
        return {};
    const auto* t = std::get_if<paint::WinScene::Text>(&block->rows[0][0].v);
    return t && !t->failed() ? t->text : std::string();
}

TEST(UsedSave, AUsedDocumentHeldMidSaveKeepsThePictureAndTheFooterSaysWhy) {
    testing::Scratch used;
    const std::string lib = used.write("lib.qrl", "k = 1\n");
    {
        const int probe = ::open(lib.c_str(), O_RDONLY | O_CLOEXEC);
        const bool leases = probe >= 0 && settle::writers_of(disk::system_disk(), probe) != settle::Writers::Unknown;
        if (probe >= 0)
            ::close(probe);
        if (!leases)
            GTEST_SKIP() << "the temporary folder keeps no leases";
    }
    wintest::WindowOnDocument w("use \"" + lib + "\" as lib\nmain = block { text(lib.k) }: {pad: 12}\n",
                                "glimmer-used-save");
    ASSERT_TRUE(w.error.empty()) << w.error;
    ASSERT_TRUE(w.run_until([&] { return cell_text(*w.app) == "1" && w.quiet(); }));

    auto on_screen = [&] {
        std::span<const uint8_t> b = w.app->target->textures->frame.bytes();
        return std::vector<uint8_t>(b.begin(), b.end());
    };
    // The rows above the footer: the picture, which the footer's words leave as it is.
    const size_t row = size_t(w.app->target->textures->frame.width()) * 4;
    const size_t rows = size_t(w.app->target->textures->frame.height()) / 2;
    const std::vector<uint8_t> before = on_screen();
    auto picture_as_before = [&](const std::vector<uint8_t>& f) {
        return std::equal(f.begin(), f.begin() + std::ptrdiff_t(row * rows), before.begin());
    };

    // The editor empties the file and writes its first half, and holds it open.
    const int editor = ::open(lib.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(editor, 0);
    ASSERT_EQ(::write(editor, "k = ", 4), 4);
    size_t frames = 0, changed = 0;
    w.app->watch.after_frame = [&](WinApp&) {
        ++frames;
        changed += !picture_as_before(on_screen());
    };
    const std::string waiting = "lib.qrl is held open for writing — its save loads once the writer lets go";
    EXPECT_TRUE(w.run_until([&] { return w.app->win->footer.status == waiting; }, 20s))
        << "footer: " << w.app->win->footer.status;
    // A while longer held: still the last picture, still the footer's word.
    const auto held_until = std::chrono::steady_clock::now() + 400ms;
    w.run_until([&] { return std::chrono::steady_clock::now() >= held_until; }, 2s);
    EXPECT_EQ(w.app->win->footer.status, waiting);
    EXPECT_TRUE(w.session().problems().empty()) << ::testing::PrintToString(w.session().problems());
    EXPECT_EQ(changed, 0u) << "of " << frames << " frames drawn while the editor held the document";

    ASSERT_EQ(::write(editor, "2\n", 2), 2);
    ::close(editor);
    w.app->watch.after_frame = nullptr;
    EXPECT_TRUE(w.run_until([&] { return cell_text(*w.app) == "2" && w.quiet(); }));
    EXPECT_FALSE(picture_as_before(on_screen()));
    EXPECT_TRUE(w.session().problems().empty()) << ::testing::PrintToString(w.session().problems());
    EXPECT_EQ(w.app->win->footer.status.find("held open"), std::string::npos) << w.app->win->footer.status;
}

} // namespace usedsavetest
} // namespace glimmer::window
