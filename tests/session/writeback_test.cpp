#include "session/writeback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <random>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "syntax/parser.h"
#include "tests/session/disk.h"
#include "tests/session/scratch.h"
#include "tests/tools/sexpr.h"

extern char** environ;

namespace glimmer::session {
namespace {

using testing::read_file;
using testing::Scratch;
using testing::TestDisk;
using Kind = WriteOutcome::Kind;

TEST(FindBare, SkipsStringsAndEscapedQuotes) {
    struct Case {
        const char* line;
        char c;
        std::optional<std::size_t> want;
    };
    const Case cases[] = {
        {"port a = 1", '=', 7},
        {R"(x = "a=b")", '=', 2},
        {R"("a=b" = 1)", '=', 6},
        {R"("a\"=b" = 1)", '=', 8}, // an escaped quote does not end the string
        {R"("a\\" = 1)", '=', 6},   // an escaped backslash does
        {R"(s = "#" # c)", '#', 8}, // a '#' in a string is no comment
        {R"(s = 'a#b')", '#', 6},   // single quotes mean nothing
        {R"(s = "unclosed # x)", '#', std::nullopt},
        {R"(a\ = 1)", '=', 3}, // outside a string a backslash hides nothing
        {"", '=', std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(find_bare(c.line, c.c), c.want) << c.line;
}

// The edge cases of rewriting one declaration, as (old text, line, literal, new text).
TEST(RewriteText, DeclaringLines) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t line;
        std::string literal;
        std::string want;
    };
    const Case cases[] = {
        {"a string holding '=' and '#', then a comment holding quotes",
         "port s = \"a=b#c\"  # say \"hi\" = 2\n", 1, "\"x\"", "port s = \"x\"   # say \"hi\" = 2\n"},
        {"a '#' inside the string is no comment", "port s = \"a # b\"\n", 1, "\"new\"", "port s = \"new\"\n"},
        {"an escaped quote then '=' neither ends the string nor offers its '='",
         "port s = \"q\\\"=x\" # note\n", 1, "2", "port s = 2   # note\n"},
        {"the spacing before '=' is kept, one space after it, three before the comment",
         "port a  =1#c\nport b=2      #   d\n", 2, "3", "port a  =1#c\nport b= 3   #   d\n"},
        {"carriage returns are dropped throughout", "x = 1\r\nport a = 1\r\ny = 2\r\n", 2, "5",
         "x = 1\nport a = 5\ny = 2\n"},
        {"no final line feed stays without one", "port a = 1\nx = 2", 1, "3", "port a = 3\nx = 2"},
        {"the same literal gives the same text", "port a = 1.5   # c\n", 1, "1.5", "port a = 1.5   # c\n"},
        {"a triple-quoted value is replaced whole",
         "port t = \"\"\"\n  one = 1\n  # two\n  \"\"\"   # the caption\nx = 2\n", 1, "\"short\"",
         "port t = \"short\"   # the caption\nx = 2\n"},
        {"a list over several lines is replaced whole, the first line's comment kept",
         "port r = [   # range\n  0,\n  10,\n]\nport q = 1\n", 1, "[2.5, 7.5]",
         "port r = [2.5, 7.5]   # range\nport q = 1\n"},
        {"a map body over lines, with a comment inside and after it",
         "port m = {\n  a: 1   # one\n  b: \"}\"\n}  # end\n", 1, "{a: 2, b: \"x\"}",
         "port m = {a: 2, b: \"x\"}   # end\n"},
        {"a text continued by a backslash line feed", "port s = \"ab\\\ncd\" # c\ny = 1\n", 1, "\"z\"",
         "port s = \"z\"   # c\ny = 1\n"},
        {"an operator at a line end continues the value", "port a = 1 +\n  2\nb = 3\n", 1, "3",
         "port a = 3\nb = 3\n"},
        {"a value over lines at the end of a text without a final line feed, then comments",
         "port t = \"\"\"\nx\n\"\"\"\n\n# tail", 1, "\"y\"", "port t = \"y\"\n\n# tail"},
        {"the new value itself spans lines", "port t = \"a\"   # c\n", 1, "\"\"\"\nl1\nl2\"\"\"",
         "port t = \"\"\"\nl1\nl2\"\"\"   # c\n"},
        {"an unclosed bracket keeps the rest of the text", "port a = [1,\nx = 2\n", 1, "0",
         "port a = 0\nx = 2\n"},
    };
    for (const Case& c : cases) {
        auto out = rewrite_text(c.text, {{c.line, c.literal}});
        ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().message;
        EXPECT_EQ(*out, c.want) << c.name;
        if (std::string_view(c.name).starts_with("an unclosed"))
            continue;
        glimmer::Document doc = parser::parse_document(*out);
        EXPECT_TRUE(doc.diags.empty()) << c.name << ": " << (doc.diags.empty() ? "" : doc.diags[0].msg);
    }
}

// Documents made of declarations written every way the language allows over one or several
// lines: rewriting any set of their ports changes exactly those values, and the document
// still parses into the same declarations.
TEST(RewriteText, AnyPortsOfAnyDocumentAreReplacedWhole) {
    const char* const blocks[] = {
        "port @ = 1.5   # c",
        "port @ = [\n  1,\n  2,\n]  # tail",
        "port @ = \"\"\"\n  a = \"b\"\n  # not a comment\n  \"\"\"",
        "port @ = \"x # y\" # z \"q\"",
        "port @ = {a: 1,\n  b: [2,\n3]}",
        "port @ = 1 +\n  2",
        "port @ = \"ab\\\ncd\"",
        "port @ = (x: 1,\n  y: 2)   # a point",
        "state @ = 0",
        "@ = 3 * 4",
        "# a comment = with an equals sign",
        "",
    };
    const char* const literals[] = {"42", "\"s = # \\\"\"", "[1.5, -2.0]", "\"\"\"\nl1\nl2\"\"\"", "none"};
    std::mt19937 rng(39);
    for (int round = 0; round < 200; ++round) {
        std::string text;
        int count = std::uniform_int_distribution<int>(1, 20)(rng);
        const char* eol = rng() % 4 == 0 ? "\r\n" : "\n";
        for (int i = 0; i < count; ++i) {
            std::string block = blocks[rng() % std::size(blocks)];
            for (auto at = block.find('@'); at != std::string::npos; at = block.find('@'))
                block.replace(at, 1, "p" + std::to_string(i));
            for (auto at = block.find('\n'); at != std::string::npos; at = block.find('\n', at + 2)) {
                if (at == 0 || block[at - 1] != '\\') // a backslash escapes the line feed alone
                    block.replace(at, 1, eol);
            }
            text += block;
            if (i + 1 < count || rng() % 2)
                text += eol;
        }
        // Every line of the new text ends with a line feed alone, also inside a triple-quoted
        // text that is not rewritten: the values to expect are those of that text.
        std::string lf_text;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
                lf_text += text[i];
        }
        glimmer::Document before = parser::parse_document(lf_text);
        ASSERT_TRUE(before.diags.empty()) << text;
        std::vector<Rewrite> rewrites;
        std::map<std::string, std::string> want;
        for (const Item& item : before.items) {
            want[item.name] = sexpr::text(item.expr);
            if (!std::holds_alternative<ItemKind::Port>(item.kind.v) || rng() % 2)
                continue;
            const char* lit = literals[rng() % std::size(literals)];
            rewrites.push_back({item.line, lit});
            want[item.name] = sexpr::text(*parser::parse_expr(lit));
        }
        auto out = rewrite_text(text, rewrites);
        ASSERT_TRUE(out.ok()) << out.error().message << "\n" << text;
        glimmer::Document after = parser::parse_document(*out);
        ASSERT_TRUE(after.diags.empty()) << after.diags[0].msg << "\n" << text << "\n---\n" << *out;
        ASSERT_EQ(after.items.size(), before.items.size()) << text << "\n---\n" << *out;
        for (const Item& item : after.items)
            EXPECT_EQ(sexpr::text(item.expr), want[item.name]) << item.name << " in\n"
                                                               << text << "\n---\n"
                                                               << *out;
    }
}

// Any text, however broken, is rewritten or refused with a worded failure, and never grows
// by more than the new lines.
TEST(RewriteText, ArbitraryTextsAreRewrittenOrRefused) {
    const char alphabet[] = "\"\\\n\r#=[]{}() a,+\"\"";
    std::mt19937 rng(7);
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        for (int n = std::uniform_int_distribution<int>(0, 60)(rng); n > 0; --n)
            text += alphabet[rng() % (sizeof alphabet - 1)];
        std::size_t lines = std::count(text.begin(), text.end(), '\n') + 1;
        std::vector<Rewrite> rewrites;
        for (int k = rng() % 3; k >= 0; --k)
            rewrites.push_back({rng() % (lines + 1), "1"});
        auto out = rewrite_text(text, rewrites);
        if (!out.ok())
            continue;
        EXPECT_LE(std::count(out->begin(), out->end(), '\n'), std::count(text.begin(), text.end(), '\n'));
        for (std::size_t n = 1; n <= lines; ++n) {
            (void)declaration_end(text, n);
            (void)declaration_text(text, n);
        }
    }
}

TEST(RewriteText, SeveralDeclarationsNumberTheOldLines) {
    std::string text = "port a = [\n  1,\n  2]\nport b = 0\nport c = \"\"\"\nx\n\"\"\"\nport d = 4\n";
    auto out = rewrite_text(text, {{8, "40"}, {1, "[3, 4]"}, {5, "\"y\""}, {4, "9"}, {4, "10"}});
    ASSERT_TRUE(out.ok()) << out.error().message;
    EXPECT_EQ(*out, "port a = [3, 4]\nport b = 10\nport c = \"y\"\nport d = 40\n");
}

TEST(RewriteText, FailuresInListOrder) {
    std::string text = "port a = 1\n# no equals here\nport b = 2\n";
    struct Case {
        std::vector<Rewrite> rewrites;
        const char* want;
    };
    const Case cases[] = {
        {{{0, "1"}}, "bad line number"},
        {{{4, "1"}}, "declaration line out of range"},
        {{{2, "1"}}, "no '=' on the declaring line"},
        {{{3, "5"}, {9, "1"}, {0, "1"}}, "declaration line out of range"},
        {{{1, "5"}, {2, "1"}, {0, "1"}}, "no '=' on the declaring line"},
    };
    for (const Case& c : cases) {
        auto out = rewrite_text(text, c.rewrites);
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error().message, c.want);
    }
    EXPECT_EQ(rewrite_text("", {{1, "1"}}).error().message, "declaration line out of range");
    EXPECT_EQ(rewrite_text("port a = [\n1,\nb = 2]\n", {{1, "0"}, {3, "1"}}).error().message,
              "the declaring line 3 lies inside another declaration");
}

TEST(Declarations, ExtentAndText) {
    std::string text =
        "port a = 1   # one\r\nport t = \"\"\"\r\n  x\r\n  \"\"\"\r\n\r\nport l = [\n1,\n2]\n# end\n";
    EXPECT_EQ(declaration_end(text, 1), 1u);
    EXPECT_EQ(declaration_end(text, 2), 4u);
    EXPECT_EQ(declaration_end(text, 5), 5u); // a blank line stands alone
    EXPECT_EQ(declaration_end(text, 6), 8u);
    EXPECT_EQ(declaration_end(text, 10), std::nullopt);
    EXPECT_EQ(declaration_end(text, 0), std::nullopt);
    EXPECT_EQ(declaration_text(text, 1), "port a = 1   # one");
    EXPECT_EQ(declaration_text(text, 2), "port t = \"\"\"\n  x\n  \"\"\"");
    EXPECT_EQ(declaration_text(text, 6), "port l = [\n1,\n2]");
    EXPECT_EQ(text_line(text, 3), "  x");
    EXPECT_EQ(text_line(text, 9), "# end");
    EXPECT_EQ(text_line(text, 10), std::nullopt);
    EXPECT_EQ(text_line("a\r", 1), "a\r"); // only a carriage return before a line feed is a line end
}

// ---- the file protocol ----

struct Doc {
    Scratch dir;
    std::string path;
    std::string text;

