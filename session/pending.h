#pragma once
// The session's pending rewrites over the symbols of a load: which ones a load keeps, what
// a flush writes, and the port lists the footer and `--set` show. Pure functions of the
// pending map, the symbols and the text; the session owns all three.

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "elab/elaborated.h"
#include "session/program.h"
#include "syntax/declaration.h"
#include "value/value.h"

namespace glimmer::session {

// A deferred rewrite of a durable port, kept by port name until it is written, discarded or
// replaced: the port's declaration as it stood in the last loaded text when the value was
// committed (`declaration_text`: every line of it when its value spans several), and the
// committed value. A load keeps it while the declaration reads exactly the same.
struct PendingWrite {
    std::string line;
    Value value;
};

// Deferred rewrites by port name, at most one per port.
using PendingMap = std::unordered_map<std::string, PendingWrite>;

// Whether a symbol is a durable port: declared by a `port` line of the document (a port
// that is not also state, and not an instance port of a body's state).
bool is_durable(const Symbol& s);

// How far the text a load installed reads as a document. A text being typed or saved may be
// broken for a while (an unclosed bracket, a trailing operator, a name declared twice, a file
// emptied for a moment): a pending rewrite is not judged against what such a text lacks.
struct TextReads {
    // The text parses without a problem and is not blank.
    bool parses = false;
    // It parses and elaborates without a problem.
    bool elaborates = false;
};

// What a load does with the pending rewrites.
struct Recheck {
    // The rewrites kept, to commit again as one batch; in the map's order.
    std::vector<std::pair<std::string, Value>> kept;
    // The ports whose declaration the edit on disk changed; each is logged at level 2 as
    // "the file's edit to '{}' supersedes its pending rewrite".
    std::vector<std::string> dropped;
    // The ports the text no longer declares: "'{}' is no longer declared — its pending
    // rewrite is dropped".
    std::vector<std::string> undeclared;
    // The dropped rewrites themselves (of both lists), by port name.
    PendingMap removed;
    // The rewrites that stay pending without being committed: the text does not read whole,
    // so what it lacks is no edit yet. Judged again by the next load.
    std::vector<std::string> waiting;
};

// Judges each pending rewrite against the new symbols and text. A rewrite is kept, to be
// committed again, when its port is still a durable port whose declaration in the new text
// (at the symbol's new line, `declaration_text`) reads exactly as the one it stored. It is
// dropped when the text parses and the stored declaration is nowhere in it (the user edited
// or removed it), or when a text that elaborates holds it but not as the port's declaration.
// Otherwise it waits, in `pending`, uncommitted: in a text that does not parse, in one that
// does not elaborate and still holds the declaration word for word, and in one cut short (no
// line feed at its end) that lacks the port or ends inside its declaration, as a save
// written in parts stands between them.
Recheck recheck_pending(PendingMap& pending, const Program& program, std::string_view text, TextReads reads);

// The 1-based lines at which the declaration `stored` (a pending rewrite's, lines joined with
// "\n") begins in `text` word for word; at most `most` of them, in order.
std::vector<std::size_t> find_declaration(std::string_view text, std::string_view stored,
                                          std::size_t most = 2);

// What a flush writes of the pending rewrites taken from the session.
struct FlushPlan {
    std::vector<Rewrite> rewrites;
    // The rewrites placed in `rewrites`, by port name, with what each carried.
    PendingMap written;
    // The rewrites that cannot be placed in this text (their declaration does not stand in it
    // as stored, or stands there more than once in a text that does not elaborate): they stay
    // pending for a text that reads whole again.
    PendingMap waiting;
};

// Places each taken rewrite whose value has a literal form (the others are dropped without a
// word): at its port's declaration when that reads as stored; in a text that does not
// elaborate, at the one place the stored declaration stands word for word.
FlushPlan flush_rewrites(const PendingMap& taken, const Program& program, std::string_view text, TextReads reads);

// The ports with a pending rewrite, in the order the document declares them.
std::vector<std::string> pending_ports(const PendingMap& pending, const std::vector<Symbol>& symbols);

// Every declared port that is not synthetic (state ports too), in declaration order, each
// written in backticks: what `--set` lists when it names no port.
std::vector<std::string> ports_declared(const std::vector<Symbol>& symbols);

} // namespace glimmer::session
