#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/parallel.hpp"

namespace krinconv {
namespace {

// The helpers outlive each call: splits after one another, with the thread
// count raised and lowered between them, run every chunk once, on workers
// numbered below the count, and rethrow the lowest chunk's exception.
TEST(ForEachChunk, EveryChunkOnceOnWorkersBelowTheCountAcrossCalls) {
    for (const unsigned threads : {4u, 1u, 7u, 2u, 7u}) {
        set_thread_count(threads);
        for (const std::size_t chunks :
             {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{500}}) {
            const auto runs = std::make_unique<std::atomic<int>[]>(chunks);
            std::atomic<unsigned> highest{0};
            for_each_chunk(chunks, [&](std::size_t chunk, unsigned worker) {
                runs[chunk].fetch_add(1);
                for (unsigned seen = highest.load(); worker > seen;)
                    highest.compare_exchange_weak(seen, worker);
            });
            for (std::size_t chunk = 0; chunk < chunks; ++chunk)
                ASSERT_EQ(runs[chunk].load(), 1) << threads << " threads, chunk " << chunk;
            if (chunks > 0) {
                EXPECT_LT(highest.load(), std::min<std::size_t>(threads, chunks));
            }
        }
        try {
            for_each_chunk(300, [](std::size_t chunk, unsigned) {
                if (chunk % 100 == 37) throw std::runtime_error(std::to_string(chunk));
            });
            ADD_FAILURE() << "nothing thrown";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "37");
        }
    }
    set_thread_count(0);
}

}  // namespace
}  // namespace krinconv
