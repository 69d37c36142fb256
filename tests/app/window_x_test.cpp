// The window as a user meets it, in a private X server: `glimmerview FILE` opens, draws,
// follows edits and agents, resizes and closes; pointer gestures and keys write their own
// ports; the footer's badges act; standing problems show. Screens are compared with
// reference frames (GLIMMER_REGEN_FRAMES=1 writes them instead; look at them before
// committing) or with each other.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/png.h"
#include "tests/fixtures/eventually.h"
#include "tests/tools/image_diff.h"
#include "tests/window/xserver.h"

extern char** environ;

namespace glimmer::apptest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The sanitizer build's program starts slowly; its window is left to the normal build.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GLIMMER_WINDOW_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(GLIMMER_WINDOW_ASAN)
constexpr bool SANITIZER_BUILD = true;
#define SKIP_IN_SANITIZER_BUILD() GTEST_SKIP() << "run in the normal build"
#else
constexpr bool SANITIZER_BUILD = false;
#define SKIP_IN_SANITIZER_BUILD() (void)0
#endif

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const fs::path& p, const std::string& text) {
    // Replaced by a rename, as editors save, so the watcher sees one whole change.
    fs::path tmp = p.parent_path() / ".edit.tmp";
    std::ofstream(tmp, std::ios::binary) << text;
    fs::rename(tmp, p);
}

// Every wait in these tests is for a condition, never for a time: the bound is for a machine
// so loaded that the program, the server and the window manager each get a sliver of a core
// (on an idle one each condition holds within a second or two).
constexpr std::chrono::milliseconds PATIENCE = 40s;

// Waits until the condition holds, at most `span`. A look may run an outside program (a
// screenshot), so looks come a while apart rather than at once.
bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds span = PATIENCE) {
    return testing::eventually(ok, [] { std::this_thread::sleep_for(30ms); }, span);
}

// The line of the text that starts with the prefix, or "".
std::string line_of(const std::string& text, const std::string& prefix) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0)
            return line;
    return "";
}

bool same_pixels(const png::Image& a, const png::Image& b) {
    return a.width == b.width && a.height == b.height && a.rgba == b.rgba;
}

