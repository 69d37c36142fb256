/*
 * Checks the table of view signatures and the functions that read it. A call is followed in the
 * order it is resolved: a name, an argument count and a payload flag choose a row, then
 * `resolve_cons` binds the arguments in place and `resolve_config` the keywords, each giving
 * either bindings or the text of a refusal. The tests share the one table and often name a row by
 * its position in it, so adding or moving rows shifts the expected numbers. The last two tests tie
 * the table to the rest of elaboration: its default texts must lower, and its element and
 * constructor rows must have builtins that take their parameters.
 */
#include "elab/view_registry.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "elab/builtins.h"
#include "tests/fixtures/elab.h"

namespace glimmer {
namespace {

using views::backticked;
using views::listed;
using views::resolve_config;
using views::resolve_cons;
using views::view_sig;
using views::view_sig_at;

// The position comes from pointer subtraction, so `sig` must point into the table itself: a copied
// row or a null pointer has no index. Callers that may get null assert against it first.
std::size_t row_index(const ViewSig* sig) {
    return static_cast<std::size_t>(sig - views::table().data());
}

// Expects a refusal and returns its text. The check is not fatal, so when the call binds after
// all, the empty string returned makes the caller's comparison fail as well and shows which
// wording was expected.
std::string refusal(const ViewSig& sig, std::size_t nargs, bool has_payload) {
    auto r = resolve_cons(sig, nargs, has_payload);
    EXPECT_FALSE(r.ok()) << sig.name << " with " << nargs;
    return r.ok() ? "" : r.error();
}

// The keyword counterpart of `refusal`, with the same empty string when the keys are accepted.
std::string config_refusal(const ViewSig& sig, std::vector<std::string> keys) {
    auto r = resolve_config(sig, keys);
    EXPECT_FALSE(r.ok());
    return r.ok() ? "" : r.error();
}

// Rules that hold for the table as a whole, so a new row that breaks one is caught here and not in
// the wording of some later message.
TEST(Views, TableShapeHoldsItsInvariants) {
    auto table = views::table();
    ASSERT_EQ(table.size(), 72u);

    // Overloads stand together, with the stated counts.
    std::map<std::string, int> counts;
    // A row whose name differs from the one before it starts a new run, and its name must not have
    // been counted yet. For names a, b, a the third row starts a run with a count of 1 already
    // there, and the check fails.
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (i == 0 || table[i - 1].name != table[i].name) {
            EXPECT_EQ(counts.count(table[i].name), 0u) << table[i].name << " rows are not consecutive";
        }
        counts[table[i].name]++;
    }
    EXPECT_EQ(counts["line"], 2);
    EXPECT_EQ(counts["points"], 2);
    EXPECT_EQ(counts["labels"], 2);
    EXPECT_EQ(counts["nav"], 2);
    EXPECT_EQ(counts["vec"], 7);
    EXPECT_EQ(counts["site"], 8);
    // There is one entry per distinct name: 72 rows less the extra overloads (1 + 1 + 1 + 1 + 6 +
    // 7 = 17) leaves 55. With the six counts above, this also proves that every other name has
    // exactly one row.
    EXPECT_EQ(counts.size(), 72u - 1 - 1 - 1 - 1 - 6 - 7);

