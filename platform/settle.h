#pragma once
// Whether a file that another program may be writing has settled: nothing has modified it for
// a while, and no program holds it open or locked for writing. What such a program wrote so
// far is not yet the file: a document's write-back waits for it before it writes, and a data
// file on screen keeps its last whole reading until then.
//
//   DOCUMENT_QUIET, DATA_QUIET, LOOK_AGAIN, WAIT_AT_MOST, LOOK_AT_SOONEST
//                                how long files are given, and how often looked at
//   Writers, writers_of          whether a program holds an open file open for writing
//   Writing, writing_of, held_for_writing
//                                the one judgement of a file held for writing, documents and
//                                data alike
//   write_locked                 whether any lock of a writer's kind stands on a file (the
//                                lock table)
//   Signs, Wait, Verdict, whole_in   when a save counts as whole: a document's rule for showing it
//   still_in                     when a text stands still: a document's rule for writing into it
//   settles_in                   a data file's rule: how long until it may count as settled

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/disk.h"

namespace glimmer::settle {

using namespace std::chrono_literals;

// How long a document must have gone unmodified to count as settled when nothing else tells
// whether its save is whole: a program that saves in place may pause between its writes (a
// slow editor for half a second), and what it wrote so far is not the document.
inline constexpr std::chrono::milliseconds DOCUMENT_QUIET{1000};
// The same for a data file: a program that rewrites one in place pauses between its parts (an
// HDF5 writer between datasets, a logger between the fields of a row).
inline constexpr std::chrono::milliseconds DATA_QUIET{300};
// How soon a file that a writer holds is looked at again.
inline constexpr std::chrono::milliseconds LOOK_AGAIN{50};
// The longest one wait between two looks at a save not yet whole lasts: a read told to hurry
// or to end notices within it.
inline constexpr std::chrono::milliseconds WAIT_AT_MOST{100};
// The soonest a write-back waiting for a whole save looks again, however soon the save may be
// whole: another write-back may hold the document, and the turns would otherwise spin on it.
inline constexpr std::chrono::milliseconds LOOK_AT_SOONEST{20};

// Whether some program holds the open file open for writing. The system tells it through a
// read lease, which it grants only while nobody holds the file open for writing, and only to
// the file's owner on a file system that keeps leases: elsewhere the answer is Unknown.
enum class Writers : std::uint8_t { None, Some, Unknown };

// Ignores the signal that announces a broken lease, unless someone handles it: its default
// ends the process, and whoever takes a lease here asks after it instead. Called before the
// first lease; idempotent.
void ignore_lease_breaks();

// Takes a read lease on `fd` through `disk` and lets it go at once: a writer opening the file
// meanwhile waits those few instructions, and is never refused.
Writers writers_of(disk::Disk& disk, int fd);

// Whether a program holds a file open or locked for writing: Yes when the read lease is refused
// or a writer's lock stands (`Disk::write_locked`: a record or open-file-description lock,
// which only a descriptor open for writing can take; never a flock(2), which a reader may take
// exclusively on a file it only reads), No when the lease is granted and no lock stands,
// Unknown when the system cannot tell (no leases on the file system, or the file is not ours).
// Documents and data files, their first reads and their looks again alike, are judged by
// this alone.
enum class Writing : std::uint8_t { No, Yes, Unknown };
Writing writing_of(Writers writers, bool write_locked);
Writing held_for_writing(disk::Disk& disk, int fd);

// Whether any lock of a writer's kind stands on the file `st` describes (whole-file locks,
// record locks, open-file-description locks), looked up in the system's table of locks, which
// takes none itself. Not the judgement of a file held for writing (`held_for_writing`): the
// table lists a reader's exclusive flock(2) as a write lock too. The HDF5 reader asks it of a
// file its library locks with flock(2) for as long as a writer has it open.
bool write_locked(const struct stat& st);

// How long ago the file was last modified, by the system's clock `now` (since the epoch); a
// time ahead of the clock (another machine's, over a network) counts as long ago.
std::chrono::nanoseconds modified_ago(const struct stat& st, std::chrono::nanoseconds now);

// What is known of a save on disk when it is judged.
struct Signs {
    // Whether a program holds the file open or locked for writing.
    Writing writing = Writing::Unknown;
    // Its writer's own word, through the watcher: it closed the file after writing it, or
    // moved it in under its name, and the file stands as it did then.
    bool said_done = false;
    // How long ago it was last modified.
    std::chrono::nanoseconds ago{0};
};
// What a save not yet whole waits for: a program that holds the file for writing, or the quiet
// period, when nothing tells whether its writer is done.
enum class Wait : std::uint8_t { None, Writer, Quiet };
struct Verdict {
    // How long until it is looked at again; zero when it counts as whole now.
    std::chrono::nanoseconds in{0};
    Wait why = Wait::None;
    // Waiting the quiet period: how long ago the file was last modified, for people to be told.
    std::chrono::nanoseconds ago{0};
};
// When a save counts as whole. A file no program holds for writing is whole: whoever wrote it
// has closed it, by its own account done. One a program holds is not, and is looked at again
// after LOOK_AGAIN. Where the system cannot tell who holds it, its writer's word through the
// watcher makes it whole; without that word it is whole once it has gone unmodified for
// `quiet_for`.
Verdict whole_in(const Signs& signs, std::chrono::nanoseconds quiet_for);

// When a text stands still enough to be written over: no program holds it for writing, and
// it has gone unmodified for `quiet_for`. A writer's word that it is done is not enough here:
// an editor that saves in two opens closes the file after the first, and what is written into
// that half is cut by the second. Showing a save at once costs nothing if it was half; writing
// into one loses bytes.
Verdict still_in(const Signs& signs, std::chrono::nanoseconds quiet_for);

// The rule. A file modified `ago` settles once it has gone unmodified for `quiet_for`; a
// writer that holds it (open or locked for writing) keeps it unsettled however old its last
// write is, and it is looked at again after LOOK_AGAIN. Zero when it counts as settled now.
std::chrono::nanoseconds settles_in(std::chrono::nanoseconds ago, std::chrono::nanoseconds quiet_for,
                                    bool held);

} // namespace glimmer::settle
