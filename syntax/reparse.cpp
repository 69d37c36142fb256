#include "syntax/reparse.h"

// Sections: the last text's declarations; where a declaration may be reused; the runs
// parsed again; the whole.

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "base/heap.h"
#include "syntax/lexer.h"
#include "syntax/parser.h"

namespace glimmer::parser {

namespace {

// ---- The last text's declarations --------------------------------------------------------

// The bytes an item of the last text stands on: from the start of its first line to the
// start of the next declaration's first line, and how many lines that is. An item that no
// declaration follows is never reused: what ends it at the end of the text might not end
// it before another line.
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t lines = 0;
    bool reusable = false;
};

// The offset of each line's first byte; the first line is line 1.
std::vector<std::size_t> line_starts(std::string_view text) {
    std::vector<std::size_t> out;
    out.reserve(text.size() / 16 + 1);
    out.push_back(0);
    const char* p = text.data();
    const char* end = p + text.size();
    while (const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
        p = static_cast<const char*>(nl) + 1;
        out.push_back(static_cast<std::size_t>(p - text.data()));
    }
    return out;
}

// The spans of `doc`'s items in `text`; none when the declarations do not stand one a line
// in increasing order, as a parse of `text` leaves them.
std::optional<std::vector<Span>> spans_of(const Document& doc, std::string_view text) {
    const std::vector<std::size_t> starts = line_starts(text);
    std::vector<Span> out(doc.items.size());
    std::size_t u = 0, a = 0;
    for (std::size_t k = 0; k < doc.items.size(); ++k) {
        const std::size_t line = doc.items[k].line;
        if (line == 0 || line > starts.size() || (k > 0 && doc.items[k - 1].line >= line))
            return std::nullopt;
        // The first line of the next declaration of any kind.
        while (u < doc.uses.size() && doc.uses[u].line <= line)
            ++u;
        while (a < doc.agents.size() && doc.agents[a].line <= line)
            ++a;
        std::optional<std::size_t> next;
        auto consider = [&](std::size_t l) {
            if (!next || l < *next)
                next = l;
        };
        if (k + 1 < doc.items.size())
            consider(doc.items[k + 1].line);
        if (u < doc.uses.size())
            consider(doc.uses[u].line);
        if (a < doc.agents.size())
            consider(doc.agents[a].line);
        if (!next)
            continue;
        if (*next > starts.size())
            return std::nullopt;
        out[k] = Span{starts[line - 1], starts[*next - 1], *next - line, true};
    }
    return out;
}

// ---- Where a declaration may be reused ---------------------------------------------------

bool starts_word(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool in_word(char c) { return starts_word(c) || (c >= '0' && c <= '9'); }

// Whether the first token at or after `at` (a line's start), past blank and comment lines,
// surely begins a declaration that keeps the line break before it: a name or a keyword that
// no line break is dropped before (`then`, `else` and `with` continue the line above, as
// `:`, `,` and closing brackets do), or the end of the text. Anything else answers no, which
// only costs a parse.
bool declaration_follows(std::string_view text, std::size_t at) {
    const std::size_t n = text.size();
    for (;;) {
        while (at < n && (text[at] == ' ' || text[at] == '\t'))
            ++at;
        if (at == n)
            return true;
        const char c = text[at];
        if (c == '\n') {
            ++at;
            continue;
        }
        if (c == '#') {
            std::size_t nl = text.find('\n', at);
            if (nl == std::string_view::npos)
                return true;
            at = nl + 1;
            continue;
        }
        if (!starts_word(c))
            return false;
        std::size_t end = at;
        while (end < n && in_word(text[end]))
            ++end;
        // A word that goes on in letters beyond ASCII reads differently: no.
        if (end < n && static_cast<unsigned char>(text[end]) >= 0x80)
            return false;
        const std::string_view word = text.substr(at, end - at);
        return word != "then" && word != "else" && word != "with";
    }
}

// The new text, the last one and the spans of the last one's items.
struct Matcher {
    std::string_view text;
    std::string_view last;
    const std::vector<Span>& spans;

    // Whether the item of span `k` stands unchanged at `pos` of the new text, the start of a
    // line where a declaration begins, with a declaration (or the end) after it.
    bool at(std::size_t k, std::size_t pos) const {
        const Span& s = spans[k];
        if (!s.reusable)
            return false;
        const std::size_t len = s.end - s.begin;
        if (len > text.size() - pos || std::memcmp(text.data() + pos, last.data() + s.begin, len) != 0)
            return false;
        return declaration_follows(text, pos + len);
    }
};

// How far past a changed line the unchanged declarations are looked for: in lines of the
// new text, and in items of the last. An edit that moves more than that is parsed from
// there to the end.
constexpr std::size_t RESYNC = 64;
// An edit that changes lines all over the document is parsed whole from its this-many-th
// changed run on: looking for unchanged items between them would cost more than it spares.
constexpr std::size_t MAX_RUNS = 256;

// ---- The runs parsed again ---------------------------------------------------------------

// The declaration placed after a run that stops before the end of the text. Its first token
// is a name, as that of the declaration after the run is, so the line break before it is
// kept or dropped as in the whole text.
constexpr std::string_view MARK_NAME = "end_of_changed_run";
constexpr std::string_view MARK_LINE = "end_of_changed_run = 0\n";

std::size_t count_lines(std::string_view s) {
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
}

// The tree of a run of `lines` lines, the whole text's own when it is not `to_end`: none
// when the run has a problem or does not end where the whole text's parse ends it.
std::optional<Document> parse_run(std::string_view run, std::size_t lines, bool to_end) {
    Document part;
    if (to_end) {
        part = parse_document(run);
    } else {
        std::string marked;
        marked.reserve(run.size() + MARK_LINE.size());
        marked.append(run);
        marked.append(MARK_LINE);
        part = parse_document(marked);
    }
    if (!part.diags.empty())
        return std::nullopt;
    if (!to_end) {
        // The mark stands alone, on its own line, as written: no declaration of the run went
        // on into it.
        if (part.items.empty())
            return std::nullopt;
        const Item& mark = part.items.back();
        const auto* zero = mark.expr.get<Expr::Int>();
        if (mark.name != MARK_NAME || mark.line != lines + 1 ||
            !std::holds_alternative<ItemKind::Binding>(mark.kind.v) || !zero || zero->value != 0)
            return std::nullopt;
        part.items.pop_back();
    }
    return part;
}

} // namespace

// ---- The whole ---------------------------------------------------------------------------

Document reparse_document(std::string_view text, std::string_view last_text, Document last) {
    if (!last.diags.empty() || text.size() > lexer::MAX_TEXT)
        return parse_document(text);
    std::optional<std::vector<Span>> spans = spans_of(last, last_text);
    if (!spans)
        return parse_document(text);
    const Matcher matches{text, last_text, *spans};
    const std::size_t n = text.size();
    const std::size_t count = spans->size();

    Document out;
    // Reserved as the parser reserves (one item a line at most), and trimmed as it trims.
    heap::reserve_huge(out.items, count_lines(text) + 1);
    out.kept_from.reserve(count);
    std::size_t pos = 0;  // where a declaration begins, at a line's start
    std::size_t line = 1; // the line at `pos`
    std::size_t next = 0; // the first span not yet passed
    std::size_t runs = 0;
    auto reuse = [&](std::size_t k) {
        Item item = std::move(last.items[k]);
        item.line = line;
        out.items.push_back(std::move(item));
        out.kept_from.push_back(static_cast<std::uint32_t>(k));
        pos += (*spans)[k].end - (*spans)[k].begin;
        line += (*spans)[k].lines;
        next = k + 1;
    };
    while (pos < n) {
        // The next item unchanged here, or one a little further on in the last text (the
        // items between were deleted).
        std::optional<std::size_t> here;
        for (std::size_t k = next; k < std::min(count, next + RESYNC) && !here; ++k)
            if (matches.at(k, pos))
                here = k;
        if (here) {
            reuse(*here);
            continue;
        }
        // The changed run: up to the first line after it where an unchanged item stands,
        // or to the end of the text.
        std::size_t stop = n, resume = count;
        std::size_t probe = pos;
        const bool look = ++runs < MAX_RUNS;
        for (std::size_t l = 0; look && l < RESYNC && stop == n; ++l) {
            const std::size_t nl = text.find('\n', probe);
            if (nl == std::string_view::npos || nl + 1 >= n)
                break;
            probe = nl + 1;
            for (std::size_t k = next; k < std::min(count, next + RESYNC); ++k)
                if (matches.at(k, probe)) {
                    stop = probe;
                    resume = k;
                    break;
                }
        }
        const std::string_view run = text.substr(pos, stop - pos);
        const std::size_t lines = count_lines(run);
        std::optional<Document> part = parse_run(run, lines, stop == n);
        // A doc string stands first in the text: one that stands first only in its run is
        // a problem of the whole text's parse.
        if (!part || (part->doc && pos != 0))
            return parse_document(text);
        const std::size_t shift = line - 1;
        if (part->doc)
            out.doc = std::move(part->doc);
        for (Item& item : part->items) {
            item.line += shift;
            out.items.push_back(std::move(item));
            out.kept_from.push_back(Document::NOT_KEPT);
        }
        for (UseAst& use : part->uses) {
            use.line += shift;
            out.uses.push_back(std::move(use));
        }
        for (AgentAst& agent : part->agents) {
            agent.line += shift;
            out.agents.push_back(std::move(agent));
        }
        pos = stop;
        line += lines;
        next = resume;
    }
    if (out.items.capacity() / 2 > out.items.size())
        out.items.shrink_to_fit();
    // Indices are 32 bits: a last tree too large for them is not found by them.
    if (count >= Document::NOT_KEPT)
        out.kept_from.clear();
    return out;
}

} // namespace glimmer::parser
