#pragma once
// The scene builder: the scene of `main` for a turn, with the frames, theme and ground beside
// it. The view values evaluation produced are shells whose children and options are graph
// nodes; building the scene resolves each: walked nodes through the walk exchange (shown held
// while recomputed), options at once with the session's own evaluator. A build never waits
// and never fails.
//
// A scene draws at most SCENE_PARTS views, texts and elements and SCENE_CHARS characters:
// views are shared values, so a block that lists one view a hundred times, nested four deep,
// is a few values that would draw as 10^8 texts, and each part drawn costs its own layout and
// paint. Past the parts, the scene of `main` is that refusal in words; a text past the
// characters left is cut, and says so where it ends. Both are counted before a part is built.
//
// Every walked node is resolved at its place (see `Holds::shown_at`): a node an edit made,
// which no walk has landed yet, shows what its place showed before, held, and the views
// of that earlier load that no view of the document now asks for count as pending under
// the new node. So a reload never blanks the page: each view keeps what it showed until its
// new result lands.
//
// The builder keeps no state of its own beyond those counts of the build running, the cone
// of `main` it last gathered, and the ground and theme it last answered: what a build leaves behind (the wanted lists, each view's
// holds and disclosure, what each place showed) belongs to the parts it reads, which outlive
// it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "eval/outcome.h"
#include "paint/win_scene.h"
#include "session/held.h"
#include "session/switches.h"
#include "value/view_value.h"

namespace glimmer::eval {
class Evaluator;
}

namespace glimmer::session {

class Exchange;
class Program;

using eval::EvalResult;

inline constexpr std::uint64_t SCENE_PARTS = 100000;
inline constexpr std::uint64_t SCENE_CHARS = 200000;

class SceneBuilder {
public:
    SceneBuilder(eval::Evaluator& eval, const Program& program, Exchange& exchange, Holds& holds,
                 const Switches& switches, Counters& counters)
        : eval(eval), program(program), exchange(exchange), holds(holds), switches(switches),
          counters(counters) {}
    SceneBuilder(const SceneBuilder&) = delete;
    SceneBuilder& operator=(const SceneBuilder&) = delete;

    // The scene of `main` for this turn. Refills the wanted lists; never waits or fails.
    paint::WinScene main_scene();
    // The value of the document's `theme` when it is a Map; while a theme an edit made has
    // no result yet, the last one this answered.
    std::optional<Value> theme();
    // The colour of the block the last `main_scene` shows as `main`, when it has one: read
    // from the scene itself, so that the page's colour and the text colours derived from it
    // stand in together, from the `main` an edit replaced, until the new one lands.
    std::optional<paint::Rgb> ground();

private:
    friend struct SceneProbe;
    // What the shared pass over a canvas's children found.
    struct CanvasKids;
    // A walked node's result at its place (see `placed`).
    struct Placed {
        std::optional<EvalResult> r;
        bool held = false;
        // The node whose result it is: the one asked for, or the one its place showed before.
        NodeId shows = 0;
    };
    using Draws = bool (*)(const ElemVal&);

    paint::WinScene build_main();
    // The scene of one view value at `place`; `view` is the node whose value it is, `depth`
    // its nesting. Bounds the depth and counts the view, then hands it to the function of
    // its kind.
    // `fresh`, when given, is the node of the document that is which the view stands in for.
    paint::WinScene scene_for_view(std::uint64_t place, NodeId view, const ViewVal& v, std::uint32_t depth,
                                   std::optional<NodeId> fresh = std::nullopt);
    // The scene of a view that `node` at `place` resolved to: when the place stands in for
    // the node with what it showed before, the views of that earlier scene count as pending
    // under `node`.
    paint::WinScene view_placed(std::uint64_t place, NodeId node, const Placed& p, const ViewVal& v,
                                std::uint32_t depth);
    // The scene of any value met as a block cell.
    paint::WinScene scene_for_value(std::uint64_t place, NodeId node, const Value& v, std::uint32_t depth);

