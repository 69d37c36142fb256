// The scene of `main`: the view values evaluation produced are shells whose children and
// options are graph nodes; building the scene resolves each. Walked nodes (children, a
// text's value, a block's colours) come from walk results, shown held while recomputed;
// option nodes (frames, aspect, thickness, along, camera, gap, pad, width, height) are
// evaluated at once with the session's own evaluator. An option that reads a loop's
// variable is neither: the view carries its value, one per cell of the loop. A build never waits and never fails:
// a refusal becomes an error text, or a problem text of the canvas that met it.
//
// Sections: small readings; elements; the views; `main`; controls.

#include "session/scene.h"

#include <cmath>
#include <new>
#include <utility>

#include "base/budget.h"
#include "base/utf8.h"
#include "elab/graph.h"
#include "eval/evaluator.h"
#include "session/exchange.h"
#include "session/program.h"
#include "value/camera.h"
#include "value/convert.h"
#include "value/display.h"
#include "value/typename.h"

namespace glimmer::session {

using paint::WinScene;

namespace {

// Views nest at most this deep below `main` (depth 0): nine levels in all.
constexpr std::uint32_t MAX_VIEW_DEPTH = 8;
constexpr double DEFAULT_THICKNESS = 32.0;

// ---- Small readings ----------------------------------------------------------------------

// A length option: an Int or Real, finite and above 0.
std::optional<double> positive(const EvalResult& r) {
    if (!r.is_value())
        return std::nullopt;
    double x;
    if (const std::int64_t* i = r.value().if_int())
        x = double(*i);
    else if (const double* d = r.value().if_real())
        x = *d;
    else
        return std::nullopt;
    if (!std::isfinite(x) || !(x > 0))
        return std::nullopt;
    return x;
}

WinScene failed(const std::string& message) {
    return WinScene::failure(message);
}

WinScene running_empty() {
    return WinScene::text("", true);
}

// ---- Places ------------------------------------------------------------------------------

// A place is the path from `main` to where a node shows, hashed a step at a time. The kinds
// of step: a block's cell, an item of a comprehension's cell, a text's value, a canvas's
// child, a block's colour and border.
enum class Step : std::uint64_t { Cell = 1, Item, Value, Child, Colour, Border };
constexpr std::uint64_t MAIN_PLACE = 0x6d61696e;

std::uint64_t mixed(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

std::uint64_t place_of(std::uint64_t parent, Step step, std::uint64_t a = 0, std::uint64_t b = 0) {
    return mixed(mixed(mixed(parent + std::uint64_t(step)) + a) + b);
}

// A text scene of `text`, cut to the characters the scene has room for: the first text cut
// says so where it ends, and every text after it shows only "…". `room` is lowered by the
// characters the text draws. Nothing past the room is read.
WinScene text_within(const std::string& text, std::uint64_t& room, bool running) {
    std::size_t at = 0;
    std::uint64_t n = 0;
    for (; n < room && at < text.size(); ++n)
        at += utf8::decode(text, at).len;
    if (at == text.size()) {
        room -= n;
        return WinScene::text(text, running);
    }
    if (room == 0)
        return WinScene::text("…", running);
    room = 0;
    return WinScene::text(text.substr(0, at) + "… — cut: a scene draws at most " +
                              std::to_string(SCENE_CHARS) + " characters in all",
                          running);
}

// A walked value as a text scene: a string as it is, anything else by its display text.
// Showing a value reads what it shows (the members of a loaded map) and builds its text: both
// keep to the document's memory budget, as the value's evaluation did, and a display past it
// is the refusal in words where the text would stand.
WinScene shown(const Value& v, std::uint64_t memory_budget, std::uint64_t& room, bool running = false) {
    glimmer::budget::Scope within(memory_budget);
    try {
        if (const auto s = v.if_str()) {
            if (auto refused = glimmer::budget::refuse(s->size(), "the text shown"))
                return failed(*refused);
            return text_within(std::string(*s), room, running);
        }
        // A display is built whole before it is cut: none once the room is spent.
        if (room == 0)
            return WinScene::text("…", running);
        return text_within(value::display(v), room, running);
    } catch (const std::bad_alloc& e) {
        return failed("the display of " + value::type_name(v) + ": " + glimmer::budget::exhausted(e));
    }
}

// The characters of a labels element's texts, counted no further than past `room`.
std::uint64_t label_chars(const ElemVal& e, std::uint64_t room) {
    const Strings* strings = nullptr;
    if (const auto* l = std::get_if<ElemVal::Labels>(&e.v))
        strings = &l->strings;
    else if (const auto* l2 = std::get_if<ElemVal::Labels2D>(&e.v))
        strings = &l2->strings;
    std::uint64_t n = 0;
    if (strings && *strings)
        for (const std::string& t : **strings) {
            n += utf8::length(t);
            if (n > room)
                break;
        }
    return n;
}

// ---- Elements ----------------------------------------------------------------------------

// Each canvas keeps the element values of the kinds it draws, as they are, and passes over
// the rest.
template <typename... Kinds> bool one_of(const ElemVal& e) {
    return (std::holds_alternative<Kinds>(e.v) || ...);
}

bool draws_1d(const ElemVal& e) {
    return one_of<ElemVal::Marks, ElemVal::Span, ElemVal::Labels>(e);
}
bool draws_2d(const ElemVal& e) {
    return one_of<ElemVal::Line, ElemVal::Area, ElemVal::Points, ElemVal::Segments, ElemVal::Labels2D,
                  ElemVal::Faces, ElemVal::Edges>(e);
}
bool draws_3d(const ElemVal& e) {
    return one_of<ElemVal::Faces, ElemVal::Edges, ElemVal::Cloud>(e);
}

} // namespace

// ---- The views ---------------------------------------------------------------------------

struct SceneBuilder::CanvasKids {
    std::vector<NodeId> ids;
    std::optional<Hold> hold;
    bool pending = false;
    bool missing = false;
};

bool SceneBuilder::admit() {
    if (parts_ >= SCENE_PARTS) {
        over_ = true;
        return false;
    }
    ++parts_;
    return true;
}

WinScene SceneBuilder::shown_here(const Value& v, bool running) {
    if (!admit())
        return running_empty();
    return shown(v, eval.memory_budget(), chars_left_, running);
}

WinScene SceneBuilder::scene_for_view(std::uint64_t place, NodeId view, const ViewVal& v,
                                      std::uint32_t depth, std::optional<NodeId> fresh) {
    if (depth > MAX_VIEW_DEPTH)
        return WinScene::error("view nesting too deep");
    if (!admit())
        return running_empty();
    const ViewVal* outer = std::exchange(view_, &v);
    const std::uint64_t outer_place = std::exchange(place_, place);
    const std::optional<NodeId> outer_fresh = std::exchange(fresh_, fresh);
    WinScene out = std::visit([&](const auto& kind) { return scene_of(view, kind, depth); }, v.v);
    view_ = outer;
    place_ = outer_place;
    fresh_ = outer_fresh;
    return out;
}

WinScene SceneBuilder::view_placed(std::uint64_t place, NodeId node, const Placed& p, const ViewVal& v,
                                   std::uint32_t depth) {
    const bool stands_in = p.shows != node && !standing_in_;
    if (stands_in)
        standing_in_ = node;
    WinScene out = scene_for_view(place, p.shows, v, depth,
                                  p.shows != node ? std::optional<NodeId>(node) : std::nullopt);
    if (stands_in)
        standing_in_.reset();
    return out;
}

std::optional<std::vector<std::vector<NodeId>>> SceneBuilder::fresh_cells(NodeId view, const ViewVal::Block& b,
                                                                          NodeId fresh) const {
    const Graph& g = program.graph;
    auto cells = [&](NodeId id) -> std::optional<std::vector<std::vector<NodeId>>> {
        if (id >= g.size())
            return std::nullopt;
        const auto* v = g.node(id).as<Op::View>();
        if (!v || v->name != "block" || v->args.empty())
            return std::nullopt;
        std::vector<std::vector<NodeId>> rows;
        for (NodeId row : graph::list_items(g, v->args[0])) {
            const auto* items = g.node(row).as<Op::List>();
            rows.push_back(items ? items->items : std::vector<NodeId>{row});
        }
        return rows;
    };
    std::optional<std::vector<std::vector<NodeId>>> was = cells(view), now = cells(fresh);
    if (!was || !now || was->size() != now->size() || b.rows.size() != was->size())
        return std::nullopt;
    for (std::size_t r = 0; r < was->size(); ++r) {
        if ((*was)[r].size() != (*now)[r].size() || b.rows[r].size() != (*was)[r].size())
            return std::nullopt;
        for (std::size_t c = 0; c < b.rows[r].size(); ++c)
            if (b.rows[r][c].node() != (*was)[r][c])
                return std::nullopt;
    }
    return now;
}

SceneBuilder::Placed SceneBuilder::placed(std::uint64_t place, NodeId node, bool last) {
    Placed p;
    p.shows = node;
    std::tie(p.r, p.held) = standing_in_ && !read_by_main(node) ? exchange.peek_held(node)
                                                                : exchange.resolve_held(node, last);
    if (!switches.stand_in)
        return p;
    if (p.r && !p.r->is_cancelled()) {
        holds.showed(place, node);
        return p;
    }
    // Nothing to show yet: an edit made the node. The place shows what it showed before,
    // held, until the node's own result lands.
    if (std::optional<NodeId> before = holds.shown_at(place); before && *before != node)
        if (auto [r, held] = exchange.peek_held(*before); r && !r->is_cancelled()) {
            holds.showed(place, *before);
            ++counters.stood_in;
            return Placed{std::move(r), true, *before};
        }
    return p;
}

bool SceneBuilder::disclose(NodeId view, std::vector<NodeId> opts, std::vector<NodeId> kids, bool pending,
                            bool missing) {
    if (standing_in_ && !read_by_main(view))
        return holds.stand_in(*standing_in_) || missing;
    return holds.disclose(view, std::move(opts), std::move(kids), pending, missing);
}

bool SceneBuilder::read_by_main(NodeId node) {
    const Symbol* m = program.main();
    if (!m)
        return false;
    if (main_reads_of_ != m->node) {
        // Every input of a node has a smaller id than the node: the cone fits below `main`.
        main_reads_of_ = m->node;
        main_reads_.assign(std::size_t(m->node) + 1, false);
        std::vector<NodeId> stack{m->node};
        main_reads_[m->node] = true;
        while (!stack.empty()) {
            const NodeId at = stack.back();
            stack.pop_back();
            if (at >= program.graph.size())
                continue;
            graph::for_each_child(program.graph.node(at), [&](NodeId c) {
                if (c < main_reads_.size() && !main_reads_[c]) {
                    main_reads_[c] = true;
                    stack.push_back(c);
                }
            });
        }
    }
    return node < main_reads_.size() && main_reads_[node];
}

EvalResult SceneBuilder::option(NodeId node) {
    if (const Value* carried = view_ ? view_->carried_value(node) : nullptr)
        return EvalResult(*carried);
    return eval.eval(program.graph, node);
}

std::pair<std::optional<EvalResult>, bool> SceneBuilder::walked_option(std::uint64_t place, NodeId node) {
    if (const Value* carried = view_ ? view_->carried_value(node) : nullptr)
        return {EvalResult(*carried), false};
    Placed p = placed(place, node, false);
    return {std::move(p.r), p.held};
}

WinScene SceneBuilder::scene_of(NodeId, const ViewVal::Elem& e, std::uint32_t) {
    return failed("a bare `" + std::string(e.elem.kind_text()) +
                  "` element · put it in a canvas, which states the coordinates it draws against");
}

WinScene SceneBuilder::scene_of(NodeId, const ViewVal::Control& c, std::uint32_t) {
    return failed("a bare `" + std::string(c.control.kind_text()) +
                  "` control · attach it to a view with `with`");
}

WinScene SceneBuilder::scene_of(NodeId view, const ViewVal::Text& t, std::uint32_t) {
    if (const auto* val = std::get_if<Child::Val>(&t.value.v)) {
        WinScene s = shown(val->value, eval.memory_budget(), chars_left_);
        std::get<WinScene::Text>(s.v).controls = fresh_controls(t.controls);
        return s;
    }
    if (const auto* f = std::get_if<Child::Failed>(&t.value.v))
        return failed(f->message);
    // A walk's per-step values are not used here: the text shows the walked node.
    const NodeId id = t.value.node();
    auto [r, held, shows] = placed(place_of(place_, Step::Value), id, false);
    (void)shows;
    const bool running = disclose(view, {}, {id}, held, !r);
    if (!r || r->is_cancelled())
        return running_empty();
    if (r->is_error())
        return failed(r->error().display());
    WinScene s = shown(r->value(), eval.memory_budget(), chars_left_, running);
    std::get<WinScene::Text>(s.v).controls = fresh_controls(t.controls);
    return s;
}

WinScene SceneBuilder::scene_of(NodeId view, const ViewVal::Block& b, std::uint32_t depth) {
    WinScene::Block out;
    out.gap = positive(option(b.gap)).value_or(0.0);
    out.pad = positive(option(b.pad)).value_or(0.0);
    if (b.width)
        out.width = positive(option(*b.width));
    if (b.height)
        out.height = positive(option(*b.height));

    auto [color, color_held] = walked_option(place_of(place_, Step::Colour), b.color);
    auto [border, border_held] = walked_option(place_of(place_, Step::Border), b.border);
    // A block that stands in for its new self is not marked: the views inside it that wait
    // for their new results are, each on its own.
    out.running = holds.disclose(view, {}, {b.color, b.border}, color_held || border_held, !color || !border);

    // A colour that does not read replaces the whole block: its rows are neither shown
    // nor wanted until it reads again.
    std::optional<WinScene> refused;
    auto read_colour = [&](const std::optional<EvalResult>& r,
                           const char* name) -> std::optional<paint::Rgb> {
        if (refused || !r)
            return std::nullopt;
        if (r->is_cancelled()) {
            refused = running_empty();
            return std::nullopt;
        }
        if (r->is_error()) {
            refused = failed(r->error().display());
            return std::nullopt;
        }
        if (r->value().is_absent())
            return std::nullopt;
        auto colors = value::as_colors(r->value());
        if (!colors || colors->empty()) {
            refused = failed(std::string("`block`: `") + name + "` is a Color, and this is " +
                             value::refused_color_text(r->value()));
            return std::nullopt;
        }
        return colors->front();
    };
    out.color = read_colour(color, "color");
    out.border = read_colour(border, "border");
    if (refused)
        return std::move(*refused);

    block_rows(view, b, depth, out);
    out.controls = fresh_controls(b.controls);
    return WinScene{std::move(out)};
}

void SceneBuilder::block_rows(NodeId view, const ViewVal::Block& b, std::uint32_t depth, WinScene::Block& out) {
    const std::uint64_t block = place_;
    // A block standing in for its new self shows the new block's cells where they have
    // landed, each cell standing in for itself meanwhile: what the edit did not make slow
    // shows before what it did.
    const std::optional<std::vector<std::vector<NodeId>>> fresh = fresh_ ? fresh_cells(view, b, *fresh_) : std::nullopt;
    for (std::size_t ri = 0; ri < b.rows.size(); ++ri) {
        const std::vector<Child>& row = b.rows[ri];
        if (over_)
            break;
        std::vector<WinScene> cells;
        for (std::size_t ci = 0; ci < row.size(); ++ci) {
            const Child& slot = row[ci];
            const std::uint64_t place = place_of(block, Step::Cell, ri, ci);
            if (over_)
                break;
            if (const auto* n = std::get_if<Child::Node>(&slot.v)) {
                const NodeId id = fresh ? (*fresh)[ri][ci] : n->id;
                Placed p = placed(place, id, true);
                const std::optional<EvalResult>& r = p.r;
                if (!r || r->is_cancelled() || r->is_error()) {
                    if (!admit())
                        break;
                    cells.push_back(r && r->is_error() ? failed(r->error().display()) : running_empty());
                } else if (const ViewVal* inner = r->value().if_view())
                    cells.push_back(view_placed(place, id, p, *inner, depth + 1));
                else
                    // A value shown as it is waits like a text: marked only after the delay.
                    cells.push_back(shown_here(r->value(), disclose(id, {}, {id}, p.held, false)));
            } else if (const auto* val = std::get_if<Child::Val>(&slot.v)) {
                cells.push_back(scene_for_value(place, val->id, val->value, depth));
            } else if (const auto* f = std::get_if<Child::Failed>(&slot.v)) {
                if (!admit())
                    break;
                cells.push_back(failed(f->message));
            } else {
                const auto& w = std::get<Child::Walk>(slot.v);
                if (row.size() == 1) {
                    // A comprehension alone in its row spreads into rows of its own.
                    for (std::size_t k = 0; k < w.values.size(); ++k) {
                        if (over_)
                            break;
                        out.rows.push_back({scene_for_value(place_of(place, Step::Item, k), w.id, w.values[k], depth)});
                    }
                    continue;
                }
                for (std::size_t k = 0; k < w.values.size(); ++k) {
                    if (over_)
                        break;
                    cells.push_back(scene_for_value(place_of(place, Step::Item, k), w.id, w.values[k], depth));
                }
            }
        }
        if (!cells.empty())
            out.rows.push_back(std::move(cells));
    }
}

// The three canvases: one pass over their children, then their own options.
SceneBuilder::CanvasKids SceneBuilder::canvas_kids(NodeId view, const std::vector<Child>& elements,
                                                   std::vector<ElemVal>& drawn,
                                                   std::vector<std::string>& problems, Draws draws) {
    CanvasKids k;
    k.ids.reserve(elements.size());
    for (const Child& c : elements)
        k.ids.push_back(c.node());
    k.hold = holds.view_hold(view, k.ids);
    for (std::size_t j = 0; j < elements.size(); ++j) {
        const Child& c = elements[j];
        if (over_)
            break;
        std::optional<EvalResult> r;
        if (const auto* f = std::get_if<Child::Failed>(&c.v)) {
            if (admit())
                problems.push_back(f->message);
            continue;
        }
        if (const auto* n = std::get_if<Child::Node>(&c.v)) {
            Placed p = placed(place_of(place_, Step::Child, j), n->id, false);
            r = std::move(p.r);
            k.pending |= p.held;
        } else if (const auto* val = std::get_if<Child::Val>(&c.v)) {
            r = EvalResult(val->value);
        } else {
            r = EvalResult(Value::list(std::get<Child::Walk>(c.v).values));
        }
        if (k.hold && k.hold->nodes.count(c.node())) {
            auto it = k.hold->results.find(c.node());
            r = it == k.hold->results.end() ? std::nullopt : std::optional<EvalResult>(it->second);
        }
        if (!r)
            k.missing = true;
        for (const std::optional<EvalResult>& item : splice_walked(r)) {
            if (!item || item->is_cancelled())
                continue;
            if (!admit())
                break;
            if (item->is_error()) {
                problems.push_back(item->error().display());
                continue;
            }
            const ViewVal* iv = item->value().if_view();
            const auto* e = iv ? std::get_if<ViewVal::Elem>(&iv->v) : nullptr;
            if (e && draws(e->elem)) {
                const std::uint64_t chars = label_chars(e->elem, chars_left_);
                if (chars > chars_left_) {
                    over_ = true;
                    break;
                }
                chars_left_ -= chars;
                drawn.push_back(e->elem);
            }
        }
    }
    if (k.hold)
        k.pending = true;
    return k;
}

WinScene SceneBuilder::scene_of(NodeId view, const ViewVal::Canvas1D& c1, std::uint32_t) {
    WinScene::Canvas1D out;
    CanvasKids k = canvas_kids(view, c1.elements, out.elements, out.problems, draws_1d);
    std::tie(out.frame, out.log) = frame(view, k.hold, c1.frame, "frame", out.problems);
    out.thickness = positive(option(c1.thickness)).value_or(DEFAULT_THICKNESS);
    EvalResult along = option(c1.along);
    out.vertical = along.is_value() && along.value().if_str() && *along.value().if_str() == "y";
    out.running = disclose(view, {c1.frame}, std::move(k.ids), k.pending, k.missing);
    out.controls = fresh_controls(c1.controls);
    return WinScene{std::move(out)};
}

WinScene SceneBuilder::scene_of(NodeId view, const ViewVal::Canvas2D& c2, std::uint32_t) {
    WinScene::Canvas2D out;
    CanvasKids k = canvas_kids(view, c2.elements, out.elements, out.problems, draws_2d);
    std::tie(out.x, out.x_log) = frame(view, k.hold, c2.x, "x", out.problems);
    std::tie(out.y, out.y_log) = frame(view, k.hold, c2.y, "y", out.problems);
    EvalResult aspect = option(c2.aspect);
    if (aspect.is_error()) {
        out.problems.push_back("`aspect`: " + aspect.error().display());
    } else if (aspect.is_value()) {
        const auto s = aspect.value().if_str();
        if (s && *s == "equal")
            out.equal = true;
        else if (!s || *s != "free")
            out.problems.push_back(
                "`aspect`: how a canvas fills its track is \"free\" \"equal\", and this is " +
                (s ? "\"" + std::string(*s) + "\"" : value::type_name(aspect.value())));
    }
    out.running = disclose(view, {c2.x, c2.y}, std::move(k.ids), k.pending, k.missing);
    out.controls = fresh_controls(c2.controls);
    return WinScene{std::move(out)};
}

WinScene SceneBuilder::scene_of(NodeId view, const ViewVal::Canvas3D& c3, std::uint32_t) {
    WinScene::Canvas3D out;
    CanvasKids k = canvas_kids(view, c3.elements, out.elements, out.problems, draws_3d);
    const Value* held_camera = nullptr;
    if (k.hold)
        if (auto it = k.hold->values.find(c3.camera); it != k.hold->values.end())
            held_camera = &it->second;
    if (held_camera) {
        out.camera = value::as_camera(*held_camera);
    } else {
        EvalResult r = option(c3.camera);
        if (!r.is_value()) {
            out.problems.push_back("`camera`: " +
                                   (r.is_error() ? r.error().display() : std::string("cancelled")));
            holds.forget_kept(view, c3.camera);
        } else if (r.value().is_absent()) {
            holds.forget_kept(view, c3.camera);
        } else if (auto cam = value::as_camera(r.value())) {
            holds.keep(view, c3.camera, r.value());
            out.camera = *cam;
        } else {
            out.problems.push_back("expected a Camera, got " + value::type_name(r.value()) +
                                   " — use `camera(focus, pose, distance)` to create one");
            holds.forget_kept(view, c3.camera);
        }
    }
    out.running = disclose(view, {c3.camera}, std::move(k.ids), k.pending, k.missing);
    out.controls = fresh_controls(c3.controls);
    return WinScene{std::move(out)};
}

WinScene SceneBuilder::scene_for_value(std::uint64_t place, NodeId node, const Value& v, std::uint32_t depth) {
    if (const ViewVal* view = v.if_view())
        return scene_for_view(place, node, *view, depth + 1);
    return shown_here(v);
}

// ---- `main` ------------------------------------------------------------------------------

WinScene SceneBuilder::main_scene() {
    parts_ = 0;
    chars_left_ = SCENE_CHARS;
    over_ = false;
    standing_in_.reset();
    holds.start_build();
    WinScene scene = build_main();
    holds.end_build();
    ground_.reset();
    if (over_)
        return failed("`main` draws more than " + std::to_string(SCENE_PARTS) +
                      " views, texts and elements, or labels of more than " + std::to_string(SCENE_CHARS) +
                      " characters — a scene draws at most that many; show a part of them at a time");
    if (const auto* block = std::get_if<WinScene::Block>(&scene.v))
        ground_ = block->color;
    return scene;
}

WinScene SceneBuilder::build_main() {
    exchange.start_scene();
    if (!program.main())
        return WinScene::text(
            "this document declares no `main` · write `main = block { <rows> }` to display one");
    const NodeId node = program.main()->node;
    Placed p = placed(MAIN_PLACE, node, true);
    const std::optional<EvalResult>& r = p.r;
    if (!r || r->is_cancelled())
        return running_empty();
    if (r->is_error())
        return failed(r->error().display());
    if (const ViewVal* view = r->value().if_view()) {
        WinScene out = view_placed(MAIN_PLACE, node, p, *view, 0);
        // Standing in, `main` goes after the cells it asked for: they land one by one, where
        // `main` would land only with the slowest of them.
        if (p.shows != node)
            exchange.defer(node);
        return out;
    }
    return shown(r->value(), eval.memory_budget(), chars_left_, disclose(node, {}, {node}, p.held, false));
}

// ---- Controls ----------------------------------------------------------------------------

std::vector<ControlVal> SceneBuilder::fresh_controls(const std::vector<ControlVal>& controls) const {
    std::vector<ControlVal> out = controls;
    for (ControlVal& c : out) {
        if (c.ports.empty())
            continue;
        const Value* held = eval.port(c.ports.front().port);
        if (!held)
            continue;
        const Value& port = *held;
        // A gesture starts from the port's current value, even while the view shows an
        // older, held result: the control's state is that value, in the control's terms.
        if (c.kind == ControlKind::Pull) {
            if (auto iv = value::as_interval(port))
                c.state = std::vector<Value>{Value::real(iv->first), Value::real(iv->second)};
        } else if (c.kind == ControlKind::Nav && c.axis) {
            if (auto f = value::as_frame(port))
                c.state = std::vector<Value>{Value::frame(f->lo, f->hi, f->scale)};
        } else if (c.kind == ControlKind::Nav) {
            if (auto cam = value::as_camera(port))
                c.state = std::vector<Value>{cam->to_value()};
        }
    }
    return out;
}

} // namespace glimmer::session
