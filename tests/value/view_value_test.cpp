/*
 * Pins the observable behaviour of view values: parsing, 2D/3D classification, pairing of ports
 * with writes, equality, copying and debug texts. Small builders supply shared read-only columns
 * and sample meshes, which the tests nest by aggregate initialisation into elements, then views,
 * then Values. Since fields are filled by position and texts are compared literally, reordering a
 * field or changing the print format shows up here. Two notions of equality run through the
 * checks: one reads column contents, the other compares column identity.
 */
#include "value/view_value.h"

#include <gtest/gtest.h>

#include <cmath>

#include "value/typename.h"

namespace glimmer {
namespace {

// Each call allocates a fresh array, so two calls with the same numbers give columns that match in
// content but not in identity. The equality tests depend on that.
Column col(Components xs) {
    return std::make_shared<const ArrayData>(ArrayData::series(std::move(xs)));
}

// An entry takes width reals, so the data must hold width * n numbers: verts(3, 2) fills six. They
// are all 0.5, so only the shape tells one result from another.
Column verts(uint64_t width, uint64_t n) {
    Components data(width * n, 0.5);
    return std::make_shared<const ArrayData>(*ArrayData::make({n}, Elem::vec_of(Elem::real(), width), data));
}

// Indexes arrive as doubles and the cast drops any fraction, so pass small non-negative whole
// numbers.
IdIndexes ix(const Components& xs) {
    IndexTable t;
    for (double x : xs)
        t.data.push_back(static_cast<uint32_t>(x));
    return IdIndexes(shared_indexes(std::move(t)));
}
Column colors() {
    return std::make_shared<const ArrayData>(ArrayData::colors({{1, 0, 0}}));
}

// One triangle: three vertices and the indexes 0, 1, 2. The width argument decides whether the
// mesh counts as planar (2) or spatial (3).
ElemVal faces(uint64_t width) {
    return ElemVal{ElemVal::Faces{verts(width, 3), ix({0, 1, 2}), colors(), MeshPer::Prim}};
}
// One segment between two vertices. The trailing empty optional is the stroke field that prints as
// "width: None"; it is unrelated to the width argument, which sizes the vertices.
ElemVal edges(uint64_t width) {
    return ElemVal{ElemVal::Edges{verts(width, 2), ix({0, 1}), colors(), MeshPer::Vertex, std::nullopt}};
}

TEST(View, AnchorParse) {
    // Anchors are fractions with x first and y growing downwards, so "n" has y 0 and "s" has y 1.
    // Corners combine both: "ne" takes x 1 from "e" and y 0 from "n".
    const std::pair<const char*, Anchor> good[] = {
        {"c", {0.5, 0.5}}, {"n", {0.5, 0}}, {"s", {0.5, 1}}, {"e", {1, 0.5}}, {"w", {0, 0.5}},
        {"ne", {1, 0}},    {"nw", {0, 0}},  {"se", {1, 1}},  {"sw", {0, 1}},
    };
    for (const auto& [text, anchor] : good)
        EXPECT_EQ(Anchor::parse(text), anchor) << text;
    // Matching is exact: upper case, surrounding spaces, extra letters and the empty string all
    // yield no anchor.
    for (const char* bad : {"N", "nne", "", " c", "sw "})
        EXPECT_FALSE(Anchor::parse(bad)) << bad;
}

// Two words, "face" and "segment", lead to the same Prim value, while "prim" itself is rejected.
// Parsing therefore does not accept what the debug text prints.
TEST(View, MeshPerParse) {
    EXPECT_EQ(MeshPer::parse("face"), MeshPer::Prim);
    EXPECT_EQ(MeshPer::parse("segment"), MeshPer::Prim);
    EXPECT_EQ(MeshPer::parse("vertex"), MeshPer::Vertex);
    for (const char* bad : {"Face", "vertex ", "", "prim", "faces"})
        EXPECT_FALSE(MeshPer::parse(bad)) << bad;
    EXPECT_EQ(debug_text(MeshPer(MeshPer::Prim)), "Prim");
}

TEST(View, PlanarAndWorldElements) {
    // The two flags are separate columns because they are not opposites: marks, span and plain
    // labels are neither planar nor spatial.
    struct Case {
        const char* name;
        ElemVal e;
        bool is_2d, is_3d;
    };
    // For faces and edges the answer follows the vertex width, not the kind: the same kind appears
    // once with 3 and once with 2.
    const Case cases[] = {
        {"faces over 3", faces(3), false, true},
        {"faces over 2", faces(2), true, false},
        {"edges over 3", edges(3), false, true},
        {"edges over 2", edges(2), true, false},
        {"line", ElemVal{ElemVal::Line{std::nullopt, col({1, 2}), colors(), col({1}), false}}, true, false},
        {"cloud", ElemVal{ElemVal::Cloud{verts(3, 1), col({2}), colors()}}, false, true},
        {"marks", ElemVal{ElemVal::Marks{}}, false, false},
        {"span", ElemVal{ElemVal::Span{0, 1, 0, 1, {1, 1, 1}}}, false, false},
        {"labels", ElemVal{ElemVal::Labels{}}, false, false},
        {"labels2d", ElemVal{ElemVal::Labels2D{}}, true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.e.is_2d(), c.is_2d) << c.name;
        EXPECT_EQ(c.e.is_3d(), c.is_3d) << c.name;
    }
}

TEST(View, BatchZipsPortsWithWrites) {
    // Three ports meet two write nodes, so pairing by position stops at the shorter list and port
    // "c" gets no entry.
    ControlVal tap{ControlKind::Tap, std::nullopt, {{"1", "a"}, {"2", "b"}, {"3", "c"}}, {},
                   {10, 11},         std::nullopt};
    auto batch = tap.batch();
    ASSERT_EQ(batch.size(), 2u);
    // The text in a pair is the second field of Written, the port name "a", not the parameter name
    // "1".
    EXPECT_EQ(batch[0], (std::pair<std::string, NodeId>{"a", 10}));
    EXPECT_EQ(batch[1], (std::pair<std::string, NodeId>{"b", 11}));
    // Ports without any writes give an empty batch, not pairs with a placeholder node.
    ControlVal scrub{ControlKind::Scrub, Dir::X, {Written("port", "t")}, {}, {}, "drag"};
    EXPECT_TRUE(scrub.batch().empty());
}

TEST(View, EqualityByContentNeverIdentity) {
    // The NaN sits directly in the element as a number, so ordinary floating-point comparison
    // makes the span unequal even to itself.
    ElemVal span{ElemVal::Span{0, 1, std::nan(""), 1, {1, 1, 1}}};
    EXPECT_FALSE(span == span);
    ElemVal ok{ElemVal::Span{0, 1, 0, 1, {1, 1, 1}}};
    EXPECT_EQ(ok, (ElemVal{ElemVal::Span{0, 1, 0, 1, {1, 1, 1}}}));

    // As values, separate columns with equal contents are equal and a shared column with a
    // NaN is not; to the painter, positions are equal only as the same array.
    ElemVal a{ElemVal::Line{std::nullopt, col({1, 2}), colors(), col({1}), false}};
    ElemVal b{ElemVal::Line{std::nullopt, col({1, 2}), colors(), col({1}), false}};
    EXPECT_TRUE(same_content(a, b));
    EXPECT_FALSE(a == b);
    ElemVal c{ElemVal::Line{col({0, 1}), col({1, 2}), colors(), col({1}), false}};
    EXPECT_FALSE(a == c);
    // Here the NaN is behind a shared column. Comparing contents reads it and finds d different
    // from itself, whereas the element's == sees the same array on both sides and reports equal.
    Column nan = col({std::nan("")});
    ElemVal d{ElemVal::Line{std::nullopt, nan, colors(), col({1}), false}};
    EXPECT_FALSE(same_content(d, d));
    EXPECT_TRUE(d == d);

    // Both sides hold the very same view pointer, yet they compare unequal because of the NaN
    // inside. A shortcut on pointer equality in the Value comparison would break this.
    auto view = std::make_shared<const ViewVal>(ViewVal{ViewVal::Elem{d}});
    EXPECT_FALSE(Value::view(view) == Value::view(view));

    // All three texts refer to node 3. The first two also carry equal values; the third is a bare
    // node reference, and a different child kind is enough to make it unequal.
    ViewVal t1{ViewVal::Text{Child{Child::Val{3, Value::integer(1)}}, {}}};
    ViewVal t2{ViewVal::Text{Child{Child::Val{3, Value::integer(1)}}, {}}};
    ViewVal t3{ViewVal::Text{Child{Child::Node{3}}, {}}};
    EXPECT_EQ(t1, t2);
    EXPECT_FALSE(t1 == t3);
    // Fixes Text as the seventh alternative of the variant, counted from zero.
    EXPECT_EQ(t3.v.index(), 6u);

    ViewVal b1{ViewVal::Block{{{Child{Child::Node{1}}}}, {}, 1, 2, 3, 4, std::nullopt, 5}};
    ViewVal b2 = b1;
    EXPECT_EQ(b1, b2);
    // The width was absent before. An explicit 0 must stay distinct from no width at all.
    std::get<ViewVal::Block>(b2.v).width = 0;
    EXPECT_FALSE(b1 == b2);

    // Two separately allocated lists with equal strings play the same part as the separate columns
    // above.
    Strings s1 = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"a", "b"});
    Strings s2 = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"a", "b"});
    ElemVal l1{ElemVal::Labels{col({1, 2}), s1, {0.5, 0.5}, 0.5, colors()}};
    ElemVal l2{ElemVal::Labels{col({1, 2}), s2, {0.5, 0.5}, 0.5, colors()}};
    EXPECT_TRUE(same_content(l1, l2));
    EXPECT_FALSE(l1 == l2);
    // Views compare their elements by content, so these are equal although l1 == l2 is false one
    // level down.
    EXPECT_EQ(ViewVal{ViewVal::Elem{l1}}, ViewVal{ViewVal::Elem{l2}});
}

