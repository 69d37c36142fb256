#pragma once
// View values: what a view host, a plot element or a control evaluates to. A ViewVal is
// built once per evaluation of its node, never changed, and shared behind a
// shared_ptr<const ViewVal> by every copy of its View value, across threads too.
//
//   Shared<T>     a shared immutable payload: an attribute column (colour, width, size…)
//   Ident<T>      a shared immutable payload: an identity column (positions, label texts)
//   small types   Cap, Marker, MeshPer, Dir, ControlKind, Anchor, Written
//   ElemVal       the eleven drawable elements
//   ControlVal    a control: the ports it writes and where its gestures start
//   Child         one child slot of a host
//   ViewVal       the seven variants: a bare element, the hosts, a lone control
//
// The first alternative of each variant carries no member initialisers: a nested type's
// initialisers are not usable before its enclosing type is complete, which would leave
// the variant without a default constructor.
//
// Node ids index the session's one Graph, whose ids stay stable across reloads, so a
// held view's ids stay meaningful as long as that graph lives.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "value/node_id.h"
#include "value/value.h"

namespace glimmer {

// Element columns are shared, immutable payloads in two classes, told apart by how `==`
// (the element's defaulted equality, which the window redraws by) compares them. Nothing
// of a scene is recomputed when neither side changed, so both classes test identity first,
// which costs one pointer test per column on a turn that recomputed nothing.
//
// An attribute column (colour, width, size, angle…): the same array, or equal contents
// (numerically: two distinct arrays holding a NaN are unequal). Null only where a field
// says so.
template <typename T> struct Shared : std::shared_ptr<const T> {
    Shared() = default;
    Shared(std::shared_ptr<const T> p) : std::shared_ptr<const T>(std::move(p)) {}
    friend bool operator==(const Shared& a, const Shared& b) {
        if (a.get() == b.get())
            return true;
        if (!a || !b)
            return false;
        return *a == *b;
    }
};

// An identity column (positions, vertices, indexes, label texts): equal only as the very
// same shared payload. These are the long columns; a new one with the same contents is a
// recomputation, and comparing it would read the whole array every turn.
template <typename T> struct Ident : std::shared_ptr<const T> {
    Ident() = default;
    Ident(std::shared_ptr<const T> p) : std::shared_ptr<const T>(std::move(p)) {}
    friend bool operator==(const Ident& a, const Ident& b) { return a.get() == b.get(); }
};

// A data column of an element: one site for all primitives, or one per primitive.
using Column = Shared<ArrayData>;
// A column of positions or vertices.
using IdColumn = Ident<ArrayData>;

// A mesh's indexes, `arity` per primitive: positions into its vertex table, each checked
// against the vertex count when the mesh is made, so each fits 32 bits. They are held at 32
// bits, the form the mesh pass draws from, which reads this very storage; the storage counts
// against the memory budget as an array's does.
struct IndexTable {
    std::vector<uint32_t, UninitAllocator<uint32_t>> data;
    uint64_t count() const { return data.size(); }
    friend bool operator==(const IndexTable&, const IndexTable&) = default;
};
// A table shared as values hold it, its header counted against the budget as well.
inline std::shared_ptr<const IndexTable> shared_indexes(IndexTable t) {
    return std::allocate_shared<const IndexTable>(budget::Counting<IndexTable>(), std::move(t));
}
// The index column of a mesh.
using IdIndexes = Ident<IndexTable>;
// The texts of a label element, one per position.
using Strings = Ident<std::vector<std::string>>;

// How a mark finishes at one end.
enum class Cap : uint8_t { Flat, Round, Square, Arrow, Dot, Bar };
// The glyph of a point.
enum class Marker : uint8_t { Circle, Square, Diamond, Cross, Plus };
// A control's screen direction: across the host's rectangle, or up it.
enum class Dir : uint8_t { X, Y };
enum class ControlKind : uint8_t { Scrub, Hover, Pull, Nav, Tap, Key };
// Every control kind with the name documents call it by, in the order of ControlKind: the
// one place that names them.
inline constexpr std::pair<ControlKind, std::string_view> CONTROL_KINDS[] = {
    {ControlKind::Scrub, "scrub"}, {ControlKind::Hover, "hover"}, {ControlKind::Pull, "pull"},
    {ControlKind::Nav, "nav"},     {ControlKind::Tap, "tap"},     {ControlKind::Key, "key"},
};
// "scrub", "hover", "pull", "nav", "tap", "key".
constexpr std::string_view control_kind_name(ControlKind kind) {
    return CONTROL_KINDS[static_cast<std::size_t>(kind)].second;
}
// The kind a document's name calls for; none for a name that is no control.
constexpr std::optional<ControlKind> control_kind_named(std::string_view name) {
    for (const auto& [kind, text] : CONTROL_KINDS)
        if (text == name)
            return kind;
    return std::nullopt;
}

// Where a mesh's colour channel is sited: one per primitive (a face or a segment), or one
// per vertex.
class MeshPer {
public:
    enum Tag : uint8_t { Prim, Vertex };