    // The disk's clock runs an hour ahead: the document has long been quiet.
    TestDisk disk;

    explicit Doc(std::string t, const std::string& name = "plot.qrl") : text(std::move(t)) {
        path = dir.write(name, text);
        disk.ahead = std::chrono::hours(1);
    }
    Quiet quiet() { return Quiet{{}, std::chrono::milliseconds(0), QUIET_FOR, &disk}; }
    std::string tmp() const { return dir.path(temp_name(path)); }
    bool tmp_left() const {
        struct stat st {};
        return ::lstat(tmp().c_str(), &st) == 0;
    }
};

TEST(WriteBack, WritesTheRewrittenTextAndLeavesNoTemporary) {
    Doc d("port a = 1   # one\nb = a\n");
    auto out = write_back(d.path, d.text, {{1, "2"}}, d.quiet());
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->kind, Kind::Written);
    EXPECT_EQ(out->text, "port a = 2   # one\nb = a\n");
    EXPECT_EQ(read_file(d.path), out->text);
    EXPECT_FALSE(d.tmp_left());
}

TEST(WriteBack, AnUnchangedTextTouchesNoFile) {
    Doc d("port a = 1.5\n");
    struct stat before {};
    ASSERT_EQ(::stat(d.path.c_str(), &before), 0);
    auto out = write_back(d.path, d.text, {{1, "1.5"}});
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->kind, Kind::Unchanged);
    struct stat after {};
    ASSERT_EQ(::stat(d.path.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(write_back(d.path, d.text, {})->kind, Kind::Unchanged);
    // Nothing to write needs no directory either.
    EXPECT_EQ(write_back("plot.qrl", d.text, {{1, "1.5"}})->kind, Kind::Unchanged);
}

TEST(WriteBack, APlantedLinkAtTheTemporaryNameIsNotFollowed) {
    Doc d("port a = 1\n");
    std::string victim = d.dir.write("victim.txt", "precious\n");
    ASSERT_EQ(::symlink(victim.c_str(), d.tmp().c_str()), 0);
    auto out = write_back(d.path, d.text, {{1, "2"}}, d.quiet());
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(read_file(victim), "precious\n");
    EXPECT_EQ(read_file(d.path), "port a = 2\n");
    struct stat st {};
    EXPECT_EQ(::lstat(d.tmp().c_str(), &st), -1); // the link is gone, its target stays
    EXPECT_TRUE(std::filesystem::is_regular_file(d.path));
}

TEST(WriteBack, APrivateDocumentStaysPrivate) {
    Doc d("port a = 1\n");
    mode_t old = ::umask(022);
    for (mode_t mode : {0600, 0640, 0755}) {
        ASSERT_EQ(::chmod(d.path.c_str(), mode), 0);
        std::string now = read_file(d.path);
        auto out = write_back(d.path, now, {{1, std::to_string(mode)}}, d.quiet());
        ASSERT_TRUE(out.ok()) << out.error();
        struct stat st {};
        ASSERT_EQ(::stat(d.path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
    }
    ::umask(old);
}

TEST(WriteBack, OwnerAndGroupAreKeptWhereTheProcessMaySetThem) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only a privileged process may give a file another owner";
    Doc d("port a = 1\n");
    ASSERT_EQ(::chown(d.path.c_str(), 4321, 8765), 0);
    auto out = write_back(d.path, d.text, {{1, "2"}}, d.quiet());
    ASSERT_TRUE(out.ok()) << out.error();
    struct stat st {};
    ASSERT_EQ(::stat(d.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 8765u);
}

TEST(WriteBack, AnEditOnDiskSinceTheLoadSurvives) {
    Doc d("port a = 1\nb = 2\n");
    std::string edited = "port a = 1\nb = 3   # the user's edit\n";
    d.dir.write("plot.qrl", edited);
    auto out = write_back(d.path, d.text, {{1, "5"}});
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->kind, Kind::DiskChanged);
    EXPECT_EQ(read_file(d.path), edited);
    EXPECT_FALSE(d.tmp_left());
    // A document moved away mid-save is not brought back either.
    ASSERT_EQ(::unlink(d.path.c_str()), 0);
    EXPECT_EQ(write_back(d.path, d.text, {{1, "5"}})->kind, Kind::DiskChanged);
    EXPECT_FALSE(std::filesystem::exists(d.path));
    EXPECT_FALSE(d.tmp_left());
}

// A write the disk refuses at any step (the temporary file cannot be made in a read-only
// folder, the disk is full or too small a limit stops the write, the data cannot reach the
// disk, a read-only mount refuses the rename) leaves the document as it was and no
// temporary file behind, whoever the process is.
TEST(WriteBack, AWriteTheDiskRefusesLeavesTheDocumentAndNoTemporary) {
    struct Case {
        const char* name;
        int TestDisk::*fault;
        int error;
        const char* want;
    };
    const Case cases[] = {
        {"a read-only folder", &TestDisk::create_fails, EACCES, "Permission denied"},
        {"a full disk", &TestDisk::write_fails, ENOSPC, "No space left on device"},
        {"a file-size limit", &TestDisk::write_fails, EFBIG, "File too large"},
        {"a failing flush", &TestDisk::sync_fails, EIO, "Input/output error"},
        {"a read-only mount at the rename", &TestDisk::rename_fails, EROFS, "Read-only file system"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Doc d("port a = 1\n");
        TestDisk disk;
        disk.ahead = std::chrono::hours(1);
        disk.*c.fault = c.error;
        auto out = write_back(d.path, d.text, {{1, "2"}}, Quiet{{}, std::chrono::milliseconds(0), QUIET_FOR, &disk});
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error(), c.want);
        EXPECT_EQ(read_file(d.path), d.text);
        EXPECT_FALSE(d.tmp_left());
    }
}

TEST(WriteBack, ADirectoryAtTheTemporaryNameFailsTheWrite) {
    Doc d("port a = 1\n");
    ASSERT_EQ(::mkdir(d.tmp().c_str(), 0700), 0);
    auto out = write_back(d.path, d.text, {{1, "2"}}, d.quiet());
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), "File exists");
    EXPECT_EQ(read_file(d.path), d.text);
}

