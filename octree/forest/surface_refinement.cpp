#include "forest/surface_refinement.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <new>
#include <optional>
#include <tuple>
#include <utility>

#include "base/threads.hpp"
#include "forest/division.hpp"
#include "forest/triangle_box.hpp"

namespace orvex {
namespace {

Triangle triangle_at(const Surface& s, std::uint32_t t) {
    return triangle_of(s.vertices, s.triangles + 3 * std::uint64_t{t});
}

// Along one axis, the closed interval from pos x size to (pos + edge) x size
// (edge in root-block units), grown by `grow` on both sides.
std::pair<double, double> grown_interval(double pos, double edge, double size, double grow) {
    return {pos * size - grow, (pos + edge) * size + grow};
}

Box3 block_box(const Block<3>& b, double edge, double size, double grow) {
    const double pos[3] = {b.pos[0], b.pos[1], b.pos[2]};
    return grown_box(pos, edge, size, grow);
}

Box3 grown_by(const Box3& box, double grow) {
    Box3 out;
    for (int k = 0; k < 3; ++k) {
        out.lo[k] = box.lo[k] - grow;
        out.hi[k] = box.hi[k] + grow;
    }
    return out;
}

// Work items per batch of the parallel loops: large enough that a batch
// outweighs its scheduling, small enough that a level's batches spread.
constexpr std::size_t kEntriesPerBatch = 4096;
constexpr std::size_t kBlocksPerBatch = 256;
constexpr std::size_t kTrianglesPerBatch = 16384;

// Memory the passes reuse from level to level: pages touched once.
struct PassBuffers {
    std::vector<std::uint8_t> hits;
    std::vector<std::uint64_t> at;
};

// hits[j]: bit c set when triangle now.tris[j], of level above lvl + 1,
// touches child c of its block (divided, of level lvl) grown by its grow;
// 0 for the entries of a block left undivided. Throws std::bad_alloc.
void child_hits(const Forest<3>& f, const Touching& now, std::int32_t lvl,
                const Triangle* triangles, const Demand& demand, std::vector<std::uint8_t>& hits) {
    hits.resize(now.tris.size());
    for_each_range(now.tris.size(), kEntriesPerBatch, [&](std::size_t from, std::size_t to) {
        std::size_t i = static_cast<std::size_t>(
            std::upper_bound(now.first.begin(), now.first.end(), from) - now.first.begin() - 1);
        Box3 exact[8], boxes[8];
        double grow = -1.0;  // of the boxes in `boxes`
        bool divided = false;
        for (std::size_t j = from; j < to; ++j) {
            if (j == from || j >= now.first[i + 1]) {
                while (j >= now.first[i + 1]) ++i;
                const Block<3>& b = f.blocks.data[now.blocks[i]];
                divided = !b.is_leaf();
                if (divided) child_boxes(b, lvl, f.block_size, exact);
                grow = -1.0;
            }
            const std::uint32_t tri = now.tris[j];
            hits[j] = 0;
            if (!divided || demand.level_of(tri) <= lvl + 1) continue;
            if (demand.grow_of(tri) != grow) {
                grow = demand.grow_of(tri);
                for (int c = 0; c < 8; ++c) boxes[c] = grown_by(exact[c], grow);
            }
            hits[j] = static_cast<std::uint8_t>(touched_children(triangles[tri], boxes));
        }
    });
}

// Each child of the blocks of `now` (divided, of level lvl) with the
// triangles of its parent's list, of level above lvl + 1, that touch the
// child's box grown by their grow: children in the order of their parents
// and their child numbers, triangles in their order within the parent's;
// into `next` (not `now`), whose memory is reused. Throws std::bad_alloc.
void pass_to_children(const Forest<3>& f, const Touching& now, std::int32_t lvl,
                      const Triangle* triangles, const Demand& demand, PassBuffers& buffers,
                      Touching& next) {
    child_hits(f, now, lvl, triangles, demand, buffers.hits);
    const std::vector<std::uint8_t>& hits = buffers.hits;
    const std::size_t n = now.blocks.size();
    // Per block and child: the count of its triangles, then where they start in next.tris.
    std::vector<std::uint64_t>& at = buffers.at;
    at.assign(8 * n, 0);
    for_each_range(n, kBlocksPerBatch, [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            for (std::uint64_t j = now.first[i]; j < now.first[i + 1]; ++j) {
                for (int c = 0; c < 8; ++c) at[8 * i + c] += (hits[j] >> c) & 1;
            }
        }
    });
    next.blocks.clear();
    next.first.assign(1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        for (int c = 0; c < 8; ++c) {
            const std::uint64_t count = at[8 * i + c];
            at[8 * i + c] = next.first.back();
            if (count == 0) continue;
            next.blocks.push_back(f.blocks.data[now.blocks[i]].children[c]->idx);
            next.first.push_back(next.first.back() + count);
        }
    }
    next.tris.resize(next.first.back());
    for_each_range(n, kBlocksPerBatch, [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            std::uint64_t* to_child = &at[8 * i];
            for (std::uint64_t j = now.first[i]; j < now.first[i + 1]; ++j) {
                for (int c = 0; c < 8; ++c) {
                    if ((hits[j] >> c) & 1) next.tris[to_child[c]++] = now.tris[j];
                }
            }
        }
    });
}

