#pragma once
// The program's own record of its write-backs in flight, kept in the user's private state
// folder ("$XDG_STATE_HOME/glimmerview", by default "~/.local/state/glimmerview", made 0700),
// never beside the document: which document a write-back writes (its path, its device and
// inode, and how it stood when read), the file it makes beside it, and the new text. A later
// window acts only on what such a record proves: the file the write-back read, by its inode
// and stamps; the file it made, by bytes that are its own new text. A file beside a document
// proves nothing by its name, owner or mode, since anyone who may write the folder can put
// one there; nor does a document's text prove who wrote it.
//
// The folder holds nothing else for long: the one kept text of a document whose write-back
// nothing proved, the notes of the last writes (one small file), and, while a window writes a
// document, its turn (a lock keyed by the document's device and inode, so that windows ended
// together write one after the other rather than each waiting on the others' leases).
//
// Sections: the state folder · records · kept texts · files cut short · what this user's
// windows wrote · turns.
//
// Every call to the file system goes through the `Disk`.

#include <chrono>
#include <cstdint>
#include <functional>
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

// ---- records ----------------------------------------------------------------------------------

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
    // What tells the writer from a later process given its id (`Disk::process_stamp`): its
    // machine, the boot it runs in and when it started, a line each.
    std::string stamp;
    Method method = Method::Swap;
    // The document's path as the write-back reached it (a canonical path), and the file it
    // read there, as it stood (the time of any change too: a document still standing so was
    // never touched).
    std::string document;
    Stamp read;
    // Swap: the file it makes beside the document, by its name in the document's folder. The
    // record is made before the file, so no kill leaves the file unrecorded; the file is then
    // known by its bytes, which are the new text or a start of it.
    std::string temp;
    // The text written.
    std::string new_text;
    friend bool operator==(const Record&, const Record&) = default;
};

// The record's bytes, and a record read back from them; none for bytes that are not a whole
// record (a folder damaged by hand or by the disk: nothing is acted on).
std::string encode(const Record& r);
std::optional<Record> decode(std::string_view bytes);

// A record written into the folder before the write-back goes on: its name in the folder. It
// is made whole under a name of its own and only then named as a record, so a record is never
// read half written. With `flush` it is on the disk (file and folder) before the answer: what
// a later window must know after a power cut needs that; a swap's record only has to outlast
// a kill. A power cut may take a swap's record, or land its name without its whole bytes (no
// record: it goes once its writer is gone); the swap then leaves at most one file under its
// temporary name beside the document, counted and never touched: its new file, or, cut after
// the exchange but before the document's folder was flushed, the old document. Nothing is
// lost: the document's name holds a whole text either way.
Result<std::string> write(Folder& folder, const Record& r, std::uint32_t unique, bool flush = true);
// Removes a record once its write-back is over.
void remove(Folder& folder, const std::string& name);

// Whether the writer of a record can still be at work.
enum class Writer : std::uint8_t {
    // It runs (or cannot be told from one that does): the record is its own to remove.
    Running,
    // No process of this machine and boot has its id, or the one that has it is a later one,
    // or the machine has booted since.
    Gone,
    // Another machine wrote it into a shared home folder: never judged, only named.
    Elsewhere,
};

// A record found for a document: its name in the folder, what it says (without its text,
// which is read from the record's file a piece at a time, `text_pieces`), where its text lies
// in that file, and whether its writer is gone.
struct Found {
    std::string name;
    Record record;
    std::int64_t text_at = 0;
    std::int64_t text_size = 0;
    Writer writer = Writer::Running;
    // Elsewhere: the machine that wrote it.
    std::string machine;
};
// The records of write-backs of the document at `document` (a canonical path), found by their
// names and read by their headers alone, at most `at_most` of them (the oldest names first);
// a record of a write into the file `at_name` (the one now at the document's name) made
// through another of its names counts too while that name still reaches the file. A record
// file that is not the user's alone is never read.
std::vector<Found> of_document(Folder& folder, const std::string& document, const std::optional<Stamp>& at_name,
                               std::size_t at_most);
// Hands the found record's text to `take` a piece at a time, in order, until it answers false;
// false when the record's file cannot be read as it was found.
bool text_pieces(Folder& folder, const Found& found, const std::function<bool(std::string_view)>& take);

// ---- kept texts ---------------------------------------------------------------------------

// The one text kept for the document at `document` (a canonical path): what a write-back meant
// to write when nothing proved it could be written. A later one takes its place.
std::string kept_path(const Folder& folder, const std::string& document);
// Keeps the text that `pieces` hands over (as `text_pieces` does) as the document's kept text,
// flushed; the answer is its path, none when it cannot be kept.
std::optional<std::string> keep(Folder& folder, const std::string& document,
                                const std::function<bool(const std::function<bool(std::string_view)>&)>& pieces);
std::optional<std::string> keep(Folder& folder, const std::string& document, std::string_view text);

// ---- files cut short ------------------------------------------------------------------------

// Removes every file of the folder a process of this machine left half made (a record or a
// kept text being written when it was killed): one whose process is gone, by the rule of
// `Writer::Gone`. Another machine's are left to it.
void sweep_parts(Folder& folder);

// ---- what this user's windows wrote ---------------------------------------------------------

// Notes how a document stands as a write-back of this user's left it (`now`; `before`, how it
// stood when read, is forgotten): the text another of the user's windows then finds there is a
// whole write, never half a save, and stands still at once. Without it, windows ended together
// would each wait out the quiet period after every other's write. The notes are one small
// file of at most NOTES_AT_MOST lines, each forgotten NOTE_LASTS after it was made: long after
// any text it speaks of has stood still.
void note_written(Folder& folder, const Stamp& before, const Stamp& now);
// Whether a document standing as `now` is as one of this user's write-backs left it.
bool written_by_us(Folder& folder, const Stamp& now);
inline constexpr std::size_t NOTES_AT_MOST = 64;
inline constexpr std::chrono::seconds NOTE_LASTS{60};

// ---- turns ----------------------------------------------------------------------------------

// This user's windows take turns at writing one document: the turn is a lock on a file in the
// folder keyed by the document's device and inode, held for as long as the value lives; the
// file goes with the turn, so none stays once no window writes.
class WindowsTurn {
public:
    WindowsTurn(const WindowsTurn&) = delete;
    WindowsTurn& operator=(const WindowsTurn&) = delete;
    WindowsTurn(WindowsTurn&& other) noexcept
        : disk_(other.disk_), folder_(other.folder_), fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}
    ~WindowsTurn();

    // The turn at the document (`dev`, `ino`), waited for until `deadline` on the folder's
    // disk's steady clock; none when another window holds it then. A folder that cannot hold the lock
    // answers a turn that holds nothing: windows then meet at the document as before.
    static std::optional<WindowsTurn> take(Folder& folder, std::uint64_t dev, std::uint64_t ino,
                                    std::chrono::nanoseconds deadline);

private:
    WindowsTurn(Disk& disk, int folder, int fd, std::string name)
        : disk_(&disk), folder_(folder), fd_(fd), name_(std::move(name)) {}
    Disk* disk_;
    int folder_;
    int fd_;
    std::string name_;
};

} // namespace glimmer::session::record
