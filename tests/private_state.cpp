// Every test binary, and every program a test starts, keeps the program's state (write-back
// records, the windows' turns) in a folder of the run's own, never in the user's state folder.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

struct PrivateStateHome {
    std::string dir;
    PrivateStateHome() {
        std::string pattern = (std::filesystem::temp_directory_path() / "glimmer-state-XXXXXX").string();
        if (::mkdtemp(pattern.data())) {
            dir = pattern;
            ::setenv("XDG_STATE_HOME", (dir + "/state").c_str(), 1);
        }
    }
    ~PrivateStateHome() {
        std::error_code ec;
        if (!dir.empty())
            std::filesystem::remove_all(dir, ec);
    }
};

const PrivateStateHome PRIVATE_STATE_HOME;

} // namespace
