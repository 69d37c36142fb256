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
#include "session/writeback.h"

namespace glimmer::session {

// Deferred rewrites by port name, at most one per port.
using PendingMap = std::unordered_map<std::string, PendingWrite>;

// Whether a symbol is a durable port: declared by a `port` line of the document (a port
// that is not also state, and not an instance port of a body's state).
bool is_durable(const Symbol& s);

// What a load does with the pending rewrites.
struct Recheck {
    // The rewrites kept, to commit again as one batch; in the map's order.
    std::vector<std::pair<std::string, Value>> kept;
    // The ports whose rewrite the edit on disk superseded; each is logged at level 2 as
    // "the file's edit to '{}' supersedes its pending rewrite".
    std::vector<std::string> dropped;
    // The dropped rewrites themselves, by port name.
    PendingMap removed;
};

// Keeps, in `pending`, each rewrite whose port is still a durable port of the new symbols
// and whose declaration in the new text (at the symbol's new line, `declaration_text`) reads
// exactly as the one it stored; removes the others.
Recheck recheck_pending(PendingMap& pending, const std::vector<Symbol>& symbols, std::string_view text);

// What a flush writes of the pending rewrites taken from the session: a rewrite for each
// whose port is still a symbol and whose value has a literal form; the others are dropped
// without a word.
std::vector<Rewrite> flush_rewrites(const PendingMap& taken, const std::vector<Symbol>& symbols);

// The ports with a pending rewrite, in the order the document declares them.
std::vector<std::string> pending_ports(const PendingMap& pending, const std::vector<Symbol>& symbols);

// The first symbol of this name; null when none has it.
const Symbol* find_symbol(const std::vector<Symbol>& symbols, std::string_view name);

// Every declared port that is not synthetic (state ports too), in declaration order, each
// written in backticks: what `--set` lists when it names no port.
std::vector<std::string> ports_declared(const std::vector<Symbol>& symbols);

} // namespace glimmer::session