// One private X server for the suite, and a scratch directory per test.
class WindowX : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!SANITIZER_BUILD)
            x_ = new testing::XServer();
    }
    static void TearDownTestSuite() {
        delete x_;
        x_ = nullptr;
    }

    void SetUp() override {
        SKIP_IN_SANITIZER_BUILD();
        ASSERT_TRUE(x_->ok()) << x_->error();
        // The server is the suite's: the pointer goes back to where a fresh server has it,
        // the middle of its screen, so that one left over a footer's badge by the test
        // before does not hover the next window's (the reference frames have no hover).
        ASSERT_TRUE(eventually([&] {
            x_->run("xdotool mousemove 640 512");
            return x_->output("xdotool getmouselocation").rfind("x:640 y:512 ", 0) == 0;
        })) << x_->output("xdotool getmouselocation");
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("glimmer-win-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Starts the program on the document in the scratch directory and waits for its window.
    void open(const std::string& name, const std::string& text, std::vector<std::string> args = {}) {
        put(dir_ / name, text);
        // Saved a while ago, as a document one opens usually is. A write-back holds off a
        // document changed less than a second ago (it may be half saved) and says so in the
        // log; a test that writes back within a second of this put would otherwise race it.
        struct timespec long_ago[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / name).c_str(), long_ago, 0), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        std::string err = (dir_ / ".stderr").string();
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> words{GLIMMERVIEW_BIN, name};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        fs::path here = fs::current_path();
        fs::current_path(dir_);
        ASSERT_EQ(posix_spawn(&pid_, GLIMMERVIEW_BIN, &fa, nullptr, argv.data(), environ), 0);
        fs::current_path(here);
        posix_spawn_file_actions_destroy(&fa);
        auto id = x_->window_id(name);
        ASSERT_TRUE(id) << "no window titled for " << name << "; " << read_all(dir_ / ".stderr");
        id_ = *id;
        // The window can be found by its WM_NAME a moment before its _NET_WM_NAME is set.
        std::string title;
        EXPECT_TRUE(eventually([&] {
            title = x_->output("xprop -id " + id_ + " _NET_WM_NAME");
            return title.find("\"glimmerview · " + name + "\"") != std::string::npos;
        })) << title;
        // WM_NAME is Latin-1 text as the X conventions define STRING: the middle dot is one
        // byte there, never the two bytes of its UTF-8 form read as "Â·".
        // The program writes it over SDL's own before the window is shown, so the search
        // above may find the window a moment before.
        std::string wm_name;
        EXPECT_TRUE(eventually([&] {
            wm_name = x_->output("xprop -id " + id_ + " WM_NAME");
            return wm_name.find("WM_NAME(STRING) = \"glimmerview ") != std::string::npos &&
                   wm_name.find("\\302") == std::string::npos && wm_name.find("\u00c2") == std::string::npos;
        })) << wm_name;
        x_->run("xdotool windowactivate --sync " + id_ + " >/dev/null 2>&1");
        // The first frame shows, its footer in the default theme's colour. Input is matched
        // against the controls of the last painted frame, and the first may come before the
        // document's views land: a test that sends input first waits for their picture.
        ASSERT_TRUE(eventually([&] {
            png::Image im = screen();
            if (im.height < 4)
                return false;
            const uint8_t* p = &im.rgba[(size_t{im.height - 4} * im.width + 3) * 4];
            return p[0] == 33 && p[1] == 34 && p[2] == 41;
        })) << "no frame drawn";
    }

    // The program's exit status after the window manager asks the window to close.
    int close() {
        x_->run("wmctrl -i -c " + id_);
        return ended();
    }
    // The program's exit status once it ends by itself; -1 when it does not.
    int ended() {
        int st = 0;
        if (!eventually([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }))
            return -1;
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    // Waits until the window shows something other than `before`: the input just sent was
    // taken and drawn, so what follows it cannot overtake it.
    void changes_from(const png::Image& before) {
        EXPECT_TRUE(eventually([&] { return !same_pixels(before, screen()); })) << "the window did not change";
    }
    // The window once two screenshots in a row are the same: the frames that the last
    // action brought are drawn.
    png::Image steady_screen() {
        png::Image last = screen();
        EXPECT_TRUE(eventually([&] {
            png::Image now = screen();
            bool same = same_pixels(last, now);
            last = std::move(now);
            return same;
        }));
        return last;
    }

    void xdo(const std::string& args) { ASSERT_EQ(x_->run("xdotool " + args), 0) << args; }
    // Pointer commands relative to the window.
    std::string at(int x, int y) const { return "mousemove --window " + id_ + " " + std::to_string(x) + " " + std::to_string(y); }

    png::Image screen() {
        fs::path shot = dir_ / ".shot.png";
        png::Image img;
        if (x_->run("import -window " + id_ + " png:" + shot.string() + " 2>/dev/null") == 0)
            if (auto got = png::read_rgba(shot); got.ok())
                img = std::move(got).value();
        return img;
    }

    // Waits until the window shows the reference frame (or writes it when asked to). The
    // first `skip_columns` columns are not compared (the log's time stamps).
    void expect_screen(const std::string& name, uint32_t skip_columns = 0) {
        fs::path ref = fs::path(GLIMMER_SOURCE_DIR) / "tests" / "app" / "reference" / ("window-" + name + ".png");
        if (const char* regen = std::getenv("GLIMMER_REGEN_FRAMES"); regen && std::string(regen) == "1") {
            std::this_thread::sleep_for(700ms);
            ASSERT_EQ(x_->run("import -window " + id_ + " png:" + ref.string()), 0);
            return;
        }
        auto want = png::read_rgba(ref);
        ASSERT_TRUE(want.ok()) << "missing reference frame " << ref;
        png::Image got;
        imgtest::ImageDiff d;
        bool same = eventually([&] {
            got = screen();
            if (got.width != want->width || got.height != want->height)
                return false;
            for (uint32_t y = 0; y < got.height; ++y)
                for (uint32_t x = 0; x < skip_columns && x < got.width; ++x)
                    for (int c = 0; c < 4; ++c)
                        got.rgba[(size_t{y} * got.width + x) * 4 + c] = want->rgba[(size_t{y} * got.width + x) * 4 + c];
            d = imgtest::diff_rgba(want->rgba, got.rgba);
            return d.within(64, uint64_t{255} * got.width * got.height / 400);
        });
        EXPECT_TRUE(same) << name << ": " << got.width << "×" << got.height << ", largest difference "
                          << d.largest[0] << "/" << d.largest[1] << "/" << d.largest[2];
    }

    std::string doc(const std::string& name) const { return read_all(dir_ / name); }
    std::string err() const { return read_all(dir_ / ".stderr"); }

    static testing::XServer* x_;
    fs::path dir_;
    pid_t pid_ = -1;
    std::string id_;
};

testing::XServer* WindowX::x_ = nullptr;

TEST_F(WindowX, OpensFollowsEditsAndAgentsResizesAndCloses) {
    ASSERT_NO_FATAL_FAILURE(open("live.qrl", "main = text(\"first\")\n"));
    std::string geometry = x_->output("xwininfo -id " + id_);
    EXPECT_NE(geometry.find("Width: 640"), std::string::npos) << geometry;
    EXPECT_NE(geometry.find("Height: 426"), std::string::npos) << geometry;
    expect_screen("first");

    // An edit on disk is drawn; a document with an agent keeps moving.
    put(dir_ / "live.qrl", "main = text(\"second\")\n");
    expect_screen("second");
    put(dir_ / "live.qrl", "port k = 0\nevery 0.05 { k <- k + 1 }\nmain = text(fmt(k))\n");
    png::Image a = screen();
    EXPECT_TRUE(eventually([&] { return !same_pixels(a, screen()); }));
    a = screen();
    EXPECT_TRUE(eventually([&] { return !same_pixels(a, screen()); }));

    // A resize is drawn at the new size, the footer along the new bottom edge.
    xdo("windowsize --sync " + id_ + " 800 500");
    auto px = [](const png::Image& im, uint32_t x, uint32_t y) {
        const uint8_t* p = &im.rgba[(size_t{y} * im.width + x) * 4];
        return std::array<int, 3>{p[0], p[1], p[2]};
    };
    ASSERT_EQ(a.width, 640u);
    ASSERT_EQ(a.height, 426u);
    // The footer follows the bottom edge.
    EXPECT_TRUE(eventually([&] {
        png::Image big = screen();
        return big.width == 800 && big.height == 500 && px(big, 3, 496) == px(a, 3, 422) &&
               px(big, 3, 460) != px(a, 3, 422);
    }));
    EXPECT_EQ(close(), 0);
    EXPECT_EQ(err().find("could not"), std::string::npos) << err();
}

const std::string GESTURES = R"(port freq = 2.5
port xs = [0.0, 10.0]
port ys = [0.0, 10.0]
port view = camera([0, 0, 0], orbit(35, 30), 24)
box = edges([vec(-8, -8, -2), vec(8, -8, -2), vec(8, 8, -2), vec(-8, 8, -2)], [0, 1, 1, 2, 2, 3, 3, 0], "#9aa0a6")
dot = points([5.0], [5.0]): {color: "#e8a33d", size: 8}
main = block {
  text("freq " + fmt(freq)),
  canvas1d([0, 10]) { } with scrub(freq, "x"),
  canvas2d(xs, ys) { dot } with nav(xs, "x") with nav(ys, "y"),
  canvas3d { box }: {camera: view} with nav(view)
}: {pad: 12, gap: 8}
)";

