#pragma once
// A disk for the session's tests: the system's calls, with a fault put in where a test wants
// one (a full disk, a folder or a mount that refuses a new file or a rename, a file system
// without leases), a wall clock that can run ahead of the system's so that a text counts as
// long quiet without waiting for it, a steady clock the test moves by hand, waits the test
// holds where it wants, and a look at the moment of the replacement.
//
// A session opened with it (`Options::disk`) reads its clock and waits through it from the
// start; the test changes them through the disk, never by putting another in its place.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/changes.h"
#include "session/replace.h"

namespace glimmer::testing {

class TestDisk : public session::Disk {
public:
    // The error number each call fails with; 0 lets it through. `create_fails` is the
    // making of a new file.
    int create_fails = 0;
    // How many creations of a file answer that the name is taken, as when another writer
    // made a file of that name a moment before.
    int create_taken = 0;
    int write_fails = 0;
    // The error number of each write by its number from 1 (0 lets it through), when set:
    // a fault at one step of a write-back alone.
    std::function<int(int)> write_fault;
    int writes = 0;
    int attribute_fails = 0;
    // The attributes whose names begin so cannot be set by this user (as `trusted.*` needs a
    // privilege).
    const char* attribute_refused = nullptr;
    int sync_fails = 0;
    int rename_fails = 0;
    // The file system keeps no leases: a writer holding the file open goes unseen by them.
    bool no_leases = false;
    // How far the wall clock runs ahead of the system's: files written now look that old.
    std::atomic<std::chrono::nanoseconds> ahead{std::chrono::nanoseconds(0)};
    // The wall clock itself, when set (in place of the system's and `ahead`): a test that
    // reads it off a file's time of change makes that file exactly as old as it says.
    std::function<std::chrono::nanoseconds()> wall;
    // Called just after a rename that puts a file at the document's name took effect (not
    // the naming of a whole temporary file), with the folder it was made in.
    std::function<void(int dirfd)> after_rename;
    // The owners asked for, as (uid, gid), last first.
    unsigned owner_uid = 0, owner_gid = 0;
    int owner_asked = 0;

    // The files whose names it holds are shown as another user's, as a test that cannot switch
    // users plants them: by name in the folder and through every descriptor opened by it.
    std::function<bool(std::string_view name)> foreign;
    // How many bytes were read through descriptors of such files, and through any.
    long foreign_read = 0;
    long bytes_read = 0;

    int open(int dirfd, const char* name, int flags, unsigned mode) override {
        if (create_fails && (flags & O_CREAT))
            return fail(create_fails);
        if (create_taken > 0 && (flags & O_CREAT)) {
            --create_taken;
            return fail(EEXIST);
        }
        int fd = Disk::open(dirfd, name, flags, mode);
        if (fd >= 0 && foreign && foreign(name))
            foreign_fds_.push_back(fd);
        return fd;
    }
    int close(int fd) override {
        std::erase(foreign_fds_, fd);
        return Disk::close(fd);
    }
    int stat(int fd, struct stat& st) override {
        int r = Disk::stat(fd, st);
        if (r == 0 && is_foreign(fd))
            st.st_uid = ::geteuid() + 1;
        return r;
    }
    int stat_at(int dirfd, const char* name, struct stat& st) override {
        int r = Disk::stat_at(dirfd, name, st);
        if (r == 0 && foreign && foreign(name))
            st.st_uid = ::geteuid() + 1;
        return r;
    }
    long read(int fd, void* data, std::size_t size, std::int64_t at) override {
        long n = Disk::read(fd, data, size, at);
        if (n > 0) {
            bytes_read += n;
            if (is_foreign(fd))
                foreign_read += n;
        }
        return n;
    }
    long write(int fd, const void* data, std::size_t size, std::int64_t at) override {
        ++writes;
        if (write_fails)
            return fail(write_fails);
        if (write_fault)
            if (int e = write_fault(writes))
                return fail(e);
        return Disk::write(fd, data, size, at);
    }
    int set_attribute(int fd, const char* name, const void* value, std::size_t size) override {
        if (attribute_fails)
            return fail(attribute_fails);
        if (attribute_refused && std::string_view(name).starts_with(attribute_refused))
            return fail(EPERM);
        return Disk::set_attribute(fd, name, value, size);
    }
    int sync(int fd) override {
        if (sync_fails)
            return fail(sync_fails);
        return Disk::sync(fd);
    }
    int change_owner(int fd, unsigned uid, unsigned gid) override {
        ++owner_asked;
        owner_uid = uid;
        owner_gid = gid;
        return Disk::change_owner(fd, uid, gid);
    }
    int rename(int dirfd, const char* from, const char* to, unsigned flags) override {
        if (rename_fails)
            return fail(rename_fails);
        int r = Disk::rename(dirfd, from, to, flags);
        if (r == 0 && after_rename && !(flags & RENAME_NOREPLACE))
            after_rename(dirfd);
        return r;
    }
    int lease(int fd, bool take) override {
        if (no_leases)
            return fail(EINVAL);
        return Disk::lease(fd, take);
    }
    int write_lease(int fd, bool take) override {
        if (no_leases)
            return fail(EINVAL);
        return Disk::write_lease(fd, take);
    }
    std::chrono::nanoseconds now() override { return wall ? wall() : Disk::now() + ahead.load(); }
    // The user's state home, when set (in place of the one the environment names).
    std::optional<std::string> state_home_at;
    std::string state_home() override { return state_home_at ? *state_home_at : Disk::state_home(); }

