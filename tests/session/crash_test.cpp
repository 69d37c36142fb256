// A writer killed at any moment leaves the document whole: the old text or the new one,
// never an empty or half-written file, and no temporary file that trips a later write-back.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <random>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "session/replace.h"
#include "syntax/parser.h"
#include "tests/session/disk.h"
#include "tests/session/scratch.h"

extern char** environ;

namespace glimmer::session {
namespace {

using testing::read_file;
using testing::Scratch;

std::string document(const char* speed) {
    return std::string("# a document that a drag rewrites\nport speed = ") + speed +
           "   # metres a second\nport label = \"\"\"\n  first\n  second\n  \"\"\"\nxs = [\n  1,\n  2,\n]\n";
}

// The value the document's `speed` declares, or none when the document does not parse or
// lacks it.
std::optional<double> speed_of(const std::string& text) {
    glimmer::SyntaxTree doc = parser::parse_document(text);
    if (!doc.diags.empty())
        return std::nullopt;
    for (const Item& item : doc.items) {
        if (item.name == "speed") {
            if (auto* r = std::get_if<Expr::Real>(&item.expr.node))
                return r->value;
        }
    }
    return std::nullopt;
}

// Starts the writer on the document with its standard output on a pipe; answers its process
// id and the pipe's read end.
std::pair<pid_t, int> start_writer(const std::string& doc, long count) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::string count_text = std::to_string(count);
    const char* argv[] = {WRITEBACK_CHILD, doc.c_str(), "2", count_text.c_str(), "2.25", "1.5", nullptr};
    // The writer's pipe end is open in this process only until the writer has it: its read
    // end then sees the end of the file when the writer dies.
    pid_t pid = -1;
    int err = ::posix_spawn(&pid, WRITEBACK_CHILD, &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (err != 0) {
        ::close(fds[0]);
        return {-1, -1};
    }
    return {pid, fds[0]};
}

// Memory-backed when the machine has such a folder: a flush to disk costs milliseconds there
// and nothing here, and what a kill can leave behind depends on the order of the writer's
// steps, not on the disk.
std::filesystem::path fast_folder() {
    std::error_code ec;
    if (std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0)
        return "/dev/shm";
    return std::filesystem::temp_directory_path();
}

TEST(WriteBackCrash, AWriterKilledAtRandomLeavesTheOldOrTheNewDocument) {
    Scratch dir(fast_folder());
    const std::string old_text = document("1.5");
    const std::string new_text = document("2.25");
    std::string doc = dir.write("drag.qrl", old_text);

    // Each writer is killed after a random number of finished writes and a random part of
    // the next one, so the kills land at every step of the protocol, whatever a process
    // start costs on this machine.
    std::mt19937 rng(20261214);
    std::uniform_int_distribution<int> after_writes(0, 39);
    std::uniform_int_distribution<int> delay_us(0, 400);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    long writes = 0;
    int kills = 0;
    // The writers' document is theirs alone: it counts as quiet at once.
    SaveRule settled;
    settled.quiet_for = std::chrono::milliseconds(0);
    int leftovers = 0;
    while (writes < 1000 && std::chrono::steady_clock::now() < deadline) {
        auto [pid, out] = start_writer(doc, 1000 - writes);
        ASSERT_GT(pid, 0);
        char started = 0;
        if (::read(out, &started, 1) != 1) { // the writer has read the document
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            ::close(out);
            FAIL() << "the writer did not start";
        }
        for (int k = after_writes(rng); k > 0; --k) {
            char done = 0;
            if (::read(out, &done, 1) != 1)
                break; // the writer has finished
            ++writes;
        }
        ::usleep(static_cast<useconds_t>(delay_us(rng)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        char buf[4096];
        for (ssize_t n; (n = ::read(out, buf, sizeof buf)) > 0;)
            writes += n;
        ::close(out);
        if (WIFSIGNALED(status)) {
            ASSERT_EQ(WTERMSIG(status), SIGKILL);
            ++kills;
        } else {
            ASSERT_TRUE(WIFEXITED(status));
            ASSERT_EQ(WEXITSTATUS(status), 0);
        }

        std::string now = read_file(doc);
        ASSERT_TRUE(now == old_text || now == new_text) << "after kill " << kills << ":\n" << now;
        std::optional<double> speed = speed_of(now);
        ASSERT_TRUE(speed == 1.5 || speed == 2.25);
        // What the killed writer left behind is cleared by the next run, and by nothing else.
        if (!testing::temps_of(dir.dir(), "drag.qrl").empty()) {
            ++leftovers;
            Leftovers cleared = clear_leftovers(doc);
            EXPECT_GE(cleared.removed, 1);
            EXPECT_TRUE(cleared.kept.empty());
            ASSERT_TRUE(testing::temps_of(dir.dir(), "drag.qrl").empty());
        }

        // What the writer left behind does not trip the next write-back.
        auto next = rewrite_document(doc, now, {{2, now == old_text ? "2.25" : "1.5"}}, settled);
        ASSERT_TRUE(next.ok()) << next.error();
        ASSERT_EQ(next->kind, WriteOutcome::Kind::Written);
    }
    EXPECT_GT(kills, 0);
    EXPECT_TRUE(testing::temps_of(dir.dir(), "drag.qrl").empty());
    RecordProperty("writes", static_cast<int>(writes));
    RecordProperty("kills", kills);
    RecordProperty("leftover_temporaries", leftovers);
}

} // namespace
} // namespace glimmer::session
