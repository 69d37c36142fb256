// Elaboration: the driver's rules over whole documents, name and fiber-type
// resolution, body locals, and the lowering of names, literals, subscripts and
// `?` marks.
#include "elab/elaborate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "elab/gather.h"
#include "elab/graph.h"
#include "elab/lower.h"
#include "syntax/parser.h"
#include "tests/fixtures/elab.h"

namespace glimmer {
namespace {

using ::testing::ElementsAre;

using TempDir = testing::TempTree;

// Keeps the graph next to the results because the symbols hold node ids that are looked up in that
// same graph. The source text is kept too, so that expr() can elaborate it again with one more
// binding at its end.
struct Run {
    std::string source;
    Graph g;
    Workspace ws;
    Elaborated e;

    // Reads the diagnostics of elaboration alone; those of gathering sit in ws.diags, and
    // elaborated() has already expected them to be empty. The order of reporting is kept, and the
    // tests that match with ElementsAre depend on it.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const Diag& d : e.diags)
            out.push_back(d.msg);
        return out;
    }
    // Pairs each message with its line for tests where the place matters. A problem in a used
    // document carries that document's own line, so a pair is read together with the file name at
    // the head of the message.
    std::vector<std::pair<std::size_t, std::string>> lined() const {
        std::vector<std::pair<std::size_t, std::string>> out;
        for (const Diag& d : e.diags)
            out.emplace_back(d.line, d.msg);
        return out;
    }
    // The first symbol of that name is returned. When there is none, the failure is recorded
    // without ending the test, and the first symbol stands in because a reference has to be
    // returned; this needs a document with at least one symbol.
    const Symbol& sym(const std::string& name) const {
        for (const Symbol& s : e.symbols)
            if (s.name == name)
                return s;
        ADD_FAILURE() << "no symbol " << name;
        return e.symbols.front();
    }
    const Op& node(const std::string& name) const { return g.node(sym(name).node); }
    // The node a standalone expression lowers to in this document's context.
    // Elaborated after the document's own text, into the same graph.
    NodeId expr(const std::string& text) {
        // The whole document is gathered again with `probe__` as its last binding, so names in the
        // expression resolve as they do in the document. Equal nodes share an id within one graph,
        // which lets callers compare the ids of two calls. The source has to end in a newline, or
        // the probe would join its last line.
        Workspace w = graph::gather("/nowhere/probe.qrl", source + "probe__ = " + text + "\n");
        Elaborated pe = graph::elaborate(w, g);
        // The probe's diagnostics include those of the document itself, so expr() suits documents
        // that elaborate without any.
        EXPECT_THAT(pe.diags, ::testing::IsEmpty()) << text;
        for (const Symbol& s : pe.symbols)
            if (s.name == "probe__")
                return s.node;
        ADD_FAILURE() << "no probe for " << text;
        return 0;
    }
};

// The text is handed over directly, so a document without `use` lines needs no file at `path`; the
// folder of `path` is where relative `use` and `load` paths start. Tests about refused gathering
// call graph::gather themselves, since a gathering diagnostic fails the test here.
std::unique_ptr<Run> elaborated(const std::string& text, const std::filesystem::path& path = "/nowhere/doc.qrl") {
    auto r = std::make_unique<Run>();
    r->source = text;
    r->ws = graph::gather(path, text);
    EXPECT_THAT(r->ws.diags, ::testing::IsEmpty()) << "gathering " << text;
    r->e = graph::elaborate(r->ws, r->g);
    return r;
}

// --- The driver
// ---------------------------------------------------------------------------

TEST(Elaborate, SymbolsInDocumentOrderWithPortRecords) {
    auto r = elaborated("port a = 1\nstate s = a + 1\nb = a * 2\nf(x) = x\nfiber P = { "
                  "u: Real }\n");
    // Five declarations give three symbols: the function `f` and the fiber `P` are not listed
    // among them.
    ASSERT_EQ(r->e.symbols.size(), 3u);
    EXPECT_EQ(r->e.symbols[0].name, "a");
    EXPECT_EQ(r->e.symbols[1].name, "s");
    EXPECT_EQ(r->e.symbols[2].name, "b");
    const Symbol& a = r->sym("a");
    ASSERT_TRUE(a.port);
    EXPECT_FALSE(a.port->state);
    EXPECT_EQ(a.line, 1u);
    EXPECT_TRUE(r->g.node(a.node).is<Op::Port>());
    EXPECT_TRUE(r->g.node(a.port->init).is<Op::Int>());
    ASSERT_TRUE(r->sym("s").port);
    EXPECT_TRUE(r->sym("s").port->state);
    EXPECT_FALSE(r->sym("b").port);
    const auto* bin = r->node("b").as<Op::Bin>();
    ASSERT_TRUE(bin);
    // A name that stands for a port lowers to the port's node, not to its initial value: the left
    // side of `a * 2` is the node of `a`, while the literal 1 is reached through port->init.
    EXPECT_EQ(bin->lhs, a.node);
    EXPECT_THAT(r->messages(), ::testing::IsEmpty());
}

TEST(Elaborate, DuplicatesFirstWinsAndFunctionsOverloadByArity) {
    auto r = elaborated("x = 1\nx = 2\nf(a) = a\nf(a, b) = a + b\nf(c) = c\ny = f(1) + "
                  "f(1, 2)\n");
    EXPECT_THAT(
        r->lined(),
        ElementsAre(std::pair<std::size_t, std::string>{2, "duplicate definition of 'x' (first wins)"},
                    std::pair<std::size_t, std::string>{5, "duplicate definition of 'f' (first wins)"}));
    const auto* one = r->node("x").as<Op::Int>();
    ASSERT_TRUE(one);
    EXPECT_EQ(one->value, 1);
}

// A problem in a used document's declarations, met while the root's bindings that read them
// are lowered, names the document it is in: its lines are not the root's.
TEST(Elaborate, AProblemInAUsedDocumentNamesIt) {
    TempDir dir;
    dir.write("lib.qrl", "k = 1\n\nbar = fo + 1\nhalf(x) = x / twoo\n");
    auto root = dir.write("root.qrl", "use \"lib.qrl\"\nv = lib.bar\nw = lib.half(4)\nu = zz\n");
    std::ifstream in(root);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto r = elaborated(text, root);
    EXPECT_THAT(r->lined(), ElementsAre(std::pair<std::size_t, std::string>{3, "lib.qrl: undefined symbol `fo`"},
                                        std::pair<std::size_t, std::string>{4, "lib.qrl: undefined symbol `twoo`"},
                                        std::pair<std::size_t, std::string>{4, "undefined symbol `zz`"}));
}

TEST(Elaborate, UsedDocumentsArePureAndKeepTheirBindings) {
    TempDir dir;
    dir.write("lib.qrl", "port p = 1\nstate q = 2\nk = 3\nk = 4\nmain = 5\nevery "
                         "1.0 { k <- 1 }\n");
    auto root = dir.write("root.qrl", "use \"lib.qrl\"\nv = lib.k\n");
    std::ifstream in(root);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto r = elaborated(text, root);
    EXPECT_THAT(
        r->lined(),
        ElementsAre(
            std::pair<std::size_t, std::string>{
                1, "lib.qrl: 'p' declares a port — a used document declares no "
                   "ports "
                   "and no agents (R:use-purity); a figure function takes the ports "
                   "it writes as parameters"},
            std::pair<std::size_t, std::string>{
                2, "lib.qrl: 'q' declares a port — a used document declares no "
                   "ports "
                   "and no agents (R:use-purity); a figure function takes the ports "
                   "it writes as parameters"},
            std::pair<std::size_t, std::string>{4, "lib.qrl: duplicate definition of 'k' (first wins)"},
            std::pair<std::size_t, std::string>{
                6, "lib.qrl: a used document declares no agents (R:use-purity) — "
                   "the "
                   "root document holds the drivers"},
            std::pair<std::size_t, std::string>{5,
                                                "lib.qrl binds `main` — the host reads the root document's "
                                                "`main` "
                                                "alone"}));
    // The refusals do not spoil the rest of the used document: `lib.k` still reads the first `k`,
    // 3, and not the later 4.
    const auto* k = r->node("v").as<Op::Int>();
    ASSERT_TRUE(k);
    EXPECT_EQ(k->value, 3);
}

TEST(Elaborate, FibersOfUsedDocumentsComeFirstAndAFailingComponentStopsTheFiber) {
    TempDir dir;
    // `Pt` is declared in the used document, and `Seg` in the root names it without an alias. That
    // works because the fibers of used documents are registered before the root's own.
    dir.write("shapes.qrl", "fiber Pt = { x: Real, y: Real }\n");
    auto root = dir.write("root.qrl", "use \"shapes.qrl\"\nfiber Seg = { a: Pt, b: Pt }\n"
                                      "fiber Bad = { a: Real, b: Nope, c: Vector<Int, 3> }\n"
                                      "fiber Early = { l: Late }\nfiber Late = { v: Real }\n");
    std::ifstream in(root);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto r = elaborated(text, root);
    // `Bad` gets one message, for `b`, and nothing about the component after it. `Late` does exist
    // further down, so `Early` is told about the order and not that the type is unknown; a fiber
    // that failed is not registered, while `Late` itself is.
    EXPECT_THAT(r->messages(), ElementsAre("`Bad`: component `b`: `Nope` is not a fiber type",
                                           "`Early`: component `l`: `Late` is declared below "
                                           "this fiber — a component's fiber "
                                           "stands before the declaration that reads it"));
    EXPECT_TRUE(r->g.fiber("Pt"));
    EXPECT_TRUE(r->g.fiber("Seg"));
    EXPECT_TRUE(r->g.fiber("Late"));
    EXPECT_FALSE(r->g.fiber("Bad"));
    EXPECT_FALSE(r->g.fiber("Early"));
}

TEST(Elaborate, InitialSystemCyclesAndSeedingOrder) {
    // `names` is the order in which ports are seeded: a port comes after the ports its initial
    // value reads, even through derived bindings. In the last case `b` reads `d`, which is `a *
    // 2`, and `a` reads `c`, giving c, a, b. Ports in a cycle are reported but still listed.
    struct Case {
        std::string text;
        std::vector<std::string> names;
        std::vector<std::string> messages;
    } cases[] = {
        {"port a = b + 1\nport b = 2\n", {"b", "a"}, {}},
        {"port p = p + 1\n",
         {"p"},
         {"initial-value cycle involving `p` — the initial system must be "
          "acyclic (A2)"}},
        {"port a = b\nport b = a\n",
         {"b", "a"},
         {"initial-value cycle involving `b` — the initial system must be "
          "acyclic (A2)"}},
        {"port a = c\nd = a * 2\nport b = d\nport c = 1\n", {"c", "a", "b"}, {}},
    };
    for (const Case& c : cases) {
        auto r = elaborated(c.text);
        EXPECT_EQ(r->e.names, c.names) << c.text;
        EXPECT_EQ(r->messages(), c.messages) << c.text;
    }
}

TEST(Elaborate, AgentTargetsAndIdentity) {
    auto r = elaborated("port p = 0\nport q = 0\nd = p + 1\n"
                  "every 1.0 { q <- 1, p <- 2 }\n"
                  "every 1.0 { p <- 1, p <- 2 }\n"
                  "every 1.0 { d <- 1 }\n"
                  "every 1.0 while p < 3 { nope <- 1 }\n");
    EXPECT_THAT(
        r->lined(),
        ElementsAre(std::pair<std::size_t, std::string>{5, "a batch writes a port at most once — `p` appears "
                                                           "twice (A3)"},
                    std::pair<std::size_t, std::string>{6, "agent target `d` is derived — only ports can be "
                                                           "written (A1)"},
                    std::pair<std::size_t, std::string>{7, "agent target `nope` is not declared"}));
    ASSERT_EQ(r->e.agents.size(), 1u);
    const AgentDef& a = r->e.agents.front();
    // The identity joins the targets in the order they are written, so it is `q,p` and not the
    // sorted `p,q`.
    EXPECT_EQ(a.identity, "q,p");
    EXPECT_EQ(a.line, 4u);
    EXPECT_FALSE(a.guard);
    ASSERT_EQ(a.writes.size(), 2u);
    EXPECT_EQ(a.writes[0].first, "q");
}

TEST(Elaborate, LoadsBecomePortsAfterTheDocumentsOwnSymbols) {
    // `a` and `b` load the same relative path, which resolves against /work to a single file,
    // while the absolute path of `c` is kept as it is. Three calls therefore give two loads.
    auto r = elaborated("a = load(\"data.npy\")\nb = load(\"data.npy\")\nc = "
                  "load(\"/abs/t.csv\")\nport z = 1\n",
                  "/work/doc.qrl");
    EXPECT_THAT(r->messages(), ::testing::IsEmpty());
    ASSERT_EQ(r->e.loads.size(), 2u);
    EXPECT_EQ(r->e.loads[0].path, "/work/data.npy");
    EXPECT_EQ(r->e.loads[0].name, "#load:/work/data.npy");
    EXPECT_EQ(r->e.loads[1].path, "/abs/t.csv");
    // Four symbols come from the document and two from the loads, so the first load's port is at
    // index 4. Its line is 0 because no line of the text declares it.
    ASSERT_EQ(r->e.symbols.size(), 6u);
    const Symbol& lp = r->e.symbols[4];
    EXPECT_EQ(lp.name, "#load:/work/data.npy");
    EXPECT_TRUE(Symbol::is_synthetic(lp));
    EXPECT_FALSE(Symbol::is_synthetic(r->e.symbols[0]));
    EXPECT_EQ(lp.line, 0u);
    ASSERT_TRUE(lp.port);
    EXPECT_TRUE(lp.port->state);
    const auto* zero = r->g.node(lp.port->init).as<Op::Int>();
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->value, 0);
    const auto* call = r->node("a").as<Op::Call>();
    ASSERT_TRUE(call);
    EXPECT_EQ(call->name, "load");
    EXPECT_EQ(r->sym("a").node, r->sym("b").node);
    // The call takes the synthetic port as its second argument, which makes the loaded value
    // depend on that port in the graph.
    EXPECT_EQ(call->args[1], lp.node);
    // The list holds ports alone: the document's `z`, then one for each file. The bindings `a`,
    // `b` and `c` are derived and do not appear.
    EXPECT_THAT(r->e.names, ElementsAre("z", "#load:/work/data.npy", "#load:/abs/t.csv"));
}