    // From now on its steady clock reads `at`, moved on by every wait since instead of
    // sleeping: the session's clock, which the test moves by hand (agents, disclosure, polls,
    // retries), and the deadlines of its waits pass without real time passing. The system's
    // until it is given, and again once it is taken away (null).
    void clock(std::function<session::Instant()> at) {
        std::lock_guard lock(mu_);
        clock_ = std::move(at);
        waited_ = std::chrono::nanoseconds(0);
    }
    std::chrono::nanoseconds steady() override {
        {
            std::lock_guard lock(mu_);
            if (clock_)
                return clock_().time_since_epoch() + waited_;
        }
        return Disk::steady();
    }
    // From now on each wait (a sleep, or a read's wait for the watcher's word) calls `hold`
    // first, which answers whether it held the wait itself: where a test keeps a read waiting
    // at a gate, or takes a step of its own at the moment a read waits. A wait it did not
    // hold is the system's.
    void hold_waits(std::function<bool(std::chrono::nanoseconds)> hold) {
        std::lock_guard lock(mu_);
        hold_ = std::move(hold);
    }
    void pause(std::chrono::nanoseconds how_long) override {
        if (auto hold = get(hold_); hold && hold(how_long))
            return;
        if (!waited(how_long))
            Disk::pause(how_long);
    }
    void pause_until(std::unique_lock<std::mutex>& lock, std::condition_variable& woken,
                     std::chrono::nanoseconds how_long, const std::function<bool()>& done) override {
        if (done())
            return;
        if (auto hold = get(hold_)) {
            lock.unlock();
            const bool held = hold(how_long);
            lock.lock();
            if (held)
                return;
        }
        if (!waited(how_long))
            Disk::pause_until(lock, woken, how_long, done);
    }

private:
    // The test's hold, copied out under the lock: it is called on the session's threads while
    // the test may set it, and may wait as long as it likes.
    template <class F>
    F get(const F& f) const {
        std::lock_guard lock(mu_);
        return f;
    }
    // Under the test's clock a wait moves it on: true then.
    bool waited(std::chrono::nanoseconds how_long) {
        std::lock_guard lock(mu_);
        if (clock_)
            waited_ += how_long;
        return bool(clock_);
    }
    mutable std::mutex mu_;
    std::function<session::Instant()> clock_;
    std::chrono::nanoseconds waited_{0};
    std::function<bool(std::chrono::nanoseconds)> hold_;

    bool is_foreign(int fd) const { return std::find(foreign_fds_.begin(), foreign_fds_.end(), fd) != foreign_fds_.end(); }
    std::vector<int> foreign_fds_;
    static int fail(int e) {
        errno = e;
        return -1;
    }
};

// The temporary files of write-backs of the document named `doc_name` that stand in the
// folder `dir`.
inline std::vector<std::string> temps_of(const std::string& dir, const std::string& doc_name) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const struct dirent* e = ::readdir(d))
            if (session::temp_owner(e->d_name, doc_name))
                out.push_back(e->d_name);
        ::closedir(d);
    }
    return out;
}

// The folder entry `dirfd` of the write-back this process is making (there is one at a
// time in the tests): the name to open what stands at the temporary name.
inline std::string own_temp(int dirfd, const std::string& doc_name) {
    std::string out;
    int fd = ::dup(dirfd);
    if (DIR* d = fd < 0 ? nullptr : ::fdopendir(fd)) {
        while (const struct dirent* e = ::readdir(d))
            if (auto owner = session::temp_owner(e->d_name, doc_name); owner && owner->pid == ::getpid())
                out = e->d_name;
        ::closedir(d);
    }
    return out;
}

// The stamp a record of the process `pid` carries: its own where it runs, else one of this
// machine and boot that no running process has.
inline std::string stamp_of_process(long pid) {
    disk::Disk& system = session::system_disk();
    if (std::string running = system.process_stamp(pid); !running.empty())
        return running;
    const std::string here = system.process_stamp(::getpid());
    return here.substr(0, here.find('\n', here.find('\n') + 1)) + "\nno longer running";
}

} // namespace glimmer::testing
