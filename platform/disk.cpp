/*
 * Passes file, lock, process and clock requests to the operating system, and builds whole-document
 * reads and writes on top of them. The readers and writers at the end take a disk object and go
 * through its virtual calls, so a substituted disk sees their opens, reads, pauses and clock
 * looks. Reading is layered: the steady reader repeats a single open-check-read-close pass between
 * looks at the file's stamp, and that pass fills a bounded buffer. Failures of the thin wrappers
 * travel in errno, which must be read before another call can change it.
 */
#include "platform/disk.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>
#include <string_view>
#include <system_error>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "base/fd.h"
#include "base/heap.h"
#include "platform/settle.h"

namespace glimmer::disk {

int Disk::open(int dirfd, const char* name, int flags, unsigned mode) {
    return ::openat(dirfd, name, flags, static_cast<mode_t>(mode));
}
int Disk::close(int fd) { return ::close(fd); }
int Disk::stat(int fd, struct stat& st) { return ::fstat(fd, &st); }
int Disk::stat_at(int dirfd, const char* name, struct stat& st) {
    return ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW);
}
int Disk::stat_path(const char* path, struct stat& st) { return ::stat(path, &st); }
// Fails for a path that does not exist, and leaves `out` as it was on failure.
int Disk::real_path(const char* path, std::string& out) {
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(path, ec);
    if (ec) {
        // The library reports through its error code, so it is copied to errno, where callers of
        // the other calls look.
        errno = ec.value();
        return -1;
    }
    out = canonical.native();
    return 0;
}
// Reads at an explicit offset and leaves the descriptor's own position alone, so callers keep
// count of where they are.
long Disk::read(int fd, void* data, std::size_t size, std::int64_t at) {
    return ::pread(fd, data, size, static_cast<off_t>(at));
}
long Disk::write(int fd, const void* data, std::size_t size, std::int64_t at) {
    return ::pwrite(fd, data, size, static_cast<off_t>(at));
}
int Disk::truncate(int fd, std::int64_t size) { return ::ftruncate(fd, static_cast<off_t>(size)); }
int Disk::sync(int fd) { return ::fsync(fd); }
int Disk::rename(int dirfd, const char* from, const char* to, unsigned flags) {
    return ::renameat2(dirfd, from, dirfd, to, flags);
}
int Disk::remove(int dirfd, const char* name) { return ::unlinkat(dirfd, name, 0); }

bool Disk::list(int dirfd, std::vector<std::string>& names) {
    // closedir also closes the descriptor given to fdopendir, so a duplicate is handed over and
    // the caller's `dirfd` stays open.
    int fd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!d) {
        // The close below may overwrite errno, so the first failure is kept and put back.
        int e = errno;
        if (fd >= 0)
            ::close(fd);
        errno = e;
        return false;
    }
    // The duplicate shares its position with the folder's descriptor: read from the start.
    ::rewinddir(d);
    while (const struct dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        // Names are appended; whatever the caller already had in the list stays.
        if (n != "." && n != "..")
            names.emplace_back(n);
    }
    ::closedir(d);
    return true;
}

int Disk::make_folder(int dirfd, const char* name, unsigned mode) {
    return ::mkdirat(dirfd, name, static_cast<mode_t>(mode));
}

std::size_t Disk::name_max(int dirfd) {
    long n = ::fpathconf(dirfd, _PC_NAME_MAX);
    // A failed query, a folder without a limit (both -1) or an answer of 4096 or more falls back
    // to NAME_MAX.
    return n > 0 && n < 4096 ? static_cast<std::size_t>(n) : NAME_MAX;
}

int Disk::may_write(int dirfd, const char* name) { return ::faccessat(dirfd, name, W_OK, AT_EACCESS); }

