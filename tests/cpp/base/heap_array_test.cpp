#include "base/heap_array.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace c_heap = orvex::c_heap;

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kPage = 4096;

long minor_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Pages that the address sanitizer's shadow (an eighth of the memory) may add to
// a first write of `bytes` at an address new to it.
constexpr long shadow_pages(std::size_t bytes) {
#ifdef __SANITIZE_ADDRESS__
    return static_cast<long>(bytes / 8 / kPage) + 1;
#else
    (void)bytes;
    return 0;
#endif
}

// Page faults taken while writing every page of `bytes` at p.
long faults_writing(void* p, std::size_t bytes) {
    const long before = minor_faults();
    std::memset(p, 0x5a, bytes);
    return minor_faults() - before;
}

// Blocks of `sizes`, all live at once, every page written, then released.
void touch_all_and_release(const std::vector<std::size_t>& sizes) {
    std::vector<void*> blocks;
    for (const std::size_t bytes : sizes) {
        blocks.push_back(c_heap::allocate(bytes));
        ASSERT_NE(blocks.back(), nullptr);
        std::memset(blocks.back(), 0x22, bytes);
    }
    for (void* p : blocks) c_heap::release(p);
}

// Released large blocks are kept in every test, the module's setting; each
// test starts with none kept.
class LargeBlocks : public ::testing::Test {
protected:
    void SetUp() override {
        c_heap::keep_released_blocks();
        for (int i = 0; i < 3; ++i) c_heap::age_released_blocks();
    }
};

TEST_F(LargeBlocks, ARequestOfAboutTheSizeTakesTheReleasedBlocksPages) {
    touch_all_and_release({32 * kMiB});
    void* p = c_heap::allocate(32 * kMiB - 100);
    ASSERT_NE(p, nullptr);
    EXPECT_LT(faults_writing(p, 32 * kMiB - 100), 16);  // a fresh block takes 8192
    c_heap::release(p);
}

TEST_F(LargeBlocks, AShorterReleasedBlockGrowsForALargerRequest) {
    touch_all_and_release({16 * kMiB});
    void* p = c_heap::allocate(24 * kMiB);
    ASSERT_NE(p, nullptr);
    // Only the 8 MiB beyond the released block are fresh: 2048 pages.
    EXPECT_LT(faults_writing(p, 24 * kMiB), 2048 + 64 + shadow_pages(24 * kMiB));
    c_heap::release(p);
}

// Two requests after kept blocks of `kept` sizes: both get touched pages only.
struct TwoRequests {
    std::vector<std::size_t> kept;
    std::size_t first, second;
};

class LargeBlockRequests : public LargeBlocks, public ::testing::WithParamInterface<TwoRequests> {};

TEST_P(LargeBlockRequests, TakeKeptPagesOnly) {
    const TwoRequests r = GetParam();
    touch_all_and_release(r.kept);
    void* first = c_heap::allocate(r.first);
    void* second = c_heap::allocate(r.second);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_LT(faults_writing(first, r.first) + faults_writing(second, r.second), 16);
    c_heap::release(first);
    c_heap::release(second);
}

INSTANTIATE_TEST_SUITE_P(
    LargeBlocks, LargeBlockRequests,
    ::testing::Values(
        // a block far longer than the first request is cut, its tail kept for the second
        TwoRequests{{64 * kMiB}, 2 * kMiB, 62 * kMiB},
        // a block that fits is taken before a long one is cut
        TwoRequests{{64 * kMiB, 3 * kMiB}, 2 * kMiB, 64 * kMiB}));

TEST_F(LargeBlocks, ResizeKeepsTheContentAcrossTheSizes) {
    const struct {
        std::size_t from, to;
    } cases[] = {
        {1000, 3 * kMiB},          // a heap block becomes a mapping of its own
        {2 * kMiB, 40 * kMiB},     // a mapping grows
        {40 * kMiB, 2 * kMiB},     // and shrinks
        {3 * kMiB, 1000},          // a mapping stays one, however short
        {3 * kMiB, 3 * kMiB + 1},  // within its last page
    };
    for (const auto& c : cases) {
        auto* p = static_cast<std::uint8_t*>(c_heap::allocate(c.from));
        ASSERT_NE(p, nullptr);
        for (std::size_t i = 0; i < c.from; ++i) p[i] = static_cast<std::uint8_t>(i * 7 + 3);
        auto* q = static_cast<std::uint8_t*>(c_heap::resize(p, c.to));
        ASSERT_NE(q, nullptr) << c.from << " -> " << c.to;
        for (std::size_t i = 0; i < std::min(c.from, c.to); ++i)
            ASSERT_EQ(q[i], static_cast<std::uint8_t>(i * 7 + 3))
                << c.from << " -> " << c.to << " at " << i;
        std::memset(q, 0, c.to);  // all of it is writable
        c_heap::release(q);
    }
}

TEST_F(LargeBlocks, FailuresLeaveTheBlockAndTheCountsAsTheyWere) {
    const std::int64_t live = c_heap::live_blocks();
    c_heap::fail_after(0);
    EXPECT_EQ(c_heap::allocate(8 * kMiB), nullptr);
    c_heap::fail_after(-1);
    EXPECT_EQ(c_heap::live_blocks(), live);

    auto* p = static_cast<std::uint8_t*>(c_heap::allocate(8 * kMiB));
    ASSERT_NE(p, nullptr);
    p[8 * kMiB - 1] = 42;
    // More address space than any machine has: the system refuses the growth.
    EXPECT_EQ(c_heap::resize(p, std::size_t{1} << 62), nullptr);
    EXPECT_EQ(p[8 * kMiB - 1], 42);
    EXPECT_EQ(c_heap::allocate(std::size_t{1} << 62), nullptr);
    EXPECT_EQ(c_heap::live_blocks(), live + 1);
    c_heap::release(p);
    EXPECT_EQ(c_heap::live_blocks(), live);
}

