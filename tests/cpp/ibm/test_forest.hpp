// A 3-D forest made and refined through the forest entries, freed on scope exit.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "ibm/level_geometry.hpp"
#include "ibm/vec3.hpp"
#include "native.h"

namespace orvex::test {

// Axis-aligned box in forest units; `max` is exclusive.
struct Box {
    Vec3f min, max;
};

class TestForest {
public:
    explicit TestForest(std::array<std::uint64_t, 3> roots, float block_size = 1.0f) {
        const std::uint8_t periodic[3] = {0, 0, 0};
        const float offset[3] = {0, 0, 0}, scale[3] = {1, 1, 1};
        idx_ = forest3d__create(roots.data(), periodic, block_size, offset, scale);
        EXPECT_NE(idx_, kNoForest);
    }
    ~TestForest() { forest3d__free(idx_); }
    TestForest(const TestForest&) = delete;
    TestForest& operator=(const TestForest&) = delete;

    const Forest3d* get() const { return forest3d__get_forest(idx_); }
    std::uint64_t n_blocks() const { return get()->blocks.len; }
    const Block3d& block(std::uint64_t i) const { return get()->blocks.data[i]; }

    void divide(std::uint64_t block_idx) { forest3d__divide_block(idx_, block_idx); }

    Box box(const Block3d& b) const {
        const float s = get()->block_size, e = s * half_power(block3d__lvl(&b));
        const Vec3f lo{b.pos[0] * s, b.pos[1] * s, b.pos[2] * s};
        return {lo, {lo.x + e, lo.y + e, lo.z + e}};
    }

    // Divides, level by level below `lvl`, every leaf whose box satisfies pred.
    void refine_where(int lvl, const std::function<bool(const Box&)>& pred) {
        for (int l = 0; l < lvl; ++l) {
            std::vector<std::uint64_t> todo;
            for (std::uint64_t i = 0; i < n_blocks(); ++i)
                if (block(i).is_leaf() && block3d__lvl(&block(i)) == l && pred(box(block(i))))
                    todo.push_back(i);
            for (std::uint64_t i : todo)
                if (block(i).is_leaf()) divide(i);
        }
    }

    // The block of level lvl whose box holds p, by a scan of every block.
    const Block3d* holder(Vec3f p, int lvl) const {
        for (std::uint64_t i = 0; i < n_blocks(); ++i) {
            const Box b = box(block(i));
            if (block3d__lvl(&block(i)) == lvl && b.min.x <= p.x && p.x < b.max.x &&
                b.min.y <= p.y && p.y < b.max.y && b.min.z <= p.z && p.z < b.max.z)
                return &block(i);
        }
        return nullptr;
    }

private:
    std::uint64_t idx_ = kNoForest;
};

inline bool overlaps(const Box& a, const Box& b) {
    return a.min.x < b.max.x && b.min.x < a.max.x && a.min.y < b.max.y && b.min.y < a.max.y &&
           a.min.z < b.max.z && b.min.z < a.max.z;
}

}  // namespace orvex::test
