#include "session/replace.h"

// Sections: a folder and what may stand in it · stopped at every step · interleaved with an
// editor's save · two writers interleaved · leftovers · what the new file carries.
//
// The write protocol is walked a call at a time through a disk that stops there (a kill), or
// lets another writer or an editor take its steps there; after each, what a next window finds
// is checked against what a user may rely on:
//   - the document holds a whole text (the old, a new one, an editor's save), or the next
//     window leaves it as it is and names the kept file that holds the whole new text;
//   - every text an editor saved is in the document or in a kept, named file;
//   - no answer and no name says something untrue: Written is in the document, DiskChanged
//     found another text, a kept copy is whole, a file named as an edit holds one;
//   - mode and extended attributes are the old file's; another name reaches the document;
//   - nothing else is left beside it.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

#include "session/record.h"
#include "session/writer.h"
#include "tests/fixtures/eventually.h"
#include "tests/session/fixture.h"
#include "tests/session/scratch.h"
#include "tests/session/step_disk.h"

namespace glimmer::session {
namespace {

using testing::read_file;
using testing::Scratch;
using testing::PowerCut;
using testing::StepDisk;
using Kind = WriteOutcome::Kind;
using namespace std::chrono_literals;

// ---- a folder and what may stand in it ----

const std::string OLD = "port speed = 1.0\nport gain = 1.0\nnote = 0   # the longest line is the last\n";
// Shorter than the old text (its end is left over until the document is cut to length), and
// longer.
const std::string SHORTER = "port speed = 2\nport gain = 1.0\nnote = 0   # the longest line is the last\n";
const std::string LONGER = "port speed = 2.000001\nport gain = 1.0\nnote = 0   # the longest line is the last\n";
const std::string GAIN = "port speed = 1.0\nport gain = 3\nnote = 0   # the longest line is the last\n";
const std::string EDITOR = "port speed = 1.0\nport gain = 1.0\nnote = 1   # saved by an editor\n";

constexpr unsigned MODE = 0640;
constexpr std::string_view ORIGIN = "lab 3";

// Where the folders are made: in memory where the system has a place for it, since the walks
// make and remove thousands of files and the protocol's calls work alike there.
// Looked for once: every state of a walk makes its folders there.
std::filesystem::path scratch_place() {
    static const std::filesystem::path place = [] {
        std::error_code ec;
        if (std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0)
            return std::filesystem::path("/dev/shm");
        return std::filesystem::temp_directory_path();
    }();
    return place;
}

// A document in a folder of its own, private to its group, with an extended attribute, and
// with a second name when `linked`; and a state home of its own, whose state folder holds
// what the program records while it writes this document and nothing else.
struct Folder {
    Scratch dir{scratch_place()};
    Scratch state{scratch_place()};
    std::string doc;
    std::string link;
    bool attributes = false;

    // Its state folder is made by the first write-back where `fresh` (a new account, or one
    // whose state folder the user removed), else it stands already.
    Folder(const std::string& text, bool linked, bool fresh = false) {
        if (!fresh)
            ::mkdir(records().c_str(), 0700);
        doc = dir.write("plot.qrl", text);
        ::chmod(doc.c_str(), MODE);
        attributes = ::setxattr(doc.c_str(), "user.origin", ORIGIN.data(), ORIGIN.size(), 0) == 0;
        if (linked) {
            link = dir.path("other.qrl");
            if (::link(doc.c_str(), link.c_str()) != 0)
                link.clear();
        }
    }

    // The state home the disks of a walk's runs are given, and its state folder.
    const std::string& home() const { return state.dir(); }
    std::string records() const { return state.path("glimmerview"); }
    // The folders a power cut puts back.
    std::vector<std::string> cut_folders() const { return {dir.dir(), records(), home()}; }

    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir.dir()))
            out.push_back(e.path().filename().string());
        return out;
    }
};

SaveRule stepping(Disk& disk) { return SaveRule{{}, 0ms, QUIET_FOR, &disk, {}}; }

