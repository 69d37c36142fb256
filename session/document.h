#pragma once
// One open document, as its drivers see it: the window, the render verb, the test driver
// and the benchmarks. They open it, hand it one turn at a time the gestures they took, and
// paint what the turn answers; between turns they only wait for the next wake.
//
//   Wake, Waker   what the document sends its driver, from any thread
//   Options       how the driver runs it: live (agents and watches in real time) or not
//   Gestures      a turn's axis navigations and control requests
//   Picture       what painting reads: the scene of `main`, its theme and ground
//   Facts         what the footer and the log panel read
//   RenderClock   the render verb's simulated time, which its turns move the agents to
//   Turn          what one turn answers
//   Until         what `Document::wait` waits for
//   Document      the handle: open, turn, wait, the footer's actions
//
// The document and everything in it belong to the thread that drives it; only the waker is
// called from other threads.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "log/log.h"
#include "paint/win_scene.h"
#include "session/changes.h"
#include "session/targets.h"

namespace glimmer::disk {
class Disk;
Disk& system_disk();
}

namespace glimmer::session {

class Session;

// What the document tells whoever drives it. Either way the driver runs a turn soon.
enum class Wake : std::uint8_t {
    // The document's file changed on disk: the next turn reads it.
    Changed,
    // News from the evaluation thread waits: the next turn takes it.
    News,
};

// Called from any thread; shared by the document, its watcher and its evaluation thread.
using Waker = std::shared_ptr<const std::function<void(Wake)>>;

struct Options {
    // Durable ports are written into the text at once (`--eager-write`).
    bool eager = false;
    // Every turn steps the agents in real time and polls the data files and used documents.
    // The render verb runs its own simulated clock, and the test driver steps them by hand.
    bool live = true;
    // How long a view may show held results before it is marked as running.
    Duration disclosure_delay = std::chrono::milliseconds(200);
    // Walks go out on the one evaluation thread only, never beside it on a quick lane.
    bool one_lane = false;
    // A document changed on disk (or one it uses) is read, gathered and elaborated on a
    // thread of its own: until the new program is ready, turns go on with the last one,
    // drawing its picture and committing gestures to it. The window's way; the render verb
    // and the tools load where they run, so that their runs stay the same from run to run.
    bool load_aside = false;
    // Where the document, the files it loads and its write-backs reach the file system, and
    // whose clocks and waits they keep: chosen once, here. It outlives the document.
    disk::Disk* disk = &disk::system_disk();
};

// The gestures of one turn, at most one entry per port in each list.
struct Gestures {
    std::vector<NavWrite> navs;
    std::vector<std::pair<std::string, Ask>> requests;
};

// What a frame paints. Shared: a turn that changes nothing answers the same picture.
struct Picture {
    paint::WinScene scene;
    std::optional<Value> theme;
    std::optional<paint::Rgb> ground;
};

// What the footer and the log panel show of the document. Shared like the picture.
struct Facts {
    // The standing problems, in order.
    std::vector<log::Standing> standing;
    std::vector<std::string> pending_ports;  // in declaration order
    // The pending rewrites asked for wait for the text on disk to stand still (`waiting` says
    // how long ago it changed).
    bool pending_wait = false;
    std::vector<std::string> written_state;  // state ports written since their initials
    std::string file;                        // the document's file name, for people
    // What the window waits for: what a reload waits for before the save on disk counts as
    // whole, else what the rewrites asked for wait for ("waiting for doc.qrl to stand still —
    // changed 0.3 s ago"), else "{path}: {why}" of a data file its writer has kept from being
    // read for a while (its last whole value is shown meanwhile); empty when nothing waits.
    std::string waiting;
    bool has_ports = false;
    bool has_state = false;
    // Some failure ran into a limit: a retry computes it again.
    bool retry = false;
    // Why the picture is the last one that drew, kept up (still: no controls, nothing running)
    // while the document's save cannot draw `main` at all (none parsed, or `main` itself is
    // refused), so that an editor's half save never blanks the page; empty when the picture
    // is the document's own.
    std::string stale;

