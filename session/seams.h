#pragma once
// What a session takes from the world besides the documents it reads: the time, the way its
// reads wait, the disk its write-backs go through, and a look into the walks. Every part that
// reads one of them reads it here, so that a test or a benchmark that puts its own in place
// (a clock it steps by hand, a wait it holds open, a disk that fails where it wants, a walk
// it stops at a node) does so in one place. The program runs on the defaults.
//
// The seams belong to the session and live as long as it; its parts keep references to them.
// They are read on the thread that drives the session, except `pause` and `before_compute`,
// which each job sent to another thread carries a copy of, made when the job is sent.

#include <chrono>
#include <functional>
#include <thread>

#include "session/changes.h"
#include "session/disk.h"
#include "session/replace.h"
#include "value/node_id.h"

namespace glimmer::session {

struct Seams {
    // The clock that disclosure, agents, polls, write retries and the close's patience read.
    std::function<Instant()> clock = [] { return std::chrono::steady_clock::now(); };
    // How a read of the document waits: for a document missing for a moment (an editor
    // saving by rename), and on the reading thread for a saved text to settle. A wait that
    // comes back early is taken as a reason to look again.
    std::function<void(Duration)> pause = [](Duration d) { std::this_thread::sleep_for(d); };
    // The disk write-back writes through and judges a settled text by; null for the system's.
    Disk* disk = nullptr;
    // How long a text on disk must stay unmodified before write-back judges it or writes
    // over it.
    std::chrono::milliseconds quiet_for = QUIET_FOR;
    // Called on the evaluation thread with each node a walk is about to compute; none in
    // the program.
    std::function<void(NodeId)> before_compute;
};

} // namespace glimmer::session
