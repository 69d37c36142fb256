#pragma once
// A private X server for window tests: `XServer` starts Xvfb on a display number the
// server picks itself (-displayfd), optionally a window manager on it, points DISPLAY at it
// for this process, and stops everything it started when it goes out of scope, also when
// the test fails. The children are also told to end with the test process, so a crashed
// test leaves no server behind.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace glimmer::testing {

class XServer {
public:
    struct Options {
        bool window_manager = true;
        // The manager and its arguments; DISPLAY is set for it.
        std::vector<std::string> window_manager_command = {"openbox", "--sm-disable"};
    };

    XServer() : XServer(Options{}) {}
    explicit XServer(Options options) {
        int fds[2];
        if (pipe(fds) != 0) {
            error_ = "could not make a pipe";
            return;
        }
        std::string fd = std::to_string(fds[1]);
        xvfb_ = spawn({"Xvfb", "-displayfd", fd, "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-nocursor"},
                      fds[1], "");
        close(fds[1]);
        if (xvfb_ < 0) {
            close(fds[0]);
            error_ = "could not start Xvfb (scripts/setup installs it)";
            return;
        }
        // The server writes its display number once it accepts clients. Its start runs the
        // keymap compiler and reads its fonts: seconds on a loaded machine, so the bound is
        // generous; a server that fails ends, and that ends the wait at once.
        std::string number;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        while (std::chrono::steady_clock::now() < deadline) {
            char buf[32];
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n > 0) {
                number.append(buf, static_cast<size_t>(n));
                if (number.find('\n') != std::string::npos)
                    break;
            } else if (n == 0) {
                break;
            } else {
                int status;
                if (waitpid(xvfb_, &status, WNOHANG) == xvfb_) {
                    xvfb_ = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        close(fds[0]);
        while (!number.empty() && (number.back() == '\n' || number.back() == ' '))
            number.pop_back();
        if (number.empty()) {
            error_ = "Xvfb did not report a display";
            return;
        }
        display_ = ":" + number;
        setenv("DISPLAY", display_.c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
        setenv("SDL_VIDEODRIVER", "x11", 1);
        // Xvfb has no GPU: frames go through SDL's software renderer, as on a render server.
        setenv("SDL_RENDER_DRIVER", "software", 1);
        if (options.window_manager)
            start_window_manager(options.window_manager_command);
    }

    ~XServer() {
        stop(wm_);
        stop(xvfb_);
    }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& display() const { return display_; }

    // A command against this display, killed after 20 s: a screenshot grabs the server, and a
    // window that is creating its GL context meanwhile can hold both up for ever. A killed
    // capture lets go of the grab, and the caller tries again.
    std::string bounded(const std::string& command) const {
        std::string quoted = "'";
        for (char c : command)
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        quoted += "'";
        return "DISPLAY=" + display_ + " timeout -k 2 20 sh -c " + quoted;
    }

    // Runs a shell command against this display; answers its exit status.
    int run(const std::string& command) const {
        std::string full = bounded(command);
        int status = std::system(full.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Runs a shell command against this display; answers what it printed.
    std::string output(const std::string& command) const {
        std::string full = bounded(command);
        std::string out;
        if (FILE* p = popen(full.c_str(), "r")) {
            std::array<char, 4096> buf;
            size_t n;
            while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
                out.append(buf.data(), n);
            pclose(p);
        }
        return out;
    }
    // The id of the first window whose title matches, waiting for it up to 40 s (a program
    // starting on a loaded machine).
    std::optional<std::string> window_id(const std::string& title) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
        while (std::chrono::steady_clock::now() < until) {
            std::string out = output("xdotool search --name '" + title + "' 2>/dev/null");
            if (!out.empty())
                return out.substr(0, out.find('\n'));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }

    // How many times the window manager was started.
    int window_manager_starts() const { return wm_starts_; }

private:
    // A manager can end at its start on a loaded machine, or stop answering: instead of
    // being waited for until the bound runs out, one that ended, or that has not managed a
    // probe within its share of the bound, is replaced, a few times.
    static constexpr int WM_STARTS = 4;
    static constexpr std::chrono::seconds WM_SHARE{20};

    // Sets the error when no manager managed a probe window within a minute.
    void start_window_manager(const std::vector<std::string>& command) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool managed = false, ended = false;
        while (!managed && wm_starts_ < WM_STARTS && std::chrono::steady_clock::now() < until) {
            wm_ = spawn(command, -1, display_);
            ++wm_starts_;
            managed = wait_managed(std::min(until, std::chrono::steady_clock::now() + WM_SHARE));
            ended = !managed && !wm_running();
            if (!managed)
                stop(wm_);
        }
        if (!managed)
            error_ = ended ? "the window manager ended before it managed a window (started " +
                                 std::to_string(wm_starts_) + " times)"
                           : "the window manager did not manage a window";
    }

    // Reaps a manager that ended; answers whether it runs.
    bool wm_running() {
        if (wm_ <= 0)
            return false;
        if (waitpid(wm_, nullptr, WNOHANG) != wm_)
            return true;
        wm_ = -1;
        return false;
    }

    // The manager answers wmctrl before it manages new windows: a window mapped in between
    // is never mapped, and SDL waits for its mapping without end. So it is ready once a
    // probe window shows in its list of clients; a probe it missed is replaced by another.
    // On a busy machine a probe can take seconds to start and be managed, so each is given
    // twice as long as the one before. False when the manager ended or the bound ran out.
    bool wait_managed(std::chrono::steady_clock::time_point until) {
        for (int i = 0; i < 200 && wm_running(); ++i) {
            if (run("wmctrl -m >/dev/null 2>&1") == 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        auto patience = std::chrono::milliseconds(500);
        while (wm_running() && std::chrono::steady_clock::now() < until) {
            pid_t probe =
                spawn({"xmessage", "-title", "glimmer-wm-probe", "-timeout", "60", "probe"}, -1, display_);
            const auto given = std::chrono::steady_clock::now() + patience;
            bool managed = false;
            while (!managed && wm_running() && std::chrono::steady_clock::now() < std::min(given, until)) {
                managed = output("wmctrl -l 2>/dev/null").find("glimmer-wm-probe") != std::string::npos;
                if (!managed)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            stop(probe);
            if (managed)
                return true;
            patience = std::min(patience * 2, std::chrono::milliseconds(8000));
        }
        return false;
    }

    static pid_t spawn(const std::vector<std::string>& args, int keep_fd, const std::string& display) {
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_t parent = getpid();
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent)
                _exit(1);
            setpgid(0, 0);
            int null = open("/dev/null", O_RDWR);
            if (null >= 0) {
                dup2(null, 0);
                dup2(null, 1);
                dup2(null, 2);
            }
            for (int fd = 3; fd < 1024; ++fd)
                if (fd != keep_fd)
                    close(fd);
            if (!display.empty())
                setenv("DISPLAY", display.c_str(), 1);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        return pid;
    }

    static void stop(pid_t& pid) {
        if (pid <= 0)
            return;
        kill(pid, SIGTERM);
        for (int i = 0; i < 200; ++i) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }

    pid_t xvfb_ = -1;
    pid_t wm_ = -1;
    int wm_starts_ = 0;
    std::string display_;
    std::string error_;
};

} // namespace glimmer::testing
