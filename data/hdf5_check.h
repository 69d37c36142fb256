#pragma once
// Damaged HDF5 files are looked at in a process of their own before this one reads them.
//
// The HDF5 library trusts a file's structure: a few wrong bytes in a group's records can make
// it free memory twice or read far outside what it holds, which ends the process that asked.
// So the first time a file is loaded (by its stamp: device, inode, size and times) a small
// helper program, glimmer-h5check, walks everything that building and touching its maps reads:
// every group's listing, every dataset's record, the small values read at once and the first
// row of each field. Only a file whose walk ended normally is then read here; a helper that
// died, or took too long, refuses the file with words.
//
//   walk_hdf5     the walk itself, run by the helper
//   check_hdf5    the verdict on a file, from the helper, kept by stamp

#include <chrono>
#include <cstdint>
#include <string>

#include "base/result.h"

namespace glimmer::data {

// The program the checks run, found beside the running executable.
inline constexpr const char* HDF5_CHECKER = "glimmer-h5check";
// The same helper without the address sanitizer, run instead when this process's address
// space is bounded: the sanitizer cannot start under such a bound, and every file would be
// refused as damaged.
inline constexpr const char* HDF5_CHECKER_PLAIN = "glimmer-h5check-plain";
// The processor time the helper may take before the file is refused (the helper bounds
// itself). A sound file's walk takes milliseconds; a damaged one can send the library round a
// loop for ever. Processor time, not time on the clock: a machine busy with other work slows
// the helper without making the file any worse.
inline constexpr std::uint32_t HDF5_CHECK_SECONDS = 4;
// How long on the clock the helper is waited for at most, for a walk that waits rather than
// works (a file on a stalled network share).
inline constexpr std::chrono::milliseconds HDF5_CHECK_WAIT{60000};

// Opens the file and touches what the document could reach without asking for a field's
// whole data: every group map (to a bounded number of groups), every member's record, and the
// first row of each field whose rows are small. Meant for the helper process only: a damaged
// file may end the process that calls it.
void walk_hdf5(const std::string& path);

// Unit when the file at `path` walked cleanly in the helper (now, or earlier with the same
// stamp); else why it is refused, worded to follow "an HDF5 file this does not read: ".
Status<Msg> check_hdf5(const std::string& path);

// The helper run by check_hdf5: by default HDF5_CHECKER beside the running executable
// (HDF5_CHECKER_PLAIN under an address-space bound).
// Changing it forgets every verdict kept.
void set_hdf5_checker(std::string program);

} // namespace glimmer::data
