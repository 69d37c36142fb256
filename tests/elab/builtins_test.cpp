#include "elab/builtins.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "elab/derive.h"

namespace glimmer {
namespace {

TEST(Builtins, EveryRowIsFoundByItsExactName) {
    auto table = builtins::table();
    ASSERT_FALSE(table.empty());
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
    for (const auto& b : builtins::table())
        EXPECT_EQ(b.written, b.name != ".") << b.name;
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

// An elementwise function of the table is one row: its real function makes it fuse and gives
// its kernel (checked by the evaluator's tests), and it takes one argument of the Math family.
TEST(Builtins, RowsWithARealFunctionAreOneArgumentMath) {
    std::set<builtins::RealFn> fns;
    for (const auto& b : builtins::table()) {
        if (!b.real)
            continue;
        EXPECT_EQ(b.family, builtins::Family::Math) << b.name;
        EXPECT_EQ(b.min_args, 1) << b.name;
        EXPECT_EQ(b.max_args, 1) << b.name;
        EXPECT_TRUE(b.written) << b.name;
        EXPECT_TRUE(fns.insert(*b.real).second) << b.name << " shares its real function";
    }
    EXPECT_FALSE(fns.empty());
}

// The derivative roster is made from the table: every builtin it names carries a rule that
// forms a tangent, and every row whose rule forms one is named.
TEST(Builtins, TheRosterNamesExactlyTheRowsThatFormATangent) {
    const std::string roster(deriv_roster());
    const std::string head = "the roster: ";
    ASSERT_EQ(roster.rfind(head, 0), 0u) << roster;
    const std::size_t end = roster.find(", lists and slicing;");
    ASSERT_NE(end, std::string::npos) << roster;
    std::set<std::string> named;
    std::string word;
    for (char ch : roster.substr(head.size(), end - head.size()) + " ") {
        if (ch == ' ' || ch == ',') {
            if (!word.empty())
                named.insert(word);
            word.clear();
        } else {
            word += ch;
        }
    }
    for (const std::string& w : named) {
        if (auto id = builtins::find(w)) {
            EXPECT_TRUE(builtins::forms_tangent(builtins::row(*id).deriv)) << w << " is named without a rule";
        }
    }
    for (const auto& b : builtins::table()) {
        if (!builtins::forms_tangent(b.deriv))
            continue;
        if (b.written)
            EXPECT_TRUE(named.count(std::string(b.name))) << b.name << " carries a rule but is not named";
        else
            EXPECT_NE(roster.find("`p.name`"), std::string::npos) << roster;
    }
    for (const auto& b : builtins::table())
        EXPECT_EQ(b.roster.group > 0, builtins::forms_tangent(b.deriv)) << b.name << " and the roster column";
    EXPECT_TRUE(named.count("sin") && named.count("sum") && named.count("if")) << roster;
    EXPECT_FALSE(named.count("min") || named.count("re") || named.count("load")) << roster;
}

// Grouped and ordered as a reader looks for a function, not as the table lists the rows.
TEST(Builtins, TheRosterReadsInItsGroupsAndOrder) {
    EXPECT_EQ(deriv_roster(),
              "the roster: + - * / ^, sin cos tan asin acos atan atan2, exp log log10 sqrt, abs clamp if, sum mean, "
              "dot norm, vec complex, product components `p.name`, reshape flatten transpose swapaxes concat "
              "append, lists and slicing; a comparison decides a Bool and carries no tangent, and a loaded value "
              "inside a marked body contributes zero by the mark-free rule");
}

} // namespace
} // namespace glimmer