// What a next window finds once it has cleared the leftovers, against the texts the document
// may whole hold, the texts editors saved, and the new texts a kept copy may hold. Empty when
// all holds; else each fault on a line.
std::string check_found(const Folder& f, const Leftovers& left, const std::vector<std::string>& whole,
                        const std::vector<std::string>& saves, const std::vector<std::string>& news,
                        const std::vector<std::string>& elsewhere = {}, const std::vector<std::string>& counted = {}) {
    std::string faults;
    auto fault = [&](const std::string& what) { faults += what + "\n"; };
    auto among = [](const std::vector<std::string>& texts, const std::string& t) {
        return std::find(texts.begin(), texts.end(), t) != texts.end();
    };
    const std::string d = read_file(f.doc);
    if (!among(whole, d) && left.kept.empty())
        fault("the document holds no whole text and no copy is named: [" + d + "]");
    std::vector<std::string> held{d};
    for (const std::string& k : left.kept) {
        std::string t = read_file(k);
        if (!among(news, t))
            fault("a copy named whole is not: [" + t + "]");
        held.push_back(t);
    }
    for (const std::string& e : left.edits) {
        std::string t = read_file(e);
        if (!among(saves, t) || t == d)
            fault("a file named as an edit the document lacks is none: [" + t + "]");
        held.push_back(t);
    }
    for (const std::string& t : elsewhere)
        held.push_back(t);
    for (const std::string& s : saves)
        if (!among(held, s))
            fault("an editor's save is lost: [" + s + "]");
    std::vector<std::string> named{"plot.qrl"};
    named.insert(named.end(), counted.begin(), counted.end());
    if (!f.link.empty())
        named.push_back("other.qrl");
    for (const auto* list : {&left.kept, &left.edits})
        for (const std::string& p : *list)
            named.push_back(std::filesystem::path(p).filename().string());
    for (const std::string& e : f.entries())
        if (!among(named, e))
            fault("left beside the document without a word: " + e);
    struct stat st {};
    ::stat(f.doc.c_str(), &st);
    // An editor's save is the editor's file, with what the editor gave it.
    if (d != EDITOR) {
        if ((st.st_mode & 07777) != MODE)
            fault("the mode is not the old file's");
        char buf[64];
        ssize_t n = ::getxattr(f.doc.c_str(), "user.origin", buf, sizeof buf);
        if (f.attributes && std::string_view(buf, n > 0 ? std::size_t(n) : 0) != ORIGIN)
            fault("an extended attribute is not the old file's");
    }
    if (!f.link.empty() && d != EDITOR) {
        struct stat other {};
        ::stat(f.link.c_str(), &other);
        if (other.st_ino != st.st_ino)
            fault("the other name no longer reaches the document");
    }
    return faults;
}

// What an answer says, checked against the document as it stood when it was given; `later`
// are texts an editor may have put in place after the write took effect.
std::string check_answer(const Result<WriteOutcome, Msg>& out, const std::string& text, const std::string& doc_then,
                         const std::vector<std::string>& later = {}) {
    if (!out.ok())
        return "the write failed: " + out.error() + "\n";
    if (out->kind == Kind::Written && doc_then != text &&
        std::find(later.begin(), later.end(), doc_then) == later.end())
        return "Written, but the document does not hold the text\n";
    if (out->kind == Kind::DiskChanged && doc_then == OLD)
        return "DiskChanged, but the document holds the text loaded\n";
    return "";
}

