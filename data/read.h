#pragma once
// The one entry of the data readers: a file named by `load`, turned into a value by the kind
// its first bytes show: a `.npy` array, an HDF5 file as a lazy map, or a delimited text table.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "data/read_judge.h"
#include "platform/disk.h"
#include "value/value.h"

namespace glimmer::data {

// The bytes looked at to choose a reader.
inline constexpr size_t SNIFF_BYTES = 8192;

// The file's value; every failure begins with the path: "{path}: {reason}".
Result<Value, Msg> read(const std::string& path);

// A read of a file that another program may be writing meanwhile, and how the file stood.
struct Reading {
    Result<Value, Msg> value = Msg();
    // A value is still a whole one (a table without its unfinished last line); a failure may
    // be the writer's half-done work. Either way, a read once this has come may give more.
    Awaits awaits = Awaits::Nothing;
    bool unsettled() const { return awaits != Awaits::Nothing; }
};

// `read` of a file that may be written while it is read. The file is looked at before and
// after: a read it changed under is discarded, except that a table read from a file that only
// grew meanwhile (its bytes read still its first bytes) keeps what was read, up to the length
// read. A table's last line without its line end is not yet a row while the file is held for
// writing, was modified less than `quiet_for` ago or grew under the read, nor ever where the
// system cannot tell whether a program holds it open for writing (another user's file): a
// logger pausing mid-row leaves one so. An HDF5 file whose writer holds its lock is read once
// the writer has left it unmodified for `quiet_for` (flushed, and waiting to write again).
// The file's state and the clock are looked at through `disk`.
Reading read_as_written(const std::string& path, std::chrono::nanoseconds quiet_for,
                        disk::Disk& disk = disk::system_disk());

// What the file open on `fd`, which stood as `before` (its metadata) when `read` (its first
// bytes) began to be read, did meanwhile: it stood still; it only grew, its first bytes still
// those read (a logger appended a row, or is appending one: its times moved, its length not
// yet); or it changed otherwise (written over, cut short).
enum class Since : std::uint8_t { Stood, Grew, Moved };
Since since_read(int fd, const struct stat& before, std::string_view read, disk::Disk& disk = disk::system_disk());

// How long until what a read that awaited `awaits` waits for may have come, for the file at
// `path` by the system's clock; zero when it has. A file that does not open (missing for a
// moment while a new one is put in its place) waits the whole quiet period.
std::chrono::nanoseconds awaited_in(const std::string& path, Awaits awaits, std::chrono::nanoseconds quiet_for,
                                    disk::Disk& disk = disk::system_disk());

} // namespace glimmer::data