TEST(View, CopySharesColumns) {
    Column y = col({1, 2, 3});
    ViewVal v{ViewVal::Elem{ElemVal{ElemVal::Line{std::nullopt, y, colors(), col({1}), false}}}};
    ViewVal copy = v;
    // Reaches through two nested variants: the view's Elem alternative, then the element's Line.
    const auto& line = std::get<ElemVal::Line>(std::get<ViewVal::Elem>(copy.v).elem.v);
    // Comparing raw pointers proves that the copy refers to the same array; equal contents alone
    // would not show it.
    EXPECT_EQ(line.y.get(), y.get());
}

// A view's and a child's copies, moves and assignments keep the kind and the contents, and
// assigning over another kind replaces it whole.
TEST(View, CopiesMovesAndAssignmentsKeepKindAndContents) {
    ControlVal hover{ControlKind::Hover, std::nullopt, {}, {Value::real(1)}, {}, "h"};
    // Seven views of seven different kinds, with distinct numbers in their fields so that a
    // swapped or lost field changes the debug text.
    const ViewVal views[] = {
        ViewVal{ViewVal::Elem{faces(2)}},
        ViewVal{ViewVal::Canvas1D{{Child{Child::Val{1, Value::str("a")}}}, {hover}, 1, 2, 3}},
        ViewVal{ViewVal::Canvas2D{{Child{Child::Walk{2, {Value::integer(4)}}}}, {}, 4, 5, 6}},
        ViewVal{ViewVal::Control{hover}},
        ViewVal{ViewVal::Block{{{Child{Child::Node{1}}}, {}}, {hover}, 1, 2, 3, 4, 7, std::nullopt}},
        ViewVal{ViewVal::Canvas3D{{Child{Child::Failed{3, "no"}}}, {}, 8}},
        ViewVal{ViewVal::Text{Child{Child::Val{9, Value::real(0.5)}}, {hover}}},
    };
    for (const ViewVal& from : views) {
        // The text is taken from the untouched original first and serves as the fingerprint for
        // all later checks, so no moved-from object is ever read.
        const std::string want = debug_text(from);
        ViewVal copy = from;
        EXPECT_EQ(debug_text(copy), want);
        ViewVal moved = std::move(copy);
        EXPECT_EQ(debug_text(moved), want);
        EXPECT_EQ(moved.v.index(), from.v.index());
        // Tries each ordered pair of the table, 7 x 7 = 49, so assignment is covered both within
        // one kind and across kinds.
        for (const ViewVal& over : views) {
            ViewVal assigned = over;
            assigned = from;
            EXPECT_EQ(debug_text(assigned), want) << debug_text(over);
            ViewVal move_assigned = over;
            // The table is const, so a mutable copy is needed to have something that can really be
            // moved from.
            ViewVal source = from;
            move_assigned = std::move(source);
            EXPECT_EQ(debug_text(move_assigned), want) << debug_text(over);
        }
    }

    const Child children[] = {Child{Child::Node{1}}, Child{Child::Val{2, Value::str("b")}},
                              Child{Child::Failed{3, "no"}}, Child{Child::Walk{4, {Value::none()}}}};
    for (const Child& from : children) {
        const std::string want = debug_text(from);
        Child copy = from;
        Child moved = std::move(copy);
        EXPECT_EQ(debug_text(moved), want);
        // The node number must survive for all four child kinds, not just for the bare reference.
        EXPECT_EQ(moved.node(), from.node());
        for (const Child& over : children) {
            Child assigned = over;
            assigned = from;
            EXPECT_EQ(debug_text(assigned), want);
            Child source = from;
            Child move_assigned = over;
            move_assigned = std::move(source);
            EXPECT_EQ(debug_text(move_assigned), want);
        }
        Child replaced = from;
        // Assigns to the variant member instead of the whole child, and the old alternative must
        // leave nothing behind in the text.
        replaced.v = Child::Node{7};
        EXPECT_EQ(debug_text(replaced), "Node(7)");
    }
}