    // A turn hands out new facts only when they differ in some field from the last.
    friend bool operator==(const Facts&, const Facts&) = default;
};

// The render verb's clock: simulated seconds since its first frame (frame k is at k / fps).
// A turn given one fires the agents due before its time, every step they take, in place of
// the real-time steps of a live turn. It only moves forward between loads.
struct RenderClock {
    double seconds = 0;
};

// How the render clock stopped at a turn's time.
struct ClockStop {
    bool quiet = false;               // every agent's guard is false
    std::optional<std::string> error; // an agent failed
};

struct Turn {
    std::shared_ptr<const Picture> picture;
    std::shared_ptr<const Facts> facts;
    // When the next turn is due without a wake: the next agent, watch or poll (no earlier
    // than 2 ms ahead) or disclosure; none when only a wake brings news.
    std::optional<Instant> wake;
    // The picture or the facts differ from the last turn's.
    bool changed = false;
    // Nothing is wanted or in flight: the picture shows everything computed.
    bool settled = false;
    // The log records the turn made.
    std::vector<log::Record> logged;
    // How the render clock stopped, for a turn given one. When an agent failed, the turn
    // took in no news and sent out no walk: the run ends on what was shown before.
    std::optional<ClockStop> clock;
};

// What `Document::wait` waits for.
enum class Until : std::uint8_t {
    // The walk the picture wants has gone out: a walk of an older revision (the roots
    // nobody shows that no write reached) has ended, so that this revision's starts now.
    Started,
    // Everything the picture shows has landed: it shows nothing held. The rest of the walk
    // goes on behind it.
    Shown,
    // Every walk has ended: every definition is evaluated and its problems are told.
    Everything,
};

// What a port holds against what a control request would make it hold.
struct PortLook {
    bool held = false; // the port holds a value
    bool same = false; // the request would leave it as it is
    bool none = false; // it holds `none`
};

class Document {
public:
    // Opens the document at `path` and loads it. Fails only when the path cannot be
    // canonicalised ("file not found"); a document that cannot be read opens empty.
    static Result<std::unique_ptr<Document>> open(const std::filesystem::path& path, Waker waker,
                                                  Options options = {});
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;
    // Cancels the walk in flight and joins the threads the document started.
    ~Document();

    // One turn, in this order: a changed document is read, the gestures are committed, agents
    // and watches run (when live) or the agents are stepped to the render clock's time (when
    // one is given), news is taken in, the picture is built when anything it shows may have
    // changed, and the walk it wants is submitted.
    Turn turn(Instant now, Gestures gestures = {}, std::optional<RenderClock> clock = std::nullopt);
    // Turns until what `until` names has landed, taking in the walks' news between them and
    // waiting at most `patience` for each message; answers the last turn, whose picture shows
    // it. Fails with "the walk did not land" or "settle did not converge".
    Result<Turn> wait(Until until, Duration patience = std::chrono::seconds(60));
    // The last turn's answer (a turn is run when none was).
    const Turn& last();

    // ---- The footer's actions and the window's keys ---------------------------------------

    // Writes every pending rewrite into the text.
    void flush();
    // Writes every pending rewrite as the window closes, reading a changed document again
    // and waiting a few seconds at most for a writer to finish or a save to settle. False
    // when a value could not be written: each is logged at level 3 with the line it would
    // have written.
    bool close();
    // Discards every pending rewrite and reads the document again; false when none waited.
    bool reset_ports();
    // Every state port reads its initial again; false when none was written.
    bool reset_state();
    // Forgets every failure that ran into a limit, so that the next walk computes it again.
    void retry();
    // The user has looked at the problems: what stands only until then stands no longer.
    void problems_seen();
    // A hover request against the port it names.
    PortLook look(const std::string& port, const Ask& ask) const;

    // ---- Opening and the render verb ------------------------------------------------------

    // Commits `--set name=value` overrides in order; the first failure is the answer.
    Result<Unit, Msg> set_ports(const std::vector<std::string>& overrides);
    // The texts of the standing problems as they stand now.
    std::vector<std::string> problems() const;
    // Loads so far: 0 when the document could not be read.
    std::uint64_t loads() const;
    bool has_agents() const;
    // The document declares `main`, the view a frame shows.
    bool has_main() const;

    const std::filesystem::path& path() const;
    // What a port holds now; none without a value.
    std::optional<Value> port(const std::string& name) const;

    // The parts inside, for the session's own tests and benchmarks.
    Session& internals() { return *session_; }
    const Session& internals() const { return *session_; }

private:
    explicit Document(std::unique_ptr<Session> session);
    std::unique_ptr<Session> session_;
    std::optional<Turn> last_;
};

} // namespace glimmer::session