// The roots along axis k whose grown intervals meet [lo, hi]: first, last;
// first > last when there is none. Those roots are consecutive.
std::pair<std::uint64_t, std::uint64_t> roots_along(const Forest<3>& f, int k, double lo, double hi,
                                                    double grow) {
    const double size = f.block_size;
    // A root wider on either side than the rounded quotients give; the exact
    // intervals then decide.
    const double from = std::max(std::floor((lo - grow) / size) - 2.0, 0.0);
    const double to =
        std::min(std::floor((hi + grow) / size) + 1.0, static_cast<double>(f.root_counts[k] - 1));
    if (!(from <= to)) return {1, 0};
    auto meets = [&](std::uint64_t j) {
        const auto [a, b] = grown_interval(static_cast<float>(j), 1.0, size, grow);
        return a <= hi && b >= lo;
    };
    auto first = static_cast<std::uint64_t>(from), last = static_cast<std::uint64_t>(to);
    while (first <= last && !meets(first)) ++first;
    while (last > first && !meets(last)) --last;
    return {first, last};
}

}  // namespace

Box3 grown_box(const double* pos, double edge, double size, double grow) {
    Box3 box;
    for (int k = 0; k < 3; ++k)
        std::tie(box.lo[k], box.hi[k]) = grown_interval(pos[k], edge, size, grow);
    return box;
}

int touched_children(const Triangle& t, const Box3 (&boxes)[8], int skip) {
    // Children with bit k clear share one interval on axis k, those with it
    // set the other: axis by axis, the children whose boxes the triangle's
    // bounds meet and those whose boxes hold them.
    constexpr int kUpper[3] = {0xAA, 0xCC, 0xF0};
    int meet = 0xFF & ~skip, within = 0xFF;
    for (int k = 0; k < 3; ++k) {
        const double lo = t.bounds.lo[k], hi = t.bounds.hi[k];
        const Box3& low = boxes[0];
        const Box3& high = boxes[1 << k];
        meet &= (lo <= low.hi[k] && hi >= low.lo[k] ? ~kUpper[k] : 0) |
                (lo <= high.hi[k] && hi >= high.lo[k] ? kUpper[k] : 0);
        within &= (lo >= low.lo[k] && hi <= low.hi[k] ? ~kUpper[k] : 0) |
                  (lo >= high.lo[k] && hi <= high.hi[k] ? kUpper[k] : 0);
    }
    int hit = meet & within;
    if (const int rest = meet & ~within; rest != 0) {
        // The bounds meet these boxes: the axes decide.
        const SeparatingAxes axes(t.corner(0), t.corner(1), t.corner(2));
        for (int r = rest; r != 0; r &= r - 1) {
            const int child = std::countr_zero(static_cast<unsigned>(r));
            hit |= !axes.apart(boxes[child]) << child;
        }
    }
    return hit;
}

void child_boxes(const Block<3>& b, std::int32_t lvl, double size, Box3 (&boxes)[8]) {
    const double child_edge = std::ldexp(1.0, -(lvl + 1));
    for (int c = 0; c < 8; ++c) boxes[c] = block_box(*b.children[c], child_edge, size, 0.0);
}

Demand::Demand(const std::int8_t* levels, std::uint64_t n_triangles, std::int32_t level,
               double margin)
    : levels_(levels), level_(level), deepest_(levels != nullptr || n_triangles == 0 ? 0 : level) {
    for (std::uint64_t t = 0; levels != nullptr && t < n_triangles; ++t)
        deepest_ = std::max<std::int32_t>(deepest_, levels[t]);
    for (std::int32_t l = 0; l <= kMaxLevel; ++l) grow_[l] = std::ldexp(margin, -l);
}

