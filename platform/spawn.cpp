/*
 * Starts helper processes through posix_spawn and, in `run`, waits for them under a time limit.
 * `start` assembles the arguments, stream redirections, signal state and environment, and hands
 * back a pid that the caller must reap. `run` builds on it, polling until the child ends or the
 * deadline passes, then killing and reaping it. The two remaining functions find a helper's path
 * and word a signal for messages.
 */
#include "platform/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

extern char** environ;

namespace glimmer::spawn {

namespace {

std::string os_error(int code) { return std::generic_category().message(code); }

// posix_spawn's attributes and file actions, released at the end of the scope.
struct Setup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    Setup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~Setup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    Setup(const Setup&) = delete;
    Setup& operator=(const Setup&) = delete;
};

} // namespace

Result<pid_t, Msg> start(const std::string& program, const std::vector<std::string>& args, int in,
                         const std::vector<std::string>& env) {
    std::vector<std::string> owned;
    owned.reserve(args.size() + 1);
    owned.push_back(program);
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers are taken only once `owned` is complete, since a growing vector could move its
    // strings; `owned` must also outlive the spawn call.
    for (std::string& a : owned)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    Setup s;
    // File actions run in the order added, so `in` is copied to 0 before 1 and 2 are reopened;
    // otherwise an `in` of 1 or 2 would already be /dev/null.
    if (in >= 0)
        posix_spawn_file_actions_adddup2(&s.actions, in, 0);
    for (int fd : {0, 1, 2})
        if (fd != 0 || in < 0)
            posix_spawn_file_actions_addopen(&s.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    // The child starts with every signal at its default and none blocked, whatever this
    // process set up for itself (a broken pipe ignored, a thread's mask).
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&s.attr, &all);
    posix_spawnattr_setsigmask(&s.attr, &none);
    posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> settings(env);
    std::vector<char*> envp;
    // Inherited entries are dropped when a setting has the same name: with "LANG=C" in `env`, an
    // inherited "LANG=de" is left out, so the child sees one value per setting.
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string& setting : settings)
            replaced = replaced || std::string_view(setting).substr(0, setting.find('=')) == name;
        if (!replaced)
            envp.push_back(*e);
    }
    for (std::string& setting : settings)
        envp.push_back(setting.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    // The error comes back as the return value, not through errno.
    int err = posix_spawn(&pid, program.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
    if (err != 0)
        return Msg(os_error(err));
    return pid;
}

Result<Ended, Msg> run(const std::string& program, const std::vector<std::string>& args,
                       std::chrono::milliseconds limit) {
    auto started = start(program, args, -1);
    if (!started)
        return std::move(started).error();
    pid_t pid = *started;

    // Polled rather than waited on with a signal or a pidfd: nothing of this process's own
    // signal handling is touched, and the child's few milliseconds are looked at often.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Doubles after each look, 200, 400, 800, 1600, 3200 microseconds, then stays at 5 ms: short
    // runs are noticed quickly and long ones cost little.
    auto pause = std::chrono::microseconds(200);
    while (true) {
        int status = 0;
        pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid) {
            if (WIFSIGNALED(status))
                return Ended{Ended::How::Signalled, WTERMSIG(status)};
            return Ended{Ended::How::Exited, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
        }
        // An interrupted call is no failure; it falls through to the deadline check and is tried
        // again.
        if (got < 0 && errno != EINTR)
            return Msg(os_error(errno));
        // Checked after waitpid, so a child that has already ended reports its real result even
        // when the limit is zero.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            // Reaps the killed child so no zombie remains. One that ended by itself just before
            // the kill still counts as TimedOut.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return Ended{Ended::How::TimedOut, 0};
        }
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
    }
}

std::string beside_self(const std::string& name) {
    std::string self(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
    // On failure the bare name is returned, which posix_spawn resolves against the current
    // directory, not PATH.
    if (n <= 0)
        return name;
    // readlink writes no terminating NUL; its return value is the length.
    self.resize(static_cast<size_t>(n));
    size_t slash = self.rfind('/');
    // "/opt/app/viewer" and the name "probe" give "/opt/app/probe".
    return slash == std::string::npos ? name : self.substr(0, slash + 1) + name;
}

std::string signal_text(int signal) {
    const char* desc = ::sigdescr_np(signal);
    std::string out = "signal " + std::to_string(signal);
    // The description is null for a number the C library does not know; the text is then the
    // number alone.
    if (desc)
        out += std::string(" (") + desc + ")";
    return out;
}

} // namespace glimmer::spawn
