#include "session/loader.h"

// The loader: stamps, watching and reading the document, the polls of the documents it uses;
// loading a text (gathering and elaborating it into the graph, seeding the ports, keeping the
// data-file watches by (path, port) and the stamps of the documents it uses) and what
// write-back leaves of the text and the symbols' lines; and the data files the last load
// reads, whose moved stamps bump their ports so that every view that loads one reads it again.
//
// Sections: stamps; watching and reading the file; polling what the document reads; loading a
// text; the data files' ports.

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <thread>

#include "base/file.h"
#include "base/utf8.h"
#include "data/live.h"
#include "elab/elaborate.h"
#include "elab/gather.h"
#include "eval/evaluator.h"
#include "eval/seed.h"
#include "log/log.h"

namespace glimmer::session {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The stamp of the file `path` reaches through `disk`, following a link there (a used
// document or a data file may be a link to the file its writer writes): a load stamps what
// it reads so, and the polls compare so.
std::optional<Stamp> followed_stamp(const fs::path& path, Disk& disk) {
    return disk::stamp_at(disk, path, disk::Links::Follow);
}

} // namespace

// ---- Watching and reading the file -------------------------------------------------------

Loader::Loader(fs::path canonical, Disk& disk, const std::function<Instant()>& clock)
    : path_(std::move(canonical)), disk_(disk), clock_(clock), files_(std::make_shared<data::LiveFiles>(disk)),
      told_(std::make_shared<Told>(path_, disk)) {
    if (path_.has_filename())
        file_name_ = path_.filename().string();
    next_poll_ = clock_();
}

bool Loader::watch(watch::Handler handler) {
    if (!path_.has_parent_path())
        return false;
    auto w = watch::Watcher::make(std::move(handler));
    if (!w.ok() || !(*w)->watch(path_.parent_path()).ok())
        return false;
    watcher_ = std::move(w).value();
    return true;
}

Result<std::string> read_document(const fs::path& path, Disk& disk, std::mutex* held, disk::Reads reads) {
    // A text caught in the middle of another program's write in place is read again (see
    // `disk::read_document`); the lock is held only while the file is open. Every look, read
    // and wait goes through the disk, and so does its clock.
    auto read = [&] { return disk::read_document(disk, path, held, reads); };
    Result<std::string> r = read();
    // An editor that saves by renaming a new file over the document, or by moving the old
    // one aside first, leaves the name empty for a moment: a document missing now is looked
    // for again a few times before it counts as missing, and one that is back by the time
    // it is looked for is read again at once.
    bool read_again = false;
    for (auto wait = 10ms; !r.ok() && wait <= 80ms; wait *= 2) {
        struct stat st {};
        if (disk.stat_at(AT_FDCWD, path.c_str(), st) == 0) {
            // There: the failure was its absence a moment ago, or it is its own.
            if (read_again)
                break;
            read_again = true;
        } else if (errno == ENOENT) {
            disk.pause(wait);
        } else {
            break;
        }
        r = read();
    }
    const std::string where = utf8::valid(path.string()) ? path.string() : "the document";
    if (!r.ok())
        return Error("read error: " + where + ": " + r.error().text());
    if (utf8::looks_utf16(*r))
        return Error("read error: " + where + ": " + std::string(utf8::UTF16_REFUSAL));
    if (auto bad = utf8::first_invalid(*r))
        return Error("read error: " + where + ": the file is not UTF-8 text (byte " + std::to_string(*bad) +
                     " is not)");
    return std::move(r).value();
}

void Loader::say_read_failure(const std::optional<std::string>& failure) {
    // Said once, until a read succeeds or the failure changes: a close that waits for a
    // moved document asks again and again.
    if (failure && failure != read_failure_)
        log::record(log::Level::Error, *failure);
    read_failure_ = failure;
}

void Loader::read_landed(const std::optional<std::string>& failure, std::optional<glimmer::SyntaxTree> tree,
                         graph::Reuse reuse) {
    say_read_failure(failure);
    if (tree && !parsed_)
        parsed_ = std::move(tree);
    reuse_ = std::move(reuse);
}

std::optional<std::string> Loader::read_text() {
    Result<std::string> r = read_document(path_, disk());
    say_read_failure(r.ok() ? std::nullopt : std::optional<std::string>(r.error().text()));
    if (!r.ok())
        return std::nullopt;
    return std::move(r).value();
}

// ---- Polling what the document reads -----------------------------------------------------

std::optional<Stamp> Loader::stamp_of(const fs::path& path) const { return followed_stamp(path, disk()); }

bool Loader::used_changed(Instant now) {
    if (use_stamps_.empty() || now < next_poll_)
        return false;
    next_poll_ = now + POLL_EVERY;
    for (const auto& [p, stamp] : use_stamps_)
        if (stamp_of(p) != stamp)
            return true;
    return false;
}

bool Loader::polls_quiet(Instant now) {
    const bool uses_due = !use_stamps_.empty() && now >= next_poll_;
    if (uses_due)
        for (const auto& [p, stamp] : use_stamps_)
            if (stamp_of(p) != stamp)
                return false;
    for (const WatchRt& w : watches_)
        if (now >= w.due && (stamp_of(w.path) != w.stamp || settled_since_read(w)))
            return false;
    if (uses_due)
        next_poll_ = now + POLL_EVERY;
    for (WatchRt& w : watches_)
        if (now >= w.due)
            w.due = now + POLL_EVERY;
    return true;
}

// ---- Loading a text -----------------------------------------------------------------------

Prepared prepare(const fs::path& path, std::shared_ptr<const std::string> text, std::optional<LastParse> last,
                 Graph graph, bool publish, graph::Reuse reuse, Disk& disk) {
    Prepared p;
    Workspace ws = graph::gather(path, *text, std::move(last), disk);
    for (std::size_t i = 1; i < ws.docs.size(); ++i)
        p.use_stamps.emplace_back(ws.docs[i].path, followed_stamp(ws.docs[i].path, disk));
    // A used document that could not be read is watched too: when it comes back it counts
    // as changed, and the document is loaded again.
    for (fs::path& u : ws.unread) {
        std::optional<Stamp> stamp = followed_stamp(u, disk);
        p.use_stamps.emplace_back(std::move(u), stamp);
    }

    // A fiber whose components changed replaces its old declaration; what was computed
    // with the old components would otherwise stay memoised under the same node ids.
    const std::uint64_t replaced = graph.fiber_replacements();
    // The graph interned into (the last load's, or a copy of it) takes back the intern
    // table that load left rather than hashing every node into a new one.
    reuse.give_intern_table(graph);
    p.el = graph::elaborate(ws, graph, &reuse);
    p.fibers_replaced = graph.fiber_replacements() != replaced;
    if (publish) {
        p.published = graph.snapshot();
        p.index = Program::index(p.el.symbols, graph.size());
    }
    // Until the next load the graph installed is only read: its table waits with the reuse
    // for that load, elaborated into this graph or into a copy of it.
    reuse.keep_intern_table(graph);
    p.graph = std::move(graph);

    p.parsed_clean = ws.root_parsed_clean;
    if (ws.root_parsed_clean) {
        // The tree is kept for the next load's reparse, without the expressions of the
        // bindings that load can take from records.
        reuse.let_go_of_bodies(ws.docs.front().doc, ws.root_text);
        p.tree = std::move(ws.docs.front().doc);
    } else {
        reuse.clear(); // found only through the items the next reparse keeps from the tree
    }
    p.reuse = std::move(reuse);
    p.gather_diags = std::move(ws.diags);
    p.text = std::move(text);
    return p;
}

std::optional<LastParse> Loader::take_last_parse() {
    std::optional<LastParse> last;
    if (parsed_)
        last.emplace(LastParse{*text_, std::move(*parsed_)});
    parsed_.reset();
    return last;
}

Loader::Loaded Loader::load(std::string new_text, eval::Evaluator& ev) {
    // The declarations the last text shares with this one are taken from its tree.
    std::optional<LastParse> last = take_last_parse();
    Prepared p = prepare(path_, std::make_shared<const std::string>(std::move(new_text)), std::move(last),
                         std::move(program_.graph), false, take_reuse(), disk());
    Leftovers left;
    return install(std::move(p), ev, left);
}

Loader::Loaded Loader::install(Prepared p, eval::Evaluator& ev, Leftovers& left) {
    text_ = std::move(p.text);
    ++load_count_;
    std::string name = file_name_ && utf8::valid(*file_name_) ? *file_name_ : "the document";
    log::record(log::Level::Note, load_count_ == 1
                                      ? "loaded " + name
                                      : "reloaded " + name + " (load " + std::to_string(load_count_) + ")");

    left.graph = std::move(program_.graph);
    program_.graph = std::move(p.graph);
    if (p.fibers_replaced)
        ev.forget_memos();

    // The last load's symbol list is done with: its storage serves the next load's.
    std::vector<Symbol> done = std::move(program_.symbols);
    if (p.index)
        program_.set_symbols(std::move(p.el.symbols), std::move(*p.index));
    else
        program_.set_symbols(std::move(p.el.symbols));
    reuse_ = std::move(p.reuse);
    reuse_.recycle_symbols(std::move(done), program_.symbols.size());
    parsed_clean_ = p.parsed_clean;
    parsed_ = std::move(p.tree);
    diags_ = std::move(p.gather_diags);
    diags_.insert(diags_.end(), std::make_move_iterator(p.el.diags.begin()),
                  std::make_move_iterator(p.el.diags.end()));

    const Instant now = clock_();
    use_stamps_ = std::move(p.use_stamps);
    next_poll_ = now + POLL_EVERY;

    seed_order_ = std::move(p.el.names);
    std::set<std::string> reseeded;
    seed_errors_ = eval::seed_ports(program_.graph, program_.symbols, seed_order_, ev, &reseeded);

    // Data-file watches keep their stamps and counts by (path, port).
    std::map<std::pair<std::string, std::string>, std::pair<std::optional<Stamp>, std::uint64_t>> old_watches;
    for (WatchRt& w : watches_)
        old_watches[{w.path.string(), w.port}] = {w.stamp, w.changes};
    watches_.clear();
    for (const LoadDecl& d : p.el.loads) {
        WatchRt w;
        w.path = d.path;
        w.port = d.name;
        w.due = now;
        auto it = old_watches.find({w.path.string(), w.port});
        if (it != old_watches.end()) {
            w.stamp = it->second.first;
            w.changes = it->second.second;
        } else {
            w.stamp = stamp_of(w.path);
        }
        watches_.push_back(std::move(w));
    }
    // What was kept of a file that no load reads any more goes with it.
    for (const auto& old : old_watches) {
        const std::string& path = old.first.first;
        auto reads_it = [&](const WatchRt& w) { return w.path.string() == path; };
        if (std::none_of(watches_.begin(), watches_.end(), reads_it))
            files_->forget(path);
    }

    return Loaded{std::move(p.el.agents), now, std::move(reseeded)};
}

void Loader::wrote(std::string written, const std::map<std::size_t, std::ptrdiff_t>& shift_at) {
    text_ = std::make_shared<const std::string>(std::move(written));
    parsed_.reset();
    reuse_.clear();
    for (Symbol& s : program_.symbols) {
        std::ptrdiff_t shift = 0;
        for (const auto& [line, by] : shift_at) {
            if (line >= s.line)
                break;
            shift += by;
        }
        if (shift != 0 && s.line != 0)
            s.line = static_cast<std::uint64_t>(static_cast<std::ptrdiff_t>(s.line) + shift);
    }
}

void Loader::reseed(eval::Evaluator& ev) {
    seed_errors_ = eval::seed_missing_ports(program_.graph, program_.symbols, seed_order_, ev);
}

// ---- The data files' ports ----------------------------------------------------------------

bool Loader::settled_since_read(const WatchRt& w) const { return files_->read_again_due(w.path.string()); }

std::vector<std::string> Loader::data_waits() const {
    std::vector<std::string> out;
    for (const data::LiveFiles::HeldUp& h : files_->held_up(clock_()))
        out.push_back(h.why);
    return out;
}

void Loader::poll_loads(Instant now, eval::Evaluator& ev) {
    for (WatchRt& w : watches_) {
        if (now < w.due)
            continue;
        w.due = now + POLL_EVERY;
        std::optional<Stamp> fresh = stamp_of(w.path);
        if (fresh == w.stamp && !settled_since_read(w))
            continue;
        // The new stamp is kept even when the bump is refused, so one change is not retried.
        w.stamp = fresh;
        ++w.changes;
        Value bumped = Value::real(1.0);
        if (const Value* held = ev.port(w.port)) {
            if (const std::int64_t* i = held->if_int())
                bumped = Value::real(double(*i) + 1.0);
            else if (const double* r = held->if_real())
                bumped = Value::real(*r + 1.0);
        }
        std::vector<std::pair<std::string, Value>> batch;
        batch.emplace_back(w.port, std::move(bumped));
        if (auto r = ev.commit(std::move(batch)); !r.ok())
            log::record(log::Level::Error, "watcher on `" + w.port + "`: " + r.error());
    }
}

} // namespace glimmer::session
