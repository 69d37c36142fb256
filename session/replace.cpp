#include "session/replace.h"

// Sections: descriptors and reading · what a file carries · who else is at the document ·
// temporary names · temporary files · leftovers · replacing the document · rewriting the
// document · whole saves · the replaced file.
//
// Every call to the file system here goes through the `Disk`, and so do the clocks, the
// waits and the user's identity.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <thread>
#include <variant>
#include <unistd.h>

#include "base/fd.h"
#include "base/heap.h"
#include "platform/settle.h"
#include "session/record.h"

namespace glimmer::session {

namespace {

// ---- descriptors and reading ----

// A descriptor opened through the disk, closed through it when its owner goes.
class DiskFd {
public:
    DiskFd(Disk& disk, int fd) : disk_(disk), fd_(fd) {}
    DiskFd(const DiskFd&) = delete;
    DiskFd& operator=(const DiskFd&) = delete;
    ~DiskFd() { (void)close(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    // Closes now; the error number of the close, 0 when it went well or none was held.
    int close() {
        if (fd_ < 0)
            return 0;
        return disk_.close(release()) == 0 ? 0 : errno;
    }

private:
    Disk& disk_;
    int fd_;
};

// The answer of `open_document` for anything but a directory or a regular file.
constexpr int NOT_REGULAR = -1;

// Opens the document (read-only, or for reading and writing), without blocking on a FIFO or
// following a planted link at its own name; the answer is the descriptor and its metadata.
Result<std::pair<int, struct stat>, int> open_document(Disk& disk, int dirfd, const std::string& name,
                                                       int access = O_RDONLY) {
    const int flags = access | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (access == O_RDONLY ? 0 : O_NOFOLLOW);
    int fd = disk.open(dirfd, name.c_str(), flags);
    if (fd < 0)
        return errno == ELOOP ? NOT_REGULAR : errno;
    struct stat st {};
    if (disk.stat(fd, st) != 0) {
        int e = errno;
        disk.close(fd);
        return e;
    }
    if (!S_ISREG(st.st_mode)) {
        disk.close(fd);
        return S_ISDIR(st.st_mode) ? EISDIR : NOT_REGULAR;
    }
    return std::pair{fd, st};
}

std::string open_failure(int e) { return e == NOT_REGULAR ? "not a regular file" : os_text(e); }

// Reads the file behind the descriptor from its start, handing each piece to `take` in order
// until it answers false or the file ends (an empty piece). 0, or the errno of a failed read.
template <class Take>
int read_pieces(Disk& disk, int fd, Take&& take) {
    char buf[65536];
    for (std::int64_t at = 0;;) {
        long n = disk.read(fd, buf, sizeof buf, at);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (!take(std::string_view(buf, static_cast<std::size_t>(n))) || n == 0)
            return 0;
        at += n;
    }
}

// Whether the file behind the descriptor, read from its start, holds exactly `text`. Compared
// a piece at a time as it is read, it keeps no copy and stops at the first piece that differs:
// a large document changed on disk is told from the loaded text without reading it whole
// into memory.
Result<bool, int> holds_text(Disk& disk, int fd, std::string_view text) {
    std::size_t from = 0;
    bool same = true;
    if (int e = read_pieces(disk, fd, [&](std::string_view piece) {
            if (piece.empty())
                same = from == text.size();
            else if (piece.size() > text.size() - from ||
                     std::memcmp(piece.data(), text.data() + from, piece.size()) != 0)
                same = false;
            from += piece.size();
            return same;
        }))
        return Result<bool, int>::fail(e);
    return same;
}

using disk::write_all;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// ---- what a file carries ----

// The names of the file's extended attributes, or the error number; none on a file system
// that keeps none.
Result<std::vector<std::string>, int> attribute_names(Disk& disk, int fd) {
    std::string names;
    for (int tries = 0;; ++tries) {
        long n = disk.list_attributes(fd, nullptr, 0);
        if (n < 0)
            return errno == ENOTSUP ? Result<std::vector<std::string>, int>(std::vector<std::string>{})
                                    : Result<std::vector<std::string>, int>::fail(errno);
        names.resize(static_cast<std::size_t>(n));
        n = n == 0 ? 0 : disk.list_attributes(fd, names.data(), names.size());
        if (n >= 0) {
            names.resize(static_cast<std::size_t>(n));
            break;
        }
        if (errno != ERANGE || tries == 8) // the list grew in between: asked again
            return Result<std::vector<std::string>, int>::fail(errno);
    }
    std::vector<std::string> out;
    for (std::size_t at = 0; at < names.size();) {
        std::string name(names.c_str() + at);
        at += name.size() + 1;
        if (!name.empty())
            out.push_back(std::move(name));
    }
    return out;
}

bool given_by_system(std::string_view name) { return name.starts_with("security."); }

// Gives the new file `to` exactly the extended attributes of `from` (an access control list is
// one): each of the document's is set, and each the new file has that the document lacks (an
// access list the folder gives every new file) is taken away. Labels the system gives
// ("security.*") are its own to give: one that cannot be copied or taken away is left as the
// system made it. A `trusted.*` one that the user may not set is dropped and answered in
// `dropped`; any other that cannot be kept fails the copy.
std::optional<std::string> copy_attributes(Disk& disk, int from, int to,
                                           std::vector<std::pair<std::string, std::string>>& dropped) {
    auto theirs = attribute_names(disk, from);
    if (!theirs.ok())
        return os_text(theirs.error());
    std::string value;
    for (const std::string& name : *theirs) {
        long n = -1;
        for (int tries = 0; tries < 8; ++tries) {
            n = disk.get_attribute(from, name.c_str(), nullptr, 0);
            if (n < 0)
                break;
            value.resize(static_cast<std::size_t>(n));
            n = n == 0 ? 0 : disk.get_attribute(from, name.c_str(), value.data(), value.size());
            if (n >= 0 || errno != ERANGE)
                break;
        }
        if (n < 0) {
            if (errno == ENODATA) // removed in between
                continue;
            return "the document's attribute " + name + " cannot be read: " + os_text(errno);
        }
        if (disk.set_attribute(to, name.c_str(), value.data(), static_cast<std::size_t>(n)) == 0 ||
            given_by_system(name))
            continue;
        if (name.starts_with("trusted.") && (errno == EPERM || errno == EACCES)) {
            dropped.emplace_back(name, os_text(errno));
            continue;
        }
        return "the document's attribute " + name + " cannot be kept: " + os_text(errno);
    }
    auto ours = attribute_names(disk, to);
    if (!ours.ok())
        return os_text(ours.error());
    for (const std::string& name : *ours) {
        if (given_by_system(name) || std::find(theirs->begin(), theirs->end(), name) != theirs->end())
            continue;
        if (disk.remove_attribute(to, name.c_str()) != 0 && errno != ENODATA)
            return "the new file's attribute " + name + " cannot be taken away: " + os_text(errno);
    }
    return std::nullopt;
}

// Gives the new file the document's owner, group, extended attributes and permission bits.
// An owner or group that the process may not give is left as the process made it; the
// attributes follow the owner (an access control list is the owner's to set), and the
// permission bits come last, since a change of owner clears the set-id bits and taking an
// access list away leaves bits of its own.
std::optional<std::string> match_document(Disk& disk, int fd, int docfd, const struct stat& doc,
                                          std::vector<std::pair<std::string, std::string>>& dropped) {
    struct stat own {};
    if (disk.stat(fd, own) == 0 && (own.st_uid != doc.st_uid || own.st_gid != doc.st_gid)) {
        if (disk.change_owner(fd, doc.st_uid, doc.st_gid) != 0)
            (void)disk.change_owner(fd, static_cast<unsigned>(-1), doc.st_gid);
    }
    if (auto failed = copy_attributes(disk, docfd, fd, dropped))
        return failed;
    if (disk.change_mode(fd, doc.st_mode & 07777) != 0)
        return os_text(errno);
    return std::nullopt;
}

// Whether the user may not write the document. The mode bits are read for the class the
// user falls in (owner, group, others) rather than asked of the system alone, which lets a
// privileged process write anything: a file its owner made read-only stays so. A privileged
// process looks after files for their owners, and reads the owner's bit.
bool read_only(Disk& disk, int dirfd, const std::string& name, const struct stat& st) {
    mode_t bit = S_IWOTH;
    if (const unsigned user = disk.user(); user == st.st_uid || user == 0)
        bit = S_IWUSR;
    else if (disk.in_group(st.st_gid))
        bit = S_IWGRP;
    if ((st.st_mode & bit) == 0)
        return true;
    return disk.may_write(dirfd, name.c_str()) != 0 && (errno == EACCES || errno == EROFS);
}

// How long ago the file's content last changed, by the disk's clock; a time ahead of the
// clock (another machine's, over a network) counts as long ago.
std::chrono::nanoseconds modified_ago(Disk& disk, const struct stat& st) {
    return settle::modified_ago(st, disk.now());
}

// ---- who else is at the document ----

// A read lease on the document: the system then tells a program that opens the file for
// writing (or truncates it) to wait until the lease is let go, and marks the lease broken,
// so the write-back learns of that writer instead of overwriting what it writes. The system
// grants it only to the file's owner on a file system that keeps leases, and only while no
// one holds the file open for writing.
enum class Lease : std::uint8_t { Taken, Refused, Unavailable };

Lease take_lease(Disk& disk, int fd) {
    if (disk.lease(fd, true) == 0)
        return Lease::Taken;
    return errno == EAGAIN ? Lease::Refused : Lease::Unavailable;
}

// Which rule a save is judged by: whether it may be shown (whole by its writer's account), or
// whether it may be written over or judged for what it drops (standing still).
enum class Rule : std::uint8_t { Show, Write };

// The rule for a save applied to the document open as `fd`, standing as `st`, with what the
// lease said. The document as this process last wrote it is whole and still, unless a program
// holds it for writing since.
settle::Verdict judge_save(Disk& disk, int fd, const struct stat& st, Lease lease, const SaveRule& quiet, Rule rule,
                           record::Folder* folder = nullptr) {
    const Stamp now = file::stamp_of(st);
    settle::Signs signs;
    const settle::Writers writers = lease == Lease::Taken      ? settle::Writers::None
                                    : lease == Lease::Refused ? settle::Writers::Some
                                                              : settle::Writers::Unknown;
    signs.writing = settle::writing_of(writers, disk.write_locked(fd));
    if (signs.writing != settle::Writing::Yes && quiet.ours && *quiet.ours == now)
        return settle::Verdict{};
    signs.said_done = quiet.said_done && quiet.said_done(now);
    signs.ago = modified_ago(disk, st);
    if (rule == Rule::Show)
        return settle::whole_in(signs, quiet.quiet_for);
    const settle::Verdict still = settle::still_in(signs, quiet.quiet_for);
    if (still.why != settle::Wait::Quiet)
        return still;
    // Moved in under the name whole and held by nobody for writing: no second half follows.
    if (signs.writing == settle::Writing::No && quiet.moved_in && quiet.moved_in(now))
        return settle::Verdict{};
    // Changed a moment ago, but by another of the user's windows: a whole write, never half a
    // save. Only then is the state folder asked.
    if (folder)
        return record::written_by_us(*folder, now) ? settle::Verdict{} : still;
    auto opened = record::Folder::open(disk);
    return opened.ok() && record::written_by_us(*opened, now) ? settle::Verdict{} : still;
}

// Whether the file system cannot exchange two names in one step.
bool no_exchange(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == ENOTSUP; }

// The writers' lock: the document open, holding the writers' lock, the name still reaching the
// file that was read and that file as it was read. Another write-back holding the lock is
// waited for until `deadline`. A program that only reads the document may hold a read lock
// that keeps the write lock away, or a read lease that an open for writing would break; it
// writes nothing, so a swap goes on without the lock (`locked` false) rather than never. An
// in-place write needs the document open for writing: it waits for such a lease to be let go
// until `deadline`, then answers Reading.
struct WritersLock {
    int fd = -1;
    bool locked = false;
};
enum class LockFail : std::uint8_t { Busy, Changed, Reading };

Result<WritersLock, std::variant<LockFail, int>> take_writers_lock(Disk& disk, int dirfd, const std::string& name,
                                                    const struct stat& read_at, bool in_place,
                                                    std::chrono::nanoseconds deadline) {
    using Fail = std::variant<LockFail, int>;
    const auto later = [&] {
        if (disk.steady() >= deadline)
            return false;
        disk.pause(std::chrono::milliseconds(5));
        return true;
    };
    for (;;) {
        auto opened = open_document(disk, dirfd, name, O_RDWR);
        bool reader_lease = false;
        if (!opened.ok() && opened.error() == EWOULDBLOCK) {
            // A lease stands. A write lease (another write into the document) keeps readers
            // out too; a read lease is a reader's, which lets a read-only open through.
            opened = open_document(disk, dirfd, name, O_RDONLY);
            if (opened.ok()) {
                reader_lease = true;
                if (in_place) {
                    disk.close(opened->first);
                    if (later())
                        continue;
                    return Fail(LockFail::Reading);
                }
            }
        }
        if (!opened.ok()) {
            if (opened.error() == EWOULDBLOCK) {
                if (later())
                    continue;
                return Fail(LockFail::Busy);
            }
            return opened.error() == ENOENT ? Fail(LockFail::Changed) : Fail(opened.error());
        }
        DiskFd fd(disk, opened->first);
        if (!same_file(opened->second, read_at))
            return Fail(LockFail::Changed);
        bool locked = !reader_lease && disk.lock(fd.get(), true) == 0;
        if (!locked && !reader_lease) {
            if (errno != EAGAIN && errno != EACCES && errno != EINTR)
                return Fail(errno);
            if (disk.write_locked(fd.get())) {
                fd.close();
                if (later())
                    continue;
                return Fail(LockFail::Busy);
            }
        }
        // The write-back the lock waited for may have put a new file at the name, or changed
        // the one that was read.
        struct stat now {};
        if (disk.stat_at(dirfd, name.c_str(), now) != 0) {
            if (errno == ENOENT)
                return Fail(LockFail::Changed);
            return Fail(errno);
        }
        struct stat held {};
        if (disk.stat(fd.get(), held) != 0)
            return Fail(errno);
        if (!same_file(now, held) || file::stamp_of(held) != file::stamp_of(read_at))
            return Fail(LockFail::Changed);
        return WritersLock{fd.release(), locked};
    }
}

} // namespace

// ---- temporary names ----

namespace {

constexpr std::string_view SWAP_END = ".glimmerview-tmp";
// The widest middle part: "." and a process id of up to 10 digits, "-" and 8 hex digits.
constexpr std::size_t MIDDLE_AT_MOST = 1 + 10 + 1 + 8;
// "~" and 16 hex digits: the digest of a whole name that is cut.
constexpr std::size_t DIGEST_SIZE = 1 + 16;

// A 64-bit digest of a name, as a cut name carries it.
std::string name_digest(std::string_view name) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : name) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

// The document's name as its temporary names carry it in a folder of `name_max`: whole when
// it fits, else cut, with the digest of the whole.
std::string head_of(std::string_view doc_name, std::size_t name_max) {
    const std::size_t room = 1 + MIDDLE_AT_MOST + SWAP_END.size();
    const std::size_t fits = name_max > room ? name_max - room : 0;
    if (doc_name.size() <= fits)
        return std::string(doc_name);
    std::string out(doc_name.substr(0, fits > DIGEST_SIZE ? fits - DIGEST_SIZE : 0));
    out += '~';
    out += name_digest(doc_name);
    return out;
}

bool all_hex(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// A number no other write-back of this process draws, and that a process with the same id
// (another pid namespace, or the id reused) is unlikely to draw.
std::uint32_t draw_unique() {
    static std::atomic<std::uint32_t> next = [] {
        std::random_device rd;
        return static_cast<std::uint32_t>(rd());
    }();
    return next.fetch_add(0x9E3779B9u) ^ 0x5bd1e995u;
}

} // namespace

std::string temp_name(std::string_view doc_name, long pid, std::uint32_t unique, std::size_t name_max) {
    char middle[1 + 10 + 1 + 8 + 1];
    std::snprintf(middle, sizeof middle, ".%ld-%08x", pid, unique);
    std::string out = ".";
    out += head_of(doc_name, name_max);
    out += middle;
    out += SWAP_END;
    return out;
}

std::optional<TempOwner> temp_owner(std::string_view entry, std::string_view doc_name, std::size_t name_max) {
    if (!entry.ends_with(SWAP_END))
        return std::nullopt;
    entry.remove_suffix(SWAP_END.size());
    const std::string head = head_of(doc_name, name_max);
    if (entry.size() < 1 + head.size() || entry[0] != '.' || entry.substr(1, head.size()) != head)
        return std::nullopt;
    // ".{pid}-{8 hex digits}"
    std::string_view middle = entry.substr(1 + head.size());
    if (middle.size() < 1 + 1 + 1 + 8 || middle[0] != '.' || middle[middle.size() - 9] != '-')
        return std::nullopt;
    std::string_view pid = middle.substr(1, middle.size() - 10), unique = middle.substr(middle.size() - 8);
    if (pid.empty() || pid.size() > 10 ||
        !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }) || !all_hex(unique))
        return std::nullopt;
    return TempOwner{std::stol(std::string(pid))};
}

// ---- temporary files ----

namespace {

// A new file of this write-back's own beside the document, made under the one name it has
// until it becomes the document: that name and the descriptor to write it through.
struct Temp {
    std::string name;
    int fd = -1;
};

Result<Temp, int> make_temp(Disk& disk, int dirfd, const std::string& name) {
    Temp t;
    t.name = name;
    t.fd = disk.open(dirfd, t.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (t.fd < 0)
        return errno;
    return t;
}

} // namespace

// ---- leftovers ----

namespace {

// What the clearing does with one record.
enum class RecordFate : std::uint8_t {
    Pass, // cannot be judged now (the document missing a moment, a write-back in the way): the
          // record stays for a later window
    Done, // acted on or found over: the record goes
};

using TakePiece = std::function<bool(std::string_view)>;

// Whether the file open as `fd`, of `size` bytes, reads exactly as the first `size` bytes of the
// text `pieces` hands over (the whole text when `whole`), compared a piece at a time: neither is
// held in memory whole.
bool reads_as(Disk& disk, int fd, std::int64_t size, const std::function<bool(const TakePiece&)>& pieces,
              std::int64_t text_size, bool whole) {
    if (whole ? size != text_size : size > text_size)
        return false;
    std::int64_t at = 0;
    bool same = true;
    std::string mine;
    const bool read = pieces([&](std::string_view piece) {
        const std::int64_t n = std::min<std::int64_t>(std::int64_t(piece.size()), size - at);
        mine.resize(static_cast<std::size_t>(n));
        for (std::int64_t got = 0; same && got < n;) {
            long r = disk.read(fd, mine.data() + got, static_cast<std::size_t>(n - got), at + got);
            if (r < 0 && errno == EINTR)
                continue;
            same = r > 0;
            got += r > 0 ? r : 0;
        }
        same = same && std::memcmp(mine.data(), piece.data(), static_cast<std::size_t>(n)) == 0;
        at += n;
        return same && at < size;
    });
    return read && same && at == size;
}

// The clearing of one document's leftovers by the records of write-backs whose process is gone.
class Clearing {
public:
    Clearing(Disk& disk, int dirfd, const std::string& doc, const std::string& name, record::Folder& folder,
             Leftovers& out)
        : disk_(disk), dirfd_(dirfd), doc_(doc), name_(name), folder_(folder), out_(out) {}

