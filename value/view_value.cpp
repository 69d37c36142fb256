/*
 * Compares, classifies and prints view values, and turns the texts for mesh siting and label
 * anchors into typed values. Elements have two equalities: operator== goes by the columns' own
 * rules, so an Ident column matches only as the same payload, while same_content breaks an element
 * into its fields and compares columns by what they hold. Several answers come from tables or
 * switches indexed by a variant's alternative or an enum's value, so their order is tied to the
 * declarations in the header. Printing starts in a debug_text overload, which uses Fields or
 * tuple, directly or through a put_ function; these call put for each part, and put goes back to
 * debug_text for nested types. All text is appended to a string the caller owns, and no mutable
 * state is kept between calls.
 */
#include "value/view_value.h"

#include <algorithm>
#include <tuple>
#include <type_traits>

namespace glimmer {

// Matching is exact and case-sensitive. Two words share Prim, so the word that was parsed can't be
// recovered from the result.
std::optional<MeshPer> MeshPer::parse(std::string_view text) {
    if (text == "face" || text == "segment")
        return MeshPer(Prim);
    if (text == "vertex")
        return MeshPer(Vertex);
    return std::nullopt;
}

std::optional<Anchor> Anchor::parse(std::string_view text) {
    struct Row {
        std::string_view text;
        double ax, ay;
    };
    // ay grows downwards, so "ne" is (1, 0): the box's top right corner sits on the position and
    // the text extends left and down from it. "n" is (0.5, 0), which centres the box below the
    // position.
    static constexpr Row ROWS[] = {
        {"c", 0.5, 0.5},  {"n", 0.5, 0.0},  {"s", 0.5, 1.0},  {"e", 1.0, 0.5},  {"w", 0.0, 0.5},
        {"ne", 1.0, 0.0}, {"nw", 0.0, 0.0}, {"se", 1.0, 1.0}, {"sw", 0.0, 1.0},
    };
    for (const Row& r : ROWS)
        if (r.text == text)
            return Anchor{r.ax, r.ay};
    return std::nullopt;
}

namespace {

// A null column counts as dimension 0, which matches neither 2 nor 3, so a mesh without vertices
// is refused by both is_2d and is_3d.
uint64_t verts_dim(const IdColumn& verts) {
    return verts ? verts->elem.dim() : 0;
}

} // namespace

// ---- equality of values

// Stands for any field in a brace initialiser: how many of them an aggregate takes is how
// many fields it has. Only named in unevaluated checks, so its conversion is never defined
// (outside the unnamed namespace, where an undefined function is no warning).
namespace fields_detail {
struct AnyField {
    template <typename T> operator T() const;
};
} // namespace fields_detail

namespace {

using fields_detail::AnyField;

// Counts by trial: starting from no initialisers, it adds one AnyField at a time until T no longer
// accepts another. Span takes five and refuses a sixth, giving 5; its colour array counts once,
// because AnyField converts to the whole array and so the braces are not elided into three
// doubles.
template <typename T, typename... Fs> constexpr std::size_t field_count() {
    if constexpr (requires { T{Fs{}..., AnyField{}}; })
        return field_count<T, Fs..., AnyField>();
    else
        return sizeof...(Fs);
}

// The fields of an element alternative in declaration order. A count with no case here
// fails to compile, so an alternative can never be compared on fewer fields than it has.
template <typename T> auto fields(const T& x) {
    // The bindings below must name exactly as many fields as T has, so a wrong count stops the
    // build instead of dropping a field. std::tie then holds references into x: no column is
    // copied, and the tuple must not outlive the element.
    constexpr std::size_t n = field_count<T>();
    // The lower bound catches a type for which even one AnyField was refused; the upper bound is
    // needed because the last branch takes everything above 7 as 8.
    static_assert(n >= 1 && n <= 8, "an element alternative of this many fields needs a case here");
    if constexpr (n == 1) {
        const auto& [a] = x;
        return std::tie(a);
    } else if constexpr (n == 2) {
        const auto& [a, b] = x;
        return std::tie(a, b);
    } else if constexpr (n == 3) {
        const auto& [a, b, c] = x;
        return std::tie(a, b, c);
    } else if constexpr (n == 4) {
        const auto& [a, b, c, d] = x;
        return std::tie(a, b, c, d);
    } else if constexpr (n == 5) {
        const auto& [a, b, c, d, e] = x;
        return std::tie(a, b, c, d, e);
    } else if constexpr (n == 6) {
        const auto& [a, b, c, d, e, f] = x;
        return std::tie(a, b, c, d, e, f);
    } else if constexpr (n == 7) {
        const auto& [a, b, c, d, e, f, g] = x;
        return std::tie(a, b, c, d, e, f, g);
    } else {
        const auto& [a, b, c, d, e, f, g, h] = x;
        return std::tie(a, b, c, d, e, f, g, h);
    }
}

// Columns of both classes by content; everything else already compares by value.
template <typename T> bool content_eq(const T& a, const T& b) {
    return a == b;
}
// There is no shortcut for two pointers to the same payload: the contents are always read, so a
// value that is unequal to itself makes its column unequal to itself too. Two nulls are equal, and
// a null never equals a payload.
template <typename T> bool payload_eq(const std::shared_ptr<const T>& a, const std::shared_ptr<const T>& b) {
    if (!a || !b)
        return !a && !b;
    return *a == *b;
}
// Overload resolution prefers this to the general template, being more specialised. The general
// one would use Shared's own ==, which returns true for the same pointer without looking at the
// contents.
template <typename T> bool content_eq(const Shared<T>& a, const Shared<T>& b) {
    return payload_eq<T>(a, b);
}
// Without this overload, Ident's own == would compare pointers only, and two separately built
// columns holding 1, 2, 3 would be unequal.
template <typename T> bool content_eq(const Ident<T>& a, const Ident<T>& b) {
    return payload_eq<T>(a, b);
}
// Has to stay below the Shared and Ident overloads. The inner call finds only what is declared
// above it, since argument-dependent lookup doesn't look into the unnamed namespace; placed
// earlier, an optional column would silently fall back to the general template and its identity
// test.
template <typename T> bool content_eq(const std::optional<T>& a, const std::optional<T>& b) {
    if (!a || !b)
        return !a && !b;
    return content_eq(*a, *b);
}

template <typename Tuple, std::size_t... I>
bool all_content_eq(const Tuple& a, const Tuple& b, std::index_sequence<I...>) {
    // The fold runs in declaration order and stops at the first difference. For an Area that means
    // x, y0, y1, color and then step, so two areas that differ only in step have all four columns
    // read first.
    return (content_eq(std::get<I>(a), std::get<I>(b)) && ...);
}

} // namespace

bool same_content(const ElemVal& a, const ElemVal& b) {
    // Must come before the visit: only a.v is visited, and std::get on b.v would throw if it held
    // another alternative.
    if (a.v.index() != b.v.index())
        return false;
    return std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            auto fa = fields(x);
            auto fb = fields(std::get<T>(b.v));
            return all_content_eq(fa, fb, std::make_index_sequence<std::tuple_size_v<decltype(fa)>>{});
        },
        a.v);
}