// The document's text now, read without waiting: an in-place write holds a lease that makes
// an ordinary open wait until it is done (and a writer stopped midway never is).
std::string read_now(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == EWOULDBLOCK ? "<held by a write-back>" : "<missing>";
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

// How many calls a whole write-back makes.
int calls_of(bool linked, const std::string& text, bool fresh = false) {
    Folder f(OLD, linked, fresh);
    StepDisk disk(StepDisk::FIRST_PID, f.home());
    auto out = replace_document(f.doc, OLD, text, stepping(disk));
    EXPECT_TRUE(out.ok() && out->kind == Kind::Written);
    return disk.calls;
}

// ---- stopped at every step ----

// A writer stopped before any one of its calls, then a next window that clears the leftovers,
// itself stopped before any one of its calls and followed by another: the document is whole,
// or the whole new text is kept and named, and nothing else stays, in its folder or in the
// state folder (`check_state_folder`). A stop is a kill (all the writer did stays), or with
// `power` a power cut of the document's folder and the state folder alike: each folder's
// names as its last flush left them, and each file's text as its last flush left it, with
// some of what followed landed (see `landing_at`). At every step
// the writer's cut also lands in each other way there is to land what it had not flushed
// (none, some or all of each folder's changes of names, the writes or not), followed by a
// next window. A text the writer answered Written is the document's after either.
struct Walked {
    int states = 0;
    // How many of them a next window found written into, unproved, and kept the text of.
    int kept = 0;
    // How many swaps' records a power cut lost, leaving their new file beside the document,
    // named and never touched.
    int unrecorded = 0;
    // Whether the writer makes the state folder (see `Folder`); the clearing is then walked
    // whole only.
    bool fresh_state = false;
};

// What the state folder holds once a next window has cleared the document's leftovers: no
// half-made file (a record's or a kept text's part), no turn of windows all gone, no record
// the window neither acted on nor named, and at most one kept text, named. Empty when all holds; else each fault on a line.
std::string check_state_folder(const Folder& f, const Leftovers& left) {
    std::string faults;
    std::vector<std::string> named;
    for (const std::string& p : left.kept)
        named.push_back(std::filesystem::path(p).filename().string());
    int kept = 0;
    for (const auto& e : std::filesystem::directory_iterator(f.records())) {
        const std::string n = e.path().filename().string();
        const bool is_named = std::find(named.begin(), named.end(), n) != named.end();
        if (n.ends_with(".part"))
            faults += "a half-made file outlives the window: " + n + "\n";
        else if (n.ends_with(".record") && !is_named)
            faults += "a record stays that the window neither acted on nor named: " + n + " (" +
                      std::to_string(e.file_size()) + " bytes)\n";
        else if (n.starts_with("turn-"))
            faults += "a turn outlives its windows: " + n + "\n";
        else if (n.starts_with("kept-") && (++kept > 1 || !is_named))
            faults += "a kept text " + std::string(is_named ? "beside another" : "that nobody names") + ": " + n + "\n";
    }
    return faults;
}

// How a cut at a stop numbered `k` lands what was not flushed, where the walk takes one way
// only: each way in turn, the writes landed in part at every other stop and the changes of
// names all landed at every other pair of stops.
PowerCut::Landing landing_at(int k) { return {k % 2 == 1, k % 4 >= 2 ? PowerCut::ALL : 0}; }

// What a swap whose record a power cut lost left beside the document: its record is never
// flushed, so a cut may lose it (or land its name without its bytes) and leave the swap's new
// file, or the old document where the exchange had put it; a next window counts such a file
// and never touches it. Each holds the old text or a start of the new one `text`.
std::vector<std::string> unrecorded_files(const Folder& f, const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& e : f.entries())
        if (const std::string t = read_file(f.dir.path(e)); e != "plot.qrl") {
            EXPECT_TRUE(text.starts_with(t) || t == OLD) << e << " holds neither text: [" << t << "]";
            out.push_back(e);
        }
    return out;
}

