// The extern "C" entries of each dimension behind one name, so that every test
// is written once and run for D = 2 and D = 3.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <type_traits>

#include "native.h"

// Declared without a body, so using any dimension other than the two specialised below fails to
// compile.
template <int D>
struct Entries;

template <>
struct Entries<2> {
    // Constants holding function pointers. auto takes each entry's own type, which differs between
    // the dimensions because the block and forest types do.
    static constexpr auto create = forest2d__create;
    static constexpr auto free = forest2d__free;
    static constexpr auto get_forest = forest2d__get_forest;
    static constexpr auto get_block = forest2d__get_block;
    static constexpr auto n_blocks = forest2d__n_blocks;
    static constexpr auto block_size = forest2d__block_size;
    static constexpr auto max_lvl = forest2d__max_lvl;
    static constexpr auto block_min = forest2d__block_min;
    static constexpr auto block_max = forest2d__block_max;
    static constexpr auto block_phys_min = forest2d__block_phys_min;
    static constexpr auto block_phys_max = forest2d__block_phys_max;
    static constexpr auto block_node_coords = forest2d__block_node_coords;
    static constexpr auto block_edge = forest2d__block_edge;
    static constexpr auto find_by_pos = forest2d__find_block_by_pos;
    static constexpr auto find_by_coords = forest2d__find_block_by_coords;
    static constexpr auto find_blocks = forest2d__find_blocks;
    static constexpr auto divide = forest2d__divide_block;
    static constexpr auto to_obj = forest2d__to_obj;
    // From here on the entries work on a block pointer; apart from create, those above start from
    // a forest index.
    static constexpr auto neighbour = block2d__neighbour;
    static constexpr auto neighbour_any_lvl = block2d__neighbour_any_lvl;
    static constexpr auto quadrant_in_parent = block2d__quadrant_in_parent;
    static constexpr auto child_number_in_parent = block2d__child_number_in_parent;
    static constexpr auto child_by_number = block2d__child_by_number;
    static constexpr auto child_by_quadrant = block2d__child_by_quadrant;
    static constexpr auto has_leaf_child = block2d__has_leaf_child;
    static constexpr auto lvl = block2d__lvl;
};

// Must offer the same member names as the 2D version, since a typed test is compiled against both.
// An entry added to one belongs in the other too.
template <>
struct Entries<3> {
    static constexpr auto create = forest3d__create;
    static constexpr auto free = forest3d__free;
    static constexpr auto get_forest = forest3d__get_forest;
    static constexpr auto get_block = forest3d__get_block;
    static constexpr auto n_blocks = forest3d__n_blocks;
    static constexpr auto block_size = forest3d__block_size;
    static constexpr auto max_lvl = forest3d__max_lvl;
    static constexpr auto block_min = forest3d__block_min;
    static constexpr auto block_max = forest3d__block_max;
    static constexpr auto block_phys_min = forest3d__block_phys_min;
    static constexpr auto block_phys_max = forest3d__block_phys_max;
    static constexpr auto block_node_coords = forest3d__block_node_coords;
    static constexpr auto block_edge = forest3d__block_edge;
    static constexpr auto find_by_pos = forest3d__find_block_by_pos;
    static constexpr auto find_by_coords = forest3d__find_block_by_coords;
    static constexpr auto find_blocks = forest3d__find_blocks;
    static constexpr auto divide = forest3d__divide_block;
    static constexpr auto to_obj = forest3d__to_obj;
    static constexpr auto neighbour = block3d__neighbour;
    static constexpr auto neighbour_any_lvl = block3d__neighbour_any_lvl;
    static constexpr auto quadrant_in_parent = block3d__quadrant_in_parent;
    static constexpr auto child_number_in_parent = block3d__child_number_in_parent;
    static constexpr auto child_by_number = block3d__child_by_number;
    static constexpr auto child_by_quadrant = block3d__child_by_quadrant;
    static constexpr auto has_leaf_child = block3d__has_leaf_child;
    static constexpr auto lvl = block3d__lvl;
};

template <int D>
using Vec = std::array<float, D>;

// A forest slot freed at the end of the test. Counts and flags beyond D are ignored.
template <int D>
class OwnedForest {
public:
    // The defaults make forest units, physical units and root-block units coincide, with no
    // periodic border. Tests name only what they vary.
    explicit OwnedForest(std::array<std::uint64_t, 3> counts, float block_size = 1.0f,
                         std::array<bool, 3> periodic = {}, Vec<3> offset = {0, 0, 0},
                         Vec<3> scale = {1, 1, 1}) {
        std::uint8_t flags[3];
        // The entry takes its flags as bytes, so each bool is turned into 0 or 1 first.
        for (int k = 0; k < 3; ++k) flags[k] = periodic[k] ? 1 : 0;
        idx = Entries<D>::create(counts.data(), flags, block_size, offset.data(), scale.data());
    }
    ~OwnedForest() {
        // Without a slot there is nothing to give back.
        if (idx != orvex::kNoForest) Entries<D>::free(idx);
    }
    // A copy would free the same slot a second time. Deleting the copy operations also leaves the
    // class without moves.
    OwnedForest(const OwnedForest&) = delete;
    OwnedForest& operator=(const OwnedForest&) = delete;

    // The pointer is followed unchecked, so idx must name a live forest. Changes made through the
    // reference reach the forest itself, which some tests use to break links on purpose.
    orvex::Forest<D>& forest() const { return *Entries<D>::get_forest(idx); }
    // Refers straight into the block array. A division may move that array, so fetch the block
    // again afterwards instead of keeping the reference.
    orvex::Block<D>& block(std::uint64_t i) const { return *Entries<D>::get_block(idx, i); }
    void divide(std::uint64_t i) const { Entries<D>::divide(idx, i); }
    // The block holding the point given in root-block units (leaf, or at `level`).
    orvex::Block<D>* at(Vec<3> p, std::int8_t level = -1) const {
        // Scales the local copy of the point from root blocks to forest units: with a block size
        // of 8, 0.5 becomes 4. All three values are scaled, and a 2D search ignores the last.
        for (float& v : p) v *= forest().block_size;
        return Entries<D>::find_by_pos(idx, p.data(), level);
    }

    // Public because tests pass it straight to the entries that have no wrapper here.
    std::uint64_t idx;
};

using Dims = ::testing::Types<std::integral_constant<int, 2>, std::integral_constant<int, 3>>;

// Typed fixture: `D` is the dimension of the running instance.
template <class T>
class ForDims : public ::testing::Test {
protected:
    // Tests read it as TestFixture::D, because a name from a base class that depends on a template
    // parameter is not found unqualified.
    static constexpr int D = T::value;
};