TEST(Elaborate, DiagnosticsRepeatedAtOneLineAppearOnce) {
    // The two reads of `nope` give the same message at the same line, so one is dropped. The
    // second `x` in the body is a different problem at another line and stays.
    auto r = elaborated("a = nope + nope\nb = { x := 1, x := 2, x }\n");
    EXPECT_THAT(r->lined(),
                ElementsAre(std::pair<std::size_t, std::string>{1, "undefined symbol `nope`"},
                            std::pair<std::size_t, std::string>{2, "local `x` is declared twice"}));
}

TEST(Elaborate, TheSameTextTwiceAddsNoNodesAndGivesEqualResults) {
    const std::string text = "\"\"\"doc\"\"\"\nport p = 1\nstate s = p\nq = { state n := p, n + 1 }\n"
                             "r = { state m := 2, m }\nf(x) = x * x\ng = f(p) + f(2)\n"
                             "m = {a: 1, b: [1, 2]}\nh = m[\"a\"]\nk = load(\"x.npy\")\n"
                             "fiber P = { u: Real }\nbad = nope\nevery 0.5 { p <- p + 1 }\n";
    Graph g;
    Workspace w1 = graph::gather("/d/doc.qrl", text);
    Elaborated first = graph::elaborate(w1, g);
    // Counted after the first load. The second load lowers the same text into the same graph, and
    // an unchanged count shows that it found existing nodes for everything. The text includes `bad
    // = nope`, so the comparison of results covers diagnostics as well.
    std::size_t nodes = g.size();
    Workspace w2 = graph::gather("/d/doc.qrl", text);
    Elaborated second = graph::elaborate(w2, g);
    EXPECT_EQ(g.size(), nodes);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first.doc, std::optional<std::string>("doc"));
    // Body-local states keep their serials, so their nodes, across loads.
    const auto* s = g.node(g.node(first.symbols[2].node).as<Op::Bin>()->lhs).as<Op::State>();
    ASSERT_TRUE(s);
    // `n` in `q` is the first body-local state of the text and so has serial 0. If numbering went
    // on from the load before, the second load would build different state nodes and the node
    // count above would grow.
    EXPECT_EQ(s->serial, 0u);
}