// Compares the alternative's index and then its own defaulted ==. A Line whose x was rebuilt with
// the same numbers is therefore unequal here but can still be equal under same_content.
bool operator==(const ElemVal&, const ElemVal&) = default;

bool ElemVal::is_2d() const {
    // The case numbers are positions in the variant, so inserting or reordering an alternative in
    // the header changes their meaning without a compile error. Marks, Span, Labels and Cloud (4,
    // 5, 6 and 8) fall to the default.
    switch (v.index()) {
    case 0:  // Line
    case 1:  // Area
    case 7:  // Points
    case 9:  // Segments
    case 10: // Labels2D
        return true;
    case 2:
        return verts_dim(std::get<Faces>(v).verts) == 2;
    case 3:
        return verts_dim(std::get<Edges>(v).verts) == 2;
    default:
        return false;
    }
}

bool ElemVal::is_3d() const {
    if (std::holds_alternative<Cloud>(v))
        return true;
    if (auto* f = std::get_if<Faces>(&v))
        return verts_dim(f->verts) == 3;
    if (auto* e = std::get_if<Edges>(&v))
        return verts_dim(e->verts) == 3;
    return false;
}

std::string_view ElemVal::kind_text() const {
    // Indexed by the variant's position, one entry per alternative. The repeated texts are
    // deliberate places: 7 is Points and 8 is Cloud, 6 is Labels and 10 is Labels2D.
    static constexpr std::string_view KINDS[] = {"line",   "area",   "faces",  "edges",    "marks", "span",
                                                 "labels", "points", "points", "segments", "labels"};
    return KINDS[v.index()];
}

std::vector<std::pair<std::string, NodeId>> ControlVal::batch() const {
    std::vector<std::pair<std::string, NodeId>> out;
    // Taking the shorter length keeps both indexings in range: three ports and two writes give two
    // pairs, and a control with no writes gives an empty batch.
    size_t n = std::min(ports.size(), writes.size());
    out.reserve(n);
    for (size_t i = 0; i < n; ++i)
        out.emplace_back(ports[i].port, writes[i]);
    return out;
}

