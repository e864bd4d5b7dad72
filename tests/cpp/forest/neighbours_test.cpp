/*
 * Checks the steps from a block to its neighbours, its children and its place in the parent,
 * mostly through the C entries. Two kinds of null result are kept apart: a place where there is no
 * block gives null silently, while a bad argument also writes a message. For that reason many
 * tests compare the captured stderr text as well as the pointer. The last tests pass null blocks
 * and families with broken links, for which the answers are fixed too.
 */
#include "forest/neighbours.hpp"

#include <gtest/gtest.h>

#include "forest_fixture.hpp"
#include "stderr_capture.hpp"

namespace {

using orvex::Block;

template <class T>
class Neighbours : public ForDims<T> {};
TYPED_TEST_SUITE(Neighbours, Dims);

// The child with all its bits set, in the upper half along each axis: 3 in 2D and 7 in 3D.
constexpr int last_child(int d) { return (1 << d) - 1; }

TYPED_TEST(Neighbours, BadDirectionsAreRefused) {
    constexpr int D = TestFixture::D;
    OwnedForest<D> f({2, 2, 2});
    const auto& b = f.block(0);
    // A direction needs components of -1, 0 or 1 and at least one that is not zero. The offending
    // value is always among the first two, so each row is bad in 2D as well.
    const std::int8_t bad[][3] = {{0, 0, 0}, {2, 0, 0}, {0, -2, 0}, {1, 127, 0}, {-128, 1, 1}};
    for (const auto& d : bad) {
        orvex::Direction<D> dir;
        for (int k = 0; k < D; ++k) dir[k] = d[k];
        // The C++ functions return the error as a value; the entries called below turn the same
        // error into null and a message.
        EXPECT_EQ(orvex::same_level_neighbour<D>(b, dir).error(), orvex::Error::InvalidNeighbour);
        EXPECT_EQ(orvex::neighbour_same_or_coarser<D>(b, dir).error(),
                  orvex::Error::InvalidNeighbour);
        StderrCapture cap;
        EXPECT_EQ(Entries<D>::neighbour(&b, d), nullptr);
        EXPECT_EQ(Entries<D>::neighbour_any_lvl(&b, d), nullptr);
        EXPECT_EQ(cap.take(),
                  "error: Error on neighbour error.InvalidNeighbour. This should never happen.\n\n"
                  "error: Error on neighbour diff lvl error.InvalidNeighbour. This should never "
                  "happen.\n\n");
    }
}

TYPED_TEST(Neighbours, EdgeAndCornerNeighboursWalkFaceLinks) {
    constexpr int D = TestFixture::D;
    OwnedForest<D> f({2, 2, 2});
    // Roots are numbered with x fastest, so the far corner of the 2 by 2 (by 2) forest is root 3
    // in 2D and root 7 in 3D.
    const std::uint64_t far = (1u << D) - 1;  // root (1, 1(, 1))
    const std::int8_t up[3] = {1, 1, 1};
    const std::int8_t xy[3] = {1, 1, 0};
    const std::int8_t down[3] = {-1, -1, -1};
    StderrCapture cap;
    EXPECT_EQ(Entries<D>::neighbour(&f.block(0), up), &f.block(far));
    // One step in x and one in y lead from root 0 to 0 + 1 + 2 = 3 in both dimensions.
    EXPECT_EQ(Entries<D>::neighbour(&f.block(0), xy), &f.block(3));
    EXPECT_EQ(Entries<D>::neighbour(&f.block(far), down), &f.block(0));
    // Stepping out of the domain is an ordinary answer and not an error, as the empty output at
    // the end confirms.
    EXPECT_EQ(Entries<D>::neighbour(&f.block(far), up), nullptr);
    EXPECT_EQ(Entries<D>::neighbour(&f.block(3), xy), nullptr);
    EXPECT_EQ(Entries<D>::neighbour_any_lvl(&f.block(far), up), nullptr);  // roots have no parent
    EXPECT_EQ(cap.take(), "");
}

// A diagonal neighbour is found when either face path exists.
TYPED_TEST(Neighbours, EdgeNeighbourTriesTheSecondAxisFirstWhenTheFirstPathIsMissing) {
    constexpr int D = TestFixture::D;
    OwnedForest<D> f({2, 2, 1});
    auto& root0 = f.block(0);
    root0.neighbours[1] = nullptr;  // cut the x-first path 0 -> 1 -> 3
    const std::int8_t xy[3] = {1, 1, 0};
    // The way through root 2 is still whole: 0 -> 2 in y, then 2 -> 3 in x.
    EXPECT_EQ(Entries<D>::neighbour(&root0, xy), &f.block(3));
    f.block(0).neighbours[1] = &f.block(1);
}

TYPED_TEST(Neighbours, CoarserNeighbourOfAChild) {
    constexpr int D = TestFixture::D;
    OwnedForest<D> f({2, 1, 1});
    f.divide(0);
    const Block<D>& root = f.block(0);
    // This child touches root 1 in +x and the domain border in +y, so one block serves for a finer
    // neighbour, a coarser one and none at all.
    const Block<D>* last = root.children[last_child(D)];
    const std::int8_t minus_x[3] = {-1, 0, 0}, plus_x[3] = {1, 0, 0};
    const std::int8_t plus_y[3] = {0, 1, 0};
    // The sibling across -x differs only in bit 0, hence one number lower.
    EXPECT_EQ(Entries<D>::neighbour_any_lvl(last, minus_x), root.children[last_child(D) - 1]);
    EXPECT_EQ(Entries<D>::neighbour(last, plus_x), nullptr);
    // Root 1 is still a leaf, so nothing exists at the child's own level and the search settles
    // for the block one level up.
    EXPECT_EQ(Entries<D>::neighbour_any_lvl(last, plus_x), &f.block(1));
    const orvex::Direction<D> px{1};
    const auto coarser = orvex::neighbour_same_or_coarser<D>(*last, px);
    ASSERT_TRUE(coarser.has_value());
    EXPECT_EQ(coarser->block, &f.block(1));
    // Tells the caller that the block found is larger than the one it started from; for the
    // sibling below it is false.
    EXPECT_TRUE(coarser->coarser);
    const orvex::Direction<D> mx{-1};
    EXPECT_FALSE(orvex::neighbour_same_or_coarser<D>(*last, mx)->coarser);
    EXPECT_EQ(Entries<D>::neighbour_any_lvl(last, plus_y), nullptr);  // domain border
    const std::int8_t diag[3] = {1, -1, 0};
    // The step down in y stays inside root 0 and only the step in x leaves it, so the coarser
    // neighbour is the one in plain +x.
    EXPECT_EQ(Entries<D>::neighbour_any_lvl(last, diag), &f.block(1));
}

TYPED_TEST(Neighbours, ChildAccess) {
    constexpr int D = TestFixture::D;
    using E = Entries<D>;
    OwnedForest<D> f({1, 1, 1});
    f.divide(0);
    const Block<D>& root = f.block(0);
    // Bits for x and z give child 1 + 4 = 5 in 3D. In 2D the third value is ignored and child 1
    // remains.
    const std::uint8_t q101[3] = {1, 0, 1};
    // A quadrant holds 0 or 1 per axis, so the 2 is invalid in both dimensions.
    const std::uint8_t q020[3] = {0, 2, 0};
    StderrCapture cap;
    EXPECT_EQ(E::child_by_number(&root, 1), root.children[1]);
    EXPECT_EQ(E::child_by_quadrant(&root, q101), root.children[D == 3 ? 5 : 1]);
    EXPECT_EQ(E::child_by_number(root.children[0], 0), nullptr);       // a leaf
    // The same quadrant is an error further down, on a divided block. A leaf has no children to
    // choose from and returns null before looking at the values.
    EXPECT_EQ(E::child_by_quadrant(root.children[0], q020), nullptr);  // a leaf, before the bits
    EXPECT_EQ(cap.take(), "");
    for (int c = 0; c < (1 << D); ++c) {
        const Block<D>* child = root.children[c];
        EXPECT_EQ(E::child_number_in_parent(child), c);
        EXPECT_EQ(E::lvl(child), 1);
        std::uint8_t q[D];
        E::quadrant_in_parent(child, q);
        // Splits the child number back into its bits: child 2 gives 0 in x and 1 in y.
        for (int k = 0; k < D; ++k) EXPECT_EQ(q[k], (c >> k) & 1);
    }
    std::uint8_t q[D];
    // A root has no parent, and its quadrant and child number both come out as zero without that
    // being an error.
    E::quadrant_in_parent(&root, q);
    for (int k = 0; k < D; ++k) EXPECT_EQ(q[k], 0);
    EXPECT_EQ(E::child_number_in_parent(&root), 0);
    EXPECT_EQ(E::lvl(&root), 0);

    StderrCapture errors;
    // The first number past the last child, then the largest 64-bit value, which would turn
    // negative if it were narrowed to a signed type.
    EXPECT_EQ(E::child_by_number(&root, 1u << D), nullptr);
    EXPECT_EQ(E::child_by_number(&root, ~std::uint64_t{0}), nullptr);
    EXPECT_EQ(E::child_by_quadrant(&root, q020), nullptr);
    EXPECT_EQ(errors.take(),
              "error: Error on child quadr idx error.QuadrNotExists. This should never happen.\n\n"
              "error: Error on child quadr idx error.QuadrNotExists. This should never happen.\n\n"
              "error: Error on child quadr error.QuadrNotExists. This should never happen.\n\n");
}

TYPED_TEST(Neighbours, HasLeafChild) {
    constexpr int D = TestFixture::D;
    using E = Entries<D>;
    OwnedForest<D> f({1, 1, 1});
    // A block without children counts as having a leaf child, so true does not prove that the
    // block is divided.
    EXPECT_TRUE(E::has_leaf_child(&f.block(0)));
    f.divide(0);
    EXPECT_TRUE(E::has_leaf_child(&f.block(0)));
    // With a single root its children are blocks 1 to 2^D. Once all of them are divided, no child
    // of the root is a leaf.
    for (std::uint64_t c = 1; c <= (1u << D); ++c) f.divide(c);
    EXPECT_FALSE(E::has_leaf_child(&f.block(0)));
    EXPECT_TRUE(E::has_leaf_child(f.block(0).children[0]));
}

TYPED_TEST(Neighbours, NullBlockGivesNeutralResults) {
    constexpr int D = TestFixture::D;
    using E = Entries<D>;
    const std::int8_t dir[3] = {1, 0, 0};
    const std::uint8_t quadrant[3] = {0, 0, 0};
    std::uint8_t q[D];
    // Filled with a value no quadrant can hold, so the zeros checked below must have been written
    // by the call.
    for (int k = 0; k < D; ++k) q[k] = 7;
    E::quadrant_in_parent(nullptr, q);
    for (int k = 0; k < D; ++k) EXPECT_EQ(q[k], 0);
    EXPECT_EQ(E::neighbour(nullptr, dir), nullptr);
    EXPECT_EQ(E::neighbour_any_lvl(nullptr, dir), nullptr);
    EXPECT_EQ(E::child_number_in_parent(nullptr), 0);
    EXPECT_EQ(E::child_by_number(nullptr, 0), nullptr);
    EXPECT_EQ(E::child_by_quadrant(nullptr, quadrant), nullptr);
    EXPECT_FALSE(E::has_leaf_child(nullptr));
    EXPECT_EQ(E::lvl(nullptr), 0);
}

// Records that break the invariants on purpose: the answers the Part fixes for them.
TYPED_TEST(Neighbours, BrokenFamiliesAreReported) {
    constexpr int D = TestFixture::D;
    using E = Entries<D>;
    // Value initialisation leaves the links null, so each test block starts as a leaf without a
    // parent.
    Block<D> parent{}, stranger{}, child{};
    // The stranger names a parent whose child list does not contain it. Both lookups fall back to
    // zero and report it, one message each.
    stranger.parent = &parent;
    parent.children[0] = &child;  // divided, but children[1] is missing
    StderrCapture cap;
    EXPECT_EQ(E::child_number_in_parent(&stranger), 0);
    std::uint8_t q[D];
    E::quadrant_in_parent(&stranger, q);
    for (int k = 0; k < D; ++k) EXPECT_EQ(q[k], 0);
    // The first child is a leaf, which settles the answer before the missing second child is
    // reached. That is why only three messages are expected in all.
    EXPECT_TRUE(E::has_leaf_child(&parent));
    // Any non-null child makes the block count as divided; pointing at itself is enough. The
    // search now goes on to the missing child, reports it and still answers true.
    child.children[0] = &child;  // the first child is divided; the second is missing
    EXPECT_TRUE(E::has_leaf_child(&parent));
    EXPECT_EQ(cap.take(),
              "error: Couldn't find myself in parent. Why?\n"
              "error: Couldn't find myself in parent. Why?\n"
              "error: why the fuck am i here man\n\n");
}

}  // namespace
