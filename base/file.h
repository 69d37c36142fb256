#pragma once
// Reading a whole file that input names. Only regular files are read: a FIFO, a device or
// /dev/zero could block the reader or never end.

#include <filesystem>
#include <string>

#include "base/result.h"

namespace glimmer::file {

// The file's bytes, or the system's reason it cannot be had ("not a regular file" for
// anything but a regular file).
Result<std::string> read_regular(const std::filesystem::path& path);

} // namespace glimmer::file
