#pragma once
// The program's own record of its write-backs in flight, kept in the user's private state
// folder ("$XDG_STATE_HOME/glimmerview", by default "~/.local/state/glimmerview", made 0700),
// never beside the document: which document a write-back writes (its device and inode, and how
// it stood when read), the file it makes beside it, and the new text (for a write into the
// document itself the old text too). A later window acts only on what such a record names and
// proves: the file the write-back read, by its inode; the file it made, by bytes that are its
// own new text. A file beside a document proves nothing by its name, owner, mode or digest,
// since anyone who may write the folder can put one there.
//
// The folder also holds the turns of this user's windows at writing one document: a lock
// keyed by the document's device and inode, so that windows ended together write one after
// the other rather than each waiting on the others' leases.
//
// Sections: the state folder · records · what this user's windows wrote · turns.
//
// Every call to the file system goes through the `Disk`.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/result.h"
#include "platform/disk.h"

namespace glimmer::session::record {

using file::Stamp;

using disk::Disk;

// The folder's name under the user's state home.
inline constexpr std::string_view FOLDER_NAME = "glimmerview";

// ---- the state folder -----------------------------------------------------------------------

// The user's private state folder, open. It is the user's own, a real folder (never reached
// through a symbolic link at its own name) and private: one that others may read is narrowed
// to 0700, one that others may write is refused, since it may hold what they put there.
class Folder {
public:
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    Folder(Folder&& other) noexcept
        : disk_(other.disk_), fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
    ~Folder();

    // Opens the folder, making it (and the state home above it) when missing; the failure
    // says why it cannot be used, in words for the log.
    static Result<Folder, std::string> open(Disk& disk);

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    Disk& disk() const { return *disk_; }

private:
    Folder(Disk& disk, int fd, std::string path) : disk_(&disk), fd_(fd), path_(std::move(path)) {}
    Disk* disk_;
    int fd_;
    std::string path_;
};

// ---- records --------------------------------------------------------------------------------

// How a write-back puts its text in place.
enum class Method : std::uint8_t {
    // A new file beside the document trades places with it.
    Swap,
    // The text is written into the document itself, which has other names (hard links).
    InPlace,
};

// What one write-back in flight recorded.
struct Record {
    long pid = 0;
    // What tells the writer from a later process given its id (`Disk::process_stamp`).
    std::string stamp;
    Method method = Method::Swap;
    // The document's path as the write-back reached it (a canonical path), and the file it
    // read there, as it stood.
    std::string document;
    Stamp read;
    // Swap: the file it makes beside the document, by its name in the document's folder. The
    // record is made before the file, so no kill leaves the file unrecorded; the file is then
    // known by its bytes, which are the new text or a start of it.
    std::string temp;
    // The text written; for an in-place write also the text the document held.
    std::string new_text;
    std::string old_text;
    friend bool operator==(const Record&, const Record&) = default;
};

// The record's bytes, and a record read back from them; none for bytes that are not a whole
// record (a folder damaged by hand or by the disk: nothing is acted on).
std::string encode(const Record& r);
std::optional<Record> decode(std::string_view bytes);

// A record written into the folder before the write-back goes on: its name in the folder. It
// is made whole under a name of its own and only then named as a record, so a record is never
// read half written. With `flush` it is on the disk (file and folder) before the answer: what
// a later window must repair after a power cut needs that; a swap's record only has to outlast
// a kill, and a swap that loses its record to a power cut leaves at most its new file, named
// and never touched.
Result<std::string> write(Folder& folder, const Record& r, std::uint32_t unique, bool flush = true);
// Removes a record once its write-back is over.
void remove(Folder& folder, const std::string& name);

// A record found for a document: its name in the folder, what it says, and whether its writer
// is gone (no process has its id, or the one that has it now is a later one on this machine);
// a running writer's record is its own to remove.
struct Found {
    std::string name;
    Record record;
    bool gone = false;
};
// The records of write-backs of the document at `document` (a canonical path), and of writes
// into the file `at_name` (the one now at its name: a document with other names may be opened
// by another), found by their names and read up to `at_most` bytes. A record file that is not
// the user's alone is never read.
std::vector<Found> of_document(Folder& folder, const std::string& document, const std::optional<Stamp>& at_name,
                               std::size_t at_most);

// Keeps `text` in the folder under a new name that says it is the document's (`doc_name`),
// flushed; the answer is its path, none when it cannot be kept.
std::optional<std::string> keep_text(Folder& folder, std::string_view doc_name, std::string_view text,
                                     long pid, std::uint32_t unique);

// ---- what this user's windows wrote ---------------------------------------------------------

// Notes how a document stands as a write-back of this user's left it (`now`; `before`, how it
// stood when read, is forgotten): the text another of the user's windows then finds there is a
// whole write, never half a save, and stands still at once. Without it, windows ended together
// would each wait out the quiet period after every other's write.
void note_written(Folder& folder, const Stamp& before, const Stamp& now);
// Whether a document standing as `now` is as one of this user's write-backs left it.
bool written_by_us(Folder& folder, const Stamp& now);

// ---- turns ----------------------------------------------------------------------------------

// This user's windows take turns at writing one document: the turn is a lock on a file in the
// folder keyed by the document's device and inode, held for as long as the value lives.
class Turn {
public:
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    Turn(Turn&& other) noexcept : disk_(other.disk_), fd_(std::exchange(other.fd_, -1)) {}
    ~Turn();

    // The turn at the document (`dev`, `ino`), waited for until `deadline` on the folder's
    // disk's steady clock; none when another window holds it then. A folder that cannot hold the lock
    // answers a turn that holds nothing: windows then meet at the document as before.
    static std::optional<Turn> take(Folder& folder, std::uint64_t dev, std::uint64_t ino,
                                    std::chrono::nanoseconds deadline);
    // Removes the turn's file once the document has left that file for another (a swap): no
    // window will ask for that turn again.
    static void forget(Folder& folder, std::uint64_t dev, std::uint64_t ino);

private:
    Turn(Disk& disk, int fd) : disk_(&disk), fd_(fd) {}
    Disk* disk_;
    int fd_;
};

} // namespace glimmer::session::record
