#pragma once
// Durable write-back: the new value of a durable port written into the document text.
//
// Sections: writing it back · pending rewrites.
//
// The text is edited by syntax/declaration.h on the session's last loaded text (the text it
// last read from the document, or last wrote to it); putting the text on disk is
// session/replace.h's. Nothing here logs. The session turns the outcomes into log lines and
// keeps its pending rewrites.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "session/replace.h"
#include "syntax/declaration.h"
#include "value/value.h"

namespace glimmer::session {

// ---- writing it back -----------------------------------------------------------------

// `rewrite_text` of the last loaded text, then `replace_document`: what the session's
// write-back and flush call. An empty list is Unchanged at once.
Result<WriteOutcome, Msg> write_back(const std::filesystem::path& doc, std::string_view loaded,
                                     const std::vector<Rewrite>& rewrites, const Quiet& quiet = {});

// ---- pending rewrites ---------------------------------------------------------------------

// A deferred rewrite of a durable port, kept by port name until it is written, discarded or
// replaced: the port's declaration as it stood in the last loaded text when the value was
// committed (`declaration_text`: every line of it when its value spans several), and the
// committed value. A load keeps it while the declaration reads exactly the same.
struct PendingWrite {
    std::string line;
    Value value;
};

} // namespace glimmer::session
