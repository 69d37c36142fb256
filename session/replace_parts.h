#pragma once
// The parts of a write-back that its files share: the descriptors it holds, the reads it
// compares with, the replacement under way and its record. Only the write-back's own files
// include this (session/replace.cpp, the swap's session/swap.cpp, the write in place's
// session/in_place.cpp, and the clearing of leftovers, session/clearing.cpp).

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/fd.h"
#include "session/record.h"
#include "session/replace.h"

namespace glimmer::session::parts {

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
inline Result<std::pair<int, struct stat>, int> open_document(Disk& disk, int dirfd, const std::string& name,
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

inline std::string open_failure(int e) { return e == NOT_REGULAR ? "not a regular file" : os_text(e); }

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
inline Result<bool, int> holds_text(Disk& disk, int fd, std::string_view text) {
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

inline bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A read lease on the document: the system then tells a program that opens the file for
// writing (or truncates it) to wait until the lease is let go, and marks the lease broken,
// so the write-back learns of that writer instead of overwriting what it writes. The system
// grants it only to the file's owner on a file system that keeps leases, and only while no
// one holds the file open for writing.
enum class Lease : std::uint8_t { Taken, Refused, Unavailable };

inline Lease take_lease(Disk& disk, int fd) {
    if (disk.lease(fd, true) == 0)
        return Lease::Taken;
    return errno == EAGAIN ? Lease::Refused : Lease::Unavailable;
}

// A number no other write-back of this process draws, and that a process with the same id
// (another pid namespace, or the id reused) is unlikely to draw.
std::uint32_t draw_unique();

using Answer = Result<WriteOutcome, Msg>;
using Kind = WriteOutcome::Kind;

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

// The write-back's record: what it says, and, once written, the file that holds it until the
// call ends. `folder` is none where the state folder cannot be used.
struct Recording {
    record::Folder* folder = nullptr;
    record::Record rec;
    std::optional<OwnRecord> recorded;
    // Writes the record (flushed for a write in place, which a power cut must not lose); the
    // failure's words.
    std::optional<std::string> put();
};

// The writers' lock, from here to the end of the call: the document opened for writing
// holding the writers' lock (see `take_writers_lock`), or the answer. The flush took milliseconds:
// an editor that saved meanwhile made another file or changed this one, and its text is not
// overwritten either. The writers' lock needs the document open for writing, which the read
// lease does not outlast: the lease is let go first, and what it guarded is checked again
// under the lock.
Result<int, Answer> writers_lock(Replacing& r, bool in_place);

// The write into a document with other names (session/in_place.cpp), from its record to its
// last flush, under the writers' lock it takes.
Answer write_into(Replacing& r, record::Folder& folder, Recording& rec);
// The swap (session/swap.cpp): the new file made, written, given what the document carries and
// traded with the document, under the writers' lock it takes; `done` is the answer it fills.
Answer swap_in(Replacing& r, Recording& rec, WriteOutcome done);

} // namespace glimmer::session::parts
