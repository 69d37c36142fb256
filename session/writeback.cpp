#include "session/writeback.h"

// Sections: lines · bare characters · extents · rewriting · the file protocol.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "base/utf8.h"
#include "syntax/lexer.h"

namespace glimmer::session {

namespace {

// ---- lines ----

// One line of a text: where it starts and its bytes without the line end.
struct Line {
    std::size_t start = 0;
    std::string_view view;
};

// The lines of a text, split after each line feed; a carriage return before a line feed
// belongs to the line end. A final line feed ends the last line and opens none.
std::vector<Line> split_lines(std::string_view text) {
    std::vector<Line> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t lf = text.find('\n', start);
        if (lf == std::string_view::npos) {
            out.push_back({start, text.substr(start)});
            break;
        }
        std::size_t end = lf;
        if (end > start && text[end - 1] == '\r')
            --end;
        out.push_back({start, text.substr(start, end - start)});
        start = lf + 1;
    }
    return out;
}

bool blank_or_comment(std::string_view line) {
    for (char c : line) {
        if (c == ' ' || c == '\t' || c == '\r')
            continue;
        return c == '#';
    }
    return true;
}

// ---- extents ----

// The index of the last line of the declaration that begins at lines[i]. The lexer reads
// from that line on, as the parser would after the declaration before it: the declaration
// ends at the first line end that stays a `Newline` token outside brackets. Only the
// declaration's own tokens are lexed, give or take the lexer's window.
std::size_t extent_end(std::string_view text, const std::vector<Line>& lines, std::size_t i) {
    lexer::Stream toks(text.substr(lines[i].start));
    long depth = 0;
    for (std::size_t k = 0;; ++k) {
        const Token& t = toks.at(k, k);
        if (k == 0 && (t.tok.kind == TokKind::Eof || t.line != 1))
            return i; // the line holds no declaration: it stands alone
        if (t.tok.kind == TokKind::Newline && depth <= 0)
            return std::min(lines.size() - 1, i + t.line - 1);
        if (t.tok.kind == TokKind::Eof)
            break;
        depth += lexer::bracket_step(t.tok.kind);
    }
    // The declaration runs to the end of the text, where the lexer drops the last line ends:
    // it ends on the last line that holds more than blanks and a comment. A line inside a
    // text that looks like a comment comes before the line that closes the text, so it is
    // never the last. An unclosed bracket or text keeps the line alone: nothing after it is
    // touched on a guess.
    const Lexed& lexed = toks.lexed();
    if (depth != 0 || !lexed.diags.empty() || lexed.unlisted != 0)
        return i;
    std::size_t last = lines.size() - 1;
    while (last > i && blank_or_comment(lines[last].view))
        --last;
    return last;
}

// Where a '#' comment begins on the last line of a declaration whose value runs over
// several lines, reading strings as the lexer does from `from` (just after the '=' of the
// first line): a triple-quoted text runs to the next three quotes, a quoted one to its
// closing quote or the end of its line, a backslash inside it hiding the character after
// it (a line feed too). None when that line has no comment after the value.
std::optional<std::size_t> last_line_comment(std::string_view text, std::size_t from, const Line& last) {
    std::size_t end = last.start + last.view.size();
    std::size_t i = from;
    while (i < end) {
        char c = text[i];
        if (c == '#') {
            if (i >= last.start)
                return i - last.start;
            while (i < text.size() && text[i] != '\n')
                ++i;
            continue;
        }
        if (c != '"') {
            ++i;
            continue;
        }
        if (text.substr(i, 3) == "\"\"\"") {
            std::size_t close = text.find("\"\"\"", i + 3);
            if (close == std::string_view::npos)
                return std::nullopt;
            i = close + 3;
            continue;
        }
        ++i;
        while (i < text.size()) {
            if (text[i] == '\\') {
                i += 2;
                continue;
            }
            if (text[i] == '\n')
                break;
            if (text[i++] == '"')
                break;
        }
    }
    return std::nullopt;
}

// ---- the file protocol ----

std::string os_text(int code) {
    return std::system_category().message(code);
}

// A file descriptor closed when it goes out of scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
    // Closes now and answers the error number, 0 on success.
    int close() {
        int f = fd;
        fd = -1;
        return ::close(f) == 0 ? 0 : errno;
    }
};

// The answer of `read_whole` for anything but a directory or a regular file.
constexpr int NOT_REGULAR = -1;

// Opens the document for reading, without blocking on a FIFO or following a planted link
// at its own name; the answer is the descriptor and its metadata.
Result<std::pair<int, struct stat>, int> open_document(int dirfd, const std::string& name) {
    int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return errno;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        return e;
    }
    if (S_ISDIR(st.st_mode) || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return S_ISDIR(st.st_mode) ? EISDIR : NOT_REGULAR;
    }
    return std::pair{fd, st};
}

