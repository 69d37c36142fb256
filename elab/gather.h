#pragma once
// Gathering one load: the root document and every document it uses, parsed, each read
// from disk once, with the problems found on the way. Elaboration consumes the result and
// the session drops it afterwards.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/file.h"
#include "platform/disk.h"
#include "syntax/ast.h"

namespace glimmer {

// A document's namespace prefix: its first user's prefix, the binding name and ".". Each
// prefix shares its user's rather than copying it, so a use chain n documents deep holds
// n names, not a text that grows with every step.
class Prefix {
public:
    Prefix() = default;
    Prefix(const Prefix&) = default;
    Prefix(Prefix&&) = default;
    Prefix& operator=(const Prefix&) = default;
    Prefix& operator=(Prefix&&) = default;
    ~Prefix();

    // This prefix followed by `name` and ".".
    Prefix then(std::string name) const;
    bool empty() const { return !last_; }
    // The whole text, "" for the root.
    std::string text() const;

    friend bool operator==(const Prefix& p, std::string_view s) { return p.text() == s; }
    friend std::ostream& operator<<(std::ostream& os, const Prefix& p) { return os << p.text(); }

private:
    struct Link {
        std::shared_ptr<Link> up;
        std::string name;
    };
    std::shared_ptr<Link> last_;
};

// One gathered document.
struct WsDoc {
    // Canonical; for the root, the caller's path unchanged when it cannot be canonicalised.
    std::filesystem::path path;
    // Where its relative `use` paths are resolved; empty when the path has no parent.
    std::filesystem::path dir;
    // Its syntax tree; its own diagnostics have moved to the workspace.
    SyntaxTree doc;
    // Binding name to document index: the documents this one uses.
    std::unordered_map<std::string, std::size_t> uses;
    // "" for the root; the first user's prefix, the binding name and "." otherwise.
    Prefix prefix;
    // The names of its uses that were refused (a file missing, unreadable, too large, or one
    // that closes a cycle): the `use` line says why, and a name reached through one says no
    // more.
    std::unordered_set<std::string> refused;
};

struct Workspace {
    // The root first, then each document when first read (depth-first pre-order).
    std::vector<WsDoc> docs;
    std::vector<Diag> diags;
    // The used documents that could not be found or read, by the path tried: what a watcher
    // of the documents looks at besides `docs`, so that one coming back is noticed.
    std::vector<std::filesystem::path> unread;
    // Whether the root document's text parsed without a problem: its tree (`docs[0].doc`)
    // can then be handed to the next load's `gather` as `LastParse`.
    bool root_parsed_clean = false;
    // The root's text as parsed (after any byte-order mark), not owned: the caller of
    // `gather` keeps it while the workspace is elaborated, which reads again from it the
    // bindings whose expressions a kept tree let go of.
    std::string_view root_text;
};

// The root document's tree from the last load, with the text it was parsed from: the
// declarations that text and the next share are moved from it rather than parsed again
// (syntax/reparse.h).
struct LastParse {
    std::string_view text;
    SyntaxTree doc;
};

namespace graph {

// Parses `text` as the document at `path` and gathers what it uses. Reads no file for the
// root; never fails as a whole: each refused use becomes a diagnostic and is skipped. Every
// diagnostic carries a line of the root: a refused use of the root its own line; a problem
// inside a used document (its syntax, or a use it refuses) the line of the root's `use` that
// brought that document in, with the document's name and its own line in the message.
// `last`, when given, is spent. The documents' paths are resolved, and the used documents
// read, through `disk` (a session's, where there is one).
Workspace gather(const std::filesystem::path& path, std::string_view text,
                 std::optional<LastParse> last = std::nullopt, disk::Disk& disk = disk::system_disk());

} // namespace graph
} // namespace glimmer
