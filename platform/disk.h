#pragma once
// The disk: every call by which a document's write-back, its clearing of leftovers and its
// reload reach the file system, behind one seam as a database keeps its layer over the
// operating system; below the session, so that a live read of a data file looks at the file's
// state and the clock through it too. The system's own calls by default; a test puts in their
// place a disk that fails where it wants (a full disk, a read-only folder or mount), whose
// clock runs elsewhere, or that stops at any one call as a killed process would, so that
// every state between two calls is seen.
//
// Each call answers as the system call it stands for: -1 (or a negative count) with errno
// set on failure. Names are within a folder given by its descriptor.

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/result.h"

namespace glimmer::disk {

class Disk {
public:
    virtual ~Disk() = default;

    // ---- files and folders
    // openat(2): a folder, the document, or a file to create.
    virtual int open(int dirfd, const char* name, int flags, unsigned mode = 0);
    // close(2): a descriptor goes whatever the answer, as it does when a process ends.
    virtual int close(int fd);
    virtual int stat(int fd, struct stat& st);
    // fstatat(2) without following a link at the name.
    virtual int stat_at(int dirfd, const char* name, struct stat& st);
    // stat(2): the file a path reaches, following links (a data file may be a link to the
    // file its writer writes).
    virtual int stat_path(const char* path, struct stat& st);
    // The canonical form of a path, as std::filesystem::canonical gives it: absolute, every
    // link followed, no "." or ".." left. Two uses that name one document by different paths
    // find it one document.
    virtual int real_path(const char* path, std::string& out);
    // pread(2) and pwrite(2).
    virtual long read(int fd, void* data, std::size_t size, std::int64_t at);
    virtual long write(int fd, const void* data, std::size_t size, std::int64_t at);
    // ftruncate(2): the length of a document written in place.
    virtual int truncate(int fd, std::int64_t size);
    virtual int sync(int fd);
    // renameat2(2) within one folder, with its flags (0, no replacing, an exchange).
    virtual int rename(int dirfd, const char* from, const char* to, unsigned flags);
    // unlinkat(2) of a file.
    virtual int remove(int dirfd, const char* name);
    // The names a folder holds ("." and ".." left out); false with errno set when it cannot
    // be read.
    virtual bool list(int dirfd, std::vector<std::string>& names);
    // The longest name the folder takes.
    virtual std::size_t name_max(int dirfd);
    // faccessat(2) for writing, by the effective user.
    virtual int may_write(int dirfd, const char* name);
    // mkdirat(2): a folder of the program's own state.
    virtual int make_folder(int dirfd, const char* name, unsigned mode);

    // ---- what a file carries
    virtual int change_owner(int fd, unsigned uid, unsigned gid);
    virtual int change_mode(int fd, unsigned mode);
    // flistxattr(2), fgetxattr(2), fsetxattr(2), fremovexattr(2): extended attributes (an
    // access control list is one too).
    virtual long list_attributes(int fd, char* names, std::size_t size);
    virtual long get_attribute(int fd, const char* name, void* value, std::size_t size);
    virtual int set_attribute(int fd, const char* name, const void* value, std::size_t size);
    virtual int remove_attribute(int fd, const char* name);

    // ---- who else is at the file
    // A read lease on the open file (fcntl(2) F_SETLEASE with F_RDLCK), or none (F_UNLCK).
    virtual int lease(int fd, bool take);
    // A write lease on the file open for writing (F_SETLEASE with F_WRLCK), or none: while it
    // stands, any other program's open of the file waits until it is let go. The system
    // grants it only while no one else has the file open.
    virtual int write_lease(int fd, bool take);
    // Whether the read lease taken on the file still stands (F_GETLEASE).
    virtual bool lease_holds(int fd);
    // The writers' lock on a file open for writing, or its end: a write lock on the open file
    // description over the whole file (F_OFD_SETLK with F_WRLCK, without waiting). Write-backs
    // of one document, in this process or another, take it in turn. Only a program that may
    // write the file can hold such a lock: one that only reads it cannot take it.
    virtual int lock(int fd, bool take);
    // Whether another open file holds a write lock (a record or open-file-description lock,
    // which only a writer can take) on the file (F_OFD_GETLK asking for a read lock, which
    // only a write lock stands against): a writer holds the writers' lock, rather than a
    // reader a read lock that stands in its way.
    virtual bool write_locked(int fd);

