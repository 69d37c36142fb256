#pragma once
// A disk for the write-back tests: the system's calls, with a fault put in where a test wants
// one (a full disk, a folder or a mount that refuses a new file or a rename, a file system
// without leases), a clock that can run ahead of the system's so that a text counts as long
// quiet without waiting for it, and a look at the moment of the replacement.

#include <cerrno>
#include <chrono>
#include <functional>

#include "session/writeback.h"

namespace glimmer::testing {

class TestDisk : public session::Disk {
public:
    // The error number each call fails with; 0 lets it through.
    int create_fails = 0;
    int write_fails = 0;
    int sync_fails = 0;
    int rename_fails = 0;
    // The file system keeps no leases: a writer holding the file open goes unseen by them.
    bool no_leases = false;
    // How far the clock runs ahead of the system's: files written now look that old.
    std::chrono::nanoseconds ahead{0};
    // Called just after a rename took effect, with the folder it was made in.
    std::function<void(int dirfd)> after_rename;
    // The owners asked for, as (uid, gid), last first.
    unsigned owner_uid = 0, owner_gid = 0;
    int owner_asked = 0;

    int create(int dirfd, const char* name, int flags, unsigned mode) override {
        if (create_fails)
            return fail(create_fails);
        return Disk::create(dirfd, name, flags, mode);
    }
    long write(int fd, const void* data, std::size_t size) override {
        if (write_fails)
            return fail(write_fails);
        return Disk::write(fd, data, size);
    }
    int sync(int fd) override {
        if (sync_fails)
            return fail(sync_fails);
        return Disk::sync(fd);
    }
    int change_owner(int fd, unsigned uid, unsigned gid) override {
        ++owner_asked;
        owner_uid = uid;
        owner_gid = gid;
        return Disk::change_owner(fd, uid, gid);
    }
    int rename(int dirfd, const char* from, const char* to, unsigned flags) override {
        if (rename_fails)
            return fail(rename_fails);
        int r = Disk::rename(dirfd, from, to, flags);
        if (r == 0 && after_rename)
            after_rename(dirfd);
        return r;
    }
    int lease(int fd, bool take) override {
        if (no_leases)
            return fail(EINVAL);
        return Disk::lease(fd, take);
    }
    std::chrono::nanoseconds now() override { return Disk::now() + ahead; }

private:
    static int fail(int e) {
        errno = e;
        return -1;
    }
};

} // namespace glimmer::testing
