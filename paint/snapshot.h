#pragma once
// Numbered PNG snapshots: choosing the next free name in a directory ("{stem}-{:04}.png",
// one above the highest number present) and writing RGBA frames as PNG files.
//
// Two snapshots taken together never pick one name, and a snapshot never replaces a file
// that existed when it was taken: `next_path` reserves its name by creating it (empty)
// exclusively, moving on to the next number while a name is taken. `write_png` writes a
// temporary file beside the target and renames it into place, so a file is either whole or
// untouched, never half written.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/png.h"

namespace glimmer::snapshot {

struct Next {
    std::filesystem::path path;
    uint32_t number = 0;
    bool reserved = false; // false when the name could not be created (the write will say why)
};

// The next snapshot of `stem` in `dir`. Never fails: an unreadable directory counts as
// empty. A reserved name that ends up unwritten should be handed to `release`.
Next next_path(const std::filesystem::path& dir, std::string_view stem);

// The number a directory entry's name carries for the stem, or none when the name is not
// "{stem}-{digits}.png" (an optional "+", digits, at most 2^32 − 1; leading zeros allowed).
std::optional<uint32_t> number_of(std::string_view name, std::string_view stem);

// Removes a reserved name that is still empty.
void release(const Next& next);

// Writes width × height RGBA pixels (rows top to bottom) to `path` as an 8-bit RGBA PNG,
// replacing the file atomically. The file is created read-write for all, less the umask.
Status<> write_png(const std::filesystem::path& path, uint32_t width, uint32_t height,
                   std::span<const uint8_t> pixels, const png::Options& options = {});

} // namespace glimmer::snapshot