// The writer stopped at its call `k` (with a power cut landing as `landing`), once; then from
// what it left, a next window, and where `clearings`, a clearing stopped at each of its calls
// in turn followed by a next window. Each of these states starts from the folders as the
// writer left them, put back as they were (the same files, texts and times), rather than
// from a writer run again: the clearing's own calls differ with what the stop left, and are
// counted by the first.
void stopped_at(bool power, bool linked, const std::string& text, int writer_calls, int k, PowerCut::Landing landing,
                bool clearings, Walked& here, PowerCut::Landing* unflushed = nullptr) {
    SCOPED_TRACE(std::string(power ? "power cut, " : "killed, ") + (linked ? "linked" : "plain") +
                 (text == SHORTER ? " shorter" : " longer") + ", stopped at call " + std::to_string(k) +
                 (power ? ", landing " + std::string(landing.writes ? "writes, " : "no writes, ") +
                              (landing.names == PowerCut::ALL ? "all" : std::to_string(landing.names)) +
                              " changes of names"
                        : ""));
    Folder f(OLD, linked, here.fresh_state);
    // Follows every call even of a kill's runs, to put the folders back between them.
    PowerCut cut(f.cut_folders());
    StepDisk writer(StepDisk::FIRST_PID, f.home());
    writer.stop_at = k;
    writer.power = &cut;
    auto out = replace_document(f.doc, OLD, text, stepping(writer));
    if (k > writer_calls) {
        EXPECT_EQ(check_answer(out, text, read_file(f.doc)), "");
    }
    // A stopped writer gives no answer: what it returns after its stop is not heard.
    const bool written = k > writer_calls && out.ok() && out->kind == Kind::Written;
    out = Result<WriteOutcome, Msg>(Msg("let go")); // the replaced file closes
    if (power) {
        if (unflushed)
            *unflushed = {cut.unflushed_writes(), cut.unflushed_names()};
        cut.cut(landing);
    }
    const PowerCut::Saved left_by_writer = cut.save();
    int clearing_calls = 0;
    for (int k2 = 0; k2 == 0 || (clearings && k2 <= clearing_calls + 1); ++k2) {
        SCOPED_TRACE("the clearing stopped at " + std::to_string(k2));
        if (k2 > 0) {
            cut.restore(left_by_writer);
            StepDisk clearing(StepDisk::FIRST_PID + 1, f.home());
            clearing.stop_at = k2;
            clearing.power = &cut;
            (void)clear_leftovers(f.doc, clearing);
            if (power)
                cut.cut(landing_at(k2));
        }
        StepDisk next(StepDisk::FIRST_PID + 2, f.home());
        next.power = &cut;
        Leftovers left = clear_leftovers(f.doc, next);
        if (k2 == 0)
            clearing_calls = next.calls;
        const std::vector<std::string> whole = written ? std::vector{text} : std::vector{OLD, text};
        const std::vector<std::string> unrecorded =
            power && !linked ? unrecorded_files(f, text) : std::vector<std::string>{};
        EXPECT_EQ(check_found(f, left, whole, {}, {text}, {}, unrecorded), "");
        EXPECT_TRUE(left.edits.empty());
        EXPECT_EQ(left.set_aside, 0);
        EXPECT_EQ(left.others, int(unrecorded.size()));
        EXPECT_EQ(check_state_folder(f, left), "");
        ++here.states;
        here.kept += !left.kept.empty();
        here.unrecorded += int(unrecorded.size());
    }
}

Walked stopped_at_every_step(bool power, Walked here = {}) {
    for (bool linked : {false, true})
        for (const std::string& text : {SHORTER, LONGER}) {
            const int writer_calls = calls_of(linked, text, here.fresh_state);
            EXPECT_GT(writer_calls, 10);
            for (int k = 1; k <= writer_calls + 1; ++k) {
                PowerCut::Landing unflushed;
                stopped_at(power, linked, text, writer_calls, k, landing_at(k), !here.fresh_state, here, &unflushed);
                if (!power)
                    continue;
                // Every other way to land what the writer had not flushed.
                for (bool writes : {false, true})
                    for (std::size_t names = 0; names <= unflushed.names; ++names) {
                        const PowerCut::Landing other{writes, names};
                        const PowerCut::Landing main = landing_at(k);
                        const std::size_t main_names = std::min(main.names, unflushed.names);
                        if ((writes && !unflushed.writes) || (writes == main.writes && names == main_names))
                            continue;
                        stopped_at(power, linked, text, writer_calls, k, other, false, here);
                    }
            }
        }
    return here;
}

// The folders as they stand, to compare: each name with its file's inode, text, mode and
// time of change.
std::string folders_as_they_stand(const Folder& f) {
    std::string out;
    for (const std::string& folder : {f.dir.dir(), f.records()}) {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(folder))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        for (const std::string& n : names) {
            struct stat st {};
            ::lstat((folder + "/" + n).c_str(), &st);
            out += n + " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_mode & 07777) + " " +
                   std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " [" +
                   read_file(folder + "/" + n) + "]\n";
        }
    }
    return out;
}