namespace {

// touching_roots for the n triangles triangle(0 .. n - 1).
template <class TriangleAt>
Touching roots_touching(const Forest<3>& f, std::uint64_t n, const Demand& demand,
                        const TriangleAt& triangle) {
    const std::uint64_t nx = f.root_counts[0], ny = f.root_counts[1];
    // (root, triangle) pairs of each batch of triangles, in triangle order.
    using Pairs = std::vector<std::pair<std::uint64_t, std::uint32_t>>;
    std::vector<Pairs> batches(batches_of(n, kTrianglesPerBatch));
    std::vector<std::uint8_t> out_of_memory(batches.size(), 0);
    for_each_range(n, kTrianglesPerBatch, [&](std::size_t from, std::size_t to) {
        Pairs& pairs = batches[from / kTrianglesPerBatch];
        try {
            for (std::uint64_t t = from; t < to; ++t) {
                if (demand.level_of(t) == 0) continue;
                const double grow = demand.grow_of(t);
                const Triangle& c = triangle(t);
                std::pair<std::uint64_t, std::uint64_t> range[3];
                bool any = true;
                for (int k = 0; k < 3; ++k) {
                    range[k] = roots_along(f, k, c.bounds.lo[k], c.bounds.hi[k], grow);
                    any = any && range[k].first <= range[k].second;
                }
                if (!any) continue;
                for (std::uint64_t z = range[2].first; z <= range[2].second; ++z) {
                    for (std::uint64_t y = range[1].first; y <= range[1].second; ++y) {
                        for (std::uint64_t x = range[0].first; x <= range[0].second; ++x) {
                            const std::uint64_t root = x + nx * (y + ny * z);
                            if (touches(c, block_box(f.blocks.data[root], 1.0, f.block_size, grow)))
                                pairs.emplace_back(root, static_cast<std::uint32_t>(t));
                        }
                    }
                }
            }
        } catch (const std::bad_alloc&) {
            out_of_memory[from / kTrianglesPerBatch] = 1;
        }
    });
    if (std::find(out_of_memory.begin(), out_of_memory.end(), 1) != out_of_memory.end())
        throw std::bad_alloc();
    // Grouped by root, triangles in their order within a root.
    const std::uint64_t n_roots = nx * ny * f.root_counts[2];  // the first blocks
    std::vector<std::uint64_t> start(n_roots + 1, 0);
    for (const Pairs& pairs : batches) {
        for (const auto& [root, t] : pairs) ++start[root + 1];
    }
    Touching roots;
    for (std::uint64_t r = 0; r < n_roots; ++r) {
        if (start[r + 1] == 0) continue;
        roots.blocks.push_back(r);
        roots.first.push_back(roots.first.back() + start[r + 1]);
    }
    for (std::uint64_t r = 1; r <= n_roots; ++r) start[r] += start[r - 1];
    roots.tris.resize(start[n_roots]);
    for (const Pairs& pairs : batches) {
        for (const auto& [root, t] : pairs) roots.tris[start[root]++] = t;
    }
    return roots;
}

}  // namespace

Touching touching_roots(const Forest<3>& f, const Surface& s, const Demand& demand) {
    return roots_touching(f, s.n_triangles, demand,
                          [&](std::uint64_t t) { return triangle_at(s, static_cast<std::uint32_t>(t)); });
}

namespace {

// The surface's triangles renumbered by the cell of their first corners (one
// vertex read each) on a grid of kCellsAlong cells a side over the domain,
// cells in Morton order and triangles in their given order within a cell,
// each with its corners and bounds in one record, and their demand: the
// triangles of a block's list then lie together in memory, whatever the
// order of the given ones, and no test reads a vertex through its index. The
// lists hold the new numbers; only blocks leave the refinement, so the
// renumbering changes no result.
class CurveOrdered {
public:
    CurveOrdered(const Forest<3>& f, const Surface& s, const Demand& demand)
        : triangles_(new Triangle[s.n_triangles]) {
        if (demand.levels() != nullptr) levels_.resize(s.n_triangles);
        // A counting sort, stable, one count per cell and batch. Each record
        // is made again where it goes: the mesh is read in its own order both
        // times, and only the writes scatter.
        std::vector<std::uint16_t> cell(s.n_triangles);
        for_each_range(s.n_triangles, kTrianglesPerBatch, [&](std::size_t from, std::size_t to) {
            for (std::size_t t = from; t < to; ++t)
                cell[t] = morton_cell(f, s.vertices + 3 * std::uint64_t{s.triangles[3 * t]});
        });
        std::vector<std::uint32_t> at = first_places(cell);
        for_each_range(s.n_triangles, kSortBatch, [&](std::size_t from, std::size_t to) {
            std::uint32_t* place = &at[from / kSortBatch * kCells];
            for (std::size_t t = from; t < to; ++t) {
                const std::uint32_t i = place[cell[t]]++;
                triangles_[i] = triangle_at(s, static_cast<std::uint32_t>(t));
                if (!levels_.empty()) levels_[i] = demand.levels()[t];
            }
        });
        demand_.emplace(levels_.empty() ? nullptr : levels_.data(), s.n_triangles, demand.level(),
                        demand.margin());
    }

