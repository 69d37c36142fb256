#pragma once
// What a session takes from the world besides its disk: the quiet period a save must keep and a
// look into the walks, each put in place by a test in one place (a walk it stops at a node, a
// save that counts as whole at once). The program runs on the defaults. The disk itself, with
// its files, clock and waits, is chosen when the document is opened (`Options::disk`) and is
// the session's one way to the file system and to time.
//
// The seams belong to the session and live as long as it; its parts keep references to them.
// They are read on the thread that drives the session, except `before_compute`, which each
// job sent to another thread carries a copy of, made when the job is sent.

#include <chrono>
#include <functional>

#include "platform/disk.h"
#include "session/changes.h"
#include "session/replace.h"
#include "value/node_id.h"

namespace glimmer::session {

struct Seams {
    // How long a save on disk must stay unmodified before it counts as whole, when neither
    // the system nor its writer tells (see `whole_at`).
    std::chrono::milliseconds quiet_for = QUIET_FOR;
    // Called on the evaluation thread with each node a walk is about to compute; none in
    // the program.
    std::function<void(NodeId)> before_compute;
};

// The disk's steady clock as the session's instants: every clock read of a session is one.
inline Instant steady_instant(Disk& disk) { return Instant(std::chrono::duration_cast<Duration>(disk.steady())); }

} // namespace glimmer::session
