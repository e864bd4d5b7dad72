#include "ibm/geometry_nodes.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "ibm/block_lookup.hpp"
#include "ibm/level_geometry.hpp"

namespace orvex {
namespace {

// The last level-lvl cell of the forest along each axis.
struct ForestCells {
    std::int64_t last[3];
    ForestCells(const Forest<3>& forest, int lvl) {
        for (int k = 0; k < 3; ++k)
            last[k] = static_cast<std::int64_t>(forest.root_counts[k] << lvl) - 1;
    }
};

bool bounding_cells_touch_level(const GeomTriangle& t, const LevelBlockLookup& blocks,
                                const LevelCells& cells, const ForestCells& forest) {
    const LevelCell a = cells.of(t.corner0), b = cells.of(t.corner1), c = cells.of(t.corner2);
    // Cells outside the forest hold no block, so the box is cut to the
    // forest: a large or far triangle costs no more than the forest's cells.
    const auto lo = [](std::int32_t u, std::int32_t v, std::int32_t w) {
        return std::max<std::int64_t>(0, std::min(u, std::min(v, w)));
    };
    const auto hi = [&](std::int32_t u, std::int32_t v, std::int32_t w, int k) {
        return std::min<std::int64_t>(forest.last[k], std::max(u, std::max(v, w)));
    };
    // 64-bit counters: a cell range may end at INT32_MAX.
    for (std::int64_t ix = lo(a.x, b.x, c.x); ix <= hi(a.x, b.x, c.x, 0); ++ix)
        for (std::int64_t iy = lo(a.y, b.y, c.y); iy <= hi(a.y, b.y, c.y, 1); ++iy)
            for (std::int64_t iz = lo(a.z, b.z, c.z); iz <= hi(a.z, b.z, c.z, 2); ++iz)
                // A block found with a requested level has exactly that level.
                if (blocks.at_cell({static_cast<std::int32_t>(ix), static_cast<std::int32_t>(iy),
                                    static_cast<std::int32_t>(iz)}) != nullptr)
                    return true;
    return false;
}

// One level's test of whether a triangle touches a block of that level.
class LevelTouch {
public:
    LevelTouch(const Forest<3>& forest, int lvl)
        : blocks_(forest, lvl), cells_(forest.block_size, lvl), forest_cells_(forest, lvl) {}

