#pragma once
// Whether a file that another program may be writing has settled: nothing has modified it for
// a while, and no program holds it open or locked for writing. What such a program wrote so
// far is not yet the file: a document's write-back waits for it before it writes, and a data
// file on screen keeps its last whole reading until then.
//
//   Writers, writers_of      whether a program holds an open file open for writing
//   write_locked             whether a program holds a write lock on a file
//   settles_in               the rule: how long until a file may count as settled
//   file_settles_in          the rule applied to the file a path names, as a data reader sees it

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace glimmer::settle {

using namespace std::chrono_literals;

// How soon a file that a writer holds is looked at again.
inline constexpr std::chrono::milliseconds LOOK_AGAIN{50};

// Whether some program holds the open file open for writing. The system tells it through a
// read lease, which it grants only while nobody holds the file open for writing, and only to
// the file's owner on a file system that keeps leases: elsewhere the answer is Unknown.
enum class Writers : std::uint8_t { None, Some, Unknown };

// Ignores the signal that announces a broken lease, unless someone handles it: its default
// ends the process, and whoever takes a lease here asks after it instead. Called before the
// first lease; idempotent.
void ignore_lease_breaks();

// Takes a read lease on `fd` and lets it go at once: a writer opening the file meanwhile waits
// those few instructions, and is never refused.
Writers writers_of(int fd);

// Whether a program holds a write lock on the file `st` describes, of any kind (whole-file
// locks, record locks, open-file-description locks): the HDF5 library takes one for as long
// as it has a file open for writing, and its own readers refuse such a file. Looked up in the
// system's table of locks, which takes none itself, so a writer is never held up by it.
bool write_locked(const struct stat& st);

// How long ago the file was last modified, by the system's clock `now` (since the epoch); a
// time ahead of the clock (another machine's, over a network) counts as long ago.
std::chrono::nanoseconds modified_ago(const struct stat& st, std::chrono::nanoseconds now);

// The rule. A file modified `ago` settles once it has gone unmodified for `quiet_for`; a
// writer that holds it (open or locked for writing) keeps it unsettled however old its last
// write is, and it is looked at again after LOOK_AGAIN. Zero when it counts as settled now.
std::chrono::nanoseconds settles_in(std::chrono::nanoseconds ago, std::chrono::nanoseconds quiet_for,
                                    bool held);

// The rule for the file at `path`, read by the system's clock: held when a program holds it
// open or locked for writing. A file that does not open (missing for a moment while a new
// one is put in its place) is not settled: the answer is then the whole quiet period.
std::chrono::nanoseconds file_settles_in(const std::string& path, std::chrono::nanoseconds quiet_for);

} // namespace glimmer::settle
