// Frozen: the diagnostic texts of this file, byte for byte, relied on by the solver's logs.
#include "forest/search.hpp"

#include <array>
#include <cstring>
#include <limits>

#include "base/diagnostics.hpp"
#include "forest/geometry.hpp"
#include "base/heap_array.hpp"

namespace orvex {

template <int D>
BlockQuery<D> BlockQuery<D>::position(const float* p) {
    BlockQuery q{};
    q.kind = Kind::Position;
    for (int k = 0; k < D; ++k) q.pos[k] = p[k];
    return q;
}

template <int D>
BlockQuery<D> BlockQuery<D>::coordinates(const std::int32_t* c, std::int8_t lvl) {
    BlockQuery q{};
    q.kind = Kind::Coords;
    for (int k = 0; k < D; ++k) q.coords[k] = c[k];
    q.lvl = lvl;
    return q;
}

template <int D>
std::int32_t block_level(const Block<D>* b) {
    std::int32_t level = 0;
    for (const Block<D>* p = b->parent; p != nullptr; p = p->parent) ++level;
    return level;
}

namespace {

// 0.5^d for the usable depths, by the same repeated halving as half_power.
constexpr auto kEdges = [] {
    std::array<float, kMaxLevel + 1> e{};
    float h = 1.0f;
    for (float& v : e) {
        v = h;
        h *= 0.5f;
    }
    return e;
}();

// The normalised point in fixed point: floor(q * 2^31), exact for 0 <= q < 2^31.
// Bit 30 - d is the child bit at descent depth d: it is set exactly when
// fmod(q, 0.5^d) * 2^d >= 0.5, and bits 31 and up are the root coordinate.
template <int D>
bool to_fixed(const float* q, std::uint64_t* x) {
    for (int k = 0; k < D; ++k) {
        if (!(q[k] >= 0.0f && q[k] < 2147483648.0f)) return false;  // also nan
        x[k] = static_cast<std::uint64_t>(q[k] * 2147483648.0f);
    }
    return true;
}

// Root containing the point, or null when it lies outside the roots.
template <int D>
Block<D>* root_of(const Forest<D>& f, const std::uint64_t* x) {
    if (f.blocks.data == nullptr) return nullptr;
    std::uint64_t index = 0;
    std::uint64_t stride = 1;
    for (int k = 0; k < D; ++k) {
        const std::uint64_t r = x[k] >> 31;
        if (r >= f.root_counts[k]) return nullptr;
        std::uint64_t term = 0;
        if (__builtin_mul_overflow(r, stride, &term) ||
            __builtin_add_overflow(index, term, &index)) {
            return nullptr;
        }
        if (k + 1 < D && __builtin_mul_overflow(stride, f.root_counts[k], &stride)) return nullptr;
    }
    if (index >= f.blocks.len) return nullptr;
    return &f.blocks.data[index];
}

void report_wrong_point(const float* q, const float* pos, int n, float edge) {
    Diagnostic()
        .text("error: I got the point wrong (normalized) \nabs_pos=")
        .vec(q, n)
        .text(" block_pos=")
        .vec(pos, n)
        .text(" block_size=")
        .f32(edge)
        .text("...\n");
}

// Normalises a position (forest units) to root-block units, moving a point on
// the upper face of the domain into the last root.
template <int D>
void normalise(const Forest<D>& f, const float* pos, float* q) {
    for (int k = 0; k < D; ++k) {
        q[k] = pos[k] / f.block_size;
        if (q[k] == static_cast<float>(f.root_counts[k])) q[k] = q[k] + -1e-6f;
    }
}

// Descends from root b, which holds q (root-block units; x in fixed point),
// to the leaf, or to the block of the requested level.
template <int D>
Block<D>* descend_from(Block<D>* b, const float* q, const std::uint64_t* x, OptLevel level) {
    const auto wanted = static_cast<std::int8_t>(level.level);
    for (int d = 0;; ++d) {
        // Under the forest invariants the level of b is the descent depth d.
        if (b->is_leaf()) {
            if (level.present && wanted != d) return nullptr;
            const float e = kEdges[d];
            bool inside = true;
            for (int k = 0; k < D; ++k)
                inside = inside && b->pos[k] <= q[k] && q[k] < b->pos[k] + e;
            if (inside) return b;
            report_wrong_point(q, b->pos, D, edge_from_parent<D>(*b));
            return nullptr;
        }
        if (level.present && wanted == d) return b;
        if (d == kMaxLevel) return nullptr;  // deeper than any usable level
        int child = 0;
        for (int k = 0; k < D; ++k) child |= static_cast<int>((x[k] >> (30 - d)) & 1u) << k;
        b = b->children[child];
        if (b == nullptr) return nullptr;  // broken invariant: a divided block lacks a child
    }
}

template <int D>
Block<D>* descend(const Forest<D>& f, const float* q, OptLevel level) {
    std::uint64_t x[D];
    if (!to_fixed<D>(q, x)) return nullptr;
    Block<D>* b = root_of<D>(f, x);
    return b != nullptr ? descend_from<D>(b, q, x, level) : nullptr;
}

OptLevel level_of_row(const std::int8_t* levels, std::uint64_t i) {
    return levels == nullptr || levels[i] < 0 ? OptLevel::none()
                                              : OptLevel::at(static_cast<std::uint8_t>(levels[i]));
}

// A coarse grid of cells over the roots, x fastest, small enough that
// counting the points of every cell stays in the caches.
template <int D>
struct CellGrid {
    static constexpr std::uint64_t kMaxCells = std::uint64_t{1} << 16;
    int shift;               // a cell has edge 2^shift in fixed-point units
    std::uint64_t cells[D];  // along each axis
    std::uint64_t count;