TEST_F(LargeBlocks, ThreadsAllocateAndReleaseAtOnce) {
    const std::int64_t live = c_heap::live_blocks();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int round = 0; round < 50; ++round) {
                const std::size_t bytes =
                    (1 + (t + round) % 5) * kMiB + static_cast<std::size_t>(t);
                auto* p = static_cast<std::uint8_t*>(c_heap::allocate(bytes));
                ASSERT_NE(p, nullptr);
                p[0] = p[bytes - 1] = static_cast<std::uint8_t>(t);
                p = static_cast<std::uint8_t*>(c_heap::resize(p, bytes + kMiB));
                ASSERT_NE(p, nullptr);
                EXPECT_EQ(p[bytes - 1], static_cast<std::uint8_t>(t));
                c_heap::release(p);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(c_heap::live_blocks(), live);
}

TEST_F(LargeBlocks, ABlockCutShortLeavesItsTailForTheNextRequest) {
    void* p = c_heap::allocate(32 * kMiB);
    ASSERT_NE(p, nullptr);
    std::memset(p, 1, 32 * kMiB);
    ASSERT_EQ(c_heap::resize(p, 8 * kMiB), p);
    void* q = c_heap::allocate(24 * kMiB);
    ASSERT_NE(q, nullptr);
    EXPECT_LT(faults_writing(q, 24 * kMiB), 16);
    c_heap::release(q);
    c_heap::release(p);
}

// A live block grows while a released one is kept: the data moves into the
// kept block's touched pages, and only what it lacks is fresh.
struct Growth {
    std::size_t from, kept, to;
    long most_faults;  // growing in place would fault (to - from) / 4 KiB times
};

class LargeBlockGrowth : public LargeBlocks, public ::testing::WithParamInterface<Growth> {};

TEST_P(LargeBlockGrowth, MovesIntoAKeptBlock) {
    const Growth g = GetParam();
    auto* p = static_cast<std::uint8_t*>(c_heap::allocate(g.from));
    ASSERT_NE(p, nullptr);
    touch_all_and_release({g.kept});
    for (std::size_t i = 0; i < g.from; ++i) p[i] = static_cast<std::uint8_t>(i % 251);
    auto* q = static_cast<std::uint8_t*>(c_heap::resize(p, g.to));
    ASSERT_NE(q, nullptr);
    for (std::size_t i = 0; i < g.from; ++i) ASSERT_EQ(q[i], static_cast<std::uint8_t>(i % 251));
    EXPECT_LT(faults_writing(q, g.to), g.most_faults + shadow_pages(g.to));
    c_heap::release(q);
}

INSTANTIATE_TEST_SUITE_P(
    LargeBlocks, LargeBlockGrowth,
    ::testing::Values(Growth{4 * kMiB, 32 * kMiB, 30 * kMiB,
                             16},  // a kept block that fits
                                   // one that falls short: the 8 MiB beyond it are fresh
                      Growth{2 * kMiB, 24 * kMiB, 32 * kMiB, 2048 + 64}));

TEST_F(LargeBlocks, AReleasedBlockStaysUntilTheThirdAgeing) {
    touch_all_and_release({16 * kMiB});
    c_heap::age_released_blocks();
    c_heap::age_released_blocks();
    void* p = c_heap::allocate(16 * kMiB);
    ASSERT_NE(p, nullptr);
    EXPECT_LT(faults_writing(p, 16 * kMiB), 16);
    c_heap::release(p);  // kept again, from here
    for (int i = 0; i < 3; ++i) c_heap::age_released_blocks();
    p = c_heap::allocate(16 * kMiB);
    ASSERT_NE(p, nullptr);
    EXPECT_GE(faults_writing(p, 16 * kMiB), 4096 / 2);  // unmapped: fresh pages
    c_heap::release(p);
}

TEST_F(LargeBlocks, AFullCacheKeepsTheSixteenLongestBlocks) {
    // Twenty released blocks, the longest first, one page of each touched.
    std::vector<void*> blocks;
    for (int i = 19; i >= 0; --i) blocks.push_back(c_heap::allocate((8 + i) * kMiB));
    for (void* p : blocks) {
        ASSERT_NE(p, nullptr);
        std::memset(p, 1, kPage);
        c_heap::release(p);
    }
    // The sixteen longest serve requests of their sizes with their touched first page.
    long reused_faults = 0;
    for (int i = 4; i < 20; ++i) {
        void* p = c_heap::allocate((8 + i) * kMiB);
        ASSERT_NE(p, nullptr);
        reused_faults += faults_writing(p, kPage);
        blocks[static_cast<std::size_t>(i)] = p;
    }
    EXPECT_LT(reused_faults, 8);
    // The four shortest were unmapped: their sizes get fresh pages.
    for (int i = 0; i < 4; ++i) {
        blocks[static_cast<std::size_t>(i)] = c_heap::allocate((8 + i) * kMiB);
        ASSERT_NE(blocks[static_cast<std::size_t>(i)], nullptr);
        EXPECT_GE(faults_writing(blocks[static_cast<std::size_t>(i)], kPage), 1) << i;
    }
    for (void* p : blocks) c_heap::release(p);
}

}  // namespace