// A change of owner can clear the set-user-id and set-group-id bits, so a mode that carries them
// has to be set afterwards.
int Disk::change_owner(int fd, unsigned uid, unsigned gid) {
    return ::fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid));
}
int Disk::change_mode(int fd, unsigned mode) { return ::fchmod(fd, static_cast<mode_t>(mode)); }
long Disk::list_attributes(int fd, char* names, std::size_t size) { return ::flistxattr(fd, names, size); }
long Disk::get_attribute(int fd, const char* name, void* value, std::size_t size) {
    return ::fgetxattr(fd, name, value, size);
}
// Flags of 0 create the attribute or replace an existing one.
int Disk::set_attribute(int fd, const char* name, const void* value, std::size_t size) {
    return ::fsetxattr(fd, name, value, size, 0);
}
int Disk::remove_attribute(int fd, const char* name) { return ::fremovexattr(fd, name); }

int Disk::lease(int fd, bool take) {
    // A broken lease is asked after, never announced by the signal whose default ends the
    // process.
    settle::ignore_lease_breaks();
    return ::fcntl(fd, F_SETLEASE, take ? F_RDLCK : F_UNLCK);
}
int Disk::write_lease(int fd, bool take) {
    settle::ignore_lease_breaks();
    return ::fcntl(fd, F_SETLEASE, take ? F_WRLCK : F_UNLCK);
}
// A read lease that is being broken already reports F_UNLCK here, so the answer turns false before
// the holder has let go.
bool Disk::lease_holds(int fd) { return ::fcntl(fd, F_GETLEASE) == F_RDLCK; }
int Disk::lock(int fd, bool take) {
    // Zeroed fields matter: a start and length of 0 cover the file to its end however far it
    // grows, and open-file-description locks require a process id of 0.
    struct flock fl {};
    fl.l_type = take ? F_WRLCK : F_UNLCK;
    fl.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &fl);
}
bool Disk::write_locked(int fd) {
    // The system overwrites the probe with a lock that conflicts, or sets its type to F_UNLCK when
    // none does. Locks held through this same open file do not conflict, and a failed query
    // answers false.
    struct flock probe {};
    probe.l_type = F_RDLCK;
    probe.l_whence = SEEK_SET;
    // A read lock would be refused only by a write lock of another open file.
    return ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type == F_WRLCK;
}