    std::vector<std::string> payload_rows, port_rows;
    for (const ViewSig& row : table) {
        // Turns true at the first parameter that may be left out; a required one after it fails.
        // Arguments in place fill from the left, so such a parameter could not be reached without
        // also giving the optional one.
        bool past_required = false;
        for (std::size_t i = 0; i < row.positional.size(); ++i) {
            const Param& p = row.positional[i];
            if (!p.default_.is_required())
                past_required = true;
            else
                EXPECT_FALSE(past_required)
                    << row.name << ": required " << p.name << " after an optional one";
            if (p.payload) {
                // The payload parameter must be the last one in place, since the payload follows
                // the arguments in the parens.
                EXPECT_EQ(i + 1, row.positional.size()) << row.name;
                payload_rows.push_back(row.name);
            }
            if (p.port) {
                // A port parameter stands first and is named `port`. The names are gathered once
                // per row, which is why `nav`, with two overloads, appears twice in the list
                // below.
                EXPECT_EQ(i, 0u);
                EXPECT_EQ(p.name, "port");
                port_rows.push_back(row.name);
            }
            // A parameter with choices has them as its type text, but for the key's name.
            if (!p.choices.empty() && !(row.name == "key" && p.name == "name")) {
                // Rebuilds the type text from the choices, quoting each and joining them with
                // bars: linear and step give `"linear" | "step"`. The two are stored separately,
                // so this keeps them from drifting apart.
                std::string ty;
                for (const auto& c : p.choices)
                    ty += (ty.empty() ? "\"" : " | \"") + c + "\"";
                EXPECT_EQ(p.ty, ty);
            }
        }
        for (const Param& p : row.keyword) {
            // Keywords can always be left out, so each needs something other than a required
            // default, and neither a port nor a payload may be passed as one.
            EXPECT_FALSE(p.default_.is_required()) << row.name << "." << p.name;
            EXPECT_FALSE(p.port || p.payload) << row.name << "." << p.name;
        }
        // Compares two conditions for equality, so it works both ways: a control must list at
        // least one gesture, and a row of any other kind must list none.
        EXPECT_EQ(row.gestures.empty(), row.kind != SigKind::Control) << row.name;
    }
    EXPECT_EQ(payload_rows, (std::vector<std::string>{"canvas1d", "canvas2d", "canvas3d", "block"}));
    EXPECT_EQ(port_rows, (std::vector<std::string>{"scrub", "hover", "pull", "nav", "nav"}));
}

TEST(Views, RowsCarryTheirTypesDefaultsAndChoices) {
    // Asks for two arguments because `line` is overloaded, and it is the row over `x` and `y` that
    // has `interp`.
    const ViewSig& line1 = *view_sig_at("line", 2, false);
    ASSERT_EQ(line1.keyword.size(), 3u);
    // The kind of a default matters as much as its value: `ExprText` is source to be parsed and
    // lowered, while `Str` is the string itself. The same characters under the other kind would
    // not compare equal.
    EXPECT_EQ(line1.keyword[0].default_, ParamDefault{ParamDefault::ExprText{"hex(\"#56b6c2\")"}});
    EXPECT_EQ(line1.keyword[1].default_, ParamDefault{ParamDefault::Real{1.5}});
    EXPECT_EQ(line1.keyword[2].ty, "\"linear\" | \"step\"");
    EXPECT_EQ(line1.keyword[2].default_, ParamDefault{ParamDefault::Str{"linear"}});
    EXPECT_EQ(line1.keyword[2].choices, (std::vector<std::string>{"linear", "step"}));

    const ViewSig* block = view_sig("block");
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->keyword[0].default_, ParamDefault{ParamDefault::Int{0}});

    const ViewSig* labels = view_sig("labels");
    EXPECT_EQ(labels->positional[1].default_, ParamDefault{ParamDefault::ExprText{"fmt(at)"}});
    EXPECT_EQ(view_sig("marks")->keyword[0].default_, ParamDefault{ParamDefault::ExprText{"[-0.5, 0.5]"}});
    EXPECT_EQ(view_sig("segments")->keyword[0].default_,
              ParamDefault{ParamDefault::ExprText{"hex(\"#3a3d4a\")"}});
    EXPECT_EQ(view_sig("lpad")->positional[2].default_, ParamDefault{ParamDefault::Str{" "}});
    EXPECT_EQ(view_sig("hover")->positional[0].ty, "Real|Array<Vector<Real,2>,1>|Ray|None");

    const Param& key = view_sig("key")->positional[0];
    // The 43 choices are 7 named keys, 26 letters and 10 digits: the letters run from index 7 to 7
    // + 25 = 32 and the digits from 33 to 42. Checking the ends of each run catches a choice added
    // or dropped before it.
    ASSERT_EQ(key.choices.size(), 43u);
    EXPECT_EQ(key.choices[6], "escape");
    EXPECT_EQ(key.choices[7], "a");
    EXPECT_EQ(key.choices[32], "z");
    EXPECT_EQ(key.choices[33], "0");
    EXPECT_EQ(key.choices[42], "9");

    // One `vec` row of each width from 2 to 8 and one `site` row of each rank from 1 to 8,
    // overloads of one name side by side.
    for (std::size_t k = 1; k <= 8; ++k) {
        const ViewSig* site = view_sig_at("site", k, false);
        // `view_sig` gives the first overload, so rank k stands k - 1 rows after it. The narrowest
        // `vec` has two components, hence k - 2 below and the skip at k = 1.
        EXPECT_EQ(row_index(site), row_index(view_sig("site")) + k - 1);
        EXPECT_EQ(site->positional.back().name, "coordinate" + std::to_string(k));
        if (k < 2)
            continue;
        const ViewSig* vec = view_sig_at("vec", k, false);
        EXPECT_EQ(row_index(vec), row_index(view_sig("vec")) + k - 2);
        EXPECT_EQ(vec->positional.back().name, "component" + std::to_string(k));
    }
    EXPECT_EQ(view_sig("sin"), nullptr);
}

