// The C++ object behind PyForest: one 3-D forest slot of the native table,
// with every check that keeps Python input away from native preconditions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "block_column.hpp"
#include "native.h"

namespace orvex::binding {

// Throws invalid_argument unless lvl is a usable level; the message names the
// value `name`, or `name[row]` for a row of an array.
template <class T>
void check_level(T lvl, const char* name, std::optional<std::uint64_t> row = std::nullopt) {
    if (std::cmp_greater_equal(lvl, 0) && std::cmp_less_equal(lvl, orvex::kMaxLevel)) return;
    const std::string where = row ? "[" + std::to_string(*row) + "]" : "";
    throw std::invalid_argument(std::string(name) + where + " must be between 0 and " +
                                std::to_string(orvex::kMaxLevel) + ", got " + std::to_string(lvl));
}

// Owns one forest slot from construction to destruction. Blocks are named by
// index, since division may move the native block array. Failures throw:
// std::invalid_argument (ValueError), std::out_of_range (IndexError),
// std::runtime_error (RuntimeError), std::bad_alloc (MemoryError).
class ForestHandle {
public:
    // root_counts: each in [1, 2^31); block_size finite and > 0 once narrowed to f32.
    ForestHandle(const std::array<std::int64_t, 3>& root_counts, double block_size,
                 const std::array<bool, 3>& periodic, const std::array<double, 3>& offset,
                 const std::array<double, 3>& scale);
    // A copy of a forest: made as above, then divided at divided[0],
    // divided[1], ... in turn (what divisions() gives), with runned[i] and
    // mem_idx[i] for block i. Throws invalid_argument, with the slot freed,
    // when a division is not of a leaf or makes more than its own eight
    // blocks, or when runned and mem_idx do not hold one value per block.
    ForestHandle(const std::array<std::int64_t, 3>& root_counts, double block_size,
                 const std::array<bool, 3>& periodic, const std::array<double, 3>& offset,
                 const std::array<double, 3>& scale, std::span<const std::int64_t> divided,
                 std::span<const bool> runned, std::span<const std::int64_t> mem_idx);
    ~ForestHandle();
    ForestHandle(const ForestHandle&) = delete;
    ForestHandle& operator=(const ForestHandle&) = delete;

    std::uint64_t slot() const { return slot_; }
    std::uint64_t n_blocks() const;
    std::int32_t max_lvl() const;
    float block_size() const;
    // Address of the native forest record; fixed for the handle's life.
    std::uintptr_t forest_addr() const;

    // Index checked against the current block count; throws out_of_range.
    std::uint64_t checked_index(std::int64_t idx) const;
    // blocks[idx]; valid only until the next division. idx must be checked.
    const Block3d& block(std::uint64_t idx) const;

    // Balanced division of a leaf below the deepest level; throws when the
    // block is not a leaf, is too deep, or stays undivided.
    void divide(std::int64_t idx);
    // Index of the block holding pos (forest units): the leaf, or the block of
    // exactly level lvl (0..30). Throws invalid_argument for a non-finite point
    // or one beyond 2^31 root blocks.
    std::optional<std::uint64_t> find_block(const std::array<double, 3>& pos,
                                            std::optional<std::int64_t> lvl) const;
    // out[i] = what find_block(pos[i], lvls[i]) names: the block index, or -1
    // for none. pos: n points of 3 floats; lvls: n levels checked by
    // check_level, or null for leaves; out: n values. Every point is checked
    // as find_block checks it before any search; a bad one throws
    // invalid_argument naming its row.
    void find_blocks(const float* pos, std::uint64_t n, const std::int8_t* lvls,
                     std::int64_t* out) const;
    // Divides, level by level, every leaf of level below a triangle's level
    // whose closed box, grown by margin lattice cells of that level, touches
    // the closed triangle, with 2:1 balance; answers the blocks made.
    // vertices: n_vertices rows of 3 floats (forest units); triangles:
    // n_triangles rows of 3 indices; levels: n_triangles levels already
    // checked by check_level, or null for `level` everywhere. Throws
    // invalid_argument before any division for a level outside 0..30, a
    // negative or non-finite margin, or a bad surface (check_surface);
    // bad_alloc when memory runs out (the divisions made remain; the forest
    // stays valid and balanced).
    std::uint64_t refine_to_surface(const float* vertices, std::uint64_t n_vertices,
                                    const std::uint32_t* triangles, std::uint64_t n_triangles,
                                    const std::int8_t* levels, std::int64_t level, double margin);
    // Divides, level by level, every leaf of level below `level` whose closed
    // box meets the closed box [lower, upper] (forest units), with 2:1
    // balance; answers the blocks made. Throws invalid_argument before any
    // division for a non-finite corner, lower above upper on an axis or a
    // level outside 0..30; bad_alloc as refine_to_surface.
    std::uint64_t refine_box(const std::array<double, 3>& lower, const std::array<double, 3>& upper,
                             std::int64_t level);
    // out[i] (n_blocks() bytes) for every block i: 1 for a leaf whose closed
    // box touches no triangle and whose centre lies inside (outside: outside)
    // the closed surface, and for a divided block all of whose leaves are 1.
    // Throws invalid_argument for a bad surface (check_surface) or an open one
    // (naming the number of open edges); bad_alloc when memory runs out.
    void mark_side(const float* vertices, std::uint64_t n_vertices, const std::uint32_t* triangles,
                   std::uint64_t n_triangles, bool outside, std::uint8_t* out) const;
    // For every block i: its level, its parent's index (-1 for a root), its
    // first child's index (-1 for a leaf) and its minimum corner (root-block
    // units) at corner[3i .. 3i+3). Each array holds n_blocks() rows.
    void block_arrays(std::int32_t* level, std::int64_t* parent, std::int64_t* first_child,
                      double* corner) const;
    // The divided blocks in the order they were divided. A division appends
    // its eight children, so the k-th is the parent of block roots + 8k.
    std::vector<std::int64_t> divisions() const;
    // OBJ text of every block outline, in forest or physical units.
    std::string to_obj(bool physical) const;

    // What the forest was made with, as the native record holds it.
    std::array<std::uint64_t, 3> root_counts() const;
    std::array<bool, 3> periodic() const;
    std::array<float, 3> offset() const;
    std::array<float, 3> scale() const;

    bool is_runned(std::uint64_t idx) const { return runned_[idx] != 0; }
    std::int64_t mem_idx(std::uint64_t idx) const { return mem_idx_[idx]; }
    void set_runned(std::int64_t idx, bool flag);
    void set_mem_idx(std::int64_t idx, std::int64_t value);
    // runned[i], mem_idx[i] for every block i at once; throws invalid_argument,
    // changing nothing, unless the span holds one value per block.
    void set_runned_flags(std::span<const bool> runned);
    void set_mem_indices(std::span<const std::int64_t> mem_idx);
    // Every block's flag (0 or 1) and memory index, by block index.
    const BlockColumn<std::uint8_t>& runned_flags() const { return runned_; }
    const BlockColumn<std::int64_t>& mem_indices() const { return mem_idx_; }

private:
    // Throws invalid_argument for a non-finite vertex, an index not below
    // n_vertices, or 2^32 or more triangles or vertices.
    static void check_surface(const float* vertices, std::uint64_t n_vertices,
                              const std::uint32_t* triangles, std::uint64_t n_triangles);
    // Gives blocks made since the last call their defaults: running, mem_idx = idx.
    void extend_block_attributes();

    std::uint64_t slot_;
    BlockColumn<std::uint8_t> runned_;
    BlockColumn<std::int64_t> mem_idx_;
};

}  // namespace orvex::binding
