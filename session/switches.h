#pragma once
// The session's switches and counters. Each switch turns off one way of working that a
// plainer one could replace, so that a test or a benchmark can compare the two in one run;
// each counter tells them which way a run took. The program runs with every switch on and
// never reads a counter.
//
// Both belong to the session and live as long as it; its parts keep references to them and
// read and count on the thread that drives the session.

#include <cstddef>
#include <cstdint>

namespace glimmer::session {

struct Switches {
    // A load that kept every memo narrows the walk it wants to the definitions it can have
    // changed (else that walk considers every definition).
    bool narrow_reloads = true;
    // The walk after writes considers what they reach and what the walks since left
    // unsettled, while every other definition is settled (else every definition).
    bool narrow_writes = true;
    // A walk in flight goes on through a load that kept every memo (else every load
    // abandons it).
    bool keep_over_loads = true;
    // After a load that a walk in flight outlived, the shown roots it will not land go out
    // beside it on the quick lane (else they wait for it to end).
    bool shown_beside_kept = true;
    // A place of the scene whose node has no result yet shows what it showed before, held
    // (else it shows nothing, marked running, and no build notes what its places show).
    bool stand_in = true;
};

struct Counters {
    // How many definitions the last walk submitted on the first lane considered as roots.
    std::size_t considered = 0;
    // Walks of shown roots sent beside a walk a load outlived.
    std::uint64_t shown_beside_kept = 0;
    // Places that showed what they showed before, once per scene build each.
    std::uint64_t stood_in = 0;
};

} // namespace glimmer::session
