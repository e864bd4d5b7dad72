#include "ibm/geometry_nodes.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "base/stream_store.hpp"
#include "base/threads.hpp"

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

// Swap-removes, in order, every position i of `list` for which keep(i) is
// false, and the same position of every companion array (null allowed), so
// that companions stay in step with the list.
template <class T, class Keep, class... Companions>
void swap_remove_unless(UniqueHeapArray<T>& list, Keep&& keep, Companions*... companions) {
    std::size_t i = 0;
    while (i < list.size()) {
        if (keep(i)) {
            ++i;
            continue;
        }
        list.swap_remove(i);
        ((companions != nullptr ? companions->swap_remove(i) : void()), ...);
    }
}

// Items per batch of the loops that run on several threads. A batch's
// counts are summed apart and stored once: neighbouring batches' counts
// share a cache line, which threads writing to it would pass to and fro.
constexpr std::size_t kBatch = std::size_t{1} << 14;

// What swap_remove_unless(keep) leaves, made batch by batch on every thread.
// Removing front to back moves the last element into each hole, so the K
// kept elements end as: those below K where they were, and the holes below K
// taking the kept elements from K on, the last first. keep(i) answers for
// the element at i before anything moved and is asked on every thread, but
// never of a position after it was written. Companions (null allowed)
// follow. Error: OutOfMemory (nothing moved).
template <class T, class Keep, class... Companions>
Result<void> remove_unkept(UniqueHeapArray<T>& list, Keep&& keep, Companions*... companions) {
    const std::size_t n = list.size(), n_batches = batches_of(n, kBatch);
    const auto lo = [](std::size_t b) { return b * kBatch; };
    const auto hi = [n](std::size_t b) { return std::min(n, (b + 1) * kBatch); };
    // Per batch: kept elements, then holes below K and kept elements from K on.
    UniqueHeapArray<std::size_t> counts;
    if (auto r = counts.reserve(3 * n_batches + 1); !r) return r;
    std::size_t* const kept = counts.extend_unchecked(n_batches);
    std::size_t* const holes = counts.extend_unchecked(n_batches + 1);  // then their prefix sums
    std::size_t* const tail = counts.extend_unchecked(n_batches);
    for_each_batch(n_batches, [&](std::size_t b) {
        std::size_t n_kept = 0;
        for (std::size_t i = lo(b); i < hi(b); ++i) n_kept += keep(i) ? 1 : 0;
        kept[b] = n_kept;
    });
    std::size_t k_len = 0;
    for (std::size_t b = 0; b < n_batches; ++b) k_len += kept[b];
    for_each_batch(n_batches, [&](std::size_t b) {
        std::size_t n_holes = 0, n_tail = 0;
        for (std::size_t i = lo(b); i < hi(b); ++i) {
            if (i < k_len && !keep(i)) ++n_holes;
            if (i >= k_len && keep(i)) ++n_tail;
        }
        holes[b + 1] = n_holes;
        tail[b] = n_tail;
    });
    holes[0] = 0;
    for (std::size_t b = 0; b < n_batches; ++b) holes[b + 1] += holes[b];
    // The h-th hole takes the h-th kept element counted from the end: each
    // batch finds its first source, then walks down from it.
    for_each_batch(n_batches, [&](std::size_t b) {
        if (holes[b + 1] == holes[b]) return;
        std::size_t rank = holes[b], t = n_batches - 1;
        while (rank >= tail[t]) rank -= tail[t--];
        std::size_t src = hi(t);
        for (++rank; rank > 0; rank -= keep(src) ? 1 : 0) --src;
        bool first = true;
        for (std::size_t i = lo(b); i < std::min(hi(b), k_len); ++i) {
            if (keep(i)) continue;
            // The next source is the next kept element below: one is left,
            // at K or above, for every hole still to fill.
            if (!first) do
                    --src;
                while (!keep(src));
            first = false;
            list[i] = list[src];
            ((companions != nullptr ? void((*companions)[i] = (*companions)[src]) : void()), ...);
        }
    });
    list.truncate(k_len);
    ((companions != nullptr ? companions->truncate(k_len) : void()), ...);
    return {};
}

// flags[i] = test(i) for i < n, batch by batch on every thread; make_test()
// gives each batch its own test. Error: OutOfMemory.
template <class MakeTest>
Result<UniqueHeapArray<std::uint8_t>> flags_of(std::size_t n, MakeTest&& make_test) {
    UniqueHeapArray<std::uint8_t> flags;
    if (auto r = flags.reserve(n); !r) return std::unexpected(r.error());
    std::uint8_t* const out = flags.extend_unchecked(n);
    for_each_batch(batches_of(n, kBatch), [&](std::size_t b) {
        auto test = make_test();
        for (std::size_t i = b * kBatch; i < std::min(n, (b + 1) * kBatch); ++i) out[i] = test(i);
    });
    return flags;
}

