#pragma once
// The shared fixtures of the session tests: a directory of documents written the way
// editors save them, a session driven without a window, and the log lines a step wrote.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "eval/outcome.h"
#include "log/log.h"
#include "session/driver.h"
#include "session/loader.h"
#include "session/session.h"
#include "tests/session/parts_probe.h"

namespace glimmer::testing {

class DocDir {
public:
    DocDir() {
        std::random_device rd;
        root_ = std::filesystem::temp_directory_path() /
                ("glimmer-session-" + std::to_string(rd()) + "-" + std::to_string(rd()));
        std::filesystem::create_directories(root_);
        root_ = std::filesystem::canonical(root_);
    }
    ~DocDir() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    DocDir(const DocDir&) = delete;
    DocDir& operator=(const DocDir&) = delete;

    // Writes the file in place.
    std::filesystem::path write(const std::string& name, const std::string& text) const {
        std::filesystem::path p = root_ / name;
        std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
        return p;
    }
    // Writes a temporary file beside it and renames it over the file, as editors save.
    std::filesystem::path save(const std::string& name, const std::string& text) const {
        std::filesystem::path tmp = root_ / ("." + name + ".swp");
        std::ofstream(tmp, std::ios::binary | std::ios::trunc) << text;
        std::filesystem::rename(tmp, root_ / name);
        return root_ / name;
    }
    std::filesystem::path operator/(const std::string& name) const { return root_ / name; }
    const std::filesystem::path& dir() const { return root_; }

private:
    std::filesystem::path root_;
};

// The log records made from now on.
class LogSince {
public:
    LogSince() { seq_ = log::lock()->next; }
    std::vector<log::Record> records() const {
        std::vector<log::Record> out;
        auto l = log::lock();
        for (const log::Record& r : l->records)
            if (r.seq >= seq_)
                out.push_back(r);
        return out;
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const log::Record& r : records())
            out.push_back(r.msg);
        return out;
    }
    bool has(const std::string& msg) const {
        for (const log::Record& r : records())
            if (r.msg == msg)
                return true;
        return false;
    }

private:
    std::uint64_t seq_;
};

// Opens the document as `options` say and lands its first walk.
inline std::unique_ptr<session::Driver> opened(const std::filesystem::path& path,
                                               const session::Options& options) {
    auto d = session::Driver::open(path, options);
    EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error().text());
    if (!d.ok())
        return nullptr;
    Status<> landed = (*d)->land();
    EXPECT_TRUE(landed.ok());
    return std::move(d).value();
}

// Opens the document and lands its first walk; its turns are live when `live`, its reloads
// are read on the reading thread when `aside`, and it reaches files, its clock and its waits
// through `disk` when one is given (which outlives it).
inline std::unique_ptr<session::Driver> opened(const std::filesystem::path& path, bool live = false,
                                               bool aside = false, disk::Disk* disk = nullptr) {
    session::Options options;
    options.live = live;
    options.load_aside = aside;
    if (disk)
        options.disk = disk;
    return opened(path, options);
}

// The node of a root symbol of the session's document; NodeId(~0u) when there is none.
inline NodeId node_of(const session::Session& s, std::string_view name) {
    for (const Symbol& sym : s.loader().program().symbols)
        if (sym.name == name)
            return sym.node;
    return NodeId(~0u);
}

// "Value(Int(3))", "Error(…)", or "absent" for a name without a result.
inline std::string named(const session::Driver& d, const std::string& name) {
    auto r = d.named(name);
    return r ? eval::debug_text(*r) : "absent";
}

// The file's bytes as they stand.
inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The text `main` shows in the turn's picture, or what stands there instead.
inline std::string shown(const session::Turn& t) {
    if (!t.picture)
        return "no picture";
    if (const auto* x = std::get_if<paint::WinScene::Text>(&t.picture->scene.v))
        return x->text;
    return "not a text";
}

} // namespace glimmer::testing
