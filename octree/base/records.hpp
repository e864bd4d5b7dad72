// Forest and block records. Other native code (the node generator, the Python
// bindings) reads these by address, so their layout is fixed and asserted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// Reached from the public header by relative path, so siblings are named as such.
#include "limits.hpp"

namespace orvex {

// Per-dimension constants shared by every forest algorithm.
template <int D>
struct DimTraits {
    static_assert(D == 2 || D == 3, "forests exist for D = 2 and D = 3");
    static constexpr int dim = D;
    static constexpr int n_children = 1 << D;  // 4 or 8
    static constexpr int n_faces = 2 * D;      // face links
    static constexpr int n_directions = D == 2 ? 8 : 26;
    static constexpr char name = D == 2 ? '2' : '3';
};

// Growable C-heap array: data address, length, capacity, allocator.
// `allocator` identifies the C heap; it is never null in a live forest.
template <class T>
struct HeapArray {
    T* data;
    std::uint64_t len;
    std::uint64_t cap;
    const void* allocator;
};

// Frozen: the Block and Forest fields in this order (offsets checked below), relied on by
// bodynodes and the solver, which read a forest by its address.
template <int D>
struct Block {
    Block* parent;                              // null exactly for roots
    Block* children[DimTraits<D>::n_children];  // all null for a leaf
    Block* neighbours[DimTraits<D>::n_faces];   // -x,+x,-y,+y(,-z,+z), same level
    std::uint64_t idx;                          // own position in Forest::blocks
    Block* blocks_base;                         // blocks.data when links were written
    float pos[D];                               // minimum corner, root-block units
    std::uint32_t reserved[2];                  // root marker: all ones in roots, else zero

    bool is_leaf() const { return children[0] == nullptr; }
};

template <int D>
struct Forest {
    HeapArray<Block<D>> blocks;
    std::uint64_t root_counts[D];
    float offset[D];
    float scale[D];
    float block_size;
    std::int32_t max_lvl;
    bool periodic[D];
    bool in_use;
};

// The forest table of one dimension: fixed slots, never moved.
template <int D>
struct ForestTable {
    Forest<D> slots[kForestSlots];
};

// A forest named by its slot in the table of its dimension, looked up before
// each operation; printed in diagnostics under this name.
template <int D>
struct ForestCalls {
    std::uintptr_t forest_idx;
};

static_assert(std::is_standard_layout_v<Block<3>> && std::is_trivial_v<Block<3>>);
static_assert(std::is_standard_layout_v<Forest<3>> && std::is_trivial_v<Forest<3>>);
static_assert(sizeof(HeapArray<Block<3>>) == 32);
static_assert(offsetof(Block<3>, parent) == 0);
static_assert(offsetof(Block<3>, children) == 8);
static_assert(offsetof(Block<3>, neighbours) == 72);
static_assert(offsetof(Block<3>, idx) == 120);
static_assert(offsetof(Block<3>, blocks_base) == 128);
static_assert(offsetof(Block<3>, pos) == 136);
static_assert(offsetof(Block<3>, reserved) == 148);
static_assert(sizeof(Block<3>) == 160);
static_assert(offsetof(Block<2>, neighbours) == 40);
static_assert(offsetof(Block<2>, idx) == 72);
static_assert(offsetof(Block<2>, blocks_base) == 80);
static_assert(offsetof(Block<2>, pos) == 88);
static_assert(offsetof(Block<2>, reserved) == 96);
static_assert(sizeof(Block<2>) == 104);
static_assert(offsetof(Forest<3>, blocks) == 0);
static_assert(offsetof(Forest<3>, root_counts) == 32);
static_assert(offsetof(Forest<3>, offset) == 56);
static_assert(offsetof(Forest<3>, scale) == 68);
static_assert(offsetof(Forest<3>, block_size) == 80);
static_assert(offsetof(Forest<3>, max_lvl) == 84);
static_assert(offsetof(Forest<3>, periodic) == 88);
static_assert(offsetof(Forest<3>, in_use) == 91);
static_assert(sizeof(Forest<3>) == 96);
static_assert(offsetof(Forest<2>, root_counts) == 32);
static_assert(offsetof(Forest<2>, offset) == 48);
static_assert(offsetof(Forest<2>, scale) == 56);
static_assert(offsetof(Forest<2>, block_size) == 64);
static_assert(offsetof(Forest<2>, max_lvl) == 68);
static_assert(offsetof(Forest<2>, periodic) == 72);
static_assert(offsetof(Forest<2>, in_use) == 74);
static_assert(sizeof(Forest<2>) == 80);
static_assert(sizeof(ForestCalls<3>) == sizeof(void*));

}  // namespace orvex
