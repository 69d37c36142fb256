/*
 * Checks the element types that describe what one array entry holds: how many numbers it takes,
 * how it is written as text, how it converts between number kinds, and when two types are equal.
 * Products, which are elements made of named fields, are tested both through locally built
 * definitions and through the built-in camera. The last tests cover looking up fields and their
 * offsets in a product, and writing and parsing a list of field names in parentheses.
 */
#include "value/elem.h"

#include <gtest/gtest.h>

#include <limits>

namespace glimmer {
namespace {

// Every definition built here gets the constructor name "make", so it differs from the camera's
// "camera" even when the fields agree.
std::shared_ptr<const ProductDef> def(std::string name, std::vector<std::pair<std::string, Elem>> fields) {
    return std::make_shared<const ProductDef>(ProductDef{std::move(name), "make", std::move(fields)});
}

// The dimension counts stored numbers. A form of degree k in n dimensions has n-choose-k
// components, so (5, 10) gives 252 and a degree above n gives 0. A metric is symmetric and keeps
// n(n+1)/2, so 3 gives 6. Nested vectors multiply, products add up: the camera is 3 for the focus,
// 4 for the pose and 1 for the distance.
TEST(Elem, DimensionsFollowTheFiber) {
    const Elem v3 = Elem::vec_of(Elem::real(), 3);
    const struct {
        Elem elem;
        uint64_t dim;
    } cases[] = {
        {Elem::form(2, 3), 3},
        {Elem::form(3, 3), 1},
        {Elem::form(4, 3), 0},
        {Elem::form(0, 3), 1},
        {Elem::form(1, 3), 3},
        {Elem::form(5, 10), 252},
        {Elem::metric(3), 6},
        {Elem::mat(2, 3), 6},
        {Elem::vec_of(Elem::complex(), 3), 6},
        {Elem::vec_of(Elem::vec_of(Elem::real(), 2), 3), 6},
        {Elem::site(2), 2},
        {Elem::so2(), 2},
        {Elem::so3(), 4},
        {Elem::color(), 3},
        {Elem::product(def("P", {{"a", Elem::real()}, {"b", v3}})), 4},
        {Elem::product(def("E", {})), 0},
        {CAMERA.elem(), 8},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.elem.dim(), c.dim) << c.elem.type_text();
}

// On overflow checked_dim comes back empty while dim stays at the largest 64-bit value and doesn't
// wrap. The matrix case is the tightest product: 2^33 * 2^31 is 2^64, one more than fits. The last
// case overflows in a sum, by adding 1 to the maximum.
TEST(Elem, DimensionsThatLeaveSixtyFourBitsAreRefused) {
    constexpr uint64_t MAX = std::numeric_limits<uint64_t>::max();
    const Elem cases[] = {
        Elem::vec_of(Elem::vec_of(Elem::real(), 1ULL << 40), 1ULL << 40),
        Elem::mat(1ULL << 33, 1ULL << 31),
        Elem::metric(1ULL << 33),
        Elem::form(1ULL << 40, 1ULL << 41), // would loop 2^40 times without the early stop
        Elem::form(100, 200),
        Elem::product(def("", {{"a", Elem::site(MAX)}, {"b", Elem::real()}})),
    };
    for (const auto& e : cases) {
        EXPECT_FALSE(e.checked_dim()) << e.type_text();
        EXPECT_EQ(e.dim(), MAX) << e.type_text();
    }
    // Just inside the range.
    EXPECT_EQ(Elem::form(33, 67).checked_dim(), 14226520737620288370ULL);
    // With n = 2^32 - 1, even n(n+1) before halving is 2^64 - 2^32 and still fits.
    EXPECT_EQ(Elem::metric((1ULL << 32) - 1).checked_dim(), ((1ULL << 32) - 1) * (1ULL << 31));
}

// Only a form of degree 1 gets the name Covector; degree 0 keeps the general spelling. A product's
// type text is its name, or its field list when the name is empty, whereas the debug text spells
// out the fields of both.
TEST(Elem, TypeAndDebugTexts) {
    const auto unnamed = def("", {{"x", Elem::real()}, {"y", Elem::vec_of(Elem::real(), 2)}});
    const struct {
        Elem elem;
        const char* type;
        const char* debug;
    } cases[] = {
        {Elem::form(1, 3), "Covector<Real, 3>", "Form(1, 3)"},
        {Elem::form(0, 3), "Form<0, 3>", "Form(0, 3)"},
        {Elem::vec_of(Elem::complex(), 2), "Vector<Complex, 2>", "Vec(Complex, 2)"},
        {Elem::vec_of(Elem::vec_of(Elem::real(), 2), 3), "Vector<Vector<Real, 2>, 3>",
         "Vec(Vec(Real, 2), 3)"},
        {Elem::mat(2, 2), "Mat<2, 2>", "Mat(2, 2)"},
        {Elem::site(2), "Site<2>", "Site(2)"},
        {Elem::metric(3), "Metric<3>", "Metric(3)"},
        {Elem::so3(), "SO3", "SO3"},
        {Elem::integer(), "Int", "Int"},
        {Elem::product(unnamed), "{x: Real, y: Vector<Real, 2>}",
         R"(Product(ProductDef { name: "", ctor: "make", fields: [("x", Real), ("y", Vec(Real, 2))] }))"},
        {CAMERA.elem(), "Camera",
         R"(Product(ProductDef { name: "Camera", ctor: "camera", fields: [("focus", Vec(Real, 3)), ("pose", SO3), ("distance", Real)] }))"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.elem.type_text(), c.type);
        EXPECT_EQ(debug_text(c.elem), c.debug);
    }
}

// Conversions reach through nested vectors to the innermost element and keep the lengths. Making a
// type complex turns Int and Real into Complex but leaves Bool alone; making it real turns Int
// into Real and leaves Complex as it is.
TEST(Elem, Transformations) {
    const Elem vi2 = Elem::vec_of(Elem::integer(), 2);
    EXPECT_EQ(vi2.complexified(), Elem::vec_of(Elem::complex(), 2));
    EXPECT_EQ(Elem::boolean().complexified(), Elem::boolean());
    EXPECT_EQ(Elem::complex().complexified(), Elem::complex());
    EXPECT_EQ(Elem::real().complexified(), Elem::complex());
    EXPECT_EQ(Elem::integer().realified(), Elem::real());
    EXPECT_EQ(Elem::complex().realified(), Elem::complex());
    EXPECT_EQ(Elem::vec_of(vi2, 3).realified(), Elem::vec_of(Elem::vec_of(Elem::real(), 2), 3));
    EXPECT_EQ(Elem::vec_of(vi2, 3).leaf(), Elem::integer());
    EXPECT_EQ(Elem::so2().leaf(), Elem::so2());
}

// Two products are equal when their fields agree in name, type and order. The product's own name
// plays no part, so "Point" equals "Pair" here.
TEST(Elem, EqualityComparesParametersAndProductFields) {
    EXPECT_NE(Elem::vec_of(Elem::real(), 3), Elem::vec_of(Elem::real(), 2));
    EXPECT_NE(Elem::vec_of(Elem::real(), 3), Elem::vec_of(Elem::integer(), 3));
    EXPECT_NE(Elem::mat(2, 3), Elem::mat(3, 2));
    EXPECT_NE(Elem::form(1, 3), Elem::form(2, 3));
    EXPECT_NE(Elem::site(2), Elem::metric(2));
    EXPECT_NE(Elem::real(), Elem::integer());

    const std::pair<std::string, Elem> x{"x", Elem::real()}, y{"y", Elem::complex()};
    EXPECT_EQ(Elem::product(def("Point", {x, y})), Elem::product(def("Pair", {x, y})));
    EXPECT_NE(Elem::product(def("Point", {x, y})), Elem::product(def("Point", {y, x})));
    EXPECT_NE(Elem::product(def("P", {x, y})), Elem::product(def("P", {x})));
    EXPECT_NE(Elem::product(def("P", {{"a", Elem::real()}})), Elem::product(def("P", {{"b", Elem::real()}})));
    // A document's product with the camera's fields is the camera fiber.
    EXPECT_EQ(Elem::product(def("Cam", CAMERA.def()->fields)), CAMERA.elem());
    // Repeated calls hand out the same shared definition, not equal copies.
    EXPECT_EQ(CAMERA.def().get(), CAMERA.def().get());
}

TEST(ProductDef, FieldsNamesAndOffsets) {
    // The name "a" appears twice on purpose: lookup must return the first one, at index 0, while
    // names() lists both.
    const auto d =
        def("T", {{"a", Elem::real()}, {"b", Elem::complex()}, {"c", Elem::color()}, {"a", Elem::so3()}});
    EXPECT_EQ(d->field("a"), (std::pair<size_t, Elem>{0, Elem::real()}));
    EXPECT_EQ(d->field("c"), (std::pair<size_t, Elem>{2, Elem::color()}));
    EXPECT_FALSE(d->field("z"));
    EXPECT_EQ(d->names(), "`a`, `b`, `c`, `a`");
    EXPECT_EQ(def("E", {})->names(), "");
    EXPECT_EQ(d->offset(0), 0u);
    // An offset is the sum of the dimensions before the field: a takes 1 and b takes 2, so c
    // starts at 3. An index one past the last field is allowed and gives the whole size, 1 + 2 + 3
    // + 4 = 10.
    EXPECT_EQ(d->offset(2), 3u);
    EXPECT_EQ(d->offset(4), 10u);
}

TEST(ProductHead, RoundTripsNames) {
    EXPECT_EQ(value::product_head({"x", "y"}), "(x, y)");
    EXPECT_EQ(value::product_head({}), "()");
    using Names = std::vector<std::string>;
    // Names are split only at a comma followed by a space, so "(a,b)" is a single name. "()" reads
    // as one empty name, not as an empty list. Text without both parentheses gives no result, and
    // a lone "(" or ")" can't serve as both.
    EXPECT_EQ(value::product_head_names("(a, b)"), (Names{"a", "b"}));
    EXPECT_EQ(value::product_head_names("(a,b)"), (Names{"a,b"}));
    EXPECT_EQ(value::product_head_names("()"), (Names{""}));
    EXPECT_EQ(value::product_head_names("(a, )"), (Names{"a", ""}));
    EXPECT_FALSE(value::product_head_names("ab"));
    EXPECT_FALSE(value::product_head_names("("));
    EXPECT_FALSE(value::product_head_names(")"));
    EXPECT_FALSE(value::product_head_names("(a"));
}

} // namespace
} // namespace glimmer