std::string_view ControlVal::kind_text() const {
    return control_kind_name(kind);
}

NodeId Child::node() const {
    // One generic lambda serves all the alternatives because each has an id of the same type; a
    // new alternative must have one too.
    return std::visit([](const auto& c) { return c.id; }, v);
}

const Value* ViewVal::carried_value(NodeId id) const {
    // The return type is spelled out because &c.value and nullptr would otherwise deduce different
    // types. The result points into the view's own list, so it is valid only while the view lives.
    // The search is linear, and the first entry wins if an id occurs twice.
    return std::visit(
        [id](const auto& host) -> const Value* {
            // Hosts without a carried list (Elem, Control and Text) skip the loop at compile time
            // and give nullptr.
            if constexpr (requires { host.carried; })
                for (const Carried& c : host.carried)
                    if (c.id == id)
                        return &c.value;
            return nullptr;
        },
        v);
}

std::string_view ViewVal::kind_text() const {
    if (auto* e = std::get_if<Elem>(&v))
        return e->elem.kind_text();
    if (auto* c = std::get_if<Control>(&v))
        return c->control.kind_text();
    // Positions 0 and 3 are Elem and Control, which have returned above; their empty entries only
    // keep the later hosts at their variant index.
    static constexpr std::string_view HOSTS[] = {"", "canvas1d", "canvas2d", "", "block", "canvas3d", "text"};
    return HOSTS[v.index()];
}

// ---- debug text ----
//
// Each type prints like a Value: a named-field structure as `Name { field: text, ... }`, a
// tuple variant as `Name(a, b)`, optional fields as None or Some(text).

