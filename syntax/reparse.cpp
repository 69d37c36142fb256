#include "syntax/reparse.h"

// Sections: the last text's declarations; where a declaration may be reused; the runs
// parsed again; the whole.

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "base/heap.h"
#include "syntax/lexer.h"
#include "syntax/lines.h"
#include "syntax/parser.h"

namespace glimmer::parser {

namespace {

// ---- The last text's declarations --------------------------------------------------------

// The bytes an item of the last text stands on: from the start of its first line to the
// start of the next declaration's first line, and how many lines that is. An item that no
// declaration follows is never reused: what ends it at the end of the text might not end
// it before another line.
// Offsets and counts are 32 bits, as a text is at most lexer::MAX_TEXT long: a large
// document's spans are then small enough to be taken from memory the last load freed.
struct Span {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
    std::uint32_t lines = 0;
    bool reusable = false;
};

// The spans of `doc`'s items in `text`; none when the declarations do not stand one a line
// in increasing order, as a parse of `text` leaves them.
std::optional<std::vector<Span>> spans_of(const SyntaxTree& doc, std::string_view text) {
    if (text.size() > lexer::MAX_TEXT)
        return std::nullopt;
    const std::vector<std::uint32_t> starts = lines::starts(text);
    std::vector<Span> out(doc.items.size());
    for (std::size_t k = 0; k < doc.items.size(); ++k) {
        const std::size_t line = doc.items[k].line;
        if (line == 0 || line > starts.size() || (k > 0 && doc.items[k - 1].line >= line))
            return std::nullopt;
        const std::optional<std::size_t> next = next_declaration_line(doc, k);
        if (!next)
            continue;
        if (*next > starts.size())
            return std::nullopt;
        out[k] = Span{starts[line - 1], starts[*next - 1], static_cast<std::uint32_t>(*next - line), true};
    }
    return out;
}

// ---- Where a declaration may be reused ---------------------------------------------------

bool starts_word(char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool in_word(char c) {
    return starts_word(c) || (c >= '0' && c <= '9');
}

// Whether the first token at or after `at` (a line's start), past blank and comment lines,
// surely begins a declaration that keeps the line break before it: a name or a keyword that
// the lexer drops no line break before (`lexer::closes_line`: `then`, `else` and `with`
// continue the line above, as `:`, `,` and closing brackets do), or the end of the text.
// Anything else answers no, which only costs a parse.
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
        // A keyword that takes back the line break before it continues the line above.
        const std::optional<TokKind> keyword = lexer::keyword(text.substr(at, end - at));
        return !keyword || !lexer::closes_line(*keyword);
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

// How far two texts read the same from two places, found as far as asked and no further: a
// block at a time, then byte by byte inside the block that differs.
class EqualRun {
public:
    EqualRun(std::string_view a, std::size_t at_a, std::string_view b, std::size_t at_b)
        : a_(a.substr(at_a)), b_(b.substr(at_b)) {}
    // Whether the first `need` bytes from both places are the same.
    bool covers(std::size_t need) {
        while (same_ < need && !differs_) {
            const std::size_t left = std::min(a_.size(), b_.size()) - same_;
            const std::size_t block = std::min<std::size_t>(left, 4096);
            if (block == 0) {
                differs_ = true;
            } else if (std::memcmp(a_.data() + same_, b_.data() + same_, block) == 0) {
                same_ += block;
            } else {
                while (a_[same_] == b_[same_])
                    ++same_;
                differs_ = true;
            }
        }
        return same_ >= need;
    }

private:
    std::string_view a_, b_;
    std::size_t same_ = 0;
    bool differs_ = false;
};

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
std::optional<SyntaxTree> parse_run(std::string_view run, std::size_t lines, bool to_end) {
    SyntaxTree part;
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

SyntaxTree reparse_document(std::string_view text, std::string_view last_text, SyntaxTree last) {
    if (!last.diags.empty() || text.size() > lexer::MAX_TEXT)
        return parse_document(text);
    std::optional<std::vector<Span>> spans = spans_of(last, last_text);
    if (!spans)
        return parse_document(text);
    const Matcher matches{text, last_text, *spans};
    const std::size_t n = text.size();
    const std::size_t count = spans->size();

    // The new list is a sequence of segments: runs of the last tree's items that stand
    // unchanged one after another (their lines moved by as many as the edits above them
    // added), and items parsed afresh. When every run keeps its items' places in the list, as
    // an edit that changes declarations without adding or removing any does, the items stay
    // where they are and only those parsed afresh are put in; otherwise the list is made anew.
    // A large document's edit so costs its changed lines and a comparison of its text.
    struct Segment {
        bool kept;
        std::size_t from, to;    // kept: items [from, to) of the last tree; else of `parsed`
        std::ptrdiff_t moved_by; // kept: the lines each item moved
    };
    std::vector<Segment> segments;
    std::vector<Item> parsed;
    SyntaxTree out;
    std::size_t pos = 0;  // where a declaration begins, at a line's start
    std::size_t line = 1; // the line at `pos`
    std::size_t next = 0; // the first span not yet passed
    std::size_t runs = 0;
    std::size_t placed = 0; // items in the new list so far
    bool in_place = true;
    // Item `k` stands unchanged at `pos`; so do the items after it whose bytes are the same.
    auto keep_run = [&](std::size_t k) {
        const std::size_t first = k;
        const std::size_t begin = (*spans)[k].begin;
        const std::ptrdiff_t moved_by =
            static_cast<std::ptrdiff_t>(line) - static_cast<std::ptrdiff_t>(last.items[k].line);
        EqualRun same(text, pos, last_text, begin);
        do {
            const Span& sp = (*spans)[k];
            pos += sp.end - sp.begin;
            line += sp.lines;
            ++k;
            // The next item stands right after this one, on the same bytes, and a
            // declaration follows it: it is the item a match at `pos` would find first.
        } while (k < count && (*spans)[k].begin == (*spans)[k - 1].end && (*spans)[k].reusable &&
                 same.covers((*spans)[k].end - begin) &&
                 declaration_follows(text, pos + ((*spans)[k].end - (*spans)[k].begin)));
        if (placed != first)
            in_place = false;
        segments.push_back(Segment{true, first, k, moved_by});
        placed += k - first;
        next = k;
    };
    while (pos < n) {
        // The next item unchanged here, or one a little further on in the last text (the
        // items between were deleted).
        std::optional<std::size_t> here;
        for (std::size_t k = next; k < std::min(count, next + RESYNC) && !here; ++k)
            if (matches.at(k, pos))
                here = k;
        if (here) {
            keep_run(*here);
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
        std::optional<SyntaxTree> part = parse_run(run, lines, stop == n);
        // A doc string stands first in the text: one that stands first only in its run is
        // a problem of the whole text's parse.
        if (!part || (part->doc && pos != 0))
            return parse_document(text);
        const std::size_t shift = line - 1;
        if (part->doc)
            out.doc = std::move(part->doc);
        if (!part->items.empty()) {
            segments.push_back(Segment{false, parsed.size(), parsed.size() + part->items.size(), 0});
            placed += part->items.size();
        }
        for (Item& item : part->items) {
            item.line += shift;
            parsed.push_back(std::move(item));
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

    // Indices are 32 bits: the items of a last tree too large for them are not told apart.
    const bool tell = count < SyntaxTree::NOT_KEPT;
    if (tell)
        out.kept_from.reserve(placed);
    auto moved_line = [](std::size_t l, std::ptrdiff_t by) {
        return static_cast<std::size_t>(static_cast<std::ptrdiff_t>(l) + by);
    };
    if (in_place) {
        // Each kept run stands where it stood, and the items parsed afresh take the places
        // of the changed ones between.
        out.items = std::move(last.items);
        std::size_t at = 0;
        for (const Segment& seg : segments) {
            if (seg.kept) {
                if (seg.moved_by != 0)
                    for (std::size_t k = seg.from; k < seg.to; ++k)
                        out.items[k].line = moved_line(out.items[k].line, seg.moved_by);
                at = seg.to;
            } else {
                for (std::size_t i = seg.from; i < seg.to; ++i, ++at) {
                    if (at < out.items.size())
                        out.items[at] = std::move(parsed[i]);
                    else
                        out.items.push_back(std::move(parsed[i]));
                }
            }
        }
        out.items.resize(placed);
    } else {
        // Reserved as the parser reserves (one item a line at most).
        heap::reserve_huge(out.items, placed);
        for (const Segment& seg : segments) {
            for (std::size_t k = seg.from; k < seg.to; ++k) {
                Item& item = seg.kept ? last.items[k] : parsed[k];
                if (seg.kept)
                    item.line = moved_line(item.line, seg.moved_by);
                out.items.push_back(std::move(item));
            }
        }
    }
    if (tell)
        for (const Segment& seg : segments)
            for (std::size_t k = seg.from; k < seg.to; ++k)
                out.kept_from.push_back(seg.kept ? static_cast<std::uint32_t>(k) : SyntaxTree::NOT_KEPT);
    if (out.items.capacity() / 2 > out.items.size())
        out.items.shrink_to_fit();
    return out;
}

} // namespace glimmer::parser
