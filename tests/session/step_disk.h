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
// certain is kept by a `PowerCut` where a test gives one, which can then put the folders back
// as a power cut at that moment leaves them.

#include <dirent.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/disk.h"

namespace glimmer::testing {

// What the folders of one write-back hold for certain, as storage engines' crash tests keep
// it: each file's text, permissions, extended attributes and time of change as at its last
// flush, and each folder's names as at the folder's last flush. It follows the folders it is
// given by path: the document's, the program's state folder (its records, their parts and the
// swap's record that is never flushed) and the state home that folder is made in. Every call
// of the disks that share it is followed; `cut` then puts the folders back as a power cut at
// that moment leaves them, and `save` and `restore` put them back as they stood at a moment
// of the test's choosing. Files are told apart by a number of its own (a file keeps it across
// names and folders), not by their inode, which the system may reuse; a file whose last name
// goes is kept aside (a hard link in a folder of the model's own), so that whatever brings its
// name back brings the same file.
class PowerCut {
    // What a file holds for certain, or as it stands.
    struct File {
        std::string text;
        unsigned mode = 0600;
        std::map<std::string, std::string> attributes;
        struct timespec mtime {};
        bool same_content(const File& o) const {
            return text == o.text && mode == o.mode && attributes == o.attributes;
        }
    };

public:
    explicit PowerCut(std::vector<std::string> folders) : folders_(std::move(folders)) {
        std::string pattern = std::filesystem::path(folders_.front()).parent_path() / ".power-cut-XXXXXX";
        if (::mkdtemp(pattern.data()))
            held_ = pattern;
        names_.resize(folders_.size());
        changes_.resize(folders_.size());
        for (std::size_t f = 0; f < folders_.size(); ++f) {
            struct stat st {};
            if (::stat(folders_[f].c_str(), &st) == 0)
                folder_at_.push_back({st.st_dev, st.st_ino});
            else
                folder_at_.push_back({0, 0});
            for (const std::string& n : entries(folders_[f])) {
                const std::string p = folders_[f] + "/" + n;
                if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                    continue;
                int& id = by_ino_[st.st_ino];
                if (id == 0) {
                    id = next_id_++;
                    files_[id] = image_of(p, st);
                }
                names_[f][n] = id;
            }
        }
        durable_files_ = files_;
        durable_names_ = names_;
    }
    ~PowerCut() {
        std::error_code ec;
        if (!held_.empty())
            std::filesystem::remove_all(held_, ec);
    }
    PowerCut(const PowerCut&) = delete;
    PowerCut& operator=(const PowerCut&) = delete;