    bool operator()(const GeomTriangle& t) {
        return blocks_.at(t.corner0) != nullptr || blocks_.at(t.corner1) != nullptr ||
               blocks_.at(t.corner2) != nullptr ||
               bounding_cells_touch_level(t, blocks_, cells_, forest_cells_);
    }

private:
    LevelBlockLookup blocks_;
    LevelCells cells_;
    ForestCells forest_cells_;
};

// Swap-removes, in order, every element for which keep(element) is false,
// and the same positions of `rows` (null allowed).
template <class T, class Keep>
void swap_remove_unless(UniqueHeapArray<T>& list, Keep&& keep, SourceRows* rows = nullptr) {
    std::size_t i = 0;
    while (i < list.size()) {
        if (keep(list[i])) {
            ++i;
            continue;
        }
        list.swap_remove(i);
        if (rows != nullptr) rows->swap_remove(i);
    }
}

Vec3f centroid(const GeomTriangle& t) { return ((t.corner0 + t.corner1) + t.corner2) / 3.0f; }

// Appends a node for each triangle w[i], i in `level` order, whose centroid
// lies in the box and in a block of level lvl; with `rows`, the row of each
// node's triangle goes to `node_rows`.
Result<void> append_level_nodes(const TriangleList& w, const UniqueHeapArray<std::size_t>& level,
                                const Forest<3>& forest, int lvl, const NodeBox& box,
                                NodeArray& nodes, const SourceRows* rows, SourceRows* node_rows) {
    if (auto r = nodes.reserve_more(level.size()); !r) return r;
    if (rows != nullptr)
        if (auto r = node_rows->reserve_more(level.size()); !r) return r;
    LevelBlockLookup blocks(forest, lvl);
    for (std::size_t i : level) {
        const GeomTriangle& t = w[i];
        const Vec3f c = centroid(t);
        if (!box.holds(c) || blocks.at(c) == nullptr) continue;
        nodeIBM& n = nodes.push_back_zeroed_unchecked();
        n.global_idx = nodes.size() - 1;
        n.pos[0] = c.x;
        n.pos[1] = c.y;
        n.pos[2] = c.z;
        n.normal[0] = t.normal.x;
        n.normal[1] = t.normal.y;
        n.normal[2] = t.normal.z;
        n.area = t.area;
        n.lvl = static_cast<std::int8_t>(lvl);
        if (rows != nullptr) node_rows->push_back_unchecked((*rows)[i]);
    }
    return {};
}

// OutOfMemory, with memory.level, .pieces and .bytes set, when splitting w to
// max_area would make more pieces than fit the budget beside the n_nodes made.
Result<void> split_fits(const TriangleList& w, float max_area, std::size_t n_nodes, int lvl,
                        NodeBuildMemory& memory) {
    std::uint64_t pieces = 0, bytes = 0;
    for (const GeomTriangle& t : w)
        if (__builtin_add_overflow(pieces, split_pieces(t, max_area), &pieces)) {
            pieces = UINT64_MAX;
            break;
        }
    if (__builtin_mul_overflow(pieces, sizeof(GeomTriangle), &bytes) ||
        __builtin_add_overflow(bytes, n_nodes * sizeof(nodeIBM), &bytes))
        bytes = UINT64_MAX;
    if (bytes <= memory.budget) return {};
    memory.level = lvl;
    memory.pieces = pieces;
    memory.bytes = bytes;
    return std::unexpected(Error::OutOfMemory);
}

}  // namespace

AreaWindow level_area_window(float min_area_lvl0, float max_area_lvl0, int lvl) {
    const float f = four_pow(lvl);
    return {min_area_lvl0 / f, max_area_lvl0 / f};
}

bool NodeBox::holds(Vec3f c) const {
    const float eps = 1e-6f;
    return !(start.x > c.x + eps) && !(end.x < c.x - eps) && !(end.y < c.y - eps) &&
           !(end.z < c.z - eps) && !(start.y > c.y + eps) && !(start.z > c.z + eps);
}

void prune_triangles_outside_level(TriangleList& list, const Forest<3>& forest, int lvl,
                                   SourceRows* rows) {
    swap_remove_unless(list, LevelTouch(forest, lvl), rows);
    list.shrink_to_fit();
    if (rows != nullptr) rows->shrink_to_fit();
}

Result<NodeArray> build_geometry_nodes(TriangleList w, const Forest<3>& forest,
                                       AreaWindow lvl0_window, const NodeBox& box,
                                       NodeBuildMemory& memory, SourceRows* node_rows) {
    NodeArray nodes;
    // The working list's rows, kept only for a caller that asks for them.
    SourceRows rows;
    SourceRows* const kept_rows = node_rows != nullptr ? &rows : nullptr;
    if (kept_rows != nullptr) {
        if (auto r = rows.reserve(w.size()); !r) return std::unexpected(r.error());
        for (std::size_t i = 0; i < w.size(); ++i) rows.push_back_unchecked(i);
    }
    for (int lvl = 0; lvl <= forest.max_lvl; ++lvl) {
        const AreaWindow window = level_area_window(lvl0_window.min, lvl0_window.max, lvl);
        const auto in_window = [&](const GeomTriangle& t) {
            return !(t.area > window.max || t.area < window.min);
        };
        prune_triangles_outside_level(w, forest, lvl, kept_rows);
        const std::size_t pruned = w.size();
        if (auto r = split_fits(w, window.max, nodes.size(), lvl, memory); !r)
            return std::unexpected(r.error());
        if (auto r = split_large_triangles(w, window.max, kept_rows); !r)
            return std::unexpected(r.error());
        if (w.empty()) break;
        // The level list is a copy of w, pruned and narrowed to the window.
        // A list of positions into w gives the same elements in the same
        // order without copying triangles, and a level without a triangle in
        // the window makes no node at all.
        if (std::none_of(w.begin(), w.end(), in_window)) continue;
        UniqueHeapArray<std::size_t> level;
        if (auto r = level.reserve(w.size()); !r) return std::unexpected(r.error());
        for (std::size_t i = 0; i < w.size(); ++i) level.push_back_unchecked(i);
        // Every triangle of w touched this level before the split; when
        // nothing was split (the length is unchanged) pruning finds nothing.
        // No split of the copy is needed either: w was split to this very
        // limit. After the window, which only removes, a second prune would
        // find nothing.
        if (w.size() != pruned) {
            LevelTouch touches(forest, lvl);
            swap_remove_unless(level, [&](std::size_t i) { return touches(w[i]); });
        }
        swap_remove_unless(level, [&](std::size_t i) { return in_window(w[i]); });
        if (auto r = append_level_nodes(w, level, forest, lvl, box, nodes, kept_rows, node_rows);
            !r)
            return std::unexpected(r.error());
    }
    return nodes;
}

}  // namespace orvex
