#include "elab/gather.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "syntax/parser.h"
#include "tests/fixtures/elab.h"

namespace glimmer {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

using Tree = testing::TempTree;

// Gathers the root document written into the tree as `main.qrl`.
Workspace gather_main(const Tree& t, const std::string& text) {
    return graph::gather(t.write("main.qrl", text), text);
}

std::vector<std::string> messages(const Workspace& ws) {
    std::vector<std::string> out;
    for (const Diag& d : ws.diags)
        out.push_back("line " + std::to_string(d.line) + ": " + d.msg);
    return out;
}

std::string os_text(int code) {
    return std::system_category().message(code);
}

TEST(Gather, DiamondIsReadOnceInDepthFirstOrder) {
    Tree t;
    t.write("a.qrl", "use \"lib/c.qrl\"\nuse \"d.qrl\"\n");
    t.write("b.qrl", "use \"lib/c.qrl\" as cc\n");
    t.write("lib/c.qrl", "x = 1\n");
    t.write("d.qrl", "y = 2\n");
    Workspace ws = gather_main(t, "use \"a.qrl\"\nuse \"b.qrl\"\n");
    EXPECT_TRUE(ws.diags.empty()) << ::testing::PrintToString(messages(ws));
    ASSERT_EQ(ws.docs.size(), 5u);
    // Root 0; a 1; what a uses before b; b last.
    EXPECT_EQ(ws.docs[0].path, t / "main.qrl");
    EXPECT_EQ(ws.docs[1].path, t / "a.qrl");
    EXPECT_EQ(ws.docs[2].path, t / "lib/c.qrl");
    EXPECT_EQ(ws.docs[3].path, t / "d.qrl");
    EXPECT_EQ(ws.docs[4].path, t / "b.qrl");
    EXPECT_EQ(ws.docs[0].uses, (std::unordered_map<std::string, std::size_t>{{"a", 1}, {"b", 4}}));
    EXPECT_EQ(ws.docs[1].uses, (std::unordered_map<std::string, std::size_t>{{"c", 2}, {"d", 3}}));
    EXPECT_EQ(ws.docs[4].uses, (std::unordered_map<std::string, std::size_t>{{"cc", 2}}));
    // The shared document's prefix is its first user's.
    EXPECT_EQ(ws.docs[0].prefix, "");
    EXPECT_EQ(ws.docs[2].prefix, "a.c.");
    EXPECT_EQ(ws.docs[4].prefix, "b.");
    EXPECT_EQ(ws.docs[2].dir, t / "lib");
    EXPECT_EQ(ws.docs[0].dir, t.dir());
    EXPECT_EQ(ws.docs[2].doc.items.size(), 1u);
    EXPECT_EQ(ws.docs[0].doc.uses.size(), 2u); // use lines stay in the tree
}

// Editors that save "UTF-8 with BOM" start the file with U+FEFF: the root and a used
// document are read after it, as if it were not there; anywhere else it stays a character
// the lexer refuses.
TEST(Gather, AByteOrderMarkIsReadPast) {
    Tree t;
    t.write("lib.qrl", "\xEF\xBB\xBFport k = 2\n");
    const std::string root = "\xEF\xBB\xBFuse \"lib.qrl\"\nport a = 1\n";
    Workspace ws = gather_main(t, root);
    EXPECT_TRUE(ws.diags.empty()) << ::testing::PrintToString(messages(ws));
    ASSERT_EQ(ws.docs.size(), 2u);
    EXPECT_EQ(ws.docs[0].doc.items.size(), 1u);
    EXPECT_EQ(ws.docs[1].doc.items.size(), 1u);
    // A load that reparses the last tree reads both texts after their marks.
    Workspace again =
        graph::gather(t / "main.qrl", root + "b = a\n", LastParse{root, std::move(ws.docs[0].doc)});
    EXPECT_TRUE(again.diags.empty()) << ::testing::PrintToString(messages(again));
    EXPECT_EQ(again.docs[0].doc.items.size(), 2u);
    Workspace inside = gather_main(t, "port a = 1\n\xEF\xBB\xBF\n");
    EXPECT_EQ(inside.diags.size(), 1u);
}

TEST(Gather, CyclesAreRefusedWhereTheyClose) {
    Tree t;
    t.write("a.qrl", "use \"b.qrl\"\n");
    t.write("b.qrl", "\nuse \"main.qrl\"\nuse \"a.qrl\" as again\n");
    Workspace ws = gather_main(t, "use \"a.qrl\"\nuse \"self.qrl\" as me\n");
    const std::string cycle = "the use-graph is a cycle through this line, and it must be acyclic";
    // The cycles close inside b.qrl: each is named there, and shown under the root's line
    // that leads to it (its own line 1).
    EXPECT_EQ(messages(ws), (std::vector<std::string>{"line 1: b.qrl line 2: use \"main.qrl\": " + cycle,
                                                      "line 1: b.qrl line 3: use \"a.qrl\": " + cycle,
                                                      "line 2: use \"self.qrl\": " + os_text(ENOENT)}));
    EXPECT_EQ(ws.docs.size(), 3u);
    EXPECT_TRUE(ws.docs[2].uses.empty());

    // A document that uses itself.
    Tree s;
    Workspace self = gather_main(s, "use \"main.qrl\" as me\n");
    EXPECT_EQ(messages(self), (std::vector<std::string>{"line 1: use \"main.qrl\": " + cycle}));
    EXPECT_EQ(self.docs.size(), 1u);
}

TEST(Gather, NamesComeFromStemsOrAliases) {
    Tree t;
    t.write("lib.txt", "");
    t.write("my-lib.qrl", "");
    t.write("2d.qrl", "");
    t.write("other.qrl", "");
    Workspace ws = gather_main(t, "use \"lib.txt\"\n"
                                  "use \"my-lib.qrl\"\n"
                                  "use \"2d.qrl\" as two\n"
                                  "use \"2d.qrl\"\n"
                                  "use \"other.qrl\" as lib\n"
                                  "use \"lib.txt\"\n"
                                  "use \"missing.qrl\" as gone\n");
    const std::string stem = "the file stem is not a name — bind one with `as`";
    EXPECT_EQ(messages(ws), (std::vector<std::string>{
                                "line 2: use \"my-lib.qrl\": " + stem,
                                "line 4: use \"2d.qrl\": " + stem,
                                "line 5: use \"other.qrl\": `lib` is already bound here",
                                "line 6: use \"lib.txt\": `lib` is already bound here",
                                "line 7: use \"missing.qrl\": " + os_text(ENOENT),
                            }));
    EXPECT_EQ(ws.docs[0].uses, (std::unordered_map<std::string, std::size_t>{{"lib", 1}, {"two", 2}}));
}

TEST(Gather, ProblemsOfUsedDocumentsAreReportedAtTheirUse) {
    Tree t;
    const std::string bad = "a = 1\n\n\n\n\n\nb = = 1\nc = 2\n";
    t.write("bad.qrl", bad);
    t.write("mid.qrl", "x = 1\nuse \"nowhere.qrl\"\nuse \"bad.qrl\"\n");
    Workspace ws = gather_main(t, "\nuse \"mid.qrl\"\nuse \"bad.qrl\"\n");
    SyntaxTree parsed = parser::parse_document(bad);
    ASSERT_FALSE(parsed.diags.empty());
    ASSERT_EQ(parsed.diags[0].line, 7u);
    // Everything found under mid.qrl is shown at the root's use of it (line 2), each naming the
    // document it is in; bad.qrl is read under mid.qrl first, so its own problems are too.
    std::vector<std::string> want{"line 2: mid.qrl line 2: use \"nowhere.qrl\": " + os_text(ENOENT)};
    for (const Diag& d : parsed.diags)
        want.push_back("line 2: bad.qrl line " + std::to_string(d.line) + ": " + d.msg);
    EXPECT_EQ(messages(ws), want);
    ASSERT_EQ(ws.docs.size(), 3u);
    EXPECT_TRUE(ws.docs[2].doc.diags.empty());
    EXPECT_EQ(ws.docs[0].uses.at("bad"), 2u); // the root binds the document read under mid
}

// A refused use inside a used document quotes a line of that document: the message names the
// document and its line, and stands under the root's line that leads there, however deep.
TEST(Gather, RefusalsInsideUsedDocumentsNameTheirDocument) {
    Tree t;
    t.write("x.qrl", "");
    t.write("my-lib.qrl", "");
    t.write("inner.qrl", "use \"my-lib.qrl\"\n"
                         "use \"x.qrl\"\n"
                         "use \"x.qrl\"\n"
                         "use \"gone.qrl\"\n"
                         "use \"x.qrl\0\" as nul\n"
                         "use \"outer.qrl\"\n"s);
    t.write("outer.qrl", "\nuse \"inner.qrl\"\n");
    Workspace ws = gather_main(t, "a = 1\n\nuse \"outer.qrl\"\n");
    const std::string in = "line 3: inner.qrl line ";
    EXPECT_EQ(messages(ws),
              (std::vector<std::string>{
                  in + "1: use \"my-lib.qrl\": the file stem is not a name — bind one with `as`",
                  in + "3: use \"x.qrl\": `x` is already bound here",
                  in + "4: use \"gone.qrl\": " + os_text(ENOENT),
                  in + "5: use \"x.qrl\0\": a path cannot hold the NUL character"s,
                  in + "6: use \"outer.qrl\": the use-graph is a cycle through this line, and it must be acyclic",
              }));
}

TEST(Gather, RootDiagnosticsComeFirstAndTheRootNeedNotBeAFile) {
    Tree t;
    t.write("lib.qrl", "y = = 2\n");
    std::string text = "x = = 1\nuse \"" + (t / "lib.qrl").string() + "\"\n";
    Workspace ws = graph::gather("<--set>", text);
    SyntaxTree root = parser::parse_document(text);
    SyntaxTree lib = parser::parse_document("y = = 2\n");
    ASSERT_FALSE(root.diags.empty());
    ASSERT_EQ(ws.diags.size(), root.diags.size() + lib.diags.size());
    EXPECT_EQ(ws.diags[0], root.diags[0]);
    EXPECT_EQ(ws.diags.back().msg, "lib.qrl line 1: " + lib.diags.back().msg);
    EXPECT_EQ(ws.docs[0].path, fs::path("<--set>"));
    EXPECT_EQ(ws.docs[0].dir, fs::path());
    EXPECT_TRUE(ws.docs[0].doc.diags.empty());
    ASSERT_EQ(ws.docs.size(), 2u);
}

TEST(Gather, UnreadableFilesGetTheSystemsReason) {
    Tree t;
    t.write("latin1.qrl", "x = \"caf\xe9\"\n");
    // "x = 1" saved as UTF-16, with its byte-order mark and without.
    const std::string wide("x\0 \0=\0 \0" "1\0\n\0", 12);
    t.write("wide.qrl", "\xFF\xFE" + wide);
    t.write("wide_bare.qrl", wide);
    fs::create_directories(t / "dir.qrl");
    fs::create_symlink(t / "loop1.qrl", t / "loop2.qrl");
    fs::create_symlink(t / "loop2.qrl", t / "loop1.qrl");
    ASSERT_EQ(::mkfifo((t / "fifo.qrl").c_str(), 0600), 0);
    t.write("locked.qrl", "x = 1\n");
    fs::permissions(t / "locked.qrl", fs::perms::none);
    bool root_user = ::geteuid() == 0; // reads through any permission

    Workspace ws = gather_main(t, "use \"latin1.qrl\"\n"
                                  "use \"dir.qrl\"\n"
                                  "use \"loop1.qrl\"\n"
                                  "use \"fifo.qrl\"\n"
                                  "use \"locked.qrl\"\n"
                                  "use \"latin1.qrl\0.qrl\" as nul\n"
                                  "use \"wide.qrl\"\n"
                                  "use \"wide_bare.qrl\"\n"s);
    std::vector<std::string> want{
        "line 1: use \"latin1.qrl\": not UTF-8 text (an invalid byte at offset 8)",
        "line 2: use \"dir.qrl\": " + os_text(EISDIR),
        "line 3: use \"loop1.qrl\": " + os_text(ELOOP),
        "line 4: use \"fifo.qrl\": not a regular file",
    };
    if (!root_user)
        want.push_back("line 5: use \"locked.qrl\": " + os_text(EACCES));
    want.push_back("line 6: use \"latin1.qrl\0.qrl\": a path cannot hold the NUL character"s);
    want.push_back("line 7: use \"wide.qrl\": the file is UTF-16 text — save it as UTF-8");
    want.push_back("line 8: use \"wide_bare.qrl\": the file is UTF-16 text — save it as UTF-8");
    EXPECT_EQ(messages(ws), want);
    EXPECT_EQ(ws.docs.size(), root_user ? 2u : 1u);
}

TEST(Gather, LongUseChainsAndCycles) {
    Tree t;
    const int depth = 1000;
    for (int i = 0; i < depth; ++i) {
        std::string next =
            i + 1 < depth ? "use \"d" + std::to_string(i + 1) + ".qrl\"\n" : "use \"d0.qrl\"\n";
        t.write("d" + std::to_string(i) + ".qrl", next);
    }
    Workspace ws = gather_main(t, "use \"d0.qrl\"\n");
    ASSERT_EQ(ws.docs.size(), std::size_t(depth) + 1);
    // The last document closes the cycle back to the first.
    ASSERT_EQ(ws.diags.size(), 1u);
    EXPECT_EQ(ws.diags[0].line, 1u);
    EXPECT_NE(ws.diags[0].msg.find("cycle"), std::string::npos);
    EXPECT_EQ(ws.docs[3].prefix, "d0.d1.d2.");
}

TEST(Gather, DeepChainsShareTheirPrefixes) {
    // Each document a folder deeper than its user: the prefixes are shared, not copied, and
    // each path is resolved from its user's folder, not from the root again.
    Tree t;
    const int depth = 200;
    std::string dir;
    for (int i = 0; i < depth; ++i) {
        t.write(dir + "d.qrl", i + 1 < depth ? "use \"s/d.qrl\" as n" + std::to_string(i) + "\nv = 1\n" : "v = 1\n");
        dir += "s/";
    }
    Workspace ws = gather_main(t, "use \"d.qrl\" as top\n");
    EXPECT_TRUE(ws.diags.empty()) << ::testing::PrintToString(messages(ws));
    ASSERT_EQ(ws.docs.size(), std::size_t(depth) + 1);
    EXPECT_EQ(ws.docs.back().path, t / (dir.substr(2) + "d.qrl"));
    std::string want = "top.";
    for (int i = 0; i + 1 < depth; ++i)
        want += "n" + std::to_string(i) + ".";
    EXPECT_EQ(ws.docs.back().prefix, want);
    EXPECT_EQ(ws.docs[2].prefix, "top.n0.");
}

TEST(Gather, UsedPathsResolveComponentByComponent) {
    // A used document resolves its paths from its own folder: `..`, `.`, links and files
    // standing where a folder must are taken as the system takes them.
    Tree t;
    t.write("lib/a.qrl", "use \"../x.qrl\"\nuse \"./y.qrl\"\nuse \"link/z.qrl\"\nuse \"y.qrl/w.qrl\" as w\n"
                         "use \"nope/q.qrl\"\nuse \"link/../y.qrl\" as yy\n");
    t.write("x.qrl", "x = 1\n");
    t.write("lib/y.qrl", "y = 1\n");
    t.write("y.qrl", "y = 2\n");
    t.write("other/z.qrl", "z = 1\n");
    ASSERT_EQ(::symlink((t / "other").c_str(), (t / "lib/link").c_str()), 0);
    Workspace ws = gather_main(t, "use \"lib/a.qrl\"\n");
    EXPECT_EQ(messages(ws), (std::vector<std::string>{
                                "line 1: a.qrl line 4: use \"y.qrl/w.qrl\": " + os_text(ENOTDIR),
                                "line 1: a.qrl line 5: use \"nope/q.qrl\": " + os_text(ENOENT),
                            }));
    ASSERT_EQ(ws.docs.size(), 6u);
    EXPECT_EQ(ws.docs[2].path, t / "x.qrl");
    EXPECT_EQ(ws.docs[3].path, t / "lib/y.qrl");
    EXPECT_EQ(ws.docs[4].path, t / "other/z.qrl");
    // Through the link, `..` leaves the folder the link names, not the link's own folder.
    EXPECT_EQ(ws.docs[5].path, t / "y.qrl");
    EXPECT_EQ(ws.docs[1].uses.at("yy"), 5u);
}

} // namespace
} // namespace glimmer
