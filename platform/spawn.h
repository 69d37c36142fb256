#pragma once
// Running a helper program of this project in a process of its own, to do work that might
// bring the process doing it down (a library reading a damaged file). The child is started
// with posix_spawn, never by forking this process: a fork of a process with other threads
// copies locks that those threads may hold, and the child can wait on them for ever.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/result.h"

namespace glimmer::spawn {

// How a helper ended.
struct Ended {
    enum class How : uint8_t { Exited, Signalled, TimedOut };
    How how = How::Exited;
    int code = 0; // the exit status, or the signal's number
};

// Runs `program` with `args` (the program's name is not among them), its standard streams
// on /dev/null, and waits at most `limit` for it to end; a child still running then is
// killed. The error is the reason it did not start.
Result<Ended, Msg> run(const std::string& program, const std::vector<std::string>& args,
                       std::chrono::milliseconds limit);

// Starts `program` with `args`, the descriptor `in` as its standard input and its other
// standard streams on /dev/null, and does not wait: the caller reaps the child. `env` holds
// settings ("NAME=value") given the child beside this process's environment, in place of any
// of the same name. The error is the reason it did not start.
Result<pid_t, Msg> start(const std::string& program, const std::vector<std::string>& args, int in,
                         const std::vector<std::string>& env = {});

// The path of a program named `name` in the folder of the running executable, where the
// project's build puts its helpers beside its programs and test binaries.
std::string beside_self(const std::string& name);

// "signal 6 (Aborted)", for messages.
std::string signal_text(int signal);

} // namespace glimmer::spawn