    explicit CellGrid(const Forest<D>& f) {
        // No point lies beyond 2^31 roots along an axis.
        constexpr std::uint64_t kMaxRoots = std::uint64_t{1} << 31;
        for (shift = 0;; ++shift) {
            count = 1;
            for (int k = 0; k < D; ++k) {
                const std::uint64_t roots =
                    f.root_counts[k] < kMaxRoots ? f.root_counts[k] : kMaxRoots;
                cells[k] = (((roots << 31) - 1) >> shift) + 1;
                count = count > kMaxCells ? count : count * cells[k];
            }
            if (count <= kMaxCells) return;
        }
    }

    std::uint64_t of(const std::uint64_t* x) const {
        std::uint64_t cell = 0;
        for (int k = D - 1; k >= 0; --k) cell = cell * cells[k] + (x[k] >> shift);
        return cell;
    }
};

// A row of a batch whose point lies in a root, stored in cell order.
template <int D>
struct OrderedRow {
    float q[D];  // root-block units
    std::uint32_t row;
    OptLevel level;
};

// Searches the rows one after the other: for batches too small to gain from
// the cell order, or when memory for it runs out.
template <int D>
void search_in_row_order(const Forest<D>& f, const float* pos, std::uint64_t n,
                         const std::int8_t* levels, std::int64_t* out) {
    for (std::uint64_t i = 0; i < n; ++i) {
        float q[D];
        normalise<D>(f, pos + D * i, q);
        const Block<D>* b = descend<D>(f, q, level_of_row(levels, i));
        out[i] = b != nullptr ? static_cast<std::int64_t>(b->idx) : -1;
    }
}

// Copies the rows whose point lies in a root into `rows`, grouped by cell, so
// that the searches of a group meet the same blocks in cache; answers the
// other rows with -1. Stable within a cell.
template <int D>
Result<void> order_by_cell(const Forest<D>& f, const float* pos, std::uint64_t n,
                           const std::int8_t* levels, std::int64_t* out,
                           HeapArray<OrderedRow<D>>& rows) {
    const CellGrid<D> grid(f);
    HeapArray<std::uint64_t> ends{};  // per cell: first row, then the end so far
    if (auto r = heap_reserve_exact(ends, grid.count + 1); !r) return r;
    std::memset(ends.data, 0, (grid.count + 1) * sizeof(std::uint64_t));
    // Both passes place a point the same way.
    auto cell_of = [&](std::uint64_t i, float* q) -> std::uint64_t {
        std::uint64_t x[D];
        normalise<D>(f, pos + D * i, q);
        if (!to_fixed<D>(q, x) || root_of<D>(f, x) == nullptr) return grid.count;
        return grid.of(x);
    };
    std::uint64_t inside = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        float q[D];
        const std::uint64_t c = cell_of(i, q);
        if (c == grid.count) continue;
        ++ends.data[c + 1];
        ++inside;
    }
    for (std::uint64_t c = 1; c < grid.count; ++c) ends.data[c] += ends.data[c - 1];
    auto room = heap_reserve_exact(rows, inside);
    if (room) {
        for (std::uint64_t i = 0; i < n; ++i) {
            OrderedRow<D> r;
            const std::uint64_t c = cell_of(i, r.q);
            if (c == grid.count) {
                out[i] = -1;
                continue;
            }
            r.row = static_cast<std::uint32_t>(i);
            r.level = level_of_row(levels, i);
            rows.data[ends.data[c]++] = r;
        }
        rows.len = inside;
    }
    heap_release(ends);
    return room;
}

}  // namespace

