// Random division sequences on random forests: after every step every forest
// invariant and the 2:1 balance hold, checked by brute force.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "forest/search.hpp"
#include "forest/validity.hpp"
#include "forest_fixture.hpp"
#include "stderr_capture.hpp"

namespace {

using orvex::Block;

template <class T>
class RandomDivisions : public ForDims<T> {};
TYPED_TEST_SUITE(RandomDivisions, Dims);

TYPED_TEST(RandomDivisions, KeepEveryInvariant) {
    constexpr int D = TestFixture::D;
    // The fixed seed plus D gives each dimension its own sequence, repeated alike on every run.
    std::mt19937_64 rng(20261220 + D);
    const int n_forests = 12;
    const int steps = D == 2 ? 120 : 60;
    int moves = 0;
    for (int run = 0; run < n_forests; ++run) {
        std::array<std::uint64_t, 3> counts{};
        std::array<bool, 3> periodic{};
        for (int k = 0; k < 3; ++k) {
            // Each count lies between 1 and 3, so a forest has at least one root and the modulo by
            // blocks.len below never divides by zero.
            counts[k] = 1 + rng() % 3;
            periodic[k] = rng() % 2 == 0;
        }
        OwnedForest<D> f(counts, 0.5f + static_cast<float>(rng() % 8), periodic);
        void* blocker = std::malloc(64);  // keeps the array from growing in place
        for (int step = 0; step < steps; ++step) {
            auto& forest = f.forest();
            // Mostly leaves, now and then a block that is divided already.
            std::uint64_t pick = rng() % forest.blocks.len;
            const bool was_leaf = forest.blocks.data[pick].is_leaf();
            const std::int32_t want_lvl = orvex::block_level<D>(&forest.blocks.data[pick]) + 1;
            // Three in four picks of a divided block are dropped; the rest go on to ask for a
            // second division, which must print a message.
            if (!was_leaf && rng() % 4 != 0) continue;
            const auto* before = forest.blocks.data;
            // A block at level 9 is not divided further, which bounds the depth of the forest.
            if (want_lvl > 9) continue;
            StderrCapture cap;
            f.divide(pick);
            const std::string out = cap.take();
            // Only the array address is compared. The checks below reach the block through its
            // index, which still names it after a move, where an old pointer would not.
            if (forest.blocks.data != before) ++moves;
            EXPECT_EQ(out.empty(), was_leaf) << out;
            EXPECT_FALSE(forest.blocks.data[pick].is_leaf());
            EXPECT_GE(forest.max_lvl, want_lvl);
            std::string why;
            ASSERT_TRUE(orvex::forest_is_valid<D>(forest, &why))
                << "run " << run << " step " << step << ": " << why;
            ASSERT_TRUE(orvex::is_balanced<D>(forest, &why))
                << "run " << run << " step " << step << ": " << why;
        }
        std::free(blocker);
    }
    // Without at least one move, the links between blocks would never have been tested against a
    // relocated array.
    EXPECT_GT(moves, 0) << "no division moved the block array";
}

// The checks themselves catch broken forests.
TYPED_TEST(RandomDivisions, ValidityChecksCatchBrokenLinksAndImbalance) {
    constexpr int D = TestFixture::D;
    OwnedForest<D> f({2, 1, 1});
    f.divide(0);
    auto& forest = f.forest();
    std::string why;
    ASSERT_TRUE(orvex::forest_is_valid<D>(forest, &why)) << why;
    auto* child = f.block(0).children[1];
    child->neighbours[0] = nullptr;
    EXPECT_FALSE(orvex::forest_is_valid<D>(forest, &why));
    EXPECT_NE(why.find("face link"), std::string::npos) << why;
    child->neighbours[0] = f.block(0).children[0];
    // One half is exact in float, so subtracting it again restores the position bit for bit and
    // later checks see only their own damage.
    child->pos[1] += 0.5f;
    EXPECT_FALSE(orvex::forest_is_valid<D>(forest, &why));
    child->pos[1] -= 0.5f;
    // The child is at level 1, so a recorded maximum of 0 contradicts it.
    forest.max_lvl = 0;
    EXPECT_FALSE(orvex::forest_is_valid<D>(forest, &why));
    forest.max_lvl = 1;
    child->blocks_base = nullptr;
    EXPECT_FALSE(orvex::forest_is_valid<D>(forest, &why));
    child->blocks_base = forest.blocks.data;
    EXPECT_TRUE(orvex::forest_is_valid<D>(forest, &why)) << why;

    // Root 1 briefly looks divided, so balancing leaves it alone.
    OwnedForest<D> g({2, 1, 1});
    g.divide(0);
    Block<D> dummy{};
    g.block(1).children[0] = &dummy;
    // This puts level-2 blocks beside root 1 at level 0, a gap of two levels across one face.
    g.divide(g.block(0).children[1]->idx);
    // The fake child must go before the checks read it, and root 1 is fetched anew because the
    // division may have moved the array.
    g.block(1).children[0] = nullptr;
    EXPECT_TRUE(orvex::forest_is_valid<D>(g.forest(), &why)) << why;
    EXPECT_FALSE(orvex::is_balanced<D>(g.forest(), &why));
    EXPECT_NE(why.find("coarser"), std::string::npos) << why;
}

}  // namespace