// The walks start each clearing from the folders as a stopped writer left them, put back:
// after a next window has cleared them (removing, renaming and writing files in both
// folders), they stand again as they stood, the same files with the same texts and times.
TEST(WriteSteps, TheFoldersArePutBackAsAStoppedWriterLeftThem) {
    int changed = 0;
    for (bool linked : {false, true}) {
        const int writer_calls = calls_of(linked, SHORTER);
        for (int k = 1; k <= writer_calls + 1; ++k) {
            SCOPED_TRACE(std::string(linked ? "linked" : "plain") + ", stopped at call " + std::to_string(k));
            Folder f(OLD, linked);
            PowerCut cut(f.cut_folders());
            StepDisk writer(StepDisk::FIRST_PID, f.home());
            writer.stop_at = k;
            writer.power = &cut;
            (void)replace_document(f.doc, OLD, SHORTER, stepping(writer));
            const PowerCut::Saved saved = cut.save();
            const std::string before = folders_as_they_stand(f);
            StepDisk next(StepDisk::FIRST_PID + 2, f.home());
            next.power = &cut;
            (void)clear_leftovers(f.doc, next);
            changed += folders_as_they_stand(f) != before;
            cut.restore(saved);
            EXPECT_EQ(folders_as_they_stand(f), before);
        }
    }
    EXPECT_GT(changed, 0) << "no next window changed the folders: nothing was put back";
}

TEST(WriteSteps, AKillAtAnyStepLeavesAWholeTextOrTheWholeNewTextKeptAndNamed) {
    const Walked w = stopped_at_every_step(false);
    EXPECT_GT(w.kept, 0) << "a kill mid-write into the document keeps its text for the user";
    std::printf("[ states   ] a writer and then a next window killed at every step: %d (%d kept from "
                "their records)\n",
                w.states, w.kept);
}

// A power cut at any step of the first write-back, which makes the state folder: a record
// the write needs is on the disk before the document changes, the folder's name with it.
TEST(WriteSteps, APowerCutAsTheStateFolderIsMadeLosesNoRecord) {
    Walked w;
    w.fresh_state = true;
    w = stopped_at_every_step(true, w);
    std::printf("[ states   ] a first writer, which makes the state folder, and then a next window cut off by a "
                "power cut at every step: %d (%d kept from their records)\n",
                w.states, w.kept);
}

TEST(WriteSteps, APowerCutAtAnyStepLeavesAWholeTextOrTheWholeNewTextKeptAndNamed) {
    const Walked w = stopped_at_every_step(true);
    EXPECT_GT(w.kept, 0) << "a write landed in part keeps its text for the user";
    std::printf("[ states   ] a writer and then a next window cut off by a power cut at every step: %d (%d "
                "kept from their records, %d new files left by a lost record)\n",
                w.states, w.kept, w.unrecorded);
}

// ---- interleaved with an editor's save ----

// An editor's save, a step at a time: in place (open cutting the file, write, close) or as a
// new file renamed over the document.
struct Editor {
    const Folder& f;
    bool in_place;
    int done = 0;
    int fd = -1;

    int steps() const { return in_place ? 3 : 2; }
    // Takes the next step; false when it must wait (a lease holds the file: the system has
    // told the lease's holder and the open is tried again later).
    bool step() {
        if (in_place) {
            if (done == 0) {
                fd = ::open(f.doc.c_str(), O_WRONLY | O_TRUNC | O_NONBLOCK | O_CLOEXEC);
                if (fd < 0)
                    return false;
            } else if (done == 1) {
                EXPECT_EQ(::write(fd, EDITOR.data(), EDITOR.size()), ssize_t(EDITOR.size()));
            } else {
                ::close(fd);
            }
        } else if (done == 0) {
            f.dir.write("plot.qrl~", EDITOR);
        } else {
            EXPECT_EQ(::rename(f.dir.path("plot.qrl~").c_str(), f.doc.c_str()), 0);
        }
        ++done;
        return true;
    }
    // Takes the steps left, trying a refused one again until the lease's holder lets go.
    void finish() {
        testing::eventually([&] {
            while (done < steps() && step()) {
            }
            return done == steps();
        });
        ASSERT_EQ(done, steps());
    }
};

