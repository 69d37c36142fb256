// The built program run as a user runs it: one table of command lines with their exit
// status, standard error lines, files written and bytes on standard output; a reader that
// closes the pipe early; every example rendered without a problem; one example compared
// with its reference frame.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "paint/snapshot.h"
#include "platform/png.h"
#include "tests/tools/image_diff.h"

// Drives the built glimmerview program as a child process and judges it only by what it leaves
// behind: exit status, standard error lines, standard output bytes and frame files. A test writes
// small documents into a Scratch directory, lets run start the program there, and compares the
// returned Ran with its expectations; check does this for a whole table of Case rows. The pipe
// test spawns the program itself, because run catches output in files. Runs must follow one
// another, since run changes this process's working directory and child_env hands out pointers
// into shared static storage.
extern char** environ;

namespace glimmer::apptest {
namespace {

namespace fs = std::filesystem;

// What one run left behind. The status is the exit code, or 128 plus the signal number when a
// signal ended the program; it stays -1 when the program could not be started, which matches no
// expected status.
struct Ran {
    int status = -1;
    // Raw bytes, since `--stdout` sends pixels here, zero bytes included.
    std::string out;
    std::vector<std::string> err; // standard error, line by line
};

// Reads the whole file unaltered; a file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The environment of the program: ours without the `unset` names, with the leak checker of
// a sanitizer build told that the font libraries' lasting allocations are theirs.
std::vector<char*> child_env(const std::vector<std::string>& unset = {}) {
    // Static because the returned pointers point into these strings and must outlive the call. The
    // next call clears them, so a result is good only until then.
    static std::vector<std::string> words;
    words.clear();
    for (char** e = environ; *e; ++e) {
        std::string_view w(*e);
        // An inherited LSAN_OPTIONS is dropped so that the entry added below is the only one.
        bool drop = w.rfind("LSAN_OPTIONS=", 0) == 0;
        for (const std::string& name : unset)
            drop = drop || w.rfind(name + "=", 0) == 0;
        if (!drop)
            words.push_back(*e);
    }
    // The checker's count of what it suppressed is its own line, not the program's.
    words.push_back("LSAN_OPTIONS=suppressions=" GLIMMER_SOURCE_DIR "/tests/app/lsan.supp:print_suppressions=0");
    // Pointers are taken only once the list is complete: a later push_back could move the strings
    // and leave the pointers dangling.
    std::vector<char*> env;
    for (std::string& w : words)
        env.push_back(w.data());
    // posix_spawn finds the end of the environment by this null pointer.
    env.push_back(nullptr);
    return env;
}

// Runs the program in `cwd` with standard output and error caught in files there.
Ran run(const fs::path& cwd, const std::vector<std::string>& args, const std::vector<std::string>& unset = {}) {
    // Files rather than pipes, so the program can write megabytes of frames while this process
    // merely waits; a full pipe that nobody reads would block both. They lie beside `out`, not in
    // it, so they do not disturb the count of frame files.
    fs::path out = cwd / ".stdout", err = cwd / ".stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The program's own path comes first because argv[0] is by convention the program name.
    std::vector<std::string> words{GLIMMERVIEW_BIN};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    // The child inherits the working directory, so this process moves to `cwd` for the spawn and
    // back right after it. Document names and `out` in the arguments thus resolve inside `cwd`.
    fs::path here = fs::current_path();
    fs::current_path(cwd);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, GLIMMERVIEW_BIN, &fa, nullptr, argv.data(), child_env(unset).data());
    fs::current_path(here);
    posix_spawn_file_actions_destroy(&fa);
    Ran r;
    // posix_spawn returns an error number instead of setting errno; with no child there is nothing
    // to wait for, and the status stays -1.
    if (rc != 0)
        return r;
    int st = 0;
    // The wait comes before the files are read, so that they hold all the program wrote.
    waitpid(pid, &st, 0);
    // For example, an end by signal 11 gives 139, which cannot be taken for the statuses 0, 1 and
    // 2 that the tables use.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = slurp(out);
    std::string e = slurp(err);
    size_t start = 0;
    while (start < e.size()) {
        size_t nl = e.find('\n', start);
        // Without a final newline `nl` is npos, and substr cuts the huge count down to the rest of
        // the text. "a\nb" gives "a" and "b"; "a\n" gives just "a", with no empty line after it.
        r.err.push_back(e.substr(start, nl - start));
        start = nl == std::string::npos ? e.size() : nl + 1;
    }
    fs::remove(out);
    fs::remove(err);
    return r;
}

// A temporary directory of its own for a test, removed with everything in it when the object goes
// out of scope, also when an ASSERT leaves the test early.
class Scratch {
public:
    Scratch() {
        std::random_device rd;
        // The random numbers keep test processes that run at the same time out of each other's
        // directories.
        root_ = fs::temp_directory_path() / ("glimmer-app-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(root_);
    }
    ~Scratch() {
        // With an error code remove_all reports failure without throwing, which a destructor must
        // not do; a failed removal is ignored.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    const fs::path& root() const { return root_; }
    // Makes missing parent folders too, so "sub/keep" creates `sub`. The stream is a temporary
    // that closes at the end of its statement, so the text is on disk before a run starts.
    void write(const std::string& name, const std::string& text) const {
        fs::create_directories((root_ / name).parent_path());
        std::ofstream(root_ / name, std::ios::binary) << text;
    }

private:
    fs::path root_;
};

// The names directly inside `dir`, subfolders included but not entered. A missing directory gives
// the empty set, so a run that never made `out` equals an expectation of no files.
std::set<std::string> files_in(const fs::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    if (fs::is_directory(dir, ec))
        for (const auto& e : fs::directory_iterator(dir))
            names.insert(e.path().filename().string());
    return names;
}

// The names expected for the first `n` frames, counted from zero: numbered("still", 3) is
// still-000000.png, still-000001.png and still-000002.png.
std::set<std::string> numbered(const std::string& stem, int n) {
    std::set<std::string> names;
    for (int k = 0; k < n; ++k) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%06d", k);
        names.insert(stem + "-" + buf + ".png");
    }
    return names;
}

// The sanitizer build's program takes seconds to start and render; there the table, the
// examples and the reference frame are left to the normal build, and the tests of single
// runs stay.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GLIMMER_ASAN_BUILD 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(GLIMMER_ASAN_BUILD)
// GTEST_SKIP returns from the function it stands in, so this goes first, before any work is done.
#define SKIP_IN_SANITIZER_BUILD() GTEST_SKIP() << "run in the normal build"
#else
// An expression that does nothing, so that the semicolon after the macro still ends a valid
// statement.
#define SKIP_IN_SANITIZER_BUILD() (void)0
#endif

// Has no agents, so without any bound the run ends by itself after one frame.
const std::string STILL = "main = text(\"still\")\n";
// Its agent fires every 0.5 of simulated time without end, so a render of it needs `--until` or
// `--frames`.
const std::string AGENT = "port n = 0\nevery 0.5 { n <- n + 1 }\nmain = text(fmt(n))\n";

// One command line and what it must lead to. The last two fields have defaults, so rows that send
// nothing to standard output and do not test for the renderer leave them out.
struct Case {
    std::vector<std::string> args;
    int status;
    // Each must equal a whole line; other lines may stand between them.
    std::vector<std::string> err; // lines that must be on standard error, in order
    std::set<std::string> files;  // the whole content of out/ afterwards
    // The exact size of standard output: two frames of 64x48 at four bytes a pixel are 24576.
    size_t out_bytes = 0;
    bool no_gpu = false; // refused before the renderer was made
};

// The endings of the closing line that tell which bound stopped the run.
const std::string F = "the frame count `--frames` states", U = "the simulated time `--until` states";
// The failure of `[10, 20][n]` once `n` is 2: the box 0..2 excludes its upper end, so only sites 0
// and 1 exist.
const std::string OUTSIDE = "site 2 is outside this field's box 0..2 — a subscript is a global coordinate, and "
                            "`rel` counts from an axis's own ends (`rel(-1)` is the last site)";
// The same line answers both a missing sink and two sinks at once.
const std::string SINKS = "glimmerview: state where the frames go: `--out DIR` or `--stdout`";

// Runs each case in a directory of small documents.
void check(std::span<const Case> cases) {
    // In a sanitizer build this leaves check, and the test that called it is reported as skipped.
    SKIP_IN_SANITIZER_BUILD();
    Scratch s;
    s.write("still.qrl", STILL);
    s.write("agent.qrl", AGENT);
    // Two dots in the name show that only the last extension is cut: its frame is
    // plot.final-000000.png.
    s.write("plot.final.q", STILL);
    s.write("bad.qrl", "main = nowhere + 1\n");
    s.write("mian.qrl", "mian = text(\"misspelt\")\n");
    // From t = 1 on, `n` is 2 and the subscript fails: in `main` itself, and in a cell.
    s.write("fails.qrl", "port n = 0\nevery 0.5 { n <- n + 1 }\nmain = text(fmt([10, 20][n]))\n");
    s.write("cell.qrl", "port n = 0\nevery 0.5 { n <- n + 1 }\nmain = block { text(\"ok\"), text(fmt([10, 20][n])) }\n");
    // The bad byte follows the 13 characters of `main = text("`, so counted from zero it is byte
    // 13, the number the message must state.
    s.write("binary.qrl", "main = text(\"\xff\")\n");
    // A disk image copied to a document's name: sparse, so it costs the test nothing.
    s.write("huge.qrl", "");
    // Stretches the empty file to 20 * 2^30 bytes without writing data, which the program must
    // report as 20.0 GB.
    if (::truncate((s.root() / "huge.qrl").c_str(), std::int64_t(20) << 30) != 0)
        ADD_FAILURE() << "a sparse file cannot be made";
    s.write("bom.qrl", "\xEF\xBB\xBF" + STILL);
    // Makes `sub` a directory, which a case then passes as the document.
    s.write("sub/keep", "");
    // A plain file in the middle of the path `blocker/out`, so the output directory cannot be
    // created.
    s.write("blocker", "a file where a directory is asked for");
    for (const Case& c : cases) {
        std::string shown = ::testing::PrintToString(c.args);
        // Clears the frames of the case before, so that the comparison below sees only this one's.
        fs::remove_all(s.root() / "out");
        Ran r = run(s.root(), c.args);
        EXPECT_EQ(r.status, c.status) << shown;
        // The lines asked for appear in this order.
        size_t at = 0;
        // `at` only moves forward, so a wanted line that comes too early in the output is not
        // found. After a missing line `at` rests at the end, and the wanted lines that follow are
        // reported as lacking too.
        for (const std::string& want : c.err) {
            while (at < r.err.size() && r.err[at] != want)
                ++at;
            EXPECT_LT(at, r.err.size()) << shown << " lacks the line: " << want;
        }
        // Status 2 only requires that something was said; its wording is not pinned.
        if (c.status == 2) {
            EXPECT_FALSE(r.err.empty()) << shown;
        }
        // With status 1 the last line must come from the program itself. The ASSERT guards back()
        // against an empty list and also ends the table there.
        if (c.status == 1) {
            ASSERT_FALSE(r.err.empty()) << shown;
            EXPECT_EQ(r.err.back().rfind("glimmerview: ", 0), 0u) << shown;
        }
        // Making the renderer logs a `gpu:` line, as the example test expects, so its absence
        // shows that the refusal came first.
        if (c.no_gpu) {
            for (const std::string& line : r.err)
                EXPECT_EQ(line.find("gpu:"), std::string::npos) << shown;
        }
        // Set equality, so a surplus file fails the case as much as a missing one.
        EXPECT_EQ(files_in(s.root() / "out"), c.files) << shown;
        EXPECT_EQ(r.out.size(), c.out_bytes) << shown;
    }
}

TEST(Program, CommandLinesRefusedBeforeAnythingIsOpened) {
    // In the second row the last `--set` takes `still.qrl` as its value, which leaves no document
    // to open. Rows with status 1 pin the exact message; rows with status 2 pin the status alone.
    const Case cases[] = {
        {{"--time"}, 1, {"glimmerview: state a document to open, or the `render` verb"}, {}},
        {{"--set", "x=1", "--set", "still.qrl"},
         1,
         {"glimmerview: state a document to open, or the `render` verb"},
         {}},
        {{"still.qrl", "render"}, 2, {}, {}},
        {{"--time", "render", "still.qrl"}, 2, {}, {}},
        {{"render", "still.qrl", "--time"}, 2, {}, {}},
        {{"render", "still.qrl", "--out", "out", "--size", "640"}, 2, {}, {}},
        {{"render", "still.qrl", "--out", "out", "--fps", "0"},
         1,
         {"glimmerview: `--fps` states frames per second and is above zero, got 0"},
         {},
         0,
         true},
        {{"render", "still.qrl", "--out", "out", "--fps", "-30"},
         1,
         {"glimmerview: `--fps` states frames per second and is above zero, got -30"},
         {},
         0,
         true},
        {{"render", "still.qrl", "--out", "out", "--fps", "inf"},
         1,
         {"glimmerview: `--fps` states frames per second and is above zero, got inf"},
         {},
         0,
         true},
        {{"render", "still.qrl", "--out", "out", "--fps", "nan"},
         1,
         {"glimmerview: `--fps` states frames per second and is above zero, got NaN"},
         {},
         0,
         true},
        {{"render", "still.qrl", "--out", "out", "--scale", "-0.5"},
         1,
         {"glimmerview: `--scale` is above zero, got -0.5"},
         {},
         0,
         true},
        {{"render", "still.qrl", "--out", "out", "--frames", "0"},
         1,
         {"glimmerview: `--frames` states how many frames to write and is at least 1"},
         {},
         0,
         true},
        {{"render", "still.qrl"}, 1, {SINKS}, {}, 0, true},
        {{"render", "still.qrl", "--out", "out", "--stdout"}, 1, {SINKS}, {}, 0, true},
    };
    check(cases);
}

// A document an editor saved "UTF-8 with BOM" renders as the same text without the mark.
TEST(Program, ADocumentWithAByteOrderMarkRenders) {
    const Case cases[] = {
        {{"render", "bom.qrl", "--out", "out"},
         0,
         {"glimmerview: rendered 1 frame, t = 0.00 — every agent's guard is false, so no port will move "
          "again"},
         numbered("bom", 1)},
    };
    check(cases);
}

TEST(Program, BoundsEndTheRunAtTheirFrameWithTheirReason) {
    // Unless `--fps` says otherwise, frame k shows t = k/30. `--until 1` therefore writes frames 0
    // to 30, 31 in all, and the count's reason is given when both bounds fall on the same frame.
    // The first frame is written even for `--until -1`. The progress line after 30 frames reads
    // 0.97 because the last of them is frame 29.
    const Case cases[] = {
        {{"render", "still.qrl", "--out", "out", "--frames", "3"},
         0,
         {"glimmerview: rendered 3 frames, t = 0.07 — " + F},
         numbered("still", 3)},
        {{"render", "still.qrl", "--out", "out"},
         0,
         {"glimmerview: rendered 1 frame, t = 0.00 — every agent's guard is false, so no port will move "
          "again"},
         numbered("still", 1)},
        {{"render", "agent.qrl", "--out", "out"},
         1,
         {"glimmerview: this document's agents go on firing — state `--until T` or `--frames K` to say where "
          "the "
          "run ends"},
         {},
         0,
         true},
        {{"render", "agent.qrl", "--out", "out", "--until", "1", "--size", "32x16"},
         0,
         {"glimmerview: rendered 30 frames, t = 0.97", "glimmerview: rendered 31 frames, t = 1.00 — " + U},
         numbered("agent", 31)},
        {{"render", "agent.qrl", "--out", "out", "--until", "1", "--frames", "31", "--size", "32x16"},
         0,
         {"glimmerview: rendered 31 frames, t = 1.00 — " + F},
         numbered("agent", 31)},
        {{"render", "agent.qrl", "--out", "out", "--until", "1", "--frames", "100", "--size", "32x16"},
         0,
         {"glimmerview: rendered 31 frames, t = 1.00 — " + U},
         numbered("agent", 31)},
        {{"render", "agent.qrl", "--out", "out", "--until", "10", "--frames", "5", "--size", "32x16"},
         0,
         {"glimmerview: rendered 5 frames, t = 0.13 — " + F},
         numbered("agent", 5)},
        {{"render", "agent.qrl", "--out", "out", "--until", "-1"},
         0,
         {"glimmerview: rendered 1 frame, t = 0.00 — " + U},
         numbered("agent", 1)},
        {{"render", "agent.qrl", "--out", "out", "--frames", "2", "--size", "32x16", "--set", "n=7"},
         0,
         {"glimmerview: rendered 2 frames, t = 0.03 — " + F},
         numbered("agent", 2)},
        {{"render", "agent.qrl", "--out", "out", "--frames", "2", "--set", "m=7"},
         1,
         {"glimmerview: `m` is not a port — this document declares `n` — no frames written"},
         {},
         0,
         true},
        {{"render", "agent.qrl", "--out", "out", "--until", "nan"}, 0, {}, numbered("agent", 1)},
        {{"render", "agent.qrl", "--out", "out", "--until", "0"}, 0, {}, numbered("agent", 1)},
        {{"render", "agent.qrl", "--out", "out", "--frames", "60", "--size", "16x16"},
         0,
         {"glimmerview: rendered 30 frames, t = 0.97", "glimmerview: rendered 60 frames, t = 1.97",
          "glimmerview: rendered 60 frames, t = 1.97 — " + F},
         numbered("agent", 60)},
    };
    check(cases);
}

TEST(Program, DocumentsSizesAndSinks) {
    // In the two failing documents `n` reaches 2 at t = 1, which is frame 30, so frames 30 to 39
    // fail: 10 of 40. All 40 files are still written, yet the status is 1. A raw frame at the
    // default size is 4096000 bytes, or 1024000 pixels of four bytes.
    const Case cases[] = {
        {{"render", "plot.final.q", "--out", "out", "--size", "32x16"}, 0, {}, numbered("plot.final", 1)},
        {{"render", "missing.qrl", "--out", "out"}, 1, {}, {}, 0, true},
        {{"render", "sub", "--out", "out"},
         1,
         {"glimmerview: could not open sub: Is a directory"},
         {},
         0,
         true},
        {{"render", "huge.qrl", "--out", "out"},
         1,
         {"glimmerview: could not open huge.qrl: the file is 20.0 GB, more than the 256 MB a document may be"},
         {},
         0,
         true},
        {{"render", "binary.qrl", "--out", "out"},
         1,
         {"glimmerview: could not open binary.qrl: the file is not UTF-8 text (byte 13 is not)"},
         {},
         0,
         true},
        {{"render", "bad.qrl", "--out", "out"},
         1,
         {"glimmerview: bad.qrl does not elaborate — no frames written"},
         {},
         0,
         true},
        {{"render", "mian.qrl", "--out", "out"},
         1,
         {"glimmerview: mian.qrl: this document declares no `main` — no frames written"},
         {},
         0,
         true},
        {{"render", "fails.qrl", "--out", "out", "--frames", "40", "--size", "32x16"},
         1,
         {"glimmerview: frame 30: `main` failed: " + OUTSIDE,
          "glimmerview: rendered 40 frames, t = 1.30 — " + F,
          "glimmerview: `main` failed in 10 of 40 frames"},
         numbered("fails", 40)},
        {{"render", "cell.qrl", "--out", "out", "--frames", "40", "--size", "32x16"},
         1,
         {"glimmerview: frame 30: " + OUTSIDE, "glimmerview: rendered 40 frames, t = 1.30 — " + F,
          "glimmerview: a failure showed in 10 of 40 frames"},
         numbered("cell", 40)},
        {{"render", "still.qrl", "--out", "out", "--size", "100000x100000"},
         1,
         {"glimmerview: `--size` 100000x100000 cannot be rendered: a frame of 100000x100000 pixels is more "
          "than "
          "the renderer takes: at most 8192 pixels each way"},
         {}},
        {{"render", "still.qrl", "--out", "blocker/out"}, 1, {}, {}},
        {{"render", "still.qrl", "--stdout", "--size", "64x48", "--frames", "2"}, 0, {}, {}, 2 * 64 * 48 * 4},
        {{"render", "still.qrl", "--stdout"}, 0, {}, {}, 4096000},
        {{"still.qrl"}, 1, {}, {}},

    };
    check(cases);
}

// A plot inside `main` that fails still draws its frame, beside the rest of `main`, and the
// run ends with status 1 and says in how many frames a failure showed.
TEST(Program, APlotThatFailsInsideMainFailsTheRun) {
    SKIP_IN_SANITIZER_BUILD();
    // Opens both the block and the canvas and leaves them open; each case adds its plot and closes
    // them with `} }`.
    const std::string canvas = "main = block { text(\"ok\"), canvas2d(frame([0, 3], \"linear\"), "
                               "frame([0, 3], \"linear\")) { ";
    const std::pair<const char*, std::string> cases[] = {
        {"missing data file", "d = load(\"absent.csv\")\n" + canvas + "line(d[\"x\"], d[\"y\"]) } }\n"},
        {"wrong type", canvas + "line(\"xs\", [0, 1]) } }\n"},
        {"unequal lengths", canvas + "line([0, 1, 2], [0, 1]) } }\n"},
        {"index out of range", canvas + "line([0, 1], [0, [1, 2][2]]) } }\n"},
    };
    for (const auto& [what, doc] : cases) {
        // A fresh directory for each case, so no frame of the one before can pass for this one's.
        Scratch s;
        s.write("doc.qrl", doc);
        Ran r = run(s.root(), {"render", "doc.qrl", "--out", "out", "--size", "32x16"});
        EXPECT_EQ(r.status, 1) << what;
        ASSERT_FALSE(r.err.empty()) << what;
        // Compared in full, so the singular "1 frame" is checked too.
        EXPECT_EQ(r.err.back(), "glimmerview: a failure showed in 1 of 1 frame") << what;
        EXPECT_EQ(files_in(s.root() / "out"), numbered("doc", 1)) << what;
    }
}

TEST(Program, OpenFailuresNameTheDocumentAsWritten) {
    Scratch s;
    Ran r = run(s.root(), {"render", "./missing.qrl", "--out", "out"});
    EXPECT_EQ(r.status, 1);
    ASSERT_FALSE(r.err.empty());
    // Only the start is compared, up to the document's name as typed, `./` included; the reason
    // after it is left open.
    EXPECT_EQ(r.err.back().rfind("glimmerview: could not open ./missing.qrl: ", 0), 0u) << r.err.back();
    // A document that cannot be opened must not leave an output directory behind.
    EXPECT_FALSE(fs::exists(s.root() / "out"));
    // A `--set` by itself names no document, so this is refused as well.
    Ran w = run(s.root(), {"--set", "a=1"});
    EXPECT_EQ(w.status, 1);
}

TEST(Program, FrameFilesArePngsOfTheStatedSizeAndRawFramesTheSameBytes) {
    SKIP_IN_SANITIZER_BUILD();
    Scratch s;
    s.write("doc.qrl", "main = block { text(\"a frame\") }: {color: \"#336699\"}\n");
    // Neither `out` nor `deeper` exists yet, so the program has to create the whole path.
    Ran r = run(s.root(), {"render", "doc.qrl", "--out", "out/deeper", "--size", "96x40"});
    ASSERT_EQ(r.status, 0);
    // The variable may share its name with the namespace: before `::` the compiler looks only for
    // namespaces and types, not variables.
    auto png = png::read_rgba(s.root() / "out/deeper/doc-000000.png");
    ASSERT_TRUE(png.ok());
    EXPECT_EQ(png->width, 96u);
    EXPECT_EQ(png->height, 40u);
    Ran raw = run(s.root(), {"render", "doc.qrl", "--stdout", "--size", "96x40"});
    ASSERT_EQ(raw.status, 0);
    // Must hold before the comparison below, which takes its length from `raw.out` and would
    // otherwise read past the end of the picture. Both are 96 * 40 * 4 = 15360 bytes.
    ASSERT_EQ(raw.out.size(), png->rgba.size());
    // The cast matters where char is signed: the byte 0xFF would be -1 there and never equal 255.
    EXPECT_TRUE(std::equal(raw.out.begin(), raw.out.end(), png->rgba.begin(),
                           [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }));
    // Alpha is the fourth byte of each pixel, at 3, 7, 11 and so on; a frame must be fully opaque.
    for (size_t i = 3; i < png->rgba.size(); i += 4)
        ASSERT_EQ(png->rgba[i], 255);
}

// Without a display the window is refused before the document is read, and what the
// platform's libraries say on the way (the Wayland client's complaint about its runtime
// directory) comes through the log like every other line.
TEST(Program, WithoutADisplayTheWindowIsRefusedBeforeTheDocumentLoads) {
    Scratch s;
    s.write("doc.qrl", STILL);
    // Without these names removed, a run on a desktop could find a display and open a real window.
    Ran r = run(s.root(), {"doc.qrl"}, {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "SDL_VIDEODRIVER"});
    EXPECT_EQ(r.status, 1);
    ASSERT_FALSE(r.err.empty());
    for (const std::string& line : r.err) {
        EXPECT_EQ(line.rfind("glimmerview: ", 0), 0u) << line;
        // A `loaded` line would mean that the document was read before the window was refused.
        EXPECT_EQ(line.find("loaded"), std::string::npos) << line;
    }
    EXPECT_EQ(r.err.back().rfind("glimmerview: could not open a window: ", 0), 0u) << r.err.back();
}

TEST(Program, AReaderThatClosesThePipeEndsTheRunWithAWriteFailure) {
    Scratch s;
    s.write("doc.qrl", STILL);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fs::path err = s.root() / "err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    // The child must not keep the read end: as long as any process holds it open, writing to the
    // pipe does not fail.
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // An absolute path, because this child starts in the test's own working directory and not in
    // the scratch one.
    std::string doc = (s.root() / "doc.qrl").string();
    // 50 frames of 64x64 at four bytes a pixel are 819200 bytes, far more than a pipe usually
    // holds, so the program is still writing when the reader leaves.
    std::vector<std::string> words{GLIMMERVIEW_BIN, "render", doc,      "--stdout",
                                   "--frames",      "50",     "--size", "64x64"};
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, GLIMMERVIEW_BIN, &fa, nullptr, argv.data(), child_env().data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    // With this copy of the write end open, the loop below would wait forever if the program ended
    // early, since read reports the end only when no writer is left.
    close(fds[1]);
    char buf[100];
    size_t got = 0;
    // A read may return fewer bytes than asked for, so it repeats until 100 have come, which shows
    // that frames were flowing before the pipe is closed.
    while (got < sizeof buf) {
        ssize_t n = read(fds[0], buf + got, sizeof buf - got);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    // Closes the last read end, so the program's next write fails. This must precede waitpid, or a
    // program blocked on the full pipe would never end.
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    // By default SIGPIPE kills a process that writes to such a pipe; the program has to survive it
    // and report the failed write itself.
    ASSERT_TRUE(WIFEXITED(st)) << "ended by a signal";
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_NE(slurp(err).find("glimmerview: could not write a frame: Broken pipe"), std::string::npos)
        << slurp(err);
}

// Every example renders a few frames without a problem: nothing is logged but the load,
// the renderer and the closing line.
TEST(Program, EveryExampleRendersWithoutAProblem) {
    SKIP_IN_SANITIZER_BUILD();
    Scratch s;
    fs::path examples = fs::path(GLIMMER_SOURCE_DIR) / "examples";
    size_t seen = 0;
    for (const auto& e : fs::directory_iterator(examples)) {
        if (e.path().extension() != ".qrl")
            continue;
        ++seen;
        Ran r = run(s.root(),
                    {"render", e.path().string(), "--frames", "3", "--size", "320x200", "--out", "out"});
        EXPECT_EQ(r.status, 0) << e.path();
        for (const std::string& line : r.err) {
            bool expected = line.rfind("glimmerview: loaded ", 0) == 0 ||
                            line.rfind("glimmerview: gpu: ", 0) == 0 ||
                            line.rfind("glimmerview: rendered 3 frames", 0) == 0;
            EXPECT_TRUE(expected) << e.path() << ": " << line;
        }
        // The frames are named after the example's stem, and each run must leave exactly three.
        EXPECT_EQ(files_in(s.root() / "out"), numbered(e.path().stem().string(), 3)) << e.path();
        // All examples share one scratch directory, so its frames are cleared before the next one
        // runs.
        fs::remove_all(s.root() / "out");
    }
    // Without a lower bound the test would pass on an empty examples folder, having rendered
    // nothing.
    EXPECT_GE(seen, 6u);
}

// The line plot example against its reference frame. GLIMMER_REGEN_FRAMES=1 writes the
// reference instead (look at it before committing it).
TEST(Program, TheLinePlotExampleMatchesItsReferenceFrame) {
    SKIP_IN_SANITIZER_BUILD();
    Scratch s;
    fs::path doc = fs::path(GLIMMER_SOURCE_DIR) / "examples" / "line_plot.qrl";
    // No bound is given, so the example must come to rest by itself; its first frame is the one
    // compared.
    Ran r = run(s.root(), {"render", doc.string(), "--size", "640x400", "--out", "out"});
    ASSERT_EQ(r.status, 0);
    fs::path frame = s.root() / "out" / "line_plot-000000.png";
    fs::path ref = fs::path(GLIMMER_SOURCE_DIR) / "tests" / "app" / "reference" / "line_plot.png";
    // Only the value "1" switches to writing. The frame then replaces the reference in the source
    // tree, and the test returns without comparing anything.
    if (const char* regen = std::getenv("GLIMMER_REGEN_FRAMES"); regen && std::string(regen) == "1") {
        fs::create_directories(ref.parent_path());
        fs::copy_file(frame, ref, fs::copy_options::overwrite_existing);
        return;
    }
    auto want = png::read_rgba(ref);
    auto got = png::read_rgba(frame);
    // Both reads are asserted before use, since the lines below dereference the results.
    ASSERT_TRUE(want.ok()) << "missing reference frame " << ref;
    ASSERT_TRUE(got.ok());
    // The sizes must agree before pixels are compared one by one, and the limit below assumes
    // 640x400.
    ASSERT_EQ(got->width, want->width);
    ASSERT_EQ(got->height, want->height);
    imgtest::ImageDiff d = imgtest::diff_rgba(want->rgba, got->rgba);
    // The second limit is 255 for one pixel in 400: 640 * 400 / 400 = 640 pixels, times 255 is
    // 163200. The uint64_t keeps the product in 64 bits.
    EXPECT_TRUE(d.within(64, uint64_t{255} * 640 * 400 / 400))
        << "largest " << d.largest[0] << "/" << d.largest[1] << "/" << d.largest[2];
}

} // namespace
} // namespace glimmer::apptest
