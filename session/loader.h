#pragma once
// Loading: the document's file and its last text, the loaded program (program.h) with the
// diagnostics of the last load, and what that load reads besides its own text (the documents
// it uses, the data files it loads), judged by their stamps.
//
//   file::Stamp       a file's metadata, compared instead of its bytes
//   WatchRt           one data file the last load reads, kept over loads
//   read_document     the file's text, or the failure to log
//   Prepared, prepare what gathering and elaborating a text makes, before the session changes
//   Loader            the part, and its operations: read, load (prepare, install), poll
//
// The loader belongs to the thread that drives the session. The watcher's thread only raises
// the flag `disk_changed`; the reading thread (reading.h) runs `read_document` and `prepare`
// on what a job carries, and touches nothing of the loader.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/result.h"
#include "elab/elaborated.h"
#include "elab/gather.h"
#include "elab/reuse.h"
#include "syntax/ast.h"
#include "platform/watch.h"
#include "session/changes.h"
#include "session/program.h"
#include "session/told.h"

namespace glimmer::eval {
class Evaluator;
}

namespace glimmer::data {
class LiveFiles;
}

namespace glimmer::session {

// One data file the last load reads with `load`.
struct WatchRt {
    std::filesystem::path path;
    // The synthetic port "#load:<path>" that a change bumps.
    std::string port;
    Instant due;
    std::optional<Stamp> stamp;
    // Changes seen; kept over loads by (path, port).
    std::uint64_t changes = 0;
};

// The text of the document at `path`, read through `disk`, or the failure whose text is the
// line to log ("read error: ..."): what every read of the document reads it by. A document
// missing for a moment (an editor saving by rename) is looked for again a few times, each
// after a pause of the disk. `held`, when given, is held while the file is open: the session's
// write-back takes it too, and a file its own thread holds open would look to it like another
// program writing. `reads` says who makes sure the text is no half of a save
// (`disk::read_document`).
Result<std::string> read_document(const std::filesystem::path& path, Disk& disk, std::mutex* held = nullptr,
                                  disk::Reads reads = disk::Reads::Steady);

// What gathering and elaborating a text made, before anything of the session changed.
struct Prepared {
    // The text, shared with whoever compares against it while it is the last one loaded.
    std::shared_ptr<const std::string> text;
    // The graph the text was elaborated into, and an immutable copy of it for walk jobs
    // (none when the caller publishes its own).
    Graph graph;
    std::shared_ptr<const Graph> published;
    // Elaboration replaced a fiber's definition: results memoised under its nodes are stale.
    bool fibers_replaced = false;
    Elaborated el;
    // The gathering diagnostics (the elaboration's are in `el`).
    std::vector<Diag> gather_diags;
    // Every used document, read or not, with its stamp taken as it was gathered.
    std::vector<std::pair<std::filesystem::path, std::optional<Stamp>>> use_stamps;
    // Whether the root parsed without a problem; its syntax tree, kept for the next load when
    // it did.
    bool parsed_clean = false;
    std::optional<glimmer::SyntaxTree> tree;
    // What the elaboration leaves for the next one into this graph (or a copy of it).
    graph::Reuse reuse;
    // The lookups of the new symbols, made with the published copy.
    std::optional<Program::Index> index;
};

// Gathers `text` as the document at `path` (reading the documents it uses) and elaborates it
// into `graph`, taking what `reuse` kept of the last elaboration into it (the graph, or the
// graph it was copied from); with `publish`, also makes the copy for walk jobs and the
// symbols' lookups. The used documents are looked at and read through `disk`. Reads and
// changes nothing of a session: it runs on whichever thread holds its arguments.
Prepared prepare(const std::filesystem::path& path, std::shared_ptr<const std::string> text,
                 std::optional<LastParse> last, Graph graph, bool publish, graph::Reuse reuse, Disk& disk);


// The loader owns the loaded program and is the only one that changes it: the parts that only
// read it take a `const Program&`, and the symbols' lookups stay made from the symbols they
// index.
class Loader {
public:
    // `path` is canonical. Reads, of the document and of the data files its loads read, go
    // through `disk` and wait through it, and the polls and a load's instants read `clock`
    // (the disk's steady clock): the session's, which outlive the loader.
    Loader(std::filesystem::path path, Disk& disk, const std::function<Instant()>& clock);
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The graph and the symbols of the last load.
    const Program& program() const { return program_; }
    // The last load's gathering diagnostics, then its elaboration diagnostics.
    const std::vector<Diag>& diags() const { return diags_; }
    // The last text loaded, or written by write-back.
    const std::string& text() const { return *text_; }
    // The same, shared: a text read on another thread is compared with it there.
    const std::shared_ptr<const std::string>& shared_text() const { return text_; }
    // Whether the last text loaded parsed without a problem (write-back keeps its lines and
    // so its parse).
    bool parsed_clean() const { return parsed_clean_; }
    // The data files the last load reads, in declaration order.
    const std::vector<WatchRt>& watches() const { return watches_; }
    // What the reads of those files left (their last whole values, what a read again waits
    // for), kept beside their watches and let go of with them: the session hands it to every
    // evaluator it runs, whose `load` reads through it.
    const std::shared_ptr<data::LiveFiles>& live_files() const { return files_; }
    // "{path}: {why}" for each data file a writer has kept from being read for a while,
    // by path: the last whole value stands meanwhile.
    std::vector<std::string> data_waits() const;
    // Every used document of the last load, in gathering order, with its stamp then.
    const std::vector<std::pair<std::filesystem::path, std::optional<Stamp>>>& use_stamps() const {
        return use_stamps_;
    }
    // When the used documents are next looked at.
    Instant next_poll() const { return next_poll_; }
    // Loads so far; 0 when the document could not be read.
    std::uint64_t load_count() const { return load_count_; }
    // What the last load's elaboration kept for the next, and what it took from the one before.
    const graph::Reuse& reuse() const { return reuse_; }

