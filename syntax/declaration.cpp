#include "syntax/declaration.h"

// Sections: where a declaration ends · extents · the parts of a declaration · rewriting.

#include <algorithm>
#include <map>

#include "base/utf8.h"
#include "syntax/lexer.h"
#include "syntax/lines.h"

namespace glimmer {

namespace {

// ---- where a declaration ends ----

// How a declaration read from the start of its first line ends, as the parser ends it: at the
// first line end outside brackets that the lexer keeps as a `Newline` token. Only the
// declaration's own tokens are lexed, give or take the lexer's window.
struct Ending {
    // The line (1-based, of the text read) of that line end; none when the text ends first.
    std::optional<std::size_t> line;
    // The first line holds no declaration (blank, or a comment).
    bool empty = false;
    // Read to the end of the text without a problem and outside brackets.
    bool clean = false;
};

Ending ending(std::string_view from) {
    lexer::Stream toks(from);
    long depth = 0;
    for (std::size_t k = 0;; ++k) {
        const Token& t = toks.at(k, k);
        if (k == 0 && (t.tok.kind == TokKind::Eof || t.line != 1))
            return Ending{std::nullopt, true, false};
        if (t.tok.kind == TokKind::Newline && depth <= 0)
            return Ending{t.line, false, true};
        if (t.tok.kind == TokKind::Eof)
            break;
        depth += lexer::bracket_step(t.tok.kind);
    }
    const Lexed& lexed = toks.lexed();
    return Ending{std::nullopt, false, depth == 0 && lexed.diags.empty() && lexed.unlisted == 0};
}

// The index of the last line of the declaration that begins at the line of index i, which
// starts at `start`. Only its own lines are looked at, unless it runs to the end of the text.
std::size_t extent_end(std::string_view text, std::size_t start, std::size_t i) {
    // The first line may start with a byte-order mark, which the document's reader skips.
    const std::string_view from = i == 0 ? utf8::without_bom(text) : text.substr(start);
    Ending e = ending(from);
    if (e.empty)
        return i; // the line stands alone
    if (!e.line) {
        // An unclosed bracket or text keeps the line alone: nothing after it is touched on a
        // guess.
        if (!e.clean)
            return i;
        // The declaration runs to the end of the text, where the lexer drops the last line
        // ends: it is read again with a declaration after it, and ends where a parse ends it
        // when one follows. (A line there that reads like a comment may be the last of a text
        // over lines.)
        std::string followed(from);
        followed += "\nfollows\n";
        e = ending(followed);
        if (!e.line)
            return i;
    }
    // The token's line, or the last line when the text has fewer.
    std::size_t more = 0;
    for (std::size_t at = start; more + 1 < *e.line; ++more) {
        at = lines::next_start(text, at);
        if (at >= text.size())
            break;
    }
    return i + more;
}

} // namespace

// ---- extents ----

// Both read the text up to the declaration's last line, not the whole of it: a gesture's
// write-back of a large document looks at its port's declaration.
std::optional<std::size_t> declaration_end(std::string_view text, std::size_t n) {
    std::optional<std::size_t> start = lines::start_of(text, n);
    if (!start)
        return std::nullopt;
    return extent_end(text, *start, n - 1) + 1;
}

std::optional<std::string> declaration_text(std::string_view text, std::size_t n) {
    std::optional<std::size_t> start = lines::start_of(text, n);
    if (!start)
        return std::nullopt;
    std::size_t last = extent_end(text, *start, n - 1);
    // A byte-order mark before the first line is no part of its declaration: an editor may
    // drop or add it with the line unchanged.
    const std::string_view first = lines::at(text, *start).view;
    std::string out(n == 1 ? utf8::without_bom(first) : first);
    std::size_t at = lines::next_start(text, *start);
    for (std::size_t i = n; i <= last; ++i) {
        out += '\n';
        out += lines::at(text, at).view;
        at = lines::next_start(text, at);
    }
    return out;
}

// ---- the parts of a declaration ----

std::optional<DeclarationParts> declaration_parts(std::string_view decl) {
    const std::size_t first_end = std::min(decl.find('\n'), decl.size());
    std::optional<DeclarationParts> out;
    for (const lexer::Piece& p : lexer::pieces(decl)) {
        if (!out) {
            if (p.begin >= first_end)
                return std::nullopt;
            if (!p.comment && p.kind == TokKind::Eq)
                out = DeclarationParts{p.begin, {}};
            continue;
        }
        if (p.comment)
            out->comments.emplace_back(p.begin, p.end);
    }
    return out;
}

// ---- rewriting ----

Result<std::string, Fail> rewrite_text(std::string_view text, const std::vector<Rewrite>& rewrites) {
    const std::vector<lines::Line> all = lines::split(text);
    struct Planned {
        std::size_t last = 0; // the index of the declaration's last line
        std::size_t end = 0;  // where its last line's bytes end, before the line end
        std::string with;     // what takes the place of its lines
    };
    // By the index of the first line.
    std::map<std::size_t, Planned> planned;
    for (const Rewrite& r : rewrites) {
        if (r.line == 0)
            return Fail{"bad line number"};
        if (r.line > all.size())
            return Fail{"declaration line out of range"};
        const std::size_t i = r.line - 1;
        const std::size_t start = all[i].start;
        const std::size_t last = extent_end(text, start, i);
        const std::size_t end = all[last].start + all[last].view.size();
        // The '=' and the comments are where the lexer reads them: a '#' or a quote inside a
        // text is neither a comment nor the end of one.
        const std::string_view decl = text.substr(start, end - start);
        std::optional<DeclarationParts> parts = declaration_parts(decl);
        if (!parts)
            return Fail{"no '=' on the declaring line"};
        // Every comment the declaration's lines hold stays, in order, after the new value:
        // a value over several lines becomes one line and would otherwise take the later
        // lines' comments with it.
        std::string with;
        with.reserve(parts->eq + 2 + r.literal.size() + 64);
        with.append(decl.substr(0, parts->eq));
        with += "= ";
        with += r.literal;
        for (const auto& [from, to] : parts->comments) {
            with += "   ";
            with.append(decl.substr(from, to - from));
        }
        planned[i] = Planned{last, end, std::move(with)};
    }
    // Declarations never start inside another's value; a list that says otherwise would
    // have two rewrites fight over the same lines.
    std::size_t free_from = 0;
    for (const auto& [first, plan] : planned) {
        if (first < free_from)
            return Fail{"the declaring line " + std::to_string(first + 1) +
                        " lies inside another declaration"};
        free_from = plan.last + 1;
    }

    // Only the declarations' own bytes change: every other byte, the line ends of the
    // rewritten lines among them, stays as the document has it (a file saved with carriage
    // returns keeps them, and a comparison shows the rewritten lines alone).
    std::string out;
    out.reserve(text.size() + 64 * planned.size());
    std::size_t copied = 0;
    for (const auto& [first, plan] : planned) {
        out.append(text.substr(copied, all[first].start - copied));
        out += plan.with;
        copied = plan.end;
    }
    out.append(text.substr(copied));
    return out;
}

} // namespace glimmer