// The whole file behind the descriptor, read from its start.
Result<std::string, int> read_whole(int fd, std::size_t hint) {
    std::string out;
    out.reserve(hint);
    char buf[65536];
    for (off_t at = 0;;) {
        ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
    return out;
}

int write_all(Disk& disk, int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        long n = disk.write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// Gives the new file the document's owner, group and permission bits. An owner or group
// that the process may not give is left as the process made it; the permission bits are
// given after, since a change of owner clears the set-id bits.
int match_document(Disk& disk, int fd, const struct stat& doc) {
    struct stat own {};
    if (::fstat(fd, &own) == 0 && (own.st_uid != doc.st_uid || own.st_gid != doc.st_gid)) {
        if (disk.change_owner(fd, doc.st_uid, doc.st_gid) != 0)
            (void)disk.change_owner(fd, static_cast<unsigned>(-1), doc.st_gid);
    }
    if (disk.change_mode(fd, doc.st_mode & 07777) != 0)
        return errno;
    return 0;
}

FileState state_of(const struct stat& st) {
    return FileState{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::int64_t(st.st_size),
                     std::int64_t(st.st_mtim.tv_sec), std::int64_t(st.st_mtim.tv_nsec)};
}

// Whether the user may not write the document. The mode bits are read for the class the
// user falls in (owner, group, others) rather than asked of the system alone, which lets a
// privileged process write anything: a file its owner made read-only stays so. A privileged
// process looks after files for their owners, and reads the owner's bit.
bool read_only(int dirfd, const std::string& name, const struct stat& st) {
    mode_t bit = S_IWOTH;
    if (::geteuid() == st.st_uid || ::geteuid() == 0)
        bit = S_IWUSR;
    else if (::getegid() == st.st_gid || ::group_member(st.st_gid))
        bit = S_IWGRP;
    if ((st.st_mode & bit) == 0)
        return true;
    return ::faccessat(dirfd, name.c_str(), W_OK, AT_EACCESS) != 0 && (errno == EACCES || errno == EROFS);
}

// How long ago the file's content last changed, by the system's clock; a time ahead of the
// clock (another machine's, over a network) counts as long ago.
std::chrono::nanoseconds modified_ago(Disk& disk, const struct stat& st) {
    auto ago = disk.now() - (std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    return ago < std::chrono::nanoseconds(0) ? std::chrono::nanoseconds::max() : ago;
}

// A read lease on the document: the system then tells a program that opens the file for
// writing (or truncates it) to wait until the lease is let go, and marks the lease broken,
// so the write-back learns of that writer instead of overwriting what it writes. The system
// grants it only to the file's owner on a file system that keeps leases, and only while no
// one holds the file open for writing.
enum class Lease : std::uint8_t { Held, Refused, Unavailable };

Lease take_lease(Disk& disk, int fd) {
    // The break is announced by a signal whose default ends the process; the write-back
    // asks after the lease instead, so the signal is ignored unless someone handles it.
    static const bool quiet_signal = [] {
        struct sigaction old {};
        if (::sigaction(SIGIO, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
            struct sigaction ign {};
            ign.sa_handler = SIG_IGN;
            ::sigaction(SIGIO, &ign, nullptr);
        }
        return true;
    }();
    (void)quiet_signal;
    if (disk.lease(fd, true) == 0)
        return Lease::Held;
    return errno == EAGAIN ? Lease::Refused : Lease::Unavailable;
}

bool lease_broken(int fd) { return ::fcntl(fd, F_GETLEASE) != F_RDLCK; }

// Whether the file system cannot exchange two names in one step.
bool no_exchange(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == ENOTSUP; }

#ifdef GLIMMER_WRITEBACK_HOOKS
// The writer of the tests widens the moment between the last check and the replacement:
// with GLIMMER_WRITEBACK_PAUSE set, it writes "p" to standard output there and waits for a
// byte on standard input, while the test saves the document as an editor would.
void pause_before_replace() {
    if (!std::getenv("GLIMMER_WRITEBACK_PAUSE"))
        return;
    char c = 'p';
    if (::write(1, &c, 1) == 1)
        (void)::read(0, &c, 1);
}
#else
void pause_before_replace() {}
#endif

} // namespace

// ---- bare characters ----

std::optional<std::size_t> find_bare(std::string_view line, char c) {
    bool in_string = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char ch = line[i];
        if (ch == '"') {
            in_string = !in_string;
            continue;
        }
        if (in_string) {
            if (ch == '\\')
                ++i;
            continue;
        }
        if (ch == c)
            return i;
    }
    return std::nullopt;
}

// ---- extents ----

std::optional<std::string_view> text_line(std::string_view text, std::size_t n) {
    if (n == 0)
        return std::nullopt;
    std::size_t start = 0;
    for (std::size_t k = 1; start < text.size(); ++k) {
        std::size_t lf = text.find('\n', start);
        std::size_t end = lf == std::string_view::npos ? text.size() : lf;
        if (k == n) {
            if (lf != std::string_view::npos && end > start && text[end - 1] == '\r')
                --end;
            return text.substr(start, end - start);
        }
        if (lf == std::string_view::npos)
            break;
        start = lf + 1;
    }
    return std::nullopt;
}

std::optional<std::size_t> declaration_end(std::string_view text, std::size_t n) {
    std::vector<Line> lines = split_lines(text);
    if (n == 0 || n > lines.size())
        return std::nullopt;
    return extent_end(text, lines, n - 1) + 1;
}

std::optional<std::string> declaration_text(std::string_view text, std::size_t n) {
    std::vector<Line> lines = split_lines(text);
    if (n == 0 || n > lines.size())
        return std::nullopt;
    std::size_t last = extent_end(text, lines, n - 1);
    std::string out(lines[n - 1].view);
    for (std::size_t i = n; i <= last; ++i) {
        out += '\n';
        out += lines[i].view;
    }
    return out;
}

// ---- rewriting ----

Result<std::string, Fail> rewrite_text(std::string_view text, const std::vector<Rewrite>& rewrites) {
    std::vector<Line> lines = split_lines(text);
    // By the index of the first line: the last line replaced and the new line.
    std::map<std::size_t, std::pair<std::size_t, std::string>> planned;
    for (const Rewrite& r : rewrites) {
        if (r.line == 0)
            return Fail{"bad line number"};
        if (r.line > lines.size())
            return Fail{"declaration line out of range"};
        std::size_t i = r.line - 1;
        std::string_view line = lines[i].view;
        auto eq = find_bare(line, '=');
        if (!eq)
            return Fail{"no '=' on the declaring line"};
        std::size_t last = extent_end(text, lines, i);
        std::optional<std::string_view> comment;
        if (auto hash = find_bare(line.substr(*eq), '#'))
            comment = line.substr(*eq + *hash);
        else if (last > i) {
            if (auto at = last_line_comment(text, lines[i].start + *eq + 1, lines[last]))
                comment = lines[last].view.substr(*at);
        }
        std::string out;
        out.reserve(*eq + 2 + r.literal.size() + (comment ? comment->size() + 3 : 0));
        out.append(line.substr(0, *eq));
        out += "= ";
        out += r.literal;
        if (comment) {
            out += "   ";
            out.append(*comment);
        }
        planned[i] = {last, std::move(out)};
    }
    // Declarations never start inside another's value; a list that says otherwise would
    // have two rewrites fight over the same lines.
    std::size_t free_from = 0;
    for (const auto& [first, plan] : planned) {
        if (first < free_from)
            return Fail{"the declaring line " + std::to_string(first + 1) +
                        " lies inside another declaration"};
        free_from = plan.first + 1;
    }

    std::string out;
    out.reserve(text.size() + 64 * planned.size());
    auto next = planned.begin();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            out += '\n';
        if (next != planned.end() && next->first == i) {
            out += next->second.second;
            i = next->second.first;
            ++next;
            continue;
        }
        out.append(lines[i].view);
    }
    if (!text.empty() && text.back() == '\n')
        out += '\n';
    return out;
}

// ---- the file protocol ----

std::string temp_name(const std::filesystem::path& doc) {
    std::string name = doc.filename().string();
    if (name.empty() || !utf8::valid(name))
        name = "document";
    return "." + name + ".glimmerview-tmp";
}

Result<WriteOutcome, Msg> replace_document(const std::filesystem::path& doc, std::string_view loaded,
                                           std::string_view text, const Quiet& quiet) {
    using Kind = WriteOutcome::Kind;
    if (text == loaded)
        return WriteOutcome::only(Kind::Unchanged);
    Disk& disk = quiet.disk ? *quiet.disk : system_disk();
    std::filesystem::path dir = doc.parent_path();
    if (dir.empty())
        return Msg("document has no parent directory");
    Fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirfd.fd < 0)
        return errno == ENOENT ? Result<WriteOutcome, Msg>(WriteOutcome::only(Kind::DiskChanged))
                               : Result<WriteOutcome, Msg>(Msg(os_text(errno)));
    const std::string name = doc.filename().string();

    // What the session has not read is never overwritten: an editor's save that the watcher
    // has not delivered yet, or a document moved away mid-save, waits for the next load.
    auto opened = open_document(dirfd.fd, name);
    if (!opened.ok()) {
        if (opened.error() == ENOENT)
            return WriteOutcome::only(Kind::DiskChanged);
        return Msg(opened.error() == NOT_REGULAR ? "not a regular file" : os_text(opened.error()));
    }
    Fd docfd(opened->first);
    struct stat st = opened->second;
    if (read_only(dirfd.fd, name, st))
        return Msg(std::string(READ_ONLY_MSG));

    // A program that saves in place truncates the file and writes it in pieces: while it
    // holds the file open, or paused a moment ago, the file is only part of its text.
    const Lease lease = take_lease(disk, docfd.fd);
    if (lease == Lease::Refused)
        return WriteOutcome::only(Kind::Busy);
    const auto deadline = std::chrono::steady_clock::now() + quiet.wait;
    const std::chrono::nanoseconds quiet_for = quiet.quiet_for;
    for (;;) {
        auto disk_text = read_whole(docfd.fd, static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)));
        if (!disk_text.ok())
            return Msg(os_text(disk_text.error()));
        if (*disk_text != loaded)
            return WriteOutcome::only(Kind::DiskChanged);
        if ((quiet.ours && *quiet.ours == state_of(st)) || modified_ago(disk, st) >= quiet_for)
            break;
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds(0))
            return WriteOutcome::only(Kind::Busy);
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(
            left, quiet_for - modified_ago(disk, st) + std::chrono::milliseconds(1)));
        if (::fstat(docfd.fd, &st) != 0)
            return Msg(os_text(errno));
        if (lease == Lease::Held && lease_broken(docfd.fd))
            return WriteOutcome::only(Kind::Busy);
    }

    // The temporary name is fixed, so anyone who can write the directory can plant a link
    // there: a stale entry is removed (a link, not what it points to) and the file is made
    // afresh, never through a link. A directory planted there stays and the creation fails.
    const std::string tmp = temp_name(doc);
    (void)::unlinkat(dirfd.fd, tmp.c_str(), 0);
    Fd out(disk.create(dirfd.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.fd < 0)
        return Msg(os_text(errno));
    // From here on, an answer that is not a rename removes the file written here.
    bool keep_tmp = false;
    struct Cleanup {
        int dir;
        const std::string& tmp;
        bool& keep;
        ~Cleanup() {
            if (!keep)
                (void)::unlinkat(dir, tmp.c_str(), 0);
        }
    } cleanup{dirfd.fd, tmp, keep_tmp};
    // The data reaches the disk before the rename makes it the document: a power cut after
    // the rename must not leave an empty file under the document's name.
    struct stat written {};
    int e = match_document(disk, out.fd, st);
    if (!e)
        e = write_all(disk, out.fd, text);
    if (!e && disk.sync(out.fd) != 0)
        e = errno;
    if (!e && ::fstat(out.fd, &written) != 0)
        e = errno;
    if (int closed = out.close(); !e)
        e = closed;
    if (e)
        return Msg(os_text(e));

    // The flush took milliseconds: an editor that saved meanwhile made another file or
    // changed this one, and its text is not overwritten either.
    struct stat now {};
    if (::fstatat(dirfd.fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        state_of(now) != state_of(st))
        return WriteOutcome::only(Kind::DiskChanged);
    if (lease == Lease::Held && lease_broken(docfd.fd))
        return WriteOutcome::only(Kind::Busy);

    pause_before_replace();

    // The file that left the document's name is handed back open: an editor that opened it
    // just before the replacement may still write into it.
    auto written_out = [&] {
        if (lease == Lease::Held)
            (void)disk.lease(docfd.fd, false);
        WriteOutcome w = WriteOutcome::only(Kind::Written);
        w.text = std::string(text);
        w.state = state_of(written);
        w.replaced = std::make_shared<Replaced>();
        w.replaced->fd = docfd.fd;
        docfd.fd = -1;
        w.replaced->state = state_of(st);
        w.replaced->text = std::string(loaded);
        return w;
    };

    // The two names trade places in one step, and what left the document's name is looked
    // at: the file that was read, unmodified, or a save that came in since the check above.
    if (disk.rename(dirfd.fd, tmp.c_str(), name.c_str(), RENAME_EXCHANGE) == 0) {
        struct stat left {};
        bool same = ::fstatat(dirfd.fd, tmp.c_str(), &left, AT_SYMLINK_NOFOLLOW) == 0 &&
                    state_of(left) == state_of(st) && !(lease == Lease::Held && lease_broken(docfd.fd));
        if (same) {
            auto again = read_whole(docfd.fd, static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)));
            same = again.ok() && *again == loaded;
        }
        if (same) {
            (void)::unlinkat(dirfd.fd, tmp.c_str(), 0);
            keep_tmp = true;
            (void)disk.sync(dirfd.fd);
            return written_out();
        }
        // The user's file goes back to the document's name. What then stands at the
        // temporary name is removed only when it is the file written here: a third save in
        // between stays where it is rather than being lost.
        keep_tmp = true;
        const Kind why = lease == Lease::Held && lease_broken(docfd.fd) ? Kind::Busy : Kind::DiskChanged;
        if (disk.rename(dirfd.fd, tmp.c_str(), name.c_str(), RENAME_EXCHANGE) != 0)
            return Msg(os_text(errno));
        struct stat back {};
        if (::fstatat(dirfd.fd, tmp.c_str(), &back, AT_SYMLINK_NOFOLLOW) == 0 &&
            back.st_dev == written.st_dev && back.st_ino == written.st_ino)
            (void)::unlinkat(dirfd.fd, tmp.c_str(), 0);
        (void)disk.sync(dirfd.fd);
        return WriteOutcome::only(why);
    } else if (int err = errno; !no_exchange(err)) {
        return Msg(os_text(err));
    }

    // Without the exchange, the lease (where there is one) is what guards the rename. The
    // rename reaches the disk too; it has taken effect whatever the flush answers.
    if (disk.rename(dirfd.fd, tmp.c_str(), name.c_str(), 0) != 0)
        return Msg(os_text(errno));
    keep_tmp = true;
    (void)disk.sync(dirfd.fd);
    return written_out();
}