    // ---- what the disks report, each after a call that took effect (or, for a name about
    // to go, just before it)
    void opened(int dirfd, const char* name, int flags, int fd) {
        struct stat st {};
        if (flags & O_DIRECTORY) {
            if (::fstat(fd, &st) != 0)
                return;
            for (std::size_t f = 0; f < folder_at_.size(); ++f)
                if (folder_at_[f] == std::pair{st.st_dev, st.st_ino})
                    folder_fds_[fd] = f;
            return;
        }
        auto in = folder_fds_.find(dirfd);
        if (in == folder_fds_.end())
            return;
        auto& names = names_[in->second];
        auto at = names.find(name);
        if (at == names.end()) {
            if (!(flags & O_CREAT) || ::fstat(fd, &st) != 0)
                return;
            // Made by this open: a file never flushed holds nothing for certain, but it
            // exists (empty) once its name does.
            File made;
            made.mode = st.st_mode & 07777;
            made.mtime = st.st_mtim;
            durable_files_[next_id_] = made;
            files_[next_id_] = made;
            by_ino_[st.st_ino] = next_id_;
            names[name] = next_id_;
            fds_[fd] = next_id_++;
            changes_[in->second].push_back(names);
            return;
        }
        fds_[fd] = at->second;
        if (flags & O_TRUNC)
            files_[at->second].text.clear();
    }
    void closed(int fd) {
        fds_.erase(fd);
        folder_fds_.erase(fd);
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
        if (auto in = folder_fds_.find(fd); in != folder_fds_.end()) {
            durable_names_[in->second] = names_[in->second];
            changes_[in->second].clear();
        } else if (auto it = fds_.find(fd); it != fds_.end()) {
            File& f = files_[it->second];
            struct stat st {};
            if (::fstat(fd, &st) == 0)
                f.mtime = st.st_mtim;
            durable_files_[it->second] = f;
            unflushed_.erase(it->second);
        }
    }
    // A name is about to go (removed, or replaced by a rename): a file it is the last name of
    // is kept aside, since a power cut before the folder's flush brings it back, as the same
    // file.
    void leaving(int dirfd, const char* name) {
        auto in = folder_fds_.find(dirfd);
        if (in == folder_fds_.end() || held_.empty())
            return;
        auto at = names_[in->second].find(name);
        struct stat st {};
        if (at == names_[in->second].end() || ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            st.st_nlink != 1)
            return;
        (void)::linkat(dirfd, name, AT_FDCWD, held(at->second).c_str(), 0);
    }
    // A folder made in a followed folder: its name is a change of that folder like any other
    // (a power cut before that folder's flush takes it, and all it holds); where it is one of
    // the followed folders, it is followed from now on.
    void made_folder(int dirfd, const char* name) {
        auto in = folder_fds_.find(dirfd);
        if (in == folder_fds_.end())
            return;
        const std::string p = folders_[in->second] + "/" + name;
        for (std::size_t f = 0; f < folders_.size(); ++f) {
            struct stat st {};
            if (folders_[f] != p || ::stat(p.c_str(), &st) != 0)
                continue;
            folder_at_[f] = {st.st_dev, st.st_ino};
            names_[in->second][name] = folder_id(f);
            changes_[in->second].push_back(names_[in->second]);
        }
    }
    // The name did not go after all: the file needs no keeping aside.
    void stayed(int dirfd, const char* name) {
        auto in = folder_fds_.find(dirfd);
        if (in == folder_fds_.end())
            return;
        if (auto at = names_[in->second].find(name); at != names_[in->second].end())
            (void)::unlink(held(at->second).c_str());
    }
    void renamed(int dirfd, const std::string& from, const std::string& to, unsigned flags) {
        auto in = folder_fds_.find(dirfd);
        if (in == folder_fds_.end())
            return;
        auto& names = names_[in->second];
        auto a = names.find(from);
        if (a == names.end())
            return;
        const int moved = a->second;
        if (flags & RENAME_EXCHANGE) {
            auto b = names.find(to);
            if (b == names.end())
                return;
            a->second = b->second;
            b->second = moved;
        } else {
            names.erase(a);
            names[to] = moved;
        }
        changes_[in->second].push_back(names);
    }
    void removed(int dirfd, const std::string& name) {
        auto in = folder_fds_.find(dirfd);
        if (in == folder_fds_.end())
            return;
        if (names_[in->second].erase(name))
            changes_[in->second].push_back(names_[in->second]);
    }

    // How what was not yet flushed lands when the power goes.
    struct Landing {
        // Each file's writes since its last flush: none, or all in order with the last of them
        // only its first half, as a disk that had written some of its queue.
        bool writes = false;
        // Of each folder's changes of names (a file made, renamed, removed) since its last
        // flush, how many land, in the order they were made, as a journal keeps them; the
        // rest are lost. A file whose name lands holds what the writes that landed gave it.
        std::size_t names = 0;
    };
    static constexpr std::size_t ALL = std::size_t(-1);

    // The most changes of names any folder has not yet flushed, and whether any file has
    // writes not yet flushed: what a walk varies a cut's landing over.
    std::size_t unflushed_names() const {
        std::size_t most = 0;
        for (const auto& c : changes_)
            most = std::max(most, c.size());
        return most;
    }
    bool unflushed_writes() const { return !unflushed_.empty(); }

