/*
 * Turns three ending signals into callback calls on a dedicated thread. `make` blocks them, opens
 * a signalfd to read them and an eventfd to stop, then starts `run`, which polls both. The
 * destructor wakes and joins the thread before closing the descriptors `run` uses. The callback
 * must not destroy the object, since the thread would then join itself.
 */
#include "platform/signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace glimmer::signals {

namespace {

sigset_t ending() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

} // namespace

Result<std::unique_ptr<EndSignals>> EndSignals::make(std::function<void(int)> on_signal) {
    sigset_t set = ending();
    sigset_t old;
    if (int e = ::pthread_sigmask(SIG_BLOCK, &set, &old); e != 0)
        return Error::from_errno(e).context("take the ending signals");
    // Puts back the caller's whole former mask, so signals it had already blocked stay blocked.
    auto undo = [&](int e) {
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return Error::from_errno(e).context("take the ending signals");
    };
    int sigfd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sigfd < 0)
        return undo(errno);
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        // Saved first, because close may change errno.
        int e = errno;
        ::close(sigfd);
        return undo(e);
    }
    std::unique_ptr<EndSignals> s(new EndSignals(sigfd, wake, std::move(on_signal)));
    try {
        // The raw pointer stays valid when the unique_ptr is moved to the caller: the object
        // itself does not move.
        s->thread_ = std::thread([raw = s.get()] { raw->run(); });
    } catch (const std::system_error& e) {
        // No thread is joinable here, so the destructor just closes both descriptors.
        s.reset();
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return Error(e.what()).context("start the thread of the ending signals");
    }
    return s;
}

EndSignals::EndSignals(int sigfd, int wake, std::function<void(int)> on_signal)
    : sigfd_(sigfd), wake_(wake), on_signal_(std::move(on_signal)) {}

EndSignals::~EndSignals() {
    if (thread_.joinable()) {
        std::uint64_t one = 1;
        // An eventfd write of 1 fails only when the counter would overflow.
        [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
        thread_.join();
    }
    ::close(sigfd_);
    ::close(wake_);
}

void EndSignals::run() {
    pollfd fds[2] = {{sigfd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Checked before the signals, so a stop wins over any still queued.
        if (fds[1].revents)
            return;
        signalfd_siginfo info;
        while (::read(sigfd_, &info, sizeof info) == ssize_t(sizeof info))
            on_signal_(int(info.ssi_signo));
    }
}

} // namespace glimmer::signals
