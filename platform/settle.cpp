/*
 * Judges whether a file is still being written from two kinds of evidence: what the kernel knows
 * of leases and locks, and the age of the last modification. A lease probe and a lock lookup fold
 * into one `Writing` value, which `whole_in` and `still_in` weigh against a quiet period. Nothing
 * here sleeps: the rules return how long to wait, and the caller asks again with fresh evidence.
 */
#include "platform/settle.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace glimmer::settle {

void ignore_lease_breaks() {
    // The static initialiser runs once per process, so a handler installed after the first call is
    // never overwritten by a later one.
    static const bool done = [] {
        struct sigaction old {};
        if (::sigaction(SIGIO, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
            struct sigaction ign {};
            ign.sa_handler = SIG_IGN;
            ::sigaction(SIGIO, &ign, nullptr);
        }
        return true;
    }();
    (void)done;
}

Writers writers_of(disk::Disk& disk, int fd) {
    if (disk.lease(fd, true) == 0) {
        (void)disk.lease(fd, false);
        return Writers::None;
    }
    // EAGAIN is how a lease request reports a conflicting open; other errors say nothing about
    // writers.
    return errno == EAGAIN ? Writers::Some : Writers::Unknown;
}

bool write_locked(const struct stat& st) {
    // Each line: "N: KIND MODE TYPE PID MAJOR:MINOR:INODE START END", the device's numbers in
    // hex; a line whose kind is "->" is a program waiting for the lock, not holding it.
    std::ifstream in("/proc/locks");
    const unsigned want_major = major(st.st_dev), want_minor = minor(st.st_dev);
    std::string line;
    // A table that cannot be opened ends the loop at once and reads as no lock.
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, type, pid, where;
        if (!(fields >> number >> kind) || kind == "->")
            continue;
        if (kind == "LEASE" || !(fields >> mode >> type >> pid >> where) || type != "WRITE")
            continue;
        unsigned maj = 0, min = 0;
        unsigned long long ino = 0;
        // Inode numbers repeat across devices, so all three must match: "08:02:131" is major 8,
        // minor 2, inode 131.
        if (std::sscanf(where.c_str(), "%x:%x:%llu", &maj, &min, &ino) == 3 && ino == st.st_ino &&
            maj == want_major && min == want_minor)
            return true;
    }
    return false;
}

Writing writing_of(Writers writers, bool write_locked) {
    // Either sign of a writer settles it, even when the lease answer is Unknown.
    if (writers == Writers::Some || write_locked)
        return Writing::Yes;
    return writers == Writers::None ? Writing::No : Writing::Unknown;
}

Writing held_for_writing(disk::Disk& disk, int fd) { return writing_of(writers_of(disk, fd), disk.write_locked(fd)); }

Verdict whole_in(const Signs& signs, std::chrono::nanoseconds quiet_for) {
    switch (signs.writing) {
    case Writing::Yes:
        return Verdict{LOOK_AGAIN, Wait::Writer};
    case Writing::No:
        return Verdict{};
    case Writing::Unknown:
        break;
    }
    if (signs.said_done || signs.ago >= quiet_for)
        return Verdict{};
    // Modified 400 ms ago with a quiet period of 1000 ms gives 601 ms; the extra millisecond puts
    // the next look past the boundary.
    return Verdict{quiet_for - signs.ago + 1ms, Wait::Quiet, signs.ago};
}

Verdict still_in(const Signs& signs, std::chrono::nanoseconds quiet_for) {
    if (signs.writing == Writing::Yes)
        return Verdict{LOOK_AGAIN, Wait::Writer};
    if (signs.ago >= quiet_for)
        return Verdict{};
    return Verdict{quiet_for - signs.ago + 1ms, Wait::Quiet, signs.ago};
}

std::chrono::nanoseconds modified_ago(const struct stat& st, std::chrono::nanoseconds now) {
    auto ago = now - (std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    // The maximum passes any `ago >= quiet_for` test, so a clock running behind causes no wait.
    return ago < std::chrono::nanoseconds(0) ? std::chrono::nanoseconds::max() : ago;
}

std::chrono::nanoseconds settles_in(std::chrono::nanoseconds ago, std::chrono::nanoseconds quiet_for,
                                    bool held) {
    // Tested before `held`: a held file modified 100 ms ago with 300 ms to wait gets 201 ms, not
    // LOOK_AGAIN.
    if (ago < quiet_for)
        return quiet_for - ago + 1ms;
    return held ? std::chrono::nanoseconds(LOOK_AGAIN) : 0ns;
}

} // namespace glimmer::settle
