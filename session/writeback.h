#pragma once
// Durable write-back: the new value of a durable port written into the document text.
//
// Sections: bare characters · declarations and their extent · rewriting a text · the file
// protocol · pending rewrites.
//
// Everything here works on the session's last loaded text (the text it last read from the
// document, or last wrote to it) and on the document's path; nothing here logs. The session
// turns the outcomes into log lines and keeps its pending rewrites.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "value/value.h"

namespace glimmer::session {

// ---- bare characters ----------------------------------------------------------------------

// The byte index of the first `c` in `line` outside double-quoted strings, or none. A double
// quote opens or closes a string; inside one a backslash hides the character after it.
// Single quotes mean nothing here.
std::optional<std::size_t> find_bare(std::string_view line, char c);

// ---- declarations and their extent --------------------------------------------------------

// Line n (1-based) of a text split at "\n", without its line feed or a carriage return just
// before it; none for 0 and past the last line.
std::optional<std::string_view> text_line(std::string_view text, std::size_t n);

// The last line (1-based) of the declaration that begins on line n: its value may go on over
// later lines (a triple-quoted text, a list written over several lines). The extent is the
// one the parser reads: the declaration ends at the first line end outside brackets that the
// lexer keeps. A declaration that does not end cleanly (an unclosed bracket or text) counts
// as its first line alone. None when the text has no line n.
std::optional<std::size_t> declaration_end(std::string_view text, std::size_t n);

// The declaration that begins on line n, as a pending rewrite remembers it: its lines from n
// to `declaration_end`, each without its line end (and the first line of the text without a
// byte-order mark), joined with "\n". For the usual one-line declaration this is line n
// itself. None when the text has no line n.
std::optional<std::string> declaration_text(std::string_view text, std::size_t n);

// ---- rewriting a text ---------------------------------------------------------------------

// One declaration to rewrite: its 1-based line in the last loaded text and the literal of
// its new value (`literal::value_literal`).
struct Rewrite {
    std::size_t line = 0;
    std::string literal;
};

// The text with each declaration rewritten: its first line's text up to the first '=' outside
// strings, then "= " and the literal, then each '#' comment the declaration's lines held, in
// order, each after three spaces (a value over several lines becomes one line and keeps
// every comment it had). The whole old value is replaced, over every line it spans. Lines end with a
// line feed alone; the text ends with one when it did. Rewrites are checked in list order and
// the first failure is the answer: "bad line number", "declaration line out of range", "no
// '=' on the declaring line". A line named twice takes the later literal.
Result<std::string, Fail> rewrite_text(std::string_view text, const std::vector<Rewrite>& rewrites);

// ---- the file protocol --------------------------------------------------------------------

// What the caller logs at level 2 when the document changed on disk since it was loaded.
inline constexpr std::string_view DISK_CHANGED_MSG =
    "the document changed on disk — its rewrites wait for the next load";
// What the caller logs at level 2 when another program may be writing the document.
inline constexpr std::string_view BUSY_MSG =
    "another program is writing the document — its rewrites wait until it is done";
// The failure of a write-back over a document the user may not write.
inline constexpr std::string_view READ_ONLY_MSG = "the document is read-only — its rewrites stay pending";

// How long a document must have gone unmodified before it counts as quiet: a program that
// saves in place may pause between its writes (a slow editor for half a second), and what it
// wrote so far is not the document. A text seen on disk is the user's edit only once it has
// been quiet this long and no program holds it open for writing.
inline constexpr std::chrono::milliseconds QUIET_FOR{1000};

// ---- the disk ------------------------------------------------------------------------------

// The calls by which a write-back puts a file on disk, behind one seam as a database keeps
// its layer over the operating system: the system's own by default, while a test puts in
// their place a disk that fails where it wants (a full disk, a read-only folder or mount) or
// whose clock runs elsewhere. Each answers as the system call does: -1 with errno set on
// failure.
class Disk {
public:
    virtual ~Disk() = default;
    // openat(2) of a file in the folder `dirfd`: a file to create, or the document to write
    // in place.
    virtual int create(int dirfd, const char* name, int flags, unsigned mode);
    virtual long write(int fd, const void* data, std::size_t size);
    // ftruncate(2): the length of a document written in place.
    virtual int truncate(int fd, std::int64_t size);
    virtual int sync(int fd);
    virtual int change_owner(int fd, unsigned uid, unsigned gid);
    virtual int change_mode(int fd, unsigned mode);
    // fsetxattr(2): one extended attribute (an access control list is one too).
    virtual int set_attribute(int fd, const char* name, const void* value, std::size_t size);
    // renameat2(2) within the folder `dirfd`, with its flags (0 or an exchange).
    virtual int rename(int dirfd, const char* from, const char* to, unsigned flags);
    // A read lease on the open file (fcntl(2) F_SETLEASE with F_RDLCK), or none (F_UNLCK).
    virtual int lease(int fd, bool take);
    // The wall clock that files' change times are read against: how long ago a file changed.
    virtual std::chrono::nanoseconds now();
};

// The operating system's own calls and clock.
Disk& system_disk();

// Which file a name held and how it stood: its identity, length and time of its last change
// of content.
struct FileState {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t size = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    friend bool operator==(const FileState&, const FileState&) = default;
};

// How a write-back treats a document that another program may be writing.
struct Quiet {
    // The document as this process last wrote it: still in that state it is quiet at once,
    // so a drag's writes follow each other without waiting.
    std::optional<FileState> ours;
    // How long the call may wait for the document to fall quiet before it answers Busy.
    std::chrono::milliseconds wait = QUIET_FOR;
    // How long the document must have gone unmodified to count as quiet.
    std::chrono::milliseconds quiet_for = QUIET_FOR;
    // Where the files are written; null for the system's disk.
    Disk* disk = nullptr;
};

// How long until the document at `doc` may count as settled, zero when it does now: it has
// gone unmodified for `quiet.quiet_for` (or stands as this process last wrote it) and no
// program holds it open for writing (seen through a read lease where the system grants
// one). A missing document is not settled (an editor may be putting its new file in place):
// the answer is then the whole quiet period. A writer holding it makes the answer a short
// look-again.
std::chrono::nanoseconds settles_in(const std::filesystem::path& doc, const Quiet& quiet);

// The file a write-back took the document's name from, held open for a while: an editor that
// opened the document just before the replacement writes its save into this file, which no
// name reaches any more, and the session looks for that save here.
struct Replaced {
    Replaced() = default;
    Replaced(const Replaced&) = delete;
    Replaced& operator=(const Replaced&) = delete;
    ~Replaced();
    int fd = -1;
    // How the file stood when it was replaced, and the text it held.
    FileState state;
    std::string text;
    // Whether it changed since it was replaced; the answer is its new state, none when not.
    std::optional<FileState> changed() const;
    // Its whole text now; none when it cannot be read.
    std::optional<std::string> read() const;
};

// What a write-back did.
struct WriteOutcome {
    enum class Kind : std::uint8_t {
        Written,     // the document now holds `text`, which becomes the last loaded text
        Unchanged,   // the rewrites change nothing: no file was touched
        DiskChanged, // the file on disk is not the last loaded text: nothing was written
        Busy,        // another program has the document open for writing, or wrote it a
                     // moment ago: nothing was written
    };
    Kind kind = Kind::Unchanged;
    std::string text;
    // Written: the new document's state, to hand back as `Quiet::ours` next time.
    std::optional<FileState> state;
    // Written: the file that held the document's name until now, still open.
    std::shared_ptr<Replaced> replaced;

