#pragma once
// A disk that numbers its calls and can stop at any one of them, for the tests that walk the
// write protocol step by step: from the call numbered `stop_at` on, every call fails without
// touching anything, as if the process had been killed just before it (a descriptor still
// closes, as the system closes a dead process's). Before each call `before` runs with its
// number, which is where a test lets another writer or an editor take its steps.
//
// Its processes are made up (`pid`) and count as gone to any `StepDisk`, so a later run clears
// what a stopped one left; its clock runs an hour ahead, so every text counts as long quiet.
// Its flushes reach no real disk (a flush is the slowest call of all): what they would make
// certain is kept by a `PowerCut` where a test gives one, which can then put the folder back
// as a power cut at that moment leaves it.

#include <dirent.h>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/disk.h"

namespace glimmer::testing {

// What one folder holds for certain, as storage engines' crash tests keep it: each file's
// text, permissions and extended attributes as at its last flush, and the folder's names as
// at the folder's last flush. Every call of the disks that share it is followed; `cut` then
// drops every write not yet flushed, as a power cut does. Files are told apart by a number of
// its own (a file keeps it across names), not by their inode, which the system may reuse.
class PowerCut {
public:
    explicit PowerCut(std::string folder) : folder_(std::move(folder)) {
        DIR* d = ::opendir(folder_.c_str());
        std::map<ino_t, int> seen;
        while (const struct dirent* e = d ? ::readdir(d) : nullptr) {
            std::string n = e->d_name;
            struct stat st {};
            if (n == "." || n == ".." || ::lstat(path(n).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                continue;
            auto [it, fresh] = seen.try_emplace(st.st_ino, next_id_);
            if (fresh) {
                ino_of_[next_id_] = st.st_ino;
                files_[next_id_++] = image_of(path(n), st);
            }
            names_[n] = it->second;
        }
        if (d)
            ::closedir(d);
        durable_files_ = files_;
        durable_names_ = names_;
    }

    // ---- what the disks report, each after a call that took effect
    void opened(int dirfd, const char* name, int flags, int fd) {
        if (dirfd == AT_FDCWD && folder_ == name) {
            folder_fds_.push_back(fd);
            return;
        }
        if (!in_folder(dirfd))
            return;
        auto at = names_.find(name);
        if ((flags & O_CREAT) && (flags & O_EXCL)) {
            struct stat st {};
            ::fstat(fd, &st);
            File made;
            made.mode = st.st_mode & 07777;
            // A file never flushed holds nothing for certain, but it exists once its name does.
            durable_files_[next_id_] = made;
            files_[next_id_] = made;
            ino_of_[next_id_] = st.st_ino;
            names_[name] = next_id_;
            fds_[fd] = next_id_++;
            return;
        }
        if (at == names_.end())
            return;
        fds_[fd] = at->second;
        if (flags & O_TRUNC)
            files_[at->second].text.clear();
    }
    void closed(int fd) {
        fds_.erase(fd);
        std::erase(folder_fds_, fd);
    }
    void wrote(int fd, const void* data, long n, std::int64_t at) {
        if (auto it = fds_.find(fd); it != fds_.end() && n > 0)
            unflushed_[it->second].push_back({at, std::string(static_cast<const char*>(data), std::size_t(n))});
        if (File* f = file(fd); f && n > 0) {
            if (f->text.size() < std::size_t(at) + std::size_t(n))
                f->text.resize(std::size_t(at) + std::size_t(n));
            std::memcpy(f->text.data() + at, data, std::size_t(n));
        }
    }
    void truncated(int fd, std::int64_t size) {
        if (File* f = file(fd))
            f->text.resize(std::size_t(size));
    }
    void moded(int fd, unsigned mode) {
        if (File* f = file(fd))
            f->mode = mode & 07777;
    }
    void attribute(int fd, const char* name, std::optional<std::string> value) {
        if (File* f = file(fd)) {
            if (value)
                f->attributes[name] = *value;
            else
                f->attributes.erase(name);
        }
    }
    void synced(int fd) {
        if (in_folder(fd))
            durable_names_ = names_;
        else if (auto it = fds_.find(fd); it != fds_.end()) {
            durable_files_[it->second] = files_[it->second];
            unflushed_.erase(it->second);
        }
    }
    void renamed(int dirfd, const std::string& from, const std::string& to, unsigned flags) {
        if (!in_folder(dirfd))
            return;
        auto a = names_.find(from);
        if (a == names_.end())
            return;
        const int moved = a->second;
        if (flags & RENAME_EXCHANGE) {
            auto b = names_.find(to);
            if (b == names_.end())
                return;
            a->second = b->second;
            b->second = moved;
            return;
        }
        names_.erase(a);
        names_[to] = moved;
    }
    void removed(int dirfd, const std::string& name) {
        if (in_folder(dirfd))
            names_.erase(name);
    }

    // How the writes not yet flushed land when the power goes: not at all, or in part (each
    // file's writes since its last flush in order, the last of them only its first half), as
    // a disk that had written some of its queue when the power went.
    enum class Landing : std::uint8_t { None, Part };

    // Puts the folder as a power cut at this moment leaves it: the names its last flush made
    // certain, each reaching a file (hard links stay links) that holds what that file's last
    // flush made certain, and with `Part` some of what followed. A file that still exists
    // keeps its inode, as on a real disk. The disks' descriptors must all be closed.
    void cut(Landing landing = Landing::None) {
        DIR* d = ::opendir(folder_.c_str());
        std::vector<std::string> all;
        while (const struct dirent* e = d ? ::readdir(d) : nullptr)
            if (std::string n = e->d_name; n != "." && n != "..")
                all.push_back(n);
        if (d)
            ::closedir(d);
        // Each file that still exists is kept aside under a name of its own, the rest go.
        std::map<int, std::string> aside;
        for (const std::string& n : all) {
            struct stat st {};
            const int id = ::lstat(path(n).c_str(), &st) == 0 && S_ISREG(st.st_mode) ? id_of(st.st_ino) : 0;
            if (id != 0 && !aside.count(id)) {
                aside[id] = ".power-cut-" + std::to_string(id);
                (void)::rename(path(n).c_str(), path(aside[id]).c_str());
            } else {
                ::unlink(path(n).c_str());
            }
        }
        std::map<int, std::string> first;
        for (const auto& [n, id] : durable_names_) {
            auto [it, fresh] = first.try_emplace(id, n);
            if (!fresh) {
                (void)::link(path(it->second).c_str(), path(n).c_str());
                continue;
            }
            File f = durable_files_[id];
            if (landing == Landing::Part)
                if (auto u = unflushed_.find(id); u != unflushed_.end())
                    for (std::size_t i = 0; i < u->second.size(); ++i) {
                        const auto& [at, bytes] = u->second[i];
                        const std::size_t n_land = i + 1 == u->second.size() ? bytes.size() / 2 : bytes.size();
                        if (f.text.size() < std::size_t(at) + n_land)
                            f.text.resize(std::size_t(at) + n_land);
                        std::memcpy(f.text.data() + at, bytes.data(), n_land);
                    }
            int fd = -1;
            if (auto a = aside.find(id); a != aside.end()) {
                (void)::rename(path(a->second).c_str(), path(n).c_str());
                aside.erase(a);
                fd = ::open(path(n).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
                char names[1024];
                const ssize_t len = fd < 0 ? -1 : ::flistxattr(fd, names, sizeof names);
                for (ssize_t at = 0; at < len;) {
                    std::string a_name(names + at);
                    at += ssize_t(a_name.size()) + 1;
                    if (a_name.starts_with("user."))
                        (void)::fremovexattr(fd, a_name.c_str());
                }
            } else {
                fd = ::open(path(n).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                struct stat st {};
                if (fd >= 0 && ::fstat(fd, &st) == 0)
                    ino_of_[id] = st.st_ino;
            }
            if (fd < 0)
                continue;
            for (std::size_t at = 0; at < f.text.size();) {
                ssize_t w = ::pwrite(fd, f.text.data() + at, f.text.size() - at, off_t(at));
                if (w <= 0)
                    break;
                at += std::size_t(w);
            }
            for (const auto& [a, v] : f.attributes)
                (void)::fsetxattr(fd, a.c_str(), v.data(), v.size(), 0);
            (void)::fchmod(fd, f.mode);
            ::close(fd);
            durable_files_[id] = f;
        }
        for (const auto& [id, name] : aside)
            ::unlink(path(name).c_str());
        files_ = durable_files_;
        names_ = durable_names_;
        unflushed_.clear();
        fds_.clear();
        folder_fds_.clear();
    }

private:
    struct File {
        std::string text;
        unsigned mode = 0600;
        std::map<std::string, std::string> attributes;
    };
    static File image_of(const std::string& p, const struct stat& st) {
        File f;
        f.mode = st.st_mode & 07777;
        int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        char buf[4096];
        for (ssize_t n; fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0;)
            f.text.append(buf, std::size_t(n));
        char names[1024];
        ssize_t len = fd < 0 ? -1 : ::flistxattr(fd, names, sizeof names);
        for (ssize_t at = 0; at < len;) {
            std::string a(names + at);
            at += ssize_t(a.size()) + 1;
            char v[256];
            if (ssize_t vn = ::fgetxattr(fd, a.c_str(), v, sizeof v); vn >= 0 && a.starts_with("user."))
                f.attributes[a] = std::string(v, std::size_t(vn));
        }
        if (fd >= 0)
            ::close(fd);
        return f;
    }
    std::string path(const std::string& n) const { return folder_ + "/" + n; }
    int id_of(ino_t ino) const {
        for (const auto& [id, i] : ino_of_)
            if (i == ino)
                return id;
        return 0;
    }
    bool in_folder(int fd) const {
        return std::find(folder_fds_.begin(), folder_fds_.end(), fd) != folder_fds_.end();
    }
    File* file(int fd) {
        auto it = fds_.find(fd);
        return it == fds_.end() ? nullptr : &files_[it->second];
    }

    std::string folder_;
    int next_id_ = 1;
    std::map<int, File> files_, durable_files_;
    std::map<std::string, int> names_, durable_names_;
    std::map<int, int> fds_;
    std::map<int, ino_t> ino_of_;
    std::map<int, std::vector<std::pair<std::int64_t, std::string>>> unflushed_;
    std::vector<int> folder_fds_;
};

class StepDisk : public session::Disk {
public:
    // Made-up process ids start past the largest the system gives.
    static constexpr long FIRST_PID = 5'000'000;

    explicit StepDisk(long pid = FIRST_PID) : pid_(pid) {}

    int calls = 0;
    int stop_at = 0; // 0: never
    std::function<void(int call)> before;
    // What the disk holds for certain, where a test walks power cuts; shared by the disks of
    // every run that writes the folder.
    PowerCut* power = nullptr;
    bool stopped() const { return stop_at > 0 && calls >= stop_at; }

    int open(int dirfd, const char* name, int flags, unsigned mode) override {
        int fd = step([&] { return Disk::open(dirfd, name, flags, mode); });
        if (fd >= 0 && power)
            power->opened(dirfd, name, flags, fd);
        return fd;
    }
    int close(int fd) override {
        step([] { return 0; });
        if (power)
            power->closed(fd);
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
        long n = step([&] { return Disk::write(fd, data, size, at); });
        if (n > 0 && power)
            power->wrote(fd, data, n, at);
        return n;
    }
    int truncate(int fd, std::int64_t size) override {
        int r = step([&] { return Disk::truncate(fd, size); });
        if (r == 0 && power)
            power->truncated(fd, size);
        return r;
    }
    int sync(int fd) override {
        int r = step([] { return 0; });
        if (r == 0 && power)
            power->synced(fd);
        return r;
    }
    int rename(int dirfd, const char* from, const char* to, unsigned flags) override {
        int r = step([&] { return Disk::rename(dirfd, from, to, flags); });
        if (r == 0 && power)
            power->renamed(dirfd, from, to, flags);
        return r;
    }
    int remove(int dirfd, const char* name) override {
        int r = step([&] { return Disk::remove(dirfd, name); });
        if (r == 0 && power)
            power->removed(dirfd, name);
        return r;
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
        int r = step([&] { return Disk::change_mode(fd, mode); });
        if (r == 0 && power)
            power->moded(fd, mode);
        return r;
    }
    long list_attributes(int fd, char* names, std::size_t size) override {
        return step([&] { return Disk::list_attributes(fd, names, size); });
    }
    long get_attribute(int fd, const char* name, void* value, std::size_t size) override {
        return step([&] { return Disk::get_attribute(fd, name, value, size); });
    }
    int set_attribute(int fd, const char* name, const void* value, std::size_t size) override {
        int r = step([&] { return Disk::set_attribute(fd, name, value, size); });
        if (r == 0 && power)
            power->attribute(fd, name, std::string(static_cast<const char*>(value), size));
        return r;
    }
    int remove_attribute(int fd, const char* name) override {
        int r = step([&] { return Disk::remove_attribute(fd, name); });
        if (r == 0 && power)
            power->attribute(fd, name, std::nullopt);
        return r;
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
    bool write_locked(int fd) override {
        return step([&] { return Disk::write_locked(fd) ? 1 : 0; }) == 1;
    }
    long pid() override { return pid_; }
    bool process_gone(long pid) override { return pid >= FIRST_PID || Disk::process_gone(pid); }
    // A made-up process runs on this machine in this boot, as a stamp of its own says.
    std::string process_stamp(long pid) override {
        if (pid < FIRST_PID)
            return Disk::process_stamp(pid);
        const std::string here = Disk::process_stamp(::getpid());
        const std::size_t boot_end = here.find('\n', here.find('\n') + 1);
        return here.substr(0, boot_end) + "\nmade up " + std::to_string(pid);
    }
    // Its clocks run an hour ahead, and a pause moves them on at once instead of sleeping: a
    // step that waits costs no time, and a deadline passes once its waits add up to it.
    std::chrono::nanoseconds now() override { return Disk::now() + std::chrono::hours(1) + paused(); }
    std::chrono::nanoseconds steady() override { return Disk::steady() + paused(); }
    void pause(std::chrono::nanoseconds how_long) override { paused_ += how_long.count(); }
    void pause_until(std::unique_lock<std::mutex>&, std::condition_variable&, std::chrono::nanoseconds how_long,
                     const std::function<bool()>& done) override {
        if (!done())
            paused_ += how_long.count();
    }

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
    // Moved by the thread that waits and read by any that looks at the clock.
    std::atomic<std::int64_t> paused_{0};
    std::chrono::nanoseconds paused() const { return std::chrono::nanoseconds(paused_.load()); }
};

} // namespace glimmer::testing