std::chrono::nanoseconds settles_in(const std::filesystem::path& doc, const Quiet& quiet) {
    using namespace std::chrono_literals;
    Disk& disk = quiet.disk ? *quiet.disk : system_disk();
    const std::chrono::nanoseconds quiet_for = quiet.quiet_for;
    Fd fd(::open(doc.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return quiet_for;
    if (!(quiet.ours && *quiet.ours == state_of(st))) {
        const auto ago = modified_ago(disk, st);
        if (ago < quiet_for)
            return quiet_for - ago + 1ms;
    }
    // A writer that holds the file open keeps it unsettled however old its last write is.
    switch (take_lease(disk, fd.fd)) {
    case Lease::Refused:
        return 50ms;
    case Lease::Held:
        (void)disk.lease(fd.fd, false);
        break;
    case Lease::Unavailable:
        break;
    }
    return 0ns;
}

// ---- the replaced file ----

Replaced::~Replaced() {
    if (fd >= 0)
        ::close(fd);
}

std::optional<FileState> Replaced::changed() const {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return std::nullopt;
    FileState now = state_of(st);
    now.dev = state.dev;
    now.ino = state.ino;
    if (now == state)
        return std::nullopt;
    return now;
}

std::optional<std::string> Replaced::read() const {
    auto r = read_whole(fd, text.size());
    if (!r.ok())
        return std::nullopt;
    return std::move(r).value();
}

// ---- the disk ----

int Disk::create(int dirfd, const char* name, int flags, unsigned mode) {
    return ::openat(dirfd, name, flags, static_cast<mode_t>(mode));
}
long Disk::write(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }
int Disk::sync(int fd) { return ::fsync(fd); }
int Disk::change_owner(int fd, unsigned uid, unsigned gid) {
    return ::fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid));
}
int Disk::change_mode(int fd, unsigned mode) { return ::fchmod(fd, static_cast<mode_t>(mode)); }
int Disk::lease(int fd, bool take) { return ::fcntl(fd, F_SETLEASE, take ? F_RDLCK : F_UNLCK); }
int Disk::rename(int dirfd, const char* from, const char* to, unsigned flags) {
    return ::renameat2(dirfd, from, dirfd, to, flags);
}
std::chrono::nanoseconds Disk::now() {
    struct timespec t {};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

Disk& system_disk() {
    static Disk disk;
    return disk;
}

Result<WriteOutcome, Msg> write_back(const std::filesystem::path& doc, std::string_view loaded,
                                     const std::vector<Rewrite>& rewrites, const Quiet& quiet) {
    if (rewrites.empty())
        return WriteOutcome::only(WriteOutcome::Kind::Unchanged);
    auto text = rewrite_text(loaded, rewrites);
    if (!text.ok())
        return std::move(text).error().message;
    return replace_document(doc, loaded, *text, quiet);
}

} // namespace glimmer::session
