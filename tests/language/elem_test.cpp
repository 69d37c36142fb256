/*
 * Checks how many numbers one element of each type takes up, first against small known counts and
 * then at the edge of 64 bits, where checked_dim comes back empty and dim gives the largest
 * uint64_t instead.
 */
#include "language/elem.h"

#include <gtest/gtest.h>

#include <limits>

namespace glimmer {
namespace {

std::shared_ptr<const ProductDef> def(std::string name, std::vector<std::pair<std::string, Elem>> fields) {
    return std::make_shared<const ProductDef>(ProductDef{std::move(name), "make", std::move(fields)});
}

// A form of degree k over n axes has n-choose-k components, so form(5, 10) has 252 and a degree
// above n has none. A metric counts a symmetric matrix once: 3 * 4 / 2 = 6. Products add up their
// fields, 1 + 3 for P.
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

TEST(Elem, DimensionsThatLeaveSixtyFourBitsAreRefused) {
    constexpr uint64_t MAX = std::numeric_limits<uint64_t>::max();
    // The matrix is the tightest case: 2^33 * 2^31 is 2^64, one more than fits.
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
    // The count is n(n + 1) / 2 with n + 1 = 2^32.
    EXPECT_EQ(Elem::metric((1ULL << 32) - 1).checked_dim(), ((1ULL << 32) - 1) * (1ULL << 31));
}

} // namespace
} // namespace glimmer
