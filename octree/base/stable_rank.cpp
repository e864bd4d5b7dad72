#include "base/stable_rank.hpp"

#include <algorithm>
#include <numeric>
#include <utility>
#include <vector>

#include "base/threads.hpp"

namespace orvex {

void rank_stably(std::span<std::int64_t> keys) {
    if (keys.empty()) return;
    const auto [lo, hi] = std::ranges::minmax(keys);
    const std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
    if (span <= keys.size() + (std::uint64_t{1} << 16)) {
        const auto slot = [lo](std::int64_t k) {
            return static_cast<std::size_t>(static_cast<std::uint64_t>(k) -
                                            static_cast<std::uint64_t>(lo));
        };
        // Counted in parts on every thread: the keys of one value in part p
        // come after that value's keys in the parts before. The ranks are
        // those of the one stable order whatever the parts; as many parts as
        // keep the counts within the keys' number. Each part's counts lie
        // together, so that no two threads write to one cache line.
        const std::size_t values = static_cast<std::size_t>(span) + 1;
        const std::size_t parts = std::clamp<std::size_t>(keys.size() / values, 1, 64);
        const std::size_t per_part = (keys.size() + parts - 1) / parts;
        std::vector<std::int64_t> next(values * parts, 0);  // [part * values + value]
        const auto each = [&](std::size_t p, auto&& f) {
            for (std::size_t i = p * per_part; i < std::min(keys.size(), (p + 1) * per_part); ++i)
                f(keys[i], next[p * values + slot(keys[i])]);
        };
        for_each_batch(parts, [&](std::size_t p) {
            each(p, [](std::int64_t, std::int64_t& count) { ++count; });
        });
        std::int64_t before = 0;
        for (std::size_t v = 0; v < values; ++v)
            for (std::size_t p = 0; p < parts; ++p)
                before += std::exchange(next[p * values + v], before);
        for_each_batch(parts, [&](std::size_t p) {
            each(p, [](std::int64_t& key, std::int64_t& rank) { key = rank++; });
        });
        return;
    }
    std::vector<std::size_t> order(keys.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::ranges::stable_sort(order, {}, [&](std::size_t i) { return keys[i]; });
    for (std::size_t j = 0; j < order.size(); ++j) keys[order[j]] = static_cast<std::int64_t>(j);
}

}  // namespace orvex
