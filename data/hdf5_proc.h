#pragma once
// HDF5 files are read by the HDF5 library in a process of its own, never in this one.
//
// The library trusts a file's structure: a few wrong bytes in a group's records can make it
// free memory twice or read far outside what it holds, which ends the process that asked. So
// one reader process (glimmer-h5read, beside the running executable) is kept for the whole
// process, started on the first request and again after it ends. Every request carries the
// file's descriptor, opened once by this process, never its path; the reader forks a child per
// request that reads what is asked and ends, so each request sees the file as it is now. The
// reply comes back in a file in memory and is checked, size by size, before any value is made
// of it (data/hdf5_wire.h). A child that dies, overruns its processor time or does not answer
// in time is that request's worded failure; a reader that dies is started again for the next.
//
//   ask_hdf5          one request, its reply or why there is none
//   set_hdf5_reader   the program run as the reader (tests), and how long it is waited for

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "data/hdf5_wire.h"

namespace glimmer::data {

// The reader program, found beside the running executable.
inline constexpr const char* HDF5_READER = "glimmer-h5read";
// The processor time one request may take in the reader before it is refused. A sound file's
// map takes milliseconds and a read of a large dataset a second or two; a damaged one can
// send the library round a loop for ever. Processor time, not time on the clock: a machine
// busy with other work slows the reader without making the file any worse.
inline constexpr std::uint32_t HDF5_READ_SECONDS = 20;
// How long on the clock one request is waited for at most (a file on a stalled network share).
inline constexpr std::chrono::milliseconds HDF5_READ_WAIT{60000};

// Sends `request` about the file open on `fd` to the reader and waits for its reply. The error
// is why no reply came, worded to follow "{what}: " ("reading it brought the HDF5 library down
// — the file is damaged").
Result<h5wire::Reply, Msg> ask_hdf5(int fd, const h5wire::Request& request);

// The reader run from now on (the one running is stopped), and how long a request is waited
// for. By default HDF5_READER beside the running executable and HDF5_READ_WAIT.
void set_hdf5_reader(std::string program, std::chrono::milliseconds wait = HDF5_READ_WAIT);

// The process id of the reader running now, if any: for a test that ends it.
std::optional<pid_t> hdf5_reader_pid();

} // namespace glimmer::data