long Disk::pid() { return static_cast<long>(::getpid()); }
bool Disk::process_gone(long pid) {
    // kill treats 0 and negative ids as process groups, and a larger number would not survive the
    // cast, so such ids are never reported as gone.
    if (pid <= 0 || pid > INT_MAX)
        return false;
    // Signal 0 only checks for existence. A refusal for lack of permission means that the process
    // exists, so ESRCH alone counts as gone.
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}
namespace {

// Keeps at most 255 characters, without the line ending; a file that cannot be opened gives an
// empty string.
std::string first_line_of(const char* path) {
    std::string out;
    if (FILE* f = std::fopen(path, "re")) {
        char buf[256];
        if (std::fgets(buf, sizeof buf, f))
            out = buf;
        std::fclose(f);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

} // namespace

std::string Disk::process_stamp(long pid) {
    if (pid <= 0 || pid > INT_MAX)
        return {};
    // The start time is the 22nd field of the process's stat line, after its name, which
    // may hold spaces and parentheses: counted from the last ')'.
    const std::string stat = first_line_of(("/proc/" + std::to_string(pid) + "/stat").c_str());
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return {};
    std::string_view rest = std::string_view(stat).substr(close + 1);
    std::string start;
    for (int field = 2; field <= 22 && !rest.empty(); ++field) {
        while (!rest.empty() && rest.front() == ' ')
            rest.remove_prefix(1);
        const std::size_t end = std::min(rest.find(' '), rest.size());
        if (field == 22)
            start = std::string(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    if (start.empty())
        return {};
    // Zeroed and filled to one byte short of its size, so the name stays terminated even when it
    // is cut.
    char host[256] = {};
    (void)::gethostname(host, sizeof host - 1);
    return std::string(host) + "\n" + first_line_of("/proc/sys/kernel/random/boot_id") + "\n" + start;
}

std::chrono::nanoseconds Disk::now() {
    struct timespec t {};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

std::chrono::nanoseconds Disk::steady() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
}

void Disk::pause(std::chrono::nanoseconds how_long) { std::this_thread::sleep_for(how_long); }

void Disk::pause_until(std::unique_lock<std::mutex>& lock, std::condition_variable& woken,
                       std::chrono::nanoseconds how_long, const std::function<bool()>& done) {
    // `done` is checked under the lock before the first wait, so a condition that already holds
    // returns at once. The outcome is dropped: a caller must check the condition again to tell
    // success from a timeout.
    woken.wait_for(lock, how_long, done);
}

unsigned Disk::user() { return static_cast<unsigned>(::geteuid()); }

bool Disk::in_group(unsigned gid) {
    // The effective group need not be in the supplementary list, so it is compared separately.
    return ::getegid() == static_cast<gid_t>(gid) || ::group_member(static_cast<gid_t>(gid)) != 0;
}

std::string Disk::state_home() { return state_home_here().home; }

// With "state" and "/home/u" the relative first value is passed over and the result is
// "/home/u/.local/state", with `why` left empty.
StateHome state_home_of(const char* xdg_state_home, const char* home) {
    if (xdg_state_home && xdg_state_home[0] == '/')
        return {xdg_state_home, {}};
    if (home && home[0] == '/')
        return {std::string(home) + "/.local/state", {}};
    const auto wrong = [](const char* name, const char* value) {
        return value && value[0] ? std::string(name) + " is not an absolute path (\"" + value + "\")"
                                 : std::string(name) + " is not set";
    };
    // An empty value counts as unset; when both are unset, one short phrase replaces the two
    // separate reasons.
    const bool set = (xdg_state_home && xdg_state_home[0]) || (home && home[0]);
    return {{}, set ? wrong("XDG_STATE_HOME", xdg_state_home) + " and " + wrong("HOME", home)
                    : std::string("neither XDG_STATE_HOME nor HOME is set")};
}

StateHome state_home_here() { return state_home_of(std::getenv("XDG_STATE_HOME"), std::getenv("HOME")); }

int write_all(Disk& disk, int fd, std::string_view bytes, std::int64_t at) {
    while (!bytes.empty()) {
        long n = disk.write(fd, bytes.data(), bytes.size(), at);
        if (n < 0) {
            // An interrupted call wrote nothing, so the same range is tried again.
            if (errno == EINTR)
                continue;
            return errno;
        }
        // Pointer and offset advance together: if 600 of 1000 bytes go out at offset 0, the next
        // call writes the remaining 400 at offset 600.
        bytes.remove_prefix(static_cast<std::size_t>(n));
        at += n;
    }
    return 0;
}

Disk& system_disk() {
    static Disk disk;
    return disk;
}

std::optional<file::Stamp> stamp_at(Disk& disk, const std::filesystem::path& path, Links links) {
    struct stat st {};
    const int r = links == Links::Follow ? disk.stat_path(path.c_str(), st) : disk.stat_at(AT_FDCWD, path.c_str(), st);
    // Folders, devices and pipes give no stamp, just like a path that cannot be looked at.
    if (r != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return file::stamp_of(st);
}

// ---- reading documents ----

Result<std::string> read_open(Disk& disk, int fd, std::size_t hint) {
    std::string text;
    // One byte beyond the hint leaves room for the final empty read: a hint of 10000 gives 10001
    // bytes, so a file of that length ends without the buffer growing. The cap is one byte past
    // the bound, enough to notice a file that exceeds it.
    text.resize(std::min<std::size_t>(std::max<std::size_t>(hint + 1, 4096), std::size_t(file::DOCUMENT_AT_MOST) + 1));
    heap::prefer_huge_pages(text.data(), text.size());
    std::size_t at = 0;
    for (;;) {
        // Must come before the read: with the capped buffer full, the read would ask for zero
        // bytes, and its answer of 0 would pass for the end of the file.
        if (at > std::size_t(file::DOCUMENT_AT_MOST))
            return Error(file::too_large(static_cast<std::int64_t>(at)));
        if (at == text.size())
            text.resize(std::min(text.size() * 2, std::size_t(file::DOCUMENT_AT_MOST) + 1));
        long n = disk.read(fd, text.data() + at, text.size() - at, static_cast<std::int64_t>(at));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Error(os_text(errno));
        }
        if (n == 0)
            break;
        at += static_cast<std::size_t>(n);
    }
    // Cuts off the unused room, so the result holds just the bytes read.
    text.resize(at);
    return text;
}

Result<std::string> read_once(Disk& disk, const std::filesystem::path& path) {
    // Non-blocking, so that opening a FIFO without a writer cannot hang before the look at
    // what it is.
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    int fd = disk.open(AT_FDCWD, path.c_str(), flags);
    // A non-blocking open fails with EWOULDBLOCK while a conflicting lease stands. 2000 tries one
    // millisecond apart make up the two seconds or so of patience.
    for (int tries = 0; fd < 0 && errno == EWOULDBLOCK && tries < 2000; ++tries) {
        disk.pause(std::chrono::milliseconds(1));
        fd = disk.open(AT_FDCWD, path.c_str(), flags);
    }
    if (fd < 0)
        return Error(errno == ELOOP ? std::string("not a regular file") : os_text(errno));
    // Kind and size are taken from the open descriptor, so they belong to the file that is read
    // even if the path is replaced meanwhile.
    struct stat st {};
    Result<std::string> out = Error(std::string("not a regular file"));
    if (disk.stat(fd, st) != 0)
        out = Error(os_text(errno));
    else if (S_ISDIR(st.st_mode))
        out = Error(os_text(EISDIR));
    else if (!S_ISREG(st.st_mode))
        out = Error(std::string("not a regular file"));
    else if (st.st_size > file::DOCUMENT_AT_MOST)
        out = Error(file::too_large(st.st_size));
    else
        out = read_open(disk, fd, st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0);
    // The outcome, including any errno text, is already built, so closing cannot alter it.
    disk.close(fd);
    return out;
}

Result<std::string> read_document(Disk& disk, const std::filesystem::path& path, std::mutex* held, Reads reads) {
    using namespace std::chrono_literals;
    // The mutex is taken anew for each read and released after it, so it is not held during the
    // looks or the pauses between rounds.
    const auto read = [&] {
        std::unique_lock<std::mutex> lock;
        if (held)
            lock = std::unique_lock<std::mutex>(*held);
        return read_once(disk, path);
    };
    if (reads == Reads::Once)
        return read();
    const auto look = [&] { return stamp_at(disk, path, Links::Follow); };
    const std::int64_t lately = std::chrono::nanoseconds(CHANGED_LATELY).count();
    auto wait = 5ms;
    std::optional<Result<std::string>> last;
    for (int n = 0; n < STEADY_READS; ++n) {
        if (n > 0) {
            // Pauses before the second to eighth rounds are 5, 10, 20, 40, 80, 80 and 80 ms, 315
            // ms in all.
            disk.pause(wait);
            wait = std::min<std::chrono::milliseconds>(wait * 2, 80ms);
        }
        const std::optional<file::Stamp> before = look();
        Result<std::string> text = read();
        if (!text.ok())
            return text;
        const std::optional<file::Stamp> after = look();
        if (!file::untouched(before, after)) {
            // Kept as the fallback answer should no round find the file still.
            last = std::move(text);
            continue;
        }
        // A change time ahead of the clock gives a negative age, which counts as recent and leads
        // to the second read.
        if (!after || disk.now().count() - after->mtime_ns >= lately)
            return text;
        // Read again at once: a writer that went on meanwhile makes the two reads, or the looks
        // after them, differ, and only then is it waited for.
        Result<std::string> again = read();
        if (!again.ok())
            return again;
        // Equal bytes alone are not enough: the file must also stand as it did after the first
        // read.
        if (*again == *text && file::untouched(after, look()))
            return text;
        // The newer of the two reads is the one kept.
        last = std::move(again);
    }
    // Holds a value here, because each round that neither returns nor fails stores its text first;
    // this relies on STEADY_READS being at least 1.
    return std::move(*last);
}

} // namespace glimmer::disk