TEST(View, KindAndTypeTexts) {
    struct Case {
        ViewVal view;
        const char* kind;
    };
    ControlVal key{ControlKind::Key, std::nullopt, {}, {Value::str("space")}, {}, std::nullopt};
    // For elements and controls the text names what is inside, as "faces" or "key" show, not the
    // wrapper. It can differ from the type's name: Cloud reads "points" and Labels2D reads
    // "labels". Empty aggregates are enough, since the rows depend only on which alternative is
    // held.
    const Case cases[] = {
        {ViewVal{ViewVal::Elem{faces(2)}}, "faces"},
        {ViewVal{ViewVal::Elem{ElemVal{ElemVal::Cloud{}}}}, "points"},
        {ViewVal{ViewVal::Elem{ElemVal{ElemVal::Labels2D{}}}}, "labels"},
        {ViewVal{ViewVal::Elem{ElemVal{ElemVal::Segments{}}}}, "segments"},
        {ViewVal{ViewVal::Control{key}}, "key"},
        {ViewVal{ViewVal::Canvas1D{}}, "canvas1d"},
        {ViewVal{ViewVal::Canvas2D{}}, "canvas2d"},
        {ViewVal{ViewVal::Block{}}, "block"},
        {ViewVal{ViewVal::Canvas3D{}}, "canvas3d"},
        {ViewVal{ViewVal::Text{}}, "text"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.view.kind_text(), c.kind);
        EXPECT_EQ(value::type_name(Value::view(std::make_shared<const ViewVal>(c.view))),
                  std::string("View (") + c.kind + ")");
    }
}