    // An outcome of `kind` with nothing else set: the whole answer of every kind but Written.
    static WriteOutcome only(Kind kind) {
        WriteOutcome out;
        out.kind = kind;
        return out;
    }
};

// ---- temporary files ----------------------------------------------------------------------

// What a write-back's temporary file holds while it stands.
enum class TempKind : std::uint8_t {
    // The new document, which trades places with the old one (afterwards the old one, which
    // is removed at once).
    Swap,
    // The whole new text, kept while it is written into a document that has other names
    // (hard links): the document stays the one file all its names reach.
    Copy,
};

// The temporary file of one write-back: ".{name}.{pid}-{unique}.glimmerview-tmp" (".…-copy"
// for a copy), `name` the document's file name, its bytes as they are, cut short so that the
// whole fits in `name_max` bytes (the folder's longest name). No two write-backs share a
// name: the process id and a number drawn for each write tell them apart, so writers of one
// document, or of two whose names are alike, never meet at a name.
std::string temp_name(std::string_view doc_name, long pid, std::uint32_t unique, TempKind kind,
                      std::size_t name_max = 255);

// Whose temporary file the folder entry `entry` is, when it is one of a write-back of the
// document named `doc_name` (in a folder of `name_max`): the process that made it and its
// kind.
struct TempOwner {
    long pid = 0;
    TempKind kind = TempKind::Swap;
};
std::optional<TempOwner> temp_owner(std::string_view entry, std::string_view doc_name,
                                    std::size_t name_max = 255);

// The temporary files of the document's write-backs that a process which is gone left behind
// (killed mid-write): a file whose process still runs, or which someone holds locked (as a
// writer holds its own, also from another process namespace), is never touched. A leftover
// is removed, except a copy whose text the document does not hold: a write into the
// document was cut short and the copy is the whole text it was writing, so it stays for the
// user to look at and its name is answered.
struct Leftovers {
    int removed = 0;
    std::vector<std::string> kept;
};
Leftovers clear_leftovers(const std::filesystem::path& doc);

// Replaces the document at `doc` (a canonical path) by `text`, unless that equals `loaded`.
//
// Text the session has not read is never overwritten. The document is opened and read
// first: when it is not `loaded` byte for byte (an editor saved and the session has not read
// it yet), or it is missing, nothing is written and the answer is DiskChanged. A document
// whose mode bits give the user no write permission (judged from the bits, so a privileged
// process does not override them), or that the user may not write, is never replaced: the
// answer is the failure READ_ONLY_MSG. Another program that may be writing it makes the
// answer Busy: one that holds it open for writing (seen through a read lease where the file
// system and the file's owner allow one), or that modified it less than `quiet.quiet_for`
// ago (what `quiet` says of waiting and of this process's own last write).
//
// Otherwise the text goes to a temporary file of this write-back's own (`temp_name`, made
// afresh, never through a symbolic link, and locked while it stands), given the document's
// owner and group where the process may, its extended attributes (its access control list
// among them) and its permission bits, and flushed to disk. It then trades places with the
// document in one step (an exchange of the two names), and what was swapped out is checked
// to be the file that was read, unmodified, with the lease unbroken: an editor's save or an
// in-place writer that came in between is swapped back and the answer is DiskChanged (or
// Busy), with the user's file at the document's name. Where the file system cannot exchange
// names, the temporary file is renamed over the document after the same checks, the lease
// guarding the rename. The directory is flushed last. So a crash or a power cut leaves
// either the old document or the new one; the file that left the document's name is handed
// back open as `replaced`.
//
// A document with more than one name (hard links) stays one file: after the same checks the
// flushed temporary file is a copy of the new text, the text is written into the document
// itself and flushed, and only then is the copy removed, so a crash mid-write leaves the
// whole new text in the copy. A write into the document that fails puts the old text back.
//
// Every call that puts a file on disk goes through `quiet.disk`. A failure is the operating
// system's error text ("document has no parent directory" for a path without one); it
// leaves the document as it was and no temporary file behind.
Result<WriteOutcome, Msg> replace_document(const std::filesystem::path& doc, std::string_view loaded,
                                           std::string_view text, const Quiet& quiet = {});

// `rewrite_text` of the last loaded text, then `replace_document`: what the session's
// write-back and flush call. An empty list is Unchanged at once.
Result<WriteOutcome, Msg> write_back(const std::filesystem::path& doc, std::string_view loaded,
                                     const std::vector<Rewrite>& rewrites, const Quiet& quiet = {});

// ---- pending rewrites ---------------------------------------------------------------------

// A deferred rewrite of a durable port, kept by port name until it is written, discarded or
// replaced: the port's declaration as it stood in the last loaded text when the value was
// committed (`declaration_text`: every line of it when its value spans several), and the
// committed value. A load keeps it while the declaration reads exactly the same.
struct PendingWrite {
    std::string line;
    Value value;
};

} // namespace glimmer::session