// A write-back with an editor saving at every pair of steps: the editor's first j steps come
// before the writer's call i, the rest once the writer has answered. The editor's save is
// never lost, and the writer's answer is true when it is given.
TEST(WriteSteps, AnEditorsSaveAtAnyStepIsKept) {
    int here = 0;
    for (bool linked : {false, true})
        for (bool in_place : {true, false}) {
            const int writer_calls = calls_of(linked, SHORTER);
            for (int i = 1; i <= writer_calls + 1; ++i)
                for (int j = 1; j <= (in_place ? 3 : 2); ++j) {
                    SCOPED_TRACE(std::string(linked ? "linked" : "plain") + (in_place ? ", in place" : ", renamed") +
                                 ", the editor's " + std::to_string(j) + " steps before call " + std::to_string(i));
                    Folder f(OLD, linked);
                    Editor editor{f, in_place};
                    StepDisk writer(StepDisk::FIRST_PID, f.home());
                    writer.before = [&](int call) {
                        if (call == i)
                            while (editor.done < j && editor.step()) {
                            }
                    };
                    auto out = replace_document(f.doc, OLD, SHORTER, stepping(writer));
                    EXPECT_EQ(check_answer(out, SHORTER, read_file(f.doc), {"", EDITOR}), "");
                    std::vector<std::string> elsewhere;
                    editor.finish();
                    // A save into the file the write replaced is the session's to take back.
                    if (out.ok() && out->replaced)
                        if (auto t = out->replaced->read())
                            elsewhere.push_back(*t);
                    out = Result<WriteOutcome, Msg>(Msg("let go"));
                    StepDisk next(StepDisk::FIRST_PID + 2, f.home());
                    Leftovers left = clear_leftovers(f.doc, next);
                    EXPECT_EQ(check_found(f, left, {OLD, SHORTER, EDITOR}, {EDITOR}, {SHORTER}, elsewhere), "");
                    ++here;
                }
        }
    std::printf("[ states   ] a write-back and an editor's save interleaved: %d\n", here);
}

// ---- two writers interleaved ----

// Two windows write one document at once, each its own port over the same loaded text (as a
// logout ends them together): the second's first j steps come before the first's call i, its
// rest once the first has answered. At most one is Written, the other finds the text changed
// or the first under way (and reloads and writes again); the document holds what the
// Written one wrote.
int two_writers(bool linked) {
    int here = 0;
    {
        const int a_calls = calls_of(linked, SHORTER), b_calls = calls_of(linked, GAIN);
        for (int i = 1; i <= a_calls + 1; ++i)
            for (int j = 1; j <= b_calls + 1; ++j) {
                SCOPED_TRACE(std::string(linked ? "linked" : "plain") + ": the second writer's " + std::to_string(j - 1) +
                             " calls before the first's call " + std::to_string(i));
                Folder f(OLD, linked);
                std::mutex m;
                std::condition_variable cv;
                bool b_paused = false, b_go = false, b_done = false;
                std::optional<Result<WriteOutcome, Msg>> b_out;
                std::string b_doc_then;
                StepDisk b_disk(StepDisk::FIRST_PID + 3, f.home());
                b_disk.before = [&](int call) {
                    if (call != j)
                        return;
                    std::unique_lock held(m);
                    b_paused = true;
                    cv.notify_all();
                    cv.wait(held, [&] { return b_go; });
                };
                std::thread b;
                auto start_b = [&] {
                    b = std::thread([&] {
                        auto r = replace_document(f.doc, OLD, GAIN, stepping(b_disk));
                        std::string then = read_now(f.doc);
                        std::lock_guard held(m);
                        b_out = std::move(r);
                        b_doc_then = std::move(then);
                        b_done = true;
                        cv.notify_all();
                    });
                    std::unique_lock held(m);
                    cv.wait(held, [&] { return b_paused || b_done; });
                };
                StepDisk a_disk(StepDisk::FIRST_PID, f.home());
                a_disk.before = [&](int call) {
                    if (call == i)
                        start_b();
                };
                auto a = replace_document(f.doc, OLD, SHORTER, stepping(a_disk));
                const std::string a_doc_then = read_now(f.doc);
                a_disk.before = nullptr; // the replaced file's close is no step of the write
                if (!b.joinable())
                    start_b();
                {
                    std::lock_guard held(m);
                    b_go = true;
                    cv.notify_all();
                }
                b.join();
                EXPECT_EQ(check_answer(a, SHORTER, a_doc_then), "");
                if (!b_out) {
                    ADD_FAILURE() << "the second writer gave no answer";
                    continue;
                }
                EXPECT_EQ(check_answer(*b_out, GAIN, b_doc_then), "");
                const bool a_wrote = a.ok() && a->kind == Kind::Written;
                const bool b_wrote = b_out->ok() && (*b_out)->kind == Kind::Written;
                EXPECT_FALSE(a_wrote && b_wrote) << "one writer's value is lost";
                a = Result<WriteOutcome, Msg>(Msg("let go"));
                b_out.reset();
                StepDisk next(StepDisk::FIRST_PID + 2, f.home());
                Leftovers left = clear_leftovers(f.doc, next);
                // A writer that answered Written finds its text in the document.
                EXPECT_EQ(check_found(f, left, {a_wrote ? SHORTER : b_wrote ? GAIN : OLD}, {}, {}), "");
                ++here;
            }
    }
    std::printf("[ states   ] two write-backs interleaved (%s): %d\n", linked ? "linked" : "plain", here);
    return here;
}

