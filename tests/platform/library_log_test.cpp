// The libraries' own messages reach one sink; a fatal one of GLib's, after which it would
// stop the process with a breakpoint trap, ends the process in words with status 1.
#include "platform/library_log.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdio>

namespace glimmer {
namespace {

TEST(LibraryLog, AFatalGlibMessageEndsTheProcessInWordsWithStatusOne) {
    // As GLib words a thread it cannot start, under a limit on the user's processes.
    auto fatal = [] {
        library_log::route([](library_log::Severity, const std::string& library, const std::string& text) {
            std::fprintf(stderr, "%s: %s\n", library.c_str(), text.c_str());
        });
        g_error("creating thread '%s': %s", "[pango] fontconfig",
                "Error creating thread: Resource temporarily unavailable");
    };
    EXPECT_EXIT(fatal(), ::testing::ExitedWithCode(1),
                "GLib: creating thread '\\[pango\\] fontconfig': Error creating thread: Resource temporarily "
                "unavailable\nGLib: the program cannot go on after that, and ends");
}

} // namespace
} // namespace glimmer