    constexpr MeshPer(Tag t = Prim) : tag_(t) {}
    constexpr Tag tag() const { return tag_; }

    // "face" and "segment" give Prim, "vertex" Vertex; any other text none. Which word a
    // mesh kind takes is the mesh builder's business.
    static std::optional<MeshPer> parse(std::string_view text);

    friend constexpr bool operator==(MeshPer a, MeshPer b) { return a.tag_ == b.tag_; }
    friend constexpr bool operator==(MeshPer a, Tag b) { return a.tag_ == b; }

private:
    Tag tag_;
};

// The point of a label's box placed at the label's position, as fractions of the box:
// ax from the west edge (0) to the east (1), ay from the north edge (0) to the south (1).
struct Anchor {
    double ax = 0.5;
    double ay = 0.5;

    // The compass texts "c", "n", "s", "e", "w", "ne", "nw", "se", "sw", exactly.
    static std::optional<Anchor> parse(std::string_view text);

    friend bool operator==(const Anchor&, const Anchor&) = default;
};

// One port that a control writes, and the name under which the control knows it.
struct Written {
    std::string param;
    std::string port;

    Written() = default;
    Written(std::string param_, std::string port_) : param(std::move(param_)), port(std::move(port_)) {}

    friend bool operator==(const Written&, const Written&) = default;
};

// A drawable element. Colours are Color columns of linear RGB; widths and sizes are in
// logical pixels. The evaluator builds it and the painter reads it as it is: `==` is the
// equality the window redraws by (identity columns by identity, attribute columns by
// identity or contents, numbers numerically), and `same_content` the equality of values.
struct ElemVal {
    // A polyline; `x` none when the samples are drawn against their indices. With `step`,
    // a staircase whose `x` holds the cell edges.
    struct Line {
        std::optional<IdColumn> x;
        IdColumn y;
        Column color;
        Column width;
        bool step;
        friend bool operator==(const Line&, const Line&) = default;
    };
    // The region between `y0` and `y1` over `x`.
    struct Area {
        IdColumn x;
        IdColumn y0;
        IdColumn y1;
        Column color;
        bool step = false;
        friend bool operator==(const Area&, const Area&) = default;
    };
    // Filled triangles over indexed 2- or 3-component vertices, three indexes each.
    struct Faces {
        IdColumn verts;
        IdIndexes indexes;
        Column color;
        MeshPer per;
        friend bool operator==(const Faces&, const Faces&) = default;
    };
    // Segments over indexed vertices, two indexes each; `width` none for the space's
    // default stroke.
    struct Edges {
        IdColumn verts;
        IdIndexes indexes;
        Column color;
        MeshPer per;
        std::optional<Column> width;
        friend bool operator==(const Edges&, const Edges&) = default;
    };
    // 1D: one stroke across the band per position.
    struct Marks {
        IdColumn at;
        Column across;
        Column angle;
        Column width;
        Column color;
        std::pair<Cap, Cap> caps{Cap::Flat, Cap::Flat}; // trailing end, leading end
        friend bool operator==(const Marks&, const Marks&) = default;
    };
    // 1D: the data interval lo..hi filled across the fractions c0..c1.
    struct Span {
        double lo = 0.0;
        double hi = 0.0;
        double c0 = 0.0;
        double c1 = 0.0;
        std::array<double, 3> color{};
        friend bool operator==(const Span&, const Span&) = default;
    };
    // 1D: one glyph run per position, at the fraction `c` across the band.
    struct Labels {
        IdColumn at;
        Strings strings;
        Anchor anchor;
        double c = 0.5;
        Column color;
        friend bool operator==(const Labels&, const Labels&) = default;
    };
    // One pixel-space glyph per anchor point.
    struct Points {
        IdColumn x;
        IdColumn y;
        Column size;
        Column color;
        Marker marker = Marker::Circle;
        friend bool operator==(const Points&, const Points&) = default;
    };
    // Points in a world: `at` holds 3-component vectors.
    struct Cloud {
        IdColumn at;
        Column size;
        Column color;
        friend bool operator==(const Cloud&, const Cloud&) = default;
    };
    // One segment per position from (x0, y0) to (x1, y1).
    struct Segments {
        IdColumn x0;
        IdColumn y0;
        IdColumn x1;
        IdColumn y1;
        Column color;
        Column width;
        friend bool operator==(const Segments&, const Segments&) = default;
    };
    // Labels at 2D positions.
    struct Labels2D {
        IdColumn x;
        IdColumn y;
        Strings strings;
        Anchor anchor;
        Column color;
        friend bool operator==(const Labels2D&, const Labels2D&) = default;
    };