TEST(Elaborate, NestingBeyondTheBoundIsRefusedNotACrash) {
    // Each binding reads the next one down, so lowering reaches them all through
    // names.
    std::string text;
    // Builds `v0 = v1 + 1` up to `v4999 = v5000 + 1`. Reaching the value of `v0` takes a chain of
    // 5000 names, well past the bound of 1500 levels, though no single line is deeply nested.
    for (int i = 0; i < 5000; ++i)
        text += "v" + std::to_string(i) + " = v" + std::to_string(i + 1) + " + 1\n";
    text += "v5000 = 0\n";
    auto r = elaborated(text);
    // Stops the test when there are no diagnostics, because front() must not be called on an empty
    // list.
    ASSERT_FALSE(r->e.diags.empty());
    EXPECT_THAT(r->e.diags.front().msg, ::testing::HasSubstr("nest deeper than 1500 levels"));
}

// --- Names
// ------------------------------------------------------------------------------

TEST(ElaborateNames, PiRegistryControlsFunctionsAndFibers) {
    auto r = elaborated("x = pi\ny = scrub\nz = line\nf(a) = a\nw = f\nfiber P = { u: "
                  "Real }\nv = P\nu = nope + nope\n"
                  "t = nope\n");
    const auto* pi = r->node("x").as<Op::Real>();
    ASSERT_TRUE(pi);
    EXPECT_DOUBLE_EQ(pi->value, 3.141592653589793);
    EXPECT_THAT(
        r->lined(),
        ElementsAre(std::pair<std::size_t, std::string>{2, "`scrub` is a control — it names the ports it "
                                                           "writes, and a bare name names none"},
                    std::pair<std::size_t, std::string>{3, "undefined symbol `line`"},
                    std::pair<std::size_t, std::string>{4, "`f` is a function — functions are not values "
                                                           "(A9); apply it to arguments"},
                    std::pair<std::size_t, std::string>{6, "`P` is a fiber — apply it to its components, "
                                                           "`P(…)`"},
                    std::pair<std::size_t, std::string>{8, "undefined symbol `nope`"}));
    // The built-in `pi` is used when the document does not bind that name. Here it does, so `x`
    // has the node of the document's own `pi`.
    auto shadowed = elaborated("pi = 3\nx = pi\n");
    EXPECT_EQ(shadowed->sym("x").node, shadowed->sym("pi").node);
}