// Swap-removes, in order, every position i of `list` whose triangle
// (triangle(i)) touches no block of level lvl, and the same position of every
// companion. The tests and the moves run on every thread; without room for
// the tests' answers or the moves' counts, one thread tests as it goes.
template <class T, class TriangleAt, class... Companions>
void remove_untouched(UniqueHeapArray<T>& list, const Forest<3>& forest, int lvl,
                      TriangleAt&& triangle, Companions*... companions) {
    auto touch = flags_of(list.size(), [&] {
        return [&, touches = LevelTouch(forest, lvl)](std::size_t i) mutable {
            return touches(triangle(i));
        };
    });
    if (touch &&
        remove_unkept(list, [&](std::size_t i) { return (*touch)[i] != 0; }, companions...))
        return;
    LevelTouch touches(forest, lvl);
    swap_remove_unless(list, [&](std::size_t i) { return touches(triangle(i)); }, companions...);
}

Vec3f centroid(const GeomTriangle& t) { return ((t.corner0 + t.corner1) + t.corner2) / 3.0f; }

// Room in `a` for n_new more elements. Growing moves an array and copies all
// it holds, so the room is made for a next level up to four times as large
// as well, in address space only (pages are touched where elements are
// written), or else exactly. Error: OutOfMemory (nothing changes).
template <class T>
Result<void> reserve_for_level(UniqueHeapArray<T>& a, std::size_t n_new) {
    const std::size_t need = a.size() + n_new;
    if (need <= a.capacity()) return {};
    if (n_new <= SIZE_MAX / sizeof(T) / 8 && a.reserve(need + 4 * n_new)) return {};
    return a.reserve(need);
}

// Appends a node for each triangle w[i], i in `level` order, whose centroid
// lies in the box and in a block of level lvl; with `rows`, the row of each
// node's triangle goes to `node_rows`, and with `node_blocks` the index of
// each node's block.
Result<void> append_level_nodes(const TriangleList& w, const UniqueHeapArray<std::size_t>& level,
                                const Forest<3>& forest, int lvl, const NodeBox& box,
                                NodeArray& nodes, const SourceRows* rows, SourceRows* node_rows,
                                NodeBlocks* node_blocks) {
    auto made = flags_of(level.size(), [&] {
        return [&, blocks = LevelBlockLookup(forest, lvl)](std::size_t k) mutable {
            const Vec3f c = centroid(w[level[k]]);
            return box.holds(c) && blocks.at(c) != nullptr;
        };
    });
    if (!made) return std::unexpected(made.error());
    // Where each batch's nodes start: the nodes before it, in level order.
    const std::size_t n_batches = batches_of(level.size(), kBatch);
    UniqueHeapArray<std::size_t> first;
    if (auto r = first.reserve(n_batches + 1); !r) return r;
    std::size_t* const count = first.extend_unchecked(n_batches + 1);
    count[0] = nodes.size();
    for_each_batch(n_batches, [&](std::size_t b) {
        std::size_t n_made = 0;
        for (std::size_t k = b * kBatch; k < std::min(level.size(), (b + 1) * kBatch); ++k)
            n_made += (*made)[k];
        count[b + 1] = n_made;
    });
    for (std::size_t b = 0; b < n_batches; ++b) count[b + 1] += count[b];
    // Counted before written, so that no page beyond the nodes is touched.
    const std::size_t n_new = first[n_batches] - nodes.size();
    if (auto r = reserve_for_level(nodes, n_new); !r) return r;
    if (rows != nullptr)
        if (auto r = reserve_for_level(*node_rows, n_new); !r) return r;
    if (node_blocks != nullptr)
        if (auto r = reserve_for_level(*node_blocks, n_new); !r) return r;
    // All indexed from the first new node.
    nodeIBM* const out = nodes.extend_unchecked(n_new);
    std::uint64_t* const out_rows = rows != nullptr ? node_rows->extend_unchecked(n_new) : nullptr;
    std::uint64_t* const out_blocks =
        node_blocks != nullptr ? node_blocks->extend_unchecked(n_new) : nullptr;
    for_each_batch(n_batches, [&](std::size_t b) {
        // Found again rather than kept from the test: most come from the memo.
        std::optional<LevelBlockLookup> blocks;
        if (out_blocks != nullptr) blocks.emplace(forest, lvl);
        std::size_t j = first[b];
        for (std::size_t k = b * kBatch; k < std::min(level.size(), (b + 1) * kBatch); ++k) {
            if (!(*made)[k]) continue;
            const GeomTriangle& t = w[level[k]];
            const Vec3f c = centroid(t);
            nodeIBM n;
            std::memset(static_cast<void*>(&n), 0, sizeof n);
            n.global_idx = j;
            n.pos[0] = c.x;
            n.pos[1] = c.y;
            n.pos[2] = c.z;
            n.normal[0] = t.normal.x;
            n.normal[1] = t.normal.y;
            n.normal[2] = t.normal.z;
            n.area = t.area;
            n.lvl = static_cast<std::int8_t>(lvl);
            stream_store(out[j - first[0]], n);
            if (out_rows != nullptr) out_rows[j - first[0]] = (*rows)[level[k]];
            if (out_blocks != nullptr) out_blocks[j - first[0]] = blocks->at(c)->idx;
            ++j;
        }
        stream_fence();
    });
    return {};
}