    std::variant<Line, Area, Faces, Edges, Marks, Span, Labels, Points, Cloud, Segments, Labels2D> v;

    // An element is made from any one of its kinds, so that `ElemVal e = ElemVal::Line{…};`
    // reads naturally; a kind added to `v` is accepted here with nothing more to write.
    ElemVal() = default;
    template <class Kind>
        requires(std::is_same_v<Kind, Line> || std::is_same_v<Kind, Area> || std::is_same_v<Kind, Faces> ||
                 std::is_same_v<Kind, Edges> || std::is_same_v<Kind, Marks> || std::is_same_v<Kind, Span> ||
                 std::is_same_v<Kind, Labels> || std::is_same_v<Kind, Points> || std::is_same_v<Kind, Cloud> ||
                 std::is_same_v<Kind, Segments> || std::is_same_v<Kind, Labels2D>)
    ElemVal(Kind e) : v(std::move(e)) {}

    // May stand in a 2D canvas: Line, Area, Points, Segments, Labels2D, and meshes over
    // 2-component vertices.
    bool is_2d() const;
    // May stand in a 3D canvas: Cloud, and meshes over 3-component vertices.
    bool is_3d() const;
    // "line", "area", ..., "points" for a Cloud, "labels" for a Labels2D.
    std::string_view kind_text() const;

    friend bool operator==(const ElemVal&, const ElemVal&);
};

// Equal as values are: the same alternative and every field equal, columns of either class
// by content and never by identity, so an element whose columns hold a NaN is unequal to
// itself. Reads every field of the alternative, whatever fields it comes to hold.
bool same_content(const ElemVal& a, const ElemVal& b);

// A control: the ports it writes and the values its gestures start from.
struct ControlVal {
    ControlKind kind = ControlKind::Scrub;
    std::optional<Dir> axis;
    // Scrub, hover, pull, nav: one per configuration pair naming a port (gestures write the
    // first). Tap, key: one per write, `param` its ordinal from "1".
    std::vector<Written> ports;
    // Pull: the interval's two ends. Nav: the port's frame or camera. Key: the key's name.
    std::vector<Value> state;
    // Tap, key: the node of each write's value, parallel to `ports`.
    std::vector<NodeId> writes;
    std::optional<std::string> hint;

    // The i-th port paired with the i-th write node, as many pairs as the shorter of the
    // two: the batch a tap or key commits when activated; empty for the other kinds.
    std::vector<std::pair<std::string, NodeId>> batch() const;
    // "scrub", "hover", "pull", "nav", "tap", "key".
    std::string_view kind_text() const;

    friend bool operator==(const ControlVal&, const ControlVal&) = default;
};

// One child slot of a host; `id` is always the node that produced the child.
struct Child {
    // The child's result is the evaluator's memoised result of this node.
    struct Node {
        NodeId id;
        friend bool operator==(const Node&, const Node&) = default;
    };
    // The value of an open node (one that reads a comprehension or fold frame), inline.
    struct Val {
        NodeId id = 0;
        Value value;
        friend bool operator==(const Val&, const Val&) = default;
    };
    // The failure of an open node.
    struct Failed {
        NodeId id = 0;
        std::string message;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    // A comprehension whose value is a List: each item drawn as a child of its own.
    struct Walk {
        NodeId id = 0;
        std::vector<Value> values;
        friend bool operator==(const Walk&, const Walk&) = default;
    };

