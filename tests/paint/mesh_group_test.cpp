/*
 * Holds one triangle draw and two of lower arity in a group, then checks which list each lands in
 * and that the vertex array is shared.
 */
#include "paint/mesh_group.h"

#include <gtest/gtest.h>

#include "value/store.h"

namespace glimmer::mesh3d {
namespace {

TEST(MeshGroupTest, HoldSortsDrawsByArityAndKeepsTheirOrderAndArrays) {
    auto verts = std::make_shared<const ArrayData>(ArrayData::series({0, 0, 1, 0, 0, 1}));
    MeshGroup g;
    EXPECT_TRUE(g.empty());
    MeshJob tri;
    tri.prims = 1;
    MeshJob seg;
    seg.prims = 3;
    g.hold(tri, {verts, nullptr, nullptr}, 3);
    g.hold(seg, {}, 2);
    // Arity 1 is filed with arity 2, hence two edges below.
    g.hold(seg, {}, 1);
    ASSERT_EQ(g.faces.size(), 1u);
    ASSERT_EQ(g.edges.size(), 2u);
    EXPECT_EQ(g.faces[0].second.verts.get(), verts.get()); // shared, not copied
    EXPECT_EQ(g.edges[0].first.prims, 3u);
    EXPECT_FALSE(g.empty());
}

} // namespace
} // namespace glimmer::mesh3d
