#pragma once
// Replacing the document: the file protocol of a write-back, the temporary files it makes and
// names, and the clearing of those a killed writer left. Its only way to the system is the
// `Disk` (platform/disk.h): a test that stops it at any call sees every state a kill leaves.
//
// Sections: what a write-back did · temporary files · leftovers · replacing the document ·
// rewriting the document. Its files: session/replace.cpp (the judgement of a save, the names,
// the replacement's steps), session/swap.cpp (the new file traded with the document),
// session/in_place.cpp (the write into a document with other names), session/clearing.cpp (the
// clearing of leftovers by their records); session/replace_parts.h is what they share.
//
// Nothing here knows a document's language (the rewrite of its text is
// syntax/declaration.h's) or logs; the writer (session/writer.h) turns the outcomes into log
// lines.
//
// The locks a write-back may hold, in the order it takes them; none is waited for while a later
// one is held, and each is let go by the end of the call:
//   1. the session's file lock (`Writer::file_lock`, in this process), taken by the writer
//      around the whole call, and by the clearing of leftovers;
//   2. this user's windows' turn at the document (`record::WindowsTurn`, a lock on a file in the
//      state folder keyed by the document's device and inode), waited for until the deadline;
//      the clearing takes it for each record it acts on, without waiting;
//   3. a read lease on the document, while the call waits for the text to stand still; let go
//      before 4, which needs the document open for writing;
//   4. the writers' lock (`Disk::lock` on the document open for writing), against other
//      programs and other users' windows, waited for until the deadline;
//   5. for a write into a document with other names, a write lease on it while the text is
//      written, which shuts out other openers;
//   6. the notes of the last writes (`record::note_written`, a lock on the notes file), taken
//      a moment after the write, while 2 and 4 still hold.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/result.h"
#include "platform/disk.h"
#include "platform/settle.h"
#include "session/record.h"
#include "syntax/declaration.h"

namespace glimmer::session {

// The session reaches the file system through the disk seam of the layer below it.
using disk::Disk;
using disk::system_disk;

// What the caller logs at level 2 when the document changed on disk since it was loaded.
inline constexpr std::string_view DISK_CHANGED_MSG =
    "the document changed on disk — its rewrites wait for the next load";
// What the caller logs at level 2 when another program may be writing the document.
inline constexpr std::string_view BUSY_MSG =
    "another program is writing the document — its rewrites wait until it is done";
// What the caller logs at level 2 when another of this user's windows is writing it.
inline constexpr std::string_view OTHER_WINDOW_MSG =
    "your other window is writing the document — this window's rewrites wait until it is done";
// What the caller logs at level 2 when a program that only reads the document holds a lease on
// it that an in-place write must break.
inline constexpr std::string_view READER_MSG =
    "a program reading the document holds a lease on it — its rewrites wait until it lets go";
// The failure of a write-back over a document the user may not write.
inline constexpr std::string_view READ_ONLY_MSG = "the document is read-only — its rewrites stay pending";


// How long a document must have gone unmodified to count as quiet, when nothing else tells
// whether its save is whole (see `whole_at`).
inline constexpr std::chrono::milliseconds QUIET_FOR = settle::DOCUMENT_QUIET;

// ---- what a write-back did ----------------------------------------------------------------

// Which file a name held and how it stood (base/file.h): two stamps are equal when they are of
// the same file, length and time of last change of content.
using file::Stamp;

// How a write-back treats a document that another program may be writing.
struct SaveRule {
    // The document as this process last wrote it: still in that state it is quiet at once,
    // so a drag's writes follow each other without waiting.
    std::optional<Stamp> ours;
    // How long the call may wait for the document to fall quiet (or for another write-back
    // of it to end) before it answers Busy.
    std::chrono::milliseconds wait = QUIET_FOR;
    // How long the document must have gone unmodified to count as quiet, when neither the
    // system nor its writer tells whether its save is whole.
    std::chrono::milliseconds quiet_for = QUIET_FOR;
    // Where the files are written.
    Disk* disk = &system_disk();
    // Whether the document's writer said, through the watcher, that it was done with the file
    // standing as given (closed it after writing, or moved it in under its name); none when
    // nothing is heard.
    std::function<bool(const Stamp&)> said_done{};
    // Whether the document standing as given was moved in under its name (see `Told`): written
    // whole elsewhere, it is no half save, and once no program holds it for writing it may be
    // written over at once.
    std::function<bool(const Stamp&)> moved_in{};
};

// Whether the save on disk at `doc` counts as whole, and if not, when to look again and what it
// waits for (`settle::whole_in`): whole when it stands as this process last wrote it, or no
// program holds it open or locked for writing (seen through a read lease where the system
// grants one, and the lock table), or, where the system cannot tell, when its writer said it
// was done with it (`SaveRule::said_done`) or it has gone unmodified for `quiet.quiet_for`. A
// missing document is not whole (an editor may be putting its new file in place): it waits
// the quiet period.
settle::Verdict whole_at(const std::filesystem::path& doc, const SaveRule& quiet);

// Whether the text on disk at `doc` stands still enough to be written over, or judged for what
// it drops (`settle::still_in`): as this process last wrote it, or held by no program for
// writing and either unmodified for `quiet.quiet_for` or moved in whole (`SaveRule::moved_in`).
settle::Verdict still_at(const std::filesystem::path& doc, const SaveRule& quiet);



// The file a write-back took the document's name from, held open for a while: an editor that
// opened the document just before the replacement writes its save into this file, which no
// name reaches any more, and the session looks for that save here.
struct Replaced {
    // The disk the descriptor is opened through; it outlives this value.
    explicit Replaced(Disk& disk) : disk(disk) {}
    Replaced(const Replaced&) = delete;
    Replaced& operator=(const Replaced&) = delete;
    ~Replaced();
    Disk& disk;
    int fd = -1;
    // How the file stood when it was replaced, and the text it held.
    Stamp state;
    std::string text;
    // Whether it changed since it was replaced; the answer is its new state, none when not.
    std::optional<Stamp> changed() const;
    // Its whole text now; none when it cannot be read or is larger than any document.
    std::optional<std::string> read() const;
    // Whether a save written into it stands still enough to be put back at the document's
    // name, by the rule of `still_at` (no watcher tells of a file no name reaches, and it was
    // never this process's own write).
    settle::Verdict still(const SaveRule& rule) const;
};

// What a write-back did.
struct WriteOutcome {
    enum class Kind : std::uint8_t {
        Written,     // the document now holds `text`, which becomes the last loaded text
        Unchanged,   // the rewrites change nothing: no file was touched
        DiskChanged, // the file on disk is not the last loaded text: nothing was written
        Busy,        // another program has the document open for writing, wrote it a moment
                     // ago, or another write-back of it is under way: nothing was written
        Settling,    // the text changed a moment ago, by someone else, and may be half a save:
                     // nothing was written until it stands still
        Reading,     // a program that only reads the document holds a lease on it, which an
                     // in-place write would have to break: nothing was written
    };
    Kind kind = Kind::Unchanged;
    std::string text;
    // Written: the new document's state, to hand back as `SaveRule::ours` next time.
    std::optional<Stamp> state;
    // Written: the file that held the document's name until now, still open.
    std::shared_ptr<Replaced> replaced;
    // Written: the document's extended attributes that the new file could not be given
    // (a `trusted.*` one needs a privilege the user may lack), each with the system's words.
    std::vector<std::pair<std::string, std::string>> dropped;
    // Written: why the state folder could not be used, when it could not; the write went on
    // unrecorded, and one such write cut short is neither cleared nor kept by a later window.
    std::optional<std::string> unrecorded;
    // Busy: the one writing is another of this user's windows (it holds the document's turn).
    bool other_window = false;
    // Settling: how long ago the text last changed.
    std::chrono::nanoseconds changed_ago{0};

