#include "base/stream_store.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "base/threads.hpp"

namespace orvex {
namespace {

struct Record {
    std::uint64_t words[16];
};

// Streamed records, on every thread and at every alignment the pointer may
// have, hold the bytes a plain copy gives once the batches have fenced.
TEST(StreamStore, GivesThePlainCopysBytesAtEveryAlignment) {
    constexpr std::size_t n = 5000;
    std::vector<Record> from(n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = 0; k < 16; ++k) from[i].words[k] = i * 977 + k * 0x9e3779b97f4a7c15u;
    for (const std::size_t shift : {0, 8}) {
        SCOPED_TRACE(shift);
        std::vector<unsigned char> bytes((n + 1) * sizeof(Record));
        auto* to = reinterpret_cast<Record*>(
            (reinterpret_cast<std::uintptr_t>(bytes.data()) + 15) / 16 * 16 + shift);
        for_each_range(n, 64, [&](std::size_t first, std::size_t last) {
            for (std::size_t i = first; i < last; ++i) stream_store(to[i], from[i]);
            stream_fence();
        });
        EXPECT_EQ(std::memcmp(to, from.data(), n * sizeof(Record)), 0);
    }
}

}  // namespace
}  // namespace orvex