// A document another program changed a moment ago may be half saved: a slow editor pauses
// half a second between the pieces of one save, and may close the file while it pauses. The
// write-back leaves it to the editor until it has been quiet for the whole quiet period.
TEST(WriteBack, ADocumentChangedLessThanTheQuietPeriodAgoIsNotWrittenOver) {
    using namespace std::chrono_literals;
    const std::string half = "port a = 1\nb = ";
    for (auto ago : {0ms, 500ms, 900ms}) {
        SCOPED_TRACE(ago.count());
        Doc d(half);
        TestDisk disk;
        disk.ahead = ago;
        auto out = write_back(d.path, half, {{1, "2"}}, Quiet{{}, 0ms, QUIET_FOR, &disk});
        ASSERT_TRUE(out.ok()) << out.error();
        EXPECT_EQ(out->kind, Kind::Busy);
        EXPECT_EQ(read_file(d.path), half);
    }
    Doc d(half);
    TestDisk disk;
    disk.ahead = QUIET_FOR + 10ms;
    auto out = write_back(d.path, half, {{1, "2"}}, Quiet{{}, 0ms, QUIET_FOR, &disk});
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->kind, Kind::Written);
    EXPECT_GE(QUIET_FOR, 1s);
}

// Whether a text on disk has settled: quiet for the quiet period, and no writer holds it.
TEST(WriteBack, ATextSettlesWhenQuietAndNoWriterHoldsIt) {
    using namespace std::chrono_literals;
    Doc d("port a = 1\n");
    TestDisk disk;
    Quiet q{{}, 0ms, QUIET_FOR, &disk};
    EXPECT_GT(settles_in(d.path, q), QUIET_FOR - 100ms);
    disk.ahead = 400ms;
    EXPECT_GT(settles_in(d.path, q), 500ms);
    EXPECT_LT(settles_in(d.path, q), 700ms);
    disk.ahead = 2s;
    EXPECT_EQ(settles_in(d.path, q), 0ns);
    {
        int writer = ::open(d.path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        EXPECT_GT(settles_in(d.path, q), 0ns); // held open for writing
        ::close(writer);
    }
    EXPECT_EQ(settles_in(d.path, q), 0ns);
    EXPECT_EQ(settles_in(d.dir.path("missing.qrl"), q), std::chrono::nanoseconds(QUIET_FOR));
}

// An editor that opened the document just before the write-back replaced it writes its save
// into the file replaced: that file is handed back open, and the save can be read from it.
TEST(WriteBack, TheReplacedFileIsHandedBackOpen) {
    using namespace std::chrono_literals;
    Doc d("port a = 1\nnote = 0\n");
    TestDisk disk;
    disk.ahead = 1h;
    disk.no_leases = true;
    int editor = -1;
    disk.after_rename = [&](int dirfd) {
        // After the exchange the temporary name holds the old file, as the editor's open
        // that began before it does.
        if (editor < 0)
            editor = ::openat(dirfd, temp_name(d.path).c_str(), O_WRONLY | O_CLOEXEC);
    };
    auto out = write_back(d.path, d.text, {{1, "2"}}, Quiet{{}, 0ms, QUIET_FOR, &disk});
    ASSERT_TRUE(out.ok()) << out.error();
    ASSERT_EQ(out->kind, Kind::Written);
    ASSERT_TRUE(out->replaced);
    ASSERT_GE(editor, 0);
    EXPECT_EQ(read_file(d.path), "port a = 2\nnote = 0\n");
    EXPECT_FALSE(out->replaced->changed());
    const std::string saved = "port a = 1\nnote = 1\n";
    ASSERT_EQ(::ftruncate(editor, 0), 0);
    ASSERT_EQ(::write(editor, saved.data(), saved.size()), ssize_t(saved.size()));
    ::close(editor);
    EXPECT_TRUE(out->replaced->changed());
    EXPECT_EQ(out->replaced->read(), saved);
    EXPECT_EQ(out->replaced->text, d.text);
}

// Runs `script` under /bin/sh with the arguments ($0 first); answers the child's id.
pid_t shell(const std::string& script, std::vector<std::string> args) {
    std::vector<char*> argv{const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str())};
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    return pid;
}