    // ---- processes and time
    // This process's id, as temporary names carry it.
    virtual long pid();
    // Whether no process has the id.
    virtual bool process_gone(long pid);
    // What tells a running process from a later one given the same id: the machine's name,
    // the boot it runs in and the time the process started, a line each; empty when the
    // process is gone or cannot be looked at.
    virtual std::string process_stamp(long pid);
    // The wall clock that files' change times are read against.
    virtual std::chrono::nanoseconds now();
    // A clock that only runs forward, from a fixed moment, that deadlines are kept by: a wait
    // of `pause` moves it by as much.
    virtual std::chrono::nanoseconds steady();
    // Waits a while, as a write-back waiting for its turn does.
    virtual void pause(std::chrono::nanoseconds how_long);
    // Waits at most `how_long` for `done` to hold, woken through `woken` (with `lock` held, as
    // a condition variable's waits are) whenever another thread may have made it so: a pause
    // that a word from another thread ends early, as a read waiting for the watcher's does.
    // A disk whose waits are not the system's overrides it together with `pause`.
    virtual void pause_until(std::unique_lock<std::mutex>& lock, std::condition_variable& woken,
                             std::chrono::nanoseconds how_long, const std::function<bool()>& done);

    // ---- the user
    // The effective user, whose files the program's own are.
    virtual unsigned user();
    // Whether the effective group or one of the user's supplementary groups is `gid`.
    virtual bool in_group(unsigned gid);
    // Where the user's private state is kept: $XDG_STATE_HOME when it names an absolute
    // folder, else ~/.local/state; empty when neither can be told.
    virtual std::string state_home();
};

// The operating system's own calls and clock.
Disk& system_disk();

// Where the environment puts the user's private state, given $XDG_STATE_HOME and $HOME (null
// when unset): the first that names an absolute folder (under $HOME, ".local/state"). When
// neither does, `home` is empty and `why` says what is wrong with each, in words for the log:
// "XDG_STATE_HOME is not an absolute path (\"state\") and HOME is not set".
struct StateHome {
    std::string home;
    std::string why;
};
StateHome state_home_of(const char* xdg_state_home, const char* home);
// The same of this process's environment.
StateHome state_home_here();

// Whether a look at a path follows a link there.
enum class Links : std::uint8_t { Follow, Not };
// How the regular file at `path` stands, looked at through `disk`: following a link at the path
// (a used document or a data file may be a link to the file its writer writes) or not (the
// document's own name, which a write-back replaces), as the caller says; none when it cannot be
// looked at or is no regular file. The one way a path's stamp is taken.
std::optional<file::Stamp> stamp_at(Disk& disk, const std::filesystem::path& path, Links links);

// ---- reading documents
// Every read of a document, root or used, before or after a write-back, is one of these: through
// the disk, and refused past file::DOCUMENT_AT_MOST (`file::too_large`) before that much is read.

// The file open as `fd`, read whole from its start into room for `hint` bytes, and on past that
// length while it grows: only a read of nothing ends the file. One that grows past the bound
// is refused there, with no more of it read.
Result<std::string> read_open(Disk& disk, int fd, std::size_t hint);
// The file's whole bytes as the disk holds them at this moment, read once from its start,
// without waiting for a missing one; the failure is the system's words ("not a regular file"
// for anything but a regular file: a FIFO or a device could block the reader or never end). A
// file another write-back holds under a write lease (writing into a document with other names)
// is asked again a moment later, for up to two seconds, rather than read halfway. A file larger
// than the bound is refused before it is read.
Result<std::string> read_once(Disk& disk, const std::filesystem::path& path);

// The most rounds of reads `read_document` makes of a file that never holds still.
inline constexpr int STEADY_READS = 8;
// A file changed this recently may have a writer between two of its writes.
inline constexpr std::chrono::milliseconds CHANGED_LATELY{1000};

// The document's bytes as a reader should take them: `read_once` between two looks at the
// file (`stamp_at`, following a link there) that find it as it was. A program writing the file
// in place (a write-back of a document with other names, an editor that saves in place) leaves
// it cut or mixed for a moment, and a text read in that moment is no text anyone wrote. So a
// read whose looks differ is made again after a short wait; and a file changed lately, whose
// writer may be between two of its writes (the new text written, the old text's end not yet
// cut), is read a second time at once and waited for only when the two reads, or the looks
// after them, differ: a document using hundreds of files a checkout just wrote is not held up
// for each. A writer that pauses longer between its writes than the two reads take is not
// seen here: the readers of documents ask whether a program holds the file for writing
// (settle.h). Up to STEADY_READS rounds, the waits between them growing; a file that never
// holds still answers its last read. A failed read answers at once. `held`, when given, is
// held while the file is open.
//
// A reader that is told when the file's writer lets go (the watcher's word that it closed the
// file after writing it, or moved it in) and asks whether a program holds it for writing, as
// the reading thread does, reads `Reads::Once`: one `read_once`, no look and no wait here. It
// looks at the file around the read itself, and reads again only when the file changed during
// the read, once the writer's word comes: the second read and the timed waits are for readers
// nothing tells of the writer.
enum class Reads : std::uint8_t { Steady, Once };
Result<std::string> read_document(Disk& disk, const std::filesystem::path& path, std::mutex* held = nullptr,
                                  Reads reads = Reads::Steady);

// Writes all of `bytes` at the offset `at` through the disk, going on after a short write or
// an interrupted one; 0, or the error number.
int write_all(Disk& disk, int fd, std::string_view bytes, std::int64_t at = 0);

} // namespace glimmer::disk
