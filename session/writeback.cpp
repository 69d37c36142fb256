#include "session/writeback.h"

// Sections: lines · bare characters · extents · rewriting · the file protocol.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <random>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "base/utf8.h"
#include "platform/settle.h"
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

// The line that starts at `start` (within the text), as `split_lines` gives it.
Line line_at(std::string_view text, std::size_t start) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos)
        return {start, text.substr(start)};
    std::size_t end = lf;
    if (end > start && text[end - 1] == '\r')
        --end;
    return {start, text.substr(start, end - start)};
}

// Where the line after the one that starts at `start` starts; the text's size when none does.
std::size_t next_line_start(std::string_view text, std::size_t start) {
    std::size_t lf = text.find('\n', start);
    return lf == std::string_view::npos ? text.size() : lf + 1;
}

// Where the line of index i starts; none when the text has fewer lines. Reads the text only
// up to that line: a declaration near the top of a large document is found without
// splitting the rest.
std::optional<std::size_t> line_start(std::string_view text, std::size_t i) {
    std::size_t start = 0;
    for (; i > 0 && start < text.size(); --i)
        start = next_line_start(text, start);
    if (start >= text.size())
        return std::nullopt;
    return start;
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

// The index of the last line of the declaration that begins at the line of index i, which
// starts at `start`. The lexer reads from that line on, as the parser would after the
// declaration before it: the declaration ends at the first line end that stays a `Newline`
// token outside brackets. Only the declaration's own tokens are lexed, give or take the
// lexer's window, and only its own lines are looked at, unless it runs to the end of the text.
std::size_t extent_end(std::string_view text, std::size_t start, std::size_t i) {
    // The first line may start with a byte-order mark, which the document's reader skips.
    lexer::Stream toks(i == 0 ? utf8::without_bom(text) : text.substr(start));
    long depth = 0;
    for (std::size_t k = 0;; ++k) {
        const Token& t = toks.at(k, k);
        if (k == 0 && (t.tok.kind == TokKind::Eof || t.line != 1))
            return i; // the line holds no declaration: it stands alone
        if (t.tok.kind == TokKind::Newline && depth <= 0) {
            // The token's line, or the last line when the text has fewer.
            std::size_t more = 0;
            for (std::size_t at = start; more + 1 < t.line; ++more) {
                at = next_line_start(text, at);
                if (at >= text.size())
                    break;
            }
            return i + more;
        }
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
    // The lines from the declaration's first to the last of the text.
    const std::vector<Line> rest = split_lines(text.substr(start));
    std::size_t last = rest.size() - 1;
    while (last > 0 && blank_or_comment(rest[last].view))
        --last;
    return i + last;
}

// The '#' comments of a declaration whose value runs over several lines, in order, each
// without its line end: reading strings as the lexer does from `from` (just after the '='
// of the first line) to `end` (the end of the last line), a triple-quoted text runs to the
// next three quotes, a quoted one to its closing quote or the end of its line, a backslash
// inside it hiding the character after it (a line feed too).
std::vector<std::string_view> comments_in(std::string_view text, std::size_t from, std::size_t end) {
    std::vector<std::string_view> out;
    std::size_t i = from;
    while (i < end) {
        char c = text[i];
        if (c == '#') {
            std::size_t stop = std::min(text.find('\n', i), end);
            std::size_t last = stop;
            if (last > i && text[last - 1] == '\r')
                --last;
            out.push_back(text.substr(i, last - i));
            i = stop;
            continue;
        }
        if (c != '"') {
            ++i;
            continue;
        }
        if (text.substr(i, 3) == "\"\"\"") {
            std::size_t close = text.find("\"\"\"", i + 3);
            if (close == std::string_view::npos)
                break;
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
    return out;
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

// Reads the file behind the descriptor from its start, handing each piece to `take` in order
// until it answers false or the file ends (an empty piece). 0, or the errno of a failed read.
template <class Take>
int read_pieces(int fd, Take&& take) {
    char buf[65536];
    for (off_t at = 0;;) {
        ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (!take(std::string_view(buf, static_cast<std::size_t>(n))) || n == 0)
            return 0;
        at += n;
    }
}

// The whole file behind the descriptor, read from its start.
Result<std::string, int> read_whole(int fd, std::size_t hint) {
    std::string out;
    out.reserve(hint);
    if (int e = read_pieces(fd, [&](std::string_view piece) {
            out.append(piece);
            return true;
        }))
        return e;
    return out;
}

// Whether the file behind the descriptor, read from its start, holds exactly `text`. Compared
// a piece at a time as it is read, it keeps no copy and stops at the first piece that differs:
// a large document changed on disk is told from the loaded text without reading it whole
// into memory.
Result<bool, int> holds_text(int fd, std::string_view text) {
    std::size_t from = 0;
    bool same = true;
    if (int e = read_pieces(fd, [&](std::string_view piece) {
            if (piece.empty())
                same = from == text.size();
            else if (piece.size() > text.size() - from ||
                     std::memcmp(piece.data(), text.data() + from, piece.size()) != 0)
                same = false;
            from += piece.size();
            return same;
        }))
        return Result<bool, int>::fail(e);
    return same;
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

// The extended attributes of the file `from` (an access control list is one), copied onto
// `to`. Labels the system gives ("security.*") are its own to give: one that cannot be
// copied is left as the system made it. Any other that cannot be kept fails the copy.
std::optional<std::string> copy_attributes(Disk& disk, int from, int to) {
    std::string names;
    for (int tries = 0;; ++tries) {
        ssize_t n = ::flistxattr(from, nullptr, 0);
        if (n < 0)
            return errno == ENOTSUP ? std::nullopt : std::optional(os_text(errno));
        names.resize(static_cast<std::size_t>(n));
        n = n == 0 ? 0 : ::flistxattr(from, names.data(), names.size());
        if (n >= 0) {
            names.resize(static_cast<std::size_t>(n));
            break;
        }
        if (errno != ERANGE || tries == 8) // the list grew in between: asked again
            return os_text(errno);
    }
    std::string value;
    for (std::size_t at = 0; at < names.size();) {
        const char* name = names.c_str() + at;
        at += std::char_traits<char>::length(name) + 1;
        ssize_t n = -1;
        for (int tries = 0; tries < 8; ++tries) {
            n = ::fgetxattr(from, name, nullptr, 0);
            if (n < 0)
                break;
            value.resize(static_cast<std::size_t>(n));
            n = n == 0 ? 0 : ::fgetxattr(from, name, value.data(), value.size());
            if (n >= 0 || errno != ERANGE)
                break;
        }
        if (n < 0) {
            if (errno == ENODATA) // removed in between
                continue;
            return "the document's attribute " + std::string(name) + " cannot be read: " + os_text(errno);
        }
        if (disk.set_attribute(to, name, value.data(), static_cast<std::size_t>(n)) != 0 &&
            std::string_view(name).substr(0, 9) != "security.")
            return "the document's attribute " + std::string(name) + " cannot be kept: " + os_text(errno);
    }
    return std::nullopt;
}

// Gives the new file the document's owner, group, extended attributes and permission bits.
// An owner or group that the process may not give is left as the process made it; the
// attributes follow the owner (an access control list is the owner's to set), and the
// permission bits come last, since a change of owner clears the set-id bits.
std::optional<std::string> match_document(Disk& disk, int fd, int docfd, const struct stat& doc) {
    struct stat own {};
    if (::fstat(fd, &own) == 0 && (own.st_uid != doc.st_uid || own.st_gid != doc.st_gid)) {
        if (disk.change_owner(fd, doc.st_uid, doc.st_gid) != 0)
            (void)disk.change_owner(fd, static_cast<unsigned>(-1), doc.st_gid);
    }
    if (auto failed = copy_attributes(disk, docfd, fd))
        return failed;
    if (disk.change_mode(fd, doc.st_mode & 07777) != 0)
        return os_text(errno);
    return std::nullopt;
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
    return settle::modified_ago(st, disk.now());
}

// A read lease on the document: the system then tells a program that opens the file for
// writing (or truncates it) to wait until the lease is let go, and marks the lease broken,
// so the write-back learns of that writer instead of overwriting what it writes. The system
// grants it only to the file's owner on a file system that keeps leases, and only while no
// one holds the file open for writing.
enum class Lease : std::uint8_t { Held, Refused, Unavailable };

Lease take_lease(Disk& disk, int fd) {
    // The break is announced by a signal whose default ends the process; the write-back
    // asks after the lease instead.
    settle::ignore_lease_breaks();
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

// Puts `text` into the open file from its start, cut to its length, and flushes it; the
// answer is the error number, 0 on success.
int put_text(Disk& disk, int fd, std::string_view text) {
    if (::lseek(fd, 0, SEEK_SET) != 0)
        return errno;
    if (int e = write_all(disk, fd, text))
        return e;
    if (disk.truncate(fd, static_cast<std::int64_t>(text.size())) != 0)
        return errno;
    return disk.sync(fd) != 0 ? errno : 0;
}

// The write-back of a document that has other names (hard links): the flushed copy of the
// new text stands at `tmp`, and the text is written into the document itself, which stays
// the one file all its names reach, with its owner, mode and attributes. Only once the text
// is on the disk is the copy removed (by the caller's cleanup): a crash mid-write leaves the
// whole text in it. A write that fails puts the old text back; when that fails too, the copy
// stays and the failure names it.
Result<WriteOutcome, Msg> write_in_place(Disk& disk, int dirfd, const std::string& name, int docfd,
                                         bool leased, const struct stat& read_at, std::string_view loaded,
                                         std::string_view text, const std::string& tmp, bool& keep_tmp) {
    using Kind = WriteOutcome::Kind;
    // The lease is let go first: the writer's own open for writing would break it.
    if (leased)
        (void)disk.lease(docfd, false);
    Fd in(disk.create(dirfd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
    if (in.fd < 0) // another writer holds a lease on the document: it is in the middle of a write
        return errno == EWOULDBLOCK ? Result<WriteOutcome, Msg>(WriteOutcome::only(Kind::Busy))
                                    : Result<WriteOutcome, Msg>(Msg(os_text(errno)));
    struct stat at {};
    if (::fstat(in.fd, &at) != 0)
        return Msg(os_text(errno));
    // Another file at the name, or the document written since it was read: the user's.
    if (state_of(at) != state_of(read_at))
        return WriteOutcome::only(Kind::DiskChanged);
    if (int e = put_text(disk, in.fd, text)) {
        if (put_text(disk, in.fd, loaded) == 0)
            return Msg(os_text(e));
        keep_tmp = true;
        return Msg(os_text(e) + " — the new text is kept whole beside the document, in " + tmp);
    }
    struct stat now {};
    if (::fstat(in.fd, &now) != 0)
        now = at;
    (void)disk.sync(dirfd);
    WriteOutcome w = WriteOutcome::only(Kind::Written);
    w.text = std::string(text);
    w.state = state_of(now);
    return w;
}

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

// Both read the text up to the declaration's last line, not the whole of it: a gesture's
// write-back of a large document looks at its port's declaration.
std::optional<std::size_t> declaration_end(std::string_view text, std::size_t n) {
    std::optional<std::size_t> start = n == 0 ? std::nullopt : line_start(text, n - 1);
    if (!start)
        return std::nullopt;
    return extent_end(text, *start, n - 1) + 1;
}

std::optional<std::string> declaration_text(std::string_view text, std::size_t n) {
    std::optional<std::size_t> start = n == 0 ? std::nullopt : line_start(text, n - 1);
    if (!start)
        return std::nullopt;
    std::size_t last = extent_end(text, *start, n - 1);
    // A byte-order mark before the first line is no part of its declaration: an editor may
    // drop or add it with the line unchanged.
    const std::string_view first = line_at(text, *start).view;
    std::string out(n == 1 ? utf8::without_bom(first) : first);
    std::size_t at = next_line_start(text, *start);
    for (std::size_t i = n; i <= last; ++i) {
        out += '\n';
        out += line_at(text, at).view;
        at = next_line_start(text, at);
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
        std::size_t last = extent_end(text, lines[i].start, i);
        // Every comment the declaration's lines hold stays, in order, after the new value:
        // its value becomes one line and would otherwise take the later lines' comments
        // with it.
        std::vector<std::string_view> comments;
        if (last == i) {
            if (auto hash = find_bare(line.substr(*eq), '#'))
                comments.push_back(line.substr(*eq + *hash));
        } else {
            comments =
                comments_in(text, lines[i].start + *eq + 1, lines[last].start + lines[last].view.size());
        }
        std::string out;
        out.reserve(*eq + 2 + r.literal.size() + 64);
        out.append(line.substr(0, *eq));
        out += "= ";
        out += r.literal;
        for (std::string_view comment : comments) {
            out += "   ";
            out.append(comment);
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

namespace {

constexpr std::string_view SWAP_END = ".glimmerview-tmp";
constexpr std::string_view COPY_END = ".glimmerview-copy";
// The widest middle part: "." and a process id of up to 10 digits, "-", 8 hex digits.
constexpr std::size_t MIDDLE_AT_MOST = 1 + 10 + 1 + 8;

// How many bytes of the document's name a temporary name keeps in a folder of `name_max`.
std::size_t name_part(std::string_view doc_name, std::size_t name_max) {
    const std::size_t room = 1 + MIDDLE_AT_MOST + COPY_END.size();
    return std::min(doc_name.size(), name_max > room ? name_max - room : 0);
}

// The longest name the folder takes.
std::size_t name_max_of(int dirfd) {
    long n = ::fpathconf(dirfd, _PC_NAME_MAX);
    return n > 0 && n < 4096 ? static_cast<std::size_t>(n) : NAME_MAX;
}

// A number no other write-back of this process draws, and that a process with the same id
// (another pid namespace, or the id reused) is unlikely to draw.
std::uint32_t draw_unique() {
    static std::atomic<std::uint32_t> next = [] {
        std::random_device rd;
        return static_cast<std::uint32_t>(rd());
    }();
    return next.fetch_add(0x9E3779B9u) ^ 0x5bd1e995u;
}

bool process_gone(long pid) {
    if (pid <= 0 || pid > INT_MAX)
        return false;
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Whether someone holds a lock on the open file, as a writer holds its temporary file.
bool locked(int fd) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_GETLK, &fl) != 0 || fl.l_type != F_UNLCK;
}

// A temporary file of this write-back's own, created in the folder: the name, the
// descriptor to write it through, and a read-only descriptor that holds a lock on it for as
// long as it stays open. The lock is taken through a descriptor that does not write, so the
// file, once it is the document, is not held open for writing by it.
struct Temp {
    std::string name;
    int fd = -1;
    int hold = -1;
};

Result<Temp, int> make_temp(Disk& disk, int dirfd, std::string_view doc_name, TempKind kind) {
    const std::size_t name_max = name_max_of(dirfd);
    for (int tries = 0; tries < 32; ++tries) {
        Temp t;
        t.name = temp_name(doc_name, static_cast<long>(::getpid()), draw_unique(), kind, name_max);
        t.fd = disk.create(dirfd, t.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (t.fd < 0) {
            if (errno == EEXIST)
                continue;
            return errno;
        }
        t.hold = ::openat(dirfd, t.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat made {};
        struct stat held {};
        if (t.hold >= 0 && (::fstat(t.fd, &made) != 0 || ::fstat(t.hold, &held) != 0 ||
                            made.st_dev != held.st_dev || made.st_ino != held.st_ino)) {
            ::close(t.hold);
            t.hold = -1;
        }
        if (t.hold >= 0) {
            struct flock fl {};
            fl.l_type = F_RDLCK;
            fl.l_whence = SEEK_SET;
            (void)::fcntl(t.hold, F_OFD_SETLK, &fl);
        }
        return t;
    }
    return EEXIST;
}

} // namespace

std::string temp_name(std::string_view doc_name, long pid, std::uint32_t unique, TempKind kind,
                      std::size_t name_max) {
    char middle[MIDDLE_AT_MOST + 1];
    std::snprintf(middle, sizeof middle, ".%ld-%08x", pid, unique);
    std::string out = ".";
    out.append(doc_name.substr(0, name_part(doc_name, name_max)));
    out += middle;
    out += kind == TempKind::Copy ? COPY_END : SWAP_END;
    return out;
}

std::optional<TempOwner> temp_owner(std::string_view entry, std::string_view doc_name, std::size_t name_max) {
    TempOwner owner;
    if (entry.ends_with(SWAP_END))
        entry.remove_suffix(SWAP_END.size());
    else if (entry.ends_with(COPY_END)) {
        entry.remove_suffix(COPY_END.size());
        owner.kind = TempKind::Copy;
    } else
        return std::nullopt;
    const std::string_view head = doc_name.substr(0, name_part(doc_name, name_max));
    if (entry.size() < 1 + head.size() || entry[0] != '.' || entry.substr(1, head.size()) != head)
        return std::nullopt;
    std::string_view middle = entry.substr(1 + head.size());
    // ".{pid}-{8 hex digits}"
    if (middle.size() < 1 + 1 + 1 + 8 || middle[0] != '.' || middle[middle.size() - 9] != '-')
        return std::nullopt;
    std::string_view pid = middle.substr(1, middle.size() - 10), unique = middle.substr(middle.size() - 8);
    if (pid.empty() || pid.size() > 10 ||
        !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        !std::all_of(unique.begin(), unique.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        return std::nullopt;
    owner.pid = std::stol(std::string(pid));
    return owner;
}

Leftovers clear_leftovers(const std::filesystem::path& doc) {
    Leftovers out;
    std::filesystem::path dir = doc.parent_path();
    const std::string name = doc.filename().string();
    if (dir.empty() || name.empty())
        return out;
    Fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirfd.fd < 0)
        return out;
    const std::size_t name_max = name_max_of(dirfd.fd);
    int listfd = ::fcntl(dirfd.fd, F_DUPFD_CLOEXEC, 0);
    DIR* list = listfd < 0 ? nullptr : ::fdopendir(listfd);
    if (!list) {
        if (listfd >= 0)
            ::close(listfd);
        return out;
    }
    std::vector<std::pair<std::string, TempOwner>> found;
    while (const struct dirent* e = ::readdir(list))
        if (auto owner = temp_owner(e->d_name, name, name_max); owner && owner->pid != ::getpid())
            found.emplace_back(e->d_name, *owner);
    ::closedir(list);
    std::optional<std::string> doc_text;
    for (const auto& [entry, owner] : found) {
        if (!process_gone(owner.pid))
            continue;
        Fd fd(::openat(dirfd.fd, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat st {};
        if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || locked(fd.fd))
            continue;
        if (owner.kind == TempKind::Copy) {
            if (!doc_text) {
                auto opened = open_document(dirfd.fd, name);
                if (!opened.ok())
                    doc_text = "";
                else {
                    Fd docfd(opened->first);
                    auto r = read_whole(docfd.fd, static_cast<std::size_t>(opened->second.st_size));
                    doc_text = r.ok() ? std::move(r).value() : std::string();
                }
            }
            auto copy = read_whole(fd.fd, static_cast<std::size_t>(st.st_size));
            if (!copy.ok() || *copy != *doc_text) {
                out.kept.push_back((dir / entry).string());
                continue;
            }
        }
        if (::unlinkat(dirfd.fd, entry.c_str(), 0) == 0)
            ++out.removed;
    }
    return out;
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
        auto holds = holds_text(docfd.fd, loaded);
        if (!holds.ok())
            return Msg(os_text(holds.error()));
        if (!*holds)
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

    // Every write-back makes a file of its own, under a name no other writer holds, so two
    // sessions that write one document (or two of alike names) at once never write into, or
    // install, each other's file. A document with other names keeps them: the file made here
    // is then a copy of the new text, kept until the text is in the document itself.
    const TempKind kind = st.st_nlink > 1 ? TempKind::Copy : TempKind::Swap;
    auto made = make_temp(disk, dirfd.fd, name, kind);
    if (!made.ok())
        return Msg(os_text(made.error()));
    const std::string tmp = std::move(made->name);
    Fd out(made->fd);
    // The file's lock lasts as long as this descriptor, to the end of the call: a later
    // run's clearing of leftovers sees the file held.
    Fd hold(made->hold);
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
    if (auto failed = match_document(disk, out.fd, docfd.fd, st))
        return Msg(std::move(*failed));
    int e = write_all(disk, out.fd, text);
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

    if (kind == TempKind::Copy)
        return write_in_place(disk, dirfd.fd, name, docfd.fd, lease == Lease::Held, st, loaded, text, tmp,
                              keep_tmp);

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
            auto again = holds_text(docfd.fd, loaded);
            same = again.ok() && *again;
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
    // The document as this process last wrote it counts as long unmodified.
    const bool ours = quiet.ours && *quiet.ours == state_of(st);
    const auto ago = ours ? std::chrono::nanoseconds::max() : modified_ago(disk, st);
    if (ago < quiet_for)
        return settle::settles_in(ago, quiet_for, false);
    const Lease lease = take_lease(disk, fd.fd);
    if (lease == Lease::Held)
        (void)disk.lease(fd.fd, false);
    return settle::settles_in(ago, quiet_for, lease == Lease::Refused);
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
int Disk::truncate(int fd, std::int64_t size) {
    return ::ftruncate(fd, static_cast<off_t>(size));
}
int Disk::set_attribute(int fd, const char* name, const void* value, std::size_t size) {
    return ::fsetxattr(fd, name, value, size, 0);
}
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
