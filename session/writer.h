#pragma once
// Write-back as one session does it: the durable values gestures committed, on their way into
// the document's text, written at once (`--eager-write`) or kept as pending rewrites until a
// flush; and what it remembers of its own writes (the document as it last wrote it, a busy
// document to try again).
//
// The writer rewrites the loader's text and the lines of its symbols; it is made with the
// loader it writes for, and lives no longer than it.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"
#include "session/changes.h"
#include "session/pending.h"
#include "session/writeback.h"

namespace glimmer::session {

class Loader;

class Writer {
public:
    Writer(Loader& doc, Changes& changes, const std::function<Instant()>& clock)
        : doc_(doc), changes_(changes), clock_(clock) {}
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Durable ports are written into the text at once.
    bool eager = false;
    // The rewrites not yet written, at most one per port.
    PendingMap pending;

    // How long a flush waits for another program to finish writing the document.
    static constexpr Duration FLUSH_PATIENCE = std::chrono::seconds(1);

    // Sends committed durable values toward the text, each (symbol, its literal) with its
    // value: written at once when `eager`, else (or when that fails) kept in `pending`.
    void send(const std::vector<std::pair<const Symbol*, std::string>>& durable,
              const std::unordered_map<std::string, Value>& values);
    // Rewrites declarations of the last loaded text and replaces the document with it,
    // waiting at most `wait` for a document another program wrote a moment ago to fall
    // quiet. Written: the text becomes what was written, and the lines of the symbols below a
    // declaration whose line count changed follow it. DiskChanged and Busy are logged here;
    // the caller keeps its rewrites pending. A failure changes neither the file nor the text.
    Result<WriteOutcome::Kind, Msg> write_back(const std::vector<Rewrite>& rewrites,
                                               std::chrono::milliseconds wait = QUIET_FOR);
    // Writes every pending rewrite, giving another program that is writing the document up
    // to FLUSH_PATIENCE to finish. Whatever is not written (the document changed on disk,
    // is busy, or the write failed) is put back, a newer one of the same port winning, for
    // the next load to judge and the next flush to write.
    void flush();
    // Under `--eager-write`, writes the pending rewrites that met a busy document once they
    // are due again.
    void retry_writes();
    // When `retry_writes` is due; none when nothing waits for it.
    std::optional<Instant> retry_due() const { return write_retry_; }
    // Discards every pending rewrite, saying so; false when none was pending.
    bool discard();
    // After a load: drops the rewrites whose declaration the edit on disk changed, saying
    // so, and answers the kept ones, to commit again over the seeded values.
    std::vector<std::pair<std::string, Value>> recheck();
    // The ports with a pending rewrite, in declaration order.
    std::vector<std::string> pending_ports() const;

private:
    // Takes the pending rewrites and writes them (see `flush`).
    void write_pending(std::chrono::milliseconds wait, Duration patience);

    Loader& doc_;
    Changes& changes_;
    const std::function<Instant()>& clock_;
    // The document as this session last wrote it: a write-back that finds it so need not
    // wait for it to fall quiet.
    std::optional<FileState> last_write_;
    // When rewrites that met a busy document under `--eager-write` are tried again.
    std::optional<Instant> write_retry_;
    // The busy document was logged, and has not been written or found otherwise since.
    bool busy_said_ = false;
};

} // namespace glimmer::session
