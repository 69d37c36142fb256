#include "log/log.h"

#include <cstdio>

namespace glimmer::log {

namespace {

struct Shared {
    std::mutex mutex;
    Log log;
    Shared() { log.start = std::chrono::steady_clock::now(); }
};

// Never torn down: records may still come in while static objects are destroyed.
Shared& shared() {
    static Shared* s = new Shared();
    return *s;
}

void echo(const std::string& msg) {
    std::string line;
    line.reserve(msg.size() + 14);
    line += "glimmerview: ";
    line += msg;
    line += '\n';
    // One write, so a line stays whole between threads; a failed write is ignored.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

} // namespace

Locked lock() {
    Shared& s = shared();
    return Locked(std::unique_lock<std::mutex>(s.mutex), s.log);
}

void record(Level level, std::string msg, std::optional<Src> src) {
    echo(msg);
    Shared& s = shared();
    std::lock_guard<std::mutex> guard(s.mutex);
    Log& log = s.log;
    if (level == Level::Error)
        ++log.unseen;
    Record r;
    r.seq = log.next;
    r.elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - log.start);
    r.level = level;
    r.msg = std::move(msg);
    r.src = std::move(src);
    ++log.next;
    log.records.push_back(std::move(r));
    while (log.records.size() > CAPACITY)
        log.records.pop_front();
}

} // namespace glimmer::log
