#include "platform/watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>

namespace glimmer::watch {

struct Watcher::Dirs {
    // What one watch descriptor stands for: a directory asked for, and the directories
    // asked for that it stands in for while they are gone (it is their nearest existing
    // parent); either may be empty.
    struct Entry {
        std::optional<std::filesystem::path> dir;
        std::vector<std::filesystem::path> waiting;
        // The directories asked for whose parent this is: a directory of that name made or
        // moved in here may be a new one at their path, which the system says nothing of to
        // the old one's watch while a process still stands in the old one.
        std::vector<std::filesystem::path> guarding;
        // The watched directory's identity (device, inode) when it was watched.
        std::pair<std::uint64_t, std::uint64_t> id{0, 0};
    };
    std::mutex mu;
    std::unordered_map<int, Entry> by_wd;
};

namespace {

constexpr std::uint32_t MASK = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                               IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// A stand-in parent only needs to see a directory made or moved in below it, or itself go.
// Its bits are added to whatever the descriptor watches already.
constexpr std::uint32_t STAND_IN_MASK =
    IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_MASK_ADD;
// A guarding parent sees a directory made or moved in below it.
constexpr std::uint32_t GUARD_MASK = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR | IN_MASK_ADD;

std::pair<std::uint64_t, std::uint64_t> identity(const std::filesystem::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0)
        return {0, 0};
    return {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)};
}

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
    dirs_->by_wd[wd].dir = dir;
    dirs_->by_wd[wd].id = identity(dir);
    guard(dir);
    return Unit{};
}

void Watcher::guard(const std::filesystem::path& dir) {
    std::filesystem::path up = dir.parent_path();
    if (up.empty() || up == dir)
        return;
    int wd = ::inotify_add_watch(inotify_, up.c_str(), GUARD_MASK);
    if (wd < 0)
        return;
    auto& g = dirs_->by_wd[wd].guarding;
    if (std::find(g.begin(), g.end(), dir) == g.end())
        g.push_back(dir);
}

bool Watcher::renewed(const std::filesystem::path& dir) {
    const auto now = identity(dir);
    if (now == std::pair<std::uint64_t, std::uint64_t>{0, 0})
        return false;
    for (auto it = dirs_->by_wd.begin(); it != dirs_->by_wd.end(); ++it) {
        if (it->second.dir != dir)
            continue;
        if (it->second.id == now)
            return false;
        // The old directory's watch goes; what it still guards or stands in for stays.
        it->second.dir.reset();
        if (it->second.waiting.empty() && it->second.guarding.empty()) {
            (void)::inotify_rm_watch(inotify_, it->first);
            dirs_->by_wd.erase(it);
        }
        break;
    }
    return reattach(dir);
}

void Watcher::forget(int wd, bool drop) {
    dirs_->by_wd.erase(wd);
    if (drop)
        (void)::inotify_rm_watch(inotify_, wd);
}

bool Watcher::reattach(const std::filesystem::path& dir) {
    // The directory stops waiting wherever it waited.
    for (auto it = dirs_->by_wd.begin(); it != dirs_->by_wd.end();) {
        auto& w = it->second.waiting;
        w.erase(std::remove(w.begin(), w.end(), dir), w.end());
        if (!it->second.dir && w.empty() && it->second.guarding.empty()) {
            (void)::inotify_rm_watch(inotify_, it->first);
            it = dirs_->by_wd.erase(it);
        } else {
            ++it;
        }
    }
    // A directory may come back between a failed watch and the stand-in's: after the
    // stand-in is in place the directory is tried again, a few times at most.
    for (int attempt = 0; attempt < 8; ++attempt) {
        int wd = ::inotify_add_watch(inotify_, dir.c_str(), MASK);
        if (wd >= 0) {
            dirs_->by_wd[wd].dir = dir;
            dirs_->by_wd[wd].id = identity(dir);
            guard(dir);
            return true;
        }
        std::filesystem::path up = dir.parent_path();
        int stand_in = -1;
        while (stand_in < 0 && !up.empty()) {
            stand_in = ::inotify_add_watch(inotify_, up.c_str(), STAND_IN_MASK);
            if (stand_in < 0) {
                if (up == up.parent_path())
                    break;
                up = up.parent_path();
            }
        }
        if (stand_in < 0)
            return false;
        auto& w = dirs_->by_wd[stand_in].waiting;
        if (std::find(w.begin(), w.end(), dir) == w.end())
            w.push_back(dir);
        if (::access(dir.c_str(), F_OK) != 0)
            return false;
    }
    return false;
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
                Event all;
                all.rescan = true;
                handler_(std::move(all));
                continue;
            }
            std::filesystem::path dir;
            std::vector<std::filesystem::path> back;
            {
                std::lock_guard lock(dirs_->mu);
                auto it = dirs_->by_wd.find(ev.wd);
                if (it == dirs_->by_wd.end())
                    continue;
                std::optional<std::filesystem::path> own = it->second.dir;
                std::vector<std::filesystem::path> waiting = it->second.waiting;
                std::vector<std::filesystem::path> guarding = it->second.guarding;
                // A watched directory that went away (removed, or moved elsewhere, where its
                // watch would follow it) is waited for at its path.
                bool gone = ev.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF);
                if (gone)
                    forget(ev.wd, !(ev.mask & IN_IGNORED));
                if (own && gone && reattach(*own))
                    back.push_back(*own);
                // Something changed below a stand-in: the directories it waits for may be back.
                for (const std::filesystem::path& w : waiting)
                    if (reattach(w))
                        back.push_back(w);
                // A directory made or moved in at a watched directory's path: a new one
                // stands there, which is watched instead.
                std::size_t len = ev.len ? ::strnlen(name, ev.len) : 0;
                for (const std::filesystem::path& g : guarding)
                    if (len && g.filename() == std::string(name, len) &&
                        std::find(back.begin(), back.end(), g) == back.end() && renewed(g))
                        back.push_back(g);
                if (!own)
                    dir.clear();
                else
                    dir = *own;
            }
            for (std::filesystem::path& b : back) {
                Event again;
                again.paths.push_back(std::move(b));
                again.rescan = true;
                handler_(std::move(again));
            }
            if (dir.empty())
                continue;
            // The name is padded with NULs up to `len`.
            std::size_t len = ev.len ? ::strnlen(name, ev.len) : 0;
            Event out;
            out.paths.push_back(len ? dir / std::string(name, len) : dir);
            if (ev.mask & IN_MOVED_TO)
                out.what = Event::What::Moved;
            else if (ev.mask & IN_CLOSE_WRITE)
                out.what = Event::What::Done;
            else if (ev.mask & IN_MODIFY)
                out.what = Event::What::Written;
            else if (ev.mask & IN_ATTRIB)
                out.what = Event::What::Attributes;
            handler_(std::move(out));
        }
    }
}

} // namespace glimmer::watch
