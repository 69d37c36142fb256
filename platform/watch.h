#pragma once
// A file-change watcher over inotify: one directory, not recursive, watched on a thread of
// its own that does nothing but call the handler.
//
//   watch::Event     the paths one change names (the directory joined with the entry's name)
//   watch::Watcher   owns the inotify descriptor, a wake-up descriptor and the thread
//
// The handler is called on the watcher's thread, one call per change or per failure, and
// must be callable from there; it may be called until the destructor returns. Dropping the
// watcher wakes the thread, joins it and closes both descriptors, so nothing outlives it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/result.h"

namespace glimmer::watch {

struct Event {
    // The entries the change concerns, each as the watched directory joined with the
    // entry's name; the directory itself when the change is to the directory.
    std::vector<std::filesystem::path> paths;
    // Changes may have gone unseen: the system's queue of events overflowed (no paths), or
    // a watched directory that had gone came back and is watched again (its path). Every
    // entry of those directories may have changed.
    bool rescan = false;
    // What the change did to the entry. Done: its writer closed it after writing to it. Moved:
    // it was moved in under this name, written whole elsewhere. Either way a writer says the
    // file is as it means it to be. Written: it was written to (and may be written to
    // further). Attributes: only its attributes changed, not what it holds. Other: anything
    // else (made, removed, moved out, or not told).
    enum class What : std::uint8_t { Other, Written, Done, Attributes, Moved };
    What what = What::Other;
};

// One change, or a failure of the watcher (a failed read).
using Handler = std::function<void(Result<Event>)>;

class Watcher {
public:
    // A watcher with its thread running and nothing watched yet; fails when the system
    // refuses an inotify instance or a thread.
    static Result<std::unique_ptr<Watcher>> make(Handler handler);

    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;
    ~Watcher();

    // Watches the entries of `dir` (not its subdirectories): created, written, moved in or
    // out, removed, or changed in their attributes. A directory that is removed or moved
    // away is waited for (its nearest existing parent is watched meanwhile) and watched
    // again when a directory comes back at its path, with a rescan event; so is a directory
    // made anew at its path while the old one lives on elsewhere (a process stands in it).
    Status<> watch(const std::filesystem::path& dir);

private:
    Watcher(int inotify, int wake, Handler handler);
    void run();
    // Watches `dir` again, or its nearest existing parent until it comes back; answers
    // whether `dir` itself is watched. Called with the directories' lock held.
    bool reattach(const std::filesystem::path& dir);
    // Watches the parent of `dir` for a new directory at its path. Lock held.
    void guard(const std::filesystem::path& dir);
    // Watches `dir` again when the directory at its path is not the one watched (it was
    // removed and made again); answers whether it did. Lock held.
    bool renewed(const std::filesystem::path& dir);
    // Forgets the watch descriptor, and drops its watch when asked to.
    void forget(int wd, bool drop);

    int inotify_;
    // An eventfd the destructor writes to end the thread's wait.
    int wake_;
    Handler handler_;
    // The watched directory per watch descriptor; written before `watch` returns and read
    // on the thread, so it is guarded.
    struct Dirs;
    std::unique_ptr<Dirs> dirs_;
    std::thread thread_;
};

} // namespace glimmer::watch
