/*
 * Tests which blocks are marked as touched by a set of surface nodes. A node is shifted along its
 * normal and surrounded by a cube whose half width shrinks with its level, and it marks the blocks
 * of its own level which that cube overlaps. The helper mark runs the call with stderr captured,
 * and marked turns the resulting bytes into indices. Cases worked by hand come first, then random
 * nodes checked against overlapped, a scan of every block, and finally huge sizes and failing
 * allocations.
 */
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/heap_array.hpp"
#include "native.h"
#include "test_forest.hpp"

namespace orvex {
namespace {

using test::Box;
using test::TestForest;

nodeIBM node_at(Vec3f p, int lvl, Vec3f normal = {0, 0, 1}) {
    // Fields not set below stay zero.
    nodeIBM n{};
    n.pos[0] = p.x;
    n.pos[1] = p.y;
    n.pos[2] = p.z;
    n.normal[0] = normal.x;
    n.normal[1] = normal.y;
    n.normal[2] = normal.z;
    n.lvl = static_cast<std::int8_t>(lvl);
    return n;
}

struct Marked {
    std::vector<std::uint8_t> affected;
    std::string err;
};

// The marks are taken by value, so the caller's vector is left as it was and can be compared
// afterwards. An empty vector stands for a fresh start with one zero byte per block.
Marked mark(const TestForest& f, const std::vector<nodeIBM>& nodes, float delta_dirac_size,
            float normal_factor, std::vector<std::uint8_t> affected = {}) {
    if (affected.empty()) affected.assign(f.n_blocks(), 0);
    // Google Test allows one stderr capture at a time, so each run must collect its text before
    // the next one starts.
    testing::internal::CaptureStderr();
    ibm__set_blocks_affected_by_nodes(nodes.data(), nodes.size(), f.get(), affected.data(),
                                      delta_dirac_size, normal_factor);
    return {affected, testing::internal::GetCapturedStderr()};
}

// Indices of the marked blocks.
std::vector<std::uint64_t> marked(const Marked& m) {
    // Indices come out in ascending order, so expected lists have to be written that way too.
    std::vector<std::uint64_t> out;
    for (std::uint64_t i = 0; i < m.affected.size(); ++i)
        if (m.affected[i] != 0) out.push_back(i);
    return out;
}

using Idx = std::vector<std::uint64_t>;

TEST(BlocksAffectedByNodes, NullForestPrintsAndMarksNothing) {
    std::uint8_t affected[1] = {0};
    const nodeIBM n = node_at({0.5f, 0.5f, 0.5f}, 0);
    testing::internal::CaptureStderr();
    ibm__set_blocks_affected_by_nodes(&n, 1, nullptr, affected, 0.1f, 0.0f);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "error: Invalid forest for  ibm__set_blocks_affected_by_nodes (idx 0), "
              "returning\n\n");
    EXPECT_EQ(affected[0], 0);
}

TEST(BlocksAffectedByNodes, MarksOnlyBlocksOfTheNodesOwnLevel) {
    // 2x1x1 roots of edge 1. Root 0 divided: children 2..9. Its child 1
    // (idx 3, at (0.5, 0, 0)) divided: balance divides root 1 first
    // (children 10..17), then idx 3 (children 18..25).
    TestForest f({2, 1, 1});
    f.divide(0);
    f.divide(3);
    // Two roots and three divisions of eight children each make 26. The indices expected below
    // depend on this storage order.
    ASSERT_EQ(f.n_blocks(), 26u);
    ASSERT_EQ(f.block(18).parent, &f.block(3));
    struct Case {
        const char* name;
        Vec3f pos;
        int lvl;
        float normal_factor;
        Idx want;
    };
    // With delta 0.05 the half width is 0.05 at level 0 and 0.025 at level 1. So x = 1.01 reaches
    // down to 0.96, inside root 0, and x = 0.99 reaches up to 1.015, inside root 1. The normal
    // factor 0.5 raises z from 0.1 to 0.6, into the upper child 6. Divided blocks are marked like
    // leaves as long as the level matches.
    const Case cases[] = {
        {"level 0 in the middle of root 1", {1.5f, 0.5f, 0.5f}, 0, 0.0f, {1}},
        {"level 0 reaches divided root 0 too", {1.01f, 0.5f, 0.5f}, 0, 0.0f, {0, 1}},
        {"level 1 straddling the face x = 0.5", {0.5f, 0.1f, 0.1f}, 1, 0.0f, {2, 3}},
        {"level 1 straddling two roots", {0.99f, 0.1f, 0.1f}, 1, 0.0f, {3, 10}},
        {"level 2 where only level-1 leaves are", {0.1f, 0.1f, 0.1f}, 2, 0.0f, {}},
        {"level 1 over a divided level-1 block", {0.7f, 0.2f, 0.2f}, 1, 0.0f, {3}},
        {"level 2 inside the refined block", {0.6f, 0.1f, 0.1f}, 2, 0.0f, {18}},
        {"normal factor lifts the support", {0.1f, 0.1f, 0.1f}, 1, 0.5f, {6}},
        {"outside the forest", {2.5f, 0.5f, 0.5f}, 0, 0.0f, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const Marked m = mark(f, {node_at(k.pos, k.lvl)}, 0.05f, k.normal_factor);
        EXPECT_EQ(marked(m), k.want);
        EXPECT_EQ(m.err, "");
    }
}

TEST(BlocksAffectedByNodes, NoNodesMarkNothingAndMarksAreOnlyAdded) {
    TestForest f({2, 1, 1});
    const Marked none = mark(f, {}, 0.1f, 0.0f);
    EXPECT_EQ(marked(none), Idx{});
    EXPECT_EQ(none.err, "");
    const std::vector<nodeIBM> nodes = {node_at({0.5f, 0.5f, 0.5f}, 0)};
    // The node's cube ends at x = 0.6 and never reaches root 1, so the mark on block 1 can only be
    // the one passed in. A call that cleared the array first would lose it.
    const Marked once = mark(f, nodes, 0.1f, 0.0f, {0, 1});
    EXPECT_EQ(marked(once), (Idx{0, 1}));
    const Marked twice = mark(f, nodes, 0.1f, 0.0f, once.affected);
    EXPECT_EQ(twice.affected, once.affected);
}

// Closed cubes against half-open blocks (touching a block's lower face
// counts), by a scan of every block.
std::vector<std::uint8_t> overlapped(const TestForest& f, const std::vector<nodeIBM>& nodes,
                                     float delta, float normal_factor) {
    std::vector<std::uint8_t> want(f.n_blocks(), 0);
    for (const nodeIBM& n : nodes) {
        // The half width halves with each level, as the block edge does, so delta has the same
        // meaning relative to a block at every level.
        const float h = delta * half_power(n.lvl);
        const Vec3f c = load_vec3(n.normal) * normal_factor + load_vec3(n.pos);
        const Box cube{{c.x - h, c.y - h, c.z - h}, {c.x + h, c.y + h, c.z + h}};
        for (std::uint64_t i = 0; i < f.n_blocks(); ++i) {
            const Box b = f.box(f.block(i));
            // The strict and the non-strict comparison together place a boundary in one block
            // only: with delta 0 a node at x = 0.5 marks the block starting there and not the one
            // ending there.
            if (block3d__lvl(&f.block(i)) == n.lvl && b.min.x <= cube.max.x &&
                cube.min.x < b.max.x && b.min.y <= cube.max.y && cube.min.y < b.max.y &&
                b.min.z <= cube.max.z && cube.min.z < b.max.z)
                want[i] = 1;
        }
    }
    return want;
}

TEST(BlocksAffectedByNodes, SupportsOfEveryWidthMarkExactlyTheBlocksTheyOverlap) {
    TestForest f({2, 2, 1});
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    // An uneven forest: random divisions (with 2:1 balance) down to level 3.
    for (int k = 0; k < 40; ++k) {
        const std::uint64_t i = rng() % f.n_blocks();
        if (f.block(i).is_leaf() && block3d__lvl(&f.block(i)) < 3) f.divide(i);
    }
    std::vector<nodeIBM> nodes;
    for (int k = 0; k < 400; ++k) {
        const int lvl = static_cast<int>(rng() % 4);
        // Positions run 0.1 past the 2 x 2 x 1 domain on every side, so some nodes lie outside it.
        const Vec3f p{2.2f * unit(rng) - 0.1f, 2.2f * unit(rng) - 0.1f, 1.2f * unit(rng) - 0.1f};
        // The normal has length 1, so the factor 0.05 used below shifts each node by 0.03 in x and
        // 0.04 in z.
        nodes.push_back(node_at(p, lvl, {0.6f, 0.0f, 0.8f}));
    }
    // 2 * delta == block_size is the widest a support's corners alone cover;
    // 1.3 and 2.1 span three and five blocks per axis, cut by the forest's faces.
    for (const float delta : {0.0f, 0.5f, 1.3f, 2.1f}) {
        SCOPED_TRACE(delta);
        const Marked m = mark(f, nodes, delta, 0.05f);
        const std::vector<std::uint8_t> want = overlapped(f, nodes, delta, 0.05f);
        EXPECT_EQ(m.affected, want);
        EXPECT_EQ(m.err, "");
        // Guards against an empty comparison: at each of the four levels the scan itself must have
        // found at least two blocks.
        int marked_per_level[4] = {};
        for (std::uint64_t i = 0; i < f.n_blocks(); ++i)
            marked_per_level[block3d__lvl(&f.block(i))] += want[i];
        for (int lvl = 0; lvl < 4; ++lvl) EXPECT_GT(marked_per_level[lvl], 1) << lvl;
    }
}

TEST(BlocksAffectedByNodes, SupportsBeyondTheForestAndTheCellRangeAreCutToTheForest) {
    // A level-2 lattice of 4x4x4 blocks of edge 0.25 inside one root.
    TestForest f({1, 1, 1});
    // Refining everywhere leaves the root and its eight children in the array as divided blocks,
    // so the 64 blocks of level 2 have to be picked out by level.
    f.refine_where(2, [](const Box&) { return true; });
    std::vector<std::uint64_t> level2;
    for (std::uint64_t i = 0; i < f.n_blocks(); ++i)
        if (block3d__lvl(&f.block(i)) == 2) level2.push_back(i);
    ASSERT_EQ(level2.size(), 64u);
    const nodeIBM inside = node_at({0.6f, 0.6f, 0.6f}, 2), far = node_at({1e30f, 0.5f, 0.5f}, 2);
    EXPECT_EQ(marked(mark(f, {inside}, 1e30f, 0.0f)), level2);
    EXPECT_EQ(marked(mark(f, {inside}, 3.4e38f, 0.0f)), level2);
    EXPECT_EQ(marked(mark(f, {far}, 1.0f, 0.0f)), Idx{});
    // At level 2 the half width is a quarter of delta, here 1e30, so the cube of the far node
    // reaches back exactly to x = 0 and covers the whole forest. With delta 1 above it stays far
    // away.
    EXPECT_EQ(marked(mark(f, {far}, 4e30f, 0.0f)), level2);
    // The shift along the normal leaves the forest: nothing to mark.
    EXPECT_EQ(marked(mark(f, {inside}, 0.1f, 1e30f)), Idx{});
}

TEST(BlocksAffectedByNodes, AllocationFailureMarksNothingAndLeaksNothing) {
    TestForest f({4, 4, 4});
    // 64 nodes in 64 different roots, then the same cells again.
    std::vector<nodeIBM> distinct, repeated;
    // Node i sits in the centre of root i, counted x fastest: 37 gives the root (1, 1, 2).
    for (int i = 0; i < 64; ++i)
        distinct.push_back(node_at({i % 4 + 0.5f, i / 4 % 4 + 0.5f, i / 16 + 0.5f}, 0));
    repeated = distinct;
    for (int i = 63; i >= 0; --i) repeated.push_back(distinct[i]);
    const std::string oom =
        "error: Unable to fully set affecte IBM nodes in "
        "set_blocks_as_affected_by_ibm_geometry_nodes, returning. Error error.OutOfMemory\n\n";
    // Each round permits one more allocation, so the failure moves through the call step by step.
    for (std::int64_t allowed = 0; allowed < 64; ++allowed) {
        SCOPED_TRACE(allowed);
        const std::int64_t live = c_heap::live_blocks();
        c_heap::fail_after(allowed);
        const Marked d = mark(f, distinct, 0.1f, 0.0f);
        // The limit is set again before every run, so all three start with the same allowance.
        c_heap::fail_after(allowed);
        const Marked r = mark(f, repeated, 0.1f, 0.0f);
        c_heap::fail_after(allowed);
        const Marked wide = mark(f, distinct, 2.0f, 0.0f);  // five roots per axis
        c_heap::fail_after(-1);
        // Marking is all or nothing: either the error is printed and no block is marked, or all 64
        // are. A partly filled result would fail here.
        EXPECT_TRUE(wide.err == oom ? marked(wide).empty() : marked(wide).size() == 64u);
        // The count of live heap blocks must return to its starting value whether the runs
        // succeeded or failed.
        EXPECT_EQ(c_heap::live_blocks(), live);
        // Repeating known cells needs no room: both runs end alike.
        EXPECT_EQ(d.err, r.err);
        EXPECT_EQ(d.affected, r.affected);
        if (d.err.empty()) {
            EXPECT_EQ(marked(d).size(), 64u);
        } else {
            EXPECT_EQ(d.err, oom);
            EXPECT_EQ(marked(d), Idx{});
        }
    }
}

}  // namespace
}  // namespace orvex
