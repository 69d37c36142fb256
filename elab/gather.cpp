#include "elab/gather.h"

// Sections: reading a used document; binding names; following uses.
//
// Uses are followed depth-first with an explicit stack rather than by recursion, so a use
// chain of any depth costs heap, never the thread's stack.

#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unordered_set>

#include "base/file.h"
#include "platform/disk.h"
#include "base/result.h"
#include "base/utf8.h"
#include "syntax/parser.h"
#include "syntax/reparse.h"

namespace glimmer::graph {
namespace {

namespace fs = std::filesystem;

// ---- Reading a used document --------------------------------------------------------

// The whole file as UTF-8 text, or the reason it cannot be had. Read as the root is, between
// two looks at the file that agree, so that a used document an editor is saving at this
// moment is not taken half-written; through the caller's disk.
Result<std::string> read_text(const fs::path& path, disk::Disk& disk) {
    auto read = disk::read_document(disk, path);
    if (!read.ok())
        return read;
    std::string text = std::move(read).value();
    if (utf8::looks_utf16(text))
        return Error(std::string(utf8::UTF16_REFUSAL));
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

// ---- Resolving a used path ----------------------------------------------------------

// The canonical form of `path`, as the disk resolves it, or why it has none.
fs::path real_path(disk::Disk& disk, const fs::path& path, std::error_code& ec) {
    std::string out;
    if (disk.real_path(path.c_str(), out) != 0) {
        ec = std::error_code(errno, std::system_category());
        return {};
    }
    ec.clear();
    return out;
}

// The canonical form of `base` / `rel`, where `base` is already canonical (the directory of
// a used document). Each component of `rel` costs one lstat, so a chain of uses that goes
// one folder deeper at every step is not canonicalised from the root again each time.
// Any symbolic link on the way hands the whole path to the full canonicalisation. Both ask
// the disk, as the reads do, so that a session resolves a use on the disk it reads from.
fs::path canonical_under(const fs::path& base, const fs::path& rel, disk::Disk& disk, std::error_code& ec) {
    ec.clear();
    fs::path cur = base;
    bool dir = true; // whether `cur` names a directory
    for (const fs::path& c : rel) {
        if (!dir) {
            ec = std::make_error_code(std::errc::not_a_directory);
            return {};
        }
        if (c.empty() || c == ".")
            continue;
        if (c == "..") {
            // `cur` holds no link, so its parent is its last component taken away.
            cur = cur.parent_path();
            continue;
        }
        cur /= c;
        struct stat st {};
        if (disk.stat_at(AT_FDCWD, cur.c_str(), st) != 0) {
            ec = std::error_code(errno, std::system_category());
            return {};
        }
        if (S_ISLNK(st.st_mode))
            return real_path(disk, base / rel, ec);
        dir = S_ISDIR(st.st_mode);
    }
    return cur;
}

// ---- Following uses -----------------------------------------------------------------

// One document whose uses are being followed, and the next use to look at.
struct Frame {
    std::size_t doc;
    std::size_t next_use;
};

struct Gatherer {
    explicit Gatherer(disk::Disk& disk) : disk(disk) {}
    // How the used documents are looked at and read; the caller's, which outlives the gathering.
    disk::Disk& disk;
    Workspace ws;
    // Every document read so far, by canonical path, the root included.
    std::unordered_map<std::string, std::size_t> read;
    // The canonical paths from the root to the document being followed.
    std::unordered_set<std::string> chain;
    std::vector<Frame> stack;

    // Per document, the line of the root's `use` that brought it in (0 for the root). A
    // problem found inside a used document is shown under that line of the root, the only
    // text whose lines the reader has in front of them, and names the document it is in.
    std::vector<std::size_t> root_line{0};

    void report(std::string msg, std::size_t line) { ws.diags.push_back(Diag{std::move(msg), line}); }

    // Reports a problem of the `use` at `line` of document `d`.
    void report_in(std::size_t d, std::string msg, std::size_t line) {
        if (d == 0)
            report(std::move(msg), line);
        else
            report(display_name(ws.docs[d].path) + " line " + std::to_string(line) + ": " + msg, root_line[d]);
    }

    // Follows one use of document `d`; answers the index of a newly read document whose
    // own uses are to be followed next.
    std::optional<std::size_t> follow(std::size_t d, const UseAst& u) {
        std::string name;
        if (u.alias) {
            name = *u.alias;
        } else {
            name = fs::path(u.path).stem().string();
            if (!is_name(name)) {
                report_in(d, quoted(u) + "the file stem is not a name — bind one with `as`", u.line);
                return std::nullopt;
            }
        }
        if (ws.docs[d].uses.count(name)) {
            report_in(d, quoted(u) + "`" + name + "` is already bound here", u.line);
            return std::nullopt;
        }

        // The system would read such a path only up to the NUL, which names another file.
        if (u.path.find('\0') != std::string::npos) {
            report_in(d, quoted(u) + "a path cannot hold the NUL character", u.line);
            ws.docs[d].refused.insert(name);
            return std::nullopt;
        }
        fs::path written(u.path);
        std::error_code ec;
        fs::path canonical;
        if (d != 0 && !written.is_absolute()) {
            canonical = canonical_under(ws.docs[d].dir, written, disk, ec);
        } else {
            fs::path resolved = written.is_absolute() ? written : ws.docs[d].dir / written;
            canonical = real_path(disk, resolved, ec);
        }
        if (ec) {
            report_in(d, quoted(u) + ec.message(), u.line);
            ws.docs[d].refused.insert(name);
            ws.unread.push_back((written.is_absolute() ? written : ws.docs[d].dir / written).lexically_normal());
            return std::nullopt;
        }
        const std::string& key = canonical.native();
        if (chain.count(key)) {
            report_in(d, quoted(u) + "the use-graph is a cycle through this line, and it must be acyclic",
                      u.line);
            ws.docs[d].refused.insert(name);
            return std::nullopt;
        }
        if (auto it = read.find(key); it != read.end()) {
            ws.docs[d].uses[name] = it->second;
            return std::nullopt;
        }

        auto text = read_text(canonical, disk);
        if (!text.ok()) {
            report_in(d, quoted(u) + text.error().text(), u.line);
            ws.docs[d].refused.insert(name);
            ws.unread.push_back(canonical);
            return std::nullopt;
        }
        SyntaxTree doc = parser::parse_document(utf8::without_bom(*text));
        std::string file = display_name(canonical);
        const std::size_t at = d == 0 ? u.line : root_line[d];
        for (const Diag& diag : doc.diags)
            report(file + " line " + std::to_string(diag.line) + ": " + diag.msg, at);
        doc.diags.clear();

        std::size_t j = ws.docs.size();
        Prefix prefix = ws.docs[d].prefix.then(name);
        // Nothing below the new document reads this one's bindings, so binding now is
        // the same as binding once its uses are gathered.
        ws.docs[d].uses[name] = j;
        ws.docs.push_back(WsDoc{canonical, canonical.parent_path(), std::move(doc), {}, std::move(prefix), {}});
        root_line.push_back(at);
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

Workspace gather(const std::filesystem::path& path, std::string_view text, std::optional<LastParse> last,
                 disk::Disk& disk) {
    Gatherer g(disk);
    // The document's text is read after a byte-order mark; the caller keeps the mark, which
    // a write-back leaves in front of the text.
    text = utf8::without_bom(text);
    SyntaxTree doc = last ? parser::reparse_document(text, utf8::without_bom(last->text), std::move(last->doc))
                        : parser::parse_document(text);
    last.reset();
    g.ws.root_parsed_clean = doc.diags.empty();
    g.ws.root_text = text;
    g.ws.diags = std::move(doc.diags);
    doc.diags.clear();

    std::error_code ec;
    fs::path canonical = real_path(g.disk, path, ec);
    if (ec)
        canonical = path;
    g.ws.docs.push_back(WsDoc{canonical, path.parent_path(), std::move(doc), {}, Prefix(), {}});
    g.read.emplace(canonical.native(), 0);
    g.chain.insert(canonical.native());
    g.stack.push_back(Frame{0, 0});
    g.run();
    return std::move(g.ws);
}

} // namespace glimmer::graph

namespace glimmer {

Prefix::~Prefix() {
    // Unlinks the links this prefix alone holds one at a time: letting each link release
    // the next would recurse once per step of the use chain.
    std::shared_ptr<Link> p = std::move(last_);
    while (p && p.use_count() == 1)
        p = std::move(p->up);
}

Prefix Prefix::then(std::string name) const {
    Prefix out;
    out.last_ = std::make_shared<Link>(Link{last_, std::move(name)});
    return out;
}

std::string Prefix::text() const {
    std::vector<const std::string*> names;
    for (const Link* l = last_.get(); l; l = l->up.get())
        names.push_back(&l->name);
    std::string out;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        out += **it;
        out += '.';
    }
    return out;
}

} // namespace glimmer