int exit_status(pid_t pid) {
    int st = 0;
    if (::waitpid(pid, &st, 0) != pid)
        return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// A line through a FIFO: waits for the other side to write one, or writes one to it.
std::string fifo_line(const std::string& fifo) {
    std::ifstream in(fifo);
    std::string line;
    std::getline(in, line);
    return line;
}
void fifo_say(const std::string& fifo) { std::ofstream(fifo) << "go\n"; }

// An editor that saves in place writes the document in two pieces and pauses between them:
// while it holds the file open (the read lease sees it, however old the file's time), or a
// moment after it last wrote, the write-back leaves the document to it, and its whole text
// is what stands at the end. Writing back over the first piece would lose the second.
TEST(WriteBack, ADocumentAnotherProgramIsWritingIsLeftToIt) {
    struct Case {
        const char* name;
        const char* script; // $0 document, $1 first piece, $2 second, $3 ready FIFO, $4 go FIFO
    };
    const Case cases[] = {
        {"holds it open, its time set back",
         R"({ printf %s "$1"; touch -d @1000000000 "$0"; echo ready > "$3"; read x < "$4"; printf %s "$2"; } > "$0")"},
        {"wrote a moment ago and will write again",
         R"(printf %s "$1" > "$0"; echo ready > "$3"; read x < "$4"; printf %s "$2" >> "$0")"},
    };
    const std::string first = "port a = 1\nb = 2\n", rest = "c = 3\nd = 4\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Doc d("port a = 0\nb = 0\nc = 0\nd = 0\n");
        std::string ready = d.dir.path("ready"), go = d.dir.path("go");
        ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
        ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
        pid_t editor = shell(c.script, {d.path, first, rest, ready, go});
        ASSERT_GT(editor, 0);
        ASSERT_EQ(fifo_line(ready), "ready");
        // The session has read the first piece, as its watcher told it to.
        ASSERT_EQ(read_file(d.path), first);
        auto out = write_back(d.path, first, {{1, "9"}}, Quiet{{}, std::chrono::milliseconds(0)});
        ASSERT_TRUE(out.ok()) << out.error();
        EXPECT_EQ(out->kind, Kind::Busy);
        fifo_say(go);
        EXPECT_EQ(exit_status(editor), 0);
        EXPECT_EQ(read_file(d.path), first + rest);
        EXPECT_FALSE(d.tmp_left());
    }
}

