#include "elab/builtins.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace glimmer {
namespace {

TEST(Builtins, EveryRowIsFoundByItsExactName) {
    auto table = builtins::table();
    ASSERT_EQ(table.size(), 99u);
    std::set<std::string_view> names;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const builtins::Builtin& b = table[i];
        EXPECT_TRUE(names.insert(b.name).second) << b.name << " twice";
        auto id = builtins::find(b.name);
        ASSERT_TRUE(id) << b.name;
        EXPECT_EQ(*id, i);
        EXPECT_EQ(&builtins::row(*id), &b);
        EXPECT_LE(b.min_args, b.max_args) << b.name;
    }
    // Names compare byte for byte: case, prefixes and extensions are other names.
    for (const char* other : {"Sin", "SIN", "starts_wit", "sinh", "", "s", "sum ", "(rows)", "f"})
        EXPECT_FALSE(builtins::find(other)) << other;
}

TEST(Builtins, OnlyWrittenNamesAreCallable) {
    // The projection is produced by `p.name`, never written as a call.
    ASSERT_TRUE(builtins::find("."));
    EXPECT_FALSE(builtins::is_written("."));
    std::size_t written = 0;
    for (const auto& b : builtins::table())
        written += b.written;
    EXPECT_EQ(written, 98u);
    EXPECT_TRUE(builtins::is_written("sin"));
    EXPECT_TRUE(builtins::is_written("edges"));
    EXPECT_FALSE(builtins::is_written("canvas2d")); // a view host is the registry's alone
}

TEST(Builtins, RowsCarryTheirCountsFamiliesAndRules) {
    struct Case {
        const char* name;
        int min, max;
        builtins::Family family;
        builtins::Deriv deriv;
    };
    using F = builtins::Family;
    using D = builtins::Deriv;
    const Case cases[] = {
        {".", 2, 2, F::Arrays, D::Field},
        {"clamp", 2, 2, F::Math, D::Clamp},
        {"viridis", 0, 0, F::Colour, D::None},
        {"metric", 1, 36, F::Fibers, D::None},
        {"line", 3, 5, F::Elements, D::None},
        {"fmt", 1, 3, F::Text, D::None},
        {"sum", 1, 1, F::Reductions, D::ShapeKeeping},
        {"re", 1, 1, F::Fibers, D::Projection},
        {"load", 2, 2, F::Maps, D::Path},
        {"norm", 1, 1, F::Linalg, D::Norm},
        {"rot", 1, 1, F::Geometry, D::None},
        {"site", 1, 8, F::Spaces, D::None},
    };
    for (const Case& c : cases) {
        auto id = builtins::find(c.name);
        ASSERT_TRUE(id) << c.name;
        const auto& b = builtins::row(*id);
        EXPECT_EQ(b.min_args, c.min) << c.name;
        EXPECT_EQ(b.max_args, c.max) << c.name;
        EXPECT_EQ(b.family, c.family) << c.name;
        EXPECT_EQ(b.deriv, c.deriv) << c.name;
    }
}

} // namespace
} // namespace glimmer
