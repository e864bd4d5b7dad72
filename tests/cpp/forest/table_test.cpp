/*
 * Follows forests through their table of slots, from creation and its refusals, through the links
 * and geometry of the roots, to release. OwnedForest creates a forest and holds the index it was
 * given, or kNoForest after a refusal, and Entries<D> offers the calls of one dimension. The table
 * outlives a single test, so every slot taken must be given back: later tests count on slot 5
 * being free or on filling the table from index 0. Diagnostics are compared as whole strings,
 * which also shows that nothing else was printed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "forest_fixture.hpp"
#include "stderr_capture.hpp"

namespace {

using orvex::kNoForest;

template <class T>
class ForestTable : public ForDims<T> {};
TYPED_TEST_SUITE(ForestTable, Dims);

// Builds the text expected for one failed call. It is compared character for character, so the
// wording here and in the library can only change together.
std::string invalid_forest(int d, std::uint64_t idx) {
    return "error: Trying to call function from and invalid forest. octree.root.ForestCalls(" +
           std::to_string(d) + "){ .forest_idx = " + std::to_string(idx) + " }\n";
}

TYPED_TEST(ForestTable, SingleRootLinksNothingOrItselfWhenPeriodic) {
    constexpr int D = TestFixture::D;
    for (bool periodic : {false, true}) {
        OwnedForest<D> f({1, 1, 1}, 2.0f, {periodic, periodic, periodic});
        ASSERT_NE(f.idx, kNoForest);
        const auto& forest = f.forest();
        ASSERT_EQ(forest.blocks.len, 1u);
        // Capacity is separate from length: a single root already comes with room for ten blocks.
        EXPECT_EQ(forest.blocks.cap, 10u);
        EXPECT_NE(forest.blocks.allocator, nullptr);
        EXPECT_TRUE(forest.in_use);
        EXPECT_EQ(forest.max_lvl, 0);
        const auto& root = f.block(0);
        EXPECT_EQ(root.parent, nullptr);
        EXPECT_TRUE(root.is_leaf());
        EXPECT_EQ(root.idx, 0u);
        EXPECT_EQ(root.blocks_base, forest.blocks.data);
        EXPECT_EQ(root.reserved[0], 0xffffffffu);
        EXPECT_EQ(root.reserved[1], 0xffffffffu);
        for (int k = 0; k < D; ++k) EXPECT_EQ(root.pos[k], 0.0f);
        // On a periodic axis with one root, the root across either face is the root itself, so all
        // 2 * D links point back to it.
        for (const auto* n : root.neighbours) EXPECT_EQ(n, periodic ? &root : nullptr);
    }
}

TYPED_TEST(ForestTable, RootsAreStoredXFastestAndLinkedAsFaces) {
    constexpr int D = TestFixture::D;
    OwnedForest<D> f({3, 2, 2});
    // In 2D the third count is ignored, which leaves 3 * 2 = 6 roots.
    const std::uint64_t n = D == 2 ? 6 : 12;
    ASSERT_EQ(Entries<D>::n_blocks(f.idx), n);
    for (std::uint64_t i = 0; i < n; ++i) {
        // Undoes i = x + 3 * y + 6 * z, so root 11 sits at (2, 1, 1).
        const std::uint64_t c[3] = {i % 3, (i / 3) % 2, i / 6};
        const auto& b = f.block(i);
        for (int k = 0; k < D; ++k) EXPECT_EQ(b.pos[k], static_cast<float>(c[k])) << i;
        // The index distance to the next root along an axis is the product of the counts before
        // it: 1, 3 and 6. Root 4 at (1, 1, 0) therefore has 3 and 5 as its x neighbours and 1
        // below it in y, and no root above in y.
        std::uint64_t stride = 1;
        const std::uint64_t counts[3] = {3, 2, 2};
        for (int k = 0; k < D; ++k) {
            const auto* lo = c[k] > 0 ? &f.block(i - stride) : nullptr;
            const auto* hi = c[k] + 1 < counts[k] ? &f.block(i + stride) : nullptr;
            EXPECT_EQ(b.neighbours[2 * k], lo) << i << " axis " << k;
            EXPECT_EQ(b.neighbours[2 * k + 1], hi) << i << " axis " << k;
            stride *= counts[k];
        }
    }
    EXPECT_EQ(f.block(5).pos[0], 2.0f);
    EXPECT_EQ(f.block(5).pos[1], 1.0f);
}

TYPED_TEST(ForestTable, PeriodicAxisWrapsTheLastRootToTheFirst) {
    constexpr int D = TestFixture::D;
    for (bool periodic : {false, true}) {
        OwnedForest<D> f({4, 1, 1}, 1.0f, {periodic, false, false});
        EXPECT_EQ(f.block(3).neighbours[1], periodic ? &f.block(0) : nullptr);
        EXPECT_EQ(f.block(0).neighbours[0], periodic ? &f.block(3) : nullptr);
        // The y axis also has a single root but is not periodic, so its faces stay unlinked
        // whatever x does.
        EXPECT_EQ(f.block(0).neighbours[2], nullptr);
        EXPECT_EQ(f.block(0).neighbours[3], nullptr);
    }
}

TYPED_TEST(ForestTable, CreationCopiesItsArgumentsAndTakesTheLowestFreeSlot) {
    constexpr int D = TestFixture::D;
    const std::uint64_t counts[3] = {2, 3, 4};
    const std::uint8_t periodic[3] = {0xfe, 0x03, 0x01};  // bit 0 counts
    const float offset[3] = {1, 2, 3};
    const float scale[3] = {0.5f, 0.25f, 2};
    const std::uint64_t a = Entries<D>::create(counts, periodic, 8.0f, offset, scale);
    const std::uint64_t b = Entries<D>::create(counts, periodic, 8.0f, offset, scale);
    // Holds only while the slot after a is free, since creation takes the lowest free one.
    ASSERT_EQ(b, a + 1);
    const auto& f = *Entries<D>::get_forest(a);
    for (int k = 0; k < D; ++k) {
        EXPECT_EQ(f.root_counts[k], counts[k]);
        EXPECT_EQ(f.offset[k], offset[k]);
        EXPECT_EQ(f.scale[k], scale[k]);
        // Of the three flag bytes only 0xfe has bit 0 clear, so x is not periodic and the other
        // axes are. A test for a nonzero byte would get x wrong.
        EXPECT_EQ(f.periodic[k], k > 0);
    }
    EXPECT_EQ(Entries<D>::block_size(a), 8.0f);
    // The reference f belongs to this slot and must not be read from here on. With b still alive,
    // the table now has a hole below it, which the next creation must fill.
    Entries<D>::free(a);
    EXPECT_EQ(Entries<D>::get_forest(a), nullptr);
    const std::uint64_t c = Entries<D>::create(counts, periodic, 8.0f, offset, scale);
    EXPECT_EQ(c, a);
    Entries<D>::free(b);
    Entries<D>::free(c);
}

// Frozen contract: 9999999 and the block-size diagnostic.
TYPED_TEST(ForestTable, BlockSizeMustBePositive) {
    constexpr int D = TestFixture::D;
    // NaN is neither below nor equal to zero, so a plain check for size <= 0 would let it through.
    const struct {
        float size;
        const char* text;
    } cases[] = {{0.0f, "0e0"}, {-1.0f, "-1e0"}, {std::nanf(""), "nan"}};
    for (const auto& c : cases) {
        StderrCapture cap;
        OwnedForest<D> f({2, 2, 2}, c.size);
        EXPECT_EQ(f.idx, kNoForest);
        EXPECT_EQ(cap.take(), std::string("error: Invalid block size value. ") + c.text + "\n");
    }
}

TYPED_TEST(ForestTable, UnreservableRootsKeepTheSlotWithoutBlocks) {
    constexpr int D = TestFixture::D;
    // A failed creation returns no index, so the slot it is going to take is worked out beforehand
    // as the lowest free one.
    std::uint64_t slot = 0;
    while (Entries<D>::get_forest(slot) != nullptr) ++slot;
    for (std::array<std::uint64_t, 3> counts :
         {std::array<std::uint64_t, 3>{1ull << 40, 1, 1},              // too much memory
          std::array<std::uint64_t, 3>{1ull << 62, 1ull << 62, 1}}) {  // the count overflows
        StderrCapture cap;
        OwnedForest<D> f(counts);
        EXPECT_EQ(f.idx, kNoForest);
        EXPECT_EQ(cap.take(),
                  "error: Error on new forest block initialization error.OutOfMemory. This "
                  "should never happen.\n\n");
        // The refused forest still occupies its slot, with no blocks, and a search in it must find
        // nothing.
        const auto* kept = Entries<D>::get_forest(slot);
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(kept->blocks.len, 0u);
        const float p[3] = {0, 0, 0};
        EXPECT_EQ(Entries<D>::find_by_pos(slot, p, -1), nullptr);
        // Freed by hand because f holds kNoForest. Otherwise the second round would inspect the
        // leftover of the first.
        Entries<D>::free(slot);
    }
}

// Frozen contract: 1000 slots, 9999999 and the full-table diagnostic.
TYPED_TEST(ForestTable, TheThousandAndFirstForestIsRefused) {
    constexpr int D = TestFixture::D;
    // Each owner sits behind a pointer, so growth of the vector moves pointers and never the
    // owners themselves.
    std::vector<std::unique_ptr<OwnedForest<D>>> all;
    for (std::uint64_t i = 0; i < orvex::kForestSlots; ++i) {
        all.push_back(std::make_unique<OwnedForest<D>>(std::array<std::uint64_t, 3>{1, 1, 1}));
        // Index i for the i-th forest requires an empty table at the start.
        ASSERT_EQ(all.back()->idx, i);
    }
    StderrCapture cap;
    OwnedForest<D> extra({1, 1, 1});
    EXPECT_EQ(extra.idx, kNoForest);
    EXPECT_EQ(cap.take(), "error: I ran out of forests, free some\n\n");
}

// Frozen contract: the invalid-forest diagnostic and the neutral results.
TYPED_TEST(ForestTable, InvalidIndexGivesTheDiagnosticAndANeutralResult) {
    constexpr int D = TestFixture::D;
    using E = Entries<D>;
    // A live forest supplies a real block, so the calls below that take a block fail for their
    // forest index alone.
    OwnedForest<D> live({1, 1, 1});
    const auto* b = &live.block(0);
    // The three indices are a free slot inside the table, the first index past it and the largest
    // 64-bit value.
    for (std::uint64_t idx : {std::uint64_t{5}, std::uint64_t{1000}, ~std::uint64_t{0}}) {
        StderrCapture cap;
        float v[D];
        std::int32_t c[D];
        const float pos[3] = {0, 0, 0};
        EXPECT_EQ(E::get_forest(idx), nullptr);  // the only read that prints nothing
        EXPECT_EQ(E::get_block(idx, 0), nullptr);
        EXPECT_EQ(E::n_blocks(idx), 0u);
        EXPECT_EQ(E::block_size(idx), 0.0f);
        EXPECT_EQ(E::max_lvl(idx), 0);
        for (auto fn : {E::block_min, E::block_max, E::block_phys_min, E::block_phys_max}) {
            // Filled with 9 first, so a zero afterwards proves that the failing call wrote its
            // output.
            for (int k = 0; k < D; ++k) v[k] = 9.0f;
            fn(idx, b, v);
            for (int k = 0; k < D; ++k) EXPECT_EQ(v[k], 0.0f);
        }
        for (int k = 0; k < D; ++k) c[k] = 9;
        E::block_node_coords(idx, b, c);
        for (int k = 0; k < D; ++k) EXPECT_EQ(c[k], 0);
        EXPECT_EQ(E::block_edge(idx, b), 0.0f);
        EXPECT_EQ(E::find_by_pos(idx, pos, -1), nullptr);
        const std::int32_t coords[3] = {0, 0, 0};
        EXPECT_EQ(E::find_by_coords(idx, coords, 0, -1), nullptr);
        E::free(idx);
        std::string expected;
        // Thirteen calls print: get_block, n_blocks, block_size, max_lvl, the four corner
        // functions, block_node_coords, block_edge, both searches and free. Adding a call above
        // means raising this count.
        for (int i = 0; i < 13; ++i) expected += invalid_forest(D, idx);
        EXPECT_EQ(cap.take(), expected);
    }
    EXPECT_TRUE(live.forest().in_use);
}

TYPED_TEST(ForestTable, BlockIndexPastTheEndIsNull) {
    constexpr int D = TestFixture::D;
    OwnedForest<D> f({2, 1, 1});
    StderrCapture cap;
    // With two roots, 2 is the first index past the end. Unlike a bad forest index, a bad block
    // index is silent.
    EXPECT_EQ(Entries<D>::get_block(f.idx, 2), nullptr);
    EXPECT_EQ(Entries<D>::get_block(f.idx, ~std::uint64_t{0}), nullptr);
    EXPECT_EQ(Entries<D>::get_block(f.idx, 1), &f.forest().blocks.data[1]);
    EXPECT_EQ(cap.take(), "");
}

TYPED_TEST(ForestTable, RootGeometry) {
    constexpr int D = TestFixture::D;
    using E = Entries<D>;
    OwnedForest<D> f({3, 2, 1}, 8.0f, {}, {1, 1, 1}, {0.5f, 0.5f, 0.5f});
    const auto* b = &f.block(5);  // pos (2, 1, 0)
    float v[D];
    std::int32_t c[D];
    // Root (2, 1, 0) times the block size 8 gives the lower corner (16, 8, 0). Physical corners
    // add offset 1 and scale by 0.5, so x = 16 becomes 9. These values are exact in float, which
    // allows plain equality.
    const float min[3] = {16, 8, 0}, max[3] = {24, 16, 8};
    E::block_min(f.idx, b, v);
    for (int k = 0; k < D; ++k) EXPECT_EQ(v[k], min[k]);
    E::block_max(f.idx, b, v);
    for (int k = 0; k < D; ++k) EXPECT_EQ(v[k], max[k]);
    E::block_phys_min(f.idx, b, v);
    for (int k = 0; k < D; ++k) EXPECT_EQ(v[k], 1 + 0.5f * min[k]);
    E::block_phys_max(f.idx, b, v);
    for (int k = 0; k < D; ++k) EXPECT_EQ(v[k], 1 + 0.5f * max[k]);
    E::block_node_coords(f.idx, b, c);
    for (int k = 0; k < D; ++k) EXPECT_EQ(c[k], static_cast<std::int32_t>(min[k]));
    // The edge is in unscaled units: with the scale of 0.5 applied it would be 4.
    EXPECT_EQ(E::block_edge(f.idx, b), 8.0f);
}

TYPED_TEST(ForestTable, EmptyForestHasNoBlocks) {
    constexpr int D = TestFixture::D;
    OwnedForest<D> f({0, 3, 3});
    // A zero count is not an error: the forest gets a slot, and only its block array is empty.
    ASSERT_NE(f.idx, kNoForest);
    EXPECT_EQ(Entries<D>::n_blocks(f.idx), 0u);
    const float p[3] = {0, 0, 0};
    EXPECT_EQ(Entries<D>::find_by_pos(f.idx, p, -1), nullptr);
}

}  // namespace
