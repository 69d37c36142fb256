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
#include "platform/disk.h"
#include "session/replace.h"
#include "value/node_id.h"

namespace glimmer::session {

struct Seams {
    // The clock that disclosure, agents, polls, write retries and the close's patience read.
    std::function<Instant()> clock = [] { return std::chrono::steady_clock::now(); };
    // Where a test holds a read of the document: while the document is missing for a moment
    // (an editor saving by rename), and on the reading thread between two looks at a save not
    // yet whole, which lasts its whole step however soon the pause comes back. None in the
    // program: a read then sleeps while the document is missing, and a wait for a whole save
    // ends when the watcher tells of its writer being done.
    std::function<void(Duration)> pause;
    // The disk write-back writes through and judges a settled text by; null for the system's.
    Disk* disk = nullptr;
    // How long a save on disk must stay unmodified before it counts as whole, when neither
    // the system nor its writer tells (see `whole_at`).
    std::chrono::milliseconds quiet_for = QUIET_FOR;
    // Called on the evaluation thread with each node a walk is about to compute; none in
    // the program.
    std::function<void(NodeId)> before_compute;
};

} // namespace glimmer::session