TEST(WriteSteps, TwoWritersAtAnyPairOfStepsNeverBothWrite) { two_writers(false); }
TEST(WriteSteps, TwoWritersOfAHardLinkedDocumentAtAnyPairOfStepsNeverBothWrite) { two_writers(true); }

// ---- the session's flush stopped at every step ----

// A window's flush of a pending rewrite, through the session's own writer (its look at whether
// the document has settled, its read of the document, the rewrite it works out and the
// replacement), stopped by a kill or a power cut (landing as `landing_at` says) before any one
// of its calls: a next window finds the old text or the new, or keeps the new and names it,
// and a flush that ended with the rewrite written leaves it in the document.
TEST(WriteSteps, AFlushStoppedAtAnyStepLeavesAWholeText) {
    int here = 0;
    for (bool power : {false, true})
        for (bool linked : {false, true}) {
            // How many calls a whole flush makes; the last run is that of no stop at all.
            int flush_calls = 0;
            for (int k = 0; k == 0 || k <= flush_calls + 1; ++k) {
                SCOPED_TRACE(std::string(power ? "power cut, " : "killed, ") + (linked ? "linked" : "plain") +
                             ", stopped at call " + std::to_string(k));
                Folder f(OLD, linked);
                std::optional<PowerCut> cut;
                if (power)
                    cut.emplace(f.cut_folders());
                PowerCut* held = cut ? &*cut : nullptr;
                StepDisk writer(StepDisk::FIRST_PID, f.home());
                bool written = false;
                {
                    auto d = testing::opened(f.doc, false, false, &writer);
                    ASSERT_TRUE(d);
                    Session& s = d->session();
                    // The steps are counted from the flush on; the window's opening is whole.
                    writer.calls = 0;
                    writer.stop_at = k;
                    writer.power = held;
                    Writer& w = SessionProbe::writer(s);
                    w.send({{s.loader().program().port_symbol("speed"), "2"}}, {{"speed", Value::integer(2)}});
                    ASSERT_EQ(w.pending().size(), 1u);
                    s.flush();
                    if (k == 0)
                        flush_calls = writer.calls;
                    // A stopped window gives no answer: what it did after its stop is not heard.
                    written = (k == 0 || k > flush_calls) && w.pending().empty();
                    if (k == 0) {
                        EXPECT_TRUE(written);
                    }
                }
                if (cut)
                    cut->cut(landing_at(k));
                StepDisk next(StepDisk::FIRST_PID + 2, f.home());
                next.power = held;
                Leftovers left = clear_leftovers(f.doc, next);
                const std::vector<std::string> whole = written ? std::vector{SHORTER} : std::vector{OLD, SHORTER};
                const auto unrecorded = power && !linked ? unrecorded_files(f, SHORTER) : std::vector<std::string>{};
                EXPECT_EQ(check_found(f, left, whole, {}, {SHORTER}, {}, unrecorded), "");
                EXPECT_EQ(left.others, int(unrecorded.size()));
                EXPECT_TRUE(left.edits.empty());
                ++here;
            }
        }
    std::printf("[ states   ] a window's flush killed or cut off by a power cut at every step: %d\n", here);
}

} // namespace
} // namespace glimmer::session
