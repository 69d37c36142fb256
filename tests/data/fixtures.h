#pragma once
// Small data files written by the tests themselves: .npy bytes, text, and a scratch folder
// that is removed when the test ends.

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace glimmer::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class Scratch {
public:
    Scratch() {
        std::string pattern = (std::filesystem::temp_directory_path() / "glimmer-data-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    std::string write(const std::string& name, const std::string& bytes) const {
        std::string p = path(name);
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

private:
    std::string dir_;
};

// The bytes of a .npy file: magic, version, header length, the header dictionary as given
// (padded with spaces to a multiple of 64 and ended by a newline), then the data.
inline std::string npy_bytes(const std::string& dict, const std::string& data, int version = 1) {
    std::string header = dict;
    size_t prefix = version == 1 ? 10 : 12;
    while ((prefix + header.size() + 1) % 64 != 0)
        header += ' ';
    header += '\n';
    std::string out = "\x93NUMPY";
    out += static_cast<char>(version);
    out += '\0';
    uint32_t len = static_cast<uint32_t>(header.size());
    if (version == 1) {
        out += static_cast<char>(len & 0xff);
        out += static_cast<char>(len >> 8);
    } else {
        for (int i = 0; i < 4; ++i)
            out += static_cast<char>((len >> (8 * i)) & 0xff);
    }
    return out + header + data;
}

inline std::string npy_dict(const std::string& descr, const std::string& shape, const std::string& fortran = "False") {
    return "{'descr': '" + descr + "', 'fortran_order': " + fortran + ", 'shape': " + shape + ", }";
}

// The in-memory bytes of values of one type, as a little-endian host lays them out.
template <typename T> std::string raw(std::initializer_list<T> xs) {
    std::string out;
    for (T x : xs) {
        char b[sizeof(T)];
        std::memcpy(b, &x, sizeof(T));
        out.append(b, sizeof(T));
    }
    return out;
}

} // namespace glimmer::testing