TEST(ElaborateNames, UseAliasesAndProjections) {
    TempDir dir;
    dir.write("lib.qrl", "k = 7\nhidden = 1\n");
    auto root = dir.write("root.qrl", "use \"lib.qrl\"\na = lib.k\nb = lib.nope\nc = other.k\n"
                                      "p = {x: {y: 1}}\nd = p.x.y\n");
    std::ifstream in(root);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto r = elaborated(text, root);
    EXPECT_THAT(r->messages(), ElementsAre("`nope` is not defined by lib.qrl",
                                           "undefined namespace `other` — bind one with `use "
                                           "\"file.qrl\" as other`"));
    EXPECT_EQ(r->node("a").as<Op::Int>()->value, 7);
    const auto* outer = r->node("d").as<Op::Call>();
    ASSERT_TRUE(outer);
    // `p.x.y` becomes two nested calls named `.`: the outer one takes `p.x` and the string "y",
    // and the inner one takes the node of `p`.
    EXPECT_EQ(outer->name, ".");
    EXPECT_EQ(r->g.node(outer->args[1]).as<Op::Str>()->text, "y");
    const auto* inner = r->g.node(outer->args[0]).as<Op::Call>();
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->args[0], r->sym("p").node);

    // A definition named like the alias takes the path as a projection.
    auto shadow = elaborated("use \"lib.qrl\"\nlib = {k: 1}\na = lib.k\n", dir.dir() / "root2.qrl");
    EXPECT_EQ(shadow->node("a").as<Op::Call>()->name, ".");
}