    // "line {}: initial for `{}`: {}" per port whose initial value failed at the last seeding.
    const std::vector<std::string>& seed_errors() const { return seed_errors_; }
    // The document's file name; none when the path has none.
    const std::optional<std::string>& file_name() const { return file_name_; }
    // Raised from the watcher's thread when the document changed on disk.
    const std::shared_ptr<std::atomic<bool>>& disk_changed() const { return disk_changed_; }
    // What the watcher told of the document's saves (told on the watcher's thread).
    const std::shared_ptr<Told>& told() const { return told_; }
    // Watches the document's folder with `handler`; false when that cannot be done (the
    // session still works, it only misses edits).
    bool watch(watch::Handler handler);
    // Ends the watcher's thread: nothing it calls may outlive the session.
    void stop_watching() { watcher_.reset(); }

    // The file's text, or the failure logged with the file's path: once, until a read
    // succeeds or fails otherwise (a close that waits to write into a moved document reads
    // it again many times).
    std::optional<std::string> read_text();
    // The failure of the last read of the document ("read error: ..."), while it lasts: none
    // once a read succeeds. The document it leaves (the last one read, or none) is not the
    // file's, so it stands as the document's first problem.
    const std::optional<std::string>& read_failure() const { return read_failure_; }
    // What a load leaves to the session's other parts.
    struct Loaded {
        // The agents the text declares.
        std::vector<AgentDef> agents;
        // When the load was made: the data files and agents are due from then.
        Instant at;
        // The ports whose value or failure the load's seeding changed, and those it removed
        // (see `eval::seed_ports`).
        std::set<std::string> reseeded;
    };
    // Installs `text`: gathers and elaborates it into the graph, seeds the ports of `ev` and
    // keeps the data-file watches by (path, port). Never fails: problems become diagnostics.
    Loaded load(std::string text, eval::Evaluator& ev);
    // The syntax tree kept from the last load with the text it was parsed from, for the next
    // `prepare` (which spends it); none when none was kept. The text stays alive while the
    // loader or `shared_text`'s holder keeps it.
    std::optional<LastParse> take_last_parse();
    // What the last elaboration kept for the next one, for the next `prepare` (which hands it
    // back with the load it prepares); the loader keeps none meanwhile.
    graph::Reuse take_reuse() { return std::exchange(reuse_, {}); }
    // A read made elsewhere that loaded nothing: the failure it met, said as `read_text` says
    // one, and the tree and reuse it was handed, kept again (the text is still the last one).
    void read_landed(const std::optional<std::string>& failure, std::optional<glimmer::SyntaxTree> tree,
                     graph::Reuse reuse);
    // A read made elsewhere that succeeded, and whose text is being installed.
    void read_landed(std::nullopt_t) { say_read_failure(std::nullopt); }
    // What an install leaves behind, for the caller to let go of where it costs nothing.
    struct Leftovers {
        Graph graph;
        std::vector<Symbol> symbols;
    };
    // The second half of `load`: `p`, prepared from a graph equal to this one, becomes the
    // program (the last text, the graph, symbols and diagnostics), and the ports of `ev` are
    // seeded and the data-file watches kept as `load` does. The old graph and symbols are
    // moved into `left`.
    Loaded install(Prepared p, eval::Evaluator& ev, Leftovers& left);
    // Write-back replaced the document with `written`, in which each declaration starting at
    // a line of `shift_at` gained (or, negative, lost) that many lines: the text becomes
    // what was written, and the lines of the symbols below each such declaration follow it
    // (the watcher's event for the write finds the text unchanged and loads nothing).
    void wrote(std::string written, const std::map<std::size_t, std::ptrdiff_t>& shift_at);
    // Seeds again the ports of the last load that `ev` holds no value of.
    void reseed(eval::Evaluator& ev);
    // Whether a used document changed (looked at every 100 ms from `now`).
    bool used_changed(Instant now);
    // Bumps the port of each data file whose stamp changed in `ev`; each is looked at every
    // 100 ms.
    void poll_loads(Instant now, eval::Evaluator& ev);
    // Whether a turn has loading to do: the document changed on disk, or, given `poll_at`, a
    // poll then would find something new (see `polls_quiet`).
    bool has_work(std::optional<Instant> poll_at) {
        return disk_changed_->load() || (poll_at && !polls_quiet(*poll_at));
    }
    // Whether the polls at `now` would find nothing new: the stamps due are read, and when
    // none moved their next looks are set as the polls would set them; when one moved,
    // nothing changes, and the polls find it.
    bool polls_quiet(Instant now);

private:
    friend struct LoaderProbe;