// The gesture lists are compared as vectors, so their order counts as well as their members.
TEST(Views, GestureClassesOfControls) {
    using G = GestureClass;
    EXPECT_EQ(view_sig("scrub")->gestures, (std::vector<G>{G::Tap, G::Drag}));
    EXPECT_EQ(view_sig("hover")->gestures, (std::vector<G>{G::Hover}));
    EXPECT_EQ(view_sig("pull")->gestures, (std::vector<G>{G::Tap, G::Drag}));
    EXPECT_EQ(view_sig("nav")->gestures, (std::vector<G>{G::Drag, G::Wheel, G::Keys}));
    EXPECT_EQ(view_sig("tap")->gestures, (std::vector<G>{G::Tap}));
    EXPECT_EQ(view_sig("key")->gestures, (std::vector<G>{G::Keys}));
    // The window reads the first nav row, the one over a frame port.
    EXPECT_EQ(view_sig("nav")->positional[0].ty, "Frame");
    EXPECT_TRUE(view_sig("key")->has_gesture(G::Keys));
    EXPECT_FALSE(view_sig("scrub")->has_gesture(G::Keys));
}

// Which overload a count and payload flag lead to. A count that no overload takes still gets a
// row, the last of that name in these cases: `vec` with 1 or 9 arguments lands on row 32, the
// eight-component one. That row then words the refusal, so a null result is left for unknown names
// alone.
TEST(Views, OverloadChoice) {
    struct Case {
        const char* name;
        std::size_t nargs;
        bool payload;
        // Position in the whole table, not among the overloads of the name.
        std::size_t row;
    };
    const Case cases[] = {
        {"line", 1, false, 0},    {"line", 2, false, 1},     {"line", 3, false, 1},
        {"line", 0, false, 1},    {"line", 1, true, 1},      {"points", 1, false, 3},
        {"points", 2, false, 4},  {"labels", 1, false, 10},  {"labels", 2, false, 10},
        {"labels", 3, false, 11}, {"canvas2d", 2, true, 13}, {"vec", 3, false, 27},
        {"vec", 9, false, 32},    {"vec", 1, false, 32},     {"site", 1, false, 33},
        {"nav", 1, false, 21},    {"nav", 2, false, 20},
    };
    for (const Case& c : cases) {
        const ViewSig* sig = view_sig_at(c.name, c.nargs, c.payload);
        ASSERT_NE(sig, nullptr) << c.name;
        EXPECT_EQ(row_index(sig), c.row) << c.name << " with " << c.nargs;
    }
    EXPECT_EQ(view_sig_at("nothing", 0, false), nullptr);
}

// Bindings come back one per parameter in declared order, and `Arg` holds the index of the
// argument that fills it.
TEST(Views, PositionalBinding) {
    const ViewSig& canvas2d = *view_sig("canvas2d");
    using B = ParamBinding;
    auto with_payload = resolve_cons(canvas2d, 2, true);
    ASSERT_TRUE(with_payload.ok());
    EXPECT_EQ(*with_payload,
              (std::vector<B>{{"x", B::Arg{0}}, {"y", B::Arg{1}}, {"elements", B::Payload{}}}));
    auto bare = resolve_cons(canvas2d, 0, false);
    ASSERT_TRUE(bare.ok());
    // A parameter left out can be bound in two ways, and the test keeps them apart: `x` and `y`
    // come back as `Absent`, but the missing payload as `Default`.
    EXPECT_EQ(*bare, (std::vector<B>{{"x", B::Absent{}}, {"y", B::Absent{}}, {"elements", B::Default{}}}));
    auto labels = resolve_cons(*view_sig("labels"), 1, false);
    ASSERT_TRUE(labels.ok());
    EXPECT_EQ(*labels, (std::vector<B>{{"at", B::Arg{0}}, {"strings", B::Default{}}}));
    auto tap = resolve_cons(*view_sig("tap"), 0, false);
    ASSERT_TRUE(tap.ok());
    EXPECT_TRUE(tap->empty());
}