// Each gesture writes its own control's port and no other; `s` rewrites the lines, and the
// close writes what is still pending.
TEST_F(WindowX, GesturesWriteTheirOwnPorts) {
    ASSERT_NO_FATAL_FAILURE(open("g.qrl", GESTURES));
    expect_screen("gestures");
    const std::string before = doc("g.qrl");
    auto lines = [&] {
        std::string t = doc("g.qrl");
        return std::vector<std::string>{line_of(t, "port freq"), line_of(t, "port xs"), line_of(t, "port ys"),
                                        line_of(t, "port view")};
    };
    const std::vector<std::string> start = lines();

    // The scrub, dragged past its right end, holds the end of its frame.
    xdo(at(100, 58) + " sleep 0.15 mousedown 1 " + at(300, 58) + " sleep 0.05 " + at(700, 60) + " sleep 0.1 mouseup 1");
    expect_screen("scrubbed");
    xdo("key s");
    EXPECT_TRUE(eventually([&] { return lines()[0] == "port freq = 10.0"; })) << lines()[0];
    std::vector<std::string> now = lines();
    EXPECT_EQ(std::vector<std::string>(now.begin() + 1, now.end()),
              std::vector<std::string>(start.begin() + 1, start.end()));

    // One wheel step right of the plot's centre zooms both frames about the pointer.
    xdo(at(480, 156) + " sleep 0.15 click 4");
    xdo("sleep 0.2 key s");
    EXPECT_TRUE(eventually([&] { return lines()[1] != start[1]; }));
    auto range = [](const std::string& line) {
        double lo = 0, hi = 0;
        std::sscanf(line.c_str() + line.find('[') + 1, "%lf, %lf", &lo, &hi);
        return std::pair{lo, hi};
    };
    now = lines();
    auto [lo, hi] = range(now[1]);
    EXPECT_NEAR(hi - lo, 8.0, 0.05) << now[1];
    EXPECT_GT(lo, 1.2) << "zoomed about a point right of the centre: " << now[1];
    EXPECT_NE(now[2], start[2]);
    EXPECT_EQ(now[0], "port freq = 10.0");
    EXPECT_EQ(now[3], start[3]);

    // A drag on the 3D view orbits its camera and writes nothing else.
    const std::vector<std::string> zoomed = lines();
    xdo(at(320, 320) + " sleep 0.15 mousedown 1 " + at(360, 322) + " sleep 0.05 " + at(400, 330) + " sleep 0.1 mouseup 1");
    xdo("sleep 0.2 key s");
    EXPECT_TRUE(eventually([&] { return lines()[3] != zoomed[3]; }));
    now = lines();
    EXPECT_EQ(now[3].rfind("port view = camera(", 0), 0u) << now[3];
    EXPECT_EQ(std::vector<std::string>(now.begin(), now.begin() + 3),
              std::vector<std::string>(zoomed.begin(), zoomed.begin() + 3));

    // The close writes the rewrite still pending.
    xdo(at(300, 58) + " sleep 0.15 mousedown 1 " + at(1, 58) + " sleep 0.1 mouseup 1 sleep 0.2");
    EXPECT_EQ(close(), 0);
    EXPECT_EQ(line_of(doc("g.qrl"), "port freq"), "port freq = 0.0");
    EXPECT_NE(doc("g.qrl"), before);
}

