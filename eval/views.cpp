// View hosts: `text`, `block` and the three canvases turned into view values that hold
// node ids, each child and option evaluated once here so that a value of the wrong kind
// fails the view with words instead of reaching the painter.
//
// Sections: configuration lookup; nesting and option checks; child slots; canvas elements;
// the hosts; the entry.
#include "eval/views.h"
#include "eval/interp_entries.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/budget.h"
#include "elab/graph.h"
#include "eval/ops/operands.h"
#include "value/camera.h"
#include "value/convert.h"
#include "value/map.h"

namespace glimmer::eval {
namespace {

// ---- Configuration lookup ------------------------------------------------------------------

// Elaboration fills every keyword and positional parameter of a host; a node without them
// was not built by elaboration, and nothing sensible can be shown for it.
[[noreturn]] void registry_fills_it(std::string_view host, std::string_view param) {
    std::fprintf(stderr, "`%.*s`: `%.*s`: the registry fills it\n", static_cast<int>(host.size()),
                 host.data(), static_cast<int>(param.size()), param.data());
    std::abort();
}

NodeId required(Config config, std::string_view host, std::string_view name) {
    if (const NodeId* n = entry(config, name))
        return *n;
    registry_fills_it(host, name);
}

NodeId arg(std::span<const NodeId> args, std::size_t i, std::string_view host, std::string_view name) {
    if (i >= args.size())
        registry_fills_it(host, name);
    return args[i];
}

// ---- Nesting and option checks ---------------------------------------------------------------

// Keeps the deepest nesting among a host's children, and words the refusal of a host that
// would hold too many levels.
class Depth {
public:
    void see(const Value& v) {
        const std::uint32_t n = nesting(v);
        if (n > deepest_)
            deepest_ = n;
    }
    // A canvas's elements: views of one level that hold nothing.
    static Depth of_elements(const std::vector<Child>& elements) {
        Depth d;
        d.deepest_ = elements.empty() ? 0 : 1;
        return d;
    }
    bool too_deep() const { return deepest_ >= VIEW_NESTING_LIMIT; }
    std::uint32_t levels() const { return deepest_ + 1; }
    EvalResult refusal(const std::string& host) const {
        return fail(ticked(host) + ": views nest more than " + std::to_string(VIEW_NESTING_LIMIT) +
                    " levels deep here — no window shows a layout that deep; lay the inner views out side by "
                    "side in the rows of one block");
    }

private:
    std::uint32_t deepest_ = 0;
};

Value view_value(ViewVal v, const Depth& depth) {
    v.depth = depth.levels();
    return Value::view(
        std::allocate_shared<const ViewVal>(glimmer::budget::Counting<ViewVal>(), std::move(v)));
}

// The options of one host as it is built: each evaluated through `child` and held to its
// test, so that a value of the wrong kind fails the view with words. The values of options
// whose node reads an enclosing frame are kept to travel in the view (`ViewVal::Carried`):
// nothing else can read them once the frame is gone.
class Options {
public:
    Options(Evaluator& ev, const Graph& g, Config config, ReadSet& reads, std::string host)
        : ev_(ev), g_(g), config_(config), reads_(reads), host_(std::move(host)) {}

    // None when the option passes; else the result that ends the view.
    template <typename Test>
    std::optional<EvalResult> check(NodeId node, Test&& test, std::string_view param, std::string_view wanted) {
        EvalResult r = Interp::child(ev_, g_, node, reads_);
        if (!r.is_value())
            return r;
        if (test(r.value())) {
            if (g_.open_depth(node) && !carried_value(node))
                carried_.push_back(ViewVal::Carried{node, r.value()});
            return std::nullopt;
        }
        // A text where a colour was wanted is most often a colour's name, or one with an alpha.
        const std::string got =
            wanted == "Color" ? value::refused_color_text(r.value()) : r.value().type_name();
        return EvalResult(fail(ticked(host_) + ": " + ticked(param) + " must conform to " + std::string(wanted) +
                               ", got " + got));
    }

    // The option named `param` when the configuration holds it.
    template <typename Test>
    std::optional<EvalResult> check_present(Test&& test, std::string_view param, std::string_view wanted) {
        const NodeId* node = entry(config_, param);
        if (!node)
            return std::nullopt;
        return check(*node, test, param, wanted);
    }