    // Acts on one record of a gone writer, taking the document's turn first, so that two
    // windows opened together never judge one record both.
    RecordFate clear(const record::Found& found) {
        const record::Record& r = found.record;
        const auto turn = record::WindowsTurn::take(folder_, r.read.dev, r.read.ino, disk_.steady());
        if (!turn)
            return RecordFate::Pass;
        found_ = &found;
        return r.method == record::Method::Swap ? clear_swap(r) : clear_in_place(r);
    }

    // Removes the document's kept text once the document holds it; the answer is its path when
    // it stands.
    std::optional<std::string> kept_unless_held() {
        const std::string kept = record::kept_path(folder_, doc_);
        const std::string kept_name = kept.substr(folder_.path().size() + 1);
        struct stat ks {};
        const int kfd = disk_.open(folder_.fd(), kept_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (kfd < 0)
            return std::nullopt;
        DiskFd kept_fd(disk_, kfd);
        if (disk_.stat(kfd, ks) != 0 || !S_ISREG(ks.st_mode))
            return std::nullopt;
        auto opened = open_document(disk_, dirfd_, name_);
        if (!opened.ok())
            return kept;
        DiskFd doc(disk_, opened->first);
        const auto pieces = [&](const TakePiece& take) {
            std::string piece;
            for (std::int64_t at = 0; at < ks.st_size;) {
                piece.resize(static_cast<std::size_t>(std::min<std::int64_t>(ks.st_size - at, 65536)));
                const long n = disk_.read(kfd, piece.data(), piece.size(), at);
                if (n <= 0)
                    return false;
                piece.resize(static_cast<std::size_t>(n));
                at += n;
                if (!take(piece))
                    break;
            }
            return true;
        };
        if (!reads_as(disk_, doc.get(), opened->second.st_size, pieces, ks.st_size, true))
            return kept;
        (void)disk_.remove(folder_.fd(), kept_name.c_str());
        return std::nullopt;
    }

private:
    // The record's text, a piece at a time.
    bool pieces(const TakePiece& take) const { return record::text_pieces(folder_, *found_, take); }

    // The file at the name the swap recorded: the file the write-back read, by its inode, left
    // the document's name and goes when unmodified, else holds an edit; a file of the user's
    // alone whose bytes are the new text or a start of it is the swap's own new file, never put
    // in place (or swapped back), and goes. Anything else at the name (an editor's save that a
    // kill left at the name as the write-back swapped it back) is named, never acted on. A
    // recorded name that is not this writer's temporary name of this document is no name the
    // program made: nothing at it is looked at.
    RecordFate clear_swap(const record::Record& r) {
        const auto owner = temp_owner(r.temp, name_, disk_.name_max(dirfd_));
        if (!owner || owner->pid != r.pid || r.temp.find('/') != std::string::npos)
            return RecordFate::Done;
        struct stat at {};
        if (disk_.stat_at(dirfd_, r.temp.c_str(), at) != 0)
            return RecordFate::Done;
        if (!S_ISREG(at.st_mode) || std::uint64_t(at.st_dev) != r.read.dev) {
            ++out_.others;
        } else if (std::uint64_t(at.st_ino) == r.read.ino) {
            if (file::stamp_of(at) == r.read) {
                if (disk_.remove(dirfd_, r.temp.c_str()) == 0)
                    ++out_.removed;
            } else {
                out_.edits.push_back(folder_of(r.document) + "/" + r.temp);
            }
        } else if (holds_start_of_text(r.temp, at)) {
            if (disk_.remove(dirfd_, r.temp.c_str()) == 0)
                ++out_.removed;
        } else {
            out_.edits.push_back(folder_of(r.document) + "/" + r.temp);
        }
        return RecordFate::Done;
    }

    // Whether the file at `name`, standing as `at`, is the user's alone and holds the record's
    // text or a start of it; nothing past that length is read.
    bool holds_start_of_text(const std::string& name, const struct stat& at) {
        if (at.st_uid != disk_.user() || at.st_nlink != 1 || at.st_size > found_->text_size)
            return false;
        DiskFd fd(disk_, disk_.open(dirfd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat st {};
        if (fd.get() < 0 || disk_.stat(fd.get(), st) != 0 || !same_file(st, at))
            return false;
        return reads_as(disk_, fd.get(), st.st_size, [&](const TakePiece& take) { return pieces(take); },
                        found_->text_size, false);
    }

    // The document written in place. Nothing proves what a cut-short write left there and that
    // nobody wrote after it (a user's edit a moment after the kill looks just the same), so the
    // document is never written here: when it still stands exactly as it was read, the write
    // never began and the record simply goes; when it holds the whole new text, the write was
    // over; otherwise its text is kept for the user. An old record whose path now reaches
    // another file (a save the user made since, which wins over the value) is set aside.
    RecordFate clear_in_place(const record::Record& r) {
        // Whatever stands at the name now cannot be looked at (moved aside for a moment, a
        // FIFO put there, a write-back's lease): the record stays for a later window.
        auto opened = open_document(disk_, dirfd_, name_);
        if (!opened.ok())
            return RecordFate::Pass;
        DiskFd doc(disk_, opened->first);
        const struct stat st = opened->second;
        if (std::uint64_t(st.st_dev) != r.read.dev || std::uint64_t(st.st_ino) != r.read.ino) {
            ++out_.set_aside;
            return RecordFate::Done;
        }
        if (file::untouched(r.read, file::stamp_of(st)))
            return RecordFate::Done;
        if (reads_as(disk_, doc.get(), st.st_size, [&](const TakePiece& take) { return pieces(take); },
                     found_->text_size, true))
            return RecordFate::Done;
        return keep();
    }

    // Keeps the record's text as the document's one kept text, which the clearing then names;
    // the record goes. Where it cannot be kept (a full disk), the record stays for a later
    // window.
    RecordFate keep() {
        return record::keep(folder_, doc_, [&](const TakePiece& take) { return pieces(take); }) ? RecordFate::Done
                                                                                                 : RecordFate::Pass;
    }

    static std::string folder_of(const std::string& document) {
        return std::filesystem::path(document).parent_path().string();
    }

    Disk& disk_;
    int dirfd_;
    const std::string& doc_;
    const std::string& name_;
    record::Folder& folder_;
    Leftovers& out_;
    // The record being acted on.
    const record::Found* found_ = nullptr;
};

} // namespace

Leftovers clear_leftovers(const std::filesystem::path& doc, Disk& disk) {
    Leftovers out;
    std::filesystem::path dir = doc.parent_path();
    const std::string name = doc.filename().string();
    if (dir.empty() || name.empty())
        return out;
    DiskFd dirfd(disk, disk.open(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirfd.get() < 0)
        return out;
    const std::size_t name_max = disk.name_max(dirfd.get());
    std::vector<std::string> entries;
    (void)disk.list(dirfd.get(), entries);
    const long self = disk.pid();
    std::vector<std::string> named_like;
    for (std::string& e : entries)
        if (auto owner = temp_owner(e, name, name_max); owner && owner->pid != self)
            named_like.push_back(std::move(e));

    auto folder = record::Folder::open(disk);
    if (!folder.ok()) {
        // Nothing is proved without the records: what looks like a leftover is only named.
        if (!named_like.empty()) {
            out.no_folder = folder.error();
            out.others = static_cast<int>(named_like.size());
        }
        return out;
    }
    // What killed windows of this machine left half made in the folder goes first.
    record::sweep_parts(*folder);
    std::vector<std::string> accounted;
    const std::string document = doc.string();
    Clearing clearing(disk, dirfd.get(), document, name, *folder, out);
    struct stat at_name {};
    const std::optional<Stamp> now =
        disk.stat_at(dirfd.get(), name.c_str(), at_name) == 0 ? std::optional(file::stamp_of(at_name)) : std::nullopt;
    for (const record::Found& found : record::of_document(*folder, document, now, RECORDS_AT_ONCE)) {
        accounted.push_back(found.record.temp);
        if (found.writer == record::Writer::Elsewhere &&
            std::find(out.elsewhere.begin(), out.elsewhere.end(), found.machine) == out.elsewhere.end())
            out.elsewhere.push_back(found.machine);
        if (found.writer == record::Writer::Gone && clearing.clear(found) == RecordFate::Done)
            record::remove(*folder, found.name);
    }
    // The kept text is named by every window opened on the document until the document holds
    // it or the user removes it: a window killed before it could say so leaves it for the next.
    if (auto kept = clearing.kept_unless_held())
        out.kept.push_back(std::move(*kept));
    // Whatever no record names is never read or acted on: counted in one line.
    for (const std::string& e : named_like) {
        struct stat st {};
        if (std::find(accounted.begin(), accounted.end(), e) == accounted.end() &&
            disk.stat_at(dirfd.get(), e.c_str(), st) == 0)
            ++out.others;
    }
    return out;
}

// ---- replacing the document ----

namespace {

using Answer = Result<WriteOutcome, Msg>;
using Kind = WriteOutcome::Kind;

// The write-back's own file while it stands: its name in the folder, removed when the call ends
// unless `keep` (it became the document).
class OwnFile {
    Disk& disk_;
    int dirfd_;

public:
    OwnFile(Disk& disk, int dirfd, std::string name) : disk_(disk), dirfd_(dirfd), name(std::move(name)) {}
    OwnFile(const OwnFile&) = delete;
    OwnFile& operator=(const OwnFile&) = delete;
    ~OwnFile() {
        if (!keep)
            (void)disk_.remove(dirfd_, name.c_str());
    }
    std::string name;
    bool keep = false;
};

// The write-back's record in the state folder while it stands, removed when the call ends.
// Made before any file beside the document and gone after them, so nothing the write-back
// makes stands unrecorded.
class OwnRecord {
public:
    OwnRecord(record::Folder& folder, std::string name) : folder_(folder), name_(std::move(name)) {}
    OwnRecord(const OwnRecord&) = delete;
    OwnRecord& operator=(const OwnRecord&) = delete;
    ~OwnRecord() { record::remove(folder_, name_); }

private:
    record::Folder& folder_;
    std::string name_;
};

// One replacement under way: where the document is, the texts, how long it may wait, the
// document as it was opened for reading (how it stood when last looked at) and what the read
// lease on it says.
struct Replacing {
    Replacing(Disk& disk, int dirfd, const std::string& name, int fd, const struct stat& st)
        : disk(disk), dirfd(dirfd), name(name), doc(disk, fd), st(st) {}
    Disk& disk;
    int dirfd;
    const std::string& name;
    std::string_view loaded;
    std::string_view text;
    std::chrono::nanoseconds deadline;
    DiskFd doc;
    struct stat st;
    Lease lease = Lease::Unavailable;
    // The user's state folder, where it could be opened.
    record::Folder* folder = nullptr;
};

// Busy, of another of this user's windows when one holds the document's turn: a write into a
// document with other names holds a write lease that keeps every open out while it writes.
WriteOutcome busy_at(Disk& disk, int dirfd, const std::string& name) {
    WriteOutcome busy = WriteOutcome::only(Kind::Busy);
    auto folder = record::Folder::open(disk);
    struct stat st {};
    if (folder.ok() && disk.stat_at(dirfd, name.c_str(), st) == 0)
        busy.other_window =
            !record::WindowsTurn::take(*folder, std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), disk.steady());
    return busy;
}

// The document opened for reading, never through a planted link at its name: a write lease
// holds it while another write-back writes into it, whose end is waited for until `deadline`.
// A document whose mode bits give the user no write permission is never replaced.
Result<std::pair<int, struct stat>, Answer> open_to_replace(Disk& disk, int dirfd, const std::string& name,
                                                            std::chrono::nanoseconds deadline) {
    using Opened = Result<std::pair<int, struct stat>, Answer>;
    auto opened = open_document(disk, dirfd, name);
    while (!opened.ok() && opened.error() == EWOULDBLOCK && disk.steady() < deadline) {
        disk.pause(std::chrono::milliseconds(5));
        opened = open_document(disk, dirfd, name);
    }
    if (!opened.ok()) {
        if (opened.error() == EWOULDBLOCK)
            return Opened::fail(busy_at(disk, dirfd, name));
        if (opened.error() == ENOENT)
            return Opened::fail(WriteOutcome::only(Kind::DiskChanged));
        return Opened::fail(Msg(open_failure(opened.error())));
    }
    if (read_only(disk, dirfd, name, opened->second)) {
        disk.close(opened->first);
        return Opened::fail(Msg(std::string(READ_ONLY_MSG)));
    }
    return *opened;
}

// Waits until the document read is the loaded text and it stands still; the answer when it is
// not, or does not in time. What the session has not read is never overwritten: an editor's
// save that the watcher has not delivered yet waits for the next load. A program that saves in
// place truncates the file and writes it in pieces, and may close it between them: while it
// holds the file open, or changed it a moment ago, the file may be only part of its text,
// however whole it looked when it was shown. A text that is not the one loaded is the next
// load's to judge, held or not.
std::optional<Answer> wait_for_quiet(Replacing& r, const SaveRule& quiet) {
    Disk& disk = r.disk;
    r.lease = take_lease(disk, r.doc.get());
    for (;;) {
        auto holds = holds_text(disk, r.doc.get(), r.loaded);
        if (!holds.ok())
            return Msg(os_text(holds.error()));
        if (!*holds)
            return WriteOutcome::only(Kind::DiskChanged);
        const settle::Verdict still = judge_save(disk, r.doc.get(), r.st, r.lease, quiet, Rule::Write, r.folder);
        if (still.in <= std::chrono::nanoseconds(0))
            return std::nullopt;
        auto left = r.deadline - disk.steady();
        if (left <= std::chrono::nanoseconds(0)) {
            WriteOutcome out = WriteOutcome::only(still.why == settle::Wait::Writer ? Kind::Busy : Kind::Settling);
            out.changed_ago = still.ago;
            return out;
        }
        disk.pause(std::min<std::chrono::nanoseconds>(left, still.in));
        if (disk.stat(r.doc.get(), r.st) != 0)
            return Msg(os_text(errno));
        if (r.lease == Lease::Taken && !disk.lease_holds(r.doc.get()))
            return WriteOutcome::only(Kind::Busy);
        // A writer that held the document may have let it go.
        if (r.lease == Lease::Refused)
            r.lease = take_lease(disk, r.doc.get());
    }
}

// Writes the whole new text into the write-back's own new file, gives it what the document
// carries (`dropped` says what it could not be given) and flushes it: the data reaches the
// disk before the file becomes the document, so a power cut after the exchange never leaves
// an empty file under the document's name. The answer is how the file stands, or the failure.
Result<struct stat, Answer> write_temp(Replacing& r, int fd, std::vector<std::pair<std::string, std::string>>& dropped) {
    using Written = Result<struct stat, Answer>;
    Disk& disk = r.disk;
    DiskFd out(disk, fd);
    struct stat written {};
    if (auto failed = match_document(disk, out.get(), r.doc.get(), r.st, dropped))
        return Written::fail(Msg(std::move(*failed)));
    int e = write_all(disk, out.get(), r.text);
    if (!e && disk.sync(out.get()) != 0)
        e = errno;
    if (!e && disk.stat(out.get(), written) != 0)
        e = errno;
    if (int closed = out.close(); !e)
        e = closed;
    if (e)
        return Written::fail(Msg(os_text(e)));
    return written;
}

// The writers' lock, from here to the end of the call: the document opened for writing
// holding the writers' lock (see `take_writers_lock`), or the answer. The flush took milliseconds:
// an editor that saved meanwhile made another file or changed this one, and its text is not
// overwritten either. The writers' lock needs the document open for writing, which the read
// lease does not outlast: the lease is let go first, and what it guarded is checked again
// under the lock.
Result<int, Answer> writers_lock(Replacing& r, bool in_place) {
    using Turned = Result<int, Answer>;
    Disk& disk = r.disk;
    struct stat now {};
    if (disk.stat_at(r.dirfd, r.name.c_str(), now) != 0 || file::stamp_of(now) != file::stamp_of(r.st))
        return Turned::fail(WriteOutcome::only(Kind::DiskChanged));
    if (r.lease == Lease::Taken) {
        if (!disk.lease_holds(r.doc.get()))
            return Turned::fail(WriteOutcome::only(Kind::Busy));
        (void)disk.lease(r.doc.get(), false);
        r.lease = Lease::Unavailable;
    }
    auto turn = take_writers_lock(disk, r.dirfd, r.name, r.st, in_place, r.deadline);
    if (!turn.ok()) {
        if (const auto* why = std::get_if<LockFail>(&turn.error()))
            return Turned::fail(WriteOutcome::only(*why == LockFail::Busy      ? Kind::Busy
                                                   : *why == LockFail::Reading ? Kind::Reading
                                                                               : Kind::DiskChanged));
        return Turned::fail(Msg(open_failure(std::get<int>(turn.error()))));
    }
    return turn->fd;
}

// Puts `text` into the open file from its start, cut to its length, and flushes it; the
// answer is the error number, 0 on success.
int put_text(Disk& disk, int fd, std::string_view text) {
    if (int e = write_all(disk, fd, text))
        return e;
    if (disk.truncate(fd, static_cast<std::int64_t>(text.size())) != 0)
        return errno;
    return disk.sync(fd) != 0 ? errno : 0;
}

// The write-back of a document that has other names (hard links): its record holds the old
// and the new text, and the text is written into the document itself through `in` (the
// writers' turn), which stays the one file all its names reach, with its owner, mode and
// attributes. A kill or a power cut mid-write leaves the record, from which a later window
// keeps the text for the user. A write that fails puts the old text back; when that fails too,
// the new text is kept in the state folder and named.
//
// An in-place write has no exchange to find another writer by, so it shuts them out instead:
// besides the writers' lock, a write lease is taken on the document; while it stands, an
// editor's open of the document waits until the text is written whole, rather than cutting it
// or writing into it halfway. Where the system grants no lease (not the file's owner, a
// network file system, another program holding the document open), an editor saving in the
// same instant may still meet the write. The text, not the file's times, is then compared with
// the loaded one a last time.
Answer write_in_place(Replacing& r, DiskFd& in, record::Folder& folder, const std::string& doc) {
    Disk& disk = r.disk;
    // The file read is let go first: a write lease is granted only to the one open file.
    (void)r.doc.close();
    // Refused while anyone else has the document open at all (a viewer that keeps it open
    // for days): the write then goes on unguarded rather than never.
    bool shut = disk.write_lease(in.get(), true) == 0;
    struct Release {
        Disk& disk;
        int fd;
        bool& shut;
        ~Release() {
            if (shut)
                (void)disk.write_lease(fd, false);
        }
    } release{disk, in.get(), shut};
    auto holds = holds_text(disk, in.get(), r.loaded);
    if (!holds.ok())
        return Msg(os_text(holds.error()));
    if (!*holds)
        return WriteOutcome::only(Kind::DiskChanged);
    if (int e = put_text(disk, in.get(), r.text)) {
        if (put_text(disk, in.get(), r.loaded) == 0)
            return Msg(os_text(e));
        std::string msg = os_text(e) + " — the document may be damaged: its old text could not be put back";
        if (auto kept = record::keep(folder, doc, r.text))
            msg += "; the whole new text is in " + *kept;
        return Msg(std::move(msg));
    }
    struct stat now {};
    if (disk.stat(in.get(), now) != 0)
        now = r.st;
    (void)disk.sync(r.dirfd);
    WriteOutcome w = WriteOutcome::only(Kind::Written);
    w.text = std::string(r.text);
    w.state = file::stamp_of(now);
    return w;
}

// The whole file trades places with the document in one step, and what left the document's
// name is looked at: the file that was read, unmodified, or a save that came in since the
// writers' turn began, which goes back to the document's name. Where the file system cannot
// exchange names, the file is renamed over the document: the checks under the writers' lock
// are what guard the rename, and a save that comes in after them lands in the file replaced,
// which the session watches. On success the file that left the document's name is handed
// back open in `done`: an editor that opened it just before the replacement may still write
// into it.
Answer exchange(Replacing& r, OwnFile& swap, const struct stat& written, WriteOutcome done) {
    Disk& disk = r.disk;
    const int dirfd = r.dirfd;
    auto written_out = [&] {
        done.text = std::string(r.text);
        done.state = file::stamp_of(written);
        done.replaced = std::make_shared<Replaced>(disk);
        done.replaced->fd = r.doc.release();
        done.replaced->state = file::stamp_of(r.st);
        done.replaced->text = std::string(r.loaded);
        return Answer(std::move(done));
    };
    if (disk.rename(dirfd, swap.name.c_str(), r.name.c_str(), RENAME_EXCHANGE) == 0) {
        swap.keep = true;
        struct stat left {};
        bool same = disk.stat_at(dirfd, swap.name.c_str(), left) == 0 && file::stamp_of(left) == file::stamp_of(r.st);
        if (same) {
            auto again = holds_text(disk, r.doc.get(), r.loaded);
            same = again.ok() && *again;
        }
        if (same) {
            (void)disk.remove(dirfd, swap.name.c_str());
            (void)disk.sync(dirfd);
            return written_out();
        }
        // The user's file goes back to the document's name. What then stands at the
        // temporary name is removed only when it is the file written here: a third save in
        // between stays where it is rather than being lost.
        if (disk.rename(dirfd, swap.name.c_str(), r.name.c_str(), RENAME_EXCHANGE) != 0)
            return Msg(os_text(errno));
        struct stat back {};
        if (disk.stat_at(dirfd, swap.name.c_str(), back) == 0 && same_file(back, written))
            (void)disk.remove(dirfd, swap.name.c_str());
        (void)disk.sync(dirfd);
        return WriteOutcome::only(Kind::DiskChanged);
    } else if (int err = errno; !no_exchange(err)) {
        return Msg(os_text(err));
    }
    // The rename reaches the disk too; it has taken effect whatever the flush answers.
    if (disk.rename(dirfd, swap.name.c_str(), r.name.c_str(), 0) != 0)
        return Msg(os_text(errno));
    swap.keep = true;
    (void)disk.sync(dirfd);
    return written_out();
}

} // namespace

Result<WriteOutcome, Msg> replace_document(const std::filesystem::path& doc, std::string_view loaded,
                                           std::string_view text, const SaveRule& quiet) {
    if (text == loaded)
        return WriteOutcome::only(Kind::Unchanged);
    Disk& disk = *quiet.disk;
    std::filesystem::path dir = doc.parent_path();
    if (dir.empty())
        return Msg("document has no parent directory");
    DiskFd dirfd(disk, disk.open(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirfd.get() < 0)
        return errno == ENOENT ? Answer(WriteOutcome::only(Kind::DiskChanged)) : Answer(Msg(os_text(errno)));
    const std::string name = doc.filename().string();
    const auto deadline = disk.steady() + std::chrono::nanoseconds(quiet.wait);

    auto opened = open_to_replace(disk, dirfd.get(), name, deadline);
    if (!opened.ok())
        return std::move(opened).error();
    Replacing r(disk, dirfd.get(), name, opened->first, opened->second);
    r.loaded = loaded;
    r.text = text;
    r.deadline = deadline;

    // This user's windows take their turns at the document; the one this waited for may have
    // put another file at its name, or changed this one.
    auto folder = record::Folder::open(disk);
    std::optional<record::WindowsTurn> turn;
    if (folder.ok()) {
        r.folder = &*folder;
        auto taken = record::WindowsTurn::take(*folder, std::uint64_t(r.st.st_dev), std::uint64_t(r.st.st_ino), deadline);
        if (!taken) {
            WriteOutcome busy = WriteOutcome::only(Kind::Busy);
            busy.other_window = true;
            return busy;
        }
        turn.emplace(std::move(*taken));
        struct stat now {};
        if (disk.stat(r.doc.get(), r.st) != 0)
            return Msg(os_text(errno));
        if (disk.stat_at(r.dirfd, name.c_str(), now) != 0 || !same_file(now, r.st))
            return WriteOutcome::only(Kind::DiskChanged);
    }
    if (auto answered = wait_for_quiet(r, quiet))
        return std::move(*answered);

    // What a write leaves is noted for this user's other windows.
    const Stamp read_as = file::stamp_of(r.st);
    const auto noted = [&](Answer out) {
        if (folder.ok() && out.ok() && out->kind == Kind::Written && out->state)
            record::note_written(*folder, read_as, *out->state);
        return out;
    };
    record::Record rec;
    rec.pid = disk.pid();
    rec.stamp = disk.process_stamp(rec.pid);
    rec.document = doc.string();
    rec.read = file::stamp_of(r.st);
    std::optional<OwnRecord> recorded;
    const auto put_record = [&]() -> std::optional<std::string> {
        auto written = record::write(*folder, rec, draw_unique(), rec.method == record::Method::InPlace);
        if (!written.ok())
            return written.error().text();
        recorded.emplace(*folder, *written);
        return std::nullopt;
    };

    // A document with other names keeps them: the text is written into the document itself,
    // and only where its record can hold what a later window needs to finish a cut-short write.
    if (r.st.st_nlink > 1) {
        if (!folder.ok())
            return Msg("the program's state folder cannot be used (" + folder.error() +
                       ") — a document with other names is written only where its write can be recorded");
        rec.method = record::Method::InPlace;
        rec.new_text = std::string(text);
        if (auto failed = put_record())
            return Msg("the write-back cannot be recorded: " + *failed);
        auto in_turn = writers_lock(r, true);
        if (!in_turn.ok())
            return std::move(in_turn).error();
        DiskFd in(disk, *in_turn);
        return noted(write_in_place(r, in, *folder, rec.document));
    }

    // The swap's record names its new file before it is made, and holds the text it will
    // hold: a kill at any step leaves nothing beside the document that no record proves.
    // Without a record the swap still leaves the old document or the new one whole; only its
    // new file, should the write-back be killed, is then left for the user rather than cleared.
    // No two write-backs share a name: one another writer took a moment before is passed over.
    WriteOutcome done = WriteOutcome::only(Kind::Written);
    if (!folder.ok())
        done.unrecorded = folder.error();
    rec.method = record::Method::Swap;
    rec.new_text = std::string(text);
    Result<Temp, int> made = EEXIST;
    for (int tries = 0; tries < 32 && !made.ok() && made.error() == EEXIST; ++tries) {
        recorded.reset();
        rec.temp = temp_name(r.name, disk.pid(), draw_unique(), disk.name_max(r.dirfd));
        if (folder.ok())
            (void)put_record();
        made = make_temp(disk, r.dirfd, rec.temp);
    }
    if (!made.ok())
        return Msg(os_text(made.error()));
    OwnFile swap(disk, r.dirfd, std::move(made->name));
    auto written = write_temp(r, made->fd, done.dropped);
    if (!written.ok())
        return std::move(written).error();
    auto in_turn = writers_lock(r, false);
    if (!in_turn.ok())
        return std::move(in_turn).error();
    DiskFd in(disk, *in_turn);
    return noted(exchange(r, swap, *written, std::move(done)));
}

// ---- rewriting the document ----

Result<WriteOutcome, Msg> rewrite_document(const std::filesystem::path& doc, std::string_view loaded,
                                           const std::vector<Rewrite>& rewrites, const SaveRule& quiet) {
    if (rewrites.empty())
        return WriteOutcome::only(WriteOutcome::Kind::Unchanged);
    auto text = rewrite_text(loaded, rewrites);
    if (!text.ok())
        return std::move(text).error().message;
    return replace_document(doc, loaded, *text, quiet);
}

// ---- whole saves ----

namespace {

// A rule for a save applied to the document at `doc`, looked at afresh.
settle::Verdict judge_path(const std::filesystem::path& doc, const SaveRule& quiet, Rule rule) {
    Disk& disk = *quiet.disk;
    DiskFd fd(disk, disk.open(AT_FDCWD, doc.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (fd.get() < 0 || disk.stat(fd.get(), st) != 0 || !S_ISREG(st.st_mode))
        return settle::Verdict{quiet.quiet_for, settle::Wait::Quiet};
    const Lease lease = take_lease(disk, fd.get());
    if (lease == Lease::Taken)
        (void)disk.lease(fd.get(), false);
    return judge_save(disk, fd.get(), st, lease, quiet, rule);
}

} // namespace

settle::Verdict whole_at(const std::filesystem::path& doc, const SaveRule& quiet) {
    return judge_path(doc, quiet, Rule::Show);
}

settle::Verdict still_at(const std::filesystem::path& doc, const SaveRule& quiet) {
    return judge_path(doc, quiet, Rule::Write);
}




// ---- the replaced file ----

Replaced::~Replaced() {
    if (fd >= 0)
        disk.close(fd);
}

std::optional<Stamp> Replaced::changed() const {
    struct stat st {};
    if (fd < 0 || disk.stat(fd, st) != 0)
        return std::nullopt;
    Stamp now = file::stamp_of(st);
    now.dev = state.dev;
    now.ino = state.ino;
    if (now == state)
        return std::nullopt;
    return now;
}

settle::Verdict Replaced::still(const SaveRule& rule) const {
    struct stat st {};
    if (fd < 0 || disk.stat(fd, st) != 0)
        return settle::Verdict{rule.quiet_for, settle::Wait::Quiet};
    const Lease lease = take_lease(disk, fd);
    if (lease == Lease::Taken)
        (void)disk.lease(fd, false);
    SaveRule alone = rule;
    alone.ours.reset();
    alone.said_done = nullptr;
    alone.moved_in = nullptr;
    return judge_save(disk, fd, st, lease, alone, Rule::Write);
}

std::optional<std::string> Replaced::read() const {
    // Bounded as every read of a document is: a save into the replaced file that makes it
    // larger than any document is no save to put back.
    struct stat st {};
    if (fd < 0 || disk.stat(fd, st) != 0 || st.st_size > file::DOCUMENT_AT_MOST)
        return std::nullopt;
    auto r = disk::read_open(disk, fd, static_cast<std::size_t>(st.st_size));
    if (!r.ok())
        return std::nullopt;
    return std::move(r).value();
}

} // namespace glimmer::session