TEST(Views, PositionalRefusalsAsWorded) {
    // Chooses the row with the same count and flag that are then bound against it, as a call
    // would, so each message below also depends on the overload choice.
    auto at = [](const char* name, std::size_t nargs, bool payload) {
        return refusal(*view_sig_at(name, nargs, payload), nargs, payload);
    };
    EXPECT_EQ(
        at("line", 3, false),
        "`line`: expected at most 2 argument(s) in place, got 3 — its parens take `x` and `y`; to place "
        "points in a space use one argument — `line(vec(x, y, z))` — whose fiber width states the space");
    // With no arguments the choice falls to the overload over `x` and `y`, and the first parameter
    // left unfilled is the one named.
    EXPECT_EQ(
        at("line", 0, false),
        "`line`: `x` is required — the abscissa; under `interp: \"step\"`, the cell edges, one more than the "
        "samples");
    EXPECT_EQ(at("line", 1, true),
              "`line` takes no payload — a payload fills a signature's trailing List parameter, and this "
              "signature declares none");
    EXPECT_EQ(
        at("points", 3, false),
        "`points`: expected at most 2 argument(s) in place, got 3 — its parens take `x` and `y`; to place "
        "points in a space use one argument — `points(vec(x, y, z))` — whose fiber width states the space");
    // The row has three parameters in place, but `elements` is filled by the payload, so the limit
    // is 2 and the message lists only `x` and `y`.
    EXPECT_EQ(at("canvas2d", 3, true),
              "`canvas2d`: expected at most 2 argument(s) in place, got 3 — its parens take `x` and `y`");
    EXPECT_EQ(at("tap", 1, false),
              "`tap`: expected at most 0 argument(s) in place, got 1 — its parens take nothing");
    EXPECT_EQ(
        at("hover", 2, false),
        "`hover`: expected at most 1 argument(s) in place, got 2 — its parens take `port`; a hover writes "
        "the host's own position — one port, one value — and a direction is read off that value: `m[0]` is "
        "the x the axis argument used to write, `m[1]` the y, and `m?[0]` where absence rides along");
    EXPECT_EQ(
        at("rot", 2, false),
        "`rot`: expected at most 1 argument(s) in place, got 2 — its parens take `vector`; a rotation is "
        "one vector — `rot(v)`, its magnitude the angle in radians and its direction the axis — so a "
        "quarter turn about z is `rot([0.0, 0.0, pi / 2])`");
    EXPECT_EQ(at("vec", 9, false),
              "`vec`: expected at most 8 argument(s) in place, got 9 — its parens take `component1`, "
              "`component2`, `component3`, `component4`, `component5`, `component6`, `component7` and "
              "`component8`");
    // The one argument fills `component1`, so the first gap in the eight-component row is
    // `component2`.
    EXPECT_EQ(
        at("vec", 1, false),
        "`vec`: `component2` is required — one component of the fiber — a number, or another fiber's own "
        "rank-0 value");
    EXPECT_EQ(
        at("scrub", 1, false),
        "`scrub`: `axis` is required — the screen direction this control acts along: `\"x\"` across the "
        "host's rect, `\"y\"` up it");
}

// Slots follow the row's declared keywords, not the order of the keys given. Each holds the index
// of the key that fills it, or nothing when the keyword was left out.
TEST(Views, ConfigBinding) {
    const ViewSig& line1 = *view_sig_at("line", 2, false);
    auto none = resolve_config(line1, {});
    ASSERT_TRUE(none.ok());
    using Slot = std::pair<std::string, std::optional<std::size_t>>;
    EXPECT_EQ(*none, (std::vector<Slot>{{"color", {}}, {"width", {}}, {"interp", {}}}));
    std::vector<std::string> keys{"interp", "color", "interp"};
    auto some = resolve_config(line1, keys);
    ASSERT_TRUE(some.ok());
    // `interp` is given at 0 and again at 2, and the slot keeps 0: a repeated key is not refused
    // here, and its first place wins.
    EXPECT_EQ(*some, (std::vector<Slot>{{"color", 1}, {"width", {}}, {"interp", 0}}));
}