    // Whether the last read of the watched file was made while it was being written and what
    // it awaited has come since: it is read again, though its stamp may not have moved.
    bool settled_since_read(const WatchRt& w) const;
    // How often a used document or a data file is looked at.
    static constexpr std::chrono::milliseconds POLL_EVERY{100};
    std::filesystem::path path_;
    Program program_;
    // The failure of the last read, as logged; none after a read that succeeded.
    std::optional<std::string> read_failure_;
    // The disk the document and its data files are read through, and the session's clock.
    Disk& disk_;
    const std::function<Instant()>& clock_;
    Disk& disk() const { return disk_; }
    // The stamp of a file the document reads, looked at through the disk, following a link.
    std::optional<Stamp> stamp_of(const std::filesystem::path& path) const;
    void say_read_failure(const std::optional<std::string>& failure);
    std::vector<Diag> diags_;
    std::shared_ptr<const std::string> text_ = std::make_shared<const std::string>();
    bool parsed_clean_ = false;
    // The syntax tree `text_` parsed to at the last load, when it had no problem, whatever the
    // text's length: the next load parses again only the declarations an edit changed and
    // leaves the others where they stand in it, so a reload of a large document neither
    // parses it whole nor builds its tree afresh (which a document let go of its tree for,
    // and then paid for in fresh pages at every load). Gone once write-back replaces the text.
    std::optional<glimmer::SyntaxTree> parsed_;
    // What elaboration made of each binding of `parsed_`, for the next load's unchanged ones.
    graph::Reuse reuse_;
    std::vector<WatchRt> watches_;
    std::shared_ptr<data::LiveFiles> files_;
    std::vector<std::pair<std::filesystem::path, std::optional<Stamp>>> use_stamps_;
    Instant next_poll_;
    std::uint64_t load_count_ = 0;
    std::vector<std::string> seed_errors_;
    // Every port name once, each after the ports its initial value reads.
    std::vector<std::string> seed_order_;
    std::optional<std::string> file_name_;
    std::unique_ptr<watch::Watcher> watcher_;
    std::shared_ptr<std::atomic<bool>> disk_changed_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<Told> told_;
};

} // namespace glimmer::session
