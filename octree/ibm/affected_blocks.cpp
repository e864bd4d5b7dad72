#include "ibm/affected_blocks.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <vector>

#include "base/threads.hpp"

#include "forest/search.hpp"
#include "ibm/cell_key_set.hpp"
#include "ibm/level_geometry.hpp"

namespace orvex {
namespace {

// The level-lvl cells that a support cube reaches, an inclusive range per
// axis cut to the forest's cells: the cells of the cube's two corners and
// every cell between them.
struct CellBox {
    std::int32_t lo[3], hi[3];
    std::int8_t lvl;
    friend bool operator==(const CellBox&, const CellBox&) = default;
};

// Cells along each axis up to which a box is looked up cell by cell; wider
// boxes walk the forest instead, whose blocks bound the work.
constexpr std::int64_t kCellsPerAxisLookedUp = 4;

// False when the cube misses the forest's cells (or a coordinate is NaN).
bool support_cells(const nodeIBM& n, const Forest<3>& forest, KernelSupport support, CellBox& box) {
    const LevelCells cells(forest.block_size, n.lvl);
    const float h = support.delta_dirac_size * half_power(n.lvl);
    const Vec3f p = load_vec3(n.normal) * support.normal_factor + load_vec3(n.pos);
    const float lo[3] = {p.x - h, p.y - h, p.z - h}, hi[3] = {p.x + h, p.y + h, p.z + h};
    for (int k = 0; k < 3; ++k) {
        const std::int64_t last = std::min<std::int64_t>(
            INT32_MAX, static_cast<std::int64_t>(forest.root_counts[k] << n.lvl) - 1);
        const float a = cells.floor_axis(lo[k]), b = cells.floor_axis(hi[k]);
        if (!(a <= static_cast<float>(last) && b >= 0.0f)) return false;
        box.lo[k] = a < 0.0f ? 0 : static_cast<std::int32_t>(a);
        box.hi[k] = b > static_cast<float>(last) ? static_cast<std::int32_t>(last)
                                                 : static_cast<std::int32_t>(b);
    }
    box.lvl = n.lvl;
    return true;
}

bool looked_up_cell_by_cell(const CellBox& box) {
    for (int k = 0; k < 3; ++k)
        if (std::int64_t{box.hi[k]} - box.lo[k] >= kCellsPerAxisLookedUp) return false;
    return true;
}

// Narrow boxes become cell keys, shared between nodes; wide ones are kept
// whole. Consecutive nodes mostly share their cells: repeats skip the set.
Result<void> collect(const nodeIBM* nodes, std::uint64_t n_nodes, const Forest<3>& forest,
                     KernelSupport support, CellKeySet& keys, UniqueHeapArray<CellBox>& wide) {
    bool have_last = false;
    CellKey last{};
    for (std::uint64_t i = 0; i < n_nodes; ++i) {
        CellBox box;
        if (!support_cells(nodes[i], forest, support, box)) continue;
        if (!looked_up_cell_by_cell(box)) {
            if (wide.empty() || !(wide[wide.size() - 1] == box))
                if (auto r = wide.push_back(box); !r) return r;
            continue;
        }
        // 64-bit counters: a range may end at INT32_MAX.
        for (std::int64_t x = box.lo[0]; x <= box.hi[0]; ++x)
            for (std::int64_t y = box.lo[1]; y <= box.hi[1]; ++y)
                for (std::int64_t z = box.lo[2]; z <= box.hi[2]; ++z) {
                    const CellKey k{{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                                     static_cast<std::int32_t>(z)},
                                    box.lvl};
                    if (have_last && k == last) continue;
                    if (auto r = keys.insert(k); !r) return r;
                    last = k;
                    have_last = true;
                }
    }
    return {};
}

// Marks the blocks of level box.lvl below b (of level `depth`, at integer
// block coordinates `cell` of that level) whose cells lie in the box.
void mark_box_below(const Block<3>& b, int depth, const std::int64_t (&cell)[3], const CellBox& box,
                    std::uint8_t* affected) {
    if (depth == box.lvl) {
        std::atomic_ref(affected[b.idx]).store(1, std::memory_order_relaxed);
        return;
    }
    if (b.is_leaf()) return;
    // A child spans 2^shift cells of the box's level along each axis.
    const int shift = box.lvl - depth - 1;
    for (int c = 0; c < DimTraits<3>::n_children; ++c) {
        std::int64_t child[3];
        bool meets = true;
        for (int k = 0; k < 3; ++k) {
            child[k] = 2 * cell[k] + ((c >> k) & 1);
            meets = meets && (child[k] << shift) <= box.hi[k] &&
                    ((child[k] + 1) << shift) - 1 >= box.lo[k];
        }
        if (meets) mark_box_below(*b.children[c], depth + 1, child, box, affected);
    }
}

void mark_box(const Forest<3>& forest, const CellBox& box, std::uint8_t* affected) {
    const std::uint64_t nx = forest.root_counts[0], ny = forest.root_counts[1];
    for (std::int64_t z = box.lo[2] >> box.lvl; z <= box.hi[2] >> box.lvl; ++z)
        for (std::int64_t y = box.lo[1] >> box.lvl; y <= box.hi[1] >> box.lvl; ++y)
            for (std::int64_t x = box.lo[0] >> box.lvl; x <= box.hi[0] >> box.lvl; ++x) {
                // Roots come first in the block array, x fastest.
                const std::uint64_t root =
                    static_cast<std::uint64_t>(x) +
                    nx * (static_cast<std::uint64_t>(y) + ny * static_cast<std::uint64_t>(z));
                const std::int64_t cell[3] = {x, y, z};
                mark_box_below(forest.blocks.data[root], 0, cell, box, affected);
            }
}

}  // namespace

Result<void> set_blocks_as_affected_by_ibm_geometry_nodes(const nodeIBM* nodes,
                                                          std::uint64_t n_nodes,
                                                          const Forest<3>& forest,
                                                          std::uint8_t* affected,
                                                          KernelSupport support) try {
    // The mask is a union: batches of nodes collect their cells apart, and
    // nothing is marked unless every batch found room for its cells.
    struct Batch {
        CellKeySet keys;
        UniqueHeapArray<CellBox> wide;
        Result<void> collected;
    };
    constexpr std::size_t kNodesPerBatch = std::size_t{1} << 16;
    std::vector<Batch> batches(batches_of(n_nodes, kNodesPerBatch));
    for_each_batch(batches.size(), [&](std::size_t i) {
        const std::uint64_t first = i * kNodesPerBatch;
        batches[i].collected =
            collect(nodes + first, std::min<std::uint64_t>(kNodesPerBatch, n_nodes - first),
                    forest, support, batches[i].keys, batches[i].wide);
    });
    for (const Batch& batch : batches)
        if (!batch.collected) return batch.collected;
    for_each_batch(batches.size(), [&](std::size_t i) {
        std::uint8_t* const marks = affected;
        for (const CellKey& k : batches[i].keys) {
            const std::int32_t coords[3] = {k.cell.x, k.cell.y, k.cell.z};
            // A block found with a requested level has exactly that level.
            const Block<3>* b = find_block<3>(&forest, BlockQuery<3>::coordinates(coords, k.lvl),
                                              OptLevel::at(static_cast<std::uint8_t>(k.lvl)));
            if (b != nullptr) std::atomic_ref(marks[b->idx]).store(1, std::memory_order_relaxed);
        }
        for (const CellBox& box : batches[i].wide) mark_box(forest, box, marks);
    });
    return {};
} catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
}

}  // namespace orvex
