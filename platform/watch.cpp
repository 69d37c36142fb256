#include "platform/watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>

namespace glimmer::watch {

struct Watcher::Dirs {
    std::mutex mu;
    std::unordered_map<int, std::filesystem::path> by_wd;
};

namespace {

constexpr std::uint32_t MASK = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                               IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

void close_quietly(int fd) {
    if (fd >= 0)
        ::close(fd);
}

} // namespace

Result<std::unique_ptr<Watcher>> Watcher::make(Handler handler) {
    int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (in < 0)
        return Error::from_errno(errno).context("start watching files");
    int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
        Error e = Error::from_errno(errno).context("start watching files");
        close_quietly(in);
        return e;
    }
    std::unique_ptr<Watcher> w(new Watcher(in, wake, std::move(handler)));
    try {
        w->thread_ = std::thread([raw = w.get()] { raw->run(); });
    } catch (const std::system_error& e) {
        // The destructor sees no thread to join and closes both descriptors.
        return Error(e.what()).context("start the file watcher's thread");
    }
    return w;
}

Watcher::Watcher(int inotify, int wake, Handler handler)
    : inotify_(inotify), wake_(wake), handler_(std::move(handler)), dirs_(std::make_unique<Dirs>()) {}

Watcher::~Watcher() {
    if (thread_.joinable()) {
        std::uint64_t one = 1;
        // An eventfd write of 1 only fails when the counter would overflow, which one
        // write never makes it do.
        [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
        thread_.join();
    }
    close_quietly(inotify_);
    close_quietly(wake_);
}

Status<> Watcher::watch(const std::filesystem::path& dir) {
    std::lock_guard lock(dirs_->mu);
    int wd = ::inotify_add_watch(inotify_, dir.c_str(), MASK);
    if (wd < 0)
        return Error::from_errno(errno).context("watch " + dir.string());
    dirs_->by_wd[wd] = dir;
    return Unit{};
}

void Watcher::run() {
    // Room for many events at once; each is a header and a name of at most NAME_MAX + 1.
    alignas(inotify_event) char buf[64 * 1024];
    pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
        int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            handler_(Error::from_errno(errno).context("file watcher"));
            return;
        }
        if (fds[1].revents)
            return;
        if (!fds[0].revents)
            continue;
        ssize_t n = ::read(inotify_, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            handler_(Error::from_errno(errno).context("file watcher"));
            return;
        }
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
            inotify_event ev;
            std::memcpy(&ev, buf + at, sizeof ev);
            const char* name = buf + at + sizeof(inotify_event);
            at += ssize_t(sizeof(inotify_event)) + ssize_t(ev.len);
            if (at > n)
                break;
            if (ev.mask & IN_Q_OVERFLOW) {
                handler_(Error("too many changes at once — some were not seen"));
                continue;
            }
            std::filesystem::path dir;
            {
                std::lock_guard lock(dirs_->mu);
                auto it = dirs_->by_wd.find(ev.wd);
                if (it == dirs_->by_wd.end())
                    continue;
                dir = it->second;
                if (ev.mask & IN_IGNORED)
                    dirs_->by_wd.erase(it);
            }
            // The name is padded with NULs up to `len`.
            std::size_t len = ev.len ? ::strnlen(name, ev.len) : 0;
            Event out;
            out.paths.push_back(len ? dir / std::string(name, len) : dir);
            handler_(std::move(out));
        }
    }
}

} // namespace glimmer::watch