TEST(View, DebugTexts) {
    // Reals keep a decimal point even when whole, so 0 prints as 0.0.
    ElemVal span{ElemVal::Span{0, 1, 0.25, 1, {1, 0, 0}}};
    EXPECT_EQ(debug_text(span), "Span { lo: 0.0, hi: 1.0, c0: 0.25, c1: 1.0, color: [1.0, 0.0, 0.0] }");

    ControlVal pull{
        ControlKind::Pull, Dir::Y, {Written("port", "win")}, {Value::real(0), Value::real(2)}, {}, "drag"};
    EXPECT_EQ(debug_text(pull),
              "ControlVal { kind: Pull, axis: Some(Y), ports: [Written { param: \"port\", port: "
              "\"win\" }], state: [Real(0.0), Real(2.0)], writes: [], hint: Some(\"drag\") }");

    // Frame, thickness and along are whole numbers and print without a decimal point, unlike the
    // reals above.
    ViewVal canvas{ViewVal::Canvas1D{
        {Child{Child::Node{4}}, Child{Child::Failed{5, "no"}}, Child{Child::Walk{6, {Value::none()}}}},
        {},
        1,
        2,
        3}};
    EXPECT_EQ(debug_text(canvas),
              "Canvas1D { elements: [Node(4), Failed(5, \"no\"), Walk(6, [None])], controls: [], "
              "frame: 1, thickness: 2, along: 3 }");

    ViewVal lone{ViewVal::Control{ControlVal{ControlKind::Hover, std::nullopt, {}, {}, {}, std::nullopt}}};
    EXPECT_EQ(debug_text(Value::view(std::make_shared<const ViewVal>(lone))),
              "View(Control(ControlVal { kind: Hover, axis: None, ports: [], state: [], writes: [], hint: "
              "None }))");

    ElemVal marks{ElemVal::Marks{col({1}), col({0}), col({0}), col({1}), colors(), {Cap::Arrow, Cap::Bar}}};
    std::string text = debug_text(ViewVal{ViewVal::Elem{marks}});
    // Searching backwards from position 0 can only match at the very start, which makes this a
    // prefix check.
    EXPECT_EQ(text.rfind("Elem(Marks { at: ArrayData { shape: [1], elem: Real, data: [1.0], start: [] }", 0),
              0u)
        << text;
    // The final parenthesis closes the outer Elem, so this also checks that caps come last.
    EXPECT_NE(text.find("caps: (Arrow, Bar) })"), std::string::npos) << text;

    ElemVal edge = edges(2);
    EXPECT_NE(debug_text(edge).find("per: Vertex, width: None }"), std::string::npos);
    ElemVal labels{
        ElemVal::Labels2D{col({1}),
                          col({2}),
                          std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"a"}),
                          {1, 0},
                          colors()}};
    EXPECT_NE(debug_text(labels).find("strings: [\"a\"], anchor: Anchor { ax: 1.0, ay: 0.0 }"),
              std::string::npos);
    // One row of two children prints as a list within a list, and the two optional sizes show both
    // forms, Some(11) and None.
    ViewVal block{
        ViewVal::Block{{{Child{Child::Node{1}}, Child{Child::Node{2}}}}, {}, 7, 8, 9, 10, 11, std::nullopt}};
    EXPECT_EQ(debug_text(block),
              "Block { rows: [[Node(1), Node(2)]], controls: [], gap: 7, pad: 8, color: 9, "
              "border: 10, width: Some(11), height: None }");
}

} // namespace
} // namespace glimmer
