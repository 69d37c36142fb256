#include "data/hdf5_check.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <tuple>

#include "base/checked.h"
#include "data/hdf5.h"
#include "platform/spawn.h"
#include "value/map.h"

namespace glimmer::data {

namespace {

// The walk's bounds: a file of hard links back to its ancestors lists without end, and a
// sound file with very many groups is checked as far as this and read as it stands.
constexpr uint64_t WALK_MAPS = 4096;
constexpr uint64_t WALK_SITES = 4096;

struct Walker {
    // A range subscript and a whole read take different paths through the library, and a
    // damaged record can fault on one and not the other, or only after the other ran; so the
    // file is walked twice from a fresh open, once each way.
    bool whole = false;
    uint64_t maps = 0;

    void map(const Value& v) {
        const MapVal* m = v.if_map();
        if (!m || ++maps > WALK_MAPS)
            return;
        for (size_t i = 0; i < m->size() && maps <= WALK_MAPS; ++i) {
            const MapEntry& e = m->entries[i];
            const Member what = e.what();
            if (const auto* field = std::get_if<Member::Field>(&what.v)) {
                // The first row of a field, or the whole of a small one.
                const auto& shape = field->space.shape;
                std::optional<uint64_t> row = 1;
                for (size_t a = 1; a < shape.size() && row; ++a)
                    row = checked::mul<uint64_t>(*row, shape[a]);
                auto all = row ? checked::mul<uint64_t>(*row, shape[0]) : std::nullopt;
                if (!whole && shape[0] > 0 && row && *row <= WALK_SITES)
                    (void)m->rows(e.key, 0, 1);
                if (whole && all && *all <= WALK_SITES)
                    (void)m->at(i);
            } else if (std::holds_alternative<Member::Group>(what.v)) {
                const MapRead& r = m->at(i);
                if (r)
                    map(r.value());
            }
        }
    }
};

// A file's identity and version as the system reports it.
struct Stamp {
    uint64_t dev = 0, ino = 0, size = 0;
    int64_t mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
};

std::optional<Stamp> stamp_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return Stamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                 static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                 st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

// The verdicts kept, by path; a file that changes is checked again. Bounded: when full it
// starts afresh, which costs a check per file loaded again.
constexpr size_t KEPT_VERDICTS = 1024;

struct Verdicts {
    std::mutex mu;
    std::optional<std::string> program; // none: beside the running executable
    std::map<std::string, std::pair<Stamp, std::optional<Msg>>> kept;
};

Verdicts& verdicts() {
    static Verdicts v;
    return v;
}

// The helper beside the running executable that can start in this process's address space.
// The spawned helper inherits the bound; the sanitizer's reservations need it unbounded.
std::string default_checker() {
    rlimit as{};
    bool bounded = getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY;
    return spawn::beside_self(bounded ? HDF5_CHECKER_PLAIN : HDF5_CHECKER);
}

// One run of the helper over the file.
std::optional<Msg> run_checker(const std::string& program, const std::string& path) {
    auto ended = spawn::run(program, {path}, HDF5_CHECK_WAIT);
    if (!ended)
        return Msg("its checker `" + program + "` does not start: " + ended.error());
    switch (ended->how) {
    case spawn::Ended::How::Exited:
        if (ended->code == 0)
            return std::nullopt;
        return Msg("its checker ended with status " + std::to_string(ended->code) +
                   " while walking its groups — the file is damaged");
    case spawn::Ended::How::Signalled:
        if (ended->code == SIGXCPU)
            return Msg("walking its groups took more than " + std::to_string(HDF5_CHECK_SECONDS) +
                       " s of processor time — the file is damaged, or holds more groups than a document shows");
        return Msg("walking its groups brought the HDF5 library down (" + spawn::signal_text(ended->code) +
                   ") — the file is damaged");
    case spawn::Ended::How::TimedOut:
        break;
    }
    return Msg("walking its groups did not end within " + std::to_string(HDF5_CHECK_WAIT.count() / 1000) +
               " s — the file is damaged, or cannot be read as fast as it is asked for");
}

} // namespace

void walk_hdf5(const std::string& path) {
    try {
        for (bool whole : {false, true}) {
            auto root = open_hdf5(path);
            if (root)
                Walker{whole}.map(*root);
        }
    } catch (const std::bad_alloc&) {
        // What the readers cannot hold they refuse in words; that is no fault of the file's.
    }
}

Status<Msg> check_hdf5(const std::string& path) {
    Verdicts& v = verdicts();
    auto before = stamp_of(path);
    std::string program;
    {
        std::lock_guard<std::mutex> lock(v.mu);
        if (before) {
            auto it = v.kept.find(path);
            if (it != v.kept.end() && it->second.first == *before) {
                if (it->second.second)
                    return *it->second.second;
                return Unit{};
            }
        }
        program = v.program ? *v.program : default_checker();
    }
    std::optional<Msg> verdict = run_checker(program, path);
    // A file that changed while it was walked is not known by either stamp: it is checked
    // again the next time it is loaded.
    if (before && stamp_of(path) == before) {
        std::lock_guard<std::mutex> lock(v.mu);
        if (v.kept.size() >= KEPT_VERDICTS)
            v.kept.clear();
        v.kept[path] = {*before, verdict};
    }
    if (verdict)
        return *verdict;
    return Unit{};
}

void set_hdf5_checker(std::string program) {
    Verdicts& v = verdicts();
    std::lock_guard<std::mutex> lock(v.mu);
    v.program = std::move(program);
    v.kept.clear();
}

} // namespace glimmer::data
