#pragma once
// The expressions a kept tree let go of (syntax/ast.h, `body_let_go`), read again from the
// text the tree stands for.
//
// Every declaration begins a line, and the lexer reads a line knowing nothing of what came
// before it but whether the token before it continues onto the next line, which the token
// that ends a declaration never does (syntax/reparse.h). So the lines of one binding, from
// its first to the first line of the next declaration, parse alone to the same binding.
// Should they not, or once many bodies are asked for, the whole text is parsed once and
// the bodies are taken from that tree, the same by the same argument.

#include <cstddef>
#include <map>
#include <optional>
#include <string_view>

#include "syntax/ast.h"
#include "syntax/lines.h"

namespace glimmer::parser {

class Bodies {
public:
    // `doc` is the tree of `text` (after any byte-order mark); both outlive this object.
    Bodies(std::string_view text, const SyntaxTree& doc) : text_(text), doc_(doc) {}
    Bodies(const Bodies&) = delete;
    Bodies& operator=(const Bodies&) = delete;

    // The expression of item `k`, a binding whose body was let go, kept here while this
    // object lives; none when the text does not hold it (not the tree's text).
    const Expr* of(std::size_t k);
    // The same by the item, none for an item of another tree.
    const Expr* of(const Item& item);
    // The same, handed over.
    std::optional<Expr> take(std::size_t k);

    // How many bodies were read from their own lines, and whether the whole text was parsed.
    std::size_t read_alone() const { return alone_; }
    bool parsed_whole() const { return whole_.has_value(); }

private:
    std::optional<Expr> alone(std::size_t k);
    std::optional<Expr> from_whole(std::size_t k);

    std::string_view text_;
    const SyntaxTree& doc_;
    std::map<std::size_t, Expr> read_;
    std::optional<SyntaxTree> whole_;
    bool whole_failed_ = false;
    std::size_t alone_ = 0;
    // Lines are mostly asked for in increasing order.
    lines::Cursor lines_{text_};
};

// Past this many bodies read alone, the rest come from one parse of the whole text: as many
// small parses cost more than one large one.
inline constexpr std::size_t READ_ALONE_AT_MOST = 4096;

} // namespace glimmer::parser
