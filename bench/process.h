#pragma once
// Benchmarks that time a program as a user runs it: a whole process, timed from outside.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace glimmer::bench {

struct Run {
    double seconds = NAN;
    double cpu_seconds = NAN; // user and system time: less swayed by a busy machine
    double peak_mb = NAN;
};

// Runs a program to its end with standard output to `out` and standard error to the null
// device: its wall time, processor time and peak resident set, all NaN when it fails.
inline Run run_process(std::vector<std::string> words, const std::string& out = "/dev/null") {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return {};
    int st = 0;
    struct rusage use {};
    if (::wait4(pid, &st, 0, &use) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
        return {};
    auto secs = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    // ru_maxrss is in kilobytes on Linux.
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
            secs(use.ru_utime) + secs(use.ru_stime), static_cast<double>(use.ru_maxrss) / 1024.0};
}

// The middle of the figures (the upper one of an even count); NaN without any.
inline double median(std::vector<double> xs) {
    std::sort(xs.begin(), xs.end());
    return xs.empty() ? NAN : xs[xs.size() / 2];
}

// What a shell command writes to its standard output (empty when it cannot be started): a
// peer's figures, printed by its script.
inline std::string command_output(const std::string& cmd) {
    std::string out;
    if (FILE* pipe = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, pipe))
            out += buf;
        ::pclose(pipe);
    }
    return out;
}

// The number after `"key":` in a peer's one-line JSON; NaN when the key is not there.
inline double json_number(const std::string& text, const std::string& key) {
    size_t at = text.find("\"" + key + "\":");
    if (at == std::string::npos)
        return NAN;
    return std::strtod(text.c_str() + at + key.size() + 3, nullptr);
}

// The machine's load over the last minute, as /proc/loadavg gives it: printed beside timings
// so that a reader can tell a busy machine's figures.
inline std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one;
}

} // namespace glimmer::bench
