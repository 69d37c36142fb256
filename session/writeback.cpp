/*
 * Applies the rewrites to the loaded text in memory before the document is replaced, so a failed
 * edit leaves the disk as it was.
 */
#include "session/writeback.h"

namespace glimmer::session {

Result<WriteOutcome, Msg> write_back(const std::filesystem::path& doc, std::string_view loaded,
                                     const std::vector<Rewrite>& rewrites, const Quiet& quiet) {
    if (rewrites.empty())
        return WriteOutcome::only(WriteOutcome::Kind::Unchanged);
    // Of a failed edit's error, only the message reaches the caller.
    auto text = rewrite_text(loaded, rewrites);
    if (!text.ok())
        return std::move(text).error().message;
    return replace_document(doc, loaded, *text, quiet);
}

} // namespace glimmer::session