    // One function per kind of view.
    paint::WinScene scene_of(NodeId view, const ViewVal::Elem& e, std::uint32_t depth);
    paint::WinScene scene_of(NodeId view, const ViewVal::Control& c, std::uint32_t depth);
    paint::WinScene scene_of(NodeId view, const ViewVal::Text& t, std::uint32_t depth);
    paint::WinScene scene_of(NodeId view, const ViewVal::Block& b, std::uint32_t depth);
    paint::WinScene scene_of(NodeId view, const ViewVal::Canvas1D& c, std::uint32_t depth);
    paint::WinScene scene_of(NodeId view, const ViewVal::Canvas2D& c, std::uint32_t depth);
    paint::WinScene scene_of(NodeId view, const ViewVal::Canvas3D& c, std::uint32_t depth);

    // A block's rows, appended to `out` (a comprehension alone in its row spreads into rows).
    // `view` is the block's node.
    void block_rows(NodeId view, const ViewVal::Block& b, std::uint32_t depth, paint::WinScene::Block& out);
    // The cells of the block `fresh` by row, when it has the rows and cells the block `view`
    // has and `b` shows each of them (a block that stands in for its new self shows its new
    // cells as they land); none otherwise.
    std::optional<std::vector<std::vector<NodeId>>> fresh_cells(NodeId view, const ViewVal::Block& b,
                                                                NodeId fresh) const;
    // The pass the three canvases share over their children: keeps in `drawn` the elements
    // `draws` accepts and in `problems` the refusals met.
    CanvasKids canvas_kids(NodeId view, const std::vector<Child>& elements, std::vector<ElemVal>& drawn,
                           std::vector<std::string>& problems, Draws draws);
    // Copies of the controls whose state follows the current values of their ports.
    std::vector<ControlVal> fresh_controls(const std::vector<ControlVal>& controls) const;
    // The (lo, hi) of a canvas axis and its log flag, read on this thread (or from the
    // view's hold); appends at most one problem text.
    std::pair<std::optional<paint::Range>, bool> frame(NodeId view, const std::optional<Hold>& hold,
                                                       NodeId node, std::string_view axis,
                                                       std::vector<std::string>& problems);

    // An option of the view being built, evaluated at once on this thread; an option whose
    // value the view carries (its node reads a loop's frame) is that value.
    EvalResult option(NodeId node);
    // An option that walks compute (a block's colours), current or held, as `placed`
    // answers it; a carried one is that value, never held.
    std::pair<std::optional<EvalResult>, bool> walked_option(std::uint64_t place, NodeId node);
    // The node's result at `place`, current or held, as `Exchange::resolve_held` answers it
    // (joining `wanted_last` when `last`); a node without one shows the result of the node
    // the place showed before, held. Inside a scene that stands in, a node the document no
    // longer reads is only looked at, never wanted.
    Placed placed(std::uint64_t place, NodeId node, bool last);
    // `Holds::disclose`, but a view of an earlier scene standing in, that the document no
    // longer reads, is pending under the node it stands in for.
    bool disclose(NodeId view, std::vector<NodeId> opts, std::vector<NodeId> kids, bool pending,
                  bool missing);
    // Whether the current `main` reads the node through any chain of inputs.
    bool read_by_main(NodeId node);

    // Counts one part more of the scene: false, and the scene over its bound, past SCENE_PARTS.
    bool admit();
    // A value shown as a text cell, counted as a part and cut to the characters left.
    paint::WinScene shown_here(const Value& v, bool running = false);

    // The parts a build reads and leaves its marks in.
    eval::Evaluator& eval;
    const Program& program;
    Exchange& exchange;
    Holds& holds;
    const Switches& switches;
    Counters& counters;

    // The build running: the parts built, the characters left, and whether it passed a bound.
    std::uint64_t parts_ = 0;
    std::uint64_t chars_left_ = SCENE_CHARS;
    bool over_ = false;
    // The view whose scene is being built, for the options it carries, and its place.
    const ViewVal* view_ = nullptr;
    std::uint64_t place_ = 0;
    // The node the view being built stands in for, if it does.
    std::optional<NodeId> fresh_;
    // While an earlier scene stands in, the node it stands in for.
    std::optional<NodeId> standing_in_;
    // The ground of the last scene built, and the last theme shown.
    std::optional<paint::Rgb> ground_;
    std::optional<Value> theme_shown_;
    // The nodes `main` reads, by id, gathered at the first question of a build that stands
    // in, and kept while `main` is the same node: a reload stands in for many turns while
    // its walk runs, and `main` may read much of a large document.
    std::vector<bool> main_reads_;
    NodeId main_reads_of_ = NodeId(~0u);
};

} // namespace glimmer::session
