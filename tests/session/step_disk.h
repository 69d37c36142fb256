#pragma once
// A disk that numbers its calls and can stop at any one of them, for the tests that walk the
// write protocol step by step: from the call numbered `stop_at` on, every call fails without
// touching anything, as if the process had been killed just before it (a descriptor still
// closes, as the system closes a dead process's). Before each call `before` runs with its
// number, which is where a test lets another writer or an editor take its steps.
//
// Its processes are made up (`pid`) and count as gone to any `StepDisk`, so a later run clears
// what a stopped one left; its flushes do nothing (no power is cut here, and a flush is the
// slowest call of all), and its clock runs an hour ahead, so every text counts as long quiet.

#include <cerrno>
#include <chrono>
#include <functional>

#include "session/disk.h"

namespace glimmer::testing {

class StepDisk : public session::Disk {
public:
    // Made-up process ids start past the largest the system gives.
    static constexpr long FIRST_PID = 5'000'000;

    explicit StepDisk(long pid = FIRST_PID) : pid_(pid) {}

    int calls = 0;
    int stop_at = 0; // 0: never
    std::function<void(int call)> before;
    bool stopped() const { return stop_at > 0 && calls >= stop_at; }

    int open(int dirfd, const char* name, int flags, unsigned mode) override {
        return step([&] { return Disk::open(dirfd, name, flags, mode); });
    }
    int close(int fd) override {
        step([] { return 0; });
        return Disk::close(fd);
    }
    int stat(int fd, struct stat& st) override {
        return step([&] { return Disk::stat(fd, st); });
    }
    int stat_at(int dirfd, const char* name, struct stat& st) override {
        return step([&] { return Disk::stat_at(dirfd, name, st); });
    }
    long read(int fd, void* data, std::size_t size, std::int64_t at) override {
        return step([&] { return Disk::read(fd, data, size, at); });
    }
    long write(int fd, const void* data, std::size_t size, std::int64_t at) override {
        return step([&] { return Disk::write(fd, data, size, at); });
    }
    int truncate(int fd, std::int64_t size) override {
        return step([&] { return Disk::truncate(fd, size); });
    }
    int sync(int) override {
        return step([] { return 0; });
    }
    int rename(int dirfd, const char* from, const char* to, unsigned flags) override {
        return step([&] { return Disk::rename(dirfd, from, to, flags); });
    }
    int remove(int dirfd, const char* name) override {
        return step([&] { return Disk::remove(dirfd, name); });
    }
    bool list(int dirfd, std::vector<std::string>& names) override {
        return step([&] { return Disk::list(dirfd, names) ? 0 : -1; }) == 0;
    }
    std::size_t name_max(int dirfd) override {
        return Disk::name_max(dirfd);
    }
    int may_write(int dirfd, const char* name) override {
        return step([&] { return Disk::may_write(dirfd, name); });
    }
    int change_owner(int fd, unsigned uid, unsigned gid) override {
        return step([&] { return Disk::change_owner(fd, uid, gid); });
    }
    int change_mode(int fd, unsigned mode) override {
        return step([&] { return Disk::change_mode(fd, mode); });
    }
    long list_attributes(int fd, char* names, std::size_t size) override {
        return step([&] { return Disk::list_attributes(fd, names, size); });
    }
    long get_attribute(int fd, const char* name, void* value, std::size_t size) override {
        return step([&] { return Disk::get_attribute(fd, name, value, size); });
    }
    int set_attribute(int fd, const char* name, const void* value, std::size_t size) override {
        return step([&] { return Disk::set_attribute(fd, name, value, size); });
    }
    int remove_attribute(int fd, const char* name) override {
        return step([&] { return Disk::remove_attribute(fd, name); });
    }
    int lease(int fd, bool take) override {
        return step([&] { return Disk::lease(fd, take); });
    }
    int write_lease(int fd, bool take) override {
        return step([&] { return Disk::write_lease(fd, take); });
    }
    bool lease_holds(int fd) override {
        return step([&] { return Disk::lease_holds(fd) ? 1 : 0; }) == 1;
    }
    int lock(int fd, bool take) override {
        return step([&] { return Disk::lock(fd, take); });
    }
    int mark(int fd) override {
        return step([&] { return Disk::mark(fd); });
    }
    bool marked(int fd) override {
        // A stopped process sees nothing: it marks everything as held, so it touches nothing.
        return step([&] { return Disk::marked(fd) ? 1 : 0; }) != 0;
    }
    long pid() override { return pid_; }
    bool process_gone(long pid) override { return pid >= FIRST_PID || Disk::process_gone(pid); }
    std::chrono::nanoseconds now() override { return Disk::now() + std::chrono::hours(1); }

private:
    template <class Call>
    auto step(Call&& call) -> decltype(call()) {
        ++calls;
        if (before)
            before(calls);
        if (stopped()) {
            errno = EIO;
            return -1;
        }
        return call();
    }
    long pid_;
};

} // namespace glimmer::testing
