#pragma once
// Data files that programs write while a document shows them: what `load` reads. A read that
// caught its file being written never replaces a whole one on screen.
//
//   LIVE_QUIET_FOR   how long a data file must go unmodified to count as settled
//   read_live        the load's read: the last whole value while the file is being written
//   awaits_settle    whether a file's last read was made while it was being written
//   forget_live      lets go of what is kept for a file no document loads any more
//
// What is kept is the process's, by path: every evaluator, on any thread, reads the same file
// the same way.

#include <chrono>
#include <string>

#include "base/result.h"
#include "value/value.h"

namespace glimmer::data {

// A data file modified less than this long ago may still be in the middle of a write: a
// program that rewrites a file in place pauses between its parts (an HDF5 writer between
// datasets, a logger between the fields of a row).
inline constexpr std::chrono::milliseconds LIVE_QUIET_FOR{300};
// How long a first read of a file being written waits, at most, for it to settle: with no
// whole value to show meanwhile, a one-off reader (the render verb) would otherwise take the
// half-written one, or a row cut short, for the file.
inline constexpr std::chrono::milliseconds FIRST_READ_WAIT{1000};

// The file's value, as `read`, read as `read_as_written` does. A read made while the file was
// being written that failed, or that the file changed under, answers the last whole value
// read from the path instead, when there is one (the file is to be read again once it has
// settled: see `awaits_settle`). With none, a read made while the file was being written
// is made again once the file has settled: a failed one after up to FIRST_READ_WAIT, a table
// whose last line was left out after about as long as a file modified a moment ago takes.
// Only a failure of a settled file, or of one with no whole value yet, is the answer.
Result<Value, Msg> read_live(const std::string& path);

// Whether the last `read_live` of `path` was made while the file was being written: a read
// once it has settled may give more (a last row finished, or the value that a failed read
// stood in for).
bool awaits_settle(const std::string& path);

// Lets go of the value kept for `path` and of its mark.
void forget_live(const std::string& path);

} // namespace glimmer::data