    // The Str option `param` when present: one of two texts, listed in a refusal as "a" "b".
    std::optional<EvalResult> check_choice(std::string_view param, std::string_view a, std::string_view b) {
        auto is_choice = [&](const Value& v) {
            const auto s = v.if_str();
            return s && (*s == a || *s == b);
        };
        const std::string listed = "\"" + std::string(a) + "\" \"" + std::string(b) + "\"";
        return check_present(is_choice, param, listed);
    }

    // The view value of the host `h`, with the options it carries.
    template <typename Host> Value view(Host h, const Depth& depth) {
        h.carried = std::move(carried_);
        return view_value(ViewVal{std::move(h)}, depth);
    }

private:
    const Value* carried_value(NodeId node) const {
        for (const ViewVal::Carried& c : carried_)
            if (c.id == node)
                return &c.value;
        return nullptr;
    }

    Evaluator& ev_;
    const Graph& g_;
    Config config_;
    ReadSet& reads_;
    std::string host_;
    std::vector<ViewVal::Carried> carried_;
};

// ---- Canvas elements -------------------------------------------------------------------------

bool holds(CanvasHolds holds, const ElemVal& e) {
    switch (holds) {
    case CanvasHolds::Band:
        return std::holds_alternative<ElemVal::Marks>(e.v) || std::holds_alternative<ElemVal::Span>(e.v) ||
               std::holds_alternative<ElemVal::Labels>(e.v);
    case CanvasHolds::Plane:
        return e.is_2d();
    case CanvasHolds::World:
        return e.is_3d();
    }
    return false;
}

std::string_view wording(CanvasHolds holds) {
    switch (holds) {
    case CanvasHolds::Band:
        return "marks, span, labels";
    case CanvasHolds::Plane:
        return "line, area, points, segments, labels, and meshes of plane vertices";
    case CanvasHolds::World:
        return "meshes of world vertices";
    }
    return "";
}

bool is_mesh(const ElemVal& e) {
    return std::holds_alternative<ElemVal::Faces>(e.v) || std::holds_alternative<ElemVal::Edges>(e.v);
}

// The refusal of a payload item that is a view the canvas does not draw; none when it draws it.
std::optional<std::string> refuse_item_view(std::string_view canvas, CanvasHolds h, std::size_t item,
                                            const ViewVal& view) {
    const auto* el = std::get_if<ViewVal::Elem>(&view.v);
    if (el && holds(h, el->elem))
        return std::nullopt;
    const std::string head =
        ticked(canvas) + ": payload item " + std::to_string(item) + " is a " + std::string(view.kind_text());
    if (el && is_mesh(el->elem) && h == CanvasHolds::Plane)
        return head +
               " of world vertices — the vertex fiber states the space, and this canvas draws plane "
               "meshes; the document states its own projection: `for p in v { vec(p[0], p[1]) }` drops z";
    if (el && is_mesh(el->elem) && h == CanvasHolds::World)
        return head + " of plane vertices — the vertex fiber states the space, and this canvas draws world "
                      "meshes; the document states its own embedding: `for p in v { vec(p[0], p[1], 0.0) }` "
                      "lifts the plane to z = 0";
    return head + " — this canvas holds " + std::string(wording(h));
}

std::optional<std::string> refuse_item(std::string_view canvas, CanvasHolds h, std::size_t item,
                                       const Value& v) {
    if (const ViewVal* view = v.if_view())
        return refuse_item_view(canvas, h, item, *view);
    const std::string head = ticked(canvas) + ": payload item " + std::to_string(item);
    if (const Value::List* list = v.if_list()) {
        for (std::size_t k = 0; k < list->size(); ++k) {
            const Value& e = (*list)[k];
            if (e.is_none())
                continue;
            const std::string at = " at entry " + std::to_string(k + 1);
            if (const ViewVal* view = e.if_view()) {
                const auto* el = std::get_if<ViewVal::Elem>(&view->v);
                if (!el || !holds(h, el->elem))
                    return head + " walks a " + std::string(view->kind_text()) + at +
                           " — this canvas holds " + std::string(wording(h));
                continue;
            }
            return head + " walks " + e.type_name() + at + ", not an element";
        }
        return std::nullopt;
    }
    return head + " is " + v.type_name() + ", not an element";
}

bool empty_array(const Value& v) {
    const ArrayData* a = v.if_array();
    return a && a->count() == 0;
}

// ---- The hosts -----------------------------------------------------------------------------

using Controls = std::vector<ControlVal>;

EvalResult text_view(Evaluator& ev, const Graph& g, std::span<const NodeId> args, Controls controls,
                     ReadSet& reads) {
    const NodeId node = arg(args, 0, "text", "value");
    EvalResult r = Interp::child(ev, g, node, reads);
    if (!r.is_value())
        return r;
    Depth depth;
    depth.see(r.value());
    if (depth.too_deep())
        return depth.refusal("text");
    return view_value(ViewVal{ViewVal::Text{Interp::child_of(ev, g, node, r), std::move(controls)}}, depth);
}

EvalResult block_view(Evaluator& ev, const Graph& g, std::span<const NodeId> args, Config config,
                      Controls controls, ReadSet& reads) {
    const std::string host = "block";
    Depth depth;
    std::vector<std::vector<Child>> rows;
    for (NodeId row : graph::list_items(g, arg(args, 0, host, "rows"))) {
        const auto* cells_op = g.node(row).as<Op::List>();
        std::span<const NodeId> cells =
            cells_op ? std::span<const NodeId>(cells_op->items) : std::span(&row, 1);
        std::vector<Child> children;
        children.reserve(cells.size());
        for (NodeId cell : cells) {
            EvalResult r = Interp::child(ev, g, cell, reads);
            if (r.is_cancelled())
                return r;
            if (r.is_value()) {
                if (r.value().is_none())
                    continue;
                depth.see(r.value());
            }
            children.push_back(Interp::child_of(ev, g, cell, r));
        }
        if (!children.empty())
            rows.push_back(std::move(children));
    }
    if (depth.too_deep())
        return depth.refusal(host);

    auto scalar = [](const Value& v) { return is_number(v); };
    auto colour = [](const Value& v) {
        if (v.is_absent())
            return true;
        auto colours = value::as_colors(v);
        return colours && !colours->empty();
    };
    auto size = [](const Value& v) { return is_number(v) || v.is_absent(); };
    Options options(ev, g, config, reads, host);
    if (auto r = options.check_present(scalar, "gap", "Scalar"))
        return std::move(*r);
    if (auto r = options.check_present(scalar, "pad", "Scalar"))
        return std::move(*r);
    if (auto r = options.check_present(colour, "color", "Color"))
        return std::move(*r);
    if (auto r = options.check_present(colour, "border", "Color"))
        return std::move(*r);
    if (auto r = options.check_present(size, "width", "Scalar"))
        return std::move(*r);
    if (auto r = options.check_present(size, "height", "Scalar"))
        return std::move(*r);

    ViewVal::Block b;
    b.rows = std::move(rows);
    b.controls = std::move(controls);
    b.gap = required(config, host, "gap");
    b.pad = required(config, host, "pad");
    b.color = required(config, host, "color");
    b.border = required(config, host, "border");
    if (const NodeId* w = entry(config, "width"))
        b.width = *w;
    if (const NodeId* h = entry(config, "height"))
        b.height = *h;
    return options.view(std::move(b), depth);
}

// The check of a canvas's frame `param`; none when it holds. A frame a canvas leaves out is
// fitted to its elements' data: elaboration writes it as the `extent` of each element's
// `xextent` (or `yextent`). When that fails because an element has no finite sample along the
// axis (every value NaN or infinite), the failure names that element and the frame to state,
// not the helper the document never called. Any other failure, and a frame the document wrote
// itself, stays as it is.
std::optional<EvalResult> check_frame(Options& options, Evaluator& ev, const Graph& g, NodeId frame,
                                      ReadSet& reads, const std::string& host, std::string_view param) {
    auto is_frame = [](const Value& v) { return value::as_frame(v).has_value(); };
    std::optional<EvalResult> r = options.check(frame, is_frame, param, "Frame");
    if (!r || !r->is_error())
        return r;
    const auto* whole = g.node(frame).as<Op::Call>();
    if (!whole || whole->builtin != builtins::id::Extent || whole->args.size() != 1)
        return r;
    const auto* spans = g.node(whole->args[0]).as<Op::List>();
    if (!spans)
        return r;
    for (NodeId item : spans->items) {
        const auto* one = g.node(item).as<Op::Call>();
        if (!one || one->args.size() != 1 ||
            (one->builtin != builtins::id::Xextent && one->builtin != builtins::id::Yextent))
            return r;
        if (Interp::child(ev, g, item, reads).is_value())
            continue;
        // The element was built (the canvas took it): its span is what failed.
        EvalResult el = Interp::child(ev, g, one->args[0], reads);
        const ViewVal* view = el.is_value() ? el.value().if_view() : nullptr;
        const auto* bare = view ? std::get_if<ViewVal::Elem>(&view->v) : nullptr;
        if (!bare)
            return r;
        return EvalResult(fail(ticked(bare->elem.kind_text()) + ": this element has no finite samples — " +
                               ticked(host) + "'s " + ticked(param) +
                               " is fitted to its elements' data when left out, so state it, as "
                               "`frame([lo, hi])`"));
    }
    return r;
}

EvalResult canvas1d_view(Evaluator& ev, const Graph& g, std::span<const NodeId> args, Config config,
                         Controls controls, ReadSet& reads) {
    const std::string host = "canvas1d";
    const NodeId frame = arg(args, 0, host, "frame");
    auto elements = Interp::want_elements(ev, g, host, CanvasHolds::Band,
                                          graph::payload_items(g, arg(args, 1, host, "elements")), reads);
    if (!elements.ok())
        return std::move(elements).error();
    Options options(ev, g, config, reads, host);
    if (auto r = options.check_present(is_number, "thickness", "Scalar"))
        return std::move(*r);
    if (auto r = options.check_choice("along", "x", "y"))
        return std::move(*r);
    if (auto r = check_frame(options, ev, g, frame, reads, host, "frame"))
        return std::move(*r);
    ViewVal::Canvas1D c;
    c.elements = std::move(elements).value();
    c.controls = std::move(controls);
    c.frame = frame;
    c.thickness = required(config, host, "thickness");
    c.along = required(config, host, "along");
    const Depth depth = Depth::of_elements(c.elements);
    return options.view(std::move(c), depth);
}

EvalResult canvas2d_view(Evaluator& ev, const Graph& g, std::span<const NodeId> args, Config config,
                         Controls controls, ReadSet& reads) {
    const std::string host = "canvas2d";
    const NodeId x = arg(args, 0, host, "x");
    const NodeId y = arg(args, 1, host, "y");
    auto elements = Interp::want_elements(ev, g, host, CanvasHolds::Plane,
                                          graph::payload_items(g, arg(args, 2, host, "elements")), reads);
    if (!elements.ok())
        return std::move(elements).error();
    Options options(ev, g, config, reads, host);
    if (auto r = check_frame(options, ev, g, x, reads, host, "x"))
        return std::move(*r);
    if (auto r = check_frame(options, ev, g, y, reads, host, "y"))
        return std::move(*r);
    if (auto r = options.check_choice("aspect", "free", "equal"))
        return std::move(*r);
    ViewVal::Canvas2D c;
    c.elements = std::move(elements).value();
    c.controls = std::move(controls);
    c.x = x;
    c.y = y;
    c.aspect = required(config, host, "aspect");
    const Depth depth = Depth::of_elements(c.elements);
    return options.view(std::move(c), depth);
}

EvalResult canvas3d_view(Evaluator& ev, const Graph& g, std::span<const NodeId> args, Config config,
                         Controls controls, ReadSet& reads) {
    const std::string host = "canvas3d";
    auto elements = Interp::want_elements(ev, g, host, CanvasHolds::World,
                                          graph::payload_items(g, arg(args, 0, host, "elements")), reads);
    if (!elements.ok())
        return std::move(elements).error();
    auto camera = [](const Value& v) { return v.is_absent() || value::as_camera(v).has_value(); };
    Options options(ev, g, config, reads, host);
    if (auto r = options.check_present(camera, "camera", "Camera"))
        return std::move(*r);
    ViewVal::Canvas3D c;
    c.elements = std::move(elements).value();
    c.controls = std::move(controls);
    c.camera = required(config, host, "camera");
    const Depth depth = Depth::of_elements(c.elements);
    return options.view(std::move(c), depth);
}

} // namespace

// ---- Nesting, child slots and canvas elements ----------------------------------------------

std::uint32_t nesting(const Value& v) {
    if (const ViewVal* view = v.if_view())
        return view->depth;
    if (!v.if_list() && !v.if_map())
        return 0;
    // Lists and maps are walked with a stack of their own: a list may nest as deep as its
    // builder allowed, and only the views inside it count.
    std::uint32_t deepest = 0;
    std::vector<const Value*> stack{&v};
    while (!stack.empty()) {
        const Value* at = stack.back();
        stack.pop_back();
        if (const ViewVal* view = at->if_view()) {
            if (view->depth > deepest)
                deepest = view->depth;
        } else if (const Value::List* list = at->if_list()) {
            for (const Value& item : *list)
                if (item.if_view() || item.if_list() || item.if_map())
                    stack.push_back(&item);
        } else if (const MapVal* map = at->if_map()) {
            for (const MapEntry& e : map->entries)
                if (const MapRead* held = e.held.get(); held && held->ok())
                    stack.push_back(&held->value());
        }
    }
    return deepest;
}

Child Interp::child_of(const Evaluator&, const Graph& g, NodeId node, const EvalResult& r) {
    const bool open = g.open_depth(node).has_value();
    if (r.is_value()) {
        const Value& v = r.value();
        if (g.node(node).is<Op::For>()) {
            if (empty_array(v))
                return Child{Child::Walk{node, {}}};
            if (const Value::List* items = v.if_list())
                return Child{Child::Walk{node, *items}};
        }
        if (open)
            return Child{Child::Val{node, v}};
        return Child{Child::Node{node}};
    }
    if (r.is_error() && open)
        return Child{Child::Failed{node, r.error().display()}};
    return Child{Child::Node{node}};
}

Result<std::vector<Child>, EvalResult> Interp::want_elements(Evaluator& ev, const Graph& g,
                                                             std::string_view canvas, CanvasHolds h,
                                                             std::span<const NodeId> items, ReadSet& reads) {
    std::vector<Child> out;
    out.reserve(items.size());
    for (std::size_t k = 0; k < items.size(); ++k) {
        const NodeId node = items[k];
        EvalResult r = Interp::child(ev, g, node, reads);
        if (!r.is_value())
            return r;
        const Value& v = r.value();
        if (v.is_none() || (empty_array(v) && g.node(node).is<Op::For>()))
            continue;
        out.push_back(child_of(ev, g, node, r));
        if (auto refused = refuse_item(canvas, h, k + 1, v))
            return EvalResult(fail(std::move(*refused)));
    }
    return out;
}

// ---- The entry -------------------------------------------------------------------------------

EvalResult Interp::view(Evaluator& ev, const Graph& g, const std::string& name, std::span<const NodeId> args,
                        std::span<const std::pair<std::string, NodeId>> config, std::span<const NodeId> with,
                        ReadSet& reads) {
    // The scene reads a view's children and options from the memo by id: the literals among
    // them are memoised, as are (harmlessly) those deeper down, until the view is made.
    struct KeptLiterals {
        bool& flag;
        bool was;
        ~KeptLiterals() { flag = was; }
    } kept{Interp::keep_literals(ev), Interp::keep_literals(ev)};
    kept.flag = true;
    if (control_kind_named(name))
        return control_view(ev, g, name, args, config, reads);

    Controls controls;
    controls.reserve(with.size());
    for (NodeId c : with) {
        EvalResult r = Interp::child(ev, g, c, reads);
        if (!r.is_value())
            return r;
        const Value& v = r.value();
        const ViewVal* view = v.if_view();
        if (!view)
            return fail(ticked(name) + ": `with` attaches a control, and this is " + v.type_name());
        const auto* control = std::get_if<ViewVal::Control>(&view->v);
        if (!control)
            return fail(ticked(name) + ": `with` attaches a control, and this is a " +
                        std::string(view->kind_text()));
        controls.push_back(control->control);
    }

    if (name == "text")
        return text_view(ev, g, args, std::move(controls), reads);
    if (name == "block")
        return block_view(ev, g, args, config, std::move(controls), reads);
    if (name == "canvas1d")
        return canvas1d_view(ev, g, args, config, std::move(controls), reads);
    if (name == "canvas2d")
        return canvas2d_view(ev, g, args, config, std::move(controls), reads);
    if (name == "canvas3d")
        return canvas3d_view(ev, g, args, config, std::move(controls), reads);
    return fail("unknown view constructor " + ticked(name));
}

} // namespace glimmer::eval