template <int D>
Block<D>* find_block(const Forest<D>* forest, const BlockQuery<D>& query, OptLevel level) {
    if (forest == nullptr) return nullptr;
    const Forest<D>& f = *forest;
    float q[D];
    if (query.kind == BlockQuery<D>::Kind::Position) {
        normalise<D>(f, query.pos, q);
        return descend<D>(f, q, level);
    }
    // Block coordinates address their block exactly: c * 0.5^lvl is exact in
    // f32 below 2^24 blocks along an axis, where scaling by block_size and
    // back is not.
    if (query.lvl < 0 || query.lvl > kMaxLevel) return nullptr;
    const float h = kEdges[query.lvl];
    for (int k = 0; k < D; ++k) {
        const std::int32_t c = query.coords[k];
        if (c < 0 || (static_cast<std::uint64_t>(c) >> query.lvl) >= f.root_counts[k]) {
            return nullptr;
        }
        q[k] = static_cast<float>(c) * h;
    }
    return descend<D>(f, q, level);
}

template <int D>
void find_blocks(const Forest<D>* forest, const float* pos, std::uint64_t n,
                 const std::int8_t* levels, std::int64_t* out) {
    if (forest == nullptr) {
        for (std::uint64_t i = 0; i < n; ++i) out[i] = -1;
        return;
    }
    const Forest<D>& f = *forest;
    // Points scattered over a forest far larger than the caches would miss
    // them at nearly every level; in cell order their searches share blocks.
    constexpr std::uint64_t kOrderFrom = 4096;
    HeapArray<OrderedRow<D>> rows{};
    if (n < kOrderFrom || n > std::numeric_limits<std::uint32_t>::max() ||
        !order_by_cell<D>(f, pos, n, levels, out, rows)) {
        search_in_row_order<D>(f, pos, n, levels, out);
        return;
    }
    for (std::uint64_t j = 0; j < rows.len; ++j) {
        const OrderedRow<D>& r = rows.data[j];
        std::uint64_t x[D];
        to_fixed<D>(r.q, x);
        const Block<D>* b = descend_from<D>(root_of<D>(f, x), r.q, x, r.level);
        out[r.row] = b != nullptr ? static_cast<std::int64_t>(b->idx) : -1;
    }
    heap_release(rows);
}

template struct BlockQuery<2>;
template struct BlockQuery<3>;
template std::int32_t block_level<2>(const Block<2>*);
template std::int32_t block_level<3>(const Block<3>*);
template Block<2>* find_block<2>(const Forest<2>*, const BlockQuery<2>&, OptLevel);
template Block<3>* find_block<3>(const Forest<3>*, const BlockQuery<3>&, OptLevel);
template void find_blocks<2>(const Forest<2>*, const float*, std::uint64_t, const std::int8_t*,
                             std::int64_t*);
template void find_blocks<3>(const Forest<3>*, const float*, std::uint64_t, const std::int8_t*,
                             std::int64_t*);

}  // namespace orvex
