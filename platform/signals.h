#pragma once
// The signals that ask a program to end (SIGINT from the terminal, SIGTERM from a session
// manager or `kill`, SIGHUP when the terminal goes away), turned into a call on a thread of
// their own, so that the program ends the way it would have chosen: the work is never done
// inside a signal handler.
//
// Making an `EndSignals` blocks the three signals in the calling thread, and every thread it
// starts afterwards inherits that; a `signalfd` read on the object's thread then takes them.
// Make it first, before any other thread, so that no thread takes a signal in the old way.

#include <functional>
#include <memory>
#include <thread>

#include "base/result.h"

namespace glimmer::signals {

class EndSignals {
public:
    // Calls `on_signal` with the signal's number, on the object's thread, for each one that
    // arrives; fails when the system refuses the descriptor or the thread (nothing is then
    // blocked).
    static Result<std::unique_ptr<EndSignals>> make(std::function<void(int)> on_signal);

    EndSignals(const EndSignals&) = delete;
    EndSignals& operator=(const EndSignals&) = delete;
    // Stops and joins the thread. The signals stay blocked: one that arrives while the
    // program ends waits, rather than ending it halfway.
    ~EndSignals();

private:
    EndSignals(int sigfd, int wake, std::function<void(int)> on_signal);
    void run();

    int sigfd_;
    int wake_;
    std::function<void(int)> on_signal_;
    std::thread thread_;
};

} // namespace glimmer::signals