// An editor's save that lands between the write-back's last look at the document and the
// replacement (the writer paused there by its test build) is swapped back: the user's text
// stands, the write-back reports the disk changed, and the written file is gone.
TEST(WriteBack, ASaveJustBeforeTheReplacementIsSwappedBack) {
    Doc d("# notes\nport speed = 1.5\n");
    // Saved a while ago: the writer does not wait for it to fall quiet.
    struct timespec long_ago[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, d.path.c_str(), long_ago, 0), 0);
    int to_child[2], from_child[2];
    ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
    std::vector<std::string> words{WRITEBACK_CHILD, d.path, "2", "1", "2.25", "2.25"};
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_words{"GLIMMER_WRITEBACK_PAUSE=1"};
    std::vector<char*> env{env_words[0].data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, WRITEBACK_CHILD, &fa, nullptr, argv.data(), env.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(to_child[0]);
    ::close(from_child[1]);
    char got[2] = {};
    ASSERT_EQ(::read(from_child[0], &got[0], 1), 1); // started
    ASSERT_EQ(::read(from_child[0], &got[1], 1), 1); // paused before the replacement
    EXPECT_EQ(std::string(got, 2), "wp");
    const std::string saved = "# notes, saved by the user\nport speed = 1.5\n";
    d.dir.write(".plot.qrl.swp", saved);
    ASSERT_EQ(::rename(d.dir.path(".plot.qrl.swp").c_str(), d.path.c_str()), 0);
    ASSERT_EQ(::write(to_child[1], "g", 1), 1);
    ::close(to_child[1]);
    EXPECT_EQ(exit_status(pid), 3); // the writer saw the disk changed
    ::close(from_child[0]);
    EXPECT_EQ(read_file(d.path), saved);
    EXPECT_FALSE(d.tmp_left());
}

