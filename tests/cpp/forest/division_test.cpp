/*
 * Divides blocks of small forests and checks the tree, the links between neighbours, the messages
 * on stderr and the searches that follow. Roots fill the first places of the block array and each
 * division appends its 2^D children at the end, so the block numbers in these tests follow from
 * the order of divisions. A division can move the array, which is why blocks are fetched again
 * through the fixture afterwards. Most tests end with expect_valid, which checks the whole forest
 * for consistency and balance.
 */
#include "forest/division.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "forest/validity.hpp"
#include "forest_fixture.hpp"
#include "stderr_capture.hpp"

namespace {

using orvex::Block;

template <class T>
class Division : public ForDims<T> {};
TYPED_TEST_SUITE(Division, Dims);

// Runs the validity check and the balance check separately, so a failure tells which of the two
// broke. The string filled through the pointer becomes the failure message.
template <int D>
void expect_valid(const OwnedForest<D>& f) {
    std::string why;
    EXPECT_TRUE(orvex::forest_is_valid<D>(f.forest(), &why)) << why;
    EXPECT_TRUE(orvex::is_balanced<D>(f.forest(), &why)) << why;
}

// An allocation made right after a forest's block array, so that growing the
// array cannot extend it in place.
struct HeapNeighbour {
    HeapNeighbour() : p(std::malloc(64)) {}
    ~HeapNeighbour() { std::free(p); }
    void* p;
};

// Common start of the messages for a refused division; each test appends the name of the error it
// expects.
constexpr const char* kDividingBlock = "error: Error on dividing block error.";

TYPED_TEST(Division, FirstDivisionOfARoot) {
    constexpr int D = TestFixture::D;
    constexpr int n = 1 << D;
    // Two roots side by side along x: blocks 0 and 1. The children of the first division therefore
    // start at block 2.
    OwnedForest<D> f({2, 1, 1});
    f.divide(0);
    ASSERT_EQ(Entries<D>::n_blocks(f.idx), 2u + n);
    EXPECT_EQ(Entries<D>::max_lvl(f.idx), 1);
    const Block<D>& root = f.block(0);
    // Bit k of the child number picks the upper half along axis k. Child 3, for example, has bits
    // 0 and 1 set and starts at 0.5 in x and y, measured in root blocks.
    for (int c = 0; c < n; ++c) {
        const Block<D>& child = f.block(2 + c);
        EXPECT_EQ(root.children[c], &child);
        EXPECT_EQ(child.parent, &root);
        EXPECT_EQ(child.idx, 2u + c);
        EXPECT_EQ(Entries<D>::lvl(&child), 1);
        for (int k = 0; k < D; ++k) EXPECT_EQ(child.pos[k], ((c >> k) & 1) * 0.5f);
        EXPECT_EQ(child.reserved[0], 0u);
    }
    // Slot 1 is the link towards +x and slot 0 the one towards -x. Links join blocks of the same
    // level only, so child 1 has none into the undivided root 1.
    EXPECT_EQ(f.block(3).neighbours[1], nullptr);  // root 1 is a leaf
    EXPECT_EQ(f.block(2).neighbours[1], &f.block(3));
    EXPECT_EQ(f.block(3).neighbours[0], &f.block(2));
    expect_valid(f);
}

TYPED_TEST(Division, BalancingDividesTheCoarserNeighbourFirst) {
    constexpr int D = TestFixture::D;
    constexpr int n = 1 << D;
    OwnedForest<D> f({2, 1, 1});
    f.divide(0);
    f.divide(3);  // child 1 of root 0 touches root 1
    // One call caused two divisions. Together with the first that makes three groups of children:
    // 2 + 3 * 4 = 14 blocks in 2D and 2 + 3 * 8 = 26 in 3D.
    ASSERT_EQ(Entries<D>::n_blocks(f.idx), 2u + 3 * n);
    EXPECT_EQ(Entries<D>::max_lvl(f.idx), 2);
    const Block<D>& root1 = f.block(1);
    ASSERT_FALSE(root1.is_leaf());
    EXPECT_EQ(root1.children[0], &f.block(2 + n));  // root 1 was divided before child 1
    EXPECT_EQ(f.block(3).children[0], &f.block(2 + 2 * n));
    // Once both roots are divided, the blocks on either side of their shared face have the same
    // level and link to each other.
    EXPECT_EQ(f.block(3).neighbours[1], root1.children[0]);
    EXPECT_EQ(root1.children[0]->neighbours[0], &f.block(3));
    expect_valid(f);
}

TYPED_TEST(Division, BalancingWrapsAroundPeriodicBorders) {
    constexpr int D = TestFixture::D;
    for (bool periodic : {false, true}) {
        // Three roots keep the cases apart: root 1 touches the upper side of root 0, and only root
        // 2 can be reached by wrapping around the lower x border.
        OwnedForest<D> f({3, 1, 1}, 1.0f, {periodic, false, false});
        f.divide(0);
        f.divide(3);  // child 0 of root 0 lies on the lower x border
        // With wrapping, child 0 touches root 2 across the border, so root 2 has to be divided
        // first. Without it the border has nothing beyond and root 2 stays a leaf.
        EXPECT_EQ(f.block(2).is_leaf(), !periodic);
        EXPECT_TRUE(f.block(1).is_leaf());
        expect_valid(f);
    }
}

TYPED_TEST(Division, DividingTwiceFailsAfterBalancing) {
    constexpr int D = TestFixture::D;
    OwnedForest<D> f({2, 1, 1});
    f.divide(0);
    StderrCapture cap;
    f.divide(0);
    EXPECT_EQ(cap.take(), std::string(kDividingBlock) +
                              "BlockHasChildrenAlready. This should never happen.\n\n");
    // The count is that of a single division, so the refused call appended nothing.
    EXPECT_EQ(Entries<D>::n_blocks(f.idx), 2u + (1u << D));
    expect_valid(f);
}

TYPED_TEST(Division, BadIndicesChangeNothing) {
    constexpr int D = TestFixture::D;
    OwnedForest<D> f({2, 1, 1});
    StderrCapture cap;
    // Index 2 is the first one past the two roots, and the next call uses the largest 64-bit
    // value. The unused forest number 999 is refused earlier, with a message of its own.
    f.divide(2);
    f.divide(~std::uint64_t{0});
    Entries<D>::divide(999, 0);
    EXPECT_EQ(cap.take(), std::string(kDividingBlock) +
                              "InvalidBlockIdx. This should never happen.\n\n" + kDividingBlock +
                              "InvalidBlockIdx. This should never happen.\n\n" +
                              "error: Trying to call function from and invalid forest. "
                              "octree.root.ForestCalls(" +
                              std::to_string(D) + "){ .forest_idx = 999 }\n");
    EXPECT_EQ(Entries<D>::n_blocks(f.idx), 2u);
    // A bad index is turned away before the maximum level is raised, unlike the missing neighbour
    // further down.
    EXPECT_EQ(Entries<D>::max_lvl(f.idx), 0);
}

TYPED_TEST(Division, GrowthMovesTheArrayAndRebasesEveryLink) {
    constexpr int D = TestFixture::D;
    OwnedForest<D> f({1, 1, 1});
    HeapNeighbour blocker;
    const Block<D>* first = f.forest().blocks.data;
    // Divides leaves in index order until the array has a new address. The old pointer is only
    // compared, never followed. Each division adds blocks, so the index stays below the length,
    // and the assertion stops the loop if that ever fails.
    for (std::uint64_t i = 0; f.forest().blocks.data == first; ++i) {
        ASSERT_LT(i, f.forest().blocks.len);
        if (f.block(i).is_leaf()) f.divide(i);
    }
    EXPECT_GE(f.forest().blocks.cap, f.forest().blocks.len);
    for (std::uint64_t i = 0; i < f.forest().blocks.len; ++i) {
        // Each block records the start of the array it lives in, so after a move all of them must
        // name the new one.
        EXPECT_EQ(f.block(i).blocks_base, f.forest().blocks.data);
    }
    expect_valid(f);
}

TYPED_TEST(Division, RebasingNullsALinkBelowTheOldArray) {
    constexpr int D = TestFixture::D;
    OwnedForest<D> f({1, 1, 1});
    HeapNeighbour blocker;
    Block<D>* const old = f.forest().blocks.data;
    // An address one block before the array, kept as an integer because there is no block to point
    // to there.
    const auto below = reinterpret_cast<std::uintptr_t>(old) - sizeof(Block<D>);
    StderrCapture cap;
    f.divide(0);
    // Only the root's own division reads its -x link: its descendants skip the lower x border.
    f.block(0).neighbours[0] = reinterpret_cast<Block<D>*>(below);
    // Starts at 1 because block 0 is already divided. The loop ends with the move, which is when
    // the planted link is found.
    for (std::uint64_t i = 1; f.forest().blocks.data == old; ++i) {
        ASSERT_LT(i, f.forest().blocks.len);
        if (f.block(i).is_leaf()) f.divide(i);
    }
    std::string out = cap.take();
    const std::string expected = "error: Why i'm sending old pts less that old base? old ptr " +
                                 std::to_string(below) + " base old " +
                                 std::to_string(reinterpret_cast<std::uintptr_t>(old)) + "\n";
    EXPECT_EQ(out, expected);
    // Null is also the right value for this link, as the root lies on the lower x border, so the
    // forest is valid again.
    EXPECT_EQ(f.block(0).neighbours[0], nullptr);
    expect_valid(f);
}

TYPED_TEST(Division, MissingNeighbourEndsTheDivisionWithoutDividing) {
    constexpr int D = TestFixture::D;
    OwnedForest<D> f({2, 1, 1});
    // Root 1 does exist on that side, so the empty link contradicts the position of root 0 and
    // cannot pass for a domain border.
    f.block(0).neighbours[1] = nullptr;  // the domain continues in +x
    StderrCapture cap;
    f.divide(0);
    EXPECT_EQ(cap.take(),
              "error: Why i don't have a neighbour available? This should never happen\n\n");
    EXPECT_TRUE(f.block(0).is_leaf());
    EXPECT_EQ(Entries<D>::max_lvl(f.idx), 1);  // raised before the division ran
}

TYPED_TEST(Division, GeometryOfTheLastChild) {
    constexpr int D = TestFixture::D;
    using E = Entries<D>;
    // 3 by 2 by 1 roots of size 8, with offset 1 and scale 0.5. Roots are numbered with x running
    // fastest, so root (2, 1, 0) is 2 + 1 * 3 = 5.
    OwnedForest<D> f({3, 2, 1}, 8.0f, {}, {1, 1, 1}, {0.5f, 0.5f, 0.5f});
    f.divide(5);  // root (2, 1, 0)
    const Block<D>* child = f.block(5).children[(1 << D) - 1];
    // The last child adds half a root on each axis. Physical x is 1 + 0.5 * (2.5 * 8) = 11, and y
    // and z give 7 and 3 in the same way.
    const float pos[3] = {2.5f, 1.5f, 0.5f}, phys[3] = {11, 7, 3};
    // In blocks of level 1 the child sits at (5, 3, 1), and 8 nodes per block give 40, 24 and 8.
    const std::int32_t nodes[3] = {40, 24, 8};
    for (int k = 0; k < D; ++k) EXPECT_EQ(child->pos[k], pos[k]);
    // Half the root size of 8. The scale plays no part here, only in the physical bounds.
    EXPECT_EQ(E::block_edge(f.idx, child), 4.0f);
    float v[D];
    E::block_phys_min(f.idx, child, v);
    for (int k = 0; k < D; ++k) EXPECT_EQ(v[k], phys[k]);
    E::block_max(f.idx, child, v);
    for (int k = 0; k < D; ++k) EXPECT_EQ(v[k], pos[k] * 8 + 4);
    E::block_phys_max(f.idx, child, v);
    for (int k = 0; k < D; ++k) EXPECT_EQ(v[k], 1 + 0.5f * (pos[k] * 8 + 4));
    std::int32_t c[D];
    E::block_node_coords(f.idx, child, c);
    for (int k = 0; k < D; ++k) EXPECT_EQ(c[k], nodes[k]);
}

TYPED_TEST(Division, SearchDescendsIntoChildren) {
    constexpr int D = TestFixture::D;
    OwnedForest<D> f({2, 1, 1}, 8.0f);
    // Coordinates count blocks of level 1, half a root each: x = 3 is the upper half of root 1 and
    // y = 1 the upper half in y, so the block is child 3 of root 1.
    const std::int32_t coords[3] = {3, 1, 0};
    // Nothing has been divided yet, so there is no block of level 1 to return.
    EXPECT_EQ(Entries<D>::find_by_coords(f.idx, coords, 1, 1), nullptr);
    f.divide(0);
    const Block<D>& root = f.block(0);
    // The point is in the upper half in x and z and the lower half in y: 1 + 4 = 5 in 3D, and 1 in
    // 2D, where z is ignored.
    EXPECT_EQ(f.at({0.5f, 0.25f, 0.75f}), root.children[D == 3 ? 5 : 1]);
    EXPECT_EQ(f.at({0.5f, 0.25f, 0.75f}, 0), &root);
    EXPECT_EQ(f.at({0.5f, 0.25f, 0.75f}, 1), root.children[D == 3 ? 5 : 1]);
    EXPECT_EQ(f.at({0.5f, 0.25f, 0.75f}, 2), nullptr);
    EXPECT_EQ(f.at({0.5f, 0.5f, 0.5f}), root.children[(1 << D) - 1]);  // upper side wins ties
    f.divide(1);
    const Block<D>* target = Entries<D>::find_by_coords(f.idx, coords, 1, 1);
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(target, f.block(1).children[3]);
    EXPECT_EQ(target->pos[0], 1.5f);
    EXPECT_EQ(target->pos[1], 0.5f);
    // The last argument picks the level of the result: -1 asks for the leaf, and 0 for the root
    // above the same place.
    EXPECT_EQ(Entries<D>::find_by_coords(f.idx, coords, 1, -1), target);
    EXPECT_EQ(Entries<D>::find_by_coords(f.idx, coords, 1, 0), &f.block(1));
}

TYPED_TEST(Division, SearchReportsALeafThatMissesThePoint) {
    constexpr int D = TestFixture::D;
    OwnedForest<D> f({1, 1, 1});
    f.divide(0);
    Block<D>& child = *f.block(0).children[0];
    // The search still arrives at child 0, but its lower x edge is now 0.25, beyond the 0.1 asked
    // for. The position is put back after the search.
    child.pos[0] = 0.25f;
    StderrCapture cap;
    EXPECT_EQ(f.at({0.1f, 0.1f, 0.1f}), nullptr);
    child.pos[0] = 0.0f;
    const std::string q = D == 3 ? "{ 1e-1, 1e-1, 1e-1 }" : "{ 1e-1, 1e-1 }";
    const std::string p = D == 3 ? "{ 2.5e-1, 0e0, 0e0 }" : "{ 2.5e-1, 0e0 }";
    EXPECT_EQ(cap.take(), "error: I got the point wrong (normalized) \nabs_pos=" + q +
                              " block_pos=" + p + " block_size=5e-1...\n");
}

TYPED_TEST(Division, LevelThirtyIsTheDeepest) {
    constexpr int D = TestFixture::D;
    OwnedForest<D> f({1, 1, 1});
    std::uint64_t leaf = 0;
    // Following child 0 each time leads towards the lower corner, one level per round, until the
    // leaf is at level 30.
    for (int level = 0; level < 30; ++level) {
        f.divide(leaf);
        leaf = f.block(leaf).children[0]->idx;
    }
    ASSERT_EQ(Entries<D>::lvl(&f.block(leaf)), 30);
    const std::uint64_t n = Entries<D>::n_blocks(f.idx);
    StderrCapture cap;
    f.divide(leaf);
    // The depth limit is reported as an allocation error, and neither the block count nor the
    // maximum level changes.
    EXPECT_EQ(cap.take(),
              std::string(kDividingBlock) + "BlockAllocationError. This should never happen.\n\n");
    EXPECT_EQ(Entries<D>::n_blocks(f.idx), n);
    EXPECT_EQ(Entries<D>::max_lvl(f.idx), 30);
    EXPECT_EQ(f.at({0, 0, 0}), &f.block(leaf));
    expect_valid(f);
}

// Deep blocks: the block coordinates of level-24 blocks lie below the f32
// resolution of c * h * block_size + 1e-6, yet name their own block.
TYPED_TEST(Division, BlockCoordinatesAtDepth) {
    constexpr int D = TestFixture::D;
    OwnedForest<D> f({1, 1, 1}, 3.0f);
    std::uint64_t leaf = 0;
    for (int level = 0; level < 24; ++level) {
        f.divide(leaf);
        leaf = f.block(leaf).children[(1 << D) - 1]->idx;  // towards the upper corner
    }
    // Level 24 has 2^24 blocks along each axis, numbered from 0, so this is the last one on each
    // of them.
    const std::int32_t c[3] = {(1 << 24) - 1, (1 << 24) - 1, (1 << 24) - 1};
    EXPECT_EQ(Entries<D>::find_by_coords(f.idx, c, 24, -1), &f.block(leaf));
    EXPECT_EQ(Entries<D>::find_by_coords(f.idx, c, 24, 24), &f.block(leaf));
    // One block lower in x alone, which differs from the leaf only in bit 0. That makes it the
    // sibling numbered 2 in 2D and 6 in 3D.
    const std::int32_t lower[3] = {(1 << 24) - 2, (1 << 24) - 1, (1 << 24) - 1};
    const Block<D>* sibling = Entries<D>::find_by_coords(f.idx, lower, 24, -1);
    ASSERT_NE(sibling, nullptr);
    EXPECT_EQ(sibling->parent, f.block(leaf).parent);
    EXPECT_EQ(Entries<D>::child_number_in_parent(sibling), (1 << D) - 2);
    expect_valid(f);
}

}  // namespace