namespace {

void put(std::string& out, double x) {
    value::append_debug_f64(out, x);
}
// A string literal passed to put would land here, since pointer to bool is a standard conversion
// and beats the one to std::string. Pass a std::string for text.
void put(std::string& out, bool b) {
    out += b ? "true" : "false";
}
void put(std::string& out, NodeId id) {
    out += std::to_string(id);
}
void put(std::string& out, const std::string& s) {
    value::append_debug_str(out, s);
}
void put(std::string& out, const Value& v) {
    append_debug_text(out, v);
}
void put(std::string& out, MeshPer p) {
    out += debug_text(p);
}
void put(std::string& out, Cap c) {
    out += debug_text(c);
}
void put(std::string& out, Marker m) {
    out += debug_text(m);
}
void put(std::string& out, Dir d) {
    out += debug_text(d);
}
void put(std::string& out, ControlKind k) {
    out += debug_text(k);
}
void put(std::string& out, const Anchor& a) {
    out += debug_text(a);
}
void put(std::string& out, const Written& w) {
    out += debug_text(w);
}
void put(std::string& out, const ControlVal& c) {
    out += debug_text(c);
}
void put(std::string& out, const Child& c) {
    out += debug_text(c);
}
void put(std::string& out, const ElemVal& e) {
    out += debug_text(e);
}

void put(std::string& out, const std::shared_ptr<const ArrayData>& c) {
    if (c)
        out += debug_text(*c);
    else
        out += "None";
}

// As the Int series of the same entries prints.
void put(std::string& out, const std::shared_ptr<const IndexTable>& t) {
    if (!t) {
        out += "None";
        return;
    }
    Components xs(t->data.begin(), t->data.end());
    // The length is read before xs is moved from and is the only extent given, so two triangles go
    // in as {6} and not as rows of three.
    const uint64_t n = xs.size();
    out += debug_text(ArrayData{{n}, Elem::integer(), std::move(xs), {}});
}

void put(std::string& out, const Strings& s) {
    static const std::vector<std::string> EMPTY;
    // A null list prints as "[]", just like an empty one, whereas a null data column prints None.
    // EMPTY is static and const like *s, so the reference binds without copying.
    const auto& items = s ? *s : EMPTY;
    out += '[';
    for (size_t i = 0; i < items.size(); ++i) {
        if (i)
            out += ", ";
        put(out, items[i]);
    }
    out += ']';
}

// Nests through itself: a block's rows, a vector of vectors of children, print as a list of lists.
template <typename T> void put(std::string& out, const std::vector<T>& xs) {
    out += '[';
    for (size_t i = 0; i < xs.size(); ++i) {
        if (i)
            out += ", ";
        put(out, xs[i]);
    }
    out += ']';
}

template <typename T, size_t N> void put(std::string& out, const std::array<T, N>& xs) {
    out += '[';
    for (size_t i = 0; i < N; ++i) {
        if (i)
            out += ", ";
        put(out, xs[i]);
    }
    out += ']';
}

template <typename A, typename B> void put(std::string& out, const std::pair<A, B>& p) {
    out += '(';
    put(out, p.first);
    out += ", ";
    put(out, p.second);
    out += ')';
}

template <typename T> void put(std::string& out, const std::optional<T>& o) {
    if (!o) {
        out += "None";
        return;
    }
    out += "Some(";
    put(out, *o);
    out += ')';
}

// Writes `Name { a: .., b: .. }` from alternating field names and values.
class Fields {
public:
    Fields(std::string& out, std::string_view name) : out_(out) {
        out_ += name;
        out_ += " { ";
    }
    // The put for a value's type has to be declared above this class, for the same lookup reason
    // as content_eq. Returning *this allows the chained calls, which print fields in the order
    // they are made.
    template <typename T> Fields& f(std::string_view name, const T& value) {
        if (!first_)
            out_ += ", ";
        first_ = false;
        out_ += name;
        out_ += ": ";
        put(out_, value);
        return *this;
    }
    // The closing brace is written only here, not by a destructor, so each chain has to finish
    // with end().
    void end() { out_ += " }"; }

private:
    // Refers to the caller's string, which must outlive the chain.
    std::string& out_;
    bool first_ = true;
};

// Writes `Name(a, b, ..)`.
template <typename... Ts> void tuple(std::string& out, std::string_view name, const Ts&... items) {
    out += name;
    out += '(';
    bool first = true;
    ((out += first ? "" : ", ", first = false, put(out, items)), ...);
    out += ')';
}

void put_elem(std::string& out, const ElemVal& e) {
    // The branches are if constexpr because the lambda is instantiated for every kind, and x.y0
    // would not compile for a Line. Fields are listed by hand, so unlike in same_content a new
    // field is left out of the text until it is added here. The last else stands for Labels2D, so
    // a new kind needs its own branch before it.
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, ElemVal::Line>)
                Fields(out, "Line")
                    .f("x", x.x)
                    .f("y", x.y)
                    .f("color", x.color)
                    .f("width", x.width)
                    .f("step", x.step)
                    .end();
            else if constexpr (std::is_same_v<T, ElemVal::Area>)
                Fields(out, "Area")
                    .f("x", x.x)
                    .f("y0", x.y0)
                    .f("y1", x.y1)
                    .f("color", x.color)
                    .f("step", x.step)
                    .end();
            else if constexpr (std::is_same_v<T, ElemVal::Faces>)
                Fields(out, "Faces")
                    .f("verts", x.verts)
                    .f("indexes", x.indexes)
                    .f("color", x.color)
                    .f("per", x.per)
                    .end();
            else if constexpr (std::is_same_v<T, ElemVal::Edges>)
                Fields(out, "Edges")
                    .f("verts", x.verts)
                    .f("indexes", x.indexes)
                    .f("color", x.color)
                    .f("per", x.per)
                    .f("width", x.width)
                    .end();
            else if constexpr (std::is_same_v<T, ElemVal::Marks>)
                Fields(out, "Marks")
                    .f("at", x.at)
                    .f("across", x.across)
                    .f("angle", x.angle)
                    .f("width", x.width)
                    .f("color", x.color)
                    .f("caps", x.caps)
                    .end();
            else if constexpr (std::is_same_v<T, ElemVal::Span>)
                Fields(out, "Span")
                    .f("lo", x.lo)
                    .f("hi", x.hi)
                    .f("c0", x.c0)
                    .f("c1", x.c1)
                    .f("color", x.color)
                    .end();
            else if constexpr (std::is_same_v<T, ElemVal::Labels>)
                Fields(out, "Labels")
                    .f("at", x.at)
                    .f("strings", x.strings)
                    .f("anchor", x.anchor)
                    .f("c", x.c)
                    .f("color", x.color)
                    .end();
            else if constexpr (std::is_same_v<T, ElemVal::Points>)
                Fields(out, "Points")
                    .f("x", x.x)
                    .f("y", x.y)
                    .f("size", x.size)
                    .f("color", x.color)
                    .f("marker", x.marker)
                    .end();
            else if constexpr (std::is_same_v<T, ElemVal::Cloud>)
                Fields(out, "Cloud").f("at", x.at).f("size", x.size).f("color", x.color).end();
            else if constexpr (std::is_same_v<T, ElemVal::Segments>)
                Fields(out, "Segments")
                    .f("x0", x.x0)
                    .f("y0", x.y0)
                    .f("x1", x.x1)
                    .f("y1", x.y1)
                    .f("color", x.color)
                    .f("width", x.width)
                    .end();
            else
                Fields(out, "Labels2D")
                    .f("x", x.x)
                    .f("y", x.y)
                    .f("strings", x.strings)
                    .f("anchor", x.anchor)
                    .f("color", x.color)
                    .end();
        },
        e.v);
}