    // An outcome of `kind` with nothing else set: the whole answer of every kind but Written.
    static WriteOutcome only(Kind kind) {
        WriteOutcome out;
        out.kind = kind;
        return out;
    }
};

// ---- temporary files ----------------------------------------------------------------------

// The new file of one write-back by swap: ".{name}.{pid}-{unique}.glimmerview-tmp". `name` is
// the document's file name as its bytes are; when the whole does not fit in `name_max` bytes
// (the folder's longest name), a cut of it followed by "~" and a digest of the whole name, so
// that a file belongs to its document by the whole name, never a prefix two names share. No
// two write-backs share a name: the process id and a number drawn for each write tell them
// apart, so writers of one document, or of two whose names are alike, never meet at a name.
std::string temp_name(std::string_view doc_name, long pid, std::uint32_t unique, std::size_t name_max = 255);

// Whose new file the folder entry `entry` is named as, when it is named as one of a write-back
// of the document named `doc_name` (in a folder of `name_max`): the process that made it. A
// name proves nothing: only a record makes such a file the program's own.
struct TempOwner {
    long pid = 0;
};
std::optional<TempOwner> temp_owner(std::string_view entry, std::string_view doc_name,
                                    std::size_t name_max = 255);

// ---- leftovers ----------------------------------------------------------------------------

// What the clearing of leftovers did and found.
struct Leftovers {
    int removed = 0;
    // The document's kept text (at most one), while the document does not hold it: what a
    // write-back into it that was cut short meant to write, where nothing proves what the
    // document holds since (its writer's own partial write, or an edit of the user's made a
    // moment after): the document is left as it is.
    std::vector<std::string> kept;
    // Old records of writes into a file that the document's path no longer reaches (an editor
    // saved a new file since, which wins over the value): set aside.
    int set_aside = 0;
    // Files that left the document's name during a cut-short write-back and hold an edit the
    // document lacks (an editor's save met at the last moment): kept for the user.
    std::vector<std::string> edits;
    // Machines whose windows have write-backs of the document under way or cut short, by a
    // home folder they share: never judged from here.
    std::vector<std::string> elsewhere;
    // Files beside the document named like its write-back files that no record of this
    // program's names: never read or acted on, only counted.
    int others = 0;
    // Why the user's state folder cannot be used, when it cannot: nothing is then cleared or
    // removed, only named.
    std::optional<std::string> no_folder;
};

// Clears what write-backs of the document left when their process was killed or the power
// was cut, acting only on what their records in the user's state folder name
// (session/record.h), each file by the inode its record gives, and only when the process that
// wrote the record is gone (judged by its machine and boot first: another machine's records
// are only named). A new file of a swap never put in place is removed; a file that left the
// document's name is removed when it is the file the write-back read, unmodified, and kept and
// named as an edit otherwise. A write into the document itself that was cut short is never
// finished: nothing can prove that the document holds only what the write left (a user's edit
// a moment after the kill looks the same), so the document is left as it is, and unless it
// still stands exactly as it was read (the write never began) or holds the whole new text, the
// text the write meant to write becomes the document's one kept text, named by every clearing
// until the document holds it (it then goes) or the user removes it. Files beside the document that no record names are never touched,
// whatever their name, owner or mode; nor is a document written here.
Leftovers clear_leftovers(const std::filesystem::path& doc, Disk& disk = system_disk());

// How many of a document's records one clearing reads, at most: the rest wait for the next.
inline constexpr std::size_t RECORDS_AT_ONCE = 64;

// ---- replacing the document ---------------------------------------------------------------

// Replaces the document at `doc` (a canonical path) by `text`, unless that equals `loaded`.
//
// This user's windows take turns at the document through the state folder (`record::WindowsTurn`):
// one that finds another's turn under way waits at most `quiet.wait`, then answers Busy.
// Against other programs, each write-back holds the writers' lock on the document
// (`Disk::lock`, which only a program that may write the document can take) from its last
// look at the document to its last step. A program that only reads the document stops no
// write-back: a read lock or a read lease it holds in the way of the writers' lock is passed
// over, and only a writer is ever said to be writing; an in-place write, which must break such
// a lease, waits at most `quiet.wait` for it and then answers Reading. Text the session has
// not read is never overwritten. The document is read first: when it is not `loaded` byte for
// byte (an editor or another window saved and the session has not read it yet), or it is
// missing, nothing is written and the answer is DiskChanged. A document whose mode bits give
// the user no write permission (judged from the bits, so a privileged process does not
// override them), or that the user may not write, is never replaced: the answer is the
// failure READ_ONLY_MSG. A text that does not stand still (`still_at`) once `quiet.wait` has
// passed is not written: Busy while a program holds it for writing, Settling when someone else
// changed it less than `quiet.quiet_for` ago (a save shown at once may be the first half of
// one).
//
// Otherwise the write-back is recorded in the state folder (`record::write`) before it makes
// anything beside the document, and its record goes once it is over; so a later window knows
// what is its own by the record, never by a name. The text is written to a new file of this
// write-back's own (made afresh, never through a symbolic link),
// given the document's owner and group where the process may, exactly its extended
// attributes (its access control list among them: one the folder gave the new file is taken
// away when the document had none) and then its permission bits, and flushed to disk. It then
// trades places with the document in one step (an exchange of the two names), and what was
// swapped out is checked to be the file that was read, unmodified, with the lease unbroken: an
// editor's save or an in-place writer that came in between is swapped back and the answer is
// DiskChanged, with the user's file at the document's name. The read lease is let go before
// the writers' lock is taken (the lock needs the document open for writing, which no read
// lease outlasts); the document is checked once more under the lock. Where the file system
// cannot exchange names, the new file is renamed over the document after the same checks. The
// directory is flushed last. So a kill or a power cut leaves either the old document or the
// new one; the file that left the document's name is handed back open as `replaced`.
//
// A document with more than one name (hard links) stays one file: its record holds how it
// stood and after the same checks the text is written into the document itself
// (compared once more under the lock with `loaded`), cut to length and flushed, so a kill or
// a power cut mid-write leaves a record from which `clear_leftovers` keeps the text for the
// user. Without a state folder to record it in, such a write is not made: the failure says
// why. A write into the document that fails puts the old text back; where even that fails, the
// new text is kept in the state folder and the failure says where. (A program that maps the document may see its
// end go when the text shrinks, as with any editor that saves in place.)
//
// Every call to the file system goes through `quiet.disk`. A failure is the operating
// system's error text ("document has no parent directory" for a path without one); it
// leaves the document as it was and nothing behind.
Result<WriteOutcome, Msg> replace_document(const std::filesystem::path& doc, std::string_view loaded,
                                           std::string_view text, const SaveRule& quiet = {});

// ---- rewriting the document --------------------------------------------------------------

// The document at `doc` rewritten: `rewrite_text` of the last loaded text `loaded`, then
// `replace_document` by the result. An empty list is Unchanged at once; a rewrite that does
// not apply fails with its message, and nothing is written.
Result<WriteOutcome, Msg> rewrite_document(const std::filesystem::path& doc, std::string_view loaded,
                                           const std::vector<Rewrite>& rewrites, const SaveRule& quiet = {});

} // namespace glimmer::session