// A `use` that is refused (its file missing, or past the size bound) says
// why on its own line; the names reached through its alias add no "undefined namespace" that
// tells the user to bind what they did bind. An alias never bound still gets one.
TEST(ElaborateNames, ARefusedUseSaysWhyOnceAndItsNamesNothingMore) {
    TempDir dir;
    // Makes the file one byte longer than the bound by resizing it, without having to write that
    // much text.
    std::filesystem::resize_file(dir.write("big.qrl", ""), std::uintmax_t(file::DOCUMENT_AT_MOST) + 1);
    auto root = dir.write("root.qrl", "use \"big.qrl\" as lib\nuse \"gone.qrl\"\n"
                                      "a = lib.k\nb = gone.f(1)\nd = other.k\ne = d\n");
    std::ifstream in(root);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Gathers directly, because this document is meant to have gathering diagnostics and
    // elaborated() would fail on them.
    Workspace ws = graph::gather(root, text);
    Graph g;
    Elaborated e = graph::elaborate(ws, g);
    std::vector<std::size_t> lines;
    for (const Diag& d : ws.diags)
        lines.push_back(d.line);
    for (const Diag& d : e.diags) {
        lines.push_back(d.line);
        EXPECT_EQ(d.msg, "undefined namespace `other` — bind one with `use \"file.qrl\" as other`");
    }
    EXPECT_THAT(lines, ElementsAre(1, 2, 5));
}