void put_child(std::string& out, const Child& c) {
    // The plain else is Walk. Its values print as one list, while Val prints its single value
    // without brackets of its own.
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Child::Node>)
                tuple(out, "Node", x.id);
            else if constexpr (std::is_same_v<T, Child::Val>)
                tuple(out, "Val", x.id, x.value);
            else if constexpr (std::is_same_v<T, Child::Failed>)
                tuple(out, "Failed", x.id, x.message);
            else
                tuple(out, "Walk", x.id, x.values);
        },
        c.v);
}

void put_view(std::string& out, const ViewVal& view) {
    // The carried lists and the view's depth are not printed, so two views can give the same text
    // and still be unequal under ==. Node ids print as bare numbers, not as the values of those
    // nodes.
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, ViewVal::Elem>)
                tuple(out, "Elem", x.elem);
            else if constexpr (std::is_same_v<T, ViewVal::Canvas1D>)
                Fields(out, "Canvas1D")
                    .f("elements", x.elements)
                    .f("controls", x.controls)
                    .f("frame", x.frame)
                    .f("thickness", x.thickness)
                    .f("along", x.along)
                    .end();
            else if constexpr (std::is_same_v<T, ViewVal::Canvas2D>)
                Fields(out, "Canvas2D")
                    .f("elements", x.elements)
                    .f("controls", x.controls)
                    .f("x", x.x)
                    .f("y", x.y)
                    .f("aspect", x.aspect)
                    .end();
            else if constexpr (std::is_same_v<T, ViewVal::Control>)
                tuple(out, "Control", x.control);
            else if constexpr (std::is_same_v<T, ViewVal::Block>)
                Fields(out, "Block")
                    .f("rows", x.rows)
                    .f("controls", x.controls)
                    .f("gap", x.gap)
                    .f("pad", x.pad)
                    .f("color", x.color)
                    .f("border", x.border)
                    .f("width", x.width)
                    .f("height", x.height)
                    .end();
            else if constexpr (std::is_same_v<T, ViewVal::Canvas3D>)
                Fields(out, "Canvas3D")
                    .f("elements", x.elements)
                    .f("controls", x.controls)
                    .f("camera", x.camera)
                    .end();
            else
                Fields(out, "Text").f("value", x.value).f("controls", x.controls).end();
        },
        view.v);
}

} // namespace

std::string debug_text(MeshPer p) {
    return p == MeshPer::Prim ? "Prim" : "Vertex";
}

std::string debug_text(Cap c) {
    // Names follow the order of the enum and the value is used directly as the index, so a Cap
    // added in the header needs its name at the same place here. The tables for Marker and
    // ControlKind work the same way.
    static constexpr const char* NAMES[] = {"Flat", "Round", "Square", "Arrow", "Dot", "Bar"};
    return NAMES[static_cast<size_t>(c)];
}

std::string debug_text(Marker m) {
    static constexpr const char* NAMES[] = {"Circle", "Square", "Diamond", "Cross", "Plus"};
    return NAMES[static_cast<size_t>(m)];
}

std::string debug_text(Dir d) {
    return d == Dir::X ? "X" : "Y";
}

std::string debug_text(ControlKind k) {
    static constexpr const char* NAMES[] = {"Scrub", "Hover", "Pull", "Nav", "Tap", "Key"};
    return NAMES[static_cast<size_t>(k)];
}

std::string debug_text(const Anchor& a) {
    std::string out;
    Fields(out, "Anchor").f("ax", a.ax).f("ay", a.ay).end();
    return out;
}

std::string debug_text(const Written& w) {
    std::string out;
    Fields(out, "Written").f("param", w.param).f("port", w.port).end();
    return out;
}

std::string debug_text(const ControlVal& c) {
    std::string out;
    Fields(out, "ControlVal")
        .f("kind", c.kind)
        .f("axis", c.axis)
        .f("ports", c.ports)
        .f("state", c.state)
        .f("writes", c.writes)
        .f("hint", c.hint)
        .end();
    return out;
}

std::string debug_text(const Child& c) {
    std::string out;
    put_child(out, c);
    return out;
}

std::string debug_text(const ElemVal& e) {
    std::string out;
    put_elem(out, e);
    return out;
}

std::string debug_text(const ViewVal& v) {
    std::string out;
    put_view(out, v);
    return out;
}

} // namespace glimmer