const std::string HOVER = R"(port start = [2.5, 0.0]   # where the pointer was
main = block {
  text("hover the plot"),
  canvas2d([0, 10], [-5, 5]) { } with hover(start)
}: {pad: 12, gap: 8}
)";

// Hovering in and out of a canvas moves its port in the session only: `s` and the close
// write nothing, and the document stays byte for byte what it was.
TEST_F(WindowX, AHoverNeverRewritesTheDocument) {
    ASSERT_NO_FATAL_FAILURE(open("h.qrl", HOVER));
    expect_screen("hover");
    const std::string before = doc("h.qrl");
    xdo(at(300, 200) + " sleep 0.2 " + at(350, 220) + " sleep 0.2 " + at(100, 20) + " sleep 0.2 " + at(320, 240) +
        " sleep 0.2 " + at(600, 20) + " sleep 0.2");
    xdo("key s sleep 0.3");
    EXPECT_EQ(doc("h.qrl"), before);
    xdo(at(300, 240) + " sleep 0.2");
    EXPECT_EQ(close(), 0);
    EXPECT_EQ(doc("h.qrl"), before);
    EXPECT_EQ(err().find("pending"), std::string::npos) << err();
}

const std::string FOCUS = R"(port n = 0
port m = 0
bad = nowhere + 1
main = block {
  text("n " + fmt(n)) with key("a") { n <- n + 1 },
  text("m " + fmt(m)) with key("a") { m <- m + 1 }
}: {pad: 12, gap: 8}
)";

// Tab moves the focus and a named key fires the focused view's key control; the standing
// problem shows in the footer and in the log panel; the badges write and discard rewrites.
TEST_F(WindowX, FocusKeysBadgesAndProblems) {
    ASSERT_NO_FATAL_FAILURE(open("f.qrl", FOCUS));
    expect_screen("focus");
    xdo("key a Tab a");
    expect_screen("focused");
    // The "2 pending" badge writes both rewrites.
    xdo(at(433, 413) + " sleep 0.15 click 1");
    EXPECT_TRUE(eventually([&] { return line_of(doc("f.qrl"), "port m") == "port m = 1"; })) << doc("f.qrl");
    EXPECT_EQ(line_of(doc("f.qrl"), "port n"), "port n = 1");
    // A new rewrite, then the "port" badge discards it and the disk stands. The click is
    // matched against the footer of the last frame: it waits for the one with the badge.
    png::Image flushed = steady_screen();
    xdo("key a");
    changes_from(flushed);
    xdo(at(503, 413) + " sleep 0.15 click 1");
    EXPECT_TRUE(eventually([&] {
        return err().find("glimmerview: discarded 1 pending rewrite — the document reads the disk") != std::string::npos;
    })) << err();
    EXPECT_EQ(line_of(doc("f.qrl"), "port m"), "port m = 1");
    xdo("key l");
    expect_screen("log", 48);
    EXPECT_EQ(close(), 0);
    EXPECT_EQ(line_of(doc("f.qrl"), "port m"), "port m = 1");
}