    std::variant<Node, Val, Failed, Walk> v;

    NodeId node() const;

    friend bool operator==(const Child&, const Child&) = default;
};

struct ViewVal {
    // The value an option node had where the view was built. An option that reads an
    // enclosing comprehension or fold frame (a block's colour chosen by the loop's variable)
    // has no memo entry, and outside that frame it cannot be evaluated again: its value
    // travels in the view, one per cell of the loop. A host's `carried` lists these, empty
    // for a host built outside any loop.
    struct Carried {
        NodeId id = 0;
        Value value;
        friend bool operator==(const Carried&, const Carried&) = default;
    };

    // A bare element.
    struct Elem {
        ElemVal elem;
        friend bool operator==(const Elem& a, const Elem& b) { return same_content(a.elem, b.elem); }
    };
    struct Canvas1D {
        std::vector<Child> elements;
        std::vector<ControlVal> controls;
        NodeId frame = 0;     // the band's Frame
        NodeId thickness = 0; // Scalar, logical pixels across the band
        NodeId along = 0;     // Str "x" or "y"
        std::vector<Carried> carried = {};
        friend bool operator==(const Canvas1D&, const Canvas1D&) = default;
    };
    struct Canvas2D {
        std::vector<Child> elements;
        std::vector<ControlVal> controls;
        NodeId x = 0;      // Frame across
        NodeId y = 0;      // Frame up
        NodeId aspect = 0; // Str "free" or "equal"
        std::vector<Carried> carried = {};
        friend bool operator==(const Canvas2D&, const Canvas2D&) = default;
    };
    // A control attached to no view.
    struct Control {
        ControlVal control;
        friend bool operator==(const Control&, const Control&) = default;
    };
    struct Block {
        std::vector<std::vector<Child>> rows; // a bare cell is a row of one
        std::vector<ControlVal> controls;
        NodeId gap = 0;
        NodeId pad = 0;
        NodeId color = 0;
        NodeId border = 0;
        std::optional<NodeId> width; // none when the configuration holds no such entry
        std::optional<NodeId> height;
        std::vector<Carried> carried = {};
        friend bool operator==(const Block&, const Block&) = default;
    };
    struct Canvas3D {
        std::vector<Child> elements;
        std::vector<ControlVal> controls;
        NodeId camera = 0; // its value is absent when none is stated
        std::vector<Carried> carried = {};
        friend bool operator==(const Canvas3D&, const Canvas3D&) = default;
    };
    struct Text {
        Child value;
        std::vector<ControlVal> controls;
        friend bool operator==(const Text&, const Text&) = default;
    };

    // The view itself.
    std::variant<Elem, Canvas1D, Canvas2D, Control, Block, Canvas3D, Text> v;
    // The levels of views from this one down to the deepest view its children hold, itself
    // included: 1 for an element, a control, or a host of no nested view. Hosts record it
    // when they are built so that nesting can be bounded without walking what they hold.
    std::uint32_t depth = 1;

    // The kind text shared by the type text and the preview: an element's kind, a
    // control's kind, or "canvas1d", "canvas2d", "block", "canvas3d", "text".
    std::string_view kind_text() const;
    // The value a host carries for the option node `id`; none when the node is read from
    // the memo.
    const Value* carried_value(NodeId id) const;

    // Member-wise, by content (never by identity): a view whose columns hold a NaN is
    // unequal to itself.
    friend bool operator==(const ViewVal&, const ViewVal&) = default;
};

std::string debug_text(const ViewVal& v);
std::string debug_text(const ElemVal& e);
std::string debug_text(const ControlVal& c);
std::string debug_text(const Child& c);
std::string debug_text(const Written& w);
std::string debug_text(const Anchor& a);
std::string debug_text(MeshPer p);
std::string debug_text(Cap c);
std::string debug_text(Marker m);
std::string debug_text(Dir d);
std::string debug_text(ControlKind k);

} // namespace glimmer
