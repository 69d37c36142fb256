// The native window layer: the event loop without a display (wake-ups from other threads,
// deadlines, the worded failure when no window can be opened).

#include "platform/window.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace glimmer::native {
namespace {

using clock = std::chrono::steady_clock;

TEST(EventLoop, OnlyOneLoopAtATime) {
    auto first = EventLoop::create();
    ASSERT_TRUE(first.ok()) << first.error().text();
    auto second = EventLoop::create();
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().text(), "an event loop is running already");
    // Empties the pointer inside the result, which destroys the first loop. The third create can
    // succeed only because that gives up the claim the second one ran into.
    first->reset();
    auto third = EventLoop::create();
    EXPECT_TRUE(third.ok());
}

TEST(EventLoop, WakesFromOtherThreadsInOrderAndStopsAfterTheLoopEnds) {
    auto loop = EventLoop::create();
    ASSERT_TRUE(loop.ok()) << loop.error().text();
    WakeSender sender = (*loop)->wake_sender();
    std::thread t([sender] {
        for (uint32_t code = 1; code <= 3; ++code)
            EXPECT_TRUE(sender.send(code));
    });
    // Joining first means all three codes are sent before the loop is read once, so wake-ups must
    // queue up in order rather than merge into one.
    t.join();
    std::vector<uint32_t> codes;
    // One deadline covers all the calls together: a lost wake-up makes next answer an empty event
    // after 2 s at most, and the assertion below ends the test instead of hanging.
    auto deadline = clock::now() + std::chrono::seconds(2);
    while (codes.size() < 3) {
        auto got = (*loop)->next(deadline);
        ASSERT_TRUE(got.ok()) << got.error().text();
        const std::optional<Event>& ev = *got;
        ASSERT_TRUE(ev.has_value()) << "the wake-ups did not arrive";
        // Events of other kinds are passed over; they neither count nor fail the test.
        if (auto* w = std::get_if<Event::Woken>(&ev->kind))
            codes.push_back(w->code);
    }
    EXPECT_EQ(codes, (std::vector<uint32_t>{1, 2, 3}));
    // The sender outlives its loop here, and sending must then answer false.
    loop->reset();
    EXPECT_FALSE(sender.send(4));
}

TEST(EventLoop, AWakeSentWhileTheLoopWaitsEndsTheWait) {
    auto loop = EventLoop::create();
    ASSERT_TRUE(loop.ok());
    WakeSender sender = (*loop)->wake_sender();
    std::thread t([sender] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_TRUE(sender.send(5));
    });
    auto got = (*loop)->next(clock::now() + std::chrono::seconds(20));
    // Joined before any assertion, because a failed ASSERT returns from the test and destroying a
    // joinable thread terminates the process.
    t.join();
    ASSERT_TRUE(got.ok()) << got.error().text();
    const std::optional<Event>& ev = *got;
    ASSERT_TRUE(ev.has_value()) << "the wait ran to its deadline";
    auto* w = std::get_if<Event::Woken>(&ev->kind);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->code, 5u);
}

TEST(EventLoop, DeadlineInThePastReturnsAtOnceAndAFutureOneWaits) {
    auto loop = EventLoop::create();
    ASSERT_TRUE(loop.ok());
    auto past = (*loop)->next(clock::now() - std::chrono::seconds(1));
    ASSERT_TRUE(past.ok()) << past.error().text();
    EXPECT_FALSE(past->has_value());
    // Taken before the call and used as the base of the deadline, so the time measured below
    // cannot come out under 30 ms unless the wait ended early.
    auto t0 = clock::now();
    auto future = (*loop)->next(t0 + std::chrono::milliseconds(30));
    ASSERT_TRUE(future.ok()) << future.error().text();
    EXPECT_FALSE(future->has_value());
    EXPECT_GE(clock::now() - t0, std::chrono::milliseconds(30));
}

// A wait the system refuses is a failure with the system's reason, not a deadline that
// passed: with no descriptor allowed to the process, the kernel refuses to wait on the
// loop's wake counter.
TEST(EventLoop, AFailedWaitAnswersItsReasonWhereADeadlineAnswersNoEvent) {
    auto loop = EventLoop::create();
    ASSERT_TRUE(loop.ok());
    rlimit was{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
    rlimit none = was;
    // Only the soft limit drops. The hard limit stays, so the process may raise the soft one again
    // without privileges, and the loop's open descriptors remain open.
    none.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    auto failed = (*loop)->next(clock::now() + std::chrono::seconds(20));
    // With no deadline there is no timeout to fall back on, so this call returns only if the
    // refusal itself is reported.
    auto forever = (*loop)->next(std::nullopt);
    // Restored before the results are checked, since a failed ASSERT would otherwise leave later
    // tests unable to open a descriptor.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text(), "waiting for events failed: " + std::string(std::strerror(EINVAL)));
    ASSERT_FALSE(forever.ok());
    EXPECT_EQ(forever.error().text(), failed.error().text());
    // The same loop, allowed its descriptors again, times out as before.
    auto passed = (*loop)->next(clock::now() + std::chrono::milliseconds(5));
    ASSERT_TRUE(passed.ok()) << passed.error().text();
    EXPECT_FALSE(passed->has_value());
}

TEST(EventLoop, NoDisplayIsAWordedFailure) {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    // Pins SDL to X11, which cannot connect without DISPLAY, so SDL does not fall back to a driver
    // that needs no display.
    setenv("SDL_VIDEODRIVER", "x11", 1);
    auto loop = EventLoop::create();
    ASSERT_TRUE(loop.ok());
    auto opened = (*loop)->open_window("glimmerview", 640, 426);
    ASSERT_FALSE(opened.ok());
    // rfind from position 0 can match only at the start, so 0 means the text begins with the
    // prefix; the size check then requires a reason after it.
    EXPECT_EQ(opened.error().text().rfind("could not open a window: ", 0), 0u) << opened.error().text();
    EXPECT_GT(opened.error().text().size(), std::string("could not open a window: ").size());
    EXPECT_FALSE((*loop)->has_window());
    std::vector<uint8_t> px(4, 0);
    EXPECT_FALSE((*loop)->present(px, 1, 1).ok());
}

} // namespace
} // namespace glimmer::native
