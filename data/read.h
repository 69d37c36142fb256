#pragma once
// The one entry of the data readers: a file named by `load`, turned into a value by the kind
// its first bytes show: a `.npy` array, an HDF5 file as a lazy map, or a delimited text table.

#include <chrono>
#include <string>

#include "base/result.h"
#include "value/value.h"

namespace glimmer::data {

// The bytes looked at to choose a reader.
inline constexpr size_t SNIFF_BYTES = 8192;

// The file's value; every failure begins with the path: "{path}: {reason}".
Result<Value, Msg> read(const std::string& path);

// A read of a file that another program may be writing meanwhile, and how the file stood.
struct Reading {
    Result<Value, Msg> value = Msg();
    // The file was being written around the read: it changed while it was read (the read is
    // then discarded, as a failure), its writer holds it open or locked for writing, or it
    // was modified less than the quiet period before. A value is still a whole one (a table
    // without its unfinished last line); a failure may be the writer's half-done work. Either
    // way, a read once the file has settled may give more.
    bool unsettled = false;
};

// `read` of a file that may be written while it is read: the file is looked at before and
// after, and a read it changed under is discarded; a table's last line without its line end
// is not yet a row while the file is held for writing or was modified less than `quiet_for`
// ago; an HDF5 file whose writer holds its lock is not read.
Reading read_as_written(const std::string& path, std::chrono::nanoseconds quiet_for);

} // namespace glimmer::data
