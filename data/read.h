#pragma once
// The one entry of the data readers: a file named by `load`, turned into a value by the kind
// its first bytes show: a `.npy` array, an HDF5 file as a lazy map, or a delimited text table.

#include <string>

#include "base/result.h"
#include "value/value.h"

namespace glimmer::data {

// The bytes looked at to choose a reader.
inline constexpr size_t SNIFF_BYTES = 8192;

// The file's value; every failure begins with the path: "{path}: {reason}".
Result<Value, Msg> read(const std::string& path);

} // namespace glimmer::data
