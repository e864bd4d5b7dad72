#include "base/stable_rank.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace orvex {
namespace {

// The rank of every key in std::stable_sort's order of the keys.
std::vector<std::int64_t> stable_sort_ranks(const std::vector<std::int64_t>& keys) {
    std::vector<std::size_t> order(keys.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::ranges::stable_sort(order, {}, [&](std::size_t i) { return keys[i]; });
    std::vector<std::int64_t> rank(keys.size());
    for (std::size_t j = 0; j < order.size(); ++j) rank[order[j]] = static_cast<std::int64_t>(j);
    return rank;
}

struct Keys {
    std::size_t n;
    std::int64_t lo, hi;  // drawn from [lo, hi]
};

// Counted (few values, many parts; one value; negative keys) and sorted (a
// span far wider than the keys) alike give the stable order's ranks.
TEST(RankStably, GivesTheRanksOfTheStableOrder) {
    const Keys cases[] = {{200000, 0, 2175},  {200000, 5, 5},   {100000, -900, 900},
                          {50000, 0, 1 << 30}, {1, 7, 7},       {3000, -4, 4}};
    std::mt19937_64 rng(3);
    for (const Keys& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " keys in " << c.lo << ".." << c.hi);
        std::uniform_int_distribution<std::int64_t> draw(c.lo, c.hi);
        std::vector<std::int64_t> keys(c.n);
        for (std::int64_t& k : keys) k = draw(rng);
        // Runs of equal keys, as nodes of one block come.
        std::ranges::sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(c.n / 2));
        const std::vector<std::int64_t> want = stable_sort_ranks(keys);
        rank_stably(keys);
        EXPECT_EQ(keys, want);
    }
}

}  // namespace
}  // namespace orvex