// The signals that ask a program to end (a `kill`, the terminal's Ctrl-C, a logout) end the
// window the way its close does: the rewrite still pending is written, and the status is 0.
// All three arrive by one road; a window per signal would cost seconds each, so the test
// sends the one a session manager or `kill` sends.
TEST_F(WindowX, AnEndingSignalWritesThePendingRewritesAndExitsCleanly) {
    for (int sig : {SIGTERM}) {
        SCOPED_TRACE(sigabbrev_np(sig));
        ASSERT_NO_FATAL_FAILURE(open("sig.qrl", "port n = 0\nmain = text(\"n \" + fmt(n)) with key(\"a\") { n <- n + 1 }\n"));
        expect_screen("signal");
        // The signal comes beside the window's events, not after them: it is sent once the
        // key's rewrite shows as pending.
        png::Image before = screen();
        xdo("key a");
        changes_from(before);
        ASSERT_EQ(line_of(doc("sig.qrl"), "port n"), "port n = 0");
        ASSERT_EQ(::kill(pid_, sig), 0);
        EXPECT_EQ(ended(), 0);
        EXPECT_EQ(line_of(doc("sig.qrl"), "port n"), "port n = 1");
    }
}

// A close that cannot write a value back (the document was made read-only meanwhile) does
// not drop it in silence: the line it would have written is logged, and the status is 1.
TEST_F(WindowX, AValueTheCloseCannotWriteEndsTheRunWithStatus1AndItsLine) {
    ASSERT_NO_FATAL_FAILURE(open("ro.qrl", "port n = 0\nmain = text(\"n \" + fmt(n)) with key(\"a\") { n <- n + 1 }\n"));
    png::Image before = screen();
    xdo("key a");
    changes_from(before);
    ASSERT_EQ(::chmod((dir_ / "ro.qrl").c_str(), 0444), 0);
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    EXPECT_EQ(ended(), 1);
    EXPECT_NE(err().find("`n` was not written back — its line would read: port n = 1"), std::string::npos) << err();
    EXPECT_EQ(line_of(doc("ro.qrl"), "port n"), "port n = 0");
}

TEST_F(WindowX, ClosingDuringALongWalkEndsAtOnceWithItsRewrites) {
    // Three folds nobody shows, some seconds each: the walk that the load starts is still
    // running at the close, which cancels it and waits only for the step in flight.
    std::string doc_text = "port n = 0\nmain = text(\"n \" + fmt(n)) with key(\"a\") { n <- n + 1 }\n";
    for (int k = 0; k < 3; ++k)
        doc_text += "slow" + std::to_string(k) + " = reduce s = 0.0 for i in 0..9000000: {max_iter: 10000000} { s + sin(i * 0.000" +
                    std::to_string(k + 1) + ") }\n";
    ASSERT_NO_FATAL_FAILURE(open("long.qrl", doc_text));
    xdo("key a sleep 0.3");
    ASSERT_EQ(line_of(doc("long.qrl"), "port n"), "port n = 0");
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(close(), 0) << err();
    // Far less than the walk would take to end on its own; the bound is for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
    EXPECT_EQ(line_of(doc("long.qrl"), "port n"), "port n = 1") << err();
}

TEST_F(WindowX, ARefusedSetEndsTheRunBeforeAnyWindow) {
    put(dir_ / "s.qrl", "port n = 0\nmain = text(fmt(n))\n");
    std::string cmd = "cd " + dir_.string() + " && " GLIMMERVIEW_BIN " s.qrl --set nope=1 2>.stderr";
    EXPECT_EQ(x_->run(cmd), 1);
    EXPECT_NE(err().find("glimmerview: `nope` is not a port"), std::string::npos) << err();
    EXPECT_EQ(x_->output("xdotool search --name 'glimmerview ·' 2>/dev/null"), "");
}

} // namespace
} // namespace glimmer::apptest