TEST(ElaborateNames, FibersResolveOnlyAgainstTheCurrentLoad) {
    Graph g;
    Workspace w1 = graph::gather("/d/doc.qrl", "fiber P = { u: Real }\nfiber Q = { p: P }\n");
    EXPECT_THAT(graph::elaborate(w1, g).diags, ::testing::IsEmpty());
    // The first load put `P` into this graph, but the new text no longer declares it. A component
    // resolves against the declarations of its own load, so `Q` fails here instead of quietly
    // using the old `P`.
    Workspace w2 = graph::gather("/d/doc.qrl", "fiber Q = { p: P }\n");
    auto second = graph::elaborate(w2, g);
    ASSERT_EQ(second.diags.size(), 1u);
    EXPECT_EQ(second.diags[0].msg, "`Q`: component `p`: `P` is not a fiber type");
}

TEST(ElaborateNames, AnEditedFiberReplacesTheDeclarationOfTheLoadBefore) {
    Graph g;
    Workspace w1 = graph::gather("/d/doc.qrl", "fiber P = { a: Real }\n");
    EXPECT_THAT(graph::elaborate(w1, g).diags, ::testing::IsEmpty());
    Workspace w2 = graph::gather("/d/doc.qrl", "x = 1\nfiber P = { b: Real }\n");
    EXPECT_THAT(graph::elaborate(w2, g).diags, ::testing::IsEmpty());
    EXPECT_EQ(g.fiber("P")->fields[0].first, "b");
    // The first load adds `P` and the second replaces it, so the count is 1. Declaring the name
    // again in a later load is an edit and draws no message; declaring it twice in one load is a
    // duplicate, as the third load shows.
    EXPECT_EQ(g.fiber_replacements(), 1u);
    // Within one load the first declaration of a name still wins.
    Workspace w3 = graph::gather("/d/doc.qrl", "fiber P = { b: Real }\nfiber P = { c: Int }\n");
    auto third = graph::elaborate(w3, g);
    ASSERT_EQ(third.diags.size(), 1u);
    EXPECT_EQ(third.diags[0], (Diag{"duplicate definition of 'P' (first wins)", 2}));
    EXPECT_EQ(g.fiber("P")->fields[0].first, "b");
}

// --- Lowering
// -----------------------------------------------------------------------------

// The parser refuses repeated keys itself; the lowering holds the rule for
// trees built by other means, so these are built by hand.
TEST(ElaborateLowering, MaybeMarksRewriteToGuards) {
    auto r = elaborated("x = 1\ny = 2\nm = [1]\n");
    // Comparing ids is enough to compare the whole lowered trees, because both expressions go into
    // one graph. With two marks the guards nest from left to right, so `x` is tested before `y`.
    EXPECT_EQ(r->expr("atan2(x?, y)"), r->expr("if x == none then none else atan2(x, y)"));
    EXPECT_EQ(r->expr("m?[0]"), r->expr("if m == none then none else m[0]"));
    EXPECT_EQ(r->expr("atan2(x?, y?)"), r->expr("if x == none then none else (if y == none then none else "
                                                "atan2(x, y))"));
    // A mark is refused when it stands alone, inside a list or on an operand of an operator.
    for (const char* bad : {"x?", "[x?]", "x? + 1"}) {
        auto b = elaborated(std::string("x = 1\nz = ") + bad + "\n");
        EXPECT_THAT(b->messages(), ElementsAre(::testing::StartsWith("`?` marks a call argument"))) << bad;
    }
}