    // The folders as they stand now, for `restore` to put back: a walk that starts many runs
    // from one state makes that state once. Taken with no write in flight: after a cut, or
    // where every write so far counts (a kill).
    struct Saved {
        std::map<int, File> files;
        std::vector<std::map<std::string, int>> names;
    };
    Saved save() const {
        Saved saved{files_, names_};
        for (std::size_t f = 0; f < folders_.size(); ++f)
            for (const std::string& n : entries(folders_[f])) {
                struct stat st {};
                if (::lstat((folders_[f] + "/" + n).c_str(), &st) != 0)
                    continue;
                if (auto at = saved.files.find(id_of(st.st_ino)); at != saved.files.end())
                    at->second.mtime = st.st_mtim;
            }
        return saved;
    }
    // Puts the folders back as `save` found them: the same files (one whose last name went
    // since was kept aside), with the texts, modes, attributes and times of change they had.
    // The disks' descriptors must all be closed.
    void restore(const Saved& saved) {
        durable_files_ = saved.files;
        durable_names_ = saved.names;
        for (auto& c : changes_)
            c.clear();
        unflushed_.clear();
        cut(Landing{});
    }

    // Puts the folders as a power cut at this moment leaves them: each folder's names as its
    // last flush made them certain and as many of its later changes as `landing` says, each
    // reaching a file (hard links stay links) that holds what that file's last flush made
    // certain, and with `landing.writes` some of what followed. A file that still exists,
    // or was kept aside when its last name went, keeps its inode, as on a real disk. The
    // disks' descriptors must all be closed.
    void cut() { cut(Landing{}); }
    void cut(Landing landing) {
        std::vector<std::map<std::string, int>> landed = durable_names_;
        for (std::size_t f = 0; f < folders_.size(); ++f)
            if (const auto& c = changes_[f]; landing.names > 0 && !c.empty())
                landed[f] = c[std::min(landing.names, c.size()) - 1];
        // A followed folder whose own name did not land is gone, with all it held.
        std::vector<bool> gone(folders_.size(), false);
        for (std::size_t f = 0; f < folders_.size(); ++f)
            for (std::size_t up = 0; up < folders_.size(); ++up)
                if (named_in(up, f) && !landed[up].count(std::filesystem::path(folders_[f]).filename().string())) {
                    gone[f] = true;
                    landed[f].clear();
                }
        // A file standing at a name the cut leaves it at stays; every other file that still
        // exists goes aside under its number; anything else goes.
        std::map<int, std::string> first;
        std::map<std::string, struct timespec> standing;
        std::map<int, bool> aside;
        for (const std::string& n : entries(held_))
            aside[std::atoi(n.c_str())] = true;
        for (std::size_t f = 0; f < folders_.size(); ++f) {
            for (const std::string& n : entries(folders_[f])) {
                const std::string p = folders_[f] + "/" + n;
                struct stat st {};
                const int id = ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? id_of(st.st_ino) : 0;
                if (auto at = landed[f].find(n); id != 0 && at != landed[f].end() && at->second == id) {
                    standing[p] = st.st_mtim;
                    first.try_emplace(id, p);
                } else if (id != 0 && !aside.count(id) && ::rename(p.c_str(), held(id).c_str()) == 0) {
                    aside[id] = true;
                } else if (!S_ISDIR(st.st_mode)) {
                    ::unlink(p.c_str());
                }
            }
            if (gone[f]) {
                ::rmdir(folders_[f].c_str());
                folder_at_[f] = {0, 0};
            }
        }
        std::map<int, File> now;
        for (const auto& [id, p] : first)
            now[id] = landed_image(id, landing, p, true, false, standing[p]);
        for (std::size_t f = 0; f < folders_.size(); ++f)
            for (const auto& [n, id] : landed[f]) {
                const std::string p = folders_[f] + "/" + n;
                if (id < 0 || standing.count(p))
                    continue;
                if (auto at = first.find(id); at != first.end()) {
                    (void)::link(at->second.c_str(), p.c_str());
                    continue;
                }
                first[id] = p;
                now[id] = landed_image(id, landing, p, false, aside.erase(id) > 0, {});
            }
        for (const auto& [id, present] : aside)
            ::unlink(held(id).c_str());
        files_ = now;
        durable_files_ = std::move(now);
        names_ = landed;
        durable_names_ = std::move(landed);
        for (auto& c : changes_)
            c.clear();
        unflushed_.clear();
        fds_.clear();
        folder_fds_.clear();
    }

private:
    static std::vector<std::string> entries(const std::string& folder) {
        std::vector<std::string> all;
        DIR* d = ::opendir(folder.c_str());
        while (const struct dirent* e = d ? ::readdir(d) : nullptr)
            if (std::string n = e->d_name; n != "." && n != "..")
                all.push_back(n);
        if (d)
            ::closedir(d);
        std::sort(all.begin(), all.end());
        return all;
    }
    static File image_of(const std::string& p, const struct stat& st) {
        File f;
        f.mode = st.st_mode & 07777;
        f.mtime = st.st_mtim;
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
    // What the file numbered `id` holds after the cut (what its last flush made certain, and
    // with `landing.writes` its later writes in part), put at `p`: where it `stands` there
    // already (its time of change `mtime`), rewritten only where its content is not that;
    // else the file `kept` aside where there is one, else a new one. Its time of change is the one its last flush made
    // certain, unless writes landed after it.
    File landed_image(int id, Landing landing, const std::string& p, bool stands, bool kept, struct timespec mtime) {
        File want = durable_files_[id];
        bool moved = false;
        if (landing.writes)
            if (auto u = unflushed_.find(id); u != unflushed_.end())
                for (std::size_t i = 0; i < u->second.size(); ++i) {
                    const auto& [at, bytes] = u->second[i];
                    const std::size_t n_land = i + 1 == u->second.size() ? bytes.size() / 2 : bytes.size();
                    if (want.text.size() < std::size_t(at) + n_land)
                        want.text.resize(std::size_t(at) + n_land);
                    std::memcpy(want.text.data() + at, bytes.data(), n_land);
                    moved = true;
                }
        const bool rewrite = !want.same_content(files_[id]);
        if (stands && !rewrite && !moved) {
            if (mtime.tv_sec != want.mtime.tv_sec || mtime.tv_nsec != want.mtime.tv_nsec) {
                const struct timespec times[2] = {{0, UTIME_OMIT}, want.mtime};
                (void)::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
            }
            return want;
        }
        int fd = -1;
        if (stands || (kept && ::rename(held(id).c_str(), p.c_str()) == 0)) {
            fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC | (rewrite ? O_TRUNC : 0));
        } else {
            fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            struct stat st {};
            if (fd >= 0 && ::fstat(fd, &st) == 0)
                by_ino_[st.st_ino] = id;
        }
        if (fd < 0)
            return want;
        if (rewrite) {
            char names[1024];
            const ssize_t len = ::flistxattr(fd, names, sizeof names);
            for (ssize_t at = 0; at < len;) {
                std::string a_name(names + at);
                at += ssize_t(a_name.size()) + 1;
                if (a_name.starts_with("user."))
                    (void)::fremovexattr(fd, a_name.c_str());
            }
            for (std::size_t at = 0; at < want.text.size();) {
                ssize_t w = ::pwrite(fd, want.text.data() + at, want.text.size() - at, off_t(at));
                if (w <= 0)
                    break;
                at += std::size_t(w);
            }
            for (const auto& [a, v] : want.attributes)
                (void)::fsetxattr(fd, a.c_str(), v.data(), v.size(), 0);
            (void)::fchmod(fd, want.mode);
        }
        if (!moved) {
            const struct timespec times[2] = {{0, UTIME_OMIT}, want.mtime};
            (void)::futimens(fd, times);
        }
        ::close(fd);
        return want;
    }
    std::string held(int id) const { return held_ + "/" + std::to_string(id); }
    // The number a followed folder's name stands for in the folder that holds it.
    static int folder_id(std::size_t f) { return -1 - int(f); }
    // Whether the followed folder `f` was made in the followed folder `up` while followed.
    bool named_in(std::size_t up, std::size_t f) const {
        for (const auto* names : {&names_[up], &durable_names_[up]})
            for (const auto& [n, id] : *names)
                if (id == folder_id(f))
                    return true;
        return false;
    }
    int id_of(ino_t ino) const {
        auto it = by_ino_.find(ino);
        return it == by_ino_.end() ? 0 : it->second;
    }
    File* file(int fd) {
        auto it = fds_.find(fd);
        return it == fds_.end() ? nullptr : &files_[it->second];
    }

