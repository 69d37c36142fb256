#pragma once
// A document driven without a window, for tests and benchmarks: the wakes it sends are
// queued, and the driver runs the document's turns between them until the walk has landed.
// Its agents and watches move only when a test steps them (the turns are not live).

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "session/document.h"
#include "session/session.h"

namespace glimmer::session {

class Driver {
public:
    // Opens the document at `path` with a waker that queues its wakes here; its turns are
    // not live.
    static Result<std::unique_ptr<Driver>> open(const std::filesystem::path& path);
    // As above, run as `options` say.
    static Result<std::unique_ptr<Driver>> open(const std::filesystem::path& path, Options options);

    Document& document() { return *doc_; }
    Session& session() { return doc_->internals(); }

    // Takes every wake waiting now, then runs one turn.
    Turn turn();
    // Takes every wake waiting now, then waits until every walk has ended (see
    // `Document::wait`); fails with "the walk did not land" when no news arrives within
    // `patience`.
    Status<> land(std::chrono::milliseconds patience = std::chrono::seconds(60));
    // Waits until the session holds `text` (the watcher reported the file written with it
    // and a turn loaded it), then lands the walk.
    Status<> land_text(std::string_view text, std::chrono::milliseconds patience = std::chrono::seconds(60));

    // The last walked result of a definition, by name.
    std::optional<eval::EvalResult> named(const std::string& name) const;
    // How many `Wake::Changed` the driver has taken.
    std::size_t changes_seen() const { return changes_; }

private:
    Driver() = default;
    void take(Wake w);

    Receiver<Wake> wakes_ = channel<Wake>().second;
    std::unique_ptr<Document> doc_;
    std::size_t changes_ = 0;
};

} // namespace glimmer::session