    const Triangle* triangles() const { return triangles_.get(); }
    const Demand& demand() const { return *demand_; }

private:
    static constexpr int kBits = 5;  // per axis
    static constexpr std::size_t kCellsAlong = std::size_t{1} << kBits;
    static constexpr std::size_t kCells = kCellsAlong * kCellsAlong * kCellsAlong;
    static constexpr std::size_t kSortBatch = std::size_t{1} << 18;

    // Per batch of kSortBatch triangles and cell, where the batch's first
    // triangle of the cell goes: cells in order, batches in order within a cell.
    static std::vector<std::uint32_t> first_places(const std::vector<std::uint16_t>& cell) {
        const std::size_t n_batches = batches_of(cell.size(), kSortBatch);
        std::vector<std::uint32_t> at(n_batches * kCells, 0);
        for_each_range(cell.size(), kSortBatch, [&](std::size_t from, std::size_t to) {
            std::uint32_t* count = &at[from / kSortBatch * kCells];
            for (std::size_t t = from; t < to; ++t) ++count[cell[t]];
        });
        std::uint32_t next = 0;
        for (std::size_t c = 0; c < kCells; ++c) {
            for (std::size_t b = 0; b < n_batches; ++b)
                next += std::exchange(at[b * kCells + c], next);
        }
        return at;
    }

    static std::uint16_t morton_cell(const Forest<3>& f, const float* point) {
        std::uint16_t key = 0;
        for (int k = 0; k < 3; ++k) {
            const double along = static_cast<double>(f.root_counts[k]) * f.block_size;
            const double at = point[k] / along * kCellsAlong;
            const auto c = static_cast<unsigned>(std::clamp(at, 0.0, kCellsAlong - 1.0));
            for (int bit = 0; bit < kBits; ++bit) key |= ((c >> bit) & 1u) << (3 * bit + k);
        }
        return key;
    }

    std::unique_ptr<Triangle[]> triangles_;  // left unset until the sort writes them
    std::vector<std::int8_t> levels_;
    std::optional<Demand> demand_;
};

}  // namespace

Result<std::uint64_t> refine_to_surface(Forest<3>& f, const Surface& given,
                                        const Demand& given_demand,
                                        std::vector<std::uint64_t>* touched) try {
    const std::uint64_t before = f.blocks.len;
    const CurveOrdered ordered(f, given, given_demand);
    const Triangle* triangles = ordered.triangles();
    const Demand& demand = ordered.demand();
    Touching now = roots_touching(f, given.n_triangles, demand,
                                  [&](std::uint64_t t) -> const Triangle& { return triangles[t]; });
    Touching next;
    PassBuffers buffers;
    for (std::int32_t lvl = 0; lvl < demand.deepest() && !now.blocks.empty(); ++lvl) {
        // Divisions change the forest: one at a time, in list order. The tests
        // of the children only read it, so they run on every thread.
        for (const std::uint64_t bi : now.blocks) {
            if (!f.blocks.data[bi].is_leaf()) continue;
            if (f.max_lvl < lvl + 1) f.max_lvl = lvl + 1;
            if (auto r = divide_balanced<3>(f, bi); !r) return std::unexpected(r.error());
            if (touched != nullptr) touched->push_back(bi);
        }
        // The children of the deepest level pass nothing on; a block left
        // undivided after a diagnostic has no children to pass on.
        if (lvl + 1 == demand.deepest()) break;
        pass_to_children(f, now, lvl, triangles, demand, buffers, next);
        std::swap(now, next);
    }
    return f.blocks.len - before;
} catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
}

}  // namespace orvex
