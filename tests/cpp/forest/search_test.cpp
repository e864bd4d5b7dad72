/*
 * Looks up blocks by position or by block coordinates and compares the result with the expected
 * block's address. The last argument of a single search is the level wanted, with -1 asking for
 * the leaf. Small undivided forests pin down the borders: faces, points outside, values that are
 * not finite and levels that do not exist. The batch search is then held to the single search, row
 * by row, on a randomly divided forest. Captured stderr shows that a plain miss is silent, while a
 * free forest slot is reported.
 */
#include "forest/search.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "forest_fixture.hpp"
#include "stderr_capture.hpp"

namespace {

using orvex::Block;

template <class T>
class Search : public ForDims<T> {};
TYPED_TEST_SUITE(Search, Dims);

TYPED_TEST(Search, RootsOfATwoRootForestWithTheUpperFaceNudge) {
    constexpr int D = TestFixture::D;
    OwnedForest<D> f({2, 1, 1}, 8.0f);
    const float inf = std::numeric_limits<float>::infinity();
    // With roots of edge 8, x = 8 is the shared face and belongs to the upper root, while 16, the
    // domain's own upper face, still counts as root 1. At 3e10 the root coordinate would be
    // 3.75e9, more than a 32-bit signed integer holds, and the answer must still be none.
    const struct {
        float x;
        int root;  // -1: none
    } cases[] = {{8.0f, 1},   {7.99f, 0}, {16.0f, 1}, {0.0f, 0},           {-0.001f, -1},
                 {16.1f, -1}, {inf, -1},  {-inf, -1}, {std::nanf(""), -1}, {3e10f, -1}};
    StderrCapture cap;
    for (const auto& c : cases) {
        const float p[3] = {c.x, 0.0f, 0.0f};
        const Block<D>* want = c.root < 0 ? nullptr : &f.block(c.root);
        EXPECT_EQ(Entries<D>::find_by_pos(f.idx, p, -1), want) << c.x;
    }
    EXPECT_EQ(cap.take(), "");
}

TYPED_TEST(Search, UpperFaceNudgeVanishesBeyondThirtyTwoRoots) {
    constexpr int D = TestFixture::D;
    OwnedForest<D> f40({40, 1, 1});
    OwnedForest<D> f32({32, 1, 1});
    // Floats just below 32 lie half as far apart as those between 32 and 64, so a small step
    // inwards can survive at 32 and be rounded away at 40. In 3D, z = 1.0 is an upper face too.
    const float p40[3] = {40, 0, 0}, p32[3] = {32, 0.5f, 1.0f};
    EXPECT_EQ(Entries<D>::find_by_pos(f40.idx, p40, -1), nullptr);
    EXPECT_EQ(Entries<D>::find_by_pos(f32.idx, p32, -1), &f32.block(31));
}

TYPED_TEST(Search, RequestedLevelOnAnUndividedForest) {
    constexpr int D = TestFixture::D;
    OwnedForest<D> f({2, 2, 2}, 4.0f);
    const float p[3] = {5, 1, 7};
    const auto* root = Entries<D>::find_by_pos(f.idx, p, -1);
    ASSERT_NE(root, nullptr);
    // With edge 4 the point (5, 1, 7) falls in root (1, 0, 1). Its index is 1 + 2 * 0 + 4 * 1 = 5
    // in 3D, and 1 in 2D, where z is ignored.
    EXPECT_EQ(root->idx, D == 2 ? 1u : 5u);
    EXPECT_EQ(Entries<D>::find_by_pos(f.idx, p, 0), root);
    // A requested level is exact: the coarser root is not handed out in place of a missing level-1
    // block.
    EXPECT_EQ(Entries<D>::find_by_pos(f.idx, p, 1), nullptr);
    EXPECT_EQ(Entries<D>::find_by_pos(f.idx, p, 127), nullptr);
}

// Scaling block coordinates by a block size and back is not exact in f32; the
// coordinates must still name their own block.
TYPED_TEST(Search, BlockCoordinatesNameTheirBlockExactly) {
    constexpr int D = TestFixture::D;
    OwnedForest<D> f({24, 1, 1}, 1.7f);
    for (std::int32_t x = 0; x < 24; ++x) {
        const std::int32_t c[3] = {x, 0, 0};
        EXPECT_EQ(Entries<D>::find_by_coords(f.idx, c, 0, -1), &f.block(x)) << x;
        EXPECT_EQ(Entries<D>::find_by_coords(f.idx, c, 0, 0), &f.block(x)) << x;
    }
    // At level 3 the block coordinates 8x .. 8x+7 all lie in root x.
    for (std::int32_t x : {0, 8 * 19 + 7, 8 * 23}) {
        // For example 159 / 8 = 19, the last level-3 column of root 19, and 184 / 8 = 23, the
        // first column of the last root.
        const std::int32_t c[3] = {x, 7, 0};
        EXPECT_EQ(Entries<D>::find_by_coords(f.idx, c, 3, -1), &f.block(x / 8)) << x;
    }
}

TYPED_TEST(Search, BlockCoordinatesOutsideTheForestNameNoBlock) {
    constexpr int D = TestFixture::D;
    OwnedForest<D> f({2, 1, 1}, 8.0f);
    // At level 1 the two roots span 0 to 3 in x and 0 to 1 in y, so 4 and 2 are the first
    // coordinates outside. Levels -1 and 31 are refused even at the origin.
    const struct {
        std::int32_t c[3];
        std::int8_t lvl;
    } cases[] = {
        {{2, 0, 0}, 0},  {{-1, 0, 0}, 0}, {{0, 1, 0}, 0},
        {{4, 0, 0}, 1},  {{0, 2, 0}, 1},  {{0, 0, 0}, -1},
        {{0, 0, 0}, 31}, {{0, -1, 0}, 5}, {{std::numeric_limits<std::int32_t>::max(), 0, 0}, 30}};
    StderrCapture cap;
    for (const auto& c : cases) {
        EXPECT_EQ(Entries<D>::find_by_coords(f.idx, c.c, c.lvl, -1), nullptr)
            << c.c[0] << " " << c.c[1] << " @" << int(c.lvl);
    }
    const std::int32_t inside[3] = {3, 1, 1};
    EXPECT_EQ(Entries<D>::find_by_coords(f.idx, inside, 1, -1), &f.block(1));
    EXPECT_EQ(cap.take(), "");
}

TYPED_TEST(Search, NullForestFindsNothing) {
    constexpr int D = TestFixture::D;
    const float p[3] = {0, 0, 0};
    EXPECT_EQ(
        orvex::find_block<D>(nullptr, orvex::BlockQuery<D>::position(p), orvex::OptLevel::none()),
        nullptr);
}

// The batch search answers every row as the single search does: points inside
// and outside the domain, on faces, at every level and at the leaf, for a
// small batch and for one large enough to be searched in cell order.
TYPED_TEST(Search, ManySearchesAtOnceMatchOneByOne) {
    constexpr int D = TestFixture::D;
    OwnedForest<D> f({3, 2, 2}, 4.0f, {true, false, false});
    std::mt19937 rng(11 + D);
    for (int i = 0; i < 40; ++i) {
        const std::uint64_t pick = rng() % f.forest().blocks.len;
        if (f.block(pick).is_leaf() && Entries<D>::lvl(&f.block(pick)) < 5) f.divide(pick);
    }
    std::uniform_real_distribution<float> coord(-2.0f, 14.0f);
    for (const std::size_t n : {300, 20000}) {
        // Rows are packed with D floats each, so row i starts at D * i, without a gap for z in 2D.
        std::vector<float> pos(D * n);
        std::vector<std::int8_t> levels(n);
        for (std::size_t i = 0; i < n; ++i) {
            for (int k = 0; k < D; ++k) {
                // Every fourth coordinate on a face of the level-3 grid.
                pos[D * i + k] = i % 4 == 0 ? std::floor(coord(rng) * 2.0f) * 0.5f : coord(rng);
            }
            // Levels run from -1 to 6. Divisions stop at level 5, so 6 is sure to miss. The inner
            // cast makes the subtraction signed; unsigned 0 - 1 would wrap.
            levels[i] = static_cast<std::int8_t>(static_cast<int>(rng() % 8) - 1);
        }
        // Null levels ask for the leaf in every row. The typed variable gives both entries of the
        // loop's list one type, which a bare nullptr would not.
        const std::int8_t* const leaves_only = nullptr;
        for (const std::int8_t* lv :
             {leaves_only, static_cast<const std::int8_t*>(levels.data())}) {
            // A row left unwritten keeps 77 and fails the comparison unless block 77 is its
            // answer; a miss has to be written as -1.
            std::vector<std::int64_t> out(n, 77);
            Entries<D>::find_blocks(f.idx, pos.data(), n, lv, out.data());
            std::size_t found = 0;
            for (std::size_t i = 0; i < n; ++i) {
                const Block<D>* b = Entries<D>::find_by_pos(f.idx, &pos[D * i], lv ? lv[i] : -1);
                ASSERT_EQ(out[i], b ? static_cast<std::int64_t>(b->idx) : -1) << "row " << i;
                found += b != nullptr;
            }
            EXPECT_GT(found, n / 20);  // both answers occur often
            EXPECT_LT(found, n);
        }
    }
}

TEST(SearchDiagnostics, FreeSlotFivePrintsTheInvalidForestMessage) {
    StderrCapture cap;
    ASSERT_EQ(forest3d__get_forest(5), nullptr);
    const float p[3] = {0, 0, 0};
    EXPECT_EQ(forest3d__find_block_by_pos(5, p, -1), nullptr);
    const std::string message =
        "error: Trying to call function from and invalid forest. "
        "octree.root.ForestCalls(3){ .forest_idx = 5 }\n";
    EXPECT_EQ(cap.take(), message);
    std::int64_t out[2] = {3, 3};
    const float two[6] = {0, 0, 0, 0, 0, 0};
    forest3d__find_blocks(5, two, 2, nullptr, out);
    EXPECT_EQ(out[0], -1);
    EXPECT_EQ(out[1], -1);
    // Two rows were asked for but the message appears once: the batch reports the bad forest per
    // call, not per row.
    EXPECT_EQ(cap.take(), message);
}

}  // namespace
