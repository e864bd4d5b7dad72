// The batch protocol of a forest handle. A handle that has all three of
//   find_blocks(positions, lvls) -> int64 array, -1 where find_block gives None
//   runned_flags                 -> bool or uint8 array, one entry per block
//   mem_indices                  -> int64 array, one entry per block
// is asked for whole arrays of blocks instead of one find_block per node.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "base/threads.hpp"
#include "buffer.hpp"
#include "ref.hpp"

namespace bodynodes {

class BatchForest {
public:
    // Queries per find_blocks call: bounds the arrays made for one call.
    static constexpr std::size_t kChunk = std::size_t{1} << 16;
    // Queries per batch of the threads that fill a call's arrays.
    static constexpr std::size_t kFillBatch = std::size_t{1} << 12;

    // 1 when `forest` (borrowed, kept) offers the protocol: its two arrays are
    // then held and checked. 0 when it lacks one of the three names; -1 with
    // an exception (the handle's own, or TypeError for arrays of another form).
    int acquire(PyObject* forest);

    std::size_t n_blocks() const { return n_blocks_; }
    // block < n_blocks()
    bool runs(std::size_t block) const { return runned_.data<const std::uint8_t>()[block] != 0; }
    std::int64_t mem_idx(std::size_t block) const {
        return mem_indices_.data<const std::int64_t>()[block];
    }

    // Asks find_blocks for `n` queries, kChunk at a time. fill(k, pos, lvl)
    // writes query k (a float32 position and, when `with_levels`, an int8
    // level) and nothing else, on several threads at once, without Python;
    // take(k, block) gets its answer: -1 for none, else below n_blocks(),
    // and returns false with an exception to stop.
    template <class Fill, class Take>
    bool locate(std::size_t n, bool with_levels, Fill fill, Take take) const {
        return ask_in_chunks(n, with_levels, fill, [&](std::size_t first, const Query& q) {
            for (std::size_t k = 0; k < q.count(); ++k)
                if (!take(first + k, q.answer(k))) return false;
            return true;
        });
    }

    // The same with every answer stored: blocks[k] for query k (n entries).
    template <class Fill>
    bool find_all(std::size_t n, bool with_levels, Fill fill, std::int64_t* blocks) const {
        return ask_in_chunks(n, with_levels, fill, [&](std::size_t first, const Query& q) {
            q.answers_to(blocks + first);
            return true;
        });
    }

private:
    // The arrays of one find_blocks call and its checked answer.
    class Query {
    public:
        bool make(std::size_t count, bool with_levels);
        float* position(std::size_t k) const { return positions_.data<float>() + 3 * k; }
        std::int8_t& level(std::size_t k) const { return levels_.data<std::int8_t>()[k]; }
        // forest.find_blocks(positions, lvls or None); TypeError for an
        // answer of another form, ValueError for one of another length or
        // with a block index outside -1..n_blocks-1.
        bool ask(PyObject* forest, std::size_t n_blocks);
        std::int64_t answer(std::size_t k) const { return answer_.data<const std::int64_t>()[k]; }
        std::size_t count() const { return count_; }
        void answers_to(std::int64_t* out) const {
            std::copy_n(answer_.data<const std::int64_t>(), count_, out);
        }

    private:
        std::size_t count_ = 0;
        Ref positions_array_, levels_array_, answer_array_;
        Buffer positions_, levels_, answer_;
    };

    // Fills and asks each chunk of queries, then hands it to answered(first,
    // query), which returns false with an exception to stop.
    template <class Fill, class Answered>
    bool ask_in_chunks(std::size_t n, bool with_levels, Fill& fill, Answered answered) const {
        for (std::size_t first = 0; first < n; first += kChunk) {
            const std::size_t count = std::min(kChunk, n - first);
            Query q;
            if (!q.make(count, with_levels)) return false;
            orvex::for_each_in_batches(count, kFillBatch, [&](std::size_t k) {
                std::int8_t ignored = 0;
                fill(first + k, q.position(k), with_levels ? q.level(k) : ignored);
            });
            if (!q.ask(forest_, n_blocks_) || !answered(first, q)) return false;
        }
        return true;
    }

    PyObject* forest_ = nullptr;
    Ref runned_array_, mem_indices_array_;
    Buffer runned_, mem_indices_;
    std::size_t n_blocks_ = 0;
};

}  // namespace bodynodes