TEST(ElaborateLowering, MemberRowsAndSubscripts) {
    auto r = elaborated("m = {temp: [1, 2]}\n");
    // Taking a member and then a range of its rows, with the remaining axes left whole, becomes
    // one `(rows)` call that starts with the map and the member's name, not a subscript of a
    // subscript.
    const auto* rows = r->g.node(r->expr("m[\"temp\"][0..10, .., ..]")).as<Op::Call>();
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->name, "(rows)");
    ASSERT_EQ(rows->args.size(), 4u);
    EXPECT_EQ(rows->args[0], r->sym("m").node);
    EXPECT_EQ(r->g.node(rows->args[1]).as<Op::Str>()->text, "temp");
    // These stay plain subscripts: an inclusive end, a range without a start, and an index on the
    // second axis do not have the form that becomes `(rows)`.
    for (const char* plain : {"m[\"temp\"][0..=10]", "m[\"temp\"][..10]", "m[\"temp\"][0..10, 3]"})
        EXPECT_TRUE(r->g.node(r->expr(plain)).is<Op::Subscript>()) << plain;
}

TEST(ElaborateLowering, ZoneHeadsThatNameNothingBuildable) {
    // The head is a local value in `b` and a sum in `c`; neither is a call. The two equal messages
    // both remain because they stand on different lines.
    auto r = elaborated("a = 1\nb = { v := 1, v: {k: 1} }\nc = (1 + 2): {k: 1}\n");
    EXPECT_THAT(r->messages(), ElementsAre("a configuration zone or a payload follows a call "
                                           "head — the expression before them "
                                           "names what is being built",
                                           "a configuration zone or a payload follows a call "
                                           "head — the expression before them "
                                           "names what is being built"));
}

// --- Calls (the part elaboration needs now)
// ------------------------------------------------

TEST(ElaborateCalls, UserFunctionsInlineAndShareNodes) {
    auto r = elaborated("f(x) = x + 1\ny = f(2) + f(2)\ng(x) = g(x)\nz = g(1)\n"
                  "h(x) = 1\nh(x, y) = 2\nw = h(0, 0, 0)\nk = sin(1): {a: 1}\nu "
                  "= foo(1)\n");
    const auto* y = r->node("y").as<Op::Bin>();
    ASSERT_TRUE(y);
    // Both calls of `f(2)` expand to `2 + 1`, and equal expressions share one node, so the two
    // sides of the sum have the same id.
    EXPECT_EQ(y->lhs, y->rhs);
    EXPECT_THAT(r->messages(), ElementsAre("recursion in `g` — expressions cannot recurse (A9): "
                                           "iteration in time is an agent "
                                           "(`every`), iteration over structure is array arithmetic",
                                           "`h` takes 1 or 2 argument(s) — this call fills 3",
                                           "`sin`: a builtin's arguments are positional — it has no "
                                           "keyword parameters and takes no "
                                           "payload",
                                           "unknown function `foo`"));
}

TEST(ElaborateCalls, LoadTakesOneLiteralPath) {
    // `a` holds a string, but `load(a)` is still refused: the argument has to be a literal in the
    // call itself, not a name bound to one.
    auto r = elaborated("a = \"x\"\nb = load(a)\nc = load(\"a\", \"b\")\n");
    EXPECT_THAT(r->messages(), ElementsAre("`load`: the path is a string literal — the file a document "
                                           "reads is a property of the "
                                           "document, and the watcher is set up from the text",
                                           "`load`: expected 1 argument(s) — write `load(path)`"));
    // A refused call registers no load, so no port is made for it.
    EXPECT_TRUE(r->e.loads.empty());
}

} // namespace
} // namespace glimmer
