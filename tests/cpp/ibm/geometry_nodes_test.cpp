/*
 * Builds surface nodes from small meshes over hand-refined forests and checks which triangles
 * become nodes, at which level, in what order and with what field values. Most tests go through
 * the helper build, which calls the C entry, copies the nodes out and frees the array, so results
 * can be compared after the call. Expected values come from areas that floats hold exactly, or
 * from a slower reference: literal_level_loop for whole builds, one-by-one pruning for list order,
 * find_block for positions. Tests that inject allocation failures arm a counter in c_heap, which
 * is shared state and is switched off again with -1.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "forest/search.hpp"
#include "ibm/geometry_nodes.hpp"
#include "base/heap_array.hpp"
#include "native.h"
#include "sphere_mesh.hpp"
#include "test_forest.hpp"

namespace orvex {
namespace {

using test::Box;
using test::Mesh;
using test::TestForest;

// Default limit box, wide enough to hold every mesh used here (the farthest corner is at 3e5), so
// a node goes missing for its area or its block and not for the box.
const float kBoxStart[3] = {-1e6f, -1e6f, -1e6f};
const float kBoxEnd[3] = {1e6f, 1e6f, 1e6f};

// One build through the entry; owns the returned array.
struct Built {
    std::vector<nodeIBM> nodes;
    // Kept apart from nodes because an empty vector alone could not tell a null return from an
    // array of length zero.
    bool null_result = true;
    std::string err;
};

Built build(const Mesh& m, const Forest3d* forest, float min_area, float max_area,
            const float* start = kBoxStart, const float* end = kBoxEnd) {
    Built b;
    // Starts at a nonzero value so that the check of n == 0 below proves the entry wrote the
    // count, also when it returns null.
    std::uint64_t n = 12345;
    testing::internal::CaptureStderr();
    nodeIBM* p = ibm__geometry_nodes_build(m.verts.data(), m.n_verts(), m.tris.data(), m.n_tris(),
                                           forest, min_area, max_area, start, end, &n);
    b.err = testing::internal::GetCapturedStderr();
    b.null_result = p == nullptr;
    EXPECT_EQ(p == nullptr, n == 0);
    if (p != nullptr) b.nodes.assign(p, p + n);
    // Runs on the null path as well, so the free function has to accept null.
    ibm__geometry_nodes_free(p);
    return b;
}

// Equal records, field by field; the tail padding is no part of a node.
bool same_nodes(const std::vector<nodeIBM>& a, const std::vector<nodeIBM>& b) {
    if (a.size() != b.size()) return false;
    // The compared bytes run from the start of the record through the one-byte lvl. Being bitwise,
    // the comparison is stricter than == on floats: 0.0 and -0.0 count as different.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::memcmp(&a[i], &b[i], offsetof(nodeIBM, lvl) + 1) != 0) return false;
    return true;
}

// The corner order sets the sign of the normal: a, b, c counter-clockwise seen from above gives
// +z, which LevelZeroNodeRecord relies on for kArea3.
Mesh one_triangle(Vec3f a, Vec3f b, Vec3f c) {
    return {{a.x, a.y, a.z, b.x, b.y, b.z, c.x, c.y, c.z}, {0, 1, 2}};
}

// Area 3 in the xy-plane at height 0.3, inside root (0,0,0) of edge 4.
const Mesh kArea3 = one_triangle({0.5f, 0.5f, 0.3f}, {3.5f, 0.5f, 0.3f}, {0.5f, 2.5f, 0.3f});

// Frozen contract: the null-forest diagnostic text.
TEST(GeometryNodesBuild, NullForestPrintsAndReturnsNull) {
    const Built b = build(kArea3, nullptr, 1, 4);
    EXPECT_TRUE(b.null_result);
    // The text is compared byte for byte, including the two spaces after "for" and the two
    // newlines at the end.
    EXPECT_EQ(b.err,
              "error: Invalid forest for  ibm__geometry_nodes_build (idx 0), returning null\n\n");
}

TEST(GeometryNodesBuild, NothingToMakeIsSilentNull) {
    TestForest f({1, 1, 1}, 4.0f);
    const Mesh empty;
    // Lies beyond the single root, which ends at 4 on every axis. Its area of 0.5 fits the window
    // of 0 to 4, so position alone is what leaves it without a node.
    const Mesh outside = one_triangle({5, 5, 5}, {6, 5, 5}, {5, 6, 5});
    for (const Mesh* m : {&empty, &outside}) {
        const Built b = build(*m, f.get(), 0.0f, 4.0f);
        EXPECT_TRUE(b.null_result);
        EXPECT_EQ(b.err, "");
    }
}

TEST(GeometryNodesBuild, LevelZeroNodeRecord) {
    TestForest f({1, 1, 1}, 4.0f);
    const Built b = build(kArea3, f.get(), 1.0f, 4.0f);
    ASSERT_EQ(b.nodes.size(), 1u);
    const nodeIBM& n = b.nodes[0];
    EXPECT_EQ(n.global_idx, 0u);
    EXPECT_EQ(n.lvl, 0);
    // Exact equality holds because the legs are 3 and 2 and the three heights are equal, so no
    // step of the area rounds.
    EXPECT_EQ(n.area, 3.0f);
    // The corners are summed in the order the centroid is computed, (corner0 + corner1) + corner2.
    // Float addition is not associative, so another grouping could differ in the last bit and fail
    // the exact comparison.
    EXPECT_EQ(n.pos[0], ((0.5f + 3.5f) + 0.5f) / 3.0f);
    EXPECT_EQ(n.pos[1], ((0.5f + 0.5f) + 2.5f) / 3.0f);
    EXPECT_EQ(n.pos[2], ((0.3f + 0.3f) + 0.3f) / 3.0f);
    EXPECT_EQ(n.normal[0], 0.0f);
    EXPECT_EQ(n.normal[1], 0.0f);
    EXPECT_EQ(n.normal[2], 1.0f);
    // Every solver working field, rho_interp through u_interp_ref, is zero.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&n);
    // Goes byte by byte from rho_interp up to lvl, so it depends on the working fields lying
    // together between those two. A field moved out of that range would no longer be covered.
    for (std::size_t i = offsetof(nodeIBM, rho_interp); i < offsetof(nodeIBM, lvl); ++i)
        EXPECT_EQ(bytes[i], 0) << "byte " << i;
}

TEST(GeometryNodesBuild, FinerLevelSplitsWhereItsBlocksAre) {
    TestForest f({1, 1, 1}, 4.0f);
    f.divide(0);
    // Area 3: one level-0 node, then four children of area 0.75 at level 1.
    const Built b = build(kArea3, f.get(), 1.0f, 4.0f);
    ASSERT_EQ(b.nodes.size(), 5u);
    EXPECT_EQ(b.nodes[0].lvl, 0);
    for (int i = 1; i < 5; ++i) {
        EXPECT_EQ(b.nodes[i].lvl, 1);
        // The level-1 window is 0.25 to 1, so area 3 is too large and is split once: 3 / 4 = 0.75,
        // which fits.
        EXPECT_EQ(b.nodes[i].area, 0.75f);
        EXPECT_EQ(b.nodes[i].global_idx, std::uint64_t(i));
    }
    // Area 0.5 is below the level-0 window but inside level 1's (0.25 to 1).
    const Mesh small = one_triangle({0.5f, 0.5f, 0.3f}, {1.5f, 0.5f, 0.3f}, {0.5f, 1.5f, 0.3f});
    // Triangles are split but never merged: at level 0 the area 0.5 is below the minimum of 1 and
    // is skipped, yet it has to stay available for level 1, where it fits unsplit.
    const Built s = build(small, f.get(), 1.0f, 4.0f);
    ASSERT_EQ(s.nodes.size(), 1u);
    EXPECT_EQ(s.nodes[0].lvl, 1);
    EXPECT_EQ(s.nodes[0].area, 0.5f);
}

std::vector<int> count_per_level(const Built& b, int n_levels) {
    std::vector<int> counts(n_levels, 0);
    // at() throws for a level outside the expected range, negative ones included, so a stray level
    // cannot pass unnoticed.
    for (const nodeIBM& n : b.nodes) ++counts.at(n.lvl);
    return counts;
}

TEST(GeometryNodesBuild, AreaWindowIsClosedAndQuartersPerLevel) {
    // Each level divides both ends by 4, so level 2 divides by 16: 1 / 16 = 0.0625 and 4 / 16 =
    // 0.25.
    const AreaWindow w2 = level_area_window(1.0f, 4.0f, 2);
    EXPECT_EQ(w2.min, 0.0625f);
    EXPECT_EQ(w2.max, 0.25f);
    TestForest f({1, 1, 1}, 4.0f);
    // Refines the whole root, so that blocks of levels 0, 1 and 2 exist everywhere in it and the
    // area alone decides the counts.
    f.refine_where(2, [](const Box&) { return true; });
    struct Case {
        float leg_x, leg_y;  // area leg_x * leg_y / 2, exact from a corner at 0.25
        std::vector<int> per_level;
    };
    const Case cases[] = {
        {2.0f, 1.0f, {1, 1, 4}},   // 1: both ends of levels 0 and 1, split at 2
        {1.0f, 0.5f, {0, 1, 1}},   // 0.25: top of level 2, bottom of level 1
        {0.5f, 0.25f, {0, 0, 1}},  // 0.0625: bottom of level 2
        {0.5f, 0.24f, {0, 0, 0}},  // below every window
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.leg_x * k.leg_y / 2);
        const Mesh m = one_triangle({0.25f, 0.25f, 0.25f}, {0.25f + k.leg_x, 0.25f, 0.25f},
                                    {0.25f, 0.25f + k.leg_y, 0.25f});
        EXPECT_EQ(count_per_level(build(m, f.get(), 1.0f, 4.0f), 3), k.per_level);
    }
}

TEST(GeometryNodesBuild, LimitBoxIsClosedWithinOneMillionth) {
    TestForest f({1, 1, 1}, 4.0f);
    const Built all = build(kArea3, f.get(), 1.0f, 4.0f);
    ASSERT_EQ(all.nodes.size(), 1u);
    const float* c = all.nodes[0].pos;
    for (int axis = 0; axis < 3; ++axis) {
        for (float shift : {0.0f, 1e-5f, -1e-5f}) {
            SCOPED_TRACE(testing::Message() << "axis " << axis << " shift " << shift);
            // With no shift the box shrinks to the centroid itself, so the node survives only if
            // both ends are inclusive.
            float start[3] = {c[0], c[1], c[2]}, end[3] = {c[0], c[1], c[2]};
            // Positive shift moves the start past the centroid, negative the end.
            if (shift > 0) start[axis] += shift;
            // Moving one end by 1e-5 puts start past end on that axis. The step is far above float
            // spacing at these coordinates (about 1.2e-7 near 1.5), so it is not rounded away, and
            // a tolerance clearly wider than it would wrongly keep the node.
            if (shift < 0) end[axis] += shift;
            const Built b = build(kArea3, f.get(), 1.0f, 4.0f, start, end);
            EXPECT_EQ(b.nodes.size(), shift == 0.0f ? 1u : 0u);
        }
    }
}

TEST(GeometryNodesBuild, DegenerateTrianglesOnlyWithZeroMinimumArea) {
    TestForest f({1, 1, 1}, 4.0f);
    const Mesh point = one_triangle({1, 1, 1}, {1, 1, 1}, {1, 1, 1});
    EXPECT_TRUE(build(point, f.get(), 1e-3f, 4.0f).null_result);
    // A minimum of 0 is inclusive, so area 0 passes. A point has no direction of its own, and the
    // expected normal is the fixed unit vector (1, 0, 0) and not NaN from a division by zero
    // length.
    const Built b = build(point, f.get(), 0.0f, 4.0f);
    ASSERT_EQ(b.nodes.size(), 1u);
    EXPECT_EQ(b.nodes[0].area, 0.0f);
    EXPECT_EQ(b.nodes[0].normal[0], 1.0f);
    EXPECT_EQ(b.nodes[0].normal[1], 0.0f);
    EXPECT_EQ(b.nodes[0].normal[2], 0.0f);
}

TEST(GeometryNodesBuild, NonPositiveMaximumAreaSplitsNothing) {
    TestForest f({1, 1, 1}, 4.0f);
    f.refine_where(3, [](const Box&) { return true; });
    // Area 3 and a point: nothing positive fits a window that ends at 0 or below.
    const Mesh m = {{0.5f, 0.5f, 0.3f, 3.5f, 0.5f, 0.3f, 0.5f, 2.5f, 0.3f, 1, 1, 1},
                    {0, 1, 2, 3, 3, 3}};
    // Dividing -1 by 4 per level keeps the maximum negative, so even the point's area of 0 lies
    // above every window.
    EXPECT_TRUE(build(m, f.get(), -1.0f, -1.0f).null_result);
    // Here each level's window is exactly 0 to 0. The point fits it on all four levels, while area
    // 3 stays positive however often it is quartered, short of underflow, so splitting towards 0
    // would multiply pieces without end.
    const Built b = build(m, f.get(), 0.0f, 0.0f);
    ASSERT_EQ(count_per_level(b, 4), (std::vector<int>{1, 1, 1, 1}));
    for (const nodeIBM& n : b.nodes) EXPECT_EQ(n.area, 0.0f);
}

TEST(GeometryNodesBuild, CellTestKeepsTriangleCrossingABlockWithoutACorner) {
    // Root 0 divided; its child 7 (upper corner) divided again. A level-2
    // triangle spans child 7's level-2 cells with all corners outside them.
    TestForest f({1, 1, 1}, 4.0f);
    // The root is block 0 and its children take the indices 1 to 8, so child 7 is block 8. It
    // spans 2 to 4 on each axis.
    f.divide(0);
    f.divide(8);  // child 7 of root 0
    ASSERT_EQ(f.get()->max_lvl, 2);
    // Each corner misses child 7 on one axis: x = 1.9 is below 2, x = 4.5 and y = 5 are above 4. A
    // test that looked at corners alone would drop the triangle.
    const Mesh m = one_triangle({1.9f, 2.5f, 2.5f}, {4.5f, 2.5f, 2.5f}, {1.9f, 5.0f, 2.5f});
    // At level 2 the maximum is 40 / 16 = 2.5, so the area of 3.25 is split there into four of
    // 0.8125. The triangle has to survive pruning first, since that comes before the split.
    const Built b = build(m, f.get(), 0.0f, 40.0f);
    int level2 = 0;
    for (const nodeIBM& n : b.nodes) level2 += n.lvl == 2;
    EXPECT_GT(level2, 0);
}

TEST(GeometryNodesBuild, CellTestCostsOnlyTheForestsCells) {
    // Bounding boxes of 10^5 cells per axis: the crossing triangle holds one
    // forest cell, the far one none. Either is settled at once.
    TestForest f({1, 1, 1}, 1.0f);
    // The triangle spans 2e5 unit cells in both x and y, so walking its bounding box would visit
    // about 4e10 cells. The work has to be bounded by the forest's cells instead.
    const Mesh crossing =
        one_triangle({-1e5f, -1e5f, 0.5f}, {1e5f, -1e5f, 0.5f}, {0.0f, 1e5f, 0.5f});
    const Mesh far = one_triangle({2e5f, 2e5f, 2e5f}, {3e5f, 2e5f, 2e5f}, {2e5f, 3e5f, 3e5f});
    for (const Mesh* m : {&crossing, &far}) {
        auto list = build_triangle_list(m->verts.data(), m->n_verts(), m->tris.data(), m->n_tris());
        ASSERT_TRUE(list.has_value());
        prune_triangles_outside_level(*list, *f.get(), 0);
        EXPECT_EQ(list->size(), m == &crossing ? 1u : 0u);
    }
    // The maximum of 1e12 is above the far triangle's area of about 7e9, so it is neither split
    // nor refused for size. It has to vanish because no block is there.
    const Built b = build(far, f.get(), 0.0f, 1e12f);
    EXPECT_TRUE(b.null_result);
    EXPECT_EQ(b.err, "");
}

// Divides every block whose box meets the sphere's bounding box, to `lvl`.
void refine_around(TestForest& f, const float center[3], float radius, int lvl) {
    const Box around{{center[0] - radius, center[1] - radius, center[2] - radius},
                     {center[0] + radius, center[1] + radius, center[2] + radius}};
    f.refine_where(lvl, [&](const Box& b) { return test::overlaps(b, around); });
}

// Pruning many triangles at once keeps the order of swap-removing, front to
// back, each one that pruning alone would drop.
TEST(GeometryNodesBuild, PruningKeepsTheOrderOfSwapRemovingOneByOne) {
    TestForest f({2, 2, 2}, 4.0f);
    const float center[3] = {4.0f, 4.0f, 4.0f};
    refine_around(f, center, 1.5f, 2);
    std::mt19937 rng(3);
    // First corners range from -2 to 10 while the forest spans 0 to 8, so about 70 percent of them
    // fall outside and there is plenty to prune between triangles that stay.
    std::uniform_real_distribution<float> at(-2.0f, 10.0f), step(-0.3f, 0.3f);
    for (const std::size_t n : {1u, 5u, 50000u}) {
        TriangleList list;
        for (std::size_t i = 0; i < n; ++i) {
            const Vec3f a{at(rng), at(rng), at(rng)};
            ASSERT_TRUE(list.push_back(make_triangle(a, {a.x + step(rng), a.y + step(rng), a.z},
                                                     {a.x, a.y + step(rng), a.z + step(rng)})));
        }
        for (int lvl = 0; lvl <= 2; ++lvl) {
            SCOPED_TRACE(testing::Message() << n << " triangles, level " << lvl);
            // Each level starts from the full list and not from what the previous level left, so
            // the levels are tested independently.
            TriangleList want = std::move(*list.copy()), got = std::move(*list.copy());
            std::vector<std::uint64_t> want_rows(n);
            SourceRows got_rows;
            for (std::size_t i = 0; i < n; ++i) {
                // Multiples of 7 differ from the positions after the first, so writing a position
                // in place of the carried row number shows up.
                want_rows[i] = 7 * i;
                ASSERT_TRUE(got_rows.push_back(7 * i));
            }
            std::vector<bool> keep(n);
            for (std::size_t i = 0; i < n; ++i) {
                TriangleList alone;
                ASSERT_TRUE(alone.push_back(list[i]));
                // Pruning a list of one gives the verdict for that triangle without any
                // reordering, which the reference below then applies.
                prune_triangles_outside_level(alone, *f.get(), lvl);
                keep[i] = !alone.empty();
            }
            // With triangles 0 to 4 of which 1 and 3 are dropped, removing 1 moves 4 into its
            // place, giving 0 4 2 3. Then 3 is last and simply goes, leaving 0 4 2. The index does
            // not advance after a removal, because the triangle moved in has not been judged yet.
            for (std::size_t i = 0; i < want.size();) {
                if (keep[i]) {
                    ++i;
                    continue;
                }
                want.swap_remove(i);
                // swap_remove has already shortened the list, so want.size() is now the index of
                // the former last element. keep and want_rows must copy from there before their
                // own pop_back, or the three lists fall out of step.
                keep[i] = keep[want.size()];
                want_rows[i] = want_rows[want.size()];
                keep.pop_back();
                want_rows.pop_back();
            }
            prune_triangles_outside_level(got, *f.get(), lvl, &got_rows);
            ASSERT_EQ(got.size(), want.size());
            ASSERT_EQ(got_rows.size(), want.size());
            // An emptied list holds no block: memcmp must not see its null.
            if (!want.empty()) {
                // Comparing raw bytes works because nine corner floats, three for the normal and
                // the area fill the 52 bytes, leaving no padding.
                EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(GeomTriangle)),
                          0);
            }
            EXPECT_TRUE(std::equal(want_rows.begin(), want_rows.end(), got_rows.begin()));
        }
    }
}

TEST(GeometryNodesBuild, ClosedMeshInvariants) {
    const float center[3] = {4.1f, 3.9f, 4.05f};
    const Mesh sphere = test::sphere_mesh(center, 1.3f, 8);
    constexpr int kLevels = 3;
    TestForest f({2, 2, 2}, 4.0f);
    refine_around(f, center, 1.3f, kLevels);
    ASSERT_EQ(f.get()->max_lvl, kLevels);

    const Built b = build(sphere, f.get(), 0.0f, 0.5f);
    ASSERT_FALSE(b.nodes.empty());
    EXPECT_EQ(b.err, "");
    double mesh_area = 0, finest_area = 0;
    for (std::uint64_t t = 0; t < sphere.n_tris(); ++t) {
        // Reads nine floats per triangle and ignores the index list, so it relies on the sphere
        // mesh storing three vertices of its own for each triangle, in order.
        const float* v = sphere.verts.data() + 9 * t;
        mesh_area += make_triangle(load_vec3(v), load_vec3(v + 3), load_vec3(v + 6)).area;
    }
    for (std::size_t i = 0; i < b.nodes.size(); ++i) {
        const nodeIBM& n = b.nodes[i];
        ASSERT_EQ(n.global_idx, i);
        if (i > 0) {
            ASSERT_GE(n.lvl, b.nodes[i - 1].lvl);
        }
        const Block3d* holder = f.holder(load_vec3(n.pos), n.lvl);
        ASSERT_NE(holder, nullptr) << "node " << i;
        // Each level covers the surface with its own nodes, so adding up several levels would
        // count the area more than once. At the finest level the sum matches the mesh because the
        // minimum area is 0 and the sphere's bounding box is refined to that level, so no piece is
        // lost.
        if (n.lvl == kLevels) finest_area += n.area;
    }
    EXPECT_NEAR(finest_area, mesh_area, mesh_area * 1e-5);
    EXPECT_EQ(b.nodes.back().lvl, kLevels);

    // A second build of the same input has to match bit for bit, order included.
    EXPECT_TRUE(same_nodes(build(sphere, f.get(), 0.0f, 0.5f).nodes, b.nodes));
}

// The level loop exactly as written, step by step, without any shortcut.
std::vector<nodeIBM> literal_level_loop(const Mesh& m, const Forest3d& f, AreaWindow lvl0,
                                        const NodeBox& box) {
    std::vector<nodeIBM> out;
    auto prepared = build_triangle_list(m.verts.data(), m.n_verts(), m.tris.data(), m.n_tris());
    TriangleList w = std::move(*prepared->copy());
    for (int lvl = 0; lvl <= f.max_lvl; ++lvl) {
        const AreaWindow win = level_area_window(lvl0.min, lvl0.max, lvl);
        // The working list w carries its pruned and split pieces on to the next level. Dropping a
        // triangle here is final, which is sound because finer blocks lie inside coarser ones:
        // where this level has no block, no finer level has one.
        prune_triangles_outside_level(w, f, lvl);
        EXPECT_TRUE(split_large_triangles(w, win.max));
        // The area filter works on a copy. A piece below this level's minimum may fit a finer
        // window, so removing it from w would lose nodes later.
        TriangleList c = std::move(*w.copy());
        // A triangle that met a block may have been split into pieces that meet none, so the copy
        // is pruned again after the split.
        prune_triangles_outside_level(c, f, lvl);
        EXPECT_TRUE(split_large_triangles(c, win.max));
        // The filter moves the last piece into the gap and looks at the same index again. This
        // fixes the node order, so a filter that closes gaps by shifting would yield the same
        // nodes in another order.
        for (std::size_t i = 0; i < c.size();) {
            if (c[i].area > win.max || c[i].area < win.min)
                c.swap_remove(i);
            else
                ++i;
        }
        c.shrink_to_fit();
        prune_triangles_outside_level(c, f, lvl);
        for (const GeomTriangle& t : c) {
            const Vec3f p = ((t.corner0 + t.corner1) + t.corner2) / 3.0f;
            const float pos[3] = {p.x, p.y, p.z};
            // Pruning shows that the triangle touches a block of this level, not that its centroid
            // lies in one, so the centroid is looked up separately.
            if (!box.holds(p) ||
                find_block<3>(&f, BlockQuery<3>::position(pos), OptLevel::at(lvl)) == nullptr)
                continue;
            nodeIBM n{};
            // Counts the nodes already kept, not the triangles visited, so skipped triangles leave
            // no gap in the numbering.
            n.global_idx = out.size();
            std::copy(pos, pos + 3, n.pos);
            n.normal[0] = t.normal.x;
            n.normal[1] = t.normal.y;
            n.normal[2] = t.normal.z;
            n.area = t.area;
            n.lvl = static_cast<std::int8_t>(lvl);
            out.push_back(n);
        }
        // Checked after this level's nodes are made. Once w is empty, finer levels have nothing
        // left to split.
        if (w.empty()) break;
    }
    return out;
}

TEST(GeometryNodesBuild, SameNodesInSameOrderAsTheLiteralLevelLoop) {
    const float center[3] = {4.2f, 3.8f, 4.1f};
    const Mesh sphere = test::sphere_mesh(center, 1.7f, 6);
    TestForest f({2, 2, 2}, 4.0f);
    // Refined unevenly: one octant of the body down to level 3, balance does the rest.
    f.refine_where(3, [&](const Box& b) {
        return b.max.x > center[0] && b.max.y > center[1] && b.max.z > center[2] &&
               b.min.x < center[0] + 1.8f && b.min.y < center[1] + 1.8f &&
               b.min.z < center[2] + 1.8f;
    });
    struct Case {
        float min_area, max_area;
        Vec3f start, end;
    };
    // The third case has a limit box that cuts through the sphere, which reaches from 2.5 to 5.9
    // in x while the box covers 3 to 5. The other boxes are wide, so there only areas and blocks
    // select.
    const Case cases[] = {
        {0.0f, 0.6f, {-100, -100, -100}, {100, 100, 100}},
        {0.05f, 0.6f, {-100, -100, -100}, {100, 100, 100}},
        {0.02f, 0.08f, {3.0f, 0.0f, 0.0f}, {5.0f, 4.5f, 100}},
        {0.3f, 1.2f, {-100, -100, -100}, {100, 100, 100}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.min_area << " " << k.max_area);
        const float start[3] = {k.start.x, k.start.y, k.start.z};
        const float end[3] = {k.end.x, k.end.y, k.end.z};
        const Built b = build(sphere, f.get(), k.min_area, k.max_area, start, end);
        const std::vector<nodeIBM> want =
            literal_level_loop(sphere, *f.get(), {k.min_area, k.max_area}, {k.start, k.end});
        // Without this, two empty lists would compare equal and the case would prove nothing.
        ASSERT_FALSE(want.empty());
        EXPECT_TRUE(same_nodes(b.nodes, want));
    }
}

// The blocks kept beside the nodes are those the search gives their positions,
// and keeping them changes no node; a failed build keeps none and leaks nothing.
TEST(GeometryNodesBuild, KeptBlocksAreWhatTheSearchGivesEachNode) {
    const float center[3] = {4.2f, 3.8f, 4.1f};
    const Mesh sphere = test::sphere_mesh(center, 1.7f, 6);
    TestForest f({2, 2, 2}, 4.0f);
    f.refine_where(3, [&](const Box& b) {
        return b.max.x > center[0] && b.max.y > center[1] && b.min.z < center[2] + 1.8f;
    });
    const Built plain = build(sphere, f.get(), 0.0f, 0.6f);
    ASSERT_FALSE(plain.nodes.empty());
    bool succeeded = false;
    // Each pass lets one more allocation through than the last, so the failure moves step by step
    // through the build until one completes. The bound of 10000 keeps a build that never succeeds
    // from looping forever.
    for (std::int64_t allowed = 0; allowed < 10000 && !succeeded; ++allowed) {
        SCOPED_TRACE(allowed);
        const std::int64_t live = c_heap::live_blocks();
        NodeBlocks blocks;
        // The largest possible budget rules out a refusal for size, so a null result here comes
        // from the injected failure.
        NodeBuildMemory memory{UINT64_MAX, false, -1, 0, 0};
        std::uint64_t n = 0;
        testing::internal::CaptureStderr();
        c_heap::fail_after(allowed);
        nodeIBM* p = try_build_nodes(sphere.verts.data(), sphere.n_verts(), sphere.tris.data(),
                                     sphere.n_tris(), f.get(), 0.0f, 0.6f, kBoxStart, kBoxEnd, &n,
                                     &memory, &blocks);
        // Disarmed straight after the call, so the checks that follow do not run under the
        // injected failure.
        c_heap::fail_after(-1);
        testing::internal::GetCapturedStderr();
        succeeded = p != nullptr;
        if (!succeeded) {
            EXPECT_TRUE(blocks.empty());
        } else {
            EXPECT_TRUE(same_nodes({p, p + n}, plain.nodes));
            ASSERT_EQ(blocks.size(), n);
            for (std::uint64_t i = 0; i < n; ++i) {
                const Block3d* want = find_block<3>(f.get(), BlockQuery<3>::position(p[i].pos),
                                                    OptLevel::at(p[i].lvl));
                ASSERT_NE(want, nullptr);
                ASSERT_EQ(blocks[i], want->idx) << "node " << i;
            }
        }
        ibm__geometry_nodes_free(p);
        // The kept list is released before counting, so that storage it still holds cannot pass
        // for a leak.
        blocks = {};
        EXPECT_EQ(c_heap::live_blocks(), live);
    }
    EXPECT_TRUE(succeeded);
}

TEST(GeometryNodesBuild, ALevelWhosePiecesExceedTheBudgetIsRefusedBeforeItSplits) {
    TestForest f({1, 1, 1}, 4.0f);
    f.refine_where(2, [](const Box&) { return true; });
    const Built plain = build(kArea3, f.get(), 0.0f, 4.0f);
    ASSERT_EQ(count_per_level(plain, 3), (std::vector<int>{1, 4, 16}));
    // Level 2 splits the four level-1 pieces into 16, beside the 5 nodes made
    // before: 16 * 52 + 5 * 128 bytes.
    const std::uint64_t level2 = 16 * sizeof(GeomTriangle) + 5 * sizeof(nodeIBM);
    for (const std::uint64_t budget : {level2, level2 - 1}) {
        SCOPED_TRACE(budget);
        const std::int64_t live = c_heap::live_blocks();
        // The report fields start with wrong values on purpose: a successful build has to reset
        // them to false, -1, 0 and 0, not leave them as they were.
        NodeBuildMemory memory{budget, true, 7, 7, 7};
        std::uint64_t n = 12345;
        testing::internal::CaptureStderr();
        nodeIBM* p = ibm__geometry_nodes_try_build(kArea3.verts.data(), kArea3.n_verts(),
                                                   kArea3.tris.data(), kArea3.n_tris(), f.get(),
                                                   0.0f, 4.0f, kBoxStart, kBoxEnd, &n, &memory);
        const std::string err = testing::internal::GetCapturedStderr();
        const bool refused = budget < level2;
        EXPECT_EQ(memory.exhausted, refused);
        EXPECT_EQ(memory.level, refused ? 2 : -1);
        EXPECT_EQ(memory.pieces, refused ? 16u : 0u);
        EXPECT_EQ(memory.bytes, refused ? level2 : 0u);
        EXPECT_EQ(n, refused ? 0u : plain.nodes.size());
        EXPECT_EQ(err, refused ? "error: Unable to build ibm nodes in ibm__geometry_nodes_build, "
                                 "returning null. Error error.OutOfMemory\n\n"
                               : "");
        if (p != nullptr) {
            EXPECT_TRUE(same_nodes({p, p + n}, plain.nodes));
        }
        ibm__geometry_nodes_free(p);
        EXPECT_EQ(c_heap::live_blocks(), live);
    }
}

// Frozen contract: the out-of-memory diagnostic texts.
TEST(GeometryNodesBuild, AllocationFailureAnywhereGivesMessageNullAndNoLeak) {
    const float center[3] = {2.0f, 2.0f, 2.0f};
    const Mesh sphere = test::sphere_mesh(center, 1.0f, 4);
    TestForest f({1, 1, 1}, 4.0f);
    refine_around(f, center, 1.0f, 2);
    const Built reference = build(sphere, f.get(), 0.0f, 0.2f);
    ASSERT_FALSE(reference.nodes.empty());

    const std::string geometry =
        "error: Unable to build geometry in ibm__geometry_nodes_build, returning null. Error "
        "error.OutOfMemory\n\n";
    const std::string nodes =
        "error: Unable to build ibm nodes in ibm__geometry_nodes_build, returning null. Error "
        "error.OutOfMemory\n\n";
    bool succeeded = false;
    int failures = 0;
    for (std::int64_t allowed = 0; allowed < 10000 && !succeeded; ++allowed) {
        SCOPED_TRACE(allowed);
        const std::int64_t live = c_heap::live_blocks();
        c_heap::fail_after(allowed);
        const Built b = build(sphere, f.get(), 0.0f, 0.2f);
        c_heap::fail_after(-1);
        // Counted while b is still alive, so the check expects its copied vector not to appear in
        // c_heap's count.
        EXPECT_EQ(c_heap::live_blocks(), live);
        // The sphere yields nodes when memory suffices, so an empty error text marks the first
        // build that ran to the end.
        if (b.err.empty()) {
            succeeded = true;
            EXPECT_TRUE(same_nodes(b.nodes, reference.nodes));
        } else {
            ++failures;
            EXPECT_TRUE(b.null_result);
            // Preparing the triangle list is expected to take exactly one allocation, so allowed
            // == 0 is the sole pass with the geometry text. A second allocation in that step would
            // shift the boundary between the two messages.
            EXPECT_EQ(b.err, allowed == 0 ? geometry : nodes);
        }
    }
    EXPECT_TRUE(succeeded);
    // Splitting, level lists and node growth on three levels all allocate.
    EXPECT_GE(failures, 4) << failures;
}

}  // namespace
}  // namespace orvex