    std::vector<std::string> folders_;
    std::vector<std::pair<dev_t, ino_t>> folder_at_;
    // Where files whose last name went wait for a cut that may bring them back.
    std::string held_;
    int next_id_ = 1;
    std::map<int, File> files_, durable_files_;
    std::vector<std::map<std::string, int>> names_, durable_names_;
    // Each folder's names after each change since its last flush.
    std::vector<std::vector<std::map<std::string, int>>> changes_;
    std::map<int, int> fds_;
    std::map<int, std::size_t> folder_fds_;
    std::map<ino_t, int> by_ino_;
    std::map<int, std::vector<std::pair<std::int64_t, std::string>>> unflushed_;
};

class StepDisk : public session::Disk {
public:
    // Made-up process ids start past the largest the system gives.
    static constexpr long FIRST_PID = 5'000'000;

    explicit StepDisk(long pid = FIRST_PID, std::string state_home = {})
        : state_home_at(std::move(state_home)), pid_(pid) {}

    int calls = 0;
    int stop_at = 0; // 0: never
    std::function<void(int call)> before;
    // What the disk holds for certain, where a test walks power cuts; shared by the disks of
    // every run that writes the folder.
    PowerCut* power = nullptr;
    // The state home its runs keep their records in; the user's own where empty. A walk gives
    // each of its runs a fresh one, so that no run finds what an earlier one left.
    std::string state_home_at;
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
        int r = step([&] {
            if (power && !(flags & (RENAME_EXCHANGE | RENAME_NOREPLACE)))
                power->leaving(dirfd, to);
            int done = Disk::rename(dirfd, from, to, flags);
            if (power && done != 0)
                power->stayed(dirfd, to);
            return done;
        });
        if (r == 0 && power)
            power->renamed(dirfd, from, to, flags);
        return r;
    }
    int remove(int dirfd, const char* name) override {
        int r = step([&] {
            if (power)
                power->leaving(dirfd, name);
            int done = Disk::remove(dirfd, name);
            if (power && done != 0)
                power->stayed(dirfd, name);
            return done;
        });
        if (r == 0 && power)
            power->removed(dirfd, name);
        return r;
    }
    // In the order of their names, not the folder's own (which may follow a hash of them): a
    // run takes the same steps whatever names the folder was given.
    bool list(int dirfd, std::vector<std::string>& names) override {
        const std::size_t from = names.size();
        bool ok = step([&] { return Disk::list(dirfd, names) ? 0 : -1; }) == 0;
        std::sort(names.begin() + std::ptrdiff_t(from), names.end());
        return ok;
    }
    std::size_t name_max(int dirfd) override {
        return Disk::name_max(dirfd);
    }
    // Not a step of its own (a walk's counts stay those of a folder made before), but a
    // stopped process makes nothing.
    int make_folder(int dirfd, const char* name, unsigned mode) override {
        if (stopped()) {
            errno = EIO;
            return -1;
        }
        int r = Disk::make_folder(dirfd, name, mode);
        if (r == 0 && power)
            power->made_folder(dirfd, name);
        return r;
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
    std::string state_home() override { return state_home_at.empty() ? Disk::state_home() : state_home_at; }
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
