#pragma once
// What a read of a data file that another program may be writing makes of what it found: the
// reader gathers the facts (the kind the first bytes showed, how the file's writers stood, what
// the file did while it was read), and one pure function judges them. data/read.cpp reads;
// this decides.

#include <cstdint>

namespace glimmer::data {

// What a read of a file that another program may be writing leaves for a later read to add.
enum class Awaits : std::uint8_t {
    // Nothing: the read is the file as it stands.
    Nothing,
    // The file to go unmodified for the quiet period: it was modified a moment ago, it grew
    // while it was read, or it changed under the read. What was left out (a last line without
    // its end) or failed may be the writer's half-done work.
    Quiet,
    // Its writer to let it go: a program holds it open or locked for writing, and what was
    // left out or failed may be what that program is still writing, however long it pauses.
    LetGo,
};

// The kinds of file `load` reads, as the first bytes show them.
enum class FileKind : std::uint8_t { Npy, Hdf5, Text };

// How the file's writers stood as a read began.
struct WriterSigns {
    // It was modified less than the quiet period before.
    bool recent = false;
    // A program holds it open or locked for writing.
    bool held = false;
    // Whether a program holds it open for writing cannot be told: the system grants the lease
    // that asks only to the file's owner, and only where the file system keeps leases.
    bool blind = false;

    bool writing() const { return recent || held; }
    // What a read that met the writer's half-done work waits for: a writer that modified the
    // file a moment ago may be done once it has paused for the quiet period; one that holds
    // it, paused or not, only once it lets go.
    Awaits awaits() const { return recent ? Awaits::Quiet : held ? Awaits::LetGo : Awaits::Nothing; }
};

// What a read found. Each is a fact, looked at once; those after `signs` are looked at only
// by a read of a file that may be written meanwhile (`live`).
struct ReadFacts {
    FileKind kind = FileKind::Text;
    bool live = false;
    WriterSigns signs = {};
    // The reader failed: the `.npy` or HDF5 reader, or the read of a text's bytes.
    bool failed = false;
    // The file changed while it was read: a `.npy` file or a text not as it was when the read
    // began (a text that only grew excepted), an HDF5 file its reader saw change, or whose small
    // fields were not all read from one state of it.
    bool moved = false;
    // A text only grew while it was read, its first bytes still those read.
    bool grew = false;
    // A text's bytes are UTF-8.
    bool utf8 = true;
    // A text's last line has no line end.
    bool unfinished_line = false;
};

// What to make of a read.
struct ReadJudgement {
    // The read is discarded, and says that the file changed under it.
    bool moved_under = false;
    // A text's last line is left out: it may be a row still being written.
    bool cut_last_line = false;
    // What the read awaits when it gives a value, and when it fails.
    Awaits awaits = Awaits::Nothing;
    Awaits awaits_failed = Awaits::Nothing;
};

// The one judgement of a read. A plain read (not `live`) is the file as it stands. A file that
// changed under the read waits for quiet: what was read is discarded, except an HDF5 reader's
// failure, which says what it met. A failure may be a writer's half-done work (`signs.awaits`).
// A text read whole that its writer holds, that was modified a moment ago or grew meanwhile
// keeps its last line out while that line has no end, and so does one whose writers cannot be
// told, which awaits nothing: another user's logger may pause mid-row for as long as it likes.
ReadJudgement judge_read(const ReadFacts& facts);

} // namespace glimmer::data