TEST(Views, ConfigRefusalsAsWorded) {
    struct Case {
        const ViewSig* sig;
        const char* key;
        const char* message;
    };
    // The hint after the dash depends on where else the key is known: as a keyword of another
    // overload or another view, as a parameter in place of this row, or as one in place of another
    // view. A key known nowhere, such as `zzz`, gets the row's own keywords listed instead.
    const Case cases[] = {
        {view_sig_at("line", 1, false), "interp",
         "`line` has no keyword parameter `interp` — note that `line(x, y)` does accept `interp`"},
        {view_sig_at("points", 1, false), "width",
         "`points` has no keyword parameter `width` — note that `line`, `edges` and `segments`, among others "
         "do "
         "accept `width`"},
        {view_sig("ticks"), "frame",
         "`ticks` has no keyword parameter `frame` — `frame` is a constitutive parameter of `ticks`: state "
         "it in "
         "the parens, in order"},
        {view_sig("text"), "x",
         "`text` has no keyword parameter `x` — note that `line`, `area` and `points`, among others do take "
         "`x`, "
         "in their parens"},
        {view_sig("span"), "zzz",
         "`span` has no keyword parameter `zzz` — its keyword parameters are `across` and "
         "`color`"},
        {view_sig("text"), "zzz", "`text` has no keyword parameter `zzz` — it accepts none"},
        // One owner of another name: "does", and "its parens".
        {view_sig("text"), "camera",
         "`text` has no keyword parameter `camera` — note that `canvas3d` does accept "
         "`camera`"},
        {view_sig("text"), "vertices",
         "`text` has no keyword parameter `vertices` — note that `faces` and `edges` do take `vertices`, in "
         "their "
         "parens"},
        {view_sig("text"), "azimuth",
         "`text` has no keyword parameter `azimuth` — note that `orbit` does take `azimuth`, in its parens"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> keys{c.key};
        EXPECT_EQ(config_refusal(*c.sig, keys), c.message);
    }
    // The first undeclared key in order is the one refused.
    EXPECT_EQ(config_refusal(*view_sig("span"), {"color", "zzz", "yyy"}),
              "`span` has no keyword parameter `zzz` — its keyword parameters are `across` and `color`");
}

// `backticked` names everything it is given, while `listed` stops after three names and says that
// there are others. Exactly three are still shown in full, so the cut begins at four.
TEST(Views, ListFormatters) {
    using V = std::vector<std::string>;
    EXPECT_EQ(backticked(V{}), "");
    EXPECT_EQ(backticked(V{"a"}), "`a`");
    EXPECT_EQ(backticked(V{"a", "b"}), "`a` and `b`");
    EXPECT_EQ(backticked(V{"a", "b", "c"}), "`a`, `b` and `c`");
    EXPECT_EQ(listed(V{"a", "b", "c"}), "`a`, `b` and `c`");
    EXPECT_EQ(listed(V{"a", "b", "c", "d"}), "`a`, `b` and `c`, among others");
    EXPECT_EQ(listed(V{}), "");
}

// Every default written as an expression parses and lowers without a problem, with the
// row's parameters in scope as the call site puts them.
TEST(Views, EveryDefaultTextParsesAndLowers) {
    // The fixture owns the graph `g` and the lowering `lw` that the loop below shares across rows.
    testing::Lowering f;
    f.start();
    std::size_t texts = 0;
    for (const ViewSig& row : views::table()) {
        // A fresh scope for each row, so a default that names a parameter of some other row fails
        // to resolve.
        Scope scope;
        // Both lists go into scope before any default is lowered, because a default may read
        // another parameter: `strings` of `labels` defaults to `fmt(at)`. A port node stands in
        // for each argument.
        for (const auto* params : {&row.positional, &row.keyword})
            for (const Param& p : *params)
                scope[p.name] = f.g.intern(Op{Op::Port{p.name}});
        for (const auto* params : {&row.positional, &row.keyword}) {
            for (const Param& p : *params) {
                if (!std::holds_alternative<ParamDefault::ExprText>(p.default_.v))
                    continue;
                ++texts;
                // Success is checked twice: the node must not be `Invalid`, and no problem may
                // have been reported.
                NodeId n = f.lw->fill_node(f.g, p, scope, 1);
                EXPECT_FALSE(f.g.node(n).is<Op::Invalid>()) << row.name << " " << p.name;
                EXPECT_EQ(f.last(), "") << row.name << " " << p.name;
            }
        }
    }
    // Without this the test would pass when no row had an expression default at all.
    EXPECT_GT(texts, 0u);
}

// Element and constructor rows lower to a call of the builtin of their name with every
// parameter filled in: the builtin is there, and takes that many arguments.
TEST(Views, ElementAndConstructorRowsNameTheirBuiltins) {
    for (const ViewSig& row : views::table()) {
        if (row.kind != SigKind::Element && row.kind != SigKind::Constructor)
            continue;
        auto id = builtins::find(row.name);
        // Fatal, because the id is dereferenced on the next line.
        ASSERT_TRUE(id) << row.name;
        const builtins::Builtin& b = builtins::row(*id);
        EXPECT_TRUE(b.written) << row.name;
        // Keywords count too, since the call is filled in completely: `line` over `x` and `y` with
        // its three keywords makes 5 arguments. Overloads share one builtin, so its range must
        // cover the total of each of them.
        std::size_t n = row.positional.size() + row.keyword.size();
        EXPECT_LE(b.min_args, n) << row.name;
        EXPECT_GE(b.max_args, n) << row.name;
        // Also an equality of two conditions: an element row needs a builtin of the `Elements`
        // family, and a constructor row must not have one.
        EXPECT_EQ(row.kind == SigKind::Element, b.family == builtins::Family::Elements) << row.name;
    }
}

} // namespace
} // namespace glimmer
