#include "elab/gather.h"

// Sections: reading a used document; binding names; following uses.
//
// Uses are followed depth-first with an explicit stack rather than by recursion, so a use
// chain of any depth costs heap, never the thread's stack.

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <unordered_set>

#include "base/result.h"
#include "base/utf8.h"
#include "syntax/parser.h"

namespace glimmer::graph {
namespace {

namespace fs = std::filesystem;

// ---- Reading a used document --------------------------------------------------------

std::string os_reason(int code) {
    return std::system_category().message(code);
}

// The whole file as UTF-8 text, or the reason it cannot be had. Only regular files are
// read: a FIFO or a device could block the load or never end.
Result<std::string> read_text(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return Error(os_reason(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return Error(os_reason(errno));
    if (S_ISDIR(st.st_mode))
        return Error(os_reason(EISDIR));
    if (!S_ISREG(st.st_mode))
        return Error("not a regular file");

    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Error(os_reason(errno));
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    if (auto bad = utf8::first_invalid(text))
        return Error("not UTF-8 text (an invalid byte at offset " + std::to_string(*bad) + ")");
    return text;
}

// ---- Binding names ------------------------------------------------------------------

bool is_name(std::string_view s) {
    if (s.empty())
        return false;
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!letter(s[0]))
        return false;
    for (char c : s.substr(1))
        if (!letter(c) && !(c >= '0' && c <= '9'))
            return false;
    return true;
}

// The file name for messages about a used document.
std::string display_name(const fs::path& canonical) {
    std::string name = canonical.filename().string();
    return utf8::valid(name) ? name : "used document";
}

std::string quoted(const UseAst& u) {
    return "use \"" + u.path + "\": ";
}

// ---- Following uses -----------------------------------------------------------------

// One document whose uses are being followed, and the next use to look at.
struct Frame {
    std::size_t doc;
    std::size_t next_use;
};

struct Gatherer {
    Workspace ws;
    // Every document read so far, by canonical path, the root included.
    std::unordered_map<std::string, std::size_t> read;
    // The canonical paths from the root to the document being followed.
    std::unordered_set<std::string> chain;
    std::vector<Frame> stack;

    void report(std::string msg, std::size_t line) { ws.diags.push_back(Diag{std::move(msg), line}); }

    // Follows one use of document `d`; answers the index of a newly read document whose
    // own uses are to be followed next.
    std::optional<std::size_t> follow(std::size_t d, const UseAst& u) {
        std::string name;
        if (u.alias) {
            name = *u.alias;
        } else {
            name = fs::path(u.path).stem().string();
            if (!is_name(name)) {
                report(quoted(u) + "the file stem is not a name — bind one with `as`", u.line);
                return std::nullopt;
            }
        }
        if (ws.docs[d].uses.count(name)) {
            report(quoted(u) + "`" + name + "` is already bound here", u.line);
            return std::nullopt;
        }

        // The system would read such a path only up to the NUL, which names another file.
        if (u.path.find('\0') != std::string::npos) {
            report(quoted(u) + "a path cannot hold the NUL character", u.line);
            return std::nullopt;
        }
        fs::path written(u.path);
        fs::path resolved = written.is_absolute() ? written : ws.docs[d].dir / written;
        std::error_code ec;
        fs::path canonical = fs::canonical(resolved, ec);
        if (ec) {
            report(quoted(u) + ec.message(), u.line);
            return std::nullopt;
        }
        const std::string& key = canonical.native();
        if (chain.count(key)) {
            report(quoted(u) +
                       "the use-graph is a cycle through this line, and it must be acyclic (spec §10)",
                   u.line);
            return std::nullopt;
        }
        if (auto it = read.find(key); it != read.end()) {
            ws.docs[d].uses[name] = it->second;
            return std::nullopt;
        }

        auto text = read_text(canonical);
        if (!text.ok()) {
            report(quoted(u) + text.error().text(), u.line);
            return std::nullopt;
        }
        Document doc = parser::parse_document(*text);
        std::string file = display_name(canonical);
        for (const Diag& diag : doc.diags)
            report(file + " line " + std::to_string(diag.line) + ": " + diag.msg, u.line);
        doc.diags.clear();

        std::size_t j = ws.docs.size();
        std::string prefix = ws.docs[d].prefix + name + ".";
        // Nothing below the new document reads this one's bindings, so binding now is
        // the same as binding once its uses are gathered.
        ws.docs[d].uses[name] = j;
        ws.docs.push_back(WsDoc{canonical, canonical.parent_path(), std::move(doc), {}, std::move(prefix)});
        read.emplace(key, j);
        return j;
    }

    void run() {
        while (!stack.empty()) {
            Frame& top = stack.back();
            std::size_t d = top.doc;
            const std::vector<UseAst>& uses = ws.docs[d].doc.uses;
            if (top.next_use == uses.size()) {
                chain.erase(ws.docs[d].path.native());
                stack.pop_back();
                continue;
            }
            // A copy: following the use may append documents and move this one.
            UseAst u = uses[top.next_use++];
            if (auto j = follow(d, u)) {
                chain.insert(ws.docs[*j].path.native());
                stack.push_back(Frame{*j, 0});
            }
        }
    }
};

} // namespace

Workspace gather(const std::filesystem::path& path, std::string_view text) {
    Gatherer g;
    Document doc = parser::parse_document(text);
    g.ws.diags = std::move(doc.diags);
    doc.diags.clear();

    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec)
        canonical = path;
    g.ws.docs.push_back(WsDoc{canonical, path.parent_path(), std::move(doc), {}, ""});
    g.read.emplace(canonical.native(), 0);
    g.chain.insert(canonical.native());
    g.stack.push_back(Frame{0, 0});
    g.run();
    return std::move(g.ws);
}

} // namespace glimmer::graph
