// A helper started with settings of its own: they reach it in place of this process's own of
// the same name, and the rest of this process's environment reaches it unchanged.
#include "platform/spawn.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace glimmer::spawn {
namespace {

// The exit status of `script` run by the shell, started with `env`.
int status_of(const std::string& script, const std::vector<std::string>& env) {
    auto pid = start("/bin/sh", {"-c", script}, -1, env);
    EXPECT_TRUE(pid) << (pid ? "" : pid.error());
    if (!pid)
        return -1;
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(*pid, &status, 0)) < 0 && errno == EINTR) {
    }
    return got == *pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Spawn, SettingsGivenTheHelperTakeThePlaceOfThisProcesssOwn) {
    ::setenv("GLIMMER_SPAWN_TEST_KEPT", "kept", 1);
    ::setenv("GLIMMER_SPAWN_TEST_SET", "ours", 1);
    // Each case exits 0 when the helper sees what it should.
    struct Case {
        const char* script;
        std::vector<std::string> env;
    } cases[] = {
        {R"sh(test "$GLIMMER_SPAWN_TEST_SET" = ours && test "$GLIMMER_SPAWN_TEST_KEPT" = kept)sh", {}},
        {R"sh(test "$GLIMMER_SPAWN_TEST_SET" = theirs && test "$GLIMMER_SPAWN_TEST_KEPT" = kept)sh",
         {"GLIMMER_SPAWN_TEST_SET=theirs"}},
        // Replaced, not given twice: the shell would see the first.
        {R"sh(test "$(env | grep -c '^GLIMMER_SPAWN_TEST_SET=')" = 1)sh", {"GLIMMER_SPAWN_TEST_SET=theirs"}},
        {R"sh(test "$GLIMMER_SPAWN_TEST_NEW" = "a=b" && test "$GLIMMER_SPAWN_TEST_SET" = ours)sh",
         {"GLIMMER_SPAWN_TEST_NEW=a=b"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(status_of(c.script, c.env), 0) << c.script;
    ::unsetenv("GLIMMER_SPAWN_TEST_KEPT");
    ::unsetenv("GLIMMER_SPAWN_TEST_SET");
}

} // namespace
} // namespace glimmer::spawn
