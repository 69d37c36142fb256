/*
 * Ties a temporary folder's life to an object: paths it hands out hold only until its destructor
 * runs.
 */
#pragma once
// A fresh folder under the system's temporary folder for the write-back tests, removed with
// everything in it; and small file helpers over it.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace glimmer::testing {

class Scratch {
public:
    Scratch() : Scratch(std::filesystem::temp_directory_path()) {}
    explicit Scratch(const std::filesystem::path& under) {
        // mkdtemp replaces the six X's in place, so the pattern then holds the real name; on
        // failure dir_ stays empty.
        std::string pattern = (under / "glimmer-session-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~Scratch() {
        // Owner rights come back first, since a folder stripped of them could not be emptied;
        // errors land in ec, so nothing throws here.
        std::error_code ec;
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(dir_, ec);
    }
    // A copy's destructor would delete the folder under the other.
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const std::string& dir() const { return dir_; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    std::string write(const std::string& name, const std::string& bytes) const {
        std::string p = path(name);
        // The temporary stream closes at the semicolon, so the bytes are written out before the
        // path is returned.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

private:
    std::string dir_;
};

// A file that cannot be opened reads as an empty string.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

} // namespace glimmer::testing