// A document the user may not write is never replaced, whatever the folder allows and
// whoever the process is: the mode bits are read, not overridden.
TEST(WriteBack, AReadOnlyDocumentIsNeverReplaced) {
    for (mode_t mode : {0444, 0400, 0555}) {
        Doc d("port a = 1\n");
        ASSERT_EQ(::chmod(d.path.c_str(), mode), 0);
        auto out = write_back(d.path, d.text, {{1, "2"}});
        ASSERT_FALSE(out.ok()) << mode;
        EXPECT_EQ(out.error(), READ_ONLY_MSG);
        EXPECT_EQ(read_file(d.path), d.text);
        EXPECT_FALSE(d.tmp_left());
        struct stat st {};
        ASSERT_EQ(::stat(d.path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
    }
}

TEST(WriteBack, WordedFailuresAndNames) {
    EXPECT_EQ(write_back("plot.qrl", "port a = 1\n", {{1, "2"}}).error(), "document has no parent directory");
    EXPECT_EQ(write_back("/nonexistent-dir/plot.qrl", "port a = 1\n", {{2, "2"}}).error(),
              "declaration line out of range");
    Scratch dir;
    std::filesystem::create_directory(dir.path("sub.qrl"));
    EXPECT_EQ(replace_document(dir.path("sub.qrl"), "a", "b").error(), "Is a directory");
    EXPECT_EQ(temp_name("/a/plot.qrl"), ".plot.qrl.glimmerview-tmp");
    EXPECT_EQ(temp_name("/a/\xff.qrl"), ".document.glimmerview-tmp");
    EXPECT_EQ(temp_name("/"), ".document.glimmerview-tmp");
}

} // namespace
} // namespace glimmer::session