// OutOfMemory, with memory.level, .pieces and .bytes set, when splitting w to
// max_area would make more pieces than fit the budget beside the n_nodes made.
Result<void> split_fits(const TriangleList& w, float max_area, std::size_t n_nodes, int lvl,
                        NodeBuildMemory& memory) {
    // Saturated counts never exceed the largest budget.
    if (memory.budget == UINT64_MAX) return {};
    // Saturating sums, batch by batch, then of the batches in order.
    const auto add = [](std::uint64_t a, std::uint64_t b) {
        std::uint64_t sum = 0;
        return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
    };
    const std::size_t n_batches = batches_of(w.size(), kBatch);
    UniqueHeapArray<std::uint64_t> sums;
    if (auto r = sums.reserve(n_batches); !r) return r;
    std::uint64_t* const sum = sums.extend_unchecked(n_batches);
    for_each_batch(n_batches, [&](std::size_t b) {
        std::uint64_t batch_sum = 0;
        for (std::size_t i = b * kBatch; i < std::min(w.size(), (b + 1) * kBatch); ++i)
            batch_sum = add(batch_sum, split_pieces(w[i], max_area));
        sum[b] = batch_sum;
    });
    std::uint64_t pieces = 0, bytes = 0;
    for (std::size_t b = 0; b < n_batches; ++b) pieces = add(pieces, sum[b]);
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
    remove_untouched(
        list, forest, lvl, [&](std::size_t i) -> const GeomTriangle& { return list[i]; }, rows);
    list.shrink_to_fit();
    if (rows != nullptr) rows->shrink_to_fit();
}

Result<NodeArray> build_geometry_nodes(TriangleList w, const Forest<3>& forest,
                                       AreaWindow lvl0_window, const NodeBox& box,
                                       NodeBuildMemory& memory, SourceRows* node_rows,
                                       NodeBlocks* node_blocks) {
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
        auto windowed =
            flags_of(w.size(), [&] { return [&](std::size_t i) { return in_window(w[i]); }; });
        if (!windowed) return std::unexpected(windowed.error());
        if (std::none_of(windowed->begin(), windowed->end(), [](std::uint8_t f) { return f != 0; }))
            continue;
        UniqueHeapArray<std::size_t> level;
        if (auto r = level.reserve(w.size()); !r) return std::unexpected(r.error());
        std::size_t* const all = level.extend_unchecked(w.size());
        for_each_in_batches(w.size(), kBatch, [&](std::size_t i) { all[i] = i; });
        // Every triangle of w touched this level before the split; when
        // nothing was split (the length is unchanged) pruning finds nothing.
        // No split of the copy is needed either: w was split to this very
        // limit. After the window, which only removes, a second prune would
        // find nothing.
        if (w.size() != pruned) {
            remove_untouched(level, forest, lvl,
                             [&](std::size_t k) -> const GeomTriangle& { return w[level[k]]; });
        }
        if (auto r =
                remove_unkept(level, [&](std::size_t k) { return (*windowed)[level[k]] != 0; });
            !r)
            return std::unexpected(r.error());
        if (auto r = append_level_nodes(w, level, forest, lvl, box, nodes, kept_rows, node_rows,
                                        node_blocks);
            !r)
            return std::unexpected(r.error());
    }
    nodes.shrink_to_fit();
    return nodes;
}

}  // namespace orvex
