// The X test fixture itself: a window manager that ends at its start is started again
// instead of being waited for until the bound runs out.

#include "tests/window/xserver.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace glimmer::testing {
namespace {

TEST(XServerFixture, AWindowManagerThatEndsAtItsStartIsStartedAgain) {
    // The first start makes a marker folder and ends; the second finds the folder and runs
    // the real manager.
    const std::filesystem::path marker =
        std::filesystem::temp_directory_path() / ("glimmer-wm-marker-" + std::to_string(getpid()));
    std::filesystem::remove_all(marker);
    XServer x(XServer::Options{
        true, {"sh", "-c", "mkdir '" + marker.string() + "' 2>/dev/null && exit 1; exec openbox --sm-disable"}});
    std::filesystem::remove_all(marker);
    EXPECT_TRUE(x.ok()) << x.error();
    // At least the ending start and the one after it; a loaded machine can end the real
    // manager at its start too, and that one is replaced in the same way.
    EXPECT_GE(x.window_manager_starts(), 2);
}

} // namespace
} // namespace glimmer::testing
